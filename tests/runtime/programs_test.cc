// programs_test.cc: starting a program (programs.cc, platform/process.cc):
// arguments arrive as plain words whatever characters they hold, the program
// is found in PATH, failed starts come back with their cause, refused modes
// and lack of memory are reported, and no child is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::read_file;
using zq::platform::process_calls;
using zq::test::FailCall;
using zq::test::LimitedHeap;
using ProcessCalls = zq::platform::ProcessCalls;

// The started program does not report back: wait (up to 10 s) until the file
// it writes holds what is expected, and return what it holds then.
std::string wait_for(const std::string& path, const std::string& expected) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text = read_file(path);
    if (text == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

// No child of this process remains, finished or not.
void expect_no_children() {
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

void note_call(void* user) { ++*static_cast<int*>(user); }

using ProgramStart = zq::test::FreshSessionTest;

TEST_F(ProgramStart, ArgumentsArePlainWords) {
  struct sigaction before;
  ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &before), 0);
  int calls = 0;
  const char* arguments = "listed \"a b\" ;echo x  $HOME | >out \"\" 'q' back\\slash `id` & a\"b c\"d";
  ASSERT_EQ(zqutst(s_, ZQ_TEST_ECHO_ARGS, arguments, 0, note_call, &calls), 0);
  EXPECT_EQ(calls, 1);
  const std::string expected = "a b\n;echo\nx\n$HOME\n|\n>out\n\n'q'\nback\\slash\n`id`\n&\nab cd\n";
  EXPECT_EQ(wait_for("listed", expected), expected);
  EXPECT_FALSE(std::ifstream("out").good());  // no redirection happened
  expect_no_children();
  struct sigaction after;
  ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A name without "/" is looked for in PATH; a name in double quotes loses them.
TEST_F(ProgramStart, ProgramIsFoundInPath) {
  const std::string program = ZQ_TEST_ECHO_ARGS;
  const std::string directory = program.substr(0, program.rfind('/'));
  const std::string name = program.substr(program.rfind('/') + 1);
  const char* saved = std::getenv("PATH");
  const std::string saved_path = saved != nullptr ? saved : "";
  ASSERT_EQ(::setenv("PATH", (directory + ":/usr/bin:/bin").c_str(), 1), 0);
  const int32_t bare = zqutst(s_, name.c_str(), "bare one", 0, nullptr, nullptr);
  const int32_t quoted = zqutst(s_, ("\"" + program + "\"").c_str(), "quoted two", 0, nullptr, nullptr);
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_EQ(bare, 0);
  ASSERT_EQ(quoted, 0);
  EXPECT_EQ(wait_for("bare", "one\n"), "one\n");
  EXPECT_EQ(wait_for("quoted", "two\n"), "two\n");
  expect_no_children();
}

TEST_F(ProgramStart, FailedStartsReportTheirCause) {
  // A PATH of the case's own: a directory of the user's that cannot be
  // searched would make the missing program EACCES.
  const zq::test::ScopedVariable path("PATH", std::string("/usr/bin:/bin"));
  std::ofstream("not-executable") << "#!/bin/sh\n";
  ASSERT_EQ(::chmod("not-executable", 0644), 0);
  const struct {
    const char* program;
    int sub;
  } cases[] = {{"/no/such/program", ENOENT}, {"./not-executable", EACCES}, {"no-such-program-in-path", ENOENT}};
  for (const auto& c : cases) {
    EXPECT_EQ(zqutst(s_, c.program, "x", 0, nullptr, nullptr), -1) << c.program;
    expect_error(ZQEEXEC, zq::WHO_ZQUTST_START);
    EXPECT_EQ(zqegsub(s_), c.sub) << c.program;
  }
  expect_no_children();
}

// Failures of the system calls on the way: in the host (pipe, fork) and in
// the intermediate child (the spawn), which reports through the pipe.
int spawn_without_memory(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                         char* const[], char* const[]) {
  return ENOMEM;
}

TEST_F(ProgramStart, SystemFailures) {
  {
    auto guard = FailCall<&ProcessCalls::fork>::nth(process_calls, 1, ENOMEM);
    EXPECT_EQ(zqutst(s_, ZQ_TEST_ECHO_ARGS, "x", 0, nullptr, nullptr), -1);
    expect_error(ZQENOMEM, zq::WHO_ZQUTST_START);
  }
  {
    auto guard = FailCall<&ProcessCalls::fork>::nth(process_calls, 1, EAGAIN);
    EXPECT_EQ(zqutst(s_, ZQ_TEST_ECHO_ARGS, "x", 0, nullptr, nullptr), -1);
    expect_error(ZQEEXEC, zq::WHO_ZQUTST_START);
    EXPECT_EQ(zqegsub(s_), EAGAIN);
  }
  {
    auto guard = FailCall<&ProcessCalls::pipe2>::nth(process_calls, 1, EMFILE);
    EXPECT_EQ(zqutst(s_, ZQ_TEST_ECHO_ARGS, "x", 0, nullptr, nullptr), -1);
    expect_error(ZQEEXEC, zq::WHO_ZQUTST_START);
  }
  const auto saved = process_calls.posix_spawnp;
  process_calls.posix_spawnp = spawn_without_memory;
  const int32_t result = zqutst(s_, ZQ_TEST_ECHO_ARGS, "x", 0, nullptr, nullptr);
  process_calls.posix_spawnp = saved;
  EXPECT_EQ(result, -1);
  expect_error(ZQENOMEM, zq::WHO_ZQUTST_START);
  EXPECT_EQ(zqegsub(s_), ENOMEM);
  expect_no_children();
}

TEST_F(ProgramStart, RefusedBeforeAnythingStarts) {
  int calls = 0;
  for (int32_t flags : {0x1, 0x2, 0x20, 0x23, 0x7FFF}) {
    EXPECT_EQ(zqutst(s_, ZQ_TEST_ECHO_ARGS, "refused", flags, note_call, &calls), -1) << flags;
    expect_error(ZQENOTSUP, zq::WHO_ZQUTST);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(zqutst(s_, "", "x", 0, note_call, &calls), -1);
  expect_error(ZQEARG, zq::WHO_ZQUTST);
  EXPECT_EQ(calls, 1);  // the call-back comes before the name is looked at
  EXPECT_EQ(zqutst(s_, nullptr, "x", 0, nullptr, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQUTST);
  {
    LimitedHeap::Guard heap(0);
    EXPECT_EQ(zqutst(s_, ZQ_TEST_ECHO_ARGS, "refused", 0, nullptr, nullptr), -3);
  }
  expect_error(ZQENOMEM, zq::WHO_ZQUTST);
  EXPECT_FALSE(std::ifstream("refused").good());
  expect_no_children();
}

}  // namespace
