// access_block.cc: the session's document-access block ZQFXTAB (zqfxin,
// zqfxte) and the small-file cache zqfbop, which reads a small document whole
// into a stack-pool frame and serves it through one memory stream that lives
// in the block.
//
// A cached file is one frame:
//
//   OFFSET  SIZE  FIELD
//   0       2     key
//   2       2     reference count: zqfbop adds one, a close of the stream drops one
//   4       2     data length, at most 2048
//   6       n     the data
//
// The memory stream has no buffer of its own: while it stands on a slot, that
// slot's frame is pinned and cur and len run over the frame's data. Reading
// past the end unpins the frame (the stream then stands at the data's end);
// a seek pins it again. Its one position word is the slot in the high 16 bits
// and the offset in the data in the low 16 bits.
#include "bpi/documents/access_block.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/stack_pool.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"

namespace {

using zq::fail;
using zq::documents::kCacheSlots;

constexpr int32_t kNoSession = -200;

constexpr int32_t kHeaderBytes = 6;
constexpr int32_t kLargestCachedFile = 2048;
constexpr int32_t kLargestKey = 65535;
constexpr int32_t kKeyTextOffset = 2;  // the key record's text starts at its third byte
constexpr char kDefaultSpec[] = "s";
constexpr char kRefusedSpec[] = "ubs";  // a chain the cache may not be built on
constexpr uint16_t kMostReferences = 0xFFFF;
constexpr int32_t kSlotShift = 16;
constexpr ZQSPOS kOffsetMask = 0xFFFF;

// The header of a cached frame.
struct CacheHeader {
  uint16_t key;
  uint16_t references;
  uint16_t length;
};
static_assert(sizeof(CacheHeader) == kHeaderBytes, "the cache header is 6 bytes");

CacheHeader load_header(const unsigned char* frame) {
  CacheHeader h;
  std::memcpy(&h, frame, sizeof h);
  return h;
}

void store_header(unsigned char* frame, const CacheHeader& h) { std::memcpy(frame, &h, sizeof h); }

ZQSTREAM* memory_stream(ZQFXTAB* t) { return reinterpret_cast<ZQSTREAM*>(t->memory_stream); }

// Unpins the current slot's frame; the stream then stands at the data's end.
void unpin_current(ZQSESS* s, ZQFXTAB* t) {
  ZQSTREAM* stream = memory_stream(t);
  if (t->cache_pinned != nullptr) (void)zqpntstk(s->stack_pool, t->cache_pinned);
  t->cache_pinned = nullptr;
  stream->base = nullptr;
  stream->cur = nullptr;
  stream->len = 0;
}

// Pins the frame of slot (current slot pinned first let go) and puts the
// stream at offset in its data. -1 with error 8 and who for an empty slot or
// an offset beyond the data.
int32_t stand_on(ZQSESS* s, ZQFXTAB* t, int32_t slot, int32_t offset, int32_t who) {
  if (slot < 0 || slot >= kCacheSlots || t->cache_frames[slot] == 0) return fail(s, ZQEARG, who);
  if (slot != t->cache_current || t->cache_pinned == nullptr) {
    unpin_current(s, t);
    auto* frame = static_cast<unsigned char*>(zqpnpstk(s->stack_pool, t->cache_frames[slot], nullptr));
    if (frame == nullptr) return -1;
    t->cache_pinned = frame;
    t->cache_current = slot;
    t->cache_length = load_header(frame).length;
  }
  if (offset > t->cache_length) return fail(s, ZQEARG, who);
  ZQSTREAM* stream = memory_stream(t);
  stream->base = t->cache_pinned + kHeaderBytes;
  stream->cur = stream->base + offset;
  stream->len = static_cast<int16_t>(t->cache_length - offset);
  stream->flags &= static_cast<uint16_t>(~(ZQSFEOF | ZQSFERR));
  return 0;
}

// Fill: the data are all in place, so a fill is the end; the frame goes
// unpinned until a seek or a zqfbop comes back to it.
int32_t cache_fill(ZQSTREAM* layer) noexcept {
  ZQSESS* s = layer->session;
  if (s->document_access != nullptr) unpin_current(s, s->document_access);
  layer->len = 0;
  layer->flags |= ZQSFEOF;
  return -1;
}

int32_t cache_tell(ZQSTREAM* layer, ZQSPOS* words) noexcept {
  ZQSESS* s = layer->session;
  ZQFXTAB* t = s->document_access;
  if (t == nullptr || t->cache_current < 0) return fail(s, ZQEARG, zq::WHO_MEMORY_STREAM_TELL);
  const int32_t offset = t->cache_pinned != nullptr ? static_cast<int32_t>(layer->cur - layer->base) : t->cache_length;
  words[0] = (static_cast<ZQSPOS>(t->cache_current) << kSlotShift) | static_cast<ZQSPOS>(offset);
  return 0;
}

int32_t cache_seek(ZQSTREAM* layer, const ZQSPOS* words) noexcept {
  ZQSESS* s = layer->session;
  ZQFXTAB* t = s->document_access;
  if (t == nullptr) return fail(s, ZQEARG, zq::WHO_MEMORY_STREAM_SEEK);
  return stand_on(s, t, static_cast<int32_t>(words[0] >> kSlotShift), static_cast<int32_t>(words[0] & kOffsetMask),
                  zq::WHO_MEMORY_STREAM_SEEK);
}

// Close: one reference of the current slot's file less; the last frees the
// frame and the slot. The stream itself stays laid out for the next zqfbop.
int32_t cache_close(ZQSTREAM* layer) noexcept {
  ZQSESS* s = layer->session;
  ZQFXTAB* t = s->document_access;
  if (t == nullptr || t->cache_current < 0 || t->cache_frames[t->cache_current] == 0) {
    return fail(s, ZQEARG, zq::WHO_MEMORY_STREAM_CLOSE);
  }
  const int32_t slot = t->cache_current;
  const bool was_pinned = t->cache_pinned != nullptr;
  unsigned char* frame = t->cache_pinned;
  if (!was_pinned) {
    frame = static_cast<unsigned char*>(zqpnpstk(s->stack_pool, t->cache_frames[slot], nullptr));
    if (frame == nullptr) return -1;
  }
  CacheHeader h = load_header(frame);
  if (h.references > 1) {
    --h.references;
    store_header(frame, h);
    if (!was_pinned) (void)zqpntstk(s->stack_pool, frame);
    return 0;
  }
  if (was_pinned) {
    unpin_current(s, t);
  } else {
    (void)zqpntstk(s->stack_pool, frame);
  }
  (void)zqpnfstk(s->stack_pool, t->cache_frames[slot]);
  t->cache_frames[slot] = 0;
  t->cache_current = -1;
  t->cache_length = 0;
  return 0;
}

// Lays the memory stream out in the block on its first use.
int32_t ready_memory_stream(ZQSESS* s, ZQFXTAB* t) {
  if (t->cache_ready) return 0;
  if (zq::stream_layer_size(0, 1, 0, 0, 0) > sizeof t->memory_stream) return fail(s, ZQEINTERN, zq::WHO_ZQFBOP);
  if (zqfbin(s, 0, 1, 0, 0, 0, t->memory_stream) != 0) return -1;
  ZQSTREAM* stream = memory_stream(t);
  stream->next = nullptr;
  stream->fill = cache_fill;
  stream->tell = cache_tell;
  stream->seek = cache_seek;
  stream->close = cache_close;
  stream->flags = ZQSFOPEN | ZQSFNOFR;
  t->cache_ready = true;
  return 0;
}

// The key and the filter text of a key record: 0, or -1 with error 8.
int32_t parse_key_record(ZQSESS* s, const char* record, int32_t* key, const char** spec) {
  const char* p = record + kKeyTextOffset;
  int32_t value = 0;
  int32_t digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
    value = value * 10 + (*p - '0');
    if (value > kLargestKey) return fail(s, ZQEARG, zq::WHO_ZQFBOP);
  }
  if (digits == 0 || (*p != '\0' && *p != ':')) return fail(s, ZQEARG, zq::WHO_ZQFBOP);
  *key = value;
  *spec = *p == ':' ? p + 1 : kDefaultSpec;
  return 0;
}

