// The files of catalogued documents on this machine and through a test
// server: file information (request 16), documents opened (17, read
// through remote streams), full paths (63) and build logs (37), one table
// each, run on both sides with the same rows.
//
// The collections live in the case's directory; the server, on the same
// machine, opens them through the same paths, so both sides answer alike.
// Stored filter lists that name a server are watched by a second server,
// the only one the client's server list names: it must never see a login.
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
constexpr std::size_t kLong = 3000;  // bytes of three blocks of a remote stream
constexpr char kStoredServer[] = "rl/x@127.0.0.1";

// size bytes of text without a repeat inside a block.
std::string long_text(std::size_t size = kLong) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

std::string read_all(ZQSTREAM* stream) {
  std::string text;
  for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) text += static_cast<char>(c);
  return text;
}

class DocumentFilesTwoSided : public TwoSidedTest {
 protected:
  void SetUp() override {
    TwoSidedTest::SetUp();
    here_ = current_directory();
    zq::test::write_collection(s_, here_, "coll", "docs");
    zq::test::write_collection(s_, here_, "m1", "d1");
    zq::test::write_collection(s_, here_, "logged", "docs", "LOG = " + here_ + "/logged.log\n");
    write_file("comp.CFG", "COL1 = m1.CFG\n");
    write_file("logged.log", long_text());
    ASSERT_EQ(::mkdir("docs", 0755), 0);
    write_file("docs/a.txt", kText);
    write_file("docs/long.txt", long_text());
  }

  // The server that a stored list naming 127.0.0.1 would reach: the only
  // entry of the client's server list.
  void watch_servers() {
    watcher_ = std::make_unique<Server>(std::vector<std::string>{});
    ASSERT_TRUE(watcher_->started());
    ASSERT_EQ(zqupenv(s_, ("ZQNPATH=127.0.0.1/" + watcher_->spec()).c_str()), 0);
  }
  void expect_unwatched() {
    EXPECT_EQ(watcher_->logins(), 0) << watcher_->log();
    ASSERT_EQ(zqupenv(s_, "ZQNPATH="), 0);
    watcher_.reset();
  }

  int logged(const Side& side, const std::string& text) const {
    return side.remote ? zq::test::occurrences(server_->log(), text) : 0;
  }

  ZQBLOC locator(const std::string& spec, const char* name = "coll") {
    ZQBLOC loc = zq::test::collection_locator(here_, spec);
    std::snprintf(loc.path, sizeof loc.path, "%s/%s.CFG", here_.c_str(), name);
    return loc;
  }

  uint16_t open_at(const std::string& spec) { return zq::test::open_for_reading(s_, locator(spec)); }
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
  std::unique_ptr<Server> watcher_;
};

// ---- file information -----------------------------------------------------

struct InfoRow {
  const char* name;
  const char* file;
  const char* filters;
  int32_t query;
  int32_t local;   // the error on this machine; 0 success
  int32_t remote;  // through the server
  int32_t who = 0;  // of the error, when not 0
};

