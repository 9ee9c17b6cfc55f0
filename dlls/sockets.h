// sockets.h: the socket calls of the network driver, behind a call table.
//
// Only sockets.cc includes the system's socket headers; the driver reaches
// the operating system through zq_sockets(), which a test may replace.
#ifndef ZQ_DLLS_SOCKETS_H
#define ZQ_DLLS_SOCKETS_H

#include <cstdint>

namespace zqtcp {

struct SocketCalls {
  // A connected IPv4 stream socket to host:port, or -1 with errno (host NULL
  // or empty: this machine's own name). ECONNREFUSED tells a refused connect;
  // a name that does not resolve gives -1 with errno ENOENT.
  int (*connect_to)(const char* host, int port);
  // A listening IPv4 stream socket on any local address and port (0: any
  // port), backlog 5; -1 with errno.
  int (*listen_on)(int port);
  int (*accept_one)(int listener);
  // 0 when the descriptor is an open, connected IPv4 stream socket, else -1.
  int (*check_connected)(int fd);
  int (*keep_alive)(int fd);
  // 1 readable, 0 not, -1 failure; never waits.
  int (*poll_readable)(int fd);
  long (*receive)(int fd, void* buffer, long length);
  long (*send)(int fd, const void* data, long length);
  int (*close)(int fd);
  // The port of a service over tcp from the service table, or -1.
  int (*service_port)(const char* name);
  // The id of the calling process (a forked child has its own).
  int (*process_id)();
};

SocketCalls& zq_sockets();

}  // namespace zqtcp

#endif
