// Catalog handles on collections held on this machine and on a test server
// (requests 5, 6, 7, 9, 10 and 15): one table of filtered stepping, seeking,
// closing, deleting, flushing and re-targeting run on both sides, and the
// faults of a server's reply.
//
// The collections live in the case's directory, their catalogs made by
// zqcvcrt with index entries appended by hand: no body (first block 0) and
// the status word of each record.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "tests/net/two_sided.h"

namespace {

using zq::test::current_directory;
using zq::test::read_file;
using zq::test::Server;
using zq::test::Side;
using zq::test::sides;
using zq::test::TwoSidedTest;
using zq::test::write_file;

constexpr int32_t kRead = ZQCHFREAD;

class CatalogTwoSided : public TwoSidedTest {
 protected:
  void SetUp() override {
    TwoSidedTest::SetUp();
    here_ = current_directory();
    write_file("c.dct", std::string(8, '\0'));
    write_file("c.ref", std::string(1, '\0'));
    make("coll", {0, 0x02, 3, 3, 0});
    make("empty", {});
    ZQBPARM wide{-1, -1, -1, -1, -1, -1, -1, -1, 1000, -1, -1};
    make("wide", {0}, &wide);
  }

  // A collection whose records have the given statuses (4-byte index
  // entries: first block 0, then the status word with hash 0).
  void make(const std::string& name, const std::vector<uint16_t>& statuses, ZQBPARM* parameters = nullptr) {
    write_file(name + ".CFG", "CAT = " + name + ".cat\nCIX = " + name + ".cix\nDCT = c.dct\nREF = c.ref\n");
    const std::string index = here_ + "/" + name + ".cix";
    ASSERT_EQ(zqcvcrt(s_, (here_ + "/" + name + ".cat").c_str(), index.c_str(), parameters, 0), 0) << zqegerr(s_);
    std::string entries = read_file(index);
    ASSERT_EQ(entries.size(), 4u);
    for (const uint16_t status : statuses) {
      entries += std::string(2, '\0');
      entries += static_cast<char>(status >> 8);
      entries += static_cast<char>(status & 0xFF);
    }
    write_file(index, entries);
  }

  // The locator of a collection, on the side's server when it is remote.
  ZQBLOC locator(const std::string& name, bool remote, const std::string& spec) const {
    ZQBLOC loc{};
    std::snprintf(loc.path, sizeof loc.path, "%s/%s.CFG", here_.c_str(), name.c_str());
    std::snprintf(loc.directory, sizeof loc.directory, "%s/", here_.c_str());
    if (remote) {
      std::snprintf(loc.server, sizeof loc.server, "127.0.0.1");
      std::snprintf(loc.driver, sizeof loc.driver, "%s", spec.c_str());
    }
    return loc;
  }

  uint16_t open(const std::string& name, const Side& side, const char* letters) {
    ZQBLOC loc = locator(name, side.remote, side.remote ? server_->spec() : "");
    return zqbhcom(s_, &loc, letters, "r", 0, 0);
  }

  // "coll" opened "r" on a server started for the case; 0 when either fails.
  uint16_t open_on(const Server& server) {
    if (!server.started()) return 0;
    ZQBLOC loc = locator("coll", true, server.spec());
    return zqbhcom(s_, &loc, "r", "r", 0, 0);
  }

  // A catalog handle (no filter, read-only) on "coll" of a server started for
  // the case, its collection handle in h; none when a step fails.
  ZQCH* catalog_on(const Server& server, uint16_t* h) {
    *h = open_on(server);
    EXPECT_NE(*h, 0) << zqegerr(s_);
    ZQCH* ch = *h != 0 ? zqchop(s_, *h, 0, 0, kRead) : nullptr;
    EXPECT_NE(ch, nullptr) << zqegerr(s_);
    return ch;
  }

  // The result of a call that fails, and the error it left.
  std::pair<int32_t, int32_t> failure(int32_t result) const { return {result, zqegerr(s_)}; }

