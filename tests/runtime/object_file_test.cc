// Object files: the stored bytes, the directory chain, named and unnamed
// objects, iteration, attributes, moving, damaged files and the block limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bpi/runtime/object_file.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::read_bytes;
using zq::test::write_bytes;
using zq::test::FailCall;
using zq::test::FreshSessionTest;

constexpr int32_t kCreate = ZQRFREAD | ZQRFWRITE | ZQRFTRUNC;
constexpr int32_t kUpdate = ZQRFREAD | ZQRFWRITE;

class ObjectFileTest : public FreshSessionTest {
 protected:
  void TearDown() override {
    if (f_ != nullptr) {
      EXPECT_EQ(zqmfterm(s_, f_), 0);
    }
    FreshSessionTest::TearDown();
  }
  void open_new(int32_t extra = 0) {
    f_ = zqmfinit(s_, "objects.zqm", kCreate | extra, 0);
    ASSERT_NE(f_, nullptr) << zqegerr(s_);
  }
  void reopen(int32_t flags = kUpdate) {
    ASSERT_EQ(zqmfterm(s_, f_), 0);
    f_ = zqmfinit(s_, "objects.zqm", flags, 0);
    ASSERT_NE(f_, nullptr) << zqegerr(s_);
  }
  std::string name_of(int32_t id) {
    ZQMFATTR a{};
    EXPECT_EQ(zqmfoatr(s_, f_, id, &a), 0);
    return a.name;
  }
  ZQMFILE* f_ = nullptr;
};

