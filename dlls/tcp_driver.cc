// tcp_driver.cc: the TCP/IP network driver ZQTCP01N (kind KINF).
//
// zqntcpop opens a client channel to a server; zqntcpsv accepts one
// connection on a listener made once per process and rewrites the driver
// spec buffer into "tcp=N", the form in which another process takes the
// connection over. The channel's private bytes hold the socket.
//
// Driver spec (its leading letters already lower-cased by the engine):
//   "tcp"       the port of the service "zelquor" over tcp from the service
//               table; when the table has no such entry the open fails
//               (sub-code 2): name the port in the connection string ("tcp2000") instead
//   "tcpN"      port N, 1 to 65535 (0 only for a listener: any free port)
//   "tcp=N"     take over descriptor N of this process, which must be an open,
//               connected IPv4 stream socket that no channel of the driver owns
//   "spx..."    parsed as socket/node/network in hexadecimal, then refused
//               with sub-code 62: this system has no IPX
// A ":" anywhere is refused with sub-code 16: this driver never stacks.
//
// Every error is ZQENET with a sub-code and who 256. Sockets need no start or
// release on this system, so those steps of the protocol cannot fail.
//
// The listener: made by the first accept that needs it, closed by the first
// channel read in the process (a process that reads serves one session; the
// next accept makes a new listener). Unguarded: one thread at a time.
//
// Closing a channel closes the descriptor and never shuts the connection
// down, so a parent that handed a connection to a child does not cut it.
//
// The driver keeps the set of descriptors its open channels own, process
// wide (a forked child starts with an empty one) and under a lock: taking
// over one of them would give two channels one descriptor, and the second
// close would close whatever file the process had opened under the number
// in between.
#include <errno.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "bpi/zq.h"
#include "dlls/sockets.h"

