// field_streams_test.cc: records read field by field through the record
// streams a catalog handle hands out, the finds that hand one out, the
// release of idle streams, and the close hook (field_streams.cc).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/catalog/field_streams.h"
#include "bpi/catalog/index_driver.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::current_directory;
using zq::test::FreshSessionTest;
using zq::test::write_file;

using Fields = std::vector<std::pair<uint16_t, std::string>>;

std::string big_endian(uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A record of name under the filter list "s": its write time, one document
// entry with the flags and the user fields.
Fields document(const std::string& name, const Fields& users, uint16_t flags = 0x01) {
  Fields f = {{26, big_endian(0x5F5E1000, 4)}, {3, name}, {5, big_endian(0x5F000000, 4)}, {6, "s"},
              {7, "\x20"},                     {8, big_endian(flags, 2)}};
  f.insert(f.end(), users.begin(), users.end());
  return f;
}

// A collection "coll" in the case's directory whose catalog holds the
// records, written with the driver's write slot under the keys of their
// names, and a catalog handle on it.
class FieldStreams : public FreshSessionTest {
 protected:
  void SetUp() override {
    // The character sets of filter lists ("z") and of catalog names.
    write_file("zelquor.ezq", "KITT z zq* zqtwl1op\nKITT default zq* zqtwl1op\n");
    ASSERT_EQ(::chmod("zelquor.ezq", 0644), 0);
    FreshSessionTest::SetUp();
    write_file("c.dct", std::string(8, '\0'));
    write_file("c.ref", std::string(1, '\0'));
  }

  void TearDown() override {
    if (c_ != nullptr) {
      EXPECT_EQ(zqchcl(s_, c_), 0) << zqegerr(s_);
    }
    if (h_ != 0) {
      EXPECT_EQ(zqbhcl(s_, h_), 0) << zqegerr(s_);
    }
    FreshSessionTest::TearDown();
  }

  void make(const std::vector<Fields>& records) {
    write_file("coll.CFG", "CAT = coll.cat\nCIX = coll.cix\nDCT = c.dct\nREF = c.ref\n");
    const std::string data = current_directory() + "/coll.cat";
    const std::string index = current_directory() + "/coll.cix";
    ASSERT_EQ(zqcvcrt(s_, data.c_str(), index.c_str(), nullptr, 0), 0) << zqegerr(s_);
    std::vector<char> memory(static_cast<std::size_t>(zqcvsize()));
    auto* volume = reinterpret_cast<ZQCVOL*>(memory.data());
    ZQCDESC descriptor{};
    ASSERT_EQ(zqcvopen(s_, data.c_str(), index.c_str(), volume, &descriptor, ZQRFREAD | ZQRFWRITE), 0);
    for (const Fields& fields : records) {
      ZQCPOS position{0, 0};
      const std::string key = fields[1].second + "s";
      ZQSTREAM* stream = zqcvsw[0].wr(volume, &descriptor, nullptr, &position, key.c_str(), 1, 0);
      ASSERT_NE(stream, nullptr) << zqegerr(s_);
      for (const auto& [id, value] : fields) {
        ASSERT_EQ(zqcvsw[0].pnxt(stream, id, static_cast<int32_t>(value.size())), 0) << zqegerr(s_);
        ASSERT_EQ(zqcwfstr(stream, value.data(), static_cast<int32_t>(value.size())), 0) << zqegerr(s_);
      }
      ASSERT_EQ(zqfclose(stream), 0) << zqegerr(s_);
      zqfbfr(stream);
    }
    ASSERT_EQ(zqcvclse(volume, &descriptor), 0);
    char letters[] = "r";
    h_ = zqbxop(s_, "coll", letters, "r");
    ASSERT_NE(h_, 0) << zqegerr(s_);
    c_ = zqchop(s_, h_, 0, 0, ZQCHFREAD);
    ASSERT_NE(c_, nullptr) << zqegerr(s_);
  }

  // The stream of a record read with every field selected; none when the
  // read failed.
  ZQSTREAM* read(ZQCREC* r, int32_t record) {
    r->record = record;
    ZQSTREAM* stream = nullptr;
    EXPECT_EQ(zqcsread(s_, c_, &stream, r, 1, ZQCRALL, nullptr, 0), 0) << zqegerr(s_);
    return stream;
  }

  // The next field of the handle's stream, its value read through the
  // stream (asking for more than it holds); the tag, or 0 when the step
  // failed.
  uint16_t next(std::string* value, int32_t* position = nullptr, uint16_t* count = nullptr) {
    uint16_t tag = 0;
    if (zqcfget(s_, c_, &tag, position, count) != 0) return 0;
    char bytes[64];
    const int32_t got = zqfread(bytes, 1, sizeof bytes, c_->read_stream);
    EXPECT_GE(got, 0);
    value->assign(bytes, static_cast<std::size_t>(got > 0 ? got : 0));
    return tag;
  }

  uint16_t h_ = 0;
  ZQCH* c_ = nullptr;
};

TEST_F(FieldStreams, ReadFieldByField) {
  make({document("doc1.txt", {{40, "hello"}})});
  ZQCREC r{};
  ZQSTREAM* stream = read(&r, 1);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream, c_->read_stream);
  EXPECT_EQ(r.record, 1);
  EXPECT_EQ(r.write_time, 0x5F5E1000u);
  ASSERT_EQ(r.entry_count, 1);
  EXPECT_STREQ(r.entries[0].file_name, "doc1.txt");
  EXPECT_EQ(r.field_count, 0);

  std::string value;
  int32_t position = 0;
  EXPECT_EQ(next(&value, &position), 40) << zqegerr(s_);
  EXPECT_EQ(value, "hello");
  EXPECT_EQ(position, 256);
  // The record's other operations wait for the stream's close.
  ZQCREC other{};
  other.record = 1;
  EXPECT_EQ(zqchrd(s_, c_, &other, 1), -1);
  expect_error(ZQESTRMOPN, zq::WHO_ZQCRREAD);
  EXPECT_EQ(zqcsread(s_, c_, &stream, &other, 1, ZQCRALL, nullptr, 0), -1);
  expect_error(ZQESTRMOPN, zq::WHO_ZQCRREAD);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(zqcsfree(s_, c_), 0);  // the stream in use is left alone
  EXPECT_EQ(next(&value), 0);
  expect_error(ZQEEOF, zq::WHO_ZQCDGNXT);

  ASSERT_EQ(zqfclose(c_->read_stream), 0) << zqegerr(s_);
  // The close parked the stream for the next read.
  EXPECT_EQ(c_->read_stream, nullptr);
  EXPECT_NE(c_->parked_read, 0u);
  uint16_t tag = 0;
  EXPECT_EQ(zqcfget(s_, c_, &tag, nullptr, nullptr), -1);
  expect_error(ZQEACCES, zq::WHO_ZQCFGET);
  ASSERT_EQ(zqchrd(s_, c_, &other, 1), 0) << zqegerr(s_);
  EXPECT_EQ(zqcsfree(s_, c_), 1);
  EXPECT_EQ(c_->parked_read, 0u);
  EXPECT_EQ(zqcsfree(s_, c_), 0);
}

