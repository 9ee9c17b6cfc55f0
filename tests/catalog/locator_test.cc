// Tests of the collection locator on this machine: where zqfgsl looks for
// NAME.CFG and what the locator holds when it is there and when it is not,
// and the names that zqfgsh keeps local or refuses before asking a server.
// The server walk is in tests/net/locate_two_sided_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/message_files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::current_directory;
using zq::test::FreshSessionTest;
using zq::test::write_file;

// "{here}", "{create}" and "{home}" in a row stand for the case's
// directory, the creation directory and HOME.
struct LookupRow {
  const char* name;
  std::vector<const char*> files;  // made before the lookup
  const char* asked;
  int32_t result;
  int32_t error;
  const char* path;  // "" when the lookup failed
};

const LookupRow kLookupRows[] = {
    {"found on the search list", {"coll.CFG"}, "coll", 0, 0, "{here}/coll.CFG"},
    {"not found: the path in the creation directory", {}, "coll", ZQENOCOLL, ZQENOCOLL, "{create}/coll.CFG"},
    {"ten characters before the dot", {}, "abcdefghij", ZQENOCOLL, ZQENOCOLL, "{create}/abcdefghij.CFG"},
    {"eleven characters", {"abcdefghijk.CFG"}, "abcdefghijk", -1, ZQETOOBIG, ""},
    {"eleven before the first dot", {}, "abcdefghijk.x", -1, ZQETOOBIG, ""},
    {"a long extension", {}, "abcdefghij.extension", ZQENOCOLL, ZQENOCOLL, "{create}/abcdefghij.extension"},
    {"an extension gets no .CFG", {"x.y"}, "x.y", 0, 0, "{here}/x.y"},
    {"only the last component counts", {"sub.directory/abcdefghij.CFG"}, "sub.directory/abcdefghij", 0, 0,
     "{here}/sub.directory/abcdefghij.CFG"},
    {"a path is looked at as written", {"coll.CFG"}, "sub/coll", ZQENOCOLL, ZQENOCOLL, "{here}/sub/coll.CFG"},
    {"backslashes separate", {"sub/coll.CFG"}, "sub\\coll", 0, 0, "{here}/sub/coll.CFG"},
    {"the case is kept", {"Mixed.CFG"}, "Mixed", 0, 0, "{here}/Mixed.CFG"},
    {".CFG is matched in upper case", {"lower.cfg"}, "lower", ZQENOCOLL, ZQENOCOLL, "{create}/lower.CFG"},
    {"a drive: relative to HOME/ZELQUOR", {"home/ZELQUOR/coll.CFG"}, "X:coll", 0, 0, "{home}/ZELQUOR/coll.CFG"},
    {"a drive and a directory", {"home/ZELQUOR/sub/coll.CFG"}, "x:sub/coll", 0, 0, "{home}/ZELQUOR/sub/coll.CFG"},
    {"a drive and an absolute path", {"sub/coll.CFG"}, "X:{here}/sub/coll", 0, 0, "{here}/sub/coll.CFG"},
    {"a drive: not found stays under HOME", {}, "X:coll", ZQENOCOLL, ZQENOCOLL, "{home}/ZELQUOR/coll.CFG"},
};

class LocatorTest : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    here_ = current_directory();
    ASSERT_EQ(::mkdir("create", 0755), 0);
    ASSERT_EQ(zqupenv(s_, ("ZELCREATE=" + here_ + "/create").c_str()), 0);
    ASSERT_EQ(zqupenv(s_, ("HOME=" + here_ + "/home").c_str()), 0);
    ASSERT_EQ(zqupenv(s_, "ZQNPATH="), 0);
    // A plug-in table without network drivers, with the set message texts are read in.
    write_file("zelquor.ezq", "KITT default zq* zqtwl1op\n");
    ASSERT_EQ(::chmod("zelquor.ezq", 0644), 0);
  }

  // The error a server list entry through a driver the table lacks gives.
  void expect_no_driver() {
    EXPECT_EQ(zqegerr(s_), ZQENET);
    EXPECT_EQ(zqegsub(s_), 11);
  }

  std::string expand(std::string text) const {
    const std::pair<std::string, std::string> marks[] = {
        {"{here}", here_}, {"{create}", here_ + "/create"}, {"{home}", here_ + "/home"}};
    for (const auto& [mark, value] : marks) {
      for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), value);
      }
    }
    return text;
  }

  // Makes a file and the directories above it.
  static void make(const std::string& path) {
    for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
      (void)::mkdir(path.substr(0, at).c_str(), 0755);
    }
    write_file(path, "CAT = c.cat\n");
  }

  std::string here_;
};

