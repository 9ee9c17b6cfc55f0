// postings_writer_test.cc: the dictionary and postings writer: the header's
// size table and IND letters, the tables block (new and written again), the
// writer's exact bytes on a small build, its order and write errors, the
// block index with values A and B, and the copies of old postings; every
// new dictionary read back through the dictionary reader.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bpi/build/build_state.h"
#include "bpi/index/dictionary.h"
#include "bpi/index/postings_writer.h"
#include "bpi/index/stop_list.h"
#include "bpi/runtime/source_filter.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/index/build_fixture.h"
#include "tests/index/dct_fixture.h"
#include "tests/support/files.h"
#include "tests/support/message_files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::Bytes;

constexpr const char* kDct = "d.dct";
constexpr const char* kRef = "d.ref";
constexpr const char* kDup = "n.dup";
constexpr const char* kRup = "n.rup";
constexpr int32_t kZones = 0x40;

bool exists(ZQSESS* s, const char* path) {
  ZQUFATTR attributes{};
  const bool found = zqufgatr(s, path, -1, ZQUFFILE, &attributes) == 0;
  (void)zqecall(s);
  return found;
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// A sort key with the zone at the end: the word, the separator, the zone.
std::string key(const std::string& word, unsigned char zone) { return word + '\x01' + static_cast<char>(zone); }

// Word i of the block index cases: "w0000" up.
std::string word_of(int i) {
  char word[16];
  std::snprintf(word, sizeof word, "w%04d", i);
  return word;
}

TEST(PostingsHeader, SizeTableAndLetters) {
  struct Case {
    const char* ind;
    int32_t flags;
    int32_t expected;
    unsigned char index_units;
    unsigned char block_units;
    unsigned char flag_byte;
  };
  const Case cases[] = {
      {nullptr, 0, 0, 0x10, 0x04, 0x12},
      {nullptr, 0, 262144, 0x10, 0x04, 0x12},
      {nullptr, 0, 300000, 0x10, 0x08, 0x12},
      {nullptr, 0, 1048576, 0x10, 0x08, 0x12},
      {nullptr, 0, 2000000, 0x20, 0x08, 0x12},
      {nullptr, 0, 3000000, 0x20, 0x10, 0x12},
      {nullptr, 0, INT32_MAX, 0x20, 0x20, 0x12},
      {"b4096x8192", 0, 0, 0x20, 0x10, 0x12},
      {"d9000000", 0, 0, 0x20, 0x20, 0x12},
      {"x0", 0, 0, 0x10, 0x04, 0x12},
      {"d", 0, INT32_MAX, 0x20, 0x20, 0x12},  // a letter without a number changes nothing
      {" b 1024, x -512", 0, 0, 0xFE, 0x04, 0x12},  // blanks and other characters skipped; a sign
      {nullptr, 0x40, 0, 0x10, 0x04, 0x52},
      {nullptr, 0xC0, 0, 0x10, 0x04, 0xD2},
      {nullptr, 0x1F, 0, 0x10, 0x04, 0x12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ind != nullptr ? c.ind : std::to_string(c.expected));
    unsigned char header[8];
    EXPECT_EQ(zqidhdr(c.ind, c.flags, c.expected, header), 0);
    EXPECT_EQ(Bytes(header, header + 8), (Bytes{0, 7, c.index_units, c.block_units, c.flag_byte, 0, 0, 0}));
  }
}

class PostingsWriter : public zq::test::BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    start_build(
        "@object zqmess\n7 S %s %ld %ld\\n\n15 R %s %s\\n\n16 D %s %s\\n\n18 W %s %s\\n\n37 F %s %s\\n\n"
        "55 K %s %S %ld %ld %S %ld %ld\\n\n56 C %s %S %ld %ld\\n\n57 P %s %S %ld %ld %ld\\n\n"
        "143 B %s %s\\n\n260 G %s\\n\n263 X %s\\n\n");
  }
  void TearDown() override {
    if (old_ != nullptr) {
      EXPECT_EQ(zqdctcls(old_), 0);
    }
    close_log();
    BuildTest::TearDown();
  }

  // The old dictionary: an empty pair, opened with the stop list of a
  // configuration without stop-list file.
  void open_old(const ZQCFG* configuration = nullptr) {
    ASSERT_EQ(zqbiinit(s_, 1, kDct, kRef), 0);
    ZQCFG empty{};
    old_ = zqdctopn(s_, kDct, configuration != nullptr ? configuration : &empty, ZQDOTABLE, 1, nullptr, "old");
    ASSERT_NE(old_, nullptr) << zqegerr(s_);
  }

  // zqidnew and zqidopen of the new pair.
  void start(int32_t flags = kZones, const ZQCFG* configuration = nullptr) {
    if (old_ == nullptr) open_old();
    ASSERT_EQ(zqidnew(s_, configuration, kDup, flags, kRef, old_), 0) << zqegerr(s_);
    ASSERT_EQ(zqidopen(&build_, kDup, kRup, flags, kDct), 0) << zqegerr(s_);
  }

  int32_t put(const std::string& k, int32_t cid, int32_t position) {
    return zqidput(&build_, reinterpret_cast<const unsigned char*>(k.c_str()), cid, position);
  }

  // zqidclos and zqidndx with a read stream of the RUP.
  int32_t finish() {
    EXPECT_EQ(zqidclos(&build_), 0) << zqegerr(s_);
    ZQSTREAM* rup = zqfsopn(s_, kRup, "r");
    EXPECT_NE(rup, nullptr);
    const int32_t result = zqidndx(s_, "ndx", kDup, log_, rup);
    EXPECT_EQ(zqfclose(rup), 0);
    return result;
  }

  // The new dictionary opened for reading with its block index.
  ZQDCTH* open_new() {
    ZQDCTH* h = zqdctopn(s_, kDup, nullptr, ZQDOINDEX, 1, nullptr, "new");
    EXPECT_NE(h, nullptr) << zqegerr(s_);
    return h;
  }

  const zq::test::DefaultMessageSet messages_;
  ZQDCTH* old_ = nullptr;
};

