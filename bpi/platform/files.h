// files.h: file services of the platform layer.
//
// The raw file layer (runtime/raw_files.cc) calls the descriptor services;
// the services on names further down serve file attributes, deletion and
// temporary files (runtime/file_attributes.cc, temporary_files.cc). Results
// are a count or 0 on success and -errno on failure; EINTR and short transfers are
// dealt with here, so a caller gets the whole transfer, the part before the end
// of the file, or an error. Every descriptor is opened close-on-exec.
#ifndef ZQ_PLATFORM_FILES_H
#define ZQ_PLATFORM_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zq::platform {

enum class Access { read, write, read_write };
enum class Creation {
  must_exist,          // fail with ENOENT when missing
  open_or_create,      // create when missing
  create_new,          // fail with EEXIST when present
  create_or_truncate,  // create, or cut an existing file to 0 bytes
};

// Opens a regular file. Returns the descriptor, or -errno; a directory is
// refused with -EISDIR whatever the access asked for.
[[nodiscard]] int open_file(const char* path, Access access, Creation creation) noexcept;

// Closes a descriptor and forgets the byte-range locks held through it (the
// system releases them with the open file description). 0 or -errno.
int close_file(int fd) noexcept;

// The outcome of a transfer: bytes moved, and the errno of the failure that
// stopped it (0 when none). A read that meets the end of the file moves fewer
// bytes with no error.
struct Transfer {
  std::int64_t moved;
  int error;
};
[[nodiscard]] Transfer read_fully(int fd, void* buffer, std::size_t length) noexcept;
[[nodiscard]] Transfer write_fully(int fd, const void* data, std::size_t length) noexcept;

// Moves the system file position to an absolute offset; the new offset, or
// -errno (-ESPIPE on a pipe or socket).
[[nodiscard]] std::int64_t seek_to(int fd, std::int64_t offset) noexcept;

// Moves the system file position to the end; the file size, or -errno.
[[nodiscard]] std::int64_t seek_to_end(int fd) noexcept;

// Whether fd names an open descriptor of this process.
[[nodiscard]] bool descriptor_is_open(int fd) noexcept;

// Whether path (links followed) leads to the file open on fd: the same device
// and inode. false when either cannot be looked at.
[[nodiscard]] bool name_leads_to(const char* path, int fd) noexcept;

// Durability at commit points: the file's data, and the directory entry of a
// file just created or renamed (its parent directory). 0 or -errno.
int sync_file(int fd) noexcept;
int sync_parent_directory(const char* path) noexcept;

// Creates or truncates a file for writing (mode 0600) and wraps it in a C
// stdio stream in binary write mode. 0 with the stream stored, or -errno.
[[nodiscard]] int open_stdio_for_writing(const char* path, std::FILE** file) noexcept;

// Creates a new file for writing (mode 0666 less the umask) and wraps it in
// a C stdio stream in binary write mode, as fopen's "wbx": a name that exists
// already, a symbolic link included, is refused with -EEXIST. 0 with the
// stream stored, or -errno.
[[nodiscard]] int create_stdio_for_writing(const char* path, std::FILE** file) noexcept;

// Opens a file for appending, creating it (mode 0600) when missing, and wraps
// it in a C stdio stream in binary append mode. A symbolic link in the last
// element is refused (-ELOOP): the file may sit in a directory other users can
// write to. 0 with the stream stored, or -errno.
[[nodiscard]] int open_stdio_for_appending(const char* path, std::FILE** file) noexcept;

// ---- services on names (file attributes, deletion, temporary files) ----

enum class FileKind { directory, regular, other };

// What the system knows of a file, in the engine's terms.
struct FileStatus {
  FileKind kind;
  std::uint32_t owner_access;  // the owner's permission bits: 4 read, 2 write, 1 execute
  std::uint64_t byte_count;
  std::int64_t modified;       // modification time, seconds since 1970
  std::uint32_t group;         // group id
  std::uint64_t device;        // id of the device that holds the file
  std::uint64_t inode;         // the file's number on that device
};

// The status of the file a name leads to (links followed). 0, or -errno.
[[nodiscard]] int status_of_name(const char* path, FileStatus* status) noexcept;

// Opens a file as open_file does, but never waits for a peer: a FIFO opened
// for reading opens at once, one opened for writing without a reader fails
// with -ENXIO, as does a device that is not there. status receives what the
// descriptor itself is (fstat), whatever the name leads to afterwards; the
// caller decides about kinds other than regular files (a directory is
// refused with -EISDIR, as by open_file). The descriptor keeps O_NONBLOCK,
// which a regular file does not heed.
[[nodiscard]] int open_file_without_waiting(const char* path, Access access, Creation creation,
                                            FileStatus* status) noexcept;

// Cuts the file open on fd (for writing) to 0 bytes. 0, or -errno.
[[nodiscard]] int truncate_file(int fd) noexcept;

// Whether this process may create files in the directory.
[[nodiscard]] bool may_create_in(const char* directory) noexcept;

// Sets the access and modification times of a file to seconds since 1970, or
// to the current time when seconds is negative. 0, or -errno.
[[nodiscard]] int set_name_times(const char* path, std::int64_t seconds) noexcept;

// Deletes a name (not a directory). 0, or -errno.
[[nodiscard]] int remove_name(const char* path) noexcept;

// Creates a new file from a template ending in six X, which are replaced in
// place by the name chosen; the file is new, mode 0600, open for reading and
// writing, close-on-exec. The descriptor, or -errno (the template is then
// unspecified).
[[nodiscard]] int make_temporary_file(char* name_template) noexcept;

// The same for a file that is to be renamed into place as an ordinary file:
// mode 0666 less the umask, like every file the engine creates, and open for
// writing only. Never opens anything that exists, a link included. The
// descriptor, or -errno (-EEXIST when every name tried was taken).
[[nodiscard]] int create_unique_file(char* name_template) noexcept;

// The operations on names whose failures name_error_number tells apart.
enum class NameCall { status, set_times, remove };

// errno to engine error numbers, one function per kind of failure:
// an open (for_writing decides between ZQEOPWR and ZQEOPRD), a read, a write.
[[nodiscard]] std::int32_t open_error_number(int error, bool for_writing) noexcept;
[[nodiscard]] std::int32_t read_error_number(int error) noexcept;
[[nodiscard]] std::int32_t write_error_number(int error) noexcept;
// A failed operation on a name: status (ENOENT 10, ENOTDIR 8, others 15),
// set_times (access 15, ENOENT 10, ENAMETOOLONG 13, others 2), remove (access
// 15, ENOENT and ENOTDIR 10, others 2).
[[nodiscard]] std::int32_t name_error_number(int error, NameCall call) noexcept;

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_FILES_H
