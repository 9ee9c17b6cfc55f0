// config_file_test.cc: configuration files read into their blocks, the
// synthetic PTH entry, compound collections and their member lines, and the
// lookup of a key (config_file.cc).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bpi/catalog/config_file.h"
#include "bpi/platform/os_calls.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of a block, up to its empty key.
Pairs pairs_of(const ZQCFG& block) {
  Pairs pairs;
  std::size_t at = 0;
  while (at < sizeof block.bytes && block.bytes[at] != '\0') {
    std::string key = block.bytes + at;
    at += key.size() + 1;
    std::string value = block.bytes + at;
    at += value.size() + 1;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

bool is_empty(const ZQCFG& block) { return block.bytes[0] == '\0' && block.bytes[1] == '\0'; }

class ConfigFile : public zq::test::FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    dir_ = zq::test::current_directory() + "/";
    parent_ = dir_.substr(0, dir_.rfind('/', dir_.size() - 2) + 1);
    std::strcpy(locator_.path, (dir_ + "C.CFG").c_str());
    std::strcpy(locator_.directory, dir_.c_str());
    std::memset(block_.bytes, 'x', sizeof block_.bytes);
  }

  int32_t read(const std::string& text) {
    zq::test::write_file("C.CFG", text);
    std::memset(block_.bytes, 'x', sizeof block_.bytes);
    return zqfgrd(s_, &locator_, &block_);
  }

  // "D/" at the front of an expected value stands for the directory of the
  // file, "P/" for its parent.
  std::string expand(const std::string& value) const {
    if (value.rfind("D/", 0) == 0) return dir_ + value.substr(2);
    if (value.rfind("P/", 0) == 0) return parent_ + value.substr(2);
    return value;
  }

  Pairs expected(const Pairs& pairs) const {
    Pairs out;
    for (const auto& [key, value] : pairs) out.emplace_back(key, expand(value));
    return out;
  }

  std::string dir_;
  std::string parent_;
  ZQBLOC locator_{};
  ZQCFG block_{};
};

TEST_F(ConfigFile, Lines) {
  const std::string longest(255, 'v');
  const struct {
    std::string text;
    Pairs pairs;
  } cases[] = {
      {"CAT = c.cat\n", {{"CAT", "D/c.cat"}, {"PTH", "D/"}}},
      {"OPT : a  b \n", {{"OPT", "a  b "}, {"PTH", "D/"}}},  // inner and trailing blanks stay
      {"STF : \"s\"\n", {{"STF", "s"}, {"PTH", "D/"}}},
      {"OPT : \"\"\n", {{"OPT", ""}, {"PTH", "D/"}}},
      {"OPT : a b\tc\n", {{"OPT", "a b"}, {"PTH", "D/"}}},  // a tab ends an unquoted value
      {"STF : \"a\tb\" rest\nOPT:x", {{"STF", "a\tb"}, {"OPT", "x"}, {"PTH", "D/"}}},
      {"\n\n \t CAT=c.cat\r\nDCT =\tsub\\d.dct\r\n\x1a", {{"CAT", "D/c.cat"}, {"DCT", "D/sub/d.dct"}, {"PTH", "D/"}}},
      {"CAT = /abs/../c.cat\nREF = ../r.ref\n", {{"CAT", "/c.cat"}, {"REF", "P/r.ref"}, {"PTH", "D/"}}},
      {"OPT : a\nOPT : b\nCAT : x\nCAT : y\n",  // ":" keys may repeat
       {{"OPT", "a"}, {"OPT", "b"}, {"CAT", "x"}, {"CAT", "y"}, {"PTH", "D/"}}},
      {"cat = x\nCAT = y\n", {{"cat", "D/x"}, {"CAT", "D/y"}, {"PTH", "D/"}}},  // case matters
      {"OPT : C:x\\y\n", {{"OPT", "C:x\\y"}, {"PTH", "D/"}}},                 // ":" as written
      {"CAT = Y:\\data\\c.cat\n", {{"CAT", "/data/c.cat"}, {"PTH", "D/"}}},    // a drive goes
      {"OPT : a\xe9\x01z\n", {{"OPT", "a\xe9\x01z"}, {"PTH", "D/"}}},
      {"STF : \"open", {{"STF", "open"}, {"PTH", "D/"}}},  // a quote the file's end closes
      {std::string("STF : \"s\"\0x\nOPT : b", 19), {{"STF", "s"}, {"OPT", "b"}, {"PTH", "D/"}}},  // a NUL in the rest
      {"OPT : " + longest + "\n", {{"OPT", longest}, {"PTH", "D/"}}},
      {"", {{"PTH", "D/"}}},
      // The document directory.
      {"PTH = docs\nCAT = c.cat\n", {{"CAT", "D/c.cat"}, {"PTH", "D/docs/"}}},
      {"PTH : docs/\n", {{"PTH", "D/docs/"}}},
      {"PTH = X:\\docs\\\n", {{"PTH", "/docs/"}}},
      {"DEV : C\nPTH = x:/docs\n", {{"PTH", "/docs/"}}},
      {"DEV : c:\n", {{"PTH", "D/"}}},
      {"PTH = /\n", {{"PTH", "/"}}},
      {"PTH = \"\"\n", {{"PTH", "D/"}}},  // empty: the directory of the file
  };
  for (const auto& c : cases) {
    ASSERT_EQ(read(c.text), 0) << c.text << " error " << zqegerr(s_);
    EXPECT_EQ(pairs_of(block_), expected(c.pairs)) << c.text;
  }
}

