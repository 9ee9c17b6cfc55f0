// file_copy.cc: copying a file (zqufcp), moving one (zqufmv) and making a
// directory (zqumkdir).
//
// Copies go through the platform file services (platform/files.h) rather
// than the session's raw descriptors: those hold 32-bit offsets, and a copy
// has to carry a file of any size whole. Names are normalised first (the
// engine's path model, file_names.cc) and at most 260 characters long.
//
// Only regular files are copied. Both ends are opened without waiting and
// judged by what the descriptor is: a FIFO would hold the call until a peer
// came, and a device such as /dev/zero, of size 0 to the free-space check,
// would fill the disk. Size and time come from the same descriptor.
//
// A copy onto the file it reads would truncate the source before the first
// byte is read. Two names are therefore taken for the same file both when
// their canonical forms are equal ("a", "./a", "sub/../a") and when they lead
// to one device and inode (a hard link, an absolute and a relative name, a
// path through a linked directory); either is refused with error 8 and the
// result 3, before anything is opened for writing. A name that changes after
// that check is caught by the descriptors: the target is cut only once its
// own is known to be another file than the source's.
//
// Errors are reported under the who number of the operation the host called,
// also when an engine operation called on the way (zqufgatr, zqrfdel) saw
// them first: its number and sub-code are kept, the who is replaced.
#include <cerrno>
#include <cstring>

#include "bpi/platform/directories.h"
#include "bpi/platform/files.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"

namespace {

using zq::fail;
namespace platform = zq::platform;

constexpr std::size_t kFullPathRoom = 261;  // 260 characters and a NUL

// Results of zqufcp (zqufmv passes them on).
constexpr int32_t kCopied = 0;
constexpr int32_t kCannotOpen = 1;
constexpr int32_t kTargetFailed = 2;
constexpr int32_t kSameFile = 3;

constexpr int32_t kKeepTime = 0x2;  // flag: the target gets the source's modification time

// The copy buffer: kLargestBuffer bytes, or for a smaller file its size
// rounded up to the allocation unit; when that cannot be had, kBufferStep
// bytes less at a time while the size stays above kSmallestBuffer.
constexpr std::size_t kLargestBuffer = 30720;
constexpr std::size_t kBufferStep = 2048;
constexpr std::size_t kSmallestBuffer = 512;
constexpr std::uint64_t kDefaultUnit = 512;  // when the source's file system gives none

// Keeps the number and sub-code of the failure in the error block and puts
// the operation's own who number on it. Returns result.
int32_t claim(ZQSESS* s, int32_t who, int32_t result) noexcept {
  s->error.zqerrwho = who;
  return result;
}

// Copies a caller's name into path (kFullPathRoom bytes) and normalises it.
// false with error 8 (NULL or empty) or 13 (more than 260 characters).
[[nodiscard]] bool take_name(ZQSESS* s, const char* name, char* path, int32_t who) noexcept {
  if (name == nullptr || name[0] == '\0') {
    (void)fail(s, ZQEARG, who);
    return false;
  }
  const std::size_t length = strnlen(name, kFullPathRoom);
  if (length == kFullPathRoom) {
    (void)fail(s, ZQETOOBIG, who, ENAMETOOLONG);
    return false;
  }
  std::memcpy(path, name, length + 1);
  (void)zqufnr(s, path);
  return true;
}

// Whether two normalised names are one name once canonical.
bool same_name(const char* a, const char* b) noexcept {
  char first[kFullPathRoom];
  char second[kFullPathRoom];
  std::memcpy(first, a, std::strlen(a) + 1);
  std::memcpy(second, b, std::strlen(b) + 1);
  zqufcan(first);
  zqufcan(second);
  return std::strcmp(first, second) == 0;
}

// Whether two names lead to the same file (both exist, one device and inode).
bool same_file(const char* a, const char* b) noexcept {
  platform::EntryStatus first;
  platform::EntryStatus second;
  return platform::entry_status(a, true, &first) == 0 && platform::entry_status(b, true, &second) == 0 &&
         first.device == second.device && first.inode == second.inode;
}

// The copy's descriptors and buffer, released once whatever happens.
struct CopyResources {
  int source = -1;
  int target = -1;
  void* buffer = nullptr;

