// raw_files.cc: the session's raw file descriptors and byte-range locks (zqrf*).
//
// Every file the engine reads or writes at block level is reached through a
// small integer, an index into the session's descriptor table (raw_files.h).
// The layer keeps each descriptor's offset itself, so that a positioned
// transfer moves the system file position only when the offset differs; that
// is also why the standard descriptors work on pipes as long as their transfers
// stay sequential. It offers one-byte and whole-file byte-range locks
// (platform/locks.h), the only means by which processes sharing a collection
// keep out of each other's way. Offsets are signed 32 bits: a file ends at
// most at 0x7FFFFFFF, 2 GiB less one byte.
//
// States of an entry:
//   free (kHandleFree) -> reserved (kHandleReserved) [zqrfopen]
//   reserved -> open (a system descriptor) [zqrfopen], or free when it fails
//   open -> free [zqrfcls]
// Entries 0 to 2 are the process's standard input, output and error, installed
// by zqrfinit. zqrfopen never hands them out, and zqrfcls only marks them
// absent (kHandleAbsent): the standard descriptors are shared by every session
// of the process, and a closed descriptor 1 would be given to the next file
// anyone opens, sending standard output into it.
//
// Errors follow the engine's convention: -1 with the error block set, the who
// number of the operation that saw the failure, and the errno as sub-code
// where there is one.
#include "bpi/runtime/raw_files.h"

#include <cerrno>

#include "bpi/platform/files.h"
#include "bpi/platform/locks.h"
#include "bpi/platform/memory.h"
#include "bpi/platform/process.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace platform = zq::platform;

// The last offset a file may reach, and the length of a whole-file lock.
constexpr int32_t kLargestOffset = 0x7FFFFFFF;
constexpr uint32_t kWholeFileLength = 0x7FFFFFFF;

// Open flags of the standard entries: input is read-only (12 = 0x4 | 0x8),
// output and error count as opened for writing (10 = 0x2 | 0x8).
constexpr uint16_t kStandardInputFlags = 12;
constexpr uint16_t kStandardOutputFlags = 10;

// The access part of the open flags, bits 0x2 and 0x4.
constexpr int32_t kAccessMask = ZQRFWRITE | ZQRFREAD;

constexpr int32_t kLockBits = ZQRFLOCKW | ZQRFLOCKNW;

void make_free(ZQRFDESC& entry) noexcept {
  entry.offset = 0;
  entry.handle = zq::kHandleFree;
  entry.flags = 0;
}

// The entry of descriptor fd, or NULL when fd is outside the table.
ZQRFDESC* entry_of(ZQSESS* s, int32_t fd) noexcept {
  if (s->descriptors == nullptr || fd < 0 || fd >= s->descriptor_count) return nullptr;
  return &s->descriptors[fd];
}

platform::Access access_of(int32_t flags) noexcept {
  switch (flags & kAccessMask) {
    case ZQRFWRITE: return platform::Access::write;
    case ZQRFWRITE | ZQRFREAD: return platform::Access::read_write;
    default: return platform::Access::read;
  }
}

// Creation precedence: create new, then create or truncate, then open or
// create; with none of them the file must exist.
platform::Creation creation_of(int32_t flags) noexcept {
  if ((flags & ZQRFNEW) != 0) return platform::Creation::create_new;
  if ((flags & ZQRFTRUNC) != 0) return platform::Creation::create_or_truncate;
  if ((flags & ZQRFOPENCR) != 0) return platform::Creation::open_or_create;
  return platform::Creation::must_exist;
}

// Moves the system file position of an entry to target and records it. On
// failure: error 32 with the errno, who 118, the entry's offset left at what
// the system reported (or as it was), -1.
[[nodiscard]] int32_t move_to(ZQSESS* s, ZQRFDESC& entry, int32_t target) noexcept {
  const int64_t at = platform::seek_to(entry.handle, target);
  if (at == target) {
    entry.offset = target;
    return 0;
  }
  if (at >= 0 && at <= kLargestOffset) entry.offset = static_cast<int32_t>(at);
  return fail(s, ZQESEEK, zq::WHO_ZQRFIO, at < 0 ? static_cast<int32_t>(-at) : 0);
}

