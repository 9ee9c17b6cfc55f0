// raw_files_test.cc: the session's raw descriptors (zqrf*) and the platform
// file services under them: opening, the table, transfers at offsets, the
// standard descriptors on pipes, errors mapped from injected system failures,
// and locks through one descriptor. Locks between sessions and processes are
// tested as a host sees them, in host/locks_host_test.cc.
#include "bpi/runtime/raw_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "bpi/platform/files.h"
#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"

namespace {

using zq::test::read_file;
using zq::test::write_file;
using zq::platform::file_calls;
using zq::platform::lock_calls;
using zq::platform::memory_calls;
using zq::test::FailCall;
using FileCalls = zq::platform::FileCalls;
using LockCalls = zq::platform::LockCalls;
using MemoryCalls = zq::platform::MemoryCalls;

off_t file_size(const char* path) {
  struct stat status;
  return ::stat(path, &status) == 0 ? status.st_size : -1;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class RawFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const int32_t started = zqapiini(0, 0, nullptr, 0, &s_);
    ASSERT_TRUE(started == 0 || started == ZQEDIR) << started;
    write_file("ten", "0123456789");
  }
  void TearDown() override {
    if (s_ == nullptr) return;
    for (int32_t fd = zq::kFirstFileDescriptor; fd < s_->descriptor_count; ++fd) {
      if (s_->descriptors[fd].handle >= 0) {
        EXPECT_EQ(zqrfcls(s_, fd), 0);
      }
    }
    EXPECT_EQ(zqapitrm(s_), 0);
  }

  int32_t open(const char* path, int32_t flags) { return zqrfopen(s_, path, flags, 0); }

  // Expects the error block to hold (error, who) and, when given, the sub-code.
  void expect_error(int32_t error, int32_t who, int32_t sub = -1) {
    EXPECT_EQ(zqegerr(s_), error);
    EXPECT_EQ(zqegwho(s_), who);
    if (sub >= 0) {
      EXPECT_EQ(zqegsub(s_), sub);
    }
  }

  // Whether fd could take an exclusive no-wait lock on the byte at offset
  // now; it is released again. Through one descriptor, this fails while any
  // lock of that descriptor covers the byte.
  bool byte_free(int32_t fd, int32_t offset) {
    if (zqrfio(s_, fd, offset, 0, nullptr, 0) != 0) return false;
    if (zqrflock(s_, fd, ZQRFLOCKNW, 0) != 0) return false;
    return zqrflock(s_, fd, ZQRFUNLOCK, 0) == 0;
  }

  ZQSESS* s_ = nullptr;
};

// ---- opening --------------------------------------------------------------

TEST_F(RawFiles, OpenFlags) {
  enum Setup { nothing, file, directory };
  struct Case {
    const char* name;
    Setup setup;
    const char* path;
    int32_t flags;
    int32_t error;  // 0: the open succeeds
    int32_t sub;
    off_t size;      // after a successful open
    int32_t offset;  // recorded after a successful open
  };
  const Case cases[] = {
      {"missing, read", nothing, "f", ZQRFREAD, ZQENOENT, ENOENT, 0, 0},
      {"missing, open or create", nothing, "f", ZQRFOPENCR | ZQRFREAD | ZQRFWRITE, 0, 0, 0, 0},
      {"missing, write only, create new", nothing, "f", ZQRFNEW | ZQRFWRITE, 0, 0, 0, 0},
      {"existing, create new", file, "f", ZQRFNEW | ZQRFREAD | ZQRFWRITE, ZQEEXIST, EEXIST, 0, 0},
      {"existing, create new wins over truncate", file, "f", ZQRFNEW | ZQRFTRUNC | ZQRFWRITE, ZQEEXIST, EEXIST,
       0, 0},
      {"existing, read", file, "f", ZQRFREAD, 0, 0, 5, 0},
      {"existing, truncate", file, "f", ZQRFTRUNC | ZQRFOPENCR | ZQRFWRITE, 0, 0, 0, 0},
      {"existing, append", file, "f", ZQRFAPPEND | ZQRFWRITE, 0, 0, 5, 5},
      {"existing, shared", file, "f", ZQRFSHARED | ZQRFREAD | ZQRFWRITE, 0, 0, 5, 0},
      {"directory, read", directory, "d", ZQRFREAD, ZQEACCES, EISDIR, 0, 0},
      {"directory, read and write", directory, "d", ZQRFREAD | ZQRFWRITE, ZQEACCES, EISDIR, 0, 0},
      {"missing folder, create", nothing, "no/such", ZQRFOPENCR | ZQRFWRITE, ZQENOENT, ENOENT, 0, 0},
      {"file as folder", file, "f/x", ZQRFREAD, ZQENOENT, ENOTDIR, 0, 0},
  };
  const mode_t created_mode = 0666 & ~current_umask();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink("f");
    ::rmdir("d");
    if (c.setup == file) write_file("f", "hello");
    if (c.setup == directory) {
      ASSERT_EQ(::mkdir("d", 0777), 0);
    }
    const int32_t fd = open(c.path, c.flags);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1);
      expect_error(c.error, zq::WHO_ZQRFOPEN, c.sub);
      EXPECT_EQ(s_->descriptors[3].handle, zq::kHandleFree);
      continue;
    }
    ASSERT_EQ(fd, 3);
    EXPECT_EQ(s_->descriptors[fd].flags, c.flags);
    EXPECT_EQ(zqrftell(s_, fd), c.offset);
    EXPECT_EQ(file_size("f"), c.size);
    EXPECT_NE(::fcntl(zqrftofd(s_, fd), F_GETFD) & FD_CLOEXEC, 0);
    if (c.setup == nothing) {
      struct stat status;
      ASSERT_EQ(::stat("f", &status), 0);
      EXPECT_EQ(status.st_mode & 0777, created_mode);
    }
    EXPECT_EQ(zqrfcls(s_, fd), 0);
  }
  ::rmdir("d");

  EXPECT_EQ(open(nullptr, ZQRFREAD), -1);
  expect_error(ZQEARG, zq::WHO_ZQRFOPEN);
  EXPECT_EQ(zqrfopen(nullptr, "ten", ZQRFREAD, 0), -1);
}

