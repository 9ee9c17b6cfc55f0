// The server search of zqfgsh (request 0): one table of server lists run
// against test servers of several versions, and the network driver's own
// locate and listing entry points, scripted through the test plug-in.
//
// The servers hold their collections in directories of the case, put
// first in their search lists (--dir): the side's server of the fixture
// holds "coll"; a helper started for a row holds "coll" and "spare" and
// commits the row's faults; an empty one holds nothing. The client's own
// search list holds none of them, so that its local lookup fails and
// leaves the path in its creation directory, create/.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/net/two_sided.h"

namespace {

using zq::test::current_directory;
using zq::test::FreshSessionTest;
using zq::test::occurrences;
using zq::test::Server;
using zq::test::Side;
using zq::test::sides;
using zq::test::TwoSidedTest;
using zq::test::write_file;

constexpr char kRequestLogged[] = "request 0 ";

// A port of 127.0.0.1 that refuses connections while it lives: bound,
// never listening.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      spec_ = "tcp" + std::to_string(ntohs(address.sin_port));
    }
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  ~RefusedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& spec() const { return spec_; }

 private:
  int fd_ = -1;
  std::string spec_;
};

// Makes the collection directories of the servers: side/ holds coll,
// helper/ coll and spare, empty/ nothing.
void make_collections() {
  for (const char* directory : {"side", "helper", "empty"}) ASSERT_EQ(::mkdir(directory, 0755), 0);
  for (const char* file : {"side/coll.CFG", "helper/coll.CFG", "helper/spare.CFG"}) write_file(file, "CAT = c.cat\n");
}

// ---- the walk through server lists -----------------------------------------------

enum class Role { kSide, kHelper, kEmpty, kRefused };

struct ListEntry {
  Role role;
  const char* address = "127.0.0.1";
};

struct WalkRow {
  const char* name;
  const char* asked;           // the name given to zqfgsh
  std::vector<ListEntry> list;
  const char* fault;           // the helper's fault plan, or nullptr
  int32_t result;
  int32_t error;               // after a failure
  int answered;                // the entry whose driver the locator names (server 127.0.0.1), or -1
  const char* path;            // how the locator's path ends; nullptr: not checked
  std::vector<bool> asked_servers;  // per entry, whether its server was asked (the side's always is)
  bool cached;                 // the answering connection stays in the connection table
};

const WalkRow kWalkRows[] = {
    {"found on the first entry", "coll", {{Role::kSide}}, nullptr, 0, 0, 0, "/side/coll.CFG", {true}, true},
    {"not found on the first, found on the second", "coll", {{Role::kEmpty}, {Role::kSide}}, nullptr, 0, 0, 1,
     "/side/coll.CFG", {true, true}, true},
    {"an unreachable entry", "coll", {{Role::kRefused}, {Role::kSide}}, nullptr, 0, 0, 1, "/side/coll.CFG",
     {false, true}, true},
    {"a hang-up", "coll", {{Role::kHelper}, {Role::kSide}}, "0:1:hangup", 0, 0, 1, "/side/coll.CFG",
     {true, true}, true},
    {"a reply cut off in its middle", "coll", {{Role::kHelper}, {Role::kSide}}, "0:1:truncated", 0, 0, 1,
     "/side/coll.CFG", {true, true}, true},
    {"a network failure and not found", "none", {{Role::kRefused}, {Role::kSide}}, nullptr, -1, ZQENET, 0,
     "/create/none.CFG", {false, true}, false},
    {"a hard error ends the search", "spare", {{Role::kSide}, {Role::kHelper}, {Role::kEmpty}}, "0:1:error-record",
     -1, ZQEARG, 1, nullptr, {true, true, false}, true},
    {"a reply with bytes after it", "spare", {{Role::kSide}, {Role::kHelper}}, "0:1:trailing-bytes", 0, 0, 1,
     "/helper/spare.CFG", {true, true}, false},
    {"a drive longer than its room", "spare", {{Role::kSide}, {Role::kHelper}, {Role::kEmpty}}, "0:1:long-drive",
     -1, ZQETOOBIG, -1, "", {true, true, false}, false},
    {"a success without strings keeps the locator's path", "spare", {{Role::kSide}, {Role::kHelper}},
     "0:1:success-2", 0, 0, 1, "/create/spare.CFG", {true, true}, true},
    {"a named server: the first walk", "coll@127.0.0.1", {{Role::kSide}, {Role::kEmpty}}, nullptr, 0, 0, 0,
     "/side/coll.CFG", {true, false}, true},
    {"a named server: the second walk", "spare@127.0.0.1", {{Role::kSide}, {Role::kHelper, "elsewhere"}}, nullptr,
     0, 0, 1, "/helper/spare.CFG", {true, true}, true},
    {"a named server: not found by either walk", "none@127.0.0.1", {{Role::kSide}, {Role::kEmpty, "elsewhere"}},
     nullptr, -1, ZQENOCOLL, 0, "/none.CFG", {true, true}, true},
};

