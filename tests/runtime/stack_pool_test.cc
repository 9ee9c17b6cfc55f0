// The stack pool: creation under a limited heap, frame ids and the layout of
// closed frames, pins, frees of top and inner frames with the squeeze that
// follows, resize, reset and the free-byte count. Most tests make a pool of
// their own of an exact size, so that offsets can be worked out by hand:
// sizes round up to 8 and a closed frame is followed by an 8-byte trailer.
#include "bpi/runtime/stack_pool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "tests/support/os_faults.h"

namespace {

using zq::platform::MemoryCalls;
using zq::platform::memory_calls;
using zq::test::FailCall;
using zq::test::LimitedHeap;

constexpr uint32_t kLive = 1u << 31;
constexpr uint32_t kPinned = 1u << 30;
constexpr uint32_t kTrailerSize = 8;

ZQSESS* start_session() {
  ZQSESS* s = nullptr;
  EXPECT_EQ(zqapiini(0, 0, nullptr, 0, &s), 0);
  return s;
}

class StackPool : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = start_session();
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    if (pool_ != nullptr) {
      EXPECT_EQ(zqpmterm(pool_), 0);
    }
    EXPECT_EQ(zqapitrm(s_), 0);
  }

  // A pool of exactly byte_count bytes (a multiple of 8).
  ZQPM* make_pool(uint32_t byte_count) {
    pool_ = zqpminit(s_, byte_count, byte_count, 8, 0);
    EXPECT_NE(pool_, nullptr);
    if (pool_ != nullptr) {
      EXPECT_EQ(pool_->actual_size, byte_count);
    }
    return pool_;
  }

  uint16_t push(uint32_t size) {
    uint16_t id = 0;
    EXPECT_EQ(zqpmastk(pool_, size, &id), 0) << size;
    return id;
  }

  // Frames of 10, 20 and 30 bytes with ids 1, 2, 3, at offsets 0, 24 and 56,
  // each filled with its own letter 'a', 'b', 'c'.
  void push_three() {
    const uint32_t sizes[] = {10, 20, 30};
    for (uint32_t i = 0; i < 3; ++i) {
      ASSERT_EQ(push(sizes[i]), i + 1);
      fill(static_cast<uint16_t>(i + 1), static_cast<char>('a' + i), sizes[i]);
    }
  }

  void fill(uint16_t id, char letter, uint32_t size) {
    char* frame = static_cast<char*>(zqpnpstk(pool_, id, nullptr));
    ASSERT_NE(frame, nullptr) << id;
    std::memset(frame, letter, size);
    EXPECT_GE(zqpntstk(pool_, frame), 0);
  }

  // Pins frame id, checks it starts at offset and holds size bytes of letter,
  // and unpins it again.
  void expect_frame(uint16_t id, uint32_t offset, char letter, uint32_t size) {
    char* frame = static_cast<char*>(zqpnpstk(pool_, id, nullptr));
    ASSERT_EQ(frame, reinterpret_cast<char*>(pool_->buffer) + offset) << id;
    EXPECT_EQ(std::string(frame, size), std::string(size, letter)) << id;
    EXPECT_GE(zqpntstk(pool_, frame), 0);
  }

  uint32_t word_at(uint32_t offset) const {
    uint32_t word = 0;
    std::memcpy(&word, pool_->buffer + offset, sizeof word);
    return word;
  }

  void clear_error() { s_->error = ZQERR{0, 0, 0}; }
  void expect_error(int32_t error, int32_t who) {
    EXPECT_EQ(zqegerr(s_), error);
    EXPECT_EQ(zqegwho(s_), who);
    clear_error();
  }

  ZQSESS* s_ = nullptr;
  ZQPM* pool_ = nullptr;
};

// ---------------------------------------------------------------------------
// Creation