TEST_F(PostingsWriter, SmallBuildByteForByte) {
  start();
  EXPECT_EQ(put(key("apple", 0x20), 1, 3), 0);
  EXPECT_EQ(put(key("apple", 0x20), 1, 3), 0);  // the same position counts once
  EXPECT_EQ(put(key("apple", 0x20), 2, 7), 0);
  EXPECT_EQ(put(key("banana", 0x20), 0, 0), 3);
  EXPECT_EQ(put(key("cherry", 0x20), 2, 1), 0);
  build_.flags = zq::build::kStatistics;
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(log(), "S bld 2 3\r\n");
  EXPECT_EQ(zq::test::read_bytes(kRup), (Bytes{0x01, 0x04, 0xFD, 0x01, 0x08, 0xFC, 0x02, 0x02, 0xFC}));
  const Bytes dup = zq::test::read_bytes(kDup);
  ASSERT_GT(dup.size(), 6144u);
  EXPECT_EQ(slice(dup, 0, 8), (Bytes{0x00, 0x07, 0x10, 0x04, 0x52, 0x01, 0x08, 0x00}));
  Bytes terms = {0x78, 0x06};
  zq::test::append(terms, "apple");
  zq::test::append(terms, std::string("\x20\x00\x02\x00\x01\x78\x07", 7));
  zq::test::append(terms, "banana");
  zq::test::append(terms, std::string("\x20\xFD\x78\x07", 4));
  zq::test::append(terms, "cherry");
  zq::test::append(terms, std::string("\x20\x06\x01\x00\x01", 5));
  EXPECT_EQ(slice(dup, 6144, dup.size() - 6144), terms);
  EXPECT_EQ(slice(dup, 2048, 16), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  ZQDCTH* h = open_new();
  ASSERT_NE(h, nullptr);
  ZQTERM t{};
  EXPECT_EQ(zqdctfnd(h, &t, "apple", 0x20), 0);
  EXPECT_EQ(t.postings, 0);
  EXPECT_EQ(t.documents, 2);
  EXPECT_EQ(t.hits, 2);
  EXPECT_EQ(t.max_hits, 1);
  EXPECT_EQ(zqdctget(h, &t), 3);
  EXPECT_EQ(zqdctget(h, &t), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.term)), "cherry\x20");
  EXPECT_EQ(t.postings, 6);
  EXPECT_EQ(t.documents, 1);
  EXPECT_EQ(zqdctget(h, &t), 0);
  EXPECT_EQ(zqdctfnd(h, &t, "banana", 0x20), 3);
  EXPECT_EQ(zqdctcls(h), 0);
}

TEST_F(PostingsWriter, OrderErrorsStopTheRecord) {
  struct Case {
    const char* name;
    std::string second;
    int32_t cid;
    int32_t position;
    const char* message;
  };
  const Case cases[] = {
      {"a key before", key("ab", 5), 3, 4, "K bld abc\\Fx01\\Fx05 3 4 ab\\Fx01\\Fx05 3 4\r\nX bld\r\n"},
      {"a proper prefix", "abc", 3, 4, "K bld abc\\Fx01\\Fx05 3 4 abc 3 4\r\nX bld\r\n"},
      {"a CID below", key("abc", 5), 2, 9, "C bld abc\\Fx01\\Fx05 3 2\r\nX bld\r\n"},
      {"a position below", key("abc", 5), 3, 3, "P bld abc\\Fx01\\Fx05 3 4 3\r\nX bld\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_EQ(put(key("abc", 5), 3, 4), 0);
    EXPECT_EQ(put(c.second, c.cid, c.position), 1);
    EXPECT_EQ(log(), c.message);
    EXPECT_EQ(zqidclos(&build_), 0);
    ASSERT_EQ(zqfclose(log_), 0);
    log_ = zqfsopn(s_, "log.txt", "w");
    build_.log = log_;
  }
}

TEST_F(PostingsWriter, SharedPrefixesAndTheSeparator) {
  const std::string long_word(125, 'a');
  start();
  (void)zqdbflgs(s_);  // a line for each block begun
  ASSERT_EQ(put(key("0", 5), 1, 0), 0);              // the first term, then a restart
  ASSERT_EQ(put(key(long_word, 5), 1, 0), 0);
  ASSERT_EQ(put(key(long_word + "b", 5), 1, 0), 0);  // shares 125 bytes: written with 119
  ASSERT_EQ(put(key("x", 5), 1, 0), 0);
  ASSERT_EQ(put(key("x", 7), 1, 0), 0);              // the separator lies in the shared part
  EXPECT_EQ(finish(), 0);
  const Bytes dup = zq::test::read_bytes(kDup);
  const std::size_t third = 6144 + 8 + 132;  // after "0" and the long word with their counts
  const std::size_t fifth = third + 14 + 8;
  ASSERT_GT(dup.size(), fifth + 3);
  EXPECT_EQ(slice(dup, third, 10), (Bytes{119, 8, 'a', 'a', 'a', 'a', 'a', 'a', 'b', 5}));
  EXPECT_EQ(slice(dup, fifth, 3), (Bytes{1, 1, 7}));

  ZQDCTH* h = open_new();
  ASSERT_NE(h, nullptr);
  ZQTERM t{};
  EXPECT_EQ(zqdctfnd(h, &t, (long_word + "b").c_str(), 5), 0);
  EXPECT_EQ(t.length, 127);
  EXPECT_EQ(t.zone, 5);
  EXPECT_EQ(zqdctget(h, &t), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.term)), "x\x05");
  EXPECT_EQ(zqdctget(h, &t), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.term)), "x\x07");
  EXPECT_EQ(zqdctcls(h), 0);
  EXPECT_EQ(log(), "bld: dict block 0 offset 6144 term \"0\\Fx01\\Fx05\"\r\n");
}

TEST_F(PostingsWriter, UserStopAtABlockStart) {
  start();
  ASSERT_EQ(zqutstpidx(s_), 0);
  EXPECT_EQ(put(key("apple", 5), 1, 3), -1);
  EXPECT_EQ(zqidclos(&build_), 0);
}

TEST_F(PostingsWriter, NoRecordsGiveAnEmptyIndex) {
  start();
  build_.flags = zq::build::kStatistics;
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(log(), "S bld 0 0\r\n");
  EXPECT_EQ(zq::test::read_bytes(kRup), Bytes{0xFC});
  const Bytes dup = zq::test::read_bytes(kDup);
  EXPECT_EQ(dup.size(), 6144u);
  EXPECT_EQ(dup[5], 1);
  ZQDCTH* h = open_new();
  ASSERT_NE(h, nullptr);
  ZQTERM t{};
  EXPECT_EQ(zqdctget(h, &t), 0);
  EXPECT_EQ(zqdctfnd(h, &t, "apple", 5), 2);
  EXPECT_EQ(zqdctcls(h), 0);
}

