// archive_test.cc: archive streams written member by member (zqfoopen,
// zqfreopn, the archive close), read back through the source layer's member
// offsets, appended to, and zqfdper's share of a file or member read.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::read_file;
using zq::test::write_file;
using zq::test::FreshSessionTest;

constexpr int32_t kNewFile = ZQRFWRITE | ZQRFREAD | ZQRFTRUNC;
constexpr int32_t kAppend = ZQRFWRITE | ZQRFAPPEND | ZQRFOPENCR;

std::string pattern(int n, int seed) {
  std::string bytes;
  for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((i * 7 + seed) % 256));
  return bytes;
}

std::string member(const std::string& name, const std::string& data) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%011zo", data.size());
  return std::string("A7") + digits + name + std::string(1, '\0') + data;
}

std::string get_all(ZQSTREAM* stream) {
  std::string bytes;
  for (int32_t c = zqfgetc(stream); c >= 0; c = zqfgetc(stream)) bytes.push_back(static_cast<char>(c));
  return bytes;
}

struct Member {
  std::string name;
  std::string data;
};

class ArchiveTest : public FreshSessionTest {
 protected:
  // Writes the members to an archive stream over path and closes it.
  void write_archive(const char* path, const std::vector<Member>& members, int32_t flags, const char* kind = "sa") {
    ZQSTREAM* out = zqfoopen(s_, path, kind, flags);
    ASSERT_NE(out, nullptr) << zqegerr(s_);
    for (const Member& m : members) {
      ASSERT_EQ(zqfreopn(out, m.name.c_str()), 0);
      ASSERT_EQ(zqfwrite(m.data.data(), 1, static_cast<int32_t>(m.data.size()), out),
                static_cast<int32_t>(m.data.size()));
    }
    EXPECT_EQ(zqfclose(out), 0);
  }

  // Reads every member of the archive back through member offsets.
  void expect_members(const char* path, const std::vector<Member>& members) {
    size_t offset = 0;
    for (const Member& m : members) {
      SCOPED_TRACE(m.name);
      ZQSTREAM* in = zqfsopn(s_, path, std::to_string(offset).c_str());
      ASSERT_NE(in, nullptr) << zqegerr(s_);
      EXPECT_EQ(get_all(in), m.data);
      EXPECT_EQ(zqfclose(in), 0);
      offset += member(m.name, m.data).size();
    }
  }
};

TEST_F(ArchiveTest, MembersAreWrittenBackToBack) {
  const std::vector<std::vector<Member>> archives = {
      {{"a", "0123456789"}, {"bc", "xyz"}},
      // Headers patched in buffers written out long before.
      {{"big", pattern(1000, 1)}, {"", ""}, {"next", pattern(700, 2)}},
  };
  for (const auto& members : archives) {
    std::string expected;
    for (const Member& m : members) expected += member(m.name, m.data);
    write_archive("out.a7", members, kNewFile);
    EXPECT_EQ(read_file("out.a7"), expected);
    expect_members("out.a7", members);
  }
  // The two-member example byte for byte.
  write_archive("out.a7", archives[0], kNewFile);
  const char expected[] = "A7" "00000000012" "a\0" "0123456789" "A7" "00000000003" "bc\0" "xyz";
  EXPECT_EQ(read_file("out.a7"), std::string(expected, sizeof expected - 1));
}

TEST_F(ArchiveTest, WriteOnlyArchiveKeepsTheDataUnderPatchedHeaders) {
  const std::vector<Member> members = {{"one", pattern(900, 3)}, {"two", pattern(20, 4)}};
  write_archive("out.a7", members, ZQRFWRITE | ZQRFTRUNC);
  EXPECT_EQ(read_file("out.a7"), member("one", members[0].data) + member("two", members[1].data));
}

TEST_F(ArchiveTest, AppendingAddsMembersAndKeepsTheFirstHeader) {
  const std::vector<Member> first = {{"a", "0123456789"}};
  write_archive("out.a7", first, kNewFile);
  const std::vector<Member> more = {{"b", "bbb"}, {"c", pattern(600, 5)}};
  write_archive("out.a7", more, kAppend);
  EXPECT_EQ(read_file("out.a7"), member("a", "0123456789") + member("b", "bbb") + member("c", more[1].data));
  expect_members("out.a7", {first[0], more[0], more[1]});
}

