// Session start and stop, the error block, the flag byte and the mode setter,
// through the public interface only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bpi/zq.h"
#include "tests/support/session_fixture.h"

extern "C" int zq_session_from_c(void);

namespace {

class SessionHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const int32_t started = zqapiini(0, 0, nullptr, 0, &s_);
    ASSERT_TRUE(started == 0 || started == ZQEDIR) << started;
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    if (s_ != nullptr) {
      EXPECT_EQ(zqapitrm(s_), 0);
    }
  }
  void expect_error(int32_t number, int32_t sub, int32_t who) {
    EXPECT_EQ(zqegerr(s_), number);
    EXPECT_EQ(zqegsub(s_), sub);
    EXPECT_EQ(zqegwho(s_), who);
  }
  ZQSESS* s_ = nullptr;
};

TEST(SessionStart, RefusesMissingPlaceAndStopRefusesNullSession) {
  EXPECT_EQ(zqapiini(0, 0, nullptr, 0, nullptr), ZQEARG);
  EXPECT_EQ(zqapitrm(nullptr), ZQEARG);
  EXPECT_EQ(zqapimod(nullptr, ZQAPFLAGS, nullptr), -200);
  EXPECT_EQ(zqutstpidx(nullptr), -200);
}

TEST(SessionStart, ManySessionsLiveSideBySide) {
  ZQSESS* sessions[4] = {};
  for (ZQSESS*& s : sessions) ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s), 0);
  for (ZQSESS* s : sessions) EXPECT_EQ(zqapitrm(s), 0);
}

TEST(SessionStart, WorksFromC) { EXPECT_EQ(zq_session_from_c(), 0); }

TEST_F(SessionHost, ErrorBlockAccessors) {
  EXPECT_STREQ(zqegmsg(s_), "");  // never NULL, even before any message
  zqesall(s_, 65, 16, 7);
  zqeserr(s_, 10, 5);  // the sub-code stays
  expect_error(10, 16, 5);
  EXPECT_EQ(zqeswho(s_, 44), 44);
  expect_error(10, 16, 44);

  ZQERR saved{};
  EXPECT_EQ(zqegsav(s_, &saved), 44);
  EXPECT_EQ(zqecall(s_), s_);
  expect_error(0, 0, 0);
  EXPECT_EQ(zqessav(s_, &saved), 44);
  expect_error(10, 16, 44);

  EXPECT_EQ(zqesmsg(s_, "disk on fire"), 0);
  EXPECT_STREQ(zqegmsg(s_), "disk on fire");
  EXPECT_EQ(zqeserno(ENOENT), ENOENT);
  EXPECT_EQ(zqegerno(), ENOENT);
}

TEST_F(SessionHost, MessageTooLongForItsCapacityIsRefused) {
  const std::string longest(65279, 'x');
  EXPECT_EQ(zqesmsg(s_, longest.c_str()), 0);
  EXPECT_EQ(std::strlen(zqegmsg(s_)), longest.size());

  zqesall(s_, 0, 0, 77);
  const std::string too_long(65280, 'y');
  EXPECT_EQ(zqesmsg(s_, too_long.c_str()), -1);
  EXPECT_EQ(zqegerr(s_), ZQETOOBIG);
  EXPECT_EQ(zqegwho(s_), 77);  // the caller's who number
  EXPECT_STREQ(zqegmsg(s_), longest.c_str());
}

TEST_F(SessionHost, FlagByte) {
  struct Flag {
    int32_t (*get)(ZQSESS*);
    int32_t (*set)(ZQSESS*);
    int32_t (*clear)(ZQSESS*);  // NULL where the clearer is internal
    int32_t bit;
  };
  const Flag flags[] = {
      {zqdbflgg, zqdbflgs, zqdbflgc, 0x01}, {zqvbflgg, zqvbflgs, zqvbflgc, 0x02},
      {zqvvflgg, zqvvflgs, nullptr, 0x04},  {nullptr, zqmtflgs, nullptr, 0x08},
      {zqstflgg, zqstflgs, nullptr, 0x10},
  };
  int32_t byte = 0;
  for (const Flag& flag : flags) {
    if (flag.get != nullptr) {
      EXPECT_EQ(flag.get(s_), 0) << flag.bit;
    }
    byte |= flag.bit;
    EXPECT_EQ(flag.set(s_), byte) << flag.bit;
    if (flag.get != nullptr) {
      EXPECT_EQ(flag.get(s_), 1) << flag.bit;
    }
  }
  EXPECT_EQ(zqvbflgc(s_), byte & ~0x02);
  EXPECT_EQ(zqdbflgc(s_), byte & ~0x03);
  EXPECT_EQ(zqdbflgs(s_), byte & ~0x02);
}

