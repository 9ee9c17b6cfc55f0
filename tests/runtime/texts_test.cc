// Texts: the compares (unsigned bytes, counts of 0 and less, case folding
// over A-Z only), the substring search, the chained copy, the two number
// scanners with separator sets, keyword bit masks in both directions, the
// locator split and the file-name normalisation of the path model.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bpi/runtime/session.h"
#include "bpi/runtime/texts.h"
#include "bpi/who.h"

namespace {

// Reduces a compare result to -1, 0 or 1, so the tables below can state an order without fixing
// the size of the difference.
int sign(int32_t v) { return (v > 0) - (v < 0); }

TEST(Compares, MemoryCompareCountsFromTheFirstDifference) {
  const char a[] = "abcdef";
  const char b[] = "abcxef";
  const char c[] = "xbcdef";
  // The result is the count minus the index of the first difference. a and b part at index 3, so 6
  // - 3 = 3; a and c part at index 0, which gives the full 6. Only equal ranges give 0, and a
  // count of 0 or less compares nothing.
  EXPECT_EQ(zqumcmp(a, b, 6), 3);
  EXPECT_EQ(zqumcmp(a, c, 6), 6);
  EXPECT_EQ(zqumcmp(a, b, 3), 0);
  EXPECT_EQ(zqumcmp(a, a, 6), 0);
  EXPECT_EQ(zqumcmp(a, b, 0), 0);
  EXPECT_EQ(zqumcmp(a, b, -4), 0);
  // One null pointer counts as a difference at the first byte, so the whole count comes back; two
  // null pointers are equal.
  EXPECT_EQ(zqumcmp(a, nullptr, 6), 6);
  EXPECT_EQ(zqumcmp(nullptr, b, 5), 5);
  EXPECT_EQ(zqumcmp(nullptr, nullptr, 5), 0);
}

TEST(Compares, TextComparesAreUnsigned) {
  struct {
    const char* a;
    const char* b;
    int32_t n;  // for zquncmp
    int full;   // sign of zquscmp
    int counted;
  } const cases[] = {
      {"abc", "abc", 3, 0, 0},
      {"abc", "abd", 3, -1, -1},
      {"abc", "abd", 2, -1, 0},
      {"ab", "abc", 5, -1, -1},
      {"\xE9", "a", 1, 1, 1},  // a byte above 0x7F is above every ASCII byte
      {"a", "b", 0, -1, -1},   // a count of 0 still compares one character
      {"ab", "ac", 0, -1, 0},
      {"ab", "ac", -3, -1, 0},
      {"", "", 0, 0, 0},
      {nullptr, "", 1, 0, 0},
  };
  for (const auto& c : cases) {
    // Only a is guarded against null here, because every b in the table is a real string. A new
    // row with a null b would need the same guard.
    SCOPED_TRACE(std::string(c.a != nullptr ? c.a : "(null)") + " / " + c.b);
    EXPECT_EQ(sign(zquscmp(c.a, c.b)), c.full);
    EXPECT_EQ(sign(zquncmp(c.a, c.b, c.n)), c.counted);
  }
  // Pins the exact value as well as the sign: the difference of the first unequal bytes taken as
  // unsigned. 0xFF against 0x01 gives 254, where signed bytes would give -2.
  EXPECT_EQ(zquscmp("abc", "abd"), 'c' - 'd');
  EXPECT_EQ(zquscmp("\xFF", "\x01"), 0xFF - 1);
}

TEST(Compares, CaseFoldingCoversLettersOnly) {
  EXPECT_EQ(zqunicmp("HeLLo", "hello", 5), 0);
  EXPECT_EQ(zqunicmp("ABC", "abd", 2), 0);
  EXPECT_LT(zqunicmp("abc", "ABD", 3), 0);
  EXPECT_NE(zqunicmp("[", "{", 1), 0) << "0x5B and 0x7B differ by the case bit but are no letters";
  EXPECT_NE(zqunicmp("@", "`", 1), 0);
  // As with zquncmp, a count of 0 still compares one character, so A and a fold to equal while A
  // and b differ.
  EXPECT_EQ(zqunicmp("A", "a", 0), 0);
  EXPECT_NE(zqunicmp("A", "b", 0), 0);
}

TEST(Substring, FindsTheFirstWholeMatch) {
  struct {
    const char* text;
    const char* substring;
    // Offset of the match, or -1. An empty or null substring matches at 0, but only in a text that
    // is not empty. In "aab" and "ababc" a partial match fails first, so the search has to resume
    // one character after where that attempt began.
    int32_t expected;
  } const cases[] = {
      {"ab", "bc", -1},     {"abc", "bc", 1},    {"aab", "ab", 1},   {"ababc", "abc", 2},
      {"abc", "abcd", -1},  {"abc", "", 0},      {"", "", -1},       {"", "a", -1},
      {"abc", "c", 2},      {"abc", "abc", 0},   {nullptr, "a", -1}, {"abc", nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zqusstr(c.text, c.substring), c.expected)
        << (c.text != nullptr ? c.text : "(null)") << " / " << (c.substring != nullptr ? c.substring : "(null)");
  }
}

TEST(Copy, ReturnsTheEndForChaining) {
  char buffer[16];
  // The filler is not zero, so the NUL found below must have been written by the copy.
  std::memset(buffer, 'x', sizeof buffer);
  char* end = zqucstr(buffer, "ab");
  EXPECT_EQ(end, buffer + 2);
  EXPECT_EQ(*end, '\0');
  // Each call returns the address of its NUL, and the next one writes over it: "ab" ends at 2, "/"
  // at 3 and "cd" at 5.
  end = zqucstr(zqucstr(end, "/"), "cd");
  EXPECT_STREQ(buffer, "ab/cd");
  EXPECT_EQ(end, buffer + 5);
  // A null source leaves the end where it was, so an absent part does not break a chain; a null
  // destination comes back as null.
  EXPECT_EQ(zqucstr(end, nullptr), end);
  EXPECT_EQ(zqucstr(nullptr, "a"), nullptr);
}

// --- Number scanners -------------------------------------------------------

TEST(NumberScanners, BothReadTheSameTexts) {
  struct {
    const char* text;
    const char* separators;
    int32_t value;
    // Counts everything passed over, including leading blanks, sign and separators: "  -1,000x"
    // takes 2 + 1 + 5 = 8 and stops at the x. A lone sign is consumed although the value is 0.
    int32_t consumed;
  } const cases[] = {
      {"1,000", ",", 1000, 5},
      {"1,000", nullptr, 1, 1},
      {"  -1,000x", ",", -1000, 8},
      {"\t\n 42 7", nullptr, 42, 5},
      {"1 000 000", " ", 1000000, 9},
      {"12ab", nullptr, 12, 2},
      {"1.5", ".,", 15, 3},
      {"-", nullptr, 0, 1},
      {"x12", nullptr, 0, 0},
      {"--5", "-", -5, 3},  // the separator set may hold '-' after the sign
      {"", nullptr, 0, 0},
      {nullptr, ",", 0, 0},
      {"4294967297", nullptr, INT32_MAX, 10},  // beyond the range: its end, never wrapped
  };
  for (auto scan : {zqufscnl, zqusscnl}) {
    for (const auto& c : cases) {
      // A start value that no row expects shows that the scanner stores 0 even when it reads no
      // digit or gets a null text.
      int32_t value = 77;
      EXPECT_EQ(scan(c.text, c.separators, &value), c.consumed) << (c.text != nullptr ? c.text : "(null)");
      EXPECT_EQ(value, c.value) << (c.text != nullptr ? c.text : "(null)");
    }
  }
}

// --- Keyword masks ---------------------------------------------------------

constexpr int32_t kRead = 1, kWrite = 2, kDelete = 4, kAll = 7;
// The entry with the null name ends each table. "all" overlaps the single rights, so its place in
// the table decides which words a mask turns into.
const ZQKWTAB kRights[] = {{kRead, "read"}, {kWrite, "write"}, {kDelete, "delete"}, {kAll, "all"}, {0, nullptr}};
const ZQKWTAB kAllFirst[] = {{kAll, "all"}, {kRead, "read"}, {kWrite, "write"}, {0, nullptr}};

class KeywordMasks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s_), 0); }
  void TearDown() override { EXPECT_EQ(zqapitrm(s_), 0); }
  ZQSESS* s_ = nullptr;
};

