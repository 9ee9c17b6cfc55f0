// formatted_print_test.cc: the private formatter. Every conversion through the
// word-array entry, the variadic front end's word counting, buffer limits and
// argument errors, zqfmtl, and the writers to a C stdio file and to a stream
// layer made by hand here (LF as CR LF, a refusing put).
#include "bpi/runtime/formatted_print.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"

namespace {

// A word that carries a value (%w, %P).
const void* value_word(int32_t value) { return reinterpret_cast<const void*>(static_cast<intptr_t>(value)); }

std::string format(ZQSESS* s, const char* text, std::vector<const void*> words, int32_t size = 256) {
  std::vector<char> buffer(static_cast<size_t>(size), 'Z');
  EXPECT_EQ(zqvsprnt(s, buffer.data(), size, 0, text, words.data()), 0) << text;
  return std::string(buffer.data());
}

// Everything a file holds, from its start.
std::string contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  return text;
}

class Printing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(zqapiini(0, 0, nullptr, 0, &s_), 0); }
  void TearDown() override { EXPECT_EQ(zqapitrm(s_), 0); }
  ZQSESS* s_ = nullptr;
};

TEST(Conversions, EachConversionWithValuesNullsAndExtremes) {
  const int32_t seven = 7, minus42 = -42, smallest = INT32_MIN, largest = INT32_MAX, minus1 = -1;
  const int32_t sixteen = 16, big = 4096, five = 5, x123 = 0x123, zero = 0, x10000 = 0x10000;
  const int32_t x1000000 = 0x1000000;
  const uint16_t all16 = 0xFFFF;
  const unsigned char ff = 0xFF, newline = 0x0A;
  struct Case {
    const char* format;
    std::vector<const void*> words;
    const char* expected;
  };
  const Case cases[] = {
      {"%s", {"abc"}, "abc"},
      {"%s", {nullptr}, "(NULL)"},
      {"%sx", {"abc"}, "abcx"},  // x follows only numeric conversions
      {"%S", {"a\x9b\x01~\x7f"}, "a\\Fx9b\\Fx01~\\Fx7f"},
      {"%S", {nullptr}, "(NULL)"},
      {"%w", {value_word(1234)}, "[1234]"},
      {"%w", {value_word(0)}, "[0]"},  // a NULL word is the value 0 here
      {"%w", {value_word(-5)}, "[-5]"},
      {"%w", {value_word(12345678)}, "[345678]"},  // six digits at most
      {"%d", {&seven}, "7"},
      {"%d", {nullptr}, "(NULL)"},
      {"%ld", {&minus42}, "-42"},
      {"%ld", {nullptr}, "(NULL)"},  // and no stray d
      {"%l", {&minus42}, "-42"},
      {"%ldd", {&minus42}, "-42d"},
      {"%d", {&smallest}, "-OVERFLOW"},
      {"%d", {&largest}, "2147483647"},
      {"%u|%C|%H|%q", {&minus1, &seven, &five, &zero}, "-1|7|5|0"},
      {"%h", {&all16}, "65535"},
      {"%c", {&ff}, "255"},
      {"%P", {value_word(-9)}, "-9"},
      {"%P", {value_word(0)}, "(NULL)"},
      {"%x", {&sixteen}, "10"},
      {"%xx", {&sixteen}, "10"},  // %x takes the suffix like any numeric letter
      {"%dx", {&big}, "1000"},
      {"%cx", {&newline}, "0a"},
      {"%x", {&five}, "05"},
      {"%x", {&x123}, "0123"},
      {"%x", {&minus1}, "ffffffff"},
      {"%x", {&smallest}, "80000000"},
      {"%x", {&zero}, "00"},
      {"%x|%x", {&x10000, &x1000000}, "010000|01000000"},
      {"%hx", {&all16}, "ffff"},
      {"%ldx", {&minus42}, "ffffffd6"},
      {"%Px", {value_word(255)}, "ff"},
      {"%dx", {nullptr}, "(NULL)"},  // the x is skipped too
      {"%Fn %Fs %Fw", {}, "-1 -1 (zqerrwho not available)"},
      {"%Fnx", {}, "ffffffff"},
      {"%Fwx", {}, "(zqerrwho not available)x"},
      {"%Fz %d", {&seven, &five}, "%F?? 5"},  // %F? uses its word
      {"%Fz", {nullptr}, "%F??"},
      {"%F5", {&seven}, "%F??5"},  // not a letter: the conversion ends at F
      {"100%%", {}, "100%"},
      {"50%", {}, "50"},  // a lone % at the end prints nothing
      {"%03.3d|%5d|%-8s|", {&seven, &x123, "ab"}, "7|291|ab|"},  // widths are ignored
      {"%% %d", {&seven}, "% 7"},     // %% leaves the word to the next conversion
      {"%Fn %d", {&seven}, "-1 7"},   // so does %Fn
      {"%s=%d, %s=%x.", {"a", &seven, "b", &sixteen}, "a=7, b=10."},
  };
  for (const Case& c : cases) EXPECT_EQ(format(nullptr, c.format, c.words), c.expected) << c.format;
}

