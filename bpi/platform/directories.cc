// directories.cc: directory and file-system services over POSIX.
//
// Every wrapper reaches the system through directory_calls, so that a test
// can make a listing, a rename or a statvfs fail, or answer figures of its
// own. The errno-to-engine-error mapping of the family is the last function.
#include "bpi/platform/directories.h"

#include <cerrno>
#include <climits>

#include "bpi/platform/os_calls.h"
#include "bpi/zq.h"

namespace zq::platform {

namespace {

// openat() is variadic; the table holds the fixed-argument form that opens
// without creating.
int system_openat(int directory_fd, const char* name, int flags) { return ::openat(directory_fd, name, flags); }

}  // namespace

DirectoryCalls directory_calls = {::getcwd,  ::stat,     ::access,      ::lstat,   ::mkdir,     ::rename, ::statvfs,
                                  ::readdir, ::closedir, system_openat, ::fstatat, ::fdopendir, ::close};

namespace {

// The flags of every directory the walk opens: read-only, close-on-exec
// (a program started meanwhile does not inherit it), a directory or nothing.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// openat() with EINTR retried (a network file system may be interrupted).
int open_directory_retrying(int directory_fd, const char* name, int flags) noexcept {
  for (;;) {
    const int fd = directory_calls.openat(directory_fd, name, flags);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

// Directories the engine creates are open to all, less the umask, like any
// directory a program makes.
constexpr mode_t kDirectoryMode = 0777;

EntryKind kind_of(mode_t mode) noexcept {
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISREG(mode)) return EntryKind::regular;
  if (S_ISLNK(mode)) return EntryKind::symbolic_link;
  return EntryKind::other;
}

void take_status(const struct stat& system_status, EntryStatus* status) noexcept {
  status->kind = kind_of(system_status.st_mode);
  status->byte_count = static_cast<std::uint64_t>(system_status.st_size);
  status->modified = static_cast<std::int64_t>(system_status.st_mtime);
  status->owner_access = static_cast<std::uint32_t>((system_status.st_mode & S_IRWXU) >> 6);
  status->device = static_cast<std::uint64_t>(system_status.st_dev);
  status->inode = static_cast<std::uint64_t>(system_status.st_ino);
}

// A product of two 64-bit figures, held at the largest value instead of
// wrapping round (a wrapped free count would read as a nearly full disk).
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace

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

int entry_status(const char* path, bool follow_link, EntryStatus* status) noexcept {
  if (path == nullptr || status == nullptr) return -EINVAL;
  struct stat system_status;
  const int result =
      follow_link ? directory_calls.stat(path, &system_status) : directory_calls.lstat(path, &system_status);
  if (result != 0) return -errno;
  take_status(system_status, status);
  return 0;
}

// readdir() says "end" and "failure" both with NULL and tells them apart only
// by errno, which it leaves untouched at the end: errno is cleared first.
const char* next_listed_name(DirectoryListing* listing, int* error) noexcept {
  *error = 0;
  if (listing == nullptr || listing->stream == nullptr) {
    *error = EBADF;
    return nullptr;
  }
  errno = 0;
  const dirent* entry = directory_calls.readdir(static_cast<DIR*>(listing->stream));
  if (entry == nullptr) {
    *error = errno;
    return nullptr;
  }
  return entry->d_name;
}

// closedir() frees the stream even when it reports a failure, so there is
// nothing to retry and nothing to report.
void close_listing(DirectoryListing* listing) noexcept {
  if (listing == nullptr || listing->stream == nullptr) return;
  (void)directory_calls.closedir(static_cast<DIR*>(listing->stream));
  listing->stream = nullptr;
}

int open_directory(const char* path) noexcept {
  if (path == nullptr) return -EINVAL;
  return open_directory_retrying(AT_FDCWD, path, kDirectoryFlags);
}

// O_NOFOLLOW refuses a link in the last element; the elements before it are
// the directory the descriptor already holds, so there is none to follow.
int open_directory_at(int directory_fd, const char* name) noexcept {
  if (name == nullptr) return -EINVAL;
  return open_directory_retrying(directory_fd, name, kDirectoryFlags | O_NOFOLLOW);
}

int entry_status_at(int directory_fd, const char* name, bool follow_link, EntryStatus* status) noexcept {
  if (name == nullptr || status == nullptr) return -EINVAL;
  struct stat system_status;
  if (directory_calls.fstatat(directory_fd, name, &system_status, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return -errno;
  }
  take_status(system_status, status);
  return 0;
}

// fdopendir() takes the descriptor it is given for its own; the listing gets
// a second descriptor of the same directory ("." opened through the first),
// and the caller keeps the first for opening what the listing names.
int open_listing_at(int directory_fd, DirectoryListing* listing) noexcept {
  if (listing == nullptr) return -EINVAL;
  const int fd = open_directory_retrying(directory_fd, ".", kDirectoryFlags);
  if (fd < 0) return fd;
  DIR* stream = directory_calls.fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    (void)directory_calls.close(fd);
    return -error;
  }
  listing->stream = stream;
  return 0;
}

// As with close_file, EINTR means closed on Linux, and a directory
// descriptor has no unwritten data to report: nothing is returned.
void close_directory(int fd) noexcept {
  if (fd >= 0) (void)directory_calls.close(fd);
}

int make_directory(const char* path) noexcept {
  if (path == nullptr) return -EINVAL;
  if (directory_calls.mkdir(path, kDirectoryMode) != 0) return -errno;
  return 0;
}

// rename() is atomic within one file system: the target name names either
// the old file or the new one at every moment. The directories are not
// synced here; callers that move a file into place at a commit point sync
// its directory themselves (files.h sync_parent_directory).
int rename_name(const char* from, const char* to) noexcept {
  if (from == nullptr || to == nullptr) return -EINVAL;
  if (directory_calls.rename(from, to) != 0) return -errno;
  return 0;
}

// f_bavail, not f_bfree: the blocks reserved for root are no room for the
// engine's files when it runs as anyone else, and root gets an answer on the
// safe side. A statvfs on a network file system may be interrupted, so EINTR
// is retried.
int disk_space(const char* path, DiskSpace* space) noexcept {
  if (path == nullptr || space == nullptr) return -EINVAL;
  struct statvfs figures;
  for (;;) {
    if (directory_calls.statvfs(path, &figures) == 0) break;
    if (errno != EINTR) return -errno;
  }
  // f_frsize is the unit of the block counts; some old file systems leave it
  // 0 and count in f_bsize.
  const std::uint64_t unit = figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize;
  space->unit_bytes = unit;
  space->free_bytes = saturating_product(static_cast<std::uint64_t>(figures.f_bavail), unit);
  space->read_only = (figures.f_flag & ST_RDONLY) != 0;
  return 0;
}

// The errno is kept by callers as the sub-code; only the number is chosen
// here, each kind of call with its own small table.
std::int32_t directory_error_number(int error, DirectoryCall call) noexcept {
  switch (call) {
    case DirectoryCall::working_directory: return error == ERANGE ? ZQETOOBIG : ZQEFAIL;
    case DirectoryCall::make: return ZQEFAIL;
    case DirectoryCall::disk_space: return ZQEARG;
    case DirectoryCall::status:
      switch (error) {
        case ENOENT: return ZQENOENT;
        case ENOTDIR: return ZQEARG;
        case ENAMETOOLONG: return ZQETOOBIG;
        default: return ZQEACCES;
      }
    case DirectoryCall::rename:
      switch (error) {
        case ENOENT: return ZQENOENT;
        case ENOSPC: return ZQENOSPC;
        case EACCES:
        case EPERM:
        case EROFS:
        case EBUSY:
        case EISDIR:
        case ENOTEMPTY:
          return ZQEACCES;
        default: return ZQEFAIL;
      }
  }
  return ZQEFAIL;
}

}  // namespace zq::platform
