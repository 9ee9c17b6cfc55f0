// records_test.cc: records read through catalog handles into record
// buffers, found by document name, read field by field into the caller's
// table, given a new status, and checked against their document files
// (records.cc).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/catalog/index_driver.h"
#include "bpi/catalog/records.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/catalog_records.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::current_directory;
using zq::test::document;
using zq::test::Fields;
using zq::test::FreshSessionTest;
using zq::test::kEntryTime;
using zq::test::kWritten;
using zq::test::text_of;
using zq::test::write_file;

// A record of doc1.txt with a second document entry, of name.
Fields two_entries(const std::string& name) {
  Fields two = document("doc1.txt", "s", {});
  const Fields second = document(name, "s", {});
  two.insert(two.end(), second.begin() + 1, second.end());
  return two;
}

using Stored = zq::test::StoredRecord;

// Stored records of doc1.txt under a filter list.
Stored doc1(const std::string& filters, int16_t status = 0) {
  return {document("doc1.txt", filters), status, "doc1.txt" + filters};
}

// Collections in the case's directory: a configuration whose documents are
// in docs/ (holding doc1.txt), a catalog written with the driver's write
// slot, an empty dictionary and a 1-byte postings file.
class Records : public FreshSessionTest {
 protected:
  void SetUp() override {
    // The character sets of filter lists ("z") and of catalog names.
    write_file("zelquor.ezq", "KITT z zq* zqtwl1op\nKITT default zq* zqtwl1op\n");
    ASSERT_EQ(::chmod("zelquor.ezq", 0644), 0);
    FreshSessionTest::SetUp();
    here_ = current_directory();
    write_file("c.dct", std::string(8, '\0'));
    write_file("c.ref", std::string(1, '\0'));
    ASSERT_EQ(::mkdir("docs", 0755), 0);
    write_file("docs/doc1.txt", "one");
  }

  void make(const std::string& name, const std::vector<Stored>& records, const ZQBPARM* parameters = nullptr) {
    write_file(name + ".CFG", "CAT = " + name + ".cat\nCIX = " + name + ".cix\nDCT = c.dct\nREF = c.ref\nPTH = docs\n");
    zq::test::write_catalog(s_, here_ + "/" + name + ".cat", here_ + "/" + name + ".cix", records, parameters);
  }

  uint16_t open(const char* name, const char* mode = "r") {
    char letters[8] = {};
    std::strcpy(letters, mode);
    return zqbxop(s_, name, letters, "r");
  }

  // The pinned block of a collection handle, for changes a case makes by
  // hand; unpinned by the caller.
  ZQBH* block_of(uint16_t handle) {
    void* object = nullptr;
    EXPECT_EQ(zqpphtop(s_, handle, &object), 0);
    return static_cast<ZQBH*>(object);
  }

  // The status of a record as its index entry holds it.
  int32_t stored_status(uint16_t handle, int32_t record) {
    ZQBH* h = block_of(handle);
    auto* v = reinterpret_cast<ZQCVOL*>(reinterpret_cast<char*>(h) + h->volume_offset);
    auto* d = reinterpret_cast<ZQCDESC*>(reinterpret_cast<char*>(h) + h->descriptor_offset);
    ZQCPOS p{record, 0};
    EXPECT_EQ(zqcvsw[0].sget(v, d, &p, 0), 0) << zqegerr(s_);
    EXPECT_EQ(zqppptoh(s_, h, nullptr), 0);
    return p.status;
  }

  std::string here_;
};

