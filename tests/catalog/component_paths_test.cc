// component_paths_test.cc: the component path area of a collection handle,
// its size, its shared prefixes and the paths rebuilt from it
// (component_paths.cc).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bpi/catalog/component_paths.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::ComponentEntry;
using zq::ComponentPathArea;
using Pairs = std::vector<std::pair<std::string, std::string>>;

ZQCFG block_of(const Pairs& pairs) {
  ZQCFG block{};
  std::size_t at = 0;
  for (const auto& [key, value] : pairs) {
    std::memcpy(block.bytes + at, key.c_str(), key.size() + 1);
    at += key.size() + 1;
    std::memcpy(block.bytes + at, value.c_str(), value.size() + 1);
    at += value.size() + 1;
  }
  block.bytes[at] = '\0';
  return block;
}

// An area of the size zqbhpset asks for, filled; in 32-bit words, aligned as
// a heap block is.
class PathArea : public zq::test::SessionTest {
 protected:
  void fill(const ZQCFG& block) {
    const int32_t size = zqbhpset(s_, nullptr, &block);
    ASSERT_GT(size, 0);
    ASSERT_EQ(size % 4, 0);
    words_.assign(static_cast<std::size_t>(size) / 4, 0xA5A5A5A5);
    ASSERT_EQ(zqbhpset(s_, words_.data(), &block), size);
    size_ = size;
  }
  const ComponentPathArea& area() const { return *reinterpret_cast<const ComponentPathArea*>(words_.data()); }
  const char* suffix(int32_t n) const {
    return reinterpret_cast<const char*>(words_.data()) + area().entries[n].suffix_offset;
  }
  std::string path(int32_t n, int32_t expected_result = 0) const {
    char out[zq::kComponentPathRoom];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(zq::rebuild_component_path(words_.data(), n, out), expected_result) << n;
    return out;
  }

  std::vector<uint32_t> words_;
  int32_t size_ = 0;
};

TEST_F(PathArea, Sizes) {
  const struct {
    Pairs pairs;
    int32_t size;
  } cases[] = {
      {{}, 712},                                                  // the locator copy and the entries
      {{{"CAT", "/a/c.cat"}}, 724},                               // 712 + 9, rounded up
      {{{"CAT", "/a/c.cat"}, {"CIX", "/a/c.cix"}}, 724},          // + "ix" and its NUL: 724
      {{{"CAT", "/a/c.cat"}, {"CIX", "/a/c.cix"}, {"OPT", "x"}}, 724},  // other keys take nothing
      {{{"PTH", "/d/"}, {"DCT", "rel.dct"}}, 724},                // 712 + 8 + 4
  };
  for (const auto& c : cases) {
    const ZQCFG block = block_of(c.pairs);
    EXPECT_EQ(zqbhpset(s_, nullptr, &block), c.size) << c.pairs.size();
  }
}

// Each component refers to the earlier one sharing its longest prefix (the
// first of equal lengths, -1 when none shares a character) and keeps the
// rest; every path comes back as the block holds it.
TEST_F(PathArea, SharedPrefixes) {
  const ZQCFG block = block_of({{"PTH", "/d/"},
                                {"CAT", "/d/c.cat"},
                                {"DYX", "/d/x.dyx"},
                                {"CIX", "/d/c.cix"},
                                {"DCT", "/d/x.dct"},
                                {"REF", "/e/r.ref"},
                                {"STP", "rel/s.stp"}});
  fill(block);
  const struct {
    int32_t n;
    int16_t prefix_component;
    uint16_t prefix_length;
    const char* suffix;
    const char* path;
  } cases[] = {
      {0, -1, 0, "/d/c.cat", "/d/c.cat"},
      {1, 0, 6, "ix", "/d/c.cix"},
      {2, 0, 3, "x.dct", "/d/x.dct"},      // 3 with both 0 and 1: the first
      {3, 0, 1, "e/r.ref", "/e/r.ref"},
      {4, 2, 6, "yx", "/d/x.dyx"},         // the longest, though not the first
      {5, -1, 0, "rel/s.stp", "rel/s.stp"},  // nothing in common
      {6, 0, 3, "", "/d/"},
  };
  uint16_t last_offset = 0;
  for (const auto& c : cases) {
    const ComponentEntry& entry = area().entries[c.n];
    EXPECT_EQ(entry.prefix_component, c.prefix_component) << c.n;
    EXPECT_EQ(entry.prefix_length, c.prefix_length) << c.n;
    EXPECT_GT(entry.suffix_offset, last_offset) << c.n;  // in component order, after the head
    EXPECT_GE(entry.suffix_offset, sizeof(ComponentPathArea)) << c.n;
    last_offset = entry.suffix_offset;
    EXPECT_STREQ(suffix(c.n), c.suffix) << c.n;
    EXPECT_EQ(path(c.n), c.path) << c.n;
  }
  EXPECT_LE(last_offset + 1, size_);
}

