// connections.h: the session's table of connections to servers
// (connections.cc).
#ifndef ZQ_NET_CONNECTIONS_H
#define ZQ_NET_CONNECTIONS_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq {
constexpr int32_t kDefaultConnectionCount = 127;
constexpr int kServerAddressSize = 80;  // at most 79 characters and the NUL
constexpr int kDriverSpecSize = 67;     // at most 66 characters and the NUL

// Modes of zqnucon: the connection stays open, is kept while it may be
// cached (a no-cache or broken one closes once unused), or closes once
// unused.
constexpr int32_t kReleaseKeep = -1;
constexpr int32_t kReleaseCache = 0;
constexpr int32_t kReleaseClose = 1;
}  // namespace zq

// One entry of the connection table. An entry is free (no channel), in use
// (channel, references above 0) or idle (channel, no references: open and
// cached for the next request to the same server through the same driver).
struct ZQNCENT {
  ZQNFB* channel;                          // the open channel, or NULL
  int32_t references;                      // users of the connection; 0 = idle
  uint8_t store_flag;                      // a search store is registered on the server
  char address[zq::kServerAddressSize];    // server address as given
  char driver_spec[zq::kDriverSpecSize];   // driver spec without a leading "!"
};

#endif  // ZQ_NET_CONNECTIONS_H
