// The call-back packets of the test support's writer, read back by the
// engine's dispatcher with the formats of their client-side handlers: the
// writer and the engine agree on the wire form of codes 0 to 2, for peers
// before and from version 65.
#include "tests/net/callback_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bpi/net/marshalling.h"
#include "bpi/runtime/session.h"
#include "tests/support/session_fixture.h"

namespace {

using namespace zq::test;

// Feeds prebuilt packets through an in-memory channel and lets the engine take them apart. The
// read slot serves incoming from read_at on; zqnscanf with the format "A" pulls the bytes in and
// calls the zqncbtab entry for the packet's code, which the fixture has pointed at read_case, and
// that runs the function held in read_values. The slots and table entries get no argument from the
// test, so the current case reaches them through these three globals, which the loop sets before
// each dispatch.
Bytes incoming;
std::size_t read_at = 0;
std::function<void(ZQSESS*, ZQNFB*)> read_values;

// Gives the smaller of length and what is left: with 9 bytes left and a length of 1024 it copies 9
// and returns 9, and the next call returns 0.
int32_t bytes_read(ZQNFB*, void* into, int32_t length) {
  const std::size_t left = incoming.size() - read_at;
  // A length of 0 only asks whether unread bytes remain; it moves nothing and leaves into
  // untouched.
  if (length == 0) return left > 0 ? 1 : 0;
  const std::size_t n = left < static_cast<std::size_t>(length) ? left : static_cast<std::size_t>(length);
  std::memcpy(into, incoming.data() + read_at, n);
  read_at += n;
  return static_cast<int32_t>(n);
}
int32_t bytes_write(ZQNFB*, const void*, int32_t length) { return length; }
int32_t bytes_close(ZQNFB*) { return 0; }

// Every code's handler reads the values the case expects, then checks that
// the packet held nothing more.
int32_t read_case(ZQSESS* s, ZQNFB* channel) {
  read_values(s, channel);
  // A fatal assertion in read_values leaves only that function, so this check still runs and can
  // report the unread rest as a second failure.
  EXPECT_EQ(channel->end + 1 - channel->count, 0) << "bytes left in the call-back packet";
  return 0;
}

class CallBackWriterTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The table is shared by the whole process, so the real handlers are kept here and put back in
    // TearDown.
    for (int code = 0; code < 3; ++code) {
      saved_[code] = zqncbtab[code];
      zqncbtab[code] = read_case;
    }
    buffer_.assign(1024, 0);
    ch_ = static_cast<ZQNFB*>(std::calloc(1, sizeof(ZQNFB)));
    ch_->chread = bytes_read;
    ch_->chwrite = bytes_write;
    ch_->chclose = bytes_close;
    // With end at -1 and count at 0 from calloc the buffer counts as empty, so the first scan has
    // to call the read slot.
    ch_->end = -1;
    ch_->session = s_;
    ch_->packet_size = static_cast<int32_t>(buffer_.size());
    ch_->owned_buffer = buffer_.data();
    ch_->flags = ZQNFOWNBUF;
  }
  void TearDown() override {
    for (int code = 0; code < 3; ++code) zqncbtab[code] = saved_[code];
    std::free(ch_);
    // The last closure holds references to locals of the finished test body, so it must not stay
    // callable.
    read_values = nullptr;
    SessionTest::TearDown();
  }

  ZQNCBFN saved_[3] = {};
  ZQNFB* ch_ = nullptr;
  Bytes buffer_;
};

