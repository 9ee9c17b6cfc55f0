// handle_table.cc: the session's handle table, which turns heap objects into
// small integer handles with a pin count.
//
// The 200 ZQHSLOT slots lie right behind the session header. Slot 0 is
// reserved (kind 5, owner word = the slot count); slots 1 to 199 are free
// (kind 0) or hold an object (kind 1). A registered object is a heap block
// whose first 16-bit word is its own handle. A slot is pinned (pin count 1 to
// 255) while its object is in use; unpinned, the object pointer is kept in
// the saved pointer as well. Collection handles and the members of compound
// collections (whose owner word is the compound's handle) are the users.
//
// Handles come from hosts, so every operation checks them: a handle of 0 is
// a bad argument, one of 200 or more or one naming a free slot is stale
// (ZQEHANDLE). The operations given an object read its handle from the
// object's first word and also check that the slot holds that very object,
// so that a stray or freed block whose first word happens to name a live
// slot is refused (ZQEHANDLE) instead of unpinning or freeing another's
// object. Nothing is ever written outside the table.
#include "bpi/runtime/handle_table.h"

#include <cstring>

#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

constexpr uint8_t kMostPins = 255;
constexpr uint32_t kLargestObject = 65535;
constexpr int32_t kNoObject = 77;  // result of a pin on a slot that holds no object

// The slot behind a handle, or NULL when the handle names no object.
ZQHSLOT* object_slot(ZQSESS* s, uint32_t handle) {
  if (handle == 0 || handle >= static_cast<uint32_t>(zq::kHandleSlotCount)) return nullptr;
  ZQHSLOT* slot = &zq::handle_slots(s)[handle];
  return slot->kind == zq::kSlotFree ? nullptr : slot;
}

uint16_t own_handle(const void* object) {
  uint16_t handle;
  std::memcpy(&handle, object, sizeof handle);
  return handle;
}

}  // namespace

