// remote_streams.h: stream layers over a stream that a server holds
// (remote_streams.cc). A reply that announces a server's stream is
// attached to a layer with zqnrsatt; the layer's slots then fetch,
// position, write and close the server's stream through requests 18 to 21
// on the connection the layer names.
#ifndef ZQ_NET_REMOTE_STREAMS_H
#define ZQ_NET_REMOTE_STREAMS_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq {

// Bits of the server stream flags an announcement carries, kept in the
// layer's flags beside ZQSFREM.
constexpr uint16_t kServerReadStream = 0x0001;  // a read stream; else a write stream
constexpr uint16_t kServerFlushAtClose = 0x0040;  // the delegated close writes out first

// ZQSTREAM.state of a layer that holds a reference on its connection,
// which its close gives back.
constexpr uint16_t kRemoteHoldsConnection = 1;

// The server stream flags an announcement may carry; other bits mean
// nothing on this side and are dropped.
constexpr uint16_t kServerStreamFlags = kServerReadStream | kServerFlushAtClose | ZQSFDCLS;

}  // namespace zq

// Reads the announcement of a server's stream that follows a successful
// reply on channel and attaches the stream to a layer: *layer when it is
// not NULL (laid out anew inside its allocsize), else a new one that
// *layer then names. private_size bytes of private area. 0 with *layer
// left as it was when the server announced no stream (identifier 0); 0
// with the layer attached; -1 with the error set. An announcement whose
// layout does not fit the packet size or the given layer is read past and
// refused with 65, sub-code 39, and the server's stream is closed.
int32_t zqnrsatt(ZQSESS* s, ZQNFB* channel, ZQSTREAM** layer, int32_t private_size) noexcept;

namespace zq {

// zqnrsatt for a caller that needs a read stream (reading) or a write
// stream: a stream of the other kind is closed on the server and refused
// with 65, sub-code 39 (who), a new layer freed (*layer NULL), a given one
// kept, closed. A read would take a write stream's free buffer for data.
int32_t attach_of_kind(ZQSESS* s, ZQNFB* channel, ZQSTREAM** layer, int32_t private_size, bool reading,
                       int32_t who) noexcept;

}  // namespace zq

// The slots of a remote layer. zqnrsflu also writes out for the catalog's
// record writer; c = -1 only writes out and gives 0.
int32_t zqnrsfil(ZQSTREAM* layer) noexcept;
int32_t zqnrsflu(int32_t c, ZQSTREAM* layer) noexcept;
int32_t zqnrstel(ZQSTREAM* layer, ZQSPOS* words) noexcept;
int32_t zqnrssek(ZQSTREAM* layer, const ZQSPOS* words) noexcept;

// Close slots: zqnrscl0 closes the server's stream under zqfclose;
// zqnrscl1 is the delegated close (ZQSFDCLS), which also writes out when
// the server asked for it, releases the chain's hold on its collection
// and frees the layer. Both through zqnrscls with mode 0 or 1.
int32_t zqnrscl0(ZQSTREAM* layer) noexcept;
int32_t zqnrscl1(ZQSTREAM* layer) noexcept;
int32_t zqnrscls(ZQSTREAM* layer, int32_t mode) noexcept;

#endif  // ZQ_NET_REMOTE_STREAMS_H