// Reads the file through spec into a new frame of the pool: its id, or 0
// with the error set (13 for more than 2048 bytes). Nothing is left behind
// on failure.
uint16_t read_into_frame(ZQSESS* s, const char* file_name, const char* spec, int32_t key) {
  ZQSTREAM* chain = zqfopn(s, file_name, spec);
  if (chain == nullptr) return 0;
  ZQPM* pool = s->stack_pool;
  uint16_t id = 0;
  if (zqpmastk(pool, kHeaderBytes + kLargestCachedFile, &id) != 0) {
    ZQERR kept = s->error;
    (void)zqfclose(chain);
    s->error = kept;
    return 0;
  }
  auto* frame = static_cast<unsigned char*>(zqpnpstk(pool, id, nullptr));
  const int32_t length = frame == nullptr ? -1 : zqfread(frame + kHeaderBytes, 1, kLargestCachedFile, chain);
  const bool more = length == kLargestCachedFile && ZQFGETC(chain) >= 0;
  bool failed = frame == nullptr || (chain->flags & ZQSFERR) != 0;
  if (!failed && more) {
    fail(s, ZQETOOBIG, zq::WHO_ZQFBOP);
    failed = true;
  }
  ZQERR kept = s->error;
  if (zqfclose(chain) != 0) {
    kept = s->error;
    failed = true;
  }
  if (failed) {
    if (frame != nullptr) (void)zqpntstk(pool, frame);
    (void)zqpnfstk(pool, id);
    s->error = kept;
    return 0;
  }
  store_header(frame, CacheHeader{static_cast<uint16_t>(key), 1, static_cast<uint16_t>(length)});
  // Shrunk to its content while it is still the pool's top frame.
  if (pool->top_id == id) (void)zqpmrstk(pool, static_cast<uint32_t>(kHeaderBytes + length), nullptr);
  (void)zqpntstk(pool, frame);
  return id;
}

}  // namespace