TEST_F(StackPool, CreationRoundsTheSizesAndStartsEmpty) {
  pool_ = zqpminit(s_, 1001, 993, 3, 77);
  ASSERT_NE(pool_, nullptr);
  EXPECT_EQ(pool_->session, s_);
  EXPECT_EQ(pool_->configured_size, 1008u);
  EXPECT_EQ(pool_->minimum_size, 1000u);
  EXPECT_EQ(pool_->actual_size, 1008u);
  EXPECT_EQ(pool_->last_offset, 1007u);
  EXPECT_EQ(pool_->top_start, 0u);
  EXPECT_EQ(pool_->top_size, 0u);
  EXPECT_EQ(pool_->frame_count, 0);
  EXPECT_EQ(pool_->last_id, 0);
  EXPECT_EQ(pool_->flags, 0);
  EXPECT_EQ(zqpmnstk(pool_), 0);
  EXPECT_EQ(zqpmhstk(pool_) & 0xFFFF, 0u);
}

TEST_F(StackPool, CreationRefusesAConfiguredSizeBelowTheMinimum) {
  // The comparison comes before the rounding: 1001 < 1004 although both
  // would round to 1008.
  const uint32_t cases[][2] = {{100, 200}, {1001, 1004}};
  for (const auto& c : cases) {
    EXPECT_EQ(zqpminit(s_, c[0], c[1], 8, 0), nullptr) << c[0];
    expect_error(ZQEARG, 590);
  }
}

TEST_F(StackPool, CreationStepsDownToTheSizeTheHeapGives) {
  struct Case {
    std::size_t heap_limit;
    uint32_t step;
    uint32_t actual_size;  // 0: no pool
    std::size_t tries;
  };
  const Case cases[] = {
      {1 << 20, 1024, 38192, 1},
      {30500, 1024, 30000, 9},
      {23856, 1024, 23856, 15},
      {23855, 1024, 0, 15},  // 23192 itself is never tried
      {30500, 0, 0, 1},      // a step of 0 makes one try
  };
  for (const Case& c : cases) {
    ZQPM* pool = nullptr;
    std::vector<std::size_t> tried;
    {
      LimitedHeap::Guard heap(c.heap_limit);
      pool = zqpminit(s_, 38192, 23192, c.step, 0);
      tried = LimitedHeap::large_requests;
    }
    ASSERT_EQ(tried.size(), c.tries) << c.heap_limit;
    for (std::size_t i = 0; i < tried.size(); ++i) EXPECT_EQ(tried[i], 38192 - i * c.step);
    if (c.actual_size == 0) {
      EXPECT_EQ(pool, nullptr) << c.heap_limit;
      EXPECT_EQ(zqegerr(s_), ZQENOMEM);
      clear_error();
      continue;
    }
    ASSERT_NE(pool, nullptr) << c.heap_limit;
    EXPECT_EQ(pool->actual_size, c.actual_size);
    EXPECT_EQ(pool->configured_size, 38192u);
    EXPECT_EQ(zqpmterm(pool), 0);
  }
}

TEST_F(StackPool, CreationFailsWhenTheRecordCannotBeAllocated) {
  auto no_malloc = FailCall<&MemoryCalls::malloc>::nth(memory_calls, 1, ENOMEM);
  auto no_calloc = FailCall<&MemoryCalls::calloc>::nth(memory_calls, 1, ENOMEM);
  EXPECT_EQ(zqpminit(s_, 4096, 1024, 1024, 0), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQENOMEM);
}

TEST(StackPoolSession, SessionPoolUnderALimitedHeap) {
  ZQSESS* s = nullptr;
  {
    LimitedHeap::Guard heap(30500);
    ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s), 0);
  }
  ZQPM* pool = zqpigph(s);
  ASSERT_EQ(pool, s->stack_pool);
  EXPECT_EQ(pool->actual_size, 30000u);
  EXPECT_EQ(pool->configured_size, 38192u);
  uint32_t with_unobtained = 0;
  EXPECT_EQ(zqpmsstk(pool, &with_unobtained), 30000);
  EXPECT_EQ(with_unobtained, 38192u);

  uint32_t configured = 0, free_bytes = 0;
  EXPECT_EQ(zqapsize(s, &configured, &free_bytes), 0);
  EXPECT_EQ(configured, 38192u);
  EXPECT_EQ(free_bytes, 30000u);

  // Without a pool the session has nothing to report.
  s->stack_pool = nullptr;
  EXPECT_EQ(zqapsize(s, &configured, &free_bytes), -1);
  EXPECT_EQ(zqegerr(s), ZQEARG);
  EXPECT_EQ(zqegwho(s), 1282);
  s->stack_pool = pool;
  EXPECT_EQ(zqpigph(nullptr), nullptr);
  EXPECT_EQ(zqapitrm(s), 0);
}

