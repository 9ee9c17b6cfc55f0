// A collection's DTD text read and written on this machine and through a
// test server (requests 61 and 62): one table of reads and one of writes run
// on both sides. A read the server answers hands over its stream, which
// the client reads through requests 20 and closes with 18.
//
// The collection "coll" lives in the case's directory; the server, on the
// same machine, opens it through the same paths.
#include <cstring>
#include <string>
#include <vector>

#include "bpi/who.h"
#include "tests/net/test_server.h"
#include "tests/net/two_sided.h"

namespace {

using zq::test::current_directory;
using zq::test::Side;
using zq::test::sides;
using zq::test::TwoSidedTest;
using zq::test::write_file;

const std::string kText = "\x1b[$w\x1b[1;0;40 w title\x1b[!w\x1b[#w";

class DtdTwoSided : public TwoSidedTest {
 protected:
  void SetUp() override {
    TwoSidedTest::SetUp();
    here_ = current_directory();
    write_file("coll.CFG", "CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\nPTH = " + here_ + "/docs/\n");
    fresh_catalog();
    write_file("c.dct", std::string(8, '\0'));
    write_file("c.ref", std::string(1, '\0'));
  }

  // An empty catalog, without DTD text.
  void fresh_catalog() {
    const std::string data = here_ + "/c.cat";
    const std::string index = here_ + "/c.cix";
    (void)zqcvdel(s_, data.c_str(), index.c_str());
    ASSERT_EQ(zqcvcrt(s_, data.c_str(), index.c_str(), nullptr, 0), 0) << zqegerr(s_);
  }

  uint16_t open(const Side& side, const char* letters) {
    ZQBLOC loc{};
    std::snprintf(loc.path, sizeof loc.path, "%s/coll.CFG", here_.c_str());
    std::snprintf(loc.directory, sizeof loc.directory, "%s/", here_.c_str());
    if (side.remote) {
      std::snprintf(loc.server, sizeof loc.server, "127.0.0.1");
      std::snprintf(loc.driver, sizeof loc.driver, "%s", server_->spec().c_str());
    }
    const uint16_t handle = zqbhcom(s_, &loc, letters, "r", 0, 0);
    EXPECT_NE(handle, 0) << zqegerr(s_) << "/" << zqegsub(s_);
    return handle;
  }

  // Stores kText through a handle of this machine.
  void store_text() {
    const uint16_t option = 1;
    ASSERT_EQ(zqapimod(s_, ZQAPOPT, &option), 0);
    const uint16_t handle = open(Side{}, "w");
    ZQSTREAM* stream = nullptr;
    ASSERT_EQ(zqdtwr(s_, handle, &stream), 0) << zqegerr(s_);
    EXPECT_EQ(zqfputs(kText.c_str(), stream), 0);
    EXPECT_EQ(zqfclose(stream), 0) << zqegerr(s_);
    EXPECT_EQ(zqbhcl(s_, handle), 0);
    const uint16_t none = 0;
    ASSERT_EQ(zqapimod(s_, ZQAPOPT, &none), 0);
  }

  // A stale handle is refused before anything is sent.
  void expect_stale_refused(const Side& side, bool write) {
    const uint16_t handle = open(side, "r");
    ASSERT_EQ(zqbhcl(s_, handle), 0);
    ZQSTREAM* stream = nullptr;
    uint32_t time = 0;
    EXPECT_EQ(write ? zqdtwr(s_, handle, &stream) : zqdtrd(s_, handle, &stream, &time, 0), -1);
    EXPECT_EQ(zqegerr(s_), ZQEHANDLE);
  }

  std::string here_;
};

struct Row {
  const char* name;
  bool stored;     // kText stored before the row
  int32_t local;   // the error on this machine; 0 a stream
  int32_t remote;  // through a server that takes the request
};

// The error of the case: 0 when the read gave a stream with kText.
int32_t read_case(ZQSESS* s, uint16_t handle) {
  ZQSTREAM* stream = nullptr;
  uint32_t time = 0;
  if (zqdtrd(s, handle, &stream, &time, 0) != 0) return zqegerr(s);
  std::string text;
  for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) text += static_cast<char>(c);
  EXPECT_EQ(text, kText);
  EXPECT_NE(time, 0u);
  EXPECT_EQ(zqfclose(stream), 0);
  return 0;
}

// Reads: a server below version 51 is too old (83, nothing sent); the
// server's error comes back in the error block, with its who number; a
// read the server answers gives the server's stream, which reads the text.
TEST_F(DtdTwoSided, Reads) {
  const Row rows[] = {
      {"no DTD", false, ZQENODTD, ZQENODTD},
      {"stored DTD", true, 0, 0},
  };
  std::vector<Side> all = sides({67, 50});
  run_table(zq::kRequestDtdRead, rows, all, [&](const Row& row, const Side& side) {
    expect_stale_refused(side, false);
    if (row.stored) {
      store_text();
    } else {
      fresh_catalog();
    }
    const uint16_t handle = open(side, "r");
    const int32_t expected = !side.remote ? row.local : side.agreed < zq::kVersionDtd ? ZQEOLDSRV : row.remote;
    EXPECT_EQ(read_case(s_, handle), expected);
    if (side.remote && expected == ZQENODTD) {
      EXPECT_EQ(zqegwho(s_), zq::WHO_ZQCDRD);  // the server's
    }
    EXPECT_EQ(zqbhcl(s_, handle), 0) << zqegerr(s_);
  });
}

// The server's error record of a planned fault (61:1:error-record) lands in
// the client's error block.
TEST_F(DtdTwoSided, ServerErrorOfARead) {
  const Row rows[] = {{"error record", true, 0, ZQEARG}};
  std::vector<Side> faulty = sides({67});
  faulty[1].options.insert(faulty[1].options.end(), {"--fault", "61:1:error-record"});
  run_table(zq::kRequestDtdRead, rows, faulty, [&](const Row& row, const Side& side) {
    if (row.stored) store_text();
    const uint16_t handle = open(side, "r");
    EXPECT_EQ(read_case(s_, handle), side.remote ? row.remote : row.local);
    if (side.remote) {
      EXPECT_EQ(zqegwho(s_), zq::test::kWhoServer);
    }
    EXPECT_EQ(zqbhcl(s_, handle), 0);
  });
}

// Writes: the session option is not asked on the client for a server's
// collection; the server applies its own (none set there: 95 in the error
// block). With the option, the local write gives its stream.
TEST_F(DtdTwoSided, Writes) {
  const Row rows[] = {
      {"no option", false, ZQEOPTRNG, ZQEOPTRNG},
  };
  run_table(zq::kRequestDtdWrite, rows, sides({67, 50}), [&](const Row& row, const Side& side) {
    expect_stale_refused(side, true);
    const uint16_t handle = open(side, "r");
    ZQSTREAM* stream = nullptr;
    EXPECT_EQ(zqdtwr(s_, handle, &stream), -1);
    EXPECT_EQ(zqegerr(s_), side.remote ? row.remote : row.local);
    EXPECT_EQ(zqegwho(s_), zq::WHO_ZQDTWR);
    EXPECT_EQ(zqbhcl(s_, handle), 0);
  });
}

}  // namespace
