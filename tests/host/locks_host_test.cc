// locks_host_test.cc: byte-range locks between sessions of one process and
// between processes, through the library's interface only.
//
// Every request that could wait is bounded by an alarm: a fault makes the test
// process die of SIGALRM instead of hanging the suite.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "bpi/zq.h"

namespace {

class ScopedAlarm {
 public:
  explicit ScopedAlarm(unsigned seconds) { ::alarm(seconds); }
  ~ScopedAlarm() { ::alarm(0); }
};

constexpr int32_t kReadWrite = ZQRFREAD | ZQRFWRITE | ZQRFSHARED;

ZQSESS* start_session() {
  ZQSESS* s = nullptr;
  const int32_t started = zqapiini(0, 0, nullptr, 0, &s);
  return started == 0 || started == ZQEDIR ? s : nullptr;
}

class TwoSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::FILE* file = std::fopen("shared.dat", "wb")) {
      std::fputs("0123456789", file);
      std::fclose(file);
    }
    for (int i = 0; i < 2; ++i) {
      s_[i] = start_session();
      ASSERT_NE(s_[i], nullptr);
      fd_[i] = zqrfopen(s_[i], "shared.dat", kReadWrite, 0);
      ASSERT_GE(fd_[i], 3);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 2; ++i) {
      if (s_[i] == nullptr) continue;
      if (fd_[i] >= 0) {
        EXPECT_EQ(zqrfcls(s_[i], fd_[i]), 0);
      }
      EXPECT_EQ(zqapitrm(s_[i]), 0);
    }
  }

  // A lock-only zqrfio of session i at offset: 0, or the error number.
  int32_t lock(int i, int32_t offset, int32_t op) {
    return zqrfio(s_[i], fd_[i], offset, op, nullptr, 0) == 0 ? 0 : zqegerr(s_[i]);
  }

  ZQSESS* s_[2] = {nullptr, nullptr};
  int32_t fd_[2] = {-1, -1};
};

// Two sessions of one process exclude each other as two processes would; a
// request that would wait for the other session is refused at once, since on
// one thread that wait could never end.
TEST_F(TwoSessions, ExcludeEachOther) {
  ScopedAlarm bound(20);
  struct Step {
    int session;
    int32_t offset;
    int32_t op;
    int32_t expected;
  };
  const Step steps[] = {
      {0, 0, ZQRFLOCKNW, 0},
      {1, 0, ZQRFLOCKNW, ZQELOCKED},
      {1, 0, ZQRFLOCKW, ZQELOCKED},
      {1, 0, ZQRFLOCKNW | ZQRFSHLOCK, ZQELOCKED},
      {1, 0, ZQRFLOCKW | ZQRFSHLOCK, ZQELOCKED},
      {1, 0, ZQRFLOCKW | ZQRFWHOLE, ZQELOCKED},
      {1, 1, ZQRFLOCKNW, 0},  // another byte
      {1, 1, ZQRFUNLOCK, 0},
      {1, 0, ZQRFUNLOCK, ZQEFAIL},  // not its lock
      {0, 0, ZQRFUNLOCK, 0},
      {1, 0, ZQRFLOCKW, 0},
      {0, 0, ZQRFLOCKNW | ZQRFWHOLE, ZQELOCKED},
      {1, 0, ZQRFUNLOCK, 0},
      // Shared locks of both sessions side by side; exclusive over either is
      // refused.
      {0, 5, ZQRFLOCKNW | ZQRFSHLOCK, 0},
      {1, 5, ZQRFLOCKW | ZQRFSHLOCK, 0},
      {0, 0, ZQRFLOCKW | ZQRFSHLOCK | ZQRFWHOLE, 0},
      {1, 0, ZQRFLOCKW | ZQRFWHOLE, ZQELOCKED},
      {0, 0, ZQRFUNLOCK | ZQRFWHOLE, 0},
      {1, 5, ZQRFUNLOCK, 0},
      {1, 0, ZQRFLOCKNW | ZQRFWHOLE, ZQELOCKED},  // session 0's byte 5 remains
      {0, 5, ZQRFUNLOCK, 0},
      {1, 0, ZQRFLOCKNW | ZQRFWHOLE, 0},
      {1, 0, ZQRFUNLOCK | ZQRFWHOLE, 0},
  };
  int n = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(lock(step.session, step.offset, step.op), step.expected) << "step " << n;
    ++n;
  }
}

