// The handle table behind the session header: allocation in the lowest free
// slot, pins by handle and unpins by object with the saved pointer, the checks
// on handles that were never given out, frees, and the enumeration of the
// objects an owner holds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/handle_table.h"
#include "bpi/runtime/session.h"
#include "tests/support/os_faults.h"

namespace {

using zq::platform::MemoryCalls;
using zq::platform::memory_calls;
using zq::test::FailCall;

// Values that no call in these tests is expected to store. A test puts them in the error block
// before calls that report through their return value alone, then compares the bytes to show that
// the block was not written.
constexpr ZQERR kUntouched{99, 98, 97};

// Each test gets a session of its own, so the first allocation always has handle 1 and tests can
// name slots by number.
class HandleTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s_), 0);
    // A view of the session's live table, not a copy: tests read the slots after a call, and a few
    // overwrite them to set up a state.
    slots_ = zq::handle_slots(s_);
  }
  void TearDown() override { EXPECT_EQ(zqapitrm(s_), 0); }

  // Registers an object of size bytes and checks it got the expected handle.
  void* allocate(uint16_t expected, uint16_t owner = 0, uint32_t size = 16) {
    // The handle sits in the first two bytes of the object, so size must be at least 2 here; with
    // less, size - 2 would wrap to a huge count. The null check is needed because a failed EXPECT
    // does not stop the function.
    void* object = nullptr;
    EXPECT_EQ(zqppallp(s_, 1, size, 0, owner, &object), 0) << expected;
    if (object == nullptr) return nullptr;
    std::memset(static_cast<char*>(object) + 2, 0x33, size - 2);
    // Checked after the fill, which starts at byte 2 and so must have left the handle intact.
    EXPECT_EQ(handle_in(object), expected);
    return object;
  }

  static uint16_t handle_in(const void* object) {
    uint16_t handle = 0;
    std::memcpy(&handle, object, sizeof handle);
    return handle;
  }

  // Clears the block after checking it, so that a later call that fails without reporting cannot
  // pass on the values left by an earlier one.
  void expect_error(int32_t error, int32_t who) {
    EXPECT_EQ(zqegerr(s_), error);
    EXPECT_EQ(zqegwho(s_), who);
    s_->error = ZQERR{0, 0, 0};
  }

  ZQSESS* s_ = nullptr;
  ZQHSLOT* slots_ = nullptr;
};

TEST_F(HandleTable, StartsWithTheReservedSlotAndTheRestFree) {
  static_assert(sizeof(ZQHSLOT) == 24, "ZQHSLOT is 24 bytes on x86_64");
  EXPECT_GE(static_cast<std::size_t>(s_->handle_table_offset), sizeof(ZQSESS));
  EXPECT_EQ(s_->handle_table_offset % alignof(ZQHSLOT), 0);
  EXPECT_EQ(slots_[0].owner, 200);
  EXPECT_EQ(slots_[0].kind, 5);
  // A free slot is all zero bytes: 199 slots of 24 bytes, 4776 in all, follow the reserved one.
  const std::vector<unsigned char> zeros(199 * sizeof(ZQHSLOT), 0);
  EXPECT_EQ(std::memcmp(&slots_[1], zeros.data(), zeros.size()), 0);
  // The reserved slot has a kind and an owner but does not count as busy.
  EXPECT_EQ(zqppbusy(s_), 0);
}