TEST(StackPoolSession, NullPoolResults) {
  uint16_t id = 0;
  uint32_t size = 0;
  void* frame = nullptr;
  EXPECT_EQ(zqpmterm(nullptr), -1);
  EXPECT_EQ(zqpmastk(nullptr, 8, &id), -1);
  EXPECT_EQ(zqpmsstk(nullptr, &size), 0);
  EXPECT_EQ(zqpmxstk(nullptr), 0u);
  EXPECT_EQ(zqpmnstk(nullptr), -1);
  EXPECT_EQ(zqpmcstk(nullptr), -1);
  EXPECT_EQ(zqpmrstk(nullptr, 8, &frame), -1);
  EXPECT_EQ(zqpnpstk(nullptr, 1, &size), nullptr);
  EXPECT_EQ(zqpntstk(nullptr, &id), -1);
  EXPECT_EQ(zqpnfstk(nullptr, 1), -1);
}

// ---------------------------------------------------------------------------
// New frames

TEST_F(StackPool, FramesGetIdsAndClosedFramesGetTrailers) {
  make_pool(1024);
  EXPECT_EQ(push(10), 1);
  EXPECT_EQ(push(20), 2);
  EXPECT_EQ(push(30), 3);
  EXPECT_EQ(pool_->top_start, 16 + 8 + 24 + 8u);
  EXPECT_EQ(zqpmxstk(pool_), 30u);  // the open top frame keeps the size asked for
  EXPECT_EQ(zqpmnstk(pool_), 3);
  const uint32_t high = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(pool_) >> 16) & 0xFFFF);
  EXPECT_EQ(zqpmhstk(pool_), high << 16 | 3);

  // Trailers in the machine's byte order: size, id, live; then 4 zero bytes.
  EXPECT_EQ(word_at(16), 16u | 1u << 16 | kLive);
  EXPECT_EQ(word_at(20), 0u);
  EXPECT_EQ(word_at(48), 24u | 2u << 16 | kLive);
  EXPECT_EQ(word_at(52), 0u);
}

TEST_F(StackPool, NewFrameRefusals) {
  make_pool(1024);
  uint16_t id = 99;
  EXPECT_EQ(zqpmastk(pool_, 0, &id), -1);
  expect_error(ZQEARG, 582);

  // 997 rounds to 1000; with its trailer that leaves exactly 16 bytes.
  ASSERT_EQ(push(997), 1);
  EXPECT_EQ(zqpmastk(pool_, 17, &id), -9);
  expect_error(ZQENOMEM, 582);
  EXPECT_EQ(zqpmxstk(pool_), 997u);  // the refusal leaves the top frame open
  EXPECT_EQ(pool_->frame_count, 1);
  EXPECT_EQ(push(16), 2);
  EXPECT_EQ(pool_->top_start, 1008u);
}

TEST_F(StackPool, FrameTooLargeForATrailerCannotBeClosed) {
  make_pool(70000);
  ASSERT_EQ(push(65529), 1);  // rounds to 65536, above 0xFFF8
  uint16_t id = 0;
  EXPECT_EQ(zqpmastk(pool_, 8, &id), -10);
  expect_error(ZQEINTERN, 582);
  EXPECT_EQ(zqpmxstk(pool_), 65529u);
  EXPECT_EQ(pool_->frame_count, 1);

  // 0xFFF8 itself still fits the trailer's size field.
  ASSERT_EQ(zqpnfstk(pool_, 1), 0);
  ASSERT_EQ(push(65528), 1);
  ASSERT_EQ(push(8), 2);
  uint32_t size = 0;
  EXPECT_EQ(zqpnpstk(pool_, 1, &size), pool_->buffer);
  EXPECT_EQ(size, 65528u);
}

