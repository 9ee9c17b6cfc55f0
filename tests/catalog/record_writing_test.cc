// record_writing_test.cc: records written through catalog handles from
// record buffers, merged, rewritten and written field by field, with the
// pending dynamic-index updates of a handle that indexes at once
// (record_writing.cc).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/catalog/record_writing.h"
#include "bpi/catalog/records.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::current_directory;
using zq::test::FailCall;
using zq::test::FreshSessionTest;
using zq::test::write_file;

std::string text_of(const ZQCFLD& f) { return std::string(static_cast<const char*>(f.value), f.length); }

// The immediate indexing as the tests see it: the updates it was asked for,
// and the error it fails with (0: it succeeds).
struct Indexing {
  std::vector<std::pair<uint16_t, int32_t>> seen;
  int32_t error = 0;
};
Indexing indexing;

int32_t counting_indexing(ZQCH* c, ZQBH* /*block*/) noexcept {
  indexing.seen.emplace_back(c->pending.kind, c->pending.record);
  if (indexing.error == 0) return 0;
  return zq::fail(c->session, indexing.error, 2250);
}

// A collection in the case's directory whose documents are in docs/
// (holding doc1.txt), with an empty catalog, opened for writing.
class RecordWriting : public FreshSessionTest {
 protected:
  void SetUp() override {
    // The character sets of filter lists ("z") and of catalog names.
    write_file("zelquor.ezq", "KITT z zq* zqtwl1op\nKITT default zq* zqtwl1op\n");
    ASSERT_EQ(::chmod("zelquor.ezq", 0644), 0);
    FreshSessionTest::SetUp();
    const std::string here = current_directory();
    write_file("c.dct", std::string(8, '\0'));
    write_file("c.ref", std::string(1, '\0'));
    ASSERT_EQ(::mkdir("docs", 0755), 0);
    write_file("docs/doc1.txt", "one");
    write_file("coll.CFG", "CAT = coll.cat\nCIX = coll.cix\nDCT = c.dct\nREF = c.ref\nPTH = docs\n");
    ASSERT_EQ(zqcvcrt(s_, (here + "/coll.cat").c_str(), (here + "/coll.cix").c_str(), nullptr, 0), 0);
    char mode[] = "w";
    h_ = zqbxop(s_, "coll", mode, "r");
    ASSERT_NE(h_, 0) << zqegerr(s_);
    c_ = zqchop(s_, h_, 0, 0, ZQCHFDOUBLE);
    ASSERT_NE(c_, nullptr) << zqegerr(s_);
    indexing = Indexing{};
    zqcwdyx = counting_indexing;
  }
  void TearDown() override {
    zqcwdyx = zqcdyx;
    if (c_ != nullptr) {
      EXPECT_EQ(zqchcl(s_, c_), 0) << zqegerr(s_);
    }
    if (h_ != 0) {
      EXPECT_EQ(zqbhcl(s_, h_), 0) << zqegerr(s_);
    }
    FreshSessionTest::TearDown();
  }

  // A record buffer of doc1.txt with the given fields.
  ZQCREC record(std::vector<ZQCFLD>* fields, const char* name = "doc1.txt", const char* filters = "s") {
    entry_ = ZQCDOC{};
    entry_.zone = 32;
    entry_.time = 0x5F000000;
    std::strcpy(entry_.file_name, name);
    std::strcpy(entry_.filters, filters);
    ZQCREC r{};
    r.entries = &entry_;
    r.entry_count = 1;
    r.fields = fields->data();
    r.field_count = static_cast<int16_t>(fields->size());
    return r;
  }

  // The key record of a find for the entry of the last record buffer, in
  // *entry.
  ZQCREC key_of(ZQCDOC* entry) const {
    *entry = entry_;
    ZQCREC key{};
    key.entries = entry;
    key.entry_count = 1;
    return key;
  }

  static ZQCFLD field(uint16_t tag, const char* text) {
    ZQCFLD f{};
    f.tag = tag;
    f.value = text;
    f.length = static_cast<uint16_t>(std::strlen(text));
    return f;
  }

  // Writes a record of doc1.txt with the given fields; its number.
  int32_t write(std::vector<ZQCFLD> fields) {
    ZQCREC r = record(&fields);
    EXPECT_EQ(zqchwr(s_, c_, &r), 0) << zqegerr(s_) << " " << zqegwho(s_);
    return r.record;
  }

  // Reads record n back (how 1); the tags and texts of its user fields
  // after the entry date.
  std::vector<std::string> fields_of(int32_t n, ZQCREC* out = nullptr) {
    ZQCREC r{};
    r.record = n;
    EXPECT_EQ(zqchrd(s_, c_, &r, 1), 0) << zqegerr(s_);
    std::vector<std::string> got;
    const bool entry_date = r.entry_count > 0 && (r.entries[0].flags & 0x01) != 0;
    for (int32_t i = entry_date && r.field_count > 0 && r.fields[0].tag == 31 ? 1 : 0; i < r.field_count; ++i) {
      got.push_back(std::to_string(r.fields[i].tag) + "=" + text_of(r.fields[i]));
    }
    if (out != nullptr) *out = r;
    return got;
  }