// The read of zqrfio: up to length bytes at the entry's offset. Returns the
// count (short only at the end of the file), or -1 with the error set. A read
// that fails on a shared descriptor when the caller took no lock may have met
// another process's lock, so it probes with a no-wait one-byte lock at the
// offset and reports 51 when the probe is refused.
[[nodiscard]] int32_t read_step(ZQSESS* s, int32_t fd, ZQRFDESC& entry, int32_t op, void* buffer,
                                int32_t length) noexcept {
  const platform::Transfer got = platform::read_fully(entry.handle, buffer, static_cast<std::size_t>(length));
  entry.offset += static_cast<int32_t>(got.moved);
  if (got.error == 0) return static_cast<int32_t>(got.moved);
  int32_t error = platform::read_error_number(got.error);
  if ((entry.flags & ZQRFSHARED) != 0 && (op & kLockBits) == 0) {
    if (zqrflock(s, fd, ZQRFLOCKNW, 1) != 0) {
      error = ZQELOCKED;
    } else {
      (void)zqrflock(s, fd, ZQRFUNLOCK, 1);
    }
  }
  return fail(s, error, zq::WHO_ZQRFIO, got.error);
}

// The write of zqrfio: length bytes at the entry's offset. The count, or -1
// with error 42 (disk full), 26 (file too large) or 7.
[[nodiscard]] int32_t write_step(ZQSESS* s, ZQRFDESC& entry, const void* data, int32_t length) noexcept {
  const platform::Transfer put = platform::write_fully(entry.handle, data, static_cast<std::size_t>(length));
  entry.offset += static_cast<int32_t>(put.moved);
  if (put.error == 0) return static_cast<int32_t>(put.moved);
  return fail(s, platform::write_error_number(put.error), zq::WHO_ZQRFIO, put.error);
}

}  // namespace

namespace zq {

// The first free entry from 3 up, marked reserved, growing the table when all
// are taken; -1 with the error of zqrfgrow.
int32_t reserve_descriptor(ZQSESS* s) noexcept {
  int32_t fd = kFirstFileDescriptor;
  while (fd < s->descriptor_count && s->descriptors[fd].handle != kHandleFree) ++fd;
  if (fd == s->descriptor_count && zqrfgrow(s) != 0) return -1;
  ZQRFDESC& entry = s->descriptors[fd];
  entry.handle = kHandleReserved;
  entry.offset = 0;
  return fd;
}

}  // namespace zq