TEST_F(StackPool, IdsAfterTheLastIdReachedItsEnd) {
  // 16383 one-byte frames take 16 bytes each.
  make_pool(16383 * 16 + 64);
  for (uint32_t i = 1; i <= 16383; ++i) ASSERT_EQ(push(1), i);

  // An inner free makes its id the smallest one free again.
  EXPECT_EQ(zqpnfstk(pool_, 5), 16382);
  EXPECT_EQ(push(1), 5);
  EXPECT_EQ(pool_->last_id, 16383);

  // With 16383 frames there is no id left.
  uint16_t id = 0;
  EXPECT_EQ(zqpmastk(pool_, 1, &id), -11);
  expect_error(ZQEFULL, 582);
}

TEST_F(StackPool, FewFramesAfterTheLastIdReachedItsEnd) {
  make_pool(1024);
  // Keep one or two frames in the pool while the ids run up to 16383: each new
  // frame's predecessor is freed as an inner frame, which keeps the last id.
  uint16_t previous = push(8);
  for (uint32_t i = 2; i <= 16383; ++i) {
    ASSERT_EQ(push(8), i);
    ASSERT_EQ(zqpnfstk(pool_, previous), 1);
    previous = static_cast<uint16_t>(i);
  }
  EXPECT_EQ(pool_->last_id, 16383);

  // The smallest ids not carried below come next; the largest id below is
  // 16383, so the last id stays.
  EXPECT_EQ(push(8), 1);
  EXPECT_EQ(push(8), 2);
  EXPECT_EQ(pool_->last_id, 16383);

  // Once 16383 is gone, a frame made with fewer than five below sets the last
  // id to one more than the largest id in the pool.
  ASSERT_EQ(zqpnfstk(pool_, 16383), 2);
  EXPECT_EQ(push(8), 3);
  EXPECT_EQ(pool_->last_id, 4);
  EXPECT_EQ(push(8), 5);
}

// ---------------------------------------------------------------------------
// Pins

TEST_F(StackPool, PinTwiceReportsFullAndGivesTheSamePointer) {
  make_pool(1024);
  push_three();
  struct Case {
    uint16_t id;
    uint32_t offset;
    uint32_t size;  // closed frames report their rounded size
  };
  const Case cases[] = {{3, 56, 30}, {2, 24, 24}, {1, 0, 16}};
  int16_t pins = 0;
  for (const Case& c : cases) {
    uint32_t size = 0;
    void* first = zqpnpstk(pool_, c.id, &size);
    EXPECT_EQ(first, pool_->buffer + c.offset) << c.id;
    EXPECT_EQ(size, c.size) << c.id;
    EXPECT_EQ(pool_->pin_count, ++pins);
    EXPECT_EQ(zqegerr(s_), 0);

    size = 0;
    EXPECT_EQ(zqpnpstk(pool_, c.id, &size), first) << c.id;
    EXPECT_EQ(size, c.size);
    expect_error(ZQEFULL, 595);
    EXPECT_EQ(pool_->pin_count, pins);
  }
  EXPECT_EQ(word_at(16), 16u | 1u << 16 | kLive | kPinned);
  EXPECT_EQ(word_at(48), 24u | 2u << 16 | kLive | kPinned);
  EXPECT_EQ(pool_->flags & zq::kPoolTopPinned, zq::kPoolTopPinned);

  // One unpin each undoes the double pin.
  for (const Case& c : cases) {
    EXPECT_EQ(zqpntstk(pool_, pool_->buffer + c.offset), --pins) << c.id;
    EXPECT_EQ(zqpntstk(pool_, pool_->buffer + c.offset), -1) << c.id;
    expect_error(ZQEARG, 596);
  }
  EXPECT_EQ(word_at(16), 16u | 1u << 16 | kLive);
  EXPECT_EQ(word_at(48), 24u | 2u << 16 | kLive);
  EXPECT_EQ(pool_->flags & zq::kPoolTopPinned, 0);
}

