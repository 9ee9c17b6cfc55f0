// Records read, found, read by selected fields, given a new status,
// written, merged and rewritten on a collection of this machine and of a
// test server (requests 8, 11, 13, 46, 12 and 47): one table run on both
// sides; a reply cut off inside its record, a server that hangs up on a
// write, and the requests of record streams.
//
// The collection is record_collection.h's.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/who.h"
#include "tests/net/record_collection.h"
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

class RecordsTwoSided : public zq::test::RecordCollectionTest {
 protected:
  void SetUp() override {
    RecordCollectionTest::SetUp();
    reset(records());
  }

  void reset(const std::vector<StoredRecord>& stored) { store(stored); }

  // "coll" opened with letters, on the side's server when it is remote.
  uint16_t open(const Side& side, const char* letters) { return open_at(side.remote ? server_->spec() : "", letters); }

  // After a request that lost its connection: the handle and the collection
  // fail their closes, since the collection no longer holds it, and the
  // next connection to the server logs in afresh.
  void expect_connection_closed(ZQCH* c, uint16_t h, const Server& server) {
    EXPECT_EQ(zqchcl(s_, c), -1);
    EXPECT_EQ(zqbhcl(s_, h), -1);
    ZQNFB* channel = zqnconn(s_, "127.0.0.1", server.spec().c_str());
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(server.logins(), 2) << server.log();
    EXPECT_EQ(zqnucon(s_, channel, 1), 0);
  }
};

enum class Op {
  kReadBack,  // zqchrd how 1 of record 1, then how 0: record 2
  kFind,      // zqcfrk of the key: the record found (0 none)
  kBlock,     // zqcsrblk of record 1 with capacity and selection: the fields, or the error
  kStatus,    // zqcrsi(0x01) and back to 0 on record 1: the status written, the body kept
  // On a catalog made anew: empty for kWrite, else holding record 1 of
  // doc1.txt with the fields 40 "a", "b" and "c".
  kWrite,    // zqchwr of a new record of the key, field tag "hello": the record, or the error
  kMerge,    // zqchrw of the changes and the status into record 1 as read, with mode: its fields after
  kRewrite,  // zqcsrwrt of record 1 with the changes and the status, with mode: its fields after
};

struct Row {
  const char* name;
  Op op;
  const char* file_name = "";
  const char* filters = "";
  uint16_t key_status = 0;  // of the key; of the changes of a merge or rewrite
  int32_t capacity = 0;
  int32_t selection = 0;
  int32_t result = 0;
  int32_t value = 0;  // the record found, the error, or the field count
  // Writes: the handle's open flags, the entry word, the field's tag; the
  // changes ("tag=text,..."), the mode, and the user fields after ("tag=text
  // ..."; "" none expected: the write time kept, nothing written).
  int32_t flags = 0;
  int16_t zone = 32;
  uint16_t tag = 40;
  const char* changes = "";
  int32_t mode = 0;
  const char* after = "";
  uint16_t request = 0;  // the request a write sends a server, 0 none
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
    {.name = "write and read back", .op = Op::kWrite, .file_name = "doc1.txt", .filters = "s", .value = 1,
     .request = 12},
    {.name = "entry word 31", .op = Op::kWrite, .file_name = "doc1.txt", .filters = "s", .result = -1,
     .value = ZQESYNTAX, .zone = 31, .request = 12},
    {.name = "unknown filter", .op = Op::kWrite, .file_name = "doc1.txt", .filters = "nosuch", .result = -1,
     .value = ZQENOFILT, .request = 12},
    {.name = "reserved user tag", .op = Op::kWrite, .file_name = "doc1.txt", .filters = "s", .result = -1,
     .value = ZQERSVTAG, .tag = 3, .request = 12},
    {.name = "read-only handle", .op = Op::kWrite, .file_name = "doc1.txt", .filters = "s", .result = -1,
     .value = ZQEACCES, .flags = ZQCHFREAD},
    {.name = "merge replacing", .op = Op::kMerge, .changes = "40=x,40=y", .after = "40=x 40=y", .request = 12},
    {.name = "merge of the stored values", .op = Op::kMerge, .changes = "40=a,40=b,40=c"},
    {.name = "merge adding", .op = Op::kMerge, .changes = "40=z,50=q", .mode = 0x01,
     .after = "40=a 40=b 40=c 40=z 50=q", .request = 12},
    {.name = "merge of a status alone", .op = Op::kMerge, .key_status = 0x04, .after = "40=a 40=b 40=c",
     .request = 12},
    {.name = "rewrite replacing", .op = Op::kRewrite, .changes = "40=x", .after = "40=x", .request = 47},
    {.name = "rewrite adding", .op = Op::kRewrite, .changes = "50=q,40=z", .mode = 0x01,
     .after = "40=a 40=b 40=c 40=z 50=q", .request = 47},
    {.name = "rewrite of a removed record", .op = Op::kRewrite, .key_status = 0x01, .result = -1,
     .value = ZQESYNTAX, .changes = "40=x", .request = 47},
};