TEST_F(Records, ReadBack) {
  make("coll", {doc1("s"), {document("doc2.txt", "s", {{40, "a"}, {41, "bb"}}, kEntryTime, 0), 0, "doc2.txts"}});
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0) << zqegerr(s_);
  ZQCH* c = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr) << zqegerr(s_);

  ZQCREC r{};
  r.record = 1;
  ASSERT_EQ(zqchrd(s_, c, &r, 1), 0) << zqegerr(s_);
  zq::test::expect_hello(r, 1, "s");
  // The buffer read leaves its stream parked.
  EXPECT_EQ(c->read_stream, nullptr);
  EXPECT_NE(c->parked_read, 0u);

  // How 0 reads the record after the current one; past the last: 22.
  ASSERT_EQ(zqchrd(s_, c, &r, 0), 0) << zqegerr(s_);
  EXPECT_EQ(r.record, 2);
  EXPECT_STREQ(r.entries[0].file_name, "doc2.txt");
  ASSERT_EQ(r.field_count, 2);
  EXPECT_EQ(text_of(r.fields[1]), "bb");
  EXPECT_EQ(r.fields[1].position, 256 + 1 + 128);
  EXPECT_EQ(zqchrd(s_, c, &r, 0), -1);
  expect_error(ZQEEOF, zq::WHO_ZQCRSTEP);
  EXPECT_EQ(r.record, 2);

  EXPECT_EQ(zqchrd(s_, c, nullptr, 1), -1);
  expect_error(ZQEARG, zq::WHO_ZQCHRD);
  EXPECT_EQ(zqchrd(s_, nullptr, &r, 1), -1);
  expect_error(ZQEARG, zq::WHO_ZQCHRD);
  EXPECT_EQ(zqchcl(s_, c), 0);

  c = zqchop(s_, h, 0, 0, ZQCHFREAD | ZQCHFENTRIES);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(zqchrd(s_, c, &r, 1), -1);
  expect_error(ZQEACCES, zq::WHO_ZQCHRD);
  ZQCDOC entry;
  const ZQCREC key = zq::test::key_of(&entry, "doc1.txt", "s");
  EXPECT_EQ(zqcfrk(s_, c, &key, 0, &r, 0), -1);
  expect_error(ZQEACCES, zq::WHO_ZQCFRK);
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

// A damaged record: a second document entry, or a file name with no room
// for its NUL.
TEST_F(Records, DamagedRecords) {
  const Fields two = two_entries("doc2.txt");
  make("coll", {{two, 0, "doc1.txts", 2}, {document(std::string(256, 'n'), "s"), 0, "x"}});
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0);
  ZQCH* c = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr);
  ZQCREC r{};
  for (const int32_t record : {1, 2}) {
    r.record = record;
    EXPECT_EQ(zqchrd(s_, c, &r, 1), -1) << record;
    expect_error(ZQEBADCAT, zq::WHO_ZQCRLOAD);
    EXPECT_EQ(c->read_stream, nullptr);  // the stream of the failed load is closed and parked
  }
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

TEST_F(Records, Finds) {
  make("coll", {doc1("s"),
                doc1("t:s"),
                {document("sub", "identify", {}), 0x20, "sub"},
                {document("other.txt", "s"), 0, "other.txts"},
                {document("doc1.txt", "x"), 0x28, "doc1.txt"}});
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0) << zqegerr(s_);
  ZQCH* c = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr);
  const struct {
    const char* name;
    const char* filters;
    uint16_t status;
    int32_t first;
    int32_t found;
  } cases[] = {
      {"doc1.txt", "t:s", 0, 0, 2},        // the record whose filter list is the key's
      {"doc1.txt", "s", 0, 1, 1},
      {"doc1.txt", "s", 0, 2, 0},          // records from the first record number on
      {"DOC1.TXT", "s", 0, 0, 0},          // the name's case is kept
      {"doc1.txt", "i", 0, 0, 0},
      {"sub/inner.txt", "s", 0x20, 0, 3},  // a file inside a directory record
      {"sub", "", 0x20, 0, 3},
      {"subway.txt", "s", 0x20, 0, 0},
      {"other.txt", "s", 0, 0, 4},
      {"doc1.txt", "any", 0x28, 0, 5},     // kind 0x28: the filter list is not compared
      {"doc1.txt", "s", 0x08, 0, 0},       // the kind bits must be the key's
  };
  for (const auto& k : cases) {
    ZQCDOC entry;
    const ZQCREC key = zq::test::key_of(&entry, k.name, k.filters, k.status);
    ZQCREC r{};
    const int32_t result = zqcfrk(s_, c, &key, k.first, &r, 0);
    EXPECT_EQ(result, k.found == 0 ? 0 : 1) << k.name << " " << k.filters << " " << zqegerr(s_);
    if (k.found == 0) continue;
    EXPECT_EQ(r.record, k.found) << k.name;
    EXPECT_EQ(c->position, k.found);
    EXPECT_EQ(c->read_stream, nullptr);
  }
  ZQCREC r{};
  ZQCREC empty{};
  EXPECT_EQ(zqcfrk(s_, c, &empty, 0, &r, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQCFRK);
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

// A damaged candidate is skipped; its damage is reported only when nothing
// matches.
TEST_F(Records, DamagedCandidates) {
  const Fields two = two_entries("doc9.txt");
  make("coll", {{two, 0, "doc1.txts", 2}, doc1("s")});
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0);
  ZQCH* c = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr);
  ZQCDOC entry;
  const ZQCREC key = zq::test::key_of(&entry, "doc1.txt", "s");
  ZQCREC r{};
  EXPECT_EQ(zqcfrk(s_, c, &key, 0, &r, 0), 1) << zqegerr(s_);
  EXPECT_EQ(r.record, 2);
  EXPECT_EQ(zqegerr(s_), 0);
  ZQCDOC other_entry;
  const ZQCREC other = zq::test::key_of(&other_entry, "doc1.txt", "t:s");
  EXPECT_EQ(zqcfrk(s_, c, &other, 0, &r, 0), 0);  // no candidate of that hash
  EXPECT_EQ(zqcfrk(s_, c, &key, 2, &r, 0), 1);
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);

  make("bad", {{two, 0, "doc1.txts", 2}});
  const uint16_t b = open("bad");
  ASSERT_NE(b, 0);
  c = zqchop(s_, b, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(zqcfrk(s_, c, &key, 0, &r, 0), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCDPHSH);
  EXPECT_EQ(c->read_stream, nullptr);
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, b), 0);
}

