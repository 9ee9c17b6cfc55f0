// The session's connection table: made at start, every channel closed at the
// end through its driver's close slot.
#include "bpi/net/connections.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "bpi/platform/memory.h"
#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "tests/net/wire.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::platform::MemoryCalls;
using zq::platform::memory_calls;
using zq::test::FailCall;

// Counts the calls of the two close slots below. It is separate from the closes count of the
// scripted server and keeps its value between tests, so a test sets it to 0 before it counts.
int closes = 0;

int32_t close_ok(ZQNFB* channel) {
  ++closes;
  std::free(channel);
  return 0;
}

// Frees the channel just as close_ok does and differs only in its result, so a failed close still
// leaves nothing for the table to free a second time.
int32_t close_fails(ZQNFB* channel) {
  ++closes;
  std::free(channel);
  return -1;
}

// The record is zeroed, so only the close slot and end hold other values. Its memory comes from
// calloc because the close slots give it back with std::free; a test that puts it in a table entry
// leaves the freeing to that slot.
ZQNFB* make_channel(ZQNFBCLOSE close) {
  auto* channel = static_cast<ZQNFB*>(std::calloc(1, sizeof(ZQNFB)));
  channel->chclose = close;
  channel->end = -1;
  return channel;
}

// The parameters are a number and its value, here 3 for the size of the connection table. A size
// of -5 is not an error: the session starts with 127 entries, all empty, and holds 127 in place of
// the given value.
TEST(ConnectionTable, SizeFromTheSession) {
  ZQSESS* s = nullptr;
  const int32_t params[] = {3, -5};
  ASSERT_EQ(zqapiini(0, 0, params, 2, &s), 0);
  EXPECT_EQ(s->connection_table_size, 127);  // stored back
  for (int i = 0; i < 127; ++i) ASSERT_EQ(s->connections[i].channel, nullptr);
  EXPECT_EQ(zqapitrm(s), 0);
}

// Entry 1 of the four stays empty and entry 0 fails to close, so the walk must go past both a
// failure and a gap to reach entries 2 and 3. The failure still shows in the final result, -1,
// after all three closes.
TEST(ConnectionTable, EndClosesEveryChannelEvenAfterAFailure) {
  ZQSESS* s = nullptr;
  const int32_t params[] = {3, 4};
  ASSERT_EQ(zqapiini(0, 0, params, 2, &s), 0);
  s->connections[0].channel = make_channel(close_fails);
  s->connections[2].channel = make_channel(close_ok);
  s->connections[3].channel = make_channel(close_ok);
  s->connections[3].channel->owned_buffer = zq::platform::allocate(64);
  s->connections[3].channel->flags = ZQNFOWNBUF;
  closes = 0;
  EXPECT_EQ(zqnctrm(s), -1);
  EXPECT_EQ(closes, 3);
  EXPECT_EQ(s->connections, nullptr);
  EXPECT_EQ(zqnctrm(s), 0);  // no table: nothing to do
  EXPECT_EQ(zqapitrm(s), 0);
}

TEST(ConnectionTable, NoMemory) {
  ZQSESS* s = nullptr;
  ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s), 0);
  // The session start has already made a table. It is dropped first so that the zqnctini calls
  // below have one to allocate.
  ASSERT_EQ(zqnctrm(s), 0);
  {
    // The guard lives in its own block so that calloc works again before the retry, which shows
    // that a failed zqnctini leaves the session fit for another attempt.
    auto guard = FailCall<&MemoryCalls::calloc>::nth(memory_calls, 1, ENOMEM);
    EXPECT_EQ(zqnctini(s), -1);
  }
  EXPECT_EQ(zqegerr(s), ZQENOMEM);
  EXPECT_EQ(zqegwho(s), 1340);
  EXPECT_EQ(zqnctini(s), 0);
  EXPECT_EQ(zqapitrm(s), 0);
}

}  // namespace

// --- Connect and login, over an in-process scripted server ----------------------

