// sequential_driver_test.cc: the sequential catalog driver through zqcvsw on
// hand-made files: doubled 0xFF bytes, also where a run of blocks cuts a
// pair, the block cache, status reads, stepping, the refused write-type
// slots, the header record, the blocks allowed per record, and tell and
// seek on a read stream within a run, across runs and to another record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/catalog/volume.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kSeed = "c.dat";
constexpr const char* kIndexSeed = "c.cix";
constexpr const char* kData = "s.stc";
constexpr int32_t kBlock = 128;

const ZQCDRV& sequential = zqcvsw[1];

// One record of a hand-made file: its body as the driver hands it out (the
// file holds every 0xFF twice), the blocks it takes at least, its status byte
// and its distance byte (0: the blocks of the record before it).
struct Record {
  Bytes body;
  int32_t blocks = 1;
  unsigned char status = 0;
  int32_t distance = 0;
};

// A text field: id, text, NUL.
Bytes field(unsigned char id, const std::string& value) {
  Bytes out(value.size() + 2, 0);
  out[0] = id;
  std::memcpy(out.data() + 1, value.data(), value.size());
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class SequentialDriver : public zq::test::FreshSessionTest {
 protected:
  void TearDown() override {
    for (ZQSTREAM* stream : owned_) zqfbfr(stream);
    if (v_.session != nullptr && v_.data_fd >= 0) {
      EXPECT_EQ(zqcvclse(&v_, &d_), 0) << zqegerr(s_);
    }
    FreshSessionTest::TearDown();
  }

  // Writes the records block by block after the header of a fresh default
  // volume made sequential (max_blocks per record, the highest record
  // number the last record's first block, or highest when given), and
  // opens it. The numbers of the records, in order.
  std::vector<int32_t> make(const std::vector<Record>& records, int32_t max_blocks = 16, int32_t highest = 0) {
    Bytes file = zq::test::read_bytes(kSeed);
    if (file.empty()) {
      ZQBPARM parameters{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
      EXPECT_EQ(zqcvcrt(s_, kSeed, kIndexSeed, &parameters, 0), 0) << zqegerr(s_);
      file = zq::test::read_bytes(kSeed);
    }
    file.resize(256);
    std::vector<int32_t> numbers;
    int32_t block = 1;
    int32_t previous = 0;
    for (const Record& r : records) {
      Bytes raw{0xFF, 0x00, static_cast<unsigned char>(r.distance != 0 ? r.distance : block - previous),
                r.status};
      for (unsigned char c : r.body) {
        raw.push_back(c);
        if (c == 0xFF) raw.push_back(0xFF);
      }
      const auto blocks = static_cast<int32_t>(
          std::max<std::size_t>(static_cast<std::size_t>(r.blocks), (raw.size() + kBlock - 1) / kBlock));
      raw.resize(static_cast<std::size_t>(blocks) * kBlock, 0);
      file.insert(file.end(), raw.begin(), raw.end());
      numbers.push_back(block);
      previous = block;
      block += blocks;
    }
    file[1] = 0xEF;
    file[10] = static_cast<unsigned char>(max_blocks >> 8);
    file[11] = static_cast<unsigned char>(max_blocks);
    const int32_t count = highest != 0 ? highest : previous;
    for (int i = 0; i < 4; ++i) file[16 + i] = static_cast<unsigned char>(count >> (24 - 8 * i));
    zq::test::write_bytes(kData, file);
    EXPECT_EQ(zqcvopen(s_, kData, nullptr, &v_, &d_, ZQRFREAD), 0) << zqegerr(s_);
    return numbers;
  }

  // Closes the volume, writes file as its data file and opens it again.
  bool reopen_with(const Bytes& file) {
    EXPECT_EQ(zqcvclse(&v_, &d_), 0);
    zq::test::write_bytes(kData, file);
    const int32_t opened = zqcvopen(s_, kData, nullptr, &v_, &d_, ZQRFREAD);
    EXPECT_EQ(opened, 0) << zqegerr(s_);
    return opened == 0;
  }

  ZQSTREAM* open_record(int32_t record, int32_t flags = 3) {
    ZQCPOS position{record, 0};
    ZQSTREAM* stream = sequential.rd(&v_, &d_, nullptr, &position, nullptr, 0, flags, 0);
    if (stream != nullptr) owned_.push_back(stream);
    return stream;
  }

  // The rest of the current value.
  std::string value_of(ZQSTREAM* stream) {
    std::string value;
    for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) value.push_back(static_cast<char>(c));
    return value;
  }

  // Every field of a record as id=value; the error that ended it (22 at the
  // record's end) in end.
  std::vector<std::string> read(int32_t record, int32_t* end) {
    std::vector<std::string> out;
    ZQSTREAM* stream = open_record(record);
    if (stream == nullptr) {
      *end = zqegerr(s_);
      return out;
    }
    uint16_t id = 0;
    while (zqcdgnxt(stream, &id, nullptr, nullptr, 0) == 0) out.push_back(std::to_string(id) + "=" + value_of(stream));
    *end = zqegerr(s_);
    EXPECT_EQ(zqfclose(stream), 0);
    return out;
  }

  int32_t step(int32_t* record, int32_t how) {
    ZQCPOS position{*record, 0};
    const int32_t result = sequential.step(&v_, &d_, &position, how);
    *record = position.record;
    return result;
  }

  ZQCVOL v_{};
  ZQCDESC d_{};
  std::vector<ZQSTREAM*> owned_;
};

// ---- bodies ----

TEST_F(SequentialDriver, DoubledFfReadsAsOne) {
  make({{joined({field(41, "t"), field(40, "a\xFF" "b")})}});
  const Bytes file = zq::test::read_bytes(kData);
  const Bytes stored{0x61, 0xFF, 0xFF, 0x62};
  EXPECT_NE(std::search(file.begin() + 256, file.end(), stored.begin(), stored.end()), file.end());
  int32_t end = 0;
  EXPECT_EQ(read(1, &end), (std::vector<std::string>{"41=t", "40=a\xFF" "b"}));
  EXPECT_EQ(end, ZQEEOF);
}

// A run is 8 blocks (1024 bytes): a pair of 0xFF may end it, be cut by its
// end, or begin the next run.
TEST_F(SequentialDriver, DoubledFfAcrossTheEndOfARun) {
  for (const int32_t pair_at : {1020, 1021, 1022, 1023, 1024}) {
    SCOPED_TRACE(pair_at);
    // Record bytes 0-3, id 40 at 4, its text from 5; the pair at pair_at.
    std::string value(static_cast<std::size_t>(pair_at - 5), 'x');
    value += "\xFF\xFF\xFFyz";
    value += std::string(300, 'w');
    make({{field(40, value)}, {field(41, "next")}});
    int32_t end = 0;
    EXPECT_EQ(read(1, &end), (std::vector<std::string>{"40=" + value}));
    EXPECT_EQ(end, ZQEEOF);
    EXPECT_EQ(zqcvclse(&v_, &d_), 0);
  }
}

// A whole pair of 0xFF that begins a run, after a run that ended with a
// whole pair or none, is one 0xFF like any other, also when a 0 follows it
// (a text that ends with 0xFF); a seek into such a run decodes it the same.
TEST_F(SequentialDriver, APairThatBeginsARunIsOneFf) {
  for (const std::string& tail : {std::string("\xFF"), std::string("\xFF\xFF"), std::string("\xFF\xFF\xFF")}) {
    SCOPED_TRACE(tail.size());
    // The text from byte 5; its last pair of 0xFF from byte 1024.
    const std::string value = std::string(static_cast<std::size_t>(1024 - 5) - 2 * (tail.size() - 1), 'x') + tail;
    make({{joined({field(40, value), field(41, "after")})}, {field(41, "next")}});
    int32_t end = 0;
    EXPECT_EQ(read(1, &end), (std::vector<std::string>{"40=" + value, "41=after"}));
    EXPECT_EQ(end, ZQEEOF);
    ZQSTREAM* stream = open_record(1);
    ASSERT_NE(stream, nullptr);
    uint16_t id = 0;
    ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
    ZQSPOS early[9];
    ASSERT_EQ(zqftell(stream, early), 0);
    EXPECT_EQ(value_of(stream), value);
    ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
    ZQSPOS late[9];  // the second run
    ASSERT_EQ(zqftell(stream, late), 0);
    EXPECT_EQ(late[1], 9u);
    ASSERT_EQ(zqfseek(stream, early), 0) << zqegerr(s_);
    EXPECT_EQ(value_of(stream), value);
    ASSERT_EQ(zqfseek(stream, late), 0) << zqegerr(s_);
    EXPECT_EQ(value_of(stream), "after");
    EXPECT_EQ(zqfclose(stream), 0);
    EXPECT_EQ(zqcvclse(&v_, &d_), 0);
  }
}

// A record ends where the next one starts: its body has no id 0 of its own
// when it fills its last block, and reads to the next record's start.
TEST_F(SequentialDriver, ARecordEndsAtTheNextRecordsStart) {
  Bytes body = field(40, std::string(kBlock - 4 - 2, 'q'));
  ASSERT_EQ(body.size() + 4, static_cast<std::size_t>(kBlock));
  const auto numbers = make({{body}, {field(41, "two")}});
  int32_t end = 0;
  EXPECT_EQ(read(numbers[0], &end), (std::vector<std::string>{"40=" + std::string(kBlock - 6, 'q')}));
  EXPECT_EQ(end, ZQEEOF);
  EXPECT_EQ(read(numbers[1], &end), (std::vector<std::string>{"41=two"}));
}

// The last record ends at the end of the file: a body that fills its last
// block reads to there, also when that block ends a run of 8.
TEST_F(SequentialDriver, TheLastRecordEndsAtTheEndOfTheFile) {
  for (const int32_t blocks : {1, 8, 9}) {
    SCOPED_TRACE(blocks);
    const std::string text(static_cast<std::size_t>(blocks * kBlock - 4 - 2), 'q');
    make({{field(41, "one")}, {field(40, text)}});
    int32_t end = 0;
    EXPECT_EQ(read(2, &end), (std::vector<std::string>{"40=" + text}));
    EXPECT_EQ(end, ZQEEOF);
    // A value that the end of the file cuts (its NUL overwritten) is damage.
    Bytes file = zq::test::read_bytes(kData);
    file.back() = 'q';
    ASSERT_TRUE(reopen_with(file));
    (void)read(2, &end);
    EXPECT_EQ(end, ZQEBADCAT);
    EXPECT_EQ(zqegwho(s_), zq::WHO_CD_VALUE_CUT);
    EXPECT_EQ(zqcvclse(&v_, &d_), 0);
  }
}

// ---- status and stepping ----

TEST_F(SequentialDriver, StatusReadsTheFirstBlockOfARecord) {
  make({{field(40, "a"), 3, 0x85}, {field(40, "b")}});
  ZQCPOS position{1, 0};
  ASSERT_EQ(sequential.sget(&v_, &d_, &position, 0), 0);
  EXPECT_EQ(position.status, 0x05);
  for (const int32_t record : {2, 3, 0, 5}) {  // inside record 1, before the first, beyond the highest
    SCOPED_TRACE(record);
    position = ZQCPOS{record, 0};
    EXPECT_EQ(sequential.sget(&v_, &d_, &position, 0), -1);
    expect_error(ZQEEOF, zq::WHO_ZQCSSGET);
    EXPECT_EQ(open_record(record), nullptr);
    EXPECT_EQ(zqegerr(s_), ZQEEOF);
  }
}

TEST_F(SequentialDriver, TheCacheHoldsEightBlocksReadForwardOrBackward) {
  std::vector<Record> records(20, Record{field(40, "r")});
  make(records);
  struct Case {
    int32_t record;
    int32_t how;
    int32_t first;
    int32_t held;
  };
  for (const Case c : {Case{3, 0, 3, 8}, Case{12, ZQCSPREV, 5, 8}, Case{4, ZQCSPREV, 1, 8},
                       Case{16, 0, 16, 5}, Case{14, ZQCSPREV, 7, 8}}) {
    SCOPED_TRACE(c.record);
    ZQCPOS position{c.record, 0};
    ASSERT_EQ(sequential.sget(&v_, &d_, &position, c.how), 0) << zqegerr(s_);
    EXPECT_EQ(v_.page, c.first);
    EXPECT_EQ(v_.valid_entries, c.held);
  }
}

// Records at blocks 1 (three blocks), 4 and 5.
TEST_F(SequentialDriver, Steps) {
  ASSERT_EQ(make({{field(40, "a"), 3}, {field(40, "b")}, {field(40, "c")}}), (std::vector<int32_t>{1, 4, 5}));
  struct Case {
    int32_t from;
    int32_t how;
    int32_t to;
    int32_t result;
  };
  for (const Case c : {Case{0, ZQCSNEXT, 1, 0}, Case{1, ZQCSNEXT, 4, 0}, Case{2, ZQCSNEXT, 4, 0},
                       Case{4, ZQCSNEXT, 5, 0}, Case{5, ZQCSNEXT, 6, 1}, Case{4, ZQCSPREV, 1, 0},
                       Case{5, ZQCSPREV, 4, 0}, Case{2, ZQCSPREV, 1, 0}, Case{1, ZQCSPREV, 0, 1},
                       Case{9, ZQCSPREV, 5, 0}, Case{3, ZQCSFIRST, 1, 0}, Case{1, ZQCSLAST, 5, 0},
                       Case{4, 7, 4, 0}}) {
    SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.how));
    int32_t record = c.from;
    EXPECT_EQ(step(&record, c.how), c.result);
    EXPECT_EQ(record, c.to);
  }
  // Forward over every record and back again.
  std::vector<int32_t> forward;
  for (int32_t r = 0; step(&r, ZQCSNEXT) == 0;) forward.push_back(r);
  EXPECT_EQ(forward, (std::vector<int32_t>{1, 4, 5}));
  std::vector<int32_t> backward;
  for (int32_t r = 6; step(&r, ZQCSPREV) == 0;) backward.push_back(r);
  EXPECT_EQ(backward, (std::vector<int32_t>{5, 4, 1}));
}

