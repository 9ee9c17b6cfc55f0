// environment_test.cc: the session's environment list (zqupenv, zqugenv), the
// search list block built from it (zqusdlst), the temporary directory
// (zqustdir, and the start's warning 100 when there is none), the file search
// along the lists (zqusfsch) and the choice of a work directory (zquttd).
//
// Every test starts from a process environment without the variables the
// engine reads, and puts back what it found.
#include "bpi/runtime/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"

namespace {

using zq::test::write_file;
using zq::platform::directory_calls;
using zq::platform::file_calls;
using zq::test::FailCall;
using DirectoryCalls = zq::platform::DirectoryCalls;
using FileCalls = zq::platform::FileCalls;

const char* const kEngineVariables[] = {"ZELSEARCH", "ZELCREATE", "ZELPATH", "ZELTEMP", "HOME",
                                        "PATH",      "TEMP",      "TMPDIR",  "ZQDELMAX"};

// Unsets the engine's variables for the life of the guard, then puts back
// what the process had.
class CleanEnvironment {
 public:
  CleanEnvironment() {
    for (const char* name : kEngineVariables) {
      const char* value = std::getenv(name);
      saved_.push_back(value == nullptr ? std::nullopt : std::optional<std::string>(value));
      ::unsetenv(name);
    }
  }
  ~CleanEnvironment() {
    std::size_t i = 0;
    for (const char* name : kEngineVariables) {
      if (saved_[i].has_value()) {
        ::setenv(name, saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
      ++i;
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

std::string working_directory() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

void make_directory(const std::string& path) { ::mkdir(path.c_str(), 0755); }

// "V<i>=<value>". Built by appending: GCC 12 at -O3 sees a false overlap in
// "V" + std::string (-Wrestrict).
std::string numbered(int i, const std::string& value) {
  std::string text(1, 'V');
  text.append(std::to_string(i)).append(1, '=').append(value);
  return text;
}

class Environment : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  void start() {
    const int32_t started = zqapiini(0, 0, nullptr, 0, &s_);
    ASSERT_TRUE(started == 0 || started == ZQEDIR) << started;
  }
  void stop() {
    if (s_ != nullptr) {
      EXPECT_EQ(zqapitrm(s_), 0);
    }
    s_ = nullptr;
  }
  void set(const std::string& assignment) {
    ASSERT_EQ(zqupenv(s_, assignment.c_str()), 0) << assignment << " error " << zqegerr(s_);
  }
  std::string search_list() const { return s_->search_list_block; }

  void expect_error(int32_t error, int32_t who) {
    EXPECT_EQ(zqegerr(s_), error);
    EXPECT_EQ(zqegwho(s_), who);
  }

  CleanEnvironment clean_;
  const std::string work_ = working_directory();
  ZQSESS* s_ = nullptr;
};

// ---- the list ---------------------------------------------------------------

TEST_F(Environment, SetReplaceAndRemoveKeepTheListInOrder) {
  set("A=1");
  set("B=2");
  set("C=3");
  set("b=lower");  // names compare with their case
  EXPECT_STREQ(zqugenv(s_, "B"), "2");
  EXPECT_STREQ(zqugenv(s_, "b"), "lower");

  set("A=one");  // replaced where it stood
  EXPECT_EQ(zqupefnd(s_, "A"), 0);
  EXPECT_STREQ(zqupeget(s_, "A"), "one");

  set("A=");  // removed: the others move down
  EXPECT_EQ(zqupefnd(s_, "A"), -1);
  EXPECT_EQ(zqupefnd(s_, "B"), 0);
  EXPECT_EQ(zqupefnd(s_, "C"), 1);
  EXPECT_EQ(zqupefnd(s_, "b"), 2);
  EXPECT_EQ(s_->environment->last, 2);
  EXPECT_EQ(zqugenv(s_, "A"), nullptr);

  set("NEVER=");  // removing what is not there changes nothing
  EXPECT_EQ(s_->environment->last, 2);
}

TEST_F(Environment, ListGrowsByTenAndValuesStayPut) {
  set("FIRST=value");
  const char* first = zqugenv(s_, "FIRST");
  for (int i = 0; i < 24; ++i) set(numbered(i, std::to_string(i)));
  EXPECT_EQ(s_->environment->capacity, 30);
  EXPECT_EQ(s_->environment->last, 24);
  EXPECT_EQ(zqugenv(s_, "FIRST"), first);  // the block moved, the entry did not
  EXPECT_STREQ(zqugenv(s_, "V23"), "23");
}

TEST_F(Environment, RefusedAssignmentsChangeNothing) {
  set("KEEP=1");
  // Work directories all, but relative, or split apart by a ";" list.
  make_directory(work_ + "/relative");
  make_directory(work_ + "/semi;colon");
  write_file("plain", "x");
  struct Case {
    std::optional<std::string> text;
    int32_t error;
  } cases[] = {
      {std::nullopt, ZQEARG},
      {"NOEQUALS", ZQESYNTAX},
      {"=value", ZQESYNTAX},
      {"ZELTEMP=/no/such/directory", ZQEDIR},
      {"ZELCREATE=/no/such/directory", ZQEDIR},
      {"ZELTEMP=" + work_ + "/plain", ZQEDIR},
      {"ZELTEMP=relative", ZQEDIR},
      {"ZELCREATE=relative", ZQEDIR},
      {"ZELTEMP=" + work_ + "/semi;colon", ZQEDIR},
      {"ZELCREATE=" + work_ + "/semi;colon", ZQEDIR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zqupenv(s_, c.text ? c.text->c_str() : nullptr), -1) << c.text.value_or("NULL");
    expect_error(c.error, zq::WHO_ZQUPENV);
  }
  EXPECT_EQ(s_->environment->last, 0);
  EXPECT_EQ(zqupeget(s_, "ZELTEMP"), nullptr);
  EXPECT_EQ(zqupenv(nullptr, "A=1"), -200);
  EXPECT_EQ(zqugenv(nullptr, "A"), nullptr);
  EXPECT_EQ(zqugenv(s_, nullptr), nullptr);
}

TEST_F(Environment, MemoryShortLeavesTheListAsItWas) {
  for (int i = 0; i < 10; ++i) set(numbered(i, "x"));  // full: the next one grows it
  auto guard = FailCall<&zq::platform::MemoryCalls::realloc>::nth(zq::platform::memory_calls, 1,
                                                                  ENOMEM);
  EXPECT_EQ(zqupenv(s_, "EXTRA=1"), -1);
  expect_error(ZQENOMEM, zq::WHO_ZQUPENV);
  EXPECT_EQ(s_->environment->last, 9);
  EXPECT_EQ(zqupeget(s_, "EXTRA"), nullptr);
}

// A process variable is read once, through the checks of zqupenv.
TEST_F(Environment, ProcessVariablesAreTakenOnceAndChecked) {
  ::setenv("ZQTEST_VALUE", "first", 1);
  EXPECT_STREQ(zqugenv(s_, "ZQTEST_VALUE"), "first");
  EXPECT_GE(zqupefnd(s_, "ZQTEST_VALUE"), 0);
  ::setenv("ZQTEST_VALUE", "second", 1);
  EXPECT_STREQ(zqugenv(s_, "ZQTEST_VALUE"), "first");
  ::unsetenv("ZQTEST_VALUE");

  ::setenv("ZELCREATE", "/no/such/directory", 1);
  s_->error = ZQERR{};
  EXPECT_EQ(zqugenv(s_, "ZELCREATE"), nullptr);  // refused: reads as unset
  EXPECT_EQ(zqegerr(s_), 0);                      // and zqugenv reports nothing
  EXPECT_EQ(zqupeget(s_, "ZELCREATE"), nullptr);
}

// ---- the search list block ---------------------------------------------------

TEST_F(Environment, SearchListAndCreationDirectoryFromTheVariables) {
  const std::string home = work_ + "/home";
  const std::string data = zq::kDataDirectory;
  make_directory(work_ + "/create");
  struct Case {
    std::vector<std::string> assignments;
    std::string list;
    std::string creation;
    bool user_list;
  } cases[] = {
      {{}, work_ + ";" + data, work_, false},
      {{"ZELSEARCH=/data/a;/data/b"}, "/data/a;/data/b", work_, true},
      {{"ZELSEARCH=\\data\\a;\\data\\b"}, "/data/a;/data/b", work_, true},
      {{"HOME=" + home}, work_ + ";" + home + "/ZELQUOR;" + data, home + "/ZELQUOR", false},
      {{"HOME=" + home + "/"}, work_ + ";" + home + "/ZELQUOR;" + data, home + "/ZELQUOR", false},
      {{"ZELPATH=/p1;/p2"}, work_ + ";/p1;/p2;" + data, work_, true},
      {{"ZELPATH=" + work_ + ";/p"}, work_ + ";/p;" + data, work_, true},
      {{"ZELPATH=" + data}, work_ + ";" + data, work_, true},
      {{"HOME=" + home, "ZELCREATE=" + work_ + "/create"},
       work_ + ";" + home + "/ZELQUOR;" + data, work_ + "/create", false},
      {{"ZELSEARCH=/s", "ZELCREATE=" + work_ + "/create"}, "/s", work_ + "/create", true},
      // A HOME that is relative or holds a ";" is taken as unset.
      {{"HOME=home"}, work_ + ";" + data, work_, false},
      {{"HOME=/a;b"}, work_ + ";" + data, work_, false},
  };
  for (const Case& c : cases) {
    stop();
    start();
    for (const std::string& assignment : c.assignments) set(assignment);
    EXPECT_EQ(search_list(), c.list) << c.list;
    EXPECT_EQ(std::string(s_->creation_directory), c.creation) << c.list;
    EXPECT_EQ((s_->flags & zq::kSessionUserSearchList) != 0, c.user_list) << c.list;
  }
}

TEST_F(Environment, PathCopyKeepsAbsoluteElements) {
  EXPECT_EQ(s_->path_copy, nullptr);  // PATH unset
  struct Case {
    const char* path;
    const char* copy;  // NULL: no copy
  } cases[] = {
      {"PATH=/usr/bin", "/usr/bin"},
      {"PATH=/usr/bin::relative:/bin:", "/usr/bin;/bin"},
      {"PATH=relative:.", nullptr},
      {"PATH=/nonexistent;:/bin", "/bin"},  // split at ";" later, it held an empty element
      {"PATH=/a;b", nullptr},
  };
  for (const Case& c : cases) {
    set(c.path);
    if (c.copy == nullptr) {
      EXPECT_EQ(s_->path_copy, nullptr) << c.path;
    } else {
      ASSERT_NE(s_->path_copy, nullptr) << c.path;
      EXPECT_STREQ(s_->path_copy, c.copy);
    }
    EXPECT_EQ(search_list(), work_ + ";" + zq::kDataDirectory);
  }
}

// The process's variables are read by the start itself. Each one taken while
// the list is built must not start a second build (which freed the block the
// first one was filling, or leaked one).
TEST(SearchListAtStart, ProcessVariablesTakenWhileBuilding) {
  CleanEnvironment clean;
  const std::string work = working_directory();
  make_directory(work + "/made");
  ::setenv("ZELPATH", "/p1;/p2", 1);
  ::setenv("ZELCREATE", (work + "/made").c_str(), 1);
  ::setenv("HOME", "/nonexistent/home", 1);
  ::setenv("PATH", "/bin:/usr/bin", 1);
  ZQSESS* s = nullptr;
  const int32_t started = zqapiini(0, 0, nullptr, 0, &s);
  ASSERT_TRUE(started == 0 || started == ZQEDIR);
  EXPECT_EQ(std::string(s->search_list_block),
            work + ";/nonexistent/home/ZELQUOR;/p1;/p2;" + zq::kDataDirectory);
  EXPECT_EQ(std::string(s->creation_directory), work + "/made");
  EXPECT_STREQ(s->path_copy, "/bin;/usr/bin");
  EXPECT_NE(s->flags & zq::kSessionUserSearchList, 0);
  EXPECT_EQ(zqapitrm(s), 0);
}

// The working directory stands once when it is also another candidate.
char* data_directory_as_cwd(char* buffer, std::size_t size) {
  const std::size_t data_size = std::strlen(zq::kDataDirectory) + 1;
  if (size < data_size) {
    errno = ERANGE;
    return nullptr;
  }
  std::memcpy(buffer, zq::kDataDirectory, data_size);
  return buffer;
}

TEST_F(Environment, WorkingDirectoryStandsOnce) {
  const std::string inner = work_ + "/ZELQUOR";
  make_directory(inner);
  ASSERT_EQ(::chdir(inner.c_str()), 0);
  set("HOME=" + work_);  // HOME/ZELQUOR is the working directory
  EXPECT_EQ(search_list(), inner + ";" + zq::kDataDirectory);
  ASSERT_EQ(::chdir(work_.c_str()), 0);

  const auto saved = directory_calls.getcwd;
  directory_calls.getcwd = data_directory_as_cwd;
  set("HOME=");
  directory_calls.getcwd = saved;
  EXPECT_EQ(search_list(), zq::kDataDirectory);
}

TEST_F(Environment, RebuildFailuresKeepTheVariable) {
  const std::string long_home = "HOME=/" + std::string(246, 'h');  // 247 characters
  EXPECT_EQ(zqupenv(s_, long_home.c_str()), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQUSDLST);
  EXPECT_NE(zqupeget(s_, "HOME"), nullptr);
  set("HOME=");

  auto guard = FailCall<&DirectoryCalls::getcwd>::nth(directory_calls, 1, EACCES);
  EXPECT_EQ(zqupenv(s_, "X=1"), -1);
  expect_error(ZQEFAIL, zq::WHO_ZQUSDLST);
  EXPECT_EQ(zqegsub(s_), EACCES);
  EXPECT_STREQ(zqupeget(s_, "X"), "1");
  EXPECT_EQ(zqusdlst(nullptr), -200);
}

// ---- the temporary directory ----------------------------------------------------

TEST(TemporaryDirectory, FirstWorkDirectoryOfTheCandidates) {
  CleanEnvironment clean;
  const std::string work = working_directory();
  make_directory(work + "/temp");
  make_directory(work + "/tmpdir");
  struct Case {
    const char* temp;
    const char* tmpdir;
    std::string chosen;
  } cases[] = {
      {"temp", "tmpdir", work + "/temp/"},
      {"missing", "tmpdir", work + "/tmpdir/"},
      {nullptr, "tmpdir/", work + "/tmpdir/"},
      {nullptr, nullptr, "/tmp/"},
  };
  for (const Case& c : cases) {
    const std::string temp = c.temp ? work + "/" + c.temp : "";
    const std::string tmpdir = c.tmpdir ? work + "/" + c.tmpdir : "";
    if (c.temp) ::setenv("TEMP", temp.c_str(), 1);
    if (c.tmpdir) ::setenv("TMPDIR", tmpdir.c_str(), 1);
    ZQSESS* s = nullptr;
    ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s), 0);
    EXPECT_STREQ(s->temporary_directory, c.chosen.c_str());
    EXPECT_EQ(zqapitrm(s), 0);
    ::unsetenv("TEMP");
    ::unsetenv("TMPDIR");
  }
}

// A stat() that knows only relative names and the names under
// allowed_prefix: /tmp and every other candidate outside the test's
// directory are missing.
std::string allowed_prefix;
int stat_of_allowed(const char* path, struct stat* status) {
  if (allowed_prefix.empty() ||
      (path[0] == '/' && std::strncmp(path, allowed_prefix.c_str(), allowed_prefix.size()) != 0)) {
    errno = ENOENT;
    return -1;
  }
  return ::stat(path, status);
}

TEST_F(Environment, HomeThenWorkingDirectoryAfterTmp) {
  make_directory(work_ + "/home");
  make_directory(work_ + "/home/ZELQUOR");
  const auto saved = file_calls.stat;
  file_calls.stat = stat_of_allowed;
  allowed_prefix = work_;
  set("HOME=" + work_ + "/home");
  set("ZELTEMP=");  // removal: rebuilds the temporary directory
  EXPECT_EQ(std::string(s_->temporary_directory), work_ + "/home/ZELQUOR/");
  // home/ZELQUOR is there from the working directory, but a relative HOME
  // is not used.
  set("HOME=home");
  set("ZELTEMP=");
  EXPECT_EQ(std::string(s_->temporary_directory), work_ + "/");
  set("HOME=");
  set("ZELTEMP=");
  EXPECT_EQ(std::string(s_->temporary_directory), work_ + "/");
  file_calls.stat = saved;
  allowed_prefix.clear();
}

TEST_F(Environment, ZeltempIsTheOnlyCandidate) {
  make_directory(work_ + "/mine");
  set("ZELTEMP=" + work_ + "\\mine");
  EXPECT_EQ(std::string(s_->temporary_directory), work_ + "/mine/");
  ASSERT_EQ(::rmdir((work_ + "/mine").c_str()), 0);
  EXPECT_EQ(zqustdir(s_), -1);  // set, but no longer a directory
  expect_error(ZQEDIR, zq::WHO_ZQUSTDIR);
  set("ZELTEMP=");  // removed: the others count again
  EXPECT_STREQ(s_->temporary_directory, "/tmp/");
}

// A refused ZELTEMP of the process reads as unset: the other candidates count.
TEST(TemporaryDirectory, RefusedProcessZeltempReadsAsUnset) {
  CleanEnvironment clean;
  ::setenv("ZELTEMP", "/no/such/directory", 1);
  ZQSESS* s = nullptr;
  ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s), 0);
  EXPECT_STREQ(s->temporary_directory, "/tmp/");
  EXPECT_EQ(zqupeget(s, "ZELTEMP"), nullptr);
  EXPECT_EQ(zqapitrm(s), 0);
}

// No candidate qualifies: the start warns with 100 and the session works,
// its temporary files going to the working directory.
TEST(TemporaryDirectory, NoCandidateIsTheStartsWarning) {
  CleanEnvironment clean;
  const std::string work = working_directory();
  ::setenv("TEMP", work.c_str(), 1);
  ::setenv("HOME", work.c_str(), 1);
  ZQSESS* s = nullptr;
  int32_t started;
  {
    auto guard = FailCall<&FileCalls::stat>::from(file_calls, 1, EACCES);
    started = zqapiini(0, 0, nullptr, 0, &s);
  }
  ASSERT_EQ(started, ZQEDIR);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zqegerr(s), ZQEDIR);
  EXPECT_EQ(zqegwho(s), zq::WHO_ZQUSTDIR);
  EXPECT_EQ(s->temporary_directory, nullptr);