TEST_F(Records, FindOnCompoundCollection) {
  make("m1", {doc1("s")});
  write_file("coll.CFG", "COL1 = m1.CFG\n");
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0) << zqegerr(s_);
  ZQCH* c = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr) << zqegerr(s_);
  ZQCDOC entry;
  const ZQCREC key = zq::test::key_of(&entry, "doc1.txt", "s");
  ZQCREC r{};
  EXPECT_EQ(zqcfrk(s_, c, &key, 0, &r, 0), -1);
  expect_error(ZQECMPND, zq::WHO_ZQCDPCOM);
  // A read goes to the member and gives the composite number.
  ASSERT_EQ(zqchrd(s_, c, &r, ZQCSFIRST), 0) << zqegerr(s_);
  EXPECT_STREQ(r.entries[0].file_name, "doc1.txt");
  EXPECT_EQ(r.record, c->position);
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

// Members of other sizes: a read that steps into the second member lays
// the handle's areas out for it before the record is loaded into them.
TEST_F(Records, ReadIntoAnotherMembersAreas) {
  ZQBPARM few{-1, -1, -1, -1, -1, -1, -1, -1, 4, -1, -1};
  make("m1", {doc1("s")}, &few);
  Fields six;
  for (int i = 0; i < 6; ++i) six.emplace_back(40 + i, "value" + std::to_string(i));
  make("m2", {{document("doc2.txt", "s", six), 0, "doc2.txts"}});
  write_file("coll.CFG", "COL1 = m1.CFG\nCOL2 = m2.CFG\n");
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0) << zqegerr(s_);
  ZQCH* c = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr) << zqegerr(s_);
  ZQCREC r{};
  ASSERT_EQ(zqchrd(s_, c, &r, ZQCSLAST), 0) << zqegerr(s_);
  EXPECT_STREQ(r.entries[0].file_name, "doc2.txt");
  EXPECT_EQ(r.fields, c->fields);
  ASSERT_EQ(r.field_count, 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(r.fields[i].tag, 40 + i);
    EXPECT_EQ(text_of(r.fields[i]), "value" + std::to_string(i)) << i;
  }
  ASSERT_EQ(zqchrd(s_, c, &r, ZQCSFIRST), 0) << zqegerr(s_);
  zq::test::expect_hello(r, c->position, "s");
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