extern "C" {

// Allocates a zeroed object of size bytes in the lowest free slot, pinned once.
ZQAPI int32_t zqppallp(ZQSESS* s, int32_t kind, uint32_t size, int32_t /*unused*/, uint16_t owner,
                       void** object) noexcept {
  if (s == nullptr) return -200;
  if (kind != zq::kSlotObject || size < sizeof(uint16_t) || size > kLargestObject || object == nullptr) {
    return zq::fail(s, ZQEARG, zq::WHO_ZQPPALLP);
  }
  ZQHSLOT* slots = zq::handle_slots(s);
  for (int32_t handle = 1; handle < zq::kHandleSlotCount; ++handle) {
    ZQHSLOT& slot = slots[handle];
    if (slot.kind != zq::kSlotFree) continue;
    void* block = zq::platform::allocate_zeroed(size);
    if (block == nullptr) return zq::fail(s, ZQENOMEM, zq::WHO_ZQPPALLP);
    const auto own = static_cast<uint16_t>(handle);
    std::memcpy(block, &own, sizeof own);
    slot = ZQHSLOT{block, nullptr, owner, zq::kSlotObject, 1};
    *object = block;
    return 0;
  }
  return zq::fail(s, ZQEFULL, zq::WHO_ZQPPALLP);
}

// Pins the object behind a handle (its low 16 bits). Reports by result only:
// 8 handle 0 or no out, 67 no object behind it, 16 pinned 255 times already.
ZQAPI int32_t zqpphtop(ZQSESS* s, uint32_t handle, void** object) noexcept {
  if (s == nullptr) return -200;
  handle &= 0xFFFF;
  if (handle == 0 || object == nullptr) return ZQEARG;
  ZQHSLOT* slot = object_slot(s, handle);
  if (slot == nullptr) return ZQEHANDLE;
  if (slot->pins == 0) {
    if (slot->saved_object == nullptr) return ZQEHANDLE;
    slot->object = slot->saved_object;
  } else if (slot->pins == kMostPins) {
    return ZQEFULL;
  }
  if (slot->object == nullptr) return kNoObject;
  ++slot->pins;
  *object = slot->object;
  return 0;
}

// Unpins an object; its handle is its first word. Reports by result only:
// 8 no object, 67 not in its slot or not pinned.
ZQAPI int32_t zqppptoh(ZQSESS* s, void* object, uint16_t* handle) noexcept {
  if (s == nullptr) return -200;
  if (object == nullptr) return ZQEARG;
  const uint16_t own = own_handle(object);
  ZQHSLOT* slot = object_slot(s, own);
  if (slot == nullptr || slot->object != object || slot->pins == 0) return ZQEHANDLE;
  if (handle != nullptr) *handle = own;
  if (--slot->pins == 0) slot->saved_object = slot->object;
  return 0;
}

// Frees an object and its slot; it must be pinned exactly once unless flag 1
// is given.
ZQAPI int32_t zqppfrep(ZQSESS* s, void* object, int32_t flags) noexcept {
  if (s == nullptr) return -200;
  if (object == nullptr) return zq::fail(s, ZQEARG, zq::WHO_ZQPPFREP);
  ZQHSLOT* slot = object_slot(s, own_handle(object));
  if (slot == nullptr || slot->object != object) return zq::fail(s, ZQEHANDLE, zq::WHO_ZQPPFREP);
  if (slot->pins != 1 && (flags & 1) == 0) return zq::fail(s, ZQEARG, zq::WHO_ZQPPFREP);
  *slot = ZQHSLOT{};
  zq::platform::release(object);
  return 0;
}

// Pins and returns the nth object (n = 1 is the first) owned by owner, looking
// at the slots above the owner's own.
ZQAPI int32_t zqppseqp(ZQSESS* s, int32_t n, uint16_t owner, void** object) noexcept {
  if (s == nullptr) return -200;
  if (n < 1 || object == nullptr) return zq::fail(s, ZQEARG, zq::WHO_ZQPPSEQP);
  ZQHSLOT* slots = zq::handle_slots(s);
  for (int32_t handle = owner + 1; handle < zq::kHandleSlotCount; ++handle) {
    if (slots[handle].kind != zq::kSlotObject || slots[handle].owner != owner || --n > 0) continue;
    const int32_t pinned = zqpphtop(s, static_cast<uint32_t>(handle), object);
    return pinned == 0 ? 0 : zq::fail(s, pinned, zq::WHO_ZQPPSEQP);
  }
  return zq::fail(s, ZQEARG, zq::WHO_ZQPPSEQP);
}

}  // extern "C"

int32_t zqppnxtp(ZQSESS* s, uint16_t owner, int32_t* position) noexcept {
  if (owner == 0 || position == nullptr || *position <= 0) return zq::fail(s, ZQEARG, zq::WHO_ZQPPNXTP);
  const ZQHSLOT* slots = zq::handle_slots(s);
  for (int32_t handle = *position + 1; handle < zq::kHandleSlotCount; ++handle) {
    if (slots[handle].kind == zq::kSlotObject && slots[handle].owner == owner) {
      *position = handle;
      return 0;
    }
  }
  return -1;
}

// Tells whether any slot holds an object.
int32_t zqppbusy(ZQSESS* s) noexcept {
  const ZQHSLOT* slots = zq::handle_slots(s);
  for (int32_t handle = 1; handle < zq::kHandleSlotCount; ++handle) {
    if (slots[handle].kind != zq::kSlotFree) return -1;
  }
  return 0;
}

void clear_handle_table(ZQSESS* s) noexcept {
  ZQHSLOT* slots = zq::handle_slots(s);
  for (int32_t handle = 0; handle < zq::kHandleSlotCount; ++handle) slots[handle] = ZQHSLOT{};
  slots[0].owner = static_cast<uint16_t>(zq::kHandleSlotCount);
  slots[0].kind = zq::kSlotReserved;
}

void free_handle_objects(ZQSESS* s) noexcept {
  ZQHSLOT* slots = zq::handle_slots(s);
  for (int32_t handle = 1; handle < zq::kHandleSlotCount; ++handle) {
    ZQHSLOT& slot = slots[handle];
    if (slot.kind == zq::kSlotFree) continue;
    zq::platform::release(slot.object != nullptr ? slot.object : slot.saved_object);
    slot = ZQHSLOT{};
  }
}