  std::string here_;
};

enum class Op {
  kStep,             // zqcrgi with how arg: the record found, or the error
  kRecord,           // zqcrgi how 1 on record arg
  kSeek,             // zqchsk to record arg: 0, and the error left (0 or 29)
  kPosition,         // the handle's current position is arg
  kOverlap,          // zqchop with overlapping filters: none and 8
  kCloseCollection,  // zqbhcl while the catalog handle is open: 84
  kDelete,           // zqcdel of record arg: the error
  kUnlock,           // zqchun: 0
  kRetarget,         // zqchro on the same collection, required bits arg: the same handle
  kRetargetWide,     // zqchro to "wide", whose field table is larger: a larger handle
  kRetargetEmpty,    // zqchro to "empty", of the same sizes: the same handle
};

struct Action {
  Op op;
  int32_t arg;
  int32_t result;
  int32_t value;         // the record found, the position, or the error
  int32_t remote_value;  // where the server's answer differs; else 0
};

struct Row {
  const char* name;
  const char* collection;
  const char* letters;
  int32_t required;
  int32_t excluded;
  int32_t flags;
  std::vector<Action> actions;
};

const Row kRows[] = {
    {"every record", "coll", "r", 0, 0, kRead,
     {{Op::kStep, ZQCSFIRST, 0, 1, 0},
      {Op::kStep, ZQCSNEXT, 0, 2, 0},
      {Op::kStep, ZQCSNEXT, 0, 5, 0},
      {Op::kStep, ZQCSNEXT, -1, ZQEEOF, 0},
      {Op::kPosition, 5, 0, 0, 0},
      {Op::kStep, ZQCSPREV, 0, 2, 0}}},
    {"required 0x02", "coll", "r", 0x02, 0, kRead,
     {{Op::kStep, ZQCSFIRST, 0, 2, 0}, {Op::kRecord, 1, -1, ZQEFILTER, 0}, {Op::kRecord, 2, 0, 2, 0}}},
    {"seek", "coll", "r", 0, 0, kRead,
     {{Op::kSeek, 5, 0, 0, 0},
      {Op::kStep, ZQCSNEXT, 0, 5, 0},
      {Op::kSeek, 3, 0, ZQEFILTER, 0},
      {Op::kStep, ZQCSNEXT, 0, 5, 0}}},
    {"empty catalog", "empty", "r", 0, 0, kRead, {{Op::kStep, ZQCSFIRST, -1, ZQEEOF, 0}, {Op::kPosition, 1, 0, 0, 0}}},
    {"bad filters and how", "coll", "r", 0, 0, kRead,
     {{Op::kOverlap, 0, -1, ZQEARG, 0}, {Op::kStep, 0x800, -1, ZQEARG, 0}, {Op::kStep, ZQCSFIRST, 0, 1, 0}}},
    {"collection in use", "coll", "r", 0, 0, kRead,
     {{Op::kCloseCollection, 0, -1, ZQESTATE, 0}, {Op::kStep, ZQCSFIRST, 0, 1, 0}}},
    {"delete unwritable", "coll", "r", 0, 0, kRead, {{Op::kDelete, 1, -1, ZQEACCES, ZQENOTSUP}}},
    {"flush", "coll", "w", 0, 0, 0, {{Op::kUnlock, 0, 0, 0, 0}, {Op::kStep, ZQCSLAST, 0, 5, 0}}},
    {"re-target", "coll", "r", 0, 0, kRead,
     {{Op::kStep, ZQCSFIRST, 0, 1, 0}, {Op::kRetarget, 0x02, 0, 0, 0}, {Op::kStep, ZQCSNEXT, 0, 2, 0}}},
    {"re-target wider", "coll", "r", 0, 0, kRead,
     {{Op::kRetargetWide, 0, 0, 0, 0}, {Op::kStep, ZQCSFIRST, 0, 1, 0}, {Op::kStep, ZQCSNEXT, -1, ZQEEOF, 0}}},
    {"re-target to another", "coll", "r", 0, 0, kRead,
     {{Op::kStep, ZQCSFIRST, 0, 1, 0}, {Op::kRetargetEmpty, 0, 0, 0, 0}, {Op::kStep, ZQCSFIRST, -1, ZQEEOF, 0}}},
};

// Every row opens a catalog handle, runs its actions and closes the handle
// and its collections; the collection then answers 67.
TEST_F(CatalogTwoSided, Table) {
  run_table(zq::kRequestCatalogOpen, kRows, sides({67, 60}), [&](const Row& row, const Side& side) {
    uint16_t h = open(row.collection, side, row.letters);
    ASSERT_NE(h, 0) << zqegerr(s_) << "/" << zqegsub(s_);
    ZQCH* ch = zqchop(s_, h, row.required, row.excluded, row.flags);
    ASSERT_NE(ch, nullptr) << zqegerr(s_);
    // A handle kept on a server is re-targeted there with request 10.
    const auto reopened = [&] { return side.remote ? zq::test::occurrences(server_->log(), "request 10 ") : 0; };
    for (const Action& a : row.actions) {
      SCOPED_TRACE(static_cast<int>(a.op));
      const int32_t value = side.remote && a.remote_value != 0 ? a.remote_value : a.value;
      ZQCPOS p{a.arg, 0};
      int32_t result = 0;
      switch (a.op) {
        case Op::kStep:
        case Op::kRecord:
          result = zqcrgi(s_, ch, &p, a.op == Op::kRecord ? 1 : a.arg);
          EXPECT_EQ(result == 0 ? p.record : zqegerr(s_), value);
          break;
        case Op::kSeek:
          result = zqchsk(s_, ch, a.arg);
          EXPECT_EQ(zqegerr(s_), value);
          break;
        case Op::kPosition: EXPECT_EQ(ch->position, a.arg); break;
        case Op::kOverlap:
          result = zqchop(s_, h, 0x02, 0x03, kRead) == nullptr ? -1 : 0;
          EXPECT_EQ(zqegerr(s_), value);
          break;
        case Op::kCloseCollection:
          result = zqbhcl(s_, h);
          EXPECT_EQ(zqegerr(s_), value);
          break;
        case Op::kDelete:
          result = zqcdel(s_, ch, a.arg);
          EXPECT_EQ(zqegerr(s_), value);
          break;
        case Op::kUnlock: result = zqchun(s_, ch); break;
        case Op::kRetarget: {
          const int reopens = reopened();
          ZQCH* same = zqchro(s_, h, ch, a.arg, 0, kRead);
          EXPECT_EQ(same, ch) << zqegerr(s_);
          EXPECT_EQ(reopened(), side.remote ? reopens + 1 : 0);
          ASSERT_NE(same, nullptr);
          ch = same;
          break;
        }
        case Op::kRetargetWide:
        case Op::kRetargetEmpty: {
          const bool wider = a.op == Op::kRetargetWide;
          const uint16_t other = open(wider ? "wide" : "empty", side, "r");
          ASSERT_NE(other, 0) << zqegerr(s_);
          ZQCH* before = ch;
          const uint32_t size = ch->buffer_size;
          const int reopens = reopened();
          ch = zqchro(s_, other, ch, 0, 0, kRead);
          ASSERT_NE(ch, nullptr) << zqegerr(s_);
          EXPECT_EQ(reopened(), side.remote && !wider ? reopens + 1 : reopens);
          if (wider) {
            EXPECT_GT(ch->buffer_size, size);
          } else {
            EXPECT_EQ(ch, before);
          }
          EXPECT_EQ(zqbhcl(s_, h), 0) << "the catalog handle left it";
          h = other;
          break;
        }
      }
      EXPECT_EQ(result, a.result) << zqegerr(s_);
    }
    EXPECT_EQ(zqchcl(s_, ch), 0) << zqegerr(s_);
    EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
    int32_t count = 0;
    EXPECT_EQ(zqbhgi(s_, h, 1, &count), -1);
    EXPECT_EQ(zqegerr(s_), ZQEHANDLE);
  });
}

// A hang-up in the open's reply: the transport's error, no catalog handle
// (the collection closes without 84), and the connection closed, not cached.
TEST_F(CatalogTwoSided, HangUpInTheOpen) {
  Server server({"--fault", "5:1:hangup"});
  const uint16_t h = open_on(server);
  ASSERT_NE(h, 0) << zqegerr(s_);
  EXPECT_EQ(zqchop(s_, h, 0, 0, kRead), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQENET);
  EXPECT_EQ(zqbhcl(s_, h), -1) << "the collection's connection is closed";
  EXPECT_NE(zqegerr(s_), ZQESTATE);
  void* left = nullptr;
  EXPECT_EQ(zqppseqp(s_, 1, 0, &left), -1) << "a collection handle was left";
  expect_fresh_login(server);
}

// A hang-up in a step's reply: the connection is closed, so the handle's
// later requests fail with 67; its close still frees it.
TEST_F(CatalogTwoSided, HangUpInAStep) {
  Server server({"--fault", "7:2:hangup"});
  uint16_t h = 0;
  ZQCH* ch = catalog_on(server, &h);
  ASSERT_NE(ch, nullptr);
  ZQCPOS p{};
  EXPECT_EQ(zqcrgi(s_, ch, &p, ZQCSFIRST), 0) << zqegerr(s_);
  EXPECT_EQ(failure(zqcrgi(s_, ch, &p, ZQCSNEXT)), std::make_pair(-1, ZQENET));
  EXPECT_EQ(ch->position, 1) << "a step that failed in transport leaves the position";
  EXPECT_EQ(failure(zqchsk(s_, ch, 2)), std::make_pair(-1, ZQEHANDLE));
  EXPECT_EQ(failure(zqchcl(s_, ch)), std::make_pair(-1, ZQEHANDLE));
  EXPECT_EQ(zqbhcl(s_, h), -1);
  EXPECT_NE(zqegerr(s_), ZQESTATE);
  expect_fresh_login(server);
}

// The server's error record on the close: the close fails with the server's
// error, the local memory is freed all the same (the leak check sees it),
// and the connection stays cached and in step.
TEST_F(CatalogTwoSided, ErrorRecordOnTheClose) {
  Server server({"--fault", "6:1:error-record"});
  uint16_t h = 0;
  ZQCH* ch = catalog_on(server, &h);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(failure(zqchcl(s_, ch)), std::make_pair(-1, ZQEARG));
  EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
  EXPECT_EQ(server.logins(), 1);
}

// A request naming a catalog id the server does not hold: the server's 67,
// and the handle and its connection stay usable.
TEST_F(CatalogTwoSided, StaleServerId) {
  Server server({});
  uint16_t h = 0;
  ZQCH* ch = catalog_on(server, &h);
  ASSERT_NE(ch, nullptr);
  const int32_t id = ch->remote_id;
  ch->remote_id = id + 1000;
  ZQCPOS p{};
  EXPECT_EQ(failure(zqcrgi(s_, ch, &p, ZQCSFIRST)), std::make_pair(-1, ZQEHANDLE));
  ch->remote_id = id;
  EXPECT_EQ(zqcrgi(s_, ch, &p, ZQCSFIRST), 0) << zqegerr(s_);
  EXPECT_EQ(p.record, 1);
  EXPECT_EQ(zqchcl(s_, ch), 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
  EXPECT_EQ(server.logins(), 1);
}

enum class Request { kOpen, kClose, kStep, kSeek, kRetarget, kFlush };

// A damaged reply to each request: the call fails with an error number (a
// failure whose error record names none is 65). After a whole reply (an
// error record) the handle and the connection stay usable; after a hang-up
// the connection is closed and the handle's later requests are 67; bytes
// after a whole reply fail the request after it (39), and the connection
// then goes too. Request 7's record comes before the fault, and stands.
TEST_F(CatalogTwoSided, DamagedReplies) {
  struct Row {
    const char* plan;
    Request request;
    int32_t result;
    int32_t error;  // of the request, or with result 0 of the request after it
    bool kept;      // the handle and the connection stay usable
  };
  const Row rows[] = {
      {"5:1:zero-error", Request::kOpen, -1, ZQENET, true},
      {"6:1:zero-error", Request::kClose, -1, ZQENET, true},
      {"7:1:zero-error", Request::kStep, -1, ZQENET, true},
      {"9:1:zero-error", Request::kSeek, -1, ZQENET, true},
      {"15:1:zero-error", Request::kFlush, -1, ZQENET, true},
      {"7:1:error-record", Request::kStep, -1, ZQEARG, true},
      {"6:1:hangup", Request::kClose, -1, ZQENET, false},
      {"9:1:hangup", Request::kSeek, -1, ZQENET, false},
      {"10:1:hangup", Request::kRetarget, -1, ZQENET, false},
      {"15:1:hangup", Request::kFlush, -1, ZQENET, false},
      {"6:1:trailing-bytes", Request::kClose, 0, ZQEPROTO, false},
      {"7:1:trailing-bytes", Request::kStep, 0, ZQEPROTO, false},
      {"15:1:trailing-bytes", Request::kFlush, 0, ZQEPROTO, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plan);
    Server server({"--fault", row.plan});
    const uint16_t h = open_on(server);
    ASSERT_NE(h, 0) << zqegerr(s_);
    ZQCH* ch = zqchop(s_, h, 0, 0, kRead);
    ASSERT_EQ(ch == nullptr, row.request == Request::kOpen) << zqegerr(s_);
    ZQCPOS p{};
    int32_t result = 0;
    switch (row.request) {
      case Request::kOpen: result = -1; break;
      case Request::kClose:
        result = zqchcl(s_, ch);
        ch = nullptr;
        break;
      case Request::kStep:
        result = zqcrgi(s_, ch, &p, ZQCSFIRST);
        EXPECT_EQ(ch->position, 1) << "the reply's record";
        break;
      case Request::kSeek: result = zqchsk(s_, ch, 2); break;
      case Request::kRetarget:
        ch = zqchro(s_, h, ch, 0x02, 0, kRead);
        result = ch == nullptr ? -1 : 0;
        break;
      case Request::kFlush: result = zqchun(s_, ch); break;
    }
    EXPECT_EQ(result, row.result);
    const bool after = result == 0 && ch != nullptr;  // the fault shows in the next request
    if (result != 0) {
      EXPECT_EQ(zqegerr(s_), row.error);
    }
    if (ch != nullptr) {
      EXPECT_EQ(zqcrgi(s_, ch, &p, ZQCSFIRST), row.kept ? 0 : -1);
      if (!row.kept) {
        EXPECT_EQ(zqegerr(s_), after ? row.error : ZQEHANDLE);
      }
      EXPECT_EQ(zqchcl(s_, ch), row.kept ? 0 : -1);
    }
    if (row.kept) {
      EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
      EXPECT_EQ(server.logins(), 1);
    } else {
      EXPECT_EQ(zqbhcl(s_, h), -1) << "its connection is gone";
      expect_fresh_login(server);
    }
  }
}

// Re-targeting across sides (this machine, a server, another server) opens
// a new handle on the new side and releases the old one there (request 6);
// an open refused on the new side releases the old handle all the same, so
// that its collection closes.
TEST_F(CatalogTwoSided, RetargetingAcrossSides) {
  Server first({});
  Server second({"--fault", "5:1:error-record"});
  const Side here{};
  const uint16_t local = open("coll", here, "r");
  ASSERT_NE(local, 0) << zqegerr(s_);
  const uint16_t on_first = open_on(first);
  const uint16_t on_second = open_on(second);
  ASSERT_NE(on_first, 0) << zqegerr(s_);
  ASSERT_NE(on_second, 0) << zqegerr(s_);
  ZQCH* ch = zqchop(s_, local, 0, 0, kRead);
  ASSERT_NE(ch, nullptr) << zqegerr(s_);
  ch = zqchro(s_, on_first, ch, 0x02, 0, kRead);
  ASSERT_NE(ch, nullptr) << zqegerr(s_);
  ZQCPOS p{};
  EXPECT_EQ(zqcrgi(s_, ch, &p, ZQCSFIRST), 0) << zqegerr(s_);
  EXPECT_EQ(p.record, 2);
  EXPECT_EQ(zqbhcl(s_, local), 0) << "the handle left it";
  EXPECT_EQ(zqchro(s_, on_second, ch, 0, 0, kRead), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQEARG) << "the second server's refusal";
  EXPECT_EQ(zq::test::occurrences(first.log(), "catalog close "), 1) << first.log();
  EXPECT_EQ(zqbhcl(s_, on_first), 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, on_second), 0) << zqegerr(s_);
}

// A compound collection's record area as a server names it (16 bytes here)
// never sizes memory: the caller block of a handle with caller areas is the
// field table and value area of the descriptor the open brought.
TEST_F(CatalogTwoSided, ServersRecordAreaSizesNothing) {
  write_file("comp.CFG", "COL1 = coll.CFG\nCOL2 = empty.CFG\n");
  Server server({"--record-area", "16"});
  ASSERT_TRUE(server.started());
  ZQBLOC loc = locator("comp", true, server.spec());
  const uint16_t h = zqbhcom(s_, &loc, "r", "r", 0, 0);
  ASSERT_NE(h, 0) << zqegerr(s_);
  void* object = nullptr;
  ASSERT_EQ(zqpphtop(s_, h, &object), 0);
  const auto* block = static_cast<const ZQBH*>(object);
  EXPECT_EQ(block->record_area_size, 16u);
  ZQCDESC d{};
  std::memcpy(&d, static_cast<const char*>(object) + block->descriptor_offset, sizeof d);
  EXPECT_EQ(zqppptoh(s_, object, nullptr), 0);
  ZQCH* ch = zqchop(s_, h, 0, 0, kRead | ZQCHFCALLER);
  ASSERT_NE(ch, nullptr) << zqegerr(s_);
  EXPECT_EQ(zqchgi(s_, ch), static_cast<int32_t>(d.max_fields * sizeof(ZQCFLD) + d.value_capacity));
  ZQCPOS p{};
  EXPECT_EQ(zqcrgi(s_, ch, &p, ZQCSFIRST), 0) << zqegerr(s_);
  EXPECT_EQ(p.record, (1 << 2) | 1);
  EXPECT_EQ(zqchcl(s_, ch), 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
}

}  // namespace