  CopyResources() = default;
  CopyResources(const CopyResources&) = delete;
  CopyResources& operator=(const CopyResources&) = delete;
  ~CopyResources() {
    platform::release(buffer);
    if (source >= 0) (void)platform::close_file(source);
    if (target >= 0) (void)platform::close_file(target);
  }
};

// The buffer size for a file of byte_count bytes on a file system with the
// given allocation unit: the file rounded up to whole units (one at least),
// never more than kLargestBuffer.
std::size_t buffer_size_for(std::uint64_t byte_count, std::uint64_t unit) noexcept {
  if (unit == 0) unit = kDefaultUnit;
  if (byte_count >= kLargestBuffer || unit >= kLargestBuffer) return kLargestBuffer;
  const std::uint64_t units = byte_count == 0 ? 1 : (byte_count + unit - 1) / unit;
  const std::uint64_t size = units * unit;
  return size > kLargestBuffer ? kLargestBuffer : static_cast<std::size_t>(size);
}

// The copy buffer, smaller when memory is short (see kBufferStep). NULL when
// not even the last size could be had.
void* allocate_buffer(std::size_t* size) noexcept {
  for (;;) {
    void* buffer = platform::allocate(*size);
    if (buffer != nullptr) return buffer;
    if (*size <= kSmallestBuffer + kBufferStep) return nullptr;
    *size -= kBufferStep;
  }
}

// Moves the whole source to the target through the buffer. 0, or -1 with
// error 6 (read) or 42, 26, 7 (write), the errno as sub-code.
int32_t transfer(ZQSESS* s, const CopyResources& copy, std::size_t size) noexcept {
  for (;;) {
    const platform::Transfer got = platform::read_fully(copy.source, copy.buffer, size);
    if (got.moved > 0) {
      const platform::Transfer put =
          platform::write_fully(copy.target, copy.buffer, static_cast<std::size_t>(got.moved));
      if (put.error != 0) return fail(s, platform::write_error_number(put.error), zq::WHO_ZQUFCP, put.error);
    }
    if (got.error != 0) return fail(s, platform::read_error_number(got.error), zq::WHO_ZQUFCP, got.error);
    if (static_cast<std::size_t>(got.moved) < size) return 0;  // the end of the source
  }
}

// The name of a file kept apart while a move copies into it: hidden, so
// that a tree walk of the target's directory passes it by.
constexpr char kMoveTemplate[] = ".ZQXXXXXX";

// What a name leads to that a copy cannot read or write as a file: a FIFO
// (which would hold the call until a peer came), a device (/dev/zero never
// ends), a socket, a link to nothing.
[[nodiscard]] int32_t not_a_file(ZQSESS* s, int32_t who, int error) noexcept {
  (void)fail(s, ZQEARG, who, error);
  return kCannotOpen;
}

// The target's attributes: a target that is missing is fine, one that
// cannot be asked about (a path through a file, access) is not. kCopied, or
// kTargetFailed with the error of the question.
int32_t check_target(ZQSESS* s, const char* to, int32_t who, bool* exists) noexcept {
  ZQERR before;
  (void)zqegsav(s, &before);
  ZQUFATTR attributes;
  const int32_t asked = zqufgatr(s, to, -1, ZQUFDRIVE | ZQUFTIME, &attributes);
  if (asked != 0 && !(asked == -1 && s->error.zqerrno == ZQENOENT)) return claim(s, who, kTargetFailed);
  (void)zqessav(s, &before);
  *exists = asked == 0;
  return kCopied;
}

// Opens the source for reading without waiting and takes its size and time
// from the descriptor. kCopied, or kCannotOpen with the error set: the
// open's, or 8 for anything but a regular file (a directory keeps the 15 of
// the open).
int32_t open_source(ZQSESS* s, const char* from, int32_t who, CopyResources* copy,
                    platform::FileStatus* source) noexcept {
  copy->source = platform::open_file_without_waiting(from, platform::Access::read,
                                                     platform::Creation::must_exist, source);
  if (copy->source == -ENXIO) return not_a_file(s, who, ENXIO);
  if (copy->source < 0) {
    (void)fail(s, platform::open_error_number(-copy->source, false), who, -copy->source);
    return kCannotOpen;
  }
  if (source->kind != platform::FileKind::regular) return not_a_file(s, who, 0);
  return kCopied;
}

// Opens zqufcp's target for writing: an existing file is opened as it is, a
// missing one is created. O_EXCL keeps the creation from following a link to
// nothing, which would make a file wherever the link points (a file made under
// the name between the two opens is refused the same way). Only then, with
// the descriptor known to be a regular file other than the source (the names
// were compared before, but either may have changed since), is it cut to 0
// bytes. kCopied; kCannotOpen with the open's error, or 8 for a target that
// is not a regular file; kSameFile with 8; kTargetFailed with the cut's error.
int32_t open_target(ZQSESS* s, const char* to, int32_t who, const platform::FileStatus& source,
                    CopyResources* copy) noexcept {
  platform::FileStatus target;
  copy->target = platform::open_file_without_waiting(to, platform::Access::write,
                                                     platform::Creation::must_exist, &target);
  if (copy->target == -ENOENT) {
    copy->target = platform::open_file_without_waiting(to, platform::Access::write,
                                                       platform::Creation::create_new, &target);
    if (copy->target == -EEXIST) return not_a_file(s, who, EEXIST);
  }
  if (copy->target == -ENXIO) return not_a_file(s, who, ENXIO);
  if (copy->target < 0) {
    (void)fail(s, platform::open_error_number(-copy->target, true), who, -copy->target);
    return kCannotOpen;
  }
  if (target.kind != platform::FileKind::regular) return not_a_file(s, who, 0);
  if (target.device == source.device && target.inode == source.inode) {
    (void)fail(s, ZQEARG, who);
    return kSameFile;
  }
  const int cut = platform::truncate_file(copy->target);
  if (cut != 0) {
    (void)fail(s, platform::write_error_number(-cut), who, -cut);
    return kTargetFailed;
  }
  return kCopied;
}

// Moves the open source into the open, empty target and closes the target;
// with flag 2 the file named target then gets the source's time. kCopied, or
// kTargetFailed with the first error.
int32_t fill_target(ZQSESS* s, CopyResources* copy, const char* from, const platform::FileStatus& source,
                    const char* target, int32_t flags, int32_t who) noexcept {
  platform::DiskSpace source_disk;
  const std::uint64_t unit = platform::disk_space(from, &source_disk) == 0 ? source_disk.unit_bytes : kDefaultUnit;
  platform::DiskSpace target_disk;
  if (platform::disk_space(target, &target_disk) == 0 && target_disk.free_bytes < source.byte_count) {
    (void)fail(s, ZQENOSPC, who, ENOSPC);
    return kTargetFailed;
  }

  std::size_t size = buffer_size_for(source.byte_count, unit);
  copy->buffer = allocate_buffer(&size);
  if (copy->buffer == nullptr) {
    (void)fail(s, ZQENOMEM, who);
    return kTargetFailed;
  }
  if (transfer(s, *copy, size) != 0) return claim(s, who, kTargetFailed);

  // A failing close of the written file may be the first word of a write
  // that did not reach the disk (NFS reports some only here).
  const int closed = platform::close_file(copy->target);
  copy->target = -1;
  if (closed != 0) {
    (void)fail(s, platform::write_error_number(-closed), who, -closed);
    return kTargetFailed;
  }
  if ((flags & kKeepTime) != 0) {
    const int timed = platform::set_name_times(target, source.modified);
    if (timed != 0) {
      (void)fail(s, platform::name_error_number(-timed, platform::NameCall::set_times), who, -timed);
      return kTargetFailed;
    }
  }
  return kCopied;
}

// zqufcp on names already taken (normalised, checked for length). The
// source is checked before the target is opened, so a source that is not a
// file leaves the target as it was; the free space is measured after the
// truncation, which gave back the old target's blocks.
int32_t copy_file(ZQSESS* s, const char* from, const char* to, int32_t flags) noexcept {
  constexpr int32_t who = zq::WHO_ZQUFCP;
  if (same_name(from, to)) {
    (void)fail(s, ZQEARG, who);
    return kSameFile;
  }
  bool exists = false;
  if (check_target(s, to, who, &exists) != kCopied) return kTargetFailed;
  if (exists && same_file(from, to)) {
    (void)fail(s, ZQEARG, who);
    return kSameFile;
  }
  CopyResources copy;
  platform::FileStatus source;
  int32_t result = open_source(s, from, who, &copy, &source);
  if (result == kCopied) result = open_target(s, to, who, source, &copy);
  if (result == kCopied) result = fill_target(s, &copy, from, source, to, flags, who);
  return result;
}

// The copy of a move that rename could not make (another file system). The
// file is copied into a new hidden file beside the target, which rename
// then puts in the target's place: the target name never shows a part of
// the file, a failed copy leaves the old target whole, and a link at the
// target is replaced, as a rename would, rather than written through. The
// kept file needs room while the old target still holds its own. The
// results of zqufcp; a target that is a directory gives 1 with 15 (as its
// open would), a failed rename 2.
int32_t move_by_copy(ZQSESS* s, const char* from, const char* to, int32_t flags) noexcept {
  constexpr int32_t who = zq::WHO_ZQUFMV;
  bool exists = false;
  if (check_target(s, to, who, &exists) != kCopied) return kTargetFailed;
  platform::EntryStatus target;
  if (exists && platform::entry_status(to, false, &target) == 0 && target.kind == platform::EntryKind::directory) {
    (void)fail(s, ZQEACCES, who, EISDIR);
    return kCannotOpen;
  }
  CopyResources copy;
  platform::FileStatus source;
  const int32_t opened = open_source(s, from, who, &copy, &source);
  if (opened != kCopied) return opened;

  // The kept file: the target's directory (up to its last "/") and the
  // template.
  const char* slash = std::strrchr(to, '/');
  const std::size_t directory_length = slash == nullptr ? 0 : static_cast<std::size_t>(slash - to) + 1;
  char kept[kFullPathRoom + sizeof kMoveTemplate];
  std::memcpy(kept, to, directory_length);
  std::memcpy(kept + directory_length, kMoveTemplate, sizeof kMoveTemplate);
  copy.target = platform::create_unique_file(kept);
  if (copy.target < 0) {
    (void)fail(s, platform::open_error_number(-copy.target, true), who, -copy.target);
    return kCannotOpen;
  }
  int32_t result = fill_target(s, &copy, from, source, kept, flags, who);
  if (result == kCopied) {
    const int renamed = platform::rename_name(kept, to);
    if (renamed != 0) {
      (void)fail(s, platform::directory_error_number(-renamed, platform::DirectoryCall::rename), who, -renamed);
      result = kTargetFailed;
    }
  }
  if (result != kCopied) (void)platform::remove_name(kept);
  return result;
}

}  // namespace

