// access_block.h: the session's document-access block ZQFXTAB, made by zqfxin
// and freed by zqfxte (access_block.cc, with the small-file cache zqfbop and
// its memory stream), and shared with the callback layer "f"
// (callback_layer.cc) and the document readers.
//
// The block is one zero-filled heap block hung off the session. Nothing in it
// points into the stack pool while unpinned: cache entries and reader blocks
// are named by frame id, and the only pointer into a frame (cache_pinned) is
// set exactly while that frame is pinned.
#ifndef ZQ_DOCUMENTS_ACCESS_BLOCK_H
#define ZQ_DOCUMENTS_ACCESS_BLOCK_H

#include <cstddef>
#include <cstdint>

#include "bpi/zq.h"

struct ZQFXRDR;  // one document reader's block (a stack-pool frame)

namespace zq::documents {

constexpr int32_t kCacheSlots = 25;     // files of the small-file cache
constexpr int32_t kCallbackSlots = 10;  // application callbacks of live "f" layers
constexpr int32_t kReaderSlots = 16;    // reader indexes 0 to 15

// The memory stream of the cache: a head and its one position word.
constexpr std::size_t kMemoryStreamBytes = sizeof(ZQSTREAM) + 8;

}  // namespace zq::documents

struct ZQFXTAB {
  ZQPM* callback_pool;  // the built-in text callback's states: the session's pool, taken on first use

  // Small-file cache (zqfbop): one pool frame per file, 0 = free slot. Each
  // frame is a 6-byte header (key, reference count, data length, 16 bits
  // each) and the data; the key is kept here too, so that a lookup pins
  // nothing.
  uint16_t cache_frames[zq::documents::kCacheSlots];
  uint16_t cache_keys[zq::documents::kCacheSlots];
  int32_t cache_current;        // slot the memory stream stands on, -1 = none
  int32_t cache_length;         // data bytes of that slot
  unsigned char* cache_pinned;  // its frame while pinned, else NULL
  bool cache_ready;             // the memory stream is laid out
  alignas(8) unsigned char memory_stream[zq::documents::kMemoryStreamBytes];

  // Callback slots of the "f" layer: the callback of the layer that holds
  // the slot, NULL when free.
  ZQFXTCB callbacks[zq::documents::kCallbackSlots];

  // Document readers.
  int32_t current_reader;     // -1 when no reader is current
  ZQFXRDR* current_block;     // the current reader's block, its open
  void* current_checkpoint;   // checkpoint record, saved stream position and
  ZQSPOS* current_saved;      // position state, all inside the pinned block
  void* current_state;
  void* pinned_block;
  uint16_t readers[zq::documents::kReaderSlots];  // frame id per index, 0 = free
};

#endif  // ZQ_DOCUMENTS_ACCESS_BLOCK_H
