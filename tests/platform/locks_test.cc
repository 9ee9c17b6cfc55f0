// locks_test.cc: the byte-range lock rules of platform/locks.cc, on plain
// descriptors. A second descriptor on the same file stands for "someone else":
// its no-wait requests show what the system itself holds for the first.
#include "bpi/platform/locks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "bpi/platform/files.h"
#include "bpi/platform/os_calls.h"
#include "tests/support/os_faults.h"

namespace {

using namespace zq::platform;
using zq::test::FailCall;

constexpr std::uint32_t kWhole = 0x7FFFFFFF;

// Kills the test process if a waiting request hangs, so a fault cannot stop
// the suite.
class ScopedAlarm {
 public:
  explicit ScopedAlarm(unsigned seconds) { ::alarm(seconds); }
  ~ScopedAlarm() { ::alarm(0); }
};

class Locks : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = open_file("locked", Access::read_write, Creation::open_or_create);
    b_ = open_file("locked", Access::read_write, Creation::must_exist);
    ASSERT_GE(a_, 0);
    ASSERT_GE(b_, 0);
  }
  void TearDown() override {
    EXPECT_EQ(close_file(a_), 0);
    EXPECT_EQ(close_file(b_), 0);
  }

  // Whether descriptor b could lock the range exclusively now (and leaves it
  // unlocked again).
  bool free_for_b(std::uint32_t start, std::uint32_t length) {
    const LockResult got = lock_range(b_, start, length, false, false);
    if (got.outcome != LockOutcome::granted) return false;
    EXPECT_EQ(unlock_range(b_, start, length).outcome, LockOutcome::granted);
    return true;
  }

  int a_ = -1;
  int b_ = -1;
};

// Requests through one descriptor, in order, against what it already holds.
TEST_F(Locks, RulesThroughOneDescriptor) {
  struct Step {
    bool unlock;
    std::uint32_t start, length;
    bool shared;
    LockOutcome expected;
  };
  const Step steps[] = {
      {false, 10, 1, false, LockOutcome::granted},
      {false, 10, 1, false, LockOutcome::busy},     // exclusive over its own exclusive
      {false, 10, 1, true, LockOutcome::busy},      // shared over its own exclusive
      {false, 0, kWhole, true, LockOutcome::busy},  // whole file over the byte
      {true, 10, 1, false, LockOutcome::granted},
      {true, 10, 1, false, LockOutcome::not_held},  // released already
      {false, 20, 1, true, LockOutcome::granted},
      {false, 20, 1, true, LockOutcome::granted},   // identical shared: counted
      {false, 20, 1, false, LockOutcome::busy},     // exclusive over shared
      {false, 0, kWhole, true, LockOutcome::granted},
      {true, 0, 10, false, LockOutcome::not_held},  // not the range as locked
      {true, 20, 1, false, LockOutcome::granted},
      {true, 20, 1, false, LockOutcome::granted},
      {true, 20, 1, false, LockOutcome::not_held},
      {true, 0, kWhole, false, LockOutcome::granted},
  };
  int n = 0;
  for (const Step& step : steps) {
    const LockResult got = step.unlock ? unlock_range(a_, step.start, step.length)
                                       : lock_range(a_, step.start, step.length, step.shared, false);
    EXPECT_EQ(got.outcome, step.expected) << "step " << n;
    ++n;
  }
  EXPECT_TRUE(free_for_b(0, kWhole));
}

// The system keeps a lock until the last of its counted holders lets go.
TEST_F(Locks, CountedSharedLockHeldUntilLastUnlock) {
  ASSERT_EQ(lock_range(a_, 5, 1, true, false).outcome, LockOutcome::granted);
  ASSERT_EQ(lock_range(a_, 5, 1, true, false).outcome, LockOutcome::granted);
  ASSERT_EQ(unlock_range(a_, 5, 1).outcome, LockOutcome::granted);
  EXPECT_FALSE(free_for_b(5, 1));
  EXPECT_EQ(lock_range(b_, 5, 1, true, false).outcome, LockOutcome::granted);  // shared with shared
  EXPECT_EQ(unlock_range(b_, 5, 1).outcome, LockOutcome::granted);
  ASSERT_EQ(unlock_range(a_, 5, 1).outcome, LockOutcome::granted);
  EXPECT_TRUE(free_for_b(5, 1));
}

// Releasing one of overlapping shared ranges leaves the system lock on what
// the others cover, and only that.
TEST_F(Locks, UnlockKeepsOverlappingRanges) {
  ASSERT_EQ(lock_range(a_, 10, 1, true, false).outcome, LockOutcome::granted);
  ASSERT_EQ(lock_range(a_, 40, 20, true, false).outcome, LockOutcome::granted);
  ASSERT_EQ(lock_range(a_, 0, kWhole, true, false).outcome, LockOutcome::granted);
  ASSERT_EQ(unlock_range(a_, 0, kWhole).outcome, LockOutcome::granted);
  EXPECT_FALSE(free_for_b(10, 1));
  EXPECT_FALSE(free_for_b(45, 1));
  EXPECT_FALSE(free_for_b(59, 1));
  EXPECT_TRUE(free_for_b(0, 10));
  EXPECT_TRUE(free_for_b(11, 29));
  EXPECT_TRUE(free_for_b(60, 1000));
  EXPECT_EQ(unlock_range(a_, 10, 1).outcome, LockOutcome::granted);
  EXPECT_EQ(unlock_range(a_, 40, 20).outcome, LockOutcome::granted);
  EXPECT_TRUE(free_for_b(0, kWhole));
}