// Each line refuses the whole file: -1, the block empty, the error with the
// number of the line that holds the key.
TEST_F(ConfigFile, FailingLines) {
  const std::string too_long_value(256, 'v');
  const std::string long_name(250, 'n');
  const std::string long_key(1600, 'K');
  const struct {
    std::string text;
    int32_t error;
    int32_t line;
  } cases[] = {
      {"CAT c.cat\n", ZQESYNTAX, 1},
      {"CAT =", ZQESYNTAX, 1},
      {"OPT : a\nCAT =\nDCT = d\n", ZQESYNTAX, 2},
      {"CAT\n= x\n", ZQESYNTAX, 1},
      {"\n\nCAT", ZQESYNTAX, 3},  // a key that ends the file
      {"= x\n", ZQESYNTAX, 1},     // no key
      {"OPT : \x01x\n", ZQESYNTAX, 1},
      {"OPT : \xe9\n", ZQESYNTAX, 1},
      {std::string("OPT : a\0b\n", 10), ZQESYNTAX, 1},
      {std::string("CO\0L : a\n", 9), ZQESYNTAX, 1},
      {"CAT = a\nCAT = b\n", ZQESYNTAX, 2},
      {"CAT : a\nCAT = b\n", ZQESYNTAX, 2},
      {"PTH = a\nPTH = b\n", ZQESYNTAX, 2},
      {"PTH = a\nPTH : b\n", ZQESYNTAX, 2},
      {"DEV : ab\n", ZQESYNTAX, 1},
      {"DEV : 1\n", ZQESYNTAX, 1},
      {"DEV : C;\n", ZQESYNTAX, 1},
      {"DEV : C\nDEV : D\n", ZQESYNTAX, 2},
      {"PTH = X:\\d\nDEV : C\n", ZQESYNTAX, 2},
      {"PTH = X:docs\n", ZQESYNTAX, 1},
      {"COL1 : a\nCAT = x\n", ZQESYNTAX, 2},
      {"COL1 : a\nCOL2 : b\nCOLX : c\n", ZQESYNTAX, 3},
      {"COL1 : a\nCOL2 =\n", ZQESYNTAX, 2},
      {long_key + " : a\n", ZQESYNTAX, 1},
      {"OPT : " + too_long_value + "\n", ZQETOOBIG, 1},
      {"\nCAT = " + long_name + "/" + long_name + "\n", ZQETOOBIG, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.text), -1) << c.text;
    EXPECT_TRUE(is_empty(block_)) << c.text;
    EXPECT_EQ(zqegerr(s_), c.error) << c.text;
    EXPECT_EQ(zqegsub(s_), c.line) << c.text;
    EXPECT_EQ(zqegwho(s_), zq::WHO_ZQFGRD) << c.text;
  }
}

