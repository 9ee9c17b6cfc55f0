// Host tests of the TCP/IP network driver, loaded through a plug-in table
// that names it by absolute path. Every connection is on 127.0.0.1, on ports
// found free; every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <string>

#include "bpi/zq.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::FreshSessionTest;

constexpr int32_t kWhoDriver = 256;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A plain listener on 127.0.0.1 and a free port.
int plain_listener(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 5) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int accept_within(int listener, int milliseconds) {
  pollfd entry = {listener, POLLIN, 0};
  if (::poll(&entry, 1, milliseconds) != 1) return -1;
  return ::accept(listener, nullptr, nullptr);
}

bool readable_within(int fd, int milliseconds) {
  pollfd entry = {fd, POLLIN, 0};
  return ::poll(&entry, 1, milliseconds) == 1;
}

class TcpDriver : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    std::ofstream table("zelquor.ezq");
    table << "KINF tcp* " ZQ_TEST_DRIVER_DIR "/libZQTCP01N.so zqntcpop zqntcpsv - -\n"
          << "KINF spx* " ZQ_TEST_DRIVER_DIR "/libZQTCP01N.so zqntcpop zqntcpsv - -\n";
    table.close();
    ASSERT_TRUE(table.good());
    ASSERT_EQ(zqupenv(s_, (std::string("ZELSEARCH=") + here).c_str()), 0);
  }
  void expect_net(int32_t sub) {
    EXPECT_EQ(zqegerr(s_), ZQENET);
    EXPECT_EQ(zqegsub(s_), sub);
    EXPECT_EQ(zqegwho(s_), kWhoDriver);
  }
  // A client channel to 127.0.0.1:port, retried while the server starts.
  ZQNFB* open_within(int port, int attempts) {
    const std::string spec = "TCP" + std::to_string(port);
    for (int i = 0; i < attempts; ++i) {
      ZQNFB* channel = zqnopen(s_, "127.0.0.1", spec.c_str());
      if (channel != nullptr || zqegsub(s_) != 38) return channel;
      ::usleep(20000);
    }
    return nullptr;
  }
};

