// locks.cc: byte-range locks over Linux open-file-description locks.
//
// The rules the engine relies on are listed in locks.h. Classic POSIX record
// locks (F_SETLK) cannot give them: they belong to the process, so two sessions
// of one process would never exclude each other, and closing any descriptor of
// a file drops every lock the process holds on it. Open-file-description locks
// (F_OFD_SETLK) belong to the descriptor's open file description, which is the
// ownership rule 1 asks for. They still fall short of the rules in three
// ways, made up for here with a process-wide table of held locks:
//   - Through one description the system never refuses: a new lock over an
//     old one of the same description replaces or merges with it. Rule 2 is
//     therefore checked against the table before the system is asked.
//   - The system keeps no count and no ranges as locked: unlocking a part of a
//     merged range just splits it. The table keeps one entry per range as
//     locked, with a count for identical shared ranges (rule 3); removing an
//     entry unlocks at the system only the parts of its range that no other
//     entry of the descriptor still covers. Those other entries are all
//     shared, since rule 2 never lets an exclusive lock overlap anything.
//   - A waiting request (F_OFD_SETLKW) blocked by another descriptor of this
//     process would wait for ever when both are used by one thread. A wait is
//     first tried without waiting; when it is refused and the table shows a
//     conflicting lock of another descriptor on the same file (same device and
//     inode), the answer is busy (rule 4). Otherwise it is another process,
//     and the request waits with the table's mutex released.
//
// The table records the pid that took each lock. A child of fork() inherits
// the table but not the right to release the parent's entries through the
// descriptors it shares with it; entries of another pid are dropped before the
// table is used. A fork while another thread holds the mutex would leave the
// child's copy locked; the engine does not fork with sessions busy in threads.
//
// The locks are advisory, as all Linux locks are: transfers that take no lock
// are not stopped by them, and nothing here pretends otherwise.
#include "bpi/platform/locks.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

#include "bpi/platform/memory.h"
#include "bpi/platform/os_calls.h"
#include "bpi/platform/process.h"

