// End-to-end tests of the client/server transport: the engine as a client,
// through the shipped plug-in table and the TCP/IP driver, against the test
// server program (test_server.cc) on 127.0.0.1. Each case starts a server of
// its own with the options it needs and stops it at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bpi/zq.h"
#include "tests/net/two_sided.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::FreshSessionTest;
using zq::test::Server;

constexpr int32_t kWhoDriver = 256;
constexpr int32_t kWhoDispatcher = 1119;
constexpr int kFaultDelayMs = 300;  // the server's planned delay

class Loopback : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    ASSERT_EQ(zqupenv(s_, "ZELSEARCH=" ZQ_TEST_DATA_DIR), 0);
  }
  void expect_net(int32_t sub) {
    EXPECT_EQ(zqegerr(s_), ZQENET);
    EXPECT_EQ(zqegsub(s_), sub);
  }
  bool in_table(ZQNFB* channel) { return zqnctchn(s_, channel, nullptr, nullptr) >= 0; }
};

// Both login versions, the server's version and the packet size agreed,
// and request 69 answered over each.
TEST_F(Loopback, LoginsAgreeOnVersionAndPacketSize) {
  struct Case {
    std::vector<std::string> options;
    uint16_t version;
    int32_t packet_size;
    int logins;
  } cases[] = {
      {{}, 67, 1024, 1},
      {{"--version", "60"}, 60, 1024, 1},
      {{"--refuse-first"}, 13, 1024, 2},
      {{"--packet-size", "16"}, 67, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[0]);
    Server server(c.options);
    ASSERT_TRUE(server.started());
    ZQNFB* channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
    ASSERT_NE(channel, nullptr) << zqegerr(s_) << "/" << zqegsub(s_);
    EXPECT_EQ(zqnver(s_, channel), c.version);
    EXPECT_EQ(zqnpacksz(s_, channel), c.packet_size);
    EXPECT_EQ(zqfcadsp(s_, nullptr), 0) << zqegerr(s_) << "/" << zqegsub(s_);
    EXPECT_EQ(zqnucon(s_, channel, 1), 0);
    EXPECT_FALSE(in_table(channel));
    EXPECT_EQ(server.logins(), c.logins);
    const std::string log = server.log();
    EXPECT_NE(log.find("request 69 ZQRQFCAD"), std::string::npos) << log;
    EXPECT_NE(log.find("all=1"), std::string::npos) << log;
    if (c.logins == 2) {
      EXPECT_NE(log.find("login version=13"), std::string::npos) << log;
    }
  }
}

int32_t dispose_nothing(ZQSESS*, void*) { return 0; }

// A failure on the server comes back as its error record: the triple from
// every server, the text only from servers of version 65 on, across packets
// when they are small.
TEST_F(Loopback, ErrorRecordsComeBackWithTheirText) {
  ASSERT_EQ(zqfcadsp(s_, "none"), -1);  // the triple of the same failure here
  const int32_t error = zqegerr(s_);
  const int32_t who = zqegwho(s_);
  const std::string text = "no context area \"abc\" on the server";
  struct Case {
    std::vector<std::string> options;
    bool with_text;
  } cases[] = {
      {{}, true},
      {{"--version", "64"}, false},
      {{"--packet-size", "16"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[1]);
    Server server(c.options);
    ASSERT_TRUE(server.started());
    ZQNFB* channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
    ASSERT_NE(channel, nullptr) << zqegerr(s_) << "/" << zqegsub(s_);
    ASSERT_NE(zqfcanew(s_, "abc", 8, dispose_nothing), nullptr);
    ASSERT_EQ(zqesmsg(s_, ""), 0);
    EXPECT_EQ(zqfcadsp(s_, "abc"), -1);
    EXPECT_EQ(zqegerr(s_), error);
    EXPECT_EQ(zqegwho(s_), who);
    EXPECT_EQ(zqegmsg(s_), c.with_text ? text : std::string());
    EXPECT_EQ(zqfcaget(s_, "abc"), nullptr);  // disposed here all the same
    // The connection stays in step for the next request.
    EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
    EXPECT_EQ(zqnucon(s_, channel, 1), 0);
  }
}

// The server's user and password: missing, wrong, right, and right under
// another scrambling value. The log never shows the password.
TEST_F(Loopback, CredentialsAreCheckedAndNeverLogged) {
  Server server({"--user", "alice", "--password", "s3cret", "--scramble", "5A"});
  ASSERT_TRUE(server.started());
  const char* spec = server.spec().c_str();
  EXPECT_EQ(zqnconn(s_, "127.0.0.1", spec), nullptr);
  expect_net(49);
  ASSERT_EQ(zqupenv(s_, "ZQNSCRAMBLE=5A"), 0);
  ASSERT_EQ(zqunsi(s_, "alice", "wrong"), 0);
  EXPECT_EQ(zqnconn(s_, "127.0.0.1", spec), nullptr);
  expect_net(49);
  ASSERT_EQ(zqunsi(s_, "alice", "s3cret"), 0);
  ZQNFB* channel = zqnconn(s_, "127.0.0.1", spec);
  ASSERT_NE(channel, nullptr) << zqegerr(s_) << "/" << zqegsub(s_);
  EXPECT_EQ(zqnucon(s_, channel, 1), 0);
  // Scrambled with FF, the password no longer matches what the server unscrambles.
  ASSERT_EQ(zqupenv(s_, "ZQNSCRAMBLE=FF"), 0);
  ASSERT_EQ(zqunsi(s_, "alice", "s3cret"), 0);
  EXPECT_EQ(zqnconn(s_, "127.0.0.1", spec), nullptr);
  expect_net(49);

  const std::string log = server.log();
  EXPECT_EQ(server.logins(), 4) << log;
  EXPECT_NE(log.find("user=alice"), std::string::npos) << log;
  std::string scrambled = "s3cret";
  for (char& ch : scrambled) ch = static_cast<char>(ch ^ 0x5A);
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find(scrambled), std::string::npos) << log;
}

