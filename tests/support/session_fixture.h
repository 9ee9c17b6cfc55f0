// session_fixture.h: fixtures that start a session for each test and check
// that it stops cleanly, optionally in a fresh directory of the case's own. It uses only the public interface, so host
// tests use it as well as internal ones.
//
// A fixture's session searches the directory the case starts in (ZELSEARCH,
// set before the session starts), never the installed data directory or the
// user's own; DefaultSearchList lets a case use the default list.
#ifndef ZQ_TESTS_SUPPORT_SESSION_FIXTURE_H
#define ZQ_TESTS_SUPPORT_SESSION_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "bpi/zq.h"

namespace zq::test {

// Sets or, with no value, removes a variable of the process environment, and
// puts its old value back when it goes out of scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name); old != nullptr) saved_ = old;
    if (value) {
      (void)::setenv(name, value->c_str(), 1);
    } else {
      (void)::unsetenv(name);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (saved_) {
      (void)::setenv(name_, saved_->c_str(), 1);
    } else {
      (void)::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

inline std::string current_directory() {
  char here[4096];
  return ::getcwd(here, sizeof here) != nullptr ? here : "";
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    search_.emplace("ZELSEARCH", current_directory());
    const int32_t started = zqapiini(0, 0, nullptr, 0, &s_);
    ASSERT_TRUE(started == 0 || started == ZQEDIR) << started;
  }
  void TearDown() override {
    EXPECT_EQ(zqapitrm(s_), 0);
    search_.reset();
  }

  // The error number and who number that the last failure left.
  void expect_error(int32_t error, int32_t who) {
    EXPECT_EQ(zqegerr(s_), error);
    EXPECT_EQ(zqegwho(s_), who);
  }

  ZQSESS* s_ = nullptr;

 private:
  std::optional<ScopedVariable> search_;
};

// Gives a session the default search list while it lives (the working
// directory, ZELPATH and the installed data directory), without the process's
// ZELSEARCH and without HOME/ZELQUOR, which belongs to the user. Made before
// the session's own ZELPATH is set.
class DefaultSearchList {
 public:
  explicit DefaultSearchList(ZQSESS* s) : search_("ZELSEARCH", std::nullopt), home_("HOME", std::nullopt) {
    EXPECT_EQ(zqupenv(s, "ZELSEARCH="), 0);
    EXPECT_EQ(zqupenv(s, "HOME="), 0);
  }

 private:
  ScopedVariable search_;
  ScopedVariable home_;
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