namespace zq::platform {

namespace {

int system_fcntl_lock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }

// Lets the table's vector draw its memory from the engine's allocator, so that
// tests can make its growth fail; a failure throws std::bad_alloc, which is
// caught before it can leave this file.
template <class T>
struct EngineAllocator {
  using value_type = T;
  EngineAllocator() noexcept = default;
  template <class U>
  EngineAllocator(const EngineAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    void* block = zq::platform::allocate(count * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { release(block); }
  template <class U>
  bool operator==(const EngineAllocator<U>&) const noexcept {
    return true;
  }
};

// One range as it was locked through a descriptor. Ranges are [start, end) in
// 64 bits, so that start + length cannot wrap.
struct HeldLock {
  dev_t device;         // identity of the file, for rule 4
  ino_t inode;
  int fd;               // the descriptor it was taken through
  pid_t owner;          // the process that took it
  std::uint64_t start;
  std::uint64_t end;
  bool shared;
  std::uint32_t count;  // identical shared locks taken; 1 for an exclusive lock
};

std::mutex table_mutex;
std::vector<HeldLock, EngineAllocator<HeldLock>> held_locks;  // guarded by table_mutex

bool overlaps(const HeldLock& held, std::uint64_t start, std::uint64_t end) noexcept {
  return held.start < end && start < held.end;
}

// Drops entries inherited from a parent process.
void drop_inherited(pid_t me) noexcept {
  std::erase_if(held_locks, [me](const HeldLock& held) { return held.owner != me; });
}

// EAGAIN and EACCES are the two ways the system says "held by someone else".
bool is_conflict(int error) noexcept { return error == EAGAIN || error == EACCES; }

// One fcntl request on [start, end), EINTR retried (a signal may interrupt a
// waiting request; the wait simply goes on). 0 or the errno.
int system_lock(int fd, short type, std::uint64_t start, std::uint64_t end, bool wait) noexcept {
  for (;;) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(start);
    lock.l_len = static_cast<off_t>(end - start);
    lock.l_pid = 0;  // must be 0 for open-file-description locks
    if (lock_calls.fcntl_lock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Unlocks at the system the parts of [start, end) that no entry of fd other
// than `except` covers. 0, or the errno of the first unlock that failed.
int unlock_uncovered(int fd, std::uint64_t start, std::uint64_t end, const HeldLock* except) noexcept {
  std::uint64_t cursor = start;
  while (cursor < end) {
    // Skip what the other entries cover from the cursor on, then unlock up to
    // the next covered part.
    std::uint64_t covered_to = cursor;
    std::uint64_t next_covered = end;
    for (const HeldLock& held : held_locks) {
      if (&held == except || held.fd != fd) continue;
      if (held.start <= cursor && held.end > covered_to) covered_to = held.end;
      if (held.start > cursor && held.start < next_covered) next_covered = held.start;
    }
    if (covered_to > cursor) {
      cursor = covered_to;
      continue;
    }
    const int error = system_lock(fd, F_UNLCK, cursor, next_covered, false);
    if (error != 0) return error;
    cursor = next_covered;
  }
  return 0;
}

// Whether another descriptor of this process holds a lock on the same file
// that conflicts with the request.
bool held_by_other_descriptor(const struct stat& file, int fd, std::uint64_t start, std::uint64_t end,
                              bool shared) noexcept {
  for (const HeldLock& held : held_locks) {
    if (held.fd == fd || held.device != file.st_dev || held.inode != file.st_ino) continue;
    if (overlaps(held, start, end) && (!shared || !held.shared)) return true;
  }
  return false;
}

}  // namespace

LockCalls lock_calls = {system_fcntl_lock};

// Contract in locks.h. The order: rule 2 against the table, a system request
// without waiting, and only then, for a wait, rule 4 and the waiting request.
// The table has room for the new entry before the system is asked, so that a
// lock the system granted is always recorded.
LockResult lock_range(int fd, std::uint32_t start, std::uint32_t length, bool shared, bool wait) noexcept {
  if (length == 0) return {LockOutcome::failed, EINVAL};  // 0 would mean "to the end" to fcntl
  struct stat file;
  if (file_calls.fstat(fd, &file) != 0) return {LockOutcome::failed, errno};
  const std::uint64_t begin = start;
  const std::uint64_t end = begin + length;
  const short type = shared ? F_RDLCK : F_WRLCK;
  const pid_t me = static_cast<pid_t>(process_id());
  const HeldLock entry{file.st_dev, file.st_ino, fd, me, begin, end, shared, 1};
  try {
    std::unique_lock<std::mutex> guard(table_mutex);
    drop_inherited(me);
    HeldLock* identical = nullptr;
    for (HeldLock& held : held_locks) {
      if (held.fd != fd || !overlaps(held, begin, end)) continue;
      if (!shared || !held.shared) return {LockOutcome::busy, EAGAIN};
      if (held.start == begin && held.end == end) identical = &held;
    }
    if (identical != nullptr) {
      ++identical->count;
      return {LockOutcome::granted, 0};
    }
    held_locks.reserve(held_locks.size() + 1);
    int error = system_lock(fd, type, begin, end, false);
    if (error == 0) {
      held_locks.push_back(entry);  // cannot throw: room was reserved
      return {LockOutcome::granted, 0};
    }
    if (!is_conflict(error)) return {LockOutcome::failed, error};
    if (!wait || held_by_other_descriptor(file, fd, begin, end, shared)) return {LockOutcome::busy, error};

    // Another process holds it: wait without the mutex, so that the sessions
    // of other threads can go on locking and unlocking meanwhile.
    guard.unlock();
    error = system_lock(fd, type, begin, end, true);
    guard.lock();
    if (error != 0) return {is_conflict(error) ? LockOutcome::busy : LockOutcome::failed, error};
    drop_inherited(me);
    try {
      held_locks.push_back(entry);  // other threads may have used the reserved room
    } catch (const std::bad_alloc&) {
      (void)unlock_uncovered(fd, begin, end, nullptr);
      return {LockOutcome::failed, ENOMEM};
    }
    return {LockOutcome::granted, 0};
  } catch (const std::bad_alloc&) {
    return {LockOutcome::failed, ENOMEM};
  } catch (...) {
    return {LockOutcome::failed, ENOLCK};  // std::mutex refused
  }
}

// Contract in locks.h. A failed system unlock keeps the entry, so the range
// still reads as held and a retry can release it.
LockResult unlock_range(int fd, std::uint32_t start, std::uint32_t length) noexcept {
  const std::uint64_t begin = start;
  const std::uint64_t end = begin + length;
  try {
    std::lock_guard<std::mutex> guard(table_mutex);
    drop_inherited(static_cast<pid_t>(process_id()));
    for (auto held = held_locks.begin(); held != held_locks.end(); ++held) {
      if (held->fd != fd || held->start != begin || held->end != end) continue;
      if (held->count > 1) {
        --held->count;
        return {LockOutcome::granted, 0};
      }
      const int error = unlock_uncovered(fd, begin, end, &*held);
      if (error != 0) return {LockOutcome::failed, error};
      held_locks.erase(held);
      return {LockOutcome::granted, 0};
    }
    return {LockOutcome::not_held, 0};
  } catch (...) {
    return {LockOutcome::failed, ENOLCK};
  }
}

void forget_locks(int fd) noexcept {
  try {
    std::lock_guard<std::mutex> guard(table_mutex);
    drop_inherited(static_cast<pid_t>(process_id()));
    std::erase_if(held_locks, [fd](const HeldLock& held) { return held.fd == fd; });
  } catch (...) {
    // std::mutex refused: the entries stay, and a later descriptor of the same
    // number may meet rule 2 against them until it is closed in turn.
  }
}

}  // namespace zq::platform
