// stack_pool.cc: the stack pool ZQPM, a session's short-lived working memory.
//
// Frames are stacked one after another in one buffer and addressed by 16-bit
// ids; a caller pins a frame to get a pointer and unpins it when done. Freeing
// a frame below the top leaves a hole that is squeezed out later, moving the
// unpinned frames above it down, which is why pointers are valid only while
// pinned.
//
// Buffer layout (offsets from the start of the buffer):
//
//   0                                       top_start
//   | frame 1 | trailer | frame 2 | trailer | open top frame | free ...
//
// Every frame below the top is closed: its bytes, rounded up to a multiple of
// 8 so that frames can hold pointers, are followed by an 8-byte trailer, a
// 32-bit word in the machine's own order and then 4 zero bytes:
//
//   BITS   FIELD   MEANING
//   0-15   size    the frame's rounded size in bytes
//   16-29  id      1 to 16383
//   30     pinned  on a live frame: pinned; on a freed frame: always set
//   31     live    0 = freed, waiting to be squeezed out
//
// The open top frame has no trailer: its size, id and pinned state are in the
// pool record. Invariants:
//   1. frame_count > 0 exactly when there is an open top frame (top_id != 0),
//      and frame_count - 1 trailers lie below top_start.
//   2. pin_count counts the pinned live frames, the top frame included.
//   3. freed_count counts the trailers with the live bit clear.
//   4. A squeeze never moves a pinned frame: it stops at the first one, and
//      does nothing while the top frame is pinned.
#include "bpi/runtime/stack_pool.h"

#include <bitset>
#include <cstring>

#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

constexpr uint32_t kFrameAlignment = 8;
constexpr uint32_t kTrailerSize = 8;
constexpr uint32_t kLargestClosedSize = 0xFFF8;  // the largest rounded size a trailer holds
constexpr uint16_t kLargestId = 16383;
constexpr uint32_t kTrailerSizeMask = 0xFFFF;
constexpr uint32_t kTrailerIdShift = 16;
constexpr uint32_t kTrailerIdMask = 0x3FFF;
constexpr uint32_t kTrailerPinned = 1u << 30;
constexpr uint32_t kTrailerLive = 1u << 31;

constexpr uint64_t round_up(uint64_t n) { return (n + kFrameAlignment - 1) & ~uint64_t{kFrameAlignment - 1}; }

uint32_t load_trailer(const ZQPM* pool, uint32_t at) {
  uint32_t word;
  std::memcpy(&word, pool->buffer + at, sizeof word);
  return word;
}

void store_trailer(ZQPM* pool, uint32_t at, uint32_t word) {
  std::memcpy(pool->buffer + at, &word, sizeof word);
  std::memset(pool->buffer + at + sizeof word, 0, kTrailerSize - sizeof word);
}

uint16_t trailer_id(uint32_t word) { return static_cast<uint16_t>((word >> kTrailerIdShift) & kTrailerIdMask); }
uint32_t trailer_size(uint32_t word) { return word & kTrailerSizeMask; }

bool has_top(const ZQPM* pool) { return pool->frame_count > 0; }
bool top_pinned(const ZQPM* pool) { return (pool->flags & zq::kPoolTopPinned) != 0; }

// Bytes the open top frame takes once closed: rounded size plus trailer.
uint64_t closed_top_bytes(const ZQPM* pool) {
  return has_top(pool) ? round_up(pool->top_size) + kTrailerSize : 0;
}

void report(ZQPM* pool, int32_t error, int32_t who) {
  if (pool->session != nullptr) zq::fail(pool->session, error, who);
}

// A closed frame met while walking down from the top.
struct ClosedFrame {
  uint32_t start;       // offset of its first byte
  uint32_t trailer_at;  // offset of its trailer
  uint32_t word;        // the trailer word
};

