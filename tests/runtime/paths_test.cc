// paths_test.cc: canonical form, path relations, full paths from a name and a
// directory, expansion against the directory cache, and what is left of
// drives (paths.cc).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::platform::directory_calls;
using zq::test::FailCall;
using DirectoryCalls = zq::platform::DirectoryCalls;

std::string canonical(const std::string& path) {
  std::string buffer = path;
  zqufcan(buffer.data());
  return buffer.c_str();
}

std::string working_directory() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

using PathNames = zq::test::SessionTest;

TEST(CanonicalPath, Cases) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/a/./b/../c/", "/a/c"},        // ".", ".." with its component, the trailing separator
      {"\\a\\.\\b\\..\\c\\", "/a/c"},  // "\" is a separator and becomes "/"
      {"/..", "/"},                    // nothing above the root
      {"/../a/..", "/"},
      {"/", "/"},
      {"///a//b//", "/a/b"},           // a run of separators at the front is the root
      {"///etc/../tmp", "/tmp"},       // no network prefix: "//etc" is "/etc"
      {"//host/..", "/"},
      {"\\\\a\\..\\..", "/"},          // "\\" as well
      {"a/../../b", "../b"},           // a leading ".." of a relative path stays
      {"../../a", "../../a"},
      {"a/..", "."},
      {"./", "."},
      {"a//b/./", "a/b"},
      {"X:a/./b", "X:a/b"},            // no drives: an ordinary name
      {"Ab/CD", "Ab/CD"},              // no case folding
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.path), c.expected) << c.path;
  zqufcan(nullptr);  // harmless
}

// There is no limit on the number of components: a deep path is
// canonicalised like a short one.
TEST(CanonicalPath, ManyComponents) {
  std::string path = "/";
  std::string expected = "/";
  for (int i = 0; i < 60; ++i) {
    const std::string name = std::to_string(i);
    path.append("d").append(name).append("/./");
    if (i < 59) expected.append(i > 0 ? "/d" : "d").append(name);
  }
  path += "../";
  EXPECT_EQ(canonical(path), expected);
}

TEST_F(PathNames, Relations) {
  const struct {
    const char* first;
    const char* second;
    int32_t expected;
  } cases[] = {
      {"/a", "/a", 3},     {"/a/", "/a", 3},     {"/a", "/a/", 3},     {"/a", "/a/b", 2},
      {"/a/", "/a/b", 2},  {"/", "/x", 2},       {"/a/b", "/a", 1},    {"/a/b", "/a/", 1},
      {"/ab", "/a", 0},    {"/a", "/ab", 0},     {"/a/b", "/a/c", 0},  {"/A", "/a", 0},
      {"\\a\\", "/a/b", 2}, {"/a\\b", "/a/b", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zquflcmp(s_, c.first, c.second), c.expected) << c.first << " " << c.second;
  }
  EXPECT_EQ(zquflcmp(s_, nullptr, "/a"), -1);
  expect_error(ZQEARG, zq::WHO_ZQUFLCMP);
  EXPECT_EQ(zquflcmp(s_, "/a", nullptr), -1);
}

TEST_F(PathNames, FullPathFromNameAndDirectory) {
  const struct {
    const char* name;
    const char* directory;
    const char* expected;
  } cases[] = {
      {"b.txt", "/docs/", "/docs/b.txt"},
      {"b.txt", "/docs", "/docs/b.txt"},  // a separator is put between
      {"/x/y", "/docs/", "/x/y"},         // an absolute name stands alone
      {"\\x\\y", "/docs/", "/x/y"},
      {"//h/s/a", "/docs/", "/h/s/a"},
      {"../b", "/docs/sub/", "/docs/b"},
      {"X:a", "/d/", "/d/X:a"},
      {"./a/", "d\\", "d/a"},
      {"a", "", "a"},
      {"a", nullptr, "a"},
  };
  for (const auto& c : cases) {
    char out[261] = "untouched";
    EXPECT_EQ(zquffrpd(s_, c.name, c.directory, out), static_cast<int32_t>(std::strlen(c.expected))) << c.name;
    EXPECT_STREQ(out, c.expected);
  }
  char out[261] = "x";
  EXPECT_EQ(zquffrpd(s_, "", "/docs/", out), 0);
  EXPECT_STREQ(out, "");
}