// Bytes both ways through a client channel; the read poll; the peer's close
// ends reads with 22 and writes with 7, without a signal.
TEST_F(TcpDriver, ClientExchangesPollsAndSeesPeerClose) {
  int port = 0;
  const int listener = plain_listener(&port);
  ASSERT_GE(listener, 0);
  ZQNFB* channel = zqnopen(s_, "127.0.0.1", ("tcp" + std::to_string(port)).c_str());
  ASSERT_NE(channel, nullptr) << zqegerr(s_) << " " << zqegsub(s_);
  EXPECT_EQ(zqnpacksz(s_, channel), 1024);
  const int peer = accept_within(listener, 5000);
  ASSERT_GE(peer, 0);
  ::close(listener);

  char buffer[64] = {};
  EXPECT_EQ(zqnread(s_, channel, buffer, 0), 0);
  ASSERT_EQ(zqnwrite(s_, channel, "hello", 5), 0);
  ASSERT_TRUE(readable_within(peer, 5000));
  ASSERT_EQ(::recv(peer, buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  ASSERT_EQ(::send(peer, "world!", 6, 0), 6);
  for (int i = 0; i < 250 && zqnread(s_, channel, buffer, 0) == 0; ++i) ::usleep(20000);
  EXPECT_EQ(zqnread(s_, channel, buffer, 0), 1);
  EXPECT_EQ(zqnread(s_, channel, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "world!");
  EXPECT_EQ(zqnread(s_, channel, nullptr, 4), -1);
  expect_net(8);

  ::close(peer);
  EXPECT_EQ(zqnread(s_, channel, buffer, sizeof buffer), -1);
  expect_net(22);
  // The first send after the peer's close may still be taken; a later one
  // fails with EPIPE, which must not raise SIGPIPE.
  const std::string block(4096, 'x');
  int32_t written = 0;
  for (int i = 0; i < 100 && written == 0; ++i) written = zqnwrite(s_, channel, block.data(), 4096);
  EXPECT_EQ(written, -1);
  expect_net(7);
  EXPECT_EQ(zqnclose(s_, channel), 0);
}

// The server entry in a child accepts and hands back "tcp=N"; a grandchild
// adopts the connection by that string and echoes one message reversed,
// while the child closes its own channel (which must not cut the
// connection); the parent's client channel sees the echo.
TEST_F(TcpDriver, ServerHandsTheConnectionToAnotherProcess) {
  const int port = free_port();
  ASSERT_GT(port, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    char spec[64];
    std::snprintf(spec, sizeof spec, "tcp%d", port);
    ZQNFB* channel = zqnserve(s_, spec);
    if (channel == nullptr) ::_exit(10);
    if (std::strncmp(spec, "tcp=", 4) != 0 || std::atoi(spec + 4) < 0) ::_exit(11);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) ::_exit(15);
    if (grandchild == 0) {
      ZQNFB* adopted = zqnserve(s_, spec);
      if (adopted == nullptr) ::_exit(16);
      char buffer[16];
      const int32_t got = zqnread(s_, adopted, buffer, sizeof buffer);
      if (got != 4) ::_exit(12);
      std::reverse(buffer, buffer + got);
      if (zqnwrite(s_, adopted, buffer, got) != 0) ::_exit(13);
      ::_exit(zqnclose(s_, adopted) == 0 ? 0 : 14);
    }
    if (zqnclose(s_, channel) != 0) ::_exit(17);
    int status = 0;
    if (::waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status)) ::_exit(18);
    ::_exit(WEXITSTATUS(status));
  }
  ZQNFB* channel = open_within(port, 250);
  ASSERT_NE(channel, nullptr) << zqegerr(s_) << " " << zqegsub(s_);
  ASSERT_EQ(zqnwrite(s_, channel, "abcd", 4), 0);
  char buffer[16] = {};
  EXPECT_EQ(zqnread(s_, channel, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "dcba");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(zqnread(s_, channel, buffer, sizeof buffer), -1);
  expect_net(22);
  EXPECT_EQ(zqnclose(s_, channel), 0);
}

// The second accept in a process reuses the listener; the first read in the
// process closes it (connections are refused), and the next accept makes a
// new one.
TEST_F(TcpDriver, ListenerLivesUntilTheFirstRead) {
  const int port = free_port();
  ASSERT_GT(port, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    char spec[64];
    std::snprintf(spec, sizeof spec, "tcp%d", port);
    ZQNFB* first = zqnserve(s_, spec);
    std::snprintf(spec, sizeof spec, "tcp%d", port);
    ZQNFB* second = first != nullptr ? zqnserve(s_, spec) : nullptr;
    if (second == nullptr) ::_exit(10);
    char buffer[4];
    if (zqnread(s_, first, buffer, 1) != 1 || zqnwrite(s_, second, "1", 1) != 0) ::_exit(11);
    if (zqnread(s_, second, buffer, 1) != 1) ::_exit(12);
    std::snprintf(spec, sizeof spec, "tcp%d", port);
    ZQNFB* third = zqnserve(s_, spec);
    if (third == nullptr || zqnwrite(s_, third, "3", 1) != 0) ::_exit(13);
    ::_exit(zqnclose(s_, first) == 0 && zqnclose(s_, second) == 0 && zqnclose(s_, third) == 0 ? 0 : 14);
  }
  ZQNFB* first = open_within(port, 250);
  ASSERT_NE(first, nullptr) << zqegsub(s_);
  ZQNFB* second = open_within(port, 250);
  ASSERT_NE(second, nullptr) << zqegsub(s_);
  char buffer[4] = {};
  ASSERT_EQ(zqnwrite(s_, first, "x", 1), 0);
  ASSERT_EQ(zqnread(s_, second, buffer, 1), 1);  // the child has read: no listener now
  EXPECT_EQ(zqnopen(s_, "127.0.0.1", ("tcp" + std::to_string(port)).c_str()), nullptr);
  expect_net(38);
  ASSERT_EQ(zqnwrite(s_, second, "y", 1), 0);
  ZQNFB* third = open_within(port, 250);
  ASSERT_NE(third, nullptr) << zqegsub(s_);
  EXPECT_EQ(zqnread(s_, third, buffer, 1), 1);
  EXPECT_EQ(buffer[0], '3');
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (ZQNFB* channel : {first, second, third}) EXPECT_EQ(zqnclose(s_, channel), 0);
}

// "tcp=N" takes over a connected IPv4 stream socket; anything else is 2.
TEST_F(TcpDriver, TakesOverOnlyConnectedInternetSockets) {
  int port = 0;
  const int listener = plain_listener(&port);
  ASSERT_GE(listener, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int peer = accept_within(listener, 5000);
  ASSERT_GE(peer, 0);

  char spec[64];
  std::snprintf(spec, sizeof spec, "tcp=%d", peer);
  ZQNFB* channel = zqnserve(s_, spec);
  ASSERT_NE(channel, nullptr) << zqegerr(s_) << " " << zqegsub(s_);
  ASSERT_EQ(zqnwrite(s_, channel, "taken", 5), 0);
  char buffer[8] = {};
  ASSERT_TRUE(readable_within(client, 5000));
  EXPECT_EQ(::recv(client, buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(zqnclose(s_, channel), 0);  // closes the adopted descriptor
  EXPECT_EQ(::fcntl(peer, F_GETFD), -1);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
  const int file = ::open(".", O_RDONLY);
  for (int fd : {pair[0], unconnected, file, listener, 100000}) {
    std::snprintf(spec, sizeof spec, "tcp=%d", fd);
    EXPECT_EQ(zqnopen(s_, "127.0.0.1", spec), nullptr) << spec;
    expect_net(2);
  }
  for (int fd : {pair[0], pair[1], unconnected, file, listener, client}) ::close(fd);
}

// A descriptor that a channel of the process owns is never taken over: the
// two channels would close it twice, the second time under a file that the
// process had opened with the number meanwhile. Once its channel is closed,
// a number is free to take over again.
TEST_F(TcpDriver, RefusesToTakeOverADescriptorItsChannelsOwn) {
  int port = 0;
  const int listener = plain_listener(&port);
  ASSERT_GE(listener, 0);
  ZQNFB* owner = open_within(port, 50);
  ASSERT_NE(owner, nullptr) << zqegerr(s_) << " " << zqegsub(s_);
  const int peer = accept_within(listener, 5000);
  ASSERT_GE(peer, 0);
  int fd = -1;
  std::memcpy(&fd, owner->private_bytes, sizeof fd);

  char spec[64];
  std::snprintf(spec, sizeof spec, "tcp=%d", fd);
  EXPECT_EQ(zqnopen(s_, "127.0.0.1", spec), nullptr);
  expect_net(2);
  EXPECT_EQ(zqnserve(s_, spec), nullptr);
  expect_net(2);
  ASSERT_EQ(zqnwrite(s_, owner, "mine", 4), 0);  // still open, still the owner's
  char buffer[8] = {};
  ASSERT_TRUE(readable_within(peer, 5000));
  EXPECT_EQ(::recv(peer, buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(zqnclose(s_, owner), 0);

  const int client = ::dup(peer);  // a connected IPv4 socket the driver does not own
  ASSERT_GE(client, 0);
  std::snprintf(spec, sizeof spec, "tcp=%d", client);
  ZQNFB* adopted = zqnopen(s_, "127.0.0.1", spec);
  ASSERT_NE(adopted, nullptr) << zqegerr(s_) << " " << zqegsub(s_);
  EXPECT_EQ(zqnclose(s_, adopted), 0);
  for (int open_fd : {peer, listener}) ::close(open_fd);
}

// Strings refused before any socket is made, and a refused connection.
TEST_F(TcpDriver, RefusesBadStringsSpxAndClosedPorts) {
  struct Case {
    const char* spec;
    int32_t sub;
  } cases[] = {
      {"tcp2000:", 16}, {"tcp:tcp2000", 16}, {"tcp=:3", 16},  {"spx", 62},     {"SPX4444/000000000001", 62},
      {"spx=3", 62},    {"tcp0", 2},         {"tcp65536", 2}, {"tcp12x", 2},   {"tcp-1", 2},
      {"tcp=x", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zqnopen(s_, "127.0.0.1", c.spec), nullptr) << c.spec;
    expect_net(c.sub);
  }
  char spec[64] = "spx4444";
  EXPECT_EQ(zqnserve(s_, spec), nullptr);
  expect_net(62);
  std::strcpy(spec, "tcp1:x");
  EXPECT_EQ(zqnserve(s_, spec), nullptr);
  expect_net(16);

  const int port = free_port();
  EXPECT_EQ(zqnopen(s_, "127.0.0.1", ("tcp" + std::to_string(port)).c_str()), nullptr);
  expect_net(38);
  EXPECT_EQ(zqnopen(s_, "no-such-host.invalid", "tcp2000"), nullptr);
  expect_net(10);
}

}  // namespace
