// token_readers_test.cc: the token readers and the character readers: string
// tokens plain, quoted, escaped and too long, line counting, every row of the
// escape table, integers, delimited text, and the byte-sequence reader of the
// translation filter. Each reading case runs over a memory stream and over a
// source that refills one byte at a time, where every push-back follows a
// refill.
#include "bpi/runtime/token_readers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"

namespace {

using namespace std::string_literals;

// A layer in the test's memory over text, handing it out one byte per refill
// through a one-byte buffer.
struct ByteSource {
  ZQSTREAM layer{};
  unsigned char slot[1] = {};
  std::string text;
  std::size_t next = 0;
};

int32_t refill_one_byte(ZQSTREAM* layer) {
  auto* source = static_cast<ByteSource*>(layer->priv);
  layer->len = 0;
  if (source->next >= source->text.size()) {
    layer->flags |= ZQSFEOF;
    return -1;
  }
  source->slot[0] = static_cast<unsigned char>(source->text[source->next++]);
  layer->cur = source->slot + 1;
  return source->slot[0];
}

class TokenReaders : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const int32_t started = zqapiini(0, 0, nullptr, 0, &s_);
    ASSERT_TRUE(started == 0 || started == ZQEDIR) << started;
  }
  void TearDown() override {
    for (ZQSTREAM* m : memory_) EXPECT_EQ(zqfclose(m), 0);
    EXPECT_EQ(zqapitrm(s_), 0);
  }

  // A stream over text: a memory stream, or with the test's parameter the
  // one-byte source.
  ZQSTREAM* open(const std::string& text) {
    if (GetParam()) {
      auto source = std::make_unique<ByteSource>();
      source->text = text;
      ZQSTREAM* layer = &source->layer;
      layer->session = s_;
      layer->base = layer->cur = source->slot;
      layer->bufsize = 1;
      layer->fd = -1;
      layer->flags = ZQSFOPEN;
      layer->priv = source.get();
      layer->fill = refill_one_byte;
      sources_.push_back(std::move(source));
      return layer;
    }
    ZQSTREAM* m = nullptr;
    EXPECT_EQ(zqfmemo(s_, text.data(), static_cast<int32_t>(text.size()), &m), 0);
    memory_.push_back(m);
    return m;
  }

  // The bytes the stream still holds.
  static std::string rest(ZQSTREAM* m) {
    std::string bytes;
    for (int32_t c = ZQFGETC(m); c >= 0; c = ZQFGETC(m)) bytes += static_cast<char>(c);
    return bytes;
  }

  void set_stale_error() { zq::fail(s_, ZQEFAIL, 1); }

  ZQSESS* s_ = nullptr;
  std::vector<ZQSTREAM*> memory_;
  std::vector<std::unique_ptr<ByteSource>> sources_;
};