// A record number the header grew to since the open is seen by the next
// step; a block that cannot be read ends a step where it stands.
TEST_F(SequentialDriver, StepsReadTheHighestRecordNumberAgain) {
  make({{field(40, "a")}, {field(40, "b")}});
  int32_t record = 2;
  EXPECT_EQ(step(&record, ZQCSNEXT), 1);
  // The header says 4, the file ends after block 2.
  Bytes file = zq::test::read_bytes(kData);
  file[19] = 4;
  zq::test::write_bytes(kData, file);
  record = 2;
  EXPECT_EQ(step(&record, ZQCSNEXT), 0);
  EXPECT_EQ(record, 3);
  EXPECT_EQ(zqegerr(s_), 0);
  ZQCPOS position{3, 0};
  EXPECT_EQ(sequential.sget(&v_, &d_, &position, 0), -1);
  expect_error(ZQEEOF, zq::WHO_ZQCSSGET);
  record = 1;
  EXPECT_EQ(step(&record, ZQCSLAST), 0);
  EXPECT_EQ(record, 4);
}

// A damaged distance byte (0, or one that leads to a block after the start
// of the step) or a highest record number inside a record never holds a
// walk backward where it stands: each step goes before the block it began
// at, and the walk ends.
TEST_F(SequentialDriver, AWalkBackwardOverDamageEnds) {
  struct Case {
    const char* what;
    int32_t block;  // the block whose distance byte is patched, 0 none
    unsigned char distance;
    int32_t highest;
    std::vector<int32_t> walk;
  };
  for (const Case& c : {Case{"distance 0", 4, 0, 0, {3, 2, 1}},
                        Case{"distance into a record", 4, 1, 0, {3, 2, 1}},
                        Case{"highest inside a record", 0, 0, 3, {2, 1}}}) {
    SCOPED_TRACE(c.what);
    make({{field(40, "a"), 3}, {field(40, "b")}}, 16, c.highest);
    if (c.block != 0) {
      Bytes file = zq::test::read_bytes(kData);
      file[static_cast<std::size_t>(256 + (c.block - 1) * kBlock + 2)] = c.distance;
      ASSERT_TRUE(reopen_with(file));
    }
    int32_t r = 0;
    ASSERT_EQ(step(&r, ZQCSLAST), 0);
    std::vector<int32_t> walk;
    for (int32_t steps = 0; steps < 16 && step(&r, ZQCSPREV) == 0; ++steps) walk.push_back(r);
    EXPECT_EQ(walk, c.walk);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(zqcvclse(&v_, &d_), 0);
  }
}