// The errno of a failed open picks the error; the direction of the open
// decides only among the causes that have no number of their own.
TEST_F(RawFiles, OpenFailuresFromSystem) {
  struct Case {
    int error;
    int32_t flags;
    int32_t expected;
  };
  const Case cases[] = {
      {EMFILE, ZQRFREAD, ZQEFULL},           {ENFILE, ZQRFWRITE, ZQEFULL},
      {EACCES, ZQRFREAD, ZQEACCES},          {EROFS, ZQRFWRITE, ZQEACCES},
      {EPERM, ZQRFWRITE, ZQEACCES},          {ETXTBSY, ZQRFWRITE, ZQEACCES},
      {ELOOP, ZQRFREAD, ZQENOENT},           {ENAMETOOLONG, ZQRFREAD, ZQENOENT},
      {ENOSPC, ZQRFOPENCR | ZQRFWRITE, ZQENOSPC}, {EIO, ZQRFREAD | ZQRFWRITE, ZQEOPWR},
      {EIO, ZQRFREAD, ZQEOPRD},              {ENXIO, ZQRFWRITE, ZQEOPWR},
  };
  for (const Case& c : cases) {
    auto fault = FailCall<&FileCalls::open>::nth(file_calls, 1, c.error);
    EXPECT_EQ(open("ten", c.flags), -1) << c.error;
    expect_error(c.expected, zq::WHO_ZQRFOPEN, c.error);
    EXPECT_EQ(s_->descriptors[3].handle, zq::kHandleFree);
  }
  auto interrupted = FailCall<&FileCalls::open>::nth(file_calls, 1, EINTR);
  EXPECT_EQ(open("ten", ZQRFREAD), 3);
}

// ---- the table ------------------------------------------------------------

TEST_F(RawFiles, StandardEntriesAtStart) {
  ASSERT_EQ(s_->descriptor_count, zq::kInitialDescriptors);
  const uint16_t flags[] = {12, 10, 10};
  for (int32_t fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(s_->descriptors[fd].flags, flags[fd]);
    EXPECT_EQ(s_->descriptors[fd].handle, ::fcntl(fd, F_GETFD) != -1 ? fd : zq::kHandleAbsent);
  }
  for (int32_t fd = 3; fd < zq::kInitialDescriptors; ++fd) EXPECT_EQ(s_->descriptors[fd].handle, zq::kHandleFree);
}

// All 40 entries in use, the standard ones included: the next open grows the
// table by 10 and takes the first new entry; a freed entry is taken first; a
// table that cannot grow fails the open with error 14.
TEST_F(RawFiles, TableGrows) {
  for (int32_t expected = 3; expected < 40; ++expected) ASSERT_EQ(open("ten", ZQRFREAD), expected);
  EXPECT_EQ(open("ten", ZQRFREAD), 40);
  EXPECT_EQ(s_->descriptor_count, 50);
  ASSERT_EQ(zqrfcls(s_, 5), 0);
  EXPECT_EQ(open("ten", ZQRFREAD), 5);
  for (int32_t expected = 41; expected < 50; ++expected) ASSERT_EQ(open("ten", ZQRFREAD), expected);

  auto fault = FailCall<&MemoryCalls::realloc>::nth(memory_calls, 1, ENOMEM);
  EXPECT_EQ(open("ten", ZQRFREAD), -1);
  expect_error(ZQENOMEM, zq::WHO_ZQRFGROW);
  EXPECT_EQ(s_->descriptor_count, 50);
  EXPECT_EQ(zqrftofd(s_, 49), s_->descriptors[49].handle);
}

