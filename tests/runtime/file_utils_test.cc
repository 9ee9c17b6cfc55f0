// file_utils_test.cc: a file's attributes by name (zqufgatr), its times
// (zqufsatr) and deletion (zqrfdel); temporary files (zqusftmp, zquhtfnm) and
// the session's scratch file (zqusscro, zqusscrc). System failures that a
// test run as root cannot provoke come through the platform call tables.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/environment.h"
#include "bpi/runtime/raw_files.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"

namespace {

using zq::test::write_file;
using zq::platform::file_calls;
using zq::platform::memory_calls;
using zq::test::FailCall;
using FileCalls = zq::platform::FileCalls;
using MemoryCalls = zq::platform::MemoryCalls;

// Symbolic links are followed. The result of stat is not checked, so callers pass paths they know
// to exist.
struct stat status_of(const std::string& path) {
  struct stat status{};
  ::stat(path.c_str(), &status);
  return status;
}

// F_OK asks only whether the path can be reached, not whether it may be read or written.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// "ZELTEMP=" and the absolute name of directory under the working directory
// (a relative ZELTEMP is refused).
std::string temporary_directory_setting(const char* directory) {
  // The prefix "ZELTEMP=" is eight characters long, which is why tests that need the directory
  // alone take substr(8) of the result.
  char buffer[4096];
  return std::string("ZELTEMP=") + (::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "") + "/" + directory;
}

// Names in directory that start with "TMP".
std::vector<std::string> temporary_files_in(const char* directory) {
  // A directory that cannot be opened gives an empty list, the same answer as one without
  // temporary files.
  std::vector<std::string> names;
  DIR* stream = ::opendir(directory);
  if (stream == nullptr) return names;
  while (const struct dirent* entry = ::readdir(stream)) {
    if (std::strncmp(entry->d_name, "TMP", 3) == 0) names.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  return names;
}

// Gives each test its own session and a known set of files in the working directory. TearDown
// deletes none of them: SetUp writes the files afresh and ignores the result of mkdir, so
// directories left by an earlier test do no harm. Files in "temp" can pile up, so tests compare
// counts before and after instead of expecting an empty directory.
class FileUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    // ZQEDIR is accepted beside 0, and the tests then use the session in either case.
    const int32_t started = zqapiini(0, 0, nullptr, 0, &s_);
    ASSERT_TRUE(started == 0 || started == ZQEDIR) << started;
    // Later tests rely on these five bytes and on mode 0640: the owner has no execute bit, so an
    // access query of 0x07 is answered with 0x06.
    write_file("file", "hello");
    ::chmod("file", 0640);
    write_file("exe", "");
    ::chmod("exe", 0700);
    ::mkdir("dir", 0750);
    // Written again for each test because DeleteAndItsFailures removes it.
    write_file("dir/inner", "");
    ::mkdir("temp", 0700);
  }
  void TearDown() override {
    // Closes whatever a test left open before the session ends. Entries with a negative handle are
    // skipped.
    for (int32_t fd = zq::kFirstFileDescriptor; fd < s_->descriptor_count; ++fd) {
      if (s_->descriptors[fd].handle >= 0) (void)zqrfcls(s_, fd);
    }
    EXPECT_EQ(zqapitrm(s_), 0);
  }
  // Reads the error the session holds at this moment, so it belongs directly after the call that
  // failed.
  void expect_error(int32_t error, int32_t who) {
    EXPECT_EQ(zqegerr(s_), error);
    EXPECT_EQ(zqegwho(s_), who);
  }

  ZQSESS* s_ = nullptr;
};

// ---- attributes ---------------------------------------------------------------