extern "C" {

// Makes the document-access block: 0; -1 with error 16 when the session has
// one already, 14 without memory.
ZQAPI int32_t zqfxin(ZQSESS* s) noexcept {
  if (s == nullptr) return kNoSession;
  if (s->document_access != nullptr) return fail(s, ZQEFULL, zq::WHO_ZQFXIN);
  void* memory = zq::platform::allocate_zeroed(sizeof(ZQFXTAB));
  if (memory == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQFXIN);
  auto* t = new (memory) ZQFXTAB{};
  t->cache_current = -1;
  t->current_reader = -1;
  s->document_access = t;
  return 0;
}

// Frees the block with the files still cached. 0, also when there is none.
ZQAPI int32_t zqfxte(ZQSESS* s, int32_t /*reserved*/) noexcept {
  if (s == nullptr) return kNoSession;
  ZQFXTAB* t = s->document_access;
  if (t == nullptr) return 0;
  if (s->stack_pool != nullptr) {
    unpin_current(s, t);
    for (const uint16_t id : t->cache_frames) {
      if (id != 0) (void)zqpnfstk(s->stack_pool, id);
    }
  }
  s->document_access = nullptr;
  zq::platform::release(t);
  return 0;
}

// The session's memory stream on the cached content of the file of the key,
// read now when it is not cached yet. NULL on failure: 63 without the block,
// 8 for a bad argument or key record, 16 with all 25 slots taken or 65535
// references to the file held, 62 for a
// spec starting "ubs", 13 for a file over 2048 bytes, or the failure of the
// chain or of the pool.
ZQAPI ZQSTREAM* zqfbop(ZQSESS* s, const char* file_name, const char* key_record) noexcept {
  if (s == nullptr) return nullptr;
  ZQFXTAB* t = s->document_access;
  if (t == nullptr) {
    fail(s, ZQENOACT, zq::WHO_ZQFBOP);
    return nullptr;
  }
  int32_t key = 0;
  const char* spec = nullptr;
  if (file_name == nullptr || key_record == nullptr) {
    fail(s, ZQEARG, zq::WHO_ZQFBOP);
    return nullptr;
  }
  if (parse_key_record(s, key_record, &key, &spec) != 0 || ready_memory_stream(s, t) != 0) return nullptr;

  int32_t free_slot = -1;
  for (int32_t slot = 0; slot < kCacheSlots; ++slot) {
    if (t->cache_frames[slot] == 0) {
      if (free_slot < 0) free_slot = slot;
      continue;
    }
    if (t->cache_keys[slot] != key) continue;
    if (stand_on(s, t, slot, 0, zq::WHO_ZQFBOP) != 0) return nullptr;
    CacheHeader h = load_header(t->cache_pinned);
    if (h.references == kMostReferences) {
      // One more would wrap the count, and a close would then free the data
      // under the references still held.
      fail(s, ZQEFULL, zq::WHO_ZQFBOP);
      return nullptr;
    }
    ++h.references;
    store_header(t->cache_pinned, h);
    return memory_stream(t);
  }

  if (free_slot < 0) {
    fail(s, ZQEFULL, zq::WHO_ZQFBOP);
    return nullptr;
  }
  if (std::strncmp(spec, kRefusedSpec, sizeof kRefusedSpec - 1) == 0) {
    fail(s, ZQENOTSUP, zq::WHO_ZQFBOP);
    return nullptr;
  }
  const uint16_t id = read_into_frame(s, file_name, spec, key);
  if (id == 0) return nullptr;
  t->cache_frames[free_slot] = id;
  t->cache_keys[free_slot] = static_cast<uint16_t>(key);
  if (stand_on(s, t, free_slot, 0, zq::WHO_ZQFBOP) != 0) return nullptr;
  return memory_stream(t);
}

}  // extern "C"
