// browse_test.cc: dictionary browse handles over a hand-made dictionary:
// the table of modes, starting words and zone texts; the zone walk with its
// counts, from the term statistics and from the postings; reading backwards;
// positions kept and restored; the dictionary's facts; the time limit on a
// stepped clock; the collections and dictionaries a handle refuses; the
// re-targeting of an open handle and its hold on the collection.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/index/browse.h"
#include "bpi/platform/os_calls.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/index/browse_fixture.h"
#include "tests/index/dct_fixture.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::browse_dictionary;
using zq::test::DctFile;
using zq::test::write_file;

class Browse : public zq::test::FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    here_ = zq::test::current_directory();
    ASSERT_TRUE(zq::test::write_browse_collection(s_, here_, browse_dictionary(true)));
  }
  void TearDown() override {
    if (x_ != nullptr) {
      EXPECT_EQ(zqxhcl(s_, x_), 0) << zqegerr(s_);
    }
    if (collection_ != 0) {
      EXPECT_EQ(zqbhcl(s_, collection_), 0) << zqegerr(s_);
    }
    FreshSessionTest::TearDown();
  }

  uint16_t open_collection() {
    char letters[] = "r";
    if (collection_ == 0) collection_ = zqbxop(s_, "coll", letters, "r");
    EXPECT_NE(collection_, 0) << zqegerr(s_);
    return collection_;
  }

  ZQXH* browse(const char* word, const char* zones, int32_t mode, int32_t limit = 0) {
    open_collection();
    return zqxhop(s_, collection_, &x_, word, zones, mode, limit);
  }

  // The words read forwards until a read fails, with their counts.
  std::vector<std::string> words(std::vector<int32_t>* counts = nullptr) {
    std::vector<std::string> out;
    char word[ZQXHWORD];
    int32_t count = 0;
    while (zqxhrd(s_, x_, 0, word, &count) == 0) {
      out.emplace_back(word);
      if (counts != nullptr) counts->push_back(count);
    }
    return out;
  }

  // The zones of the current word in the direction, with their counts.
  std::vector<std::vector<int32_t>> zones(int32_t direction = 0) {
    std::vector<std::vector<int32_t>> out;
    for (;;) {
      int32_t documents = -7;
      int32_t hits = -7;
      const uint16_t zone = zqxhgf(s_, x_, direction, &documents, &hits);
      out.push_back({zone, documents, hits});
      if (zone == 0 || zone == ZQXHEND) return out;
    }
  }

  std::string here_;
  uint16_t collection_ = 0;
  ZQXH* x_ = nullptr;
};

struct Case {
  const char* name;
  int32_t mode;
  const char* word;
  const char* zones;
  int32_t open_error;                // 0: the open succeeds
  std::vector<std::string> words;    // read forwards, the last read failing with 22
  std::vector<int32_t> counts;
};

