// scripted_channel.h: a channel over a scripted peer for the internal
// tests: what the engine writes is kept, and it reads the bytes the test
// gave, at most 7 at a time so that values straddle the reads.
#ifndef ZQ_TESTS_NET_SCRIPTED_CHANNEL_H
#define ZQ_TESTS_NET_SCRIPTED_CHANNEL_H

#include <cstdlib>
#include <cstring>

#include "bpi/runtime/session.h"
#include "bpi/zq.h"
#include "tests/net/wire.h"

namespace zq::test {

// The payloads of written packets, one after the other.
inline Bytes payloads(const Bytes& wire) {
  Bytes out;
  for (std::size_t at = 0; at + 3 <= wire.size();) {
    const std::size_t length = (wire[at + 1] << 8) | wire[at + 2];
    if (length < 3 || at + length > wire.size()) break;
    out.insert(out.end(), wire.begin() + static_cast<long>(at) + 3, wire.begin() + static_cast<long>(at + length));
    at += length;
  }
  return out;
}

// One end of a connection: what it writes, and what it is served.
struct Line {
  Bytes written;
  Bytes incoming;
  std::size_t read_at = 0;
};

inline int32_t line_write(ZQNFB* channel, const void* data, int32_t length) {
  auto* line = *reinterpret_cast<Line**>(channel->private_bytes);
  const auto* from = static_cast<const unsigned char*>(data);
  line->written.insert(line->written.end(), from, from + length);
  return length;
}

inline int32_t line_read(ZQNFB* channel, void* into, int32_t length) {
  auto* line = *reinterpret_cast<Line**>(channel->private_bytes);
  const std::size_t left = line->incoming.size() - line->read_at;
  if (length == 0) return left > 0 ? 1 : 0;
  if (left == 0) return zq::fail(channel->session, ZQENET, 9002, 1);
  std::size_t n = left < static_cast<std::size_t>(length) ? left : static_cast<std::size_t>(length);
  if (n > 7) n = 7;
  std::memcpy(into, line->incoming.data() + line->read_at, n);
  line->read_at += n;
  return static_cast<int32_t>(n);
}

inline int32_t line_close(ZQNFB*) { return 0; }

// A channel over a line, with a packet buffer of its own of 64 bytes.
struct Channel {
  static constexpr int32_t kPacketSize = 64;
  Channel(ZQSESS* s, Line* line, uint16_t version = 65)
      : block(static_cast<ZQNFB*>(std::calloc(1, sizeof(ZQNFB) + sizeof(Line*)))) {
    block->chread = line_read;
    block->chwrite = line_write;
    block->chclose = line_close;
    block->end = -1;
    block->session = s;
    block->peer_version = version;
    block->packet_size = kPacketSize;
    block->owned_buffer = buffer;
    block->flags = ZQNFOWNBUF;
    std::memcpy(block->private_bytes, &line, sizeof line);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { std::free(block); }
  ZQNFB* block;
  unsigned char buffer[kPacketSize];
};

}  // namespace zq::test

#endif  // ZQ_TESTS_NET_SCRIPTED_CHANNEL_H