TEST_F(HandleTable, AllocationTakesTheLowestFreeSlotPinnedOnce) {
  void* first = allocate(1);
  void* second = allocate(2, 1, 2);  // two bytes: just the handle
  void* third = allocate(3, 0, 65535);
  EXPECT_EQ(slots_[2].object, second);
  // While the object is pinned its pointer is in object; saved_object is filled when the last pin
  // goes.
  EXPECT_EQ(slots_[2].saved_object, nullptr);
  EXPECT_EQ(slots_[2].owner, 1);
  EXPECT_EQ(slots_[2].kind, 1);
  EXPECT_EQ(slots_[2].pins, 1);
  EXPECT_EQ(zqppbusy(s_), -1);

  // Frees the middle object so that the hole at 2 lies below the live slot 3. The next allocation
  // must return 2, not 4, and must not inherit the old owner 1.
  ASSERT_EQ(zqppfrep(s_, second, 0), 0);
  EXPECT_EQ(slots_[2].kind, 0);
  EXPECT_EQ(slots_[2].object, nullptr);
  EXPECT_EQ(slots_[2].owner, 0);
  second = allocate(2);
  EXPECT_EQ(slots_[2].owner, 0);

  for (void* object : {first, second, third}) EXPECT_EQ(zqppfrep(s_, object, 0), 0);
  EXPECT_EQ(zqppbusy(s_), 0);
}

TEST_F(HandleTable, AllocationRefusals) {
  struct Case {
    int32_t kind;
    uint32_t size;
    bool out;
  };
  // In order: two kinds other than 1, two sizes too small to hold the handle, one size past the
  // 65535 limit, and no place for the result.
  const Case cases[] = {{0, 16, true}, {2, 16, true},     {1, 0, true},
                        {1, 1, true},  {1, 65536, true}, {1, 16, false}};
  for (const Case& c : cases) {
    void* object = nullptr;
    EXPECT_EQ(zqppallp(s_, c.kind, c.size, 0, 0, c.out ? &object : nullptr), -1) << c.kind << c.size;
    expect_error(ZQEARG, 1181);
    EXPECT_EQ(object, nullptr);
  }
  {
    // Both allocators are made to fail, so the test holds whichever of them the allocation uses.
    auto no_malloc = FailCall<&MemoryCalls::malloc>::nth(memory_calls, 1, ENOMEM);
    auto no_calloc = FailCall<&MemoryCalls::calloc>::nth(memory_calls, 1, ENOMEM);
    void* object = nullptr;
    EXPECT_EQ(zqppallp(s_, 1, 16, 0, 0, &object), -1);
    expect_error(ZQENOMEM, 1181);
  }
  EXPECT_EQ(zqppbusy(s_), 0);  // no slot was taken by a refusal
}

TEST_F(HandleTable, FullTable) {
  std::vector<void*> objects;
  // Handles 1 to 199 use up the 200 slots, since slot 0 is reserved; the next allocation has to be
  // refused.
  for (uint16_t handle = 1; handle < 200; ++handle) objects.push_back(allocate(handle));
  void* object = nullptr;
  EXPECT_EQ(zqppallp(s_, 1, 16, 0, 0, &object), -1);
  expect_error(ZQEFULL, 1181);
  for (void* o : objects) EXPECT_EQ(zqppfrep(s_, o, 0), 0);
}

TEST_F(HandleTable, UnpinKeepsThePointerForTheNextPin) {
  void* object = allocate(1);
  s_->error = kUntouched;

  uint16_t handle = 0;
  EXPECT_EQ(zqppptoh(s_, object, &handle), 0);
  EXPECT_EQ(handle, 1);
  EXPECT_EQ(slots_[1].pins, 0);
  EXPECT_EQ(slots_[1].saved_object, object);
  // The count is already 0, so a second unpin is refused and does not wrap it to 255.
  EXPECT_EQ(zqppptoh(s_, object, &handle), ZQEHANDLE);  // not pinned

  void* pinned = nullptr;
  EXPECT_EQ(zqpphtop(s_, 1, &pinned), 0);
  EXPECT_EQ(pinned, object);
  EXPECT_EQ(slots_[1].pins, 1);
  pinned = nullptr;
  EXPECT_EQ(zqpphtop(s_, 0x10001u, &pinned), 0);  // the low 16 bits are the handle
  EXPECT_EQ(pinned, object);
  EXPECT_EQ(slots_[1].pins, 2);
  // The handle result is optional. This takes the count from 2 to 1, which the free without flag 1
  // below depends on.
  EXPECT_EQ(zqppptoh(s_, object, nullptr), 0);
  EXPECT_EQ(slots_[1].pins, 1);

  EXPECT_EQ(std::memcmp(&s_->error, &kUntouched, sizeof kUntouched), 0);
  EXPECT_EQ(zqppfrep(s_, object, 0), 0);
}

