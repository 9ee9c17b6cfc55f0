// Fault tests of the TCP/IP network driver: its socket calls are replaced by
// fakes that fail on cue, and its entry points and channel slots are called
// directly. The fakes hand out AF_UNIX socket pairs (the test keeps the other
// end) and pipes as listeners, so every descriptor is real and each case must
// end with as many descriptors open as it began with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bpi/zq.h"
#include "dlls/sockets.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

extern "C" ZQNFB* zqntcpop(ZQSESS* s, const char* host, const char* text) noexcept;
extern "C" ZQNFB* zqntcpsv(ZQSESS* s, char* text) noexcept;

namespace {

using zq::test::read_file;
using zq::test::FreshSessionTest;
using zqtcp::SocketCalls;

constexpr int32_t kWhoDriver = 256;

// One scripted answer of receive or send: the result, and errno when it is -1.
using Outcome = std::pair<long, int>;

// What the fakes do and what they saw; a fresh one for every case.
struct Script {
  int connect_error = 0;     // connect_to fails with it; 0: hands out a pair
  int keep_alive_error = 0;  // keep_alive fails with it
  int check_result = 0;      // check_connected's answer
  int listen_error = 0;      // listen_on fails with it; 0: hands out a pipe
  int accept_error = 0;      // accept_one fails with it; 0: hands out a pair
  int poll_result = 0;       // poll_readable's answer
  int service = -1;          // service_port's answer
  long send_limit = 0;       // most bytes one send takes; 0: all it is given
  bool close_fails = false;  // close closes, then says EIO
  std::deque<Outcome> receives, sends;  // answered before the real call

  std::string connect_host, service_name;
  int connect_port = -1, connect_calls = 0, listen_port = -1, listen_calls = 0;
  int accept_listener = -1, accept_calls = 0, checked = -1, receive_calls = 0, send_calls = 0;
  int handed_out = -1;  // the driver's end of the last pair
  int peer = -1;        // the test's end of it
  std::vector<int> closed;
};

Script script;
SocketCalls real;              // the system's calls, for what the fakes pass on
std::vector<int> peers;        // the test's ends, closed when the case ends
std::set<int> live_listeners;  // listener pipes the driver has not closed yet

int fail_with(int error) {
  errno = error;
  return -1;
}

int hand_out_pair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  peers.push_back(script.peer = ends[1]);
  return script.handed_out = ends[0];
}

long answer(std::deque<Outcome>* outcomes) {
  const auto [result, error] = outcomes->front();
  outcomes->pop_front();
  if (result < 0) errno = error;
  return result;
}

const SocketCalls fakes = {
    .connect_to = [](const char* host, int port) {
      ++script.connect_calls;
      script.connect_host = host != nullptr ? host : "";
      script.connect_port = port;
      return script.connect_error != 0 ? fail_with(script.connect_error) : hand_out_pair();
    },
    .listen_on = [](int port) {
      ++script.listen_calls;
      script.listen_port = port;
      // A pipe stands in for the listener: the fake accept only needs its
      // number, and the test only whether the driver closes it.
      int ends[2];
      if (script.listen_error != 0 || ::pipe2(ends, O_CLOEXEC) != 0) return fail_with(script.listen_error);
      ::close(ends[1]);
      live_listeners.insert(ends[0]);
      return ends[0];
    },
    .accept_one = [](int listener) {
      ++script.accept_calls;
      script.accept_listener = listener;
      return script.accept_error != 0 ? fail_with(script.accept_error) : hand_out_pair();
    },
    .check_connected = [](int fd) {
      script.checked = fd;
      return script.check_result;
    },
    .keep_alive = [](int) { return script.keep_alive_error != 0 ? fail_with(script.keep_alive_error) : 0; },
    .poll_readable = [](int) { return script.poll_result; },
    .receive = [](int fd, void* buffer, long length) {
      ++script.receive_calls;
      return script.receives.empty() ? real.receive(fd, buffer, length) : answer(&script.receives);
    },
    .send = [](int fd, const void* data, long length) {
      ++script.send_calls;
      if (!script.sends.empty()) return answer(&script.sends);
      return real.send(fd, data, script.send_limit > 0 ? std::min(length, script.send_limit) : length);
    },
    // Always really closes, so that a failing close leaks nothing either.
    .close = [](int fd) {
      script.closed.push_back(fd);
      live_listeners.erase(fd);
      const int result = ::close(fd);
      return script.close_fails ? fail_with(EIO) : result;
    },
    .service_port = [](const char* name) {
      script.service_name = name;
      return script.service;
    },
    .process_id = [] { return real.process_id(); },
};