namespace {

using zq::test::be16;
using zq::test::Bytes;
using zq::test::data_packet;
using zq::test::refusal;

// Each value takes two bytes, high byte first: a size of 600 and a version of 70 give the payload
// 0 0, 2 88, 0 70.
Bytes accept_login(uint32_t size, uint32_t version) {  // status 0, size, version
  Bytes b;
  be16(b, 0);
  be16(b, size);
  be16(b, version);
  return data_packet(b);
}
// The older reply ends after the size. The client then has no version from the server and goes by
// the one it sent, 13.
Bytes accept_old_login(uint32_t size) {
  Bytes b;
  be16(b, 0);
  be16(b, size);
  return data_packet(b);
}

// Written bytes as packets' payloads.
std::vector<Bytes> payloads(const Bytes& wire) {
  // A packet has a three-byte header whose second and third bytes give its length, header
  // included: the payload 0 4 travels under a length of 5. The result has one element for each
  // packet.
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (at + 3 <= wire.size()) {
    const std::size_t length = (wire[at + 1] << 8) | wire[at + 2];
    // A length below 3 could not cover its own header, and 0 would keep the loop in place for
    // good. A packet cut short at the end is left out, so a test sees whole packets only.
    if (length < 3 || at + length > wire.size()) break;
    out.emplace_back(wire.begin() + at + 3, wire.begin() + at + length);
    at += length;
  }
  return out;
}

struct Login {
  uint32_t opcode, version, size;
  std::string user, password, host;
};
// Reads the three numbers, then three strings that each end in a NUL. A payload under six bytes
// gives zeros and empty strings, and a string that is missing comes out empty, so a malformed
// login fails the caller's comparisons instead of reading past the end.
Login parse_login(const Bytes& p) {
  Login l{};
  if (p.size() < 6) return l;
  l.opcode = (p[0] << 8) | p[1];
  l.version = (p[2] << 8) | p[3];
  l.size = (p[4] << 8) | p[5];
  std::size_t at = 6;
  for (std::string* field : {&l.user, &l.password, &l.host}) {
    while (at < p.size() && p[at] != 0) field->push_back(static_cast<char>(p[at++]));
    // Steps over the NUL. At the end of the payload this moves past it, which the bound in the
    // loop above allows for.
    ++at;
  }
  return l;
}

// One scripted connection per open: the bytes it serves and those written.
struct Line {
  Bytes served;
  std::size_t read_at = 0;
  Bytes written;
  bool open = true;
};
// The state of the whole scripted driver. Replies are matched to channels by the order of opening,
// so both lists start again together when a test assigns a new Server.
struct Server {
  std::vector<Bytes> replies;  // what the n-th opened channel serves
  std::vector<Line> lines;
  int32_t poll = 0;            // result of a readiness poll
  int32_t driver_packet_size = 1024;
  int closes = 0;
};
// It is global because the driver's slots receive only a channel, with no way to reach the test
// fixture.
Server server;

// The channel carries an index and not a pointer, since lines grows with each open and may move
// its elements. For the same reason the reference returned must not be held over another open.
Line& line_of(ZQNFB* channel) {
  int index = 0;
  std::memcpy(&index, channel->private_bytes, sizeof index);
  return server.lines[static_cast<std::size_t>(index)];
}
int32_t line_read(ZQNFB* channel, void* buffer, int32_t length) {
  // A read of length 0 is the readiness poll: it takes no bytes, and a result of 0 means the idle
  // channel is quiet.
  if (length == 0) return server.poll;
  Line& line = line_of(channel);
  const std::size_t left = line.served.size() - line.read_at;
  // When the script is used up the read fails at once instead of waiting. The arguments of
  // zq::fail are error, who, sub, so this shows up as error 65, sub 1, who 9999 in the table of
  // failed logins.
  if (left == 0) return zq::fail(channel->session, ZQENET, 9999, 1);
  const std::size_t n = std::min(left, static_cast<std::size_t>(length));
  std::memcpy(buffer, line.served.data() + line.read_at, n);
  line.read_at += n;
  return static_cast<int32_t>(n);
}
int32_t line_write(ZQNFB* channel, const void* data, int32_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  line_of(channel).written.insert(line_of(channel).written.end(), bytes, bytes + length);
  return 0;
}
// The line is marked closed before zqnfnfb, because line_of finds it through the channel's private
// bytes, which must not be read once the channel has been given up.
int32_t line_close(ZQNFB* channel) {
  ++server.closes;
  line_of(channel).open = false;
  return zqnfnfb(channel);
}

}  // namespace