TEST(Conversions, ErrnoIsPrintedAsItStands) {
  errno = 13;
  EXPECT_EQ(format(nullptr, "%Fe %Fex", {}), "13 0d");
  EXPECT_EQ(errno, 13);
}

TEST_F(Printing, ErrorBlockConversionsReadTheSession) {
  zqesall(s_, 65, 16, 1679);
  const int32_t seven = 7;
  EXPECT_EQ(format(s_, "%Fn/%Fs %Fw %d %Fnx", {&seven}), "65/16 [1679] 7 41");
  EXPECT_EQ(zqegerr(s_), 65);  // printing does not touch the block
}

TEST(Conversions, ANullWordArrayReadsAsNullWords) {
  char buffer[32];
  ASSERT_EQ(zqvsprnt(nullptr, buffer, sizeof buffer, 0, "%d %s %% %w", nullptr), 0);
  EXPECT_STREQ(buffer, "(NULL) (NULL) % [0]");
}

TEST(Conversions, VariadicFrontEndTakesIntsForWhoAndValueAndSkipsUnusedWords) {
  const int32_t seven = 7;
  const unsigned char byte = 200;
  char buffer[128];
  ASSERT_EQ(zqusprnt(nullptr, buffer, sizeof buffer, "%w %P %% %Fn %d %s %Fx %c %w%", 1234, -9, &seven, "t",
                     "ignored", &byte, 88),
            0);
  EXPECT_STREQ(buffer, "[1234] -9 % -1 7 t %F?? 200 [88]");
}

TEST(PrintBuffers, OutputIsCutToTheBufferAndAlwaysEnded) {
  const int32_t digits = 123456;
  struct Case {
    const char* format;
    int32_t size;
    const char* expected;
  };
  const Case cases[] = {
      {"abcdefgh", 5, "abcd"},
      {"abc", 1, ""},
      {"%d", 4, "123"},          // a conversion is cut too
      {"ab%S", 6, "ab\\Fx"},     // even inside an escape
      {"ab%d", 3, "ab"},
  };
  for (const Case& c : cases) {
    char buffer[16];
    std::memset(buffer, 'Z', sizeof buffer);
    const void* const words[] = {&digits};
    const void* const texts[] = {"\x01"};
    ASSERT_EQ(zqvsprnt(nullptr, buffer, c.size, 0, c.format, std::strstr(c.format, "%S") ? texts : words), 0);
    EXPECT_STREQ(buffer, c.expected) << c.format;
    EXPECT_EQ(buffer[c.size], 'Z') << c.format;  // nothing past the buffer
  }
  char buffer[5];
  ASSERT_EQ(zqusprnt(nullptr, buffer, sizeof buffer, "abcdefgh"), 0);
  EXPECT_STREQ(buffer, "abcd");
}