TEST_F(ObjectFileTest, NewFileIsOneEmptyDirectoryBlockInEitherByteOrder) {
  struct Case {
    int32_t flags;
    unsigned char head[4];
  };
  const Case cases[] = {{0, {0x31, 0x4D, 0x00, 0x05}}, {ZQMFNATIVE, {0x31, 0x4D, 0x05, 0x00}}};
  for (const Case& c : cases) {
    ZQMFILE* f = zqmfinit(s_, "new.zqm", kCreate | c.flags, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(zqmfterm(s_, f), 0);
    const std::vector<unsigned char> bytes = read_bytes("new.zqm");
    ASSERT_EQ(bytes.size(), 1024u) << c.flags;
    EXPECT_TRUE(std::equal(c.head, c.head + 4, bytes.begin())) << c.flags;
    EXPECT_TRUE(std::all_of(bytes.begin() + 4, bytes.end(), [](unsigned char b) { return b == 0; }));
  }
}

TEST_F(ObjectFileTest, EntriesAreStoredInTheFilesByteOrder) {
  open_new(ZQMFNATIVE);
  ASSERT_EQ(zqmfocrt(s_, f_, ZQMFTQRY, 0x1234, 12, nullptr), 0);
  ASSERT_EQ(zqmfterm(s_, f_), 0);
  f_ = nullptr;
  const std::vector<unsigned char> bytes = read_bytes("objects.zqm");
  ASSERT_EQ(bytes.size(), 1024u);
  // Entry 0 at 16: record size at +10, flags at +12, type at +14, least
  // significant byte first.
  EXPECT_EQ(bytes[16 + 10], 12);
  EXPECT_EQ(bytes[16 + 11], 0);
  EXPECT_EQ(bytes[16 + 12], 0x34);
  EXPECT_EQ(bytes[16 + 13], 0x12);
  EXPECT_EQ(bytes[16 + 14], ZQMFTQRY);
  // The other order does not read the file: its version is not 5.
  EXPECT_EQ(zqmfinit(s_, "objects.zqm", kUpdate, 0), nullptr);
  expect_error(ZQEBADMF, zq::WHO_MF_LOAD_DIRECTORY);
}

TEST_F(ObjectFileTest, TheSixtyFourthObjectOpensASecondDirectoryBlock) {
  open_new();
  for (int32_t i = 0; i < 64; ++i) ASSERT_EQ(zqmfocrt(s_, f_, ZQMFTQRY, 0, 4, nullptr), i);
  EXPECT_EQ(f_->chain_length, 2);
  reopen();
  EXPECT_EQ(f_->chain_length, 2);
  const std::vector<unsigned char> bytes = read_bytes("objects.zqm");
  ASSERT_EQ(bytes.size() % 1024, 0u);
  const uint16_t next = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  EXPECT_NE(next, 0);
  ASSERT_LT(next * 1024u + 2, bytes.size());
  EXPECT_EQ(bytes[next * 1024u], 0x31);
  int32_t count = 0;
  for (int32_t id = zqmfoget(s_, f_, -1, ZQMFTQRY, 0, 1); id != 0xFFFF; id = zqmfoget(s_, f_, id, ZQMFTQRY, 0, 1)) {
    EXPECT_EQ(id, count);
    ++count;
  }
  EXPECT_EQ(count, 64);
  expect_error(ZQEEOF, zq::WHO_ZQMFOGET);
  // Freed entries are reused before the chain grows again.
  ASSERT_EQ(zqmfodel(s_, f_, 5), 0);
  EXPECT_EQ(zqmfocrt(s_, f_, ZQMFTQRY, 0, 4, nullptr), 5);
}

TEST_F(ObjectFileTest, NamesAreExactAndLiveInTheTypesCatalog) {
  open_new();
  EXPECT_EQ(zqmfocrt(s_, f_, ZQMFTQHS, 0, 0, "abc"), 1);  // the catalog takes id 0
  EXPECT_EQ(zqmfocrt(s_, f_, ZQMFTQHS, 0, 0, "ab"), 2);
  EXPECT_EQ(zqmfosch(s_, f_, "ab", ZQMFTQHS), 2);
  EXPECT_EQ(zqmfosch(s_, f_, "abc", ZQMFTQHS), 1);
  EXPECT_EQ(zqmfosch(s_, f_, "a", ZQMFTQHS), 0xFFFF);
  expect_error(ZQENOENT, zq::WHO_ZQMFOSCH);
  EXPECT_EQ(name_of(2), "ab");

  ZQMFATTR catalog{};
  ASSERT_EQ(zqmfoatr(s_, f_, 0, &catalog), 0);
  EXPECT_EQ(catalog.record_size, 84);
  EXPECT_EQ(catalog.flags, 0x8000);
  EXPECT_EQ(catalog.byte_size, 2u * 84);

  struct Refusal {
    int32_t type;
    const char* name;
    int32_t record_size;
    int32_t error;
  };
  ASSERT_EQ(zqmfocrt(s_, f_, ZQMFTQRY, 0, 4, nullptr), 3);
  const std::string long_name(81, 'n');
  const Refusal refusals[] = {
      {ZQMFTQHS, "ab", 0, ZQEEXIST},            // the name is taken
      {ZQMFTQHS, nullptr, 0, ZQEARG},           // unnamed in a named type
      {ZQMFTQRY, "q", 4, ZQEARG},               // named in an unnamed type
      {ZQMFTRES, nullptr, 0, ZQEARG},           // result sets hold records
      {ZQMFTQRY, nullptr, 1013, ZQEARG},        // records fit a data area
      {ZQMFTQHS, long_name.c_str(), 0, ZQETOOBIG},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(zqmfocrt(s_, f_, r.type, 0, r.record_size, r.name), -1) << r.type;
    expect_error(r.error, zq::WHO_ZQMFOCRT);
  }

  // A deleted name's record is reused by the next named create.
  ASSERT_EQ(zqmfodel(s_, f_, 1), 0);
  EXPECT_EQ(zqmfosch(s_, f_, "abc", ZQMFTQHS), 0xFFFF);
  EXPECT_EQ(zqmfocrt(s_, f_, ZQMFTQHS, 0, 0, "xyz"), 1);
  ASSERT_EQ(zqmfoatr(s_, f_, 0, &catalog), 0);
  EXPECT_EQ(catalog.byte_size, 2u * 84);
  reopen();
  EXPECT_EQ(zqmfosch(s_, f_, "xyz", ZQMFTQHS), 1);
  EXPECT_EQ(name_of(2), "ab");
}

TEST_F(ObjectFileTest, IterationSkipsTheCatalogExceptFromTheStart) {
  open_new();
  ASSERT_EQ(zqmfocrt(s_, f_, ZQMFTQHS, 7, 0, "one"), 1);
  ASSERT_EQ(zqmfocrt(s_, f_, ZQMFTQRY, 7, 4, nullptr), 2);
  ASSERT_EQ(zqmfocrt(s_, f_, ZQMFTQHS, 9, 0, "two"), 3);
  struct Case {
    int32_t from, flags, forward, expected;
  };
  const Case cases[] = {
      {-1, 0, 1, 0},       // the catalog is the type's first object
      {0, 0, 1, 1},        // from the catalog: the next object
      {1, 0, 1, 3},        // other types are passed over
      {-1, 0, 0, 3},       // backward from the end
      {3, 0, 0, 1},        //
      {1, 0, 0, 0xFFFF},   // backward ends at the catalog
      {-1, 9, 1, 3},       // flags must be equal
      {3, 0, 1, 0xFFFF},   // the end
      {-2, 0, 1, 0xFFFF},  // below -1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zqmfoget(s_, f_, c.from, ZQMFTQHS, c.flags, c.forward), c.expected)
        << c.from << " " << c.flags << " " << c.forward;
  }
  expect_error(ZQEARG, zq::WHO_ZQMFOGET);
}

TEST_F(ObjectFileTest, AttributesAndMove) {
  open_new();
  ASSERT_EQ(zqmfocrt(s_, f_, ZQMFTRES, 0x21, 12, nullptr), 0);
  ASSERT_EQ(zqmfocrt(s_, f_, ZQMFTRES, 0, 12, nullptr), 1);
  unsigned char records[36] = {1, 2, 3};
  const int32_t slot = zqmfropn(s_, f_, 0, ZQRFWRITE);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(zqmfrput(s_, f_, slot, 1, -1, records, 3), 3);
  ASSERT_EQ(zqmfrcls(s_, f_, slot), 0);

  ZQMFATTR a{};
  ASSERT_EQ(zqmfoatr(s_, f_, 0, &a), 0);
  EXPECT_EQ(a.byte_size, 36u);
  EXPECT_EQ(a.record_size, 12);
  EXPECT_EQ(a.flags, 0x21);
  EXPECT_EQ(a.type, ZQMFTRES);
  EXPECT_EQ(a.name[0], '\0');
  EXPECT_GT(a.time, 0u);

  EXPECT_EQ(zqmfomov(s_, f_, 0, 1), -1);  // 1 is in use
  expect_error(ZQEARG, zq::WHO_ZQMFOMOV);
  ASSERT_EQ(zqmfomov(s_, f_, 0, 5), 0);
  EXPECT_EQ(zqmfoatr(s_, f_, 0, &a), -1);
  expect_error(ZQENOENT, zq::WHO_ZQMFOATR);
  ASSERT_EQ(zqmfoatr(s_, f_, 5, &a), 0);
  EXPECT_EQ(a.byte_size, 36u);
  unsigned char back[12] = {};
  const int32_t reader = zqmfropn(s_, f_, 5, ZQRFREAD);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(zqmfrget(s_, f_, reader, 1, 1, back, 1), 1);
  EXPECT_EQ(back[2], 3);
  ASSERT_EQ(zqmfrcls(s_, f_, reader), 0);
  EXPECT_EQ(zqmfoatr(s_, f_, 0x8000, &a), -1);
  expect_error(ZQEARG, zq::WHO_ZQMFOATR);

  // The blocks keep their stored owner 0; reopened, the file still gives
  // them to 5, which grows and is deleted like any other object.
  reopen();
  const int32_t writer = zqmfropn(s_, f_, 5, ZQRFREAD | ZQRFWRITE);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(zqmfrget(s_, f_, writer, 1, 3, back, 1), 1);
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(zqmfrput(s_, f_, writer, 1, -1, records, 3), 3);
  ASSERT_EQ(zqmfrcls(s_, f_, writer), 0);
  EXPECT_EQ(zqmfodel(s_, f_, 5), 0) << zqegerr(s_);
}

TEST_F(ObjectFileTest, DamagedFilesAreRefused) {
  // A valid two-block file: directory block 0 and a data block.
  open_new();
  ASSERT_EQ(zqmfocrt(s_, f_, ZQMFTQRY, 0, 4, nullptr), 0);
  const int32_t slot = zqmfropn(s_, f_, 0, ZQRFWRITE);
  const unsigned char record[4] = {9, 9, 9, 9};
  ASSERT_EQ(zqmfrput(s_, f_, slot, 1, -1, record, 1), 1);
  ASSERT_EQ(zqmfrcls(s_, f_, slot), 0);
  ASSERT_EQ(zqmfterm(s_, f_), 0);
  f_ = nullptr;
  const std::vector<unsigned char> good = read_bytes("objects.zqm");
  ASSERT_GE(good.size(), 2048u);

  struct Case {
    const char* what;
    void (*damage)(std::vector<unsigned char>&);
  };
  const Case cases[] = {
      {"short", [](std::vector<unsigned char>& b) { b.resize(1000); }},
      {"not whole blocks", [](std::vector<unsigned char>& b) { b.resize(b.size() + 1); }},
      {"empty", [](std::vector<unsigned char>& b) { b.clear(); }},
      {"magic", [](std::vector<unsigned char>& b) { b[0] = 0x32; }},
      {"version", [](std::vector<unsigned char>& b) { b[3] = 4; }},
      {"chain leaves the file", [](std::vector<unsigned char>& b) { b[4] = 0x7F; }},
      {"chain reaches a data block", [](std::vector<unsigned char>& b) { b[5] = 1; }},
      {"chain loops onto itself",
       [](std::vector<unsigned char>& b) {
         // Block 1 made a directory block whose next is block 1 again.
         std::fill(b.begin() + 1024, b.begin() + 2048, 0);
         b[1024] = 0x31, b[1025] = 0x4D, b[1027] = 5, b[1029] = 1;
         b[5] = 1;
       }},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes = good;
    c.damage(bytes);
    write_bytes("damaged.zqm", bytes);
    EXPECT_EQ(zqmfinit(s_, "damaged.zqm", kUpdate, 0), nullptr) << c.what;
    EXPECT_EQ(zqegerr(s_), ZQEBADMF) << c.what;
  }
  EXPECT_EQ(zqmfinit(s_, "objects.zqm", kUpdate | ZQRFAPPEND, 0), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQMFINIT);
}

TEST_F(ObjectFileTest, AllocationStopsAtTheBlockLimit) {
  open_new();
  ASSERT_EQ(zqmfocrt(s_, f_, ZQMFTQRY, 0, 1012, nullptr), 0);
  // The seam: a limit of 7 blocks instead of 65535 (block 0 and six data
  // blocks), reached after growing by 4 and then by the 2 left.
  f_->block_limit = 7;
  const int32_t slot = zqmfropn(s_, f_, 0, ZQRFWRITE);
  ASSERT_GE(slot, 0);
  std::vector<unsigned char> record(1012, 0xAB);
  int32_t written = 0;
  while (zqmfrput(s_, f_, slot, 1, -1, record.data(), 1) == 1) ++written;
  EXPECT_EQ(written, 6);
  expect_error(ZQEFULL, zq::WHO_MF_ALLOCATE);
  EXPECT_EQ(f_->block_count, 7u);
  ASSERT_EQ(zqmfrcls(s_, f_, slot), 0);
  reopen();
  EXPECT_EQ(read_bytes("objects.zqm").size(), 7u * 1024);
  ZQMFATTR a{};
  ASSERT_EQ(zqmfoatr(s_, f_, 0, &a), 0);
  EXPECT_EQ(a.byte_size, 6u * 1012);
  // Deleting frees the blocks for the next object.
  ASSERT_EQ(zqmfodel(s_, f_, 0), 0);
  ASSERT_EQ(zqmfocrt(s_, f_, ZQMFTQRY, 0, 1012, nullptr), 0);
  f_->block_limit = 7;
  const int32_t again = zqmfropn(s_, f_, 0, ZQRFWRITE);
  written = 0;
  while (zqmfrput(s_, f_, again, 1, -1, record.data(), 1) == 1) ++written;
  EXPECT_EQ(written, 6);
  ASSERT_EQ(zqmfrcls(s_, f_, again), 0);
}

TEST_F(ObjectFileTest, AFullDiskFailsTheWriteThatMeetsIt) {
  open_new();
  ASSERT_EQ(zqmfocrt(s_, f_, ZQMFTQRY, 0, 4, nullptr), 0);
  const int32_t slot = zqmfropn(s_, f_, 0, ZQRFWRITE);
  const unsigned char record[4] = {1, 2, 3, 4};
  {
    // The growth of the file by free blocks is the first write.
    auto guard = FailCall<&zq::platform::FileCalls::write>::nth(zq::platform::file_calls, 1, ENOSPC);
    EXPECT_EQ(zqmfrput(s_, f_, slot, 1, -1, record, 1), -1);
    EXPECT_EQ(zqegerr(s_), ZQENOSPC);
  }
  EXPECT_EQ(f_->block_count, 1u);
  ASSERT_EQ(zqmfrput(s_, f_, slot, 1, -1, record, 1), 1);
  {
    // The block and then the directory are written at the close.
    auto guard = FailCall<&zq::platform::FileCalls::write>::nth(zq::platform::file_calls, 1, ENOSPC);
    EXPECT_EQ(zqmfrcls(s_, f_, slot), -1);
    EXPECT_EQ(zqegerr(s_), ZQENOSPC);
  }
  // The slot is free again, and the object still refuses writers (its
  // writers byte stays set), as after a crash.
  EXPECT_EQ(zqmfrcls(s_, f_, slot), -1);
  EXPECT_EQ(zqmfropn(s_, f_, 0, ZQRFREAD), -1);
  expect_error(ZQEACCES, zq::WHO_MF_OPEN_SLOT);
}

}  // namespace