// It stands outside the unnamed namespace and has C linkage so that its external name is plain
// zqtlgop, the name given for tcp in the zelquor.ezq that SetUp writes.
extern "C" ZQNFB* zqtlgop(ZQSESS* s, const char* host, const char* spec) {
  ZQNFB* channel = zqngnfb(s, host, spec, line_read, line_write, line_close, sizeof(int), ZQNGCLIENT);
  if (channel == nullptr) return nullptr;
  const int index = static_cast<int>(server.lines.size());
  std::memcpy(channel->private_bytes, &index, sizeof index);
  server.lines.push_back({});
  // A channel opened beyond the scripted replies serves nothing, so its first read of a reply
  // fails; an unexpected extra open cannot pass for a good login.
  if (static_cast<std::size_t>(index) < server.replies.size()) server.lines.back().served = server.replies[index];
  channel->packet_size = server.driver_packet_size;
  return channel;
}

namespace {

// A session with a table of two connections and the scripted driver as "tcp".
class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.entered());
    // The driver state is global, so lines and counts of the test before would otherwise carry
    // over.
    server = Server{};
    const int32_t params[] = {3, 2};
    const int32_t started = zqapiini(0, 0, params, 2, &s_);
    // ZQEDIR is accepted since the session is used all the same; the directory file is written
    // only further down, and ZELSEARCH points the session to it.
    ASSERT_TRUE(started == 0 || started == ZQEDIR) << started;
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(zqupenv(s_, (std::string("ZELSEARCH=") + here).c_str()), 0);
    std::FILE* f = std::fopen("zelquor.ezq", "wb");
    ASSERT_NE(f, nullptr);
    // Only tcp has a line here. That is why a connect with the spec udp ends in error ZQENET, sub
    // 11, without any open.
    std::fputs("KINF tcp* zq* zqtlgop - - -\n", f);
    std::fclose(f);
  }
  // Channels a test leaves connected are closed here, so a close that fails at the session end
  // fails the test too.
  void TearDown() override { EXPECT_EQ(zqapitrm(s_), 0); }
  // The order is error, sub, who, unlike zq::fail, which takes who before sub.
  void expect_block(int32_t error, int32_t sub, int32_t who) {
    EXPECT_EQ(s_->error.zqerrno, error);
    EXPECT_EQ(s_->error.zqerrsub, sub);
    EXPECT_EQ(s_->error.zqerrwho, who);
  }
  // Sets the replies only. Lines already opened stay, and they still count towards which reply the
  // next open gets.
  void serve(std::initializer_list<Bytes> replies) { server.replies = replies; }

  zq::test::FreshDirectory directory_;
  ZQSESS* s_ = nullptr;
};

TEST_F(Connect, SameServerSharesOneLoggedInChannel) {
  serve({accept_login(600, 70)});
  // The exclamation mark asks for a connection that is not cached. It is not part of the stored
  // spec, so the plain "tcp" of the next call finds the same entry and adds a second reference.
  // The no-cache flag stays on the channel even so.
  ZQNFB* first = zqnconn(s_, "srv", "!tcp");
  ASSERT_NE(first, nullptr) << zqegerr(s_) << "/" << zqegsub(s_);
  EXPECT_EQ(zqnconn(s_, "srv", "tcp"), first);
  ASSERT_EQ(server.lines.size(), 1u);  // one open, one login
  EXPECT_EQ(s_->connections[0].references, 2);
  EXPECT_STREQ(s_->connections[0].driver_spec, "tcp");
  EXPECT_STREQ(s_->connections[0].address, "srv");
  // The client offered the driver's 1024 and the server answered 600, and the answer is what both
  // sides use. The server's version 70 is likewise kept as it came, though the client named itself
  // 67.
  EXPECT_EQ(first->packet_size, 600);
  EXPECT_EQ(zqnver(s_, first), 70);
  EXPECT_EQ(zqnpacksz(s_, first), 600);
  EXPECT_NE(first->flags & ZQNFNOCACHE, 0u);
  EXPECT_NE(first->owned_buffer, nullptr);

  const std::vector<Bytes> sent = payloads(server.lines[0].written);
  ASSERT_EQ(sent.size(), 2u);
  const Login login = parse_login(sent[0]);
  EXPECT_EQ(login.opcode, 249u);
  EXPECT_EQ(login.version, 67u);
  EXPECT_EQ(login.size, 1024u);  // as the driver set it
  // A second message, number 4, follows a login whose reply carried a version. After the short
  // reply of an old server it is not sent.
  EXPECT_EQ(sent[1], (Bytes{0, 4}));

  char* address = nullptr;
  char* spec = nullptr;
  EXPECT_EQ(zqnctchn(s_, first, &address, &spec), 0);
  EXPECT_STREQ(address, "srv");
  EXPECT_STREQ(spec, "tcp");
  EXPECT_EQ(zqnctfnd(s_, "SRV", "tcp", nullptr), -1);  // exact comparison
}

