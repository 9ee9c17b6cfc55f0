// The block-buffer pool: the twelve preset 1024-byte buffers come without heap
// calls, the other eighteen slots lend heap buffers, a thirty-first loan is
// refused; returned buffers are reused and heap ones freed.
#include "bpi/runtime/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "tests/support/os_faults.h"

namespace {

using zq::platform::MemoryCalls;
using zq::platform::memory_calls;
using zq::test::FailCall;

// Notes every heap block asked for and every block freed.
struct HeapLog {
  static inline std::vector<std::size_t> requests;
  static inline std::vector<void*> frees;

  static void* malloc(std::size_t byte_count) {
    requests.push_back(byte_count);
    return std::malloc(byte_count);
  }
  static void* calloc(std::size_t count, std::size_t byte_count) {
    requests.push_back(count * byte_count);
    return std::calloc(count, byte_count);
  }
  static void free(void* block) {
    if (block != nullptr) frees.push_back(block);
    std::free(block);
  }

  class Guard {
   public:
    Guard() : saved_(memory_calls) {
      requests.clear();
      frees.clear();
      memory_calls.malloc = &HeapLog::malloc;
      memory_calls.calloc = &HeapLog::calloc;
      memory_calls.free = &HeapLog::free;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { memory_calls = saved_; }

   private:
    MemoryCalls saved_;
  };
};

// A buffer record is the slot number, padded to 8 bytes so that the buffer's
// bytes are aligned for any record laid onto them, then the bytes.
constexpr std::size_t kRecordHeader = 8;

void* record_of(void* buffer) { return static_cast<char*>(buffer) - kRecordHeader; }

int32_t slot_of(void* buffer) {
  int32_t slot = -1;
  std::memcpy(&slot, record_of(buffer), sizeof slot);
  return slot;
}

class BufferPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s_), 0);
    ASSERT_NE(s_->buffer_pool, nullptr);
  }
  void TearDown() override { EXPECT_EQ(zqapitrm(s_), 0); }

  // Borrows a buffer, checks its slot and that all size bytes can be written.
  void* get(uint32_t size, int32_t slot, uint32_t usable) {
    void* buffer = zqpmbget(s_, size);
    EXPECT_NE(buffer, nullptr) << size;
    if (buffer == nullptr) return nullptr;
    EXPECT_EQ(slot_of(buffer), slot) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 8, 0u) << size;
    std::memset(buffer, 0x5A, usable);
    return buffer;
  }

  ZQSESS* s_ = nullptr;
};

TEST_F(BufferPool, PresetsFirstThenHeapBuffersThenFull) {
  HeapLog::Guard heap;
  std::vector<void*> lent;
  for (int32_t slot = 0; slot < 12; ++slot) lent.push_back(get(1024, slot, 1024));
  EXPECT_TRUE(HeapLog::requests.empty());

  for (int32_t slot = 12; slot < 30; ++slot) {
    lent.push_back(get(1024, slot, 1024));
    ASSERT_EQ(HeapLog::requests.size(), static_cast<std::size_t>(slot - 11));
    EXPECT_GE(HeapLog::requests.back(), 1024u + kRecordHeader);
  }
  std::vector<void*> distinct = lent;
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());

  EXPECT_EQ(zqpmbget(s_, 1024), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQEFULL);
  EXPECT_EQ(zqegwho(s_), 1127);

  // Heap buffers go back to the heap; presets stay for the next loan.
  for (void* buffer : lent) EXPECT_EQ(zqpmbrel(s_, buffer), 0);
  EXPECT_EQ(HeapLog::frees.size(), 18u);
  for (std::size_t i = 12; i < lent.size(); ++i) {
    EXPECT_NE(std::find(HeapLog::frees.begin(), HeapLog::frees.end(), record_of(lent[i])),
              HeapLog::frees.end())
        << i;
  }
  HeapLog::requests.clear();
  EXPECT_EQ(get(1024, 0, 1024), lent[0]);
  EXPECT_TRUE(HeapLog::requests.empty());
}

