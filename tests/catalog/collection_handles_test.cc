// collection_handles_test.cc: opening and closing collection handles on this
// machine, their information codes, the update lock and busy flag, holds on a
// handle, and relative document paths (collection_handles.cc).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <string>
#include <vector>

#include "bpi/platform/os_calls.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::current_directory;
using zq::test::FreshSessionTest;
using zq::test::write_file;

constexpr const char* kKeys = "CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\n";

// A dynamic index of which only the header is read: its first four bytes,
// then those of a tree of 4096-byte nodes; a shorter head is the whole file.
void write_dyx(const char* path, const char* head) {
  const std::string tree("\x00\x00\x20\x00\x10\x00\x10\x00\x00\x01\x00\x00", 12);
  write_file(path, std::strlen(head) < 4 ? std::string(head) : head + tree);
}

// A collection "coll" in the case's directory: its configuration, a fresh
// catalog (update-locked from its creation), an empty 8-byte dictionary and
// a 1-byte postings file.
class CollectionHandles : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    here_ = current_directory();
    make_collection(kKeys);
  }

  void make_collection(const std::string& keys) {
    write_file("coll.CFG", keys);
    ASSERT_EQ(zqcvcrt(s_, (here_ + "/c.cat").c_str(), (here_ + "/c.cix").c_str(), nullptr, 0), 0) << zqegerr(s_);
    write_file("c.dct", std::string(8, '\0'));
    write_file("c.ref", std::string(1, '\0'));
  }

  uint16_t open(const char* mode, const char* share = "r") {
    char letters[8] = {};
    std::strcpy(letters, mode);
    return zqbxop(s_, "coll", letters, share);
  }

  ZQBLOC locator() {
    ZQBLOC loc{};
    EXPECT_EQ(zqfgsl(s_, "coll", &loc), 0);
    return loc;
  }

  int32_t info(uint16_t handle, int32_t code) {
    int32_t value = -12345;
    EXPECT_EQ(zqbhgi(s_, handle, code, &value), 0) << code << " error " << zqegerr(s_);
    return value;
  }

  // The header of a handle's block, read through a pin.
  ZQBH header(uint16_t handle) {
    void* object = nullptr;
    EXPECT_EQ(zqpphtop(s_, handle, &object), 0);
    ZQBH copy{};
    if (object == nullptr) return copy;
    std::memcpy(&copy, object, sizeof copy);
    EXPECT_EQ(zqppptoh(s_, object, nullptr), 0);
    return copy;
  }

  // zqbfrel on a record whose one document entry names name.
  int32_t relative(uint16_t handle, const char* name, int32_t flags) {
    ZQCDOC entry{};
    std::strcpy(entry.file_name, name);
    ZQCREC record{};
    record.entries = &entry;
    record.entry_count = 1;
    return zqbfrel(s_, handle, &record, flags);
  }

  // zqbhgi of code, zqbhsi of code 4 and zqufma on a handle that refuses
  // them with error.
  void expect_refused(uint16_t handle, int32_t code, int32_t error) {
    int32_t value = 0;
    EXPECT_EQ(zqbhgi(s_, handle, code, &value), -1);
    expect_error(error, zq::WHO_ZQBHGI);
    EXPECT_EQ(zqbhsi(s_, handle, 4, &value), -1);
    expect_error(error, zq::WHO_ZQBHSI);
    char full[261];
    EXPECT_EQ(zqufma(s_, "x", handle, full), -1);
    expect_error(error, zq::WHO_ZQUFMA);
  }

  std::string here_;
};

TEST_F(CollectionHandles, OpenLettersAndWriteBack) {
  char mode[8] = "w";
  const uint16_t written = zqbxop(s_, "coll", mode, "r");
  ASSERT_NE(written, 0) << zqegerr(s_);
  EXPECT_STREQ(mode, "w");
  EXPECT_EQ(info(written, ZQBHWR), 2);
  EXPECT_EQ(info(written, ZQBHRMT), 0);
  EXPECT_EQ(zqbhcl(s_, written), 0);

  const uint16_t read = open("r");
  ASSERT_NE(read, 0);
  EXPECT_EQ(info(read, ZQBHWR), 0);
  EXPECT_EQ(header(read).flags & (ZQBHFOPEN | ZQBHFKEYS), ZQBHFOPEN | ZQBHFKEYS);
  EXPECT_EQ(zqbhcl(s_, read), 0);

  // "r" and "w" assign the open mode, so an "l" before them is lost; "d"
  // closes the catalog volume again and may not go with "l".
  ZQBLOC loc = locator();
  const struct {
    const char* letters;
    uint16_t open_mode;
  } modes[] = {{"lr", 0x05}, {"rl", 0x25}, {"rd", 0x01}, {"wn", 0x07}};
  for (const auto& m : modes) {
    const uint16_t handle = zqbhop(s_, &loc, m.letters, "");
    ASSERT_NE(handle, 0) << m.letters << " error " << zqegerr(s_);
    EXPECT_EQ(header(handle).open_mode, m.open_mode) << m.letters;
    EXPECT_EQ(zqbhcl(s_, handle), 0);
  }
  const uint16_t n = zqbhop(s_, &loc, "rn", "");
  EXPECT_NE(header(n).flags & ZQBHFNLETTER, 0);
  EXPECT_EQ(zqbhcl(s_, n), 0);
}

