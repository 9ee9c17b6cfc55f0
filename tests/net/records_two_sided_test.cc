// Records read, found, read by selected fields and given a new status on a
// collection of this machine and of a test server (requests 8, 11, 13 and
// 46): one table run on both sides, and a reply cut off inside its record.
//
// The collection lives in the case's directory, its catalog made by zqcvcrt
// and its records written with the driver's write slot; its documents are
// in docs/, which holds doc1.txt.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "tests/net/two_sided.h"
#include "tests/support/catalog_records.h"

namespace {

using zq::test::current_directory;
using zq::test::document;
using zq::test::kWritten;
using zq::test::Server;
using zq::test::StoredRecord;
using zq::test::Side;
using zq::test::sides;
using zq::test::TwoSidedTest;
using zq::test::write_file;

constexpr int32_t kWhoBlockRead = 1165;  // zqcsrblk

// The records of doc1.txt under two filter lists, and the directory record
// of sub.
std::vector<StoredRecord> records() {
  return {{document("doc1.txt", "s"), 0, "doc1.txts"},
          {document("doc1.txt", "t:s"), 0, "doc1.txtt:s"},
          {document("sub", "identify"), 0x20, "sub"}};
}

class RecordsTwoSided : public TwoSidedTest {
 protected:
  void SetUp() override {
    TwoSidedTest::SetUp();
    here_ = current_directory();
    write_file("c.dct", std::string(8, '\0'));
    write_file("c.ref", std::string(1, '\0'));
    ASSERT_EQ(::mkdir("docs", 0755), 0);
    write_file("docs/doc1.txt", "one");
    write_file("coll.CFG", "CAT = coll.cat\nCIX = coll.cix\nDCT = c.dct\nREF = c.ref\nPTH = docs\n");
    zq::test::write_catalog(s_, here_ + "/coll.cat", here_ + "/coll.cix", records());
  }

  // "coll" opened with letters, on the side's server when it is remote.
  uint16_t open(const Side& side, const char* letters) { return open_at(side.remote ? server_->spec() : "", letters); }
  uint16_t open_at(const std::string& spec, const char* letters) {
    ZQBLOC loc = zq::test::collection_locator(here_, spec);
    return zqbhcom(s_, &loc, letters, "r", 0, 0);
  }

