// files.cc: descriptor-level file services over POSIX.
//
// The raw file layer (runtime/raw_files.cc) reaches its files only through the
// wrappers here, and they reach the system only through file_calls, so that a
// test can make any open, read, write, seek or sync fail on cue. Each wrapper
// deals with EINTR and short transfers itself; callers see a whole transfer,
// the part before the end of the file, or an errno. The errno-to-engine-error
// mapping of the three kinds of failure (open, read, write) lives at the end.
#include "bpi/platform/files.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>  // mkostemp
#include <cstring>

#include "bpi/platform/locks.h"
#include "bpi/platform/memory.h"
#include "bpi/platform/os_calls.h"
#include "bpi/zq.h"

namespace zq::platform {

namespace {

// open() and fcntl() are variadic; the table holds fixed-argument forms.
int system_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int system_getfd(int fd) { return ::fcntl(fd, F_GETFD); }

// Files the engine creates are readable and writable by all, less the umask,
// like any file a program creates.
constexpr mode_t kCreationMode = 0666;

// The trace file holds words of the documents being indexed: owner only.
constexpr mode_t kTraceMode = 0600;

// Names create_unique_file tries before it gives up.
constexpr int kUniqueNameAttempts = 100;

// splitmix64: one step of a small generator of well-spread 64-bit values.
std::uint64_t next_random(std::uint64_t* state) noexcept {
  std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int access_bits(Access access) noexcept {
  switch (access) {
    case Access::read: return O_RDONLY;
    case Access::write: return O_WRONLY;
    case Access::read_write: return O_RDWR;
  }
  return O_RDONLY;
}

int creation_bits(Creation creation) noexcept {
  switch (creation) {
    case Creation::must_exist: return 0;
    case Creation::open_or_create: return O_CREAT;
    case Creation::create_new: return O_CREAT | O_EXCL;
    case Creation::create_or_truncate: return O_CREAT | O_TRUNC;
  }
  return 0;
}

// open() with EINTR retried (an open can be interrupted while it waits, for
// example on a FIFO or a slow network file system). A descriptor or -errno.
int open_retrying(const char* path, int flags, mode_t mode) noexcept {
  for (;;) {
    const int fd = file_calls.open(path, flags, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

// The length of a name template that ends in the six "X" the name is made
// in, or 0 for NULL or any other text.
std::size_t template_length(const char* name_template) noexcept {
  if (name_template == nullptr) return 0;
  const std::size_t length = std::strlen(name_template);
  return length >= 6 && std::strcmp(name_template + length - 6, "XXXXXX") == 0 ? length : 0;
}

// The engine's status of a file from the system's.
void take_status(const struct stat& system_status, FileStatus* status) noexcept {
  status->kind = S_ISDIR(system_status.st_mode)   ? FileKind::directory
                 : S_ISREG(system_status.st_mode) ? FileKind::regular
                                                  : FileKind::other;
  status->owner_access = static_cast<std::uint32_t>((system_status.st_mode & S_IRWXU) >> 6);
  status->byte_count = static_cast<std::uint64_t>(system_status.st_size);
  status->modified = static_cast<std::int64_t>(system_status.st_mtime);
  status->group = static_cast<std::uint32_t>(system_status.st_gid);
  status->device = static_cast<std::uint64_t>(system_status.st_dev);
  status->inode = static_cast<std::uint64_t>(system_status.st_ino);
}

// open_file's steps: the open, then fstat, a directory refused with
// -EISDIR. The status of the descriptor goes to status when not NULL.
int open_and_check(const char* path, int flags, FileStatus* status) noexcept {
  if (path == nullptr) return -EINVAL;
  const int fd = open_retrying(path, flags | O_CLOEXEC, kCreationMode);
  if (fd < 0) return fd;
  struct stat system_status;
  if (file_calls.fstat(fd, &system_status) != 0) {
    const int error = errno;
    file_calls.close(fd);
    // A file this open made is not left behind, empty, as if it had been
    // written.
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) (void)file_calls.unlink(path);
    return -error;
  }
  if (S_ISDIR(system_status.st_mode)) {
    file_calls.close(fd);
    return -EISDIR;
  }
  if (status != nullptr) take_status(system_status, status);
  return fd;
}

// Wraps a descriptor just opened (or -errno) in a C stdio stream of mode;
// the descriptor is closed when that fails. 0 with the stream stored, or
// -errno.
int wrap_in_stdio(int fd, const char* mode, std::FILE** file) noexcept {
  if (fd < 0) return fd;
  std::FILE* stream = file_calls.fdopen(fd, mode);
  if (stream == nullptr) {
    const int error = errno;
    file_calls.close(fd);
    return -error;
  }
  *file = stream;
  return 0;
}

}  // namespace

FileCalls file_calls = {system_open, ::close,     ::read,   ::write,     ::lseek,
                        ::fstat,     ::fsync,     ::fdopen, system_getfd, ::stat,
                        ::access,    ::utimensat, ::unlink, ::mkostemp,   ::ftruncate};

// Linux opens a directory read-only without complaint, and a later read then
// fails with EISDIR; the engine wants the open itself to say so. So every open
// is followed by fstat, and a directory is closed again and refused.
int open_file(const char* path, Access access, Creation creation) noexcept {
  return open_and_check(path, access_bits(access) | creation_bits(creation), nullptr);
}

int open_file_without_waiting(const char* path, Access access, Creation creation,
                              FileStatus* status) noexcept {
  return open_and_check(path, access_bits(access) | creation_bits(creation) | O_NONBLOCK, status);
}

int truncate_file(int fd) noexcept {
  for (;;) {
    if (file_calls.ftruncate(fd, 0) == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

// Linux releases the descriptor even when close() reports EINTR, and a retry
// could close a descriptor another thread has just been given; EINTR is
// therefore taken as done. The locks of the open file description vanish with
// its last descriptor, so the process-wide lock table forgets them first.
int close_file(int fd) noexcept {
  forget_locks(fd);
  if (file_calls.close(fd) == 0 || errno == EINTR) return 0;
  return -errno;
}

Transfer read_fully(int fd, void* buffer, std::size_t length) noexcept {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = file_calls.read(fd, bytes + done, length - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;  // end of file
    } else if (errno != EINTR) {
      return {static_cast<std::int64_t>(done), errno};
    }
  }
  return {static_cast<std::int64_t>(done), 0};
}

// A write() that moves nothing although bytes were offered means the device
// has no room for them; it is reported as ENOSPC rather than looped on.
Transfer write_fully(int fd, const void* data, std::size_t length) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t put = file_calls.write(fd, bytes + done, length - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put == 0) {
      return {static_cast<std::int64_t>(done), ENOSPC};
    } else if (errno != EINTR) {
      return {static_cast<std::int64_t>(done), errno};
    }
  }
  return {static_cast<std::int64_t>(done), 0};
}

std::int64_t seek_to(int fd, std::int64_t offset) noexcept {
  const off_t at = file_calls.lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  return at < 0 ? -errno : static_cast<std::int64_t>(at);
}

std::int64_t seek_to_end(int fd) noexcept {
  const off_t at = file_calls.lseek(fd, 0, SEEK_END);
  return at < 0 ? -errno : static_cast<std::int64_t>(at);
}

bool descriptor_is_open(int fd) noexcept { return fd >= 0 && file_calls.fcntl_getfd(fd) != -1; }

bool name_leads_to(const char* path, int fd) noexcept {
  struct stat named;
  struct stat opened;
  if (path == nullptr || fd < 0 || file_calls.stat(path, &named) != 0 || file_calls.fstat(fd, &opened) != 0) {
    return false;
  }
  return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

int sync_file(int fd) noexcept {
  for (;;) {
    if (file_calls.fsync(fd) == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

// A new or renamed file survives a crash only once the directory that names it
// has been written out too. Some file systems cannot sync a directory and say
// EINVAL; nothing more can be done there, so that counts as done.
int sync_parent_directory(const char* path) noexcept {
  if (path == nullptr || path[0] == '\0') return -EINVAL;
  std::size_t length = std::strlen(path);
  while (length > 1 && path[length - 1] == '/') --length;  // "dir/" names dir
  std::size_t cut = length;
  while (cut > 0 && path[cut - 1] != '/') --cut;
  while (cut > 1 && path[cut - 1] == '/') --cut;  // "a//b": the parent is "a"
  const char* parent = ".";
  char* copy = nullptr;
  if (cut == 1 && path[0] == '/') {
    parent = "/";
  } else if (cut > 0) {
    copy = static_cast<char*>(allocate(cut + 1));
    if (copy == nullptr) return -ENOMEM;
    std::memcpy(copy, path, cut);
    copy[cut] = '\0';
    parent = copy;
  }
  const int fd = open_retrying(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  release(copy);
  if (fd < 0) return fd;
  int result = sync_file(fd);
  if (result == -EINVAL) result = 0;
  file_calls.close(fd);
  return result;
}

int open_stdio_for_writing(const char* path, std::FILE** file) noexcept {
  if (path == nullptr || file == nullptr) return -EINVAL;
  return wrap_in_stdio(open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kTraceMode), "wb", file);
}

// A new file only (a collection's configuration file): O_EXCL refuses a
// name that exists, a symbolic link included, so nothing planted under the
// name is written through. The mode is that of every file the engine makes.
int create_stdio_for_writing(const char* path, std::FILE** file) noexcept {
  if (path == nullptr || file == nullptr) return -EINVAL;
  return wrap_in_stdio(open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kCreationMode), "wb", file);
}

// The debug log goes through here. It may sit in a temporary directory other
// users can write to: O_NOFOLLOW keeps us from appending through a link one
// of them planted under its name, and the mode keeps it owner-only, like the
// trace file.
int open_stdio_for_appending(const char* path, std::FILE** file) noexcept {
  if (path == nullptr || file == nullptr) return -EINVAL;
  return wrap_in_stdio(open_retrying(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kTraceMode),
                       "ab", file);
}

// ---- services on names ----------------------------------------------------

// The kind and the owner's permission bits are taken apart here so that the
// runtime never needs <sys/stat.h>. stat() follows a symbolic link, as a
// caller asking about a name means the file behind it.
int status_of_name(const char* path, FileStatus* status) noexcept {
  if (path == nullptr || status == nullptr) return -EINVAL;
  struct stat system_status;
  if (file_calls.stat(path, &system_status) != 0) return -errno;
  take_status(system_status, status);
  return 0;
}

// A file is created in a directory through its write and search permissions;
// access() weighs them for this process as the system will (root, ACLs, a
// read-only mount), which the mode bits alone cannot.
bool may_create_in(const char* directory) noexcept {
  return directory != nullptr && file_calls.access(directory, W_OK | X_OK) == 0;
}

int set_name_times(const char* path, std::int64_t seconds) noexcept {
  if (path == nullptr) return -EINVAL;
  struct timespec times[2];
  if (seconds < 0) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
  } else {
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
  }
  times[1] = times[0];
  if (file_calls.utimensat(AT_FDCWD, path, times, 0) != 0) return -errno;
  return 0;
}

int remove_name(const char* path) noexcept {
  if (path == nullptr) return -EINVAL;
  if (file_calls.unlink(path) != 0) return -errno;
  return 0;
}

// mkostemp() leaves the template undefined when it fails, so the six X are put
// back before an interrupted call is tried again. The name it makes is new
// (O_EXCL inside), owner-only (0600) and close-on-exec; nothing existing is
// ever opened through it, even a link planted in a shared directory.
int make_temporary_file(char* name_template) noexcept {
  const std::size_t length = template_length(name_template);
  if (length == 0) return -EINVAL;
  for (;;) {
    const int fd = file_calls.mkostemp(name_template, O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
    std::memcpy(name_template + length - 6, "XXXXXX", 6);
  }
}

// The six characters come from a generator seeded by the clock, the
// template's address and a count of the calls; O_EXCL, not the
// generator, makes the name safe, so a guessed name costs one more try.
int create_unique_file(char* name_template) noexcept {
  const std::size_t length = template_length(name_template);
  if (length == 0) return -EINVAL;
  static std::atomic<std::uint64_t> calls{0};
  std::uint64_t state = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                        reinterpret_cast<std::uintptr_t>(name_template) ^ (calls.fetch_add(1) << 40);
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    std::uint64_t bits = next_random(&state);
    for (std::size_t i = length - 6; i < length; ++i) {
      name_template[i] = kLetters[bits % (sizeof kLetters - 1)];
      bits /= sizeof kLetters - 1;
    }
    const int fd = open_retrying(name_template, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kCreationMode);
    if (fd != -EEXIST) return fd;
  }
  return -EEXIST;
}

// ---- errno to engine error numbers ----------------------------------------
//
// The errno itself goes into the sub-code of the error block; these functions
// only pick the number. A full disk and a file over the size limit are told
// apart from other write failures, since callers treat them differently.

namespace {

// Causes of a failed open that do not depend on the direction of the open; 0
// for the others.
std::int32_t open_cause(int error) noexcept {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ZQENOENT;
    case EMFILE:
    case ENFILE:
      return ZQEFULL;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EISDIR:
      return ZQEACCES;
    case EEXIST:
      return ZQEEXIST;
    case ENOSPC:
      return ZQENOSPC;
    case EFBIG:
      return ZQEFBIG;
    default:
      return 0;
  }
}

}  // namespace

std::int32_t open_error_number(int error, bool for_writing) noexcept {
  const std::int32_t cause = open_cause(error);
  if (cause != 0) return cause;
  return for_writing ? ZQEOPWR : ZQEOPRD;
}

// Each operation on a name has its own small table of causes; EROFS and a
// directory given to unlink (EISDIR on Linux, EPERM elsewhere) count as
// access denied, as the file cannot be changed there by this process.
std::int32_t name_error_number(int error, NameCall call) noexcept {
  switch (call) {
    case NameCall::status:
      if (error == ENOENT) return ZQENOENT;
      if (error == ENOTDIR) return ZQEARG;
      return ZQEACCES;
    case NameCall::set_times:
      switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
          return ZQEACCES;
        case ENOENT: return ZQENOENT;
        case ENAMETOOLONG: return ZQETOOBIG;
        default: return ZQEFAIL;
      }
    case NameCall::remove:
      switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case EBUSY:
          return ZQEACCES;
        case ENOENT:
        case ENOTDIR:
          return ZQENOENT;
        default: return ZQEFAIL;
      }
  }
  return ZQEFAIL;
}

std::int32_t read_error_number(int) noexcept { return ZQEREAD; }

std::int32_t write_error_number(int error) noexcept {
  switch (error) {
    case ENOSPC: return ZQENOSPC;
    case EFBIG: return ZQEFBIG;
    default: return ZQEWRITE;
  }
}

}  // namespace zq::platform