TEST_F(Browse, ModesWordsAndZones) {
  std::string nineteen;
  for (int zone = 11; zone < 30; ++zone) nineteen += std::to_string(zone) + ";";
  const std::string twenty = nineteen + "5";
  const std::string twenty_one = "10;" + nineteen + "40";
  const std::string too_long(251, 'w');
  const std::string longest(250, 'w');
  const Case cases[] = {
      {"mode 1 in zones 1 to 100", 1, "word", "1:100", 0, {"word"}, {0}},
      {"mode 0 is mode 1", 0, "word", "1:100", 0, {"word"}, {0}},
      {"mode 4 from a in zone 32 only", 4, "a", "", 0, {"zebra"}, {0}},
      {"mode 4 in zone 5", 4, "a", "5", 0, {"word"}, {0}},
      {"mode 4 in every zone", 4, "a", "2:254", 0, {"word", "zebra"}, {0, 0}},
      {"mode 2 on a prefix", 2, "wo", "1:100", 0, {"word"}, {0}},
      {"mode 2 stays on the prefix", 2, "z", "1:100", 0, {"zebra"}, {0}},
      {"mode 1 of a prefix only", 1, "wo", "1:100", 0, {}, {}},
      {"mode 0x41 counts the hits in range", 0x41, "word", "1:100", 0, {"word"}, {4}},
      {"mode 0x41 in zone 40 only", 0x41, "word", "40", 0, {"word"}, {2}},
      {"zone 7 only", 1, "word", "7", 0, {}, {}},
      {"zone 0 is zone 32", 4, "a", "0", 0, {"zebra"}, {0}},
      {"a range given high first, with 0", 4, "a", "40:0", 0, {"word", "zebra"}, {0, 0}},
      {"zone 300 with one-byte codes", 1, "word", "300", ZQEARG, {}, {}},
      {"two zones", 1, "word", "5;40", 0, {"word"}, {0}},
      {"a range given high first", 1, "word", "40:5", 0, {"word"}, {0}},
      {"a range of an empty high", 4, "a", "33:", 0, {"word", "zebra"}, {0, 0}},
      {"a range of an empty low", 4, "a", ":32", 0, {"zebra"}, {0}},
      {"empty places between separators", 4, "a", ";;32;", 0, {"zebra"}, {0}},
      {"20 ranges", 1, "word", twenty.c_str(), 0, {"word"}, {0}},
      {"a 21st range is ignored", 1, "word", twenty_one.c_str(), 0, {}, {}},
      {"a letter in the zones", 1, "word", "5a", ZQEARG, {}, {}},
      {"a number above 65529", 1, "word", "65530", ZQEARG, {}, {}},
      {"a second colon", 1, "word", "5:6:40", ZQEARG, {}, {}},
      {"a space after a zone", 1, "word", "5 ", ZQEARG, {}, {}},
      {"a byte above 0x7F", 1, "word", "5\xB5", ZQEARG, {}, {}},
      {"leading zeros", 1, "word", "0005", 0, {"word"}, {0}},
      {"a colon alone is zone 32", 4, "a", ":", 0, {"zebra"}, {0}},
      {"zone 254, the limit", 4, "a", "254", 0, {}, {}},
      {"a starting word of 251 bytes", 4, too_long.c_str(), "", ZQEARG, {}, {}},
      {"a starting word of 250 bytes", 4, longest.c_str(), "", 0, {"zebra"}, {0}},
      {"mode 1 without a word", 1, "", "", ZQEARG, {}, {}},
      {"mode 4 without a word", 4, nullptr, nullptr, 0, {"zebra"}, {0}},
      {"form bits 0x20", 0x21, "word", "", ZQEARG, {}, {}},
      {"form bits 0x30", 0x31, "word", "", ZQEARG, {}, {}},
      {"form bits 0x10", 0x11, "word", "1:100", 0, {"word"}, {0}},
      {"two kinds", 3, "word", "", ZQEARG, {}, {}},
      {"the case table maps the word", 1, "WoRD", "1:100", 0, {"word"}, {0}},
      {"an accent byte is dropped", 1, "\xC2word", "1:100", 0, {"word"}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZQXH* x = browse(c.word, c.zones, c.mode);
    if (c.open_error != 0) {
      EXPECT_EQ(x, nullptr);
      expect_error(c.open_error, zq::WHO_ZQXHOP);
      continue;
    }
    ASSERT_NE(x, nullptr) << zqegerr(s_);
    std::vector<int32_t> counts;
    EXPECT_EQ(words(&counts), c.words);
    EXPECT_EQ(counts, c.counts);
    expect_error(ZQEEOF, zq::WHO_ZQXHRD);
    EXPECT_EQ(zqxhcl(s_, x_), 0);
    x_ = nullptr;
  }
}

// A collection that keeps accents (OPT holds a) browses the accent byte.
TEST_F(Browse, AccentsKept) {
  ASSERT_TRUE(zq::test::write_browse_collection(s_, here_, browse_dictionary(true), "OPT = a\n"));
  ASSERT_NE(browse("\xC2word", "1:100", 1), nullptr);
  EXPECT_EQ(words(), std::vector<std::string>{});
}

// The zones of "word": 5 and 40 with their counts, then ZQXHEND with no
// counts; a further forward walk is refused, and the next read ends the
// words of mode 1.
TEST_F(Browse, ZoneWalk) {
  for (const bool statistics : {true, false}) {
    SCOPED_TRACE(statistics ? "from the statistics" : "counted from the postings");
    ASSERT_TRUE(zq::test::write_browse_collection(s_, here_, browse_dictionary(statistics)));
    ASSERT_NE(browse("word", "1:100", 1), nullptr);
    char word[ZQXHWORD];
    int32_t count = -1;
    ASSERT_EQ(zqxhrd(s_, x_, 0, word, &count), 0) << zqegerr(s_);
    EXPECT_STREQ(word, "word");
    const std::vector<std::vector<int32_t>> expected = {{5, 1, 2}, {40, 2, 2}, {ZQXHEND, 0, 0}};
    EXPECT_EQ(zones(), expected);
    int32_t documents = 0;
    int32_t hits = 0;
    EXPECT_EQ(zqxhgf(s_, x_, 0, &documents, &hits), 0);
    expect_error(ZQEARG, zq::WHO_ZQXHGF);
    EXPECT_EQ(zqxhrd(s_, x_, 0, word, &count), -1);
    expect_error(ZQEEOF, zq::WHO_ZQXHRD);
    EXPECT_EQ(zqxhgf(s_, x_, 0, &documents, &hits), 0) << "no zones after the end";

    // The count of mode 0x40, then the same walk from the word's entry.
    ASSERT_NE(zqxhop(s_, collection_, &x_, "word", "1:100", 0x41, 0), nullptr);
    ASSERT_EQ(zqxhrd(s_, x_, 0, word, &count), 0) << zqegerr(s_);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(zones(), expected);
    EXPECT_EQ(zqxhcl(s_, x_), 0);
    x_ = nullptr;
    EXPECT_EQ(zqbhcl(s_, collection_), 0);
    collection_ = 0;
  }
}

// A postings list that is not one fails the count with 52.
TEST_F(Browse, MalformedPostings) {
  ASSERT_TRUE(zq::test::write_browse_collection(s_, here_, browse_dictionary(false)));
  write_file("c.ref", std::string("\x01\x01\x00\xFC\x01\x05\xFC", 7));
  ASSERT_NE(browse("word", "1:100", 0x41), nullptr);
  char word[ZQXHWORD];
  int32_t count = 0;
  EXPECT_EQ(zqxhrd(s_, x_, 0, word, &count), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQXHFRQ);
  EXPECT_EQ(zqxhrd(s_, x_, 0, word, &count), -1) << "only close, reopen or a seek helps";
  expect_error(ZQEARG, zq::WHO_ZQXHRD);
  int32_t documents = 0;
  EXPECT_EQ(zqxhgf(s_, x_, 0, &documents, &count), 0);
  expect_error(ZQEARG, zq::WHO_ZQXHGF);
}

// Reading back from the words read forwards: each read gives the next
// word in its direction that differs from the current one.
TEST_F(Browse, Backwards) {
  ASSERT_NE(browse("a", "1:100", 4), nullptr);
  char word[ZQXHWORD];
  int32_t count = 0;
  EXPECT_EQ(zqxhrd(s_, x_, 1, word, &count), -1) << "a backward first read";
  expect_error(ZQEARG, zq::WHO_ZQXHRD);
  EXPECT_EQ(words(), (std::vector<std::string>{"word", "zebra"}));
  ASSERT_EQ(zqxhrd(s_, x_, 1, word, &count), 0) << zqegerr(s_);
  EXPECT_STREQ(word, "word");
  const std::vector<std::vector<int32_t>> expected = {{40, 2, 2}, {5, 1, 2}, {ZQXHEND, 0, 0}};
  EXPECT_EQ(zones(1), expected);
  int32_t documents = 0;
  int32_t hits = 0;
  EXPECT_EQ(zqxhgf(s_, x_, 1, &documents, &hits), 0) << "the backward walk has ended";
  EXPECT_EQ(zqxhrd(s_, x_, 1, word, &count), -1);
  expect_error(ZQEEOF, zq::WHO_ZQXHRD);
  EXPECT_EQ(zqxhrd(s_, x_, 1, word, &count), -1) << "at the start";
  expect_error(ZQEARG, zq::WHO_ZQXHRD);
  ASSERT_EQ(zqxhrd(s_, x_, 0, word, &count), 0) << zqegerr(s_);
  EXPECT_STREQ(word, "zebra");
}

// zqxhtl then zqxhsk returns to the same word and zone.
TEST_F(Browse, PositionsKeptAndRestored) {
  ASSERT_NE(browse("a", "1:100", 4), nullptr);
  ZQXHPOS p{};
  EXPECT_EQ(zqxhtl(s_, x_, &p), -1) << "nothing read yet";
  expect_error(ZQEARG, zq::WHO_ZQXHTL);
  char word[ZQXHWORD];
  int32_t count = 0;
  ASSERT_EQ(zqxhrd(s_, x_, 0, word, &count), 0);
  int32_t documents = 0;
  int32_t hits = 0;
  ASSERT_EQ(zqxhgf(s_, x_, 0, &documents, &hits), 5);
  ASSERT_EQ(zqxhtl(s_, x_, &p), 0) << zqegerr(s_);
  EXPECT_EQ(p.state, zq::browse::kOnZone);
  EXPECT_STREQ(p.word, "word");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.term), p.term_length), "word\x05");
  EXPECT_EQ(words(), std::vector<std::string>{"zebra"});

  ASSERT_EQ(zqxhsk(s_, x_, &p), 0) << zqegerr(s_);
  EXPECT_EQ(zones(), (std::vector<std::vector<int32_t>>{{40, 2, 2}, {ZQXHEND, 0, 0}}));
  EXPECT_EQ(words(), std::vector<std::string>{"zebra"});

  // Records that zqxhtl never fills: among them the states after a count,
  // whose walk would start from a position the record does not hold.
  ZQXHPOS bad = p;
  for (const uint16_t state : {0, 5, 15}) {
    bad.state = state;
    EXPECT_EQ(zqxhsk(s_, x_, &bad), -1) << state;
    expect_error(ZQEARG, zq::WHO_ZQXHSK);
  }
  bad = p;
  std::memset(bad.word, 'w', sizeof bad.word);
  EXPECT_EQ(zqxhsk(s_, x_, &bad), -1);
  bad = p;
  bad.term_length = 253;
  EXPECT_EQ(zqxhsk(s_, x_, &bad), -1);
  bad = p;
  bad.saved_result = 3;
  EXPECT_EQ(zqxhsk(s_, x_, &bad), -1);
  EXPECT_EQ(zqxhsk(s_, x_, nullptr), -1);
  ASSERT_EQ(zqxhsk(s_, x_, &p), 0) << "a seek after the refusals";
  EXPECT_EQ(zqxhgf(s_, x_, 0, &documents, &hits), 40);
}

