// volume_test.cc: catalog volume files: the bytes of a new volume, creation
// refusals and failures, every attribute code, opens of damaged headers, the
// key hash, the exclusive hold within the process and against a child
// process, the catalog lock, the free list and the deletion of files.
#include "bpi/catalog/volume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/raw_files.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::read_bytes;
using zq::test::write_bytes;
using Bytes = std::vector<unsigned char>;

constexpr const char* kData = "c.dat";
constexpr const char* kIndex = "c.cix";
constexpr int32_t kReadWrite = ZQRFREAD | ZQRFWRITE;
constexpr int32_t kShared = ZQRFREAD | ZQRFWRITE | ZQRFSHARED;

bool exists(const char* path) {
  struct stat status;
  return ::stat(path, &status) == 0;
}

ZQBPARM all_defaults() { return ZQBPARM{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}; }

// The header of a new volume with the default parameters and a node size,
// laid out here apart from the engine.
Bytes new_header(uint16_t node_size) {
  Bytes h(256, 0xFF);
  const Bytes fields = {0xCF, 0xCF, 6,    0x51, 0x01, 0x00, 0x00, 0x04, 0x00, 0x80, 0x00, 0x10,  // 0-11
                        0,    0,    0,    0,    0,    0,    0,    0,                             // 12-19
                        0x01, 0x00, 0x10, 0x00, 0x00, 0x80,                                      // 20-25
                        0,    0,    0,    0,    0x00, 61,   0x00, 253};                          // 26-33
  const Bytes charset = {0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF,
                         0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  std::copy(fields.begin(), fields.end(), h.begin());
  std::copy(charset.begin(), charset.end(), h.begin() + 34);
  h[66] = static_cast<unsigned char>(node_size >> 8);
  h[67] = static_cast<unsigned char>(node_size);
  std::fill(h.begin() + 68, h.begin() + 80, 0);
  h[80] = 0;
  h[81] = 1;
  return h;
}

void patch(const char* path, std::size_t at, const Bytes& bytes) {
  Bytes file = read_bytes(path);
  if (file.size() < at + bytes.size()) file.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  write_bytes(path, file);
}

class Volume : public zq::test::FreshSessionTest {
 protected:
  void TearDown() override {
    for (ZQCVOL* v : {&v_, &other_}) {
      if (v->session != nullptr && (v->data_fd >= 0 || v->index_fd >= 0)) {
        EXPECT_EQ(zqcvclse(v, v == &v_ ? &d_ : &other_d_), 0);
      }
    }
    FreshSessionTest::TearDown();
  }

  void create(const ZQBPARM* parameters = nullptr, int32_t node_size = 0) {
    ASSERT_EQ(zqcvcrt(s_, kData, kIndex, parameters, node_size), 0) << zqegerr(s_);
  }
  int32_t open(int32_t flags) { return zqcvopen(s_, kData, kIndex, &v_, &d_, flags); }

  int32_t stat32(int32_t code) {
    int32_t value = -7;
    EXPECT_EQ(zqcvstat(&v_, &d_, code, &value), 0) << code << " error " << zqegerr(s_);
    return value;
  }
  int32_t set32(int32_t code, int32_t value) { return zqcvset(&v_, &d_, code, &value); }

  unsigned char marker() { return read_bytes(kData).at(254); }

  // Whether a descriptor from 3 up is still open in the session.
  bool descriptors_open() {
    for (int32_t fd = zq::kFirstFileDescriptor; fd < s_->descriptor_count; ++fd) {
      if (s_->descriptors[fd].handle >= 0) return true;
    }
    return false;
  }

  ZQCVOL v_{};
  ZQCDESC d_{};
  ZQCVOL other_{};
  ZQCDESC other_d_{};
};

// ---- creation ----

TEST_F(Volume, NewVolumeIsTheHeaderAndEntryZero) {
  create(nullptr, 0x0200);
  EXPECT_EQ(read_bytes(kData), new_header(0x0200));
  EXPECT_EQ(read_bytes(kIndex), (Bytes{0xDF, 0xDF, 0, 0}));

  ASSERT_EQ(open(kShared), 0);
  EXPECT_EQ(stat32(1), 0);
  EXPECT_EQ(d_.block_size, 128);
  EXPECT_EQ(d_.max_blocks, 16);
  EXPECT_EQ(d_.value_capacity, (128 - 4) * 16);
  EXPECT_EQ(d_.node_size, 0x0200);
  EXPECT_EQ(d_.kind, 0);
  EXPECT_EQ(v_.width, 2);
  EXPECT_EQ(v_.hash_bits, 9);
  EXPECT_EQ(v_.entries_per_page, 256);
}

TEST_F(Volume, EntrySizeSetsTheIndexEntryAndLayout) {
  struct Case {
    int32_t entry_size;
    const char* data;
    const char* index;
  };
  for (const Case& c : {Case{6, "e6.dat", "e6.cix"}, Case{8, "e8.dat", "e8.cix"}}) {
    const int32_t e = c.entry_size;
    ZQBPARM p = all_defaults();
    p.entry_size = e;
    ASSERT_EQ(zqcvcrt(s_, c.data, c.index, &p, 0), 0);
    Bytes entry(static_cast<std::size_t>(e), 0);
    entry[0] = entry[1] = 0xDF;
    EXPECT_EQ(read_bytes(c.index), entry);
    ASSERT_EQ(zqcvopen(s_, c.data, c.index, &v_, &d_, kShared), 0);
    EXPECT_EQ(v_.width, e / 2);
    EXPECT_EQ(v_.hash_bits, 16);
    EXPECT_EQ(v_.entries_per_page, 1024 / e);
    EXPECT_EQ(stat32(2), e);
    EXPECT_EQ(stat32(1), 0);
    EXPECT_EQ(zqcvclse(&v_, &d_), 0);
  }
}

// The descriptor carries the capacity in 16 bits: a larger one is held at
// 0xFFFF, not wrapped.
TEST_F(Volume, LargeCapacityIsHeldAt16Bits) {
  ZQBPARM p = all_defaults();
  p.block_size = 0xFFFF;
  p.max_blocks = 64;
  create(&p);
  ASSERT_EQ(open(kShared), 0);
  EXPECT_EQ(d_.value_capacity, 0xFFFF);
}

TEST_F(Volume, CreationRefusals) {
  create();
  EXPECT_EQ(zqcvcrt(s_, kData, "other.cix", nullptr, 0), -1);
  expect_error(ZQEEXIST, zq::WHO_ZQCVCRT);
  EXPECT_EQ(zqcvcrt(s_, "other.dat", kIndex, nullptr, 0), -1);
  expect_error(ZQEEXIST, zq::WHO_ZQCVCRT);
  EXPECT_FALSE(exists("other.dat"));

  struct Case {
    int32_t ZQBPARM::*field;
    int32_t value;
  };
  const Case cases[] = {
      {&ZQBPARM::header_size, 255},    {&ZQBPARM::entry_size, 5},        {&ZQBPARM::flags, 0x01},
      {&ZQBPARM::flags, 0x08},         {&ZQBPARM::flags, 0x100},         {&ZQBPARM::block_size, 15},
      {&ZQBPARM::block_size, 0x10000}, {&ZQBPARM::max_blocks, 0},        {&ZQBPARM::max_blocks, 65},
      {&ZQBPARM::max_fields, 3},       {&ZQBPARM::position_origin, 255}, {&ZQBPARM::rrng, 0x10000},
  };
  for (const Case& c : cases) {
    ZQBPARM p = all_defaults();
    p.*c.field = c.value;
    EXPECT_EQ(zqcvcrt(s_, "n.dat", "n.cix", &p, 0), -1) << c.value;
    expect_error(ZQEARG, zq::WHO_ZQCVCRT);
    EXPECT_FALSE(exists("n.dat"));
    EXPECT_FALSE(exists("n.cix"));
  }
  // Bit 0x20 is dropped, not refused; 16 bytes is the smallest block of E = 4.
  ZQBPARM p = all_defaults();
  p.flags = 0x20 | 0x80;
  p.block_size = 16;
  ASSERT_EQ(zqcvcrt(s_, "n.dat", "n.cix", &p, 0), 0);
  EXPECT_EQ(read_bytes("n.dat").at(3), 0x91);
}

TEST_F(Volume, FailedWriteLeavesNeitherFile) {
  using zq::platform::FileCalls;
  for (int nth : {1, 2}) {
    {
      auto fault = zq::test::FailCall<&FileCalls::write>::nth(zq::platform::file_calls, nth, ENOSPC);
      EXPECT_EQ(zqcvcrt(s_, kData, kIndex, nullptr, 0), -1) << nth;
    }
    EXPECT_EQ(zqegerr(s_), ZQENOSPC);
    EXPECT_FALSE(exists(kData));
    EXPECT_FALSE(exists(kIndex));
    EXPECT_FALSE(descriptors_open());
  }
  // An index file that cannot be made takes the data file with it, as does
  // an index path that names the data file itself.
  for (const char* index : {"missing/c.cix", kData, "./c.dat"}) {
    EXPECT_EQ(zqcvcrt(s_, kData, index, nullptr, 0), -1) << index;
    expect_error(ZQEOPWR, zq::WHO_ZQCVCRT);
    EXPECT_FALSE(exists(kData)) << index;
  }
}

// ---- attributes ----

// Every code against a fresh default volume opened shared: first every
// reading, then every setting with the reading that follows it.
TEST_F(Volume, EveryAttributeCode) {
  create();
  ASSERT_EQ(open(kShared), 0);
  constexpr int64_t kNoReading = -1;
  struct Case {
    int32_t code;
    int32_t stat_error;  // 0: reads fresh
    uint32_t fresh;
    int32_t value;       // set with this
    int32_t set_error;
    int64_t after;       // the reading after the setting
  };
  const Case cases[] = {
      {1, 0, 0, 1, ZQEARG, 0},
      {2, 0, 4, 1, ZQEARG, 4},
      {4, 0, 1, 1, ZQEBUSY, 1},  // a new catalog carries the update lock
      {4, 0, 1, 0, 0, 0},
      {5, 0, 0, 0, 0, 0x20},     // the value does not count
      {6, 0, 0, 1, 0, 0},
      {7, 0, 0, 1, 0, 0x200},
      {9, 0, 260, 1, ZQEARG, 260},
      {10, 0, 0, 1, 0, 0x08},
      {11, 0, 0, 7, 0, 1},
      {16, 0, 256, 1, ZQEARG, 256},
      {64, 0, 0, 12345, 0, 12345},
      {129, 0, 0, 1, ZQEARG, 0},
      {131, 0, 0, 1, ZQEARG, 0},
      {256, 0, 0, 1, 0, 0x02},
      {201, ZQEARG, 0, 77, 0, kNoReading},
      {201, ZQEARG, 0, 78, ZQEARG, kNoReading},  // only while it is 0
      {211, ZQEARG, 0, 0x10021, 0, kNoReading},
      {212, ZQEARG, 0, 0x10022, 0, kNoReading},
      {213, ZQEARG, 0, 0x10023, 0, kNoReading},
      {512, ZQEARG, 0, 3, ZQEARG, kNoReading},
      {512, ZQEARG, 0, 0x1012C, 0, kNoReading},
      {4096, ZQEARG, 0, 255, 0, kNoReading},
      {4096, ZQEARG, 0, 7, 0, kNoReading},
      {130, ZQEARG, 0, 0, 0, kNoReading},  // no hold to end
      {3, ZQEARG, 0, 0, 0, kNoReading},    // set below, from flag bytes
      {0, ZQEARG, 0, 1, ZQEARG, kNoReading},
      {8, ZQEARG, 0, 1, ZQEARG, kNoReading},
      {12, ZQEARG, 0, 1, ZQEARG, kNoReading},
      {1024, ZQEARG, 0, 1, ZQEARG, kNoReading},
  };
  for (const Case& c : cases) {
    int32_t out = -7;
    if (c.stat_error == 0) {
      EXPECT_EQ(zqcvstat(&v_, &d_, c.code, &out), 0) << c.code;
      EXPECT_EQ(static_cast<uint32_t>(out), c.fresh) << c.code;
    } else {
      EXPECT_EQ(zqcvstat(&v_, &d_, c.code, &out), -1) << c.code;
      expect_error(c.stat_error, zq::WHO_ZQCVSTAT);
    }
  }
  // The 16-bit readings write two bytes.
  for (const auto& [code, expected] : {std::pair{32, 0x51}, std::pair{128, 61}}) {
    unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(zqcvstat(&v_, &d_, code, out), 0);
    uint16_t narrow = 0;
    std::memcpy(&narrow, out, 2);
    EXPECT_EQ(narrow, expected) << code;
    EXPECT_EQ(out[2], 0xAA);
    EXPECT_EQ(out[3], 0xAA);
    EXPECT_EQ(set32(code, 1), -1);
    expect_error(ZQEARG, zq::WHO_ZQCVSET);
  }

  for (const Case& c : cases) {
    if (c.code == 3) continue;
    EXPECT_EQ(set32(c.code, c.value), c.set_error == 0 ? 0 : -1) << c.code << " error " << zqegerr(s_);
    if (c.set_error != 0) {
      expect_error(c.set_error, zq::WHO_ZQCVSET);
    }
    if (c.after != kNoReading) {
      EXPECT_EQ(stat32(c.code), c.after) << c.code;
    }
  }
  unsigned char members[256] = {};
  members['a'] = 1;
  members[255] = 9;
  ASSERT_EQ(zqcvset(&v_, &d_, 3, members), 0);
  EXPECT_EQ(d_.node_size, 77);
  EXPECT_EQ(d_.text_size, 0x21);
  EXPECT_EQ(d_.mark_size, 0x22);
  EXPECT_EQ(d_.field_count, 0x23);
  EXPECT_EQ(d_.max_fields, 300);
  EXPECT_EQ(d_.format, 6);  // 255 marks bad, any other value sets the current format
  EXPECT_EQ(v_.lock_count, 0);

  // What reached the file; bit 0x200 lives in memory only.
  ASSERT_EQ(zqcvclse(&v_, &d_), 0);
  int32_t out = 0;
  EXPECT_EQ(zqcvstat(&v_, &d_, 1, &out), -1);
  expect_error(ZQECATRD, zq::WHO_ZQCVSTAT);
  EXPECT_EQ(set32(64, 1), -1);
  expect_error(ZQECATRD, zq::WHO_ZQCVSET);
  EXPECT_EQ(stat32(2), 4);  // answered from memory
  ASSERT_EQ(open(kShared), 0);
  EXPECT_EQ(stat32(4), 0);
  EXPECT_EQ(stat32(5), 0x20);
  EXPECT_EQ(stat32(7), 0);
  EXPECT_EQ(stat32(10), 0x08);
  EXPECT_EQ(stat32(11), 1);
  EXPECT_EQ(stat32(64), 12345);
  EXPECT_EQ(stat32(256), 0x02);
  EXPECT_EQ(d_.node_size, 77);
  EXPECT_EQ(d_.max_fields, 300);
  Bytes charset(32, 0);
  charset['a' / 8] = 0x80 >> ('a' % 8);
  charset[31] = 0x01;
  EXPECT_EQ(Bytes(d_.charset, d_.charset + 32), charset);
  // Busy and opened shared: single-entry mode.
  EXPECT_EQ(v_.single_entry, 1);
  EXPECT_EQ(v_.entries_per_page, 1);
}

TEST_F(Volume, FormatMarkedBadRefusesTheNextOpen) {
  create();
  ASSERT_EQ(open(kShared), 0);
  ASSERT_EQ(set32(4096, 0x1FF), 0);
  EXPECT_EQ(stat32(4), 1);  // an open volume goes on reading its header
  ASSERT_EQ(zqcvclse(&v_, &d_), 0);
  EXPECT_EQ(open(kShared), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCVOPEN);
}

// ---- opening damaged files ----

TEST_F(Volume, OpenChecksTheHeader) {
  struct Case {
    const char* what;
    const char* path;
    std::size_t at;
    Bytes bytes;
    int32_t error;  // 0: opens
    int32_t who;
  };
  const Case cases[] = {
      {"format 7", kData, 2, {7}, ZQENEWFMT, zq::WHO_ZQCVOPEN},
      {"format 254", kData, 2, {254}, ZQENEWFMT, zq::WHO_ZQCVOPEN},
      {"format 5", kData, 2, {5}, 0, 0},
      {"format 255", kData, 2, {255}, ZQEBADCAT, zq::WHO_ZQCVOPEN},
      {"magic 00", kData, 1, {0x00}, ZQECATMAG, zq::WHO_ZQCVRHDR},
      {"sequential magic", kData, 1, {0xEF}, ZQECATMAG, zq::WHO_ZQCVRHDR},
      {"index magic", kIndex, 1, {0x00}, ZQECIXMAG, zq::WHO_ZQCVOPEN},
      {"E 5", kData, 6, {0, 5}, ZQEBADCAT, zq::WHO_ZQCVRHDR},
      {"E 0", kData, 6, {0, 0}, ZQEBADCAT, zq::WHO_ZQCVRHDR},
      {"E 16", kData, 6, {0, 16}, ZQEBADCAT, zq::WHO_ZQCVRHDR},
      {"header size 255", kData, 4, {0, 255}, ZQEBADCAT, zq::WHO_ZQCVRHDR},
      {"header size 257", kData, 4, {1, 1}, ZQEBADCAT, zq::WHO_ZQCVRHDR},
      {"block size 15", kData, 8, {0, 15}, ZQEBADCAT, zq::WHO_ZQCVRHDR},
      {"block size 16", kData, 8, {0, 16}, 0, 0},
      {"block size 0xFFFF", kData, 8, {0xFF, 0xFF}, 0, 0},
      {"max blocks 0", kData, 10, {0, 0}, ZQEBADCAT, zq::WHO_ZQCVRHDR},
      {"max blocks 0xFFFF", kData, 10, {0xFF, 0xFF}, 0, 0},
      {"block size 0", kData, 8, {0, 0}, ZQEBADCAT, zq::WHO_ZQCVRHDR},
      {"header size 0", kData, 4, {0, 0}, ZQEBADCAT, zq::WHO_ZQCVRHDR},
      {"header size 0xFFFF", kData, 4, {0xFF, 0xFF}, ZQEBADCAT, zq::WHO_ZQCVRHDR},
      {"E 0xFFFF", kData, 6, {0xFF, 0xFF}, ZQEBADCAT, zq::WHO_ZQCVRHDR},
      {"flags 0xFF", kData, 3, {0xFF}, 0, 0},
      {"free head all ones", kData, 12, {0xFF, 0xFF, 0xFF, 0xFF}, 0, 0},
      {"record count all ones", kData, 16, {0xFF, 0xFF, 0xFF, 0xFF}, 0, 0},
      {"E 8 over an index of 4-byte entries", kData, 6, {0, 8}, ZQECIXMAG, zq::WHO_ZQCVOPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(zqcvdel(s_, kData, kIndex), 0);
    create();
    patch(c.path, c.at, c.bytes);
    if (c.error == 0) {
      EXPECT_EQ(open(ZQRFREAD | ZQRFSHARED), 0) << zqegerr(s_);
      EXPECT_EQ(zqcvclse(&v_, &d_), 0);
    } else {
      EXPECT_EQ(open(kReadWrite), -1);
      expect_error(c.error, c.who);
      EXPECT_FALSE(descriptors_open());
      EXPECT_EQ(marker(), 0xFF);
    }
  }
}

// A file that fails the header's checks is not a volume this layer may
// write: a marker found there is left as it is.
TEST_F(Volume, FailedHeaderLeavesTheMarkerAlone) {
  struct Case {
    const char* what;
    std::size_t at;
    Bytes bytes;
    int32_t error;
  };
  const Case cases[] = {
      {"magic 00", 1, {0x00}, ZQECATMAG},
      {"E 5", 6, {0, 5}, ZQEBADCAT},
      {"format 7", 2, {7}, ZQENEWFMT},
      {"format 255", 2, {255}, ZQEBADCAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(zqcvdel(s_, kData, kIndex), 0);
    create();
    patch(kData, c.at, c.bytes);
    patch(kData, 254, {0x00});
    const Bytes before = read_bytes(kData);
    EXPECT_EQ(open(kReadWrite), -1);
    EXPECT_EQ(zqegerr(s_), c.error);
    EXPECT_EQ(read_bytes(kData), before);
    EXPECT_FALSE(descriptors_open());
  }
  // Nor is a file of zeros.
  write_bytes(kData, Bytes(300, 0));
  EXPECT_EQ(open(kShared), -1);
  expect_error(ZQECATMAG, zq::WHO_ZQCVRHDR);
  EXPECT_EQ(read_bytes(kData), Bytes(300, 0));
}

TEST_F(Volume, OpenOfShortOrMissingFiles) {
  create();
  Bytes data = read_bytes(kData);
  write_bytes(kData, Bytes(data.begin(), data.begin() + 200));
  EXPECT_EQ(open(kShared), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCVRHDR);
  write_bytes(kData, data);
  write_bytes(kIndex, Bytes{0xDF, 0xDF});
  EXPECT_EQ(open(kShared), -1);
  expect_error(ZQECIXMAG, zq::WHO_ZQCVOPEN);
  EXPECT_FALSE(descriptors_open());
  // An index file whose length is not a multiple of E: the part entry does
  // not count.
  for (const auto& [length, records] : {std::pair{7, 0}, std::pair{9, 1}, std::pair{11, 1}}) {
    Bytes index(static_cast<std::size_t>(length), 0);
    index[0] = index[1] = 0xDF;
    write_bytes(kIndex, index);
    ASSERT_EQ(open(kShared), 0) << length;
    EXPECT_EQ(stat32(1), records) << length;
    EXPECT_EQ(stat32(9), 256 + length) << length;
    ASSERT_EQ(zqcvclse(&v_, &d_), 0);
  }
  EXPECT_EQ(zqcvopen(s_, "none.dat", kIndex, &v_, &d_, kShared), -1);
  expect_error(ZQECATWR, zq::WHO_ZQCVOPEN);
  EXPECT_EQ(zqcvopen(s_, "none.dat", kIndex, &v_, &d_, ZQRFREAD), -1);
  expect_error(ZQECATRD, zq::WHO_ZQCVOPEN);
  EXPECT_EQ(zqcvopen(s_, kData, "none.cix", &v_, &d_, ZQRFREAD | ZQRFSHARED), -1);
  expect_error(ZQECATRD, zq::WHO_ZQCVOPEN);
  EXPECT_FALSE(descriptors_open());
  // A volume whose open failed is not open.
  int32_t out = 0;
  EXPECT_EQ(zqcvstat(&v_, &d_, 4, &out), -1);
  expect_error(ZQECATRD, zq::WHO_ZQCVSTAT);
  EXPECT_EQ(set32(130, 1), -1);
  expect_error(ZQECATRD, zq::WHO_ZQCVSET);
  EXPECT_EQ(zqcvclse(&v_, &d_), 0);
}

TEST_F(Volume, AllOnesFieldsReadAsTheirDefaults) {
  create();
  patch(kData, 32, {0xFF, 0xFF});
  patch(kData, 66, {0xFF, 0xFF});
  patch(kData, 74, Bytes(8, 0xFF));
  ASSERT_EQ(open(kShared), 0);
  EXPECT_EQ(d_.max_fields, 253);
  EXPECT_EQ(d_.node_size, 0);
  EXPECT_EQ(d_.header_record, 0u);
  EXPECT_EQ(d_.ntab, 1);
  EXPECT_EQ(stat32(11), 0);
}

// The index page and block transfers are laid out on the entry size and
// block size that the open found: a re-read that finds others is damage.
TEST_F(Volume, HeaderReReadKeepsTheLayout) {
  create();
  ASSERT_EQ(open(kShared), 0);
  patch(kData, 8, {0, 64});
  int32_t out = 0;
  EXPECT_EQ(zqcvstat(&v_, &d_, 4, &out), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCVRHDR);
  EXPECT_EQ(d_.block_size, 128);
  EXPECT_EQ(set32(64, 5), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCVRHDR);
  EXPECT_EQ(v_.lock_count, 0);  // released after the failed read
  patch(kData, 8, {0, 128});
  patch(kData, 6, {0, 8});
  EXPECT_EQ(zqcvstat(&v_, &d_, 4, &out), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCVRHDR);
  EXPECT_EQ(v_.entry_size, 4);
}

// A sequential volume: a data file alone, magic EF, whose header holds the
// highest record number.
TEST_F(Volume, SequentialOpenReadsTheRecordCount) {
  create();
  Bytes data = read_bytes(kData);
  data[1] = 0xEF;
  data[19] = 7;
  data.resize(256 + 3 * 128, 0x41);
  write_bytes("s.dat", data);
  ASSERT_EQ(zqcvopen(s_, "s.dat", nullptr, &v_, &d_, ZQRFREAD), 0) << zqegerr(s_);
  EXPECT_EQ(d_.kind, 1);
  EXPECT_EQ(stat32(1), 7);
  EXPECT_EQ(stat32(9), 256 + 3 * 128);
  EXPECT_EQ(stat32(129), 3);
  int32_t out = 0;
  EXPECT_EQ(zqcvstat(&v_, &d_, 6, &out), -1);
  expect_error(ZQEARG, zq::WHO_ZQCVSTAT);
  out = -7;
  EXPECT_EQ(zqcvstat(&v_, &d_, 64, &out), 0);
  EXPECT_EQ(out, -7);  // untouched
  ASSERT_EQ(zqcvclse(&v_, &d_), 0);

  // Its cache of 8 blocks holds 1024 bytes: larger blocks are damage.
  patch("s.dat", 8, {0, 129});
  EXPECT_EQ(zqcvopen(s_, "s.dat", "", &v_, &d_, ZQRFREAD), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCVRHDR);
  EXPECT_EQ(zqcvopen(s_, kData, nullptr, &v_, &d_, ZQRFREAD), -1);
  expect_error(ZQECATMAG, zq::WHO_ZQCVRHDR);
  EXPECT_FALSE(descriptors_open());
}

// ---- key hash ----

TEST(KeyHash, Vectors) {
  const auto hash = [](const char* key, int32_t bits) {
    return zqcvhash(reinterpret_cast<const unsigned char*>(key), bits);
  };
  EXPECT_EQ(hash("DOC1.TXTs", 9), 299u);
  EXPECT_EQ(hash("DOC1.TXTs", 16), 38312u);
  EXPECT_EQ(hash("XAB", 9), 342u);
  EXPECT_EQ(hash("Yab", 9), 342u);
  EXPECT_EQ(hash("Yab", 16), hash("XAB", 16));
  EXPECT_EQ(hash("q", 9), 0u);
  EXPECT_EQ(hash("q", 16), 0u);
  EXPECT_EQ(hash("", 16), 0u);
}

// ---- the exclusive hold and the catalog lock ----

TEST_F(Volume, UnsharedOpenHoldsTheVolumeExclusively) {
  create();
  ASSERT_EQ(open(kReadWrite), 0);
  EXPECT_EQ(marker(), 0x00);
  EXPECT_EQ(v_.lock_count, 1);
  EXPECT_EQ(zqcvopen(s_, kData, kIndex, &other_, &other_d_, kShared), -1);
  expect_error(ZQEBUSY, zq::WHO_ZQCVXCHK);
  EXPECT_EQ(zqcvopen(s_, kData, kIndex, &other_, &other_d_, ZQRFREAD | ZQRFSHARED), -1);
  expect_error(ZQEBUSY, zq::WHO_ZQCVXCHK);
  // Changes under the hold keep the catalog lock and the marker.
  EXPECT_EQ(set32(64, 99), 0);
  EXPECT_EQ(v_.lock_count, 1);
  EXPECT_EQ(marker(), 0x00);
  ASSERT_EQ(zqcvclse(&v_, &d_), 0);
  EXPECT_EQ(marker(), 0xFF);
  ASSERT_EQ(zqcvopen(s_, kData, kIndex, &other_, &other_d_, kShared), 0);
  int32_t date = 0;
  EXPECT_EQ(zqcvstat(&other_, &other_d_, 64, &date), 0);
  EXPECT_EQ(date, 99);
  // Code 130 takes and ends the hold on a shared volume.
  EXPECT_EQ(zqcvset(&other_, &other_d_, 130, &date), 0);
  EXPECT_EQ(marker(), 0x00);
  EXPECT_EQ(open(kShared), -1);
  expect_error(ZQEBUSY, zq::WHO_ZQCVXCHK);
  const int32_t end = 0;
  EXPECT_EQ(zqcvset(&other_, &other_d_, 130, &end), 0);
  EXPECT_EQ(marker(), 0xFF);
  EXPECT_EQ(other_.lock_count, 0);
  EXPECT_EQ(open(kReadWrite), 0);
}

TEST_F(Volume, ReadOnlyUnsharedOpenHoldsWithoutWriting) {
  create();
  ASSERT_EQ(open(ZQRFREAD), 0);
  EXPECT_EQ(zqegerr(s_), 0);
  EXPECT_EQ(marker(), 0xFF);
  EXPECT_NE(v_.flags & zq::cv::kExclusive, 0);
  // Another writer of this process cannot take byte 0.
  ASSERT_EQ(zqcvopen(s_, kData, kIndex, &other_, &other_d_, kShared), 0);
  EXPECT_EQ(zqcvset(&other_, &other_d_, 64, &kShared), -1);
  EXPECT_EQ(zqegerr(s_), ZQELOCKED);
  ASSERT_EQ(zqcvclse(&v_, &d_), 0);
  EXPECT_EQ(zqcvset(&other_, &other_d_, 64, &kShared), 0);
}

// The hold's own level of the catalog lock is not the caller's to give up:
// unlocks beyond the caller's locks leave the hold standing, and the hold
// taken twice or ended twice changes nothing.
TEST_F(Volume, HoldSurvivesUnbalancedUnlocksAndRepeats) {
  create();
  ASSERT_EQ(open(kReadWrite), 0);
  ASSERT_EQ(zqcvlock(&v_), 0);
  EXPECT_EQ(v_.lock_count, 2);
  EXPECT_EQ(zqcvunlk(&v_), 0);
  EXPECT_EQ(zqcvunlk(&v_), 0);
  EXPECT_EQ(zqcvunlk(&v_), 0);
  EXPECT_EQ(v_.lock_count, 1);
  EXPECT_EQ(zqcvopen(s_, kData, kIndex, &other_, &other_d_, kShared), -1);
  expect_error(ZQEBUSY, zq::WHO_ZQCVXCHK);
  EXPECT_EQ(marker(), 0x00);

  const int32_t on = 1;
  EXPECT_EQ(zqcvset(&v_, &d_, 130, &on), -1);
  EXPECT_EQ(zqegerr(s_), ZQELOCKED);
  EXPECT_NE(v_.flags & zq::cv::kExclusive, 0);
  EXPECT_EQ(v_.lock_count, 1);
  EXPECT_EQ(marker(), 0x00);
  const int32_t off = 0;
  EXPECT_EQ(zqcvset(&v_, &d_, 130, &off), 0);
  EXPECT_EQ(zqcvset(&v_, &d_, 130, &off), 0);
  EXPECT_EQ(marker(), 0xFF);
  EXPECT_EQ(v_.lock_count, 0);
  EXPECT_EQ(zqcvunlk(&v_), 0);  // nothing held

  // A close that holds the catalog lock, nested, gives it up.
  ASSERT_EQ(zqcvlock(&v_), 0);
  ASSERT_EQ(zqcvlock(&v_), 0);
  ASSERT_EQ(zqcvclse(&v_, &d_), 0);
  ASSERT_EQ(zqcvopen(s_, kData, kIndex, &other_, &other_d_, kShared), 0);
  EXPECT_EQ(zqcvlock(&other_), 0);
  EXPECT_EQ(zqcvunlk(&other_), 0);
}

// A shared volume's header in memory is old: the hold, which writes the
// header, reads it again first, so that what others wrote survives.
TEST_F(Volume, TakingTheHoldKeepsWhatOthersWrote) {
  create();
  ASSERT_EQ(open(kShared), 0);
  ASSERT_EQ(zqcvopen(s_, kData, kIndex, &other_, &other_d_, kShared), 0);
  ASSERT_EQ(zqcvset(&other_, &other_d_, 64, &kShared), 0);
  ASSERT_EQ(zqcvclse(&other_, &other_d_), 0);
  const int32_t on = 1;
  ASSERT_EQ(zqcvset(&v_, &d_, 130, &on), 0);
  EXPECT_EQ(stat32(64), kShared);
  ASSERT_EQ(zqcvclse(&v_, &d_), 0);
  ASSERT_EQ(open(kShared), 0);
  EXPECT_EQ(stat32(64), kShared);

  // A re-read that fails gives up both locks: another volume takes the hold.
  patch(kData, 8, {0, 64});
  EXPECT_EQ(zqcvset(&v_, &d_, 130, &on), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCVRHDR);
  EXPECT_EQ(v_.lock_count, 0);
  EXPECT_EQ(v_.flags & zq::cv::kExclusive, 0);
  EXPECT_EQ(marker(), 0xFF);
  patch(kData, 8, {0, 128});
  ASSERT_EQ(zqcvopen(s_, kData, kIndex, &other_, &other_d_, kReadWrite), 0);
  EXPECT_EQ(marker(), 0x00);
}

TEST_F(Volume, StaleMarkerIsReset) {
  create();
  patch(kData, 254, {0x00});
  ASSERT_EQ(open(kShared), 0);
  EXPECT_EQ(marker(), 0xFF);
  EXPECT_EQ(v_.lock_count, 0);
}

// A child process with a session of its own: it runs hold, tells the
// parent it is holding, and waits for the word to release. The exit status
// says which step failed (0: none).
class HoldingChild {
 public:
  template <class Hold>
  explicit HoldingChild(Hold hold) {
    int up[2];
    int down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(30);
      ::close(up[0]);
      ::close(down[1]);
      ZQSESS* c = nullptr;
      const int32_t started = zqapiini(0, 0, nullptr, 0, &c);
      if (started != 0 && started != ZQEDIR) ::_exit(10);
      const auto release = hold(c);
      if (!release) ::_exit(11);
      char word = 'h';
      if (::write(up[1], &word, 1) != 1 || ::read(down[0], &word, 1) != 1) ::_exit(12);
      if (!release() || zqapitrm(c) != 0) ::_exit(13);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
  }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;
  ~HoldingChild() {
    if (from_child_ >= 0) ::close(from_child_);
    if (to_child_ >= 0) ::close(to_child_);
  }

  // Whether the child holds what it took.
  bool holding() {
    char word = 0;
    return pid_ > 0 && ::read(from_child_, &word, 1) == 1 && word == 'h';
  }
  // Lets the child release and end; its exit status, or -1.
  int released() {
    if (pid_ <= 0 || ::write(to_child_, "r", 1) != 1) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
};

// A child process holds the volume exclusively through its own session.
TEST_F(Volume, LiveHolderInAnotherProcessRefusesTheOpen) {
  create();
  ZQCVOL held{};
  ZQCDESC held_d{};
  HoldingChild child([&](ZQSESS* c) -> std::function<bool()> {
    if (zqcvopen(c, kData, kIndex, &held, &held_d, kReadWrite) != 0) return nullptr;
    return [&] { return zqcvclse(&held, &held_d) == 0; };
  });
  ASSERT_TRUE(child.holding());
  EXPECT_EQ(marker(), 0x00);
  EXPECT_EQ(open(kShared), -1);
  expect_error(ZQEBUSY, zq::WHO_ZQCVXCHK);
  EXPECT_FALSE(descriptors_open());
  EXPECT_EQ(child.released(), 0);
  EXPECT_EQ(marker(), 0xFF);
  EXPECT_EQ(open(kShared), 0);
}

// Within one process the catalog lock's wait is refused at once: it would
// wait for ever on this thread.
TEST_F(Volume, CatalogLockHeldThroughAnotherVolumeOfTheProcess) {
  create();
  ASSERT_EQ(open(kShared), 0);
  ASSERT_EQ(zqcvopen(s_, kData, kIndex, &other_, &other_d_, kShared), 0);
  ASSERT_EQ(zqcvlock(&v_), 0);
  ASSERT_EQ(zqcvlock(&v_), 0);
  EXPECT_EQ(v_.lock_count, 2);
  // An unshared open cannot take its exclusive hold, and closes its files.
  ZQCVOL third{};
  ZQCDESC third_d{};
  EXPECT_EQ(zqcvopen(s_, kData, kIndex, &third, &third_d, kReadWrite), -1);
  EXPECT_EQ(zqegerr(s_), ZQELOCKED);
  EXPECT_EQ(third.data_fd, -1);
  EXPECT_EQ(third.index_fd, -1);
  EXPECT_EQ(marker(), 0xFF);
  EXPECT_EQ(zqcvset(&other_, &other_d_, 64, &kShared), -1);
  expect_error(ZQELOCKED, zq::WHO_ZQRFLOCK);
  EXPECT_EQ(zqcvunlk(&v_), 0);
  EXPECT_EQ(zqcvset(&other_, &other_d_, 64, &kShared), -1);
  EXPECT_EQ(zqcvunlk(&v_), 0);
  EXPECT_EQ(zqcvset(&other_, &other_d_, 64, &kShared), 0);
  // With the marker of an exclusive holder the lock is refused by the volume.
  const int32_t on = 1;
  ASSERT_EQ(zqcvset(&v_, &d_, 130, &on), 0);
  EXPECT_EQ(zqcvset(&other_, &other_d_, 64, &kShared), -1);
  expect_error(ZQELOCKED, zq::WHO_ZQCVLOCK);
  EXPECT_EQ(other_.lock_count, 0);
}

TEST_F(Volume, CloseWithAStreamOpenIsRefused) {
  create();
  ASSERT_EQ(open(kReadWrite), 0);
  v_.stream_state = 2;
  EXPECT_EQ(zqcvclse(&v_, &d_), -1);
  expect_error(ZQESTRMOPN, zq::WHO_ZQCVCLSE);
  EXPECT_GE(v_.data_fd, 0);
  v_.stream_state = 0;
  EXPECT_EQ(zqcvclse(&v_, &d_), 0);
  EXPECT_EQ(v_.data_fd, -1);
  EXPECT_EQ(v_.index_fd, -1);
  EXPECT_EQ(zqcvclse(&v_, &d_), 0);  // once more: nothing to do
}

// ---- the free list ----

class FreeList : public Volume {
 protected:
  // Blocks 1-2 belong to record 1, blocks 3-5 to record 2, block 6 to the
  // header record (owner 65535); each trailer owner then next, 2 bytes each.
  void SetUp() override {
    Volume::SetUp();
    create();
    Bytes data = read_bytes(kData);
    const uint16_t trailers[][2] = {{1, 2}, {1, 0}, {2, 4}, {2, 5}, {2, 0}, {65535, 0}};
    for (const auto& t : trailers) {
      Bytes block(128, 0x33);
      block[124] = static_cast<unsigned char>(t[0] >> 8);
      block[125] = static_cast<unsigned char>(t[0]);
      block[126] = static_cast<unsigned char>(t[1] >> 8);
      block[127] = static_cast<unsigned char>(t[1]);
      data.insert(data.end(), block.begin(), block.end());
    }
    write_bytes(kData, data);
    ASSERT_EQ(open(kShared), 0);
  }

  // The chain from block as owner's blocks, until 0 or a failure (-1 last).
  std::vector<int64_t> chain(uint32_t block, uint32_t owner) {
    std::vector<int64_t> blocks{block};
    for (int steps = 0; steps < 10 && block != 0; ++steps) {
      const int64_t next = zqcvnxtb(&v_, &d_, block, owner);
      blocks.push_back(next);
      if (next < 0) break;
      block = static_cast<uint32_t>(next);
    }
    return blocks;
  }
};

TEST_F(FreeList, FreedChainsAreReusedLastFreedFirst) {
  EXPECT_EQ(chain(3, 2), (std::vector<int64_t>{3, 4, 5, 0}));
  EXPECT_EQ(stat32(129), 6);
  ASSERT_EQ(zqcvlock(&v_), 0);
  EXPECT_EQ(zqcvfree(&v_, &d_), 0);
  ASSERT_EQ(zqcvfrch(&v_, &d_, 3, 2), 0);
  ASSERT_EQ(zqcvfrch(&v_, &d_, 1, 1), 0);
  EXPECT_EQ(zqcvfree(&v_, &d_), 1);
  ASSERT_EQ(zqcvunlk(&v_), 0);
  EXPECT_EQ(chain(1, 0), (std::vector<int64_t>{1, 2, 3, 4, 5, 0}));
  // The head reached the header; the header record's block is untouched.
  const Bytes data = read_bytes(kData);
  EXPECT_EQ(Bytes(data.begin() + 12, data.begin() + 16), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(chain(6, 65535), (std::vector<int64_t>{6, 0}));
  // An empty chain (a record without a body) frees nothing.
  ASSERT_EQ(zqcvfrch(&v_, &d_, 0, 2), 0);
  EXPECT_EQ(zqcvfree(&v_, &d_), 1);
  // With owner 0 only the head is replaced.
  ASSERT_EQ(zqcvfrch(&v_, &d_, 4, 0), 0);
  EXPECT_EQ(zqcvfree(&v_, &d_), 4);
  EXPECT_EQ(chain(1, 0), (std::vector<int64_t>{1, 2, 3, 4, 5, 0}));
}

// The chain freed links to the free list as the file holds it, not as this
// volume last saw it.
TEST_F(FreeList, FreedChainLinksToTheCurrentHead) {
  ASSERT_EQ(zqcvopen(s_, kData, kIndex, &other_, &other_d_, kShared), 0);
  ASSERT_EQ(zqcvlock(&other_), 0);
  ASSERT_EQ(zqcvfrch(&other_, &other_d_, 3, 2), 0);
  ASSERT_EQ(zqcvunlk(&other_), 0);
  ASSERT_EQ(zqcvlock(&v_), 0);
  ASSERT_EQ(zqcvfrch(&v_, &d_, 1, 1), 0);
  EXPECT_EQ(zqcvfree(&v_, &d_), 1);
  ASSERT_EQ(zqcvunlk(&v_), 0);
  EXPECT_EQ(chain(1, 0), (std::vector<int64_t>{1, 2, 3, 4, 5, 0}));
}

TEST_F(FreeList, OwnerMismatchIsDamage) {
  EXPECT_EQ(zqcvfrch(&v_, &d_, 1, 2), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCVFRCH);
  EXPECT_EQ(chain(1, 1), (std::vector<int64_t>{1, 2, 0}));  // nothing changed
  EXPECT_EQ(chain(3, 1), (std::vector<int64_t>{3, -1}));
  expect_error(ZQEBADCAT, zq::WHO_ZQCVNXTB);
  for (uint32_t block : {0u, 7u, 0x7FFFFFFFu}) {
    EXPECT_EQ(zqcvnxtb(&v_, &d_, block, 0), -1) << block;
    expect_error(ZQEBADCAT, zq::WHO_ZQCVNXTB);
  }
  // A data file cut inside the last block: its trailer is not there.
  Bytes data = read_bytes(kData);
  const Bytes whole = data;
  data.resize(data.size() - 3);
  write_bytes(kData, data);
  EXPECT_EQ(stat32(129), 5);
  EXPECT_EQ(zqcvnxtb(&v_, &d_, 6, 65535), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCVNXTB);
  EXPECT_EQ(zqcvfrch(&v_, &d_, 6, 65535), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCVFRCH);
  write_bytes(kData, whole);
  // A chain that runs into itself ends at the block already freed.
  patch(kData, 256 + 128 + 126, {0, 1});  // block 2 now links back to block 1
  EXPECT_EQ(zqcvfrch(&v_, &d_, 1, 1), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCVFRCH);
}

// ---- deleting files, sizes and the version ----

TEST_F(Volume, DeletingFiles) {
  EXPECT_EQ(zqcvdel(s_, kData, kIndex), 0);  // neither exists
  create();
  EXPECT_EQ(zqcvrmf(s_, nullptr), 0);
  EXPECT_EQ(zqcvrmf(s_, ""), 0);
  EXPECT_EQ(zqcvdel(s_, kData, kIndex), 0);
  EXPECT_FALSE(exists(kData));
  EXPECT_FALSE(exists(kIndex));
  ASSERT_EQ(::mkdir("dir", 0700), 0);
  zq::test::write_file(kData, "x");
  EXPECT_EQ(zqcvdel(s_, kData, "dir"), -1);
  expect_error(ZQEUNLINK, zq::WHO_ZQCVRMF);
  EXPECT_FALSE(exists(kData));  // still deleted after the first failure
  EXPECT_EQ(zqcvrmf(nullptr, kData), -200);
}

TEST_F(Volume, SizeAndVersion) {
  EXPECT_EQ(zqcvsize(), static_cast<int32_t>(sizeof(ZQCVOL)));
  char text[10];
  ASSERT_EQ(zqcvver(s_, text), 0);
  EXPECT_STREQ(text, "6.1D31");
  EXPECT_EQ(zqcvver(s_, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQCVVER);
  EXPECT_EQ(zqcvstat(nullptr, &d_, 1, text), -200);
  EXPECT_EQ(zqcvset(nullptr, &d_, 1, text), -200);
  EXPECT_EQ(zqcvclse(nullptr, &d_), -200);
  EXPECT_EQ(zqcvopen(nullptr, kData, kIndex, &v_, &d_, 0), -200);
  EXPECT_EQ(zqcvcrt(nullptr, kData, kIndex, nullptr, 0), -200);
}

}  // namespace
