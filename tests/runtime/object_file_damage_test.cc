// Damaged object content: one field of a valid file patched per case (a used
// count, a next link, a record size, a first block, a bookmark). Opening,
// reading, writing, reading to the end and deleting the damaged object each
// end in a clear error within a time limit, and the bytes of every other
// object and of the directory stay as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::read_bytes;
using zq::test::write_bytes;
using zq::test::FreshSessionTest;

constexpr int32_t kCreate = ZQRFREAD | ZQRFWRITE | ZQRFTRUNC;
constexpr int32_t kUpdate = ZQRFREAD | ZQRFWRITE;
constexpr uint32_t kBlock = 1024;
constexpr int32_t kRecordSize = 100;
constexpr const char* kPath = "damage.zqm";

// The objects of the file: A has two full blocks of records, so that a
// position near the end of its last block is not after its last record.
constexpr int32_t kA = 0;       // 20 records of 100 bytes
constexpr int32_t kB = 1;       // 12 records of 100 bytes
constexpr int32_t kC = 2;       // a byte object of 2500 bytes
constexpr int32_t kObjects = 64;  // the last one opens a second directory block
constexpr int32_t kRecordsA = 20;
constexpr int32_t kRecordsB = 12;
constexpr uint32_t kBytesC = 2500;

// Fails the whole run when a case takes longer than its limit: a damaged
// chain that loops must be an error, not a hang.
class Watchdog {
 public:
  explicit Watchdog(std::string what) : what_(std::move(what)), thread_([this] { watch(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!wake_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) {
      std::fprintf(stderr, "%s: still running after 10 s\n", what_.c_str());
      std::abort();
    }
  }

  std::string what_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// The bytes of a big-endian object file, with the layout's fields by name.
struct Image {
  std::vector<unsigned char> bytes;

  uint16_t get16(uint32_t at) const { return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]); }
  void set16(uint32_t at, uint16_t v) {
    bytes[at] = static_cast<unsigned char>(v >> 8);
    bytes[at + 1] = static_cast<unsigned char>(v);
  }
  uint16_t blocks() const { return static_cast<uint16_t>(bytes.size() / kBlock); }
  uint16_t second_directory() const { return get16(4); }
  uint32_t entry(int32_t id) const {
    const uint32_t block = id < 63 ? 0 : second_directory();
    return block * kBlock + 16 + static_cast<uint32_t>(id % 63) * 16;
  }
  std::vector<uint16_t> chain(int32_t id) const {
    std::vector<uint16_t> numbers;
    for (uint16_t n = get16(entry(id) + 8); n != 0; n = get16(n * kBlock + 4)) numbers.push_back(n);
    return numbers;
  }
  // Data block fields.
  void set_used(uint16_t block, uint16_t used) { set16(block * kBlock + 2, used); }
  void set_next(uint16_t block, uint16_t next) { set16(block * kBlock + 4, next); }
  void set_first_block(int32_t id, uint16_t block) { set16(entry(id) + 8, block); }
  void set_record_size(int32_t id, uint16_t size) { set16(entry(id) + 10, size); }
};

std::vector<unsigned char> records(int32_t count) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(count * kRecordSize));
  for (int32_t i = 0; i < count; ++i) std::memset(bytes.data() + i * kRecordSize, i + 1, kRecordSize);
  return bytes;
}