TEST_F(HandleTable, PinCountStopsAt255) {
  void* object = allocate(1);
  void* pinned = nullptr;
  // The allocation is the first pin, so the loop adds 254 to reach 255. One more is refused and
  // leaves the count there; wrapping to 0 would make a pinned object look unpinned.
  for (int pins = 2; pins <= 255; ++pins) ASSERT_EQ(zqpphtop(s_, 1, &pinned), 0) << pins;
  s_->error = kUntouched;
  EXPECT_EQ(zqpphtop(s_, 1, &pinned), ZQEFULL);
  EXPECT_EQ(slots_[1].pins, 255);
  EXPECT_EQ(std::memcmp(&s_->error, &kUntouched, sizeof kUntouched), 0);
  EXPECT_EQ(zqppfrep(s_, object, 1), 0);
}

TEST_F(HandleTable, HandlesNeverGivenOutAreRefused) {
  void* live = allocate(1);
  // A byte copy of all 200 slots, compared after the refusals to show that none of them changed a
  // pin count, a pointer or an owner.
  const std::vector<unsigned char> table(reinterpret_cast<unsigned char*>(slots_),
                                         reinterpret_cast<unsigned char*>(slots_ + 200));
  s_->error = kUntouched;

  // Fake objects for the unpin: only their first word, the handle, is read.
  // A handle of 0 is a bad argument to the pin; in an object it names the
  // reserved slot, which holds no object.
  struct Case {
    uint32_t handle;
    int32_t pin_result;
    int32_t unpin_result;
  };
  // The pin looks at the low 16 bits: 0x10000 becomes 0, 0x10005 becomes the free slot 5, and
  // 0x100C8 becomes 200, the first handle past the table.
  const Case cases[] = {{0, ZQEARG, ZQEHANDLE},        {0x10000, ZQEARG, ZQEHANDLE},
                        {5, ZQEHANDLE, ZQEHANDLE},     {200, ZQEHANDLE, ZQEHANDLE},
                        {0xFFFF, ZQEHANDLE, ZQEHANDLE}, {0x100C8, ZQEHANDLE, ZQEHANDLE},
                        {0x10005, ZQEHANDLE, ZQEHANDLE}};
  for (const Case& c : cases) {
    void* object = nullptr;
    EXPECT_EQ(zqpphtop(s_, c.handle, &object), c.pin_result) << c.handle;
    EXPECT_EQ(object, nullptr);
    uint16_t fake[8] = {static_cast<uint16_t>(c.handle)};
    uint16_t handle = 7;
    EXPECT_EQ(zqppptoh(s_, fake, &handle), c.unpin_result) << c.handle;
    EXPECT_EQ(handle, 7);
  }
  EXPECT_EQ(zqpphtop(s_, 1, nullptr), ZQEARG);
  EXPECT_EQ(zqppptoh(s_, nullptr, nullptr), ZQEARG);
  EXPECT_EQ(std::memcmp(&s_->error, &kUntouched, sizeof kUntouched), 0);

  // The free reports in the error block, and frees nothing.
  for (uint16_t handle : {uint16_t{0}, uint16_t{5}, uint16_t{200}, uint16_t{0xFFFF}}) {
    // Flag 1 lifts the demand for exactly one pin, so the refusal can come only from the handle.
    uint16_t fake[8] = {handle};
    EXPECT_EQ(zqppfrep(s_, fake, 1), -1) << handle;
    expect_error(ZQEHANDLE, 1184);
  }
  EXPECT_EQ(zqppfrep(s_, nullptr, 1), -1);
  expect_error(ZQEARG, 1184);
  EXPECT_EQ(std::memcmp(slots_, table.data(), table.size()), 0);
  EXPECT_EQ(zqppfrep(s_, live, 0), 0);
}