TEST_F(CollectionHandles, RefusedOpens) {
  ZQBLOC loc = locator();
  const struct {
    const char* open;
    const char* share;
    int32_t error;
    int32_t who;
  } cases[] = {
      {"rld", "", ZQEARG, zq::WHO_ZQBHCOM},
      {"rrrrrr", "", ZQEARG, zq::WHO_ZQBHCOM},
      {"r", "rrrrrr", ZQEARG, zq::WHO_ZQBHCOM},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zqbhop(s_, &loc, c.open, c.share), 0) << c.open;
    expect_error(c.error, c.who);
  }
  EXPECT_EQ(zqbhop(s_, nullptr, "r", ""), 0);
  expect_error(ZQEARG, zq::WHO_ZQBHCOM);

  char mode[8] = "x";
  EXPECT_EQ(zqbxop(s_, "coll", mode, "r"), 0);
  expect_error(ZQEARG, zq::WHO_ZQBXOP);
  std::strcpy(mode, "rrrrrr");
  EXPECT_EQ(zqbxop(s_, "coll", mode, "r"), 0);
  expect_error(ZQETOOBIG, zq::WHO_ZQBXOP);
  std::strcpy(mode, "r");
  EXPECT_EQ(zqbxop(s_, "", mode, "r"), 0);
  expect_error(ZQEARG, zq::WHO_ZQBXOP);

  // Nothing was left open by the failures.
  void* object = nullptr;
  EXPECT_EQ(zqppseqp(s_, 1, 0, &object), -1);
}

// What each faulty collection gives at open, and that the open leaves no
// handle behind.
TEST_F(CollectionHandles, CollectionCheck) {
  const struct {
    const char* keys;
    const char* dct;  // nullptr: no dictionary file
    const char* dyx;  // nullptr: no dynamic index file
    const char* share;
    int32_t error;  // 0: the open succeeds
    uint16_t dyx_flag;
    int32_t who = zq::WHO_ZQBHCOM;
  } cases[] = {
      {"CAT = c.cat\nCIX = c.cix\nREF = c.ref\n", "12345678", nullptr, "r", ZQEUNKN, 0},
      {kKeys, nullptr, nullptr, "r", ZQENOENT, 0},
      {kKeys, nullptr, nullptr, "", 0, 0},  // no share bit: the index files are not looked at
      {kKeys, "", nullptr, "r", ZQEFORMAT, 0},
      {kKeys, "", nullptr, "", 0, 0},
      {"CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\nDYX = c.dyx\n", "12345678", "ZQY\x02", "r", 0, ZQBHFDYX},
      {"CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\nDYX = c.dyx\n", "12345678", "ZQX\x02", "r", ZQENOTDYX, 0, zq::WHO_ZQYIOBOP},
      {"CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\nDYX = c.dyx\n", "12345678", "ZQY\x03", "r", ZQEDYXVER, 0, zq::WHO_ZQYIOBOP},
      {"CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\nDYX = c.dyx\n", "12345678", "ZQY\x03", "ri", 0, 0},
      {"CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\nDYX = c.dyx\n", "12345678", "ZQ", "ri", ZQEREAD, 0,
       zq::WHO_ZQYIOBOP},  // a header cut short is no foreign file
      {"CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\nDYX = c.dyx\n", "12345678", nullptr, "ri", ZQEDYXRD, 0,
       zq::WHO_ZQYIOBOP},  // a missing file is no header fault
      // "p": the dynamic index is not even probed.
      {"CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\nDYX = c.dyx\n", "12345678", nullptr, "rp", 0, ZQBHFDYX},
  };
  for (const auto& c : cases) {
    write_file("coll.CFG", c.keys);
    (void)::unlink("c.dct");
    (void)::unlink("c.dyx");
    if (c.dct != nullptr) write_file("c.dct", c.dct);
    if (c.dyx != nullptr) write_dyx("c.dyx", c.dyx);
    ZQBLOC loc = locator();
    const uint16_t handle = zqbhop(s_, &loc, "r", c.share);
    if (c.error != 0) {
      EXPECT_EQ(handle, 0) << c.keys << c.share;
      expect_error(c.error, c.who);
      continue;
    }
    ASSERT_NE(handle, 0) << c.keys << c.share << " error " << zqegerr(s_);
    EXPECT_EQ(info(handle, ZQBHDYX), c.dyx_flag) << c.keys << c.share;
    EXPECT_EQ(info(handle, ZQBHIDX), 0);  // a 1-byte postings file holds nothing
    EXPECT_EQ(header(handle).share_mode & 0x10, 0);  // nothing indexes at once yet
    EXPECT_EQ(zqbhcl(s_, handle), 0);
  }
  void* object = nullptr;
  EXPECT_EQ(zqppseqp(s_, 1, 0, &object), -1);
}

// The catalog files refuse writers, as read-only files do for anyone but
// root: the open call fails with EACCES for them.
int refusing_open(const char* path, int flags, mode_t mode) {
  const std::string name = path;
  const bool catalog = name.size() > 4 && (name.ends_with(".cat") || name.ends_with(".cix"));
  if (catalog && (flags & O_ACCMODE) != O_RDONLY) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}

TEST_F(CollectionHandles, ReadOnlyCatalog) {
  auto& calls = zq::platform::file_calls;
  const auto saved = calls.open;
  calls.open = refusing_open;
  char mode[8] = "w";
  const uint16_t handle = zqbxop(s_, "coll", mode, "r");
  const int32_t error = zqegerr(s_);
  char upper[8] = "W";
  const uint16_t refused = zqbxop(s_, "coll", upper, "r");
  const int32_t refused_error = zqegerr(s_);
  calls.open = saved;

  ASSERT_NE(handle, 0) << error;
  EXPECT_STREQ(mode, "r");
  EXPECT_EQ(info(handle, ZQBHWR), 0);
  EXPECT_EQ(zqbhcl(s_, handle), 0);
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(refused_error == ZQECATWR || refused_error == ZQEACCES) << refused_error;
  EXPECT_STREQ(upper, "W");
}