// The walk has no local branch of its own (the local lookup is tested in
// tests/catalog/locator_test.cc), so the table runs on the remote sides
// only; the side's server is the one that holds "coll".
TEST_F(TwoSidedTest, ServerWalk) {
  make_collections();
  const std::string here = current_directory();
  const RefusedPort refused;
  ASSERT_FALSE(refused.spec().empty());
  // Where the client's local lookup puts a collection it does not find.
  ASSERT_EQ(::mkdir("create", 0755), 0);
  ASSERT_EQ(zqupenv(s_, ("ZELCREATE=" + here + "/create").c_str()), 0);
  std::vector<Side> remote = sides({67, 60, 13});
  remote.erase(remote.begin());
  for (Side& side : remote) {
    side.options.push_back("--dir");
    side.options.push_back(here + "/side");
  }
  run_table(zq::kRequestLocate, kWalkRows, remote, [&](const WalkRow& row, const Side& side) {
    // The helpers are of the side's version.
    std::vector<std::string> version(side.options.begin(), side.options.end() - 2);
    std::vector<std::unique_ptr<Server>> started(row.list.size());
    std::vector<std::string> specs;
    std::string list;
    for (std::size_t i = 0; i < row.list.size(); ++i) {
      std::vector<std::string> options = version;
      switch (row.list[i].role) {
        case Role::kSide: specs.push_back(server_->spec()); break;
        case Role::kRefused: specs.push_back(refused.spec()); break;
        case Role::kHelper:
        case Role::kEmpty:
          options.push_back("--dir");
          options.push_back(here + (row.list[i].role == Role::kHelper ? "/helper" : "/empty"));
          if (row.list[i].role == Role::kHelper && row.fault != nullptr) {
            options.push_back("--fault");
            options.push_back(row.fault);
          }
          started[i] = std::make_unique<Server>(options);
          ASSERT_TRUE(started[i]->started());
          specs.push_back(started[i]->spec());
          break;
      }
      list += std::string(row.list[i].address) + "/" + specs.back() + ";";
    }
    ASSERT_EQ(zqupenv(s_, ("ZQNPATH=" + list).c_str()), 0);

    ZQBLOC locator;
    EXPECT_EQ(zqfgsh(s_, row.asked, &locator), row.result);
    if (row.result != 0) {
      EXPECT_EQ(zqegerr(s_), row.error);
    }
    if (row.path != nullptr) {
      EXPECT_TRUE(std::string(locator.path).ends_with(row.path)) << locator.path;
      if (row.path[0] == '\0') {
        EXPECT_STREQ(locator.path, "");
      }
    }
    EXPECT_TRUE(std::string(locator.directory).ends_with("/") || locator.directory[0] == '\0') << locator.directory;
    EXPECT_STREQ(locator.drive, "");
    EXPECT_STREQ(locator.server, row.answered >= 0 ? "127.0.0.1" : "");
    EXPECT_EQ(std::string(locator.driver), row.answered >= 0 ? specs[row.answered] : "");
    for (std::size_t i = 0; i < row.list.size(); ++i) {
      if (started[i] == nullptr) continue;
      EXPECT_EQ(occurrences(started[i]->log(), kRequestLogged) > 0, row.asked_servers[i]) << "entry " << i;
    }
    const std::string& answering = specs[row.answered >= 0 ? row.answered : 1];
    EXPECT_EQ(zqnctfnd(s_, "127.0.0.1", answering.c_str(), nullptr) == 0, row.cached);
    (void)zqupenv(s_, "ZQNPATH=");
  });
}

