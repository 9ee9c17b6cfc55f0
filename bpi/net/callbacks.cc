// callbacks.cc: the dispatcher of call-back packets.
//
// A server sends call-back packets ahead of a reply; zqnscanf meets them
// when it loads a packet and calls zqncbdsp with the packet loaded. The
// payload starts with the 16-bit call-back code, which picks the handler in
// zqncbtab; the handler reads the rest. A code without a handler leaves the
// stream at no known position: what input waits is drained and the wait fails.
// A call-back packet met while a handler of the same channel reads its
// values is refused and breaks the channel: call-backs do not nest, and a
// peer that nested them could use up the stack.
#include <cstdint>

#include "bpi/net/marshalling.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

constexpr int32_t kNoSession = -200;
constexpr int32_t kDrainLimit = 1024;  // largest scratch buffer for draining
constexpr int32_t kHandlerReportsError = 1;
constexpr uint16_t kStatusFailure = 1;
constexpr int32_t kCodeSize = 2;

// Throws away the loaded packet and whatever input is waiting.
int32_t drain(ZQSESS* s, ZQNFB* channel) noexcept {
  channel->end = -1;
  channel->count = 0;
  const int32_t size =
      channel->packet_size > 0 && channel->packet_size < kDrainLimit ? channel->packet_size : kDrainLimit;
  void* scratch = zq::platform::allocate(static_cast<std::size_t>(size));
  if (scratch == nullptr) return zq::fail(s, ZQENOMEM, zq::WHO_ZQNCBDSP);
  int32_t result = 0;
  for (;;) {
    const int32_t ready = zqnpoll(channel);
    if (ready < 0) result = -1;
    if (ready <= 0) break;
    const int32_t got = channel->chread(channel, scratch, size);
    if (got < 0) result = -1;
    if (got <= 0) break;
  }
  zq::platform::release(scratch);
  return result;
}

}  // namespace

// Codes 0 (search progress), 1 (index progress) and 2 (query-handle
// completion); their handlers are installed by the parts that own them.
ZQNCBFN zqncbtab[zq::kCallBackCodeCount] = {nullptr, nullptr, nullptr};

extern "C" {

// Runs the handler of the loaded call-back packet. Reading goes on through
// *channel_out (the channel itself). 0, or -1 with the error set.
ZQAPI int32_t zqncbdsp(ZQSESS* s, ZQNFB* channel, ZQNFB** channel_out) noexcept {
  if (s == nullptr) return kNoSession;
  if (channel == nullptr) return zq::fail(s, ZQEARG, zq::WHO_ZQNCBDSP);
  if (channel_out != nullptr) *channel_out = channel;
  if ((channel->flags & zq::kChannelInHandler) != 0) {
    zq::give_up(channel);
    return zq::fail(s, ZQEPROTO, zq::WHO_ZQNCBDSP);
  }
  // The code must be in this packet: read on, it would come from the next.
  if (channel->end + 1 - channel->count < kCodeSize) return zq::fail(s, ZQENET, zq::WHO_ZQNSCANF, ZQEPROTO);
  uint16_t code = 0;
  if (zqnscanf(s, channel, "2", &code) != 0) return -1;
  const ZQNCBFN handler = code < zq::kCallBackCodeCount ? zqncbtab[code] : nullptr;
  if (handler == nullptr) {
    if (drain(s, channel) != 0) return -1;
    return zq::fail(s, ZQEPROTO, zq::WHO_ZQNCBDSP);
  }
  channel->flags |= zq::kChannelInHandler;
  const int32_t result = handler(s, channel);
  channel->flags &= ~zq::kChannelInHandler;
  if (result < 0) return -1;
  if (result == kHandlerReportsError) {
    const uint16_t status = kStatusFailure;
    if (zqnprntf(s, channel, "2e", &status) != 0) return -1;
  }
  return 0;
}

}  // extern "C"