TEST_F(SessionHost, ModeSetter) {
  const int32_t option = 1234;
  EXPECT_EQ(zqapimod(s_, ZQAPFLAGS, &option), 0);
  const int32_t budget = 1000;
  EXPECT_EQ(zqapimod(s_, ZQAPMEM, &budget), 0);
  const uint16_t session_option = 60;
  EXPECT_EQ(zqapimod(s_, ZQAPOPT, &session_option), 0);

  EXPECT_EQ(zqapimod(s_, 4, &option), -1);
  expect_error(ZQEARG, 0, 1679);
}

TEST_F(SessionHost, TraceFileOpensTruncatedAndPrivate) {
  {
    const int fd = ::open("trace.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    ASSERT_EQ(::write(fd, "old", 3), 3);
    ::close(fd);
  }
  ASSERT_EQ(zqapimod(s_, ZQAPTRACE, "trace.txt"), 0);
  struct stat status;
  ASSERT_EQ(::stat("trace.txt", &status), 0);
  EXPECT_EQ(status.st_size, 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);  // an existing file keeps its mode

  ASSERT_EQ(zqapimod(s_, ZQAPTRACE, "fresh.txt"), 0);
  ASSERT_EQ(::stat("fresh.txt", &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A file that cannot be opened leaves the error block as it was.
  zqesall(s_, 3, 4, 5);
  EXPECT_EQ(zqapimod(s_, ZQAPTRACE, "no/such/directory/trace.txt"), -1);
  expect_error(3, 4, 5);
  EXPECT_EQ(zqapimod(s_, ZQAPTRACE, nullptr), 0);
  EXPECT_EQ(zqapimod(s_, ZQAPTRACE, nullptr), 0);  // closing twice is harmless
}

TEST_F(SessionHost, StopRequest) {
  EXPECT_EQ(zqubc(s_), 0);
  EXPECT_EQ(zqutstpidx(s_), 0);
  EXPECT_EQ(zqubc(s_), 1);
}

TEST_F(SessionHost, NothingActiveToRelease) {
  EXPECT_EQ(zqsiterm(s_), -1);
  expect_error(ZQENOACT, 0, 1140);
  EXPECT_EQ(zqsmclse(s_), -1);
  expect_error(ZQENOACT, 0, 1172);
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
  expect_error(0, 0, 0);
  EXPECT_EQ(zqfcadsp(s_, "area"), -1);
  expect_error(ZQENOCTX, 0, 1751);
  for (auto call : {zqsiterm, zqsmclse, zqnctini, zqnctrm}) EXPECT_EQ(call(nullptr), -200);
}

// A collection handle left open makes the stop fail with 84; the session is
// then ended, and a second stop frees it.
TEST(SessionStop, OpenHandleKeepsSessionUntilSecondStop) {
  ZQSESS* s = nullptr;
  ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s), 0);
  void* object = nullptr;
  ASSERT_EQ(zqppallp(s, 1, 64, 0, 0, &object), 0);
  zqesall(s, 22, 1, 99);
  EXPECT_EQ(zqapitrm(s), ZQESTATE);
  EXPECT_EQ(zqegerr(s), 22);  // the triple of the moment the open object was found
  EXPECT_EQ(zqegsub(s), 1);
  EXPECT_EQ(zqegwho(s), 99);
  EXPECT_EQ(zqpigph(s), nullptr);  // the pools are gone all the same
  EXPECT_EQ(zqapitrm(s), 0);
}

TEST(SessionStop, OpenDescriptorKeepsSessionUntilSecondStop) {
  ZQSESS* s = nullptr;
  ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s), 0);
  const int32_t fd = zqrfopen(s, "kept.dat", ZQRFREAD | ZQRFWRITE | ZQRFOPENCR, 0);
  ASSERT_EQ(fd, 3);
  EXPECT_EQ(zqapitrm(s), ZQESTATE);
  EXPECT_EQ(zqegerr(s), ZQEFDOPN);
  EXPECT_EQ(zqegwho(s), 121);
  EXPECT_EQ(zqapitrm(s), 0);  // closes descriptor 3 and frees the rest
}

}  // namespace

namespace {

// The installed data as a host meets it: the message container and the
// plug-in table found along ZELPATH, texts translated through the table's
// "default" set.
TEST_F(SessionHost, MessagesFromTheShippedData) {
  const zq::test::DefaultSearchList default_list(s_);
  const std::string assignment = std::string("ZELPATH=") + ZQ_TEST_DATA_DIR;
  ASSERT_EQ(zqupenv(s_, assignment.c_str()), 0);
  EXPECT_STREQ(zqutgn(s_, 1000 + ZQENOMEM), "Out of memory");
  EXPECT_STREQ(zqutgm(s_, 1000 + ZQENOENT), "File, directory or object not found");
  EXPECT_EQ(zqegerr(s_), 0);
}

}  // namespace
