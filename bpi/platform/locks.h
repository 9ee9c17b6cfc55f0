// locks.h: byte-range locks of the platform layer.
//
// The engine's collections are shared between processes, and between sessions
// of one process, by byte-range locks that behave as the engine's callers
// expect of them:
//   1. Locks belong to a descriptor (an open file description), so two
//      descriptors of one process exclude each other like two processes.
//   2. Through one descriptor, an exclusive request overlapping any lock held
//      through it, or a shared request overlapping an exclusive one, is busy at
//      once. A shared request over an identical shared lock is granted and
//      counted; each unlock releases one.
//   3. An unlock must name a range exactly as it was locked; releasing a range
//      leaves the other locks of the descriptor in force (a whole-file unlock
//      releases only the whole-file lock).
//   4. A waiting request never waits for another descriptor of this process,
//      which would wait for ever on a single thread: it is busy instead.
// The locks are advisory: reads and writes that take no lock are not stopped.
#ifndef ZQ_PLATFORM_LOCKS_H
#define ZQ_PLATFORM_LOCKS_H

#include <cstdint>

namespace zq::platform {

enum class LockOutcome {
  granted,
  busy,      // held through another descriptor, or refused by rule 2
  not_held,  // unlock of a range not locked exactly so through this descriptor
  failed,    // the system refused for another reason (see error)
};

struct LockResult {
  LockOutcome outcome;
  int error;  // errno behind busy or failed, else 0
};

// Locks length bytes from start through fd, shared or exclusive; with wait,
// blocks while another process holds a conflicting lock.
[[nodiscard]] LockResult lock_range(int fd, std::uint32_t start, std::uint32_t length,
                                    bool shared, bool wait) noexcept;

// Releases one lock of exactly that range held through fd.
[[nodiscard]] LockResult unlock_range(int fd, std::uint32_t start, std::uint32_t length) noexcept;

// Forgets every lock recorded for fd; close_file calls it before closing.
void forget_locks(int fd) noexcept;

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_LOCKS_H