// A position kept after a counted read (mode 0x40) brings back the word
// read: its zones and the word after it, even once the count of a later
// word has moved the handle on.
TEST_F(Browse, PositionAfterACount) {
  ASSERT_NE(browse("a", "1:100", 0x44), nullptr);
  char word[ZQXHWORD];
  int32_t count = 0;
  ASSERT_EQ(zqxhrd(s_, x_, 0, word, &count), 0) << zqegerr(s_);
  EXPECT_EQ(count, 4);
  ZQXHPOS p{};
  ASSERT_EQ(zqxhtl(s_, x_, &p), 0) << zqegerr(s_);
  EXPECT_STREQ(p.word, "word");
  ASSERT_EQ(zqxhrd(s_, x_, 0, word, &count), 0) << zqegerr(s_);
  EXPECT_STREQ(word, "zebra");
  ASSERT_EQ(zqxhsk(s_, x_, &p), 0) << zqegerr(s_);
  EXPECT_EQ(zones(), (std::vector<std::vector<int32_t>>{{5, 1, 2}, {40, 2, 2}, {ZQXHEND, 0, 0}}));
  ASSERT_EQ(zqxhsk(s_, x_, &p), 0) << zqegerr(s_);
  EXPECT_EQ(words(), std::vector<std::string>{"zebra"});
}