// ---- the driver's own locate and listing ---------------------------------------------

// The session's plug-in table is the shipped one and a row of the scripted
// driver of the test plug-in; the server holds "coll".
class LocateThroughDriver : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    make_collections();
    const std::string here = current_directory();
    ASSERT_EQ(::mkdir("lib", 0755), 0);
    library_ = here + "/lib/libzqtp.so";
    {
      std::ifstream in(std::string(ZQ_TEST_PLUGIN_DIR) + "/libzqtestplugin.so", std::ios::binary);
      std::ofstream out(library_, std::ios::binary);
      out << in.rdbuf();
    }
    ASSERT_EQ(::chmod(library_.c_str(), 0755), 0);
    write_file("zelquor.ezq", zq::test::read_file(std::string(ZQ_TEST_DATA_DIR) + "/zelquor.ezq") +
                                  "KINF scripted* " + library_ +
                                  " zqtp_driver_open - zqtp_driver_find zqtp_driver_list\n");
    ASSERT_EQ(::chmod("zelquor.ezq", 0644), 0);
    ASSERT_EQ(zqupenv(s_, ("ZELSEARCH=" + here + ";" ZQ_TEST_DATA_DIR).c_str()), 0);
    server_ = std::make_unique<Server>(std::vector<std::string>{"--dir", here + "/side"});
    ASSERT_TRUE(server_->started());
  }

  // Servers the scripted listing has called back so far.
  int listed() const {
    void* handle = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return 0;
    auto* count = reinterpret_cast<int32_t (*)()>(::dlsym(handle, "zqtp_listed_count"));
    const int n = count != nullptr ? count() : 0;
    ::dlclose(handle);
    return n;
  }

  std::string library_;
  std::unique_ptr<Server> server_;
};

struct DriverRow {
  const char* name;
  const char* find;   // ZQTP_FIND
  const char* list;   // ZQTP_LIST
  const char* entries;  // the server list; "S" stands for the server's driver spec
  int32_t result;
  int32_t error;
  int32_t sub;
  const char* path;     // how the locator's path ends
  const char* server;
  const char* driver;   // "S" as above
  int listed;           // servers the listing called back
};

const DriverRow kDriverRows[] = {
    {"the driver locates it", "found", "", "/scripted:S", 0, 0, 0, "/scripted/coll.CFG", "", "scripted:S", 0},
    {"the driver knows it is not there", "missing", "127.0.0.1", "/scripted:S", -1, ZQENOCOLL, 0, "", "", "", 0},
    {"the listing's servers in turn, to the first that has it", "cannot", "127.0.0.2,127.0.0.1,127.0.0.3",
     "/scripted:S", 0, 0, 0, "/side/coll.CFG", "127.0.0.1", "scripted:S", 2},
    {"a listed server that cannot be reached", "cannot", "127.0.0.2", "/scripted:S", -1, ZQENET, 38, "",
     "127.0.0.2", "scripted:S", 1},
    {"a driver that cannot list", "cannot", "cannot", "/scripted:S", -1, ZQENOCOLL, 0, "", "", "", 0},
    {"a failed listing is a network failure: the next entry is asked", "cannot", "broken",
     "/scripted:S;127.0.0.1/S", 0, 0, 0, "/side/coll.CFG", "127.0.0.1", "S", 0},
    {"a failed listing is a network failure: its error is kept", "cannot", "broken", "/scripted:S", -1, ZQENOMEM,
     0, "", "", "scripted:S", 0},
    {"found by the driver after a server that failed: no address of that server stays", "found", "",
     "127.0.0.1/nosuch;/scripted:S", 0, 0, 0, "/scripted/coll.CFG", "", "scripted:S", 0},
    {"a driver with neither entry point", "found", "", "/S", -1, ZQENOCOLL, 0, "", "", "", 0},
    {"no such driver", "found", "", "/nosuch", -1, ZQENET, 11, "", "", "nosuch", 0},
};

