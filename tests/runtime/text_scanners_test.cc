// text_scanners_test.cc: white space in a stream, byte number and range lists,
// separated numbers into big-endian words, the locator's text form, and the
// int32 range that every decimal scanner keeps to.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/session_fixture.h"

namespace {

using TextScanners = zq::test::SessionTest;

TEST_F(TextScanners, SkipWhiteSpaceInAStream) {
  const struct {
    std::string input;
    int32_t result;
    int32_t skipped;
    int32_t lines;
  } cases[] = {
      {" \t\r\n\x1a\f\nX y", 'X', 7, 2},
      {"X", 'X', 0, 0},
      {"\v", '\v', 0, 0},  // a vertical tab is not skipped
      {"  \n", -1, 3, 1},
      {"", -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.input << '"');
    ZQSTREAM* m = nullptr;
    ASSERT_EQ(zqfmemo(s_, c.input.data(), static_cast<int32_t>(c.input.size()), &m), 0);
    int32_t skipped = -5;
    int32_t lines = 3;  // added to
    EXPECT_EQ(zquskws(m, &skipped, &lines), c.result);
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(lines, 3 + c.lines);
    EXPECT_EQ(zqfgetc(m), c.result);  // the byte found stays in the stream
    EXPECT_EQ(zqfclose(m), 0);
  }
  ZQSTREAM* m = nullptr;
  ASSERT_EQ(zqfstro(s_, "\n\nz", &m), 0);
  EXPECT_EQ(zquskws(m, nullptr, nullptr), 'z');
  EXPECT_EQ(zqfclose(m), 0);
}

TEST_F(TextScanners, RangeLists) {
  const struct {
    const char* text;
    int32_t result;
    std::set<int> bytes;  // set to 1 by the call
  } cases[] = {
      {"1 3-5 255", 0, {1, 3, 4, 5, 255}},
      {"0", 0, {0}},
      {"0-2", 0, {0, 1, 2}},
      {"7-7  9\t10 ", 0, {7, 9, 10}},
      {"", 0, {}},
      {"  ", 0, {}},
      {"5-3", -1, {}},
      {"256", -1, {}},
      {"1 0", -1, {1}},  // a 0 after a blank
      {" 0", -1, {}},
      {"2-0", -1, {}},
      {"1 3-", -1, {1}},
      {"3 - 5", -1, {3}},
      {"1,2", -1, {}},
      {"-1", -1, {}},
      {"4-256", -1, {}},
      {"12a", -1, {}},
      {"99999999999", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    unsigned char table[256];
    std::memset(table, 0, sizeof table);
    table[200] = 7;  // the table is not cleared
    zqecall(s_);
    EXPECT_EQ(zqurngst(s_, c.text, table), c.result);
    if (c.result != 0) expect_error(ZQESYNTAX, 635);
    for (int i = 0; i < 256; ++i) {
      const int expected = i == 200 ? 7 : c.bytes.count(i) != 0 ? 1 : 0;
      EXPECT_EQ(table[i], expected) << i;
    }
  }
  unsigned char table[256];
  EXPECT_EQ(zqurngst(s_, nullptr, table), -1);
  expect_error(ZQEARG, 635);
  EXPECT_EQ(zqurngst(nullptr, "1", table), -200);
}

TEST_F(TextScanners, SeparatedNumbersIntoBigEndianWords) {
  const struct {
    const char* text;
    int32_t separator;
    int32_t room;
    bool out;
    int32_t result;
    int32_t count;
    std::string stored;  // the bytes of out after the call (16 bytes, 0xEE where untouched)
  } cases[] = {
      {"1;2;3", ';', 3, true, 5, 3, std::string("\0\0\0\1\0\0\0\2\0\0\0\3\xEE\xEE\xEE\xEE", 16)},
      {"1;2;3;4", ';', 3, true, 7, 4, std::string("\0\0\0\1\0\0\0\2\0\0\0\3\xEE\xEE\xEE\xEE", 16)},
      {" -7,258?", ',', 4, true, 7, 2, std::string("\xFF\xFF\xFF\xF9\0\0\1\2\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE", 16)},
      {"1;2;", ';', 4, true, 3, 2, std::string("\0\0\0\1\0\0\0\2\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE", 16)},
      {"1;;2", ';', 4, true, 1, 1, std::string("\0\0\0\1\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE", 16)},
      {"", ';', 4, true, 0, 0, std::string(16, '\xEE')},
      {"x", ';', 4, true, 0, 0, std::string(16, '\xEE')},
      {"1;2;3", ';', 255, false, 5, 3, std::string(16, '\xEE')},  // counting only
      {"9", ';', 0, true, 1, 1, std::string(16, '\xEE')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" room " << c.room);
    unsigned char out[16];
    std::memset(out, 0xEE, sizeof out);
    int32_t count = c.room;
    EXPECT_EQ(zqicmatb(s_, c.text, c.out ? out : nullptr, c.separator, &count), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), sizeof out), c.stored);
  }

