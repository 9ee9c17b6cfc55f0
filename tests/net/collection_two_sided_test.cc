// Collection handles held on this machine and on a test server (requests 1
// to 4 and 40): one table of opens and information codes run on both sides,
// the version gates of the remote open, and the faults of a server's reply.
//
// The collection "coll" lives in the case's directory; the server, on the
// same machine, opens it through the same paths.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/net/two_sided.h"

namespace {

using zq::test::current_directory;
using zq::test::Server;
using zq::test::Side;
using zq::test::sides;
using zq::test::TwoSidedTest;
using zq::test::write_file;

class CollectionTwoSided : public TwoSidedTest {
 protected:
  void SetUp() override {
    TwoSidedTest::SetUp();
    here_ = current_directory();
    write_file("coll.CFG", "CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\nPTH = " + here_ + "/docs/\n");
    ASSERT_EQ(zqcvcrt(s_, (here_ + "/c.cat").c_str(), (here_ + "/c.cix").c_str(), nullptr, 0), 0) << zqegerr(s_);
    write_file("c.dct", std::string(8, '\0'));
    write_file("c.ref", std::string(1, '\0'));
  }

  // The locator of coll, on the side's server when it is remote.
  ZQBLOC locator(const Side& side, const std::string& spec) const {
    ZQBLOC loc{};
    std::snprintf(loc.path, sizeof loc.path, "%s/coll.CFG", here_.c_str());
    std::snprintf(loc.directory, sizeof loc.directory, "%s/", here_.c_str());
    if (side.remote) {
      std::snprintf(loc.server, sizeof loc.server, "127.0.0.1");
      std::snprintf(loc.driver, sizeof loc.driver, "%s", spec.c_str());
    }
    return loc;
  }

  // The locator of coll on a server started for the case.
  ZQBLOC on_server(const Server& server) const {
    Side side;
    side.remote = true;
    return locator(side, server.spec());
  }

  // A collection opened "r" on a started server; 0 when either fails.
  uint16_t open_on(const Server& server) {
    if (!server.started()) return 0;
    ZQBLOC loc = on_server(server);
    return zqbhcom(s_, &loc, "r", "r", 0, 0);
  }

  int32_t info(uint16_t handle, int32_t code) {
    int32_t value = -12345;
    EXPECT_EQ(zqbhgi(s_, handle, code, &value), 0) << code << " error " << zqegerr(s_);
    return value;
  }

