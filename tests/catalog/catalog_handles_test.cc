// catalog_handles_test.cc: catalog handles on collections of this machine:
// filtered stepping, seeking, stepping across the members of a compound
// collection, closing under a collection handle, deleting and re-targeting
// (catalog_handles.cc).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/catalog/index_driver.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::current_directory;
using zq::test::FreshSessionTest;
using zq::test::write_file;

// The fields of every record: a document entry and one user field.
const std::vector<std::pair<uint16_t, std::string>> kDocument = {
    {26, std::string("\0\0\0\1", 4)}, {3, "doc1.txt"}, {5, "\x12\x34\x56\x78"}, {6, "s"},
    {7, "\x20"},                       {8, std::string(2, '\0')}, {40, "hello"}};

// Collections in the case's directory, made by hand: a configuration, a
// catalog whose records have the given statuses, an empty dictionary and a
// 1-byte postings file.
class CatalogHandles : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    here_ = current_directory();
    write_file("c.dct", std::string(8, '\0'));
    write_file("c.ref", std::string(1, '\0'));
  }

  void make(const std::string& name, const std::vector<int16_t>& statuses, const std::string& extra = "",
            ZQBPARM* parameters = nullptr) {
    write_file(name + ".CFG", "CAT = " + name + ".cat\nCIX = " + name + ".cix\nDCT = c.dct\nREF = c.ref\n" + extra);
    const std::string data = here_ + "/" + name + ".cat";
    const std::string index = here_ + "/" + name + ".cix";
    ASSERT_EQ(zqcvcrt(s_, data.c_str(), index.c_str(), parameters, 0), 0) << zqegerr(s_);
    std::vector<char> memory(static_cast<std::size_t>(zqcvsize()));
    auto* volume = reinterpret_cast<ZQCVOL*>(memory.data());
    ZQCDESC descriptor{};
    ASSERT_EQ(zqcvopen(s_, data.c_str(), index.c_str(), volume, &descriptor, ZQRFREAD | ZQRFWRITE), 0)
        << zqegerr(s_);
    for (const int16_t status : statuses) {
      ZQCPOS position{0, 0};
      ZQSTREAM* stream = zqcvsw[0].wr(volume, &descriptor, nullptr, &position, "doc1.txts", 1, 0);
      ASSERT_NE(stream, nullptr) << zqegerr(s_);
      for (const auto& [id, value] : kDocument) {
        ASSERT_EQ(zqcvsw[0].pnxt(stream, id, 0), 0) << zqegerr(s_);
        ASSERT_EQ(zqcwfstr(stream, value.data(), static_cast<int32_t>(value.size())), 0) << zqegerr(s_);
      }
      ASSERT_EQ(zqfclose(stream), 0) << zqegerr(s_);
      zqfbfr(stream);
      position.status = status;
      ASSERT_EQ(zqcvsw[0].sput(volume, &descriptor, &position), 0) << zqegerr(s_);
    }
    ASSERT_EQ(zqcvclse(volume, &descriptor), 0);
  }

  uint16_t open(const char* name, const char* mode = "r") {
    char letters[8] = {};
    std::strcpy(letters, mode);
    return zqbxop(s_, name, letters, "r");
  }

  // A compound collection "coll" of two members of one record each, opened.
  uint16_t open_two_members() {
    make("m1", {0});
    make("m2", {0});
    write_file("coll.CFG", "COL1 = m1.CFG\nCOL2 = m2.CFG\n");
    const uint16_t h = open("coll");
    EXPECT_NE(h, 0) << zqegerr(s_);
    return h;
  }

  // The records a handle steps to with how, then 0 and the error.
  std::vector<int32_t> walk(ZQCH* c, int32_t first_how, int32_t how) {
    std::vector<int32_t> got;
    ZQCPOS p{};
    for (int32_t h = first_how; zqcrgi(s_, c, &p, h) == 0; h = how) got.push_back(p.record);
    got.push_back(0);
    got.push_back(zqegerr(s_));
    return got;
  }

  // Whether the catalog volume of a collection handle is open.
  bool volume_open(uint16_t handle) {
    void* object = nullptr;
    EXPECT_EQ(zqpphtop(s_, handle, &object), 0);
    if (object == nullptr) return false;
    const bool open = (static_cast<ZQBH*>(object)->open_mode & 0x04) != 0;
    EXPECT_EQ(zqppptoh(s_, object, nullptr), 0);
    return open;
  }

  std::string here_;
};