INSTANTIATE_TEST_SUITE_P(Sources, TokenReaders, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OneByteRefills" : "MemoryStream"; });

// One result of a token reader: the result and, for a token, its text.
struct Token {
  int32_t result;
  std::string text;
};

using TokenReader = int32_t (*)(ZQSTREAM*, char*, int32_t*);

// ---------------------------------------------------------------------------
// String tokens
// ---------------------------------------------------------------------------

TEST_P(TokenReaders, StringTokens) {
  const struct {
    const char* name;
    TokenReader reader;
    std::string input;
    std::vector<Token> tokens;  // read until the list ends; the last is checked by result only when negative
  } cases[] = {
      {"plain", zqufcs, "a b\n", {{1, "a"}, {1, "b"}, {-1, ""}}},
      {"last token without a line end", zqufcs, "a b", {{1, "a"}, {-1, ""}}},
      {"blanks, tabs and CRs skipped", zqufcs, " \t\r abc\r\n  de\t\n", {{3, "abc"}, {2, "de"}, {-1, ""}}},
      {"double quotes keep blanks", zqufcs, "\"two words\" x\n", {{9, "two words"}, {1, "x"}, {-1, ""}}},
      {"single quotes keep double ones", zqufcs, "'say \"hi\"'\n", {{8, "say \"hi\""}, {-1, ""}}},
      {"empty quoted token", zqufcs, "\"\"\n", {{0, ""}, {-1, ""}}},
      {"closing quote needs no blank after it", zqufcs, "'a'b\n", {{1, "a"}, {1, "b"}, {-1, ""}}},
      {"quote inside a plain token", zqufcs, "a\"b\n", {{3, "a\"b"}, {-1, ""}}},
      {"escapes decoded, sign dropped", zqufcs, "a\\ b\\:c\\Fx41\\n\n", {{7, "a b:cA\n"}, {-1, ""}}},
      {"escaped quote inside quotes", zqufcs, "\"a\\\"b\"\n", {{3, "a\"b"}, {-1, ""}}},
      {"unclosed quote at the line end", zqufcs, "\"open\nnext\n", {{-2, ""}, {4, "next"}, {-1, ""}}},
      {"a TAB ends a quoted token", zqufcs, "\"a\tb\"\n", {{-2, ""}, {2, "b\""}, {-1, ""}}},
      {"the end inside quotes", zqufcs, "\"open", {{-1, ""}}},
      {"the end inside an escape", zqufcs, "ab\\", {{-1, ""}}},
      {"carets copied as they are", zqufcs, "^a\n", {{2, "^a"}, {-1, ""}}},
      {"zquscs decodes carets", zquscs, "^a^J\n", {{2, "\x01\x0a"}, {-1, ""}}},
      {"zquscs escapes", zquscs, "'\\C\\:'\n", {{2, "\x9b:"}, {-1, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZQSTREAM* m = open(c.input);
    for (const Token& expected : c.tokens) {
      char token[260];
      std::memset(token, '?', sizeof token);
      const int32_t result = c.reader(m, token, nullptr);
      EXPECT_EQ(result, expected.result);
      if (result >= 0) {
        EXPECT_EQ(std::string(token), expected.text);
      }
    }
  }
}

TEST_P(TokenReaders, TokensCountLineFeeds) {
  ZQSTREAM* m = open("\n\na\n\n 'b c'\n");
  int32_t lines = 10;  // the counter is added to, not set
  char token[260];
  EXPECT_EQ(zqufcs(m, token, &lines), 1);
  EXPECT_EQ(lines, 12);
  EXPECT_EQ(zqufcs(m, token, &lines), 3);
  EXPECT_EQ(lines, 14);  // the LF after a is counted by the next call
  EXPECT_EQ(zqufcs(m, token, &lines), -1);
  EXPECT_EQ(lines, 15);
}

TEST_P(TokenReaders, OverLongTokensAreCutAndRead) {
  const struct {
    TokenReader reader;
    int32_t who;
  } readers[] = {{zqufcs, zq::WHO_ZQUFCS}, {zquscs, zq::WHO_ZQUSCS}};
  for (const auto& r : readers) {
    SCOPED_TRACE(r.who);
    const std::string longest(255, 'x');
    const std::string too_long(256, 'y');
    ZQSTREAM* m = open(longest + " \"" + too_long + "\" " + too_long + "\nnext \"open\n");
    char token[260];
    set_stale_error();
    EXPECT_EQ(r.reader(m, token, nullptr), 255);
    EXPECT_EQ(std::string(token), longest);
    EXPECT_EQ(s_->error.zqerrno, ZQEFAIL);  // a token that fits leaves the error block alone
    for (int quoted = 0; quoted < 2; ++quoted) {
      zqecall(s_);
      EXPECT_EQ(r.reader(m, token, nullptr), -2);
      EXPECT_EQ(s_->error.zqerrno, ZQETOOBIG);
      EXPECT_EQ(s_->error.zqerrwho, r.who);
      EXPECT_EQ(std::string(token), std::string(255, 'y'));
    }
    // The cut tokens were read to their ends.
    EXPECT_EQ(r.reader(m, token, nullptr), 4);
    EXPECT_EQ(std::string(token), "next");
    // An unclosed quote is told from a cut token by the error number.
    EXPECT_EQ(r.reader(m, token, nullptr), -2);
    EXPECT_EQ(s_->error.zqerrno, 0);
    EXPECT_EQ(r.reader(m, token, nullptr), -1);
  }
}

TEST_P(TokenReaders, NulInsideATokenIsRefused) {
  const struct {
    const char* name;
    TokenReader reader;
    std::string input;
  } cases[] = {
      {"a NUL byte", zqufcs, "a\0b c\n"s},
      {"a hexadecimal escape", zqufcs, "a\\Fx00b c\n"},
      {"an octal escape", zqufcs, "'a\\000b' c\n"},
      {"an octal escape that wraps", zquscs, "a\\400b c\n"},
      {"a caret", zquscs, "a^@b c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZQSTREAM* m = open(c.input);
    char token[260];
    EXPECT_EQ(c.reader(m, token, nullptr), -2);
    EXPECT_EQ(s_->error.zqerrno, ZQESYNTAX);
    EXPECT_EQ(s_->error.zqerrwho, c.reader == zqufcs ? zq::WHO_ZQUFCS : zq::WHO_ZQUSCS);
    EXPECT_EQ(std::string(token), "ab");
    // The token was read to its end.
    EXPECT_EQ(c.reader(m, token, nullptr), 1);
    EXPECT_EQ(std::string(token), "c");
  }
  // A hexadecimal escape without a digit makes no NUL.
  char token[260];
  EXPECT_EQ(zqufcs(open("a\\Fxg\n"), token, nullptr), 3);
  EXPECT_EQ(std::string(token), "axg");
}

// ---------------------------------------------------------------------------
// Character readers and escapes
// ---------------------------------------------------------------------------

TEST_P(TokenReaders, EscapeTableThroughZqfnxtc) {
  const struct {
    std::string input;
    int32_t handed;  // 0: zqfnxtc reads the first character
    int32_t expected;
    std::string left;
  } cases[] = {
      {"\\\"", 0, -'"', ""},
      {"\\'", 0, -'\'', ""},
      {"\\:x", 0, -58, "x"},
      {"\\[", 0, -'[', ""},
      {"\\]", 0, -']', ""},
      {"\\b", 0, -8, ""},
      {"\\f", 0, -12, ""},
      {"\\n", 0, -10, ""},
      {"\\r", 0, -13, ""},
      {"\\t", 0, -9, ""},
      {"\\C", 0, 155, ""},
      {"\\E", 0, 27, ""},
      {"\\Fx9b", 0, 155, ""},
      {"\\FX9B1", 0, 155, "1"},
      {"\\0x3a", 0, 58, ""},  // the hexadecimal form never escapes
      {"\\0Xff", 0, 255, ""},
      {"\\F72", 0, -58, ""},  // octal 72 is the colon
      {"\\072", 0, -58, ""},
      {"\\F12", 0, 10, ""},
      {"\\101", 0, 65, ""},
      {"\\1778", 0, 127, "8"},
      {"\\\\", 0, '\\', ""},
      {"\\^", 0, '^', ""},
      {"\\q", 0, 'q', ""},
      {"ab", 0, 'a', "b"},
      // Escapes cut short keep what they read and leave the rest.
      {"\\Fxg", 0, 'x', "g"},  // no digit: no NUL from nothing, the x stands
      {"\\0X;", 0, 'X', ";"},
      {"\\Fx4g", 0, 4, "g"},
      {"\\Fq", 0, 'F', "q"},
      {"\\0 ", 0, '0', " "},
      {"\\F7a", 0, 7, "a"},
      {"\\1a", 0, 1, "a"},
      {"\\12a", 0, 10, "a"},
      // The end of the stream, also inside an escape.
      {"", 0, -1, ""},
      {"\\", 0, -1, ""},
      {"\\Fx9", 0, -1, ""},
      // Carets: decoded only when handed in.
      {"^a", 0, '^', "a"},
      {"a", '^', 1, ""},
      {"A", '^', 1, ""},
      {"`", '^', 0, ""},
      {"~", '^', 30, ""},
      {"?", '^', '?', ""},
      {"", '^', -1, ""},
      // A handed backslash starts an escape; any other handed character stands.
      {":", '\\', -58, ""},
      {"x", 'q', 'q', "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.input << "\" handed " << c.handed);
    ZQSTREAM* m = open(c.input);
    EXPECT_EQ(zqfnxtc(m, c.handed, 0), c.expected);
    EXPECT_EQ(rest(m), c.left);
  }
}

TEST_P(TokenReaders, ZqnxtcDecodesCaretsAndSkipsCarriageReturnsForInternalText) {
  const struct {
    std::string input;
    int32_t flags;
    std::vector<int32_t> expected;  // results until -1
  } cases[] = {
      {"^a^Jx", 0, {1, 10, 'x'}},
      {"a\rb\\rc\r", 0, {'a', '\r', 'b', -13, 'c', '\r'}},
      {"a\rb\\rc\r", zq::kNextCharInternal, {'a', 'b', 'c'}},
      {"^M\\015", zq::kNextCharInternal, {13, 13}},  // only a CR of the file and \r are left out
      // Without translation tables, codes and characters pass unchanged.
      {"\\C\\E\\Fx80\\:", 0, {155, 27, 128, -58}},
      {"\\C\\E\\Fx80\\:", zq::kNextCharInternal, {155, 27, 128, -58}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.input << "\" flags " << c.flags);
    ZQSTREAM* m = open(c.input);
    for (const int32_t expected : c.expected) EXPECT_EQ(zqnxtc(m, 0, c.flags), expected);
    EXPECT_EQ(zqnxtc(m, 0, c.flags), -1);
  }
  ZQSTREAM* m = open("\rz");
  EXPECT_EQ(zqnxtc(m, '\r', zq::kNextCharInternal), 'z');  // a handed CR is passed over too
  EXPECT_EQ(zqnxtc(nullptr, 0, 0), -301);
}

TEST_P(TokenReaders, ZqnxtcmWritesDecodedBytes) {
  const struct {
    std::string input;
    const char* set;
    int32_t flags;
    std::string expected;  // the bytes of the calls until -1, one call per byte
  } cases[] = {
      {"a\\:\\Fx41^a", "0", 0, "a:A\x01"},
      {"a\r\\r^a\\C", "0", zq::kNextCharBytesInward, std::string("a\x01\x9b")},
      {"x\ry", "0", zq::kNextCharBytesInward, "xy"},
      {"x\ry", "0", 0, "x\ry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.input << "\" flags " << c.flags);
    ZQSTREAM* m = open(c.input);
    std::string bytes;
    unsigned char out[4];
    int32_t written = 0;
    while ((written = zqnxtcm(m, 0, c.set, out, sizeof out, nullptr, c.flags)) > 0) {
      EXPECT_EQ(written, 1);
      bytes.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(written));
    }
    EXPECT_EQ(written, -1);
    EXPECT_EQ(bytes, c.expected);
  }
  ZQSTREAM* m = open("b");
  unsigned char out[1];
  EXPECT_EQ(zqnxtcm(m, 0, "0", out, 0, nullptr, 0), 0);  // no room: nothing is read
  EXPECT_EQ(zqnxtcm(m, 'a', "0", out, 1, nullptr, 0), 1);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(rest(m), "b");
  unsigned char none[4];
  EXPECT_EQ(zq::translate_character(s_, "z", nullptr, true, 'a', none, sizeof none), -1);
}

// ---------------------------------------------------------------------------
// Integers
// ---------------------------------------------------------------------------

TEST_P(TokenReaders, Integers) {
  const struct {
    std::string input;
    int32_t value;
    int32_t error;  // 0: the block was cleared
    int32_t lines;
    std::string left;
  } cases[] = {
      {"-42\n", -42, 0, 0, "\n"},
      {"abc", 0, 0, 0, "abc"},
      {" \t\r\n\n 17x", 17, 0, 2, "x"},
      {"-x", 0, 0, 0, "x"},
      {"- 5", 0, 0, 0, " 5"},
      {"2147483647 ", 2147483647, 0, 0, " "},
      {"-2147483648 ", INT32_MIN, 0, 0, " "},
      {"", 0, ZQEEOF, 0, ""},
      {" \n", 0, ZQEEOF, 1, ""},
      {"12", 12, ZQEEOF, 0, ""},
  };
  for (const bool is_long : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << (is_long ? "zqufls" : "zqufis") << " \"" << c.input << '"');
      ZQSTREAM* m = open(c.input);
      set_stale_error();
      int32_t lines = 0;
      EXPECT_EQ(is_long ? zqufls(m, &lines) : zqufis(m, &lines), c.value);
      EXPECT_EQ(s_->error.zqerrno, c.error);
      if (c.error != 0) {
        EXPECT_EQ(s_->error.zqerrwho, 637);
      }
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(rest(m), c.left);
    }
  }
  EXPECT_EQ(zqufis(open("5 "), nullptr), 5);  // the line counter may be left out
}

// ---------------------------------------------------------------------------
// Delimited text
// ---------------------------------------------------------------------------

TEST_P(TokenReaders, DelimitedText) {
  const struct {
    const char* name;
    std::string input;
    const char* delimiters;
    int32_t flags;
    int32_t size;
    int32_t result;
    std::string text;
    std::string left;
    int32_t error;
  } cases[] = {
      {"up to a delimiter", "key=value", "=", 0, 64, '=', "key", "=value", 0},
      {"a leading delimiter ends at once", " ,ab", " ,", 0, 64, ' ', "", " ,ab", 0},
      {"flag 2 skips leading delimiters", "  ,, ab,c", " ,", 2, 64, ',', "ab", ",c", 0},
      {"flag 2 does not skip later ones", "a,,b", ",", 2, 64, ',', "a", ",,b", 0},
      {"the end of the stream", "abc", ";", 0, 64, -1, "abc", "", 0},
      {"only delimiters, flag 2", " , ", " ,", 2, 64, -1, "", "", 0},
      {"raw escapes stay", "a\\:b:c", ":", 0, 64, ':', "a\\", ":b:c", 0},
      {"flag 1: an escaped delimiter is ordinary", "a\\:b\\,c:d", ":,", 1, 64, ':', "a:b,c", ":d", 0},
      {"flag 1 decodes codes and carets", "\\Fx41^b;", ";", 1, 64, ';', "A\x02", ";", 0},
      {"flag 1: the end inside an escape", "ab\\", ";", 1, 64, -1, "ab", "", 0},
      {"a full buffer", "abcdef;", ";", 0, 4, 'd', "abc", "def;", ZQETOOBIG},
      {"size 1 holds the NUL only", "a;", ";", 0, 1, 'a', "", "a;", ZQETOOBIG},
      {"a full buffer puts back the escaped character bare", "a\\:x", ";", 1, 2, ':', "a", ":x", ZQETOOBIG},
      // A NUL is dropped, not put back: the next call goes on after it
      // (put back, it would end every later call at once).
      {"a NUL byte ends the text", "ab\0c;"s, ";", 0, 64, 0, "ab", "c;", ZQESYNTAX},
      {"so does an escaped NUL", "a\\Fx00c;", ";", 1, 64, 0, "a", "c;", ZQESYNTAX},
      {"a NUL first, flag 2", "\0;c;"s, ";", 2, 64, 0, "", ";c;", ZQESYNTAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZQSTREAM* m = open(c.input);
    char buffer[64];
    std::memset(buffer, '?', sizeof buffer);
    int32_t count = -5;
    zqecall(s_);
    EXPECT_EQ(zqugstr(m, buffer, c.size, c.delimiters, &count, c.flags), c.result);
    EXPECT_EQ(std::string(buffer), c.text);
    EXPECT_EQ(count, static_cast<int32_t>(c.text.size()));
    EXPECT_EQ(s_->error.zqerrno, c.error);
    if (c.error != 0) {
      EXPECT_EQ(s_->error.zqerrwho, 633);
    }
    EXPECT_EQ(rest(m), c.left);
  }
  char buffer[4];
  int32_t count = 0;
  ZQSTREAM* m = open("x");
  EXPECT_EQ(zqugstr(m, buffer, 0, ";", &count, 0), -303);
  EXPECT_EQ(zqugstr(m, buffer, 4, nullptr, &count, 0), -304);
  EXPECT_EQ(zqugstr(m, buffer, 4, ";", nullptr, 0), -305);
  EXPECT_EQ(rest(m), "x");
}

TEST_P(TokenReaders, NullArguments) {
  char token[260];
  EXPECT_EQ(zqufcs(nullptr, token, nullptr), -301);
  EXPECT_EQ(zquscs(open("a\n"), nullptr, nullptr), -302);
  EXPECT_EQ(zqufis(nullptr, nullptr), -301);
  EXPECT_EQ(zqfnxtc(nullptr, 0, 0), -301);
  ZQSTREAM orphan{};
  EXPECT_EQ(zqufcs(&orphan, token, nullptr), -200);
}

}  // namespace
