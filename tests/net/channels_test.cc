// Network drivers found through the plug-in table, channel blocks, driver
// stacking and the slot wrappers, over an in-process driver whose entry
// points the table names (library "zq*": this program's own scope).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "tests/support/session_fixture.h"

namespace {

// Runs the engine's driver lookup, open, serve and close against a fake driver and judges them by
// what the fake records. Tests that need a lookup first write the table zelquor.ezq into the
// working directory, which SetUp names in ZELSEARCH. The engine then reaches zqtchop or zqtchsv by
// name, both build their block through make, which notes the spec, and close_block counts the
// closes. The records sit in one global, emptied before each test.
struct Driver {
  std::vector<std::string> opened;  // spec of each channel, in creation order
  int closes = 0;
};
Driver driver;

// No test moves data through a channel, so these two only fill slots that zqngnfb insists on.
int32_t read_none(ZQNFB*, void*, int32_t) { return 0; }
int32_t write_all(ZQNFB*, const void*, int32_t) { return 0; }
// Runs once for each block, so closing a stacked pair through its upper channel adds 2 to the
// count.
int32_t close_block(ZQNFB* channel) {
  ++driver.closes;
  return zqnfnfb(channel);
}

// The block call opens the lower channel named after the colon before it returns, which enters
// make again; the lower spec is therefore recorded first.
ZQNFB* make(ZQSESS* s, const char* host, const char* spec, int32_t flags) {
  ZQNFB* channel = zqngnfb(s, host, spec, read_none, write_all, close_block, 8, flags);
  if (channel == nullptr) return nullptr;
  driver.opened.push_back(spec);
  // Only the bottom channel sets a size, so the 700 a test finds on an upper one must have come
  // from below.
  if (channel->lower == nullptr) channel->packet_size = 700;
  return channel;
}

}  // namespace

// C linkage outside the unnamed namespace keeps the plain symbol name that the table rows look up.
extern "C" ZQNFB* zqtchop(ZQSESS* s, const char* host, const char* spec) { return make(s, host, spec, ZQNGCLIENT); }
extern "C" ZQNFB* zqtchsv(ZQSESS* s, char* spec) {
  ZQNFB* channel = make(s, nullptr, spec, ZQNGSERVER);
  // Written after make has recorded the original spec. It takes 12 bytes with the terminator, so a
  // caller's buffer must have that room; the tests use 64.
  if (channel != nullptr) std::strcpy(spec, "handed-over");
  return channel;
}

