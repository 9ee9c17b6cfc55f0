// diagnostics_test.cc: the hex dump and the diagnostic line byte for byte, and
// the debug log: its start, lines and end line, the NULL session, where it
// goes when the working directory refuses it (opens failed through the
// platform's call table, since tests may run as root), and sessions of two
// threads that write it and stop side by side.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bpi/platform/memory.h"
#include "bpi/platform/os_calls.h"
#include "bpi/platform/process.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"

namespace {

using zq::test::read_file;
using zq::platform::file_calls;
using zq::test::FailCall;
using FileCalls = zq::platform::FileCalls;

std::string contents(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
  return text;
}

bool exists(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(zqapiini(0, 0, nullptr, 0, &s_), 0);
    std::remove("zqdbg");
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    if (file_ != nullptr) std::fclose(file_);
    if (s_ != nullptr) {
      EXPECT_EQ(zqapitrm(s_), 0);
    }
  }

  // Points the session's temporary directory at path (ending in "/"), or
  // takes it away for NULL.
  void set_temporary_directory(const std::string* path) {
    zq::platform::release(s_->temporary_directory);
    s_->temporary_directory = nullptr;
    if (path == nullptr) return;
    auto* text = static_cast<char*>(zq::platform::allocate(path->size() + 1));
    ASSERT_NE(text, nullptr);
    std::memcpy(text, path->c_str(), path->size() + 1);
    s_->temporary_directory = text;
  }

  // Ends the session, which closes the debug log.
  void end_session() {
    EXPECT_EQ(zqapitrm(s_), 0);
    s_ = nullptr;
  }

  static std::string start_line() {
    return "\r\n------ PID " + std::to_string(zq::platform::process_id()) + ": starting -----\r\n";
  }
  static std::string end_line() {
    return "----- PID " + std::to_string(zq::platform::process_id()) + ": ending -----\r\n\r\n";
  }

  ZQSESS* s_ = nullptr;
  std::FILE* file_ = nullptr;
};

TEST_F(Diagnostics, HexDumpOfTwentyBytesIsTwoLines) {
  const unsigned char data[20] = {'H', 'i', ' ', '%', '\t', 0x7F, 0x80, 0xE9, '0', '~',
                                  'A', 'z', '\r', '\n', 0x00, '.', 'a', 'b', 0x01, '{'};
  EXPECT_EQ(zqbufdmp(s_, file_, data, 20), 32);
  EXPECT_EQ(contents(file_),
            "000000: 48 69 20 25 09 7f 80 e9 30 7e 41 7a 0d 0a 00 2e *Hi %....0~Az...."
            "*\r\n"
            "000010: 61 62 01 7b                                     *ab.{*\r\n");
}

TEST_F(Diagnostics, HexDumpResultIsTheOffsetReached) {
  unsigned char data[300];
  for (int i = 0; i < 300; ++i) data[i] = static_cast<unsigned char>(i);
  struct Case {
    int32_t length;
    int32_t result;
    int lines;
  };
  const Case cases[] = {{0, 0, 0}, {-3, 0, 0}, {1, 16, 1}, {16, 16, 1}, {17, 32, 2}, {300, 304, 19}};
  for (const Case& c : cases) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(zqbufdmp(s_, file, data, c.length), c.result) << c.length;
    const std::string text = contents(file);
    int lines = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, c.lines) << c.length;
    if (c.length == 300) {  // offsets keep six zero-filled characters
      EXPECT_NE(text.find("\r\n000100: 00 01 02"), std::string::npos);
      const std::string last = "\r\n000120: 20 21 22 23 24 25 26 27 28 29 2a 2b " + std::string(12, ' ') + "* !\"#";
      EXPECT_NE(text.find(last), std::string::npos);
    }
    std::fclose(file);
  }
  // No file: the same offset, with the printer's error.
  for (const Case& c : cases) {
    zqecall(s_);
    EXPECT_EQ(zqbufdmp(s_, nullptr, data, c.length), c.result) << c.length;
    EXPECT_EQ(zqegerr(s_), c.length > 0 ? ZQEARG : 0) << c.length;
    EXPECT_EQ(zqegwho(s_), c.length > 0 ? zq::WHO_STDIO_PRINTER : 0) << c.length;
  }
  EXPECT_EQ(zqbufdmp(nullptr, nullptr, data, 17), 32);
}

TEST_F(Diagnostics, DiagnosticLineNamesTheErrorBlockAndErrno) {
  struct Case {
    const char* operation;
    const char* expected;
  };
  const Case cases[] = {
      {"open", "index: open failed zqerrno 65/16 ([1679]) errno 2\r\n"},
      {nullptr, "index: zqerrno 65/16 ([1679]) errno 2\r\n"},
      {"", "index: zqerrno 65/16 ([1679]) errno 2\r\n"},
  };
  for (const Case& c : cases) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    zqesall(s_, 65, 16, 1679);
    errno = 2;
    zqpanic(s_, file, "index", c.operation);
    EXPECT_EQ(errno, 2);
    EXPECT_EQ(contents(file), c.expected);
    std::fclose(file);
  }
  zqpanic(nullptr, file_, "x", "y");
  EXPECT_NE(contents(file_).find("x: y failed zqerrno -1/-1 ((zqerrwho not available)) errno "),
            std::string::npos);
}