// Hits of a damaged dictionary that add up past 32 bits give the largest
// count.
TEST_F(Browse, CountPastThirtyTwoBits) {
  DctFile f = browse_dictionary(true);
  f.entries[0].counts = {1, 0x7FFFFF00, 2};
  f.entries[1].counts = {2, 0x7FFFFF00, 1};
  ASSERT_TRUE(zq::test::write_browse_collection(s_, here_, f));
  ASSERT_NE(browse("word", "1:100", 0x41), nullptr);
  char word[ZQXHWORD];
  int32_t count = 0;
  ASSERT_EQ(zqxhrd(s_, x_, 0, word, &count), 0) << zqegerr(s_);
  EXPECT_EQ(count, INT32_MAX);
}

// Records of sound form whose offsets lie (before the dictionary's first
// term, past its end, between entries): the seek or the reads after it
// fail with an error number and read nothing outside the file; a sound
// record then brings the handle back.
TEST_F(Browse, PositionsThatLie) {
  ASSERT_NE(browse("a", "1:100", 4), nullptr);
  char word[ZQXHWORD];
  int32_t count = 0;
  ASSERT_EQ(zqxhrd(s_, x_, 0, word, &count), 0);
  ZQXHPOS good{};
  ASSERT_EQ(zqxhtl(s_, x_, &good), 0);
  for (const int32_t stream_position : {-5, 0, 3, 100000}) {
    for (const int32_t last_entry : {-1, 5, 100000, INT32_MAX}) {
      SCOPED_TRACE(std::to_string(stream_position) + " " + std::to_string(last_entry));
      ZQXHPOS bad = good;
      bad.stream_position = stream_position;
      bad.last_entry = last_entry;
      for (const int32_t direction : {0, 1}) {
        if (zqxhsk(s_, x_, &bad) != 0) {
          EXPECT_NE(zqegerr(s_), 0);
          continue;
        }
        while (zqxhrd(s_, x_, direction, word, &count) == 0) {
        }
        EXPECT_NE(zqegerr(s_), 0);
        ASSERT_EQ(zqxhsk(s_, x_, &bad), 0);
        int32_t documents = 0;
        int32_t hits = 0;
        for (uint16_t zone = 1; zone != 0 && zone != ZQXHEND;) zone = zqxhgf(s_, x_, direction, &documents, &hits);
      }
      ASSERT_EQ(zqxhsk(s_, x_, &good), 0) << zqegerr(s_);
      EXPECT_EQ(words(), std::vector<std::string>{"zebra"});
    }
  }
}