// ---- refusals ----

TEST_F(SequentialDriver, WriteTypeSlotsAndTheHeaderRecordAreRefused) {
  make({{field(40, "a")}});
  ZQCPOS position{1, 0};
  EXPECT_EQ(sequential.wr(&v_, &d_, nullptr, &position, "k", 1, 0), nullptr);
  expect_error(ZQENOTSUP, zq::WHO_CD_SEQUENTIAL_WRITE);
  EXPECT_EQ(sequential.del(&v_, &d_, 1, 3), -1);
  expect_error(ZQENOTSUP, zq::WHO_CD_SEQUENTIAL);
  EXPECT_EQ(sequential.find(&v_, &d_, "k", &position, 0), -1);
  expect_error(ZQENOTSUP, zq::WHO_CD_SEQUENTIAL);
  EXPECT_EQ(sequential.sput(&v_, &d_, &position), -1);
  expect_error(ZQENOTSUP, zq::WHO_CD_SEQUENTIAL);
  EXPECT_EQ(sequential.flsh(&v_, 1), 0);
  EXPECT_EQ(open_record(1, ZQCRHEADER | 3), nullptr);
  expect_error(ZQENODTD, zq::WHO_ZQCSRD);
  ZQSTREAM* stream = open_record(1);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(sequential.pnxt(stream, 40, 0), -1);
  expect_error(ZQENOTSUP, zq::WHO_CD_SEQUENTIAL);
  // A reuse stream still open is closed and refused.
  EXPECT_EQ(sequential.rd(&v_, &d_, stream, &position, nullptr, 0, 3, 0), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQCSRD);
  EXPECT_EQ(stream->flags & ZQSFOPEN, 0);
  ZQSTREAM* again = sequential.rd(&v_, &d_, stream, &position, nullptr, 0, 3, 0);
  EXPECT_EQ(again, stream);  // reused
}

