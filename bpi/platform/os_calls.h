// os_calls.h: the tables through which the platform layer reaches the OS.
//
// Each service family calls the system only through its table here. The tables
// are plain structs of function pointers, initialised to the real calls; a test
// replaces an entry to make the nth write fail with ENOSPC, an open or a lock
// fail, an allocation return NULL, and puts it back afterwards. Entries follow
// the system's own conventions (-1 and errno, NULL for no memory).
//
// Only bpi/platform/ and the tests include this header.
#ifndef ZQ_PLATFORM_OS_CALLS_H
#define ZQ_PLATFORM_OS_CALLS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace zq::platform {

struct MemoryCalls {
  void* (*malloc)(std::size_t byte_count);
  void* (*calloc)(std::size_t count, std::size_t byte_count);
  void* (*realloc)(void* block, std::size_t byte_count);
  void (*free)(void* block);
};
extern MemoryCalls memory_calls;

struct FileCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, std::size_t length);
  ssize_t (*write)(int fd, const void* data, std::size_t length);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* status);
  int (*fsync)(int fd);
  std::FILE* (*fdopen)(int fd, const char* mode);
  int (*fcntl_getfd)(int fd);  // fcntl(fd, F_GETFD): whether the descriptor is open
};
extern FileCalls file_calls;

struct LockCalls {
  // fcntl with F_OFD_SETLK, F_OFD_SETLKW or F_OFD_GETLK.
  int (*fcntl_lock)(int fd, int command, struct flock* lock);
};
extern LockCalls lock_calls;

struct DirectoryCalls {
  char* (*getcwd)(char* buffer, std::size_t size);
  int (*stat)(const char* path, struct stat* status);
  int (*access)(const char* path, int mode);
};
extern DirectoryCalls directory_calls;

struct ProcessCalls {
  pid_t (*getpid)();
};
extern ProcessCalls process_calls;

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_OS_CALLS_H
