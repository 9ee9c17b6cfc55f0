// Tests of the message file (messages.cc): messages of the built container
// found along the search list, escapes, gaps and numbers past the end, the
// two buffers of zqutgm, a missing or damaged container, zqutge.
//
// Small containers of a case's own are written with the build's own tool
// from a source text, then damaged byte by byte where a case needs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "bpi/documents/translation_sets.h"
#include "bpi/runtime/messages.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "tests/support/files.h"
#include "tests/support/message_files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::kContainer;
using zq::test::make_container;
using zq::test::patch_container;
using zq::test::read_file;
using zq::test::FailCall;
using namespace std::string_literals;

// In a test program the engine is no library the plug-in loader can open, so
// the set "default" of zqutgm is reached through the translation test seam.
const zq::documents::TableOpenerRow kDefaultSet[] = {{"default", zqtwl1op}, {nullptr, nullptr}};

void write_container(const std::string& bytes) { zq::test::write_file(zq::test::kContainer, bytes); }

class MessagesTest : public zq::test::FreshSessionTest {
 protected:
  void SetUp() override {
    zq::messages::forget_cached_texts();
    zq::documents::set_table_openers_for_test(kDefaultSet);
    FreshSessionTest::SetUp();
  }
  void TearDown() override {
    FreshSessionTest::TearDown();
    zq::documents::set_table_openers_for_test(nullptr);
    zq::messages::forget_cached_texts();
  }
  void search(const std::string& directory) {
    ASSERT_EQ(zqupenv(s_, ("ZELSEARCH=" + directory).c_str()), 0);
  }
  void search_built() { search(ZQ_TEST_DATA_DIR); }
  void search_here() { search(zq::test::current_directory()); }
  std::string fetch(ZQMSGH* h, int32_t number, const char* translation, int32_t size = 256,
                    int32_t* result = nullptr) {
    char buffer[1024] = "?";
    const int32_t got = zqumget(s_, h, number, buffer, size, translation);
    if (result != nullptr) *result = got;
    return buffer;
  }
};

// ---- the built container ----