  std::string here_;
};

struct InfoRow {
  const char* name;
  const char* open;
  int32_t code;
  int32_t local;   // the value on this machine
  int32_t remote;  // the value through a server
};

const InfoRow kInfoRows[] = {
    {"written", "w", ZQBHWR, 2, 2},
    {"read", "r", ZQBHWR, 0, 0},
    {"remote flag", "r", ZQBHRMT, 0, 0x20},
    {"block size", "r", 1024, 128, 128},
    {"blocks per record", "r", 2048, 16, 16},
    {"fields", "r", 512, 253, 253},
    {"catalog format", "r", 4096, 6, 6},
    {"value size", "r", 8, 1984, 1984},
    {"tables", "r", 12, 1, 1},
    {"position origin", "r", 0x8000, 256, 256},
    {"position step", "r", 0x2000, 128, 128},
    {"record range", "r", 0x4000, 4096, 4096},
    {"record count", "r", 1, 0, 0},
};

// Opens, reads one code and closes, on each side; versions 64 and 50 take
// the older forms of request 1.
TEST_F(CollectionTwoSided, InformationCodes) {
  run_table(zq::kRequestCollectionOpen, kInfoRows, sides({67, 64, 50}), [&](const InfoRow& row, const Side& side) {
    ZQBLOC loc = locator(side, side.remote ? server_->spec() : "");
    const uint16_t handle = zqbhcom(s_, &loc, row.open, "r", 0, 0);
    ASSERT_NE(handle, 0) << zqegerr(s_) << "/" << zqegsub(s_);
    EXPECT_EQ(info(handle, row.code), side.remote ? row.remote : row.local);
    EXPECT_EQ(zqbhcl(s_, handle), 0) << zqegerr(s_);
    EXPECT_EQ(zqbhgi(s_, handle, 1, &loc), -1);
    EXPECT_EQ(zqegerr(s_), ZQEHANDLE);
  });
}

// A compound collection "comp" of two or three members: the member count
// comes from the server, the codes a compound collection does not answer
// are 79 there as here, and it cannot be opened for writing.
TEST_F(CollectionTwoSided, CompoundCollections) {
  struct Row {
    const char* name;
    int members;
    const char* open;
    int32_t code;
    int32_t error;  // 0: the code answers value
    int32_t value;
  };
  const Row rows[] = {
      {"two members", 2, "r", ZQBHNMEM, 0, 2},   {"three members", 3, "r", ZQBHNMEM, 0, 3},
      {"record count", 2, "r", 1, ZQECMPND, 0},  {"minimum format", 2, "r", 4096, 0, 6},
      {"character set", 2, "r", 3, 0, -1},       {"written", 2, "w", ZQBHWR, ZQECMPND, 0},
  };
  std::string list;
  for (int i = 1; i <= 3; ++i) {
    const std::string m = "m" + std::to_string(i);
    write_file(m + ".CFG", "CAT = " + m + ".cat\nCIX = " + m + ".cix\nDCT = c.dct\nREF = c.ref\n");
    ASSERT_EQ(zqcvcrt(s_, (here_ + "/" + m + ".cat").c_str(), (here_ + "/" + m + ".cix").c_str(), nullptr, 0), 0);
  }
  run_table(zq::kRequestCollectionOpen, rows, sides({67}), [&](const Row& row, const Side& side) {
    std::string members;
    for (int i = 1; i <= row.members; ++i) members += "COL" + std::to_string(i) + " = m" + std::to_string(i) + ".CFG\n";
    write_file("comp.CFG", members);
    ZQBLOC loc = locator(side, side.remote ? server_->spec() : "");
    std::snprintf(loc.path, sizeof loc.path, "%s/comp.CFG", here_.c_str());
    const uint16_t handle = zqbhcom(s_, &loc, row.open, "r", 0, 0);
    if (row.code == ZQBHWR) {
      EXPECT_EQ(handle, 0);
      EXPECT_EQ(zqegerr(s_), row.error);
      return;
    }
    ASSERT_NE(handle, 0) << zqegerr(s_);
    unsigned char value[256];
    std::memset(value, 0xFF, sizeof value);
    const int32_t result = zqbhgi(s_, handle, row.code, value);
    if (row.error != 0) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(zqegerr(s_), row.error);
    } else if (row.value >= 0) {
      EXPECT_EQ(result, 0) << zqegerr(s_);
      int32_t number = 0;
      std::memcpy(&number, value, sizeof number);
      EXPECT_EQ(number, row.value);
    } else {
      EXPECT_EQ(result, 0) << zqegerr(s_);
      EXPECT_LE(value[255], 1);
    }
    EXPECT_EQ(zqbhcl(s_, handle), 0) << zqegerr(s_);
  });
}

// Peers of version 67 are sent this client's entry sizes, 20 and 528,
// after the strings of request 1; older ones are not.
TEST_F(CollectionTwoSided, EntrySizesOnTheWire) {
  struct Row {
    const char* name;
  };
  const Row rows[] = {{"open"}};
  run_table(zq::kRequestCollectionOpen, rows, sides({67, 66, 64}), [&](const Row&, const Side& side) {
    ZQBLOC loc = locator(side, side.remote ? server_->spec() : "");
    const uint16_t handle = zqbhcom(s_, &loc, "r", "r", 0, 0);
    ASSERT_NE(handle, 0) << zqegerr(s_);
    EXPECT_EQ(zqbhcl(s_, handle), 0);
    if (!side.remote) return;
    const std::string log = server_->log();
    EXPECT_EQ(zq::test::occurrences(log, "sizes=20/528"), side.agreed >= 67 ? 1 : 0) << log;
    EXPECT_EQ(zq::test::occurrences(log, "sizes=0/0"), side.agreed >= 67 ? 0 : 1) << log;
  });
}

