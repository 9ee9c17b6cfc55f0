// Tests of the filter context areas: creation, lookup and disposal, one area
// or all, and their disposal at the session's end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "tests/support/session_fixture.h"

namespace {

// The areas disposed of, by the first byte of their bytes, in order.
std::vector<char> disposed;

int32_t note_dispose(ZQSESS*, void* bytes) noexcept {
  disposed.push_back(*static_cast<char*>(bytes));
  return 0;
}

// Fails without setting an error.
int32_t silent_failure(ZQSESS*, void* bytes) noexcept {
  disposed.push_back(*static_cast<char*>(bytes));
  return -1;
}

// Fails with an error of its own.
constexpr int32_t kOwnError = 71;
constexpr int32_t kOwnWho = 4343;
int32_t failure_with_error(ZQSESS* s, void* bytes) noexcept {
  disposed.push_back(*static_cast<char*>(bytes));
  return zq::fail(s, kOwnError, kOwnWho);
}

class FilterContextTest : public zq::test::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    disposed.clear();
  }

  // Creates an area whose first byte is tag.
  void* create(const char* name, char tag, ZQFCADISP dispose = note_dispose, int32_t size = 16) {
    void* bytes = zqfcanew(s_, name, size, dispose);
    if (bytes != nullptr) *static_cast<char*>(bytes) = tag;
    return bytes;
  }
};

TEST_F(FilterContextTest, AreasAreFoundByNameAndDisposedOneByOne) {
  void* a = create("ZQSFILT", 'a');
  void* b = create("b", 'b', note_dispose, 1);
  void* c = create("12345678", 'c');
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(void*), 0u);
  std::memset(a, 'a', 16);  // all 16 bytes are the caller's (ASan checks)

  EXPECT_EQ(zqfcaget(s_, "ZQSFILT"), a);
  EXPECT_EQ(zqfcaget(s_, "b"), b);
  EXPECT_EQ(zqfcaget(s_, "12345678"), c);
  EXPECT_EQ(zqfcaget(s_, "zqsfilt"), nullptr);  // names are case-sensitive
  expect_error(ZQENOCTX, zq::WHO_ZQFCAGET);

  EXPECT_EQ(zqfcadsp(s_, "b"), 0);
  EXPECT_EQ(disposed, std::vector<char>{'b'});
  EXPECT_EQ(zqfcaget(s_, "b"), nullptr);
  EXPECT_EQ(zqfcaget(s_, "12345678"), c);  // the list still holds the rest

  // The name is free again.
  EXPECT_NE(create("b", 'B'), nullptr);
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
  EXPECT_EQ(disposed, (std::vector<char>{'b', 'a', 'c', 'B'}));  // creation order
  EXPECT_EQ(zqfcaget(s_, "ZQSFILT"), nullptr);
}

TEST_F(FilterContextTest, CreationIsRefusedForBadArgumentsAndTakenNames) {
  struct Case {
    const char* name;
    int32_t size;
    ZQFCADISP dispose;
  } const cases[] = {
      {"123456789", 16, note_dispose},
      {nullptr, 16, note_dispose},
      {"", 16, note_dispose},
      {"ok", 0, note_dispose},
      {"ok", -4, note_dispose},
      {"ok", 16, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zqfcanew(s_, c.name, c.size, c.dispose), nullptr) << (c.name != nullptr ? c.name : "(null)");
    expect_error(ZQEARG, zq::WHO_ZQFCANEW);
  }
  ASSERT_NE(create("twice", 't'), nullptr);
  EXPECT_EQ(zqfcanew(s_, "twice", 8, note_dispose), nullptr);
  expect_error(ZQEFULL, zq::WHO_ZQFCANEW);
  EXPECT_EQ(zqfcaget(s_, nullptr), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQFCAGET);
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
  EXPECT_EQ(disposed, std::vector<char>{'t'});
}

TEST_F(FilterContextTest, DisposingAnUnknownAreaFails) {
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);  // an empty list
  EXPECT_EQ(zqegerr(s_), 0);
  EXPECT_EQ(zqfcadsp(s_, "none"), -1);
  expect_error(ZQENOCTX, zq::WHO_ZQFCADSP);
  ASSERT_NE(create("some", 's'), nullptr);
  EXPECT_EQ(zqfcadsp(s_, "none"), -1);
  expect_error(ZQENOCTX, zq::WHO_ZQFCADSP);
  EXPECT_TRUE(disposed.empty());
  EXPECT_EQ(zqfcadsp(s_, "some"), 0);
}

TEST_F(FilterContextTest, AFailingDisposeRoutineDoesNotStopTheOthers) {
  // Without an error of its own the failure leaves ZQEDISPOSE; the result is
  // unchanged and the other areas are still disposed of.
  ASSERT_NE(create("first", '1', silent_failure), nullptr);
  ASSERT_NE(create("second", '2'), nullptr);
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
  expect_error(ZQEDISPOSE, zq::WHO_ZQFCADSP);
  EXPECT_EQ(disposed, (std::vector<char>{'1', '2'}));
  EXPECT_EQ(zqfcaget(s_, "first"), nullptr);

  // A routine's own error is kept; so is one area's ZQEDISPOSE.
  disposed.clear();
  ASSERT_NE(create("own", 'o', failure_with_error), nullptr);
  EXPECT_EQ(zqfcadsp(s_, "own"), 0);
  expect_error(kOwnError, kOwnWho);
  ASSERT_NE(create("silent", 's', silent_failure), nullptr);
  EXPECT_EQ(zqfcadsp(s_, "silent"), 0);
  expect_error(ZQEDISPOSE, zq::WHO_ZQFCADSP);
  EXPECT_EQ(disposed, (std::vector<char>{'o', 's'}));
}

TEST(FilterContextSessionEnd, TheSessionsEndDisposesOfRemainingAreas) {
  disposed.clear();
  ZQSESS* s = nullptr;
  const int32_t started = zqapiini(0, 0, nullptr, 0, &s);
  ASSERT_TRUE(started == 0 || started == ZQEDIR) << started;
  void* x = zqfcanew(s, "x", 4, note_dispose);
  void* y = zqfcanew(s, "y", 4, note_dispose);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  *static_cast<char*>(x) = 'x';
  *static_cast<char*>(y) = 'y';
  EXPECT_EQ(zqapitrm(s), 0);
  EXPECT_EQ(disposed, (std::vector<char>{'x', 'y'}));  // and freed: ASan finds no leak
}

}  // namespace
