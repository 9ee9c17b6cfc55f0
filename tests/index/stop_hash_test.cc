// stop_hash_test.cc: the hash index of a stop list: words of one bucket,
// the empty list, duplicates with their messages, and a caller's allocator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bpi/index/stop_list.h"
#include "bpi/platform/memory.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/index/dct_fixture.h"
#include "tests/support/files.h"
#include "tests/support/message_files.h"
#include "tests/support/session_fixture.h"

namespace {

class StopHash : public zq::test::FreshSessionTest {
 protected:
  // An index the build allocated itself is released here, before the base class tears down the
  // session; one placed in a caller's memory has index_owned false and is left alone.
  void TearDown() override {
    if (tables_.index_owned) zq::platform::release(tables_.hash_index);
    FreshSessionTest::TearDown();
  }

  // Points the tables object at words, each ending in a NUL.
  void use(const std::vector<std::string>& words) {
    text_.clear();
    for (const std::string& w : words) text_ += w + '\0';
    // The pointer is taken after the loop, because appending may move the string's buffer.
    tables_.words = text_.data();
    tables_.text_length = static_cast<uint16_t>(text_.size());
    tables_.word_count = static_cast<uint16_t>(words.size());
  }

  std::string text_;
  ZQSTOPL tables_{};
};

TEST_F(StopHash, WordsOfOneBucketAreAllFound) {
  use({"the", "ab", "ba", "of"});
  EXPECT_EQ(zqstpbld(s_, &tables_, nullptr, nullptr, 1), zq::stop::index_size(4));
  // With 8-byte pointers this is 40 + 2062 + 10 = 2112 bytes.
  EXPECT_EQ(zq::stop::index_size(4), static_cast<int32_t>(sizeof(void*)) * 5 + 2 * 1031 + 2 * 5);
  for (const char* word : {"the", "ab", "ba", "of"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(zqstpfnd(s_, &tables_, word), 1);
  }
  // Near misses: a prefix of a listed word, a listed word with a letter added, a repeated letter
  // and the empty string.
  for (const char* word : {"a", "abc", "aa", ""}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(zqstpfnd(s_, &tables_, word), 0);
  }
  EXPECT_EQ(zqstpfnd(s_, &tables_, nullptr), 0);
  EXPECT_EQ(zqstpfnd(s_, nullptr, "ab"), 0);
}

TEST_F(StopHash, EmptyListBuildsNoIndex) {
  use({});
  // An empty or null list gives 0, which stands apart from both the -1 of a failure and the
  // positive size of a built index.
  EXPECT_EQ(zqstpbld(s_, &tables_, nullptr, nullptr, 1), 0);
  EXPECT_EQ(tables_.hash_index, nullptr);
  EXPECT_EQ(zqstpfnd(s_, &tables_, "the"), 0);
  EXPECT_EQ(zqstpbld(s_, nullptr, nullptr, nullptr, 1), 0);
}

TEST_F(StopHash, DuplicatesFailAndTheFirstTenAreNamed) {
  const zq::test::DefaultMessageSet messages;
  // The doubled backslash puts a literal \n into the message text, while the plain newline ends
  // the line in the container; the output then shows CR LF.
  ASSERT_TRUE(zq::test::make_container("@object zqmess\n292 twice %s\\n\n293 more\\n\n"));
  use({"the", "a", "the"});
  EXPECT_EQ(zqstpbld(s_, &tables_, nullptr, nullptr, 1), -1);
  expect_error(ZQESYNTAX, zq::WHO_ZQSTPBLD);
  EXPECT_EQ(tables_.hash_index, nullptr);
  // Without the check the second one is only recorded.
  EXPECT_GT(zqstpbld(s_, &tables_, nullptr, nullptr, 0), 0);
  EXPECT_EQ(zqstpfnd(s_, &tables_, "the"), 1);

  std::vector<std::string> words;
  std::string expected;
  // Twelve words, each listed twice, give twelve duplicates: w1 to w10 are named by message 292,
  // and message 293 stands once for w11 and w12.
  for (int i = 1; i <= 12; ++i) {
    std::string word = "w";
    word += std::to_string(i);
    words.push_back(word);
    words.push_back(word);
    if (i <= 10) expected += "twice " + word + "\r\n";
  }
  expected += "more\r\n";
  use(words);
  ZQSTREAM* out = zqfsopn(s_, "out.txt", "w");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(zqstpbld(s_, &tables_, nullptr, out, 1), -1);
  expect_error(ZQESYNTAX, zq::WHO_ZQSTPBLD);
  // The stream is closed first so that buffered output reaches the file before it is read.
  EXPECT_EQ(zqfclose(out), 0);
  EXPECT_EQ(zq::test::read_file("out.txt"), expected);
}

TEST_F(StopHash, WordsMustEndInsideTheText) {
  use({"ab", "cd"});
  // The text is six bytes with the second NUL at offset 5, so a length of 4 stops after the "c".
  // The build fails even with the duplicate check off.
  tables_.text_length = 4;  // the second word's NUL is outside
  EXPECT_EQ(zqstpbld(s_, &tables_, nullptr, nullptr, 0), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQSTPBLD);
  EXPECT_EQ(tables_.hash_index, nullptr);
}

unsigned char arena[8192];
// Hands out the same static block on every call, and null for a request above 8192 bytes.
void* from_arena(ZQSESS*, uint32_t size) { return size <= sizeof arena ? arena : nullptr; }
void* no_memory(ZQSESS*, uint32_t) { return nullptr; }

TEST_F(StopHash, CallersAllocatorKeepsTheIndex) {
  use({"ab", "ba"});
  EXPECT_EQ(zqstpbld(s_, &tables_, from_arena, nullptr, 1), zq::stop::index_size(2));
  EXPECT_EQ(tables_.hash_index, arena);
  // This flag keeps TearDown from releasing the static arena.
  EXPECT_FALSE(tables_.index_owned);
  EXPECT_EQ(zqstpfnd(s_, &tables_, "ba"), 1);
  EXPECT_EQ(zqstpbld(s_, &tables_, no_memory, nullptr, 1), -1);
  expect_error(ZQENOMEM, zq::WHO_ZQSTPBLD);
}

}  // namespace
