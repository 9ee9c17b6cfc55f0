// Tests of the character translation sets: the built-in tables in both
// directions, their round trips, escapes and sequence pairs, destination
// overflow, the end of the source inside a pair, and the set lookup.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bpi/documents/translation_sets.h"
#include "bpi/runtime/token_readers.h"
#include "bpi/who.h"
#include "tests/support/session_fixture.h"

namespace {

using Bytes = std::string;

// Every opener under a short name of its own, consulted ahead of the plug-in
// table: the engine is linked into this program, so the loader cannot open
// it for a "zq*" row. "none" is an entry without an opener.
const zq::documents::TableOpenerRow kOpeners[] = {
    {"ascii", zqtascop}, {"mac", zqtmacop}, {"msdos", zqtmsdop}, {"ebcdic", zqtebcop},
    {"wl1", zqtwl1op},   {"la1", zqtla1op}, {"wl2", zqtwl2op},   {"la2", zqtla2op},
    {"eu3", zqteu3op},   {"vms", zqtvmsop}, {"eur", zqteurop},   {"none", nullptr},
    {nullptr, nullptr},
};

// Each case runs in its own directory, the session's search list, with a
// plug-in table that has no translation tables: other names are unknown.
class TranslationTest : public zq::test::FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    std::FILE* table = std::fopen("zelquor.ezq", "wb");
    ASSERT_NE(table, nullptr);
    ASSERT_GE(std::fputs("# no translation tables\nKIDF s zq* zqfsop zqfsin\n", table), 0);
    ASSERT_EQ(std::fclose(table), 0);
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(zqupenv(s_, (std::string("ZELSEARCH=") + here).c_str()), 0);
    zq::documents::set_table_openers_for_test(kOpeners);
  }
  void TearDown() override {
    zq::documents::set_table_openers_for_test(nullptr);
    FreshSessionTest::TearDown();
  }

  // zqnttr through the set named set_name into a destination of size bytes;
  // *result gets its result. Returns what the destination holds.
  Bytes translate(const char* set_name, const Bytes& source, int32_t flags, int32_t* result = nullptr,
                  int32_t size = 256) {
    std::unique_ptr<char[]> out(new char[size]);
    std::memset(out.get(), 'Z', size);
    const int32_t r = zqnttr(s_, source.data(), static_cast<int32_t>(source.size()), out.get(), size, flags, 0,
                             set_name);
    if (result != nullptr) *result = r;
    if (r >= 0) {
      EXPECT_EQ(out[r], 0);
      return Bytes(out.get(), r);
    }
    return Bytes(out.get(), std::strlen(out.get()));
  }
  Bytes inward(const char* set_name, const Bytes& source) {
    int32_t r = 0;
    const Bytes out = translate(set_name, source, 0, &r);
    EXPECT_GE(r, 0) << set_name << " error " << zqegerr(s_) << " who " << zqegwho(s_);
    return out;
  }
  Bytes outward(const char* set_name, const Bytes& source) {
    int32_t r = 0;
    const Bytes out = translate(set_name, source, ZQTROUT, &r);
    EXPECT_GE(r, 0) << set_name << " error " << zqegerr(s_) << " who " << zqegwho(s_);
    return out;
  }
};

struct SpotCase {
  const char* set;
  Bytes foreign;
  Bytes internal;
};