  int32_t stored_status(int32_t n) {
    void* object = nullptr;
    EXPECT_EQ(zqpphtop(s_, h_, &object), 0);
    auto* h = static_cast<ZQBH*>(object);
    auto* v = reinterpret_cast<ZQCVOL*>(reinterpret_cast<char*>(h) + h->volume_offset);
    auto* d = reinterpret_cast<ZQCDESC*>(reinterpret_cast<char*>(h) + h->descriptor_offset);
    ZQCPOS p{n, 0};
    EXPECT_EQ(zqcvsw[0].sget(v, d, &p, 0), 0) << zqegerr(s_);
    EXPECT_EQ(zqppptoh(s_, h, nullptr), 0);
    return p.status;
  }

  int32_t record_count() {
    int32_t count = -1;
    EXPECT_EQ(zqbhgi(s_, h_, 1, &count), 0) << zqegerr(s_);
    return count;
  }

  // Sets or clears share bit 0x10: the collection indexes at once.
  void index_at_once(bool on) {
    void* object = nullptr;
    ASSERT_EQ(zqpphtop(s_, h_, &object), 0);
    auto* h = static_cast<ZQBH*>(object);
    h->share_mode = static_cast<uint16_t>(on ? h->share_mode | 0x10 : h->share_mode & ~0x10);
    ASSERT_EQ(zqppptoh(s_, h, nullptr), 0);
  }

  uint16_t h_ = 0;
  ZQCH* c_ = nullptr;
  ZQCDOC entry_{};
};

using Fields = std::vector<std::string>;

TEST_F(RecordWriting, WriteAndReadBack) {
  std::vector<ZQCFLD> fields = {field(40, "hello")};
  ZQCREC w = record(&fields, "Doc1.txt");
  const int32_t before = zqutime();
  ASSERT_EQ(zqchwr(s_, c_, &w), 0) << zqegerr(s_);
  EXPECT_EQ(w.record, 1);
  ZQCREC r{};
  r.record = 1;
  ASSERT_EQ(zqchrd(s_, c_, &r, 1), 0) << zqegerr(s_);
  // The entry date, then the field.
  ASSERT_EQ(r.field_count, 2);
  EXPECT_EQ(r.fields[0].tag, 31);
  EXPECT_EQ(r.fields[1].tag, 40);
  EXPECT_EQ(text_of(r.fields[1]), "hello");
  EXPECT_EQ(r.fields[1].length, 5);
  EXPECT_EQ(r.fields[1].position, 256);
  ASSERT_EQ(r.entry_count, 1);
  EXPECT_EQ(r.entries[0].flags & 0x01, 0x01);
  EXPECT_STREQ(r.entries[0].file_name, "Doc1.txt");  // the stored name keeps its case
  EXPECT_STREQ(r.entries[0].filters, "s");
  EXPECT_LE(std::abs(static_cast<int32_t>(r.write_time) - before), 2);
  EXPECT_EQ(c_->write_stream, nullptr);  // parked again
  EXPECT_NE(c_->parked_write, 0u);

  // Found under its own name only; a second write makes record 2.
  ZQCDOC key_entry;
  const ZQCREC key = key_of(&key_entry);
  ZQCREC found{};
  EXPECT_EQ(zqcfrk(s_, c_, &key, 0, &found, 0), 1) << zqegerr(s_);
  std::strcpy(key_entry.file_name, "DOC1.TXT");
  EXPECT_EQ(zqcfrk(s_, c_, &key, 0, &found, 0), 0);
  EXPECT_EQ(write({field(40, "two")}), 2);

  // With a tag-31 field the caller's date is the first date: no entry date.
  std::vector<ZQCFLD> dated = {field(31, "20240102"), field(40, "x")};
  ZQCREC d = record(&dated);
  ASSERT_EQ(zqchwr(s_, c_, &d), 0) << zqegerr(s_);
  EXPECT_EQ(d.entries[0].flags & 0x01, 0);
  EXPECT_EQ(fields_of(d.record), (Fields{"31=20240102", "40=x"}));

  // A counted value goes as its bytes, NULs included.
  ZQCFLD counted{};
  counted.tag = 24;
  counted.value = "a\0b";
  counted.length = 3;
  std::vector<ZQCFLD> binary = {counted};
  ZQCREC b = record(&binary);
  ASSERT_EQ(zqchwr(s_, c_, &b), 0) << zqegerr(s_);
  EXPECT_EQ(fields_of(b.record), (Fields{std::string("24=a\0b", 6)}));
}

