// Collections made and removed on this machine and on a test server
// (requests 34 and 35): one table of each run on both sides, the older
// server that takes at most ten values, and the faults of a reply.
//
// The collection "coll" lives in the case's directory; the server, on the
// same machine, makes and removes it through the same paths, so each row
// looks at the files themselves.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/who.h"
#include "tests/net/two_sided.h"

namespace {

using zq::test::collection_locator;
using zq::test::current_directory;
using zq::test::Server;
using zq::test::Side;
using zq::test::sides;
using zq::test::TwoSidedTest;

bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

const char* const kFiles[] = {"coll.CFG", "coll.CAT", "coll.CIX", "coll.DCT", "coll.REF", "coll.LOG", "coll.DYX"};

class CreateTwoSided : public TwoSidedTest {
 protected:
  void SetUp() override {
    TwoSidedTest::SetUp();
    here_ = current_directory();
  }

  void clear() {
    for (const char* file : kFiles) (void)::unlink(file);
  }

  ZQBLOC locator(const Side& side) const { return collection_locator(here_, side.remote ? server_->spec() : ""); }

  // Makes coll on this machine, whatever the side.
  void make_here(const char* letters) {
    ZQBLOC loc = collection_locator(here_, "");
    ASSERT_EQ(zqbhcr(s_, &loc, here_.c_str(), "coll", letters, nullptr, 0, nullptr, 0), 0) << zqegerr(s_);
  }

  int32_t create(ZQBLOC& loc, const char* letters, const std::vector<int32_t>& values = {},
                 const char* name = "coll") {
    ZQBPARM parameters{};
    if (!values.empty()) std::memcpy(&parameters, values.data(), sizeof(int32_t) * std::min<std::size_t>(values.size(), 11));
    const char* strings[] = {"stop.lst", nullptr, "", "msgs"};
    return zqbhcr(s_, &loc, here_.c_str(), name, letters, strings, 4, values.empty() ? nullptr : &parameters,
                  static_cast<int32_t>(values.size()));
  }

  std::string here_;
};

// Request 34. "again" finds the collection made before the row; the
// server's -304 comes back as its error 8. The eleven values reach a
// server of version 64 as ten (its tables count stays the default).
TEST_F(CreateTwoSided, Creation) {
  struct Row {
    const char* name;
    bool made_before;
    const char* letters;
    std::vector<int32_t> values;
    int32_t local;   // the result here
    int32_t remote;  // through a server
    int32_t error;
  };
  const std::vector<int32_t> eleven = {256, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2};
  const Row rows[] = {
      {"new", false, "x", {}, 0, 0, 0},
      {"again", true, "x", {}, -1, -1, ZQECREATE},
      {"eleven values", false, "x", eleven, 0, 0, 0},
      {"dynamic index", false, "hx", {}, 0, 0, 0},
      {"unknown letter", false, "q", {}, -304, -1, ZQEARG},
      {"first build", false, "h", {}, -2, -1, ZQENOTSUP},
  };
  run_table(zq::kRequestCollectionCreate, rows, sides({67, 64}), [&](const Row& row, const Side& side) {
    clear();
    if (row.made_before) make_here(row.letters);
    ZQBLOC loc = locator(side);
    EXPECT_EQ(create(loc, row.letters, row.values), side.remote ? row.remote : row.local);
    EXPECT_EQ(zqegerr(s_), row.error);
    if (row.error != 0 && row.error != ZQENOTSUP) return;
    EXPECT_TRUE(exists("coll.CAT"));
    EXPECT_EQ(exists("coll.DYX"), std::strchr(row.letters, 'h') != nullptr);
    ZQBLOC here = collection_locator(here_, "");
    ZQCFG block{};
    ZQBPARM values{};
    ASSERT_EQ(zqbxgi(s_, &here, &block, nullptr, &values), 0) << zqegerr(s_);
    EXPECT_NE(std::string(zqfgrk(s_, "STP", &block)).find("stop.lst"), std::string::npos);
    if (!row.values.empty()) {
      EXPECT_EQ(values.block_size, 256);
      EXPECT_EQ(values.ntab, side.remote && side.agreed < 65 ? 1 : 2);
      if (side.remote) {
        const std::string sent = side.agreed < 65 ? "values=10 " : "values=11 ";
        EXPECT_NE(server_->log().find(sent), std::string::npos) << server_->log();
      }
    }
  });
}

// Request 35. "locked" holds the update lock of the catalog made before;
// "missing" has no collection at all.
TEST_F(CreateTwoSided, Removal) {
  struct Row {
    const char* name;
    bool made_before;
    bool locked;
    int32_t result;
    int32_t error;
  };
  const Row rows[] = {
      {"normal", true, false, 0, 0},
      {"locked", true, true, -1, ZQEBUSY},
      {"missing", false, false, -1, ZQENOENT},
  };
  run_table(zq::kRequestCollectionRemove, rows, sides({67, 64}), [&](const Row& row, const Side& side) {
    clear();
    if (row.made_before) make_here("hx");
    ZQBLOC here = collection_locator(here_, "");
    ZQCFG block{};
    if (row.locked) {
      ASSERT_EQ(zqfgrd(s_, &here, &block), 0);
      ASSERT_EQ(zqbhlk(s_, &block, 1), 0);
    }
    ZQBLOC loc = locator(side);
    EXPECT_EQ(zqbhrm(s_, &loc), row.result);
    EXPECT_EQ(zqegerr(s_), row.error);
    for (const char* file : kFiles) EXPECT_EQ(exists(file), row.locked) << file;
  });
}

// A reply cut off by the server's hang-up fails the call with the
// transport's error and closes the connection; bytes after a reply close it
// too; a failure reply read whole keeps it for the cache.
TEST_F(CreateTwoSided, FaultsOfTheReply) {
  {
    Server server({"--fault", "34:1:hangup"});
    ASSERT_TRUE(server.started());
    ZQBLOC loc = collection_locator(here_, server.spec());
    EXPECT_EQ(create(loc, "x"), -1);
    EXPECT_EQ(zqegerr(s_), ZQENET);
    expect_fresh_login(server);
  }
  // Bytes after a reply read whole: the call succeeds, and the connection,
  // out of step, is closed rather than cached.
  for (const char* fault : {"34:1:trailing-bytes", "35:1:trailing-bytes"}) {
    SCOPED_TRACE(fault);
    Server server({"--fault", fault});
    ASSERT_TRUE(server.started());
    ZQBLOC loc = collection_locator(here_, server.spec());
    EXPECT_EQ(fault[1] == '4' ? create(loc, "x") : zqbhrm(s_, &loc), 0) << zqegerr(s_);
    expect_fresh_login(server);
  }
  {
    Server server({"--fault", "35:1:error-record"});
    ASSERT_TRUE(server.started());
    ZQBLOC loc = collection_locator(here_, server.spec());
    EXPECT_EQ(zqbhrm(s_, &loc), -1);
    EXPECT_EQ(zqegerr(s_), ZQEARG);
    expect_cached_login(server);
  }
}

}  // namespace