TEST_F(FileUtils, AttributesAnswerTheBitsAsked) {
  // The answered bits are compared on failing rows too: for "missing" the query 0x420 fails with
  // -1 but still answers 0x400.
  struct Case {
    const char* name;
    int32_t query;
    int32_t result;
    uint16_t answered;
    int32_t error;  // when the result is not 0
  } cases[] = {
      {"file", 0x07, 0, 0x06, 0},    // owner rw-: the access bits asked that hold
      {"file", 0x04, 0, 0x04, 0},
      {"exe", 0x01, 0, 0x01, 0},
      {"file", 0x30, 0, 0x20, 0},
      {"dir", 0x30, 0, 0x10, 0},
      {"dir", 0x17, 0, 0x17, 0},
      {"dir/", 0x10, 0, 0x10, 0},    // one trailing separator names the directory
      {"/", 0x10, 0, 0x10, 0},
      {"dir\\inner", 0x20, 0, 0x20, 0},
      {"file", 0x420, 0, 0x420, 0},  // the working directory takes new files
      {"missing", 0x20, -1, 0, ZQENOENT},
      {"missing", 0x420, -1, 0x400, ZQENOENT},  // it could be made
      {"dir/missing", 0x400, -1, 0x400, ZQENOENT},
      {"file/x", 0x20, -2, 0, ZQEARG},          // a file where a directory is wanted
      {"file/x", 0x400, -2, 0, ZQEARG},
      {"nodir/x", 0x400, -2, 0, ZQEARG},
      {"", 0x20, -1, 0, ZQEARG},
  };
  for (const Case& c : cases) {
    ZQUFATTR attributes;
    // The record starts as a pattern, so an answered field that the call did not set would hold
    // leftovers that match no row.
    std::memset(&attributes, 0xA5, sizeof attributes);
    EXPECT_EQ(zqufgatr(s_, c.name, -1, c.query, &attributes), c.result) << c.name << " " << c.query;
    EXPECT_EQ(attributes.answered, c.answered) << c.name << " " << c.query;
    if (c.result != 0) expect_error(c.error, zq::WHO_ZQUFGATR);
  }
  ZQUFATTR attributes;
  EXPECT_EQ(zqufgatr(s_, nullptr, -1, 0x20, &attributes), -1);
  expect_error(ZQEARG, zq::WHO_ZQUFGATR);
  // Without a session there is nowhere to record an error, so only the result is checked.
  EXPECT_EQ(zqufgatr(nullptr, "file", -1, 0x20, &attributes), -200);
}

TEST_F(FileUtils, AttributesFillTheFieldsAsked) {
  // The first entry is the access time and the second the modification time. Fixing both makes the
  // expected mtime an exact number.
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "file", times, 0), 0);
  const struct stat status = status_of("file");
  ZQUFATTR attributes;
  ASSERT_EQ(zqufgatr(s_, "file", -1, ZQUFSIZE | ZQUFTIME | ZQUFGROUP | ZQUFDRIVE, &attributes), 0);
  EXPECT_EQ(attributes.answered, ZQUFSIZE | ZQUFTIME | ZQUFGROUP | ZQUFDRIVE);
  EXPECT_EQ(attributes.size, 5u);
  EXPECT_EQ(attributes.mtime, 1000000000u);
  // Only the low 16 bits of the group id are compared: a gid of 70000 would be expected as 4464.
  EXPECT_EQ(attributes.group, static_cast<uint16_t>(status.st_gid));
  EXPECT_EQ(static_cast<uint32_t>(attributes.drive), static_cast<uint32_t>(status.st_dev));

  ZQUFATTR beside;  // the same file system, the same drive word
  ASSERT_EQ(zqufgatr(s_, "dir/inner", -1, ZQUFDRIVE, &beside), 0);
  EXPECT_EQ(beside.drive, attributes.drive);
  ZQUFATTR proc;  // another file system, another one
  // Needs /proc to be mounted, as is usual on Linux, because procfs has a device number of its
  // own.
  ASSERT_EQ(zqufgatr(s_, "/proc/self", -1, ZQUFDRIVE, &proc), 0);
  EXPECT_NE(proc.drive, attributes.drive);
}

TEST_F(FileUtils, AttributeFailuresOfTheSystem) {
  ZQUFATTR attributes;
  {
    // The guard lives only inside these braces, which keeps the injected failure away from later
    // steps. A refused stat gives -2, unlike the -1 of a missing file, and zqegsub returns the raw
    // errno.
    auto guard = FailCall<&FileCalls::stat>::nth(file_calls, 1, EACCES);
    EXPECT_EQ(zqufgatr(s_, "file", -1, 0x20, &attributes), -2);
    expect_error(ZQEACCES, zq::WHO_ZQUFGATR);
    EXPECT_EQ(zqegsub(s_), EACCES);
  }
  {
    // A directory this process may not write: nothing can be made beside.
    auto guard = FailCall<&FileCalls::access>::nth(file_calls, 1, EACCES);
    // The failed access check costs only the 0x400 bit. The call still succeeds and answers 0x20,
    // where "file" in the table above gets the full 0x420.
    EXPECT_EQ(zqufgatr(s_, "dir/inner", -1, 0x420, &attributes), 0);
    EXPECT_EQ(attributes.answered, 0x20);
  }
}

// ---- times and deletion -----------------------------------------------------------