// 0x800 gives the full path back in the entry here; a server's answer is
// read all the same and then refused (62). A missing file is the server's
// error, brought back in the error block. A stored list naming a server is
// asked whether it wants the attributes as its chain would be opened: "rl"
// refuses the server (8) before anything connects.
TEST_F(DocumentFilesTwoSided, FileInformation) {
  const InfoRow rows[] = {
      {"size", "a.txt", "s", ZQUFSIZE, 0, 0},
      {"size and the full path", "a.txt", "s", ZQUFSIZE | 0x800, 0, ZQENOTSUP},
      {"identify", "a.txt", "identify", ZQUFSIZE | ZQUFTIME, 0, 0},
      {"a missing file", "missing.txt", "s", ZQUFSIZE, ZQENOENT, ZQENOENT},
      {"size and group", "a.txt", "s", ZQUFSIZE | ZQUFGROUP, 0, 0},
      {"a stored list naming a server", "a.txt", kStoredServer, ZQUFSIZE, ZQEARG, ZQEARG, zq::WHO_ZQFRLIN},
  };
  run_table(zq::kRequestDocumentFileInfo, rows, sides({67}), [&](const InfoRow& row, const Side& side) {
    const uint16_t h = open(side);
    watch_servers();
    ZQUFATTR info{};
    info.group = 7;
    info.drive = 9;
    const int32_t result = zqbfgi(s_, h, record(row.file, row.filters), nullptr, row.query, &info);
    expect_unwatched();
    const int32_t expected = side.remote ? row.remote : row.local;
    EXPECT_EQ(result, expected == 0 ? 0 : -1);
    if (expected != 0) {
      EXPECT_EQ(zqegerr(s_), expected);
    }
    if (row.who != 0) {
      EXPECT_EQ(zqegwho(s_), row.who);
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

// ---- opening documents ----------------------------------------------------

enum class Read {
  kWhole,       // read to the end, the collection held while the stream is open
  kSeeks,       // a position restored inside the block, then across blocks
  kWholeBlock,  // a document of exactly one block: the next block has 0 bytes
  kStream,      // zqbfgi through the document's stream: no size for a whole file
  kStoredServer,
};

struct OpenRow {
  const char* name;
  Read read;
};

// A document of a server is the stream request 17 announces, read with 20,
// positioned with 19 and closed with 18 (from version 51 with the client's
// error bit). The chain holds the collection on either side until it is
// closed.
TEST_F(DocumentFilesTwoSided, Documents) {
  const OpenRow rows[] = {
      {"several blocks", Read::kWhole},
      {"seeks inside the block and across blocks", Read::kSeeks},
      {"a block of 0 bytes ends it", Read::kWholeBlock},
      {"information through the stream", Read::kStream},
      {"a stored list naming a server", Read::kStoredServer},
  };
  run_table(zq::kRequestDocumentOpen, rows, sides({67, 51, 50, 17, 14}), [&](const OpenRow& row, const Side& side) {
    const uint16_t h = open(side);
    const std::string text = long_text();
    ZQCREC* r = record("long.txt");
    if (row.read == Read::kStoredServer) {
      watch_servers();
      std::snprintf(entry_.filters, sizeof entry_.filters, "%s", kStoredServer);
      EXPECT_EQ(zqbfop(s_, h, r, 0, 348), nullptr);
      expect_error(ZQEARG, zq::WHO_ZQFRLIN);
      expect_unwatched();
      EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
      return;
    }
    ZQSTREAM* stream = zqbfop(s_, h, r, 0, 348);
    ASSERT_NE(stream, nullptr) << zqegerr(s_) << "/" << zqegwho(s_);
    EXPECT_EQ((stream->flags & ZQSFREM) != 0, side.remote);
    const int fills = logged(side, "stream fill");
    if (row.read == Read::kWhole) {
      EXPECT_EQ(read_all(stream), text);
      if (side.remote) {
        EXPECT_EQ(logged(side, "stream fill") - fills, 3) << server_->log();
      }
      EXPECT_EQ(zqbhcl(s_, h), -1);
      EXPECT_EQ(zqegerr(s_), ZQESTATE);
    } else if (row.read == Read::kSeeks) {
      char skipped[10];
      ASSERT_EQ(zqfread(skipped, 1, sizeof skipped, stream), 10);
      ZQSPOS at[16] = {};
      ASSERT_LE(zqftsize(stream), 16);
      ASSERT_EQ(zqftell(stream, at), 0) << zqegerr(s_);
      std::string got(20, '\0');
      ASSERT_EQ(zqfread(got.data(), 1, 20, stream), 20);
      ASSERT_EQ(zqfseek(stream, at), 0) << zqegerr(s_);
      ASSERT_EQ(zqfread(got.data(), 1, 20, stream), 20);
      EXPECT_EQ(got, text.substr(10, 20));
      EXPECT_EQ(logged(side, "stream seek"), 0) << "inside the block nothing is sent";
      std::string far(2000, '\0');
      ASSERT_EQ(zqfread(far.data(), 1, 2000, stream), 2000);
      EXPECT_EQ(far, text.substr(30, 2000));
      ASSERT_EQ(zqfseek(stream, at), 0) << zqegerr(s_);
      ASSERT_EQ(zqfread(got.data(), 1, 20, stream), 20);
      EXPECT_EQ(got, text.substr(10, 20));
      if (side.remote) {
        EXPECT_EQ(logged(side, "stream seek"), 1) << server_->log();
      }
    } else if (row.read == Read::kWholeBlock) {
      // The block of the remote stream, as the layer's buffer shows.
      const auto block = static_cast<std::size_t>(side.remote ? stream->bufsize : 100);
      EXPECT_EQ(zqfclose(stream), 0) << zqegerr(s_);
      write_file("docs/block.txt", text.substr(0, block));
      stream = zqbfop(s_, h, record("block.txt"), 0, 348);
      ASSERT_NE(stream, nullptr) << zqegerr(s_);
      const int before = logged(side, "stream fill");
      EXPECT_EQ(read_all(stream), text.substr(0, block));
      EXPECT_EQ(ZQFGETC(stream), -1);
      if (side.remote) {
        EXPECT_NE(stream->flags & ZQSFEOF, 0);
        EXPECT_EQ(logged(side, "stream fill") - before, 2) << server_->log();
        EXPECT_EQ(logged(side, "block 0 bytes last"), 1) << server_->log();
      }
    } else {
      ZQUFATTR info{};
      ASSERT_EQ(zqbfgi(s_, h, r, stream, ZQUFSIZE | ZQUFTIME, &info), 0) << zqegerr(s_);
      EXPECT_EQ(info.answered, ZQUFTIME);
      EXPECT_NE(info.mtime, 0u);
    }
    EXPECT_EQ(zqfclose(stream), 0) << zqegerr(s_);
    if (side.remote) {
      const bool flagged = side.agreed >= zq::kVersionStreamCloseError;
      EXPECT_GT(logged(side, flagged ? "error=0\n" : "error=none\n"), 0) << server_->log();
      EXPECT_EQ(logged(side, flagged ? "error=none\n" : "error=0\n"), 0) << server_->log();
    }
    EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
  });
}

// A document's reply cut short: 65 (22), no hold is left on the
// collection, and the connection is closed, not cached.
TEST_F(DocumentFilesTwoSided, DocumentCutShort) {
  Server server({"--fault", "17:1:truncated"});
  ASSERT_TRUE(server.started());
  const uint16_t h = open_at(server.spec());
  EXPECT_EQ(zqbfop(s_, h, record("a.txt"), 0, 348), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQENET);
  EXPECT_EQ(zqegsub(s_), 22);
  EXPECT_EQ(zqbhcl(s_, h), -1);
  EXPECT_NE(zqegerr(s_), ZQESTATE) << "the collection is not held";
  expect_fresh_login(server);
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

enum class Log {
  kOpen,   // zqblop, the log read whole, then a seek back across blocks
  kChain,  // a chain of "rl" naming the collection, read whole
};

struct LogRow {
  const char* name;
  const char* collection;
  Log through;
  int32_t error;  // 0 success
  int32_t who;
};

// A server's log comes back as a remote stream, of the packet size less 2
// per block; the server's refusals come back with their who numbers. "rl"
// names the collection, on a server in the form server "/" name, which the
// server list resolves.
TEST_F(DocumentFilesTwoSided, BuildLogs) {
  const LogRow rows[] = {
      {"a log read whole, then a seek back", "logged", Log::kOpen, 0, 0},
      {"a log through rl", "logged", Log::kChain, 0, 0},
      {"a compound collection", "comp", Log::kOpen, ZQECMPND, zq::WHO_ZQBLOP},
      {"rl on a compound collection", "comp", Log::kChain, ZQECMPND, zq::WHO_ZQBLOP},
      {"a collection without a log", "coll", Log::kOpen, ZQEUNKN, zq::WHO_ZQFGRK},
  };
  ASSERT_EQ(zqupenv(s_, ("ZELSEARCH=" + here_ + ";" ZQ_TEST_DATA_DIR).c_str()), 0);
  std::vector<Side> list = sides({67});
  for (Side& side : list) {
    if (side.remote) side.options.insert(side.options.end(), {"--dir", here_});
  }
  const std::string text = long_text();
  run_table(zq::kRequestLogOpen, rows, list, [&](const LogRow& row, const Side& side) {
    ZQSTREAM* log = nullptr;
    if (row.through == Log::kOpen) {
      const ZQBLOC loc = locator(side.remote ? server_->spec() : "", row.collection);
      log = zqblop(s_, &loc, nullptr);
    } else {
      if (side.remote) {
        ASSERT_EQ(zqupenv(s_, ("ZQNPATH=127.0.0.1/" + server_->spec()).c_str()), 0);
      }
      const std::string spec = std::string("rl/") + (side.remote ? "127.0.0.1/" : "") + row.collection;
      EXPECT_EQ(zqfhop(s_, "", spec.c_str(), nullptr, 0, &log), row.error == 0 ? 0 : -1);
    }
    if (row.error != 0) {
      EXPECT_EQ(log, nullptr);
      expect_error(row.error, row.who);
      return;
    }
    ASSERT_NE(log, nullptr) << zqegerr(s_) << "/" << zqegwho(s_);
    EXPECT_EQ((log->flags & ZQSFREM) != 0, side.remote);
    const int fills = logged(side, "stream fill");
    if (row.through == Log::kChain) {
      EXPECT_EQ(read_all(log), text);
    } else {
      char skipped[10];
      ASSERT_EQ(zqfread(skipped, 1, sizeof skipped, log), 10);
      ZQSPOS at[16] = {};
      ASSERT_LE(zqftsize(log), 16);
      ASSERT_EQ(zqftell(log, at), 0) << zqegerr(s_);
      EXPECT_EQ(read_all(log), text.substr(10));
      ASSERT_EQ(zqfseek(log, at), 0) << zqegerr(s_);
      std::string got(20, '\0');
      ASSERT_EQ(zqfread(got.data(), 1, 20, log), 20);
      EXPECT_EQ(got, text.substr(10, 20));
      if (side.remote) {
        EXPECT_EQ(logged(side, "stream seek"), 1) << server_->log();
      }
    }
    if (side.remote) {
      EXPECT_GE(logged(side, "stream fill") - fills, 3) << server_->log();
    }
    EXPECT_EQ(zqfclose(log), 0) << zqegerr(s_);
  });
}

// ---- replies a server spoils ------------------------------------------------

struct SpoiltRow {
  const char* fault;
  bool in_step;  // the connection stays cached
};

// Each call fails on a reply cut by a hang-up, at its status or in it, or
// turned into the server's error; no hold is left on the collection, and the
// connection is cached only when the reply was read whole.
TEST_F(DocumentFilesTwoSided, SpoiltReplies) {
  const SpoiltRow rows[] = {
      {"hangup", false},
      {"truncated", false},
      {"error-record", true},
  };
  for (const uint16_t request : {16, 17, 37, 63}) {
    for (const SpoiltRow& row : rows) {
      SCOPED_TRACE(testing::Message() << request << " " << row.fault);
      Server server({"--dir", here_, "--fault", std::to_string(request) + ":1:" + row.fault});
      ASSERT_TRUE(server.started());
      const uint16_t h = open_at(server.spec());
      ZQUFATTR info{};
      char out[256] = "x";
      if (request == 16) {
        EXPECT_EQ(zqbfgi(s_, h, record("a.txt"), nullptr, ZQUFSIZE, &info), -1);
      } else if (request == 17) {
        EXPECT_EQ(zqbfop(s_, h, record("a.txt"), 0, 348), nullptr);
      } else if (request == 37) {
        const ZQBLOC loc = locator(server.spec(), "logged");
        EXPECT_EQ(zqblop(s_, &loc, nullptr), nullptr);
      } else {
        EXPECT_EQ(zqufulfn(s_, record("a.txt"), h, out), -1);
        EXPECT_STREQ(out, "");
      }
      if (row.in_step) {
        EXPECT_EQ(zqegerr(s_), ZQEARG);
        EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
        expect_cached_login(server);
      } else {
        EXPECT_EQ(zqegerr(s_), ZQENET);
        EXPECT_EQ(zqbhcl(s_, h), -1);
        EXPECT_NE(zqegerr(s_), ZQESTATE) << "the collection is not held";
        expect_fresh_login(server);
      }
    }
  }
}

// The server's path is made local on its own: the entry's filter list,
// which a path does not need, is neither translated nor able to fail it.
TEST_F(DocumentFilesTwoSided, FullPathLeavesTheFilterList) {
  Server server({});
  ASSERT_TRUE(server.started());
  const uint16_t h = open_at(server.spec());
  const std::string filters(sizeof entry_.filters - 1, 'f');
  char out[256] = "x";
  ASSERT_EQ(zqufulfn(s_, record("a.txt", filters.c_str()), h, out), 0) << zqegerr(s_) << "/" << zqegwho(s_);
  EXPECT_EQ(std::string(out), here_ + "/docs/a.txt");
  EXPECT_EQ(std::string(entry_.filters), filters);
  EXPECT_STREQ(entry_.file_name, "a.txt");
  EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
}

// A log layer given by the caller keeps the server's position word in its
// second word: a layer with fewer is refused (8) before anything is sent,
// and stays the caller's.
TEST_F(DocumentFilesTwoSided, BuildLogIntoALayerWithoutItsWords) {
  Server server({"--dir", here_});
  ASSERT_TRUE(server.started());
  const ZQBLOC loc = locator(server.spec(), "logged");
  for (const int32_t words : {0, 1}) {
    SCOPED_TRACE(words);
    ZQSTREAM* layer = nullptr;
    ASSERT_EQ(zqfbal(s_, 4096, words, 0, 0, &layer), 0) << zqegerr(s_);
    EXPECT_EQ(zqblop(s_, &loc, layer), nullptr);
    expect_error(ZQEARG, zq::WHO_ZQBLOP);
    zqfbfr(layer);
  }
  EXPECT_EQ(zq::test::occurrences(server.log(), "request 37 "), 0) << server.log();
}

}  // namespace