extern "C" {

// Makes the descriptor table at session start: kInitialDescriptors free
// entries, of which 0 to 2 are bound to the standard streams. A standard
// descriptor the process does not have does not stop the start: its entry is
// absent, so transfers on it fail instead of reaching whatever file the system
// gives that number later. 0, or -1 with error 14 (who WHO_ZQRFINIT).
ZQAPI int32_t zqrfinit(ZQSESS* s) noexcept {
  if (s == nullptr) return -1;
  auto* table = static_cast<ZQRFDESC*>(platform::allocate(sizeof(ZQRFDESC) * zq::kInitialDescriptors));
  if (table == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQRFINIT);
  for (int32_t i = 0; i < zq::kInitialDescriptors; ++i) make_free(table[i]);
  const int standard[] = {platform::kStandardInput, platform::kStandardOutput, platform::kStandardError};
  for (int fd : standard) {
    table[fd].handle = platform::descriptor_is_open(fd) ? fd : zq::kHandleAbsent;
    table[fd].flags = fd == platform::kStandardInput ? kStandardInputFlags : kStandardOutputFlags;
  }
  s->descriptors = table;
  s->descriptor_count = zq::kInitialDescriptors;
  return 0;
}

// Frees the table at session end, unless a descriptor from 3 up is still open
// (or being opened): then error 90, who 121, the table kept, -1. The standard
// descriptors are never closed here. A session without a table gives 0, so
// that a second call is harmless.
ZQAPI int32_t zqrfterm(ZQSESS* s) noexcept {
  if (s == nullptr) return -1;
  if (s->descriptors == nullptr) return 0;
  for (int32_t fd = zq::kFirstFileDescriptor; fd < s->descriptor_count; ++fd) {
    const int32_t handle = s->descriptors[fd].handle;
    if (handle >= 0 || handle == zq::kHandleReserved) return fail(s, ZQEFDOPN, zq::WHO_ZQRFTERM);
  }
  platform::release(s->descriptors);
  s->descriptors = nullptr;
  s->descriptor_count = 0;
  return 0;
}

// Adds kDescriptorGrowth free entries. 0, or -1 with error 14 (who 1725) and
// the table as it was.
ZQAPI int32_t zqrfgrow(ZQSESS* s) noexcept {
  if (s == nullptr) return -1;
  const int32_t old_count = s->descriptor_count;
  if (old_count > INT32_MAX - zq::kDescriptorGrowth) return fail(s, ZQENOMEM, zq::WHO_ZQRFGROW);
  const int32_t new_count = old_count + zq::kDescriptorGrowth;
  auto* table = static_cast<ZQRFDESC*>(
      platform::reallocate(s->descriptors, sizeof(ZQRFDESC) * static_cast<std::size_t>(new_count)));
  if (table == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQRFGROW);
  for (int32_t i = old_count; i < new_count; ++i) make_free(table[i]);
  s->descriptors = table;
  s->descriptor_count = new_count;
  return 0;
}

// Opens path with the ZQRFOPN flags and returns its descriptor: the first free
// entry from 3 up, or the first new one after growing the table. The fourth
// argument is unused. On failure the entry is free again and the result is -1
// with who 120: the mapped open error with the errno as sub-code (15 for a
// directory), 32 or 26 when an append open cannot find or record the end, 14
// when the table cannot grow (who 1725), 8 for a NULL path or no table. A NULL
// session gives -1 with nothing set.
//
// Sharing modes cannot be granted or denied on Linux, and write-through is not
// used (durability comes from sync_file at the commit points), so bit 0x400
// only matters to zqrfio's read-failure probe.
ZQAPI int32_t zqrfopen(ZQSESS* s, const char* path, int32_t flags, int32_t) noexcept {
  if (s == nullptr) return -1;
  if (path == nullptr || s->descriptors == nullptr) return fail(s, ZQEARG, zq::WHO_ZQRFOPEN);
  const int32_t fd = zq::reserve_descriptor(s);
  if (fd < 0) return -1;
  ZQRFDESC& entry = s->descriptors[fd];  // after any growth: the table may have moved

  const int handle = platform::open_file(path, access_of(flags), creation_of(flags));
  if (handle < 0) {
    make_free(entry);
    return fail(s, platform::open_error_number(-handle, (flags & ZQRFWRITE) != 0), zq::WHO_ZQRFOPEN, -handle);
  }
  if ((flags & ZQRFAPPEND) != 0) {
    const int64_t end = platform::seek_to_end(handle);
    if (end < 0 || end > kLargestOffset) {
      (void)platform::close_file(handle);
      make_free(entry);
      if (end < 0) return fail(s, ZQESEEK, zq::WHO_ZQRFOPEN, static_cast<int32_t>(-end));
      return fail(s, ZQEFBIG, zq::WHO_ZQRFOPEN, EFBIG);
    }
    entry.offset = static_cast<int32_t>(end);
  }
  entry.handle = handle;
  entry.flags = static_cast<uint16_t>(flags);
  return fd;
}

// Closes a descriptor. 0 for any index inside the table, -1 with error 8 (who
// 116) outside it. A failing system close sets error 2 (who 116, the errno)
// and still gives 0: the entry is free in every case, so clean-up code can
// close unconditionally. Entries 0 to 2 become absent and the process keeps
// its standard descriptors.
ZQAPI int32_t zqrfcls(ZQSESS* s, int32_t fd) noexcept {
  if (s == nullptr) return -1;
  ZQRFDESC* entry = entry_of(s, fd);
  if (entry == nullptr) return fail(s, ZQEARG, zq::WHO_ZQRFCLS);
  if (fd < zq::kFirstFileDescriptor) {
    entry->handle = zq::kHandleAbsent;
    entry->flags = 0;
    return 0;
  }
  const int32_t handle = entry->handle;
  make_free(*entry);
  if (handle >= 0) {
    const int result = platform::close_file(handle);
    if (result != 0) (void)fail(s, ZQEFAIL, zq::WHO_ZQRFCLS, -result);
  }
  return 0;
}

// A transfer with optional locking, in this order:
//   1. check the descriptor and the transfer's arguments (error 8), and that
//      the transfer ends at 0x7FFFFFFF at most (error 26), before anything
//      moves or is locked;
//   2. a negative offset means the recorded one; another offset moves the
//      system position (op 0 with a non-zero length there is error 8; a seek
//      that does not land is error 32);
//   3. bits 8 or 16: lock, through zqrflock with the transfer bits removed; a
//      no-wait lock refused with 51 is tried once more;
//   4. read (4) or write (2, when 4 is clear) at the transfer's start;
//   5. bit 1: back to the start, and unlock the byte (or the whole file with
//      0x40). This step runs after a failed transfer too, so no lock is left
//      behind; the transfer's error is then the one reported.
// Returns the bytes moved (0 when nothing was to move), or -1. The recorded
// offset ends after the transfer, at its start after a one-byte unlock, and at
// 0 after a whole-file lock or unlock (which seeks through the file).
ZQAPI int32_t zqrfio(ZQSESS* s, int32_t fd, int32_t offset, int32_t op, void* buffer, int32_t length) noexcept {
  if (s == nullptr) return -1;
  ZQRFDESC* entry = entry_of(s, fd);
  if (entry == nullptr) return fail(s, ZQEARG, zq::WHO_ZQRFIO);
  const bool reading = (op & ZQRFGET) != 0;
  const bool writing = !reading && (op & ZQRFPUT) != 0;
  if ((reading || writing) && (buffer == nullptr || length <= 0)) return fail(s, ZQEARG, zq::WHO_ZQRFIO);
  const int32_t start = offset < 0 ? entry->offset : offset;
  if ((reading || writing) && static_cast<int64_t>(start) + length > kLargestOffset) {
    return fail(s, ZQEFBIG, zq::WHO_ZQRFIO, EFBIG);
  }
  if (start != entry->offset) {
    if (op == 0 && length != 0) return fail(s, ZQEARG, zq::WHO_ZQRFIO);
    if (move_to(s, *entry, start) != 0) return -1;
  }

  if ((op & kLockBits) != 0) {
    const int32_t lock_op = op & ~(ZQRFUNLOCK | ZQRFPUT | ZQRFGET);
    if (zqrflock(s, fd, lock_op, length) != 0) {
      // Another process may be between its lock and its unlock: one more try.
      const bool retry = s->error.zqerrno == ZQELOCKED && (op & ZQRFLOCKW) == 0;
      if (!retry || zqrflock(s, fd, lock_op, length) != 0) return -1;
    }
  }

  int32_t moved = 0;
  if (reading || writing) {
    // A whole-file lock has left the position at 0; the transfer still
    // belongs at its own start.
    if (entry->offset != start && move_to(s, *entry, start) != 0) {
      moved = -1;
    } else if (reading) {
      moved = read_step(s, fd, *entry, op, buffer, length);
    } else {
      moved = write_step(s, *entry, buffer, length);
    }
  }

  if ((op & ZQRFUNLOCK) != 0) {
    ZQERR transfer_error;
    (void)zqegsav(s, &transfer_error);
    const int32_t unlock_op = op & ~(ZQRFPUT | ZQRFGET | ZQRFLOCKW | ZQRFLOCKNW);
    const bool unlocked = (entry->offset == start || move_to(s, *entry, start) == 0) &&
                          zqrflock(s, fd, unlock_op, length) == 0;
    if (moved < 0) {
      (void)zqessav(s, &transfer_error);
    } else if (!unlocked) {
      return -1;
    }
  }
  return moved;
}

// Locks or unlocks one byte at the recorded offset, or with 0x40 the whole
// file (offset 0, 0x7FFFFFFF bytes, found through zqrfsize and a move to 0,
// which leaves the recorded offset at 0). Bit 1 unlocks; otherwise the op less
// 0x40 must be one of 8 (exclusive, wait), 0x28 (shared, wait), 16 (exclusive,
// no wait), 0x30 (shared, no wait). A descriptor not opened for writing only
// takes shared locks. The length is not used. 0, or -1 with who 119: error 8
// for a bad op or descriptor, 51 for a lock held elsewhere, 2 for anything
// else (an unlock of a range not held, a whole-file range that cannot be
// found, a system failure), the errno as sub-code where there is one.
//
// The op is checked before the range is found, so a refused op leaves the
// recorded offset as it was.
ZQAPI int32_t zqrflock(ZQSESS* s, int32_t fd, int32_t op, int32_t) noexcept {
  if (s == nullptr) return -1;
  ZQRFDESC* entry = entry_of(s, fd);
  if (entry == nullptr) return fail(s, ZQEARG, zq::WHO_ZQRFLOCK);
  if ((entry->flags & ZQRFWRITE) == 0) op |= ZQRFSHLOCK;
  const bool unlocking = (op & ZQRFUNLOCK) != 0;
  const int32_t mode = op & ~ZQRFWHOLE;
  if (!unlocking && mode != ZQRFLOCKW && mode != (ZQRFLOCKW | ZQRFSHLOCK) && mode != ZQRFLOCKNW &&
      mode != (ZQRFLOCKNW | ZQRFSHLOCK)) {
    return fail(s, ZQEARG, zq::WHO_ZQRFLOCK);
  }

  uint32_t start = static_cast<uint32_t>(entry->offset);
  uint32_t count = 1;
  if ((op & ZQRFWHOLE) != 0) {
    if (zqrfsize(s, fd) < 0 || zqrfio(s, fd, 0, 0, nullptr, 0) < 0) {
      return fail(s, ZQEFAIL, zq::WHO_ZQRFLOCK, s->error.zqerrsub);
    }
    start = 0;
    count = kWholeFileLength;
  }

  const platform::LockResult result =
      unlocking ? platform::unlock_range(entry->handle, start, count)
                : platform::lock_range(entry->handle, start, count, (op & ZQRFSHLOCK) != 0, (op & ZQRFLOCKW) != 0);
  switch (result.outcome) {
    case platform::LockOutcome::granted: return 0;
    case platform::LockOutcome::busy: return fail(s, ZQELOCKED, zq::WHO_ZQRFLOCK, result.error);
    case platform::LockOutcome::not_held:
    case platform::LockOutcome::failed: break;
  }
  return fail(s, ZQEFAIL, zq::WHO_ZQRFLOCK, result.error);
}

// The recorded offset: no system call. -1 for a descriptor outside the table
// (nothing set).
ZQAPI int32_t zqrftell(ZQSESS* s, int32_t fd) noexcept {
  if (s == nullptr) return -1;
  const ZQRFDESC* entry = entry_of(s, fd);
  return entry == nullptr ? -1 : entry->offset;
}

// The file size, found by moving the system position to the end, which is
// then the recorded offset. -1 with error 8 (who 1757, the errno) when the
// descriptor is bad, the file cannot seek, or it is larger than an offset
// can hold.
ZQAPI int32_t zqrfsize(ZQSESS* s, int32_t fd) noexcept {
  if (s == nullptr) return -1;
  ZQRFDESC* entry = entry_of(s, fd);
  if (entry == nullptr) return fail(s, ZQEARG, zq::WHO_ZQRFSIZE);
  const int64_t end = platform::seek_to_end(entry->handle);
  if (end < 0) return fail(s, ZQEARG, zq::WHO_ZQRFSIZE, static_cast<int32_t>(-end));
  if (end > kLargestOffset) return fail(s, ZQEARG, zq::WHO_ZQRFSIZE, EFBIG);
  entry->offset = static_cast<int32_t>(end);
  return entry->offset;
}

// The system descriptor behind fd, or -1 for an index outside the table or an
// entry with none (free, reserved or absent). Nothing is set.
ZQAPI int32_t zqrftofd(ZQSESS* s, int32_t fd) noexcept {
  if (s == nullptr) return -1;
  const ZQRFDESC* entry = entry_of(s, fd);
  if (entry == nullptr || entry->handle < 0) return -1;
  return entry->handle;
}

}  // extern "C"
