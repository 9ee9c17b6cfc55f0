// build_fixture.h: a fake index build for the tests of the dictionary and
// postings writer and of the merge's word stream: the session, the build's
// name "bld" and its log file, after a message container of the texts the
// case prints.
#ifndef ZQ_TESTS_INDEX_BUILD_FIXTURE_H
#define ZQ_TESTS_INDEX_BUILD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bpi/build/build_state.h"
#include "bpi/runtime/source_filter.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/message_files.h"
#include "tests/support/session_fixture.h"

namespace zq::test {

class BuildTest : public FreshSessionTest {
 protected:
  // Sets the build up after the session; messages is the container's text.
  void start_build(const char* messages) {
    ASSERT_TRUE(make_container(messages));
    build_.session = s_;
    std::strcpy(build_.name, "bld");
    open_log();
  }

  void open_log() {
    log_ = zqfsopn(s_, "log.txt", "w");
    ASSERT_NE(log_, nullptr);
    build_.log = log_;
  }

  void close_log() {
    if (log_ == nullptr) return;
    EXPECT_EQ(zqfclose(log_), 0);
    log_ = nullptr;
  }

  // The log so far.
  std::string log() {
    EXPECT_EQ(zq::source_write_back(log_), 0);
    return read_file("log.txt");
  }

  ZQBUILD build_{};
  ZQSTREAM* log_ = nullptr;
};

}  // namespace zq::test

#endif  // ZQ_TESTS_INDEX_BUILD_FIXTURE_H