TEST_F(LocatorTest, LocalLookup) {
  for (const LookupRow& row : kLookupRows) {
    SCOPED_TRACE(row.name);
    for (const char* file : row.files) make(file);
    ZQBLOC locator;
    std::memset(&locator, 'x', sizeof locator);
    const std::string name = expand(row.asked);
    EXPECT_EQ(zqfgsl(s_, name.c_str(), &locator), row.result);
    EXPECT_EQ(zqegerr(s_), row.error);
    if (row.error != 0) {
      EXPECT_EQ(zqegwho(s_), zq::WHO_ZQFGSL);
    }
    const std::string path = expand(row.path);
    EXPECT_EQ(std::string(locator.path), path);
    EXPECT_EQ(std::string(locator.directory), path.substr(0, path.rfind('/') + 1));
    EXPECT_STREQ(locator.drive, "");
    EXPECT_STREQ(locator.server, "");
    EXPECT_STREQ(locator.driver, "");
    for (const char* file : row.files) EXPECT_EQ(::unlink(file), 0);
  }
}

// HOME "/" counts as no HOME: the product directory is /ZELQUOR/.
TEST_F(LocatorTest, DriveWithoutHome) {
  ASSERT_EQ(zqupenv(s_, "HOME=/"), 0);
  ZQBLOC locator;
  EXPECT_EQ(zqfgsl(s_, "X:zqnone", &locator), ZQENOCOLL);
  EXPECT_STREQ(locator.path, "/ZELQUOR/zqnone.CFG");
  EXPECT_STREQ(locator.directory, "/ZELQUOR/");
}

TEST_F(LocatorTest, RefusedArguments) {
  ZQBLOC locator;
  EXPECT_EQ(zqfgsh(s_, nullptr, &locator), -301);
  expect_error(ZQEARG, zq::WHO_ZQFGSH);
  EXPECT_EQ(zqfgsh(s_, "", &locator), -301);
  expect_error(ZQEARG, zq::WHO_ZQFGSH);
  EXPECT_EQ(zqfgsh(s_, "coll", nullptr), -302);
  expect_error(ZQEARG, zq::WHO_ZQFGSH);
  EXPECT_EQ(zqfgsl(s_, nullptr, &locator), -1);
  expect_error(ZQEARG, zq::WHO_ZQFGSL);
  EXPECT_EQ(zqfgsh(nullptr, "coll", &locator), -200);
  EXPECT_EQ(zqfgsl(nullptr, "coll", &locator), -200);
}