class DamagedContentTest : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    ZQMFILE* f = zqmfinit(s_, kPath, kCreate, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(zqmfocrt(s_, f, ZQMFTQRY, 0, kRecordSize, nullptr), kA);
    ASSERT_EQ(zqmfocrt(s_, f, ZQMFTQRY, 0, kRecordSize, nullptr), kB);
    ASSERT_EQ(zqmfocrt(s_, f, ZQMFTQRY, 0, 0, nullptr), kC);
    for (int32_t id = kC + 1; id < kObjects; ++id) ASSERT_EQ(zqmfocrt(s_, f, ZQMFTQRY, 0, 10, nullptr), id);
    for (const auto& [id, count] : {std::pair{kA, kRecordsA}, std::pair{kB, kRecordsB}}) {
      const int32_t slot = zqmfropn(s_, f, id, ZQRFWRITE);
      ASSERT_GE(slot, 0);
      ASSERT_EQ(zqmfrput(s_, f, slot, 1, -1, records(count).data(), count), count);
      ASSERT_EQ(zqmfrcls(s_, f, slot), 0);
    }
    ZQSTREAM* out = zqmfsopn(s_, f, kC, ZQRFWRITE, 0);
    ASSERT_NE(out, nullptr);
    const std::vector<unsigned char> text(kBytesC, 0x5A);
    ASSERT_EQ(zqfwrite(text.data(), 1, static_cast<int32_t>(kBytesC), out), static_cast<int32_t>(kBytesC));
    ASSERT_EQ(zqfclose(out), 0);
    ASSERT_EQ(zqmfterm(s_, f), 0);
    valid_.bytes = read_bytes(kPath);
    ASSERT_EQ(valid_.chain(kA).size(), 2u);
    ASSERT_EQ(valid_.chain(kB).size(), 2u);
    ASSERT_EQ(valid_.chain(kC).size(), 3u);
    ASSERT_NE(valid_.second_directory(), 0);
  }

  // Writes the valid file with one patch and opens it.
  ZQMFILE* open_patched(const std::function<void(Image&)>& patch) {
    Image image = valid_;
    patch(image);
    write_bytes(kPath, image.bytes);
    ZQMFILE* f = zqmfinit(s_, kPath, kUpdate, 0);
    EXPECT_NE(f, nullptr) << zqegerr(s_);
    return f;
  }

  // A step's outcome: 0 for success, else the error it set.
  void expect_outcome(const char* step, bool succeeded, int32_t expected) {
    if (expected == 0) {
      EXPECT_TRUE(succeeded) << step << ": " << zqegerr(s_);
    } else {
      EXPECT_FALSE(succeeded) << step;
      EXPECT_EQ(zqegerr(s_), expected) << step;
    }
  }

  // The blocks of every object but damaged, and the directory blocks but
  // damaged's entry, hold the bytes of the valid file.
  void expect_others_unchanged(int32_t damaged) {
    const Image now{read_bytes(kPath)};
    ASSERT_GE(now.bytes.size(), valid_.bytes.size());
    auto same = [&](uint32_t from, uint32_t to) {
      return std::equal(valid_.bytes.begin() + from, valid_.bytes.begin() + to, now.bytes.begin() + from);
    };
    for (const int32_t id : {kA, kB, kC}) {
      if (id == damaged) continue;
      for (const uint16_t n : valid_.chain(id)) EXPECT_TRUE(same(n * kBlock, (n + 1) * kBlock)) << id << " block " << n;
    }
    const uint32_t hole = valid_.entry(damaged);
    for (const uint32_t block : {0u, static_cast<uint32_t>(valid_.second_directory())}) {
      const uint32_t from = block * kBlock, to = from + kBlock;
      if (hole >= from && hole < to) {
        EXPECT_TRUE(same(from, hole) && same(hole + 16, to)) << "directory block " << block;
      } else {
        EXPECT_TRUE(same(from, to)) << "directory block " << block;
      }
    }
  }

  Image valid_;
};

// Expected outcomes of a record object's steps: 0 succeeds, else the error.
struct RecordCase {
  const char* name;
  std::function<void(Image&)> patch;
  int32_t open, get, read_to_end, put, erase;
};

TEST_F(DamagedContentTest, RecordObject) {
  const std::vector<uint16_t> a = valid_.chain(kA), b = valid_.chain(kB);
  const uint16_t directory = valid_.second_directory(), beyond = static_cast<uint16_t>(valid_.blocks() + 3);
  const RecordCase cases[] = {
      {"used count beyond the data area", [&](Image& i) { i.set_used(a[1], 0xFFFF); }, 0, ZQEBADMF, ZQEBADMF,
       ZQEBADMF, 0},
      {"next link to itself", [&](Image& i) { i.set_next(a[0], a[0]); }, 0, ZQEBADMF, ZQEBADMF, ZQEBADMF,
       ZQEBADMF},
      {"next link to itself through an empty block",
       [&](Image& i) {
         i.set_used(a[1], 0);
         i.set_next(a[1], a[1]);
       },
       0, ZQEBADMF, ZQEBADMF, ZQEBADMF, ZQEBADMF},
      {"next link to a directory block", [&](Image& i) { i.set_next(a[0], directory); }, 0, ZQEBADMF, ZQEBADMF,
       ZQEBADMF, ZQEBADMF},
      {"next link beyond the file", [&](Image& i) { i.set_next(a[0], beyond); }, 0, ZQEBADMF, ZQEBADMF,
       ZQEBADMF, ZQEBADMF},
      {"next link into another object", [&](Image& i) { i.set_next(a[0], b[0]); }, 0, ZQEBADMF, ZQEBADMF,
       ZQEBADMF, ZQEBADMF},
      {"record size beyond a block", [&](Image& i) { i.set_record_size(kA, 2000); }, ZQEBADMF, 0, 0, 0,
       ZQEBADMF},
      {"first block a directory block", [&](Image& i) { i.set_first_block(kA, directory); }, ZQEBADMF, 0, 0, 0,
       ZQEBADMF},
      {"first block of another object", [&](Image& i) { i.set_first_block(kA, b[1]); }, ZQEBADMF, 0, 0, 0,
       ZQEBADMF},
      {"first block beyond the file", [&](Image& i) { i.set_first_block(kA, beyond); }, ZQEBADMF, 0, 0, 0,
       ZQEBADMF},
  };
  std::vector<unsigned char> buffer(1000 * kRecordSize);
  const std::vector<unsigned char> one = records(1);
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Watchdog watchdog(c.name);
    ZQMFILE* f = open_patched(c.patch);
    ASSERT_NE(f, nullptr);
    const int32_t slot = zqmfropn(s_, f, kA, ZQRFREAD | ZQRFWRITE);
    expect_outcome("open", slot >= 0, c.open);
    if (slot >= 0) {
      // More records than the object has: the walk meets the damage.
      expect_outcome("get", zqmfrget(s_, f, slot, 1, 1, buffer.data(), 1000) == kRecordsA, c.get);
      int32_t n = 1;
      while (zqmfrget(s_, f, slot, n == 1 ? 1 : 0, n == 1 ? 1 : 0, buffer.data(), 1) == 1) ++n;
      expect_outcome("read to the end", zqegerr(s_) == ZQEEOF, c.read_to_end);
      expect_outcome("put", zqmfrput(s_, f, slot, 1, -1, one.data(), 1) == 1, c.put);
      EXPECT_EQ(zqmfrcls(s_, f, slot), 0);
    }
    expect_outcome("delete", zqmfodel(s_, f, kA) == 0, c.erase);
    EXPECT_EQ(zqmfterm(s_, f), 0);
    expect_others_unchanged(kA);
  }
}