// A block whose empty key lands on its last byte is read; one character more
// is error 13, whether a value or the PTH entry no longer fits.
TEST_F(ConfigFile, BlockFull) {
  const std::size_t document_entry = 4 + dir_.size() + 1;
  const std::size_t room = sizeof block_.bytes - 1 - document_entry;  // bytes for the file's pairs
  // Pairs "Knn" and a value: 4 + length + 1 bytes each.
  auto text_of = [](std::size_t bytes) {
    std::string text;
    for (int n = 10; bytes > 0; ++n) {
      std::size_t value = bytes - 5;  // the last pair takes what is left
      if (value > 200) value = std::min<std::size_t>(200, bytes - 11);  // leaving a pair of 6 bytes or more
      text += "K" + std::to_string(n) + " : " + std::string(value, 'v') + "\n";
      bytes -= 5 + value;
    }
    return text;
  };
  const std::string fits = text_of(room);
  ASSERT_EQ(read(fits), 0) << zqegerr(s_);
  EXPECT_EQ(pairs_of(block_).back(), std::make_pair(std::string("PTH"), dir_));
  EXPECT_EQ(block_.bytes[sizeof block_.bytes - 1], '\0');

  // One more character in the last value: the PTH entry does not fit.
  std::string over = fits;
  over.insert(over.size() - 1, "v");
  EXPECT_EQ(read(over), -1);
  EXPECT_EQ(zqegerr(s_), ZQETOOBIG);
  EXPECT_TRUE(is_empty(block_));

  // A value that itself reaches the last byte.
  EXPECT_EQ(read(fits + "K99 : " + std::string(200, 'v') + "\n"), -1);
  EXPECT_EQ(zqegerr(s_), ZQETOOBIG);
  EXPECT_TRUE(is_empty(block_));
}

// A drive-relative value is taken against the product directory.
TEST_F(ConfigFile, ProductDirectory) {
  const struct {
    std::optional<std::string> home;
    const char* expected;
  } cases[] = {
      {"/h", "/h/ZELQUOR/c.cat"},
      {"/h/", "/h/ZELQUOR/c.cat"},
      {"/", "/ZELQUOR/c.cat"},
      {std::nullopt, "/ZELQUOR/c.cat"},
  };
  zq::test::ScopedVariable process_home("HOME", std::nullopt);
  for (const auto& c : cases) {
    ASSERT_EQ(zqupenv(s_, ("HOME=" + c.home.value_or("")).c_str()), 0);
    ASSERT_EQ(read("CAT = X:c.cat\nDCT = X:sub/../d.dct\n"), 0) << zqegerr(s_);
    const std::string directory = std::string(c.expected).substr(0, std::strlen(c.expected) - 5);
    EXPECT_EQ(pairs_of(block_), (Pairs{{"CAT", c.expected}, {"DCT", directory + "d.dct"}, {"PTH", dir_}}));
  }
}