// Foreign bytes and their internal form, one direction each (inward).
TEST_F(TranslationTest, InwardSpotValues) {
  const SpotCase cases[] = {
      {"msdos", "\x82", "\xC2" "e"},        // acute e
      {"msdos", "\xE1", "\x8E\x28"},        // beta, not sharp s
      {"msdos", "\x9E", "\x8E\xD0"},        // peseta: private code
      {"msdos", "\xFE", "\x8E\xD3"},
      {"msdos", "\xF9\xFA\xEA", "\xB7\xAE\xE0"},
      {"msdos", "\xC9\xB0", "\x8E\x48\x8E\xA3"},
      {"msdos", "a\r\nb\x01", "a\nb"},      // CR and other C0 dropped
      {"mac", "\xDB\r\n", "\xA8\n\r"},      // currency sign; CR and LF swap
      {"mac", "\xF0\xF5\xBD\xFF", "\x8E\xE2\x8E\xE3\xE0\xCF "},
      {"wl1", "\x80\x9E\x88\x82\x8B", "\x8E\xD0\x8E\xD7\xC3 \x8E\x36\x8E\x30"},
      {"wl1", "\x9F\x96\xE9", "\xC8Y\xAC\xC2" "e"},
      {"la1", "\x85\x9B\x80\x8E", "\x85\x9B"},  // ISO C1: four kept, the others dropped
      {"la1", "\xA4\xAC\xD0\xF0", "\xA8\xA4\xE2\xF2"},
      {"wl2", "\x80\x98\x8A\xA3\xF5", "\x8E\xD0\x8E\xD5\xCFS\xE8\xCDo"},
      {"la2", "\xA1\xB3\xD9\xFF\xD0\xF0", "\xCE" "A\xF8\xCAU\xC7 \xE7\xF7"},
      {"vms", "\xA0\xA4\xA8\xD7\xDD", "\xA8\xEA\xC8Y"},  // no-break space and reserved bytes dropped
      {"ascii", "\x18\x19\x1B\x80\xFF", "\x18\x1B"},
      {"ebcdic", "\xC1\x40\xF0\x81", "A 0a"},
      {"eu3", "\x82\x01\x1B\x45", "\xC2" "e\xC2\xAE\x1B" "E"},  // ESC sequences take no part inward
  };
  for (const SpotCase& c : cases) EXPECT_EQ(inward(c.set, c.foreign), c.internal) << c.set << " " << c.foreign;
}

// Internal text and what it becomes in the foreign set (outward).
TEST_F(TranslationTest, OutwardSpotValues) {
  const SpotCase cases[] = {
      {"la1", "\xE9", "\xC2" "e"},
      {"la1", "q", "\xC2q"},                       // no precomposed form: the letter alone
      {"la1", "\xB7", "\xAE"},                     // bullet to middle dot
      {"la1", "\x1B[\x85", "\x9B\x85"},           // CSI to ESC [, NEL kept
      {"la1", "IJ<H'~", "\xE6\x8E\x30\xE4\xA9\xF0"},  // fallbacks
      {"la1", "(", "\xEE\x8E\x28"},                // dropped position; SS2 of a code Latin-1 lacks
      {"msdos", "\x82\xFA\xF9\xEA~ss", "\xC2" "e\xAE\xB7\xE0\xE9\xFB"},
      {"msdos", "\r\n\x1BK~\n", "\x85\x8B\x0D\n"},  // NEL to CR LF, CR to ~, LF left alone
      {"mac", "\xDB\xBD~\x1B" "E~\n", "\xA8\xE0\xE7\x85\x8B\x0D"},
      {"wl1", "\x1B" "E\x1BL\x80\x88", "\x85\x8C\x8E\xD0\xC3 "},
      {"wl2", "AE\x1BK", "\xE1\x8B"},
      {"la2", "\x85" "ae", "\x85\xF1"},
      {"vms", "~\xD7", "\xA0\xEA"},
      {"ascii", "\n$e~\x1B[", "\x85\xA4\xC2" "e\xAC\xA0\x9B"},
      {"ebcdic", "\xC1\x27\xAD", "A\x9B"},
      {"eu3", "\x82", "\xC2" "e"},
  };
  for (const SpotCase& c : cases) EXPECT_EQ(outward(c.set, c.internal), c.foreign) << c.set << " " << c.internal;
}

