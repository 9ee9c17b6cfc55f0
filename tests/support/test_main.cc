// test_main.cc: the main of every test program.
//
// Each test process works in a temporary directory of its own, made here and
// removed at the end: the engine writes files (the debug log, traces) into the
// working directory, and CTest runs tests side by side.
//
// That directory is also the process's search list (ZELSEARCH), set before
// any session starts. The default list ends in the installed data directory
// and holds HOME/ZELQUOR, so an installed engine or a user's own files would
// otherwise hand the tests' sessions a plug-in table, translation sets and
// messages that no test wrote. A test that wants the build's data files, or
// the default list itself, sets the variables for its own session. The
// engine's other variables are removed for the same reason: a user's
// ZQNSCRAMBLE or ZQDELMAX, say, would change what the tests see. So would
// the user's umask: under 002 every plug-in table a test writes would be
// group-writable, and refused.
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

constexpr const char* kEngineVariables[] = {"ZELPATH", "ZELCREATE", "ZELTEMP", "ZQDELMAX", "ZQNSCRAMBLE"};

bool own_environment(const std::string& work) {
  if (::setenv("ZELSEARCH", work.c_str(), 1) != 0) return false;
  for (const char* name : kEngineVariables) {
    if (::unsetenv(name) != 0) return false;
  }
  return true;
}

std::string make_work_directory() {
  const char* base = ::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zqtest-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::umask(022);
  const std::string work = make_work_directory();
  char previous[4096];
  if (::getcwd(previous, sizeof previous) == nullptr || ::chdir(work.c_str()) != 0) {
    std::perror("chdir");
    return 2;
  }
  if (!own_environment(work)) {
    std::perror("setenv");
    return 2;
  }
  const int result = RUN_ALL_TESTS();
  if (::chdir(previous) == 0) ::nftw(work.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return result;
}
