// record_streams.h: what a block loader of another body layout needs from
// the record read streams of record_streams.cc: the part of a read stream's
// private state that holds the blocks, and the opening of a read stream
// whose fill, tell and seek then go through the loader.
#ifndef ZQ_CATALOG_RECORD_STREAMS_H
#define ZQ_CATALOG_RECORD_STREAMS_H

#include <cstdint>

#include "bpi/catalog/volume.h"
#include "bpi/zq.h"

namespace zq::cd {

struct RecordBlocks;

// Loads the part of the body that starts at block into the buffer: fills
// block up to limit, sets at to the first byte to read, current to the
// block loaded and next to the next to load (0 at the body's end), and
// counts blocks_left. 0, or -1 with the error set.
using LoadBlock = int32_t (*)(ZQSTREAM* stream, RecordBlocks* rb, uint32_t block);

// The start of a record stream's private area.
struct RecordBlocks {
  void* hooks[2];  // left free for the close hooks of the field streams
  ZQCVOL* volume;
  ZQCDESC* descriptor;
  int32_t record;    // the record read: the owner of its blocks, or 65535
  int32_t status;    // the status given at the open
  unsigned char* block;  // the stream's buffer
  int32_t payload;   // bytes of a block before its trailer
  uint32_t current;  // the block loaded, 0 none
  int32_t at;        // offset in the buffer: after the window (reading), of the next byte (writing)
  int32_t blocks_left;
  LoadBlock load;       // the next part of the body, from next
  LoadBlock seek_load;  // the part that a saved position names, for the seek
  uint32_t next;     // the next block to load, 0 at the body's end
  int32_t limit;     // bytes of the buffer that belong to the body
};

// The blocks of a stream that open_read_stream opened.
RecordBlocks* record_blocks(ZQSTREAM* stream) noexcept;

// The reuse stream of an open: one still open is closed and refused (8,
// who); true then.
bool reuse_still_open(ZQSESS* s, ZQSTREAM* reuse, int32_t who) noexcept;

// Opens a read stream of the record's fields, selected by ids/count and the
// read flags, with a buffer of buffer_bytes, in reuse when it is large
// enough (else reuse is freed). Its blocks come through load, which the
// caller sets before the first read, as it sets record and status. NULL
// with 14 (who) when there is no memory.
ZQSTREAM* open_read_stream(ZQCVOL* v, ZQCDESC* d, ZQSTREAM* reuse, const uint16_t* ids, int32_t count,
                           int32_t flags, int32_t buffer_bytes, int32_t who) noexcept;

}  // namespace zq::cd

#endif  // ZQ_CATALOG_RECORD_STREAMS_H
