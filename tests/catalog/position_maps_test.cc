// position_maps_test.cc: position maps over record buffers (zqcmop, zqcmrd,
// zqcmgi, zqcmcl), fields damaged in every way a walk could read past them,
// and the split of composite record ids of compound collections (zqcmcid).
#include "bpi/catalog/position_maps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "bpi/platform/os_calls.h"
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

using Bytes = std::vector<unsigned char>;

constexpr uint16_t kAnyHandle = 7;  // the map operations only check that a handle is given

// A map field: version, A, B, two bytes of the writer's own (never read),
// then what entry() appends.
Bytes head(int a, int b, unsigned char version = 1) {
  return {version, static_cast<unsigned char>(a), static_cast<unsigned char>(b), 0xAB, 0xCD};
}

// The field with one more entry: the delta as a variable-length integer,
// then the values.
Bytes entry(Bytes field, int32_t delta, const std::vector<int32_t>& values) {
  unsigned char code[5];
  const int32_t n = zquhso(code, delta);
  field.insert(field.end(), code, code + n);
  for (const int32_t v : values) {
    unsigned char big[4];
    zqulc(v, big, 4);
    field.insert(field.end(), big, big + 4);
  }
  return field;
}

// A = 1, B = 2: entries starting at 0, 10 and 25, values 100 + k, 200 + k,
// -k for entry k.
Bytes three_entries() {
  Bytes field = entry(head(1, 2), 1, {101, 201, -1});
  field = entry(field, 10, {102, 202, -2});
  return entry(field, 15, {103, 203, -3});
}

class PositionMaps : public FreshSessionTest {
 protected:
  void TearDown() override {
    if (map_ != nullptr) {
      EXPECT_EQ(zqcmcl(s_, map_), 0);
    }
    FreshSessionTest::TearDown();
  }

  // A record buffer of a text field, the map field (tag 24) and a second
  // tag-24 field that is never looked at; bytes stay in field_ (a block of
  // exactly their size, so that a read past them is caught).
  ZQCREC& record_of(const Bytes& bytes) {
    field_ = Bytes(bytes.begin(), bytes.end());  // a fresh block: capacity = size
    static const char kText[] = "title";
    fields_[0] = ZQCFLD{0, kText, 0, 5, 0, 5, 0};
    fields_[1] = ZQCFLD{0, field_.empty() ? nullptr : field_.data(), 0, static_cast<uint16_t>(field_.size()), 0,
                        ZQCMTAG, 0};
    static const unsigned char kOther[] = {1, 9, 9, 0, 0};
    fields_[2] = ZQCFLD{0, kOther, 0, 5, 0, ZQCMTAG, 0};
    record_ = ZQCREC{0, fields_, nullptr, 1, 0, 3, 0};
    return record_;
  }

  // Opens the map of bytes into map_; the failure's error number otherwise.
  int32_t open(const Bytes& bytes) {
    map_ = zqcmop(s_, kAnyHandle, &record_of(bytes), map_, &a_, &b_);
    return map_ != nullptr ? 0 : zqegerr(s_);
  }

  // zqcmrd of entry n: the result vector, or empty with the error left.
  std::vector<int32_t> read(int32_t n) {
    std::vector<int32_t> result(2 + a_ + b_, -7);
    if (zqcmrd(s_, kAnyHandle, map_, n, result.data()) != 0) return {};
    return result;
  }

  // zqcmgi of position: the count and then the result vector, or empty.
  std::vector<int32_t> find(int32_t position) {
    std::vector<int32_t> result(2 + a_ + b_, -7);
    int32_t count = -7;
    if (zqcmgi(s_, kAnyHandle, map_, position, &count, result.data()) != 0) {
      EXPECT_EQ(count, 0);
      return {};
    }
    result.insert(result.begin(), count);
    return result;
  }

  ZQCMAP* map_ = nullptr;
  int32_t a_ = -1;
  int32_t b_ = -1;

 private:
  Bytes field_;
  ZQCFLD fields_[3] = {};
  ZQCREC record_ = {};
};