long open_descriptor_count() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return std::distance(begin(entries), end(entries));
}

std::vector<int> only(bool closed, int fd) { return closed ? std::vector<int>{fd} : std::vector<int>{}; }

class TcpDriverFault : public FreshSessionTest {
 protected:
  void SetUp() override {
    descriptors_before_ = open_descriptor_count();
    saved_ = real = zqtcp::zq_sockets();
    script = Script{};
    zqtcp::zq_sockets() = fakes;
    FreshSessionTest::SetUp();
  }

  void TearDown() override {
    script = Script{};
    // The listener is process-wide and the first read of any channel closes
    // it: the next case (in the same process) must start without one.
    if (!live_listeners.empty()) {
      ZQNFB* channel = open_channel();
      ASSERT_NE(channel, nullptr);
      char unused = 0;
      EXPECT_EQ(zqnread(s_, channel, &unused, 0), 0);
      EXPECT_EQ(zqnclose(s_, channel), 0);
      EXPECT_TRUE(live_listeners.empty());
    }
    FreshSessionTest::TearDown();
    for (int fd : peers) ::close(fd);
    peers.clear();
    zqtcp::zq_sockets() = saved_;
    EXPECT_EQ(open_descriptor_count(), descriptors_before_) << "a descriptor leaked";
  }

  void expect_net(int32_t sub) {
    EXPECT_EQ(zqegerr(s_), ZQENET);
    EXPECT_EQ(zqegsub(s_), sub);
    EXPECT_EQ(zqegwho(s_), kWhoDriver);
  }

  ZQNFB* open_channel() { return zqntcpop(s_, "peer", "tcp2000"); }

  SocketCalls saved_{};
  long descriptors_before_ = 0;
};

// Each connect failure has its sub-code, and a keep-alive failure closes the
// connected socket first. "tcp" alone takes the port of the service table's
// entry; none (or port 0) fails before any connect.
TEST_F(TcpDriverFault, OpenFailuresMapErrnoAndCloseWhatWasConnected) {
  const struct {
    const char* text;
    int service, connect_error, keep_alive_error;
    int32_t sub;
  } cases[] = {
      {"tcp2000", -1, ENOENT, 0, 10}, {"tcp2000", -1, ECONNREFUSED, 0, 38}, {"tcp2000", -1, ENETUNREACH, 0, 2},
      {"tcp2000", -1, 0, EINVAL, 2},  {"tcp", -1, 0, 0, 2},                 {"tcp", 0, 0, 0, 2},
      {"tcp", 2000, 0, EINVAL, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    script = Script{};
    script.service = c.service;
    script.connect_error = c.connect_error;
    script.keep_alive_error = c.keep_alive_error;
    EXPECT_EQ(zqntcpop(s_, "far.example", c.text), nullptr);
    expect_net(c.sub);
    const bool by_service = std::string(c.text) == "tcp";
    EXPECT_EQ(script.service_name, by_service ? "zelquor" : "");
    const bool connects = !by_service || c.service > 0;
    EXPECT_EQ(script.connect_port, connects ? 2000 : -1);
    EXPECT_EQ(script.connect_host, connects ? "far.example" : "");
    EXPECT_EQ(script.closed, only(c.keep_alive_error != 0, script.handed_out));
  }
}

// A socket taken over that is not a connected internet socket is refused,
// and stays open: it is still the caller's. One that passes becomes the
// channel's, without a connect, listen or accept, and the server entry
// leaves the buffer as it was (the leading zero shows it).
TEST_F(TcpDriverFault, TakeOverChecksTheSocketAndLeavesARefusedOneOpen) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  peers.push_back(ends[1]);
  char text[64];
  std::snprintf(text, sizeof text, "tcp=%d", ends[0]);
  script.check_result = -1;
  EXPECT_EQ(zqntcpop(s_, "peer", text), nullptr);
  expect_net(2);
  EXPECT_EQ(zqntcpsv(s_, text), nullptr);
  expect_net(2);
  EXPECT_EQ(script.checked, ends[0]);
  EXPECT_TRUE(script.closed.empty());
  EXPECT_NE(::fcntl(ends[0], F_GETFD), -1);

  script = Script{};
  std::snprintf(text, sizeof text, "tcp=0%d", ends[0]);
  ZQNFB* channel = zqntcpsv(s_, text);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(std::string(text), "tcp=0" + std::to_string(ends[0]));
  EXPECT_EQ(script.listen_calls + script.accept_calls + script.connect_calls, 0);
  EXPECT_EQ(zqnclose(s_, channel), 0);
  EXPECT_EQ(script.closed, std::vector<int>{ends[0]});
}