TEST_F(PostingsWriter, WriteFailuresAtTheClose) {
  struct Fault {
    int errno_value;
    const char* message;
  };
  for (const Fault& f : {Fault{ENOSPC, "F bld n.dup\r\nG bld\r\n"}, Fault{EFBIG, "B bld n.dup\r\n"},
                         Fault{EIO, "W bld n.dup\r\n"}}) {
    SCOPED_TRACE(f.message);
    start();
    ASSERT_EQ(put(key("apple", 5), 1, 3), 0);
    {
      auto fault = zq::test::FailCall<&zq::platform::FileCalls::write>::nth(zq::platform::file_calls, 1,
                                                                               f.errno_value);
      EXPECT_EQ(zqidclos(&build_), 2);
    }
    EXPECT_EQ(log(), f.message);
    ASSERT_EQ(zqfclose(log_), 0);
    log_ = zqfsopn(s_, "log.txt", "w");
    build_.log = log_;
  }
}

TEST_F(PostingsWriter, NewTablesBlockEndsWithTheIndexAreaOn2048Bytes) {
  // 60 bytes of stop words, five empty class strings and 35 bytes of strings.
  char words[60];
  for (int i = 0; i < 60; ++i) words[i] = (i % 6 == 5) ? '\0' : static_cast<char>('a' + i / 6);
  unsigned char map[512] = {};
  unsigned char cases[256] = {};
  char classes[5] = {};
  ZQSTOPL t{};
  t.words = words;
  t.text_length = 60;
  t.word_count = 10;
  t.class_map = map;
  t.case_table = cases;
  t.class_strings = classes;
  t.class_strings_length = 5;
  t.machine_string = const_cast<char*>("0123456789012345678901234");
  t.option = const_cast<char*>("opt");
  t.stop_file = const_cast<char*>("x.stp");
  t.stop_filter = const_cast<char*>("s");
  t.stp_time = 0x01020304;
  struct Case {
    const char* ind;
    int32_t tables;
  };
  // An index area of 65280 bytes: the sum overflows 16 bits.
  for (const Case& c : {Case{nullptr, 2048}, Case{"x65280", 2304}}) {
    SCOPED_TRACE(c.tables);
    unsigned char header[8];
    (void)zqidhdr(c.ind, 0, 0, header);
    const int32_t fd = zqrfopen(s_, kDup, ZQRFWRITE | ZQRFTRUNC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(zqidtab(s_, nullptr, header, &t, fd), 0) << zqegerr(s_);
    ASSERT_EQ(zqrfcls(s_, fd), 0);
    EXPECT_EQ(header[6] * 256, c.tables);
    EXPECT_EQ((c.tables + header[2] * 256) % 2048, 0);
    const Bytes dup = zq::test::read_bytes(kDup);
    ASSERT_EQ(dup.size(), static_cast<std::size_t>(c.tables));
    EXPECT_EQ(slice(dup, 8, 4), (Bytes{1, 2, 3, 4}));
    ZQDCTH* h = nullptr;
    ZQSTOPL* read = zqdcthrd(s_, kDup, nullptr, 0, ZQDOTABLE, &h);
    ASSERT_NE(read, nullptr) << zqegerr(s_);
    EXPECT_EQ(read->word_count, 10);
    EXPECT_EQ(zqstpfnd(s_, read, "bbbbb"), 1);
    EXPECT_STREQ(read->stop_file, "x.stp");
    EXPECT_STREQ(read->stop_filter, "s");
    zqstpfr(read);
    EXPECT_EQ(zqdctcls(h), 0);
  }

  // A block above 255 units cannot be told in byte 6.
  std::vector<char> many(64000, 'w');
  t.words = many.data();
  t.text_length = 64000;
  unsigned char header[8];
  (void)zqidhdr("x65280", 0, 0, header);
  const int32_t fd = zqrfopen(s_, kDup, ZQRFWRITE | ZQRFTRUNC, 0);
  EXPECT_EQ(zqidtab(s_, nullptr, header, &t, fd), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQIDTAB);
  EXPECT_EQ(zqidtab(s_, nullptr, header, nullptr, fd), -1);
  expect_error(ZQEARG, zq::WHO_ZQIDTAB);
  ASSERT_EQ(zqrfcls(s_, fd), 0);
}

TEST_F(PostingsWriter, TablesOfAnOldDictionaryWrittenAgainWithTheStopListTime) {
  start();
  EXPECT_EQ(finish(), 0);
  const Bytes first = zq::test::read_bytes(kDup);
  ASSERT_EQ(zqdctcls(old_), 0);
  old_ = zqdctopn(s_, kDup, nullptr, ZQDOTABLE, 1, nullptr, "old");
  ASSERT_NE(old_, nullptr) << zqegerr(s_);
  ASSERT_GT(old_->tables->tables_size, 0);

  zq::test::write_file("x.stp", "");
  struct utimbuf times = {0x01020304, 0x01020304};
  ASSERT_EQ(utime("x.stp", &times), 0);
  ZQCFG configuration{};
  const char pairs[] = "STP\0x.stp\0";
  std::memcpy(configuration.bytes, pairs, sizeof pairs);
  ASSERT_EQ(zqidnew(s_, &configuration, "again.dup", kZones, kRef, old_), 0) << zqegerr(s_);
  Bytes again = zq::test::read_bytes("again.dup");
  ASSERT_EQ(again.size(), 2048u);
  EXPECT_EQ(slice(again, 8, 4), (Bytes{1, 2, 3, 4}));
  Bytes expected = slice(first, 0, 2048);
  expected[5] = 0;  // index pages: set by zqidndx
  for (std::size_t i = 8; i < 12; ++i) expected[i] = again[i];
  EXPECT_EQ(again, expected);
}

TEST_F(PostingsWriter, FailedStartsLeaveNoFile) {
  open_old();
  {
    auto fault = zq::test::FailCall<&zq::platform::FileCalls::write>::nth(zq::platform::file_calls, 1, ENOSPC);
    EXPECT_EQ(zqidnew(s_, nullptr, kDup, kZones, kRef, old_), -1);
  }
  EXPECT_EQ(zqegerr(s_), ZQENOSPC);
  EXPECT_FALSE(exists(s_, kDup));
  EXPECT_EQ(zqidnew(s_, nullptr, kDup, kZones, kRef, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQIDTAB);
  EXPECT_FALSE(exists(s_, kDup));

  ASSERT_EQ(zqidnew(s_, nullptr, kDup, kZones, kRef, old_), 0);
  EXPECT_EQ(zqidopen(&build_, kDup, "no/such/dir.rup", kZones, kDct), 1);
  EXPECT_FALSE(exists(s_, kDup));
  EXPECT_EQ(zqidopen(&build_, kDup, kRup, kZones, kDct), 1);
  EXPECT_FALSE(exists(s_, kRup));
  EXPECT_EQ(log(), "R bld no/such/dir.rup\r\nD bld n.dup\r\n");

  // The index area cannot be written: both files go.
  ASSERT_EQ(zqidnew(s_, nullptr, kDup, kZones, kRef, old_), 0);
  {
    auto fault = zq::test::FailCall<&zq::platform::FileCalls::write>::nth(zq::platform::file_calls, 1, ENOSPC);
    EXPECT_EQ(zqidopen(&build_, kDup, kRup, kZones, kDct), 1);
  }
  EXPECT_FALSE(exists(s_, kDup));
  EXPECT_FALSE(exists(s_, kRup));

  // A DUP that zqidnew did not make: the empty dictionary has no tables block.
  ASSERT_EQ(zqbiinit(s_, 1, kDup, kRef), 0);
  EXPECT_EQ(zqidopen(&build_, kDup, kRup, kZones, kDct), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQIDOPEN);
  EXPECT_FALSE(exists(s_, kDup));
  EXPECT_FALSE(exists(s_, kRup));
}

TEST_F(PostingsWriter, CopiesOfOldPostings) {
  const std::string apple = key("apple", 5);
  start();
  ASSERT_EQ(put(apple, 1, 3), 0);
  ASSERT_EQ(put(apple, 1, 300), 0);  // a two-byte delta
  ASSERT_EQ(put(apple, 1, 301), 0);
  ASSERT_EQ(put(apple, 4, 0), 0);
  ASSERT_EQ(put(apple, 9, 20000), 0);  // a three-byte VCC
  ASSERT_EQ(put(apple, 9, 20002), 0);
  EXPECT_EQ(finish(), 0);
  const Bytes old_ref = zq::test::read_bytes(kRup);
  ZQDCTH* h = open_new();
  ASSERT_NE(h, nullptr);
  ZQTERM expected{};
  ASSERT_EQ(zqdctfnd(h, &expected, "apple", 5), 0);
  EXPECT_EQ(zqdctcls(h), 0);
  zq::test::write_bytes("old.ref", old_ref);

  // The first document's first position is put, its further positions
  // copied; the second document copied from its CID; the rest of the term.
  ZQSTREAM* old = zqfsopn(s_, "old.ref", "r");
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(zqihlin(old), 1);
  ASSERT_EQ(zqihlin(old), 4);
  start();
  ASSERT_EQ(put(apple, 1, 3), 0);
  EXPECT_EQ(zqidcpos(&build_, ZQFGETC(old), old), 253);
  const int32_t delta = zqihlin(old);
  const int32_t vcc = zqihlin(old);
  ASSERT_EQ(zqidcid(&build_, 1 + delta, vcc - 1), 0);
  EXPECT_EQ(zqidcdoc(&build_, ZQFGETC(old), old), 252);
  EXPECT_EQ(zqfclose(old), 0);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(zq::test::read_bytes(kRup), old_ref);
  h = open_new();
  ASSERT_NE(h, nullptr);
  ZQTERM t{};
  ASSERT_EQ(zqdctfnd(h, &t, "apple", 5), 0);
  EXPECT_EQ(t.documents, expected.documents);
  EXPECT_EQ(t.hits, expected.hits);
  EXPECT_EQ(t.max_hits, expected.max_hits);
  EXPECT_EQ(t.documents, 3);
  EXPECT_EQ(t.hits, 6);
  EXPECT_EQ(t.max_hits, 3);
  EXPECT_EQ(zqdctcls(h), 0);

  // The end of the old postings inside a copy.
  zq::test::write_bytes("cut.ref", Bytes{0x81});
  old = zqfsopn(s_, "cut.ref", "r");
  ASSERT_NE(old, nullptr);
  start();
  ASSERT_EQ(put(apple, 1, 3), 0);
  EXPECT_EQ(zqidcpos(&build_, ZQFGETC(old), old), -1);
  EXPECT_EQ(zqfclose(old), 0);
  EXPECT_EQ(zqidclos(&build_), 0);
}

// The block index of a dictionary of blocks of 256 bytes and an index area
// of 256 bytes (31 entries): the number word in zone 26, a check word in
// zone 31 when asked, 300 words in zone 32.
class BlockIndex : public PostingsWriter {
 protected:
  // zqidnew and zqidopen with the blocks and index area of 256 bytes.
  void start_small_blocks() {
    ZQCFG configuration{};
    const char pairs[] = "IND\0b256x256\0";
    std::memcpy(configuration.bytes, pairs, sizeof pairs);
    start(kZones, &configuration);
  }

  void build(int32_t check_documents) {
    start_small_blocks();
    const std::string number = key("\x08", 26);
    ASSERT_EQ(put(number, 1, 10), 0);
    ASSERT_EQ(put(number, 2, 25), 0);
    ASSERT_EQ(put(number, 5, 7), 0);
    for (int32_t cid = 1; cid <= check_documents; ++cid) ASSERT_EQ(put(key("\x08", 31), cid, 0), 0);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(put(key(word_of(i), 32), 1 + i % 7, i), 0);
  }
};

TEST_F(BlockIndex, SpansAtTheTargetsBeginWithRestarts) {
  build(0);
  EXPECT_EQ(finish(), 0) << log();
  const Bytes dup = zq::test::read_bytes(kDup);
  ASSERT_EQ(dup[2], 1);
  ASSERT_EQ(dup[3], 1);
  const int32_t tables = dup[6] * 256;
  const int32_t start = tables + 256;
  const auto size = static_cast<int32_t>(dup.size());
  const int32_t blocks = (size - start + 255) / 256;
  ASSERT_GT(blocks, 4);
  const int32_t n = blocks < 32 ? blocks : 32;
  EXPECT_EQ(zquci(&dup[static_cast<std::size_t>(tables)], 4), 3);
  EXPECT_EQ(zquci(&dup[static_cast<std::size_t>(tables) + 4], 4), 25);
  EXPECT_EQ(dup[5], 1);
  int32_t end = start;
  for (int32_t j = 1; j < n; ++j) {
    SCOPED_TRACE(j);
    const std::size_t slot = static_cast<std::size_t>(tables + 8 * j);
    const int32_t span = zquci(&dup[slot + 6], 2);
    end += span;
    const int32_t target = blocks * j / n * 256 + start;
    EXPECT_GE(end, target);
    EXPECT_LT(end - 30, target);  // the entry that reached the target ends the span
    EXPECT_EQ(dup[static_cast<std::size_t>(end)], 120);
    EXPECT_EQ(dup[slot], 'w');
  }
  EXPECT_EQ(slice(dup, static_cast<std::size_t>(tables + 8 * n), 8), Bytes(8, 0xFF));

  ZQDCTH* h = open_new();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->value_a, 3);
  EXPECT_EQ(h->value_b, 25);
  ZQTERM t{};
  for (int i = 0; i < 300; i += 13) {
    SCOPED_TRACE(i);
    EXPECT_EQ(zqdctfnd(h, &t, word_of(i).c_str(), 32), 0);
    EXPECT_EQ(t.documents, 1);
  }
  EXPECT_EQ(zqdctcls(h), 0);
}

TEST_F(BlockIndex, CheckWordOfZone31) {
  struct Case {
    int32_t check_documents;
    int32_t a;
    int32_t b;
  };
  for (const Case& c : {Case{3, 3, 25}, Case{2, 0, 0}}) {
    SCOPED_TRACE(c.check_documents);
    build(c.check_documents);
    EXPECT_EQ(finish(), 0);
    const Bytes dup = zq::test::read_bytes(kDup);
    const std::size_t tables = dup[6] * 256u;
    EXPECT_EQ(zquci(&dup[tables], 4), c.a);
    EXPECT_EQ(zquci(&dup[tables + 4], 4), c.b);
  }
}

TEST_F(BlockIndex, MissingRestartLeavesTheIndexEmpty) {
  build(0);
  EXPECT_EQ(finish(), 0);
  Bytes dup = zq::test::read_bytes(kDup);
  const std::size_t tables = dup[6] * 256u;
  const std::size_t second = tables + 256 + zquci(&dup[tables + 8 + 6], 2);
  ASSERT_EQ(dup[second], 120);
  dup[second] = 0;  // the whole term as suffix still, but no restart
  zq::test::write_bytes(kDup, dup);
  ZQSTREAM* rup = zqfsopn(s_, kRup, "r");
  ASSERT_NE(rup, nullptr);
  EXPECT_EQ(zqidndx(s_, "ndx", kDup, log_, rup), 4);
  EXPECT_EQ(zqfclose(rup), 0);
  dup = zq::test::read_bytes(kDup);
  EXPECT_EQ(slice(dup, tables, 256), [] {
    Bytes empty(256, 0xFF);
    std::fill(empty.begin(), empty.begin() + 8, 0);
    return empty;
  }());
  EXPECT_NE(log().find("ndx: format error in file n.dup\r\nndx: term \""), std::string::npos);
  EXPECT_NE(log().find("X ndx\r\n"), std::string::npos);
}

}  // namespace