TEST_F(StackPool, PinnedTopFrameStaysPinnedWhenClosed) {
  make_pool(1024);
  ASSERT_EQ(push(10), 1);
  ASSERT_EQ(zqpnpstk(pool_, 1, nullptr), pool_->buffer);
  ASSERT_EQ(push(20), 2);
  EXPECT_EQ(word_at(16), 16u | 1u << 16 | kLive | kPinned);
  EXPECT_EQ(pool_->flags & zq::kPoolTopPinned, 0);  // the new top frame is not pinned
  EXPECT_EQ(pool_->pin_count, 1);
  uint32_t size = 0;
  EXPECT_EQ(zqpnpstk(pool_, 1, &size), pool_->buffer);
  EXPECT_EQ(size, 16u);
  expect_error(ZQEFULL, 595);
  EXPECT_EQ(zqpntstk(pool_, pool_->buffer), 0);
  EXPECT_EQ(word_at(16), 16u | 1u << 16 | kLive);
}

TEST_F(StackPool, PinTakesTheLow16BitsOfTheId) {
  make_pool(1024);
  push_three();
  EXPECT_EQ(zqpnpstk(pool_, zqpmhstk(pool_), nullptr), pool_->buffer + 56);
  EXPECT_EQ(zqpnpstk(pool_, 0xABCD0002u, nullptr), pool_->buffer + 24);
  EXPECT_EQ(pool_->pin_count, 2);
}

TEST_F(StackPool, PinAndUnpinRefusals) {
  make_pool(1024);
  push_three();
  uint32_t size = 77;
  EXPECT_EQ(zqpnpstk(pool_, 0, &size), nullptr);
  expect_error(ZQEARG, 595);
  EXPECT_EQ(zqpnpstk(pool_, 9, &size), nullptr);
  EXPECT_EQ(size, 0u);
  expect_error(ZQEARG, 595);
  EXPECT_EQ(zqpnpstk(pool_, 0x10000u, &size), nullptr);  // id 0 in the low bits
  expect_error(ZQEARG, 595);

  // Nothing pinned.
  EXPECT_EQ(zqpntstk(pool_, pool_->buffer), -1);
  expect_error(ZQEARG, 596);

  // Frame 2 pinned: the top frame, an unpinned closed frame and a pointer
  // inside the pinned frame are refused.
  ASSERT_NE(zqpnpstk(pool_, 2, nullptr), nullptr);
  unsigned char* const refused[] = {pool_->buffer + 56, pool_->buffer, pool_->buffer + 28};
  for (unsigned char* frame : refused) {
    EXPECT_EQ(zqpntstk(pool_, frame), -1) << frame - pool_->buffer;
    expect_error(ZQEARG, 596);
  }
  EXPECT_EQ(pool_->pin_count, 1);
  EXPECT_EQ(zqpntstk(pool_, pool_->buffer + 24), 0);
}

// ---------------------------------------------------------------------------
// Frees

TEST_F(StackPool, FreeTopFrameMakesTheFrameBelowTheTop) {
  make_pool(1024);
  push_three();
  EXPECT_EQ(zqpnfstk(pool_, 3), 2);
  EXPECT_EQ(zqpmhstk(pool_) & 0xFFFF, 2u);
  EXPECT_EQ(zqpmxstk(pool_), 24u);  // the rounded size from the trailer
  EXPECT_EQ(pool_->top_start, 24u);
  EXPECT_EQ(pool_->frame_count, 2);
  expect_frame(2, 24, 'b', 20);

  // The top frame's id was the last one issued, so it is issued again.
  EXPECT_EQ(push(30), 3);
  EXPECT_EQ(zqpnfstk(pool_, 3), 2);
  EXPECT_EQ(zqpnfstk(pool_, 2), 1);
  EXPECT_EQ(zqpmxstk(pool_), 16u);
  EXPECT_EQ(pool_->top_start, 0u);
  EXPECT_EQ(zqpnfstk(pool_, 1), 0);
  EXPECT_EQ(zqpmxstk(pool_), 0u);
  EXPECT_EQ(zqpmnstk(pool_), 0);
  EXPECT_EQ(push(8), 1);
}