TEST_F(RawFiles, InitWithoutMemory) {
  ZQRFDESC* table = s_->descriptors;
  const int32_t count = s_->descriptor_count;
  s_->descriptors = nullptr;
  s_->descriptor_count = 0;
  {
    auto fault = FailCall<&MemoryCalls::malloc>::nth(memory_calls, 1, ENOMEM);
    EXPECT_EQ(zqrfinit(s_), -1);
  }
  expect_error(ZQENOMEM, zq::WHO_ZQRFINIT);
  EXPECT_EQ(s_->descriptors, nullptr);
  EXPECT_EQ(open("ten", ZQRFREAD), -1);  // no table: refused, not grown from nothing
  s_->descriptors = table;
  s_->descriptor_count = count;
}

// A standard descriptor the process lacks at start does not stop it; its
// entry is absent, transfers on it fail, and it is never handed out.
TEST_F(RawFiles, StandardInputClosedAtStart) {
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  ZQSESS* other = nullptr;
  const int32_t started = zqapiini(0, 0, nullptr, 0, &other);
  ASSERT_EQ(::dup2(saved, 0), 0);
  ::close(saved);
  ASSERT_TRUE(started == 0 || started == ZQEDIR) << started;
  EXPECT_EQ(other->descriptors[0].handle, zq::kHandleAbsent);
  char byte = 'x';
  EXPECT_EQ(zqrfio(other, 0, -1, ZQRFGET, &byte, 1), -1);
  EXPECT_EQ(zqegerr(other), ZQEREAD);
  EXPECT_EQ(zqrfio(other, 0, -1, ZQRFPUT, &byte, 1), -1);
  EXPECT_EQ(zqegerr(other), ZQEWRITE);
  EXPECT_EQ(zqrftofd(other, 0), -1);
  EXPECT_EQ(zqrfopen(other, "ten", ZQRFREAD, 0), 3);
  EXPECT_EQ(zqrfcls(other, 3), 0);
  EXPECT_EQ(zqapitrm(other), 0);
}

// Closing a standard entry leaves the process's descriptor open (other
// sessions use it) and makes the entry absent.
TEST_F(RawFiles, CloseStandardEntry) {
  if (::fcntl(2, F_GETFD) == -1) GTEST_SKIP() << "no standard error";
  EXPECT_EQ(zqrfcls(s_, 2), 0);
  EXPECT_NE(::fcntl(2, F_GETFD), -1);
  EXPECT_EQ(s_->descriptors[2].handle, zq::kHandleAbsent);
  EXPECT_EQ(s_->descriptors[2].flags, 0);
  EXPECT_EQ(zqrfio(s_, 2, -1, ZQRFPUT, const_cast<char*>("x"), 1), -1);
  expect_error(ZQEWRITE, zq::WHO_ZQRFIO, EBADF);
  EXPECT_EQ(open("ten", ZQRFREAD), 3);
}

TEST_F(RawFiles, Close) {
  for (int32_t fd : {-1, 40, 1000}) {
    EXPECT_EQ(zqrfcls(s_, fd), -1);
    expect_error(ZQEARG, zq::WHO_ZQRFCLS);
  }
  zqecall(s_);
  EXPECT_EQ(zqrfcls(s_, 10), 0);  // a free entry
  EXPECT_EQ(zqegerr(s_), 0);

  // A failing system close is reported, and the entry is free all the same.
  const int32_t fd = open("ten", ZQRFREAD);
  const int handle = zqrftofd(s_, fd);
  {
    auto fault = FailCall<&FileCalls::close>::nth(file_calls, 1, EIO);
    EXPECT_EQ(zqrfcls(s_, fd), 0);
  }
  expect_error(ZQEFAIL, zq::WHO_ZQRFCLS, EIO);
  EXPECT_EQ(s_->descriptors[fd].handle, zq::kHandleFree);
  EXPECT_EQ(s_->descriptors[fd].flags, 0);
  ::close(handle);  // the injected failure did not close it
}

// The table stays while a descriptor from 3 up is open; the standard ones
// never keep it.
TEST_F(RawFiles, TermRefusedWhileOpen) {
  const int32_t fd = open("ten", ZQRFREAD);
  ASSERT_EQ(fd, 3);
  EXPECT_EQ(zqrfterm(s_), -1);
  expect_error(ZQEFDOPN, zq::WHO_ZQRFTERM);
  ASSERT_NE(s_->descriptors, nullptr);
  char byte;
  EXPECT_EQ(zqrfio(s_, fd, 0, ZQRFGET, &byte, 1), 1);
  EXPECT_EQ(zqrfcls(s_, fd), 0);
}

// ---- transfers ------------------------------------------------------------