std::string with_spec(const std::string& text, const std::string& spec) {
  std::string out;
  for (const char c : text) out += c == 'S' ? spec : std::string(1, c);
  return out;
}

TEST_F(LocateThroughDriver, LocateAndListingEntryPoints) {
  for (const DriverRow& row : kDriverRows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(zqupenv(s_, (std::string("ZQTP_FIND=") + row.find).c_str()), 0);
    ASSERT_EQ(zqupenv(s_, (std::string("ZQTP_LIST=") + row.list).c_str()), 0);
    ASSERT_EQ(zqupenv(s_, ("ZQNPATH=" + with_spec(row.entries, server_->spec())).c_str()), 0);
    const int before = listed();
    ZQBLOC locator;
    EXPECT_EQ(zqfgsh(s_, "coll", &locator), row.result);
    if (row.result != 0) {
      EXPECT_EQ(zqegerr(s_), row.error);
      EXPECT_EQ(zqegsub(s_), row.sub);
    }
    if (row.path[0] != '\0') {
      EXPECT_TRUE(std::string(locator.path).ends_with(row.path)) << locator.path;
    }
    EXPECT_STREQ(locator.server, row.server);
    EXPECT_EQ(std::string(locator.driver), with_spec(row.driver, server_->spec()));
    EXPECT_EQ(listed() - before, row.listed);
  }
}

// The collections of the server list through a driver's own listing: the
// driver cannot list collections, so each server it lists is asked with
// request 33; a failed listing reaches the call-back as an error, one that
// cannot list at all does not, and a call-back that stops ends the walk.
TEST_F(LocateThroughDriver, EnumerationThroughTheDriversListing) {
  struct Entry {
    std::string name;
    std::string server;
    int32_t error;
  };
  struct Walk {
    std::vector<Entry> remote;  // entries with a server or an error
    bool stop_at_first = false;
  };
  const auto callback = [](const char* name, void* user, int32_t error, const char* server, const char*) -> int32_t {
    auto* walk = static_cast<Walk*>(user);
    if (server[0] == '\0' && error == 0) return 0;
    if (name[0] == '\0' && error == 0) return 0;  // the start of a server's list
    walk->remote.push_back({name, server, error});
    return walk->stop_at_first ? 1 : 0;
  };
  struct Row {
    const char* list;
    bool stop;
    int32_t result;
    std::vector<std::string> names;  // "ERROR n" for a failure
    int listed;
  };
  const Row rows[] = {
      {"127.0.0.1", false, 0, {"coll"}, 1},
      {"127.0.0.1,127.0.0.1", true, 1, {"coll"}, 1},
      {"broken", false, 0, {"ERROR 14", "ERROR 14"}, 0},  // both listings failed
      {"127.0.0.2", false, 0, {"ERROR -38"}, 1},            // a network failure: its sub-code
      {"cannot", false, 0, {}, 0},
  };
  ASSERT_EQ(zqupenv(s_, ("ZQNPATH=/scripted:" + server_->spec()).c_str()), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list);
    ASSERT_EQ(zqupenv(s_, (std::string("ZQTP_LIST=") + row.list).c_str()), 0);
    Walk walk;
    walk.stop_at_first = row.stop;
    const int before = listed();
    EXPECT_EQ(zqbhen(s_, callback, &walk, 0), row.result) << zqegerr(s_);
    std::vector<std::string> names;
    for (const Entry& e : walk.remote) {
      if (e.error != 0) {
        names.push_back("ERROR " + std::to_string(e.error));
        continue;
      }
      EXPECT_EQ(e.server, "127.0.0.1");
      const std::string stem = e.name.substr(e.name.find_last_of('/') + 1);
      names.push_back(stem.substr(0, stem.find('.')));
    }
    EXPECT_EQ(names, row.names);
    EXPECT_EQ(listed() - before, row.listed);
  }
}

}  // namespace