// Every foreign byte a table keeps comes back as itself. Excepted: CSI of the
// sets that keep it inward (it goes out as ESC [) and the Macintosh CR, whose
// internal form is a line feed, which goes out unchanged.
TEST_F(TranslationTest, EveryKeptForeignByteRoundTrips) {
  const char* sets[] = {"ascii", "mac", "msdos", "wl1", "la1", "wl2", "la2", "vms"};
  for (const char* set : sets) {
    for (int b = 1; b < 256; ++b) {
      const Bytes foreign(1, static_cast<char>(b));
      const Bytes internal = inward(set, foreign);
      if (internal.empty() || (b == 0x9B && internal == "\x9B") || (b == '\r' && std::strcmp(set, "mac") == 0)) {
        continue;
      }
      EXPECT_EQ(outward(set, internal), foreign) << set << " byte " << b;
    }
  }
}

// Windows Latin-1 gives every byte from 0x80 up an internal form, so UTF-8
// text (a file name) survives the round trip byte for byte.
TEST_F(TranslationTest, WindowsLatin1KeepsUtf8Names) {
  for (int b = 0x80; b < 0x100; ++b) EXPECT_FALSE(inward("wl1", Bytes(1, static_cast<char>(b))).empty()) << b;
  const Bytes name = "r\xC3\xA9sum\xC3\xA9-\xE2\x82\xAC.txt";
  EXPECT_EQ(outward("wl1", inward("wl1", name)), name);
}

struct EscapeCase {
  Bytes source;
  Bytes expected;
  int32_t result;  // -1 for a failure, else the length of expected
};

TEST_F(TranslationTest, InwardEscapes) {
  const EscapeCase cases[] = {
      {"a\x80" "b", "a\\F0x80b", 8},        // a dropped byte becomes its escape
      {"\\F0x80", "\x80", 1},               // and the escape becomes the byte
      {"\\F12X4A.", "J.", 2},               // any text up to the x; upper-case X and digits
      {"\\\\F", "\\F", 2},                  // a doubled backslash before F: the F is literal
      {"\\\\x", "\\\\x", 3},
      {"ab\\Fnothing", "ab", 2},            // no x: the rest is skipped
      {"\\F0xG1", "", -1},                  // not hexadecimal
      {"\\F0x4", "", -1},                   // the source ends inside the digits
  };
  for (const EscapeCase& c : cases) {
    int32_t r = 0;
    EXPECT_EQ(translate("la1", c.source, ZQTRESC, &r), c.expected) << c.source;
    EXPECT_EQ(r, c.result) << c.source;
    if (c.result < 0) expect_error(ZQEARG, zq::WHO_ZQNTTR);
  }
  // Without escape handling a backslash is an ordinary byte and dropped bytes go.
  EXPECT_EQ(inward("la1", "\\F0x41\x80"), "\\F0x41");
}

// A destination of size n takes n - 1 bytes and the NUL; what does not fit
// stops the translation with error 13.
TEST_F(TranslationTest, DestinationOverflow) {
  struct {
    const char* set;
    Bytes source;
    int32_t flags;
    int32_t size;
    Bytes kept;
  } cases[] = {
      {"la1", "abcdef", 0, 4, "abc"},
      {"la1", "abc", 0, 1, ""},
      {"msdos", "a\xFB", ZQTROUT, 3, "a"},          // the pair "ss" needs two bytes
      {"la1", "a\x80", ZQTRESC, 6, "a"},            // an escape needs six
      {"msdos", "\x82", 0, 2, ""},                  // two internal bytes, room for one
  };
  for (const auto& c : cases) {
    int32_t r = 0;
    EXPECT_EQ(translate(c.set, c.source, c.flags, &r, c.size), c.kept) << c.source;
    EXPECT_EQ(r, -1);
    expect_error(ZQETOOBIG, zq::WHO_ZQNTTR);
  }
  int32_t r = 0;
  EXPECT_EQ(translate("la1", "abc", 0, &r, 4), "abc");  // exactly full
  EXPECT_EQ(r, 3);
}