TEST_F(RawFiles, TransfersAtOffsets) {
  const int32_t fd = open("ten", ZQRFREAD | ZQRFWRITE);
  ASSERT_EQ(fd, 3);
  const int handle = zqrftofd(s_, fd);
  char buffer[16] = {};
  EXPECT_EQ(zqrfio(s_, fd, 2, ZQRFGET, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "234");
  EXPECT_EQ(zqrftell(s_, fd), 5);
  EXPECT_EQ(zqrfio(s_, fd, -1, ZQRFGET, buffer, 2), 2);  // from the recorded offset
  EXPECT_EQ(std::string(buffer, 2), "56");
  EXPECT_EQ(zqrfio(s_, fd, 8, ZQRFGET, buffer, 10), 2);  // short at the end
  EXPECT_EQ(zqrftell(s_, fd), 10);
  EXPECT_EQ(zqrfio(s_, fd, -1, ZQRFGET, buffer, 1), 0);
  EXPECT_EQ(zqrfio(s_, fd, 1, ZQRFGET | ZQRFPUT, buffer, 1), 1);  // read wins
  EXPECT_EQ(buffer[0], '1');
  EXPECT_EQ(zqrfio(s_, fd, 10, ZQRFPUT, const_cast<char*>("ab"), 2), 2);
  EXPECT_EQ(zqrftell(s_, fd), 12);
  EXPECT_EQ(read_file("ten"), "0123456789ab");

  // op 0 only repositions, and with a length only when it need not move.
  EXPECT_EQ(zqrfio(s_, fd, 20, 0, nullptr, 0), 0);
  EXPECT_EQ(zqrftell(s_, fd), 20);
  EXPECT_EQ(::lseek(handle, 0, SEEK_CUR), 20);
  EXPECT_EQ(zqrfio(s_, fd, 3, 0, nullptr, 1), -1);
  expect_error(ZQEARG, zq::WHO_ZQRFIO);
  EXPECT_EQ(zqrftell(s_, fd), 20);
  EXPECT_EQ(zqrfio(s_, fd, 20, 0, nullptr, 1), 0);

  EXPECT_EQ(zqrfsize(s_, fd), 12);
  EXPECT_EQ(zqrftell(s_, fd), 12);
  EXPECT_EQ(zqrfsize(s_, 99), -1);
  expect_error(ZQEARG, zq::WHO_ZQRFSIZE);
  zqecall(s_);
  EXPECT_EQ(zqrftell(s_, 99), -1);
  EXPECT_EQ(zqrftell(s_, -1), -1);
  EXPECT_EQ(zqrftofd(s_, 99), -1);
  EXPECT_EQ(zqegerr(s_), 0);
}

// Refused arguments move nothing and leave no lock behind.
TEST_F(RawFiles, TransferArguments) {
  const int32_t fd = open("ten", ZQRFREAD | ZQRFWRITE);
  char buffer[4];
  struct Case {
    int32_t fd;
    int32_t op;
    void* buffer;
    int32_t length;
  };
  const Case cases[] = {
      {-1, ZQRFGET, buffer, 1},
      {40, ZQRFGET, buffer, 1},
      {fd, ZQRFGET, nullptr, 1},
      {fd, ZQRFGET, buffer, 0},
      {fd, ZQRFPUT, buffer, -4},
      {fd, ZQRFGET | ZQRFPUT, nullptr, 4},
      {fd, ZQRFGET | ZQRFLOCKNW, nullptr, 1},
      {fd, ZQRFPUT | ZQRFLOCKW | ZQRFWHOLE, buffer, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zqrfio(s_, c.fd, 4, c.op, c.buffer, c.length), -1) << c.fd << " " << c.op;
    expect_error(ZQEARG, zq::WHO_ZQRFIO);
  }
  EXPECT_EQ(zqrftell(s_, fd), 0);
  EXPECT_TRUE(byte_free(fd, 0));
  EXPECT_TRUE(byte_free(fd, 4));
  EXPECT_EQ(read_file("ten"), "0123456789");
}

// Offsets are 32 bits: a transfer may end at 0x7FFFFFFF and not beyond.
TEST_F(RawFiles, LargestOffset) {
  const int32_t fd = open("big", ZQRFOPENCR | ZQRFREAD | ZQRFWRITE);
  char buffer[4] = {'a', 'b', 'c', 'd'};
  ASSERT_EQ(zqrfio(s_, fd, 0x7FFFFFFF - 3, ZQRFPUT, buffer, 3), 3);
  EXPECT_EQ(zqrftell(s_, fd), 0x7FFFFFFF);
  EXPECT_EQ(zqrfio(s_, fd, 0x7FFFFFFF - 3, ZQRFPUT, buffer, 4), -1);
  expect_error(ZQEFBIG, zq::WHO_ZQRFIO);
  EXPECT_EQ(zqrfio(s_, fd, -1, ZQRFGET, buffer, 1), -1);
  expect_error(ZQEFBIG, zq::WHO_ZQRFIO);
  EXPECT_EQ(zqrfio(s_, fd, 0x7FFFFFFF - 1, ZQRFPUT | ZQRFLOCKNW, buffer, 2), -1);
  EXPECT_EQ(file_size("big"), 0x7FFFFFFF);
  EXPECT_EQ(zqrftell(s_, fd), 0x7FFFFFFF);
  EXPECT_TRUE(byte_free(fd, 0x7FFFFFFF - 1));
  EXPECT_EQ(zqrfio(s_, fd, 0x7FFFFFFF - 3, ZQRFGET, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

// The standard descriptors on pipes: sequential transfers never seek, so they
// work; another offset cannot be reached, and the size cannot be found.
TEST_F(RawFiles, StandardDescriptorsOnPipes) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int saved_input = ::dup(0);
  const int saved_error = ::dup(2);
  ASSERT_GE(saved_input, 0);
  ASSERT_GE(saved_error, 0);
  ASSERT_EQ(::dup2(pipe_ends[0], 0), 0);
  ASSERT_EQ(::dup2(pipe_ends[1], 2), 2);
  s_->descriptors[0].handle = 0;  // in case the test started without them
  s_->descriptors[2].handle = 2;

  char buffer[8] = {};
  const int32_t put = zqrfio(s_, 2, -1, ZQRFPUT, const_cast<char*>("hello"), 5);
  const int32_t put_more = zqrfio(s_, 2, -1, ZQRFPUT, const_cast<char*>("!"), 1);
  const int32_t put_elsewhere = zqrfio(s_, 2, 0, ZQRFPUT, const_cast<char*>("?"), 1);
  const ZQERR put_error = s_->error;
  ::dup2(saved_error, 2);  // standard error back before anything could report

  EXPECT_EQ(put, 5);
  EXPECT_EQ(put_more, 1);
  EXPECT_EQ(put_elsewhere, -1);
  EXPECT_EQ(put_error.zqerrno, ZQESEEK);
  EXPECT_EQ(put_error.zqerrsub, ESPIPE);
  EXPECT_EQ(zqrftell(s_, 2), 6);
  EXPECT_EQ(zqrfio(s_, 0, -1, ZQRFGET, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "hell");
  EXPECT_EQ(zqrfio(s_, 0, 4, ZQRFGET, buffer, 2), 2);  // the recorded offset: no seek
  EXPECT_EQ(std::string(buffer, 2), "o!");
  EXPECT_EQ(zqrfio(s_, 0, 0, ZQRFGET, buffer, 1), -1);
  expect_error(ZQESEEK, zq::WHO_ZQRFIO, ESPIPE);
  EXPECT_EQ(zqrfsize(s_, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQRFSIZE, ESPIPE);
  EXPECT_EQ(zqrflock(s_, 0, ZQRFLOCKNW | ZQRFWHOLE, 0), -1);
  expect_error(ZQEFAIL, zq::WHO_ZQRFLOCK);

  ::dup2(saved_input, 0);
  ::close(saved_input);
  ::close(saved_error);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// Failures of the system's read and write, by errno; interrupted calls are
// simply repeated.
TEST_F(RawFiles, TransferFailuresFromSystem) {
  struct Case {
    bool write;
    int error;
    int32_t expected;  // 0: the transfer succeeds
  };
  const Case cases[] = {
      {true, ENOSPC, ZQENOSPC}, {true, EFBIG, ZQEFBIG}, {true, EIO, ZQEWRITE}, {true, EINTR, 0},
      {false, EIO, ZQEREAD},    {false, EISDIR, ZQEREAD}, {false, EINTR, 0},
  };
  const int32_t fd = open("ten", ZQRFREAD | ZQRFWRITE);
  char buffer[4] = {'w', 'x', 'y', 'z'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    int32_t got;
    if (c.write) {
      auto fault = FailCall<&FileCalls::write>::nth(file_calls, 1, c.error);
      got = zqrfio(s_, fd, 2, ZQRFPUT, buffer, 4);
    } else {
      auto fault = FailCall<&FileCalls::read>::nth(file_calls, 1, c.error);
      got = zqrfio(s_, fd, 2, ZQRFGET, buffer, 4);
    }
    if (c.expected == 0) {
      EXPECT_EQ(got, 4);
      EXPECT_EQ(zqrftell(s_, fd), 6);
    } else {
      EXPECT_EQ(got, -1);
      expect_error(c.expected, zq::WHO_ZQRFIO, c.error);
      EXPECT_EQ(zqrftell(s_, fd), 2);  // nothing moved
    }
  }
}

// A failed transfer that was to unlock afterwards still unlocks, and reports
// the transfer's failure; a successful one leaves the offset at its start.
TEST_F(RawFiles, UnlockAfterTransfer) {
  const int32_t fd = open("ten", ZQRFREAD | ZQRFWRITE);
  char buffer[2] = {'x', 'y'};
  {
    auto fault = FailCall<&FileCalls::write>::nth(file_calls, 1, ENOSPC);
    EXPECT_EQ(zqrfio(s_, fd, 5, ZQRFPUT | ZQRFLOCKNW | ZQRFUNLOCK, buffer, 2), -1);
  }
  expect_error(ZQENOSPC, zq::WHO_ZQRFIO, ENOSPC);
  EXPECT_TRUE(byte_free(fd, 5));
  {
    auto fault = FailCall<&FileCalls::read>::nth(file_calls, 1, EIO);
    EXPECT_EQ(zqrfio(s_, fd, 6, ZQRFGET | ZQRFLOCKW | ZQRFUNLOCK, buffer, 2), -1);
  }
  expect_error(ZQEREAD, zq::WHO_ZQRFIO, EIO);
  EXPECT_TRUE(byte_free(fd, 6));

  EXPECT_EQ(zqrfio(s_, fd, 5, ZQRFPUT | ZQRFLOCKNW | ZQRFUNLOCK, buffer, 2), 2);
  EXPECT_EQ(zqrftell(s_, fd), 5);
  EXPECT_TRUE(byte_free(fd, 5));
  EXPECT_EQ(zqrfio(s_, fd, 5, ZQRFGET | ZQRFLOCKNW, buffer, 2), 2);  // stays locked
  EXPECT_EQ(zqrftell(s_, fd), 7);
  EXPECT_FALSE(byte_free(fd, 5));
  EXPECT_EQ(zqrfio(s_, fd, 5, ZQRFUNLOCK, nullptr, 0), 0);
  EXPECT_TRUE(byte_free(fd, 5));
  EXPECT_EQ(read_file("ten"), "01234xy789");
}

// A read that fails on a shared descriptor without a lock of its own probes
// the byte: refused means another process holds it (51), else a read error.
TEST_F(RawFiles, ReadFailureProbe) {
  struct Case {
    const char* name;
    int32_t flags;
    int32_t op;
    bool refuse_lock;  // the first system lock request is refused
    int32_t expected;
    int lock_calls;
  };
  const Case cases[] = {
      {"shared, probe granted", ZQRFSHARED | ZQRFREAD | ZQRFWRITE, ZQRFGET, false, ZQEREAD, 2},
      {"shared, probe refused", ZQRFSHARED | ZQRFREAD | ZQRFWRITE, ZQRFGET, true, ZQELOCKED, 1},
      {"shared, read-only", ZQRFSHARED | ZQRFREAD, ZQRFGET, true, ZQELOCKED, 1},
      {"not shared", ZQRFREAD | ZQRFWRITE, ZQRFGET, false, ZQEREAD, 0},
      {"own lock", ZQRFSHARED | ZQRFREAD | ZQRFWRITE, ZQRFGET | ZQRFLOCKNW | ZQRFUNLOCK, false, ZQEREAD, 2},
  };
  char buffer[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t fd = open("ten", c.flags);
    {
      auto read_fault = FailCall<&FileCalls::read>::nth(file_calls, 1, EIO);
      auto lock_fault = FailCall<&LockCalls::fcntl_lock>::nth(lock_calls, c.refuse_lock ? 1 : 1000, EAGAIN);
      EXPECT_EQ(zqrfio(s_, fd, 3, c.op, buffer, 2), -1);
      EXPECT_EQ((FailCall<&LockCalls::fcntl_lock>::calls), c.lock_calls);
    }
    expect_error(c.expected, zq::WHO_ZQRFIO, EIO);
    if ((c.flags & ZQRFWRITE) != 0) {
      EXPECT_TRUE(byte_free(fd, 3));
    }
    EXPECT_EQ(zqrfcls(s_, fd), 0);
  }
}

// ---- locks through one descriptor -----------------------------------------

TEST_F(RawFiles, LockOps) {
  const int32_t fd = open("ten", ZQRFREAD | ZQRFWRITE);
  ASSERT_EQ(zqrfio(s_, fd, 4, 0, nullptr, 0), 0);
  for (int32_t op : {0, ZQRFSHLOCK, ZQRFLOCKW | ZQRFLOCKNW, ZQRFLOCKW | ZQRFLOCKNW | ZQRFSHLOCK,
                     ZQRFLOCKW | ZQRFLOCKNW | ZQRFWHOLE, ZQRFLOCKNW | ZQRFPUT, ZQRFWHOLE}) {
    EXPECT_EQ(zqrflock(s_, fd, op, 0), -1) << op;
    expect_error(ZQEARG, zq::WHO_ZQRFLOCK);
    EXPECT_EQ(zqrftell(s_, fd), 4);
  }
  EXPECT_EQ(zqrfio(s_, fd, 4, ZQRFLOCKW | ZQRFLOCKNW, nullptr, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQRFLOCK);
  for (int32_t bad : {-1, 40}) {
    EXPECT_EQ(zqrflock(s_, bad, ZQRFLOCKNW, 0), -1);
    expect_error(ZQEARG, zq::WHO_ZQRFLOCK);
  }
  EXPECT_TRUE(byte_free(fd, 4));
}

// One descriptor against its own locks, in order.
TEST_F(RawFiles, LocksThroughOneDescriptor) {
  const int32_t fd = open("ten", ZQRFREAD | ZQRFWRITE);
  struct Step {
    int32_t offset;
    int32_t op;
    int32_t expected;  // 0 or the error
  };
  const Step steps[] = {
      {0, ZQRFLOCKNW, 0},
      {0, ZQRFLOCKNW, ZQELOCKED},               // exclusive over held
      {0, ZQRFLOCKW, ZQELOCKED},                // at once, not a wait
      {0, ZQRFLOCKNW | ZQRFSHLOCK, ZQELOCKED},  // shared over exclusive
      {0, ZQRFUNLOCK, 0},
      {0, ZQRFUNLOCK, ZQEFAIL},                 // not held any more
      {5, ZQRFLOCKNW | ZQRFSHLOCK, 0},
      {5, ZQRFLOCKW | ZQRFSHLOCK, 0},           // counted
      {5, ZQRFLOCKNW | ZQRFWHOLE, ZQELOCKED},
      {5, ZQRFLOCKNW | ZQRFSHLOCK | ZQRFWHOLE, 0},
      {5, ZQRFUNLOCK | ZQRFWHOLE, 0},           // the byte locks stay
      {5, ZQRFLOCKNW | ZQRFWHOLE, ZQELOCKED},
      {5, ZQRFUNLOCK, 0},
      {5, ZQRFLOCKNW | ZQRFWHOLE, ZQELOCKED},   // one of the two shared still held
      {5, ZQRFUNLOCK, 0},
      {5, ZQRFUNLOCK, ZQEFAIL},
      {5, ZQRFLOCKNW | ZQRFWHOLE, 0},
      {5, ZQRFUNLOCK | ZQRFWHOLE, 0},
  };
  int n = 0;
  for (const Step& step : steps) {
    ASSERT_EQ(zqrfio(s_, fd, step.offset, 0, nullptr, 0), 0);
    auto counter = FailCall<&LockCalls::fcntl_lock>::nth(lock_calls, 1000, 0);
    EXPECT_EQ(zqrflock(s_, fd, step.op, 0), step.expected == 0 ? 0 : -1) << "step " << n;
    if (step.expected != 0) {
      expect_error(step.expected, zq::WHO_ZQRFLOCK);
      if (step.expected == ZQELOCKED) {
        EXPECT_EQ((FailCall<&LockCalls::fcntl_lock>::calls), 0) << "step " << n;
      }
    }
    ++n;
  }
}

// A whole-file lock or unlock goes through the file's size and leaves the
// recorded offset at 0, also when taken through zqrfio.
TEST_F(RawFiles, WholeFileLockLeavesOffsetAtZero) {
  const int32_t fd = open("ten", ZQRFREAD | ZQRFWRITE);
  ASSERT_EQ(zqrfio(s_, fd, 100, 0, nullptr, 0), 0);
  EXPECT_EQ(zqrflock(s_, fd, ZQRFLOCKNW | ZQRFWHOLE, 0), 0);
  EXPECT_EQ(zqrftell(s_, fd), 0);
  EXPECT_EQ(zqrfio(s_, fd, 7, ZQRFUNLOCK | ZQRFWHOLE, nullptr, 0), 0);
  EXPECT_EQ(zqrftell(s_, fd), 0);
  EXPECT_EQ(zqrfio(s_, fd, 7, ZQRFLOCKW | ZQRFSHLOCK | ZQRFWHOLE, nullptr, 0), 0);
  EXPECT_EQ(zqrftell(s_, fd), 0);

  EXPECT_EQ(zqrfio(s_, fd, 0, ZQRFUNLOCK | ZQRFWHOLE, nullptr, 0), 0);
  EXPECT_TRUE(byte_free(fd, 0));

  // A transfer under a whole-file lock of the same call still happens at its
  // own offset, not where the lock left the position.
  char buffer[3];
  EXPECT_EQ(zqrfio(s_, fd, 7, ZQRFGET | ZQRFLOCKNW | ZQRFUNLOCK | ZQRFWHOLE, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(zqrfio(s_, fd, 2, ZQRFPUT | ZQRFLOCKW | ZQRFWHOLE, const_cast<char*>("ab"), 2), 2);
  EXPECT_EQ(zqrftell(s_, fd), 4);
  EXPECT_EQ(read_file("ten"), "01ab456789");
  EXPECT_FALSE(byte_free(fd, 9));
  EXPECT_EQ(zqrflock(s_, fd, ZQRFUNLOCK | ZQRFWHOLE, 0), 0);
  EXPECT_TRUE(byte_free(fd, 0));

  // The size cannot be found: error 2.
  {
    auto fault = FailCall<&FileCalls::lseek>::nth(file_calls, 1, EIO);
    EXPECT_EQ(zqrflock(s_, fd, ZQRFLOCKNW | ZQRFWHOLE, 0), -1);
  }
  expect_error(ZQEFAIL, zq::WHO_ZQRFLOCK, EIO);
}

// A descriptor opened read-only takes shared locks, even when asked for an
// exclusive one (the system would refuse a write lock on it).
TEST_F(RawFiles, ReadOnlyDescriptorLocksShared) {
  const int32_t reader = open("ten", ZQRFREAD);
  const int32_t other_reader = open("ten", ZQRFREAD);
  const int32_t writer = open("ten", ZQRFREAD | ZQRFWRITE);
  EXPECT_EQ(zqrflock(s_, reader, ZQRFLOCKNW, 0), 0);
  EXPECT_EQ(zqrflock(s_, other_reader, ZQRFLOCKW, 0), 0);
  EXPECT_EQ(zqrflock(s_, writer, ZQRFLOCKNW, 0), -1);
  expect_error(ZQELOCKED, zq::WHO_ZQRFLOCK);
  EXPECT_EQ(zqrflock(s_, writer, ZQRFLOCKNW | ZQRFSHLOCK, 0), 0);
}

// The system's refusals: busy is 51, anything else 2; zqrfio tries a refused
// no-wait lock once more, and nothing else.
TEST_F(RawFiles, LockFailuresFromSystem) {
  struct Case {
    int32_t op;
    int error;
    int32_t expected;
    int calls;  // system lock requests seen
  };
  const Case cases[] = {
      {ZQRFLOCKNW, EAGAIN, ZQELOCKED, 2},
      {ZQRFLOCKNW | ZQRFSHLOCK, EACCES, ZQELOCKED, 2},
      {ZQRFLOCKNW, ENOLCK, ZQEFAIL, 1},
      {ZQRFLOCKW, ENOLCK, ZQEFAIL, 1},
  };
  const int32_t fd = open("ten", ZQRFREAD | ZQRFWRITE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    {
      auto fault = FailCall<&LockCalls::fcntl_lock>::from(lock_calls, 1, c.error);
      EXPECT_EQ(zqrfio(s_, fd, 2, c.op, nullptr, 0), -1);
      EXPECT_EQ((FailCall<&LockCalls::fcntl_lock>::calls), c.calls);
    }
    expect_error(c.expected, zq::WHO_ZQRFLOCK, c.error);
    EXPECT_TRUE(byte_free(fd, 2));
  }
  // Refused once, granted on the second try.
  auto fault = FailCall<&LockCalls::fcntl_lock>::nth(lock_calls, 1, EAGAIN);
  EXPECT_EQ(zqrfio(s_, fd, 2, ZQRFLOCKNW | ZQRFUNLOCK, nullptr, 0), 0);
}

// ---- platform services with no engine caller yet --------------------------

TEST(PlatformFiles, Durability) {
  using zq::platform::sync_file;
  using zq::platform::sync_parent_directory;
  ASSERT_EQ(::mkdir("dir", 0777), 0);
  write_file("dir/file", "x");
  const int fd = ::open("dir/file", O_RDWR);
  EXPECT_EQ(sync_file(fd), 0);
  ::close(fd);
  EXPECT_EQ(sync_file(-1), -EBADF);
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  const std::string absolute = std::string(here) + "/dir/file";
  for (const char* path : {"dir/file", "dir//file", "file", "dir/", absolute.c_str()}) {
    EXPECT_EQ(sync_parent_directory(path), 0) << path;
  }
  EXPECT_EQ(sync_parent_directory("no/such/file"), -ENOENT);
  EXPECT_EQ(sync_parent_directory(""), -EINVAL);
  auto fault = FailCall<&FileCalls::fsync>::nth(file_calls, 1, EINTR);
  EXPECT_EQ(sync_parent_directory("dir/file"), 0);
}

TEST(PlatformFiles, StdioForWriting) {
  using zq::platform::open_stdio_for_writing;
  write_file("trace", "old contents");
  std::FILE* file = nullptr;
  ASSERT_EQ(open_stdio_for_writing("trace", &file), 0);
  std::fputs("new", file);
  std::fclose(file);
  EXPECT_EQ(read_file("trace"), "new");
  ::unlink("trace");
  ASSERT_EQ(open_stdio_for_writing("trace", &file), 0);
  std::fclose(file);
  struct stat status;
  ASSERT_EQ(::stat("trace", &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600 & ~current_umask());

  // When the stream cannot be made, the descriptor under it is closed again:
  // the next open gets the same number.
  const int probe = ::open("trace", O_RDONLY);
  ::close(probe);
  {
    auto fault = FailCall<&FileCalls::fdopen>::nth(file_calls, 1, ENOMEM);
    EXPECT_EQ(open_stdio_for_writing("trace", &file), -ENOMEM);
  }
  const int again = ::open("trace", O_RDONLY);
  EXPECT_EQ(again, probe);
  ::close(again);
  EXPECT_EQ(open_stdio_for_writing("no/such", &file), -ENOENT);
}

}  // namespace