  char name[zq::kFullNameSize] = "";
  const int32_t fd = zqusftmp(s, name);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(std::strncmp(name, "./TMP", 5), 0) << name;
  EXPECT_EQ(zqrfcls(s, fd), 0);
  EXPECT_EQ(zqrfdel(s, name), 0);
  EXPECT_EQ(zqusscro(s), 0);
  const std::string scratch = s->scratch_file_name;
  EXPECT_EQ(zqapitrm(s), 0);
  EXPECT_NE(::access(scratch.c_str(), F_OK), 0);
}

// ---- the file search ------------------------------------------------------------

class FileSearch : public Environment {
 protected:
  void SetUp() override {
    Environment::SetUp();
    for (const char* directory : {"A", "B", "P", "A/dir"}) make_directory(work_ + "/" + directory);
    write_file(work_ + "/B/f.txt", "x");
    write_file(work_ + "/A/g.txt", "x");
    write_file(work_ + "/B/g.txt", "x");
    write_file(work_ + "/P/p.txt", "x");
    write_file(work_ + "/w.txt", "x");
  }
  std::string in(const char* directory, const char* name) {
    return work_ + "/" + directory + "/" + name;
  }
};

TEST_F(FileSearch, EachModeSearchesItsLists) {
  set("ZELSEARCH=" + work_ + "/A;" + work_ + "/B/");
  set("PATH=" + work_ + "/P:" + work_ + "/B");
  struct Case {
    const char* name;
    int32_t mode;
    std::string found;  // empty: not found
  } cases[] = {
      {"f.txt", 0, in("B", "f.txt")},   // the second element, which ends in "/"
      {"g.txt", 0, in("A", "g.txt")},   // the first element that has it
      {"p.txt", 0, ""},
      {"p.txt", 1, in("P", "p.txt")},
      {"g.txt", 1, in("B", "g.txt")},   // PATH first
      {"f.txt", 8, in("B", "f.txt")},
      {"g.txt", 8, in("B", "g.txt")},
      {"p.txt", 2, ""},                 // the user's list: no PATH after it
      {"w.txt", 16, work_ + "/w.txt"},  // relative to the working directory, not along a list
      {"f.txt", 16, ""},
  };
  for (const Case& c : cases) {
    char full[zq::kFullNameSize] = "?";
    const int32_t result = zqusfsch(s_, c.name, c.mode, full);
    if (c.found.empty()) {
      EXPECT_EQ(result, -1) << c.name << " mode " << c.mode;
      expect_error(ZQENOENT, zq::WHO_ZQUSFSCH);
    } else {
      EXPECT_EQ(result, 0) << c.name << " mode " << c.mode;
      // mode 16 gives the name as it was asked for
      EXPECT_EQ(std::string(full), c.mode == 16 ? std::string(c.name) : c.found);
    }
  }
  const std::string absolute = in("B", "f.txt");
  char full[zq::kFullNameSize];
  EXPECT_EQ(zqusfsch(s_, absolute.c_str(), 16, full), 0);
  EXPECT_EQ(std::string(full), absolute);
}