TEST_F(HandleTable, BlockThatNamesAnotherObjectsSlotIsRefused) {
  void* live = allocate(1);
  const std::vector<unsigned char> table(reinterpret_cast<unsigned char*>(slots_),
                                         reinterpret_cast<unsigned char*>(slots_ + 200));
  // A copy of the object's head (a stale copy, or a freed block reused) reads
  // as handle 1, whose slot holds another block.
  uint16_t impostor[8] = {1};
  s_->error = kUntouched;
  EXPECT_EQ(zqppptoh(s_, impostor, nullptr), ZQEHANDLE);
  EXPECT_EQ(std::memcmp(&s_->error, &kUntouched, sizeof kUntouched), 0);
  // Flag 1 waives the pin count but not the match between the block and the slot's object, so both
  // flags must be refused.
  for (const int32_t flags : {0, 1}) {
    EXPECT_EQ(zqppfrep(s_, impostor, flags), -1) << flags;
    expect_error(ZQEHANDLE, 1184);
  }
  EXPECT_EQ(std::memcmp(slots_, table.data(), table.size()), 0);  // still pinned once, still live
  EXPECT_EQ(zqppfrep(s_, live, 0), 0);
}

TEST_F(HandleTable, SlotWithoutAnObjectPointer) {
  void* object = allocate(1);
  // Pinned once but without a pointer gives the separate result 77. Below, a slot with no pins and
  // no saved pointer is refused as a bad handle instead.
  slots_[1].object = nullptr;  // cannot be reached through the interface
  void* pinned = &pinned;
  EXPECT_EQ(zqpphtop(s_, 1, &pinned), 77);
  slots_[1].object = object;
  slots_[1].pins = 0;
  slots_[1].saved_object = nullptr;
  EXPECT_EQ(zqpphtop(s_, 1, &pinned), ZQEHANDLE);
  EXPECT_EQ(zqppfrep(s_, object, 1), 0);
}

TEST_F(HandleTable, FreeNeedsExactlyOnePinOrFlag1) {
  struct Case {
    int pins;
    int32_t flags;
    bool freed;
  };
  // Without flag 1 just a count of 1 is freed; with it, counts of 2 and 0 are too.
  const Case cases[] = {{1, 0, true}, {2, 0, false}, {0, 0, false}, {2, 1, true}, {0, 1, true}};
  for (const Case& c : cases) {
    // An owner other than 0 makes the check that the free clears it meaningful. Slot 7 is free, so
    // an owner need not be a live handle.
    void* object = allocate(1, 7);
    void* pinned = nullptr;
    if (c.pins == 0) {
      ASSERT_EQ(zqppptoh(s_, object, nullptr), 0);
    }
    for (int pins = 1; pins < c.pins; ++pins) ASSERT_EQ(zqpphtop(s_, 1, &pinned), 0);
    if (!c.freed) {
      EXPECT_EQ(zqppfrep(s_, object, c.flags), -1) << c.pins;
      // The handle is valid here, so the error is ZQEARG and not ZQEHANDLE. The object stays live
      // until the forced free, which gives slot 1 back to the next case.
      expect_error(ZQEARG, 1184);
      EXPECT_EQ(slots_[1].kind, 1);
      EXPECT_EQ(zqppfrep(s_, object, 1), 0);
      continue;
    }
    EXPECT_EQ(zqppfrep(s_, object, c.flags), 0) << c.pins;
    EXPECT_EQ(slots_[1].kind, 0);
    EXPECT_EQ(slots_[1].object, nullptr);
    EXPECT_EQ(slots_[1].owner, 0);
    EXPECT_EQ(zqppbusy(s_), 0);
  }
}