namespace {

class Channels : public zq::test::FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    driver = Driver{};
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(zqupenv(s_, (std::string("ZELSEARCH=") + here).c_str()), 0);
  }
  void write_table(const std::string& text) {
    std::FILE* f = std::fopen("zelquor.ezq", "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // The who value tells the reporting call apart: the same bad spec gives 242 from zqnopen and 247
  // from zqnserve.
  void expect_block(int32_t error, int32_t sub, int32_t who) {
    EXPECT_EQ(s_->error.zqerrno, error);
    EXPECT_EQ(s_->error.zqerrsub, sub);
    EXPECT_EQ(s_->error.zqerrwho, who);
  }
  // The KIDF row has the same pattern as the first KINF row, so a lookup that ignored the row kind
  // would hit it first. A "-" leaves that entry point null, and "half" can serve but not open.
  const std::string rows_ =
      "KIDF tcp* zq* a b c\n"
      "KINF tcp* zq* zqtchop zqtchsv - -\n"
      "KINF stack* zq* zqtchop zqtchsv - -\n"
      "KINF half zq* - zqtchsv - -\n";
};

TEST_F(Channels, LookupLowersACopyOfTheSpec) {
  write_table(rows_);
  char spec[] = "TCP=5";
  ZQNDRV found;
  ASSERT_EQ(zqnfsrch(s_, spec, &found), 0) << zqegerr(s_);
  EXPECT_STREQ(spec, "TCP=5");
  EXPECT_STREQ(found.name, "tcp=5");
  EXPECT_EQ(found.ndropen, &zqtchop);
  EXPECT_EQ(found.ndrserve, &zqtchsv);
  EXPECT_EQ(found.ndrfind, nullptr);
  EXPECT_EQ(found.ndrlist, nullptr);
  // A spec that matches no row is answered with 1; a matching row without an open entry is a
  // failure, -1 with an error set.
  EXPECT_EQ(zqnfsrch(s_, "Udp", &found), 1);
  EXPECT_EQ(zqnfsrch(s_, "half", &found), -1);
  expect_block(ZQENOPLG, 0, 239);

  ASSERT_EQ(zqn1stnf(s_, &found), 0);  // the KIDF row does not count
  EXPECT_STREQ(found.name, "tcp");
  EXPECT_EQ(found.ndropen, &zqtchop);
}

TEST_F(Channels, FirstDriverOfATableWithoutOne) {
  write_table("KIDF tcp* zq* a b c\n");
  ZQNDRV found;
  EXPECT_EQ(zqn1stnf(s_, &found), 1);
}

TEST_F(Channels, OpenAndServeRefuseBadSpecs) {
  write_table(rows_);
  struct Case {
    const char* spec;
    int32_t error, sub;
  };
  for (const Case c : {Case{nullptr, ZQEARG, 0}, Case{"", ZQEARG, 0}, Case{"udp", ZQENET, 11}}) {
    SCOPED_TRACE(c.spec == nullptr ? "NULL" : c.spec);
    EXPECT_EQ(zqnopen(s_, "h", c.spec), nullptr);
    expect_block(c.error, c.sub, 242);
    // zqnserve may write into its spec, so it gets a writable copy and not the literal.
    char buffer[64] = {};
    if (c.spec != nullptr) std::strcpy(buffer, c.spec);
    EXPECT_EQ(zqnserve(s_, c.spec == nullptr ? nullptr : buffer), nullptr);
    expect_block(c.error, c.sub, 247);
  }
  EXPECT_TRUE(driver.opened.empty());
}

TEST_F(Channels, StackedChannelOpensAndClosesItsLowerOne) {
  write_table(rows_);
  ZQNFB* upper = zqnopen(s_, "h", "Stack:TCP");
  ASSERT_NE(upper, nullptr) << zqegerr(s_);
  // Each level lowers only the copy it looks up: the upper driver still sees "TCP" after its
  // colon, while the lower one is handed "tcp".
  EXPECT_EQ(driver.opened, (std::vector<std::string>{"tcp", "stack:TCP"}));
  ASSERT_NE(upper->lower, nullptr);
  EXPECT_EQ(upper->packet_size, 700);
  EXPECT_EQ(upper->session, s_);
  EXPECT_EQ(upper->end, -1);
  EXPECT_EQ(zqnclose(s_, upper), 0);
  EXPECT_EQ(driver.closes, 2);

  // With nothing after the colon there is no lower channel, and closing adds just one, from 2 to
  // 3.
  ZQNFB* alone = zqnopen(s_, "h", "stack:");
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(alone->lower, nullptr);
  EXPECT_EQ(zqnclose(s_, alone), 0);
  EXPECT_EQ(driver.closes, 3);
}

TEST_F(Channels, ServeHandsBackTheRewrittenSpec) {
  write_table(rows_);
  char spec[64] = "STACK:tcp";
  ZQNFB* channel = zqnserve(s_, spec);
  ASSERT_NE(channel, nullptr) << zqegerr(s_);
  EXPECT_EQ(driver.opened, (std::vector<std::string>{"tcp", "stack:tcp"}));
  EXPECT_STREQ(spec, "handed-over");
  EXPECT_EQ(zqnclose(s_, channel), 0);
  EXPECT_EQ(driver.closes, 2);
}

TEST_F(Channels, FailedLowerOpenCreatesNothing) {
  write_table(rows_);
  // The lower "udp" matches no row, and make returns before recording a spec when its block call
  // fails.
  EXPECT_EQ(zqnopen(s_, "h", "stack:udp"), nullptr);
  expect_block(ZQENET, 11, 242);
  EXPECT_TRUE(driver.opened.empty());
}

TEST_F(Channels, BlockCreationNeedsASpecAndEverySlot) {
  EXPECT_EQ(zqngnfb(s_, "h", nullptr, read_none, write_all, close_block, 0, 0), nullptr);
  expect_block(ZQENET, 8, 241);
  EXPECT_EQ(zqngnfb(s_, "h", "x", read_none, nullptr, close_block, 0, 0), nullptr);
  expect_block(ZQENET, 8, 241);
  // Without the client or server flag the part after the colon is not opened, so this works with
  // no table written.
  ZQNFB* plain = zqngnfb(s_, "h", "x:tcp", read_none, write_all, close_block, 0, 0);  // neither flag
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->lower, nullptr);
  EXPECT_EQ(zqnfnfb(plain), 0);
}

TEST_F(Channels, WrappersOnAMissingChannel) {
  char byte = 0;
  EXPECT_EQ(zqnpacksz(s_, nullptr), -1);
  expect_block(ZQEHANDLE, 0, 1337);
  EXPECT_EQ(zqnread(s_, nullptr, &byte, 1), -1);
  expect_block(ZQEHANDLE, 0, 928);
  EXPECT_EQ(zqnwrite(s_, nullptr, &byte, 1), -1);
  expect_block(ZQEHANDLE, 0, 929);
  EXPECT_EQ(zqnclose(s_, nullptr), -1);
  expect_block(ZQEHANDLE, 0, 930);
  // The version has no negative value to fail with, so the failure is 65535, which is -1 in 16
  // bits.
  EXPECT_EQ(zqnver(s_, nullptr), 65535);
  expect_block(ZQEHANDLE, 0, 931);
}

}  // namespace
