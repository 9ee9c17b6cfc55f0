// os_faults.h: fault injection through the platform layer's call tables.
//
// FailCall<&Table::entry>::nth(table, n, error) makes the nth call of that
// entry from now on (1 = the next one) fail as the system would: -1 (NULL for
// pointer results) with errno set to error; the other calls go through to the
// real function. Calls are counted from the time of the arming; the entry is
// put back when the returned guard goes out of scope.
//
//   auto guard = FailCall<&FileCalls::write>::nth(file_calls, 2, ENOSPC);
//
// LimitedHeap::Guard heap(30500) makes every allocation above 30500 bytes fail
// while it lives, as on a machine short of memory.
#ifndef ZQ_TESTS_SUPPORT_OS_FAULTS_H
#define ZQ_TESTS_SUPPORT_OS_FAULTS_H

#include <cerrno>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "bpi/platform/os_calls.h"

namespace zq::test {

template <auto Entry>
struct FailCall;

template <class Table, class R, class... A, R (*Table::*Entry)(A...)>
struct FailCall<Entry> {
  using Fn = R (*)(A...);
  static inline Fn original = nullptr;
  static inline int countdown = 0;   // calls left before the failing one; 0 = disarmed
  static inline int error = 0;
  static inline int calls = 0;       // calls seen since arming
  static inline bool always = false; // every call from the nth on fails

  static R fake(A... args) {
    ++calls;
    if (countdown > 0 && --countdown == 0) {
      if (always) countdown = 1;  // the next call fails too
      errno = error;
      if constexpr (std::is_pointer_v<R>) {
        return nullptr;
      } else {
        return static_cast<R>(-1);
      }
    }
    return original(args...);
  }

  // Restores the table entry when it goes out of scope.
  class Guard {
   public:
    explicit Guard(Table& table) : table_(&table) {}
    Guard(Guard&& other) noexcept : table_(other.table_) { other.table_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (table_ != nullptr) (table_->*Entry) = original;
      countdown = 0;
    }

   private:
    Table* table_;
  };

  [[nodiscard]] static Guard nth(Table& table, int n, int failure) {
    if ((table.*Entry) != &fake) original = table.*Entry;
    countdown = n;
    error = failure;
    calls = 0;
    always = false;
    table.*Entry = &fake;
    return Guard(table);
  }

  // From the nth call on, every call fails.
  [[nodiscard]] static Guard from(Table& table, int n, int failure) {
    Guard guard = nth(table, n, failure);
    always = true;
    return guard;
  }
};

// A heap that refuses blocks above a limit and notes the large sizes asked
// for (a pool's frame buffers are the only large blocks the runtime asks for).
struct LimitedHeap {
  static inline std::size_t limit = 0;
  static inline std::vector<std::size_t> large_requests;

  static void note(std::size_t byte_count) {
    if (byte_count >= 1000) large_requests.push_back(byte_count);
  }
  static void* malloc(std::size_t byte_count) {
    note(byte_count);
    return byte_count > limit ? nullptr : std::malloc(byte_count);
  }
  static void* calloc(std::size_t count, std::size_t byte_count) {
    note(count * byte_count);
    return count * byte_count > limit ? nullptr : std::calloc(count, byte_count);
  }

  // Installs the limit until the guard goes out of scope.
  class Guard {
   public:
    explicit Guard(std::size_t new_limit) : saved_(zq::platform::memory_calls) {
      limit = new_limit;
      large_requests.clear();
      zq::platform::memory_calls.malloc = &LimitedHeap::malloc;
      zq::platform::memory_calls.calloc = &LimitedHeap::calloc;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { zq::platform::memory_calls = saved_; }

   private:
    zq::platform::MemoryCalls saved_;
  };
};

}  // namespace zq::test

#endif  // ZQ_TESTS_SUPPORT_OS_FAULTS_H