TEST_F(Connect, RefusedVersionIsRetriedOnceWithTheOldOne) {
  // Sub-code 49 from the server is the one that leads to a retry. The refused channel is closed,
  // and a second one is opened that logs in as version 13.
  serve({refusal(65, 49, 300), accept_old_login(512)});
  ZQNFB* channel = zqnconn(s_, "srv", "tcp");
  ASSERT_NE(channel, nullptr) << zqegerr(s_);
  ASSERT_EQ(server.lines.size(), 2u);
  EXPECT_FALSE(server.lines[0].open);
  const std::vector<Bytes> sent = payloads(server.lines[1].written);
  ASSERT_EQ(sent.size(), 1u);  // no second message
  EXPECT_EQ(parse_login(sent[0]).version, 13u);
  EXPECT_EQ(zqnver(s_, channel), 13);
  EXPECT_EQ(channel->packet_size, 512);
}

TEST_F(Connect, FailedLoginsLeaveTheEntryEmpty) {
  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    int32_t error, sub, who;
  };
  // Each case lists one reply for each open it should cause, so the number of replies is also the
  // number of closes expected. A refusal with sub 62 is reported as 49 but is not retried, whereas
  // 49 itself leads to a second open. The sizes 8 and 32768 lie outside the accepted range. A
  // refusal must carry a positive error: 0, and 0xFFFF, which is -1 in 16 bits, are reported as a
  // bad reply.
  const Case cases[] = {
      {"refused", {refusal(65, 62, 300)}, 65, 49, 300},
      {"other error", {refusal(65, 49 + 1, 301)}, 65, 50, 301},
      {"retry refused too", {refusal(65, 49, 300), refusal(65, 49, 302)}, 65, 49, 302},
      {"packet size 8", {accept_login(8, 70)}, 65, 39, 223},
      {"packet size 32768", {accept_login(32768, 70)}, 65, 39, 223},
      {"refusal with error 0", {refusal(0, 0, 300)}, 65, 39, 245},
      {"refusal with a negative error", {refusal(0xFFFF, 49, 300)}, 65, 39, 245},
      {"no reply", {Bytes{}}, 65, 1, 9999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server = Server{};
    server.replies = c.replies;
    EXPECT_EQ(zqnconn(s_, "srv", "tcp"), nullptr);
    expect_block(c.error, c.sub, c.who);
    EXPECT_EQ(server.closes, static_cast<int>(c.replies.size()));
    EXPECT_EQ(s_->connections[0].channel, nullptr);
  }
  EXPECT_EQ(zqnconn(s_, "srv", "udp"), nullptr);  // no such driver
  expect_block(ZQENET, 11, 242);
}

// The table has two entries. While both are in use a third address is refused; once "a" is
// released its entry 0 is idle, and "c" closes that channel and takes its place. The entry of "b"
// is still referenced and is left alone.
TEST_F(Connect, FullTableReusesAnIdleEntry) {
  serve({accept_login(600, 70), accept_login(600, 70), accept_login(600, 70)});
  ZQNFB* a = zqnconn(s_, "a", "tcp");
  ZQNFB* b = zqnconn(s_, "b", "tcp");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(zqnconn(s_, "c", "tcp"), nullptr);
  expect_block(ZQENET, 16, 223);
  EXPECT_EQ(zqnucon(s_, a, 0), 0);  // cached, idle
  EXPECT_EQ(server.closes, 0);
  ZQNFB* c = zqnconn(s_, "c", "tcp");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(server.closes, 1);
  EXPECT_FALSE(server.lines[0].open);
  EXPECT_STREQ(s_->connections[0].address, "c");
}

