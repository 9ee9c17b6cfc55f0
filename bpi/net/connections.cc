// connections.cc: the session's connection table.
//
// Every remote branch of the engine asks this table for a logged-in
// connection to a server through a network driver, and gives it back when
// done; a connection stays open and cached after its last user released it.
// The session start makes the table and the session end closes every channel
// still in it, each through its driver's close slot.
#include "bpi/net/connections.h"

#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

// Closes a channel through its driver's close slot, after freeing the packet
// buffer the channel owns. The slot frees the channel block.
int32_t close_channel(ZQNFB* channel) noexcept {
  if ((channel->flags & ZQNFOWNBUF) != 0) {
    zq::platform::release(channel->owned_buffer);
    channel->owned_buffer = nullptr;
    channel->flags &= ~static_cast<uint32_t>(ZQNFOWNBUF);
  }
  return channel->chclose(channel);
}

}  // namespace

extern "C" {

// Creates the table; a negative size becomes 127 and is stored back.
ZQAPI int32_t zqnctini(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  if (s->connection_table_size < 0) s->connection_table_size = zq::kDefaultConnectionCount;
  const auto count = static_cast<std::size_t>(s->connection_table_size);
  auto* table = static_cast<ZQNCENT*>(zq::platform::allocate_zeroed((count == 0 ? 1 : count) * sizeof(ZQNCENT)));
  if (table == nullptr) return zq::fail(s, ZQENOMEM, zq::WHO_ZQNCTINI);
  s->connections = table;
  return 0;
}

// Closes every open channel (all are tried, whatever fails) and frees the
// table. 0, or -1 when a close failed.
ZQAPI int32_t zqnctrm(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  if (s->connections == nullptr) return 0;
  int32_t result = 0;
  for (int32_t i = 0; i < s->connection_table_size; ++i) {
    ZQNCENT& entry = s->connections[i];
    if (entry.channel == nullptr) continue;
    if (close_channel(entry.channel) != 0) result = -1;
    entry.channel = nullptr;
  }
  zq::platform::release(s->connections);
  s->connections = nullptr;
  return result;
}

}  // extern "C"
