// directories.cc: directory services over POSIX.
#include "bpi/platform/directories.h"

#include <cerrno>

#include "bpi/platform/os_calls.h"

namespace zq::platform {

DirectoryCalls directory_calls = {::getcwd, ::stat, ::access};

int working_directory(char* buffer, std::size_t size) noexcept {
  if (directory_calls.getcwd(buffer, size) == nullptr) return -errno;
  return 0;
}

// access() answers for the real user, which is what a later open will meet
// for the files the engine creates in the directory.
bool is_read_write_directory(const char* path) noexcept {
  struct stat status;
  if (path == nullptr || path[0] == '\0') return false;
  if (directory_calls.stat(path, &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  return directory_calls.access(path, R_OK | W_OK | X_OK) == 0;
}

}  // namespace zq::platform