TEST_F(StackPool, FreeTopFrameDropsTheFreedFramesBelow) {
  make_pool(1024);
  push_three();
  ASSERT_EQ(push(40), 4);
  // A pinned top frame holds the inner frees back.
  ASSERT_EQ(zqpnpstk(pool_, 4, nullptr), pool_->buffer + 96);
  EXPECT_EQ(zqpnfstk(pool_, 2), 3);
  EXPECT_EQ(zqpnfstk(pool_, 3), 2);
  EXPECT_EQ(pool_->frame_count, 4);
  EXPECT_EQ(pool_->freed_count, 2);

  EXPECT_EQ(zqpnfstk(pool_, 4), 1);
  EXPECT_EQ(zqpmhstk(pool_) & 0xFFFF, 1u);
  EXPECT_EQ(zqpmxstk(pool_), 16u);
  EXPECT_EQ(pool_->top_start, 0u);
  EXPECT_EQ(pool_->frame_count, 1);
  EXPECT_EQ(pool_->freed_count, 0);
  EXPECT_EQ(pool_->pin_count, 0);
  expect_frame(1, 0, 'a', 10);
}

TEST_F(StackPool, FreeTopFrameOverOnlyFreedFramesEmptiesThePool) {
  make_pool(1024);
  push_three();
  ASSERT_NE(zqpnpstk(pool_, 3, nullptr), nullptr);
  EXPECT_EQ(zqpnfstk(pool_, 1), 2);
  EXPECT_EQ(zqpnfstk(pool_, 2), 1);
  EXPECT_EQ(zqpnfstk(pool_, 3), 0);
  EXPECT_EQ(pool_->frame_count, 0);
  EXPECT_EQ(pool_->freed_count, 0);
  EXPECT_EQ(pool_->pin_count, 0);
  EXPECT_EQ(pool_->top_start, 0u);
  EXPECT_EQ(pool_->flags & zq::kPoolTopPinned, 0);
  EXPECT_EQ(push(8), 1);  // the ids start again
}

TEST_F(StackPool, FreeTopFrameKeepsThePinOfTheFrameBelow) {
  make_pool(1024);
  push_three();
  ASSERT_EQ(zqpnpstk(pool_, 2, nullptr), pool_->buffer + 24);
  ASSERT_EQ(zqpnpstk(pool_, 3, nullptr), pool_->buffer + 56);
  EXPECT_EQ(zqpnfstk(pool_, 3), 2);
  EXPECT_EQ(pool_->pin_count, 1);  // the freed top frame's pin is gone
  EXPECT_EQ(pool_->flags & zq::kPoolTopPinned, zq::kPoolTopPinned);
  EXPECT_EQ(zqpnpstk(pool_, 2, nullptr), pool_->buffer + 24);
  expect_error(ZQEFULL, 595);
  EXPECT_EQ(zqpntstk(pool_, pool_->buffer + 24), 0);
  EXPECT_EQ(pool_->flags & zq::kPoolTopPinned, 0);
}

TEST_F(StackPool, FreeInnerFrameSqueezesItOutAtOnce) {
  struct Frame {
    uint16_t id;
    uint32_t offset;
    char letter;
    uint32_t size;
  };
  struct Case {
    uint16_t freed;
    bool pinned;  // the freed frame was pinned: its pin goes with it
    Frame remaining[2];
    uint32_t top_start;
  };
  const Case cases[] = {
      {1, false, {{2, 0, 'b', 20}, {3, 32, 'c', 30}}, 32},
      {2, false, {{1, 0, 'a', 10}, {3, 24, 'c', 30}}, 24},
      {2, true, {{1, 0, 'a', 10}, {3, 24, 'c', 30}}, 24},
  };
  for (const Case& c : cases) {
    make_pool(1024);
    push_three();
    if (c.pinned) {
      ASSERT_NE(zqpnpstk(pool_, c.freed, nullptr), nullptr);
    }
    EXPECT_EQ(zqpnfstk(pool_, c.freed), 2) << c.freed;
    EXPECT_EQ(pool_->frame_count, 2);
    EXPECT_EQ(pool_->freed_count, 0);
    EXPECT_EQ(pool_->pin_count, 0);
    EXPECT_EQ(pool_->top_start, c.top_start);
    EXPECT_EQ(zqpmxstk(pool_), 30u);
    EXPECT_EQ(zqpmhstk(pool_) & 0xFFFF, 3u);
    for (const Frame& f : c.remaining) expect_frame(f.id, f.offset, f.letter, f.size);
    EXPECT_EQ(zqpmterm(pool_), 0);
    pool_ = nullptr;
  }
}

