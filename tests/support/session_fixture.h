// session_fixture.h: fixtures that start a session for each test and check
// that it stops cleanly, optionally in a fresh directory of the case's own. It uses only the public interface, so host
// tests use it as well as internal ones.
#ifndef ZQ_TESTS_SUPPORT_SESSION_FIXTURE_H
#define ZQ_TESTS_SUPPORT_SESSION_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "bpi/zq.h"

namespace zq::test {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int32_t started = zqapiini(0, 0, nullptr, 0, &s_);
    ASSERT_TRUE(started == 0 || started == ZQEDIR) << started;
  }
  void TearDown() override { EXPECT_EQ(zqapitrm(s_), 0); }

  // The error number and who number that the last failure left.
  void expect_error(int32_t error, int32_t who) {
    EXPECT_EQ(zqegerr(s_), error);
    EXPECT_EQ(zqegwho(s_), who);
  }

  ZQSESS* s_ = nullptr;
};

// Each case works in a fresh directory of its own, so that the cases also
// run side by side in one process (the whole binary run by hand).
class FreshDirectory {
 public:
  FreshDirectory() {
    char name[] = "case-XXXXXX";
    if (::mkdtemp(name) != nullptr && ::chdir(name) == 0) entered_ = true;
  }
  FreshDirectory(const FreshDirectory&) = delete;
  FreshDirectory& operator=(const FreshDirectory&) = delete;
  ~FreshDirectory() {
    if (entered_) (void)::chdir("..");
  }
  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
};

// A session test whose case runs in a fresh directory of its own.
class FreshSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.entered());
    SessionTest::SetUp();
  }

  FreshDirectory directory_;
};

}  // namespace zq::test

#endif  // ZQ_TESTS_SUPPORT_SESSION_FIXTURE_H