// Users of one (address, spec) share its connection; the last release
// closes it or keeps it as the mode and the "!" mark say; zqncdrop closes
// the idle marked ones only.
TEST_F(Loopback, ConnectionsAreSharedCountedAndDropped) {
  Server server({});
  ASSERT_TRUE(server.started());
  const std::string spec = server.spec();
  ZQNFB* channel = zqnconn(s_, "127.0.0.1", spec.c_str());
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(zqnconn(s_, "127.0.0.1", spec.c_str()), channel);
  EXPECT_EQ(zqnucon(s_, channel, 1), 0);
  EXPECT_TRUE(in_table(channel));
  EXPECT_EQ(zqnucon(s_, channel, -1), 0);  // kept although unused
  EXPECT_TRUE(in_table(channel));
  EXPECT_EQ(zqnconn(s_, "127.0.0.1", spec.c_str()), channel);
  EXPECT_EQ(zqnucon(s_, channel, 0), 0);  // mode 0 keeps a cached connection
  EXPECT_EQ(zqncdrop(s_), 0);
  EXPECT_TRUE(in_table(channel));
  EXPECT_EQ(server.logins(), 1);
  EXPECT_EQ(zqnconn(s_, "127.0.0.1", spec.c_str()), channel);
  EXPECT_EQ(zqnucon(s_, channel, 1), 0);
  EXPECT_FALSE(in_table(channel));

  const std::string marked = "!" + spec;
  channel = zqnconn(s_, "127.0.0.1", marked.c_str());
  ASSERT_NE(channel, nullptr);
  EXPECT_NE(channel->flags & ZQNFNOCACHE, 0u);
  EXPECT_EQ(zqnucon(s_, channel, 0), 0);
  EXPECT_FALSE(in_table(channel));
  channel = zqnconn(s_, "127.0.0.1", marked.c_str());
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(zqnucon(s_, channel, -1), 0);
  EXPECT_TRUE(in_table(channel));
  EXPECT_EQ(zqncdrop(s_), 0);
  EXPECT_FALSE(in_table(channel));
  EXPECT_EQ(server.logins(), 3);
}