TEST_F(ConfigFile, Arguments) {
  EXPECT_EQ(zqfgrd(nullptr, &locator_, &block_), -200);
  EXPECT_EQ(zqfgrd(s_, nullptr, &block_), -1);
  expect_error(ZQEARG, zq::WHO_ZQFGRD);
  EXPECT_TRUE(is_empty(block_));
  EXPECT_EQ(zqfgrd(s_, &locator_, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQFGRD);

  // A remote locator is read by its server, never here.
  zq::test::write_file("C.CFG", "CAT = c.cat\n");
  for (const char* field : {"server", "driver"}) {
    ZQBLOC remote = locator_;
    std::strcpy(std::strcmp(field, "server") == 0 ? remote.server : remote.driver, "x");
    std::memset(block_.bytes, 'x', sizeof block_.bytes);
    EXPECT_EQ(zqfgrd(s_, &remote, &block_), -1) << field;
    expect_error(ZQENOTSUP, zq::WHO_ZQFGRD);
    EXPECT_TRUE(is_empty(block_));
  }
}

// A file that cannot be opened or read leaves the block empty and the
// source's error.
TEST_F(ConfigFile, FileFailures) {
  std::memset(block_.bytes, 'x', sizeof block_.bytes);
  EXPECT_EQ(zqfgrd(s_, &locator_, &block_), -1);
  EXPECT_NE(zqegerr(s_), 0);
  EXPECT_TRUE(is_empty(block_));

  zq::test::write_file("C.CFG", "CAT = c.cat\nDCT = d.dct\n");
  std::memset(block_.bytes, 'x', sizeof block_.bytes);
  {
    auto guard = zq::test::FailCall<&zq::platform::FileCalls::read>::nth(zq::platform::file_calls, 1, EIO);
    EXPECT_EQ(zqfgrd(s_, &locator_, &block_), -1);
  }
  EXPECT_EQ(zqegerr(s_), ZQEREAD);
  EXPECT_TRUE(is_empty(block_));
}

// The keys before the first member key form the block, that key its last
// (before PTH); zqfgrdo keeps the file for the member lines, which zqfgrm
// gives in turn until the end of the file.
TEST_F(ConfigFile, Compound) {
  const std::string text =
      "CAT = c.cat\nOPT : x\nCOL1 : first\nCOL2 = second.cfg\n\n  COL : third\r\nCOL17 : \"fourth\" x\n"
      "COL3 = Y:/m/fifth.cfg";
  ASSERT_EQ(read(text), 0) << zqegerr(s_);
  const Pairs keys = expected({{"CAT", "D/c.cat"}, {"OPT", "x"}, {"COL1", "first"}, {"PTH", "D/"}});
  EXPECT_EQ(pairs_of(block_), keys);

  ZQSTREAM* members = nullptr;
  ASSERT_EQ(zqfgrdo(s_, &locator_, &block_, &members), 0);
  EXPECT_EQ(pairs_of(block_), keys);
  ASSERT_NE(members, nullptr);
  char buffer[zq::kMemberRoom];
  for (const std::string& expected : {dir_ + "second.cfg", std::string("third"), std::string("fourth"),
                                     std::string("/m/fifth.cfg")}) {
    ASSERT_EQ(zqfgrm(s_, &locator_, buffer, members), buffer);
    EXPECT_EQ(std::string(buffer), expected);
  }
  EXPECT_EQ(zqfgrm(s_, &locator_, buffer, members), nullptr);  // the end: closed
  EXPECT_EQ(zqegerr(s_), 0);

  // A member given with "=" is stored as its full path.
  ASSERT_EQ(read("COL1 = m.cfg\n"), 0);
  EXPECT_EQ(pairs_of(block_), expected({{"COL1", "D/m.cfg"}, {"PTH", "D/"}}));

  // A first member line that ends the file, with its LF or without: the
  // next member read is the end.
  for (const char* last : {"COL1 : a\n", "CAT = c.cat\nCOL1 : a"}) {
    zq::test::write_file("C.CFG", last);
    ASSERT_EQ(zqfgrdo(s_, &locator_, &block_, &members), 0) << last;
    ASSERT_NE(members, nullptr) << last;
    EXPECT_EQ(zqfgrm(s_, &locator_, buffer, members), nullptr) << last;
    EXPECT_EQ(zqegerr(s_), 0) << last;
  }

  // Without members nothing stays open; a bad member line refuses the file.
  members = reinterpret_cast<ZQSTREAM*>(&buffer);
  zq::test::write_file("C.CFG", "CAT = c.cat\n");
  ASSERT_EQ(zqfgrdo(s_, &locator_, &block_, &members), 0);
  EXPECT_EQ(members, nullptr);
  zq::test::write_file("C.CFG", "COL1 : a\nCOL2 : b\nOPT : c\n");
  EXPECT_EQ(zqfgrdo(s_, &locator_, &block_, &members), -1);
  expect_error(ZQESYNTAX, zq::WHO_ZQFGRD);
  EXPECT_EQ(members, nullptr);
  EXPECT_TRUE(is_empty(block_));
}

// zqfgrm on a stream whose member lines go wrong: NULL with the error, and
// the stream closed.
TEST_F(ConfigFile, MemberLineFailures) {
  const struct {
    const char* text;
    int32_t error;
  } cases[] = {
      {"COL2 : a\nOPT : b\n", ZQESYNTAX},
      {"COL2 : a\nCOL3\n", ZQESYNTAX},
      {"COL2 : a\nCOL3 = \"\"\n", 0},
  };
  for (const auto& c : cases) {
    zq::test::write_file("M.TXT", c.text);
    ZQSTREAM* stream = zqfopn(s_, "M.TXT", "s");
    ASSERT_NE(stream, nullptr);
    char buffer[zq::kMemberRoom];
    ASSERT_EQ(zqfgrm(s_, &locator_, buffer, stream), buffer) << c.text;
    EXPECT_STREQ(buffer, "a");
    char* second = zqfgrm(s_, &locator_, buffer, stream);
    if (c.error == 0) {  // an empty member name is the caller's to refuse
      ASSERT_EQ(second, buffer);
      EXPECT_STREQ(buffer, "");
      EXPECT_EQ(zqfgrm(s_, &locator_, buffer, stream), nullptr);
      EXPECT_EQ(zqegerr(s_), 0);
      continue;
    }
    EXPECT_EQ(second, nullptr) << c.text;
    expect_error(c.error, zq::WHO_ZQFGRM);
    EXPECT_STREQ(buffer, "");
  }
  ZQSTREAM* stream = zqfopn(s_, "M.TXT", "s");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(zqfgrm(s_, nullptr, nullptr, stream), nullptr);  // refused, and closed all the same
  expect_error(ZQEARG, zq::WHO_ZQFGRM);
}

TEST_F(ConfigFile, Lookup) {
  ASSERT_EQ(read("OPT : a\nCAT = c.cat\nOPT : b\n"), 0);
  const char* value = zqfgrk(s_, "OPT", &block_);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "a");  // the first of a repeated key
  EXPECT_EQ(zqegerr(s_), 0);
  EXPECT_EQ(std::string(zqfgrk(s_, "CAT", &block_)), dir_ + "c.cat");
  EXPECT_EQ(std::string(zqfgrk(s_, "PTH", &block_)), dir_);

  for (const char* missing : {"DCT", "opt", "OP", "", "a"}) {
    EXPECT_EQ(zqfgrk(s_, missing, &block_), nullptr) << missing;
    expect_error(ZQEUNKN, zq::WHO_ZQFGRK);
  }
  EXPECT_EQ(zqfgrk(s_, nullptr, &block_), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQFGRK);
  EXPECT_EQ(zqfgrk(s_, "OPT", nullptr), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQFGRK);

  // A block without its end is searched up to its last byte, never beyond.
  std::memset(block_.bytes, 'k', sizeof block_.bytes);
  EXPECT_EQ(zqfgrk(s_, "k", &block_), nullptr);
  expect_error(ZQEUNKN, zq::WHO_ZQFGRK);
}

}  // namespace