// Blocks allowed per record: counted over the first run and over later
// ones.
TEST_F(SequentialDriver, ARecordLongerThanItsBlocksAllowedIsDamage) {
  struct Case {
    int32_t blocks;
    int32_t allowed;
    int32_t error;  // of the open; 0: of the read to the end
  };
  for (const Case c : {Case{3, 2, ZQEBADCAT}, Case{2, 2, 0}, Case{10, 9, -1}, Case{10, 10, 0}}) {
    SCOPED_TRACE(std::to_string(c.blocks) + " " + std::to_string(c.allowed));
    make({{field(40, std::string(static_cast<std::size_t>(c.blocks * kBlock - 10), 'v'))}, {field(41, "n")}},
         c.allowed);
    ZQSTREAM* stream = open_record(1);
    if (c.error > 0) {
      EXPECT_EQ(stream, nullptr);
      expect_error(c.error, zq::WHO_CS_RUN);
    } else {
      ASSERT_NE(stream, nullptr) << zqegerr(s_);
      uint16_t id = 0;
      ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
      const std::string value = value_of(stream);
      if (c.error == 0) {
        EXPECT_EQ(value.size(), static_cast<std::size_t>(c.blocks * kBlock - 10));
        EXPECT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), -1);
        expect_error(ZQEEOF, zq::WHO_ZQCDGNXT);
      } else {
        EXPECT_LT(value.size(), static_cast<std::size_t>(c.blocks * kBlock - 10));
        expect_error(ZQEBADCAT, zq::WHO_CS_RUN);
      }
      EXPECT_EQ(zqfclose(stream), 0);
    }
    EXPECT_EQ(zqcvclse(&v_, &d_), 0);
  }
}