// A table of one entry: a second server is refused while the first
// connection is in use, and takes its place once it is idle. A port where
// nothing listens is refused by the driver.
TEST_F(Loopback, FullTableAndRefusedConnections) {
  ZQSESS* s = nullptr;
  const int32_t params[] = {-1, 1};
  ASSERT_EQ(zqapiini(0, 0, params, 2, &s), 0);
  ASSERT_EQ(zqupenv(s, "ZELSEARCH=" ZQ_TEST_DATA_DIR), 0);
  Server first({});
  Server second({});
  ASSERT_TRUE(first.started() && second.started());
  ZQNFB* channel = zqnconn(s, "127.0.0.1", first.spec().c_str());
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(zqnconn(s, "127.0.0.1", second.spec().c_str()), nullptr);
  EXPECT_EQ(zqegerr(s), ZQENET);
  EXPECT_EQ(zqegsub(s), 16);
  EXPECT_EQ(zqnucon(s, channel, -1), 0);
  ZQNFB* other = zqnconn(s, "127.0.0.1", second.spec().c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(zqnctchn(s, other, nullptr, nullptr), 0);
  EXPECT_EQ(zqnctchn(s, channel, nullptr, nullptr), -1);  // the idle one was closed
  EXPECT_EQ(zqnucon(s, other, 1), 0);
  EXPECT_EQ(zqapitrm(s), 0);

  std::string closed_port;
  {
    Server gone({});
    ASSERT_TRUE(gone.started());
    closed_port = gone.spec();
  }
  EXPECT_EQ(zqnconn(s_, "127.0.0.1", closed_port.c_str()), nullptr);
  expect_net(38);
  EXPECT_EQ(zqegwho(s_), kWhoDriver);
}

// Each kind of planned fault, committed at request 69: the call fails with
// the fault's error, or succeeds (a delay: later; bytes after the reply:
// the next request fails). A broken connection is given up and the next
// zqnconn logs in anew (where the plan, counted per connection, starts
// again); an error record leaves it in step. The client has
// no handlers for call-backs of codes 0 to 2 yet, so every call-back, with
// a known, stale or foreign cookie, is refused by the dispatcher.
TEST_F(Loopback, PlannedFaultsReachTheClient) {
  struct Case {
    const char* plan;
    int good_calls;  // calls that succeed before the one that fails
    int32_t error, sub, who;  // who 0: not checked
    bool broken;
  } cases[] = {
      {"69:1:hangup", 0, ZQENET, 22, 0, true},
      {"69:1:truncated", 0, ZQENET, 22, 0, true},
      {"69:1:short-header", 0, ZQENET, 39, 0, true},
      {"69:1:long-header", 0, ZQENET, 39, 0, true},
      {"69:1:trailing-bytes", 1, ZQEPROTO, 0, 0, true},
      {"69:1:error-record", 0, ZQEARG, 0, 249, false},
      {"69:1:callback-0", 0, ZQEPROTO, 0, kWhoDispatcher, true},
      {"69:1:callback-1", 0, ZQEPROTO, 0, kWhoDispatcher, true},
      {"69:1:callback-2", 0, ZQEPROTO, 0, kWhoDispatcher, true},
      {"69:1:callback-between", 0, ZQEPROTO, 0, kWhoDispatcher, true},
      {"69:1:stale-cookie", 0, ZQEPROTO, 0, kWhoDispatcher, true},
      {"69:1:foreign-cookie", 0, ZQEPROTO, 0, kWhoDispatcher, true},
      {"69:1:callback-flood", 0, ZQEPROTO, 0, 0, true},
      {"69:2:hangup", 1, ZQENET, 22, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    Server server({"--fault", c.plan});
    ASSERT_TRUE(server.started());
    ZQNFB* channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
    ASSERT_NE(channel, nullptr) << zqegerr(s_) << "/" << zqegsub(s_);
    for (int i = 0; i < c.good_calls; ++i) {
      EXPECT_EQ(zqfcadsp(s_, nullptr), 0) << zqegerr(s_) << "/" << zqegsub(s_);
    }
    EXPECT_EQ(zqfcadsp(s_, nullptr), -1);
    EXPECT_EQ(zqegerr(s_), c.error);
    EXPECT_EQ(zqegsub(s_), c.sub);
    if (c.who != 0) {
      EXPECT_EQ(zqegwho(s_), c.who);
    }
    if (!c.broken) {
      EXPECT_STREQ(zqegmsg(s_), "fault planned by the test");
      EXPECT_EQ(channel->flags & ZQNFBROKEN, 0u);
      EXPECT_EQ(zqfcadsp(s_, nullptr), 0) << zqegerr(s_) << "/" << zqegsub(s_);
      EXPECT_EQ(zqnucon(s_, channel, 1), 0);
      continue;
    }
    EXPECT_NE(channel->flags & ZQNFBROKEN, 0u);
    const uint16_t opcode = 69;
    EXPECT_EQ(zqnprntf(s_, channel, "2", &opcode), -1);
    expect_net(39);
    ZQNFB* fresh = zqnconn(s_, "127.0.0.1", server.spec().c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, channel);
    EXPECT_EQ(server.logins(), 2);
    EXPECT_EQ(zqnucon(s_, channel, -1), 0);  // broken: closed whatever the mode
    EXPECT_FALSE(in_table(channel));
    EXPECT_EQ(zqnucon(s_, fresh, 1), 0);
  }
  // The login's own fault: a packet size below the smallest.
  Server server({"--fault", "249:1:packet-size"});
  ASSERT_TRUE(server.started());
  EXPECT_EQ(zqnconn(s_, "127.0.0.1", server.spec().c_str()), nullptr);
  expect_net(39);
}

// The client has no time limit of its own: a reply that comes late is
// waited for and read, and the connection stays in step.
TEST_F(Loopback, LateReplyIsWaitedFor) {
  Server server({"--fault", "69:1:delay"});
  ASSERT_TRUE(server.started());
  ZQNFB* channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
  ASSERT_NE(channel, nullptr) << zqegerr(s_) << "/" << zqegsub(s_);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0) << zqegerr(s_) << "/" << zqegsub(s_);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(kFaultDelayMs));
  EXPECT_EQ(channel->flags & ZQNFBROKEN, 0u);
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
  EXPECT_EQ(zqnucon(s_, channel, 1), 0);
}

