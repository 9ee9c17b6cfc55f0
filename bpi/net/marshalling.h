// marshalling.h: internal operations of packet marshalling (marshalling.cc)
// and the call-back table (callbacks.cc).
#ifndef ZQ_NET_MARSHALLING_H
#define ZQ_NET_MARSHALLING_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq {
constexpr int32_t kPacketHeaderSize = 3;
constexpr uint8_t kPacketData = 2;      // ZQNPKDATA
constexpr uint8_t kPacketCallBack = 1;  // ZQNPKCALL; a reader tests bit 0
constexpr uint16_t kTextPeerVersion = 65;  // first peer version whose error records carry text
constexpr int32_t kCallBackCodeCount = 3;  // call-back codes 0 .. 2

// Bit of ZQNFB.flags that the engine keeps for itself: a call-back handler
// of the channel is running (callbacks.cc).
constexpr uint32_t kChannelInHandler = 0x80000000u;

// The channel was given up (below): nothing is read or written on it.
inline bool broken(const ZQNFB* channel) { return (channel->flags & ZQNFBROKEN) != 0; }

// A received packet is loaded and holds bytes not read yet.
inline bool unread_input(const ZQNFB* channel) { return channel->end >= 0 && channel->count <= channel->end; }

// A message is open for writing (`n`): its bytes wait in the buffer, and
// packets of it may have gone out already.
inline bool open_message(const ZQNFB* channel) { return channel->end < 0 && channel->count > 0; }

// Nothing more can be exchanged on the channel in step with its peer.
inline void give_up(ZQNFB* channel) { channel->flags |= ZQNFBROKEN | ZQNFNOCACHE; }
}  // namespace zq

// Handlers by call-back code; an empty slot is treated as an unknown code.
extern ZQNCBFN zqncbtab[zq::kCallBackCodeCount];

// Reads exactly count bytes through the channel's read slot: count, fewer when
// the peer ended the stream first, or -1 when a read failed (the driver has set
// the error).
int32_t zqnrdall(ZQNFB* channel, void* buffer, int32_t count) noexcept;

// The readiness poll of a channel (its read slot with length 0): above 0
// input waits, 0 none, below 0 failure. The slot is handed a buffer all the
// same, since drivers refuse a missing one.
int32_t zqnpoll(ZQNFB* channel) noexcept;

// 1 when a received packet is loaded with unread bytes; otherwise the result
// of a readiness poll: above 0 input waits, 0 none, below 0 failure.
int32_t zqnpeek(ZQSESS* s, ZQNFB* channel) noexcept;

// Reads the error record that follows a reply's failure status into the
// session: 0, or -1 when it could not be read. A record whose error number
// is not positive would make the request fail without an error; it becomes
// 65 with sub-code 39.
int32_t zqnrderr(ZQSESS* s, ZQNFB* channel) noexcept;

// Reads a reply's 16-bit status with format: 0 for a success, -1 after
// status 1, whose error record becomes the session's error, or after a
// failed read.
int32_t zqnrdsts(ZQSESS* s, ZQNFB* channel, const char* format) noexcept;

// Reads past the error record of a failure status, leaving the session's
// error and message as they are (a failure before it is the one to report).
// 0, or -1 when the record could not be read.
int32_t zqnskerr(ZQSESS* s, ZQNFB* channel) noexcept;

#endif  // ZQ_NET_MARSHALLING_H
