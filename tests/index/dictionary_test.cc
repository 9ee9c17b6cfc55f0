// dictionary_test.cc: the dictionary file on hand-made files: the empty pair
// of zqbiinit, the header and tables-block checks, sequential reading with
// statistics and stop entries, the lookup cases of zones at the term end,
// lookups and restarts across spans, stepping back and forth, the mark of a
// dictionary being rebuilt, and the stop list zqdctopn builds for a
// dictionary without tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/index/dictionary.h"
#include "bpi/index/stop_list.h"
#include "bpi/runtime/source_filter.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/index/dct_fixture.h"
#include "tests/support/files.h"
#include "tests/support/message_files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::Bytes;
using zq::test::DctFile;

constexpr const char* kDct = "d.dct";
constexpr const char* kRef = "d.ref";
constexpr int32_t kOpenAll = ZQDOTABLE | ZQDOINDEX;

std::string text_of(const ZQTERM& t) { return std::string(reinterpret_cast<const char*>(t.term), t.length); }

class Dictionary : public zq::test::FreshSessionTest {
 protected:
  void TearDown() override {
    if (h_ != nullptr) {
      EXPECT_EQ(zqdctcls(h_), 0);
    }
    zqstpfr(tables_);
    FreshSessionTest::TearDown();
  }

  // Writes the file and opens it with flags; false when the open failed.
  bool open(const DctFile& f, int32_t flags = kOpenAll) {
    zq::test::write_bytes(kDct, f.bytes());
    tables_ = zqdcthrd(s_, kDct, nullptr, 0, flags, &h_);
    return h_ != nullptr;
  }

  ZQDCTH* h_ = nullptr;
  ZQSTOPL* tables_ = nullptr;
  ZQTERM t_{};
};