// A run that cannot be read is damage (28); a block of a status read or a
// step that cannot be read fails the status read, and ends the step where
// it stands.
TEST_F(SequentialDriver, UnreadableBlocks) {
  make({{field(40, std::string(1200, 'u'))}, {field(40, "b")}, {field(40, "c")}});
  using ReadFault = zq::test::FailCall<&zq::platform::FileCalls::read>;
  ZQSTREAM* stream = open_record(1);
  ASSERT_NE(stream, nullptr);
  uint16_t id = 0;
  ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
  {
    auto guard = ReadFault::nth(zq::platform::file_calls, 1, EIO);
    EXPECT_EQ(value_of(stream).size(), 1024u - 5);
    expect_error(ZQEBADCAT, zq::WHO_CS_RUN);
  }
  EXPECT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), -1);  // the stream stays failed
  expect_error(ZQEBADCAT, zq::WHO_CS_RUN);
  EXPECT_EQ(zqfclose(stream), 0);

  int32_t record = 10;
  {
    auto guard = ReadFault::from(zq::platform::file_calls, 1, EIO);
    ZQCPOS position{11, 0};
    EXPECT_EQ(sequential.sget(&v_, &d_, &position, 0), -1);
    EXPECT_NE(zqegerr(s_), 0);
    EXPECT_NE(zqegerr(s_), ZQEEOF);
    EXPECT_EQ(step(&record, ZQCSNEXT), 0);
    EXPECT_EQ(record, 10);
    EXPECT_EQ(zqegerr(s_), 0);
    EXPECT_EQ(open_record(11), nullptr);
    expect_error(ZQEEOF, zq::WHO_ZQCSRD);
  }
  EXPECT_EQ(step(&record, ZQCSNEXT), 0);
  EXPECT_EQ(record, 11);
}