TEST_F(PositionMaps, EntriesByNumberAndByPosition) {
  ASSERT_EQ(open(three_entries()), 0);
  EXPECT_EQ(a_, 1);
  EXPECT_EQ(b_, 2);

  using V = std::vector<int32_t>;
  EXPECT_EQ(read(1), (V{0, 10, 101, 201, -1}));
  EXPECT_EQ(read(2), (V{10, 25, 102, 202, -2}));
  EXPECT_EQ(read(3), (V{25, INT_MAX, 103, 203, -3}));
  for (const int32_t n : {4, 0, -1, INT_MAX}) {
    EXPECT_EQ(read(n), V{}) << n;
    expect_error(ZQECMAPVER, zq::WHO_ZQCMRD);
  }

  const struct {
    int32_t position;
    V found;  // count, start, next start, values
  } cases[] = {
      {0, {1, 0, 10, 101, 201, -1}},         {9, {1, 0, 10, 101, 201, -1}},
      {10, {2, 10, 25, 102, 202, -2}},       {12, {2, 10, 25, 102, 202, -2}},
      {25, {3, 25, INT_MAX, 103, 203, -3}},  {30, {3, 25, INT_MAX, 103, 203, -3}},
      {INT_MAX, {3, 25, INT_MAX, 103, 203, -3}},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.position), c.found) << c.position;
  for (const int32_t position : {-1, INT_MIN}) {
    EXPECT_EQ(find(position), V{}) << position;
    expect_error(ZQECMAPVER, zq::WHO_ZQCMGI);
  }
}

// Deltas in all their lengths, a delta of 0 (two entries at one start, the
// later one covering it) and a first delta of 0 (start -1); no values at all.
TEST_F(PositionMaps, DeltaFormsAndEntriesWithoutValues) {
  Bytes field = head(0, 0);
  for (const int32_t delta : {0, 1, 200, 0x5000, 0x400000, 0}) field = entry(field, delta, {});
  ASSERT_EQ(open(field), 0);
  using V = std::vector<int32_t>;
  constexpr int32_t kFifth = 200 + 0x5000 + 0x400000;
  EXPECT_EQ(read(1), (V{-1, 0}));
  EXPECT_EQ(read(2), (V{0, 200}));
  EXPECT_EQ(read(4), (V{200 + 0x5000, kFifth}));
  EXPECT_EQ(read(5), (V{kFifth, kFifth}));
  EXPECT_EQ(read(6), (V{kFifth, INT_MAX}));
  EXPECT_EQ(find(-1), (V{1, -1, 0}));
  EXPECT_EQ(find(kFifth), (V{6, kFifth, INT_MAX}));
}

TEST_F(PositionMaps, HeadAloneHasNoEntries) {
  ASSERT_EQ(open(head(2, 1)), 0);
  EXPECT_EQ(a_, 2);
  EXPECT_EQ(b_, 1);
  EXPECT_EQ(read(1), std::vector<int32_t>{});
  expect_error(ZQECMAPVER, zq::WHO_ZQCMRD);
  for (const int32_t position : {0, INT_MAX}) {
    EXPECT_EQ(find(position), std::vector<int32_t>{});
    expect_error(ZQECMAPVER, zq::WHO_ZQCMGI);
  }
}