// The changes of a row as fields; the texts stay in texts.
std::vector<ZQCFLD> fields_of(const char* changes, std::vector<std::string>* texts) {
  std::vector<std::pair<uint16_t, std::string>> parsed;
  for (const char* at = changes; *at != '\0';) {
    const char* end = std::strchr(at, ',');
    const std::string one(at, end != nullptr ? end : at + std::strlen(at));
    const std::size_t equals = one.find('=');
    parsed.emplace_back(static_cast<uint16_t>(std::atoi(one.substr(0, equals).c_str())), one.substr(equals + 1));
    at = end != nullptr ? end + 1 : at + one.size();
  }
  texts->clear();
  texts->reserve(parsed.size());
  std::vector<ZQCFLD> fields;
  for (const auto& [tag, text] : parsed) {
    texts->push_back(text);
    ZQCFLD f{};
    f.tag = tag;
    f.value = texts->back().c_str();
    f.length = static_cast<uint16_t>(text.size());
    fields.push_back(f);
  }
  return fields;
}

// The user fields of a record read, "tag=text" each, without the entry's
// date.
std::string user_fields(const ZQCREC& r) {
  std::string out;
  const bool entry_date = r.entry_count > 0 && (r.entries[0].flags & 0x01) != 0;
  for (int32_t i = 0; i < r.field_count; ++i) {
    if (i == 0 && entry_date && r.fields[0].tag == 31) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(r.fields[i].tag) + "=" + zq::test::text_of(r.fields[i]);
  }
  return out;
}

// The stored record of the merges and rewrites.
std::vector<StoredRecord> three_values() {
  return {{document("doc1.txt", "s", {{40, "a"}, {40, "b"}, {40, "c"}}), 0, "doc1.txts"}};
}