TEST_F(KeywordMasks, WordsToMask) {
  struct {
    const char* text;
    int32_t mask;
  } const cases[] = {
      {"read", kRead},
      {"READ Write", kRead | kWrite},
      {" 8\tread\n\f\r", 8 | kRead},
      {"all", kAll},
      {"read read 1", kRead},
      {"16x", 16},  // the leading digits of a word
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) {
    // Starting from -1 shows that the mask is set and not merely added to, even for an empty or
    // null text.
    int32_t mask = -1;
    EXPECT_EQ(zquhstob(s_, c.text, kRights, &mask), 0) << (c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(mask, c.mask) << (c.text != nullptr ? c.text : "(null)");
  }
}

TEST_F(KeywordMasks, UnknownWordStopsTheScan) {
  // Names match whole: neither a prefix nor a longer word; VT is no blank.
  struct {
    const char* text;
    int32_t mask;  // what was read before the unknown word
  } const cases[] = {{"read bogus write", kRead}, {"read rea", kRead}, {"read reads", kRead}, {"read\vwrite", 0}};
  for (const auto& c : cases) {
    int32_t mask = -1;
    // Cleared for each row, so that an error left by the row before cannot satisfy the checks
    // below.
    s_->error = ZQERR{};
    EXPECT_EQ(zquhstob(s_, c.text, kRights, &mask), -1) << c.text;
    EXPECT_EQ(mask, c.mask) << c.text;
    EXPECT_EQ(s_->error.zqerrno, ZQEBITS);
    EXPECT_EQ(s_->error.zqerrwho, zq::WHO_ZQUHSTOB);
  }
  int32_t mask = -1;
  EXPECT_EQ(zquhstob(s_, "read", nullptr, &mask), -1);
  EXPECT_EQ(mask, 0);
}

// A name is written when all its bits are in the mask and at least one of them is not yet covered.
// With kAllFirst, mask 7 takes "all" and leaves nothing for "read" or "write"; mask 3 passes over
// "all" because bit 4 is missing.
TEST_F(KeywordMasks, MaskToWords) {
  struct {
    const ZQKWTAB* table;
    int32_t mask;
    const char* text;
  } const cases[] = {
      {kRights, kRead | kWrite, "read write"},
      {kRights, kAll, "read write delete"},  // "all" adds no bit any more
      {kAllFirst, kAll, "all"},
      {kAllFirst, kRead | kWrite, "read write"},
      {kRights, 0, ""},
  };
  for (const auto& c : cases) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(zqubtos(s_, c.mask, c.table, buffer), 0) << c.mask;
    EXPECT_STREQ(buffer, c.text);
    int32_t back = -1;
    EXPECT_EQ(zquhstob(s_, buffer, c.table, &back), 0);
    EXPECT_EQ(back, c.mask) << "the words read back as the mask";
  }
}

