// streams.h: what engine code that builds stream layers needs beyond bpi/zq.h
// (streams.cc): the size of a layer in its block, so that a chain can be laid
// out back to back in one allocation, the buffer limits, the generic
// position slots, which a chain opener compares against to refuse a layer
// whose buffer is too large for them, and the close of the streams a session
// still has parked at its stop.
#ifndef ZQ_RUNTIME_STREAMS_H
#define ZQ_RUNTIME_STREAMS_H

#include <cstddef>
#include <cstdint>

#include "bpi/zq.h"

namespace zq {

// Every area of a layer, and the layer after it, starts on this boundary:
// heads and private areas hold pointers.
constexpr std::size_t kLayerAlignment = 8;

// bufsize and len are signed 16-bit fields.
constexpr int32_t kLargestStreamBuffer = 32767;

// The generic positioning keeps cur - base in the low 8 bits of the layer's
// last position word.
constexpr int32_t kLargestGenericBuffer = 255;
constexpr ZQSPOS kGenericOffsetMask = 0xFF;

// Bytes a layer with these areas takes, from its head to its end rounded up to
// kLayerAlignment: where zqfbin points next, and what zqfbal allocates (with
// no extra area). Negative counts count as 0.
[[nodiscard]] std::size_t stream_layer_size(int32_t buffer_size, int32_t position_words, int32_t private_size,
                                            int32_t saved_words, int32_t extra_size) noexcept;

// Closes every stream still parked as a handle (zqfhun), whose owner never
// closed it: the session's stop. A chain parked also through an inner layer
// is closed once, from its outermost parked layer. 0, or -1 with the error
// of the first close that failed; every stream is closed and freed either
// way.
int32_t close_parked_streams(ZQSESS* s) noexcept;

// The generic tell and seek slots that zqfbin installs on a layer with both
// position and saved words.
int32_t stream_generic_tell(ZQSTREAM* layer, ZQSPOS* words) noexcept;
int32_t stream_generic_seek(ZQSTREAM* layer, const ZQSPOS* words) noexcept;

}  // namespace zq

#endif  // ZQ_RUNTIME_STREAMS_H