struct ByteCase {
  const char* name;
  std::function<void(Image&)> patch;
  int32_t open, read_to_end, append, erase;
};

TEST_F(DamagedContentTest, ByteObject) {
  const std::vector<uint16_t> b = valid_.chain(kB), c = valid_.chain(kC);
  const uint16_t directory = valid_.second_directory(), beyond = static_cast<uint16_t>(valid_.blocks() + 3);
  const ByteCase cases[] = {
      {"used count beyond the data area", [&](Image& i) { i.set_used(c[1], 0xFFFF); }, 0, ZQEBADMF, ZQEBADMF, 0},
      {"next link to itself", [&](Image& i) { i.set_next(c[0], c[0]); }, 0, ZQEBADMF, ZQEBADMF, ZQEBADMF},
      {"next link to a directory block", [&](Image& i) { i.set_next(c[1], directory); }, 0, ZQEBADMF, ZQEBADMF,
       ZQEBADMF},
      {"next link beyond the file", [&](Image& i) { i.set_next(c[1], beyond); }, 0, ZQEBADMF, ZQEBADMF,
       ZQEBADMF},
      {"next link into another object", [&](Image& i) { i.set_next(c[0], b[0]); }, 0, ZQEBADMF, ZQEBADMF,
       ZQEBADMF},
      {"first block of another object", [&](Image& i) { i.set_first_block(kC, b[0]); }, ZQEBADMF, 0, 0,
       ZQEBADMF},
  };
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Watchdog watchdog(c.name);
    ZQMFILE* f = open_patched(c.patch);
    ASSERT_NE(f, nullptr);
    ZQSTREAM* in = zqmfsopn(s_, f, kC, ZQRFREAD, 0);
    expect_outcome("open", in != nullptr, c.open);
    if (in != nullptr) {
      while (ZQFGETC(in) >= 0) {
      }
      expect_outcome("read to the end", (in->flags & ZQSFERR) == 0 && zqegerr(s_) == ZQEEOF, c.read_to_end);
      (void)zqfclose(in);
      ZQSTREAM* more = zqmfsopn(s_, f, kC, ZQRFREAD | ZQRFWRITE | ZQMFAPPEND, 0);
      expect_outcome("append", more != nullptr, c.append);
      if (more != nullptr) {
        EXPECT_EQ(zqfclose(more), 0);
      }
    }
    expect_outcome("delete", zqmfodel(s_, f, kC) == 0, c.erase);
    EXPECT_EQ(zqmfterm(s_, f), 0);
    expect_others_unchanged(kC);
  }
}

// A bookmark that is not a record boundary of a block of this object is
// refused; the slot stays where it was, and a write there lands in its block.
TEST_F(DamagedContentTest, BookmarksOutsideTheObject) {
  const std::vector<uint16_t> a = valid_.chain(kA), b = valid_.chain(kB);
  struct Case {
    const char* name;
    uint32_t bookmark;
  };
  const Case cases[] = {
      {"off a record boundary", static_cast<uint32_t>(a[1]) << 16 | 950},
      {"into another object's block", static_cast<uint32_t>(b[0]) << 16},
      {"into a directory block", static_cast<uint32_t>(valid_.second_directory()) << 16},
      {"beyond the file", static_cast<uint32_t>(valid_.blocks() + 3) << 16},
  };
  const std::vector<unsigned char> one = records(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZQMFILE* f = open_patched([](Image&) {});
    ASSERT_NE(f, nullptr);
    const int32_t slot = zqmfropn(s_, f, kA, ZQRFREAD | ZQRFWRITE);
    ASSERT_GE(slot, 0);
    const uint32_t here = zqmfrtel(s_, f, slot);
    EXPECT_EQ(zqmfrsek(s_, f, slot, c.bookmark), -1);
    expect_error(ZQEARG, zq::WHO_MF_BOOKMARK);
    EXPECT_EQ(zqmfrtel(s_, f, slot), here);
    EXPECT_EQ(zqmfrput(s_, f, slot, 0, 0, one.data(), 1), 1);
    EXPECT_EQ(zqmfrcls(s_, f, slot), 0);
    EXPECT_EQ(zqmfterm(s_, f), 0);
    expect_others_unchanged(kA);
  }
}

}  // namespace