TEST_F(RecordsTwoSided, Table) {
  run_table(zq::kRequestCatalogOpen, kRows, sides({67, 65}), [&](const Row& row, const Side& side) {
    const bool writes = row.op >= Op::kStatus;
    reset(row.op == Op::kWrite ? std::vector<StoredRecord>{} : row.op > Op::kWrite ? three_values() : records());
    const std::string sent = "request " + std::to_string(row.request != 0 ? row.request : 12) + " ";
    const int before = side.remote ? zq::test::occurrences(server_->log(), sent) : 0;
    const uint16_t h = open(side, writes ? "w" : "r");
    ASSERT_NE(h, 0) << zqegerr(s_) << "/" << zqegsub(s_);
    ZQCH* c = zqchop(s_, h, 0, 0, !writes ? ZQCHFREAD : row.flags != 0 ? row.flags : ZQCHFDOUBLE);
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
      case Op::kWrite: {
        ZQCDOC entry;
        r = zq::test::key_of(&entry, row.file_name, row.filters);
        entry.zone = row.zone;
        entry.time = zq::test::kEntryTime;
        ZQCFLD hello{};
        hello.tag = row.tag;
        hello.value = "hello";
        r.fields = &hello;
        r.field_count = 1;
        r.record = 0;
        ASSERT_EQ(zqchwr(s_, c, &r), row.result) << zqegerr(s_) << "/" << zqegwho(s_);
        if (row.result != 0) {
          EXPECT_EQ(zqegerr(s_), row.value);
          break;
        }
        EXPECT_EQ(r.record, row.value);
        ZQCREC back{};
        back.record = r.record;
        ASSERT_EQ(zqchrd(s_, c, &back, 1), 0) << zqegerr(s_);
        EXPECT_EQ(back.record, row.value);
        ASSERT_EQ(back.entry_count, 1);
        EXPECT_STREQ(back.entries[0].file_name, "doc1.txt");
        EXPECT_EQ(back.entries[0].flags & 0x01, 0x01) << "the entry date is stored";
        ASSERT_GE(back.field_count, 1);
        const ZQCFLD& last = back.fields[back.field_count - 1];
        EXPECT_EQ(last.tag, 40);
        EXPECT_EQ(zq::test::text_of(last), "hello");
        EXPECT_EQ(last.length, 5);
        EXPECT_EQ(last.position, 256);
        const auto now = static_cast<int64_t>(std::time(nullptr));
        EXPECT_LE(std::llabs(now - static_cast<int64_t>(back.write_time)), 2);
        break;
      }
      case Op::kMerge:
      case Op::kRewrite: {
        std::vector<std::string> texts;
        std::vector<ZQCFLD> changes = fields_of(row.changes, &texts);
        ZQCREC change{};
        change.fields = changes.data();
        change.field_count = static_cast<int16_t>(changes.size());
        change.record = 1;
        change.status = row.key_status;
        int32_t result = 0;
        if (row.op == Op::kMerge) {
          ZQCREC stored{};
          stored.record = 1;
          ASSERT_EQ(zqchrd(s_, c, &stored, 1), 0) << zqegerr(s_);
          result = zqchrw(s_, c, &change, &stored, row.mode);
        } else {
          result = zqcsrwrt(s_, c, &change, nullptr, row.mode);
        }
        ASSERT_EQ(result, row.result) << zqegerr(s_) << "/" << zqegwho(s_);
        if (result != 0) {
          EXPECT_EQ(zqegerr(s_), row.value);
          break;
        }
        ZQCREC back{};
        back.record = 1;
        ASSERT_EQ(zqchrd(s_, c, &back, 1), 0) << zqegerr(s_);
        EXPECT_EQ(back.status, row.key_status);
        if (row.after[0] == '\0') {
          EXPECT_EQ(back.write_time, kWritten) << "nothing is written";
          EXPECT_EQ(user_fields(back), "40=a 40=b 40=c");
        } else {
          EXPECT_NE(back.write_time, kWritten);
          EXPECT_EQ(user_fields(back), row.after);
        }
        break;
      }
    }
    if (side.remote && row.op >= Op::kWrite) {
      EXPECT_EQ(zq::test::occurrences(server_->log(), sent) > before, row.request != 0) << server_->log();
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
  expect_connection_closed(c, h, server);
}

// A server that hangs up on a write: the write fails, the buffer keeps its
// record number and fields (the text lengths, checked before the record
// went, are as they were), and the connection is closed, not cached.
TEST_F(RecordsTwoSided, WriteToAServerThatHangsUp) {
  Server server({"--fault", "12:1:hangup"});
  ASSERT_TRUE(server.started());
  reset({});
  const uint16_t h = open_at(server.spec(), "w");
  ASSERT_NE(h, 0) << zqegerr(s_);
  ZQCH* c = zqchop(s_, h, 0, 0, 0);
  ASSERT_NE(c, nullptr) << zqegerr(s_);
  ZQCDOC entry;
  ZQCREC r = zq::test::key_of(&entry, "doc1.txt", "s");
  entry.zone = 32;
  ZQCFLD hello{};
  hello.tag = 40;
  hello.value = "hello";
  hello.length = 5;
  r.fields = &hello;
  r.field_count = 1;
  r.record = 0;
  EXPECT_EQ(zqchwr(s_, c, &r), -1);
  EXPECT_EQ(zqegerr(s_), ZQENET);
  EXPECT_EQ(r.record, 0);
  EXPECT_EQ(r.entries, &entry);
  EXPECT_EQ(r.entry_count, 1);
  EXPECT_EQ(r.fields, &hello);
  EXPECT_EQ(r.field_count, 1);
  EXPECT_EQ(hello.length, 5);
  EXPECT_EQ(std::string(entry.file_name), "doc1.txt");
  EXPECT_EQ(zqchwr(s_, c, &r), -1) << "the collection no longer holds the connection";
  EXPECT_EQ(zqegerr(s_), ZQEHANDLE);
  expect_connection_closed(c, h, server);
}

// The record streams of a server's records (their reads, writes and
// read-backs are remote_streams_two_sided_test.cc's): the field steps of a
// handle that holds no stream meet their own refusal (15) and send
// nothing; the release of idle streams asks the server (45), reads its
// reply and then frees the handle's own; the indexing left pending is
// refused (62).
class ServerRecordStreams : public RecordsTwoSided {
 protected:
  void SetUp() override {
    RecordsTwoSided::SetUp();
    server_ = std::make_unique<Server>(std::vector<std::string>{});
    ASSERT_TRUE(server_->started());
    reset(three_values());
    open_handle(server_->spec(), "w");
  }
};

TEST_F(ServerRecordStreams, FieldStepsAndThePendingIndexingAreRefusedOnThisSide) {
  uint16_t tag = 0;
  EXPECT_EQ(zqcfget(s_, c_, &tag, nullptr, nullptr), -1);
  EXPECT_EQ(zqegerr(s_), ZQEACCES);
  EXPECT_EQ(zqegwho(s_), zq::WHO_ZQCFGET);
  EXPECT_EQ(zqcfput(s_, c_, 40, 0), -1);
  EXPECT_EQ(zqegerr(s_), ZQEACCES);
  EXPECT_EQ(zqegwho(s_), zq::WHO_ZQCFPUT);
  const std::string log = server_->log();
  EXPECT_EQ(zq::test::occurrences(log, "request 43 "), 0) << log;
  EXPECT_EQ(zq::test::occurrences(log, "request 44 "), 0) << log;
  EXPECT_EQ(zqcdodyx(s_, c_), -1);
  EXPECT_EQ(zqegerr(s_), ZQENOTSUP);
  EXPECT_EQ(zqegwho(s_), zq::WHO_ZQCDODYX);
  close();
}

TEST_F(ServerRecordStreams, TheReleaseOfIdleStreamsAsksTheServerFirst) {
  ZQSTREAM* idle = nullptr;
  ASSERT_EQ(zqfbal(s_, 64, 0, 0, 0, &idle), 0) << zqegerr(s_);
  idle->flags = 0;
  c_->read_stream = idle;  // an idle stream of the handle's own, not in use
  EXPECT_EQ(zqcsfree(s_, c_), 1) << zqegerr(s_);
  EXPECT_EQ(c_->read_stream, nullptr);
  const std::string log = server_->log();
  EXPECT_EQ(zq::test::occurrences(log, "request 45 "), 1) << log;
  EXPECT_EQ(zq::test::occurrences(log, "freed 0"), 1) << log;
  EXPECT_EQ(zqcsfree(s_, c_), 0) << zqegerr(s_);
  close();
}

}  // namespace