// Walks the closed frames from the top down, calling visit for each until it
// returns false. Returns whether the walk was stopped.
template <class Visit>
bool walk_down(const ZQPM* pool, Visit visit) {
  uint32_t end = pool->top_start;
  for (int32_t left = pool->frame_count - 1; left > 0; --left) {
    const uint32_t trailer_at = end - kTrailerSize;
    const uint32_t word = load_trailer(pool, trailer_at);
    const ClosedFrame frame{trailer_at - trailer_size(word), trailer_at, word};
    if (!visit(frame)) return true;
    end = frame.start;
  }
  return false;
}

// The live closed frame with that id; false when there is none (also when the
// id belongs to a freed frame).
bool find_closed(const ZQPM* pool, uint16_t id, ClosedFrame* found) {
  bool hit = false;
  walk_down(pool, [&](const ClosedFrame& frame) {
    if (trailer_id(frame.word) != id) return true;
    hit = (frame.word & kTrailerLive) != 0;
    *found = frame;
    return false;
  });
  return hit;
}

// Picks the id of a new frame. Ids count up to 16383; after that the smallest
// id no frame carries is reused. Returns 0 when every id is taken.
uint16_t next_id(ZQPM* pool) {
  if (pool->last_id < kLargestId) return ++pool->last_id;
  if (pool->frame_count >= kLargestId) return 0;

  std::bitset<kLargestId + 1> used;
  if (has_top(pool)) used.set(pool->top_id);
  walk_down(pool, [&](const ClosedFrame& frame) {
    used.set(trailer_id(frame.word));
    return true;
  });
  uint16_t id = 1;
  while (used.test(id)) ++id;

  // With few frames left, go back to counting up from the largest id in use.
  if (pool->frame_count < 5) {
    uint16_t largest = id;
    for (uint16_t i = kLargestId; i > id; --i) {
      if (used.test(i)) {
        largest = i;
        break;
      }
    }
    if (largest != kLargestId) pool->last_id = static_cast<uint16_t>(largest + 1);
  }
  return id;
}

// Squeezes freed frames out, from the top down to the first pinned frame.
void squeeze(ZQPM* pool) {
  if (top_pinned(pool) || pool->frame_count < 2 || pool->freed_count == 0) return;
  uint32_t end = pool->top_start;                      // end of the frame above the one looked at
  uint32_t data_end = pool->top_start + pool->top_size;  // end of the bytes to keep
  for (int32_t left = pool->frame_count - 1; left > 0 && pool->freed_count > 0; --left) {
    const uint32_t trailer_at = end - kTrailerSize;
    const uint32_t word = load_trailer(pool, trailer_at);
    const uint32_t start = trailer_at - trailer_size(word);
    if ((word & kTrailerLive) == 0) {
      const uint32_t removed = end - start;
      std::memmove(pool->buffer + start, pool->buffer + end, data_end - end);
      data_end -= removed;
      pool->top_start -= removed;
      --pool->freed_count;
      --pool->frame_count;
    } else if ((word & kTrailerPinned) != 0) {
      break;
    }
    end = start;
  }
}

// Empties the pool; the last id issued is kept unless keep_id is false.
void empty_pool(ZQPM* pool, bool keep_id) {
  pool->top_start = pool->base_offset;
  pool->pin_count = 0;
  pool->freed_count = 0;
  pool->frame_count = 0;
  pool->top_size = 0;
  pool->top_id = 0;
  pool->flags = static_cast<uint16_t>(pool->flags & ~zq::kPoolTopPinned);
  if (!keep_id) pool->last_id = 0;
}

}  // namespace

