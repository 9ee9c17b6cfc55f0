// sockets.cc: the driver's only door to the system's socket calls.
//
// Every socket is made with SOCK_CLOEXEC so that a program the host starts
// does not keep a connection alive; a socket handed over to another process
// is passed by its number on purpose, by the host (see tcp_driver.cc).
#include "dlls/sockets.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

namespace zqtcp {
namespace {

// Names are resolved with getaddrinfo, IPv4 only (the channel carries an
// IPv4 peer). A host given as empty means this machine's own host name.
int connect_to(const char* host, int port) {
  char own[81];
  if (host == nullptr || host[0] == '\0') {
    if (::gethostname(own, sizeof own) != 0) return -1;
    own[sizeof own - 1] = '\0';
    host = own;
  }
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
    errno = ENOENT;
    return -1;
  }
  struct sockaddr_in address;
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result = ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  // A connect interrupted by a signal goes on in the background, and calling
  // connect again gives EALREADY: wait for the socket to become writable and
  // read the outcome from SO_ERROR instead.
  if (result != 0 && errno == EINTR) {
    struct pollfd entry = {fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    int outcome = 0;
    socklen_t size = sizeof outcome;
    if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &size) == 0) {
      result = outcome == 0 ? 0 : -1;
      errno = outcome;
    }
  }
  if (result != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int listen_on(int port) {
  struct protoent* tcp = ::getprotobyname("tcp");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, tcp != nullptr ? tcp->p_proto : 0);
  if (fd < 0) return -1;
  // A listener restarted on the same port must not wait for old connections
  // in TIME_WAIT.
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 5) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int accept_one(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

int check_connected(int fd) {
  int type = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return -1;
  struct sockaddr_storage peer;
  socklen_t peer_size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_size) != 0) return -1;
  return peer.ss_family == AF_INET ? 0 : -1;
}

int keep_alive(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

// poll, not select: a descriptor number above FD_SETSIZE is legal here.
int poll_readable(int fd) {
  struct pollfd entry = {fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

long receive(int fd, void* buffer, long length) { return ::recv(fd, buffer, static_cast<size_t>(length), 0); }

// MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE to the host.
long send(int fd, const void* data, long length) {
  return ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
}

int close_socket(int fd) { return ::close(fd); }

int service_port(const char* name) {
  struct servent* entry = ::getservbyname(name, "tcp");
  return entry != nullptr ? ntohs(static_cast<uint16_t>(entry->s_port)) : -1;
}

int process_id() { return static_cast<int>(::getpid()); }

}  // namespace

SocketCalls& zq_sockets() {
  static SocketCalls calls = {connect_to, listen_on,     accept_one,   check_connected, keep_alive,
                              poll_readable, receive,   send,         close_socket,    service_port,
                              process_id};
  return calls;
}

}  // namespace zqtcp