TEST_F(Printing, BadBufferOrSizeIsRefusedWithTheFrontEndsWho) {
  char buffer[8];
  struct Case {
    char* buffer;
    int32_t size;
    int32_t result;
  };
  const Case cases[] = {{nullptr, 8, -301}, {buffer, 0, -302}, {buffer, -4, -302}};
  for (const Case& c : cases) {
    zqecall(s_);
    EXPECT_EQ(zqvsprnt(s_, c.buffer, c.size, 0, "x", nullptr), c.result);
    EXPECT_EQ(zqegerr(s_), ZQEARG);
    EXPECT_EQ(zqegwho(s_), zq::WHO_ZQVSPRNT);
    zqecall(s_);
    EXPECT_EQ(zqusprnt(s_, c.buffer, c.size, "x"), c.result);
    EXPECT_EQ(zqegerr(s_), ZQEARG);
    EXPECT_EQ(zqegwho(s_), zq::WHO_ZQUSPRNT);
    EXPECT_EQ(zqusprnt(nullptr, c.buffer, c.size, "x"), c.result);  // no session to report in
  }
}

TEST(NumberFormatting, FlagsAndWidths) {
  struct Case {
    int32_t value;
    int32_t flags;
    int32_t width;
    const char* expected;
  };
  const Case cases[] = {
      {-12, 1, 0, "-12"},
      {5, 13, 2, "05"},
      {12345, 0, 3, "345"},
      {-12345, 1, 3, "-45"},          // the sign stays, then the last digits
      {12345, 0x11, 3, "12345"},      // never cut
      {7, 5, 4, "   7"},
      {7, 3, 4, "7   "},
      {-5, 13, 4, "-005"},            // zeros go between the sign and the digits
      {-5, 5, 4, "  -5"},             // blanks before the sign
      {0, 1, 0, "0"},
      {INT32_MIN, 1, 0, "-2147483648"},
      {INT32_MAX, 1, 14, "2147483647"},
      {42, 8 | 1, 5, "42"},           // zeros only with left padding
      {3, 1, -2, "3"},                // a negative width is no width
      {-12345, 1, 1, "5"},            // at width 1 a digit, not a lone sign
      {-7, 1, 1, "7"},
      {-12345, 1, 2, "-5"},
      {12345, 1, 1, "5"},
  };
  for (const Case& c : cases) {
    for (auto* fn : {zqfmtl, zqffmtl}) {
      char buffer[24];
      std::memset(buffer, 'Z', sizeof buffer);
      const int32_t length = fn(c.value, c.flags, c.width, buffer);
      const auto expected_length = static_cast<int32_t>(std::strlen(c.expected));
      ASSERT_EQ(length, expected_length) << c.value << " " << c.flags << " " << c.width;
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), c.expected);
      EXPECT_EQ(buffer[length], (c.flags & ZQFMTNUL) != 0 ? '\0' : 'Z');
    }
  }
}

TEST_F(Printing, StdioPrinterWritesCrLfAndKeepsErrno) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  errno = 1234;
  EXPECT_EQ(zqufprnt(s_, file, "a\r\nb\n"), 0);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(zqufprnt(s_, file, "%Fe\n"), 0);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(contents(file), "a\r\nb\r\n1234\r\n");
  std::fclose(file);

  file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string long_line(300, 'a');
  EXPECT_EQ(zqufprnt(s_, file, "%s", long_line.c_str()), 0);
  EXPECT_EQ(contents(file), std::string(255, 'a'));  // cut at 255 characters
  std::fclose(file);

  EXPECT_EQ(zqufprnt(s_, nullptr, "x"), -1);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_EQ(zqegwho(s_), zq::WHO_STDIO_PRINTER);
}

TEST(StdioPrinter, PutsCountsCharactersHandled) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(zqufputs("x\ry\n", file), 4);
  EXPECT_EQ(contents(file), "xy\r\n");
  std::fclose(file);
}

// A writable stream layer over a small array, whose flush appends the buffer
// to a text and can be told to refuse a given call.
struct HandLayer {
  ZQSTREAM stream{};
  unsigned char buffer[4]{};
  std::string written;
  int flush_calls = 0;
  int refuse_call = 0;  // the flush call that returns -1; 0 = none

