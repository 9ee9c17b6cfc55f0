// Dictionary browse handles on this machine and through a test server
// (requests 50 to 56): one table of opens, reads, zone walks, positions and
// facts run on both sides, then the replies a server gets wrong: a word
// longer than the client's room, a connection lost in a read and an open
// refused.
//
// The collection "coll" lives in the case's directory with the hand-made
// dictionary of the browse tests; the server, on the same machine, opens it
// through the same paths, and its handles answer as the local ones do.
#include <cstring>
#include <string>
#include <vector>

#include "bpi/who.h"
#include "tests/index/browse_fixture.h"
#include "tests/net/test_server.h"
#include "tests/net/two_sided.h"

namespace {

using zq::test::current_directory;
using zq::test::occurrences;
using zq::test::Server;
using zq::test::Side;
using zq::test::sides;
using zq::test::TwoSidedTest;

class BrowseTwoSided : public TwoSidedTest {
 protected:
  void SetUp() override {
    TwoSidedTest::SetUp();
    here_ = current_directory();
    ASSERT_TRUE(zq::test::write_browse_collection(s_, here_, zq::test::browse_dictionary(true)));
  }

  uint16_t open_at(const std::string& spec) {
    return zq::test::open_for_reading(s_, zq::test::collection_locator(here_, spec));
  }

