// directory_walk_test.cc: the tree walk (directory_walk.cc): files before
// directories, the call-back's control over descent and its negative stop,
// the information record, and what the walk passes by (hidden names, links
// to directories, other kinds of entry, paths that do not fit).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::write_file;
using zq::platform::directory_calls;
using zq::platform::memory_calls;
using zq::test::FailCall;
using DirectoryCalls = zq::platform::DirectoryCalls;
using MemoryCalls = zq::platform::MemoryCalls;

struct Visit {
  std::string path;
  ZQUFATTR info;
};

// The call-back's side: every visit in order, and the answer to give.
struct Recorder {
  std::vector<Visit> visits;
  std::function<int32_t(const std::string& path, const ZQUFATTR& info)> answer;

  static int32_t call(ZQSESS*, const char* path, void* user, const ZQUFATTR* info) {
    auto* self = static_cast<Recorder*>(user);
    self->visits.push_back({path, *info});
    return self->answer(path, *info);
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const Visit& v : visits) out.push_back(v.path);
    return out;
  }
  const Visit* find(const std::string& path) const {
    for (const Visit& v : visits) {
      if (v.path == path) return &v;
    }
    return nullptr;
  }
};

bool is_directory(const ZQUFATTR& info) { return (info.answered & ZQUFDIR) != 0; }

// The names of a directory's subdirectories (not starting with "."), in the
// order the system lists them.
std::vector<std::string> listed_directories(const std::string& path) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(path.c_str());
  while (const dirent* entry = listing != nullptr ? ::readdir(listing) : nullptr) {
    struct stat status;
    const std::string name = entry->d_name;
    if (name[0] != '.' && ::lstat((path + "/" + name).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      names.push_back(name);
    }
  }
  if (listing != nullptr) ::closedir(listing);
  return names;
}

// root/
//   f1 (3 bytes)  f2 (5 bytes, read-only)  filelink -> f1
//   .hidden  .hiddendir/h  dirlink -> sub  dangling -> nowhere  fifo
//   sub/  g  up -> ..  deeper/k
//   other/  o
class TreeWalk : public zq::test::FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    for (const char* directory : {"root", "root/.hiddendir", "root/sub", "root/sub/deeper", "root/other"}) {
      ASSERT_EQ(::mkdir(directory, 0755), 0) << directory;
    }
    write_file("root/f1", "one");
    write_file("root/f2", "two!!");
    ASSERT_EQ(::chmod("root/f2", 0444), 0);
    write_file("root/.hidden", "");
    write_file("root/.hiddendir/h", "");
    write_file("root/sub/g", "");
    write_file("root/sub/deeper/k", "");
    write_file("root/other/o", "");
    ASSERT_EQ(::symlink("f1", "root/filelink"), 0);
    ASSERT_EQ(::symlink("sub", "root/dirlink"), 0);
    ASSERT_EQ(::symlink("nowhere", "root/dangling"), 0);
    ASSERT_EQ(::symlink("..", "root/sub/up"), 0);
    ASSERT_EQ(::mkfifo("root/fifo", 0644), 0);
    recorder_.answer = [](const std::string&, const ZQUFATTR& info) { return is_directory(info) ? 1 : 0; };
  }
  int32_t walk(const char* directory) { return zquttw(s_, directory, 0, &Recorder::call, &recorder_); }

  Recorder recorder_;
};

TEST_F(TreeWalk, FilesFirstThenDirectoriesInListingOrder) {
  EXPECT_EQ(walk("root"), 0);
  const std::vector<std::string> paths = recorder_.paths();
  ASSERT_EQ(paths.size(), 9u) << ::testing::PrintToString(paths);
  // The top directory's files, in some order, then its directories, each
  // followed by all that lies under it.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.begin() + 3),
            (std::set<std::string>{"root/f1", "root/f2", "root/filelink"}));
  std::vector<std::string> expected;
  for (const std::string& name : listed_directories("root")) {
    if (name == "sub") {
      for (const char* p : {"root/sub", "root/sub/g", "root/sub/deeper", "root/sub/deeper/k"}) expected.push_back(p);
    } else {
      for (const char* p : {"root/other", "root/other/o"}) expected.push_back(p);
    }
  }
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 3, paths.end()), expected);
}