// Locks are advisory: a transfer that takes no lock is not stopped by them.
// Closing a descriptor releases its locks.
TEST_F(TwoSessions, CloseReleasesLocks) {
  ASSERT_EQ(lock(0, 0, ZQRFLOCKNW), 0);
  char byte = 0;
  EXPECT_EQ(zqrfio(s_[1], fd_[1], 0, ZQRFGET, &byte, 1), 1);
  EXPECT_EQ(byte, '0');
  EXPECT_EQ(zqrfio(s_[1], fd_[1], 0, ZQRFGET | ZQRFLOCKNW, &byte, 1), -1);
  EXPECT_EQ(zqegerr(s_[1]), ZQELOCKED);
  EXPECT_EQ(zqegwho(s_[1]), 119);
  ASSERT_EQ(zqrfcls(s_[0], fd_[0]), 0);
  fd_[0] = -1;
  EXPECT_EQ(zqrfio(s_[1], fd_[1], 0, ZQRFGET | ZQRFLOCKNW | ZQRFUNLOCK, &byte, 1), 1);
}

// Another process. The child opens the file itself with a session of its
// own: a descriptor inherited across fork would share the parent's open file
// description, and with it the parent's locks. The child reports through its
// exit status which of its checks failed.
TEST(TwoProcesses, LockAndWait) {
  ScopedAlarm bound(60);
  if (std::FILE* file = std::fopen("shared.dat", "wb")) {
    std::fputs("0123456789", file);
    std::fclose(file);
  }
  ZQSESS* s = start_session();
  ASSERT_NE(s, nullptr);
  const int32_t fd = zqrfopen(s, "shared.dat", kReadWrite, 0);
  ASSERT_EQ(fd, 3);
  ASSERT_EQ(zqrfio(s, fd, 0, ZQRFLOCKNW, nullptr, 0), 0);
  ASSERT_EQ(zqrfio(s, fd, 5, ZQRFLOCKNW | ZQRFSHLOCK, nullptr, 0), 0);

  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);
    ZQSESS* c = start_session();
    if (c == nullptr) ::_exit(10);
    const int32_t own = zqrfopen(c, "shared.dat", kReadWrite, 0);
    if (own < 0) ::_exit(11);
    auto refused = [&](int32_t offset, int32_t op) {
      return zqrfio(c, own, offset, op, nullptr, 0) == -1 && zqegerr(c) == ZQELOCKED;
    };
    if (!refused(0, ZQRFLOCKNW)) ::_exit(12);
    if (!refused(0, ZQRFLOCKNW | ZQRFSHLOCK)) ::_exit(13);
    if (!refused(0, ZQRFLOCKNW | ZQRFWHOLE)) ::_exit(14);
    if (!refused(5, ZQRFLOCKNW)) ::_exit(15);
    if (zqrfio(c, own, 5, ZQRFLOCKNW | ZQRFSHLOCK | ZQRFUNLOCK, nullptr, 0) != 0) ::_exit(16);
    char signal = 'r';
    if (::write(to_parent[1], &signal, 1) != 1) ::_exit(17);
    if (zqrfio(c, own, 0, ZQRFLOCKW, nullptr, 0) != 0) ::_exit(18);  // waits for the parent
    signal = 'g';
    if (::write(to_parent[1], &signal, 1) != 1) ::_exit(19);
    if (::read(to_child[0], &signal, 1) != 1) ::_exit(20);
    if (zqrfio(c, own, 0, ZQRFUNLOCK, nullptr, 0) != 0) ::_exit(21);
    if (zqrfcls(c, own) != 0 || zqapitrm(c) != 0) ::_exit(22);
    ::_exit(0);
  }

  char signal = 0;
  ASSERT_EQ(::read(to_parent[0], &signal, 1), 1);
  EXPECT_EQ(signal, 'r');
  ::usleep(100 * 1000);  // let the child start its wait; it must be granted either way
  EXPECT_EQ(zqrfio(s, fd, 0, ZQRFUNLOCK, nullptr, 0), 0);
  ASSERT_EQ(::read(to_parent[0], &signal, 1), 1);
  EXPECT_EQ(signal, 'g');
  EXPECT_EQ(zqrfio(s, fd, 0, ZQRFLOCKNW, nullptr, 0), -1);  // now the child's
  EXPECT_EQ(zqegerr(s), ZQELOCKED);
  ASSERT_EQ(::write(to_child[1], "d", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(zqrfio(s, fd, 0, ZQRFLOCKW | ZQRFUNLOCK, nullptr, 0), 0);

  for (int end : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(end);
  EXPECT_EQ(zqrfcls(s, fd), 0);
  EXPECT_EQ(zqapitrm(s), 0);
}

}  // namespace