TEST_F(Records, SelectedFieldsIntoTheCallersTable) {
  make("coll", {{document("doc1.txt", "s", {{40, "hello"}, {41, "x"}, {24, std::string("\0\1\0", 3)}}), 0, "k"}});
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0);
  ZQCH* c = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr);
  ZQCFLD table[4];
  char values[32];
  const uint16_t only41[] = {41};
  const struct {
    int32_t capacity, selection;
    const uint16_t* ids;
    int32_t count, size, result, error;
    std::vector<uint16_t> tags;
  } cases[] = {
      {4, 3, nullptr, 0, 32, 0, 0, {40, 41, 24}},
      {4, 1, only41, 1, 32, 0, 0, {41}},
      {4, 2, only41, 1, 32, 0, 0, {40, 24}},
      {4, 0, only41, 1, 32, 0, 0, {40, 24}},
      {4, 1, nullptr, 0, 0, 0, 0, {}},    // the entry only
      {0, 3, nullptr, 0, 32, -1, ZQERECFULL, {}},
      {4, 3, nullptr, 0, 5, -1, ZQERECFULL, {}},  // "hello" needs 6 bytes
  };
  for (const auto& k : cases) {
    ZQCREC r{};
    r.record = 1;
    r.fields = table;
    r.field_count = static_cast<int16_t>(k.capacity);
    const int32_t result = zqcsrblk(s_, c, &r, 1, k.selection, k.ids, k.count, values, k.size);
    EXPECT_EQ(result, k.result) << k.selection << " " << k.capacity;
    EXPECT_EQ(c->read_stream, nullptr);  // closed and parked in every case
    if (result != 0) {
      expect_error(k.error, zq::WHO_ZQCSRBLK);
      continue;
    }
    EXPECT_EQ(r.write_time, kWritten);
    ASSERT_EQ(r.entry_count, 1);
    EXPECT_STREQ(r.entries[0].file_name, "doc1.txt");
    std::vector<uint16_t> tags;
    for (int16_t i = 0; i < r.field_count; ++i) tags.push_back(r.fields[i].tag);
    EXPECT_EQ(tags, k.tags) << k.selection;
  }
  // Values lie one after another in the caller's buffer; the counted value
  // has its count and no NUL.
  ZQCREC r{};
  r.record = 1;
  r.fields = table;
  r.field_count = 4;
  ASSERT_EQ(zqcsrblk(s_, c, &r, 1, 3, nullptr, 0, values, 32), 0);
  EXPECT_EQ(table[0].value, values);
  EXPECT_EQ(table[1].value, values + 6);
  EXPECT_EQ(table[2].value, values + 8);
  EXPECT_EQ(table[2].length, 3);
  EXPECT_EQ(std::string(values + 8, 3), std::string("\0\1\0", 3));
  EXPECT_EQ(table[0].position, 256);
  EXPECT_EQ(zqcsrblk(s_, c, &r, 1, 1, nullptr, 1, values, 32), -1);
  expect_error(ZQEARG, zq::WHO_ZQCSRBLK);
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

// A stream read leaves the handle's read stream open: reads and finds then
// refuse with 72 until it is closed.
TEST_F(Records, OpenStreamRefusesReads) {
  make("coll", {doc1("s")});
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0);
  ZQCH* c = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr);
  ZQBH* b = block_of(h);
  auto* v = reinterpret_cast<ZQCVOL*>(reinterpret_cast<char*>(b) + b->volume_offset);
  ZQCREC r{};
  r.record = 1;
  ASSERT_EQ(zqcrread(c, b, v, &r, 1, 3, nullptr, 0, ZQCRSTREAM), 0) << zqegerr(s_);
  EXPECT_EQ(r.field_count, 0);
  EXPECT_STREQ(r.entries[0].file_name, "doc1.txt");
  ASSERT_NE(c->read_stream, nullptr);
  uint16_t id = 0;
  int32_t at = 0;
  int32_t length = 0;
  ASSERT_EQ(zqcdgnxt(c->read_stream, &id, &at, &length, 0), 0);  // the stream stands at the user field
  EXPECT_EQ(id, 40);
  EXPECT_EQ(zqppptoh(s_, b, nullptr), 0);
  EXPECT_EQ(zqchrd(s_, c, &r, 1), -1);
  expect_error(ZQESTRMOPN, zq::WHO_ZQCRREAD);
  ZQCDOC entry;
  const ZQCREC key = zq::test::key_of(&entry, "doc1.txt", "s");
  EXPECT_EQ(zqcfrk(s_, c, &key, 0, &r, 0), -1);
  expect_error(ZQESTRMOPN, zq::WHO_ZQCDPCOM);
  EXPECT_EQ(zqfclose(c->read_stream), 0);
  EXPECT_EQ(zqchrd(s_, c, &r, 1), 0);
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