TEST_F(TreeWalk, InformationRecords) {
  ASSERT_EQ(::chmod("root/other", 0555), 0);
  EXPECT_EQ(walk("root"), 0);
  struct stat status;
  ASSERT_EQ(::stat("root/f1", &status), 0);
  const struct {
    const char* path;
    uint32_t size;
    uint16_t answered;
  } cases[] = {
      {"root/f1", 3, 0xE6},
      {"root/f2", 5, 0xE4},        // read-only: no write bit
      {"root/filelink", 3, 0xE6},  // a link to a file is that file
      {"root/sub", 0, 0xD7},
      {"root/other", 0, 0xD5},
  };
  for (const auto& c : cases) {
    const Visit* visit = recorder_.find(c.path);
    ASSERT_NE(visit, nullptr) << c.path;
    EXPECT_EQ(visit->info.size, c.size) << c.path;
    EXPECT_EQ(visit->info.answered, c.answered) << c.path;
  }
  EXPECT_EQ(recorder_.find("root/f1")->info.mtime, static_cast<uint32_t>(status.st_mtime));
}

TEST_F(TreeWalk, CallBackDecidesDescent) {
  recorder_.answer = [](const std::string& path, const ZQUFATTR& info) {
    return is_directory(info) && path != "root/sub" ? 1 : 0;
  };
  EXPECT_EQ(walk("root"), 0);
  const std::vector<std::string> paths = recorder_.paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "root/sub"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "root/other/o"), paths.end());
  for (const std::string& path : paths) EXPECT_NE(path.rfind("root/sub/", 0), 0u) << path;
}

// A negative answer ends the whole walk at once, from any depth, and is its
// result; otherwise the result is the last file answer of the top directory.
TEST_F(TreeWalk, NegativeAnswerStopsEverything) {
  const struct {
    std::string stop_at;
    int32_t answer;
  } cases[] = {{"root/f2", -7}, {"root/sub", -3}, {"root/sub/deeper/k", -9}};
  for (const auto& c : cases) {
    Recorder recorder;
    recorder.answer = [&c](const std::string& path, const ZQUFATTR& info) {
      if (path == c.stop_at) return c.answer;
      return is_directory(info) ? 1 : 0;
    };
    EXPECT_EQ(zquttw(s_, "root", 0, &Recorder::call, &recorder), c.answer) << c.stop_at;
    EXPECT_EQ(recorder.visits.back().path, c.stop_at);
  }
  Recorder files_answer;
  files_answer.answer = [](const std::string& path, const ZQUFATTR& info) {
    if (is_directory(info)) return 1;
    return path.rfind("root/sub/", 0) == 0 ? 11 : 5;
  };
  EXPECT_EQ(zquttw(s_, "root", 0, &Recorder::call, &files_answer), 5);
  EXPECT_EQ(zquttw(s_, "root/sub/deeper", 0, &Recorder::call, &files_answer), 11);
}

TEST_F(TreeWalk, PassesByHiddenLinksToDirectoriesAndOtherKinds) {
  EXPECT_EQ(walk("root"), 0);
  for (const std::string& path : recorder_.paths()) {
    EXPECT_EQ(path.find("/."), std::string::npos) << path;
    EXPECT_EQ(path.find("dirlink"), std::string::npos) << path;
    EXPECT_EQ(path.find("/up"), std::string::npos) << path;  // would loop back to root
    EXPECT_NE(path, "root/dangling");
    EXPECT_NE(path, "root/fifo");
  }
}

// A directory swapped for a link to outside the tree between the listing
// and the descent is passed by; when an ancestor is swapped, the walk goes
// on in the directories it listed, now elsewhere. The call-back makes the
// swap just before the walk goes in.
TEST_F(TreeWalk, SwappedDirectoriesKeepTheWalkInTheTree) {
  ASSERT_EQ(::mkdir("outside", 0755), 0);
  ASSERT_EQ(::mkdir("outside/deeper", 0755), 0);
  write_file("outside/secret", "");
  write_file("outside/deeper/secret", "");
  const struct {
    const char* top;
    const char* swap_at;   // the call-back's path that makes the swap
    const char* swapped;   // the directory put aside for a link to outside
    const char* expected;  // what the walk visits last
  } cases[] = {
      {"one", "one/a", "one/a", "one/a"},
      {"two", "two/a/deeper", "two/a", "two/a/deeper/k"},
  };
  for (const auto& c : cases) {
    const std::string top = c.top;
    for (const std::string& directory : {top, top + "/a", top + "/a/deeper"}) {
      ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0) << directory;
    }
    write_file(top + "/a/deeper/k", "");
    Recorder recorder;
    recorder.answer = [&c](const std::string& path, const ZQUFATTR& info) {
      if (path == c.swap_at) {
        EXPECT_EQ(::rename(c.swapped, (std::string(c.top) + "-aside").c_str()), 0);
        EXPECT_EQ(::symlink("../outside", c.swapped), 0);
      }
      return is_directory(info) ? 1 : 0;
    };
    EXPECT_EQ(zquttw(s_, c.top, 0, &Recorder::call, &recorder), 0) << c.top;
    for (const std::string& path : recorder.paths()) EXPECT_EQ(path.find("secret"), std::string::npos) << path;
    ASSERT_FALSE(recorder.visits.empty());
    EXPECT_EQ(recorder.visits.back().path, c.expected) << c.top;
  }
}