TEST_F(RecordWriting, WriteRefusals) {
  struct Case {
    const char* what;
    int32_t zone;
    const char* filters;
    std::vector<ZQCFLD> fields;
    int16_t entries;
    int32_t error;
    int32_t who;
  };
  const std::vector<Case> cases = {
      {"entry word 31", 31, "s", {field(40, "a")}, 1, ZQESYNTAX, zq::WHO_ZQCWCORE},
      {"unknown filter", 32, "nosuch", {field(40, "a")}, 1, ZQENOFILT, zq::WHO_ZQFHFIND},
      {"two entries", 32, "s", {field(40, "a")}, 2, ZQERECFULL, zq::WHO_ZQCWCORE},
      {"user tag 3", 32, "s", {field(3, "a")}, 1, ZQERSVTAG, zq::WHO_ZQCWSIZE},
      {"tag 26", 32, "s", {field(26, "a")}, 1, ZQERSVTAG, zq::WHO_ZQCWSIZE},
      {"tag 255, one-byte ids", 32, "s", {field(255, "a")}, 1, ZQERSVTAG, zq::WHO_ZQCWSIZE},
      // The driver would store these and misread them.
      {"a long first date", 32, "s", {field(31, "2024010212345678901"), field(40, "a")}, 1, ZQEFLDVAL,
       zq::WHO_ZQCWSIZE},
      {"an empty later date", 32, "s", {field(31, "20240102"), field(31, "")}, 1, ZQEFLDVAL, zq::WHO_ZQCWSIZE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<ZQCFLD> fields = k.fields;
    ZQCDOC two[2];
    ZQCREC r = record(&fields, "doc1.txt", k.filters);
    entry_.zone = static_cast<int16_t>(k.zone);
    if (k.entries == 2) {
      two[0] = two[1] = entry_;
      r.entries = two;
      r.entry_count = 2;
    }
    EXPECT_EQ(zqchwr(s_, c_, &r), -1);
    expect_error(k.error, k.who);
    EXPECT_EQ(record_count(), 0);  // nothing reached the catalog
  }

  // A counted value with bytes and nothing to read them from.
  ZQCFLD missing{};
  missing.tag = 24;
  missing.length = 3;
  std::vector<ZQCFLD> unreadable = {missing};
  ZQCREC bad = record(&unreadable);
  EXPECT_EQ(zqchwr(s_, c_, &bad), -1);
  expect_error(ZQEARG, zq::WHO_ZQCHWR);
  bad.record = 1;
  EXPECT_EQ(zqcsrwrt(s_, c_, &bad, nullptr, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQCSRWRT);
  ZQCREC stored{};
  EXPECT_EQ(zqchrw(s_, c_, &bad, &stored, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQCHRW);
  EXPECT_EQ(record_count(), 0);

  // 253 user fields with the maximum 253 and an entry date: the date counts.
  std::vector<ZQCFLD> many(253, field(40, "v"));
  ZQCREC r = record(&many);
  EXPECT_EQ(zqchwr(s_, c_, &r), -1);
  expect_error(ZQERECFULL, zq::WHO_ZQCWSIZE);
  many.resize(252);
  r = record(&many);
  EXPECT_EQ(zqchwr(s_, c_, &r), 0) << zqegerr(s_);

  // A handle for read-only use.
  ZQCH* reader = zqchop(s_, h_, 0, 0, ZQCHFREAD);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(zqchwr(s_, reader, &r), -1);
  expect_error(ZQEACCES, zq::WHO_ZQCHWR);
  ZQSTREAM* stream = nullptr;
  EXPECT_EQ(zqcswrt(s_, reader, &stream, &r), -1);
  expect_error(ZQEACCES, zq::WHO_ZQCSWRT);
  EXPECT_EQ(zqchcl(s_, reader), 0);
  EXPECT_EQ(zqchwr(s_, c_, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQCHWR);
}

TEST_F(RecordWriting, StatusKeepsNoCheckBits) {
  std::vector<ZQCFLD> fields = {field(40, "a")};
  ZQCREC r = record(&fields);
  r.status = 0x400 | 0x100 | 0x80 | 0x40;
  ASSERT_EQ(zqchwr(s_, c_, &r), 0) << zqegerr(s_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(stored_status(r.record) & 0xFF, 0);
}

TEST_F(RecordWriting, Merges) {
  const int32_t n = write({field(40, "a"), field(40, "b"), field(40, "c"), field(41, "k")});
  struct Case {
    const char* what;
    std::vector<ZQCFLD> changes;
    int32_t mode;
    Fields after;
  };
  const std::vector<Case> cases = {
      {"replace", {field(40, "x"), field(40, "y")}, 0, {"40=x", "40=y", "41=k"}},
      {"add", {field(40, "z"), field(50, "q")}, 1, {"40=a", "40=b", "40=c", "40=z", "41=k", "50=q"}},
      {"replace with fewer", {field(40, "a")}, 0, {"40=a", "41=k"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(fields_of(n).size(), 4u);
    ZQCREC stored{};
    (void)fields_of(n, &stored);
    std::vector<ZQCFLD> changes = k.changes;
    ZQCREC c{};
    c.fields = changes.data();
    c.field_count = static_cast<int16_t>(changes.size());
    ASSERT_EQ(zqchrw(s_, c_, &c, &stored, k.mode), 0) << zqegerr(s_);
    EXPECT_EQ(c.record, n);
    EXPECT_EQ(fields_of(n), k.after);
    ZQCREC undo{};
    (void)fields_of(n, &undo);
    std::vector<ZQCFLD> back = {field(40, "a"), field(40, "b"), field(40, "c"), field(41, "k")};
    ZQCREC w = record(&back);
    w.record = n;
    ASSERT_EQ(zqchwr(s_, c_, &w), 0);
  }

  // Changes equal to the stored values write nothing, even against a buffer
  // that the document check marked; a status change alone writes.
  ZQCREC stored{};
  stored.record = n;
  ASSERT_EQ(zqchrd(s_, c_, &stored, 0x41), 0);
  const uint32_t written = stored.write_time;
  std::vector<ZQCFLD> same = {field(40, "a"), field(40, "b"), field(40, "c")};
  ZQCREC c{};
  c.fields = same.data();
  c.field_count = 3;
  c.status = static_cast<uint16_t>(stored.status & ~0x580);
  stored.write_time = 1;  // a write would give it the time of the write
  ASSERT_EQ(zqchrw(s_, c_, &c, &stored, 0), 0) << zqegerr(s_);
  EXPECT_EQ(stored.write_time, 1u);
  ZQCREC again{};
  (void)fields_of(n, &again);
  EXPECT_EQ(again.write_time, written);
  c.field_count = 0;
  c.status = 0x04;
  again.write_time = 1;
  ASSERT_EQ(zqchrw(s_, c_, &c, &again, 0), 0) << zqegerr(s_);
  EXPECT_NE(again.write_time, 1u);
  EXPECT_EQ(stored_status(n) & 0xFF, 0x04);

  // A tag stored in two runs: the values replacing the first run drop the
  // second, which is a change.
  const int32_t runs = write({field(40, "a"), field(41, "k"), field(40, "b")});
  ZQCREC split{};
  (void)fields_of(runs, &split);
  std::vector<ZQCFLD> first = {field(40, "a")};
  ZQCREC one{};
  one.fields = first.data();
  one.field_count = 1;
  ASSERT_EQ(zqchrw(s_, c_, &one, &split, 0), 0) << zqegerr(s_);
  EXPECT_EQ(fields_of(runs), (Fields{"40=a", "41=k"}));

  // Beyond the catalog: 22.
  c.record = runs + 1;
  EXPECT_EQ(zqchrw(s_, c_, &c, &again, 0), -1);
  expect_error(ZQEEOF, zq::WHO_ZQCHRW);
}

TEST_F(RecordWriting, Rewrite) {
  const int32_t n = write({field(40, "a"), field(40, "b"), field(41, "k")});
  std::vector<ZQCFLD> fields = {field(40, "x")};
  ZQCREC r{};
  r.record = n;
  r.fields = fields.data();
  r.field_count = 1;
  r.status = 0x400;  // as a document check leaves it
  ASSERT_EQ(zqcsrwrt(s_, c_, &r, nullptr, 0), 0) << zqegerr(s_) << " " << zqegwho(s_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fields_of(n), (Fields{"40=x", "41=k"}));
  fields = {field(41, "m"), field(60, "end")};
  r.fields = fields.data();
  r.field_count = 2;
  ASSERT_EQ(zqcsrwrt(s_, c_, &r, nullptr, 1), 0) << zqegerr(s_);
  EXPECT_EQ(fields_of(n), (Fields{"40=x", "41=k", "41=m", "60=end"}));
  ZQCREC check{};
  (void)fields_of(n, &check);
  EXPECT_STREQ(check.entries[0].file_name, "doc1.txt");
  EXPECT_EQ(check.entries[0].flags & 0x01, 0x01);

  // With 0x02 a read stream on the rewritten record comes back.
  fields = {field(60, "last")};
  r.fields = fields.data();
  r.field_count = 1;
  ZQSTREAM* stream = nullptr;
  ASSERT_EQ(zqcsrwrt(s_, c_, &r, &stream, 2), 0) << zqegerr(s_);
  ASSERT_NE(stream, nullptr);
  uint16_t id = 0;
  int32_t at = 0;
  int32_t count = 0;
  ASSERT_EQ(zqcdgnxt(stream, &id, &at, &count, 0), 0) << zqegerr(s_);
  EXPECT_EQ(id, 31);  // the fresh entry date
  ASSERT_EQ(zqcdgnxt(stream, &id, &at, &count, 0), 0) << zqegerr(s_);
  EXPECT_EQ(id, 40);
  EXPECT_EQ(zqchrd(s_, c_, &check, 1), -1);  // the stream is in use
  EXPECT_EQ(zqegerr(s_), ZQESTRMOPN);
  EXPECT_EQ(zqfclose(stream), 0);
  EXPECT_EQ(fields_of(n), (Fields{"40=x", "41=k", "41=m", "60=last"}));

  // With 0x04 the document entry comes from the buffer; without fields and
  // 0x04 nothing is written.
  ZQCDOC moved{};
  moved.zone = 33;
  moved.flags = 0x01;
  std::strcpy(moved.file_name, "doc2.txt");
  std::strcpy(moved.filters, "s");
  r.entries = &moved;
  r.entry_count = 1;
  r.field_count = 0;
  ASSERT_EQ(zqcsrwrt(s_, c_, &r, nullptr, 4), 0) << zqegerr(s_);
  EXPECT_EQ(fields_of(n, &check), (Fields{"40=x", "41=k", "41=m", "60=last"}));
  EXPECT_STREQ(check.entries[0].file_name, "doc2.txt");
  EXPECT_EQ(check.entries[0].zone, 33);
  moved.zone = 31;
  r.entries = &moved;
  EXPECT_EQ(zqcsrwrt(s_, c_, &r, nullptr, 4), -1);
  expect_error(ZQESYNTAX, zq::WHO_ZQCSRWRT);
  const uint32_t written = check.write_time;
  EXPECT_EQ(zqcsrwrt(s_, c_, &r, nullptr, 0), 0);
  EXPECT_EQ(fields_of(n, &check).size(), 4u);
  EXPECT_EQ(check.write_time, written);

  r.status = 0x01;
  EXPECT_EQ(zqcsrwrt(s_, c_, &r, nullptr, 0), -1);
  expect_error(ZQESYNTAX, zq::WHO_ZQCSRWRT);
  r.status = 0;
  EXPECT_EQ(zqcsrwrt(s_, c_, &r, nullptr, 2), -1);
  expect_error(ZQEARG, zq::WHO_ZQCSRWRT);
}

// The read stream of a rewrite steps through the fields with the record's
// own field-31 state: a first date of the caller's counts for the value
// positions.
TEST_F(RecordWriting, RewriteReadBackPositions) {
  std::vector<ZQCFLD> dated = {field(31, "20240102"), field(40, "x")};
  ZQCREC w = record(&dated);
  ASSERT_EQ(zqchwr(s_, c_, &w), 0) << zqegerr(s_);
  ASSERT_EQ(entry_.flags & 0x01, 0);
  std::vector<ZQCFLD> fields = {field(60, "end")};
  ZQCREC r{};
  r.record = w.record;
  r.fields = fields.data();
  r.field_count = 1;
  ZQSTREAM* stream = nullptr;
  ASSERT_EQ(zqcsrwrt(s_, c_, &r, &stream, 2), 0) << zqegerr(s_);
  ASSERT_NE(stream, nullptr);
  const std::vector<std::pair<uint16_t, int32_t>> expected = {{31, 259}, {40, 395}, {60, 524}};
  std::vector<std::pair<uint16_t, int32_t>> seen;
  uint16_t tag = 0;
  int32_t at = 0;
  while (zqcfget(s_, c_, &tag, &at, nullptr) == 0) seen.emplace_back(tag, at);
  expect_error(ZQEEOF, zq::WHO_ZQCDGNXT);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(zqfclose(stream), 0) << zqegerr(s_);
}

TEST_F(RecordWriting, FieldStreamWrite) {
  std::vector<ZQCFLD> none;
  ZQCREC r = record(&none);
  ZQSTREAM* stream = nullptr;
  ASSERT_EQ(zqcswrt(s_, c_, &stream, &r), 0) << zqegerr(s_);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(zqchwr(s_, c_, &r), -1);  // the write stream is in use
  expect_error(ZQESTRMOPN, zq::WHO_ZQCWCORE);
  ASSERT_EQ(zqcfput(s_, c_, 40, 0), 0) << zqegerr(s_);
  ASSERT_EQ(zqfwrite("one", 1, 3, stream), 3);
  ASSERT_EQ(zqcfput(s_, c_, 41, 0), 0) << zqegerr(s_);
  ASSERT_EQ(zqfwrite("two", 1, 3, stream), 3);
  EXPECT_EQ(zqcfput(s_, c_, 255, 0), -1);
  EXPECT_EQ(zqegerr(s_), ZQERSVTAG);
  ASSERT_EQ(zqfclose(stream), -1);  // the refused field failed the stream
  EXPECT_EQ(stored_status(1) & 0x03, 0x03);  // no record

  ASSERT_EQ(zqcswrt(s_, c_, &stream, &r), 0) << zqegerr(s_);
  ASSERT_EQ(zqcfput(s_, c_, 40, 0), 0);
  ASSERT_EQ(zqfwrite("one", 1, 3, stream), 3);
  ASSERT_EQ(zqcfput(s_, c_, 41, 0), 0);
  ASSERT_EQ(zqfwrite("two", 1, 3, stream), 3);
  ASSERT_EQ(zqfclose(stream), 0) << zqegerr(s_);
  EXPECT_EQ(c_->write_stream, nullptr);  // the hook parked it
  EXPECT_EQ(fields_of(r.record), (Fields{"40=one", "41=two"}));
  EXPECT_EQ(zqcfput(s_, c_, 40, 0), -1);
  expect_error(ZQEACCES, zq::WHO_ZQCFPUT);
  EXPECT_EQ(zqcfput(s_, c_, 0, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQCFPUT);
}

// Records at the limits of the default catalog: a value capacity of 1984
// bytes (16 blocks of 124), one-byte field ids.
TEST_F(RecordWriting, RecordsAtTheirLimits) {
  // The write time (5), the entry of doc1.txt under "s" (23), the entry
  // date (4 and its id): 33 bytes before the user field's id and NUL.
  const std::string fits(1984 - 33 - 2, 'v');
  const int32_t n = write({field(40, fits.c_str())});
  ASSERT_GT(n, 0);
  EXPECT_EQ(fields_of(n), (Fields{"40=" + fits}));
  const std::string over = fits + "v";
  std::vector<ZQCFLD> fields = {field(40, over.c_str())};
  ZQCREC r = record(&fields);
  EXPECT_EQ(zqchwr(s_, c_, &r), -1);
  expect_error(ZQERECFULL, zq::WHO_ZQCWSIZE);

  // A counted value carries its two-byte count as well: the size check
  // refuses what the driver could not store.
  const std::string bytes(1984 - 33 - 3, 'c');
  ZQCFLD counted{};
  counted.tag = 24;
  counted.value = bytes.data();
  counted.length = static_cast<uint16_t>(bytes.size());
  std::vector<ZQCFLD> binary = {counted};
  r = record(&binary);
  ASSERT_EQ(zqchwr(s_, c_, &r), 0) << zqegerr(s_) << " " << zqegwho(s_);
  EXPECT_EQ(fields_of(r.record), (Fields{"24=" + bytes}));
  binary[0].length = static_cast<uint16_t>(bytes.size() + 1);
  const std::string more = bytes + "c";
  binary[0].value = more.data();
  r = record(&binary);
  EXPECT_EQ(zqchwr(s_, c_, &r), -1);
  expect_error(ZQERECFULL, zq::WHO_ZQCWSIZE);
  EXPECT_EQ(record_count(), 2);

  // A stored name of 255 bytes fits its 256 with the NUL; 256 does not.
  const std::string longest(255, 'n');
  std::vector<ZQCFLD> none;
  r = record(&none, longest.c_str());
  ASSERT_EQ(zqchwr(s_, c_, &r), 0) << zqegerr(s_);
  ZQCREC back{};
  (void)fields_of(r.record, &back);
  EXPECT_EQ(back.entries[0].file_name, longest);
  ZQCDOC key_entry;
  const ZQCREC key = key_of(&key_entry);
  ZQCREC found{};
  EXPECT_EQ(zqcfrk(s_, c_, &key, 0, &found, 0), 1) << zqegerr(s_);
  EXPECT_EQ(found.record, r.record);
  const std::string too_long(256, 'n');
  std::strcpy(key_entry.file_name, too_long.c_str());
  EXPECT_EQ(zqcfrk(s_, c_, &key, 0, &found, 0), -1);
  expect_error(ZQERECFULL, zq::WHO_ZQCTI);
  r = record(&none, too_long.c_str());
  EXPECT_EQ(zqchwr(s_, c_, &r), -1);
  expect_error(ZQERECFULL, zq::WHO_ZQCTI);
  EXPECT_EQ(record_count(), 3);
}

// A catalog that raises its limits (code 10) stores records larger than
// the areas of a handle opened before: its buffer read refuses them with
// 36 instead of running past its field table or its value area.
TEST_F(RecordWriting, RaisedLimitsAndOlderAreas) {
  ZQCH* reader = zqchop(s_, h_, 0, 0, ZQCHFREAD);
  ASSERT_NE(reader, nullptr) << zqegerr(s_);
  {
    void* object = nullptr;
    ASSERT_EQ(zqpphtop(s_, h_, &object), 0);
    auto* h = static_cast<ZQBH*>(object);
    auto* v = reinterpret_cast<ZQCVOL*>(reinterpret_cast<char*>(h) + h->volume_offset);
    auto* d = reinterpret_cast<ZQCDESC*>(reinterpret_cast<char*>(h) + h->descriptor_offset);
    const int32_t on = 1;
    ASSERT_EQ(zqcvset(v, d, 10, &on), 0) << zqegerr(s_);
    ASSERT_EQ(zqppptoh(s_, h, nullptr), 0);
  }
  // 254 fields (the stream write of an entry without flag 0x01 stores no
  // entry date), and a value of 17 blocks.
  const std::string long_value(2100, 'v');
  for (const int32_t count : {254, 1}) {
    SCOPED_TRACE(count);
    std::vector<ZQCFLD> none;
    ZQCREC w = record(&none);
    ZQSTREAM* stream = nullptr;
    ASSERT_EQ(zqcswrt(s_, c_, &stream, &w), 0) << zqegerr(s_);
    const std::string value = count == 1 ? long_value : "a";
    for (int32_t i = 0; i < count; ++i) {
      ASSERT_EQ(zqcfput(s_, c_, 40, 0), 0) << i << " " << zqegerr(s_);
      ASSERT_EQ(zqfwrite(value.data(), 1, static_cast<int32_t>(value.size()), stream),
                static_cast<int32_t>(value.size()));
    }
    ASSERT_EQ(zqfclose(stream), 0) << zqegerr(s_);
    ZQCREC r{};
    r.record = w.record;
    EXPECT_EQ(zqchrd(s_, reader, &r, 1), -1);
    expect_error(ZQERECFULL, zq::WHO_ZQCRLOAD);
    EXPECT_EQ(reader->read_stream, nullptr);
    // The double table's second half is the merge's, not the read's.
    EXPECT_EQ(zqchrd(s_, c_, &r, 1), -1);
    expect_error(ZQERECFULL, zq::WHO_ZQCRLOAD);
  }
  // A merge has the second half of the table as laid out, whatever the
  // catalog's limit now is, and leaves the stored record's values alone.
  const int32_t small = write({field(40, "x"), field(41, "y")});
  ZQCREC stored{};
  const Fields before = fields_of(small, &stored);
  std::vector<ZQCFLD> many(253, field(50, "q"));
  ZQCREC changes{};
  changes.fields = many.data();
  changes.field_count = static_cast<int16_t>(many.size());
  EXPECT_EQ(zqchrw(s_, c_, &changes, &stored, 0), -1);
  expect_error(ZQERECFULL, zq::WHO_CW_MERGE);
  std::vector<std::string> values;
  for (int16_t i = 0; i < stored.field_count; ++i) values.push_back(text_of(stored.fields[i]));
  EXPECT_EQ(values.size(), 3u);
  EXPECT_EQ(values.back(), "y");
  EXPECT_EQ(fields_of(small), before);
  EXPECT_EQ(zqchcl(s_, reader), 0) << zqegerr(s_);
  // A handle opened now has room for them.
  reader = zqchop(s_, h_, 0, 0, ZQCHFREAD);
  ASSERT_NE(reader, nullptr) << zqegerr(s_);
  ZQCREC r{};
  r.record = 1;
  ASSERT_EQ(zqchrd(s_, reader, &r, 1), 0) << zqegerr(s_);
  EXPECT_EQ(r.field_count, 254);
  r.record = 2;
  ASSERT_EQ(zqchrd(s_, reader, &r, 1), 0) << zqegerr(s_);
  EXPECT_EQ(r.field_count, 1);
  EXPECT_EQ(text_of(r.fields[0]), long_value);
  EXPECT_EQ(zqchcl(s_, reader), 0) << zqegerr(s_);
}

// A filter list at its room: 255 bytes are stored and read back; one more
// has no room for its NUL and fails the write, which stores nothing.
TEST_F(RecordWriting, FilterListAtItsRoom) {
  std::string filters = "s";
  while (filters.size() < 255) filters += ":s";
  std::vector<ZQCFLD> fields = {field(40, "a")};
  ZQCREC r = record(&fields, "doc1.txt", filters.c_str());
  ASSERT_EQ(zqchwr(s_, c_, &r), 0) << zqegerr(s_) << " " << zqegwho(s_);
  ZQCREC back{};
  EXPECT_EQ(fields_of(r.record, &back), (Fields{"40=a"}));
  EXPECT_EQ(back.entries[0].filters, filters);
  ZQCDOC key_entry;
  const ZQCREC key = key_of(&key_entry);
  ZQCREC found{};
  EXPECT_EQ(zqcfrk(s_, c_, &key, 0, &found, 0), 1) << zqegerr(s_);
  filters += ":s";
  r = record(&fields, "doc1.txt", filters.c_str());
  EXPECT_EQ(zqchwr(s_, c_, &r), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQNTTR);
  EXPECT_EQ(record_count(), 1);
}

// A disk that fills while a record is written over: the write fails and
// the stored record stays whole, for a buffer write and for a rewrite.
TEST_F(RecordWriting, DiskFullKeepsTheOldRecord) {
  const int32_t n = write({field(40, "a"), field(41, "b")});
  const std::string big(600, 'x');
  {
    auto guard = FailCall<&zq::platform::FileCalls::write>::from(zq::platform::file_calls, 1, ENOSPC);
    std::vector<ZQCFLD> fields = {field(40, big.c_str())};
    ZQCREC r = record(&fields);
    r.record = n;
    EXPECT_EQ(zqchwr(s_, c_, &r), -1);
    EXPECT_NE(zqegerr(s_), 0);
    ZQCREC w{};
    w.record = n;
    w.fields = fields.data();
    w.field_count = 1;
    EXPECT_EQ(zqcsrwrt(s_, c_, &w, nullptr, 0), -1);
    EXPECT_NE(zqegerr(s_), 0);
    // A stream write: its block writes fail, and its close.
    std::vector<ZQCFLD> none;
    ZQCREC streamed = record(&none);
    streamed.record = n;
    ZQSTREAM* stream = nullptr;
    ASSERT_EQ(zqcswrt(s_, c_, &stream, &streamed), 0) << zqegerr(s_);
    EXPECT_EQ(zqcfput(s_, c_, 40, 0), 0) << zqegerr(s_);
    EXPECT_LT(zqfwrite(big.data(), 1, static_cast<int32_t>(big.size()), stream), static_cast<int32_t>(big.size()));
    EXPECT_EQ(zqfclose(stream), -1);
    EXPECT_NE(zqegerr(s_), 0);
  }
  EXPECT_EQ(fields_of(n), (Fields{"40=a", "41=b"}));
  // No stream of the handle is left in use.
  for (const ZQSTREAM* stream : {c_->read_stream, c_->write_stream}) {
    EXPECT_TRUE(stream == nullptr || (stream->flags & ZQSFOPEN) == 0);
  }
  EXPECT_EQ(write({field(40, "c")}), n + 1);  // the handle writes again
  EXPECT_EQ(fields_of(n), (Fields{"40=a", "41=b"}));
}

// A handed-out write stream after its close: a second close does nothing
// more, and the field steps find no stream.
TEST_F(RecordWriting, WriteStreamAfterItsClose) {
  index_at_once(true);
  std::vector<ZQCFLD> none;
  ZQCREC r = record(&none);
  ZQSTREAM* stream = nullptr;
  ASSERT_EQ(zqcswrt(s_, c_, &stream, &r), 0) << zqegerr(s_);
  ASSERT_EQ(zqcfput(s_, c_, 40, 0), 0);
  ASSERT_EQ(zqfwrite("one", 1, 3, stream), 3);
  ASSERT_EQ(zqfclose(stream), 0) << zqegerr(s_);
  EXPECT_EQ(indexing.seen.size(), 1u);
  (void)zqfclose(stream);
  EXPECT_EQ(indexing.seen.size(), 1u);  // no second indexing
  EXPECT_EQ(zqcfput(s_, c_, 41, 0), -1);
  expect_error(ZQEACCES, zq::WHO_ZQCFPUT);
  EXPECT_EQ(fields_of(r.record), (Fields{"40=one"}));
  EXPECT_EQ(write({field(40, "two")}), r.record + 1);
}

// A record whose block chain runs into itself: reads and finds fail with
// 28 and end; a write over it commits, and the records written after it
// take none of its blocks.
TEST_F(RecordWriting, ChainThatLoops) {
  const std::string long_value(200, 'l');
  const int32_t n = write({field(40, long_value.c_str())});
  // The record's blocks 1 and 2; the trailer of block 1 (owner, next, two
  // bytes each, after 124 bytes of payload) is made to lead to itself.
  const std::string data = current_directory() + "/coll.cat";
  FILE* f = std::fopen(data.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, 256 + 124 + 2, SEEK_SET), 0);
  ASSERT_EQ(std::fputc(0, f), 0);
  ASSERT_EQ(std::fputc(1, f), 1);
  ASSERT_EQ(std::fclose(f), 0);
  ZQCREC r{};
  r.record = n;
  EXPECT_EQ(zqchrd(s_, c_, &r, 1), -1);
  EXPECT_EQ(zqegerr(s_), ZQEBADCAT);
  EXPECT_EQ(c_->read_stream, nullptr);
  ZQCDOC key_entry;
  const ZQCREC key = key_of(&key_entry);
  ZQCREC found{};
  EXPECT_EQ(zqcfrk(s_, c_, &key, 0, &found, 0), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCDPHSH);
  std::vector<ZQCFLD> fields = {field(40, "new")};
  ZQCREC w = record(&fields);
  w.record = n;
  // A write over it commits a fresh chain; the looping one is left off
  // every chain and the free list (lost space, never reused).
  EXPECT_EQ(zqchwr(s_, c_, &w), 0) << zqegerr(s_);
  EXPECT_EQ(fields_of(n), (Fields{"40=new"}));
  EXPECT_EQ(record_count(), 1);
  EXPECT_EQ(write({field(40, "next")}), n + 1);
  EXPECT_EQ(fields_of(n + 1), (Fields{"40=next"}));
  EXPECT_EQ(fields_of(n), (Fields{"40=new"}));
}

TEST_F(RecordWriting, PendingUpdates) {
  EXPECT_EQ(zqcdodyx(s_, c_), -1);
  expect_error(ZQENOPEND, zq::WHO_ZQCDODYX);
  index_at_once(true);
  const int32_t n = write({field(40, "a")});
  ZQCREC r{};
  (void)fields_of(n, &r);
  EXPECT_EQ(r.entries[0].time, static_cast<uint32_t>(r.entries[0].time));
  struct stat info{};
  ASSERT_EQ(::stat("docs/doc1.txt", &info), 0);
  EXPECT_EQ(r.entries[0].time, static_cast<uint32_t>(info.st_mtime));  // taken from the file
  EXPECT_EQ(write({field(40, "b")}), n + 1);
  std::vector<ZQCFLD> fields = {field(40, "c")};
  ZQCREC w = record(&fields);
  w.record = n;
  w.status = 0x02 | 0x10 | 0x40 | 0x04;
  ASSERT_EQ(zqchwr(s_, c_, &w), 0) << zqegerr(s_);
  EXPECT_EQ(stored_status(n) & 0xFF, 0x04);  // 0x02, 0x10 and 0x40 cleared
  ASSERT_EQ(zqcsrwrt(s_, c_, &w, nullptr, 0), 0) << zqegerr(s_);
  // A removed record: its body is deleted, its entry stays.
  w.status = 0x01;
  ASSERT_EQ(zqchwr(s_, c_, &w), 0) << zqegerr(s_);
  EXPECT_EQ(stored_status(n) & 0xFF, 0x01);
  EXPECT_EQ(record_count(), 2);
  const std::vector<std::pair<uint16_t, int32_t>> kinds = {{1, n}, {1, n + 1}, {2, n}, {2, n}, {4, n}};
  EXPECT_EQ(indexing.seen, kinds);
  EXPECT_EQ(c_->pending.kind, 0);

  // A failed indexing: the record is written, the update stays pending for
  // zqcdodyx (or the close of the handle).
  indexing.error = ZQEDYXHELD;
  fields = {field(40, "d")};
  w = record(&fields);
  EXPECT_EQ(zqchwr(s_, c_, &w), -1);
  expect_error(ZQEDYXHELD, 2250);
  EXPECT_EQ(fields_of(w.record), (Fields{"40=d"}));
  EXPECT_EQ(c_->pending.kind, 1);
  EXPECT_EQ(c_->pending.record, w.record);
  EXPECT_EQ(zqcdodyx(s_, c_), -1);
  EXPECT_EQ(c_->pending.kind, 1);
  indexing.error = 0;
  EXPECT_EQ(zqcdodyx(s_, c_), 0) << zqegerr(s_);
  EXPECT_EQ(c_->pending.kind, 0);

  // A field-stream write runs its update at the close.
  indexing.seen.clear();
  ZQSTREAM* stream = nullptr;
  std::vector<ZQCFLD> none;
  w = record(&none);
  ASSERT_EQ(zqcswrt(s_, c_, &stream, &w), 0) << zqegerr(s_);
  EXPECT_TRUE(indexing.seen.empty());
  ASSERT_EQ(zqcfput(s_, c_, 40, 0), 0);
  ASSERT_EQ(zqfwrite("e", 1, 1, stream), 1);
  ASSERT_EQ(zqfclose(stream), 0) << zqegerr(s_);
  EXPECT_EQ(indexing.seen, (std::vector<std::pair<uint16_t, int32_t>>{{1, w.record}}));

  // The close of the handle runs an update still pending.
  indexing.error = ZQEDYXHELD;
  fields = {field(40, "f")};
  w = record(&fields);
  EXPECT_EQ(zqchwr(s_, c_, &w), -1);
  indexing.error = 0;
  indexing.seen.clear();
  EXPECT_EQ(zqchcl(s_, c_), 0) << zqegerr(s_);
  c_ = nullptr;
  EXPECT_EQ(indexing.seen, (std::vector<std::pair<uint16_t, int32_t>>{{1, w.record}}));
}

}  // namespace
