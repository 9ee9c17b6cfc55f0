// The message buffer behind zqesmsg and the unmarshaller's error records.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bpi/platform/memory.h"
#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "tests/support/os_faults.h"

namespace {

using zq::platform::MemoryCalls;
using zq::platform::memory_calls;
using zq::test::FailCall;

TEST(MessageBuffer, CapacityGrowsInStepsOf256AboveTheLength) {
  struct Case {
    int32_t length;
    uint16_t capacity;
  };
  // The capacity is (length / 256 + 1) * 256, which leaves room for the closing NUL: 255 still
  // fits in 256, 256 needs 512, and 600 gives 3 * 256 = 768.
  const Case cases[] = {{0, 256}, {255, 256}, {256, 512}, {511, 512}, {600, 768}, {65279, 65280}};
  for (const Case& c : cases) {
    ZQEMSG buffer{0, nullptr};
    const std::string text(static_cast<size_t>(c.length), 'a');
    ASSERT_EQ(zqesmcpy(&buffer, text.c_str(), c.length), 0) << c.length;
    EXPECT_EQ(buffer.capacity, c.capacity) << c.length;
    EXPECT_EQ(std::strlen(buffer.text), text.size());
    zq::platform::release(buffer.text);
  }
  ZQEMSG buffer{0, nullptr};
  EXPECT_EQ(zqesmcpy(&buffer, "", 65280), -1);  // a capacity of 65536 does not fit
  EXPECT_EQ(buffer.text, nullptr);
}

TEST(MessageBuffer, ShortSourceIsPaddedWithNuls) {
  ZQEMSG buffer{0, nullptr};
  // Length 300 makes the capacity 512, and the bytes "cdef" at indexes 2 to 5 are what the next,
  // shorter copy has to clear.
  ASSERT_EQ(zqesmcpy(&buffer, "abcdef", 300), 0);
  ASSERT_EQ(zqesmcpy(&buffer, "xy", 10), 0);  // shrinks nothing, keeps the capacity
  EXPECT_EQ(buffer.capacity, 512);
  EXPECT_STREQ(buffer.text, "xy");
  for (int i = 2; i <= 10; ++i) EXPECT_EQ(buffer.text[i], '\0') << i;
  ASSERT_EQ(zqesmcpy(&buffer, "", 20), 0);  // room made for a text read later
  // 21 bytes are the 20 asked for and the closing NUL.
  EXPECT_EQ(std::memcmp(buffer.text, std::string(21, '\0').data(), 21), 0);
  zq::platform::release(buffer.text);
}

TEST(MessageBuffer, NoMemoryLeavesNoText) {
  ZQSESS* s = nullptr;
  ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s), 0);
  ASSERT_EQ(zqesmsg(s, "short"), 0);
  // Clears the error and plants 321 as the who value; the failing zqesmsg must set the error yet
  // leave 321 standing.
  zqesall(s, 0, 0, 321);
  // 300 characters need 512 bytes, more than the 256 that "short" took, so the buffer has to grow
  // through realloc.
  const std::string longer(300, 'z');
  {
    auto guard = FailCall<&MemoryCalls::realloc>::nth(memory_calls, 1, ENOMEM);
    EXPECT_EQ(zqesmsg(s, longer.c_str()), -1);
  }
  EXPECT_EQ(zqegerr(s), ZQENOMEM);
  EXPECT_EQ(zqegwho(s), 321);
  // Text and capacity are reset together, so a later copy cannot count on room that is gone.
  EXPECT_EQ(s->message.text, nullptr);
  EXPECT_EQ(s->message.capacity, 0);
  EXPECT_STREQ(zqegmsg(s), "");  // tries again with the empty text
  EXPECT_EQ(zqapitrm(s), 0);
}

}  // namespace