TEST_F(TreeWalk, DirectoryNameForms) {
  for (const char* form : {"root/", "root\\"}) {
    Recorder recorder;
    recorder.answer = [](const std::string&, const ZQUFATTR&) { return 0; };
    EXPECT_EQ(zquttw(s_, form, 0, &Recorder::call, &recorder), 0);
    EXPECT_NE(recorder.find("root/f1"), nullptr) << form;
  }
  // The working directory: paths relative to it, without a prefix.
  recorder_.answer = [](const std::string&, const ZQUFATTR&) { return 0; };
  EXPECT_EQ(walk(""), 0);
  EXPECT_NE(recorder_.find("root"), nullptr);
  recorder_.visits.clear();
  EXPECT_EQ(walk("missing"), 0);  // cannot be listed
  EXPECT_TRUE(recorder_.visits.empty());
}

// Entries whose path would pass 260 characters are skipped; the rest of the
// directory is still walked.
TEST_F(TreeWalk, EntriesTooLongForThePathBufferAreSkipped) {
  std::string directory = "long";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  while (directory.size() < 240) {
    directory += "/" + std::string(20, 'd');
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  }
  const std::size_t room = 260 - directory.size() - 1;  // name length that just fits
  write_file(directory + "/" + std::string(room, 'f'), "");
  write_file(directory + "/" + std::string(room + 1, 'g'), "");
  Recorder recorder;
  recorder.answer = [](const std::string&, const ZQUFATTR&) { return 0; };
  EXPECT_EQ(zquttw(s_, directory.c_str(), 0, &Recorder::call, &recorder), 0);
  ASSERT_EQ(recorder.visits.size(), 1u);
  EXPECT_EQ(recorder.visits[0].path.size(), 260u);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* listing = ::opendir("/proc/self/fd");
  while (listing != nullptr && ::readdir(listing) != nullptr) ++count;
  if (listing != nullptr) ::closedir(listing);
  return count;
}

// Every level gives its descriptors back, also when opening a directory or
// its listing fails half-way (that directory is then passed by).
TEST_F(TreeWalk, DescriptorsAreGivenBack) {
  const std::size_t before = open_descriptors();
  EXPECT_EQ(walk("root"), 0);
  EXPECT_EQ(open_descriptors(), before);
  {
    auto guard = FailCall<&DirectoryCalls::fdopendir>::nth(directory_calls, 2, ENOMEM);
    EXPECT_EQ(walk("root"), 0);
  }
  EXPECT_EQ(open_descriptors(), before);
  {
    auto guard = FailCall<&DirectoryCalls::openat>::nth(directory_calls, 3, EMFILE);
    EXPECT_EQ(walk("root"), 0);
  }
  EXPECT_EQ(open_descriptors(), before);
  auto guard = FailCall<&DirectoryCalls::openat>::nth(directory_calls, 1, EACCES);  // the top
  recorder_.visits.clear();
  EXPECT_EQ(walk("root"), 0);
  EXPECT_TRUE(recorder_.visits.empty());
}

TEST_F(TreeWalk, OutOfMemory) {
  {
    auto guard = FailCall<&MemoryCalls::malloc>::nth(memory_calls, 1, ENOMEM);  // the path buffer
    EXPECT_EQ(walk("root"), 1);
  }
  EXPECT_EQ(zqegerr(s_), ZQENOMEM);
  EXPECT_EQ(zqegwho(s_), zq::WHO_ZQUTTW);
  EXPECT_TRUE(recorder_.visits.empty());
  {
    auto guard = FailCall<&MemoryCalls::malloc>::nth(memory_calls, 2, ENOMEM);  // the first directory
    EXPECT_EQ(walk("root"), 1);
  }
  EXPECT_EQ(zqegerr(s_), ZQENOMEM);
  for (const Visit& visit : recorder_.visits) EXPECT_FALSE(is_directory(visit.info)) << visit.path;
  EXPECT_EQ(zquttw(s_, "root", 0, nullptr, nullptr), 1);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
}

}  // namespace