TEST_F(KeywordMasks, BitsWithoutANameAreAnError) {
  char buffer[64];
  // The mask is 17: "read" covers 1 and nothing names 16. The call fails, yet the buffer keeps the
  // words found so far.
  EXPECT_EQ(zqubtos(s_, kRead | 16, kRights, buffer), -1);
  EXPECT_STREQ(buffer, "read");
  EXPECT_EQ(s_->error.zqerrno, ZQEBITS);
  EXPECT_EQ(s_->error.zqerrwho, zq::WHO_ZQUBTOS);

  EXPECT_EQ(zqubtos(s_, kDelete, kAllFirst, buffer), -1) << "all has bits outside the mask";
  EXPECT_STREQ(buffer, "");
}

// --- Locator split ---------------------------------------------------------

TEST(LocatorSplit, FieldsInOrder) {
  struct {
    const char* text;
    // Characters read, with the hashes between fields included. The first row is 8 + 2 + 1 + 5 + 3
    // plus four hashes, 23; the row with six fields stops before its fifth hash, at 9.
    int32_t consumed;
    const char* path;
    const char* directory;
    const char* drive;
    const char* server;
    const char* driver;
  } const cases[] = {
      {"/a/b.cfg#/a#x#srv:1#tcp", 23, "/a/b.cfg", "/a", "x", "srv:1", "tcp"},
      {"/a/b.cfg", 8, "/a/b.cfg", "", "", "", ""},
      {"/a/b.cfg#/a###tcp", 17, "/a/b.cfg", "/a", "", "", "tcp"},
      {"##", 2, "", "", "", "", ""},
      {"a#b#c#d#e#f", 9, "a", "b", "c", "d", "e"},  // a sixth field is not read
      {"", 0, "", "", "", "", ""},
      {nullptr, 0, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    ZQBLOC locator;
    // Filled with a letter so that a field missing from the text passes only if the call itself
    // empties it.
    std::memset(&locator, 'q', sizeof locator);
    EXPECT_EQ(zqusfig(c.text, &locator), c.consumed);
    EXPECT_STREQ(locator.path, c.path);
    EXPECT_STREQ(locator.directory, c.directory);
    EXPECT_STREQ(locator.drive, c.drive);
    EXPECT_STREQ(locator.server, c.server);
    EXPECT_STREQ(locator.driver, c.driver);
  }
}

TEST(LocatorSplit, FieldsThatDoNotFitAreRefused) {
  const std::string path260(260, 'p');
  const std::string server79(79, 's');
  const std::string driver63(63, 'd');
  // The first row fills every field to its longest accepted length; each later row makes one field
  // a single character longer.
  struct {
    std::string text;
    bool fits;
  } const cases[] = {
      {path260 + "#" + path260 + "#abc#" + server79 + "#" + driver63, true},
      {path260 + "p", false},
      {"a#" + path260 + "d", false},
      {"a#b#abcd", false},
      {"a#b#c#" + server79 + "s", false},
      {"a#b#c#d#" + driver63 + "d", false},
  };
  for (const auto& c : cases) {
    ZQBLOC locator;
    std::memset(&locator, 'q', sizeof locator);
    const int32_t consumed = zqusfig(c.text.c_str(), &locator);
    if (c.fits) {
      EXPECT_EQ(consumed, static_cast<int32_t>(c.text.size()));
      EXPECT_EQ(locator.path, path260);
      EXPECT_EQ(locator.driver, driver63);
      continue;
    }
    EXPECT_EQ(consumed, -1) << c.text.size();
    // A refusal empties all five fields, including those that had fitted: "a#b#abcd" does not
    // leave "a" in the path.
    EXPECT_STREQ(locator.path, "");
    EXPECT_STREQ(locator.directory, "");
    EXPECT_STREQ(locator.drive, "");
    EXPECT_STREQ(locator.server, "");
    EXPECT_STREQ(locator.driver, "");
  }
  EXPECT_EQ(zqusfig("a", nullptr), -1);
}

// --- File names ------------------------------------------------------------

TEST(FileNames, BackslashesBecomeSlashesAndNothingElseChanges) {
  ZQSESS* s = nullptr;
  ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s), 0);
  struct {
    const char* name;
    const char* normalised;
  } const cases[] = {
      {"a\\b\\C.txt", "a/b/C.txt"}, {"\\\\srv\\Share", "//srv/Share"}, {"X:a", "X:a"},
      {"X:\\a", "X:/a"},            {"MiXeD/Case", "MiXeD/Case"},     {"", ""},
  };
  for (const auto& c : cases) {
    char name[64];
    // The name is rewritten in place, so each literal is first copied into a writable buffer.
    std::strcpy(name, c.name);
    EXPECT_EQ(zqufnr(s, name), 0) << c.name;
    EXPECT_STREQ(name, c.normalised);
  }
  // A null name is accepted as nothing to do. The error check after it also covers the rows above,
  // since they share this session and nothing clears its error block in between.
  EXPECT_EQ(zqufnr(s, nullptr), 0);
  EXPECT_EQ(s->error.zqerrno, 0);
  EXPECT_EQ(zqapitrm(s), 0);
}

}  // namespace