TEST_F(FileUtils, SetTimesToTheRecordOrToNow) {
  // Here the record is input, so it is zeroed before the one field in use is set.
  ZQUFATTR attributes{};
  attributes.mtime = 1000000000;
  // The single mtime field sets both the modification and the access time of the file.
  EXPECT_EQ(zqufsatr(s_, "file", ZQUFTIME, &attributes, 0), 0);
  EXPECT_EQ(status_of("file").st_mtime, 1000000000);
  EXPECT_EQ(status_of("file").st_atime, 1000000000);

  attributes.mtime = 0xFFFFFFFFu;  // -1: the current time
  // The file system stamps times from a clock of its own, which may stand a
  // tick off time() either way: allow one second on both sides.
  const time_t before = std::time(nullptr) - 1;
  EXPECT_EQ(zqufsatr(s_, "file", ZQUFTIME, &attributes, 0), 0);
  EXPECT_GE(status_of("file").st_mtime, before);
  EXPECT_LE(status_of("file").st_mtime, std::time(nullptr) + 1);

  // 2000 lies far before the stamp just made, so the check against before would fail if a mask of
  // 0 still changed the time.
  attributes.mtime = 2000;
  EXPECT_EQ(zqufsatr(s_, "file", 0, &attributes, 0), 0);  // nothing asked, nothing done
  EXPECT_GE(status_of("file").st_mtime, before);
  // The size cannot be set: a mask that includes it is refused, even with ZQUFTIME beside it.
  EXPECT_EQ(zqufsatr(s_, "file", ZQUFTIME | ZQUFSIZE, &attributes, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQUFSATR);
}

TEST_F(FileUtils, SetTimesFailures) {
  ZQUFATTR attributes{};
  // Longer than the 255 bytes Linux allows for one file name. The string must outlive the table,
  // which keeps only its c_str pointer.
  const std::string too_long(300, 'n');
  // EPERM and EACCES both become ZQEACCES, while EIO stands for other system errors and becomes
  // ZQEFAIL.
  struct Case {
    const char* name;
    int system_error;  // injected into utimensat; 0: the real call
    int32_t error;
  } cases[] = {
      {"missing", 0, ZQENOENT},
      {too_long.c_str(), 0, ZQETOOBIG},
      {"file", EPERM, ZQEACCES},
      {"file", EACCES, ZQEACCES},
      {"file", EIO, ZQEFAIL},
  };
  for (const Case& c : cases) {
    if (c.system_error != 0) {
      // The guard ends with this branch, so a row with system_error 0 reaches the real utimensat.
      auto guard = FailCall<&FileCalls::utimensat>::nth(file_calls, 1, c.system_error);
      EXPECT_EQ(zqufsatr(s_, c.name, ZQUFTIME, &attributes, 0), -1);
    } else {
      EXPECT_EQ(zqufsatr(s_, c.name, ZQUFTIME, &attributes, 0), -1);
    }
    expect_error(c.error, zq::WHO_ZQUFSATR);
  }
}

TEST_F(FileUtils, DeleteAndItsFailures) {
  EXPECT_EQ(zqrfdel(s_, "file"), 0);
  EXPECT_FALSE(exists("file"));
  EXPECT_EQ(zqrfdel(s_, "dir\\inner"), 0);  // normalised like every name
  EXPECT_FALSE(exists("dir/inner"));
  // The first row depends on the deletion above: "file" is already gone. "dir" needs no injected
  // error, since unlink does not remove directories.
  struct Case {
    const char* name;
    int system_error;
    int32_t error;
  } cases[] = {
      {"file", 0, ZQENOENT},
      {"exe/x", 0, ZQENOENT},  // a file where a directory is wanted
      {"dir", 0, ZQEACCES},
      {"exe", EACCES, ZQEACCES},
      {"exe", EIO, ZQEFAIL},
  };
  for (const Case& c : cases) {
    if (c.system_error != 0) {
      auto guard = FailCall<&FileCalls::unlink>::nth(file_calls, 1, c.system_error);
      EXPECT_EQ(zqrfdel(s_, c.name), -1) << c.name;
    } else {
      EXPECT_EQ(zqrfdel(s_, c.name), -1) << c.name;
    }
    expect_error(c.error, zq::WHO_ZQRFDEL);
  }
  // The failed deletions must have left their targets in place.
  EXPECT_TRUE(exists("exe"));
  EXPECT_TRUE(exists("dir"));
  EXPECT_EQ(zqrfdel(s_, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQRFDEL);
}

// ---- temporary files ----------------------------------------------------------------

TEST_F(FileUtils, TemporaryFileIsNewPrivateAndOpen) {
  // The buffer works both ways: it passes the directory in and receives the full name of the new
  // file, so it needs room for a full name.
  char name[zq::kFullNameSize] = "temp";
  const int32_t fd = zqusftmp(s_, name);
  ASSERT_GE(fd, zq::kFirstFileDescriptor);
  EXPECT_EQ(std::strncmp(name, "temp/TMP", 8), 0) << name;
  // "temp/TMP" takes eight characters, which leaves six that vary.
  EXPECT_EQ(std::strlen(name), 14u);
  const struct stat status = status_of(name);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, 0);
  EXPECT_EQ(s_->descriptors[fd].flags, 0x1006);

  char text[] = "abc";
  EXPECT_EQ(zqrfio(s_, fd, 0, ZQRFPUT, text, 3), 3);
  // Four zeroed bytes for a read of three: the last one stays 0 and ends the text for the
  // comparison.
  char back[4] = {};
  EXPECT_EQ(zqrfio(s_, fd, 0, ZQRFGET, back, 3), 3);
  EXPECT_STREQ(back, "abc");
  EXPECT_EQ(status_of(name).st_size, 3);

  // With a trailing separator this time, in the same directory; the second call must still choose
  // another name and another descriptor.
  char second[zq::kFullNameSize] = "temp/";
  const int32_t other = zqusftmp(s_, second);
  ASSERT_GE(other, zq::kFirstFileDescriptor);
  EXPECT_NE(other, fd);
  EXPECT_STRNE(second, name);
  EXPECT_EQ(status_of(name).st_size, 3);  // the first one untouched
}

TEST_F(FileUtils, TemporaryFileDirectories) {
  const std::string setting = temporary_directory_setting("temp");
  ASSERT_EQ(zqupenv(s_, setting.c_str()), 0);
  struct Case {
    // The two functions take the directory differently: zqusftmp reads it from the name buffer,
    // zquhtfnm from an argument of its own.
    bool session_directory;  // zqusftmp, else zquhtfnm
    const char* given;
    std::string prefix;
  } cases[] = {
      {true, "", setting.substr(8) + "/TMP"},  // the session's temporary directory
      {true, "dir\\", "dir/TMP"},    // normalised
      {false, nullptr, "./TMP"},     // never the session's: the working directory
      {false, "", "./TMP"},
      {false, "dir", "dir/TMP"},
  };
  for (const Case& c : cases) {
    char name[zq::kFullNameSize] = "";
    int32_t fd;
    if (c.session_directory) {
      std::strcpy(name, c.given);
      fd = zqusftmp(s_, name);
    } else {
      fd = zquhtfnm(s_, c.given, name);
    }
    ASSERT_GE(fd, zq::kFirstFileDescriptor) << c.prefix;
    EXPECT_EQ(std::strncmp(name, c.prefix.c_str(), c.prefix.size()), 0) << name;
    EXPECT_TRUE(exists(name));
  }
}

TEST_F(FileUtils, TemporaryFileFailures) {
  char name[zq::kFullNameSize] = "nodir";
  EXPECT_EQ(zqusftmp(s_, name), -1);
  expect_error(ZQENOENT, zq::WHO_ZQUSFTMP);
  // The system's errno is kept beside the session's own error code.
  EXPECT_EQ(zqegsub(s_), ENOENT);

  const std::string long_directory(255, 'd');
  EXPECT_EQ(zquhtfnm(s_, long_directory.c_str(), name), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQUSFTMP);  // the twin reports under zqusftmp's number
  EXPECT_EQ(zqusftmp(s_, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQUSFTMP);
  EXPECT_EQ(zquhtfnm(s_, "temp", nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQUSFTMP);
  EXPECT_EQ(zqusftmp(nullptr, name), -200);
}

// Every entry taken and the table cannot grow: the file made is deleted again.
TEST_F(FileUtils, TemporaryFileUndoneWhenTheTableIsFull) {
  // Earlier tests may have left files here, so only the difference counts.
  const std::size_t before = temporary_files_in("temp").size();
  std::vector<int32_t> taken;
  // Reserving each free entry forces the next open to grow the table. The changed entries are
  // remembered so that the restore below does not free one that was in use.
  for (int32_t fd = zq::kFirstFileDescriptor; fd < s_->descriptor_count; ++fd) {
    if (s_->descriptors[fd].handle == zq::kHandleFree) {
      s_->descriptors[fd].handle = zq::kHandleReserved;
      taken.push_back(fd);
    }
  }
  {
    auto guard = FailCall<&MemoryCalls::realloc>::nth(memory_calls, 1, ENOMEM);
    char name[zq::kFullNameSize];
    EXPECT_EQ(zquhtfnm(s_, "temp", name), -1);
    // The error carries the number of the routine that grows the table, not that of zqusftmp as in
    // the other failures.
    expect_error(ZQENOMEM, zq::WHO_ZQRFGROW);
  }
  // Undone before TearDown, so the session does not end with entries reserved by hand.
  for (int32_t fd : taken) s_->descriptors[fd].handle = zq::kHandleFree;
  EXPECT_EQ(temporary_files_in("temp").size(), before);
}

// ---- the scratch file ------------------------------------------------------------------

TEST_F(FileUtils, ScratchFileLivesUntilClosed) {
  const std::string setting = temporary_directory_setting("temp");
  // Must come before zqusscro, which creates its file in the directory named here.
  ASSERT_EQ(zqupenv(s_, setting.c_str()), 0);
  ASSERT_EQ(zqusscro(s_), 0);
  ASSERT_GE(s_->scratch_fd, zq::kFirstFileDescriptor);
  ASSERT_NE(s_->scratch_file_name, nullptr);
  // A copy is needed because zqusscrc sets the session's pointer to null, and the name is checked
  // after that.
  const std::string name = s_->scratch_file_name;
  // With a start position of 0, rfind matches only at the beginning, so this is a prefix test.
  EXPECT_EQ(name.rfind(setting.substr(8) + "/TMP", 0), 0u) << name;
  EXPECT_EQ(status_of(name).st_mode & 0777, 0600u);
  char text[] = "postings";
  EXPECT_EQ(zqrfio(s_, s_->scratch_fd, 0, ZQRFPUT, text, 8), 8);

  // The refused call must leave the first file in charge: the close below still has to delete it.
  EXPECT_EQ(zqusscro(s_), -1);  // one at a time
  expect_error(ZQEFULL, zq::WHO_ZQUSSCRO);

  EXPECT_EQ(zqusscrc(s_), 0);
  EXPECT_FALSE(exists(name));
  EXPECT_EQ(s_->scratch_fd, -1);
  EXPECT_EQ(s_->scratch_file_name, nullptr);
  EXPECT_EQ(zqusscrc(s_), 0);  // nothing left to do
}

// Stands outside the fixture because the session must end inside the test body, and TearDown would
// end it a second time.
TEST(ScratchFile, DeletedAtSessionEnd) {
  ZQSESS* s = nullptr;
  const int32_t started = zqapiini(0, 0, nullptr, 0, &s);
  ASSERT_TRUE(started == 0 || started == ZQEDIR);
  ::mkdir("scratch", 0700);
  ASSERT_EQ(zqupenv(s, temporary_directory_setting("scratch").c_str()), 0);
  ASSERT_EQ(zqusscro(s), 0);
  // Copied while the session is alive; the pointer must not be read after zqapitrm.
  const std::string name = s->scratch_file_name;
  EXPECT_TRUE(exists(name));
  // No zqusscrc comes first, so the deletion checked next is the work of the session end itself.
  EXPECT_EQ(zqapitrm(s), 0);
  EXPECT_FALSE(exists(name));
}

TEST_F(FileUtils, ScratchFileFailures) {
  ASSERT_EQ(zqupenv(s_, temporary_directory_setting("temp").c_str()), 0);
  const std::size_t before = temporary_files_in("temp").size();
  {
    // The name cannot be kept: no file, no descriptor left behind.
    auto guard = FailCall<&MemoryCalls::malloc>::nth(memory_calls, 1, ENOMEM);
    EXPECT_EQ(zqusscro(s_), -1);
    expect_error(ZQENOMEM, zq::WHO_ZQUSSCRO);
  }
  EXPECT_EQ(s_->scratch_fd, -1);
  EXPECT_EQ(temporary_files_in("temp").size(), before);
  // This test has opened nothing else, so each entry must be free again.
  for (int32_t fd = zq::kFirstFileDescriptor; fd < s_->descriptor_count; ++fd) {
    EXPECT_EQ(s_->descriptors[fd].handle, zq::kHandleFree);
  }

  // A deletion that fails is reported, and the file is forgotten all the same.
  ASSERT_EQ(zqusscro(s_), 0);
  const std::string name = s_->scratch_file_name;
  {
    auto guard = FailCall<&FileCalls::unlink>::nth(file_calls, 1, EIO);
    EXPECT_EQ(zqusscrc(s_), -1);
    expect_error(ZQEFAIL, zq::WHO_ZQUSSCRC);
  }
  EXPECT_EQ(s_->scratch_fd, -1);
  EXPECT_EQ(s_->scratch_file_name, nullptr);
  // The injected error kept the file on disk, so this real unlink both proves that it survived and
  // removes it.
  EXPECT_EQ(::unlink(name.c_str()), 0);
}

}  // namespace