TEST_F(BlockIndex, StopEntryThatBeginsABlock) {
  start_small_blocks();
  int i = 0;
  // Words up to the first block's end, then a stop word as the next block's
  // first entry, behind the 3 bytes of counts of the term before.
  constexpr int32_t kCounts = 3;
  do {
    ASSERT_EQ(put(key(word_of(i++), 32), 1, 0), 0);
  } while (zq::source_position(build_.writer.dup) + kCounts < build_.writer.next_boundary);
  const int32_t stop_at = zq::source_position(build_.writer.dup) + kCounts;
  const std::string stop_word = word_of(i++);
  ASSERT_EQ(put(key(stop_word, 32), 0, 0), 3);
  for (int n = 0; n < 100; ++n) ASSERT_EQ(put(key(word_of(i++), 32), 1, 0), 0);
  EXPECT_EQ(finish(), 0) << log();
  const Bytes dup = zq::test::read_bytes(kDup);
  const std::size_t tables = dup[6] * 256u;
  EXPECT_EQ(dup[static_cast<std::size_t>(stop_at)], 120);
  EXPECT_EQ(static_cast<int32_t>(tables) + 256 + zquci(&dup[tables + 8 + 6], 2), stop_at);
  ZQDCTH* h = open_new();
  ASSERT_NE(h, nullptr);
  ZQTERM t{};
  EXPECT_EQ(zqdctfnd(h, &t, stop_word.c_str(), 32), 3);
  EXPECT_EQ(zqdctfnd(h, &t, word_of(i - 1).c_str(), 32), 0);
  EXPECT_EQ(zqdctcls(h), 0);
}