// Entries of a plan, in one option or several, each at its occurrence of
// its own request: requests 49 (sent here by hand) and 69 alternate, and
// only the second of each fails; the login's entry, at its second
// occurrence, is not met by the one login.
TEST_F(Loopback, PlanEntriesCountEachRequest) {
  Server server({"--fault", "69:2:error-record,249:2:packet-size", "--fault", "49:2:error-record"});
  ASSERT_TRUE(server.started());
  ZQNFB* channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
  ASSERT_NE(channel, nullptr) << zqegerr(s_) << "/" << zqegsub(s_);
  const auto release_store = [&] {
    const uint16_t opcode = 49;
    uint16_t status = 9;
    if (zqnprntf(s_, channel, "2", &opcode) != 0 || zqnscanf(s_, channel, "2", &status) != 0) return -2;
    if (status == 0) return 0;
    return zqnscanf(s_, channel, "e") == 0 ? -1 : -2;
  };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const int expected = round == 2 ? -1 : 0;
    EXPECT_EQ(release_store(), expected);
    EXPECT_EQ(zqfcadsp(s_, nullptr), expected);
    if (expected != 0) {
      EXPECT_EQ(zqegerr(s_), ZQEARG);
    }
  }
  EXPECT_EQ(zqnucon(s_, channel, 1), 0);
}

// A plan the server cannot carry out stops it at start, saying which entry
// and why.
TEST_F(Loopback, BadPlansStopTheServer) {
  struct Case {
    const char* plan;
    const char* said;
  } cases[] = {
      {"41:1:nonsense", "unknown kind \"nonsense\""},
      {"300:1:hangup", "no request 300 in the catalogue"},
      {"69:0:hangup", "occurrences count from 1"},
      {"69:hangup", "not of the form opcode:occurrence:kind"},
      {"69:1:hangup,x", "\"x\": not of the form"},
      {"69:1:packet-size", "the login takes packet-size alone"},
      {"249:1:hangup", "the login takes packet-size alone"},
      {"69:1:long-drive", "long-drive is request 0's"},
      {"69:1:success-2", "success-2 is request 0's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    const std::string command = std::string(ZQ_TEST_SERVER) + " --fault '" + c.plan + "' 2>&1";
    std::FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string said;
    char chunk[256];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, out)) > 0;) said.append(chunk, got);
    const int status = ::pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(said.find("port "), std::string::npos) << said;
  }
}

// A reply with bytes after it, released: the connection is given up rather
// than handed out again (every later request on it would be refused).
TEST_F(Loopback, ConnectionWithBytesAfterAReplyIsNotCached) {
  Server server({"--fault", "69:1:trailing-bytes"});
  ASSERT_TRUE(server.started());
  ZQNFB* channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
  ASSERT_NE(channel, nullptr) << zqegerr(s_) << "/" << zqegsub(s_);
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
  EXPECT_EQ(zqnucon(s_, channel, 0), 0);
  EXPECT_FALSE(in_table(channel));
  channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(server.logins(), 2);
  EXPECT_EQ(zqnucon(s_, channel, 1), 0);
}