// STC stands in for the catalog when CAT or CIX is missing: it is
// component 0, and component 1 is absent.
TEST_F(PathArea, SequentialCatalog) {
  const struct {
    Pairs pairs;
    const char* component0;
    const char* component1;  // NULL: absent
  } cases[] = {
      {{{"CAT", "/d/c.cat"}, {"STC", "/d/s.stc"}}, "/d/s.stc", nullptr},
      {{{"CIX", "/d/c.cix"}, {"STC", "/d/s.stc"}}, "/d/s.stc", nullptr},
      {{{"STC", "/d/s.stc"}}, "/d/s.stc", nullptr},
      {{{"CAT", "/d/c.cat"}, {"CIX", "/d/c.cix"}, {"STC", "/d/s.stc"}}, "/d/c.cat", "/d/c.cix"},
      {{{"CAT", "/d/c.cat"}}, "/d/c.cat", nullptr},
      {{{"CIX", "/d/c.cix"}}, nullptr, "/d/c.cix"},
  };
  for (const auto& c : cases) {
    fill(block_of(c.pairs));
    EXPECT_EQ(path(0, c.component0 != nullptr ? 0 : -1), c.component0 != nullptr ? c.component0 : "");
    EXPECT_EQ(path(1, c.component1 != nullptr ? 0 : -1), c.component1 != nullptr ? c.component1 : "");
  }
}

// An absent component, a number out of range or no area: -1 and "".
TEST_F(PathArea, Absent) {
  fill(block_of({{"CAT", "/d/c.cat"}, {"REF", "/d/r.ref"}}));
  for (int32_t n : {1, 2, 4, 5, 6, -1, 7}) {
    EXPECT_EQ(path(n, -1), "") << n;
    if (n >= 0 && n < zq::kComponentCount) {
      EXPECT_EQ(area().entries[n].suffix_offset, 0) << n;
    }
  }
  EXPECT_EQ(path(3), "/d/r.ref");
  char out[zq::kComponentPathRoom] = "x";
  EXPECT_EQ(zq::rebuild_component_path(nullptr, 0, out), -1);
  EXPECT_STREQ(out, "");
}

TEST_F(PathArea, Refusals) {
  EXPECT_EQ(zqbhpset(nullptr, nullptr, nullptr), -200);
  EXPECT_EQ(zqbhpset(s_, nullptr, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQBHPSET);
  // A rebuilt path has room for 260 characters.
  const ZQCFG fits = block_of({{"DCT", std::string(260, 'd')}});
  EXPECT_EQ(zqbhpset(s_, nullptr, &fits), 712 + 264);
  const ZQCFG over = block_of({{"DCT", std::string(261, 'd')}});
  EXPECT_EQ(zqbhpset(s_, nullptr, &over), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQBHPSET);
}

// From a block read out of a file: every component's path is its key's value.
class PathAreaFromFile : public zq::test::FreshSessionTest {};

TEST_F(PathAreaFromFile, RebuiltPathsAreTheValues) {
  zq::test::write_file("C.CFG",
                       "CAT = c.cat\nCIX = c.cix\nDCT = index/d.dct\nREF = index/r.ref\nDYX = /var/y.dyx\n"
                       "STP = ../s.stp\nPTH = docs\n");
  ZQBLOC locator{};
  const std::string dir = zq::test::current_directory() + "/";
  std::strcpy(locator.path, (dir + "C.CFG").c_str());
  std::strcpy(locator.directory, dir.c_str());
  ZQCFG block;
  ASSERT_EQ(zqfgrd(s_, &locator, &block), 0);
  const int32_t size = zqbhpset(s_, nullptr, &block);
  ASSERT_GT(size, 0);
  std::vector<uint32_t> words(static_cast<std::size_t>(size) / 4);
  ASSERT_EQ(zqbhpset(s_, words.data(), &block), size);
  const char* keys[] = {"CAT", "CIX", "DCT", "REF", "DYX", "STP", "PTH"};
  for (int32_t n = 0; n < zq::kComponentCount; ++n) {
    char out[zq::kComponentPathRoom];
    ASSERT_EQ(zq::rebuild_component_path(words.data(), n, out), 0) << n;
    EXPECT_STREQ(out, zqfgrk(s_, keys[n], &block)) << n;
  }
}

}  // namespace