  explicit HandLayer(ZQSESS* s, int16_t size = sizeof buffer) {
    stream.session = s;
    stream.base = stream.cur = buffer;
    stream.bufsize = size;
    stream.len = size;
    stream.priv = this;
    stream.flush = &flush;
  }

  void drain() {
    written.append(reinterpret_cast<char*>(stream.base), static_cast<size_t>(stream.cur - stream.base));
    stream.cur = stream.base;
    stream.len = stream.bufsize;
  }

  static int32_t flush(int32_t c, ZQSTREAM* layer) {
    auto* self = static_cast<HandLayer*>(layer->priv);
    if (++self->flush_calls == self->refuse_call) return -1;
    self->drain();
    if (c == -1) return 0;
    *layer->cur++ = static_cast<unsigned char>(c);
    --layer->len;
    return c;
  }
};

TEST_F(Printing, StreamPrinterPutsCrLfThroughTheLayer) {
  HandLayer layer(s_);
  const int32_t seven = 7;
  EXPECT_EQ(zqfprntf(s_, &layer.stream, "a\r\nb%d\n", &seven), 6);  // the length formatted
  layer.drain();
  EXPECT_EQ(layer.written, "a\r\nb7\r\n");
  EXPECT_GE(layer.flush_calls, 1);
}

// 128 words are taken; the text ends before the conversion that wants the
// 129th, whether its word is a pointer, a text or a value, in the buffer and
// the stream printers (a word-less %Fn in between takes none).
TEST_F(Printing, VariadicWordLimitEndsTheText) {
  static_assert(ZQPRNMAXW == 128);
  const int32_t one = 1;
  std::string format = "%Fn";
  for (int i = 0; i < ZQPRNMAXW; ++i) format += "%d";
  const std::string expected = "0" + std::string(ZQPRNMAXW, '1') + "|";
#define ZQ_TEST_16(w) w, w, w, w, w, w, w, w, w, w, w, w, w, w, w, w
#define ZQ_TEST_128(w) \
  ZQ_TEST_16(w), ZQ_TEST_16(w), ZQ_TEST_16(w), ZQ_TEST_16(w), ZQ_TEST_16(w), ZQ_TEST_16(w), ZQ_TEST_16(w), ZQ_TEST_16(w)
  for (const char* tail : {"|%d|end", "|%s|end", "|%w|end", "|%P|end"}) {
    SCOPED_TRACE(tail);
    const std::string f = format + tail;
    char buffer[512];
    ASSERT_EQ(zqusprnt(s_, buffer, sizeof buffer, f.c_str(), ZQ_TEST_128(&one), &one), 0);
    EXPECT_EQ(std::string(buffer), expected);

    HandLayer layer(s_);
    EXPECT_EQ(zqfprntf(s_, &layer.stream, f.c_str(), ZQ_TEST_128(&one), &one),
              static_cast<int32_t>(expected.size()));
    layer.drain();
    EXPECT_EQ(layer.written, expected);
  }
#undef ZQ_TEST_128
#undef ZQ_TEST_16
}

TEST_F(Printing, StreamPrinterStopsWhenAPutIsRefused) {
  HandLayer layer(s_);
  layer.refuse_call = 1;
  EXPECT_EQ(zqfprntf(s_, &layer.stream, "abcdef"), -1);
  layer.drain();
  EXPECT_EQ(layer.written, "abcd");

  // A refused added CR does not count: the LF after it decides.
  HandLayer one(s_, 1);
  one.refuse_call = 1;
  EXPECT_EQ(zqfprntf(s_, &one.stream, "a\nb"), 3);
  one.drain();
  EXPECT_EQ(one.written, "a\nb");

  EXPECT_EQ(zqfprntf(s_, nullptr, "x"), -1);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_EQ(zqegwho(s_), zq::WHO_ZQFPRNTF);
}

TEST_F(Printing, WhoTextIsBracketedAndCutToSixDigits) {
  char buffer[9];
  zqfmtwho(s_, 636, buffer);
  EXPECT_STREQ(buffer, "[636]");
  zqfmtwho(s_, INT32_MIN, buffer);
  EXPECT_STREQ(buffer, "[-83648]");
}

}  // namespace
