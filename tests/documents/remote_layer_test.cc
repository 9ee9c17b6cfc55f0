// remote_layer_test.cc: the info routine of the build-log filter "rl"
// (zqfrlin) and the refusal of a server in a chain opened under
// ZQFINTNOSRV, as one from a stored filter list is.
#include <gtest/gtest.h>

#include <string>

#include "bpi/documents/filter_chain.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::write_file;

class RemoteLayer : public zq::test::FreshSessionTest {
 protected:
  void SetUp() override {
    zq::test::FreshSessionTest::SetUp();
    write_file("coll.CFG", "CAT = coll.cat\nCIX = coll.cix\nLOG = coll.log\n");
    write_file("coll.log", "built\n");
  }
};

// A local collection's log is a source of its own positioning with one
// word and a 512-byte buffer; an element without a separator and a name
// is 8.
TEST_F(RemoteLayer, InfoOfALocalLog) {
  for (const char* element : {"rl/coll", "rl!coll", "rl/coll:"}) {
    SCOPED_TRACE(element);
    ZQFINFO info{};
    info.unused = zq::ZQFINTNOSRV;
    ASSERT_EQ(zqfrlin(s_, "", element, &info), 0) << zqegerr(s_);
    EXPECT_EQ(info.flags, ZQFISRC | ZQFIOWNP);
    EXPECT_EQ(info.buffer_size, 512);
    EXPECT_EQ(info.position_words, 1);
  }
  for (const char* element : {"rl", "rl/", "rlxcoll", "rl/srv/"}) {
    SCOPED_TRACE(element);
    ZQFINFO info{};
    EXPECT_EQ(zqfrlin(s_, "", element, &info), 1);
    EXPECT_EQ(zqegerr(s_), ZQEARG);
    EXPECT_EQ(zqegwho(s_), zq::WHO_ZQFRLIN);
  }
}

// A stored spec naming a server, in either form, is refused with 8 by the
// info routine before anything connects; the same spec of the engine's
// own goes on to reach for the server (and fails there, none listening).
TEST_F(RemoteLayer, AServerRefusedUnderTheFlag) {
  const int32_t modes[2] = {348, 0};
  for (const char* spec : {"rl/x@127.0.0.1", "rl/127.0.0.1/x", "rl!x@127.0.0.1"}) {
    SCOPED_TRACE(spec);
    ZQSTREAM* stream = nullptr;
    EXPECT_EQ(zq::open_chain(s_, "", spec, modes, 2, true, &stream), -1);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(zqegerr(s_), ZQEARG);
    EXPECT_EQ(zqegwho(s_), zq::WHO_ZQFRLIN);
    EXPECT_EQ(zq::open_chain(s_, "", spec, modes, 2, false, &stream), -1);
    EXPECT_FALSE(zqegerr(s_) == ZQEARG && zqegwho(s_) == zq::WHO_ZQFRLIN) << "the engine's own chain may connect";
  }
}

}  // namespace