// A pair's comparison stops at the end of the source: the source sits at the
// end of a heap block of its own size, so a read past it is an error.
TEST_F(TranslationTest, PairComparisonStaysInsideTheSource) {
  struct {
    const char* set;
    Bytes source;
    int32_t flags;
    Bytes expected;
  } cases[] = {
      {"la1", "a\xC2", ZQTROUT, "a"},            // diacritic at the end: dropped
      {"la1", "\x8E", ZQTROUT, ""},              // SS2 at the end
      {"msdos", "x\x1B", 0, "x\x1B"},
      {"eu3", "\x1B", ZQTROUT, "\x1B"},
      {"mac", "I", ZQTROUT, "I"},                // the start of the pair IJ
  };
  for (const auto& c : cases) {
    std::unique_ptr<char[]> source(new char[c.source.size()]);
    std::memcpy(source.get(), c.source.data(), c.source.size());
    char out[16];
    const int32_t r = zqnttr(s_, source.get(), static_cast<int32_t>(c.source.size()), out, sizeof out, c.flags, 0,
                             c.set);
    ASSERT_EQ(r, static_cast<int32_t>(c.expected.size())) << c.set;
    EXPECT_EQ(Bytes(out, r), c.expected) << c.set;
  }
}

TEST_F(TranslationTest, SetLookup) {
  ZQTRSET set{};
  set.code = '0';
  ASSERT_EQ(zqtrlk(s_, &set), 0);  // the built-in set needs no plug-in table
  ZQTRSET msdos{};
  ASSERT_EQ(zqtmsdop(s_, &msdos), 0);
  EXPECT_EQ(set.inward, msdos.inward);
  EXPECT_EQ(set.outward_index, msdos.outward_index);
  EXPECT_EQ(zqtrun(s_, &set), 0);

  char out[8];
  EXPECT_EQ(zqnttr(s_, "\x82", -1, out, sizeof out, 0, '0', nullptr), 2);  // -1: the string length
  EXPECT_EQ(Bytes(out), "\xC2" "e");

  EXPECT_EQ(zqnttr(s_, "a", -1, out, sizeof out, 0, 'q', nullptr), -1);  // unknown letter
  expect_error(ZQEUNKN, zq::WHO_ZQTRLK);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(zqnttr(s_, "a", -1, out, sizeof out, 0, 0, "nosuch"), -1);
  expect_error(ZQEUNKN, zq::WHO_ZQTRLK);
  EXPECT_EQ(zqnttr(s_, "a", -1, out, sizeof out, 0, 0, "eur"), -1);  // the European set never opens
  expect_error(ZQEUNKN, zq::WHO_ZQTEUROP);
  EXPECT_EQ(zqteurop(s_, &set), -1);
  expect_error(ZQEUNKN, zq::WHO_ZQTEUROP);
  EXPECT_EQ(zqnttr(s_, "a", -1, out, sizeof out, 0, 0, "none"), -1);  // an entry without an opener
  expect_error(ZQENOPLG, zq::WHO_ZQTRLK);

  // Only the first 31 characters of a name count.
  ZQTRSET named{};
  std::memset(named.name, 'n', 34);
  EXPECT_EQ(zqtrlk(s_, &named), -1);
  expect_error(ZQEUNKN, zq::WHO_ZQTRLK);

  // A success clears what an earlier failure left.
  ZQTRSET la1{};
  std::strcpy(la1.name, "la1");
  ASSERT_EQ(zqtrlk(s_, &la1), 0);
  EXPECT_EQ(zqegerr(s_), 0);
}