// A failed listen leaves no listener, so the next accept listens again.
// Accept failures keep the listener; a keep-alive failure after the accept
// closes the accepted socket. A successful accept hands back "tcp=<socket>";
// the first read closes the listener, and the next accept makes a new one.
TEST_F(TcpDriverFault, ServerListenerOutlivesAcceptFailures) {
  char text[64] = "tcp2000";
  script.listen_error = EADDRINUSE;
  EXPECT_EQ(zqntcpsv(s_, text), nullptr);
  expect_net(2);
  EXPECT_EQ(script.accept_calls, 0);
  script.listen_error = 0;

  const struct {
    int accept_error, keep_alive_error;
    int32_t sub;
  } cases[] = {{EINTR, 0, 37}, {ECONNABORTED, 0, 2}, {EMFILE, 0, 2}, {0, EINVAL, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    script.accept_error = c.accept_error;
    script.keep_alive_error = c.keep_alive_error;
    script.closed.clear();
    EXPECT_EQ(zqntcpsv(s_, text), nullptr);
    expect_net(c.sub);
    EXPECT_STREQ(text, "tcp2000");
    EXPECT_EQ(script.closed, only(c.keep_alive_error != 0, script.handed_out));
  }
  EXPECT_EQ(script.listen_calls, 2);
  EXPECT_EQ(script.listen_port, 2000);
  ASSERT_EQ(live_listeners.size(), 1u);
  EXPECT_EQ(script.accept_listener, *live_listeners.begin());

  script.accept_error = script.keep_alive_error = 0;
  ZQNFB* first = zqntcpsv(s_, text);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(text), "tcp=" + std::to_string(script.handed_out));
  char unused = 0;
  EXPECT_EQ(zqnread(s_, first, &unused, 0), 0);
  EXPECT_TRUE(live_listeners.empty());
  std::snprintf(text, sizeof text, "tcp2000");
  ZQNFB* second = zqntcpsv(s_, text);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(script.listen_calls, 3);
  EXPECT_EQ(zqnclose(s_, second), 0);
  EXPECT_EQ(zqnclose(s_, first), 0);
}

// When the channel block cannot be had, the socket already connected or
// accepted is closed; the engine's own error stands.
TEST_F(TcpDriverFault, NoChannelBlockClosesTheSocket) {
  char text[64] = "tcp0";
  for (bool server : {false, true}) {
    SCOPED_TRACE(server ? "server" : "client");
    script.closed.clear();
    zq::test::LimitedHeap::Guard heap(0);
    EXPECT_EQ(server ? zqntcpsv(s_, text) : open_channel(), nullptr);
    EXPECT_EQ(zqegerr(s_), ZQENET);
    EXPECT_EQ(zqegsub(s_), 14);
    EXPECT_NE(zqegwho(s_), kWhoDriver);
    EXPECT_EQ(script.closed, std::vector<int>{script.handed_out});
  }
  EXPECT_STREQ(text, "tcp0");
}