TEST_F(ArchiveTest, KindOneLetterWritesNoHeaderAtClose) {
  ZQSTREAM* out = zqfoopen(s_, "plain.bin", "s", kNewFile);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->nwords, 4);
  ASSERT_EQ(zqfreopn(out, "n"), 0);
  EXPECT_EQ(zqfputs("data", out), 0);
  EXPECT_EQ(zqfclose(out), 0);
  // The member was never completed: its header is still zero bytes.
  EXPECT_EQ(read_file("plain.bin"), std::string(13, '\0') + "n" + std::string(1, '\0') + "data");
}

TEST_F(ArchiveTest, RefusalsAndFailures) {
  EXPECT_EQ(zqfoopen(s_, "x.a7", "t", kNewFile), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQFOOPEN);
  EXPECT_EQ(zqfoopen(s_, "x.a7", nullptr, kNewFile), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQFOOPEN);
  EXPECT_EQ(zqfoopen(s_, "no/such/dir/x.a7", "sa", kNewFile), nullptr);
  EXPECT_EQ(zqegwho(s_), zq::WHO_ZQRFOPEN);

  // zqfreopn needs a live source layer with member words.
  write_file("f.txt", "abc");
  ZQSTREAM* plain = zqfsopn(s_, "f.txt", "s");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(zqfreopn(plain, "m"), -1);
  expect_error(ZQEARG, zq::WHO_ZQFREOPN);
  EXPECT_EQ(zqfclose(plain), 0);
  ZQSTREAM* out = zqfoopen(s_, "x.a7", "sa", kNewFile);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(zqfreopn(out, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQFREOPN);

  // A close the system refuses is error 2 of the archive close; the member
  // was still completed and the descriptor freed.
  ASSERT_EQ(zqfreopn(out, "m"), 0);
  EXPECT_EQ(zqfputs("abc", out), 0);
  const int32_t fd = out->fd;
  {
    auto guard = zq::test::FailCall<&zq::platform::FileCalls::close>::nth(zq::platform::file_calls, 1, EIO);
    EXPECT_EQ(zqfclose(out), -1);
  }
  expect_error(ZQEFAIL, zq::WHO_ARCHIVE_CLOSE);
  EXPECT_EQ(zqrftofd(s_, fd), -1);
  EXPECT_EQ(read_file("x.a7"), member("m", "abc"));
}

TEST_F(ArchiveTest, ShareReadOfAFileOrMember) {
  write_file("f.bin", pattern(1024, 0));
  ZQSTREAM* in = zqfsopn(s_, "f.bin", "s");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(zqfdper(in, 1), 0);
  for (int i = 0; i < 512; ++i) zqfgetc(in);
  EXPECT_EQ(zqfdper(in, 1), 50);
  EXPECT_EQ(zqfdper(in, 3), 150);
  // The size query left the descriptor where the next refill reads.
  EXPECT_EQ(get_all(in), pattern(1024, 0).substr(512));
  EXPECT_EQ(zqfclose(in), 0);

  write_archive("out.a7", {{"a", pattern(40, 0)}, {"b", pattern(10, 0)}}, kNewFile);
  ZQSTREAM* a = zqfsopn(s_, "out.a7", "0");
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 10; ++i) zqfgetc(a);
  // 10 of the member's 40 bytes: its range counts, not the file's.
  EXPECT_EQ(zqfdper(a, 1), 25);
  EXPECT_EQ(zqfclose(a), 0);

  // Writing, and an empty file: 0.
  ZQSTREAM* out = zqfsopn(s_, "w.bin", "sw");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(zqfputs("abc", out), 0);
  EXPECT_EQ(zqfdper(out, 1), 0);
  EXPECT_EQ(zqfclose(out), 0);
  write_file("empty.bin", "");
  ZQSTREAM* empty = zqfsopn(s_, "empty.bin", "s");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(zqfdper(empty, 1), 0);
  EXPECT_EQ(zqfclose(empty), 0);
  EXPECT_EQ(zqfdper(nullptr, 1), 0);
}

}  // namespace