TEST_F(BlockIndex, SpanAbove65535Bytes) {
  // 31 entries over more than 31 x 256 blocks of 256 bytes: each span
  // covers more than 65535 bytes.
  start_small_blocks();
  char word[16];
  for (int i = 0; zq::source_position(build_.writer.dup) < 2048 + 32 * 257 * 256; ++i) {
    std::snprintf(word, sizeof word, "%07d", i);
    ASSERT_EQ(put(key(word, 32), 1, 0), 0);
  }
  EXPECT_EQ(finish(), 6);
  expect_error(ZQETOOBIG, zq::WHO_ZQIDNDX);
}

TEST_F(BlockIndex, RestartThatReachesTheNextTargetEndsItsSpan) {
  // Short terms up to the first block's end (the one at 248 crosses it), a
  // restart of 256 bytes from 257 to 513 that reaches the second target at
  // 512 by itself, then short terms again: the next restart at 513, then
  // entries that share a prefix.
  start_small_blocks();
  for (int i = 0; i < 60; ++i) {
    std::string word = word_of(i).substr(1);
    if (i == 31) word += std::string(245, 'a');
    ASSERT_EQ(put(key(word, 32), 1, 0), 0);
  }
  EXPECT_EQ(finish(), 0) << log();
  const Bytes dup = zq::test::read_bytes(kDup);
  const std::size_t tables = dup[6] * 256u;
  const std::size_t start = tables + 256;
  EXPECT_EQ(zquci(&dup[tables + 8 + 6], 2), 257);   // up to the restart
  EXPECT_EQ(zquci(&dup[tables + 16 + 6], 2), 256);  // the restart alone
  EXPECT_EQ(dup[start + 257], 120);
  EXPECT_EQ(dup[start + 513], 120);
  EXPECT_EQ(dup[start + 524], 3);
  ZQDCTH* h = open_new();
  ASSERT_NE(h, nullptr);
  ZQTERM t{};
  for (int i = 0; i < 60; i += 3) {
    SCOPED_TRACE(i);
    std::string word = word_of(i).substr(1);
    if (i == 31) word += std::string(245, 'a');
    EXPECT_EQ(zqdctfnd(h, &t, word.c_str(), 32), 0);
  }
  EXPECT_EQ(zqdctcls(h), 0);
}