TEST_F(MessagesTest, FetchesTheShippedTextsAndLeavesTheErrorBlockAlone) {
  search_built();
  s_->error = ZQERR{ZQEFULL, 7, 99};
  const struct {
    int32_t number;
    const char* text;
  } cases[] = {
      {34, "Unknown C runtime error"},
      {35, "OK:FAILED:BUSY"},
      {95, "CAT = %s%s.CAT\r\n"},
      {97, "DYX = %s%s.DYX\r\n"},
      {103, "SRT = %s%s.SRT\r\n"},
      {114, "#"},
      {352, "352:Unable to access message number %u\r\n"},
      {359, "/janfebmaraprmayjunjulaugsepoctnovdec"},
      {1001, "Collection creation refused"},
      {1105, "Syntax error in the plug-in table"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(zqutgm(s_, c.number), c.text) << c.number;
    EXPECT_EQ(s_->error.zqerrno, ZQEFULL) << c.number;
    EXPECT_EQ(s_->error.zqerrwho, 99) << c.number;
  }
  // The text of every error of the registry is there.
  for (int32_t error = 1; error <= ZQEPLGTAB; ++error) {
    EXPECT_EQ(std::strncmp(zqutgm(s_, 1000 + error), "352:", 4) == 0,
              error == 21 || error == 30 || error == 31 || error == 33 || error == 34 || error == 49 ||
                  error == 59 || error == 64 || error == 66 || error == 76 || error == 77 || error == 91 ||
                  error == 96 || error == 104)
        << "text of error " << error;
  }
}

TEST_F(MessagesTest, FindsTheContainerThroughZelpathAndReadsTextsAsStored) {
  const zq::test::DefaultSearchList default_list(s_);
  ASSERT_EQ(zqupenv(s_, "ZELPATH=" ZQ_TEST_DATA_DIR), 0);
  ASSERT_EQ(zqgmopen(s_), 0);
  ASSERT_EQ(zqgmopen(s_), 0);  // already open: nothing more
  EXPECT_EQ(s_->open_message_objects, 1);
  // Without a translation name the escapes stay as stored.
  EXPECT_EQ(fetch(s_->engine_messages, 95, nullptr), "CAT = %s%s.CAT\\n");
  // A cut text: size - 1 characters.
  EXPECT_EQ(fetch(s_->engine_messages, 34, nullptr, 8), "Unknown");

  ZQMSGH* second = nullptr;
  ASSERT_EQ(zqumopn(s_, "zqmess", 0, &second), 0);
  EXPECT_EQ(s_->open_message_objects, 2);
  EXPECT_EQ(fetch(second, 1014, "default"), "Out of memory");
  EXPECT_EQ(zqumcls(s_, second), 0);
  EXPECT_EQ(s_->open_message_objects, 1);
}

TEST_F(MessagesTest, NumbersWithoutAMessageAreRefused) {
  search_built();
  ASSERT_EQ(zqgmopen(s_), 0);
  // 1 and 1021 are gaps, 1106 lies past the last message.
  for (const int32_t number : {1, 33, 1021, 1106, 0, -1, INT_MIN, INT_MAX}) {
    int32_t result = 0;
    EXPECT_EQ(fetch(s_->engine_messages, number, "default", 256, &result), "") << number;
    EXPECT_EQ(result, -1) << number;
    expect_error(ZQEPROTO, zq::WHO_ZQUMGET);
  }
  EXPECT_STREQ(zqutgm(s_, 1021), "352:Unable to access message number 1021\n");
  expect_error(ZQEPROTO, zq::WHO_ZQUMGET);
}

TEST_F(MessagesTest, RefusesBadArgumentsAndUnknownObjects) {
  search_built();
  char buffer[16];
  EXPECT_EQ(zqumget(s_, nullptr, 34, buffer, sizeof buffer, nullptr), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQUMGET);
  EXPECT_EQ(zqumcls(s_, nullptr), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQUMCLS);
  ZQMSGH* h = nullptr;
  EXPECT_EQ(zqumopn(s_, nullptr, 0, &h), -1);
  EXPECT_EQ(zqumopn(s_, "nosuch", 0, &h), -1);
  expect_error(ZQEUNKN, zq::WHO_ZQUMOPN);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(s_->open_message_objects, 0);
  EXPECT_EQ(zqumopn(nullptr, "zqmess", 0, &h), -200);
  EXPECT_EQ(zqgmclos(nullptr), -200);
  // Without a session there is no container to read, but still a text.
  EXPECT_STREQ(zqutgm(nullptr, 7), "352:Unable to access message number 7\n");
  EXPECT_STREQ(zqutge(nullptr, -1), "352:Unable to access message number 34\n");
}

// ---- escapes and sizes, in containers of the case's own ----

TEST_F(MessagesTest, DeliversEscapesOnlyWithATranslationName) {
  ASSERT_TRUE(make_container(
      "@object zqmess\n"
      "1 A\\nB\n"
      "2 one\\\n"
      "two\n"
      "3 back\\/slash\\-dash\\ blank\n"
      "4 keep\\q \\\\\n"
      "5 line\\n\n"
      "6 a\\\\n\\\\/\n"));
  search_here();
  ASSERT_EQ(zqgmopen(s_), 0);
  ZQMSGH* h = s_->engine_messages;
  EXPECT_EQ(fetch(h, 1, "default"), "A\r\nB");
  EXPECT_EQ(fetch(h, 1, nullptr), "A\\nB");
  EXPECT_EQ(fetch(h, 2, "default"), "onetwo");
  EXPECT_EQ(fetch(h, 3, "default"), "back\\slash-dash blank");
  // An unknown escape gives its backslash; the character after it is read
  // again as ordinary text, so the second of two backslashes starts nothing.
  EXPECT_EQ(fetch(h, 4, "default"), "keep\\q \\\\");
  EXPECT_EQ(fetch(h, 6, "default"), "a\\\\n\\\\/");
  // zqutgn's text is a copy: the buffer of zqutgm keeps its line end.
  EXPECT_STREQ(zqutgm(s_, 5), "line\r\n");
  EXPECT_STREQ(zqutgn(s_, 5), "line");
  EXPECT_STREQ(zqutgm(s_, 5), "line\r\n");
  EXPECT_STREQ(zqutgn(s_, 5), "line");

  // No room left for the two characters of an escape.
  int32_t result = 0;
  EXPECT_EQ(fetch(h, 1, "default", 3, &result), "A");
  EXPECT_EQ(result, -2);
  expect_error(ZQETOOBIG, zq::WHO_ZQUMGET);
}

TEST_F(MessagesTest, RefusesTextsAndRunsOfMoreThan255Characters) {
  // Joined by removing the NUL between them, 1 and 2 make one text of 401
  // characters, 3 and 4 a run of 401 after an escape.
  const std::string a(200, 'a'), b(200, 'b'), c(200, 'c'), d(200, 'd'), e(255, 'e');
  ASSERT_TRUE(make_container("@object zqmess\n1 " + a + "\n2 " + b + "\n3 \\n" + c + "\n4 " + d + "\n5 " + e +
                             "\n"));
  ASSERT_TRUE(patch_container("a\0b"s, "aab"));
  ASSERT_TRUE(patch_container("c\0d"s, "ccd"));
  search_here();

  EXPECT_STREQ(zqutgm(s_, 1), "Message 1 too big to fit in buffer\n");
  expect_error(ZQETOOBIG, zq::WHO_ZQUMGET);
  EXPECT_STREQ(zqutgm(s_, 3), "Message 3 too big to fit in buffer\n");
  EXPECT_EQ(zqutgm(s_, 5), e);  // 255 characters fit

  // A larger buffer does not lift the limit.
  int32_t result = 0;
  (void)fetch(s_->engine_messages, 1, nullptr, 1024, &result);
  EXPECT_EQ(result, -2);
  expect_error(ZQETOOBIG, zq::WHO_ZQUMGET);
}

TEST_F(MessagesTest, AFailedTranslationGivesTheFallbackWithTheError) {
  ASSERT_TRUE(make_container("@object zqmess\n1 Hello\n"));
  search_here();
  zq::documents::set_table_openers_for_test(nullptr);  // no set "default" to be had
  ZQMSGH* h = nullptr;
  ASSERT_EQ(zqumopn(s_, "zqmess", 0, &h), 0);
  int32_t result = 0;
  (void)fetch(h, 1, "default", 256, &result);
  EXPECT_EQ(result, -3);
  EXPECT_EQ(fetch(h, 1, nullptr), "Hello");
  EXPECT_EQ(zqumcls(s_, h), 0);

  const std::string text = zqutgm(s_, 1);
  EXPECT_EQ(text.rfind("Error whn printing message 1 - who/error/sub: [", 0), 0u) << text;
  ASSERT_NE(zqegerr(s_), 0);
  EXPECT_NE(text.find("]/" + std::to_string(zqegerr(s_)) + "/"), std::string::npos) << text;
}

// ---- the buffers of zqutgm ----

TEST_F(MessagesTest, AnswersTheTwoLastNumbersFromTheirBuffers) {
  search_built();
  const char* first = zqutgm(s_, 34);
  const char* second = zqutgm(s_, 35);
  EXPECT_NE(first, second);
  // With the container gone, a number held still comes from its buffer.
  ASSERT_EQ(zqgmclos(s_), 0);
  search_here();
  EXPECT_EQ(zqutgm(s_, 34), first);
  EXPECT_STREQ(first, "Unknown C runtime error");
  // A third number takes the buffer not filled last, the one of 35.
  EXPECT_EQ(zqutgm(s_, 61), second);
  EXPECT_STREQ(second, "352:Unable to access message number 61\n");
  EXPECT_STREQ(first, "Unknown C runtime error");
}

// ---- missing and damaged containers ----

TEST_F(MessagesTest, WithoutAContainerGivesTheFallbackText) {
  search_here();
  EXPECT_STREQ(zqutgm(s_, 34), "352:Unable to access message number 34\n");
  expect_error(ZQENOENT, zq::WHO_ZQUSFSCH);
  EXPECT_STREQ(zqutgn(s_, 35), "352:Unable to access message number 35");
  ZQMSGH* h = nullptr;
  EXPECT_EQ(zqumopn(s_, "zqmess", 0, &h), -1);
  EXPECT_EQ(zqgmopen(s_), -1);
  EXPECT_EQ(s_->message_container, nullptr);
}

TEST_F(MessagesTest, RefusesADamagedContainer) {
  const std::string source = "@object zqmess\n1 Hello\n";
  const struct {
    const char* what;
    std::string from, to;
    int32_t error, who;
  } cases[] = {
      {"offset magic", "\xFE\xFE\xFE\0"s, "\xFE\xFE\xFE\x01"s, ZQEBADMF, zq::WHO_ZQUMOPN},
      {"leading name", "zqmess\0Hello"s, "zqmesX\0Hello"s, ZQEBADMF, zq::WHO_ZQUMOPN},
      {"object name", "zqmess\0\0"s, "zqmesX\0\0"s, ZQEUNKN, zq::WHO_ZQUMOPN},
      {"directory magic", "1M", "2M", ZQEBADMF, zq::WHO_MF_LOAD_DIRECTORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(make_container(source));
    ASSERT_TRUE(patch_container(c.from, c.to));
    search_here();
    ZQMSGH* h = nullptr;
    EXPECT_EQ(zqumopn(s_, "zqmess", 0, &h), -1);
    expect_error(c.error, c.who);
    EXPECT_EQ(h, nullptr);
    EXPECT_STREQ(zqutgm(s_, 1), "352:Unable to access message number 1\n");
    EXPECT_EQ(zqgmclos(s_), 0);
    zq::messages::forget_cached_texts();
  }
  // Cut short: not whole blocks.
  ASSERT_TRUE(make_container(source));
  write_container(read_file(kContainer).substr(0, 1500));
  ZQMSGH* h = nullptr;
  EXPECT_EQ(zqumopn(s_, "zqmess", 0, &h), -1);
  expect_error(ZQEBADMF, zq::WHO_ZQMFINIT);
}

TEST_F(MessagesTest, AccessDeniedToTheContainerIsMinusTwo) {
  search_built();
  ZQMSGH* h = nullptr;
  auto refused = FailCall<&zq::platform::FileCalls::open>::nth(zq::platform::file_calls, 1, EACCES);
  EXPECT_EQ(zqumopn(s_, "zqmess", 0, &h), -2);
  EXPECT_EQ(zqegerr(s_), ZQEACCES);
  EXPECT_EQ(s_->message_container, nullptr);
}

// ---- C error texts ----

TEST_F(MessagesTest, GivesTheRuntimeTextOrMessage34) {
  search_built();
  EXPECT_STREQ(zqutge(s_, ENOENT), std::strerror(ENOENT));
  EXPECT_STREQ(zqutge(s_, EACCES), std::strerror(EACCES));
  for (const int32_t unknown : {-1, INT_MIN, 100000}) {
    EXPECT_STREQ(zqutge(s_, unknown), "Unknown C runtime error") << unknown;
  }
}

}  // namespace
