// two_sided.h: one table of cases run through the engine's local branch and
// through the test server (test_server.cc) on 127.0.0.1, with the same rows
// and the same expected results on every side.
//
// A request's test writes its rows once (each with a name) and a body that
// runs one row and checks what the row expects, whatever the side:
//
//   struct Row { const char* name; ...; int32_t result; };
//   constexpr Row kRows[] = {...};
//   TEST_F(TwoSidedTest, Something) {
//     run_table(kRequestSomething, kRows, sides({67, 60, 13}),
//               [&](const Row& row, const Side& side) { ... EXPECT_EQ(..., row.result); });
//   }
//
// sides() gives the local side (no connection) and a remote side for each
// server version, the version column of the table. On a remote side one
// server is started and one connection made before the first row, so the
// operation under test also goes to the server; the fixture checks that the
// login took the form the catalogue gives for the version offered, that each
// row reached the server exactly when the catalogue says the agreed version
// takes the request, and that the connection stays in step after every row.
// Server, the running server process, serves the other loopback tests too.
#ifndef ZQ_TESTS_NET_TWO_SIDED_H
#define ZQ_TESTS_NET_TWO_SIDED_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "bpi/net/requests.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace zq::test {

// How often text occurs in log.
inline int occurrences(const std::string& log, const std::string& text) {
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The locator of the collection "coll" in directory, on the server of the
// driver spec when spec is not empty.
inline ZQBLOC collection_locator(const std::string& directory, const std::string& spec) {
  ZQBLOC loc{};
  std::snprintf(loc.path, sizeof loc.path, "%s/coll.CFG", directory.c_str());
  std::snprintf(loc.directory, sizeof loc.directory, "%s/", directory.c_str());
  if (!spec.empty()) {
    std::snprintf(loc.server, sizeof loc.server, "127.0.0.1");
    std::snprintf(loc.driver, sizeof loc.driver, "%s", spec.c_str());
  }
  return loc;
}

// The collection at loc opened for reading (open and share letters "r"),
// or 0 with a test failure naming the error.
inline uint16_t open_for_reading(ZQSESS* s, ZQBLOC loc) {
  const uint16_t handle = zqbhcom(s, &loc, "r", "r", 0, 0);
  EXPECT_NE(handle, 0) << zqegerr(s) << "/" << zqegsub(s);
  return handle;
}

// A running test server; stopped (SIGTERM) when destroyed.
class Server {
 public:
  explicit Server(const std::vector<std::string>& options) {
    log_path_ = current_directory() + "/server-" + std::to_string(++count_) + ".log";
    std::vector<std::string> words = {ZQ_TEST_SERVER, "--search", ZQ_TEST_DATA_DIR, "--log", log_path_};
    words.insert(words.end(), options.begin(), options.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The first line is "port N", once the server listens.
    std::string line;
    pollfd entry = {out[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && ::poll(&entry, 1, 10000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("port ", 0) == 0) spec_ = "tcp" + line.substr(5);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    (void)::waitpid(pid_, nullptr, 0);
  }

  bool started() const { return !spec_.empty(); }
  const std::string& spec() const { return spec_; }
  // What the server logged so far; children write their lines as they go.
  std::string log() const { return read_file(log_path_); }
  int logins() const { return occurrences(log(), "login "); }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  std::string spec_;
  std::string log_path_;
};

// One side of a table: the local branch, or a test server of a version.
struct Side {
  std::string name;
  bool remote = false;
  std::vector<std::string> options;  // the server's options
  uint16_t offered = 0;              // the version the client's accepted login offered
  uint16_t agreed = 0;               // the version agreed at login, which chooses the later forms
};

// The local side, then a remote side for each server version. The client
// offers 67 and agrees on the lower of 67 and the server's version; a
// version of 13 or below is a server that refuses that login, so that the
// client comes back with the older login form and version 13.
inline std::vector<Side> sides(std::initializer_list<uint16_t> versions) {
  constexpr uint16_t kOffered = 67;
  constexpr uint16_t kOldVersion = 13;
  std::vector<Side> list(1);
  list[0].name = "local";
  for (const uint16_t version : versions) {
    Side side{"server " + std::to_string(version), true, {"--version", std::to_string(version)}, kOffered,
              version < kOffered ? version : kOffered};
    if (version <= kOldVersion) {
      side.options.push_back("--refuse-first");
      side.offered = side.agreed = kOldVersion;
    }
    list.push_back(side);
  }
  return list;
}

class TwoSidedTest : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    ASSERT_EQ(zqupenv(s_, "ZELSEARCH=" ZQ_TEST_DATA_DIR), 0);
  }

  // Runs body(row, side) for every row on every side. On a remote side the
  // connection is channel_ and its server server_, both made before the
  // first row; a row reaches the server (the server logs request opcode)
  // exactly when the catalogue gives opcode a form at the agreed version.
  template <class Rows, class Body>
  void run_table(uint16_t opcode, const Rows& rows, const std::vector<Side>& sides, Body body) {
    for (const Side& side : sides) {
      SCOPED_TRACE(side.name);
      if (side.remote && !enter(side)) continue;
      const bool taken = !side.remote || request_form(opcode, side.agreed).has_value();
      const std::string logged = "request " + std::to_string(opcode) + " ";
      for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int before = side.remote ? occurrences(server_->log(), logged) : 0;
        body(row, side);
        if (!side.remote) continue;
        const std::string log = server_->log();
        EXPECT_EQ(occurrences(log, logged) > before, taken) << log;
        EXPECT_EQ(channel_->flags & ZQNFBROKEN, 0u) << "the connection is out of step";
      }
      leave();
    }
  }

  // The next connection to server logs in afresh: the last one was closed,
  // not cached.
  void expect_fresh_login(const Server& server) {
    ZQNFB* channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(server.logins(), 2) << server.log();
    EXPECT_EQ(zqnucon(s_, channel, 1), 0);
  }

  // The next connection to server is the cached one: no second login.
  void expect_cached_login(const Server& server) {
    ZQNFB* channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(server.logins(), 1) << server.log();
    EXPECT_EQ(zqnucon(s_, channel, 1), 0);
  }

  ZQNFB* channel_ = nullptr;
  std::unique_ptr<Server> server_;

 private:
  // Starts the side's server and logs in: the server reads the login in
  // the form the catalogue gives for the version offered.
  bool enter(const Side& side) {
    server_ = std::make_unique<Server>(side.options);
    EXPECT_TRUE(server_->started());
    if (!server_->started()) return false;
    channel_ = zqnconn(s_, "127.0.0.1", server_->spec().c_str());
    EXPECT_NE(channel_, nullptr) << zqegerr(s_) << "/" << zqegsub(s_);
    if (channel_ == nullptr) return false;
    EXPECT_EQ(zqnver(s_, channel_), side.agreed);
    const std::string log = server_->log();
    EXPECT_EQ(occurrences(log, "login version=" + std::to_string(side.offered) + " "), 1) << log;
    return true;
  }
  void leave() {
    if (channel_ != nullptr) {
      EXPECT_EQ(zqnucon(s_, channel_, 1), 0);
    }
    channel_ = nullptr;
    server_.reset();
  }
};

}  // namespace zq::test

#endif  // ZQ_TESTS_NET_TWO_SIDED_H
