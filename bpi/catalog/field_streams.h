// field_streams.h: record streams handed to the caller of a catalog handle
// (field_streams.cc): the close-hook data that ties a stream to its handle,
// the install of a close hook, and the plain hook of read streams.
#ifndef ZQ_CATALOG_FIELD_STREAMS_H
#define ZQ_CATALOG_FIELD_STREAMS_H

#include <cstdint>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/zq.h"

namespace zq::cs {

// The close-hook data, the first two pointer-sized words of a record
// stream's private area: the catalog handle the stream belongs to and the
// close slot the hook replaced. The driver's record streams leave these
// words free; a stream attached to a server gets a private area of exactly
// kHookDataSize bytes for them.
struct HookData {
  ZQCH* handle;
  ZQSCLOSE previous;
};
constexpr int32_t kHookDataSize = static_cast<int32_t>(sizeof(HookData));
static_assert(kHookDataSize == 2 * sizeof(void*), "the hook data is two pointer-sized words");

// The hook data of a stream with a hook installed.
HookData hook_data(const ZQSTREAM* stream) noexcept;

// Makes hook the close slot of the handle's stream: the handle and the
// stream's close slot go into the hook data, and the stream's handle value
// becomes the handle's collection. 0, or -1 with the error of zqcdhndl.
int32_t install_hook(ZQCH* handle, ZQSTREAM* stream, ZQSCLOSE hook) noexcept;

// A close of a handed-out stream that was closed already: the close took
// the stream, which the handle keeps parked as its read (which 1) or write
// (2) stream, out of the session's table of parked streams; it is parked
// again under the handle, so that the handle's parked handle names it and
// no other stream. The error block is kept.
void park_again(ZQCH* handle, ZQSTREAM* stream, int32_t which) noexcept;

// Hands the handle's read stream, left open at the first user field of the
// record read into record, to the caller with the plain hook installed; the
// field-31 state of its user fields follows the record's entry. No stream
// when the whole record was read. 0, or -1 with the error (the stream
// closed).
int32_t hand_out(ZQCH* handle, const ZQCREC* record, ZQSTREAM** out) noexcept;

// The plain close hook of read streams: the replaced close, then the
// handle's idle streams parked (who 1197). 0, or -1 with the first failure.
int32_t plain_close(ZQSTREAM* stream) noexcept;

}  // namespace zq::cs

#endif  // ZQ_CATALOG_FIELD_STREAMS_H