// The last argument of zqnucon decides what happens to the channel: 0 keeps it unless it is marked
// no-cache, -1 keeps it even then, and another value such as 1 closes it.
TEST_F(Connect, ReleaseModes) {
  serve({accept_login(600, 70), accept_login(600, 70), accept_login(600, 70)});
  ZQNFB* once = zqnconn(s_, "a", "!tcp");
  ASSERT_NE(once, nullptr);
  EXPECT_EQ(zqnucon(s_, once, 0), 0);  // no-cache: closed at once
  EXPECT_EQ(server.closes, 1);
  EXPECT_EQ(s_->connections[0].channel, nullptr);

  ZQNFB* kept = zqnconn(s_, "a", "!tcp");
  ZQNFB* cached = zqnconn(s_, "b", "tcp");
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(zqnucon(s_, kept, -1), 0);
  EXPECT_EQ(zqnucon(s_, cached, 0), 0);
  EXPECT_EQ(server.closes, 1);
  // This is how a no-cache channel kept with -1 goes in the end; the ordinary idle one stays in
  // the table for reuse.
  EXPECT_EQ(zqncdrop(s_), 0);  // only the no-cache one goes
  EXPECT_EQ(server.closes, 2);
  EXPECT_EQ(s_->connections[0].channel, nullptr);
  EXPECT_EQ(s_->connections[1].channel, cached);
  EXPECT_EQ(zqnconn(s_, "b", "tcp"), cached);  // idle and quiet: reused as it is
  EXPECT_EQ(zqnucon(s_, cached, 1), 0);        // any other mode closes
  EXPECT_EQ(server.closes, 3);
}

TEST_F(Connect, ReleaseErrors) {
  EXPECT_EQ(zqnucon(s_, nullptr, 0), -1);
  expect_block(ZQEARG, 0, 258);
  // A channel that was never put in the table: both the release and the lookup must refuse it by
  // its absence there, before they use anything in it.
  ZQNFB stranger{};
  EXPECT_EQ(zqnucon(s_, &stranger, 0), -1);
  expect_block(ZQENET, 8, 258);
  EXPECT_EQ(zqnctchn(s_, &stranger, nullptr, nullptr), -1);
  expect_block(ZQENET, 8, 512);
  EXPECT_EQ(zqnfbbuf(s_, nullptr, nullptr, 16, 0, 0), -1);
  expect_block(ZQENET, 67, 236);
}

TEST_F(Connect, BrokenOrStaleChannelsAreNotHandedOut) {
  serve({accept_login(600, 70), accept_login(600, 70), accept_login(600, 70)});
  ZQNFB* broken = zqnconn(s_, "a", "tcp");
  ASSERT_NE(broken, nullptr);
  broken->flags |= ZQNFBROKEN;
  EXPECT_EQ(zqnucon(s_, broken, -1), 0);  // closed whatever the mode
  EXPECT_EQ(server.closes, 1);

  ZQNFB* stale = zqnconn(s_, "a", "tcp");
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(zqnucon(s_, stale, 0), 0);
  // The poll result holds for the driver as a whole, so it is set only once the connection is idle
  // and the next connect is about to test it.
  server.poll = 1;  // input or end of file waits on the idle channel
  ZQNFB* fresh = zqnconn(s_, "a", "tcp");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(server.lines.size(), 3u);
  EXPECT_FALSE(server.lines[1].open);
  EXPECT_TRUE(server.lines[2].open);
}