// With a server list whose one server cannot be reached (no such driver),
// a name that would ask it fails with the network error; "@." and a
// directory part keep the lookup local.
TEST_F(LocatorTest, NamesThatStayLocal) {
  make("coll.CFG");
  ASSERT_EQ(zqupenv(s_, "ZQNPATH=127.0.0.1/nodriver"), 0);
  ZQBLOC locator;
  EXPECT_EQ(zqfgsh(s_, "none", &locator), -1);
  expect_no_driver();
  EXPECT_STREQ(locator.server, "127.0.0.1");
  EXPECT_STREQ(locator.driver, "nodriver");

  EXPECT_EQ(zqfgsh(s_, "coll", &locator), 0);
  EXPECT_EQ(std::string(locator.path), here_ + "/coll.CFG");
  EXPECT_STREQ(locator.server, "");
  EXPECT_EQ(zqfgsh(s_, "coll@.", &locator), 0);
  EXPECT_EQ(std::string(locator.path), here_ + "/coll.CFG");
  EXPECT_EQ(zqfgsh(s_, "none@.", &locator), ZQENOCOLL);
  EXPECT_EQ(std::string(locator.path), here_ + "/create/none.CFG");
  EXPECT_STREQ(locator.server, "");
  EXPECT_EQ(zqfgsh(s_, "sub/none", &locator), ZQENOCOLL);
  EXPECT_EQ(zqfgsh(s_, "X:none", &locator), ZQENOCOLL);

  EXPECT_EQ(zqfgsh(s_, "sub/none@127.0.0.1", &locator), -1);
  expect_error(ZQENOTSUP, zq::WHO_ZQFGSH);
  EXPECT_EQ(zqfgsh(s_, "X:none@127.0.0.1", &locator), -1);
  expect_error(ZQENOTSUP, zq::WHO_ZQFGSH);
  EXPECT_EQ(zqfgsh(s_, "abcdefghijk@127.0.0.1", &locator), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQFGSH);
  EXPECT_EQ(zqfgsh(s_, "none@127.0.0.1", &locator), -1);
  expect_no_driver();
}

// The server list: ZQNPATH, else message 114 of the message file, where
// "#" means none; a list of more than 260 characters is not used.
TEST_F(LocatorTest, ServerList) {
  ASSERT_TRUE(zq::test::make_container("@object zqmess\n114 #\n"));
  ZQBLOC locator;
  EXPECT_EQ(zqfgsh(s_, "none@127.0.0.1", &locator), -1);
  expect_error(ZQENOTSUP, zq::WHO_ZQFGSH);
  EXPECT_EQ(zqfgsh(s_, "none", &locator), ZQENOCOLL);

  ASSERT_EQ(zqupenv(s_, ("ZQNPATH=127.0.0.1/" + std::string(300, 'd')).c_str()), 0);
  EXPECT_EQ(zqfgsh(s_, "none@127.0.0.1", &locator), -1);
  expect_error(ZQENOTSUP, zq::WHO_ZQFGSH);

  ASSERT_EQ(zqupenv(s_, "ZQNPATH="), 0);
  ASSERT_EQ(zqgmclos(s_), 0);
  ASSERT_TRUE(zq::test::make_container("@object zqmess\n114 127.0.0.1/nodriver  \\\n\n"));
  EXPECT_EQ(zqfgsh(s_, "none@127.0.0.1", &locator), -1);
  expect_no_driver();
  EXPECT_STREQ(locator.driver, "nodriver");
}

// Entries of the server list: empty ones are no entries; an address must
// fit the locator's 80 bytes and a driver spec its 64, else the search
// fails with 13 rather than ask a server cut short.
TEST_F(LocatorTest, ServerListEntries) {
  const std::string address79(79, 'a');
  const struct {
    std::string list;
    int32_t error;
    std::string asked;  // the server the locator names after the failure
  } cases[] = {
      {";;", ZQENOCOLL, ""},
      {";;127.0.0.1/nodriver;;", ZQENET, "127.0.0.1"},
      {address79 + "/nodriver", ZQENET, address79},
      {address79 + "a/nodriver", ZQETOOBIG, ""},
      {"127.0.0.1/" + std::string(63, 'd'), ZQENET, "127.0.0.1"},
      {"127.0.0.1/" + std::string(64, 'd'), ZQETOOBIG, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(zqupenv(s_, ("ZQNPATH=" + c.list).c_str()), 0);
    ZQBLOC locator;
    EXPECT_EQ(zqfgsh(s_, "none", &locator), -1) << c.list;
    EXPECT_EQ(zqegerr(s_), c.error) << c.list;
    if (c.error != ZQENET) {
      EXPECT_EQ(zqegwho(s_), zq::WHO_ZQFGSH) << c.list;
    }
    EXPECT_EQ(std::string(locator.server), c.asked) << c.list;
  }
}

}  // namespace