TEST_F(BufferPool, ReturnedBufferGoesToTheNextLoanThatFits) {
  void* first = get(1024, 0, 1024);
  void* second = get(1024, 1, 1024);
  ASSERT_EQ(zqpmbrel(s_, second), 0);
  EXPECT_EQ(get(512, 1, 512), second);
  ASSERT_EQ(zqpmbrel(s_, first), 0);
  EXPECT_EQ(get(1024, 0, 1024), first);
  EXPECT_NE(get(1024, 2, 1024), nullptr);
}

TEST_F(BufferPool, LargerBuffersSkipThePresets) {
  struct Case {
    uint32_t size;
    int32_t slot;
    uint32_t usable;  // the size as the pool takes it: 16 bits
  };
  const Case cases[] = {
      {2000, 12, 2000}, {100, 0, 100},          {1024, 1, 1024},
      {1025, 13, 1025}, {65535, 14, 65535},    {0x10000 + 100, 2, 100},
      {0x10000 + 2000, 15, 2000},
  };
  std::vector<void*> lent;
  for (const Case& c : cases) lent.push_back(get(c.size, c.slot, c.usable));

  // A returned heap buffer empties its slot, which then takes any size.
  ASSERT_EQ(zqpmbrel(s_, lent[0]), 0);
  lent[0] = get(3000, 12, 3000);
  for (void* buffer : lent) EXPECT_EQ(zqpmbrel(s_, buffer), 0);
}

TEST_F(BufferPool, HeapBufferThatCannotBeAllocated) {
  std::vector<void*> lent;
  for (int32_t slot = 0; slot < 12; ++slot) lent.push_back(get(1024, slot, 1024));
  {
    auto no_malloc = FailCall<&MemoryCalls::malloc>::nth(memory_calls, 1, ENOMEM);
    auto no_calloc = FailCall<&MemoryCalls::calloc>::nth(memory_calls, 1, ENOMEM);
    EXPECT_EQ(zqpmbget(s_, 1024), nullptr);
    EXPECT_EQ(zqegerr(s_), ZQENOMEM);
    EXPECT_EQ(zqegwho(s_), 1127);
  }
  // The slot stayed free and empty.
  lent.push_back(get(1024, 12, 1024));
  for (void* buffer : lent) EXPECT_EQ(zqpmbrel(s_, buffer), 0);
}

TEST_F(BufferPool, CreationThatCannotAllocateThePool) {
  EXPECT_EQ(zqpmbtrm(s_), 0);
  EXPECT_EQ(s_->buffer_pool, nullptr);
  {
    auto no_malloc = FailCall<&MemoryCalls::malloc>::from(memory_calls, 1, ENOMEM);
    auto no_calloc = FailCall<&MemoryCalls::calloc>::from(memory_calls, 1, ENOMEM);
    EXPECT_EQ(zqpmbini(s_), -1);
  }
  EXPECT_EQ(zqegerr(s_), ZQENOMEM);
  EXPECT_EQ(zqegwho(s_), 1125);
  EXPECT_EQ(s_->buffer_pool, nullptr);
  ASSERT_EQ(zqpmbini(s_), 0);
  get(1024, 0, 1024);  // left lent: the session's end frees it
}

#ifdef ZQ_POOL_SEPARATE_PRESETS
// Under the sanitizers each preset is a heap block of its own: a write one
// byte past a preset buffer is caught rather than landing in the next one.
TEST_F(BufferPool, PresetOverrunIsCaughtUnderTheSanitizers) {
  auto* first = static_cast<volatile unsigned char*>(get(1024, 0, 1024));
  get(1024, 1, 1024);
  EXPECT_DEATH(first[1024] = 1, "heap-buffer-overflow");
}
#endif

TEST_F(BufferPool, EndFreesTheBuffersStillLent) {
  std::vector<void*> heap_buffers;
  for (int32_t slot = 0; slot < 12; ++slot) get(1024, slot, 1024);
  heap_buffers.push_back(get(1024, 12, 1024));
  heap_buffers.push_back(get(5000, 13, 5000));
  HeapLog::Guard heap;
  EXPECT_EQ(zqpmbtrm(s_), 0);
  EXPECT_EQ(s_->buffer_pool, nullptr);
  for (void* buffer : heap_buffers) {
    EXPECT_NE(std::find(HeapLog::frees.begin(), HeapLog::frees.end(), record_of(buffer)),
              HeapLog::frees.end());
  }
  // The session's end finds the pool gone and frees nothing twice.
}

}  // namespace