namespace {

// One document of a term: its CID and its positions in increasing order (a
// position given twice counts once).
struct Document {
  int32_t cid;
  std::vector<int32_t> positions;
};

// A term of a written build: its word and zone, and its documents (none for
// a stop word).
struct Term {
  std::string word;
  int32_t zone;
  std::vector<Document> documents;
};

// The sort key of a term under the collection flags.
std::string sort_key(const Term& t, int32_t flags) {
  if ((flags & 0x40) == 0) return static_cast<char>(t.zone) + t.word;
  std::string k = t.word + '\x01';
  if ((flags & 0x80) != 0) {
    unsigned char code[2];
    (void)zquztc(t.zone, code);
    k.append(reinterpret_cast<const char*>(code), 2);
  } else {
    k += static_cast<char>(t.zone);
  }
  return k;
}

// The documents of the postings list at offset of ref, as the postings
// reader sees them; empty when the list is cut or malformed. ref ends in 8
// bytes of padding for the codes cut by its end.
std::vector<Document> postings_at(const Bytes& ref, std::size_t offset) {
  const std::size_t end = ref.size() - 8;
  std::vector<Document> documents;
  int32_t value = 0;
  auto next = [&](int32_t* out) {
    if (offset >= end) return false;
    const int32_t n = zquhsi(&ref[offset], out);
    if (n < 0) return false;
    offset += static_cast<std::size_t>(n);
    return true;
  };
  if (!next(&value)) return {};
  int32_t cid = value;
  for (;;) {
    if (!next(&value)) return {};
    Document d{cid, {value - 1}};
    while (next(&value)) d.positions.push_back(d.positions.back() + value);
    documents.push_back(d);
    if (offset >= end) return {};
    const unsigned char control = ref[offset++];
    if (control == zq::postings::kEnd) return documents;
    if (control != zq::postings::kNextDocument || !next(&value)) return {};
    cid += value;
  }
}

bool operator==(const Document& a, const Document& b) { return a.cid == b.cid && a.positions == b.positions; }

}  // namespace

// Builds of generated terms written and read back term by term.
class WrittenTerms : public PostingsWriter {
 protected:
  // Writes terms (sorted here) through zqidput with each position once, or
  // twice where asked; zqidclos and zqidndx.
  void write(std::vector<Term>* terms, int32_t flags, const char* ind, bool repeat_positions = false) {
    std::sort(terms->begin(), terms->end(),
              [flags](const Term& a, const Term& b) { return sort_key(a, flags) < sort_key(b, flags); });
    ZQCFG configuration{};
    if (ind != nullptr) {
      std::memcpy(configuration.bytes, "IND", 4);
      std::memcpy(configuration.bytes + 4, ind, std::strlen(ind) + 1);
    }
    start(flags, &configuration);
    for (const Term& t : *terms) {
      const std::string k = sort_key(t, flags);
      if (t.documents.empty()) {
        ASSERT_EQ(put(k, 0, 0), 3) << t.word;
        continue;
      }
      for (const Document& d : t.documents) {
        for (int32_t p : d.positions) {
          ASSERT_EQ(put(k, d.cid, p), 0) << t.word;
          if (repeat_positions) {
            ASSERT_EQ(put(k, d.cid, p), 0) << t.word;
          }
        }
      }
    }
    ASSERT_EQ(finish(), 0) << log();
  }

  // Finds every term in the new dictionary with its statistics and its
  // postings, and walks the dictionary from its start.
  void read_back(const std::vector<Term>& terms, int32_t flags) {
    Bytes ref = zq::test::read_bytes(kRup);
    ref.resize(ref.size() + 8, 0);
    ZQDCTH* h = open_new();
    ASSERT_NE(h, nullptr);
    ZQTERM t{};
    for (const Term& term : terms) {
      SCOPED_TRACE(term.word + " " + std::to_string(term.zone));
      if (term.documents.empty()) {
        ASSERT_EQ(zqdctfnd(h, &t, term.word.c_str(), term.zone), 3);
        continue;
      }
      ASSERT_EQ(zqdctfnd(h, &t, term.word.c_str(), term.zone), 0);
      ASSERT_EQ(t.zone, term.zone);
      const std::string k = sort_key(term, flags);
      const std::string written = (flags & 0x40) != 0 ? k.substr(0, term.word.size()) + k.substr(term.word.size() + 1) : k;
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(t.term), t.length), written);
      int32_t hits = 0;
      int32_t max_hits = 0;
      for (const Document& d : term.documents) {
        hits += static_cast<int32_t>(d.positions.size());
        max_hits = std::max(max_hits, static_cast<int32_t>(d.positions.size()));
      }
      EXPECT_EQ(t.documents, static_cast<int32_t>(term.documents.size()));
      EXPECT_EQ(t.hits, hits);
      EXPECT_EQ(t.max_hits, max_hits);
      ASSERT_GE(t.postings, 0);
      EXPECT_TRUE(postings_at(ref, static_cast<std::size_t>(t.postings)) == term.documents);
    }
    EXPECT_EQ(zqdctcls(h), 0);
    h = open_new();
    ASSERT_NE(h, nullptr);
    ZQTERM walk{};
    std::size_t entries = 0;
    int32_t result = 0;
    while ((result = zqdctget(h, &walk)) > 0) ++entries;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(entries, terms.size());
    EXPECT_EQ(zqdctcls(h), 0);
  }
};

