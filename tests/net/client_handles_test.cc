// Tests of the session's client-handle registry: cookies that name records
// of one kind, never reused, and a registry that cannot grow.
#include "bpi/net/client_handles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <vector>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::ClientHandleKind;
using zq::find_client_handle;
using zq::register_client_handle;
using zq::release_client_handle;
using zq::test::SessionTest;

using ClientHandles = SessionTest;

// A cookie finds its record only under its own kind and only while it is
// registered; released cookies are not given again, and many records grow
// the registry.
TEST_F(ClientHandles, CookiesNameOpenRecordsOfTheirKind) {
  int build = 0;
  int search = 0;
  const uint32_t b = register_client_handle(s_, ClientHandleKind::kBuild, &build);
  const uint32_t h = register_client_handle(s_, ClientHandleKind::kSearch, &search);
  ASSERT_NE(b, 0u);
  ASSERT_NE(h, 0u);
  EXPECT_NE(b, h);
  EXPECT_EQ(find_client_handle(s_, b, ClientHandleKind::kBuild), &build);
  EXPECT_EQ(find_client_handle(s_, h, ClientHandleKind::kSearch), &search);
  EXPECT_EQ(find_client_handle(s_, b, ClientHandleKind::kSearch), nullptr);
  EXPECT_EQ(find_client_handle(s_, h, ClientHandleKind::kQuery), nullptr);
  EXPECT_EQ(find_client_handle(s_, 0, ClientHandleKind::kBuild), nullptr);
  EXPECT_EQ(find_client_handle(s_, h + b + 1000, ClientHandleKind::kBuild), nullptr);

  release_client_handle(s_, b);
  release_client_handle(s_, 777777);  // unknown: ignored
  EXPECT_EQ(find_client_handle(s_, b, ClientHandleKind::kBuild), nullptr);
  std::set<uint32_t> seen = {b, h};
  std::vector<int> records(40);
  for (int& record : records) {
    const uint32_t cookie = register_client_handle(s_, ClientHandleKind::kQuery, &record);
    ASSERT_NE(cookie, 0u);
    EXPECT_TRUE(seen.insert(cookie).second) << cookie;
    EXPECT_EQ(find_client_handle(s_, cookie, ClientHandleKind::kQuery), &record);
  }
  EXPECT_EQ(find_client_handle(s_, h, ClientHandleKind::kSearch), &search);
}

// The counter wraps past 0 and past cookies still open.
TEST_F(ClientHandles, WrappedCounterSkipsZeroAndOpenCookies) {
  int first = 0;
  int second = 0;
  s_->last_client_cookie = 0xFFFFFFFE;
  const uint32_t top = register_client_handle(s_, ClientHandleKind::kBuild, &first);
  EXPECT_EQ(top, 0xFFFFFFFFu);
  s_->last_client_cookie = 0xFFFFFFFE;  // as if the count had come round again
  EXPECT_EQ(register_client_handle(s_, ClientHandleKind::kBuild, &second), 1u);
  EXPECT_EQ(find_client_handle(s_, top, ClientHandleKind::kBuild), &first);
}

TEST_F(ClientHandles, RegistryThatCannotGrowIsOutOfMemory) {
  int record = 0;
  using zq::platform::MemoryCalls;
  auto failing = zq::test::FailCall<&MemoryCalls::realloc>::nth(zq::platform::memory_calls, 1, ENOMEM);
  EXPECT_EQ(register_client_handle(s_, ClientHandleKind::kSearch, &record), 0u);
  expect_error(ZQENOMEM, zq::WHO_CLIENT_HANDLE_REGISTER);
}

}  // namespace
