// The files of catalogued documents on this machine and through a test
// server: file information (request 16), full paths (63) and build logs
// (37), one table each, run on both sides with the same rows.
//
// The collections live in the case's directory; the server, on the same
// machine, opens them through the same paths, so both sides answer alike.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "bpi/who.h"
#include "tests/support/catalog_records.h"
#include "tests/net/test_server.h"
#include "tests/net/two_sided.h"

namespace {

using zq::test::current_directory;
using zq::test::Server;
using zq::test::Side;
using zq::test::sides;
using zq::test::TwoSidedTest;
using zq::test::write_file;

constexpr char kText[] = "the text of the document\n";

class DocumentFilesTwoSided : public TwoSidedTest {
 protected:
  void SetUp() override {
    TwoSidedTest::SetUp();
    here_ = current_directory();
    zq::test::write_collection(s_, here_, "coll", "docs");
    zq::test::write_collection(s_, here_, "m1", "d1");
    write_file("comp.CFG", "COL1 = m1.CFG\n");
    ASSERT_EQ(::mkdir("docs", 0755), 0);
    write_file("docs/a.txt", kText);
  }

  ZQBLOC locator(const std::string& spec, const char* name = "coll") {
    ZQBLOC loc = zq::test::collection_locator(here_, spec);
    std::snprintf(loc.path, sizeof loc.path, "%s/%s.CFG", here_.c_str(), name);
    return loc;
  }

  uint16_t open_at(const std::string& spec) {
    ZQBLOC loc = locator(spec);
    const uint16_t handle = zqbhcom(s_, &loc, "r", "r", 0, 0);
    EXPECT_NE(handle, 0) << zqegerr(s_) << "/" << zqegsub(s_);
    return handle;
  }
  uint16_t open(const Side& side) { return open_at(side.remote ? server_->spec() : ""); }

  // A record of one document entry.
  ZQCREC* record(const char* name, const char* filters = "s") {
    entry_ = ZQCDOC{};
    std::snprintf(entry_.file_name, sizeof entry_.file_name, "%s", name);
    std::snprintf(entry_.filters, sizeof entry_.filters, "%s", filters);
    record_ = ZQCREC{};
    record_.entries = &entry_;
    record_.entry_count = 1;
    record_.record = 1;
    return &record_;
  }