TEST_F(StackPool, PinnedFrameAboveHoldsTheSqueezeBackUntilUnpinned) {
  struct Case {
    uint16_t pinned;
    uint16_t freed;
    bool squeezed_at_once;
  };
  const Case cases[] = {
      {3, 1, false},  // pinned top frame
      {2, 1, false},  // pinned inner frame above the freed one
      {1, 2, true},   // a pinned frame below does not move
  };
  const uint32_t offsets[] = {0, 24, 56};
  for (const Case& c : cases) {
    make_pool(1024);
    push_three();
    unsigned char* pinned = static_cast<unsigned char*>(zqpnpstk(pool_, c.pinned, nullptr));
    ASSERT_EQ(pinned, pool_->buffer + offsets[c.pinned - 1]);
    EXPECT_EQ(zqpnfstk(pool_, c.freed), 2) << c.pinned;
    EXPECT_EQ(pool_->frame_count, c.squeezed_at_once ? 2 : 3) << c.pinned;
    EXPECT_EQ(pool_->freed_count, c.squeezed_at_once ? 0 : 1) << c.pinned;
    EXPECT_EQ(zqpnpstk(pool_, c.freed, nullptr), nullptr);  // freed frames cannot be pinned
    expect_error(ZQEARG, 595);

    EXPECT_EQ(zqpntstk(pool_, pinned), 0);
    EXPECT_EQ(pool_->frame_count, 2) << c.pinned;
    EXPECT_EQ(pool_->freed_count, 0) << c.pinned;
    const uint32_t freed_bytes = c.freed == 1 ? 16 + kTrailerSize : 24 + kTrailerSize;
    EXPECT_EQ(pool_->top_start, 56 - freed_bytes) << c.pinned;
    expect_frame(3, 56 - freed_bytes, 'c', 30);
    EXPECT_EQ(zqpmterm(pool_), 0);
    pool_ = nullptr;
  }
}

TEST_F(StackPool, FreeOfAnUnknownIdChangesNothing) {
  make_pool(1024);
  push_three();
  ASSERT_NE(zqpnpstk(pool_, 3, nullptr), nullptr);
  ASSERT_EQ(zqpnfstk(pool_, 1), 2);  // freed, held back by the pinned top
  const ZQPM record = *pool_;
  const std::vector<unsigned char> bytes(pool_->buffer, pool_->buffer + 86);

  const uint32_t ids[] = {0, 9, 0x10009u, 1};  // 1 is freed already
  for (uint32_t id : ids) {
    EXPECT_EQ(zqpnfstk(pool_, id), -1) << id;
    expect_error(ZQEARG, 597);
    EXPECT_EQ(std::memcmp(&record, pool_, sizeof record), 0) << id;
    EXPECT_EQ(std::memcmp(bytes.data(), pool_->buffer, bytes.size()), 0) << id;
  }
}

// ---------------------------------------------------------------------------
// Resize, reset and free bytes

