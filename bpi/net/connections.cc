// connections.cc: the session's connection table.
//
// Every remote branch of the engine asks this table for a logged-in
// connection to a server through a network driver, and gives it back when
// done; a connection stays open and cached after its last user released it.
// The session start makes the table and the session end closes every channel
// still in it, each through its driver's close slot.
//
// Login (one exchange per new connection, on a 256-byte temporary buffer;
// the formats are those of the login row of the request catalogue, chosen by
// the version offered):
//   client  "22isss"  249, version 67 (13 on the retry), packet size, user,
//                     password (both scrambled), HOST (at most 79 characters)
//   client  "2"       4; first attempt only
//   server  "2"       status; 1: "e" error record (65/49 on version 67: retry
//                     once with 13), else "i" packet size, then on the first
//                     attempt "2" the server's version
// The credentials are kept scrambled with the byte of the setting
// ZQNSCRAMBLE (two hexadecimal digits, FF when unset) and never unscrambled
// here; nothing traces the login packet.
//
// A broken channel (ZQNFBROKEN) is never handed out again and is closed when
// its last user releases it; so is one whose loaded packet holds bytes that
// no reader took (the peer sent more than its reply), or whose buffer holds
// a request its writer never finished (a later request would go out as the
// rest of it). An idle channel that shows input or end of file before reuse
// is replaced by a new connection.
// An address or driver spec too long for its entry is refused: cut to fit,
// it would never match its own entry again.
#include "bpi/net/connections.h"

#include <cstring>
#include <optional>

#include "bpi/net/marshalling.h"
#include "bpi/net/requests.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::broken;
using zq::fail;

constexpr int32_t kNoSession = -200;
constexpr uint16_t kProtocolVersion = 67;   // ZQNPROTO
constexpr uint16_t kOldProtocolVersion = 13;
constexpr uint16_t kLoginTrailer = 4;       // the second login message, sent as it stands
constexpr uint16_t kStatusError = 1;
constexpr int32_t kLoginBufferSize = 256;
constexpr int32_t kSmallestPacket = 16;
constexpr int32_t kLargestPacket = 32767;
constexpr int32_t kSubUnknownChannel = 8;
constexpr int32_t kSubTableFull = 16;
constexpr int32_t kSubNoMemory = 14;
constexpr int32_t kSubBadPacketSize = 39;
constexpr int32_t kSubRefused = 49;
constexpr int32_t kSubServerRefused = 62;
constexpr int32_t kSubNoChannel = 67;
constexpr std::size_t kHostRoom = 80;       // 79 characters and the NUL
constexpr std::size_t kUserRoom = sizeof(ZQSESS::remote_user);
constexpr std::size_t kPasswordRoom = sizeof(ZQSESS::remote_password);
constexpr unsigned char kDefaultScramble = 0xFF;

// Out of step with its peer: broken, input of the last reply left unread, or
// a request left unfinished.
bool out_of_step(const ZQNFB* channel) {
  return broken(channel) || zq::unread_input(channel) || zq::open_message(channel);
}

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

void wipe(void* bytes, std::size_t size) { explicit_bzero(bytes, size); }

void empty_entry(ZQNCENT& entry) {
  entry.channel = nullptr;
  entry.references = 0;
  entry.store_flag = 0;
  entry.address[0] = '\0';
  entry.driver_spec[0] = '\0';
}

void copy_cut(char* to, const char* from, std::size_t room) {
  std::size_t length = std::strlen(from);
  if (length >= room) length = room - 1;
  std::memcpy(to, from, length);
  to[length] = '\0';
}