namespace {

using zqtcp::zq_sockets;

constexpr int32_t kWho = 256;
constexpr int32_t kSubSystem = 2;       // a socket step, unknown service, foreign socket
constexpr int32_t kSubReceive = 6;
constexpr int32_t kSubSend = 7;
constexpr int32_t kSubArgument = 8;
constexpr int32_t kSubNoHost = 10;
constexpr int32_t kSubStacked = 16;
constexpr int32_t kSubClosed = 22;
constexpr int32_t kSubInterrupted = 37;
constexpr int32_t kSubRefused = 38;
constexpr int32_t kSubNoProtocol = 62;  // SPX: no IPX on this system
constexpr int32_t kPacketSize = 1024;
constexpr int kMaxPort = 65535;

int g_listener = -1;

std::mutex g_owned_lock;
std::vector<int> g_owned;  // descriptors of the open channels
int g_owner = -1;          // the process they belong to

// The set of this process: a forked child starts with none of its own, so
// that it can take over what its parent's channels hold.
std::vector<int>& owned() {
  const int self = zq_sockets().process_id();
  if (self != g_owner) {
    g_owned.clear();
    g_owner = self;
  }
  return g_owned;
}

// Records fd as a channel's; false when a take-over names a descriptor that
// a channel owns already, or when there is no memory to record it.
bool claim(int fd, bool take_over) {
  const std::lock_guard<std::mutex> hold(g_owned_lock);
  std::vector<int>& set = owned();
  if (take_over && std::find(set.begin(), set.end(), fd) != set.end()) return false;
  try {
    set.push_back(fd);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void disclaim(int fd) {
  const std::lock_guard<std::mutex> hold(g_owned_lock);
  std::vector<int>& set = owned();
  const auto at = std::find(set.begin(), set.end(), fd);
  if (at != set.end()) set.erase(at);
}

// Closes the descriptor of a channel, which no longer owns it.
int close_owned(int fd) {
  disclaim(fd);
  return zq_sockets().close(fd);
}

struct Spec {
  bool take_over = false;
  long socket = 0;
  int port = 0;
};

ZQNFB* fail_none(ZQSESS* s, int32_t sub) {
  (void)zqesall(s, ZQENET, sub, kWho);
  return nullptr;
}

int32_t fail(ZQSESS* s, int32_t sub) {
  (void)zqesall(s, ZQENET, sub, kWho);
  return -1;
}

int socket_of(const ZQNFB* channel) {
  int fd;
  std::memcpy(&fd, channel->private_bytes, sizeof fd);
  return fd;
}

// Parses decimal digits to the end of text; false when there are none where
// required, a non-digit, or a value above limit.
bool parse_decimal(const char* text, bool allow_empty, long limit, long* value) {
  if (*text == '\0') {
    *value = 0;
    return allow_empty;
  }
  long result = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    result = result * 10 + (*text - '0');
    if (result > limit) return false;
  }
  *value = result;
  return true;
}

// An SPX address as the connection string gives it: socket/node/network, each part in
// hexadecimal, pairs of digits becoming bytes; a character that is not a
// hexadecimal digit ends a part. Missing parts stay zero (socket 4444 when
// the text is empty).
struct SpxAddress {
  unsigned char socket[2] = {0x44, 0x44};
  unsigned char node[6] = {};
  unsigned char network[4] = {};
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills bytes from the hex digits at text; returns where the part ends.
const char* parse_hex_part(const char* text, unsigned char* bytes, int size) {
  std::memset(bytes, 0, static_cast<std::size_t>(size));
  for (int digit = 0; digit < 2 * size && hex_value(*text) >= 0; ++digit, ++text) {
    bytes[digit / 2] = static_cast<unsigned char>(bytes[digit / 2] | hex_value(*text) << (digit % 2 == 0 ? 4 : 0));
  }
  while (*text != '\0' && *text != '/') ++text;
  return text;
}

SpxAddress parse_spx_address(const char* text) {
  SpxAddress address;
  if (*text == '\0') return address;
  text = parse_hex_part(text, address.socket, 2);
  if (*text == '/') text = parse_hex_part(text + 1, address.node, 6);
  if (*text == '/') (void)parse_hex_part(text + 1, address.network, 4);
  return address;
}

// 0 and the connection string, or -1 with the error set. listener: port 0 is allowed.
int32_t parse_spec(ZQSESS* s, const char* text, bool listener, Spec* spec) {
  if (text == nullptr) return fail(s, kSubArgument);
  if (std::strchr(text, ':') != nullptr) return fail(s, kSubStacked);
  const bool spx = std::strncmp(text, "spx", 3) == 0;
  while (*text >= 'a' && *text <= 'z') ++text;
  if (*text == '=') {
    if (!parse_decimal(text + 1, true, 0x7fffffffL, &spec->socket)) return fail(s, kSubSystem);
    spec->take_over = true;
    return spx ? fail(s, kSubNoProtocol) : 0;
  }
  if (spx) {
    // Parsed for its form only: this system has no IPX to carry it.
    (void)parse_spx_address(text);
    return fail(s, kSubNoProtocol);
  }
  if (*text == '\0') {
    const int port = zq_sockets().service_port("zelquor");
    if (port <= 0) return fail(s, kSubSystem);
    spec->port = port;
    return 0;
  }
  long port = 0;
  if (!parse_decimal(text, false, kMaxPort, &port) || (port == 0 && !listener)) return fail(s, kSubSystem);
  spec->port = static_cast<int>(port);
  return 0;
}

int32_t chclose(ZQNFB* channel) {
  if (channel == nullptr) return -1;
  ZQSESS* s = channel->session;
  const int fd = socket_of(channel);
  const int32_t freed = zqnfnfb(channel);
  // close, never shutdown: a connection handed to another process stays up.
  if (close_owned(fd) != 0) return fail(s, kSubSystem);
  return freed == 0 ? 0 : -1;
}

int32_t chread(ZQNFB* channel, void* buffer, int32_t length) {
  if (channel == nullptr || buffer == nullptr || length < 0) {
    return channel != nullptr ? fail(channel->session, kSubArgument) : -1;
  }
  ZQSESS* s = channel->session;
  if (g_listener >= 0) {
    (void)zq_sockets().close(g_listener);
    g_listener = -1;
  }
  const int fd = socket_of(channel);
  if (length == 0) {
    const int ready = zq_sockets().poll_readable(fd);
    return ready < 0 ? fail(s, kSubSystem) : (ready > 0 ? 1 : 0);
  }
  for (;;) {
    const long got = zq_sockets().receive(fd, buffer, length);
    if (got > 0) return static_cast<int32_t>(got);
    if (got == 0 || errno == ECONNRESET) return fail(s, kSubClosed);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return fail(s, kSubReceive);
    // Retry traces go to the debug log: standard output may be this socket.
    // The private printer takes every value by its address.
    if (zqdbflgg(s) == 1) {
      const int32_t flags = 0;
      const int32_t error = errno;
      (void)zqdbg(s, "flags = %d\n", &flags);
      (void)zqdbg(s, "errno = %d\n", &error);
    }
  }
}

int32_t chwrite(ZQNFB* channel, const void* data, int32_t length) {
  if (channel == nullptr) return -1;
  ZQSESS* s = channel->session;
  if (length < 0 || (data == nullptr && length > 0)) return fail(s, kSubSend);
  const char* next = static_cast<const char*>(data);
  long left = length;
  while (left > 0) {
    const long sent = zq_sockets().send(socket_of(channel), next, left);
    if (sent > 0) {
      next += sent;
      left -= sent;
      continue;
    }
    if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (zqdbflgg(s) == 1) {
        const int32_t error = errno;
        (void)zqdbg(s, "send retried: errno = %d\n", &error);
      }
      continue;
    }
    return fail(s, kSubSend);
  }
  return 0;
}

// Makes the channel for a connected socket (closed on every failure here,
// except a refused take-over: the descriptor is not the driver's to close).
ZQNFB* make_channel(ZQSESS* s, const char* host, const char* spec, int fd, int32_t flags, bool take_over) {
  if (!claim(fd, take_over)) {
    if (!take_over) (void)zq_sockets().close(fd);
    return fail_none(s, kSubSystem);
  }
  ZQNFB* channel = zqngnfb(s, host, spec, chread, chwrite, chclose, static_cast<int32_t>(sizeof(int)), flags);
  if (channel == nullptr) {
    (void)close_owned(fd);
    return nullptr;
  }
  if (channel->lower != nullptr) {
    (void)zqnfnfb(channel);
    (void)close_owned(fd);
    return fail_none(s, kSubStacked);
  }
  channel->packet_size = kPacketSize;
  std::memcpy(channel->private_bytes, &fd, sizeof fd);
  return channel;
}

int adopt(ZQSESS* s, long socket) {
  const int fd = static_cast<int>(socket);
  if (zq_sockets().check_connected(fd) != 0) {
    (void)fail(s, kSubSystem);
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ZQNFB* zqntcpop(ZQSESS* s, const char* host,
                                                                   const char* text) noexcept {
  Spec spec;
  if (parse_spec(s, text, false, &spec) != 0) return nullptr;
  int fd;
  if (spec.take_over) {
    fd = adopt(s, spec.socket);
    if (fd < 0) return nullptr;
  } else {
    fd = zq_sockets().connect_to(host, spec.port);
    if (fd < 0) {
      return fail_none(s, errno == ENOENT ? kSubNoHost : errno == ECONNREFUSED ? kSubRefused : kSubSystem);
    }
    if (zq_sockets().keep_alive(fd) != 0) {
      (void)zq_sockets().close(fd);
      return fail_none(s, kSubSystem);
    }
  }
  return make_channel(s, host, text, fd, ZQNGCLIENT, spec.take_over);
}

// The buffer is at least 64 bytes (the engine's hand-over room).
extern "C" __attribute__((visibility("default"))) ZQNFB* zqntcpsv(ZQSESS* s, char* text) noexcept {
  Spec spec;
  if (parse_spec(s, text, true, &spec) != 0) return nullptr;
  int fd;
  if (spec.take_over) {
    fd = adopt(s, spec.socket);
    if (fd < 0) return nullptr;
  } else {
    if (g_listener < 0) {
      g_listener = zq_sockets().listen_on(spec.port);
      if (g_listener < 0) return fail_none(s, kSubSystem);
    }
    fd = zq_sockets().accept_one(g_listener);
    if (fd < 0) return fail_none(s, errno == EINTR ? kSubInterrupted : kSubSystem);
    if (zq_sockets().keep_alive(fd) != 0) {
      (void)zq_sockets().close(fd);
      return fail_none(s, kSubSystem);
    }
  }
  ZQNFB* channel = make_channel(s, nullptr, text, fd, ZQNGSERVER, spec.take_over);
  if (channel != nullptr && g_listener >= 0) (void)std::snprintf(text, 64, "tcp=%ld", static_cast<long>(fd));
  return channel;
}