TEST_F(WrittenTerms, LongestTermsZonesAtTheirLimitsAndCodeEdges) {
  struct Mode {
    int32_t flags;
    std::size_t longest_word;  // the term of 252 bytes
    std::vector<int32_t> zones;
  };
  const Mode modes[] = {
      {0x40, 251, {1, 2, 253, 254}},
      {0xC0, 250, {2, 255, 256, 64009, 64010}},
      {0x00, 251, {1, 2, 253, 254}},
  };
  const std::vector<int32_t> edges = {1, 127, 128, 0x3FFF, 0x4000, 0x37FFFF, 0x380000, INT_MAX - 1, INT_MAX};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.flags);
    std::vector<Term> terms;
    for (int32_t zone : m.zones) {
      terms.push_back({std::string(m.longest_word, 'l'), zone, {{1, {0}}}});
      terms.push_back({std::string(m.longest_word - 1, 'l') + "m", zone, {{2, {5}}}});
      terms.push_back({"z", zone, {{INT_MAX, {INT_MAX - 1, INT_MAX}}}});
    }
    // CIDs, CID deltas, VCCs and position deltas at each code length's
    // edges.
    Term codes{"codes", m.zones[1], {}};
    int64_t cid = 0;
    for (std::size_t i = 0; i + 1 < edges.size() && cid + edges[i] < INT_MAX; ++i) {
      cid += edges[i];
      const int32_t first = edges[i] - 1;
      codes.documents.push_back({static_cast<int32_t>(cid), {first, first + edges[edges.size() - 2 - i]}});
      terms.push_back({"e" + std::to_string(i), m.zones[0], {{edges[i], {first}}}});
    }
    ASSERT_EQ(codes.documents.size(), 7u);
    terms.push_back(codes);
    write(&terms, m.flags, nullptr, true);
    read_back(terms, m.flags);
  }
}

TEST_F(PostingsWriter, ValuesBeyondTheLimitsAreRefused) {
  struct Case {
    const char* name;
    int32_t flags;
    std::string key;
    int32_t cid;
    int32_t position;
    int32_t result;
    const char* message;  // or NULL: error 13
  };
  const Case cases[] = {
      {"a term of 253 bytes", kZones, key(std::string(252, 'l'), 5), 1, 0, 2, nullptr},
      {"a term of 253 bytes, two-byte zones", 0xC0, std::string(251, 'l') + "\x01\x02\x05", 1, 0, 2, nullptr},
      {"a term of 253 bytes, no zone suffix", 0, "\x05" + std::string(252, 'l'), 1, 0, 2, nullptr},
      {"a document at INT_MAX", kZones, key("b", 5), 1, INT_MAX, 2, nullptr},
      {"a further document at INT_MAX", kZones, key("a", 5), 4, INT_MAX, 2, nullptr},
      {"a position below 0", kZones, key("b", 5), 1, -1, 1, "P bld b\\Fx01\\Fx05 1 4 -1\r\nX bld\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.flags);
    ASSERT_EQ(put(c.flags == 0 ? "\x05" "a" : (c.flags & 0x80) != 0 ? "a\x01\x02\x05" : key("a", 5), 3, 4), 0);
    (void)zqecall(s_);
    EXPECT_EQ(put(c.key, c.cid, c.position), c.result);
    if (c.message != nullptr) {
      EXPECT_EQ(log(), c.message);
    } else {
      expect_error(ZQETOOBIG, zq::WHO_ZQIDPUT);
    }
    EXPECT_EQ(zqidcid(&build_, 9, INT_MAX), -1);
    expect_error(ZQETOOBIG, zq::WHO_ZQIDPUT);
    EXPECT_EQ(zqidcid(&build_, 9, -1), -1);
    EXPECT_EQ(zqidclos(&build_), 0);
    ASSERT_EQ(zqfclose(log_), 0);
    log_ = zqfsopn(s_, "log.txt", "w");
    build_.log = log_;
  }
}

TEST_F(WrittenTerms, ManyTermsOverManySpansAreAllFound) {
  // Words of a small alphabet, so that many share long prefixes, some long;
  // a stop word now and then; documents and positions with gaps at the code
  // lengths' edges. Zones 26 and 31 carry values A and B and stay out.
  struct Mode {
    int32_t flags;
    const char* ind;
    int32_t count;
    int32_t zone_limit;
  };
  const Mode modes[] = {
      {0x40, nullptr, 20000, 254},
      {0xC0, "b256x256", 6000, 64010},  // 31 index entries, spans of several blocks
      {0x00, "b512x1024", 6000, 254},
      {0x40, "b256x8192", 4000, 254},  // a span for each block
  };
  const std::string alphabet = "ab\x80\xFE";
  const std::vector<int32_t> gaps = {1, 1, 2, 127, 128, 0x3FFF, 0x4000, 0x37FFFF, 0x380000};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.flags);
    std::mt19937 random(static_cast<uint32_t>(m.flags + 7));
    auto below = [&random](int32_t n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
    const std::size_t longest = (m.flags & 0x80) != 0 ? 250 : 251;
    std::vector<Term> terms;
    std::set<std::string> keys;
    while (static_cast<int32_t>(terms.size()) < m.count) {
      Term t{"", 0, {}};
      const int32_t kind = below(10);
      const std::size_t length = kind < 7 ? 1 + below(8) : kind < 9 ? 9 + below(32) : 100 + below(152);
      for (std::size_t i = 0; i < std::min(length, longest); ++i) t.word += alphabet[static_cast<std::size_t>(below(4))];
      do {
        t.zone = below(8) == 0 ? (below(2) == 0 ? 1 + (m.flags & 0x80) / 0x80 : m.zone_limit) : 1 + below(m.zone_limit);
      } while (t.zone == 26 || t.zone == 31 || ((m.flags & 0x80) != 0 && t.zone < 2));
      const std::string k = sort_key(t, m.flags);
      if (!keys.insert(k).second) continue;
      // A word is a stop word in every zone or in none: a lookup of any
      // zone meets the stop entry of its word.
      if (std::hash<std::string>()(t.word) % 50 != 0) {
        int64_t cid = below(3) == 0 ? gaps[static_cast<std::size_t>(below(9))] : 1 + below(1000);
        for (int32_t d = 1 + below(4); d > 0 && cid < INT_MAX; --d) {
          Document doc{static_cast<int32_t>(cid), {}};
          int64_t position = below(2) == 0 ? gaps[static_cast<std::size_t>(below(9))] - 1 : below(100);
          for (int32_t n = 1 + below(4); n > 0 && position < INT_MAX; --n) {
            doc.positions.push_back(static_cast<int32_t>(position));
            position += gaps[static_cast<std::size_t>(below(9))];
          }
          t.documents.push_back(doc);
          cid += gaps[static_cast<std::size_t>(below(9))];
        }
      }
      terms.push_back(t);
    }
    write(&terms, m.flags, m.ind);
    const Bytes dup = zq::test::read_bytes(kDup);
    const std::size_t index_at = dup[6] * 256u;
    EXPECT_NE(zquci(&dup[index_at + 8 * 20], 4), -1) << "twenty spans at least";
    read_back(terms, m.flags);
    if (HasFailure()) break;
  }
}

