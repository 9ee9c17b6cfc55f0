// remote_layer.cc: the built-in filter "rl" (read log), a source that reads
// the build log of a collection, on this machine or on the server that
// holds it: its info routine zqfrlin and its open routine zqfrlop, row "rl"
// of the built-in table (filter_chain.cc).
//
// Element text: "rl", one separator ("/" or "!"), then the collection's
// locator text, a name optionally followed by "@" and a server address. The
// form server "/" name (split at the first "/") stands for name "@" server.
// The name runs to the end of the element (a ":" or the end of the filter text).
//
// A chain opened under ZQFINTNOSRV (filter_chain.h), as one built from a
// stored filter list is, may not reach a server: an "rl" naming one, or a
// name that resolves to one, is refused with 8 before anything connects, so
// that a stored list cannot send the session's login to a server of its
// choosing.
#include <cstring>

#include "bpi/documents/filter_chain.h"
#include "bpi/net/connections.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::kReleaseCache;
using zq::fail;

constexpr int32_t kLogBuffer = 512;
constexpr int32_t kRemoteLogWords = 2;
constexpr int32_t kPacketRest = 2;    // a remote log's buffer: the packet size less this
constexpr std::size_t kNameRoom = 261;

// The locator text of an element, "name@server" for the form
// "server/name"; false when there is none or it does not fit.
bool locator_text(const char* element, char (&text)[kNameRoom]) {
  if (element == nullptr || std::strlen(element) < 3 || (element[2] != '/' && element[2] != '!')) return false;
  const char* name = element + 3;
  const std::size_t length = std::strcspn(name, ":");
  if (length == 0 || length >= kNameRoom) return false;
  const char* slash = static_cast<const char*>(std::memchr(name, '/', length));
  if (slash == nullptr) {
    std::memcpy(text, name, length);
    text[length] = '\0';
    return true;
  }
  const std::size_t server = static_cast<std::size_t>(slash - name);
  const std::size_t rest = length - server - 1;
  if (server == 0 || rest == 0) return false;
  std::memcpy(text, slash + 1, rest);
  text[rest] = '@';
  std::memcpy(text + rest + 1, name, server);
  text[length] = '\0';
  return true;
}

bool names_server(const char* text) { return std::strchr(text, '@') != nullptr; }

// The element's collection resolved into loc: 0, or -1 with the error set.
// A chain that may not reach a server refuses one (8) before the lookup,
// which itself may ask servers, and after it.
int32_t resolve(ZQSESS* s, const char* element, bool no_server, ZQBLOC* loc, int32_t who) {
  char text[kNameRoom];
  if (!locator_text(element, text)) return fail(s, ZQEARG, who);
  if (no_server && names_server(text)) return fail(s, ZQEARG, who);
  if (zqfgsh(s, text, loc) != 0) return -1;
  if (no_server && loc->server[0] != '\0') return fail(s, ZQEARG, who);
  return 0;
}

}  // namespace

ZQAPI int32_t zqfrlin(ZQSESS* s, const char* /*file_name*/, const char* element, ZQFINFO* info) noexcept {
  constexpr int32_t who = zq::WHO_ZQFRLIN;
  if (s == nullptr) return -200;
  if (info == nullptr) return fail(s, ZQEARG, who);
  info->flags = ZQFISRC | ZQFIOWNP;
  info->buffer_size = kLogBuffer;
  info->position_words = 1;
  info->private_size = 0;
  ZQBLOC loc{};
  if (resolve(s, element, (info->unused & zq::ZQFINTNOSRV) != 0, &loc, who) != 0) return 1;
  if (loc.server[0] == '\0') return 0;
  ZQNFB* channel = zqnconn(s, loc.server, loc.driver);
  if (channel == nullptr) return 1;
  info->buffer_size = zqnpacksz(s, channel) - kPacketRest;
  info->position_words = kRemoteLogWords;
  (void)zqnucon(s, channel, kReleaseCache);
  return 0;
}

ZQAPI int32_t zqfrlop(const char* /*file_name*/, const char* element, ZQSTREAM* layer, int32_t /*reserved*/) noexcept {
  constexpr int32_t who = zq::WHO_ZQFRLOP;
  if (layer == nullptr || layer->session == nullptr) return -200;
  ZQSESS* s = layer->session;
  // The info pass refused a server for a chain that may not reach one.
  ZQBLOC loc{};
  if (resolve(s, element, false, &loc, who) != 0) return -1;
  return zqblop(s, &loc, layer) != nullptr ? 0 : -1;
}
