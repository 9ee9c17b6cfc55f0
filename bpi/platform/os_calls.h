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

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <ctime>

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
  // Names rather than descriptors (file attributes, deletion, temporary files).
  int (*stat)(const char* path, struct stat* status);
  int (*access)(const char* path, int mode);
  int (*utimensat)(int directory_fd, const char* path, const struct timespec times[2], int flags);
  int (*unlink)(const char* path);
  int (*mkostemp)(char* name_template, int flags);
  int (*ftruncate)(int fd, off_t length);  // a file copied over is cut once it proved fit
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
  int (*lstat)(const char* path, struct stat* status);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rename)(const char* from, const char* to);
  int (*statvfs)(const char* path, struct statvfs* figures);
  dirent* (*readdir)(DIR* listing);  // NULL at the end (errno untouched) or on failure
  int (*closedir)(DIR* listing);
  // Walking by descriptors: a directory opened relative to another's
  // descriptor (openat without a mode), the status of an entry in it, a
  // listing of an open directory, and the descriptor's close.
  int (*openat)(int directory_fd, const char* name, int flags);
  int (*fstatat)(int directory_fd, const char* name, struct stat* status, int flags);
  DIR* (*fdopendir)(int fd);
  int (*close)(int fd);
};
extern DirectoryCalls directory_calls;

struct ProcessCalls {
  pid_t (*getpid)();
  // Program start. posix_spawnp keeps its own convention: it returns the
  // error number (0 on success) and leaves errno alone.
  pid_t (*fork)();
  int (*pipe2)(int descriptors[2], int flags);
  pid_t (*waitpid)(pid_t child, int* status, int options);
  int (*posix_spawnp)(pid_t* child, const char* file, const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attributes, char* const arguments[],
                      char* const environment[]);
  ssize_t (*read)(int fd, void* buffer, std::size_t length);
  ssize_t (*write)(int fd, const void* data, std::size_t length);
  int (*close)(int fd);
  void (*_exit)(int status);  // the intermediate child's end
};
extern ProcessCalls process_calls;

struct ClockCalls {
  std::time_t (*time)(std::time_t* out);
  std::tm* (*localtime_r)(const std::time_t* seconds, std::tm* out);
  std::tm* (*gmtime_r)(const std::time_t* seconds, std::tm* out);
  std::time_t (*mktime)(std::tm* parts);
  int (*clock_gettime)(clockid_t clock, timespec* out);  // the monotonic clock of deadlines
};
extern ClockCalls clock_calls;

struct LibraryCalls {
  void* (*dlopen)(const char* path, int flags);
  void* (*dlsym)(void* library, const char* name);
  int (*dlclose)(void* library);
  char* (*dlerror)();
  int (*dladdr)(const void* address, Dl_info* info);  // 0 when no object holds it
  int (*stat)(const char* path, struct stat* status);  // the ownership check of code files
  int (*fstat)(int fd, struct stat* status);           // the same check on a file already open
  uid_t (*geteuid)();
};
extern LibraryCalls library_calls;

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_OS_CALLS_H