  std::string here_;
};

struct Row {
  const char* name;
  int32_t mode;
  const char* word;
  const char* zones;
  int32_t open_error;                     // 0: the open succeeds
  std::vector<std::string> words;         // forwards, the first word's zones walked after its read
  std::vector<int32_t> counts;
  std::vector<std::vector<int32_t>> walk; // zone, documents, hits; empty: no walk
};

// Every call of a handle, the same on both sides: the server's error
// records carry the who numbers of its own calls.
TEST_F(BrowseTwoSided, Calls) {
  const std::vector<std::vector<int32_t>> word_zones = {{5, 1, 2}, {40, 2, 2}, {ZQXHEND, 0, 0}};
  const Row rows[] = {
      {"mode 1 in zones 1 to 100", 1, "word", "1:100", 0, {"word"}, {0}, word_zones},
      {"mode 0x41 counts", 0x41, "word", "1:100", 0, {"word"}, {4}, word_zones},
      {"mode 4 in zone 32", 4, "a", "", 0, {"zebra"}, {0}, {{32, 1, 1}, {ZQXHEND, 0, 0}}},
      {"mode 2", 2, "wo", "1:100", 0, {"word"}, {0}, {}},
      {"zone 300", 1, "word", "300", ZQEARG, {}, {}, {}},
  };
  run_table(zq::kRequestBrowseOpen, rows, sides({67, 50}), [&](const Row& row, const Side& side) {
    const uint16_t collection = open_at(side.remote ? server_->spec() : "");
    ZQXH* x = nullptr;
    const ZQXH* opened = zqxhop(s_, collection, &x, row.word, row.zones, row.mode, 0);
    if (row.open_error != 0) {
      EXPECT_EQ(opened, nullptr);
      expect_error(row.open_error, zq::WHO_ZQXHOP);
      EXPECT_EQ(zqbhcl(s_, collection), 0);
      return;
    }
    ASSERT_NE(opened, nullptr) << zqegerr(s_);
    char word[ZQXHWORD];
    int32_t count = 0;
    EXPECT_EQ(zqxhrd(s_, x, 1, word, &count), -1) << "a backward first read";
    expect_error(ZQEARG, zq::WHO_ZQXHRD);
    ZQXHPOS p{};
    EXPECT_EQ(zqxhtl(s_, x, &p), -1) << "nothing to keep yet";
    expect_error(ZQEARG, zq::WHO_ZQXHTL);
    std::vector<std::string> words;
    std::vector<int32_t> counts;
    while (zqxhrd(s_, x, 0, word, &count) == 0) {
      words.emplace_back(word);
      counts.push_back(count);
      if (words.size() > 1 || row.walk.empty()) continue;
      ASSERT_EQ(zqxhtl(s_, x, &p), 0) << zqegerr(s_);
      EXPECT_STREQ(p.word, word);
      std::vector<std::vector<int32_t>> walk;
      for (int pass = 0; pass < 2; ++pass) {
        walk.clear();
        for (uint16_t zone = 1; zone != 0 && zone != ZQXHEND;) {
          int32_t documents = -7;
          int32_t hits = -7;
          zone = zqxhgf(s_, x, 0, &documents, &hits);
          walk.push_back({zone, documents, hits});
        }
        EXPECT_EQ(walk, row.walk) << "pass " << pass;
        // The kept position walks the same zones again.
        if (pass == 0) {
          ASSERT_EQ(zqxhsk(s_, x, &p), 0) << zqegerr(s_);
        }
      }
    }
    EXPECT_EQ(words, row.words);
    EXPECT_EQ(counts, row.counts);
    expect_error(ZQEEOF, zq::WHO_ZQXHRD);
    int32_t value = 0;
    ASSERT_EQ(zqxstat(s_, x, ZQXSFLAG, &value), 0) << zqegerr(s_);
    EXPECT_EQ(value, 0x52);
    EXPECT_EQ(zqxstat(s_, x, 3, &value), -1);
    expect_error(ZQEARG, zq::WHO_ZQXSTAT);
    EXPECT_EQ(zqbhcl(s_, collection), -1) << "the browse handle holds the collection";
    EXPECT_EQ(zqxhcl(s_, x), 0) << zqegerr(s_);
    EXPECT_EQ(zqbhcl(s_, collection), 0) << zqegerr(s_);
  });
}

struct LostRead {
  const char* name;
  const char* fault;
  int reads_before;  // reads that succeed first
  int32_t error;
};

// Reads that lose the connection: a word longer than the client's room
// (13: the reply was cut) and a connection lost in the second read. The
// read fails and leaves the caller's buffer as it was; the connection is
// closed, not cached, so the collection no longer holds it and the next
// connection logs in afresh; the handle then closes here alone.
TEST_F(BrowseTwoSided, ReadsThatLoseTheConnection) {
  const LostRead rows[] = {
      {"a word longer than its room", "51:1:long-drive", 0, ZQETOOBIG},
      {"a hang-up in the second read", "51:2:hangup", 1, ZQENET},
  };
  for (const LostRead& row : rows) {
    SCOPED_TRACE(row.name);
    Server server({"--fault", row.fault});
    ASSERT_TRUE(server.started());
    const uint16_t collection = open_at(server.spec());
    ASSERT_NE(collection, 0);
    ZQXH* x = zqxhop(s_, collection, nullptr, "a", "1:100", 4, 0);
    ASSERT_NE(x, nullptr) << zqegerr(s_);
    char word[ZQXHWORD] = "unchanged";
    int32_t count = 0;
    for (int i = 0; i < row.reads_before; ++i) {
      ASSERT_EQ(zqxhrd(s_, x, 0, word, &count), 0) << zqegerr(s_);
      EXPECT_STREQ(word, "word");
      std::strcpy(word, "unchanged");
    }
    EXPECT_EQ(zqxhrd(s_, x, 0, word, &count), -1);
    EXPECT_EQ(zqegerr(s_), row.error);
    EXPECT_STREQ(word, "unchanged");
    EXPECT_EQ(zqxhrd(s_, x, 0, word, &count), -1) << "the collection no longer holds the connection";
    EXPECT_EQ(zqegerr(s_), ZQEHANDLE);
    EXPECT_EQ(zqxhcl(s_, x), 0);
    EXPECT_EQ(zqbhcl(s_, collection), -1);
    expect_fresh_login(server);
  }
}

// A refused open makes no handle and leaves the server's error; the
// connection stays in step for the next open, whose handle is then
// re-targeted on the server.
TEST_F(BrowseTwoSided, OpenRefused) {
  Server server({"--fault", "50:1:error-record"});
  ASSERT_TRUE(server.started());
  const uint16_t collection = open_at(server.spec());
  ASSERT_NE(collection, 0);
  ZQXH* x = nullptr;
  EXPECT_EQ(zqxhop(s_, collection, &x, "word", "1:100", 1, 0), nullptr);
  EXPECT_EQ(x, nullptr);
  expect_error(ZQEARG, zq::test::kWhoServer);
  EXPECT_EQ(zqbhcl(s_, collection), 0) << "no hold is left";
  const uint16_t again = open_at(server.spec());
  ZQXH* opened = zqxhop(s_, again, &x, "word", "1:100", 1, 0);
  ASSERT_NE(opened, nullptr) << zqegerr(s_);
  // Re-targeted, the handle names the server's handle and stays the same.
  EXPECT_EQ(zqxhop(s_, again, &x, "a", "", 4, 0), opened) << zqegerr(s_);
  char word[ZQXHWORD];
  int32_t count = 0;
  ASSERT_EQ(zqxhrd(s_, x, 0, word, &count), 0) << zqegerr(s_);
  EXPECT_STREQ(word, "zebra");
  const std::string log = server.log();
  EXPECT_EQ(occurrences(log, "browse open "), 3) << log;
  EXPECT_EQ(occurrences(log, "browse open 0 on "), 2) << "the third names its handle\n" << log;
  EXPECT_EQ(zqxhcl(s_, x), 0);
  EXPECT_EQ(zqbhcl(s_, again), 0);
}

}  // namespace