// The scrambling byte of the setting ZQNSCRAMBLE; -1 when the setting is not
// two hexadecimal digits.
int32_t scramble_value(ZQSESS* s) {
  const char* text = zqugenv(s, "ZQNSCRAMBLE");
  if (text == nullptr || text[0] == '\0') return kDefaultScramble;
  int32_t value = 0;
  for (int i = 0; i < 2; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((zqnccls[c + 1] & (ZQCCHEX | ZQCCDIGIT)) == 0) return -1;
    value = value * 16 + ((zqnccls[c + 1] & ZQCCDIGIT) != 0 ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return text[2] == '\0' ? value : -1;
}

// Runs the login exchange on a freshly opened channel. 0, 1 when the server
// refused version 67 with (65, 49) and a retry is due, or -1.
int32_t log_in(ZQSESS* s, ZQNFB* channel, uint16_t version, uint32_t no_cache, unsigned char* login_buffer) {
  const int packet_size = channel->packet_size;  // as the driver set it
  if (zqnfbbuf(s, channel, login_buffer, kLoginBufferSize, 0, no_cache) != 0) return -1;
  const char* host_value = zqugenv(s, "HOST");
  char host[kHostRoom];
  copy_cut(host, host_value != nullptr ? host_value : "", sizeof host);
  const uint16_t opcode = zq::kRequestLogin;
  const bool first = version == kProtocolVersion;
  const zq::RequestForm login = *zq::request_form(opcode, version);  // every version logs in
  if (zqnprntf(s, channel, login.request[0], &opcode, &version, &packet_size, s->remote_user,
               s->remote_password, host) != 0)
    return -1;
  if (login.request[1] != nullptr) {
    const uint16_t trailer = kLoginTrailer;
    if (zqnprntf(s, channel, login.request[1], &trailer) != 0) return -1;
  }
  uint16_t status = 0;
  if (zqnscanf(s, channel, login.reply[0], &status) != 0) return -1;
  if (status == kStatusError) {
    if (zqnrderr(s, channel) != 0) return -1;
    if (s->error.zqerrno == ZQENET) {
      if (first && s->error.zqerrsub == kSubRefused) return 1;
      if (s->error.zqerrsub == kSubServerRefused) s->error.zqerrsub = kSubRefused;
    }
    return -1;
  }
  int size = 0;
  uint16_t server_version = kOldProtocolVersion;
  if (zqnscanf(s, channel, login.reply[1], &size) != 0) return -1;
  if (login.reply[2] != nullptr && zqnscanf(s, channel, login.reply[2], &server_version) != 0) return -1;
  if (size < kSmallestPacket || size > kLargestPacket) return fail(s, ZQENET, zq::WHO_ZQNCONN, kSubBadPacketSize);
  void* buffer = zq::platform::allocate(static_cast<std::size_t>(size));
  if (buffer == nullptr) return fail(s, ZQENET, zq::WHO_ZQNCONN, kSubNoMemory);
  return zqnfbbuf(s, channel, buffer, size, server_version, no_cache | ZQNFOWNBUF);
}

// Closes a channel whose connect failed, keeping the cause's error triple.
void abandon(ZQSESS* s, ZQNFB* channel) {
  const ZQERR cause = s->error;
  (void)close_channel(channel);
  s->error = cause;
}

// Really closes an entry's connection: the store release when due, the
// owned buffer, the close slot. 0, or -1 when something failed.
int32_t close_entry(ZQSESS* s, ZQNCENT& entry) {
  int32_t result = 0;
  ZQNFB* channel = entry.channel;
  const uint16_t opcode = zq::kRequestStoreRelease;
  const std::optional<zq::RequestForm> release =
      entry.store_flag != 0 ? zq::request_form(opcode, channel->peer_version) : std::nullopt;
  if (release && !broken(channel)) {
    uint16_t status = 0;
    if (zqnprntf(s, channel, release->request[0], &opcode) != 0 ||
        zqnscanf(s, channel, release->reply[0], &status) != 0) {
      result = -1;
    } else if (status == kStatusError) {
      (void)zqnrderr(s, channel);
      result = -1;
    }
  }
  if (close_channel(channel) != 0) result = -1;
  empty_entry(entry);
  return result;
}

}  // namespace

extern "C" {

// The network layer is present.
ZQAPI int32_t zqnlunk(void) noexcept { return 1; }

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
  wipe(s->remote_user, sizeof s->remote_user);
  wipe(s->remote_password, sizeof s->remote_password);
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

// 0 with the index of the open entry for (address, spec); else -1 with the
// first free entry, else the first idle one, else -1. Broken channels never
// match.
ZQAPI int32_t zqnctfnd(ZQSESS* s, const char* address, const char* spec, int32_t* index) noexcept {
  if (s == nullptr) return kNoSession;
  if (address == nullptr) address = "";
  if (spec == nullptr) spec = "";
  int32_t free_entry = -1;
  int32_t idle_entry = -1;
  for (int32_t i = 0; s->connections != nullptr && i < s->connection_table_size; ++i) {
    const ZQNCENT& entry = s->connections[i];
    if (entry.channel == nullptr) {
      if (free_entry < 0) free_entry = i;
      continue;
    }
    if (!broken(entry.channel) && std::strcmp(entry.driver_spec, spec) == 0 &&
        std::strcmp(entry.address, address) == 0) {
      if (index != nullptr) *index = i;
      return 0;
    }
    if (entry.references == 0 && idle_entry < 0) idle_entry = i;
  }
  if (index != nullptr) *index = free_entry >= 0 ? free_entry : idle_entry;
  return -1;
}

// The entry index of a channel, and optionally its address and spec.
ZQAPI int32_t zqnctchn(ZQSESS* s, ZQNFB* channel, char** address, char** spec) noexcept {
  if (s == nullptr) return kNoSession;
  for (int32_t i = 0; channel != nullptr && s->connections != nullptr && i < s->connection_table_size; ++i) {
    ZQNCENT& entry = s->connections[i];
    if (entry.channel != channel) continue;
    if (address != nullptr) *address = entry.address;
    if (spec != nullptr) *spec = entry.driver_spec;
    return i;
  }
  return fail(s, ZQENET, zq::WHO_ZQNCTCHN, kSubUnknownChannel);
}

// Attaches a packet buffer to a channel; with ZQNFOWNBUF in flags the
// channel owns it and the marshaller takes it per call.
ZQAPI int32_t zqnfbbuf(ZQSESS* s, ZQNFB* channel, void* buffer, int32_t size, uint16_t peer_version,
                       uint32_t flags) noexcept {
  if (s == nullptr) return kNoSession;
  if (channel == nullptr) return fail(s, ZQENET, zq::WHO_ZQNFBBUF, kSubNoChannel);
  channel->count = 0;
  channel->end = -1;
  channel->packet_size = size;
  channel->peer_version = peer_version;
  channel->flags |= flags & ~static_cast<uint32_t>(ZQNFOWNBUF);
  if ((flags & ZQNFOWNBUF) != 0) {
    channel->owned_buffer = buffer;
    channel->buffer = nullptr;
    channel->flags |= ZQNFOWNBUF;
  } else {
    channel->buffer = buffer;
    channel->owned_buffer = nullptr;
    channel->flags &= ~static_cast<uint32_t>(ZQNFOWNBUF);
  }
  return 0;
}

// A logged-in connection to address through the driver of spec ("!" first:
// not cached), shared with earlier users of the same pair.
ZQAPI ZQNFB* zqnconn(ZQSESS* s, const char* address, const char* spec) noexcept {
  if (s == nullptr) return nullptr;
  if (address == nullptr) address = "";
  if (spec == nullptr) spec = "";
  uint32_t no_cache = 0;
  if (spec[0] == '!') {
    no_cache = ZQNFNOCACHE;
    ++spec;
  }
  if (std::strlen(address) >= sizeof ZQNCENT::address || std::strlen(spec) >= sizeof ZQNCENT::driver_spec) {
    (void)fail(s, ZQETOOBIG, zq::WHO_ZQNCONN);
    return nullptr;
  }
  int32_t index = -1;
  if (zqnctfnd(s, address, spec, &index) == 0) {
    ZQNCENT& entry = s->connections[index];
    if (entry.references > 0) {
      ++entry.references;
      return entry.channel;
    }
    // An idle connection with input or end of file waiting is stale.
    if (!out_of_step(entry.channel) && zqnpoll(entry.channel) == 0) {
      entry.references = 1;
      return entry.channel;
    }
  }
  if (index < 0) {
    (void)fail(s, ZQENET, zq::WHO_ZQNCONN, kSubTableFull);
    return nullptr;
  }
  ZQNCENT& entry = s->connections[index];
  if (entry.channel != nullptr) {
    const int32_t closed = close_channel(entry.channel);
    empty_entry(entry);
    if (closed != 0) return nullptr;
  }
  unsigned char login_buffer[kLoginBufferSize];
  uint16_t version = kProtocolVersion;
  for (;;) {
    ZQNFB* channel = zqnopen(s, address, spec);
    if (channel == nullptr) return nullptr;
    const int32_t logged_in = log_in(s, channel, version, no_cache, login_buffer);
    if (logged_in == 0) {
      entry.channel = channel;
      entry.references = 1;
      entry.store_flag = 0;
      copy_cut(entry.address, address, sizeof entry.address);
      copy_cut(entry.driver_spec, spec, sizeof entry.driver_spec);
      return channel;
    }
    if (channel->buffer == login_buffer) channel->buffer = nullptr;
    abandon(s, channel);
    if (logged_in != 1) return nullptr;
    version = kOldProtocolVersion;
  }
}

// Gives a connection back; mode 0 closes a no-cache one, -1 never closes,
// any other mode closes once unused. A broken channel is closed once
// unused whatever the mode.
ZQAPI int32_t zqnucon(ZQSESS* s, ZQNFB* channel, int32_t mode) noexcept {
  if (s == nullptr) return kNoSession;
  if (channel == nullptr) return fail(s, ZQEARG, zq::WHO_ZQNUCON);
  int32_t index = -1;
  for (int32_t i = 0; s->connections != nullptr && i < s->connection_table_size; ++i) {
    if (s->connections[i].channel == channel) {
      index = i;
      break;
    }
  }
  if (index < 0) return fail(s, ZQENET, zq::WHO_ZQNUCON, kSubUnknownChannel);
  ZQNCENT& entry = s->connections[index];
  if (entry.references > 0) --entry.references;
  if (entry.references > 0) return 0;
  if (out_of_step(channel)) zq::give_up(channel);
  if (!broken(channel)) {
    if (mode == -1) return 0;
    if (mode == 0 && (channel->flags & ZQNFNOCACHE) == 0) return 0;
  }
  return close_entry(s, entry);
}

// Closes every idle no-cache connection: 0, or minus the failed closes.
ZQAPI int32_t zqncdrop(ZQSESS* s) noexcept {
  if (s == nullptr) return kNoSession;
  int32_t failed = 0;
  for (int32_t i = 0; s->connections != nullptr && i < s->connection_table_size; ++i) {
    ZQNCENT& entry = s->connections[i];
    if (entry.channel == nullptr || entry.references != 0 || (entry.channel->flags & ZQNFNOCACHE) == 0) continue;
    if (close_channel(entry.channel) != 0) ++failed;
    empty_entry(entry);
  }
  return -failed;
}

// Sets the user name and password later logins send, scrambled.
ZQAPI int32_t zqunsi(ZQSESS* s, const char* user, const char* password) noexcept {
  if (s == nullptr) return kNoSession;
  if (user == nullptr) user = "";
  if (password == nullptr) password = "";
  const std::size_t user_length = std::strlen(user);
  const std::size_t password_length = std::strlen(password);
  if (user_length >= kUserRoom || password_length >= kPasswordRoom) return fail(s, ZQETOOBIG, zq::WHO_ZQUNSI);
  const int32_t value = scramble_value(s);
  if (value < 0) return fail(s, ZQEARG, zq::WHO_ZQUNSI);
  const char key = static_cast<char>(value);
  if (std::memchr(user, key, user_length) != nullptr || std::memchr(password, key, password_length) != nullptr)
    return fail(s, ZQEARG, zq::WHO_ZQUNSI);
  wipe(s->remote_user, sizeof s->remote_user);
  wipe(s->remote_password, sizeof s->remote_password);
  for (std::size_t i = 0; i < user_length; ++i) s->remote_user[i] = static_cast<char>(user[i] ^ key);
  for (std::size_t i = 0; i < password_length; ++i) s->remote_password[i] = static_cast<char>(password[i] ^ key);
  return 0;
}

}  // extern "C"