  // Two numbers more than the room: error 16.
  unsigned char out[16];
  int32_t count = 3;
  EXPECT_EQ(zqicmatb(s_, "1;2;3;4;5", out, ';', &count), -1);
  expect_error(ZQEFULL, 878);
  EXPECT_EQ(zqicmatb(s_, "1", out, ';', nullptr), -1);
  expect_error(ZQEARG, 878);
}

// Texts beyond the int32 range read to their last digit as its end, never as
// a wrapped number, in the text scanners, the stream integers and the number
// lists built on them; a mask number beyond its 32 bits is refused.
TEST_F(TextScanners, DecimalScannersNeverWrap) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"2147483647", INT32_MAX},   {"2147483648", INT32_MAX},   {"4294967298", INT32_MAX},
      {"-2147483648", INT32_MIN},  {"-2147483649", INT32_MIN},  {"-4294967295", INT32_MIN},
      {"99999999999999999999999", INT32_MAX},                   {"00000000000000000000012", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto length = static_cast<int32_t>(std::strlen(c.text));
    const std::string followed = std::string(c.text) + " ";
    for (auto scan : {zqufscnl, zqusscnl}) {
      int32_t value = 77;
      EXPECT_EQ(scan(c.text, nullptr, &value), length);
      EXPECT_EQ(value, c.value);
    }
    for (auto read : {zqufis, zqufls}) {
      ZQSTREAM* m = nullptr;
      ASSERT_EQ(zqfstro(s_, followed.c_str(), &m), 0);
      EXPECT_EQ(read(m, nullptr), c.value);
      EXPECT_EQ(zqfgetc(m), ' ');  // every digit was taken
      EXPECT_EQ(zqfclose(m), 0);
    }
    unsigned char out[8];
    int32_t count = 2;
    EXPECT_EQ(zqicmatb(s_, (std::string(c.text) + ";5").c_str(), out, ';', &count), length + 2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(zqucl(out, 4), c.value);
    EXPECT_EQ(zqucl(out + 4, 4), 5);
  }

  const ZQKWTAB table[] = {{1, "one"}, {0, nullptr}};
  int32_t mask = 0;
  EXPECT_EQ(zquhstob(s_, "one 4294967295", table, &mask), 0);
  EXPECT_EQ(mask, -1);
  for (const char* text : {"one 4294967296", "one 4294967297", "one 99999999999999999999"}) {
    SCOPED_TRACE(text);
    zqecall(s_);
    EXPECT_EQ(zquhstob(s_, text, table, &mask), -1);
    expect_error(ZQEBITS, zq::WHO_ZQUHSTOB);
    EXPECT_EQ(mask, 1);  // the words before it
  }
  // A list number beyond a byte, however long, stays refused.
  unsigned char flags[256] = {};
  EXPECT_EQ(zqurngst(s_, "4294967297", flags), -1);
  expect_error(ZQESYNTAX, zq::WHO_ZQURNGST);
  EXPECT_EQ(flags[1], 0);
}

TEST_F(TextScanners, LocatorTextJoinsFieldsWithHashes) {
  ZQBLOC locator{};
  std::strcpy(locator.path, "/data/news.cfg");
  std::strcpy(locator.directory, "/data/");
  std::strcpy(locator.server, "host:2000");
  char out[700];
  char* end = zqufigs(&locator, out);
  EXPECT_STREQ(out, "/data/news.cfg#/data/##host:2000#");
  EXPECT_EQ(end, out + std::strlen(out));

  const ZQBLOC empty{};
  end = zqufigs(&empty, out);
  EXPECT_STREQ(out, "####");
  EXPECT_EQ(end, out + 4);

  // A field that fills its array without a NUL is cut at the array's end.
  ZQBLOC full{};
  std::memset(full.drive, 'D', sizeof full.drive);
  std::strcpy(full.driver, "tcp");
  zqufigs(&full, out);
  EXPECT_STREQ(out, "##DDDD##tcp");
}

}  // namespace
