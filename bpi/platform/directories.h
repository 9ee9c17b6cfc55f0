// directories.h: directory and file-system services of the platform layer.
//
// The runtime reaches the working directory, directory listings, the status
// of an entry (links followed or not), directories opened for a walk by
// descriptors, directory creation, renaming and the figures of a file system
// only through these wrappers (runtime/paths.cc, disks.cc, file_copy.cc,
// directory_walk.cc, environment.cc), and they reach the system only
// through directory_calls (os_calls.h). Results are 0 on
// success and -errno on failure; directory_error_number turns an errno into
// an engine error number.
#ifndef ZQ_PLATFORM_DIRECTORIES_H
#define ZQ_PLATFORM_DIRECTORIES_H

#include <cstddef>
#include <cstdint>

namespace zq::platform {

// Copies the working directory into buffer (NUL-terminated). 0, or -errno
// (-ERANGE when it does not fit).
[[nodiscard]] int working_directory(char* buffer, std::size_t size) noexcept;

// Whether path names a directory this process may read, write and search.
[[nodiscard]] bool is_read_write_directory(const char* path) noexcept;

// ---- the status of an entry ----

enum class EntryKind { directory, regular, symbolic_link, other };

struct EntryStatus {
  EntryKind kind;
  std::uint64_t byte_count;
  std::int64_t modified;       // modification time, seconds since 1970
  std::uint32_t owner_access;  // the owner's permission bits: 4 read, 2 write, 1 execute
  std::uint64_t device;        // device and inode together name the file itself,
  std::uint64_t inode;         // whatever name or link leads to it
};

// The status of path; with follow_link a symbolic link is followed to what
// it names (lstat otherwise, and the kind may be symbolic_link). 0, or -errno.
[[nodiscard]] int entry_status(const char* path, bool follow_link, EntryStatus* status) noexcept;

// ---- listing a directory ----

// An open listing (open_listing_at, below); stream is the system's handle,
// NULL when closed.
struct DirectoryListing {
  void* stream = nullptr;
};

// The name of the next entry ("." and ".." included), valid until the next
// call; NULL at the end (error 0) or on failure (error set to the errno).
[[nodiscard]] const char* next_listed_name(DirectoryListing* listing, int* error) noexcept;

// Closes a listing; a closed one is left alone, so it may be called twice.
void close_listing(DirectoryListing* listing) noexcept;

// ---- walking by descriptors ----
//
// A name checked in one step and opened by name in a later one may by then
// lead elsewhere: a directory swapped for a link takes a walk by names out
// of the tree. A walk by descriptors opens each directory relative to its
// parent's descriptor and never through a link, so it stays inside the
// directories it started from, wherever they are moved meanwhile.

// Opens the directory path for a walk (a link is followed: the caller names
// the directory). A descriptor, or -errno.
[[nodiscard]] int open_directory(const char* path) noexcept;

// Opens the directory name inside the open directory directory_fd. A
// symbolic link is refused (-ELOOP), as is anything but a directory
// (-ENOTDIR). A descriptor, or -errno.
[[nodiscard]] int open_directory_at(int directory_fd, const char* name) noexcept;

// The status of name inside the open directory directory_fd, as
// entry_status gives it. 0, or -errno.
[[nodiscard]] int entry_status_at(int directory_fd, const char* name, bool follow_link,
                                  EntryStatus* status) noexcept;

// Opens a listing of the open directory directory_fd. The listing has a
// descriptor of its own: directory_fd stays the caller's, open after the
// listing is closed. 0, or -errno.
[[nodiscard]] int open_listing_at(int directory_fd, DirectoryListing* listing) noexcept;

// Closes a descriptor of open_directory or open_directory_at; a negative one
// is left alone.
void close_directory(int fd) noexcept;

// ---- changing directories ----

// Creates a directory (mode 0777 less the umask). 0, or -errno.
[[nodiscard]] int make_directory(const char* path) noexcept;

// Renames from to to, replacing a file of that name (same file system only:
// -EXDEV otherwise). 0, or -errno.
[[nodiscard]] int rename_name(const char* from, const char* to) noexcept;

// ---- file-system figures ----

struct DiskSpace {
  std::uint64_t free_bytes;  // bytes an unprivileged process may still write
  std::uint64_t unit_bytes;  // the allocation unit (fundamental block size)
  bool read_only;            // mounted read-only
};

// The figures of the file system that holds path. 0, or -errno.
[[nodiscard]] int disk_space(const char* path, DiskSpace* space) noexcept;

// ---- errno to engine error numbers ----

enum class DirectoryCall {
  working_directory,  // ERANGE 13 (too long for the buffer), others 2
  make,               // always 2: a directory that cannot be made is a failure
  disk_space,         // always 8: the name does not lead to a measurable disk
  status,             // ENOENT 10, ENOTDIR 8, ENAMETOOLONG 13, others 15
  rename,             // ENOENT 10, ENOSPC 42, access, a busy or read-only
                      // target, a directory in the way 15, others 2
};
[[nodiscard]] std::int32_t directory_error_number(int error, DirectoryCall call) noexcept;

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_DIRECTORIES_H
