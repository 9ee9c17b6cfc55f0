// The session search store: temporary and named stores, one store at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::FreshSessionTest;

constexpr int32_t kStoreMode = ZQRFREAD | ZQRFWRITE;

// Any failure of stat counts as absent, not just a missing file.
bool exists(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0;
}

using SearchStoreTest = FreshSessionTest;

TEST_F(SearchStoreTest, OneStoreAtATime) {
  EXPECT_EQ(zqsmclse(s_), -1);
  expect_error(ZQENOACT, zq::WHO_ZQSMCLSE);
  ASSERT_EQ(zqsmopen(s_, nullptr, kStoreMode | ZQRFOPENCR), 0) << zqegerr(s_);
  // The first store is still open here, so even a second temporary one is refused.
  EXPECT_EQ(zqsmopen(s_, nullptr, kStoreMode | ZQRFOPENCR), -1);
  expect_error(ZQEFULL, zq::WHO_ZQSMOPEN);
  EXPECT_EQ(zqsmclse(s_), 0);
  EXPECT_EQ(s_->search_store, nullptr);
  // Without a session there is nowhere to record an error, so the result itself is -200 rather
  // than -1.
  EXPECT_EQ(zqsmclse(nullptr), -200);
  EXPECT_EQ(zqsmopen(nullptr, nullptr, 0), -200);
}

TEST_F(SearchStoreTest, TemporaryStoreIsDeletedAtClose) {
  // The open writes the name it chose into this array, so the argument has to be writable.
  char path[261] = "";
  ASSERT_EQ(zqsmopen(s_, path, kStoreMode | ZQRFOPENCR), 0) << zqegerr(s_);
  ASSERT_NE(path[0], '\0');
  EXPECT_TRUE(exists(path));
  EXPECT_STREQ(s_->store_file_name, path);
  EXPECT_NE(s_->flags & zq::kSessionTemporaryStore, 0);
  struct stat st{};
  ASSERT_EQ(::stat(path, &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 1024);
  // Stores keep numbers least significant byte first.
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  in.read(head, 4);
  // The bytes 31 4D read as 0x4D31 and 05 00 as 5. The length is given because a string comparison
  // would stop at the zero byte.
  EXPECT_EQ(std::memcmp(head, "\x31\x4D\x05\x00", 4), 0);
  ASSERT_EQ(zqsmclse(s_), 0);
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(s_->flags & zq::kSessionTemporaryStore, 0);
  EXPECT_EQ(s_->store_file_name[0], '\0');
}

TEST_F(SearchStoreTest, NamedStoreOutlivesItsClose) {
  char name[] = "kept.zqs";
  ASSERT_EQ(zqsmopen(s_, name, kStoreMode | ZQRFNEW), 0) << zqegerr(s_);
  const int32_t id = zqmfocrt(s_, s_->search_store, ZQMFTQHS, 0, 0, "saved");
  ASSERT_GE(id, 0);
  // The close must come before the next open, which would otherwise fail with ZQEFULL instead of
  // ZQEEXIST.
  ASSERT_EQ(zqsmclse(s_), 0);
  EXPECT_TRUE(exists(name));

  // Creating it anew is refused, and the refusal leaves it in place.
  EXPECT_EQ(zqsmopen(s_, name, kStoreMode | ZQRFNEW), -1);
  EXPECT_EQ(zqegerr(s_), ZQEEXIST);
  EXPECT_TRUE(exists(name));
  ASSERT_EQ(zqsmopen(s_, name, kStoreMode), 0);
  // Finding the same id after reopening shows that the entry reached the file.
  EXPECT_EQ(zqmfosch(s_, s_->search_store, "saved", ZQMFTQHS), id);
  EXPECT_STREQ(s_->store_file_name, name);
  // Left open: the session's end closes it.
}

TEST_F(SearchStoreTest, AFailedOpenDeletesOnlyWhatItCreated) {
  {
    // The inner block ends the stream's life, so its bytes are in the file before the open reads
    // them.
    std::ofstream garbage("garbage.zqs", std::ios::binary);
    garbage << std::string(1000, 'x');
  }
  char existing[] = "garbage.zqs";
  // ZQRFOPENCR allows creation, but the file was already there, so the failed open must not delete
  // it.
  EXPECT_EQ(zqsmopen(s_, existing, kStoreMode | ZQRFOPENCR), -1);
  EXPECT_EQ(zqegerr(s_), ZQEBADMF);
  EXPECT_TRUE(exists(existing));
  EXPECT_EQ(s_->search_store, nullptr);
  EXPECT_EQ(s_->store_file_name[0], '\0');
  char missing[] = "missing.zqs";
  EXPECT_EQ(zqsmopen(s_, missing, kStoreMode), -1);
  EXPECT_FALSE(exists(missing));
}

}  // namespace