// ---- tell and seek ----

TEST_F(SequentialDriver, TellAndSeek) {
  std::string value;
  for (int i = 0; i < 2000; ++i) value.push_back(i % 97 == 0 ? '\xFF' : static_cast<char>('a' + i % 26));
  make({{joined({field(40, value), field(41, "tail")})}, {field(40, "other")}}, 32);
  ZQSTREAM* stream = open_record(1);
  ASSERT_NE(stream, nullptr);
  uint16_t id = 0;
  ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
  for (int i = 0; i < 10; ++i) ASSERT_GE(ZQFGETC(stream), 0);
  ZQSPOS early[9];
  ASSERT_EQ(zqftell(stream, early), 0);
  for (int i = 10; i < 200; ++i) ASSERT_EQ(ZQFGETC(stream), static_cast<unsigned char>(value[static_cast<std::size_t>(i)]));
  ZQSPOS block[9];  // another block of the same run
  ASSERT_EQ(zqftell(stream, block), 0);
  for (int i = 200; i < 1500; ++i) ASSERT_EQ(ZQFGETC(stream), static_cast<unsigned char>(value[static_cast<std::size_t>(i)]));
  ZQSPOS late[9];  // the second run
  ASSERT_EQ(zqftell(stream, late), 0);
  EXPECT_EQ(early[1], block[1]);
  EXPECT_NE(early[1], late[1]);

  // Back to an earlier run: the record is read again from its first block.
  ASSERT_EQ(zqfseek(stream, early), 0) << zqegerr(s_);
  EXPECT_EQ(value_of(stream), value.substr(10));
  ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
  EXPECT_EQ(id, 41);
  ASSERT_EQ(zqfseek(stream, late), 0) << zqegerr(s_);
  EXPECT_EQ(value_of(stream), value.substr(1500));
  ASSERT_EQ(zqfseek(stream, block), 0);
  EXPECT_EQ(value_of(stream), value.substr(200));
  // Within the run held.
  ZQSPOS here[9];
  ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
  ASSERT_EQ(zqftell(stream, here), 0);
  EXPECT_EQ(ZQFGETC(stream), 't');
  EXPECT_EQ(ZQFGETC(stream), 'a');
  ASSERT_EQ(zqfseek(stream, here), 0);
  EXPECT_EQ(value_of(stream), "tail");
  // Another record's position.
  here[0] = 2;
  EXPECT_EQ(zqfseek(stream, here), -1);
  expect_error(ZQEARG, zq::WHO_CD_SEEK);
  EXPECT_EQ(zqfclose(stream), 0);
}