TEST_F(CallBackWriterTest, PacketsReadBackWithTheHandlersFormats) {
  const uint32_t two_hits[] = {5, 6};
  const uint32_t one_hit[] = {9};
  const Bytes chunks[] = {Bytes{'a', 'b', 'c'}, Bytes{'d', 'e'}};
  const WireError limit{16, 3, 249, "limit"};
  struct Case {
    const char* what;
    uint16_t version;
    Bytes packet;
    std::function<void(ZQSESS*, ZQNFB*)> read;
  } cases[] = {
      {"search running", 65, search_progress(65, 7, 0, 2, two_hits),
       [](ZQSESS* s, ZQNFB* ch) {
         // No case expects -9, so a running status of 0 cannot pass merely because the scan left
         // the variable alone.
         int status = -9, source = -9;
         uint32_t handle = 0, first = 0, second = 0;
         ASSERT_EQ(zqnscanf(s, ch, "iHiCC", &status, &handle, &source, &first, &second), 0);
         EXPECT_EQ(status, 0);
         EXPECT_EQ(handle, 7u);
         EXPECT_EQ(source, 2);
         EXPECT_EQ(first, 5u);
         EXPECT_EQ(second, 6u);
       }},
      {"search finished", 65, search_progress(65, 7, 1, 0, one_hit, limit, 1234, 3),
       [](ZQSESS* s, ZQNFB* ch) {
         int status = 0, source = -9;
         uint32_t handle = 0, hits = 0, time = 0;
         uint16_t order = 0;
         // The "e" takes no argument here: its record lands in the session's error, which the zqeg
         // calls below read.
         ASSERT_EQ(zqnscanf(s, ch, "iHiCeT2", &status, &handle, &source, &hits, &time, &order), 0);
         EXPECT_EQ(status, 1);
         EXPECT_EQ(hits, 9u);
         EXPECT_EQ(zqegerr(s), 16);
         EXPECT_EQ(zqegsub(s), 3);
         EXPECT_STREQ(zqegmsg(s), "limit");
         EXPECT_EQ(time, 1234u);
         EXPECT_EQ(order, 3);
       }},
      {"search failed, old peer", 64, search_progress(64, 7, -1, 1, {}, limit),
       [](ZQSESS* s, ZQNFB* ch) {
         int status = 0, source = -9;
         uint32_t handle = 0;
         ASSERT_EQ(zqnscanf(s, ch, "iHie", &status, &handle, &source), 0);
         EXPECT_EQ(status, -1);
         EXPECT_EQ(source, 1);
         EXPECT_EQ(zqegerr(s), 16);
       }},
      {"index progress", 65, index_progress(65, 0xA0000001u, 1, 0x10, 77, "step"),
       [](ZQSESS* s, ZQNFB* ch) {
         uint32_t handle = 0, problems = 0, cid = 0;
         int status = 0;
         char text[16];
         uint16_t room = sizeof text;
         ASSERT_EQ(zqnscanf(s, ch, "Hi4Cs", &handle, &status, &problems, &cid, &room, text), 0);
         // The top bit is set to show that all 32 bits of a handle survive the trip.
         EXPECT_EQ(handle, 0xA0000001u);
         EXPECT_EQ(status, 1);
         EXPECT_EQ(problems, 0x10u);
         EXPECT_EQ(cid, 77u);
         EXPECT_STREQ(text, "step");
       }},
      {"index failed, old peer", 64, index_progress(64, 3, 10, 0x10, 5, "", limit),
       [](ZQSESS* s, ZQNFB* ch) {
         uint32_t handle = 0, cid = 0;
         int status = 0;
         char text[16];
         uint16_t room = sizeof text;
         // There is no "4" in this format because the writer drops the problems value, 0x10 here,
         // for a peer of version 64.
         ASSERT_EQ(zqnscanf(s, ch, "HiCse", &handle, &status, &cid, &room, text), 0);
         EXPECT_EQ(status, 10);
         EXPECT_EQ(cid, 5u);
         EXPECT_EQ(zqegerr(s), 16);
         EXPECT_STREQ(zqegmsg(s), "");
       }},
      {"query finished", 65, query_completion(65, 4, 3, chunks),
       [](ZQSESS* s, ZQNFB* ch) {
         uint32_t handle = 0;
         int status = 0;
         ASSERT_EQ(zqnscanf(s, ch, "Hi", &handle, &status), 0);
         EXPECT_EQ(handle, 4u);
         EXPECT_EQ(status, 3);
         std::string data;
         // The starting 1 only gets the loop going; the sizes read are 3, 2 and 0, and the last
         // appends nothing from the unset chunk.
         for (uint16_t size = 1; size != 0;) {
           ASSERT_EQ(zqnscanf(s, ch, "2", &size), 0);
           char chunk[512];
           if (size != 0) {
             ASSERT_EQ(zqnscanf(s, ch, "b", &size, chunk), 0);
           }
           data.append(chunk, size);
         }
         EXPECT_EQ(data, "abcde");
       }},
      {"query failed", 65, query_completion(65, 4, -2, {}, limit),
       [](ZQSESS* s, ZQNFB* ch) {
         uint32_t handle = 0;
         int status = 0;
         ASSERT_EQ(zqnscanf(s, ch, "Hie", &handle, &status), 0);
         EXPECT_EQ(status, -2);
         EXPECT_STREQ(zqegmsg(s), "limit");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This must be the version the packet was written for, since it decides whether an error
    // record is read with a text.
    ch_->peer_version = c.version;
    // An earlier case leaves "limit" as the message, which would break the empty text expected
    // from the old peer.
    ASSERT_EQ(zqesmsg(s_, ""), 0);
    incoming = c.packet;
    read_at = 0;
    // Shows that the handler really ran, which a result of 0 from the scan alone would not prove.
    bool read = false;
    read_values = [&](ZQSESS* s, ZQNFB* ch) {
      read = true;
      c.read(s, ch);
    };
    EXPECT_EQ(zqnscanf(s_, ch_, "A"), 0) << zqegerr(s_) << "/" << zqegsub(s_);
    EXPECT_TRUE(read);
    EXPECT_EQ(read_at, incoming.size());
  }
}

}  // namespace