TEST_F(Browse, DictionaryFacts) {
  ASSERT_NE(browse("word", "", 1), nullptr);
  int32_t value = 0;
  ASSERT_EQ(zqxstat(s_, x_, ZQXSVER, &value), 0);
  EXPECT_EQ(value, 7);
  ASSERT_EQ(zqxstat(s_, x_, ZQXSFLAG, &value), 0);
  EXPECT_EQ(value, 0x52);
  EXPECT_EQ(zqxstat(s_, x_, 3, &value), -1);
  expect_error(ZQEARG, zq::WHO_ZQXSTAT);
  EXPECT_EQ(zqxstat(s_, nullptr, ZQXSVER, &value), -1);
  expect_error(ZQEARG, zq::WHO_ZQXSTAT);
}

// The monotonic clock moves a second at every look while ticking.
std::time_t g_monotonic = 1000;
bool g_ticking = false;
int stepped_clock(clockid_t, timespec* out) {
  if (g_ticking) ++g_monotonic;
  *out = timespec{g_monotonic, 0};
  return 0;
}

// A time limit of a second over a dictionary of many blocks: while the
// clock runs past every deadline, each read stops with 37 a block further
// on; once it stands still the next read resumes and finds the word.
TEST_F(Browse, TimeLimit) {
  DctFile f = browse_dictionary(true);
  f.entries.clear();
  for (int i = 0; i < 3000; ++i) {
    char word[16];
    std::snprintf(word, sizeof word, "a%05d\x05", i);
    f.entries.push_back({i == 0 ? 120 : 1, std::string(i == 0 ? word : word + 1), i == 0 ? 0 : 1, {1, 0, 1}});
  }
  f.entries.push_back({0, std::string("zz\x07"), 1, {1, 0, 1}});
  f.spans = {{std::string("zz\0\0\0\0", 6), static_cast<int32_t>(zq::test::entries_bytes(f.entries).size())}};
  ASSERT_TRUE(zq::test::write_browse_collection(s_, here_, f));
  const zq::platform::ClockCalls saved = zq::platform::clock_calls;
  zq::platform::clock_calls.clock_gettime = stepped_clock;
  g_ticking = true;
  ASSERT_NE(browse("a", "7", 4, 1), nullptr);
  char word[ZQXHWORD];
  int32_t count = 0;
  int interrupted = 0;
  while (zqxhrd(s_, x_, 0, word, &count) != 0 && interrupted < 100) {
    ASSERT_EQ(zqegerr(s_), ZQECANCEL);
    EXPECT_EQ(zqegwho(s_), zq::WHO_ZQXHRD);
    if (++interrupted == 3) g_ticking = false;
  }
  zq::platform::clock_calls = saved;
  EXPECT_EQ(interrupted, 3);
  EXPECT_STREQ(word, "zz");
  ZQXHPOS p{};
  EXPECT_EQ(zqxhtl(s_, x_, &p), 0);
  EXPECT_EQ(words(), std::vector<std::string>{});
}