TEST_F(Dictionary, EmptyPairReadsAsTheEndAtOnce) {
  ASSERT_EQ(zqbiinit(s_, 0, kDct, kRef), 0) << zqegerr(s_);
  EXPECT_EQ(zq::test::read_bytes(kDct), (Bytes{0x00, 0x07, 0x10, 0x04, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(zq::test::read_bytes(kRef), Bytes{0x00});
  EXPECT_EQ(zqbiinit(s_, 0, kDct, kRef), -1);
  expect_error(ZQEEXIST, zq::WHO_ZQBIINIT);
  ASSERT_EQ(zqbiinit(s_, 1, kDct, kRef), 0);

  // The index area is the file from offset 0: its 8 bytes are no A and B.
  EXPECT_EQ(zqdcthrd(s_, kDct, kRef, 0, kOpenAll, &h_), nullptr);
  ASSERT_NE(h_, nullptr) << zqegerr(s_);
  EXPECT_EQ(zqegerr(s_), 0);
  EXPECT_EQ(h_->value_a, 0);
  EXPECT_EQ(zqdctget(h_, &t_), 0);
  EXPECT_EQ(t_.length, 0);
  EXPECT_EQ(t_.zone, 64010);
  EXPECT_EQ(zqdctfnd(h_, &t_, "word", 5), 2);
  EXPECT_EQ(t_.zone, 64010);
}

TEST_F(Dictionary, EmptyPairThatCannotBeWrittenWholeIsDeleted) {
  {
    auto fault = zq::test::FailCall<&zq::platform::FileCalls::write>::nth(zq::platform::file_calls, 1, ENOSPC);
    EXPECT_EQ(zqbiinit(s_, 0, kDct, kRef), -1);
  }
  expect_error(ZQEWRITE, zq::WHO_ZQBIINIT);
  EXPECT_EQ(zqegerno(), ENOSPC);
  ZQUFATTR attributes{};
  EXPECT_EQ(zqufgatr(s_, kDct, -1, ZQUFFILE, &attributes), -1);
  EXPECT_EQ(zqufgatr(s_, kRef, -1, ZQUFFILE, &attributes), -1);
}

TEST_F(Dictionary, HeaderFieldsDamagedInTurn) {
  struct Case {
    const char* name;
    int at;
    unsigned char value;
    int32_t error;  // 0: the open works
    int32_t who;
  };
  const Case cases[] = {
      {"byte 0", 0, 1, ZQEFORMAT, zq::WHO_DCT_HEADER},
      {"version 8", 1, 8, ZQEFORMAT, zq::WHO_DCT_HEADER},
      {"version 255", 1, 255, ZQEFORMAT, zq::WHO_DCT_HEADER},
      {"index size 0", 2, 0, ZQEFORMAT, zq::WHO_DCT_HEADER},
      {"block size 0", 3, 0, ZQEFORMAT, zq::WHO_DCT_HEADER},
      {"being rebuilt", 4, 0x70, ZQEREBUILD, zq::WHO_ZQDCTHRD},
      {"tables block past the file", 6, 255, ZQEFORMAT, zq::WHO_DCT_TABLES},
      {"tables block short of its fixed part", 6, 4, ZQEFORMAT, zq::WHO_DCT_TABLES},
      {"index pages", 5, 255, 0, 0},
      {"byte 7", 7, 255, 0, 0},
      {"index area past the file", 2, 252, 0, 0},
      {"version 3: no tables block", 1, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = zq::test::small_dictionary().bytes();
    file[static_cast<std::size_t>(c.at)] = c.value;
    zq::test::write_bytes(kDct, file);
    tables_ = zqdcthrd(s_, kDct, nullptr, 0, kOpenAll, &h_);
    if (c.error != 0) {
      EXPECT_EQ(tables_, nullptr);
      EXPECT_EQ(h_, nullptr);
      expect_error(c.error, c.who);
      continue;
    }
    ASSERT_NE(h_, nullptr) << zqegerr(s_);
    if (c.at == 2) {
      // The area cut by the end of the file holds no A and B and no term.
      EXPECT_EQ(h_->value_a, 0);
      EXPECT_EQ(zqdctget(h_, &t_), 0);
    } else if (c.at == 1) {
      EXPECT_EQ(tables_, nullptr);
      EXPECT_EQ(h_->tables_size, 0);
    } else {
      EXPECT_EQ(zqdctget(h_, &t_), 2);
      EXPECT_EQ(text_of(t_), "ab\xC8");
    }
    EXPECT_EQ(zqdctcls(h_), 0);
    h_ = nullptr;
    zqstpfr(tables_);
    tables_ = nullptr;
  }
}

TEST_F(Dictionary, TablesBlockMustHoldWhatItSays) {
  struct Case {
    const char* name;
    std::size_t at;
    uint32_t value;
  };
  // The block is 2048 bytes: 1042 fixed, then L1, the 13 bytes of class
  // strings and the four strings.
  for (const Case& c : {Case{"L1 past the block", 1038, 2000}, Case{"L2 past the block", 1040, 1200},
                        Case{"L1 one past the block", 1038, 2048 - 1042 - 13 + 1},
                        Case{"L1 and L2 up to the end, no room for the strings", 1038, 2048 - 1042 - 13},
                        Case{"1025 words", 1036, 1025}, Case{"words beyond L1", 1036, 3}}) {
    SCOPED_TRACE(c.name);
    DctFile f = zq::test::small_dictionary();
    zq::test::put_be(f.tables, c.at, c.value, 2);
    EXPECT_FALSE(open(f));
    expect_error(ZQEFORMAT, zq::WHO_DCT_TABLES);
  }
  // The four strings must end inside the block.
  DctFile f = zq::test::small_dictionary();
  for (std::size_t i = 1042; i < f.tables.size(); ++i) {
    if (f.tables[i] == 0) f.tables[i] = 'x';
  }
  zq::test::put_be(f.tables, 1036, 0, 2);
  EXPECT_FALSE(open(f));
  expect_error(ZQEFORMAT, zq::WHO_DCT_TABLES);

  // Room for the four NUL bytes of empty strings at the very end.
  f = zq::test::small_dictionary();
  std::fill(f.tables.begin() + 1042, f.tables.end(), 0);
  zq::test::put_be(f.tables, 1036, 0, 2);
  zq::test::put_be(f.tables, 1038, 2048 - 1042 - 13 - 4, 2);
  ASSERT_TRUE(open(f)) << zqegerr(s_);
  EXPECT_EQ(tables_->stop_filter, reinterpret_cast<char*>(tables_->text_buffer) + 2047);
  EXPECT_STREQ(tables_->option, "");
}

TEST_F(Dictionary, TablesBlockOfTheMostStopWords) {
  std::vector<std::string> words;
  for (int i = 0; i < zq::stop::kMaxWords; ++i) {
    std::string word = "w";
    word += std::to_string(i);
    words.push_back(word);
  }
  DctFile f = zq::test::small_dictionary();
  f.tables = zq::test::tables_block(8192, words, 0, {"", "", "", ""});
  ASSERT_TRUE(open(f)) << zqegerr(s_);
  EXPECT_EQ(tables_->word_count, zq::stop::kMaxWords);
  EXPECT_EQ(zqstpfnd(s_, tables_, "w1023"), 1);
  EXPECT_EQ(zqstpfnd(s_, tables_, "w1024"), 0);
}

TEST_F(Dictionary, TablesAndValuesOfTheSmallDictionary) {
  ASSERT_TRUE(open(zq::test::small_dictionary())) << zqegerr(s_);
  ASSERT_NE(tables_, nullptr);
  EXPECT_EQ(tables_->stp_time, 0x01020304);
  EXPECT_EQ(tables_->word_count, 2);
  EXPECT_EQ(tables_->tables_size, 2048);
  EXPECT_STREQ(tables_->machine_string, "cell");
  EXPECT_STREQ(tables_->option, "opt");
  EXPECT_STREQ(tables_->stop_file, "stop.stp");
  EXPECT_STREQ(tables_->stop_filter, "s");
  EXPECT_STREQ(tables_->class_strings, "7");
  EXPECT_EQ(tables_->case_table['q'], 'q');
  EXPECT_EQ(zqstpfnd(s_, tables_, "ba"), 1);
  EXPECT_EQ(h_->value_a, 3);
  EXPECT_EQ(h_->value_b, 9);
}

TEST_F(Dictionary, PostingsFileAndTablesAlone) {
  zq::test::write_bytes(kDct, zq::test::small_dictionary().bytes());
  // A missing REF fails the open with its error.
  EXPECT_EQ(zqdcthrd(s_, kDct, kRef, 0, kOpenAll, &h_), nullptr);
  EXPECT_EQ(h_, nullptr);
  EXPECT_EQ(zqegerr(s_), ZQENOENT);
  zq::test::write_bytes(kRef, Bytes{0});
  tables_ = zqdcthrd(s_, kDct, kRef, 0, kOpenAll, &h_);
  ASSERT_NE(h_, nullptr) << zqegerr(s_);
  EXPECT_GE(h_->ref_fd, 0);
  EXPECT_EQ(zqdclcmp(s_, h_), 0);
  EXPECT_EQ(h_->ref_fd, -1);
  EXPECT_GE(h_->dct_fd, 0);
  zqstpfr(tables_);
  // Without a handle pointer only the tables come back.
  tables_ = zqdcthrd(s_, kDct, nullptr, 0, ZQDOTABL2, nullptr);
  ASSERT_NE(tables_, nullptr) << zqegerr(s_);
  EXPECT_EQ(zqstpfnd(s_, tables_, "ab"), 1);
}

TEST_F(Dictionary, ReadsEntriesWithStatisticsStopEntryAndRestart) {
  ASSERT_TRUE(open(zq::test::small_dictionary())) << zqegerr(s_);
  struct Want {
    int result;
    std::string term;
    int zone;
    int32_t postings, documents, hits, max_hits;
  };
  const Want wants[] = {
      {2, "ab\xC8", 200, 100, 2, 5, 4},  {1, "abc\x05", 5, 120, 1, 1, 1}, {1, "cd\x02", 2, 150, 1, 2, 2},
      {1, "cd\x05", 5, 190, 2, 4, 3},    {3, "the\x03", 3, INT32_MIN, 0, 0, 0},
      {2, "xy\x04", 4, 500, 1, 1, 1},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.term);
    EXPECT_EQ(zqdctget(h_, &t_), w.result);
    EXPECT_EQ(text_of(t_), w.term);
    EXPECT_EQ(t_.zone, w.zone);
    EXPECT_EQ(t_.postings, w.postings);
    EXPECT_EQ(t_.documents, w.documents);
    EXPECT_EQ(t_.hits, w.hits);
    EXPECT_EQ(t_.max_hits, w.max_hits);
    EXPECT_EQ(t_.start_cid, 0);
  }
  EXPECT_EQ(zqdctget(h_, &t_), 0);
}

TEST_F(Dictionary, LookupsWithZonesAtTheTermEnd) {
  ASSERT_TRUE(open(zq::test::small_dictionary())) << zqegerr(s_);
  struct Case {
    const char* word;
    int zone;
    int result;
    std::string term;
    int found_zone;
  };
  const Case cases[] = {
      {"abc", 5, 0, "abc\x05", 5},      // ab in zone 200 sorts before it and is passed
      {"cd", 3, 0, "cd\x05", 5},        // the zone asked for is 3; 5 is the first not below
      {"a", 1, 1, "ab\xC8", 200},       // a prefix of a longer term
      {"the", 3, 3, "the\x03", 3},      // a stop entry
      {"ba", 1, 3, "cd\x02", 2},        // a stop word of the list, not in the dictionary
      {"ca", 1, 2, "cd\x02", 2},        // not there: the next term stays
      {"zz", 1, 2, "", 64010},          // beyond the last term
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(zqdctfnd(h_, &t_, c.word, c.zone), c.result);
    EXPECT_EQ(text_of(t_), c.term);
    EXPECT_EQ(t_.zone, c.found_zone);
  }
  EXPECT_EQ(zqdctfnd(h_, &t_, "the", 3), 3);
  EXPECT_EQ(t_.documents, 0);
  EXPECT_EQ(t_.hits, 0);
  EXPECT_EQ(t_.max_hits, 0);
  EXPECT_EQ(t_.postings, INT32_MIN);
  // The entry after the stop entry restarts its postings offset.
  EXPECT_EQ(zqdctget(h_, &t_), 2);
  EXPECT_EQ(t_.postings, 500);

  EXPECT_EQ(zqdctfnd(h_, &t_, "\xFF", 1), -1);
  expect_error(ZQEARG, zq::WHO_ZQDCTFND);
}

TEST_F(Dictionary, LookupsAcrossSpans) {
  ASSERT_TRUE(open(zq::test::spanned_dictionary())) << zqegerr(s_);
  // Equal to the first index key: searched from the first span, found in the second.
  EXPECT_EQ(zqdctfnd(h_, &t_, "abcdef", 5), 0);
  EXPECT_EQ(text_of(t_), "abcdef\x05");
  EXPECT_EQ(t_.postings, 20);
  // The restart byte 123 of the third span takes "app" from the second key.
  EXPECT_EQ(zqdctfnd(h_, &t_, "apps", 7), 0);
  EXPECT_EQ(text_of(t_), "apps\x07");
  EXPECT_EQ(t_.postings, 70);
  EXPECT_EQ(zqdctfnd(h_, &t_, "apply", 1), 0);
  EXPECT_EQ(text_of(t_), "apply\x05");
  EXPECT_EQ(t_.postings, 30);
  EXPECT_EQ(zqdctfnd(h_, &t_, "b", 1), 0);
  EXPECT_EQ(zqdctfnd(h_, &t_, "c", 1), 2);
}

TEST_F(Dictionary, SpansPastTheFileOrIntoAnEntry) {
  // A span past the end of the file: the stream cannot skip there, a read
  // error.
  DctFile f = zq::test::spanned_dictionary();
  f.spans = {{std::string("a"), 0xFFFF}};
  ASSERT_TRUE(open(f)) << zqegerr(s_);
  EXPECT_EQ(zqdctfnd(h_, &t_, "b", 1), -1);
  EXPECT_EQ(zqegerr(s_), ZQEREAD);
  EXPECT_EQ(zqdctcls(h_), 0);
  zqstpfr(tables_);
  tables_ = nullptr;

  // The span that holds the entry before the one read starts inside an
  // entry: the step back meets no restart entry.
  f = zq::test::spanned_dictionary();
  f.spans[0].second += 2;
  f.spans[1].second -= 2;
  ASSERT_TRUE(open(f)) << zqegerr(s_);
  h_->flags |= zq::dct::kTracking;
  EXPECT_EQ(zqdctfnd(h_, &t_, "apps", 7), 0);
  EXPECT_EQ(zqdctstp(h_, &t_, 1), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQDCTGET);
  EXPECT_EQ(zqdctcls(h_), 0);
  zqstpfr(tables_);
  tables_ = nullptr;

  // Spans of no bytes up to the sentinel: none holds the entry, and the last
  // restart lies a block or more before it.
  f = zq::test::spanned_dictionary();
  f.block_units = 1;
  f.spans.assign(31, {std::string("a"), 0});
  f.entries = {{120, "a\x01", 1, {}}, {1, std::string(250, 'b') + "\x01", 1, {}}, {0, "c\x01", 1, {}}};
  ASSERT_TRUE(open(f)) << zqegerr(s_);
  for (int i = 0; i < 3; ++i) EXPECT_GT(zqdctstp(h_, &t_, 0), 0);
  EXPECT_EQ(zqdctstp(h_, &t_, 1), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQDCTSTP);
}

TEST_F(Dictionary, LookupKeyAtAndPastItsRoom) {
  // Zones at the term end: the key is the word alone.
  ASSERT_TRUE(open(zq::test::spanned_dictionary())) << zqegerr(s_);
  EXPECT_EQ(zqdctfnd(h_, &t_, std::string(252, 'b').c_str(), 1), 2);
  EXPECT_EQ(zqdctfnd(h_, &t_, std::string(253, 'b').c_str(), 1), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQDCTFND);
  EXPECT_EQ(zqdctcls(h_), 0);
  zqstpfr(tables_);
  tables_ = nullptr;

  // The zone byte first: a word of 252 bytes makes a key of 253, longer
  // than any term.
  DctFile f = zq::test::spanned_dictionary();
  f.flags = 0;
  f.spans.clear();
  f.entries = {{120, "\x05" + std::string(251, 'z'), 1, {}}};
  ASSERT_TRUE(open(f)) << zqegerr(s_);
  EXPECT_EQ(zqdctfnd(h_, &t_, std::string(250, 'z').c_str(), 5), 1);
  EXPECT_EQ(zqdctfnd(h_, &t_, std::string(251, 'z').c_str(), 5), 0);
  EXPECT_EQ(t_.length, 252);
  EXPECT_EQ(zqdctfnd(h_, &t_, std::string(252, 'z').c_str(), 5), 2);
  EXPECT_EQ(t_.zone, 64010);
  EXPECT_EQ(zqdctfnd(h_, &t_, std::string(253, 'z').c_str(), 5), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQDCTFND);
}

TEST_F(Dictionary, SteppingBackAndForth) {
  ASSERT_TRUE(open(zq::test::spanned_dictionary())) << zqegerr(s_);
  h_->flags |= zq::dct::kTracking;
  const auto step = [&](int direction) {
    const int32_t result = zqdctstp(h_, &t_, direction);
    return std::to_string(result) + " " + (result > 0 ? text_of(t_) : "");
  };
  EXPECT_EQ(step(0), "2 abcdef\x02");
  EXPECT_EQ(step(0), "2 abcdef\x05");
  EXPECT_EQ(step(0), "1 apple\x05");
  EXPECT_EQ(step(1), "2 abcdef\x05");  // from the last restart
  EXPECT_EQ(step(1), "2 abcdef\x02");  // from the start of the first span
  EXPECT_EQ(step(1), "0 ");            // nothing before the first entry
  EXPECT_EQ(step(0), "2 abcdef\x02");

  // After a lookup into the third span: back into the second, forth again.
  EXPECT_EQ(zqdctfnd(h_, &t_, "apps", 7), 0);
  EXPECT_EQ(step(1), "1 apply\x05");
  EXPECT_EQ(step(0), "2 apps\x07");
  EXPECT_EQ(step(0), "1 b\x01");
  EXPECT_EQ(step(0), "0 ");
  // Back from the end: the last entry, then the one before it.
  EXPECT_EQ(step(0), "0 ");
  EXPECT_EQ(step(1), "1 b\x01");
  EXPECT_EQ(step(1), "2 apps\x07");
  EXPECT_EQ(zqdctstp(h_, &t_, 2), -1);
  expect_error(ZQEARG, zq::WHO_ZQDCTSTP);
}

TEST_F(Dictionary, CutAndMalformedEntries) {
  struct Case {
    const char* name;
    zq::test::DctEntry entry;
    int32_t error;
  };
  const Case cases[] = {
      {"suffix length 0", {120, "", 1, {}}, ZQEFORMAT},
      {"prefix byte 127", {127, "a\x01", 1, {}}, ZQEFORMAT},
      {"term above 252 bytes", {120, std::string(253, 'a'), 1, {}}, ZQETOOBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DctFile f = zq::test::spanned_dictionary();
    f.spans.clear();
    f.entries = {c.entry};
    ASSERT_TRUE(open(f)) << zqegerr(s_);
    EXPECT_EQ(zqdctget(h_, &t_), -1);
    expect_error(c.error, zq::WHO_ZQDCTGET);
    EXPECT_EQ(zqdctcls(h_), 0);
    h_ = nullptr;
    zqstpfr(tables_);
    tables_ = nullptr;
  }
  // The file ends inside the entry's postings code.
  DctFile f = zq::test::spanned_dictionary();
  f.spans.clear();
  f.entries = {{120, "ab\x01", 1, {}}};
  Bytes file = f.bytes();
  file.pop_back();
  zq::test::write_bytes(kDct, file);
  tables_ = zqdcthrd(s_, kDct, nullptr, 0, kOpenAll, &h_);
  ASSERT_NE(h_, nullptr);
  EXPECT_EQ(zqdctget(h_, &t_), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQDCTGET);
}

// A dictionary whose term entries are the given bytes: no block index, a
// tables block without stop words.
Bytes raw_dictionary(uint8_t flags, const Bytes& entries) {
  DctFile f = zq::test::spanned_dictionary();
  f.flags = flags;
  f.spans.clear();
  f.entries.clear();
  Bytes out = f.bytes();
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

TEST_F(Dictionary, TermEntriesAtTheirLimits) {
  const Bytes a = {120, 2, 'a', 1};  // a restart entry of the word a in zone 1, up to its postings code
  const auto term_of = [](int prefix, std::size_t bytes) {
    return Bytes{static_cast<unsigned char>(prefix), static_cast<unsigned char>(bytes)} + Bytes(bytes, 'a');
  };
  struct Case {
    const char* name;
    uint8_t flags;
    Bytes entries;
    int32_t result;    // of the last entry read
    int32_t postings;  // or the error
  };
  const Case cases[] = {
      {"one-byte code", 0x40, a + Bytes{0x7F}, 2, 0x7F},
      {"two-byte code", 0x40, a + Bytes{0xBF, 0xFF}, 2, 0x3FFF},
      {"three-byte code", 0x40, a + Bytes{0xF7, 0xFF, 0xFF}, 2, 0x37FFFF},
      {"five-byte code", 0x40, a + Bytes{0xFF, 0x7F, 0xFF, 0xFF, 0xFF}, 2, INT32_MAX},
      {"offsets summed past the largest", 0x40, a + Bytes{0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0, 2, 'b', 1, 1}, 1,
       INT32_MIN},
      {"first marker", 0x40, a + Bytes{0xF8}, 3, INT32_MIN},
      {"last marker", 0x40, a + Bytes{0xFE}, 3, INT32_MIN},
      {"code cut by the end", 0x40, a + Bytes{0xFF, 0}, -1, ZQEFORMAT},
      {"three-byte code cut by the end", 0x40, a + Bytes{0xF7, 0xFF}, -1, ZQEFORMAT},
      {"marker in the statistics", 0x50, a + Bytes{5, 0xF8, 0}, -1, ZQEFORMAT},
      {"max hits cut by the end", 0x52, a + Bytes{5, 1, 0}, -1, ZQEFORMAT},
      {"term of 252 bytes", 0x40, term_of(120, 252) + Bytes{9}, 2, 9},
      {"suffix of 255 bytes", 0x40, term_of(120, 255) + Bytes{9}, -1, ZQETOOBIG},
      {"restart 126 and a suffix of 247 bytes", 0x40, term_of(126, 247) + Bytes{9}, -1, ZQETOOBIG},
      {"prefix 119 and a suffix of 134 bytes", 0x40, term_of(120, 200) + Bytes{9} + term_of(119, 134) + Bytes{9},
       -1, ZQETOOBIG},
      {"two-byte zone of a one-byte term", 0xC0, Bytes{120, 1, 'a', 7}, -1, ZQEFORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = raw_dictionary(c.flags, c.entries);
    zq::test::write_bytes(kDct, file);
    tables_ = zqdcthrd(s_, kDct, nullptr, 0, kOpenAll, &h_);
    ASSERT_NE(h_, nullptr) << zqegerr(s_);
    ZQTERM t{};
    int32_t result = 0;
    do {
      result = zqdctget(h_, &t);
    } while (result > 0 && zq::source_position(h_->stream) < static_cast<int32_t>(file.size()));
    EXPECT_EQ(result, c.result);
    if (c.result < 0) {
      expect_error(c.postings, zq::WHO_ZQDCTGET);
    } else {
      EXPECT_EQ(t.postings, c.postings);
      EXPECT_EQ(t.term[t.length], 0);
    }
    EXPECT_EQ(zqdctcls(h_), 0);
    h_ = nullptr;
    zqstpfr(tables_);
    tables_ = nullptr;
  }

  // A prefix longer than the previous term takes the bytes the record holds.
  zq::test::write_bytes(kDct, raw_dictionary(0x40, a + Bytes{5} + Bytes{100, 1, 'c', 5}));
  tables_ = zqdcthrd(s_, kDct, nullptr, 0, kOpenAll, &h_);
  ASSERT_NE(h_, nullptr) << zqegerr(s_);
  EXPECT_EQ(zqdctget(h_, &t_), 2);
  EXPECT_EQ(zqdctget(h_, &t_), 1);
  EXPECT_EQ(t_.length, 101);
  EXPECT_EQ(t_.term[100], 'c');
  EXPECT_EQ(t_.term[101], 0);
  EXPECT_EQ(t_.zone, 'c');
  EXPECT_EQ(t_.postings, 10);
}

TEST_F(Dictionary, MarkOfBeingRebuilt) {
  for (uint8_t version : {uint8_t{7}, uint8_t{5}}) {
    SCOPED_TRACE(version);
    DctFile f = zq::test::small_dictionary();
    f.version = version;
    zq::test::write_bytes(kDct, f.bytes());
    const Bytes before = zq::test::read_bytes(kDct);
    ASSERT_EQ(zqdctmrk(s_, kDct, 1), 0) << zqegerr(s_);
    Bytes after = zq::test::read_bytes(kDct);
    EXPECT_EQ(after[4], before[4] | 0x20);
    if (version == 7) {
      EXPECT_EQ(after[2048], 0xFF);
      EXPECT_EQ(Bytes(after.begin() + 2049, after.end()), Bytes(before.begin() + 2049, before.end()));
    } else {
      EXPECT_EQ(Bytes(after.begin() + 2048, after.begin() + 2056), Bytes(after.begin(), after.begin() + 8));
    }
    EXPECT_EQ(zqdcthrd(s_, kDct, nullptr, 0, kOpenAll, &h_), nullptr);
    EXPECT_EQ(h_, nullptr);
    expect_error(ZQEREBUILD, zq::WHO_ZQDCTHRD);

    ASSERT_EQ(zqdctmrk(s_, kDct, 0), 0);
    after = zq::test::read_bytes(kDct);
    EXPECT_EQ(after[4], before[4]);
    // Clearing leaves A to the next build: a version 7 dictionary stays refused.
    tables_ = zqdcthrd(s_, kDct, nullptr, 0, kOpenAll, &h_);
    if (version == 7) {
      EXPECT_EQ(after[2048], 0xFF);
      EXPECT_EQ(h_, nullptr);
      expect_error(ZQEREBUILD, zq::WHO_DCT_INDEX);
    } else {
      EXPECT_NE(h_, nullptr) << zqegerr(s_);
      EXPECT_EQ(zqdctcls(h_), 0);
      h_ = nullptr;
    }
    zqstpfr(tables_);
    tables_ = nullptr;
  }
  EXPECT_EQ(zqdctmrk(s_, "missing.dct", 1), 16);
  zq::test::write_bytes(kDct, Bytes{0, 7});
  EXPECT_EQ(zqdctmrk(s_, kDct, 1), 17);

  // Write failures give the message of their cause.
  struct Fault {
    int errno_value;
    int32_t message;
  };
  for (const Fault& f : {Fault{ENOSPC, 37}, Fault{EFBIG, 143}, Fault{EIO, 18}}) {
    SCOPED_TRACE(f.message);
    zq::test::write_bytes(kDct, zq::test::small_dictionary().bytes());
    auto fault = zq::test::FailCall<&zq::platform::FileCalls::write>::nth(zq::platform::file_calls, 1, f.errno_value);
    EXPECT_EQ(zqdctmrk(s_, kDct, 1), f.message);
  }
}

TEST_F(Dictionary, OpenWithAStopListOfTheConfiguration) {
  const zq::test::DefaultMessageSet messages;
  ASSERT_TRUE(zq::test::make_container("@object zqmess\n25 key %s\\n\n53 list %s %s\\n\n"));
  ASSERT_EQ(zqbiinit(s_, 0, kDct, kRef), 0);
  ZQCFG configuration{};
  const char pairs[] = "OPT\0opts\0STF\0s\0";
  std::memcpy(configuration.bytes, pairs, sizeof pairs);

  ZQDCTH* h = zqdctopn(s_, kDct, &configuration, kOpenAll, 1, nullptr, "L");
  ASSERT_NE(h, nullptr) << zqegerr(s_);
  ASSERT_NE(h->tables, nullptr);
  EXPECT_EQ(h->tables->word_count, 0);
  EXPECT_EQ(h->tables->case_table['A'], 'A');
  EXPECT_EQ(h->tables->class_map[7], 0);
  EXPECT_STREQ(h->tables->option, "opts");
  EXPECT_STREQ(h->tables->stop_file, "");
  EXPECT_EQ(h->tables->stp_time, 0);
  EXPECT_EQ(zqdctcls(h), 0);

  // A named stop-list file cannot be read yet.
  const char named[] = "STP\0x.stp\0";
  std::memcpy(configuration.bytes, named, sizeof named);
  ZQSTREAM* log = zqfsopn(s_, "log.txt", "w");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(zqdctopn(s_, kDct, &configuration, kOpenAll, 1, log, "L"), nullptr);
  expect_error(ZQENOTSUP, zq::WHO_ZQUSWSET);
  // A configuration that cannot be read at all.
  EXPECT_EQ(zqdctopn(s_, kDct, nullptr, kOpenAll, 1, log, "M"), nullptr);
  EXPECT_EQ(zqfclose(log), 0);
  EXPECT_EQ(zq::test::read_file("log.txt"), "list L x.stp\r\nkey M\r\n");
}

}  // namespace