TEST_F(FileSearch, ModeTwoAddsPathAfterTheEngineList) {
  set("PATH=" + work_ + "/P");
  char full[zq::kFullNameSize];
  EXPECT_EQ(zqusfsch(s_, "p.txt", 0, full), -1);
  EXPECT_EQ(zqusfsch(s_, "p.txt", 2, full), 0);
  EXPECT_EQ(std::string(full), in("P", "p.txt"));
  EXPECT_EQ(zqusfsch(s_, "w.txt", 2, full), 0);  // the working directory comes first
  EXPECT_EQ(std::string(full), work_ + "/w.txt");

  set("PATH=");  // no PATH: modes 1 and 2 search the search list, 8 finds nothing
  EXPECT_EQ(zqusfsch(s_, "w.txt", 1, full), 0);
  EXPECT_EQ(zqusfsch(s_, "w.txt", 2, full), 0);
  EXPECT_EQ(zqusfsch(s_, "w.txt", 8, full), -1);
  expect_error(ZQENOENT, zq::WHO_ZQUSFSCH);
}

// Split at ":" first: the ";" inside an element does not make an empty,
// working-directory element of the copy.
TEST_F(FileSearch, PathSearchNeverLooksInTheWorkingDirectory) {
  set("PATH=/nonexistent;:" + work_ + "/P");
  char full[zq::kFullNameSize];
  EXPECT_EQ(zqusfsch(s_, "w.txt", 8, full), -1);
  expect_error(ZQENOENT, zq::WHO_ZQUSFSCH);
  EXPECT_EQ(zqusfsch(s_, "p.txt", 8, full), 0);
  EXPECT_EQ(std::string(full), in("P", "p.txt"));
}

