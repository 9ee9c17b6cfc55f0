// buffer_pool.cc: the block-buffer pool ZQBUFPL.
//
// Object files read and write 1024-byte blocks; their buffers are lent from a
// per-session pool of 30 slots, the first 12 of which hold preset 1024-byte
// buffers inside the pool block itself, so that the usual handful of open
// blocks costs no heap call. The other slots get a heap buffer when lent and
// lose it when it comes back.
//
// The pool is one heap block:
//   slots[30]         buffer record (or NULL), its size, flags
//   presets[12]       buffer records of 1024 bytes
// A buffer record is the slot number (4 bytes, padded to 8 so the bytes can
// hold any record) followed by the buffer's bytes; a returned buffer finds its
// slot through the number in front of it.
//
// Built with ZQ_POOL_SEPARATE_PRESETS (the sanitizer builds), each preset is
// a heap block of its own, made with the pool and freed with it, so that a
// copy past the end of one buffer is caught instead of landing silently in
// its neighbour.
#include "bpi/runtime/buffer_pool.h"

#include <cstddef>

#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

constexpr int kSlotCount = 30;
constexpr int kPresetCount = 12;
constexpr uint16_t kPresetSize = 1024;
constexpr std::size_t kRecordHeader = 8;

constexpr uint16_t kSlotIsFree = 1;
constexpr uint16_t kSlotIsPreset = 2;

struct BufferSlot {
  unsigned char* record;  // the buffer record, or NULL
  uint16_t size;          // bytes of the buffer
  uint16_t flags;         // kSlotIsFree, kSlotIsPreset
};

constexpr std::size_t kPresetRecordSize = kRecordHeader + kPresetSize;

}  // namespace

#ifdef ZQ_POOL_SEPARATE_PRESETS
constexpr bool kSeparatePresets = true;
#else
constexpr bool kSeparatePresets = false;
#endif

struct ZQBUFPL {
  BufferSlot slots[kSlotCount];
#ifndef ZQ_POOL_SEPARATE_PRESETS
  alignas(8) unsigned char presets[kPresetCount][kPresetRecordSize];
#endif
};

namespace {

int32_t& record_slot(unsigned char* record) { return *reinterpret_cast<int32_t*>(record); }

// The record of preset i: inside the pool, or a heap block of its own.
unsigned char* preset_record(ZQBUFPL* pool, int i) {
#ifdef ZQ_POOL_SEPARATE_PRESETS
  (void)pool;
  (void)i;
  return static_cast<unsigned char*>(zq::platform::allocate(kPresetRecordSize));
#else
  return pool->presets[i];
#endif
}

void release_pool(ZQBUFPL* pool) {
  for (BufferSlot& slot : pool->slots) {
    if (kSeparatePresets || (slot.flags & kSlotIsPreset) == 0) zq::platform::release(slot.record);
  }
  zq::platform::release(pool);
}

}  // namespace

int32_t zqpmbini(ZQSESS* s) noexcept {
  auto* pool = static_cast<ZQBUFPL*>(zq::platform::allocate_zeroed(sizeof(ZQBUFPL)));
  if (pool == nullptr) return zq::fail(s, ZQENOMEM, zq::WHO_ZQPMBINI);
  for (int i = 0; i < kSlotCount; ++i) {
    BufferSlot& slot = pool->slots[i];
    slot.flags = kSlotIsFree;
    if (i < kPresetCount) {
      slot.record = preset_record(pool, i);
      if (slot.record == nullptr) {
        release_pool(pool);
        return zq::fail(s, ZQENOMEM, zq::WHO_ZQPMBINI);
      }
      slot.size = kPresetSize;
      slot.flags |= kSlotIsPreset;
    }
  }
  s->buffer_pool = pool;
  return 0;
}

// Lends the first free slot whose buffer is large enough, or an empty slot
// with a new heap buffer.
void* zqpmbget(ZQSESS* s, uint32_t size) noexcept {
  ZQBUFPL* pool = s->buffer_pool;
  const auto wanted = static_cast<uint16_t>(size & 0xFFFF);
  for (int i = 0; pool != nullptr && i < kSlotCount; ++i) {
    BufferSlot& slot = pool->slots[i];
    if ((slot.flags & kSlotIsFree) == 0) continue;
    if (slot.record != nullptr && slot.size < wanted) continue;
    if (slot.record == nullptr) {
      slot.record = static_cast<unsigned char*>(zq::platform::allocate(kRecordHeader + wanted));
      if (slot.record == nullptr) {
        zq::fail(s, ZQENOMEM, zq::WHO_ZQPMBGET);
        return nullptr;
      }
      slot.size = wanted;
    }
    slot.flags = static_cast<uint16_t>(slot.flags & ~kSlotIsFree);
    record_slot(slot.record) = i;
    return slot.record + kRecordHeader;
  }
  zq::fail(s, ZQEFULL, zq::WHO_ZQPMBGET);
  return nullptr;
}

int32_t zqpmbrel(ZQSESS* s, void* buffer) noexcept {
  if (buffer == nullptr || s->buffer_pool == nullptr) return 0;
  unsigned char* record = static_cast<unsigned char*>(buffer) - kRecordHeader;
  const int32_t number = record_slot(record);
  if (number < 0 || number >= kSlotCount) return 0;
  BufferSlot& slot = s->buffer_pool->slots[number];
  if ((slot.flags & kSlotIsPreset) == 0) {
    zq::platform::release(slot.record);
    slot.record = nullptr;
    slot.size = 0;
  }
  slot.flags |= kSlotIsFree;
  return 0;
}

int32_t zqpmbtrm(ZQSESS* s) noexcept {
  ZQBUFPL* pool = s->buffer_pool;
  if (pool == nullptr) return 0;
  release_pool(pool);
  s->buffer_pool = nullptr;
  return 0;
}
