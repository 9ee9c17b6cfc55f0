// The session's connection table: made at start, every channel closed at the
// end through its driver's close slot.
#include "bpi/net/connections.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "bpi/platform/memory.h"
#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "tests/support/os_faults.h"

namespace {

using zq::platform::MemoryCalls;
using zq::platform::memory_calls;
using zq::test::FailCall;

int closes = 0;

int32_t close_ok(ZQNFB* channel) {
  ++closes;
  std::free(channel);
  return 0;
}

int32_t close_fails(ZQNFB* channel) {
  ++closes;
  std::free(channel);
  return -1;
}

ZQNFB* make_channel(ZQNFBCLOSE close) {
  auto* channel = static_cast<ZQNFB*>(std::calloc(1, sizeof(ZQNFB)));
  channel->chclose = close;
  channel->end = -1;
  return channel;
}

TEST(ConnectionTable, SizeFromTheSession) {
  ZQSESS* s = nullptr;
  const int32_t params[] = {3, -5};
  ASSERT_EQ(zqapiini(0, 0, params, 2, &s), 0);
  EXPECT_EQ(s->connection_table_size, 127);  // stored back
  for (int i = 0; i < 127; ++i) ASSERT_EQ(s->connections[i].channel, nullptr);
  EXPECT_EQ(zqapitrm(s), 0);
}

TEST(ConnectionTable, EndClosesEveryChannelEvenAfterAFailure) {
  ZQSESS* s = nullptr;
  const int32_t params[] = {3, 4};
  ASSERT_EQ(zqapiini(0, 0, params, 2, &s), 0);
  s->connections[0].channel = make_channel(close_fails);
  s->connections[2].channel = make_channel(close_ok);
  s->connections[3].channel = make_channel(close_ok);
  s->connections[3].channel->owned_buffer = zq::platform::allocate(64);
  s->connections[3].channel->flags = ZQNFOWNBUF;
  closes = 0;
  EXPECT_EQ(zqnctrm(s), -1);
  EXPECT_EQ(closes, 3);
  EXPECT_EQ(s->connections, nullptr);
  EXPECT_EQ(zqnctrm(s), 0);  // no table: nothing to do
  EXPECT_EQ(zqapitrm(s), 0);
}

TEST(ConnectionTable, NoMemory) {
  ZQSESS* s = nullptr;
  ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s), 0);
  ASSERT_EQ(zqnctrm(s), 0);
  {
    auto guard = FailCall<&MemoryCalls::calloc>::nth(memory_calls, 1, ENOMEM);
    EXPECT_EQ(zqnctini(s), -1);
  }
  EXPECT_EQ(zqegerr(s), ZQENOMEM);
  EXPECT_EQ(zqegwho(s), 1340);
  EXPECT_EQ(zqnctini(s), 0);
  EXPECT_EQ(zqapitrm(s), 0);
}

}  // namespace