// Fields that end inside their head, a delta or an entry's values, that hold
// a marker byte where a delta belongs, or whose starts leave what 32 bits
// hold below the sentinel 2147483647: every walk that meets them stops with
// 68 instead of reading on.
TEST_F(PositionMaps, DamagedFieldsAreRefused) {
  for (size_t length = 0; length < 5; ++length) {
    Bytes cut = head(1, 1);
    cut.resize(length);
    EXPECT_EQ(open(cut), ZQECMAPVER) << length;
    expect_error(ZQECMAPVER, zq::WHO_ZQCMOP);
  }

  const Bytes one = entry(head(1, 0), 1, {7});
  auto with = [](Bytes field, std::initializer_list<unsigned char> more) {
    field.insert(field.end(), more);
    return field;
  };
  const Bytes large = entry(head(0, 0), INT_MAX, {});  // start 2147483646, the largest

  const struct {
    const char* what;
    Bytes field;
    int32_t last_whole;  // entries zqcmrd still reads; the next one gives 68
  } cases[] = {
      {"a two-byte delta cut", with(head(0, 0), {0x80}), 0},
      {"a three-byte delta cut", with(head(0, 0), {0xC0, 0x00}), 0},
      {"a five-byte delta cut", with(head(0, 0), {0xFF, 0x00, 0x00, 0x00}), 0},
      {"values cut", with(head(1, 0), {0x01, 0x00, 0x00, 0x00}), 0},
      {"A + B values cut", with(head(1, 1), {0x01, 0, 0, 0, 1, 0, 0, 0}), 0},
      {"a later entry's values cut", with(one, {0x05, 0x00}), 1},
      {"a later entry's delta cut", with(one, {0xC0, 0x01}), 0},
      {"a marker byte as delta", with(head(0, 0), {0xF8}), 0},
      {"a marker byte after an entry", with(one, {0xFE}), 0},
      {"the sentinel as a start", entry(large, 1, {}), 0},
      {"starts past 32 bits", entry(large, INT_MAX, {}), 0},
      {"a start below 32 bits", entry(head(0, 0), INT_MIN, {}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(open(c.field), 0);
    for (int32_t n = 1; n <= c.last_whole; ++n) EXPECT_NE(read(n), std::vector<int32_t>{}) << n;
    EXPECT_EQ(read(c.last_whole + 1), std::vector<int32_t>{});
    expect_error(ZQECMAPVER, zq::WHO_ZQCMRD);
    EXPECT_EQ(find(INT_MAX), std::vector<int32_t>{});
    expect_error(ZQECMAPVER, zq::WHO_ZQCMGI);
  }

  // The largest start itself is whole, and so is the smallest.
  ASSERT_EQ(open(large), 0);
  EXPECT_EQ(read(1), (std::vector<int32_t>{INT_MAX - 1, INT_MAX}));
  ASSERT_EQ(open(entry(entry(head(0, 0), INT_MIN + 1, {}), INT_MAX, {})), 0);
  EXPECT_EQ(read(1), (std::vector<int32_t>{INT_MIN, -1}));
  EXPECT_EQ(find(INT_MIN), (std::vector<int32_t>{1, INT_MIN, -1}));
  EXPECT_EQ(find(-1), (std::vector<int32_t>{2, -1, INT_MAX}));
  // Before a cut entry, a position it does not reach is still found.
  ASSERT_EQ(open(with(one, {0x05, 0x00})), 0);
  EXPECT_EQ(find(4), (std::vector<int32_t>{1, 0, 5, 7}));
}

TEST_F(PositionMaps, OpenRefusalsAndReuse) {
  Bytes other = three_entries();
  other[0] = 2;
  EXPECT_EQ(open(other), ZQECMAPVER);
  expect_error(ZQECMAPVER, zq::WHO_ZQCMOP);

  ZQCREC none{};
  int32_t a = 0;
  int32_t b = 0;
  EXPECT_EQ(zqcmop(s_, kAnyHandle, &none, nullptr, &a, &b), nullptr);
  expect_error(ZQECMAPVER, zq::WHO_ZQCMOP);

  // A refused argument frees the map given for reuse (the leak check sees it).
  ZQCREC& record = record_of(three_entries());
  struct {
    uint16_t handle;
    const ZQCREC* record;
    int32_t* a;
    int32_t* b;
  } const bad[] = {{0, &record, &a, &b}, {kAnyHandle, nullptr, &a, &b}, {kAnyHandle, &record, nullptr, &b},
                   {kAnyHandle, &record, &a, nullptr}};
  for (const auto& c : bad) {
    ZQCMAP* reuse = zqcmop(s_, kAnyHandle, &record, nullptr, &a, &b);
    ASSERT_NE(reuse, nullptr);
    EXPECT_EQ(zqcmop(s_, c.handle, c.record, reuse, c.a, c.b), nullptr);
    expect_error(ZQEARG, zq::WHO_ZQCMOP);
  }

  {
    auto guard = FailCall<&zq::platform::MemoryCalls::malloc>::nth(zq::platform::memory_calls, 1, ENOMEM);
    EXPECT_EQ(zqcmop(s_, kAnyHandle, &record, nullptr, &a, &b), nullptr);
    expect_error(ZQENOMEM, zq::WHO_ZQCMOP);
  }

  // Reopening in the same map reads the new record's field.
  ASSERT_EQ(open(three_entries()), 0);
  ZQCMAP* first = map_;
  ASSERT_EQ(open(head(4, 0)), 0);
  EXPECT_EQ(map_, first);
  EXPECT_EQ(a_, 4);
  EXPECT_EQ(b_, 0);

  int32_t result[8];
  int32_t count = 0;
  EXPECT_EQ(zqcmrd(s_, 0, map_, 1, result), -1);
  expect_error(ZQEARG, zq::WHO_ZQCMRD);
  EXPECT_EQ(zqcmrd(s_, kAnyHandle, nullptr, 1, result), -1);
  EXPECT_EQ(zqcmrd(s_, kAnyHandle, map_, 1, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQCMRD);
  EXPECT_EQ(zqcmgi(s_, 0, map_, 1, &count, result), -1);
  EXPECT_EQ(zqcmgi(s_, kAnyHandle, map_, 1, nullptr, result), -1);
  EXPECT_EQ(zqcmgi(s_, kAnyHandle, nullptr, 1, &count, result), -1);
  expect_error(ZQEARG, zq::WHO_ZQCMGI);
  EXPECT_EQ(zqcmcl(s_, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQCMCL);
  EXPECT_EQ(zqcmcl(nullptr, map_), -200);
}

// Compound collections of 3 and 2 members beside a collection of its own.
class CompositeIds : public FreshSessionTest {
 protected:
  // A collection name.CFG with a catalog of its own, or one listing members.
  void make(const std::string& name, const std::string& members = "") {
    const std::string here = current_directory() + "/";
    if (!members.empty()) {
      write_file(name + ".CFG", members);
      return;
    }
    write_file(name + ".CFG", "CAT = " + name + ".cat\nCIX = " + name + ".cix\nDCT = c.dct\nREF = c.ref\n");
    write_file("c.dct", std::string(8, '\0'));  // an empty dictionary and postings file
    write_file("c.ref", std::string(1, '\0'));
    ASSERT_EQ(zqcvcrt(s_, (here + name + ".cat").c_str(), (here + name + ".cix").c_str(), nullptr, 0), 0);
  }

  uint16_t open(const char* name) {
    char mode[8] = "r";
    const uint16_t handle = zqbxop(s_, name, mode, "r");
    EXPECT_NE(handle, 0) << name << " error " << zqegerr(s_);
    return handle;
  }
};

TEST_F(CompositeIds, SplitByTheMemberCount) {
  for (const char* name : {"m1", "m2", "m3"}) make(name);
  make("three", "COL1 = m1.CFG\nCOL2 = m2.CFG\nCOL3 = m3.CFG\n");
  make("two", "COL1 = m1.CFG\nCOL2 = m2.CFG\n");
  const struct {
    const char* name;
    int32_t id, record, member;
  } cases[] = {
      {"three", 0x29, 5, 1},   {"three", 0x2F, 5, 7},  {"three", 7, 0, 7},
      {"two", 0x29, 10, 1},    {"two", 0x2B, 10, 3},
      {"m1", 0x29, 0x29, 0},   {"m1", -5, -5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t handle = open(c.name);
    int32_t record = -1;
    int32_t member = -1;
    EXPECT_EQ(zqcmcid(s_, handle, c.id, &record, &member), 0) << zqegerr(s_);
    EXPECT_EQ(record, c.record) << c.id;
    EXPECT_EQ(member, c.member) << c.id;
    EXPECT_EQ(zqbhcl(s_, handle), 0);
  }
}

TEST_F(CompositeIds, Refusals) {
  make("m1");
  const uint16_t handle = open("m1");
  int32_t record = 0;
  int32_t member = 0;
  EXPECT_EQ(zqcmcid(s_, 0, 5, &record, &member), -1);
  expect_error(ZQEARG, zq::WHO_ZQCMCID);
  EXPECT_EQ(zqcmcid(s_, handle, 0, &record, &member), -1);
  expect_error(ZQEARG, zq::WHO_ZQCMCID);
  EXPECT_EQ(zqcmcid(s_, handle, 5, nullptr, &member), -1);
  EXPECT_EQ(zqcmcid(s_, handle, 5, &record, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQCMCID);
  EXPECT_EQ(zqcmcid(nullptr, handle, 5, &record, &member), -200);
  EXPECT_EQ(zqbhcl(s_, handle), 0);
  // A handle closed since: the member count cannot be read.
  EXPECT_EQ(zqcmcid(s_, handle, 5, &record, &member), -1);
  EXPECT_EQ(zqegwho(s_), zq::WHO_ZQBHGI);
}

}  // namespace