TEST_F(FieldStreams, Selections) {
  make({document("doc1.txt", {{40, "hello"}, {41, "two"}, {42, "three"}})});
  const uint16_t forty_one[] = {41};
  const struct {
    int32_t selection;
    const uint16_t* ids;
    int32_t count;
    std::vector<std::pair<uint16_t, int32_t>> fields;  // tag and value position
  } cases[] = {
      {ZQCRALL, nullptr, 0, {{40, 256}, {41, 389}, {42, 520}}},
      {1, forty_one, 1, {{41, 389}}},  // unselected fields count for the positions
      {2, forty_one, 1, {{40, 256}, {42, 520}}},
      {0x82, forty_one, 1, {{40, 256}, {42, 520}}},
  };
  for (const auto& k : cases) {
    ZQCREC r{};
    r.record = 1;
    ZQSTREAM* stream = nullptr;
    ASSERT_EQ(zqcsread(s_, c_, &stream, &r, 1, k.selection, k.ids, k.count), 0) << k.selection;
    ASSERT_NE(stream, nullptr);
    std::vector<std::pair<uint16_t, int32_t>> seen;
    std::string value;
    int32_t position = 0;
    for (uint16_t tag = next(&value, &position); tag != 0; tag = next(&value, &position)) {
      seen.emplace_back(tag, position);
    }
    expect_error(ZQEEOF, zq::WHO_ZQCDGNXT);
    EXPECT_EQ(seen, k.fields) << k.selection;
    EXPECT_EQ(zqfclose(stream), 0);
  }

  // Selection 0 reads the whole record: the entry, and no stream.
  ZQCREC r{};
  r.record = 1;
  ZQSTREAM* stream = reinterpret_cast<ZQSTREAM*>(&r);
  ASSERT_EQ(zqcsread(s_, c_, &stream, &r, 1, 0, nullptr, 0), 0) << zqegerr(s_);
  EXPECT_EQ(stream, nullptr);
  ASSERT_EQ(r.entry_count, 1);
  EXPECT_STREQ(r.entries[0].file_name, "doc1.txt");
  EXPECT_EQ(c_->read_stream, nullptr);
  EXPECT_NE(c_->parked_read, 0u);
}