// A record area from the server: servers below version 51 name it 224
// bytes short; versions 51 to 66 need the caller's entry sizes of at least
// 20 and 528, else the open is refused with 62 and makes no handle.
TEST_F(CollectionTwoSided, RecordAreaGates) {
  struct Row {
    const char* version;
    uint16_t field_size;
    uint16_t document_size;
    uint32_t area;  // 0: refused with 62
  };
  const Row rows[] = {
      {"67", 0, 0, 1000}, {"66", 0, 0, 0}, {"66", 19, 528, 0}, {"66", 20, 528, 1000}, {"50", 0, 0, 1224},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.version) + " " + std::to_string(row.field_size));
    Server server({"--version", row.version, "--record-area", "1000"});
    ASSERT_TRUE(server.started());
    ZQBLOC loc = on_server(server);
    const uint16_t handle = zqbhcom(s_, &loc, "r", "r", row.field_size, row.document_size);
    if (row.area == 0) {
      EXPECT_EQ(handle, 0);
      EXPECT_EQ(zqegerr(s_), ZQENOTSUP);
      void* left = nullptr;
      EXPECT_EQ(zqppseqp(s_, 1, 0, &left), -1) << "a handle was left";
      continue;
    }
    ASSERT_NE(handle, 0) << zqegerr(s_);
    void* object = nullptr;
    ASSERT_EQ(zqpphtop(s_, handle, &object), 0);
    EXPECT_EQ(static_cast<ZQBH*>(object)->record_area_size, row.area);
    EXPECT_EQ(zqppptoh(s_, object, nullptr), 0);
    EXPECT_EQ(zqbhcl(s_, handle), 0);
  }
}

struct SetRow {
  const char* name;
  int32_t code;
  int32_t value;
  int32_t result;
  int32_t error;
};

const SetRow kSetRows[] = {
    {"set the update lock again", 4, 1, -1, ZQEBUSY},
    {"code 5", 5, 1, -1, ZQEARG},
};

TEST_F(CollectionTwoSided, SetInformation) {
  run_table(zq::kRequestCollectionOpen, kSetRows, sides({67}), [&](const SetRow& row, const Side& side) {
    ZQBLOC loc = locator(side, side.remote ? server_->spec() : "");
    const uint16_t handle = zqbhcom(s_, &loc, "w", "r", 0, 0);
    ASSERT_NE(handle, 0) << zqegerr(s_);
    EXPECT_EQ(zqbhsi(s_, handle, row.code, &row.value), row.result);
    if (row.result != 0) {
      EXPECT_EQ(zqegerr(s_), row.error);
    }
    EXPECT_EQ(zqbhcl(s_, handle), 0);
  });
}

// Request 40 gives back the server's relative name and result.
TEST_F(CollectionTwoSided, RelativePath) {
  struct Row {
    const char* name;
    const char* file;
    int32_t flags;
    const char* relative;
  };
  const std::string inside = here_ + "/docs/c/x";
  const Row rows[] = {{"inside", inside.c_str(), 0x20, "c/x"}, {"outside", "/c/x", 0x20, "/c/x"}};
  run_table(zq::kRequestCollectionOpen, rows, sides({67}), [&](const Row& row, const Side& side) {
    ZQBLOC loc = locator(side, side.remote ? server_->spec() : "");
    const uint16_t handle = zqbhcom(s_, &loc, "r", "r", 0, 0);
    ASSERT_NE(handle, 0) << zqegerr(s_);
    ZQCDOC entry{};
    std::snprintf(entry.file_name, sizeof entry.file_name, "%s", row.file);
    ZQCREC record{};
    record.entries = &entry;
    record.entry_count = 1;
    EXPECT_GE(zqbfrel(s_, handle, &record, row.flags), 0) << zqegerr(s_);
    EXPECT_STREQ(entry.file_name, row.relative);
    EXPECT_EQ(zqbhcl(s_, handle), 0);
  });
}

// Code 214: the engine's version in the first field; a server of version
// 61 or later sends the second and third (here its own engine version and
// an empty field), an older one is refused with 83.
TEST_F(CollectionTwoSided, VersionTexts) {
  struct Row {
    const char* name;
  };
  const Row rows[] = {{"version fields"}};
  char engine[16] = {};
  ASSERT_EQ(zquver(s_, engine), 0);
  run_table(zq::kRequestCollectionOpen, rows, sides({67, 60}), [&](const Row&, const Side& side) {
    ZQBLOC loc = locator(side, side.remote ? server_->spec() : "");
    const uint16_t handle = zqbhcom(s_, &loc, "r", "r", 0, 0);
    ASSERT_NE(handle, 0) << zqegerr(s_);
    char fields[30];
    std::memset(fields, 'x', sizeof fields);
    if (side.remote && side.agreed < 61) {
      EXPECT_EQ(zqbhgi(s_, handle, ZQBHVER, fields), -1);
      EXPECT_EQ(zqegerr(s_), ZQEOLDSRV);
      int32_t flag = -1;
      EXPECT_EQ(zqbhgi(s_, handle, 215, &flag), 0);
      EXPECT_EQ(flag, 0);
    } else {
      EXPECT_EQ(zqbhgi(s_, handle, ZQBHVER, fields), 0) << zqegerr(s_);
      EXPECT_STREQ(fields, engine);
      EXPECT_STREQ(fields + 10, side.remote ? engine : "");
      EXPECT_STREQ(fields + 20, "");
    }
    EXPECT_EQ(zqbhcl(s_, handle), 0);
  });
}