TEST_F(Records, StatusChange) {
  make("coll", {doc1("s"), doc1("t:s")});
  const uint16_t h = open("coll", "w");
  ASSERT_NE(h, 0) << zqegerr(s_);
  ZQCH* c = zqchop(s_, h, 0, 0, 0);
  ASSERT_NE(c, nullptr) << zqegerr(s_);
  ZQCREC r{};
  r.record = 1;
  ASSERT_EQ(zqchrd(s_, c, &r, 1), 0);
  // Without a dynamic index the status is written and the body kept.
  ASSERT_EQ(zqcrsi(s_, c, 0x01, 1), 0) << zqegerr(s_);
  EXPECT_EQ(stored_status(h, 1), 0x01);
  ASSERT_EQ(zqchrd(s_, c, &r, 1), 0);
  EXPECT_EQ(r.status, 0x01);
  EXPECT_EQ(r.field_count, 1);
  EXPECT_EQ(r.entry_count, 1);
  EXPECT_EQ(c->pending.kind, 0);

  // Indexing at once: the body goes, the entry keeps the status less the
  // bits of the index build, and the pending update is cleared after the
  // indexing.
  ZQBH* b = block_of(h);
  b->share_mode |= 0x10;
  EXPECT_EQ(zqppptoh(s_, b, nullptr), 0);
  r.record = 2;
  ASSERT_EQ(zqchrd(s_, c, &r, 1), 0);
  ASSERT_EQ(zqcrsi(s_, c, 0x01 | 0x02 | 0x04 | 0x10 | 0x40, 0), 0) << zqegerr(s_);
  EXPECT_EQ(stored_status(h, 2), 0x01 | 0x04);
  EXPECT_EQ(c->pending.kind, 0);
  r.record = 2;
  ASSERT_EQ(zqchrd(s_, c, &r, 1), 0);
  EXPECT_EQ(r.entry_count, 0);
  EXPECT_EQ(r.field_count, 0);
  // A status without 0x01 on the deleted record: the driver's refusal.
  EXPECT_EQ(zqcrsi(s_, c, 0x04, 0), -1);
  EXPECT_EQ(zqegerr(s_), ZQEDELETED);
  EXPECT_EQ(zqcrsi(s_, nullptr, 0x01, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQCRSI);
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);

  const uint16_t read = open("coll");
  ASSERT_NE(read, 0);
  c = zqchop(s_, read, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(zqcrsi(s_, c, 0x01, 0), -1);
  expect_error(ZQEACCES, zq::WHO_ZQCRSI);
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, read), 0);
}

// The document check (how 0x41) against docs/doc1.txt, whose modification
// time the case sets.
TEST_F(Records, DocumentCheck) {
  make("coll", {doc1("s")});
  const std::string file = here_ + "/docs/doc1.txt";
  const uint16_t h = open("coll", "w");  // the skip bit is set under the catalog lock
  ASSERT_NE(h, 0);
  ZQCH* c = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr);
  auto touch = [&](uint32_t seconds) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  auto skip_check = [&](int32_t on) {
    ZQBH* b = block_of(h);
    auto* v = reinterpret_cast<ZQCVOL*>(reinterpret_cast<char*>(b) + b->volume_offset);
    auto* d = reinterpret_cast<ZQCDESC*>(reinterpret_cast<char*>(b) + b->descriptor_offset);
    EXPECT_EQ(zqcvset(v, d, 7, &on), 0) << zqegerr(s_);
    EXPECT_EQ(zqppptoh(s_, b, nullptr), 0);
  };
  const struct {
    const char* what;
    bool present;
    uint32_t mtime;
    int32_t skip;
    uint16_t found;
  } cases[] = {
      {"the entry time", true, kEntryTime, 0, 0},
      {"bit 0 differs", true, kEntryTime | 1, 0, 0},
      {"touched later", true, kEntryTime + 10, 0, 0x400},
      {"deleted", false, 0, 0, 0x80},
      {"deleted, check skipped", false, 0, 1, 0},
  };
  for (const auto& k : cases) {
    if (k.present) {
      write_file(file, "one");
      touch(k.mtime);
    } else {
      (void)::unlink(file.c_str());
    }
    skip_check(k.skip);
    ZQCREC r{};
    r.record = 1;
    ASSERT_EQ(zqchrd(s_, c, &r, 0x41), 0) << k.what << " " << zqegerr(s_);
    EXPECT_EQ(r.status, k.found) << k.what;
    EXPECT_EQ(zqegerr(s_), 0) << k.what;
    // Without bit 0x40 nothing is checked.
    ASSERT_EQ(zqchrd(s_, c, &r, 1), 0);
    EXPECT_EQ(r.status, 0) << k.what;
  }
  // A file its owner may not read.
  write_file(file, "one");
  touch(kEntryTime);
  ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
  skip_check(0);
  ZQCREC r{};
  r.record = 1;
  ASSERT_EQ(zqchrd(s_, c, &r, 0x41), 0) << zqegerr(s_);
  EXPECT_EQ(r.status, 0x100);
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

}  // namespace