// Interrupted and would-block receives are retried; the peer's close, a
// reset and other failures end the read.
TEST_F(TcpDriverFault, ReceiveRetriesOnlyInterruptions) {
  const struct {
    std::deque<Outcome> receives;
    int32_t result, sub, calls;
  } cases[] = {
      {{{-1, EINTR}}, 5, 0, 2},       {{{-1, EAGAIN}, {-1, EINTR}}, 5, 0, 3},  {{{0, 0}}, -1, 22, 1},
      {{{-1, ECONNRESET}}, -1, 22, 1}, {{{-1, EIO}}, -1, 6, 1},                {{{-1, EINTR}, {-1, EBADF}}, -1, 6, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    ZQNFB* channel = open_channel();
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(::send(script.peer, "hello", 5, 0), 5);
    script.receives = c.receives;
    script.receive_calls = 0;
    char buffer[16] = {};
    EXPECT_EQ(zqnread(s_, channel, buffer, sizeof buffer), c.result);
    EXPECT_EQ(std::string(buffer), c.result > 0 ? "hello" : "");
    if (c.result < 0) expect_net(c.sub);
    EXPECT_EQ(script.receive_calls, c.calls);
    EXPECT_EQ(zqnclose(s_, channel), 0);
  }
}

// A retried receive or send leaves its traces in the debug log when the
// debug flag is set, never on standard output (which may be the very
// socket); without the flag nothing is logged.
TEST_F(TcpDriverFault, RetryTracesGoToTheDebugLogOnly) {
  ZQNFB* channel = open_channel();
  ASSERT_NE(channel, nullptr);
  std::fflush(stdout);
  const int saved_stdout = ::dup(1);
  const int captured = ::open("stdout.txt", O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(captured, 0);
  ASSERT_EQ(::dup2(captured, 1), 1);
  char buffer[8];
  for (bool debug : {false, true}) {
    if (debug) (void)zqdbflgs(s_);
    ASSERT_EQ(::send(script.peer, "ab", 2, 0), 2);
    script.receives = {{-1, EINTR}, {-1, EAGAIN}};
    EXPECT_EQ(zqnread(s_, channel, buffer, sizeof buffer), 2);
    script.sends = {{-1, EINTR}};
    EXPECT_EQ(zqnwrite(s_, channel, "cd", 2), 0);
    EXPECT_EQ(::access("zqdbg", F_OK) == 0, debug) << debug;
  }
  std::fflush(stdout);
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
  ::close(captured);
  EXPECT_EQ(read_file("stdout.txt"), "");
  const std::string log = read_file("zqdbg");
  for (const char* line : {"flags = 0", "errno = 4", "errno = 11", "send retried: errno = 4"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in:\n" << log;
  }
  EXPECT_EQ(zqnclose(s_, channel), 0);
}

// Sends go on until every byte is taken, in order, through short sends and
// interruptions; a failure or a send that takes nothing is sub-code 7.
TEST_F(TcpDriverFault, SendCompletesShortSendsAndFailsOnErrors) {
  const std::string message = "0123456789";
  const struct {
    std::deque<Outcome> sends;
    long limit;
    int32_t result, calls;
  } cases[] = {
      {{}, 3, 0, 4},           {{{-1, EINTR}, {-1, EAGAIN}}, 0, 0, 3}, {{{-1, EINTR}}, 4, 0, 4},
      {{{-1, EPIPE}}, 0, -1, 1}, {{{0, 0}}, 0, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    ZQNFB* channel = open_channel();
    ASSERT_NE(channel, nullptr);
    script.sends = c.sends;
    script.send_limit = c.limit;
    script.send_calls = 0;
    EXPECT_EQ(zqnwrite(s_, channel, message.data(), static_cast<int32_t>(message.size())), c.result);
    EXPECT_EQ(script.send_calls, c.calls);
    if (c.result < 0) expect_net(7);
    char got[32] = {};
    EXPECT_EQ(::recv(script.peer, got, sizeof got, MSG_DONTWAIT), c.result == 0 ? 10 : -1);
    EXPECT_EQ(std::string(got), c.result == 0 ? message : "");
    EXPECT_EQ(zqnclose(s_, channel), 0);
  }
}

// A length-0 read is the readiness poll: 1 ready, 0 not, a failed poll
// sub-code 2. A failing close is sub-code 2 too, and still frees the channel
// block (LeakSanitizer checks).
TEST_F(TcpDriverFault, PollAndCloseFailures) {
  ZQNFB* channel = open_channel();
  ASSERT_NE(channel, nullptr);
  char unused = 0;
  for (int ready : {1, 0, -1}) {
    script.poll_result = ready;
    EXPECT_EQ(zqnread(s_, channel, &unused, 0), ready) << ready;
  }
  expect_net(2);
  script.poll_result = 1;
  EXPECT_EQ(zqnread(s_, channel, nullptr, 0), -1);  // a poll too needs its buffer
  expect_net(8);
  EXPECT_EQ(script.receive_calls, 0);
  const int fd = script.handed_out;
  (void)zqesall(s_, 0, 0, 0);
  script.close_fails = true;
  EXPECT_EQ(zqnclose(s_, channel), -1);
  expect_net(2);
  EXPECT_EQ(script.closed, std::vector<int>{fd});
}

}  // namespace