TEST_F(FileSearch, WhatStopsTheSearch) {
  // A file where an element wants a directory is only "not there".
  set("ZELSEARCH=" + in("B", "f.txt") + ";" + work_ + "/A");
  char full[zq::kFullNameSize] = "?";
  EXPECT_EQ(zqusfsch(s_, "g.txt", 0, full), 0);
  EXPECT_EQ(std::string(full), in("A", "g.txt"));

  EXPECT_EQ(zqusfsch(s_, "dir", 0, full), -1);  // a directory where a file is expected
  expect_error(ZQEACCES, zq::WHO_ZQUSFSCH);
  {
    auto guard = FailCall<&FileCalls::stat>::from(file_calls, 1, EACCES);
    EXPECT_EQ(zqusfsch(s_, "g.txt", 0, full), -1);
    expect_error(ZQEACCES, zq::WHO_ZQUSFSCH);
  }
  EXPECT_EQ(zqusfsch(s_, nullptr, 0, full), -1);
  expect_error(ZQEARG, zq::WHO_ZQUSFSCH);
  EXPECT_EQ(zqusfsch(s_, "g.txt", 0, nullptr), -1);
  EXPECT_EQ(zqusfsch(s_, "g.txt", 3, full), -1);
  expect_error(ZQEARG, zq::WHO_ZQUSFSCH);
  EXPECT_EQ(zqusfsch(s_, "", 0, full), 0);
  EXPECT_STREQ(full, "");
  EXPECT_EQ(zqusfsch(nullptr, "g.txt", 0, full), -200);
}