// Version fields longer than their rooms: error 13, and the connection is
// closed, not cached.
TEST_F(CollectionTwoSided, LongVersionTexts) {
  Server server({"--fault", "3:1:long-drive"});
  const uint16_t handle = open_on(server);
  ASSERT_NE(handle, 0) << zqegerr(s_);
  char fields[30];
  EXPECT_EQ(zqbhgi(s_, handle, ZQBHVER, fields), -1);
  EXPECT_EQ(zqegerr(s_), ZQETOOBIG);
  EXPECT_EQ(std::strlen(fields + 10), 9u);
  EXPECT_EQ(zqbhcl(s_, handle), -1);
  expect_fresh_login(server);
}

// zqbhen asks the servers of the server list with request 33: each server's
// list opens with an empty name; a call-back that stops ends the walk after
// that server, whose list is still read whole.
TEST_F(CollectionTwoSided, ServerLists) {
  Server server({"--dir", here_});
  ASSERT_TRUE(server.started());
  const std::string list = "ZQNPATH=127.0.0.1/" + server.spec() + ";127.0.0.1/" + server.spec();
  ASSERT_EQ(zqupenv(s_, list.c_str()), 0);
  struct Heard {
    std::vector<std::string> names;
    int stop_at = 0;  // stop at the n-th collection name; 0 never
  };
  const auto hear = [](const char* name, void* user, int32_t error, const char* address, const char*) -> int32_t {
    auto* heard = static_cast<Heard*>(user);
    heard->names.push_back(std::string(name) + "|" + std::to_string(error) + "|" + (address != nullptr ? address : ""));
    return heard->stop_at != 0 && static_cast<int>(heard->names.size()) == heard->stop_at ? 1 : 0;
  };
  const std::string found = here_ + "/coll.CFG|0|127.0.0.1";
  Heard all;
  EXPECT_EQ(zqbhen(s_, hear, &all, 0), 0) << zqegerr(s_);
  EXPECT_EQ(all.names, (std::vector<std::string>{"|0|127.0.0.1", found, "|0|127.0.0.1", found}));
  Heard stopped{{}, 2};
  EXPECT_EQ(zqbhen(s_, hear, &stopped, 0), 1);
  EXPECT_EQ(stopped.names, (std::vector<std::string>{"|0|127.0.0.1", found}));
  Heard none;
  EXPECT_EQ(zqbhen(s_, hear, &none, 2), 0);
  EXPECT_TRUE(none.names.empty());
  // An unknown driver is reported with -11; the call-back's answer to a
  // failure ends the enumeration with that answer.
  ASSERT_EQ(zqupenv(s_, ("ZQNPATH=127.0.0.1/nosuchdriver;127.0.0.1/" + server.spec()).c_str()), 0);
  const auto refuse = [](const char*, void* user, int32_t error, const char*, const char*) -> int32_t {
    *static_cast<int32_t*>(user) = error;
    return error != 0 ? 7 : 0;
  };
  int32_t reported = 0;
  EXPECT_EQ(zqbhen(s_, refuse, &reported, 0), 7);
  EXPECT_EQ(reported, -11);
  // The connection stays in step: the next request is answered.
  ZQBLOC loc{};
  std::snprintf(loc.path, sizeof loc.path, "%s/coll.CFG", here_.c_str());
  std::snprintf(loc.server, sizeof loc.server, "127.0.0.1");
  std::snprintf(loc.driver, sizeof loc.driver, "%s", server.spec().c_str());
  const uint16_t handle = zqbhcom(s_, &loc, "r", "r", 0, 0);
  EXPECT_NE(handle, 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, handle), 0);
}

// A server that refuses the close with error 84 keeps the handle, and its
// connection, usable; the next close succeeds.
TEST_F(CollectionTwoSided, RefusedClose) {
  Server server({"--fault", "2:1:busy"});
  const uint16_t handle = open_on(server);
  ASSERT_NE(handle, 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, handle), -1);
  EXPECT_EQ(zqegerr(s_), ZQESTATE);
  EXPECT_EQ(info(handle, 1), 0);
  EXPECT_EQ(zqbhcl(s_, handle), 0) << zqegerr(s_);
  EXPECT_EQ(server.logins(), 1);
}

