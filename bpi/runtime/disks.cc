// disks.cc: the figures of a disk (zqudgatr) and the free bytes of the disk
// that holds a name (zqudfree).
//
// There are no drive letters: a "drive" is the file system of a name, and
// drive 0 (or -1, the current one) is the working directory's. The system
// counts in 64 bits; the disk record's fields are 32 bits wide, so a figure
// that does not fit is held at 0xFFFFFFFF rather than cut, which would make
// a large disk look nearly full.
#include <cerrno>
#include <cstring>

#include "bpi/platform/directories.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"

namespace {

using zq::fail;
namespace platform = zq::platform;

// Query bits of zqudgatr, and the answered bits they give.
constexpr int32_t kAskFreeBytes = 0x1;       // answered 0x1
constexpr int32_t kAskAllocationUnit = 0x2;  // answered 0x2
constexpr int32_t kAskDriveName = 0x8;       // answered 0x4
constexpr int32_t kAskReadOnly = 0x10;       // answered 0x10 when the medium is read-only
constexpr uint16_t kAnsweredDriveName = 0x4;
constexpr int32_t kAskFigures = kAskFreeBytes | kAskAllocationUnit | kAskReadOnly;

constexpr uint32_t kNotAsked = 0xFFFFFFFF;
constexpr std::size_t kFullPathRoom = 261;  // 260 characters and a NUL

// The current drive and drive 0 are both the working directory's.
constexpr int32_t kCurrentDrive = -1;
constexpr int32_t kOnlyDrive = 0;

uint32_t saturate(uint64_t value) noexcept { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

// Cuts path (normalised, in a writable buffer) to its parent directory: "a"
// and "a/" give ".", "/a" gives "/", "a//b" gives "a".
void cut_to_parent(char* path) noexcept {
  std::size_t length = std::strlen(path);
  while (length > 1 && path[length - 1] == '/') --length;
  while (length > 0 && path[length - 1] != '/') --length;
  while (length > 1 && path[length - 1] == '/') --length;
  if (length == 0) {
    std::memcpy(path, ".", 2);
  } else {
    path[length] = '\0';
  }
}

}  // namespace

extern "C" {

// Fills the disk record of the working directory's file system for drive 0
// or -1 (*drive is left as it is). The record: free bytes (bit 1: the bytes
// an unprivileged process may still write) and the allocation unit (bit 2),
// each saturated at 0xFFFFFFFF and 0xFFFFFFFF when not asked; a word of 0;
// the answered bits; the drive name, always empty (bit 8, answered 4). Bit
// 0x10 is answered when the file system is mounted read-only. 0, or -1 with
// who 380 and error 8: a NULL pointer, another drive number, or figures the
// system does not give (its errno as sub-code, the record then holding what
// was set before the query).
ZQAPI int32_t zqudgatr(ZQSESS* s, int32_t* drive, int32_t query, ZQUDISK* disk) noexcept {
  if (s == nullptr) return -1;
  if (drive == nullptr || disk == nullptr) return fail(s, ZQEARG, zq::WHO_ZQUDGATR);
  if (*drive != kOnlyDrive && *drive != kCurrentDrive) return fail(s, ZQEARG, zq::WHO_ZQUDGATR);
  disk->free_bytes = kNotAsked;
  disk->allocation_unit = kNotAsked;
  disk->reserved = 0;
  disk->answered = 0;
  std::memset(disk->drive_name, 0, sizeof disk->drive_name);

  if ((query & kAskFigures) != 0) {
    platform::DiskSpace space;
    const int result = platform::disk_space(".", &space);
    if (result != 0) {
      return fail(s, platform::directory_error_number(-result, platform::DirectoryCall::disk_space),
                  zq::WHO_ZQUDGATR, -result);
    }
    if ((query & kAskFreeBytes) != 0) {
      disk->free_bytes = saturate(space.free_bytes);
      disk->answered |= kAskFreeBytes;
    }
    if ((query & kAskAllocationUnit) != 0) {
      disk->allocation_unit = saturate(space.unit_bytes);
      disk->answered |= kAskAllocationUnit;
    }
    if ((query & kAskReadOnly) != 0 && space.read_only) disk->answered |= kAskReadOnly;
  }
  if ((query & kAskDriveName) != 0) disk->answered |= kAnsweredDriveName;
  return 0;
}

// The free bytes of the file system that holds name, or that would hold it
// when it does not exist yet (its parent directory's), saturated at
// 0xFFFFFFFF. 0, or -1 with who 1777, error 8 (the errno as sub-code where
// there is one) and 0 free bytes: a NULL or empty name, a name of more than
// 260 characters, a parent that does not exist either, or figures the system
// does not give.
ZQAPI int32_t zqudfree(ZQSESS* s, const char* name, uint32_t* free_bytes) noexcept {
  if (s == nullptr) return -1;
  if (free_bytes != nullptr) *free_bytes = 0;
  if (name == nullptr || name[0] == '\0' || free_bytes == nullptr) return fail(s, ZQEARG, zq::WHO_ZQUDFREE);
  char path[kFullPathRoom];
  const std::size_t length = strnlen(name, kFullPathRoom);
  if (length == kFullPathRoom) return fail(s, ZQEARG, zq::WHO_ZQUDFREE, ENAMETOOLONG);
  std::memcpy(path, name, length + 1);
  (void)zqufnr(s, path);

  platform::DiskSpace space;
  int result = platform::disk_space(path, &space);
  if (result == -ENOENT) {
    cut_to_parent(path);
    result = platform::disk_space(path, &space);
  }
  if (result != 0) {
    return fail(s, platform::directory_error_number(-result, platform::DirectoryCall::disk_space),
                zq::WHO_ZQUDFREE, -result);
  }
  *free_bytes = saturate(space.free_bytes);
  return 0;
}

}  // extern "C"