// The runs of a record read again follow the cache as it stands: a saved
// run that begins inside one of them is loaded from its own block, and a
// pair of 0xFF that the block cuts is still one 0xFF.
TEST_F(SequentialDriver, SeekToARunThatTheCacheNowCutsElsewhere) {
  std::string value;
  // The text from record byte 5; its 0xFF at 767, the pair cut by block 9.
  for (int i = 0; i < 1400; ++i) value.push_back(i == 762 ? '\xFF' : static_cast<char>('a' + i % 23));
  const auto numbers = make({{field(40, "one"), 2}, {field(40, value)}, {field(41, "end")}});
  ASSERT_EQ(numbers, (std::vector<int32_t>{1, 3, 14}));
  ZQCPOS position{1, 0};
  ASSERT_EQ(sequential.sget(&v_, &d_, &position, 0), 0);  // the cache holds blocks 1-8
  ZQSTREAM* stream = open_record(3);  // its first run: blocks 3-8
  ASSERT_NE(stream, nullptr);
  uint16_t id = 0;
  ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
  ZQSPOS early[9];
  ASSERT_EQ(zqftell(stream, early), 0);
  for (int i = 0; i < 1000; ++i) ASSERT_GE(ZQFGETC(stream), 0);
  ZQSPOS late[9];
  ASSERT_EQ(zqftell(stream, late), 0);
  EXPECT_EQ(late[1], 9u);
  ASSERT_EQ(zqfseek(stream, early), 0);
  EXPECT_EQ(ZQFGETC(stream), 'a');
  position = ZQCPOS{14, 0};
  ASSERT_EQ(sequential.sget(&v_, &d_, &position, 0), 0);
  position = ZQCPOS{3, 0};
  ASSERT_EQ(sequential.sget(&v_, &d_, &position, 0), 0);  // now blocks 3-10
  ASSERT_EQ(zqfseek(stream, late), 0) << zqegerr(s_);
  EXPECT_EQ(value_of(stream), value.substr(1000));
  ZQSPOS after[9];
  ASSERT_EQ(zqftell(stream, after), 0);
  EXPECT_EQ(after[8], late[8]);  // the blocks still allowed
  EXPECT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), -1);
  expect_error(ZQEEOF, zq::WHO_ZQCDGNXT);
}

}  // namespace
