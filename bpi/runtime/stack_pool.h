// stack_pool.h: the stack pool ZQPM, short-lived working memory of a session
// handed out as numbered frames stacked in one buffer (stack_pool.cc).
#ifndef ZQ_RUNTIME_STACK_POOL_H
#define ZQ_RUNTIME_STACK_POOL_H

#include <cstdint>

#include "bpi/zq.h"

// The pool record; the frame buffer is a second heap block.
struct ZQPM {
  unsigned char* buffer;     // the frame buffer
  ZQSESS* session;           // where errors are reported
  uint32_t minimum_size;     // smallest buffer accepted at creation (multiple of 8)
  uint32_t configured_size;  // largest size asked for at creation (multiple of 8)
  uint32_t actual_size;      // size of the buffer obtained
  uint32_t top_size;         // size asked for the open top frame; 0 = no open top frame
  uint32_t base_offset;      // 0
  uint32_t top_start;        // offset of the open top frame (= bytes used below it)
  uint32_t last_offset;      // actual_size - 1
  int16_t frame_count;       // top frame, closed frames below it, freed frames not yet squeezed
  int16_t freed_count;       // freed frames not yet squeezed out
  int16_t pin_count;         // pinned frames
  uint16_t last_id;          // last id issued; 0 at start
  uint16_t top_id;           // id of the open top frame, 0 when none
  uint16_t flags;            // kPoolTopPinned
};

namespace zq {
constexpr uint16_t kPoolTopPinned = 2;
}  // namespace zq

#endif  // ZQ_RUNTIME_STACK_POOL_H