TEST_F(StackPool, ResizeOfTheTopFrame) {
  make_pool(1024);
  void* frame = &frame;
  EXPECT_EQ(zqpmrstk(pool_, 8, &frame), -1);
  expect_error(ZQEARG, 588);

  ASSERT_EQ(push(10), 1);
  ASSERT_EQ(push(20), 2);
  fill(2, 'b', 20);
  EXPECT_EQ(zqpmrstk(pool_, 0, &frame), -1);
  expect_error(ZQEARG, 588);

  // The top frame may grow into every byte above its start.
  EXPECT_EQ(zqpmrstk(pool_, 1024 - 24, &frame), 0);
  EXPECT_EQ(frame, nullptr);  // not pinned: no pointer
  EXPECT_EQ(zqpmxstk(pool_), 1000u);
  EXPECT_EQ(zqpmrstk(pool_, 1024 - 24 + 1, &frame), -1);
  expect_error(ZQENOMEM, 588);
  EXPECT_EQ(zqpmxstk(pool_), 1000u);

  // A pinned top frame hands out its pointer; place, id and bytes stay.
  void* pinned = zqpnpstk(pool_, 2, nullptr);
  ASSERT_EQ(pinned, pool_->buffer + 24);
  EXPECT_EQ(zqpmrstk(pool_, 5, &frame), 0);
  EXPECT_EQ(frame, pinned);
  EXPECT_EQ(zqpmrstk(pool_, 12, nullptr), 0);
  EXPECT_EQ(zqpmxstk(pool_), 12u);
  EXPECT_EQ(zqpmhstk(pool_) & 0xFFFF, 2u);
  EXPECT_EQ(zqpntstk(pool_, pinned), 0);
  expect_frame(2, 24, 'b', 20);
}

TEST_F(StackPool, ResetEmptiesThePoolButKeepsTheLastId) {
  make_pool(1024);
  EXPECT_EQ(zqpmcstk(pool_), -1);
  expect_error(ZQEARG, 587);

  push_three();
  ASSERT_NE(zqpnpstk(pool_, 3, nullptr), nullptr);
  ASSERT_NE(zqpnpstk(pool_, 1, nullptr), nullptr);
  EXPECT_EQ(zqpmcstk(pool_), 0);
  EXPECT_EQ(zqpmnstk(pool_), 0);
  EXPECT_EQ(pool_->top_start, 0u);
  EXPECT_EQ(pool_->pin_count, 0);
  EXPECT_EQ(pool_->flags & zq::kPoolTopPinned, 0);
  EXPECT_EQ(zqpmxstk(pool_), 0u);
  EXPECT_EQ(zqpmsstk(pool_, nullptr), 1024);
  EXPECT_EQ(push(8), 4);
}

TEST_F(StackPool, FreeBytesCountTheUnobtainedPartWhileNothingIsPinned) {
  {
    LimitedHeap::Guard heap(1500);
    pool_ = zqpminit(s_, 2048, 1024, 1024, 0);
  }
  ASSERT_NE(pool_, nullptr);
  ASSERT_EQ(pool_->actual_size, 1024u);
  struct Case {
    uint32_t top_size;  // 0: empty pool
    bool pinned;
    int32_t free_bytes;
    uint32_t with_unobtained;
  };
  const Case cases[] = {
      {0, false, 1024, 2048},    {10, false, 1000, 2024}, {10, true, 1000, 1000},
      {1008, false, 8, 1032},    {1009, false, 0, 1024},  {1024, false, 0, 1024},
      {1024, true, 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(zqpmnstk(pool_), 0);
    if (c.top_size != 0) {
      ASSERT_EQ(push(c.top_size), 1);
    }
    if (c.pinned) {
      ASSERT_NE(zqpnpstk(pool_, 1, nullptr), nullptr);
    }
    clear_error();
    uint32_t with_unobtained = 1;
    EXPECT_EQ(zqpmsstk(pool_, &with_unobtained), c.free_bytes) << c.top_size;
    EXPECT_EQ(with_unobtained, c.with_unobtained) << c.top_size;
    if (c.free_bytes == 0) {
      expect_error(ZQENOMEM, 583);  // overfull: not even a trailer fits
    } else {
      EXPECT_EQ(zqegerr(s_), 0);
    }
    EXPECT_EQ(zqpmsstk(pool_, nullptr), c.free_bytes);
    clear_error();
    if (c.top_size != 0) {
      ASSERT_EQ(zqpnfstk(pool_, 1), 0);
    }
  }
}

}  // namespace