TEST_F(TranslationTest, BadArguments) {
  char buffer[8] = "abc";
  EXPECT_EQ(zqtrlk(s_, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQTRLK);
  EXPECT_EQ(zqtrun(s_, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQTRUN);
  const struct {
    const char* source;
    char* destination;
    int32_t size;
  } cases[] = {{nullptr, buffer, 8}, {"a", nullptr, 8}, {buffer, buffer, 8}, {"a", buffer, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(zqnttr(s_, c.source, -1, c.destination, c.size, 0, '0', nullptr), -1);
    expect_error(ZQEARG, zq::WHO_ZQNTTR);
  }
  EXPECT_EQ(zqnttr(nullptr, "a", -1, buffer, 8, 0, '0', nullptr), -200);
}

// The one-character translation of the token readers.
TEST_F(TranslationTest, OneCharacter) {
  unsigned char out[4];
  EXPECT_EQ(zq::documents::translate_one_character(s_, "0", nullptr, false, 0x82, out, 4), 2);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), 2), "\xC2" "e");
  EXPECT_EQ(zq::documents::translate_one_character(s_, "0", nullptr, true, 0xFB, out, 1), 0);  // "ss" lacks room
  EXPECT_EQ(zq::documents::translate_one_character(s_, "la1", nullptr, true, 0xC2, out, 4), 0);
  ZQTRSET set{};
  ASSERT_EQ(zqtla1op(s_, &set), 0);
  EXPECT_EQ(zq::documents::translate_one_character(s_, nullptr, &set, true, 0xAE, out, 4), 1);
  EXPECT_EQ(out[0], 0xB7);
  EXPECT_EQ(zq::documents::translate_one_character(s_, "q", nullptr, false, 'a', out, 4), -1);
  expect_error(ZQEUNKN, zq::WHO_ZQTRLK);  // the lookup's error
  const ZQTRSET never_opened{};
  EXPECT_EQ(zq::documents::translate_one_character(s_, nullptr, &never_opened, false, 'a', out, 4), -1);
  expect_error(ZQEARG, zq::WHO_ZQNTTR);
}

// The escape-aware readers through a set that cannot be opened: zqnxtcm
// fails with the lookup's error as soon as a character needs the set, while
// zqnxtc copies the character and leaves the error block as it was.
TEST_F(TranslationTest, ReadersThroughASetThatCannotBeOpened) {
  const struct {
    const char* text;
    const char* set;
    int32_t flags;
    Bytes before;  // what comes out before the set is needed
    int32_t error;
  } cases[] = {
      {"a\\Fx41", "q", 0, "a", ZQEUNKN},                         // outward: only the escape needs it
      {"\\Fx41b", "q", zq::kNextCharBytesInward, "A", ZQEUNKN},  // inward: only plain text does
      {"a\\Fx41", "none", 0, "a", ZQENOPLG},                     // an entry without an opener
      {"\\Fx41b", "la1", zq::kNextCharBytesInward, "Ab", 0},     // an opened set: no failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + std::string(" ") + c.set);
    ZQSTREAM* m = nullptr;
    ASSERT_EQ(zqfmemo(s_, c.text, static_cast<int32_t>(std::strlen(c.text)), &m), 0);
    Bytes got;
    unsigned char out[4];
    int32_t written = 0;
    while ((written = zqnxtcm(m, 0, c.set, out, sizeof out, nullptr, c.flags)) > 0) {
      got.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(written));
    }
    EXPECT_EQ(written, -1);
    EXPECT_EQ(got, c.before);
    if (c.error != 0) expect_error(c.error, zq::WHO_ZQTRLK);
    EXPECT_EQ(zqfclose(m), 0);
  }

  // zqnxtc's wire set "z" is not in this directory's plug-in table.
  ZQSTREAM* m = nullptr;
  ASSERT_EQ(zqfmemo(s_, "\\Fx41", 5, &m), 0);
  (void)zqeserr(s_, ZQEIO, 77);
  EXPECT_EQ(zqnxtc(m, 0, 0), 'A');
  expect_error(ZQEIO, 77);
  EXPECT_EQ(zqfclose(m), 0);
}

}  // namespace