  std::string here_;
  ZQCDOC entry_{};
  ZQCREC record_{};
};

// ---- file information -----------------------------------------------------

struct InfoRow {
  const char* name;
  const char* file;
  const char* filters;
  int32_t query;
  int32_t local;   // the error on this machine; 0 success
  int32_t remote;  // through the server
};

// 0x800 gives the full path back in the entry here; a server's answer is
// read all the same and then refused (62). A missing file is the server's
// error, brought back in the error block.
TEST_F(DocumentFilesTwoSided, FileInformation) {
  const InfoRow rows[] = {
      {"size", "a.txt", "s", ZQUFSIZE, 0, 0},
      {"size and the full path", "a.txt", "s", ZQUFSIZE | 0x800, 0, ZQENOTSUP},
      {"identify", "a.txt", "identify", ZQUFSIZE | ZQUFTIME, 0, 0},
      {"a missing file", "missing.txt", "s", ZQUFSIZE, ZQENOENT, ZQENOENT},
      {"size and group", "a.txt", "s", ZQUFSIZE | ZQUFGROUP, 0, 0},
  };
  run_table(zq::kRequestDocumentFileInfo, rows, sides({67}), [&](const InfoRow& row, const Side& side) {
    const uint16_t h = open(side);
    ZQUFATTR info{};
    info.group = 7;
    info.drive = 9;
    const int32_t result = zqbfgi(s_, h, record(row.file, row.filters), nullptr, row.query, &info);
    const int32_t expected = side.remote ? row.remote : row.local;
    EXPECT_EQ(result, expected == 0 ? 0 : -1);
    if (expected != 0) {
      EXPECT_EQ(zqegerr(s_), expected);
    }
    if (expected == 0 || expected == ZQENOTSUP) {
      EXPECT_EQ(info.size, sizeof kText - 1);
      EXPECT_EQ(info.answered & ZQUFSIZE, ZQUFSIZE);
      // A server's answer carries no group or device: their bits are cleared.
      EXPECT_EQ(info.answered & ZQUFGROUP, side.remote ? 0 : row.query & ZQUFGROUP);
      EXPECT_EQ(info.answered & ZQUFDRIVE, 0);
    }
    if ((row.query & ZQUFTIME) != 0) {
      EXPECT_NE(info.mtime, 0u);
    }
    if (!side.remote && (row.query & 0x800) != 0) {
      EXPECT_EQ(std::string(entry_.file_name), here_ + "/docs/a.txt");
    }
    if (side.remote) {
      EXPECT_STREQ(entry_.file_name, row.file) << "a server's path never replaces the entry's name";
    }
    EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
  });
}

// A reply cut short by the server's hang-up: 65 with the driver's sub-code
// for a closed connection (22), and the connection is closed, not cached:
// the next one logs in afresh.
TEST_F(DocumentFilesTwoSided, FileInformationCutShort) {
  Server server({"--fault", "16:1:truncated"});
  ASSERT_TRUE(server.started());
  const uint16_t h = open_at(server.spec());
  ZQUFATTR info{};
  EXPECT_EQ(zqbfgi(s_, h, record("a.txt"), nullptr, ZQUFSIZE, &info), -1);
  EXPECT_EQ(zqegerr(s_), ZQENET);
  EXPECT_EQ(zqegsub(s_), 22);
  EXPECT_EQ(zqbhcl(s_, h), -1);
  expect_fresh_login(server);
}

// A stream given for a server's document must be one of the server's: a
// local stream is refused (8) before anything is sent.
TEST_F(DocumentFilesTwoSided, FileInformationThroughALocalStream) {
  Server server({});
  ASSERT_TRUE(server.started());
  const uint16_t h = open_at(server.spec());
  ZQSTREAM* stream = zqfsopn(s_, (here_ + "/docs/a.txt").c_str(), "s");
  ASSERT_NE(stream, nullptr) << zqegerr(s_);
  ZQUFATTR info{};
  EXPECT_EQ(zqbfgi(s_, h, record("a.txt"), stream, ZQUFSIZE, &info), -1);
  expect_error(ZQEARG, zq::WHO_ZQBFGI_CORE);
  EXPECT_EQ(zq::test::occurrences(server.log(), "request 16 "), 0) << server.log();
  EXPECT_EQ(zqfclose(stream), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
}

// ---- full paths -----------------------------------------------------------

struct PathRow {
  const char* name;
  const char* file;
  const char* expected;  // after the case's directory; NULL: the file as it is
};

TEST_F(DocumentFilesTwoSided, FullPaths) {
  const PathRow rows[] = {
      {"a relative name", "a.txt", "/docs/a.txt"},
      {"an absolute name", "/elsewhere/b.txt", nullptr},
  };
  run_table(zq::kRequestFullPath, rows, sides({67, 18, 16, 15}), [&](const PathRow& row, const Side& side) {
    const uint16_t h = open(side);
    char out[256] = "x";
    ASSERT_EQ(zqufulfn(s_, record(row.file), h, out), 0) << zqegerr(s_);
    EXPECT_EQ(std::string(out), row.expected != nullptr ? here_ + row.expected : std::string(row.file));
    EXPECT_STREQ(entry_.file_name, row.file);
    EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
  });
}

// Names that never reach the server: an empty one gives an empty path, one
// of 256 characters is refused (8), on either side alike.
TEST_F(DocumentFilesTwoSided, FullPathsDecidedBeforeSending) {
  Server server({});
  ASSERT_TRUE(server.started());
  const std::string long_name(256, 'n');
  for (const std::string& spec : {std::string(), server.spec()}) {
    SCOPED_TRACE(spec.empty() ? "local" : "server");
    const uint16_t h = open_at(spec);
    char out[256] = "x";
    EXPECT_EQ(zqufulfn(s_, record(""), h, out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(zqufulfn(s_, record(long_name.c_str()), h, out), -1);
    expect_error(ZQEARG, zq::WHO_ZQUFULFN_CORE);
    EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
  }
  EXPECT_EQ(zq::test::occurrences(server.log(), "request 63 "), 0) << server.log();
}

// Servers of version 14 and 17 know no full path request: 83, and nothing
// is sent.
TEST_F(DocumentFilesTwoSided, FullPathsOfServersWithoutTheRequest) {
  for (const char* version : {"14", "17"}) {
    SCOPED_TRACE(version);
    Server server({"--version", version});
    ASSERT_TRUE(server.started());
    const uint16_t h = open_at(server.spec());
    char out[256] = "x";
    EXPECT_EQ(zqufulfn(s_, record("a.txt"), h, out), -1);
    expect_error(ZQEOLDSRV, zq::WHO_ZQUFULFN_CORE);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
    EXPECT_EQ(zq::test::occurrences(server.log(), "request 63 "), 0) << server.log();
  }
}

// A path longer than the client's room is 13; the rest of the reply is read,
// so that the connection stays in step for the next request.
TEST_F(DocumentFilesTwoSided, FullPathLongerThanItsRoom) {
  Server server({"--fault", "63:1:long-drive"});
  ASSERT_TRUE(server.started());
  const uint16_t h = open_at(server.spec());
  char out[256] = "x";
  EXPECT_EQ(zqufulfn(s_, record("a.txt"), h, out), -1);
  EXPECT_EQ(zqegerr(s_), ZQETOOBIG);
  EXPECT_STREQ(out, "");
  ASSERT_EQ(zqufulfn(s_, record("a.txt"), h, out), 0) << zqegerr(s_);
  EXPECT_EQ(std::string(out), here_ + "/docs/a.txt");
  EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
  EXPECT_EQ(server.logins(), 1);
}

// ---- build logs -----------------------------------------------------------

struct LogRow {
  const char* name;
  const char* collection;
  int32_t error;
  int32_t who;
};

// The server's refusals come back with their who numbers.
TEST_F(DocumentFilesTwoSided, BuildLogs) {
  const LogRow rows[] = {
      {"a compound collection", "comp", ZQECMPND, zq::WHO_ZQBLOP},
      {"a collection without a log", "coll", ZQEUNKN, zq::WHO_ZQFGRK},
  };
  run_table(zq::kRequestLogOpen, rows, sides({67}), [&](const LogRow& row, const Side& side) {
    const ZQBLOC loc = locator(side.remote ? server_->spec() : "", row.collection);
    EXPECT_EQ(zqblop(s_, &loc, nullptr), nullptr);
    expect_error(row.error, row.who);
  });
}

}  // namespace