// Slot 2 holds a member of the owner in slot 3 and lies below it; slots 4 and
// 6 hold the members above it, slot 5 an object of no owner.
class HandleTableEnumeration : public HandleTable {
 protected:
  void SetUp() override {
    HandleTable::SetUp();
    objects_.push_back(allocate(1));
    // Holds slot 2 so that the owner lands in 3. Once it is freed, the owner's first member takes
    // slot 2, below its owner.
    void* placeholder = allocate(2);
    objects_.push_back(allocate(3));
    ASSERT_EQ(zqppfrep(s_, placeholder, 0), 0);
    objects_.push_back(allocate(2, 3));
    objects_.push_back(allocate(4, 3));
    objects_.push_back(allocate(5));
    objects_.push_back(allocate(6, 3));
  }
  void TearDown() override {
    // Flag 1 because tests leave different pin counts, up to 255. The objects must go before the
    // base class ends the session.
    for (void* object : objects_) EXPECT_EQ(zqppfrep(s_, object, 1), 0);
    HandleTable::TearDown();
  }

  std::vector<void*> objects_;
};

TEST_F(HandleTableEnumeration, NthObjectAboveTheOwnerIsPinned) {
  struct Case {
    int32_t n;
    uint16_t slot;  // 0: none
  };
  // n counts from 1 over the slots above the owner: 1 gives slot 4 and 2 gives slot 6, passing
  // over 5, which has another owner. Slot 2 is never counted, so 3 finds nothing.
  const Case cases[] = {{1, 4}, {2, 6}, {3, 0}, {0, 0}};
  for (const Case& c : cases) {
    void* object = nullptr;
    const int pins = c.slot != 0 ? slots_[c.slot].pins : 0;
    if (c.slot == 0) {
      EXPECT_EQ(zqppseqp(s_, c.n, 3, &object), -1) << c.n;
      expect_error(ZQEARG, 1192);
      continue;
    }
    EXPECT_EQ(zqppseqp(s_, c.n, 3, &object), 0) << c.n;
    EXPECT_EQ(object, slots_[c.slot].object);
    EXPECT_EQ(handle_in(object), c.slot);
    EXPECT_EQ(slots_[c.slot].pins, pins + 1);
  }
  void* object = nullptr;
  EXPECT_EQ(zqppseqp(s_, 1, 3, nullptr), -1);
  expect_error(ZQEARG, 1192);

  // The pin's own refusal is reported.
  slots_[4].pins = 255;
  // Slot 4 is found but is at the pin limit. The pin's ZQEFULL arrives in the error block under
  // 1192, the number of the enumeration call.
  EXPECT_EQ(zqppseqp(s_, 1, 3, &object), -1);
  expect_error(ZQEFULL, 1192);
}

TEST_F(HandleTableEnumeration, NextSlotOfTheOwner) {
  // Start position and expected next slot. The search begins just after the position and, unlike
  // the count above, also finds slot 2 below the owner: 1 gives 2, then 4, then 6, then the end.
  const int32_t cases[][2] = {{1, 2}, {2, 4}, {3, 4}, {4, 6}, {6, -1}, {199, -1}};
  for (const auto& c : cases) {
    int32_t position = c[0];
    if (c[1] < 0) {
      EXPECT_EQ(zqppnxtp(s_, 3, &position), -1) << c[0];
      continue;
    }
    EXPECT_EQ(zqppnxtp(s_, 3, &position), 0) << c[0];
    EXPECT_EQ(position, c[1]);
    EXPECT_EQ(slots_[c[1]].pins, 1);  // the walk pins nothing
  }
  int32_t position = 1;
  // Owner 0 means no owner, so it cannot be walked even though slots 1, 3 and 5 carry it.
  EXPECT_EQ(zqppnxtp(s_, 0, &position), -1);
  expect_error(ZQEARG, 1232);
  EXPECT_EQ(zqppnxtp(s_, 3, nullptr), -1);
  expect_error(ZQEARG, 1232);
  // A walk starts from position 1 at the lowest; 0, the reserved slot, is a bad argument and not a
  // way to begin.
  position = 0;
  EXPECT_EQ(zqppnxtp(s_, 3, &position), -1);
  expect_error(ZQEARG, 1232);
}

}  // namespace