TEST_F(FieldStreams, BadArguments) {
  make({document("doc1.txt", {{40, "hello"}})});
  const uint16_t ids[] = {40};
  ZQCREC r{};
  r.record = 1;
  ZQSTREAM* stream = reinterpret_cast<ZQSTREAM*>(&r);
  const struct {
    ZQCH* handle;
    ZQSTREAM** out;
    ZQCREC* record;
    int32_t selection;
    const uint16_t* ids;
    int32_t count;
  } cases[] = {
      {c_, &stream, &r, 1, ids, 0},  // the listed fields, and an empty list
      {c_, &stream, &r, 1, nullptr, 1},
      {c_, &stream, &r, 0x82, nullptr, 0},
      {c_, &stream, &r, ZQCRALL, ids, -1},
      {c_, &stream, nullptr, ZQCRALL, nullptr, 0},
      {c_, nullptr, &r, ZQCRALL, nullptr, 0},
      {nullptr, &stream, &r, ZQCRALL, nullptr, 0},
  };
  for (const auto& k : cases) {
    stream = reinterpret_cast<ZQSTREAM*>(&r);
    EXPECT_EQ(zqcsread(s_, k.handle, k.out, k.record, 1, k.selection, k.ids, k.count), -1);
    expect_error(ZQEARG, zq::WHO_ZQCSREAD);
    if (k.out != nullptr) {
      EXPECT_EQ(stream, nullptr);
    }
  }
  uint16_t tag = 0;
  EXPECT_EQ(zqcfget(s_, c_, nullptr, nullptr, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQCFGET);
  EXPECT_EQ(zqcfget(s_, nullptr, &tag, nullptr, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQCFGET);
  EXPECT_EQ(zqcfget(s_, c_, &tag, nullptr, nullptr), -1);  // no stream handed out
  expect_error(ZQEACCES, zq::WHO_ZQCFGET);
  EXPECT_EQ(zqcsfree(s_, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQCSFREE);
}

// A counted binary value gives its count, and the stream exactly that many
// bytes.
TEST_F(FieldStreams, CountedValue) {
  const std::string counted("a\0b\x01\xFF", 5);
  make({document("doc1.txt", {{24, counted}, {40, "x"}})});
  ZQCREC r{};
  ZQSTREAM* stream = read(&r, 1);
  ASSERT_NE(stream, nullptr);
  std::string value;
  int32_t position = 0;
  uint16_t count = 0;
  EXPECT_EQ(next(&value, &position, &count), 24) << zqegerr(s_);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(value, counted);
  EXPECT_EQ(position, 256);
  count = 9;
  EXPECT_EQ(next(&value, &position, &count), 40);
  EXPECT_EQ(value, "x");
  EXPECT_EQ(position, 256 + 5 + 128);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(zqfclose(stream), 0);
}

// The first date is the entry's when entry flag 0x01 is set: it takes no
// part in the value positions. Without the flag it does.
TEST_F(FieldStreams, EntryDateAndPositions) {
  const std::string date = big_endian((2020u << 9) | (1u << 5) | 2u, 4);
  make({document("doc1.txt", {{23, date}, {40, "x"}}, 0x01), document("doc2.txt", {{23, date}, {40, "x"}}, 0)});
  for (const auto& [record, date_at, field_at] : {std::tuple{1, 0, 256}, std::tuple{2, 259, 395}}) {
    ZQCREC r{};
    ZQSTREAM* stream = read(&r, record);
    ASSERT_NE(stream, nullptr);
    std::string value;
    int32_t position = -1;
    EXPECT_EQ(next(&value, &position), 31) << record;
    EXPECT_EQ(value.size(), 8u);
    EXPECT_EQ(position, date_at) << record;
    EXPECT_EQ(next(&value, &position), 40) << record;
    EXPECT_EQ(position, field_at) << record;
    EXPECT_EQ(zqfclose(stream), 0);
  }
}

TEST_F(FieldStreams, Finds) {
  make({document("doc1.txt", {{40, "one"}}), document("doc2.txt", {{40, "two"}})});
  const auto key_of = [](ZQCDOC* entry, const char* name) {
    *entry = ZQCDOC{};
    std::strcpy(entry->file_name, name);
    std::strcpy(entry->filters, "s");
    ZQCREC key{};
    key.entries = entry;
    key.entry_count = 1;
    return key;
  };
  ZQCDOC entry;
  ZQCREC key = key_of(&entry, "doc2.txt");
  ZQCREC r{};
  ZQSTREAM* stream = nullptr;
  ASSERT_EQ(zqcssdup(s_, c_, &stream, &key, 0, &r, 0, ZQCRALL, nullptr, 0), 1) << zqegerr(s_);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(r.record, 2);
  EXPECT_STREQ(r.entries[0].file_name, "doc2.txt");
  EXPECT_EQ(c_->position, 2);
  std::string value;
  EXPECT_EQ(next(&value), 40);
  EXPECT_EQ(value, "two");
  EXPECT_EQ(zqcssdup(s_, c_, &stream, &key, 0, &r, 0, ZQCRALL, nullptr, 0), -1);
  expect_error(ZQESTRMOPN, zq::WHO_ZQCDPCOM);
  EXPECT_EQ(zqfclose(c_->read_stream), 0);

  // Not found: no stream, none left open.
  stream = reinterpret_cast<ZQSTREAM*>(&r);
  EXPECT_EQ(zqcsdup(s_, c_, &stream, &key, 0, 1, &r, 0, ZQCRALL, nullptr, 0), 0) << zqegerr(s_);
  EXPECT_EQ(stream, nullptr);
  key = key_of(&entry, "nosuch.txt");
  stream = reinterpret_cast<ZQSTREAM*>(&r);
  EXPECT_EQ(zqcssdup(s_, c_, &stream, &key, 0, &r, 0, ZQCRALL, nullptr, 0), 0) << zqegerr(s_);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(c_->read_stream, nullptr);

  ZQCREC empty{};
  EXPECT_EQ(zqcssdup(s_, c_, &stream, &empty, 0, &r, 0, ZQCRALL, nullptr, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQCSSDUP);
  EXPECT_EQ(zqcssdup(s_, c_, nullptr, &key, 0, &r, 0, ZQCRALL, nullptr, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQCSSDUP);
}

// zqcsfree counts the idle streams it frees, parked or not, and leaves one
// in use.
TEST_F(FieldStreams, FreeIdleStreams) {
  make({document("doc1.txt", {{40, "hello"}})});
  ZQSTREAM* idle = nullptr;
  ASSERT_EQ(zqfbal(s_, 16, 0, 0, 0, &idle), 0);
  idle->flags = 0;  // as a write stream after its close
  c_->write_stream = idle;
  ZQCREC r{};
  r.record = 1;
  ASSERT_EQ(zqchrd(s_, c_, &r, 1), 0) << zqegerr(s_);  // parks the read stream
  EXPECT_EQ(zqcsfree(s_, c_), 3);
  EXPECT_EQ(c_->read_stream, nullptr);
  EXPECT_EQ(c_->write_stream, nullptr);

  ZQSTREAM* in_use = nullptr;
  ASSERT_EQ(zqfbal(s_, 16, 0, 0, 0, &in_use), 0);
  in_use->flags = ZQSFOPEN;
  c_->write_stream = in_use;
  ASSERT_EQ(zqchrd(s_, c_, &r, 1), -1);  // an open write stream holds the reads back
  expect_error(ZQESTRMOPN, zq::WHO_ZQCRREAD);
  EXPECT_EQ(zqcsfree(s_, c_), 0);
  EXPECT_EQ(c_->write_stream, in_use);
  c_->write_stream = nullptr;
  zqfbfr(in_use);
  ZQSTREAM* stream = read(&r, 1);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(zqfclose(stream), 0);
  EXPECT_EQ(zqcsfree(s_, c_), 1);
}

// A catalog of one record whose stream is in the case's hands.
class HelloStream : public FieldStreams {
 protected:
  void SetUp() override {
    FieldStreams::SetUp();
    make({document("doc1.txt", {{40, "hello"}})});
    stream_ = read(&r_, 1);
    ASSERT_NE(stream_, nullptr);
  }

  ZQCREC r_{};
  ZQSTREAM* stream_ = nullptr;
};

int32_t hook_runs = 0;
ZQSCLOSE counted_hook = nullptr;

int32_t counting_close(ZQSTREAM* stream) noexcept {
  ++hook_runs;
  return counted_hook(stream);
}

// A handle closed while its stream is in the caller's hands runs the hook
// once and frees the stream with itself.
TEST_F(HelloStream, HandleClosedWithStreamOpen) {
  EXPECT_EQ(zq::cs::hook_data(stream_).handle, c_);
  hook_runs = 0;
  counted_hook = stream_->close;
  stream_->close = counting_close;
  EXPECT_EQ(zqchcl(s_, c_), 0) << zqegerr(s_);
  c_ = nullptr;
  EXPECT_EQ(hook_runs, 1);
}

// A hook that cannot pin its handle after the driver's close reports it and
// leaves the stream, closed, with the handle.
TEST_F(HelloStream, HookWithoutItsCollection) {
  const uint16_t collection = c_->collection;
  c_->collection = static_cast<uint16_t>(collection + 7);  // names no collection
  EXPECT_EQ(zqfclose(stream_), -1);
  EXPECT_EQ(zqegwho(s_), zq::WHO_CS_HOOK);
  EXPECT_NE(zqegerr(s_), 0);
  c_->collection = collection;
  EXPECT_EQ(c_->read_stream, stream_);
  EXPECT_EQ(stream_->flags & ZQSFOPEN, 0);
  EXPECT_EQ(c_->parked_read, 0u);
}

// A hook installed twice still closes through the driver's close once.
TEST_F(HelloStream, HookInstalledTwice) {
  const ZQSCLOSE driver_close = zq::cs::hook_data(stream_).previous;
  ASSERT_EQ(zq::cs::install_hook(c_, stream_, zq::cs::plain_close), 0);
  EXPECT_EQ(zq::cs::hook_data(stream_).previous, driver_close);
  EXPECT_EQ(zqfclose(stream_), 0) << zqegerr(s_);
  EXPECT_NE(c_->parked_read, 0u);
}

// A stream closed twice: the second close finishes nothing and leaves the
// handle's parked stream its own; the next read and the handle's close find
// it whole.
TEST_F(HelloStream, ClosedTwice) {
  ASSERT_EQ(zqfclose(stream_), 0) << zqegerr(s_);
  const uint32_t parked = c_->parked_read;
  ASSERT_NE(parked, 0u);
  (void)zqfclose(stream_);
  ZQSTREAM* held = nullptr;
  ASSERT_EQ(zqfhlk(s_, c_->parked_read, &held), 0) << zqegerr(s_);
  EXPECT_EQ(held, stream_);
  uint16_t tag = 0;
  EXPECT_EQ(zqcfget(s_, c_, &tag, nullptr, nullptr), -1);
  expect_error(ZQEACCES, zq::WHO_ZQCFGET);
  // A buffer read parks its stream (a new one would take the entry the
  // second close gave up), then a write stream is parked beside it.
  ZQCREC r{};
  r.record = 1;
  ASSERT_EQ(zqchrd(s_, c_, &r, 1), 0) << zqegerr(s_);
  ZQSTREAM* stream = read(&r, 1);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(zqfclose(stream), 0);
  (void)zqfclose(stream);
  ASSERT_EQ(zqchrd(s_, c_, &r, 1), 0) << zqegerr(s_);
  EXPECT_EQ(zqcsfree(s_, c_), 1);
}

// A handle kept by a re-target to another collection closes the stream in
// the caller's hands first (its hook runs): the stream does not outlive the
// old collection's volume.
TEST_F(HelloStream, RetargetedWithStreamOpen) {
  write_file("other.CFG", "CAT = coll.cat\nCIX = coll.cix\nDCT = c.dct\nREF = c.ref\n");
  char letters[] = "r";
  const uint16_t other = zqbxop(s_, "other", letters, "r");
  ASSERT_NE(other, 0) << zqegerr(s_);
  ZQCH* moved = zqchro(s_, other, c_, 0, 0, ZQCHFREAD);
  ASSERT_EQ(moved, c_) << zqegerr(s_);
  EXPECT_EQ(stream_->flags & ZQSFOPEN, 0);
  uint16_t tag = 0;
  EXPECT_EQ(zqcfget(s_, c_, &tag, nullptr, nullptr), -1);
  expect_error(ZQEACCES, zq::WHO_ZQCFGET);
  EXPECT_EQ(zqbhcl(s_, h_), 0) << zqegerr(s_);
  h_ = other;
  (void)zqfclose(stream_);  // closed already: nothing left to do
  ZQCREC r{};
  r.record = 1;
  ASSERT_EQ(zqchrd(s_, c_, &r, 1), 0) << zqegerr(s_);
  EXPECT_STREQ(r.entries[0].file_name, "doc1.txt");
}

// A handle that looks remote on a collection that holds no connection: the
// requests of the field step and of the release find no channel, and
// nothing is sent.
TEST_F(HelloStream, RemoteHandleWhoseCollectionHoldsNoConnection) {
  c_->connection = reinterpret_cast<ZQNFB*>(&r_);  // looks remote; never used
  uint16_t tag = 0;
  EXPECT_EQ(zqcfget(s_, c_, &tag, nullptr, nullptr), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQCFGET);
  EXPECT_EQ(zqcsfree(s_, c_), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQCSFREE);
  c_->connection = nullptr;
  EXPECT_EQ(zqfclose(stream_), 0);
}

}  // namespace