TEST_F(CollectionHandles, InformationCodes) {
  const uint16_t handle = open("w");
  ASSERT_NE(handle, 0) << zqegerr(s_);
  const struct {
    int32_t code;
    int32_t value;
  } codes[] = {
      {1024, 128}, {2048, 16},     {512, 253},     {4096, 6},   {8, 1984}, {12, 1},     {0x8000, 256},
      {0x2000, 128}, {0x4000, 4096}, {1, 0},       {4, 1},      {200, 0},  {202, 0},    {203, 2},
      {206, 0},    {209, 0},       {210, 0},       {215, 0},    {5, 0},    {6, 0},      {201, 0},
  };
  for (const auto& c : codes) EXPECT_EQ(info(handle, c.code), c.value) << c.code;

  char text[300] = "x";
  ASSERT_EQ(zqbhgi(s_, handle, ZQBHPTH, text), 0);
  EXPECT_EQ(std::string(text), here_ + "/");
  ASSERT_EQ(zqbhgi(s_, handle, ZQBHSRV, text), 0);
  EXPECT_STREQ(text, "");
  char versions[30];
  std::memset(versions, 'x', sizeof versions);
  ASSERT_EQ(zqbhgi(s_, handle, ZQBHVER, versions), 0);
  EXPECT_STREQ(versions, "6.1D31");
  EXPECT_EQ(versions[10], '\0');
  EXPECT_EQ(versions[20], '\0');
  char version[10];
  EXPECT_EQ(zquver(s_, version), 0);
  EXPECT_STREQ(version, "6.1D31");

  // Code 3: one flag byte per character; the default set holds letters and digits.
  unsigned char charset[256];
  ASSERT_EQ(zqbhgi(s_, handle, 3, charset), 0);
  for (int32_t c = 0; c < 256; ++c) ASSERT_LE(charset[c], 1) << c;
  uint16_t flag_byte = 0;
  ASSERT_EQ(zqbhgi(s_, handle, 32, &flag_byte), 0);
  EXPECT_EQ(flag_byte & 0x10, 0x10);  // set when the catalog was made
  EXPECT_EQ(flag_byte & ~0xF4, 0);    // the locks and the busy bit stay inside

  int32_t value = 0;
  EXPECT_EQ(zqbhgi(s_, handle, 0, &value), -1);
  expect_error(ZQEARG, zq::WHO_ZQBHGI);
  EXPECT_EQ(zqbhgi(s_, handle, 1, nullptr), -1);
  EXPECT_EQ(zqbhgi(s_, 0, 1, &value), -1);
  EXPECT_EQ(zqbhgi(s_, 150, 1, &value), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQBHGI);
  EXPECT_EQ(zqbhgi(s_, handle, 99, &value), -1);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_EQ(zqbhcl(s_, handle), 0);
}

TEST_F(CollectionHandles, SettingCodes) {
  const uint16_t handle = open("w");
  ASSERT_NE(handle, 0) << zqegerr(s_);
  const int32_t off = 0;
  const int32_t on = 1;
  EXPECT_EQ(zqbhsi(s_, handle, 4, &off), 0) << zqegerr(s_);
  EXPECT_EQ(info(handle, 4), 0);
  EXPECT_EQ(zqbhsi(s_, handle, 4, &on), 0);
  EXPECT_EQ(zqbhsi(s_, handle, 4, &on), -1);
  expect_error(ZQEBUSY, zq::WHO_ZQCVSET);
  EXPECT_EQ(zqbhsi(s_, handle, 5, &on), -1);
  expect_error(ZQEARG, zq::WHO_ZQBHSI);
  EXPECT_EQ(zqbhsi(s_, 0, 4, &on), -1);
  expect_error(ZQEARG, zq::WHO_ZQBHSI);
  const int32_t fields = 300;
  EXPECT_EQ(zqbhsi(s_, handle, 512, &fields), 0);
  EXPECT_EQ(info(handle, 512), 300);
  EXPECT_EQ(zqbhsi(s_, handle, 256, &on), 0);
  EXPECT_EQ(info(handle, 256), 2);
  EXPECT_EQ(zqbhsi(s_, handle, 256, &off), 0);
  EXPECT_EQ(zqbhcl(s_, handle), 0);

  // The busy flag of a collection with a dynamic index stays set.
  write_file("coll.CFG", std::string(kKeys) + "DYX = c.dyx\n");
  write_dyx("c.dyx", "ZQY\x02");
  const uint16_t dynamic = open("w");
  ASSERT_NE(dynamic, 0) << zqegerr(s_);
  EXPECT_EQ(zqbhsi(s_, dynamic, 256, &on), 0);
  EXPECT_EQ(zqbhsi(s_, dynamic, 256, &off), -1);
  expect_error(ZQEARG, zq::WHO_ZQBHSI);
  EXPECT_EQ(info(dynamic, 256), 2);
  EXPECT_EQ(zqbhcl(s_, dynamic), 0);
}

