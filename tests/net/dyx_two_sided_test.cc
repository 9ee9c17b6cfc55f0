// The statistics of a collection's dynamic index (zqbystat) on this machine
// and through a test server (request 68): one table run on both sides,
// then a reply cut short.
//
// The collection "coll" lives in the case's directory; the server, on the
// same machine, opens it through the same paths and reads its own open of
// the index, whose counters match those of the local call.
#include <algorithm>
#include <string>
#include <vector>

#include "bpi/who.h"
#include "tests/net/test_server.h"
#include "tests/net/two_sided.h"

namespace {

using zq::test::current_directory;
using zq::test::Server;
using zq::test::Side;
using zq::test::sides;
using zq::test::TwoSidedTest;
using zq::test::write_file;

constexpr const char* kKeys = "CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\n";

class DyxTwoSided : public TwoSidedTest {
 protected:
  void SetUp() override {
    TwoSidedTest::SetUp();
    here_ = current_directory();
    ASSERT_EQ(zqcvcrt(s_, (here_ + "/c.cat").c_str(), (here_ + "/c.cix").c_str(), nullptr, 0), 0);
    write_file("c.dct", std::string(8, '\0'));
    write_file("c.ref", std::string(1, '\0'));
    ZQBYPARM parameters{2048, 0x100};
    ASSERT_EQ(zqbyinit(s_, 0, (here_ + "/c.dyx").c_str(), &parameters), 0) << zqegerr(s_);
  }

  uint16_t open_at(const std::string& spec) {
    return zq::test::open_for_reading(s_, zq::test::collection_locator(here_, spec));
  }

  std::string here_;
};

struct Row {
  const char* name;
  bool dyx_key;
  int32_t count;
  std::vector<int32_t> values;  // the values filled
  int32_t error;                // 0: the call succeeds
};

// A server below version 61 is refused before anything is sent (83); the
// server's own refusal of a collection without a DYX key comes back as its
// error record.
TEST_F(DyxTwoSided, Statistics) {
  const Row rows[] = {
      {"4 values", true, 4, {6144, 2048, 1, 0x100}, 0},
      {"16 values", true, 16, {6144, 2048, 1, 0x100, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"no DYX key", false, 4, {}, ZQENOTSUP},
  };
  run_table(zq::kRequestBtreeStatistics, rows, sides({67, 60}), [&](const Row& row, const Side& side) {
    write_file("coll.CFG", std::string(kKeys) + (row.dyx_key ? "DYX = c.dyx\n" : ""));
    const uint16_t handle = open_at(side.remote ? server_->spec() : "");
    int32_t values[ZQBYSTATMAX + 1];
    std::fill(values, values + ZQBYSTATMAX + 1, -7);
    const int32_t expected = side.remote && side.agreed < zq::kVersionBtreeStatistics ? ZQEOLDSRV : row.error;
    const int32_t result = zqbystat(s_, handle, values, row.count);
    if (expected != 0) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(zqegerr(s_), expected);
      if (expected == ZQENOTSUP) {
        EXPECT_EQ(zqegwho(s_), zq::WHO_ZQBYSTAT);
      }
    } else {
      ASSERT_EQ(result, 0) << zqegerr(s_);
      EXPECT_EQ(std::vector<int32_t>(values, values + row.count), row.values);
      EXPECT_EQ(values[row.count], -7);
    }
    EXPECT_EQ(zqbhcl(s_, handle), 0);
  });
}

// A reply cut off after its status: the call fails, and the connection is
// closed, not cached: the collection loses it and the next connection logs
// in afresh.
TEST_F(DyxTwoSided, ReplyCutShort) {
  write_file("coll.CFG", std::string(kKeys) + "DYX = c.dyx\n");
  Server server({"--fault", "68:1:truncated"});
  ASSERT_TRUE(server.started());
  const uint16_t handle = open_at(server.spec());
  ASSERT_NE(handle, 0);
  int32_t values[4] = {};
  EXPECT_EQ(zqbystat(s_, handle, values, 4), -1);
  EXPECT_EQ(zqegerr(s_), ZQENET);
  EXPECT_EQ(zqbystat(s_, handle, values, 4), -1) << "the collection no longer holds the connection";
  EXPECT_EQ(zqegerr(s_), ZQEHANDLE);
  EXPECT_EQ(zqbhcl(s_, handle), -1);
  expect_fresh_login(server);
}

}  // namespace