// A reply with bytes after it leaves its packet loaded with them: the next
// request would be refused, and its reply read from the wrong place. The
// release gives such a connection up, and an idle one is not reused.
TEST_F(Connect, ReplyWithBytesAfterItIsNotKept) {
  Bytes first = accept_login(600, 70);
  // The scan below takes one two-byte value, the status 0, and leaves BE EF unread in the loaded
  // packet. The status variable starts at 9 so that the 0 can only come from the reply.
  const Bytes reply = data_packet({0, 0, 0xBE, 0xEF});
  first.insert(first.end(), reply.begin(), reply.end());
  serve({first, accept_login(600, 70), accept_login(600, 70)});
  ZQNFB* channel = zqnconn(s_, "a", "tcp");
  ASSERT_NE(channel, nullptr);
  uint16_t status = 9;
  ASSERT_EQ(zqnscanf(s_, channel, "2", &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(zqnucon(s_, channel, 0), 0);
  EXPECT_EQ(server.closes, 1);
  EXPECT_EQ(s_->connections[0].channel, nullptr);

  ZQNFB* idle = zqnconn(s_, "a", "tcp");
  ASSERT_NE(idle, nullptr);
  // The channel is released while still in order and altered afterwards, so that the check made on
  // reuse is tested and not the one made on release.
  EXPECT_EQ(zqnucon(s_, idle, -1), 0);
  idle->end = 5;  // as if a packet were loaded and read to offset 4
  idle->count = 4;
  ZQNFB* fresh = zqnconn(s_, "a", "tcp");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(server.lines.size(), 3u);
  EXPECT_FALSE(server.lines[1].open);
  EXPECT_EQ(zqnucon(s_, fresh, 1), 0);
}

// A request left open (`n`) by a user that gave the connection back would
// have the next user's request sent as its rest: the release gives it up.
TEST_F(Connect, RequestLeftOpenIsNotKept) {
  serve({accept_login(600, 70), accept_login(600, 70)});
  ZQNFB* channel = zqnconn(s_, "a", "tcp");
  ASSERT_NE(channel, nullptr);
  const uint16_t unfinished = 7, request = 9;
  ASSERT_EQ(zqnprntf(s_, channel, "n2", &unfinished), 0);
  EXPECT_EQ(zqnucon(s_, channel, 0), 0);
  EXPECT_EQ(server.closes, 1);
  EXPECT_EQ(s_->connections[0].channel, nullptr);

  ZQNFB* fresh = zqnconn(s_, "a", "tcp");
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(server.lines.size(), 2u);
  ASSERT_EQ(zqnprntf(s_, fresh, "2", &request), 0);
  // The new channel carries 0 9 alone. Had the old one been reused, the 0 7 left unsent would have
  // come before it.
  EXPECT_EQ(payloads(server.lines[1].written).back(), (Bytes{0, 9}));
  EXPECT_EQ(zqnucon(s_, fresh, 1), 0);
}

// An address or spec that does not fit its entry whole is refused before
// any open: cut to fit, it would never be found again and every connect
// would log in anew.
TEST_F(Connect, AddressOrSpecTooLongForTheEntryIsRefused) {
  // With "tcp" this makes 66 characters, the longest spec that fits; a leading exclamation mark is
  // not stored and does not count. For an address the limit is 79.
  const std::string longest_spec = "tcp" + std::string(63, '1');
  struct Case {
    std::string address, spec;
    bool fits;
  } cases[] = {
      {std::string(79, 'a'), "tcp", true},
      {std::string(80, 'a'), "tcp", false},
      {"srv", longest_spec, true},
      {"srv", "!" + longest_spec, true},
      {"srv", longest_spec + "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address.size() + c.spec.size());
    server = Server{};
    serve({accept_login(600, 70)});
    ZQNFB* channel = zqnconn(s_, c.address.c_str(), c.spec.c_str());
    if (!c.fits) {
      EXPECT_EQ(channel, nullptr);
      expect_block(ZQETOOBIG, 0, 223);
      EXPECT_TRUE(server.lines.empty());
      continue;
    }
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(zqnconn(s_, c.address.c_str(), c.spec.c_str()), channel);
    EXPECT_EQ(server.lines.size(), 1u);
    // Two connects took two references, so two releases are needed. The last one closes the
    // channel, because the next case resets the driver and a channel kept over would carry the
    // index of another line.
    EXPECT_EQ(zqnucon(s_, channel, -1), 0);
    EXPECT_EQ(zqnucon(s_, channel, 1), 0);
  }
}

TEST_F(Connect, StoreReleaseIsSentToNewerServers) {
  // The server's script holds two packets in a row, the login reply and a status 0 that answers
  // the request sent on release.
  Bytes reply = accept_login(600, 14);
  const Bytes ok = data_packet({0, 0});
  reply.insert(reply.end(), ok.begin(), ok.end());
  serve({reply, accept_login(600, 13)});
  ZQNFB* newer = zqnconn(s_, "a", "tcp");
  ASSERT_NE(newer, nullptr);
  s_->connections[0].store_flag = 1;
  EXPECT_EQ(zqnucon(s_, newer, 1), 0);
  const std::vector<Bytes> sent = payloads(server.lines[0].written);
  ASSERT_EQ(sent.size(), 3u);
  // Request 49 goes out before the close when the entry's store flag is set and the server's
  // version is at least 14. The version 13 server below gets nothing after the two login messages.
  EXPECT_EQ(sent[2], (Bytes{0, 49}));

  ZQNFB* older = zqnconn(s_, "a", "tcp");
  ASSERT_NE(older, nullptr);
  s_->connections[0].store_flag = 1;
  EXPECT_EQ(zqnucon(s_, older, 1), 0);
  EXPECT_EQ(payloads(server.lines[1].written).size(), 2u);  // login only
}

TEST_F(Connect, CredentialsAreSentScrambled) {
  EXPECT_EQ(zqunsi(s_, "user", "secret"), 0);
  EXPECT_EQ(zqunsi(s_, std::string(16, 'u').c_str(), "p"), -1);
  expect_block(ZQETOOBIG, 0, 1060);
  // The name "u" would fit, but the long password refuses the call as a whole. The login below
  // still carries "user", so neither value is stored until both have passed.
  EXPECT_EQ(zqunsi(s_, "u", std::string(32, 'p').c_str()), -1);
  expect_block(ZQETOOBIG, 0, 1060);
  ASSERT_EQ(zqupenv(s_, ("HOST=" + std::string(100, 'h')).c_str()), 0);
  serve({accept_login(600, 70)});
  ASSERT_NE(zqnconn(s_, "srv", "tcp"), nullptr);
  const Login login = parse_login(payloads(server.lines[0].written)[0]);
  std::string user = "user", password = "secret";
  // Without a setting each byte is combined with 0xFF by exclusive or. The host name is sent as it
  // is, and one that is too long is cut to 79 characters where a name or password would be
  // refused.
  for (char& c : user) c = static_cast<char>(c ^ 0xFF);
  for (char& c : password) c = static_cast<char>(c ^ 0xFF);
  EXPECT_EQ(login.user, user);  // the old name stayed
  EXPECT_EQ(login.password, password);
  EXPECT_EQ(login.host, std::string(79, 'h'));
}

TEST_F(Connect, ScramblingValueIsASetting) {
  // The setting is read as hexadecimal, so 20 is 0x20: "ab" becomes "AB", and a blank, itself
  // 0x20, would become 0 and end the string early.
  ASSERT_EQ(zqupenv(s_, "ZQNSCRAMBLE=20"), 0);
  EXPECT_EQ(zqunsi(s_, "a b", "p"), -1);  // a blank would become a NUL
  expect_block(ZQEARG, 0, 1060);
  ASSERT_EQ(zqunsi(s_, "ab", "p"), 0);
  EXPECT_EQ(std::string(s_->remote_user), std::string({'a' ^ 0x20, 'b' ^ 0x20}));
  // G is no hexadecimal digit. Setting the variable succeeds all the same; the value is judged
  // only when zqunsi uses it.
  ASSERT_EQ(zqupenv(s_, "ZQNSCRAMBLE=2G"), 0);
  EXPECT_EQ(zqunsi(s_, "ab", "p"), -1);
  expect_block(ZQEARG, 0, 1060);
  EXPECT_EQ(zqnctrm(s_), 0);  // the session end wipes them
  EXPECT_EQ(s_->remote_user[0], '\0');
  EXPECT_EQ(s_->remote_password[0], '\0');
}

}  // namespace
