// search_state_test.cc: pinning the session's search state and dropping a
// collection from its index-file cache (search_state.cc), as the collection
// close uses them.
#include <gtest/gtest.h>

#include <string>

#include "bpi/runtime/session.h"
#include "bpi/search/search_state.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::FreshSessionTest;

class SearchState : public FreshSessionTest {};

TEST_F(SearchState, NoneBeforeTheFirstSearch) {
  EXPECT_EQ(zqsifix(s_, 123), nullptr);
  expect_error(ZQENOACT, 123);
  EXPECT_EQ(zqsidrop(s_, 1), -1);
  expect_error(ZQENOACT, zq::WHO_ZQSIDROP);
  EXPECT_EQ(zqsidrop(nullptr, 1), -200);
  zqsithaw(s_, 123);  // nothing pinned: nothing happens

  // The close of a collection ignores the missing state and keeps its
  // caller's error block.
  zq::test::write_file("c.CFG", "CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\n");
  zq::test::write_file("c.dct", std::string(8, '\0'));
  zq::test::write_file("c.ref", std::string(1, '\0'));
  ASSERT_EQ(zqcvcrt(s_, "c.cat", "c.cix", nullptr, 0), 0) << zqegerr(s_);
  char letters[] = "r";
  const uint16_t h = zqbxop(s_, "c", letters, "r");
  ASSERT_NE(h, 0) << zqegerr(s_);
  (void)zq::fail(s_, ZQEEOF, 77);
  EXPECT_EQ(zqbhcl(s_, h), 0);
  expect_error(ZQEEOF, 77);
}

// A state in a stack-pool frame: pinned once, the same pointer while it
// stays pinned, and a drop succeeds only while it is pinned.
TEST_F(SearchState, PinnedFrame) {
  ZQPM* pool = zqpigph(s_);
  ASSERT_NE(pool, nullptr);
  uint16_t id = 0;
  ASSERT_EQ(zqpmastk(pool, 64, &id), 0) << zqegerr(s_);
  s_->search_state_frame = id;
  ZQSISTAT* state = zqsifix(s_, 1);
  ASSERT_NE(state, nullptr) << zqegerr(s_);
  EXPECT_EQ(zqsifix(s_, 1), state);
  EXPECT_EQ(zqsidrop(s_, 5), 0);
  zqsithaw(s_, 1);
  EXPECT_EQ(s_->search_state, nullptr);
  EXPECT_EQ(zqsidrop(s_, 5), -1);
  s_->search_state_frame = 0;
  EXPECT_EQ(zqpnfstk(pool, id), 0);
}

}  // namespace