extern "C" {

// Copies the file from to the name to, creating or truncating it; flag 2
// gives the copy the source's modification time (and access time). Results,
// each with the error set under who 487:
//   0  copied;
//   1  a NULL, empty or too long name (8, 13), a file that could not be
//      opened (the open's error), or a source or target that is not a
//      regular file: a FIFO, a device, a socket, a link to nothing (8);
//   2  a failure on the target side: its attributes cannot be read, too
//      little free space (42), no memory for any buffer (14), the cut of the
//      old target, a read or write failure (6, 42, 26, 7), the close or the
//      time;
//   3  the same name, or another name of the same file (8).
// Nothing is opened for writing before the source proved a regular file;
// a copy that fails later leaves the target created or truncated. A NULL
// session gives 1.
ZQAPI int32_t zqufcp(ZQSESS* s, const char* from, const char* to, int32_t flags) noexcept {
  if (s == nullptr) return kCannotOpen;
  char source[kFullPathRoom];
  char target[kFullPathRoom];
  if (!take_name(s, from, source, zq::WHO_ZQUFCP) || !take_name(s, to, target, zq::WHO_ZQUFCP)) {
    return kCannotOpen;
  }
  return copy_file(s, source, target, flags);
}

// Moves the file from to the name to. The same name or the same file: error
// 8 (who 490), 3, nothing touched. Otherwise a rename, which replaces a file
// of the target name in one step: 0. When the rename fails (another file
// system, most often) the file is copied with the flags beside the target
// and renamed into its place (see move_by_copy; the copy's result and error
// when it fails, the old target left whole), and the source deleted; when
// the source cannot be deleted the copy, by then in the target's place, is
// deleted again and the result is 2 with the deletion's error. Errors are
// reported under who 490. A NULL session gives 1.
//
// The target is not deleted before the rename: rename() replaces it by
// itself, and a move whose source turns out to be missing then leaves the
// target in place.
ZQAPI int32_t zqufmv(ZQSESS* s, const char* from, const char* to, int32_t flags) noexcept {
  if (s == nullptr) return kCannotOpen;
  char source[kFullPathRoom];
  char target[kFullPathRoom];
  if (!take_name(s, from, source, zq::WHO_ZQUFMV) || !take_name(s, to, target, zq::WHO_ZQUFMV)) {
    return kCannotOpen;
  }
  if (same_name(source, target) || same_file(source, target)) {
    (void)fail(s, ZQEARG, zq::WHO_ZQUFMV);
    return kSameFile;
  }
  if (platform::rename_name(source, target) == 0) return kCopied;

  const int32_t copied = move_by_copy(s, source, target, flags);
  if (copied != kCopied) return copied;
  if (zqrfdel(s, source) != 0) {
    ZQERR deletion;
    (void)zqegsav(s, &deletion);
    (void)zqrfdel(s, target);  // the first error is the one reported
    (void)zqessav(s, &deletion);
    return claim(s, zq::WHO_ZQUFMV, kTargetFailed);
  }
  return kCopied;
}

// Creates a directory. One trailing "/" or "\" is removed first (from a
// copy: the caller's text is not changed). 0, or -1 with who 634: error 8
// for a NULL or empty name, 13 for one of more than 260 characters, 2 with
// the errno as sub-code when the system refuses (EEXIST for a name already
// taken).
ZQAPI int32_t zqumkdir(ZQSESS* s, const char* directory) noexcept {
  if (s == nullptr) return -1;
  char path[kFullPathRoom];
  if (!take_name(s, directory, path, zq::WHO_ZQUMKDIR)) return -1;
  const std::size_t length = std::strlen(path);
  if (length > 1 && path[length - 1] == '/') path[length - 1] = '\0';
  const int result = platform::make_directory(path);
  if (result != 0) {
    return fail(s, platform::directory_error_number(-result, platform::DirectoryCall::make), zq::WHO_ZQUMKDIR,
                -result);
  }
  return 0;
}

}  // extern "C"
