// file_copy_test.cc: copying and moving files, making directories (file_copy.cc)
// and the disk figures they rely on (disks.cc): contents and times, the same
// file under another name, free space measured through a statvfs of the
// test's own, and failures on either side injected through the call tables.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::read_file;
using zq::test::write_file;
using zq::platform::directory_calls;
using zq::platform::file_calls;
using zq::test::FailCall;
using zq::test::LimitedHeap;
using DirectoryCalls = zq::platform::DirectoryCalls;
using FileCalls = zq::platform::FileCalls;

bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The names in the working directory, "." and ".." left out.
std::set<std::string> names_here() {
  std::set<std::string> names;
  DIR* listing = ::opendir(".");
  while (const dirent* entry = listing != nullptr ? ::readdir(listing) : nullptr) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  if (listing != nullptr) ::closedir(listing);
  return names;
}

time_t modified(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_mtime : -1;
}

void set_modified(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Bytes that differ from block to block, so that a misplaced buffer shows.
std::string pattern(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 511) % 26);
  return text;
}

// A statvfs that answers the real one's figures with the free blocks, the
// block size and the read-only flag of the test's choosing.
struct FakeDisk {
  static inline fsblkcnt_t available = 0;
  static inline unsigned long unit = 0;
  static inline bool read_only = false;

  static int statvfs(const char* path, struct statvfs* figures) {
    if (::statvfs(path, figures) != 0) return -1;
    figures->f_bavail = available;
    figures->f_frsize = unit;
    figures->f_flag = read_only ? (figures->f_flag | ST_RDONLY) : (figures->f_flag & ~ST_RDONLY);
    return 0;
  }