// A server path longer than the locator's room: error 13, no handle, and the
// connection closed, not cached.
TEST_F(CollectionTwoSided, LongServerPath) {
  Server server({"--fault", "1:1:long-drive"});
  ASSERT_TRUE(server.started());
  ZQBLOC loc = on_server(server);
  EXPECT_EQ(zqbhcom(s_, &loc, "ra", "r", 0, 0), 0);
  EXPECT_EQ(zqegerr(s_), ZQETOOBIG);
  EXPECT_NE(std::memchr(loc.path, '\0', sizeof loc.path), nullptr);
  void* left = nullptr;
  EXPECT_EQ(zqppseqp(s_, 1, 0, &left), -1) << "a handle was left";
  expect_fresh_login(server);
}

// A reply the transport cannot read fails the open with its error and
// makes no handle; bytes after a reply fail the request after it. Neither
// leaves a cached connection: the next connection logs in afresh.
TEST_F(CollectionTwoSided, FaultsOfTheServersReply) {
  struct Row {
    const char* plan;
    bool at_info;  // the fault hits request 3, after the open
  };
  for (const Row row : {Row{"1:1:truncated", false}, Row{"1:1:hangup", false}, Row{"3:1:trailing-bytes", true}}) {
    SCOPED_TRACE(row.plan);
    Server server({"--fault", row.plan});
    ASSERT_TRUE(server.started());
    ZQBLOC loc = on_server(server);
    const uint16_t handle = zqbhcom(s_, &loc, "r", "r", 0, 0);
    if (!row.at_info) {
      EXPECT_EQ(handle, 0);
      EXPECT_EQ(zqegerr(s_), ZQENET);
      void* left = nullptr;
      EXPECT_EQ(zqppseqp(s_, 1, 0, &left), -1) << "a handle was left";
    } else {
      ASSERT_NE(handle, 0) << zqegerr(s_);
      // The reply is read whole; the bytes after it fail the next request.
      int32_t value = -1;
      EXPECT_EQ(zqbhgi(s_, handle, 1, &value), 0);
      EXPECT_EQ(value, 0);
      EXPECT_EQ(zqbhgi(s_, handle, 1, &value), -1);
      EXPECT_EQ(zqegerr(s_), ZQEPROTO);
      EXPECT_EQ(zqbhcl(s_, handle), -1);
      EXPECT_EQ(zqbhgi(s_, handle, 1, &value), -1);
      EXPECT_EQ(zqegerr(s_), ZQEHANDLE);
    }
    expect_fresh_login(server);
  }
}

// An error record whose number is 0 still fails the request with an error;
// the handle stays usable, and closing it twice fails the second time.
TEST_F(CollectionTwoSided, ZeroErrorRecordAndDoubleClose) {
  Server server({"--fault", "3:1:zero-error"});
  const uint16_t handle = open_on(server);
  ASSERT_NE(handle, 0) << zqegerr(s_);
  int32_t value = -1;
  EXPECT_EQ(zqbhgi(s_, handle, 1, &value), -1);
  EXPECT_NE(zqegerr(s_), 0);
  EXPECT_EQ(zqbhgi(s_, handle, 1, &value), 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, handle), 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, handle), -1);
  EXPECT_EQ(zqegerr(s_), ZQEHANDLE);
  EXPECT_EQ(zqbhgi(s_, handle, 1, &value), -1);
  EXPECT_EQ(zqegerr(s_), ZQEHANDLE);
  void* left = nullptr;
  EXPECT_EQ(zqppseqp(s_, 1, 0, &left), -1) << "a handle was left";
}

// A server that refuses the open after a whole reply leaves the connection
// in the cache, with or without the letter "a": the next connection needs
// no second login.
TEST_F(CollectionTwoSided, RefusedOpenKeepsTheConnection) {
  for (const char* letters : {"r", "ra"}) {
    SCOPED_TRACE(letters);
    Server server({});
    ASSERT_TRUE(server.started());
    ZQBLOC loc = on_server(server);
    std::snprintf(loc.path, sizeof loc.path, "%s/nosuch.CFG", here_.c_str());
    EXPECT_EQ(zqbhcom(s_, &loc, letters, "r", 0, 0), 0);
    EXPECT_NE(zqegerr(s_), 0);
    EXPECT_NE(zqegerr(s_), ZQENET);
    expect_cached_login(server);
  }
}

}  // namespace