TEST_F(PathNames, FullPathLimits) {
  char out[261] = "untouched";
  EXPECT_EQ(zquffrpd(s_, nullptr, "/d/", out), -1);
  expect_error(ZQEARG, zq::WHO_ZQUFFRPD);
  EXPECT_EQ(zquffrpd(s_, "a", "/d/", nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQUFFRPD);

  const std::string long_name(256, 'n');
  EXPECT_EQ(zquffrpd(s_, long_name.c_str(), "/d/", out), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQUFFRPD);
  EXPECT_EQ(zquffrpd(s_, long_name.substr(1).c_str(), "/d/", out), 255 + 3);

  // 260 characters fit; 261 do not, and the output stays as it was.
  const std::string directory = "/" + std::string(200, 'd') + "/";
  EXPECT_EQ(zquffrpd(s_, std::string(58, 'n').c_str(), directory.c_str(), out), 260);
  std::strcpy(out, "untouched");
  EXPECT_EQ(zquffrpd(s_, std::string(59, 'n').c_str(), directory.c_str(), out), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQUFFRPD);
  EXPECT_STREQ(out, "untouched");
  // A long join that canonicalises to a short path is fine.
  const std::string deep = directory + std::string(150, 'x') + "/";
  EXPECT_EQ(zquffrpd(s_, ("../" + std::string(50, 'n')).c_str(), deep.c_str(), out), 252);
}

TEST_F(PathNames, ExpandAgainstCache) {
  const std::string cwd = working_directory();
  const struct {
    const char* name;
    const char* cache;  // NULL: no cache
    std::string expected;
  } cases[] = {
      {"a/./b\\..\\c", nullptr, "a/c"},  // no cache: only normalised and canonicalised
      {"x", "/base", "/base/x"},
      {"x/../y", "/base/", "/base/y"},
      {"", "/base", "/base"},
      {"/abs/./y", "/base", "/abs/y"},    // rooted: as it is
      {"\\abs", "/base", "/abs"},
      {"//net/a/../b", "/base", "/net/b"},
      {"X:a", "/base", "/base/X:a"},
      {"x", "", cwd + "/x"},               // an empty cache is filled first
  };
  for (const auto& c : cases) {
    char cache[261] = "";
    if (c.cache != nullptr) std::strcpy(cache, c.cache);
    char out[261] = "untouched";
    EXPECT_EQ(zqutxf(s_, c.name, out, c.cache != nullptr ? cache : nullptr, 0), out) << c.name;
    EXPECT_EQ(std::string(out), c.expected) << c.name;
  }
  char cache[261] = "";
  char out[261];
  ASSERT_EQ(zqutxf(s_, "x", out, cache, 0), out);
  EXPECT_EQ(std::string(cache), cwd);
  EXPECT_EQ(zqutxf(nullptr, "a/./b", out, nullptr, 0), out);  // no session needed
  EXPECT_STREQ(out, "a/b");
}

TEST_F(PathNames, ExpandFailures) {
  char out[261] = "untouched";
  char cache[261] = "/base";
  EXPECT_EQ(zqutxf(s_, std::string(256, 'n').c_str(), out, cache, 0), nullptr);
  expect_error(ZQETOOBIG, zq::WHO_ZQUTXF);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(zqutxf(s_, nullptr, out, cache, 0), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQUTXF);

  // The working directory cannot be had: too long for the cache, or gone.
  const struct {
    int error;
    int32_t expected;
  } failures[] = {{ERANGE, ZQETOOBIG}, {ENOENT, ZQEFAIL}};
  for (const auto& f : failures) {
    char empty[261] = "";
    auto guard = FailCall<&DirectoryCalls::getcwd>::nth(directory_calls, 1, f.error);
    EXPECT_EQ(zqutxf(s_, "x", out, empty, 0), nullptr);
    expect_error(f.expected, zq::WHO_ZQUTXF);
    EXPECT_EQ(zqegsub(s_), f.error);
    EXPECT_STREQ(empty, "");
  }
}

TEST_F(PathNames, Drives) {
  char directory[261] = "";
  EXPECT_EQ(zqugcwd(0, directory), 0);
  EXPECT_EQ(std::string(directory), working_directory());
  EXPECT_EQ(zqugcwd(1, directory), -1);
  EXPECT_EQ(zqugcwd(0, nullptr), -1);
  EXPECT_EQ(zqugdsk(), 0);
  EXPECT_EQ(zqusdsk(s_, 'C'), -1);
  expect_error(ZQENOTSUP, zq::WHO_ZQUSDSK);
}

}  // namespace