  class Guard {
   public:
    Guard(fsblkcnt_t blocks, unsigned long block_size, bool ro = false) : saved_(directory_calls.statvfs) {
      available = blocks;
      unit = block_size;
      read_only = ro;
      directory_calls.statvfs = &FakeDisk::statvfs;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { directory_calls.statvfs = saved_; }

   private:
    int (*saved_)(const char*, struct statvfs*);
  };
};

using WithSession = zq::test::FreshSessionTest;

using FileCopy = WithSession;
using FileMove = WithSession;
using MakeDirectory = WithSession;
using Disks = WithSession;

// ---- copying ---------------------------------------------------------------

// Sizes around the allocation unit and the 30720-byte buffer.
TEST_F(FileCopy, CopiesEveryByte) {
  for (std::size_t size : {0u, 1u, 511u, 512u, 4097u, 30720u, 30721u, 100000u}) {
    const std::string text = pattern(size);
    write_file("source", text);
    write_file("target", "old and longer than some of the sources");
    ASSERT_EQ(zqufcp(s_, "source", "target", 0), 0) << size;
    EXPECT_EQ(read_file("target"), text) << size;
  }
}

TEST_F(FileCopy, Flag2KeepsTheModificationTime) {
  write_file("source", "text");
  set_modified("source", 1000000000);
  ASSERT_EQ(zqufcp(s_, "source", "kept", 2), 0);
  EXPECT_EQ(modified("kept"), 1000000000);
  ASSERT_EQ(zqufcp(s_, "source", "fresh", 0), 0);
  EXPECT_GT(modified("fresh"), 1000000000);
}

// The same name, or another name of the same file: refused before the
// source is truncated.
TEST_F(FileCopy, SameFileUnderAnotherName) {
  ASSERT_EQ(::mkdir("sub", 0755), 0);
  write_file("a", "precious");
  ASSERT_EQ(::link("a", "hard"), 0);
  ASSERT_EQ(::symlink(".", "here"), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string absolute = std::string(cwd) + "/a";
  for (const char* other : {"a", "./a", "sub/../a", "sub\\..\\a", "hard", absolute.c_str(), "here/a"}) {
    EXPECT_EQ(zqufcp(s_, "a", other, 0), 3) << other;
    expect_error(ZQEARG, zq::WHO_ZQUFCP);
    EXPECT_EQ(read_file("a"), "precious") << other;
  }
  EXPECT_EQ(zqufcp(s_, "missing", "./missing", 0), 3);  // the same name, existing or not

  // A target made another name of the source after the names were compared
  // (no status by name can tell them apart here) is told by its descriptor,
  // before anything is cut.
  auto status = FailCall<&DirectoryCalls::stat>::from(directory_calls, 1, ENOENT);
  EXPECT_EQ(zqufcp(s_, "a", "hard", 0), 3);
  expect_error(ZQEARG, zq::WHO_ZQUFCP);
  EXPECT_EQ(read_file("a"), "precious");
}

// A FIFO would hold the call until a peer came, a device never ends, a link
// to nothing would create the file it names: each is refused before the
// target is touched.
TEST_F(FileCopy, OnlyRegularFiles) {
  write_file("source", "text");
  write_file("target", "old");
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
  const struct {
    const char* from;
    const char* to;
  } cases[] = {
      {"fifo", "target"}, {"/dev/zero", "target"}, {"source", "fifo"}, {"source", "/dev/null"},
      {"source", "dangling"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zqufcp(s_, c.from, c.to, 0), 1) << c.from << " " << c.to;
    expect_error(ZQEARG, zq::WHO_ZQUFCP);
  }
  EXPECT_EQ(read_file("target"), "old");
  EXPECT_FALSE(exists("nowhere"));
  auto rename = FailCall<&DirectoryCalls::rename>::nth(directory_calls, 1, EXDEV);
  EXPECT_EQ(zqufmv(s_, "fifo", "target", 0), 1);
  expect_error(ZQEARG, zq::WHO_ZQUFMV);
  EXPECT_TRUE(exists("fifo"));
  EXPECT_EQ(read_file("target"), "old");
}

TEST_F(FileCopy, TooLittleFreeSpace) {
  write_file("source", pattern(1000));
  write_file("target", "old");
  {
    FakeDisk::Guard disk(1, 512);
    EXPECT_EQ(zqufcp(s_, "source", "target", 0), 2);
    expect_error(ZQENOSPC, zq::WHO_ZQUFCP);
  }
  EXPECT_EQ(read_file("target"), "");  // truncated, as a failed copy leaves it
  // 4 GiB and 512 bytes free: only the low 32 bits would say 512.
  FakeDisk::Guard disk((fsblkcnt_t{1} << 23) + 1, 512);
  EXPECT_EQ(zqufcp(s_, "source", "target", 0), 0);
  EXPECT_EQ(read_file("target"), pattern(1000));
}

TEST_F(FileCopy, FailuresOnEitherSide) {
  ASSERT_EQ(::mkdir("directory", 0755), 0);
  write_file("source", "text");
  write_file("plain", "a file, not a directory");
  const struct {
    const char* from;
    const char* to;
    int32_t result;
    int32_t error;
  } cases[] = {
      {"missing", "target", 1, ZQENOENT},
      {"directory", "target", 1, ZQEACCES},
      {"source", "no/such/target", 1, ZQENOENT},
      {"source", "directory", 1, ZQEACCES},
      {"source", "plain/target", 2, ZQEARG},  // the target's attributes cannot be read
      {nullptr, "target", 1, ZQEARG},
      {"source", "", 1, ZQEARG},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zqufcp(s_, c.from, c.to, 0), c.result) << (c.from ? c.from : "NULL") << " " << c.to;
    expect_error(c.error, zq::WHO_ZQUFCP);
  }
  EXPECT_EQ(zqufcp(s_, "source", std::string(261, 'n').c_str(), 0), 1);
  expect_error(ZQETOOBIG, zq::WHO_ZQUFCP);
}

TEST_F(FileCopy, TransferFailures) {
  write_file("source", pattern(5000));
  {
    auto guard = FailCall<&FileCalls::write>::nth(file_calls, 1, ENOSPC);
    EXPECT_EQ(zqufcp(s_, "source", "target", 0), 2);
    expect_error(ZQENOSPC, zq::WHO_ZQUFCP);
  }
  {
    auto guard = FailCall<&FileCalls::read>::nth(file_calls, 1, EIO);
    EXPECT_EQ(zqufcp(s_, "source", "target", 0), 2);
    expect_error(ZQEREAD, zq::WHO_ZQUFCP);
    EXPECT_EQ(zqegsub(s_), EIO);
  }
  {
    auto guard = FailCall<&FileCalls::utimensat>::nth(file_calls, 1, EPERM);
    EXPECT_EQ(zqufcp(s_, "source", "target", 2), 2);
    expect_error(ZQEACCES, zq::WHO_ZQUFCP);
  }
  {
    write_file("target", "old");
    auto guard = FailCall<&FileCalls::ftruncate>::nth(file_calls, 1, EIO);
    EXPECT_EQ(zqufcp(s_, "source", "target", 0), 2);
    expect_error(ZQEWRITE, zq::WHO_ZQUFCP);
    EXPECT_EQ(read_file("target"), "old");
  }
  {
    LimitedHeap::Guard heap(100);  // not even a 512-byte buffer
    EXPECT_EQ(zqufcp(s_, "source", "target", 0), 2);
  }
  expect_error(ZQENOMEM, zq::WHO_ZQUFCP);
}

// When 30720 bytes cannot be had the buffer shrinks by 2048 bytes at a time.
TEST_F(FileCopy, BufferShrinksWhenMemoryIsShort) {
  const std::string text = pattern(100000);
  write_file("source", text);
  {
    LimitedHeap::Guard heap(20000);
    ASSERT_EQ(zqufcp(s_, "source", "target", 0), 0);
    ASSERT_GE(LimitedHeap::large_requests.size(), 2u);
    EXPECT_EQ(LimitedHeap::large_requests.front(), 30720u);
    EXPECT_EQ(LimitedHeap::large_requests.back(), 18432u);
  }
  EXPECT_EQ(read_file("target"), text);
}

// ---- moving ----------------------------------------------------------------

TEST_F(FileMove, RenamesOverAnExistingTarget) {
  write_file("a", "moved");
  write_file("b", "replaced");
  ASSERT_EQ(zqufmv(s_, "a", "b", 0), 0);
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(read_file("b"), "moved");
}

// A move onto the same file must not delete it on the way: "here/a" is "a"
// through a link to the working directory.
TEST_F(FileMove, SameFileUnderAnotherName) {
  write_file("a", "precious");
  ASSERT_EQ(::link("a", "hard"), 0);
  ASSERT_EQ(::symlink(".", "here"), 0);
  for (const char* other : {"a", "./a", "hard", "here/a"}) {
    EXPECT_EQ(zqufmv(s_, "a", other, 0), 3) << other;
    expect_error(ZQEARG, zq::WHO_ZQUFMV);
    EXPECT_EQ(read_file("a"), "precious") << other;
  }
  EXPECT_TRUE(exists("hard"));
}

TEST_F(FileMove, CopiesWhenTheRenameFails) {
  write_file("a", pattern(40000));
  set_modified("a", 1200000000);
  auto guard = FailCall<&DirectoryCalls::rename>::nth(directory_calls, 1, EXDEV);
  ASSERT_EQ(zqufmv(s_, "a", "b", 2), 0);
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(read_file("b"), pattern(40000));
  EXPECT_EQ(modified("b"), 1200000000);
}

// The copy of a move is made beside the target and renamed over it: a link
// at the target is replaced as a rename would replace it, never written
// through, and the copy gets the mode of a new file.
TEST_F(FileMove, CopyReplacesALinkAtTheTarget) {
  write_file("linked", "kept");
  ASSERT_EQ(::symlink("linked", "link"), 0);
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
  for (const char* target : {"link", "dangling"}) {
    write_file("a", pattern(3000));
    auto guard = FailCall<&DirectoryCalls::rename>::nth(directory_calls, 1, EXDEV);
    ASSERT_EQ(zqufmv(s_, "a", target, 0), 0) << target;
    EXPECT_TRUE(is_regular_file(target)) << target;
    EXPECT_TRUE(read_file(target) == pattern(3000)) << target;
    EXPECT_FALSE(exists("a"));
  }
  EXPECT_EQ(read_file("linked"), "kept");
  EXPECT_FALSE(exists("nowhere"));
  EXPECT_EQ(names_here(), (std::set<std::string>{"dangling", "link", "linked"}));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat status;
  ASSERT_EQ(::stat("link", &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

// A copy that fails, or a copy that cannot be put in place, leaves the old
// target and the source whole and nothing else behind.
TEST_F(FileMove, FailedCopyLeavesTheOldTargetWhole) {
  write_file("a", pattern(40000));
  write_file("b", "old target");
  {
    auto rename = FailCall<&DirectoryCalls::rename>::nth(directory_calls, 1, EXDEV);
    auto write = FailCall<&FileCalls::write>::nth(file_calls, 2, ENOSPC);
    EXPECT_EQ(zqufmv(s_, "a", "b", 0), 2);
    expect_error(ZQENOSPC, zq::WHO_ZQUFMV);
  }
  EXPECT_EQ(read_file("b"), "old target");
  EXPECT_TRUE(read_file("a") == pattern(40000));
  EXPECT_EQ(names_here(), (std::set<std::string>{"a", "b"}));
  {
    auto rename = FailCall<&DirectoryCalls::rename>::from(directory_calls, 1, EXDEV);  // the second too
    EXPECT_EQ(zqufmv(s_, "a", "b", 0), 2);
    expect_error(ZQEFAIL, zq::WHO_ZQUFMV);
    EXPECT_EQ(zqegsub(s_), EXDEV);
  }
  EXPECT_EQ(read_file("b"), "old target");
  EXPECT_TRUE(read_file("a") == pattern(40000));
  EXPECT_EQ(names_here(), (std::set<std::string>{"a", "b"}));
  // A directory in the target's place is refused as its open was.
  ASSERT_EQ(::mkdir("directory", 0755), 0);
  auto rename = FailCall<&DirectoryCalls::rename>::nth(directory_calls, 1, EXDEV);
  EXPECT_EQ(zqufmv(s_, "a", "directory", 0), 1);
  expect_error(ZQEACCES, zq::WHO_ZQUFMV);
}

// The name of the kept file is chosen as it is created: one that is taken
// is passed over, and when every name tried is taken the move fails whole.
TEST_F(FileMove, TakenNamesOfTheKeptFileArePassedOver) {
  write_file("a", "moved");
  {
    auto rename = FailCall<&DirectoryCalls::rename>::nth(directory_calls, 1, EXDEV);
    auto open = FailCall<&FileCalls::open>::nth(file_calls, 2, EEXIST);  // after the source's
    ASSERT_EQ(zqufmv(s_, "a", "b", 0), 0);
  }
  EXPECT_EQ(read_file("b"), "moved");
  EXPECT_EQ(names_here(), (std::set<std::string>{"b"}));
  auto rename = FailCall<&DirectoryCalls::rename>::nth(directory_calls, 1, EXDEV);
  auto open = FailCall<&FileCalls::open>::from(file_calls, 2, EEXIST);
  EXPECT_EQ(zqufmv(s_, "b", "c", 0), 1);
  expect_error(ZQEEXIST, zq::WHO_ZQUFMV);
  EXPECT_EQ(names_here(), (std::set<std::string>{"b"}));
}

TEST_F(FileMove, FailuresAfterAFailedRename) {
  write_file("a", "stays");
  {
    // The copy is made, the source cannot be deleted: the copy goes again.
    auto rename = FailCall<&DirectoryCalls::rename>::nth(directory_calls, 1, EXDEV);
    auto unlink = FailCall<&FileCalls::unlink>::nth(file_calls, 1, EACCES);
    EXPECT_EQ(zqufmv(s_, "a", "b", 0), 2);
    expect_error(ZQEACCES, zq::WHO_ZQUFMV);
    EXPECT_EQ(zqegsub(s_), EACCES);
  }
  EXPECT_EQ(read_file("a"), "stays");
  EXPECT_FALSE(exists("b"));
  // The copy's own failure is the move's result.
  EXPECT_EQ(zqufmv(s_, "missing", "b", 0), 1);
  expect_error(ZQENOENT, zq::WHO_ZQUFMV);
  EXPECT_FALSE(exists("b"));
}

// ---- making directories ------------------------------------------------------

TEST_F(MakeDirectory, Cases) {
  const struct {
    const char* name;
    int32_t result;
    int32_t error;
    int sub;
  } cases[] = {
      {"plain", 0, 0, 0},
      {"trailing/", 0, 0, 0},
      {"back\\", 0, 0, 0},
      {"plain", -1, ZQEFAIL, EEXIST},
      {"no/parent", -1, ZQEFAIL, ENOENT},
      {"", -1, ZQEARG, 0},
      {nullptr, -1, ZQEARG, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zqumkdir(s_, c.name), c.result) << (c.name ? c.name : "NULL");
    if (c.result != 0) {
      expect_error(c.error, zq::WHO_ZQUMKDIR);
      EXPECT_EQ(zqegsub(s_), c.sub);
    }
  }
  struct stat status;
  for (const char* made : {"plain", "trailing", "back"}) {
    EXPECT_TRUE(::stat(made, &status) == 0 && S_ISDIR(status.st_mode)) << made;
  }
}

// ---- disks -----------------------------------------------------------------

TEST_F(Disks, FiguresOfTheWorkingDirectory) {
  FakeDisk::Guard disk(1000, 4096);
  int32_t drive = -1;
  ZQUDISK record;
  ASSERT_EQ(zqudgatr(s_, &drive, 0x1 | 0x2 | 0x8 | 0x10, &record), 0);
  EXPECT_EQ(record.free_bytes, 4096000u);
  EXPECT_EQ(record.allocation_unit, 4096u);
  EXPECT_EQ(record.reserved, 0u);
  EXPECT_EQ(record.answered, 0x1 | 0x2 | 0x4);  // writable: 0x10 not answered
  EXPECT_STREQ(record.drive_name, "");
  EXPECT_EQ(drive, -1);

  drive = 0;
  ASSERT_EQ(zqudgatr(s_, &drive, 0, &record), 0);
  EXPECT_EQ(record.free_bytes, 0xFFFFFFFFu);  // not asked
  EXPECT_EQ(record.allocation_unit, 0xFFFFFFFFu);
  EXPECT_EQ(record.answered, 0);

  uint32_t free_bytes = 0;
  ASSERT_EQ(zqudfree(s_, ".", &free_bytes), 0);
  EXPECT_EQ(free_bytes, 4096000u);
  ASSERT_EQ(zqudfree(s_, "not-yet-made", &free_bytes), 0);  // measured at its parent
  EXPECT_EQ(free_bytes, 4096000u);
}

TEST_F(Disks, RealFiguresAgreeWithTheSystem) {
  struct statvfs figures;
  ASSERT_EQ(::statvfs(".", &figures), 0);
  int32_t drive = 0;
  ZQUDISK record;
  ASSERT_EQ(zqudgatr(s_, &drive, 0x2, &record), 0);
  EXPECT_EQ(record.allocation_unit, figures.f_frsize);
  EXPECT_EQ(record.answered, 0x2);
}

TEST_F(Disks, FiguresBeyond32BitsSaturate) {
  const struct {
    fsblkcnt_t blocks;
    unsigned long unit;
    uint32_t free_bytes;
    uint32_t allocation_unit;
  } cases[] = {
      {(fsblkcnt_t{1} << 20) - 1, 4096, 0xFFFFF000u, 4096},
      {fsblkcnt_t{1} << 20, 4096, 0xFFFFFFFFu, 4096},              // exactly 4 GiB
      {fsblkcnt_t{1} << 40, 1ul << 30, 0xFFFFFFFFu, 1u << 30},    // beyond 64 bits too
      {2, 1ul << 33, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    FakeDisk::Guard disk(c.blocks, c.unit);
    int32_t drive = 0;
    ZQUDISK record;
    ASSERT_EQ(zqudgatr(s_, &drive, 0x3, &record), 0);
    EXPECT_EQ(record.free_bytes, c.free_bytes) << c.blocks;
    EXPECT_EQ(record.allocation_unit, c.allocation_unit) << c.blocks;
    uint32_t free_bytes = 0;
    ASSERT_EQ(zqudfree(s_, ".", &free_bytes), 0);
    EXPECT_EQ(free_bytes, c.free_bytes);
  }
}

TEST_F(Disks, ReadOnlyMedium) {
  int32_t drive = 0;
  ZQUDISK record;
  {
    FakeDisk::Guard disk(0, 2048, true);
    ASSERT_EQ(zqudgatr(s_, &drive, 0x10, &record), 0);
    EXPECT_EQ(record.answered, 0x10);
  }
  FakeDisk::Guard disk(0, 2048, false);
  ASSERT_EQ(zqudgatr(s_, &drive, 0x10, &record), 0);
  EXPECT_EQ(record.answered, 0);
}

TEST_F(Disks, Failures) {
  ZQUDISK record;
  int32_t drive = 3;  // no such drive here
  EXPECT_EQ(zqudgatr(s_, &drive, 0x1, &record), -1);
  expect_error(ZQEARG, zq::WHO_ZQUDGATR);
  EXPECT_EQ(zqudgatr(s_, nullptr, 0x1, &record), -1);
  drive = 0;
  {
    auto guard = FailCall<&DirectoryCalls::statvfs>::nth(directory_calls, 1, EIO);
    EXPECT_EQ(zqudgatr(s_, &drive, 0x1, &record), -1);
    expect_error(ZQEARG, zq::WHO_ZQUDGATR);
    EXPECT_EQ(zqegsub(s_), EIO);
  }
  uint32_t free_bytes = 7;
  EXPECT_EQ(zqudfree(s_, "no/such/file", &free_bytes), -1);  // its parent is missing too
  expect_error(ZQEARG, zq::WHO_ZQUDFREE);
  EXPECT_EQ(free_bytes, 0u);
  free_bytes = 7;
  EXPECT_EQ(zqudfree(s_, nullptr, &free_bytes), -1);
  EXPECT_EQ(free_bytes, 0u);
  EXPECT_EQ(zqudfree(s_, "", &free_bytes), -1);
  expect_error(ZQEARG, zq::WHO_ZQUDFREE);
}

}  // namespace
