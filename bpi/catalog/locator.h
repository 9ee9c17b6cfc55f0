// locator.h: internal operations of the collection locator (locator.cc).
#ifndef ZQ_CATALOG_LOCATOR_H
#define ZQ_CATALOG_LOCATOR_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq {

// What one server, or one network driver, answered when asked for a
// collection. Every answer but found leaves its error in the session's
// block: 9 not found, a network failure (the next server may be asked) or
// a hard error (the search ends).
enum class LocateAnswer { found, not_found, network_failure, hard_error };

}  // namespace zq

// Asks for the collection name: with a server address, request 0 over a
// connection through the driver spec (a leading "!": not cached); with an
// empty address, the driver's own locate and listing entry points, each
// server the listing names being asked in turn (the locator's server field
// is emptied first). explicit_server (1 or 0) tells the server whether the
// caller named it. A found answer fills the locator's path, directory and
// drive; the server and driver fields receive the address and spec after
// any answer but not found, and after every answer when explicit_server is
// 1. The connection is kept cached after a found answer.
zq::LocateAnswer zqfgask(ZQSESS* s, const char* name, int32_t explicit_server, const char* server,
                         const char* spec, ZQBLOC* locator) noexcept;

// The entries of the server list, in order: each(address, driver spec,
// context) for every entry, until an answer is not 0. 0 when every entry
// was given or there is no list; the answer that stopped the walk; -1 with
// error 13 for an entry that does not fit a locator's fields.
using ServerEntryFn = int32_t (*)(ZQSESS* s, const char* address, const char* spec, void* context);
int32_t zqfgsvl(ZQSESS* s, ServerEntryFn each, void* context) noexcept;

#endif  // ZQ_CATALOG_LOCATOR_H