// Statuses {0, 0x02, 3, 3, 0}: record 3 and 4 do not exist.
TEST_F(CatalogHandles, FilteredStepping) {
  make("coll", {0, 0x02, 3, 3, 0});
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0) << zqegerr(s_);
  struct Case {
    int32_t required, excluded, first, how;
    std::vector<int32_t> records;
  };
  const Case cases[] = {
      {0, 0, ZQCSFIRST, ZQCSNEXT, {1, 2, 5, 0, ZQEEOF}},
      {0x02, 0, ZQCSFIRST, ZQCSNEXT, {2, 0, ZQEEOF}},
      {0, 0x02, ZQCSFIRST, ZQCSNEXT, {1, 5, 0, ZQEEOF}},
      {0, 0, ZQCSLAST, ZQCSPREV, {5, 2, 1, 0, ZQEEOF}},
      {0, 0, 0, 0, {1, 2, 5, 0, ZQEEOF}},
  };
  for (const Case& c : cases) {
    ZQCH* ch = zqchop(s_, h, c.required, c.excluded, ZQCHFREAD);
    ASSERT_NE(ch, nullptr) << zqegerr(s_);
    EXPECT_EQ(walk(ch, c.first, c.how), c.records) << c.required << " " << c.excluded << " " << c.first;
    EXPECT_EQ(zqchgi(s_, ch), 0);
    EXPECT_EQ(zqchcl(s_, ch), 0);
  }

  ZQCH* ch = zqchop(s_, h, 0x02, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr);
  ZQCPOS p{1, 0};
  EXPECT_EQ(zqcrgi(s_, ch, &p, 1), -1);
  EXPECT_EQ(zqegerr(s_), ZQEFILTER);
  p.record = 2;
  EXPECT_EQ(zqcrgi(s_, ch, &p, 1), 0);
  EXPECT_EQ(p.status, 0x02);
  EXPECT_EQ(zqcrgi(s_, ch, &p, 0x800), -1);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_EQ(zqcrgi(s_, ch, &p, 0x280), -1);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_EQ(zqchcl(s_, ch), 0);

  // Seeking: the next step delivers the record sought, or the next passing one.
  ch = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(zqchsk(s_, ch, 5), 0);
  EXPECT_EQ(zqcrgi(s_, ch, &p, ZQCSNEXT), 0);
  EXPECT_EQ(p.record, 5);
  EXPECT_EQ(zqchsk(s_, ch, 3), 0);
  EXPECT_EQ(zqegerr(s_), ZQEFILTER);
  EXPECT_EQ(zqcrgi(s_, ch, &p, ZQCSNEXT), 0);
  EXPECT_EQ(p.record, 5);
  EXPECT_EQ(zqchcl(s_, ch), 0);

  EXPECT_EQ(zqchop(s_, h, 0x02, 0x03, ZQCHFREAD), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_EQ(zqchop(s_, h, 0, 0, ZQCHFREAD | ZQCHFDOUBLE), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

TEST_F(CatalogHandles, EmptyCatalog) {
  make("coll", {});
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0) << zqegerr(s_);
  ZQCH* ch = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr);
  ZQCPOS p{};
  EXPECT_EQ(zqcrgi(s_, ch, &p, ZQCSFIRST), -1);
  EXPECT_EQ(zqegerr(s_), ZQEEOF);
  EXPECT_EQ(ch->position, 1);
  EXPECT_EQ(zqchcl(s_, ch), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

// A catalog handle holds its collection handle until it is closed.
TEST_F(CatalogHandles, Closing) {
  make("coll", {0, 0});
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0);
  ZQCH* ch = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(zqbhcl(s_, h), -1);
  EXPECT_EQ(zqegerr(s_), ZQESTATE);
  ZQCPOS p{};
  EXPECT_EQ(zqcrgi(s_, ch, &p, ZQCSFIRST), 0);
  EXPECT_EQ(p.record, 1);
  EXPECT_EQ(zqchcl(s_, ch), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
  int32_t value = 0;
  EXPECT_EQ(zqbhgi(s_, h, ZQBHIDX, &value), -1);
  EXPECT_EQ(zqegerr(s_), ZQEHANDLE);
  EXPECT_EQ(zqchgi(s_, nullptr), 0);
  EXPECT_EQ(zqegerr(s_), ZQEHANDLE);
}

TEST_F(CatalogHandles, DeleteNeedsWriting) {
  make("coll", {0, 0});
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0);
  EXPECT_EQ(zqchop(s_, h, 0, 0, 0), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQEACCES);
  ZQCH* ch = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(zqcdel(s_, ch, 1), -1);
  EXPECT_EQ(zqegerr(s_), ZQEACCES);
  EXPECT_EQ(zqchcl(s_, ch), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

// Re-targeting keeps the handle when its buffer is large enough and moves
// it when the new collection needs more field-table room.
TEST_F(CatalogHandles, Retargeting) {
  make("coll", {0});
  ZQBPARM wide{-1, -1, -1, -1, -1, -1, -1, -1, 1000, -1, -1};
  make("wide", {0, 0}, "", &wide);
  const uint16_t a = open("coll");
  const uint16_t b = open("wide");
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  ZQCH* ch = zqchop(s_, a, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr);
  ZQCH* same = zqchro(s_, a, ch, 0, 0, ZQCHFREAD);
  EXPECT_EQ(same, ch);
  ZQCPOS p{};
  EXPECT_EQ(zqcrgi(s_, same, &p, ZQCSFIRST), 0);
  ZQCH* moved = zqchro(s_, b, same, 0, 0, ZQCHFREAD);
  ASSERT_NE(moved, nullptr) << zqegerr(s_);
  EXPECT_EQ(walk(moved, ZQCSFIRST, ZQCSNEXT), (std::vector<int32_t>{1, 2, 0, ZQEEOF}));
  EXPECT_EQ(zqbhcl(s_, a), 0);  // the catalog handle left it
  EXPECT_EQ(zqchro(s_, b, moved, 1, 1, ZQCHFREAD), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_EQ(zqbhcl(s_, b), 0);  // the refused handle was released
}

// Members m1 {0, 3}, m2 {0}, m3 {}: stepping crosses from one to the next.
TEST_F(CatalogHandles, CompoundStepping) {
  make("m1", {0, 3});
  make("m2", {0});
  make("m3", {});
  write_file("coll.CFG", "COL1 = m1.CFG\nCOL2 = m2.CFG\nCOL3 = m3.CFG\n");
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0) << zqegerr(s_);
  ZQCH* ch = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr) << zqegerr(s_);
  const int32_t b = 3;  // the member number's width: its mask exceeds the count
  EXPECT_EQ(walk(ch, ZQCSFIRST, ZQCSNEXT), (std::vector<int32_t>{(1 << b) | 1, (1 << b) | 2, 0, ZQEEOF}));
  EXPECT_EQ(walk(ch, ZQCSLAST, ZQCSPREV), (std::vector<int32_t>{(1 << b) | 2, (1 << b) | 1, 0, ZQEEOF}));
  // Re-targeting to the same collection keeps its member volume open.
  EXPECT_EQ(zqchro(s_, h, ch, 0, 0, ZQCHFREAD), ch);
  EXPECT_EQ(volume_open(h), true);
  EXPECT_EQ(zqchcl(s_, ch), 0);
  EXPECT_EQ(volume_open(h), false);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

// The areas of the own buffer, and a caller block in place of them.
TEST_F(CatalogHandles, Areas) {
  make("coll", {0});
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0);
  void* areas[2] = {};
  void* values[2] = {};
  int32_t capacity = -1;
  ZQCH* ch = zqchop(s_, h, 0, 0, ZQCHFREAD | ZQCHFSECOND | ZQCHFINPLACE);
  ASSERT_NE(ch, nullptr) << zqegerr(s_);
  ASSERT_EQ(zqchin(s_, ch, areas, values, &capacity), 0);
  EXPECT_EQ(areas[1], ch->buffer);
  ASSERT_NE(areas[0], nullptr);
  EXPECT_GT(static_cast<char*>(areas[0]), ch->buffer);
  EXPECT_EQ(static_cast<char*>(values[1]) - static_cast<char*>(values[0]), capacity);
  EXPECT_LE(static_cast<char*>(values[1]) + capacity, ch->buffer + ch->buffer_size);
  EXPECT_EQ(zqchin(s_, ch, areas, nullptr, &capacity), -1);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_EQ(zqchsi(s_, ch, nullptr), -1);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_EQ(zqchcl(s_, ch), 0);

  ch = zqchop(s_, h, 0, 0, ZQCHFREAD | ZQCHFCALLER);
  ASSERT_NE(ch, nullptr);
  const int32_t size = zqchgi(s_, ch);
  EXPECT_GT(size, 0);
  EXPECT_EQ(ch->buffer_size, sizeof(ZQCDOC));
  std::vector<char> block(static_cast<std::size_t>(size));
  ASSERT_EQ(zqchsi(s_, ch, block.data()), 0);
  ASSERT_EQ(zqchin(s_, ch, areas, values, &capacity), 0);
  EXPECT_EQ(areas[0], block.data());
  EXPECT_EQ(static_cast<char*>(values[0]) + capacity, block.data() + size);
  ASSERT_EQ(zqchsi(s_, ch, nullptr), 0);
  ASSERT_EQ(zqchin(s_, ch, areas, values, &capacity), 0);
  EXPECT_EQ(areas[0], nullptr);
  EXPECT_EQ(zqchcl(s_, ch), 0);

  ch = zqchop(s_, h, 0, 0, ZQCHFREAD | ZQCHFENTRIES);
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(zqchin(s_, ch, areas, values, &capacity), 0);
  EXPECT_EQ(capacity, 0);
  EXPECT_EQ(areas[0], nullptr);
  EXPECT_EQ(zqchcl(s_, ch), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

// A catalog handle belongs to the session that opened it: another session
// that holds a collection of the same number cannot close, step or
// re-target it, and the handle stays whole for its own session.
TEST_F(CatalogHandles, AnotherSessionsCatalogHandle) {
  make("coll", {0, 0});
  make("other", {0});
  ZQSESS* other = nullptr;
  const int32_t started = zqapiini(0, 0, nullptr, 0, &other);
  ASSERT_TRUE(started == 0 || started == ZQEDIR) << started;
  char letters[] = "r";
  const uint16_t theirs = zqbxop(other, "other", letters, "r");
  ASSERT_NE(theirs, 0) << zqegerr(other);
  ZQCH* foreign = zqchop(other, theirs, 0, 0, ZQCHFREAD);
  ASSERT_NE(foreign, nullptr) << zqegerr(other);
  const uint16_t h = open("coll");
  ASSERT_EQ(h, theirs) << "each session numbers its own collections";
  EXPECT_EQ(zqchcl(s_, foreign), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQCHCL);
  ZQCPOS p{};
  EXPECT_EQ(zqcrgi(s_, foreign, &p, ZQCSFIRST), -1);
  EXPECT_EQ(zqegerr(s_), ZQEHANDLE);
  EXPECT_EQ(zqchro(s_, h, foreign, 0, 0, ZQCHFREAD), nullptr);
  expect_error(ZQEHANDLE, zq::WHO_ZQCHRO);
  EXPECT_EQ(zqcrgi(other, foreign, &p, ZQCSFIRST), 0) << zqegerr(other);
  EXPECT_EQ(p.record, 1);
  EXPECT_EQ(zqchcl(other, foreign), 0) << zqegerr(other);
  EXPECT_EQ(zqbhcl(other, theirs), 0) << zqegerr(other);
  EXPECT_EQ(zqapitrm(other), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
}

// A record that another descriptor holds locked: a locking step that meets
// it reads it again without a lock; a passing one is 51, a failing one is
// stepped over.
TEST_F(CatalogHandles, LockedRecordWhileStepping) {
  make("coll", {0, 0x02, 0});
  {
    std::vector<char> memory(static_cast<std::size_t>(zqcvsize()));
    auto* volume = reinterpret_cast<ZQCVOL*>(memory.data());
    ZQCDESC descriptor{};
    const std::string data = here_ + "/coll.cat";
    const std::string index = here_ + "/coll.cix";
    ASSERT_EQ(zqcvopen(s_, data.c_str(), index.c_str(), volume, &descriptor, ZQRFREAD | ZQRFWRITE), 0);
    const int32_t on = 1;
    ASSERT_EQ(zqcvset(volume, &descriptor, 256, &on), 0) << zqegerr(s_);
    ASSERT_EQ(zqcvclse(volume, &descriptor), 0);
  }
  std::vector<char> memory(static_cast<std::size_t>(zqcvsize()));
  auto* other = reinterpret_cast<ZQCVOL*>(memory.data());
  ZQCDESC other_descriptor{};
  const std::string data = here_ + "/coll.cat";
  const std::string index = here_ + "/coll.cix";
  ASSERT_EQ(zqcvopen(s_, data.c_str(), index.c_str(), other, &other_descriptor, ZQRFREAD | ZQRFWRITE | ZQRFSHARED), 0);
  ZQCPOS locked{2, 0};
  ASSERT_EQ(zqcvsw[0].sget(other, &other_descriptor, &locked, ZQRFLOCKNW), 0) << zqegerr(s_);

  const uint16_t h = open("coll");
  ASSERT_NE(h, 0) << zqegerr(s_);
  constexpr int32_t kShared = ZQRFLOCKNW | ZQRFSHLOCK;
  ZQCH* all = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(all, nullptr) << zqegerr(s_);
  ZQCPOS p{};
  ASSERT_EQ(zqcrgi(s_, all, &p, ZQCSFIRST | kShared), 0) << zqegerr(s_);
  EXPECT_EQ(p.record, 1);
  EXPECT_EQ(zqcrgi(s_, all, &p, ZQCSNEXT | kShared), -1);
  expect_error(ZQELOCKED, zq::WHO_ZQCRSTEP);
  ZQCH* plain = zqchop(s_, h, 0, 0x02, ZQCHFREAD);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(walk(plain, ZQCSFIRST | kShared, ZQCSNEXT | kShared), (std::vector<int32_t>{1, 3, 0, ZQEEOF}));
  EXPECT_EQ(zqchcl(s_, plain), 0);
  EXPECT_EQ(zqchcl(s_, all), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
  ASSERT_EQ(zqcvclse(other, &other_descriptor), 0);
}

// The open flags a collection refuses: a second value area on a compound
// collection (79), entries only on an old catalog that holds entries (74).
TEST_F(CatalogHandles, RefusedOpenFlags) {
  const uint16_t compound = open_two_members();
  ASSERT_NE(compound, 0);
  EXPECT_EQ(zqchop(s_, compound, 0, 0, ZQCHFREAD | ZQCHFSECOND), nullptr);
  expect_error(ZQECMPND, zq::WHO_ZQCHOP);
  ZQCH* ch = zqchop(s_, compound, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(zqchro(s_, compound, ch, 0, 0, ZQCHFREAD | ZQCHFSECOND), nullptr);
  expect_error(ZQECMPND, zq::WHO_ZQCHRO);
  EXPECT_EQ(zqbhcl(s_, compound), 0) << "the refused handle was released";

  make("old", {0});
  std::string header = zq::test::read_file("old.cat");
  ASSERT_GE(header.size(), 4u);
  ASSERT_NE(header[3] & 0x20, 0) << "the catalog holds document entries";
  header[2] = 4;
  write_file("old.cat", header);
  const uint16_t old = open("old");
  ASSERT_NE(old, 0) << zqegerr(s_);
  EXPECT_EQ(zqchop(s_, old, 0, 0, ZQCHFREAD | ZQCHFENTRIES), nullptr);
  expect_error(ZQEOLDFMT, zq::WHO_ZQCHOP);
  ch = zqchop(s_, old, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr) << zqegerr(s_);
  EXPECT_EQ(zqchro(s_, old, ch, 0, 0, ZQCHFREAD | ZQCHFENTRIES), nullptr) << "the handle would be kept";
  expect_error(ZQEOLDFMT, zq::WHO_ZQCHRO);
  EXPECT_EQ(zqbhcl(s_, old), 0) << "the refused handle was released";
}

// Seeking and flushing name a member in the low bits of the record
// number; a compound collection is never open for writing, so deleting is
// refused.
TEST_F(CatalogHandles, MemberNumbersOfSeekAndFlush) {
  make("m1", {0, 0});
  make("m2", {0, 0x02});
  write_file("coll.CFG", "COL1 = m1.CFG\nCOL2 = m2.CFG\n");
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0) << zqegerr(s_);
  ZQCH* ch = zqchop(s_, h, 0, 0x02, ZQCHFREAD);
  ASSERT_NE(ch, nullptr) << zqegerr(s_);
  const int32_t b = 2;  // two members: a width of two bits
  const auto id = [&](int32_t member, int32_t record) { return (record << b) | member; };
  ZQCPOS p{};
  ASSERT_EQ(zqchsk(s_, ch, id(2, 1)), 0) << zqegerr(s_);
  ASSERT_EQ(zqcrgi(s_, ch, &p, ZQCSNEXT), 0);
  EXPECT_EQ(p.record, id(2, 1));
  EXPECT_EQ(zqchsk(s_, ch, id(2, 2)), 0) << "a record that does not pass is still sought";
  EXPECT_EQ(zqegerr(s_), ZQEFILTER);
  EXPECT_EQ(zqcrgi(s_, ch, &p, ZQCSNEXT), -1);
  EXPECT_EQ(zqegerr(s_), ZQEEOF);
  ASSERT_EQ(zqchsk(s_, ch, id(1, 2)), 0);
  ASSERT_EQ(zqcrgi(s_, ch, &p, ZQCSNEXT), 0);
  EXPECT_EQ(p.record, id(1, 2));
  EXPECT_EQ(zqchun(s_, ch), 0) << zqegerr(s_);
  ASSERT_EQ(zqcrgi(s_, ch, &p, ZQCSNEXT), 0);
  EXPECT_EQ(p.record, id(2, 1));
  // A member number of 0 or past the count reaches nothing: the position
  // stays on the record found last.
  for (const int32_t wrong : {id(3, 1), id(0, 1)}) {
    EXPECT_EQ(zqchsk(s_, ch, wrong), -1);
    EXPECT_EQ(zqegerr(s_), ZQEEOF);
    for (const int32_t how : {1, ZQCSNEXT | 1}) {
      p.record = wrong;
      EXPECT_EQ(zqcrgi(s_, ch, &p, how), -1);
      EXPECT_EQ(zqegerr(s_), ZQEEOF);
      EXPECT_EQ(ch->position, id(2, 1)) << wrong << " " << how;
    }
  }
  EXPECT_EQ(zqcdel(s_, ch, id(1, 1)), -1);
  EXPECT_EQ(zqegerr(s_), ZQEACCES);
  EXPECT_EQ(zqchcl(s_, ch), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

// A read record stream of the record layer, opened on the volume that the
// catalog handle's collection has open.
ZQSTREAM* open_record(ZQCH* ch, int32_t record) {
  ZQBH* block = nullptr;
  ZQCVOL* volume = nullptr;
  EXPECT_EQ(zqchpin(0, ch, nullptr, &block, &volume), 0);
  if (block == nullptr) return nullptr;
  auto* descriptor = reinterpret_cast<ZQCDESC*>(reinterpret_cast<char*>(block) + block->descriptor_offset);
  ZQCPOS position{record, 0};
  ZQSTREAM* stream = zqcvsw[0].rd(volume, descriptor, nullptr, &position, nullptr, 0, 3, 0);
  EXPECT_EQ(zqchunpn(0, ch, block), 0);
  return stream;
}

// A switch to the next member that fails (the volume being left still has
// a record stream open, so it cannot close) keeps that volume open and the
// position on the last record reached: once the stream is closed, the next
// step crosses and delivers the next member's first record. The volume is
// never opened over the one left open (the session's stop sees no
// descriptor left).
TEST_F(CatalogHandles, FailedMemberSwitch) {
  const uint16_t h = open_two_members();
  ASSERT_NE(h, 0);
  ZQCH* ch = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr) << zqegerr(s_);
  const auto id = [](int32_t member, int32_t record) { return (record << 2) | member; };
  ZQCPOS p{};
  ASSERT_EQ(zqcrgi(s_, ch, &p, ZQCSFIRST), 0) << zqegerr(s_);
  EXPECT_EQ(p.record, id(1, 1));
  ZQSTREAM* reader = open_record(ch, 1);
  ASSERT_NE(reader, nullptr) << zqegerr(s_);
  EXPECT_EQ(zqcrgi(s_, ch, &p, ZQCSNEXT), -1);
  EXPECT_EQ(zqegerr(s_), ZQESTRMOPN);
  EXPECT_EQ(ch->position, id(1, 1));
  EXPECT_TRUE(volume_open(h));
  EXPECT_EQ(zqfclose(reader), 0);
  zqfbfr(reader);
  ASSERT_EQ(zqcrgi(s_, ch, &p, ZQCSNEXT), 0) << zqegerr(s_);
  EXPECT_EQ(p.record, id(2, 1));
  EXPECT_EQ(zqchcl(s_, ch), 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
}

// Re-targeting from a collection whose volume then cannot close (a record
// stream is open on it) gives the handle up: its counts go
// back from the new collection once, so the new collection's other catalog
// handle still holds it, and the old volume closes with its collection.
TEST_F(CatalogHandles, RetargetingWhenTheOldVolumeCannotClose) {
  make("a", {0});
  make("b", {0});
  const uint16_t a = open("a", "rd");
  const uint16_t b = open("b");
  ASSERT_NE(a, 0) << zqegerr(s_);
  ASSERT_NE(b, 0) << zqegerr(s_);
  ZQCH* other = zqchop(s_, b, 0, 0, ZQCHFREAD);
  ASSERT_NE(other, nullptr) << zqegerr(s_);
  ZQCH* ch = zqchop(s_, a, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr) << zqegerr(s_);
  // A stream that is not the handle's: the re-target does not close it.
  ZQSTREAM* reader = open_record(ch, 1);
  ASSERT_NE(reader, nullptr) << zqegerr(s_);
  EXPECT_EQ(zqchro(s_, b, ch, 0, 0, ZQCHFREAD), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQESTRMOPN);
  EXPECT_EQ(zqbhcl(s_, b), -1) << "the other catalog handle still holds it";
  EXPECT_EQ(zqegerr(s_), ZQESTATE);
  EXPECT_EQ(zqchcl(s_, other), 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, b), 0) << zqegerr(s_);
  EXPECT_EQ(zqfclose(reader), 0) << zqegerr(s_);
  zqfbfr(reader);
  EXPECT_EQ(zqbhcl(s_, a), 0) << zqegerr(s_);
}

// The number of a compound collection's member block names no collection
// of the host's: a catalog handle is neither opened nor re-targeted on it
// (67), and the re-targeted handle is given up.
TEST_F(CatalogHandles, MemberBlockIsNoCollection) {
  const uint16_t h = open_two_members();
  ASSERT_NE(h, 0);
  const auto member = static_cast<uint16_t>(h + 1);
  void* object = nullptr;
  ASSERT_EQ(zqpphtop(s_, member, &object), 0);
  ASSERT_EQ(static_cast<ZQBH*>(object)->member_number, 1) << "the first member's block follows its top";
  ASSERT_EQ(zqppptoh(s_, object, nullptr), 0);
  EXPECT_EQ(zqchop(s_, member, 0, 0, ZQCHFREAD), nullptr);
  expect_error(ZQEHANDLE, zq::WHO_ZQCHOP);
  ZQCH* ch = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr) << zqegerr(s_);
  EXPECT_EQ(zqchro(s_, member, ch, 0, 0, ZQCHFREAD), nullptr);
  expect_error(ZQEHANDLE, zq::WHO_ZQCHRO);
  EXPECT_EQ(zqbhcl(s_, h), 0) << "the refused handle was released";
}

// A compound collection's handles are sized for its largest member, so
// that stepping into a member with a larger field table still lays out.
TEST_F(CatalogHandles, CompoundBufferFitsTheLargestMember) {
  make("m1", {0});
  ZQBPARM wide{-1, -1, -1, -1, -1, -1, -1, -1, 1000, -1, -1};
  make("m2", {0}, "", &wide);
  write_file("coll.CFG", "COL1 = m1.CFG\nCOL2 = m2.CFG\n");
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0) << zqegerr(s_);
  ZQCH* ch = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr) << zqegerr(s_);
  EXPECT_GE(ch->buffer_size, sizeof(ZQCDOC) + 1000 * sizeof(ZQCFLD));
  EXPECT_EQ(walk(ch, ZQCSFIRST, ZQCSNEXT), (std::vector<int32_t>{(1 << 2) | 1, (1 << 2) | 2, 0, ZQEEOF}));
  EXPECT_EQ(zqchcl(s_, ch), 0);
  // A caller's block stays installed across the members, laid out for each.
  ch = zqchop(s_, h, 0, 0, ZQCHFREAD | ZQCHFCALLER);
  ASSERT_NE(ch, nullptr);
  const int32_t size = zqchgi(s_, ch);
  EXPECT_GE(static_cast<uint32_t>(size), 1000 * sizeof(ZQCFLD));
  std::vector<char> block(static_cast<std::size_t>(size));
  ASSERT_EQ(zqchsi(s_, ch, block.data()), 0);
  void* areas[2] = {};
  void* values[2] = {};
  int32_t capacity = 0;
  ZQCPOS p{};
  for (const int32_t fields : {-1, 1000}) {
    ASSERT_EQ(zqcrgi(s_, ch, &p, ZQCSNEXT), 0) << zqegerr(s_);
    ASSERT_EQ(zqchin(s_, ch, areas, values, &capacity), 0);
    EXPECT_EQ(areas[0], block.data()) << fields;
    if (fields > 0) {
      EXPECT_EQ(static_cast<char*>(values[0]), block.data() + fields * sizeof(ZQCFLD));
    }
    EXPECT_LE(static_cast<char*>(values[0]) + capacity, block.data() + size);
  }
  EXPECT_EQ(zqchcl(s_, ch), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

// ---- record streams kept by a catalog handle --------------------------------

int g_closes = 0;

// The close of a record stream: the layer stays in its block for reuse.
int32_t counting_close(ZQSTREAM* stream) noexcept {
  ++g_closes;
  stream->flags &= static_cast<uint16_t>(~ZQSFOPEN);
  return 0;
}

// A stream block laid out as the record layer lays out its streams: open,
// its memory kept over its close.
ZQSTREAM* record_stream(ZQSESS* s) {
  ZQSTREAM* stream = nullptr;
  EXPECT_EQ(zqfbal(s, 16, 0, 0, 0, &stream), 0);
  stream->flags |= ZQSFNOFR;
  stream->close = counting_close;
  return stream;
}

// Idle streams are parked as stream handles and taken back as the same
// blocks; open ones stay active. The close frees parked blocks (the leak
// check of the sanitizer build sees one that is not).
TEST_F(CatalogHandles, ParkingStreams) {
  make("coll", {0});
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0);
  ZQCH* ch = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr);
  ZQSTREAM* read = record_stream(s_);
  ZQSTREAM* write = record_stream(s_);
  ch->read_stream = read;
  ch->write_stream = write;
  EXPECT_EQ(zqchspk(s_, 7, ch, 3), 0);
  EXPECT_EQ(ch->read_stream, read) << "an open stream is in use";
  EXPECT_EQ(ch->parked_read, 0u);

  g_closes = 0;
  ASSERT_EQ(zqfclose(read), 0);
  ASSERT_EQ(zqfclose(write), 0);
  EXPECT_EQ(zqchspk(s_, 7, ch, 1), 0);
  EXPECT_EQ(ch->read_stream, nullptr);
  EXPECT_NE(ch->parked_read, 0u);
  EXPECT_EQ(ch->write_stream, write) << "only the read stream was asked for";
  EXPECT_EQ(zqchspk(s_, 7, ch, 2), 0);
  EXPECT_NE(ch->parked_write, 0u);
  EXPECT_EQ(zqchsac(s_, 7, ch, 1), 0);
  EXPECT_EQ(ch->read_stream, read);
  EXPECT_EQ(ch->parked_read, 0u);
  EXPECT_EQ(zqchspk(s_, 7, ch, 1), 0);

  // A handle that names no parked stream any more.
  const uint32_t parked = ch->parked_read;
  ch->parked_read = 999;
  EXPECT_EQ(zqchsac(s_, 7, ch, 1), -1);
  expect_error(ZQEHANDLE, 7);
  ch->parked_read = parked;

  EXPECT_EQ(zqchcl(s_, ch), 0) << zqegerr(s_);
  EXPECT_EQ(g_closes, 2) << "closed streams are not closed again";
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

// The close of a catalog handle closes the record streams still open in
// the caller's hands, then frees them.
TEST_F(CatalogHandles, CloseEndsOpenStreams) {
  make("coll", {0});
  const uint16_t h = open("coll");
  ASSERT_NE(h, 0);
  ZQCH* ch = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr);
  ch->read_stream = record_stream(s_);
  ch->write_stream = record_stream(s_);
  g_closes = 0;
  EXPECT_EQ(zqchcl(s_, ch), 0) << zqegerr(s_);
  EXPECT_EQ(g_closes, 2);

  // Re-targeting that needs a larger buffer releases the handle the same way.
  ZQBPARM wide{-1, -1, -1, -1, -1, -1, -1, -1, 1000, -1, -1};
  make("wide", {0}, "", &wide);
  const uint16_t w = open("wide");
  ASSERT_NE(w, 0);
  ch = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(ch, nullptr);
  ch->read_stream = record_stream(s_);
  g_closes = 0;
  ZQCH* moved = zqchro(s_, w, ch, 0, 0, ZQCHFREAD);
  ASSERT_NE(moved, nullptr) << zqegerr(s_);
  EXPECT_EQ(g_closes, 1);
  EXPECT_EQ(zqchcl(s_, moved), 0);
  EXPECT_EQ(zqbhcl(s_, w), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

}  // namespace