extern "C" {

// Creates a pool: the largest of configured_size, configured_size - step, ...
// not below minimum_size that can be allocated. A step of 0 makes one try.
ZQAPI ZQPM* zqpminit(ZQSESS* s, uint32_t configured_size, uint32_t minimum_size, uint32_t step,
                     int32_t /*unused*/) noexcept {
  if (s == nullptr) return nullptr;
  if (configured_size < minimum_size) {
    zq::fail(s, ZQEARG, zq::WHO_ZQPMINIT);
    return nullptr;
  }
  const uint64_t configured = round_up(configured_size);
  const uint64_t minimum = round_up(minimum_size);
  const uint64_t stride = round_up(step);
  if (configured > UINT32_MAX) {
    zq::fail(s, ZQEARG, zq::WHO_ZQPMINIT);
    return nullptr;
  }
  auto* pool = static_cast<ZQPM*>(zq::platform::allocate_zeroed(sizeof(ZQPM)));
  if (pool == nullptr) {
    zq::fail(s, ZQENOMEM, zq::WHO_ZQPMINIT);
    return nullptr;
  }
  uint64_t size = configured;
  for (;;) {
    pool->buffer = static_cast<unsigned char*>(zq::platform::allocate(size));
    if (pool->buffer != nullptr || stride == 0 || size < minimum + stride) break;
    size -= stride;
  }
  if (pool->buffer == nullptr) {
    zq::platform::release(pool);
    zq::fail(s, ZQENOMEM, zq::WHO_ZQPMINIT);
    return nullptr;
  }
  pool->session = s;
  pool->minimum_size = static_cast<uint32_t>(minimum);
  pool->configured_size = static_cast<uint32_t>(configured);
  pool->actual_size = static_cast<uint32_t>(size);
  pool->last_offset = pool->actual_size - 1;
  return pool;
}

ZQAPI int32_t zqpmterm(ZQPM* pool) noexcept {
  if (pool == nullptr) return -1;
  zq::platform::release(pool->buffer);
  zq::platform::release(pool);
  return 0;
}

// Opens a new top frame of size bytes, closing the previous top frame below it.
// -9 no room (ZQENOMEM); -10 the previous top is too large to close
// (ZQEINTERN); -11 every id is taken (ZQEFULL).
ZQAPI int32_t zqpmastk(ZQPM* pool, uint32_t size, uint16_t* id) noexcept {
  if (pool == nullptr) return -1;
  if (size == 0 || id == nullptr) {
    report(pool, ZQEARG, zq::WHO_ZQPMASTK);
    return -1;
  }
  const uint64_t below = round_up(pool->top_size);
  if (pool->top_start + closed_top_bytes(pool) + size > pool->actual_size) {
    report(pool, ZQENOMEM, zq::WHO_ZQPMASTK);
    return -9;
  }
  if (has_top(pool) && below > kLargestClosedSize) {
    report(pool, ZQEINTERN, zq::WHO_ZQPMASTK);
    return -10;
  }
  const uint16_t new_id = next_id(pool);
  if (new_id == 0) {
    report(pool, ZQEFULL, zq::WHO_ZQPMASTK);
    return -11;
  }
  if (has_top(pool)) {
    pool->top_start += static_cast<uint32_t>(below);
    uint32_t word = static_cast<uint32_t>(below) | (uint32_t{pool->top_id} << kTrailerIdShift) | kTrailerLive;
    if (top_pinned(pool)) word |= kTrailerPinned;
    store_trailer(pool, pool->top_start, word);
    pool->top_start += kTrailerSize;
    pool->flags = static_cast<uint16_t>(pool->flags & ~zq::kPoolTopPinned);
  }
  pool->top_size = size;
  pool->top_id = new_id;
  ++pool->frame_count;
  *id = new_id;
  return 0;
}

// Bytes free for a new frame. The out value adds the part of the configured
// size that was never obtained, while no frame is pinned.
ZQAPI int32_t zqpmsstk(ZQPM* pool, uint32_t* free_with_unobtained) noexcept {
  if (pool == nullptr) return 0;
  const uint32_t unobtained = pool->configured_size - pool->actual_size;
  const uint64_t used = pool->top_start + closed_top_bytes(pool);
  if (used > pool->last_offset) {
    if (free_with_unobtained != nullptr) *free_with_unobtained = pool->pin_count > 0 ? 0 : unobtained;
    report(pool, ZQENOMEM, zq::WHO_ZQPMSSTK);
    return 0;
  }
  const auto free_bytes = static_cast<uint32_t>(pool->actual_size - used);
  if (free_with_unobtained != nullptr) {
    *free_with_unobtained = pool->pin_count > 0 ? free_bytes : free_bytes + unobtained;
  }
  return static_cast<int32_t>(free_bytes);
}

ZQAPI uint32_t zqpmxstk(ZQPM* pool) noexcept { return pool == nullptr ? 0 : pool->top_size; }

// The top frame's id with the upper half of the pool's address: callers pass
// the value back as an id, of which only the low 16 bits count.
ZQAPI uint32_t zqpmhstk(ZQPM* pool) noexcept {
  const auto address = reinterpret_cast<uintptr_t>(pool);
  const uint32_t id = pool == nullptr ? 0 : pool->top_id;
  return static_cast<uint32_t>(((address >> 16) & 0xFFFF) << 16) | id;
}

ZQAPI int32_t zqpmnstk(ZQPM* pool) noexcept {
  return pool == nullptr ? -1 : pool->frame_count - pool->freed_count;
}

// Resizes the open top frame in place; *frame gets its address when it is
// pinned, else NULL.
ZQAPI int32_t zqpmrstk(ZQPM* pool, uint32_t size, void** frame) noexcept {
  if (pool == nullptr) return -1;
  if (size == 0 || !has_top(pool)) {
    report(pool, ZQEARG, zq::WHO_ZQPMRSTK);
    return -1;
  }
  if (uint64_t{pool->top_start} + size > pool->actual_size) {
    report(pool, ZQENOMEM, zq::WHO_ZQPMRSTK);
    return -1;
  }
  pool->top_size = size;
  if (frame != nullptr) *frame = top_pinned(pool) ? pool->buffer + pool->top_start : nullptr;
  return 0;
}

// Drops every frame at once; the ids keep counting from where they were.
ZQAPI int32_t zqpmcstk(ZQPM* pool) noexcept {
  if (pool == nullptr) return -1;
  if (pool->frame_count == 0) {
    report(pool, ZQEARG, zq::WHO_ZQPMCSTK);
    return -1;
  }
  empty_pool(pool, true);
  return 0;
}

// Pins frame id and returns its address (and, when asked, its size). Pinning
// a pinned frame sets ZQEFULL and still returns the address.
ZQAPI void* zqpnpstk(ZQPM* pool, uint32_t id, uint32_t* size) noexcept {
  if (pool == nullptr) return nullptr;
  const auto wanted = static_cast<uint16_t>(id & 0xFFFF);
  if (wanted == 0) {
    report(pool, ZQEARG, zq::WHO_ZQPNPSTK);
    return nullptr;
  }
  if (has_top(pool) && wanted == pool->top_id) {
    if (size != nullptr) *size = pool->top_size;
    if (top_pinned(pool)) {
      report(pool, ZQEFULL, zq::WHO_ZQPNPSTK);
    } else {
      pool->flags |= zq::kPoolTopPinned;
      ++pool->pin_count;
    }
    return pool->buffer + pool->top_start;
  }
  ClosedFrame frame;
  if (!find_closed(pool, wanted, &frame)) {
    if (size != nullptr) *size = 0;
    report(pool, ZQEARG, zq::WHO_ZQPNPSTK);
    return nullptr;
  }
  if (size != nullptr) *size = trailer_size(frame.word);
  if ((frame.word & kTrailerPinned) != 0) {
    report(pool, ZQEFULL, zq::WHO_ZQPNPSTK);
  } else {
    store_trailer(pool, frame.trailer_at, frame.word | kTrailerPinned);
    ++pool->pin_count;
  }
  return pool->buffer + frame.start;
}

// Unpins the frame at address frame and squeezes; returns the pins left.
ZQAPI int32_t zqpntstk(ZQPM* pool, void* frame) noexcept {
  if (pool == nullptr) return -1;
  if (pool->pin_count == 0 || frame == nullptr) {
    report(pool, ZQEARG, zq::WHO_ZQPNTSTK);
    return -1;
  }
  const auto* at = static_cast<unsigned char*>(frame);
  if (has_top(pool) && at == pool->buffer + pool->top_start) {
    if (!top_pinned(pool)) {
      report(pool, ZQEARG, zq::WHO_ZQPNTSTK);
      return -1;
    }
    pool->flags = static_cast<uint16_t>(pool->flags & ~zq::kPoolTopPinned);
  } else {
    bool unpinned = false;
    walk_down(pool, [&](const ClosedFrame& closed) {
      if (pool->buffer + closed.start != at) return true;
      if ((closed.word & (kTrailerLive | kTrailerPinned)) == (kTrailerLive | kTrailerPinned)) {
        store_trailer(pool, closed.trailer_at, closed.word & ~kTrailerPinned);
        unpinned = true;
      }
      return false;
    });
    if (!unpinned) {
      report(pool, ZQEARG, zq::WHO_ZQPNTSTK);
      return -1;
    }
  }
  --pool->pin_count;
  squeeze(pool);
  return pool->pin_count;
}

// Frees frame id. The top frame goes at once and the live frame below it
// becomes the top; an inner frame is marked freed and squeezed out as soon as
// nothing pinned lies above it. Returns the live frames left.
ZQAPI int32_t zqpnfstk(ZQPM* pool, uint32_t id) noexcept {
  if (pool == nullptr) return -1;
  const auto wanted = static_cast<uint16_t>(id & 0xFFFF);
  if (wanted == 0) {
    report(pool, ZQEARG, zq::WHO_ZQPNFSTK);
    return -1;
  }
  if (!has_top(pool) || wanted != pool->top_id) {
    ClosedFrame frame;
    if (!find_closed(pool, wanted, &frame)) {
      report(pool, ZQEARG, zq::WHO_ZQPNFSTK);
      return -1;
    }
    // A pinned frame gives up its pin with it.
    if ((frame.word & kTrailerPinned) != 0) --pool->pin_count;
    store_trailer(pool, frame.trailer_at, (frame.word & ~kTrailerLive) | kTrailerPinned);
    ++pool->freed_count;
    squeeze(pool);
    return pool->frame_count - pool->freed_count;
  }

  const bool was_pinned = top_pinned(pool);
  --pool->frame_count;
  if (pool->frame_count == pool->freed_count) {
    empty_pool(pool, false);
    return 0;
  }
  // Drop freed frames below until a live one becomes the top.
  pool->flags = static_cast<uint16_t>(pool->flags & ~zq::kPoolTopPinned);
  for (;;) {
    const uint32_t trailer_at = pool->top_start - kTrailerSize;
    const uint32_t word = load_trailer(pool, trailer_at);
    pool->top_start = trailer_at - trailer_size(word);
    if ((word & kTrailerLive) == 0) {
      --pool->freed_count;
      --pool->frame_count;
      continue;
    }
    pool->top_size = trailer_size(word);
    pool->top_id = trailer_id(word);
    if ((word & kTrailerPinned) != 0) pool->flags |= zq::kPoolTopPinned;
    break;
  }
  if (wanted == pool->last_id) --pool->last_id;
  if (was_pinned) --pool->pin_count;
  return pool->frame_count - pool->freed_count;
}

ZQAPI ZQPM* zqpigph(ZQSESS* s) noexcept { return s == nullptr ? nullptr : s->stack_pool; }

// The session pool's configured size and free bytes.
ZQAPI int32_t zqapsize(ZQSESS* s, uint32_t* configured_size, uint32_t* free_bytes) noexcept {
  if (s == nullptr) return -200;
  if (s->stack_pool == nullptr) return zq::fail(s, ZQEARG, zq::WHO_ZQAPSIZE);
  if (configured_size != nullptr) *configured_size = s->stack_pool->configured_size;
  const int32_t available = zqpmsstk(s->stack_pool, nullptr);
  if (free_bytes != nullptr) *free_bytes = static_cast<uint32_t>(available);
  return 0;
}

}  // extern "C"