// A stop entry is a word of count -1 whose zones have no counts.
TEST_F(Browse, StopEntries) {
  DctFile f = browse_dictionary(true);
  f.entries.insert(f.entries.begin(), {120, std::string("the\x20"), -1, {}});
  f.spans = {{std::string("zebra\0", 6), static_cast<int32_t>(zq::test::entries_bytes(f.entries).size())}};
  ASSERT_TRUE(zq::test::write_browse_collection(s_, here_, f));
  for (const int32_t mode : {1, 0x41, 4}) {
    SCOPED_TRACE(mode);
    ASSERT_NE(browse(mode == 4 ? "a" : "the", "", mode), nullptr);
    char word[ZQXHWORD];
    int32_t count = 0;
    ASSERT_EQ(zqxhrd(s_, x_, 0, word, &count), 0) << zqegerr(s_);
    EXPECT_STREQ(word, "the");
    EXPECT_EQ(count, -1);
    EXPECT_EQ(zones(), (std::vector<std::vector<int32_t>>{{32, -1, -1}, {ZQXHEND, 0, 0}}));
    EXPECT_EQ(words(), mode == 4 ? std::vector<std::string>{"zebra"} : std::vector<std::string>{});
  }
}

// With two-byte zone codes the zones go up to 64010.
TEST_F(Browse, TwoByteZones) {
  DctFile f = browse_dictionary(true);
  f.flags = 0xD2;
  unsigned char five[2];
  unsigned char high[2];
  (void)zquztc(5, five);
  (void)zquztc(3000, high);
  const std::string code5(reinterpret_cast<const char*>(five), 2);
  const std::string code3000(reinterpret_cast<const char*>(high), 2);
  f.entries = {{120, "word" + code5, 0, {1, 1, 2}}, {4, code3000, 4, {2, 0, 1}}};
  f.spans = {{std::string("word\0\0", 6), static_cast<int32_t>(zq::test::entries_bytes(f.entries).size())}};
  ASSERT_TRUE(zq::test::write_browse_collection(s_, here_, f));
  ASSERT_NE(browse("word", "2999:65000", 1), nullptr) << zqegerr(s_);
  char word[ZQXHWORD];
  int32_t count = 0;
  ASSERT_EQ(zqxhrd(s_, x_, 0, word, &count), 0) << zqegerr(s_);
  EXPECT_STREQ(word, "word");
  EXPECT_EQ(zones(), (std::vector<std::vector<int32_t>>{{3000, 2, 2}, {ZQXHEND, 0, 0}}));
  ZQXHPOS p{};
  ASSERT_EQ(zqxhtl(s_, x_, &p), 0);
  ASSERT_EQ(zqxhsk(s_, x_, &p), 0);
  EXPECT_EQ(zqxhrd(s_, x_, 0, word, &count), -1);
  expect_error(ZQEEOF, zq::WHO_ZQXHRD);
  EXPECT_EQ(zqxhop(s_, collection_, &x_, "word", "64011", 1, 0), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQXHOP);
}