TEST_F(Diagnostics, DebugLogHasStartLinesAndEndLine) {
  const int32_t seven = 7;
  EXPECT_EQ(zqdbg(s_, "first %d\n", &seven), 0);
  EXPECT_EQ(zqdbg(s_, "second %w\n", 636), 0);
  EXPECT_EQ(read_file("zqdbg"), start_line() + "first 7\r\nsecond [636]\r\n");  // flushed line by line
  end_session();
  EXPECT_EQ(read_file("zqdbg"), start_line() + "first 7\r\nsecond [636]\r\n" + end_line());

  // Closed, it opens again with a new start line and is appended to.
  ASSERT_GE(zqapiini(0, 0, nullptr, 0, &s_), 0);
  EXPECT_EQ(zqdbg(s_, "again\n"), 0);
  end_session();
  EXPECT_EQ(read_file("zqdbg"), start_line() + "first 7\r\nsecond [636]\r\n" + end_line() + start_line() +
                                    "again\r\n" + end_line());
}

TEST_F(Diagnostics, DebugLogWithoutSessionIsRefused) {
  EXPECT_EQ(zqdbg(nullptr, "x\n"), 200);
  EXPECT_FALSE(exists("zqdbg"));
}

TEST_F(Diagnostics, DebugLogKeepsErrnoForTheLineWhenOpeningFails) {
  char directory[4096];
  ASSERT_NE(::getcwd(directory, sizeof directory), nullptr);
  const std::string temporary = std::string(directory) + "/tmpd/";
  ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
  set_temporary_directory(&temporary);
  {
    auto refused = FailCall<&FileCalls::open>::nth(file_calls, 1, EACCES);
    errno = 5;
    EXPECT_EQ(zqdbg(s_, "errno %Fe\n"), 0);
    EXPECT_EQ(errno, 5);
  }
  EXPECT_FALSE(exists("zqdbg"));
  end_session();
  EXPECT_EQ(read_file(temporary + "zqdbg"), start_line() + "errno 5\r\n" + end_line());
  std::remove((temporary + "zqdbg").c_str());
  ::rmdir(temporary.c_str());
}

TEST_F(Diagnostics, DebugLogThatCannotBeOpenedFails) {
  // No temporary directory: the printer is handed no file and says so.
  set_temporary_directory(nullptr);
  {
    auto refused = FailCall<&FileCalls::open>::from(file_calls, 1, EACCES);
    EXPECT_EQ(zqdbg(s_, "x\n"), -1);
  }
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_EQ(zqegwho(s_), zq::WHO_STDIO_PRINTER);

  // A temporary directory that refuses it too: -1, the block as it was.
  const std::string temporary = "/nonexistent-directory/";
  set_temporary_directory(&temporary);
  zqecall(s_);
  {
    auto refused = FailCall<&FileCalls::open>::nth(file_calls, 1, EACCES);
    EXPECT_EQ(zqdbg(s_, "x\n"), -1);
  }
  EXPECT_EQ(zqegerr(s_), 0);
  EXPECT_FALSE(exists("zqdbg"));

  // A later line opens it after all.
  EXPECT_EQ(zqdbg(s_, "y\n"), 0);
  end_session();
  EXPECT_EQ(read_file("zqdbg"), start_line() + "y\r\n" + end_line());
}

// One thread writes lines through its session while another starts and stops
// sessions, each stop closing the shared log. Every line arrives whole and
// once, in its thread's order, between the start and end lines of the opens.
TEST_F(Diagnostics, DebugLogIsSharedByThreads) {
  constexpr int32_t kLines = 2000;
  constexpr int32_t kStops = 300;
  std::thread stopper([] {
    for (int32_t i = 0; i < kStops; ++i) {
      ZQSESS* other = nullptr;
      ASSERT_GE(zqapiini(0, 0, nullptr, 0, &other), 0);
      EXPECT_EQ(zqdbg(other, "stop %d\n", &i), 0);
      ASSERT_EQ(zqapitrm(other), 0);
    }
  });
  for (int32_t i = 0; i < kLines; ++i) ASSERT_EQ(zqdbg(s_, "line %d\n", &i), 0);
  stopper.join();
  end_session();

  const std::string text = read_file("zqdbg");
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(text.substr(at, end - at));
  }
  const std::string pid = std::to_string(zq::platform::process_id());
  int32_t next_line = 0, next_stop = 0, opens = 0, closes = 0;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (line == "------ PID " + pid + ": starting -----") {
      ASSERT_EQ(opens++, closes);
      continue;
    }
    ASSERT_EQ(opens - closes, 1) << "a line outside an open log: \"" << line << '"';
    if (line == "----- PID " + pid + ": ending -----") {
      ++closes;
    } else if (line == "line " + std::to_string(next_line)) {
      ++next_line;
    } else if (line == "stop " + std::to_string(next_stop)) {
      ++next_stop;
    } else {
      ADD_FAILURE() << "a line that no thread wrote: \"" << line << '"';
    }
  }
  EXPECT_EQ(next_line, kLines);
  EXPECT_EQ(next_stop, kStops);
  EXPECT_GE(opens, kStops);
}

}  // namespace