TEST_F(FileSearch, FullNameLongerThanTheBufferIsTooBig) {
  std::string deep = work_;
  while (deep.size() < 270) {
    deep += "/" + std::string(60, 'd');
    make_directory(deep);
  }
  write_file(deep + "/f.txt", "x");
  set("ZELSEARCH=" + deep);
  char full[zq::kFullNameSize];
  EXPECT_EQ(zqusfsch(s_, "f.txt", 0, full), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQUSFSCH);
}

// ---- choosing a work directory -------------------------------------------------

TEST_F(Environment, ChooseDirectoryFallsBackToTheTemporaryOne) {
  make_directory(work_ + "/sub");
  set("ZELTEMP=" + work_ + "/sub");
  struct Case {
    std::string given;
    std::string result;
  } cases[] = {
      {"", work_ + "/sub/"},
      {work_, work_ + "/"},
      {work_ + "/", work_ + "/"},
      {work_ + "\\sub", work_ + "/sub/"},
      {work_ + "/missing", work_ + "/sub/"},
  };
  for (const Case& c : cases) {
    char buffer[zq::kFullNameSize];
    std::strcpy(buffer, c.given.c_str());
    EXPECT_EQ(zquttd(s_, buffer), 0) << c.given;
    EXPECT_EQ(std::string(buffer), c.result) << c.given;
  }
  EXPECT_EQ(zquttd(s_, nullptr), -302);
  expect_error(ZQEARG, zq::WHO_ZQUTTD);
  EXPECT_EQ(zquttd(nullptr, nullptr), -200);
}

TEST_F(Environment, WorkingDirectoryIntoABuffer) {
  char buffer[zq::kFullNameSize];
  EXPECT_EQ(zqugwd(buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), work_);
  EXPECT_EQ(zqugwd(buffer, 2), -1);  // too small: refused, not overrun
  EXPECT_EQ(zqugwd(nullptr, 10), -1);
}

}  // namespace