TEST_F(PostingsWriter, DiskFullAtEachWriteInTurn) {
  // Each write of a whole build fails in turn, for a full disk and a file
  // grown too big: the step that meets it fails with that error and its
  // message, a failed start leaves no file, and a build whose every step
  // succeeded wrote the files of a build without faults.
  struct Fault {
    int errno_value;
    int32_t error;
    const char* message;  // of the writer's steps
  };
  using Write = zq::test::FailCall<&zq::platform::FileCalls::write>;
  open_old();
  ZQCFG configuration{};
  std::memcpy(configuration.bytes, "IND\0b256x1024", 14);
  Bytes dup_whole;
  Bytes rup_whole;
  for (const Fault& f : {Fault{ENOSPC, ZQENOSPC, "G bld\r\n"}, Fault{EFBIG, ZQEFBIG, "B bld n."}}) {
    SCOPED_TRACE(f.message);
    for (int n = 0;; ++n) {
      SCOPED_TRACE(n);
      (void)zqrfdel(s_, kDup);
      (void)zqrfdel(s_, kRup);
      (void)zqecall(s_);
      const char* failed = nullptr;  // the step that failed
      int32_t error = 0;             // its error
      auto failing = [&](const char* step) {
        failed = step;
        error = zqegerr(s_);
      };
      int calls = 0;
      {
        // Round 0 only counts the writes.
        auto fault = Write::nth(zq::platform::file_calls, n > 0 ? n : INT_MAX, f.errno_value);
        if (zqidnew(s_, &configuration, kDup, kZones, kRef, old_) != 0) {
          failing("new");
        } else if (zqidopen(&build_, kDup, kRup, kZones, kDct) != 0) {
          failing("open");
        } else {
          for (int i = 0; i < 300 && failed == nullptr; ++i) {
            if (put(key(word_of(i), 32), 1 + i % 5, i) != 0) failing("put");
          }
          if (zqidclos(&build_) != 0 && failed == nullptr) failing("close");
        }
        if (failed == nullptr) {
          ZQSTREAM* rup = zqfsopn(s_, kRup, "r");
          ASSERT_NE(rup, nullptr);
          if (zqidndx(s_, "ndx", kDup, log_, rup) != 0) failing("index");
          EXPECT_EQ(zqfclose(rup), 0);
        }
        calls = Write::calls;
      }
      if (n == 0) {
        ASSERT_EQ(failed, nullptr) << zqegerr(s_);
        dup_whole = zq::test::read_bytes(kDup);
        rup_whole = zq::test::read_bytes(kRup);
        continue;
      }
      if (calls < n) {
        // No write failed: the whole build ran.
        EXPECT_EQ(failed, nullptr);
        EXPECT_GT(n, 10);
        EXPECT_EQ(zq::test::read_bytes(kDup), dup_whole);
        EXPECT_EQ(zq::test::read_bytes(kRup), rup_whole);
        break;
      }
      ASSERT_NE(failed, nullptr) << "a failed write went unnoticed";
      const std::string step = failed;
      SCOPED_TRACE(step);
      EXPECT_EQ(error, f.error);
      const std::string text = log();
      if (step == "new" || step == "open") {
        EXPECT_FALSE(exists(s_, kDup));
        EXPECT_FALSE(exists(s_, kRup));
      } else if (step == "index") {
        EXPECT_NE(text.find("W ndx n.dup\r\n"), std::string::npos) << text;
      } else {
        EXPECT_NE(text.find(f.message), std::string::npos) << text;
      }
      ASSERT_EQ(zqfclose(log_), 0);
      log_ = zqfsopn(s_, "log.txt", "w");
      build_.log = log_;
    }
  }
}

TEST_F(PostingsWriter, CopiesFromOldPostingsCutShort) {
  struct Case {
    const char* name;
    bool rest_of_term;  // zqidcdoc, else zqidcpos
    Bytes old;
  };
  const Case cases[] = {
      {"positions without their end", false, {0x05, 0x81, 0x02}},
      {"a position cut", false, {0x05, 0xC1, 0x02}},
      {"a term without its end", true, {0x05, 0xFD, 0x01, 0x01}},
      {"a CID delta cut", true, {0x05, 0xFD, 0xC0, 0x01}},
      {"after a further document", true, {0x05, 0xFD}},
      {"a value of five bytes cut", true, {0x05, 0xFF, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zq::test::write_bytes("cut.ref", c.old);
    ZQSTREAM* old = zqfsopn(s_, "cut.ref", "r");
    ASSERT_NE(old, nullptr);
    start();
    ASSERT_EQ(put(key("apple", 5), 1, 3), 0);
    (void)zqesall(s_, ZQENOENT, 0, zq::WHO_ZQIDOPEN);  // an error of before
    const int32_t first = ZQFGETC(old);
    EXPECT_EQ(c.rest_of_term ? zqidcdoc(&build_, first, old) : zqidcpos(&build_, first, old), -1);
    expect_error(ZQEEOF, zq::WHO_ZQIDPUT);
    EXPECT_EQ(zqfclose(old), 0);
    EXPECT_EQ(zqidclos(&build_), 0);
  }

  // A read that fails keeps its own error.
  zq::test::write_bytes("cut.ref", Bytes(2000, 0x01));
  ZQSTREAM* old = zqfsopn(s_, "cut.ref", "r");
  ASSERT_NE(old, nullptr);
  start();
  ASSERT_EQ(put(key("apple", 5), 1, 3), 0);
  {
    auto fault = zq::test::FailCall<&zq::platform::FileCalls::read>::nth(zq::platform::file_calls, 1, EIO);
    EXPECT_EQ(zqidcpos(&build_, ZQFGETC(old), old), -1);
  }
  EXPECT_EQ(zqegerr(s_), ZQEREAD);
  EXPECT_EQ(zqfclose(old), 0);
  EXPECT_EQ(zqidclos(&build_), 0);
}