// Another descriptor of this process: busy, also for a waiting request, which
// would otherwise never end on one thread.
TEST_F(Locks, OtherDescriptorOfProcessIsBusyEvenWhenWaiting) {
  ScopedAlarm bound(20);
  ASSERT_EQ(lock_range(a_, 0, 1, false, false).outcome, LockOutcome::granted);
  for (bool wait : {false, true}) {
    for (bool shared : {false, true}) {
      EXPECT_EQ(lock_range(b_, 0, 1, shared, wait).outcome, LockOutcome::busy) << wait << shared;
    }
  }
  EXPECT_EQ(unlock_range(b_, 0, 1).outcome, LockOutcome::not_held);
  ASSERT_EQ(unlock_range(a_, 0, 1).outcome, LockOutcome::granted);
  EXPECT_EQ(lock_range(b_, 0, 1, false, true).outcome, LockOutcome::granted);
  EXPECT_EQ(unlock_range(b_, 0, 1).outcome, LockOutcome::granted);
}

// Closing a descriptor forgets its locks; a descriptor that later gets the
// same number starts with none.
TEST_F(Locks, CloseForgetsLocks) {
  ASSERT_EQ(lock_range(a_, 3, 1, false, false).outcome, LockOutcome::granted);
  const int number = a_;
  ASSERT_EQ(close_file(a_), 0);
  EXPECT_TRUE(free_for_b(3, 1));
  a_ = open_file("locked", Access::read_write, Creation::must_exist);
  ASSERT_EQ(a_, number);
  EXPECT_EQ(unlock_range(a_, 3, 1).outcome, LockOutcome::not_held);
  EXPECT_EQ(lock_range(a_, 3, 1, false, false).outcome, LockOutcome::granted);
}

// A child inherits the table; it must not take the parent's entries for
// locks of another descriptor of its own, or its waiting request would be
// refused as busy instead of waiting for the parent.
TEST_F(Locks, ChildWaitsForParent) {
  ScopedAlarm bound(30);
  ASSERT_EQ(lock_range(a_, 0, 1, false, false).outcome, LockOutcome::granted);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    const int own = open_file("locked", Access::read_write, Creation::must_exist);
    if (own < 0) ::_exit(10);
    if (lock_range(own, 0, 1, false, false).outcome != LockOutcome::busy) ::_exit(11);
    (void)!::write(ready[1], "r", 1);
    if (lock_range(own, 0, 1, false, true).outcome != LockOutcome::granted) ::_exit(12);
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::usleep(100 * 1000);  // most likely the child is waiting by now; either way it must be granted
  ASSERT_EQ(unlock_range(a_, 0, 1).outcome, LockOutcome::granted);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// What the system says: EAGAIN and EACCES are busy, anything else failed; a
// refused request is not recorded, and a waiting request is retried on EINTR.
TEST_F(Locks, SystemFailures) {
  struct Case {
    int error;
    LockOutcome expected;
  };
  for (const Case& c : {Case{EAGAIN, LockOutcome::busy}, Case{EACCES, LockOutcome::busy},
                        Case{ENOLCK, LockOutcome::failed}, Case{EBADF, LockOutcome::failed}}) {
    auto fault = FailCall<&LockCalls::fcntl_lock>::nth(lock_calls, 1, c.error);
    const LockResult got = lock_range(a_, 7, 1, false, false);
    EXPECT_EQ(got.outcome, c.expected) << c.error;
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(unlock_range(a_, 7, 1).outcome, LockOutcome::not_held);
  }
  {
    auto fault = FailCall<&LockCalls::fcntl_lock>::nth(lock_calls, 1, EINTR);
    EXPECT_EQ(lock_range(a_, 7, 1, false, true).outcome, LockOutcome::granted);
  }
  // A failed system unlock keeps the lock held, so it can be released later.
  {
    auto fault = FailCall<&LockCalls::fcntl_lock>::nth(lock_calls, 1, ENOLCK);
    EXPECT_EQ(unlock_range(a_, 7, 1).outcome, LockOutcome::failed);
  }
  EXPECT_FALSE(free_for_b(7, 1));
  EXPECT_EQ(unlock_range(a_, 7, 1).outcome, LockOutcome::granted);
  EXPECT_EQ(lock_range(-1, 0, 1, false, false).outcome, LockOutcome::failed);
}

// When the table cannot grow, the request fails with ENOMEM and nothing is
// left locked at the system. Enough distinct locks are taken to make the
// table's vector grow at least once while allocations fail.
TEST_F(Locks, TableWithoutMemory) {
  constexpr std::uint32_t kCount = 300;
  std::uint32_t refused_at = kCount;
  {
    auto fault = FailCall<&MemoryCalls::malloc>::from(memory_calls, 1, ENOMEM);
    for (std::uint32_t i = 0; i < kCount && refused_at == kCount; ++i) {
      const LockResult got = lock_range(a_, i, 1, false, false);
      if (got.outcome != LockOutcome::granted) {
        EXPECT_EQ(got.outcome, LockOutcome::failed);
        EXPECT_EQ(got.error, ENOMEM);
        refused_at = i;
      }
    }
  }
  ASSERT_LT(refused_at, kCount);
  EXPECT_TRUE(free_for_b(refused_at, 1));
  for (std::uint32_t i = 0; i < refused_at; ++i) EXPECT_EQ(unlock_range(a_, i, 1).outcome, LockOutcome::granted);
}

}  // namespace