// The time limit in milliseconds with mode 0x80 (at most 65000), else in
// seconds (at most 65).
TEST_F(Browse, TimeLimitUnits) {
  const struct {
    int32_t mode;
    int32_t limit;
    uint16_t kept;
  } cases[] = {{0x84, 70000, 65000}, {0x84, 250, 250}, {4, 70, 65000}, {4, 2, 2000}, {4, -3, 0}};
  for (const auto& c : cases) {
    ASSERT_NE(browse("a", "", c.mode, c.limit), nullptr);
    EXPECT_EQ(x_->time_limit, c.kept) << c.mode << " " << c.limit;
    EXPECT_EQ(x_->mode, c.mode | ZQXHFORM);
  }
}

struct Refusal {
  const char* name;
  const char* keys;   // after the standard ones
  bool compound;
  uint8_t flags;      // of the dictionary
  uint8_t version;
  bool tables;
  bool one_byte_ref;
  int32_t error;
};

TEST_F(Browse, CollectionsAndDictionariesRefused) {
  const Refusal refusals[] = {
      {"a compound collection", "", true, 0x52, 7, true, false, ZQECMPND},
      {"no index data", "", false, 0x52, 7, true, true, ZQENOIDX},
      {"zones not at the term end", "", false, 0x12, 7, true, false, ZQENOTSUP},
      {"version 3", "", false, 0x52, 3, true, false, ZQENOTSUP},
      {"no tables block", "", false, 0x52, 7, false, false, ZQENOTSUP},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    DctFile f = browse_dictionary(true);
    f.flags = r.flags;
    f.version = r.version;
    if (!r.tables) f.tables.clear();
    ASSERT_TRUE(zq::test::write_browse_collection(s_, here_, f, r.keys));
    if (r.one_byte_ref) write_file("c.ref", std::string(1, '\0'));
    if (r.compound) {
      write_file("m1.CFG", std::string(zq::test::kBrowseKeys));
      write_file("coll.CFG", "COL1 = m1.CFG\n");
    }
    EXPECT_EQ(browse("word", "", 1), nullptr);
    EXPECT_EQ(zqegerr(s_), r.error);
    EXPECT_EQ(zqbhcl(s_, collection_), 0) << "no hold is left";
    collection_ = 0;
  }
  EXPECT_EQ(zqxhop(s_, 0, &x_, "word", "", 1, 0), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQXHOP);
}

// An open handle re-targeted keeps its dictionary and its one hold on the
// collection; another collection is refused; the collection closes only
// after the handle.
TEST_F(Browse, RetargetAndHold) {
  ZQXH* first = browse("word", "1:100", 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(words(), std::vector<std::string>{"word"});
  ASSERT_EQ(zqxhop(s_, collection_, &x_, "a", "", 4, 0), first);
  EXPECT_EQ(words(), std::vector<std::string>{"zebra"});
  EXPECT_EQ(zqxhop(s_, collection_, &x_, "a", "300", 4, 0), nullptr);
  EXPECT_EQ(zqxhop(s_, static_cast<uint16_t>(collection_ + 1), &x_, "a", "", 4, 0), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQXHOP);
  EXPECT_EQ(zqbhcl(s_, collection_), -1) << "the handle holds the collection";
  EXPECT_EQ(zqegerr(s_), ZQESTATE);
  EXPECT_EQ(zqxhcl(s_, x_), 0);
  x_ = nullptr;
  EXPECT_EQ(zqxhcl(s_, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQXHCL);
  EXPECT_EQ(zqbhcl(s_, collection_), 0);
  collection_ = 0;
}

}  // namespace