TEST_F(CollectionHandles, ClosingWithHolds) {
  const uint16_t handle = open("r");
  ASSERT_NE(handle, 0) << zqegerr(s_);
  ASSERT_EQ(zqfhhold(s_, handle), 0);
  EXPECT_EQ(header(handle).dependents, 1);
  EXPECT_EQ(zqbhcl(s_, handle), -1);
  expect_error(ZQESTATE, zq::WHO_ZQBHCL);
  EXPECT_EQ(info(handle, 1024), 128);  // still usable
  EXPECT_EQ(zqfhrel(s_, handle), 0);
  EXPECT_EQ(zqfhrel(s_, handle), 0);  // a release without a hold changes nothing
  EXPECT_EQ(header(handle).dependents, 0);

  // The close of a stream whose innermost layer names the handle gives its
  // hold back.
  ZQSTREAM* stream = nullptr;
  ASSERT_EQ(zqfmemo(s_, "abc", 3, &stream), 0);
  ASSERT_EQ(zqfhhold(s_, handle), 0);
  stream->owner = handle;
  EXPECT_EQ(zqbhcl(s_, handle), -1);
  EXPECT_EQ(zqfclose(stream), 0);
  EXPECT_EQ(header(handle).dependents, 0);

  // The count is one byte: a hold past 255 is refused rather than letting
  // the count wrap to 0, which would let the handle close under its holders.
  for (int i = 0; i < 255; ++i) ASSERT_EQ(zqfhhold(s_, handle), 0) << i;
  EXPECT_EQ(zqfhhold(s_, handle), -1);
  expect_error(ZQEFULL, zq::WHO_ZQFHHOLD);
  EXPECT_EQ(header(handle).dependents, 255);
  for (int i = 0; i < 255; ++i) ASSERT_EQ(zqfhrel(s_, handle), 0) << i;

  // A successful close leaves the error found on entry.
  EXPECT_EQ(zqbhgi(s_, handle, 99, nullptr), -1);
  EXPECT_EQ(zqbhcl(s_, handle), 0);
  expect_error(ZQEARG, zq::WHO_ZQBHGI);
  int32_t value = 0;
  EXPECT_EQ(zqbhgi(s_, handle, 1, &value), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQBHGI);
  EXPECT_EQ(zqbhcl(s_, handle), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQBHCL);
  EXPECT_EQ(zqbhcl(s_, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQBHCL);
  EXPECT_EQ(zqfhhold(s_, handle), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQFHHOLD);
  EXPECT_EQ(zqfhhold(nullptr, handle), -200);
}

TEST_F(CollectionHandles, ComponentPaths) {
  const uint16_t handle = open("r");
  ASSERT_NE(handle, 0);
  void* object = nullptr;
  ASSERT_EQ(zqpphtop(s_, handle, &object), 0);
  const auto* block = static_cast<const ZQBH*>(object);
  char path[261] = "x";
  EXPECT_EQ(zqbhcpth(block, 0, path), 0);
  EXPECT_EQ(std::string(path), here_ + "/c.cat");
  EXPECT_EQ(zqbhcpth(block, 3, path), 0);
  EXPECT_EQ(std::string(path), here_ + "/c.ref");
  EXPECT_EQ(zqbhcpth(block, 4, path), -1);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(zqbhcpth(block, 7, path), -1);
  EXPECT_EQ(zqbhcpth(nullptr, 0, path), -1);
  EXPECT_EQ(zqppptoh(s_, object, nullptr), 0);
  EXPECT_EQ(zqbhcl(s_, handle), 0);
}

TEST_F(CollectionHandles, UpdateLockAndBusyFlag) {
  ZQBLOC loc = locator();
  ZQCFG block{};
  ASSERT_EQ(zqfgrd(s_, &loc, &block), 0);
  const struct {
    int32_t mode;
    int32_t result;
    int32_t error;
  } steps[] = {
      {1, -1, ZQEBUSY}, {3, 1, 0}, {2, 0, 0}, {2, -1, ZQENOLOCK}, {3, 0, 0}, {1, 0, 0}, {4, 0, 0},
      {4, -1, ZQEBUSY}, {6, 1, 0}, {5, 0, 0}, {5, -1, ZQENOLOCK}, {6, 0, 0}, {7, -1, ZQEARG}, {0, -1, ZQEARG},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(zqbhlk(s_, &block, step.mode), step.result) << step.mode;
    if (step.error != 0) expect_error(step.error, zq::WHO_ZQBHLK);
  }
  EXPECT_EQ(zqbhlk(s_, nullptr, 1), -1);
  expect_error(ZQEARG, zq::WHO_ZQBHLK);

  write_file("coll.CFG", "CAT = c.cat\nDCT = c.dct\nREF = c.ref\n");
  ASSERT_EQ(zqfgrd(s_, &loc, &block), 0);
  EXPECT_EQ(zqbhlk(s_, &block, 3), -1);
  expect_error(ZQEUNKN, zq::WHO_ZQBHLK);
  write_file("coll.CFG", std::string(kKeys) + "COL1 = m1.CFG\n");
  ASSERT_EQ(zqfgrd(s_, &loc, &block), 0);
  EXPECT_EQ(zqbhlk(s_, &block, 3), -1);
  expect_error(ZQECMPND, zq::WHO_ZQBHLK);
}

TEST_F(CollectionHandles, RelativePaths) {
  const struct {
    const char* path;
    const char* directory;
    int32_t result;
    const char* after;
  } cases[] = {
      {"/a/b", "/a/b/", 1, "."},
      {"/a/b/", "/a/b/", 1, "."},
      {"/a/b/c/x", "/a/b/", 1, "c/x"},
      {"/a/b/c/x", "/a/b", 1, "c/x"},
      {"/a/c/x", "/a/b/", 1, "../c/x"},
      {"/a", "/a/b/", 1, ".."},
      {"/c/x", "/a/b/", 0, "/c/x"},  // only one level up is tried
      {"/a/bc/x", "/a/b/", 1, "../bc/x"},
      {"/A/b/x", "/a/b/", 0, "/A/b/x"},  // exact bytes
      {"/c/x", "/a/", 1, "../c/x"},
      {"/x/y", "/", 1, "x/y"},
      {"", "/a/", 0, ""},
  };
  for (const auto& c : cases) {
    char path[261];
    std::strcpy(path, c.path);
    EXPECT_EQ(zqufrel(s_, path, c.directory), c.result) << c.path << " in " << c.directory;
    EXPECT_STREQ(path, c.after) << c.path << " in " << c.directory;
  }
  char path[8] = "/x";
  EXPECT_EQ(zqufrel(s_, path, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQUFREL);
  EXPECT_EQ(zqufrel(s_, nullptr, "/"), -1);
}

}  // namespace

namespace {

TEST_F(CollectionHandles, DocumentNamesAgainstTheDirectory) {
  write_file("coll.CFG", std::string(kKeys) + "PTH = docs\n");
  const uint16_t handle = open("r");
  ASSERT_NE(handle, 0) << zqegerr(s_);
  const std::string docs = here_ + "/docs/";

  char full[261];
  EXPECT_EQ(zqufma(s_, "a/b.txt", handle, full), static_cast<int32_t>(docs.size() + 7));
  EXPECT_EQ(std::string(full), docs + "a/b.txt");
  EXPECT_EQ(zqufma(s_, "", handle, full), 0);
  EXPECT_STREQ(full, "");
  EXPECT_EQ(zqufma(s_, "x", 0, full), -1);
  expect_error(ZQEARG, zq::WHO_ZQUFMA);

  const struct {
    const char* name;
    int32_t flags;
    int32_t result;
    std::string after;
  } cases[] = {
      {"sub/x.txt", 0x20, 1, "sub/x.txt"},            // against the document directory
      {"docs/sub/x.txt", 8, 1, "sub/x.txt"},          // against the working directory
      {"other/x.txt", 8, 1, "../other/x.txt"},
      {"/elsewhere/x.txt", 0x20, 0, "/elsewhere/x.txt"},  // outside stays a full path
      {"", 0x20, 0, ""},
  };
  for (const auto& c : cases) {
    ZQCDOC entry{};
    std::strcpy(entry.file_name, c.name);
    ZQCREC record{};
    record.entries = &entry;
    record.entry_count = 1;
    EXPECT_EQ(zqbfrel(s_, handle, &record, c.flags), c.result) << c.name << " error " << zqegerr(s_);
    EXPECT_EQ(std::string(entry.file_name), c.after) << c.name;
  }
  EXPECT_EQ(relative(handle, "x", 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQBFREL);
  ZQCDOC entry{};
  ZQCREC record{};
  record.entries = &entry;
  EXPECT_EQ(zqbfrel(s_, handle, &record, 8), -1);
  expect_error(ZQEARG, zq::WHO_ZQBFREL);
  EXPECT_EQ(zqbfrel(s_, handle, nullptr, 8), -1);
  EXPECT_EQ(zqbhcl(s_, handle), 0);
}

}  // namespace

namespace {

// Members m1, m2, ... beside the collection "coll", each with a catalog of
// its own; "coll" lists the first count of them.
class CompoundCollections : public CollectionHandles {
 protected:
  void make_members(int count) {
    std::string list;
    for (int i = 1; i <= count; ++i) {
      std::string m = "m";
      m += std::to_string(i);
      write_file(m + ".CFG", "CAT = " + m + ".cat\nCIX = " + m + ".cix\nDCT = c.dct\nREF = c.ref\n");
      list += "COL";
      list += std::to_string(i);
      list += " = " + m + ".CFG\n";
      if (::access((m + ".cat").c_str(), F_OK) == 0) continue;
      ASSERT_EQ(zqcvcrt(s_, (here_ + "/" + m + ".cat").c_str(), (here_ + "/" + m + ".cix").c_str(), nullptr, 0),
                0);
    }
    write_file("coll.CFG", list);
  }
};

TEST_F(CompoundCollections, MemberBitsAndCodes) {
  const struct {
    int members;
    uint16_t bits, mask;
  } sizes[] = {{1, 2, 3}, {2, 2, 3}, {3, 3, 7}, {6, 3, 7}, {7, 4, 15}};
  for (const auto& size : sizes) {
    make_members(size.members);
    const uint16_t handle = open("r");
    ASSERT_NE(handle, 0) << size.members << " error " << zqegerr(s_);
    const ZQBH top = header(handle);
    EXPECT_EQ(top.member_bits, size.bits) << size.members;
    EXPECT_EQ(top.member_mask, size.mask) << size.members;
    EXPECT_EQ(top.flags & (ZQBHFOPEN | ZQBHFCOMPOUND), ZQBHFOPEN | ZQBHFCOMPOUND);
    EXPECT_EQ(info(handle, ZQBHNMEM), size.members);
    EXPECT_EQ(info(handle, 4096), 6);
    EXPECT_EQ(info(handle, 5), 0);
    EXPECT_EQ(info(handle, ZQBHWR), 0);
    unsigned char charset[256];
    EXPECT_EQ(zqbhgi(s_, handle, 3, charset), 0);
    expect_refused(handle, 1, ZQECMPND);

    // The members belong to the top and hold a path table each.
    void* object = nullptr;
    ASSERT_EQ(zqppseqp(s_, size.members, handle, &object), 0);
    const auto* last = static_cast<const ZQBH*>(object);
    EXPECT_EQ(last->member_number, size.members);
    char path[261];
    EXPECT_EQ(zqbhcpth(last, 0, path), 0);
    EXPECT_EQ(std::string(path), here_ + "/m" + std::to_string(size.members) + ".cat");
    EXPECT_EQ(zqppptoh(s_, object, nullptr), 0);

    EXPECT_EQ(zqbhcl(s_, handle), 0);
    EXPECT_NE(zqppseqp(s_, 1, handle, &object), 0);  // the members went with it
  }
}

TEST_F(CompoundCollections, RefusedOpens) {
  make_members(2);
  char mode[8] = "W";
  EXPECT_EQ(zqbxop(s_, "coll", mode, "r"), 0);
  expect_error(ZQECMPND, zq::WHO_ZQBHCOM);
  // "w" falls back to reading.
  std::strcpy(mode, "w");
  const uint16_t handle = zqbxop(s_, "coll", mode, "r");
  ASSERT_NE(handle, 0) << zqegerr(s_);
  EXPECT_STREQ(mode, "r");
  EXPECT_EQ(zqbhcl(s_, handle), 0);

  ZQBLOC loc = locator();
  const struct {
    const char* open;
    const char* share;
  } refused[] = {{"rl", "r"}, {"r", "w"}};
  for (const auto& r : refused) {
    EXPECT_EQ(zqbhop(s_, &loc, r.open, r.share), 0) << r.open << r.share;
    expect_error(ZQECMPND, zq::WHO_ZQBHCOM);
  }

  // A member that is itself compound, and one that is missing: with "e" its
  // name is left in the locator.
  write_file("m2.CFG", "CAT = m2.cat\nCIX = m2.cix\nDCT = c.dct\nREF = c.ref\nCOL1 = m1.CFG\n");
  EXPECT_EQ(zqbhop(s_, &loc, "r", "r"), 0);
  expect_error(ZQECMPND, zq::WHO_ZQBHCOM);
  write_file("coll.CFG", "COL1 = m1.CFG\nCOL2 : missing\n");
  EXPECT_EQ(zqbhop(s_, &loc, "re", "r"), 0);
  EXPECT_EQ(zqegerr(s_), ZQENOCOLL);
  EXPECT_STREQ(loc.path, "missing");
  void* object = nullptr;
  EXPECT_EQ(zqppseqp(s_, 1, 0, &object), -1);  // nothing left behind

  // Member lines that do not begin with COL1: the keys before them are a
  // simple collection.
  write_file("coll.CFG", std::string(kKeys) + "COL2 = m1.CFG\n");
  loc = locator();
  const uint16_t simple = zqbhop(s_, &loc, "r", "r");
  ASSERT_NE(simple, 0) << zqegerr(s_);
  EXPECT_EQ(header(simple).flags & ZQBHFCOMPOUND, 0);
  EXPECT_EQ(info(simple, ZQBHNMEM), 0);
  EXPECT_EQ(zqbhcl(s_, simple), 0);
}

}  // namespace

namespace {

struct Listed {
  std::vector<std::string> names;
  int32_t stop_at = -1;  // the answer -5 to this call (0 = the first)
};

int32_t note_collection(const char* name, void* user, int32_t error, const char* server, const char* driver) {
  auto* listed = static_cast<Listed*>(user);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(driver, nullptr);
  listed->names.emplace_back(name);
  return static_cast<int32_t>(listed->names.size()) - 1 == listed->stop_at ? -5 : 1;
}

TEST_F(CollectionHandles, EnumeratesTheSearchList) {
  ASSERT_EQ(::mkdir("a", 0755), 0);
  ASSERT_EQ(::mkdir("a/sub", 0755), 0);
  ASSERT_EQ(::mkdir("b", 0755), 0);
  for (const char* file : {"a/x.CFG", "a/.CFG", "a/y.cfg", "a/y.CFG.old", "a/sub/z.CFG", "b/w.CFG"}) {
    write_file(file, "CAT = c.cat\n");
  }
  ASSERT_EQ(::mkdir("b/d.CFG", 0755), 0);  // a directory is no collection
  write_file("a/zelquor.ezq", "KITT z zq* zqtwl1op\n");  // the internal character set
  ASSERT_EQ(zqupenv(s_, ("ZELSEARCH=" + here_ + "/a;" + here_ + "/b").c_str()), 0);

  Listed listed;
  EXPECT_EQ(zqbhen(s_, note_collection, &listed, 2), 0);
  EXPECT_EQ(listed.names, (std::vector<std::string>{here_ + "/a/x.CFG", here_ + "/b/w.CFG"}));

  Listed stopped;
  stopped.stop_at = 0;
  EXPECT_EQ(zqbhen(s_, note_collection, &stopped, 2), -5);
  EXPECT_EQ(stopped.names, (std::vector<std::string>{here_ + "/a/x.CFG"}));

  EXPECT_EQ(zqbhen(s_, nullptr, nullptr, 2), -1);
  expect_error(ZQEARG, zq::WHO_ZQBHEN);
}

}  // namespace

namespace {

// Index data: a postings file of more than one byte, asked for with a share
// letter; a compound collection has it only when every member has it.
TEST_F(CompoundCollections, IndexData) {
  make_members(2);
  write_file("m1.CFG", "CAT = m1.cat\nCIX = m1.cix\nDCT = c.dct\nREF = full.ref\n");
  write_file("full.ref", "xy");
  const struct {
    const char* share;
    const char* second_ref;
    int32_t compound, member;
  } cases[] = {{"r", "c.ref", 0, 2}, {"r", "full.ref", 2, 2}, {"", "full.ref", 0, 0}};
  for (const auto& c : cases) {
    write_file("m2.CFG", std::string("CAT = m2.cat\nCIX = m2.cix\nDCT = c.dct\nREF = ") + c.second_ref + "\n");
    const uint16_t top = open("r", c.share);
    ASSERT_NE(top, 0) << zqegerr(s_);
    EXPECT_EQ(info(top, ZQBHIDX), c.compound) << c.share << c.second_ref;
    EXPECT_EQ(zqbhcl(s_, top), 0);
    ZQBLOC loc{};
    ASSERT_EQ(zqfgsl(s_, "m1", &loc), 0);
    const uint16_t member = zqbhop(s_, &loc, "r", c.share);
    ASSERT_NE(member, 0) << zqegerr(s_);
    EXPECT_EQ(info(member, ZQBHIDX), c.member) << c.share;
    EXPECT_EQ(zqbhcl(s_, member), 0);
  }
}

}  // namespace

namespace {

// The number of a compound collection's member is a slot of the table too,
// but no collection handle: every operation refuses it as stale, and the
// member stays with its top.
TEST_F(CompoundCollections, AMembersNumberIsNoHandle) {
  make_members(2);
  const uint16_t top = open("r");
  ASSERT_NE(top, 0) << zqegerr(s_);
  void* object = nullptr;
  ASSERT_EQ(zqppseqp(s_, 1, top, &object), 0);
  const uint16_t member = static_cast<const ZQBH*>(object)->handle;
  EXPECT_EQ(zqppptoh(s_, object, nullptr), 0);

  expect_refused(member, 0x8000, ZQEHANDLE);
  EXPECT_EQ(relative(member, "x", 0x20), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQBFREL);
  EXPECT_EQ(zqbhcl(s_, member), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQBHCL);

  EXPECT_EQ(info(top, ZQBHNMEM), 2);
  ASSERT_EQ(zqppseqp(s_, 2, top, &object), 0);  // both members are still there
  EXPECT_EQ(zqppptoh(s_, object, nullptr), 0);
  EXPECT_EQ(zqbhcl(s_, top), 0);
  EXPECT_EQ(zqppseqp(s_, 1, 0, &object), -1);
}

// A handle whose catalog volume is not open, because "d" closed it again
// after the open (which opened it to load the DTD even when the letters
// asked for neither reading nor writing): the codes the volume answers fail
// with its error, as does setting them.
TEST_F(CollectionHandles, CodesOfAVolumeNotOpen) {
  ZQBLOC loc = locator();
  for (const char* letters : {"d", "rd"}) {
    SCOPED_TRACE(letters);
    const uint16_t handle = zqbhop(s_, &loc, letters, "");
    ASSERT_NE(handle, 0) << zqegerr(s_);
    int32_t value = 0;
    EXPECT_EQ(zqbhgi(s_, handle, 1, &value), -1);
    expect_error(ZQECATRD, zq::WHO_ZQCVSTAT);
    EXPECT_EQ(zqbhgi(s_, handle, 215, &value), -1);
    expect_error(ZQECATRD, zq::WHO_ZQCVSTAT);
    const int32_t on = 1;
    EXPECT_EQ(zqbhsi(s_, handle, 7, &on), -1);
    expect_error(ZQECATRD, zq::WHO_ZQCVSET);
    EXPECT_EQ(info(handle, ZQBHWR), 0);  // the handle answers its own codes
    EXPECT_EQ(zqbhcl(s_, handle), 0);
  }
}

// The share letters of a compound open apply to its members: with "i" a
// member's damaged dynamic index is dropped, with "p" it is not probed.
TEST_F(CompoundCollections, ShareLettersReachTheMembers) {
  make_members(2);
  const struct {
    const char* share;
    const char* dyx;  // nullptr: no file
    int32_t error;
  } cases[] = {
      {"r", "ZQX\x02", ZQENOTDYX},
      {"ri", "ZQX\x02", 0},
      {"ri", "ZQY\x03", 0},
      {"rp", nullptr, 0},
      {"r", nullptr, ZQEDYXRD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    write_file("m2.CFG", "CAT = m2.cat\nCIX = m2.cix\nDCT = c.dct\nREF = c.ref\nDYX = m2.dyx\n");
    (void)::unlink("m2.dyx");
    if (c.dyx != nullptr) write_dyx("m2.dyx", c.dyx);
    const uint16_t handle = open("r", c.share);
    if (c.error != 0) {
      EXPECT_EQ(handle, 0);
      EXPECT_EQ(zqegerr(s_), c.error);
      continue;
    }
    ASSERT_NE(handle, 0) << zqegerr(s_);
    EXPECT_EQ(info(handle, ZQBHNMEM), 2);
    EXPECT_EQ(zqbhcl(s_, handle), 0);
  }
  void* object = nullptr;
  EXPECT_EQ(zqppseqp(s_, 1, 0, &object), -1);
}

// Every code on a compound collection, then on a closed handle: a compound
// collection answers the codes of the handle, the last member's descriptor
// values, 4096 and 5, refuses the rest with 79 and every setting; a closed
// handle is stale for every code.
TEST_F(CompoundCollections, EveryCodeOnACompoundAndAClosedHandle) {
  make_members(2);
  const uint16_t handle = open("r");
  ASSERT_NE(handle, 0) << zqegerr(s_);
  const int32_t answered[] = {200, 209, 203, 210, 0x8000, 0x4000, 0x2000, ZQBHVER, 3, 4096, 5};
  const int32_t refused[] = {1,   2,   4,   6,   7,   8,   9,   10,  11,  12,  16,  32,   64,   128, 129,
                             130, 131, 201, 202, 204, 206, 207, 211, 212, 213, 256, 512, 1024, 2048};
  unsigned char out[300];
  for (const int32_t code : answered) EXPECT_EQ(zqbhgi(s_, handle, code, out), 0) << code;
  for (const int32_t code : refused) {
    EXPECT_EQ(zqbhgi(s_, handle, code, out), -1) << code;
    expect_error(ZQECMPND, zq::WHO_ZQBHGI);
  }
  // Code 215 reads the catalog's flags, from member 1's volume, which the
  // open left open after loading the DTD.
  EXPECT_EQ(zqbhgi(s_, handle, 215, out), 0) << zqegerr(s_);
  std::memset(out, 0, sizeof out);
  for (const int32_t code : refused) {
    EXPECT_EQ(zqbhsi(s_, handle, code, out), -1) << code;
    expect_error(ZQECMPND, zq::WHO_ZQBHSI);
  }
  EXPECT_EQ(zqbhsi(s_, handle, 3, out), -1);
  expect_error(ZQECMPND, zq::WHO_ZQBHSI);
  EXPECT_EQ(zqbhsi(s_, handle, 5, out), -1);
  expect_error(ZQEARG, zq::WHO_ZQBHSI);

  EXPECT_EQ(zqbhcl(s_, handle), 0);
  EXPECT_EQ(zqbhcl(s_, handle), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQBHCL);
  for (const int32_t* codes : {std::begin(answered), std::begin(refused)}) {
    const int32_t* end = codes == std::begin(answered) ? std::end(answered) : std::end(refused);
    for (const int32_t* code = codes; code != end; ++code) {
      EXPECT_EQ(zqbhgi(s_, handle, *code, out), -1) << *code;
      expect_error(ZQEHANDLE, zq::WHO_ZQBHGI);
      if (*code == 5) continue;
      EXPECT_EQ(zqbhsi(s_, handle, *code, out), -1) << *code;
      expect_error(ZQEHANDLE, zq::WHO_ZQBHSI);
    }
  }
}

// An open that fails after its catalog volume was opened, under each open
// letter, leaves the handle table as it was (and no file open, which the
// session's stop checks).
TEST_F(CompoundCollections, FailedOpensLeaveNothing) {
  write_file("coll.CFG", std::string(kKeys) + "DYX = c.dyx\n");
  write_dyx("c.dyx", "ZQX\x02");
  ZQBLOC loc = locator();
  void* object = nullptr;
  for (const char* letters : {"r", "w", "rl", "wl", "rn", "rd", "re", "ra", ""}) {
    EXPECT_EQ(zqbhop(s_, &loc, letters, "r"), 0) << letters;
    EXPECT_EQ(zqegerr(s_), ZQENOTDYX) << letters;
    EXPECT_EQ(zqppseqp(s_, 1, 0, &object), -1) << letters;
  }
  // A compound collection whose second member is missing.
  make_members(2);
  write_file("coll.CFG", "COL1 = m1.CFG\nCOL2 = m1.CFG\nCOL3 = gone.CFG\n");
  for (const char* letters : {"r", "rn", "rd", "re", "ra", ""}) {
    EXPECT_EQ(zqbhop(s_, &loc, letters, "r"), 0) << letters;
    EXPECT_NE(zqegerr(s_), 0) << letters;
    EXPECT_EQ(zqppseqp(s_, 1, 0, &object), -1) << letters;
  }
}

// Member lists a hostile configuration can hold: a member that lists its
// compound again, directly or through another, names longer than a line's
// value, an empty name, and more members than the handle table holds.
TEST_F(CompoundCollections, HostileMemberLists) {
  make_members(2);
  const std::string long_name(300, 'x');
  const struct {
    std::string coll, m1;
    int32_t error;
  } cases[] = {
      {"COL1 = coll.CFG\n", "", ZQECMPND},
      {"COL1 = m1.CFG\nCOL2 = coll.CFG\n", "", ZQECMPND},
      {"COL1 = m1.CFG\n", "CAT = m1.cat\nCIX = m1.cix\nDCT = c.dct\nREF = c.ref\nCOL1 = coll.CFG\n", ZQECMPND},
      {"COL1 : " + long_name + "\n", "", ZQETOOBIG},
      {"COL1 = m1.CFG\nCOL2 : " + long_name + "\n", "", ZQETOOBIG},
      {"COL1 = m1.CFG\nCOL2 : \"\"\n", "", ZQENOCOLL},
  };
  ZQBLOC loc = locator();
  void* object = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coll.substr(0, 40));
    write_file("coll.CFG", c.coll);
    write_file("m1.CFG", c.m1.empty() ? "CAT = m1.cat\nCIX = m1.cix\nDCT = c.dct\nREF = c.ref\n" : c.m1);
    loc = locator();
    EXPECT_EQ(zqbhop(s_, &loc, "re", "r"), 0);
    EXPECT_EQ(zqegerr(s_), c.error);
    EXPECT_NE(std::memchr(loc.path, '\0', sizeof loc.path), nullptr);
    EXPECT_EQ(zqppseqp(s_, 1, 0, &object), -1);
  }
  write_file("m1.CFG", "CAT = m1.cat\nCIX = m1.cix\nDCT = c.dct\nREF = c.ref\n");
  std::string many;
  for (int i = 1; i <= 200; ++i) many += "COL" + std::to_string(i) + " = m1.CFG\n";
  write_file("coll.CFG", many);
  loc = locator();
  EXPECT_EQ(zqbhop(s_, &loc, "r", "r"), 0);
  expect_error(ZQEFULL, zq::WHO_ZQPPALLP);
  EXPECT_EQ(zqppseqp(s_, 1, 0, &object), -1);
}

}  // namespace