  std::string here_;
};

enum class Op {
  kReadBack,  // zqchrd how 1 of record 1, then how 0: record 2
  kFind,      // zqcfrk of the key: the record found (0 none)
  kBlock,     // zqcsrblk of record 1 with capacity and selection: the fields, or the error
  kStatus,    // zqcrsi(0x01) and back to 0 on record 1: the status written, the body kept
};

struct Row {
  const char* name;
  Op op;
  const char* file_name = "";
  const char* filters = "";
  uint16_t key_status = 0;
  int32_t capacity = 0;
  int32_t selection = 0;
  int32_t result = 0;
  int32_t value = 0;  // the record found, the error, or the field count
};

const Row kRows[] = {
    {"read back", Op::kReadBack},
    {"find by the second filter list", Op::kFind, "doc1.txt", "t:s", 0, 0, 0, 1, 2},
    {"find by the first filter list", Op::kFind, "doc1.txt", "s", 0, 0, 0, 1, 1},
    {"the name's case is kept", Op::kFind, "DOC1.TXT", "s", 0, 0, 0, 0, 0},
    {"a file inside a directory record", Op::kFind, "sub/inner.txt", "s", 0x20, 0, 0, 1, 3},
    {"no room in the field table", Op::kBlock, "", "", 0, 0, 3, -1, ZQERECFULL},
    {"the entry only", Op::kBlock, "", "", 0, 4, 1, 0, 0},
    {"every field", Op::kBlock, "", "", 0, 4, 3, 0, 1},
    {"status without a dynamic index", Op::kStatus},
};

TEST_F(RecordsTwoSided, Table) {
  run_table(zq::kRequestCatalogOpen, kRows, sides({67, 65}), [&](const Row& row, const Side& side) {
    const bool writes = row.op == Op::kStatus;
    const uint16_t h = open(side, writes ? "w" : "r");
    ASSERT_NE(h, 0) << zqegerr(s_) << "/" << zqegsub(s_);
    ZQCH* c = zqchop(s_, h, 0, 0, writes ? 0 : ZQCHFREAD);
    ASSERT_NE(c, nullptr) << zqegerr(s_);
    ZQCREC r{};
    r.record = 1;
    switch (row.op) {
      case Op::kReadBack:
        ASSERT_EQ(zqchrd(s_, c, &r, 1), 0) << zqegerr(s_);
        zq::test::expect_hello(r, 1, "s");
        EXPECT_EQ(c->position, 1);
        ASSERT_EQ(zqchrd(s_, c, &r, 0), 0) << zqegerr(s_);
        EXPECT_EQ(r.record, 2);
        EXPECT_STREQ(r.entries[0].filters, "t:s");
        break;
      case Op::kFind: {
        ZQCDOC entry;
        const ZQCREC key = zq::test::key_of(&entry, row.file_name, row.filters, row.key_status);
        ZQCREC found{};
        EXPECT_EQ(zqcfrk(s_, c, &key, 0, &found, 0), row.result) << zqegerr(s_);
        if (row.result == 1) {
          EXPECT_EQ(found.record, row.value);
          EXPECT_EQ(c->position, row.value);
          ASSERT_EQ(found.entry_count, 1);
          EXPECT_EQ(found.write_time, kWritten);
        }
        break;
      }
      case Op::kBlock: {
        ZQCFLD table[4];
        char values[32];
        r.fields = table;
        r.field_count = static_cast<int16_t>(row.capacity);
        const int32_t result = zqcsrblk(s_, c, &r, 1, row.selection, nullptr, 0, values, sizeof values);
        ASSERT_EQ(result, row.result) << zqegerr(s_);
        if (result != 0) {
          EXPECT_EQ(zqegerr(s_), row.value);
          EXPECT_EQ(zqegwho(s_), kWhoBlockRead);
          break;
        }
        EXPECT_EQ(r.write_time, kWritten);
        ASSERT_EQ(r.entry_count, 1);
        EXPECT_STREQ(r.entries[0].file_name, "doc1.txt");
        ASSERT_EQ(r.field_count, row.value);
        if (r.field_count > 0) {
          EXPECT_EQ(table[0].value, values);
          EXPECT_EQ(zq::test::text_of(table[0]), "hello");
          EXPECT_EQ(table[0].position, 256);
        }
        break;
      }
      case Op::kStatus: {
        ASSERT_EQ(zqchrd(s_, c, &r, 1), 0) << zqegerr(s_);
        const std::string before = side.remote ? server_->log() : "";
        ASSERT_EQ(zqcrsi(s_, c, 0x01, 1), 0) << zqegerr(s_);
        if (side.remote) {
          // A peer before version 66 takes no flush word.
          const std::string sent = side.agreed < 66 ? "status=1 flush=none" : "status=1 flush=1";
          EXPECT_EQ(zq::test::occurrences(server_->log(), sent), zq::test::occurrences(before, sent) + 1)
              << server_->log();
        }
        ASSERT_EQ(zqchrd(s_, c, &r, 1), 0) << zqegerr(s_);
        EXPECT_EQ(r.status, 0x01);
        EXPECT_EQ(r.field_count, 1) << "the body is kept";
        EXPECT_EQ(r.entry_count, 1);
        EXPECT_EQ(zqcrsi(s_, c, 0, 1), 0) << zqegerr(s_);
        break;
      }
    }
    EXPECT_EQ(zqchcl(s_, c), 0) << zqegerr(s_);
    EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
  });
}

// A handle whose caller has not installed its areas refuses the server's
// record with 13; the exchange ends in step, and once the areas are
// installed the same connection reads it.
TEST_F(RecordsTwoSided, ARecordRefusedByTheClientLeavesTheConnectionInStep) {
  Server server({});
  ASSERT_TRUE(server.started());
  const uint16_t h = open_at(server.spec(), "r");
  ASSERT_NE(h, 0) << zqegerr(s_);
  ZQCH* c = zqchop(s_, h, 0, 0, ZQCHFREAD | ZQCHFCALLER);
  ASSERT_NE(c, nullptr) << zqegerr(s_);
  ZQCREC r{};
  r.record = 1;
  EXPECT_EQ(zqchrd(s_, c, &r, 1), -1);
  EXPECT_EQ(zqegerr(s_), ZQETOOBIG);
  std::vector<char> block(static_cast<std::size_t>(zqchgi(s_, c)));
  ASSERT_EQ(zqchsi(s_, c, block.data()), 0) << zqegerr(s_);
  ASSERT_EQ(zqchrd(s_, c, &r, 1), 0) << zqegerr(s_);
  zq::test::expect_hello(r, 1, "s");
  EXPECT_EQ(zqchcl(s_, c), 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
  EXPECT_EQ(server.logins(), 1);
}

// A reply cut off inside its record: the read fails, nothing lands in the
// handle's value area or the buffer's counts, and the connection is closed,
// not cached: the collection loses it and the next connection logs in
// afresh.
TEST_F(RecordsTwoSided, ReplyCutInsideTheRecord) {
  Server server({"--fault", "8:1:truncated"});
  ASSERT_TRUE(server.started());
  const uint16_t h = open_at(server.spec(), "r");
  ASSERT_NE(h, 0) << zqegerr(s_);
  ZQCH* c = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr) << zqegerr(s_);
  void* areas[2] = {};
  void* value_areas[2] = {};
  int32_t capacity = 0;
  ASSERT_EQ(zqchin(s_, c, areas, value_areas, &capacity), 0);
  ASSERT_GT(capacity, 0);
  char* values = static_cast<char*>(value_areas[0]);
  std::memset(values, 0x5A, static_cast<std::size_t>(capacity));
  ZQCREC r{};
  r.record = 1;
  EXPECT_EQ(zqchrd(s_, c, &r, 1), -1);
  EXPECT_EQ(zqegerr(s_), ZQENET);
  EXPECT_EQ(r.entry_count, 0);
  EXPECT_EQ(r.field_count, 0);
  EXPECT_EQ(std::string(values, static_cast<std::size_t>(capacity)),
            std::string(static_cast<std::size_t>(capacity), '\x5A'));
  EXPECT_EQ(zqchrd(s_, c, &r, 1), -1) << "the collection no longer holds the connection";
  EXPECT_EQ(zqegerr(s_), ZQEHANDLE);
  EXPECT_EQ(zqchcl(s_, c), -1);
  EXPECT_EQ(zqbhcl(s_, h), -1);
  ZQNFB* channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(server.logins(), 2) << server.log();
  EXPECT_EQ(zqnucon(s_, channel, 1), 0);
}

}  // namespace
