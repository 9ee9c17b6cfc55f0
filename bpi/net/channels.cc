// channels.cc: network drivers and their channels.
//
// A network driver is a plug-in of kind KINF. The engine finds it by the
// leading letters of a driver spec (zqnfsrch, zqn1stnf), asks it for a
// channel (zqnopen on the client side, zqnserve on the server side) and then
// moves bytes only through the channel's slots (zqnread, zqnwrite, zqnclose).
// Drivers call back into the engine to create and free their channel blocks
// (zqngnfb, zqnfnfb).
//
// Stacking: a spec "upper:lower" makes zqngnfb open the lower channel first,
// through the driver its own spec names; the upper channel starts with the
// lower one's packet size, and freeing the upper block closes the lower one.
//
// Block layout: the ZQNFB header, the driver's private bytes, three spare
// bytes.
#include <cstddef>
#include <cstring>

#include "bpi/platform/memory.h"
#include "bpi/runtime/plugins.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;

constexpr int32_t kNoSession = -200;
constexpr int32_t kSubBadArgument = 8;  // sub-code of ZQENET: missing spec or slot
constexpr int32_t kSubNoDriver = 11;    // sub-code of ZQENET: no KINF entry for the driver spec
constexpr int32_t kSubNoMemory = 14;    // sub-code of ZQENET: the channel block
constexpr std::size_t kSpareBytes = 3;
constexpr std::size_t kSpecRoom = 260;      // a driver spec and the NUL, lowered
constexpr std::size_t kHandOverRoom = 64;   // what zqnserve's caller provides at least
constexpr uint16_t kUnknownVersion = 0xFFFF;

// Copies spec into to (room bytes) with its leading letters lower-cased.
// false when it does not fit.
bool lowered_copy(const char* spec, char* to, std::size_t room) {
  const std::size_t length = std::strlen(spec);
  if (length >= room) return false;
  std::memcpy(to, spec, length + 1);
  for (char* c = to; *c != '\0'; ++c) {
    const unsigned char cls = zqnccls[static_cast<unsigned char>(*c) + 1];
    if ((cls & (ZQCCUPPER | ZQCCLOWER)) == 0) break;
    if ((cls & ZQCCUPPER) != 0) *c = static_cast<char>(*c - 'A' + 'a');
  }
  return true;
}

void fill_descriptor(ZQNDRV* driver, const char* name, std::size_t name_length, void* const* addresses) {
  std::memset(driver, 0, sizeof *driver);
  if (name_length >= sizeof driver->name) name_length = sizeof driver->name - 1;
  std::memcpy(driver->name, name, name_length);
  driver->ndropen = reinterpret_cast<ZQNDROPEN>(addresses[0]);
  driver->ndrserve = reinterpret_cast<ZQNDRSERVE>(addresses[1]);
  driver->ndrfind = reinterpret_cast<ZQNDRFIND>(addresses[2]);
  driver->ndrlist = reinterpret_cast<ZQNDRLIST>(addresses[3]);
}

