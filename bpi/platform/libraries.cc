// libraries.cc: shared-library services over the POSIX dynamic loader.
//
// The loader is reached only through library_calls, so that a test can make a
// load or a lookup fail on cue. Traps written down here:
//   - dlerror() text is the only account of a failure, and reading it clears
//     it; it is read once, right after the failing call, and copied out.
//     (glibc keeps it per thread, so other threads' loads do not mix in.)
//   - dlsym() returning NULL is not always a failure (a symbol may have the
//     value 0); the loader's pending text is cleared first and a NULL result
//     is reported as missing either way: the engine has no use for a NULL
//     entry point.
//   - The ownership check and the load are two steps on one name: a file
//     swapped in between is loaded unchecked. The check only helps while the
//     directories along the path are not writable by others; it keeps a
//     planted or world-writable file out, it is no guard against an attacker
//     who owns a directory on the way.
#include "bpi/platform/libraries.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "bpi/platform/os_calls.h"

namespace zq::platform {

namespace {

int system_stat(const char* path, struct stat* status) { return ::stat(path, status); }
int system_fstat(int fd, struct stat* status) { return ::fstat(fd, status); }

// The check of check_code_file on a file's status.
int check_code_status(const struct stat& status) noexcept {
  if (!S_ISREG(status.st_mode)) return -EPERM;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return -EPERM;
  if (status.st_uid != library_calls.geteuid() && status.st_uid != 0) return -EPERM;
  return 0;
}

// Copies the loader's text, or a fallback when it has none.
void copy_message(const char* text, const char* fallback, char* message, std::size_t room) noexcept {
  if (message == nullptr || room == 0) return;
  const char* from = text != nullptr ? text : fallback;
  std::size_t length = std::strlen(from);
  if (length >= room) length = room - 1;
  std::memcpy(message, from, length);
  message[length] = '\0';
}

}  // namespace

LibraryCalls library_calls = {::dlopen, ::dlsym, ::dlclose, ::dlerror, ::dladdr, system_stat, system_fstat, ::geteuid};

void* load_library(const char* path, char* message, std::size_t room) noexcept {
  (void)library_calls.dlerror();
  void* library = library_calls.dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) copy_message(library_calls.dlerror(), "the library could not be loaded", message, room);
  return library;
}

void* load_program_scope(char* message, std::size_t room) noexcept {
  (void)library_calls.dlerror();
  void* program = library_calls.dlopen(nullptr, RTLD_NOW);
  if (program == nullptr) copy_message(library_calls.dlerror(), "the program could not be opened", message, room);
  return program;
}

void* find_symbol(void* library, const char* name, char* message, std::size_t room) noexcept {
  (void)library_calls.dlerror();
  void* address = library_calls.dlsym(library, name);
  if (address == nullptr) copy_message(library_calls.dlerror(), "the symbol has no address", message, room);
  return address;
}

void release_library(void* library) noexcept {
  if (library != nullptr) (void)library_calls.dlclose(library);
}

int file_of_address(const void* address, char* path, std::size_t room) noexcept {
  Dl_info info{};
  if (library_calls.dladdr(address, &info) == 0 || info.dli_fname == nullptr) return -ENOENT;
  const std::size_t size = std::strlen(info.dli_fname) + 1;
  if (size > room) return -ENAMETOOLONG;
  std::memcpy(path, info.dli_fname, size);
  return 0;
}

int check_code_file(const char* path) noexcept {
  struct stat status {};
  if (library_calls.stat(path, &status) != 0) return -errno;
  return check_code_status(status);
}

int check_code_descriptor(int fd) noexcept {
  struct stat status {};
  if (library_calls.fstat(fd, &status) != 0) return -errno;
  return check_code_status(status);
}

}  // namespace zq::platform