// A failure reply whose error number is 0 would fail the call without an
// error: it is a protocol error, and the connection stays in step.
TEST_F(Loopback, FailureWithoutAnErrorNumber) {
  Server server({"--fault", "69:1:zero-error"});
  ASSERT_TRUE(server.started());
  ZQNFB* channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
  ASSERT_NE(channel, nullptr) << zqegerr(s_) << "/" << zqegsub(s_);
  EXPECT_EQ(zqfcadsp(s_, nullptr), -1);
  expect_net(39);
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
  EXPECT_EQ(zqnucon(s_, channel, 1), 0);
}

// Request 69 to two servers, the first of which hangs up: the other's reply
// is read all the same, so that the next request to it does not take that
// old reply (a refusal here) for its own.
TEST_F(Loopback, EveryServerToldIsHeard) {
  Server gone({"--fault", "69:1:hangup"});
  Server other({});
  ASSERT_TRUE(gone.started() && other.started());
  ZQNFB* first = zqnconn(s_, "127.0.0.1", gone.spec().c_str());
  ZQNFB* second = zqnconn(s_, "127.0.0.1", other.spec().c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(zqfcanew(s_, "abc", 8, dispose_nothing), nullptr);
  EXPECT_EQ(zqfcadsp(s_, "abc"), -1);  // the other server has no area "abc"
  expect_net(22);
  EXPECT_NE(first->flags & ZQNFBROKEN, 0u);
  EXPECT_EQ(second->flags & ZQNFBROKEN, 0u);
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0) << zqegerr(s_) << "/" << zqegsub(s_);
  EXPECT_NE(other.log().find("all=1"), std::string::npos) << other.log();
  EXPECT_EQ(zqnucon(s_, first, 1), 0);
  EXPECT_EQ(zqnucon(s_, second, 1), 0);
}

// A request the catalogue gates by the server's version, sent to a server
// below it as a client that forgets the gate would: an error record, then
// the hang-up. From the gate's version on the request passes the gate (and
// meets only the want of a handler).
TEST_F(Loopback, ServerRefusesRequestsAboveItsVersion) {
  struct Case {
    const char* version;
    const char* logged;
  } cases[] = {
      {"62", "request 65 ZQRQSHUC refused: not taken at version 62"},
      {"63", "request 65 not served"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Server server({"--version", c.version});
    ASSERT_TRUE(server.started());
    ZQNFB* channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
    ASSERT_NE(channel, nullptr) << zqegerr(s_) << "/" << zqegsub(s_);
    const uint16_t opcode = 65;
    const uint32_t search = 1;
    const uint32_t entries = 0;
    ASSERT_EQ(zqnprntf(s_, channel, "244", &opcode, &search, &entries), 0);
    uint16_t status = 0;
    ASSERT_EQ(zqnscanf(s_, channel, "2", &status), 0) << zqegerr(s_) << "/" << zqegsub(s_);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(zqnscanf(s_, channel, "e"), 0);
    expect_net(11);
    EXPECT_EQ(zqegwho(s_), 249);
    EXPECT_EQ(zqnscanf(s_, channel, "2", &status), -1);  // the server has hung up
    expect_net(22);
    const std::string log = server.log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(zqnucon(s_, channel, 1), 0);
  }
}

// An idle cached connection that the server has closed is replaced by a new
// one at the next zqnconn.
TEST_F(Loopback, StaleIdleConnectionIsReplaced) {
  Server server({"--fault", "69:1:close-after"});
  ASSERT_TRUE(server.started());
  ZQNFB* channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
  EXPECT_EQ(zqnucon(s_, channel, -1), 0);
  char unused = 0;
  for (int i = 0; i < 500 && zqnread(s_, channel, &unused, 0) == 0; ++i) ::usleep(10000);
  ASSERT_EQ(zqnread(s_, channel, &unused, 0), 1);  // end of file waits
  channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
  ASSERT_NE(channel, nullptr) << zqegerr(s_) << "/" << zqegsub(s_);
  EXPECT_EQ(server.logins(), 2);
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
  EXPECT_EQ(zqnucon(s_, channel, 1), 0);
}

}  // namespace