// The driver of a spec for zqnopen and zqnserve, and the lowered copy of the
// spec (kSpecRoom bytes) that the driver gets: 0, or -1 with the error set
// under who (no such driver: error 65, sub-code 11).
int32_t driver_for(ZQSESS* s, const char* spec, char* lowered, ZQNDRV* driver, int32_t who) {
  if (spec == nullptr || spec[0] == '\0') return fail(s, ZQEARG, who);
  if (!lowered_copy(spec, lowered, kSpecRoom)) return fail(s, ZQETOOBIG, who);
  const int32_t found = zqnfsrch(s, lowered, driver);
  if (found == 1) return fail(s, ZQENET, who, kSubNoDriver);
  return found == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

// Creates a channel block for a driver; see bpi/zq.h for the flags.
ZQAPI ZQNFB* zqngnfb(ZQSESS* s, const char* host, const char* spec, ZQNFBREAD chread, ZQNFBWRITE chwrite,
                     ZQNFBCLOSE chclose, int32_t private_size, int32_t flags) noexcept {
  if (s == nullptr) return nullptr;
  if (spec == nullptr || chread == nullptr || chwrite == nullptr || chclose == nullptr || private_size < 0) {
    (void)fail(s, ZQENET, zq::WHO_ZQNGNFB, kSubBadArgument);
    return nullptr;
  }
  ZQNFB* lower = nullptr;
  const char* colon = std::strchr(spec, ':');
  if (colon != nullptr && colon[1] != '\0') {
    if ((flags & ZQNGCLIENT) != 0) {
      lower = zqnopen(s, host, colon + 1);
      if (lower == nullptr) return nullptr;
    } else if ((flags & ZQNGSERVER) != 0) {
      char lower_spec[kSpecRoom];
      const std::size_t length = std::strlen(colon + 1);
      if (length >= sizeof lower_spec) {
        (void)fail(s, ZQETOOBIG, zq::WHO_ZQNGNFB);
        return nullptr;
      }
      std::memcpy(lower_spec, colon + 1, length + 1);
      lower = zqnserve(s, lower_spec);
      if (lower == nullptr) return nullptr;
    }
  }
  const std::size_t size = sizeof(ZQNFB) + static_cast<std::size_t>(private_size) + kSpareBytes;
  auto* channel = static_cast<ZQNFB*>(zq::platform::allocate_zeroed(size));
  if (channel == nullptr) {
    if (lower != nullptr) (void)zqnclose(s, lower);
    (void)fail(s, ZQENET, zq::WHO_ZQNGNFB, kSubNoMemory);
    return nullptr;
  }
  channel->chclose = chclose;
  channel->chread = chread;
  channel->chwrite = chwrite;
  channel->packet_size = lower != nullptr ? lower->packet_size : 0;
  channel->end = -1;
  channel->lower = lower;
  channel->session = s;
  return channel;
}

// Frees a channel block, closing the channel it is stacked on first: 0, or
// the result of that close.
ZQAPI int32_t zqnfnfb(ZQNFB* channel) noexcept {
  if (channel == nullptr) return 0;
  int32_t result = 0;
  if (channel->lower != nullptr) result = zqnclose(channel->session, channel->lower);
  zq::platform::release(channel);
  return result;
}

// Finds the driver of a spec: 0 found, 1 none, -1 failure. The lookup and
// the descriptor's name use a copy with the leading letters lower-cased.
ZQAPI int32_t zqnfsrch(ZQSESS* s, const char* spec, ZQNDRV* driver) noexcept {
  if (s == nullptr) return kNoSession;
  if (spec == nullptr || driver == nullptr) return fail(s, ZQEARG, zq::WHO_ZQNFSRCH);
  char lowered[kSpecRoom];
  if (!lowered_copy(spec, lowered, sizeof lowered)) return fail(s, ZQETOOBIG, zq::WHO_ZQNFSRCH);
  void* addresses[zq::kPluginSlotCount] = {};
  const int32_t found = zqfff2a(s, lowered, ZQPLGKINF, addresses);
  if (found == 2) return 1;
  if (found == 1) return fail(s, ZQENOPLG, zq::WHO_ZQNFSRCH);
  if (found != 0) return -1;
  if (addresses[0] == nullptr) return fail(s, ZQENOPLG, zq::WHO_ZQNFSRCH);
  fill_descriptor(driver, lowered, std::strlen(lowered), addresses);
  return 0;
}

// The first KINF entry of the plug-in table, its name cut at the first "*":
// 0 found, 1 none, -1 failure.
ZQAPI int32_t zqn1stnf(ZQSESS* s, ZQNDRV* driver) noexcept {
  if (s == nullptr) return kNoSession;
  if (driver == nullptr) return fail(s, ZQEARG, zq::WHO_ZQNFSRCH);
  ZQPLGENT* table = nullptr;
  if (zqfftab(s, &table) != 0) return -1;
  for (int32_t i = 0; i < s->plugin_entry_count; ++i) {
    ZQPLGENT& entry = table[i];
    if (entry.kind != ZQPLGKINF) continue;
    if ((entry.flags & zq::kEntryResolved) == 0) {
      void* library = nullptr;
      if (zqffmod(s, entry.library, &library) != 0 ||
          zq::resolve_entry_points(s, entry, library, zq::kPluginSlotCount) != 0)
        return -1;
    }
    void* addresses[zq::kPluginSlotCount];
    for (int32_t slot = 0; slot < zq::kPluginSlotCount; ++slot) addresses[slot] = entry.entry_points[slot].address;
    const char* star = std::strchr(entry.name, '*');
    fill_descriptor(driver, entry.name, star != nullptr ? static_cast<std::size_t>(star - entry.name)
                                                        : std::strlen(entry.name), addresses);
    return 0;
  }
  return 1;
}

// Opens a client channel to host through the driver the driver spec names.
ZQAPI ZQNFB* zqnopen(ZQSESS* s, const char* host, const char* spec) noexcept {
  if (s == nullptr) return nullptr;
  char lowered[kSpecRoom];
  ZQNDRV driver;
  if (driver_for(s, spec, lowered, &driver, zq::WHO_ZQNOPEN) != 0) return nullptr;
  return driver.ndropen(s, host, lowered);
}

// Accepts a server channel through the driver the driver spec names. The driver
// works on a lowered copy; whatever it leaves there (a hand-over text) is
// copied back into spec, which holds at least 64 bytes.
ZQAPI ZQNFB* zqnserve(ZQSESS* s, char* spec) noexcept {
  if (s == nullptr) return nullptr;
  char lowered[kSpecRoom];
  ZQNDRV driver;
  if (driver_for(s, spec, lowered, &driver, zq::WHO_ZQNSERVE) != 0) return nullptr;
  if (driver.ndrserve == nullptr) {
    (void)fail(s, ZQENOPLG, zq::WHO_ZQNSERVE);
    return nullptr;
  }
  ZQNFB* channel = driver.ndrserve(s, lowered);
  if (channel != nullptr) {
    lowered[kHandOverRoom - 1] = '\0';
    std::memcpy(spec, lowered, std::strlen(lowered) + 1);
  }
  return channel;
}

ZQAPI int32_t zqnread(ZQSESS* s, ZQNFB* channel, void* buffer, int32_t length) noexcept {
  if (s == nullptr) return kNoSession;
  if (channel == nullptr) return fail(s, ZQEHANDLE, zq::WHO_ZQNREAD);
  return channel->chread(channel, buffer, length);
}

ZQAPI int32_t zqnwrite(ZQSESS* s, ZQNFB* channel, const void* data, int32_t length) noexcept {
  if (s == nullptr) return kNoSession;
  if (channel == nullptr) return fail(s, ZQEHANDLE, zq::WHO_ZQNWRITE);
  return channel->chwrite(channel, data, length);
}

ZQAPI int32_t zqnclose(ZQSESS* s, ZQNFB* channel) noexcept {
  if (s == nullptr) return kNoSession;
  if (channel == nullptr) return fail(s, ZQEHANDLE, zq::WHO_ZQNCLOSE);
  return channel->chclose(channel);
}

ZQAPI int32_t zqnpacksz(ZQSESS* s, ZQNFB* channel) noexcept {
  if (s == nullptr) return kNoSession;
  if (channel == nullptr) return fail(s, ZQEHANDLE, zq::WHO_ZQNPACKSZ);
  return channel->packet_size;
}

// The peer's protocol version; 65535 (the newest) for a missing channel,
// with the error set all the same.
ZQAPI uint16_t zqnver(ZQSESS* s, ZQNFB* channel) noexcept {
  if (channel == nullptr) {
    if (s != nullptr) (void)fail(s, ZQEHANDLE, zq::WHO_ZQNVER);
    return kUnknownVersion;
  }
  return channel->peer_version;
}

}  // extern "C"
