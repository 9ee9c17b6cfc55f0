// Marshalling of requests and replies into packets, and the call-back
// dispatcher, over a channel that records what is written and serves scripted
// input. The wire bytes are built and taken apart here by a codec of the
// test's own.
#include "bpi/net/marshalling.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/net/connections.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "tests/net/wire.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::be16;
using zq::test::be32;
using zq::test::Bytes;
using zq::test::data_packet;
using zq::test::packet;

// --- The test's codec --------------------------------------------------------

void text(Bytes& b, const std::string& t) {
  // A string goes on the wire as its characters and a closing zero, with no length before it: "xy"
  // is three bytes and the empty string is a single zero byte.
  b.insert(b.end(), t.begin(), t.end());
  b.push_back(0);
}

// One packet taken off the wire. The type is its first byte, 1 for a call-back and 2 for data in
// these tests, and the payload leaves out the 3 header bytes.
struct Packet {
  unsigned char type;
  Bytes payload;
};

// Splits written bytes into packets; a length that does not add up fails.
std::vector<Packet> split(const Bytes& wire) {
  std::vector<Packet> out;
  std::size_t at = 0;
  while (at < wire.size()) {
    EXPECT_GE(wire.size() - at, 3u);
    // EXPECT records a failure but does not stop, so this break is what keeps the length from
    // being read past the end of the bytes.
    if (wire.size() - at < 3) break;
    // The length is big-endian and counts the header too: 02 00 10 starts a data packet of 16
    // bytes, 13 of them payload.
    const std::size_t length = (wire[at + 1] << 8) | wire[at + 2];
    EXPECT_GE(length, 3u);
    EXPECT_LE(at + length, wire.size());
    // Besides reading past the end, a length of 0 would leave the position where it is and loop
    // for ever.
    if (length < 3 || at + length > wire.size()) break;
    out.push_back({wire[at], Bytes(wire.begin() + at + 3, wire.begin() + at + length)});
    at += length;
  }
  return out;
}

// --- The channel ---------------------------------------------------------------

struct Line {
  Bytes written;
  std::vector<int32_t> writes;  // length of each write
  // Bytes already read stay in here and only read_at moves on. Clearing this without setting
  // read_at back to 0 would make unread() wrap round to a huge number.
  Bytes incoming;
  std::size_t read_at = 0;
  // Small on purpose of the reader's loop: a request for 13 bytes needs at least three reads (5, 5
  // and 3), so a reader that trusts one read to fill its buffer fails.
  int32_t chunk = 5;  // a read hands out at most this many bytes
  // Both switches stay on until a test turns them off. The failures carry 9001 and 9002 as their
  // origin, which tells the channel's own error from one raised by the marshalling code.
  bool fail_write = false;
  bool fail_read = false;

  std::size_t unread() const { return incoming.size() - read_at; }
  void serve(const Bytes& b) { incoming.insert(incoming.end(), b.begin(), b.end()); }
};

// The channel functions receive only the channel, so they reach the current test's script through
// this pointer. SetUp sets it, and it is valid only until TearDown.
Line* line = nullptr;

// Takes the whole length in one go or fails, so each entry in writes is one complete call by the
// marshalling code.
int32_t line_write(ZQNFB* channel, const void* bytes, int32_t length) {
  if (line->fail_write) return zq::fail(channel->session, ZQEWRITE, 9001);
  const auto* from = static_cast<const unsigned char*>(bytes);
  line->written.insert(line->written.end(), from, from + length);
  line->writes.push_back(length);
  return length;
}

int32_t line_read(ZQNFB* channel, void* into, int32_t length) {
  if (line->fail_read) return zq::fail(channel->session, ZQEREAD, 9002);
  // A length of 0 asks whether input waits and consumes nothing, so the target buffer is not
  // touched.
  if (length == 0) return line->unread() > 0 ? 1 : 0;
  // The smallest of what is unread, what is asked for and the chunk. With 7 bytes unread, requests
  // for 10 return 5, then 2, then 0, which stands for the end of the input.
  std::size_t n = line->unread();
  if (n > static_cast<std::size_t>(length)) n = static_cast<std::size_t>(length);
  if (n > static_cast<std::size_t>(line->chunk)) n = static_cast<std::size_t>(line->chunk);
  std::memcpy(into, line->incoming.data() + line->read_at, n);
  line->read_at += n;
  return static_cast<int32_t>(n);
}

int32_t line_close(ZQNFB*) { return 0; }

// Gives each test a session and one channel wired to line_. A test either writes with zqnprntf and
// compares line_.written, or scripts input with line_.serve and reads it with zqnscanf. The
// channel is not entered in the session's connection table; a test that needs it there puts it in
// and takes it out.
class MarshallingTest : public zq::test::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    line = &line_;
    // Zeroed memory matters: fields not set below, such as buffer and count, must start as null
    // and 0. TearDown releases it with free.
    ch_ = static_cast<ZQNFB*>(std::calloc(1, sizeof(ZQNFB)));
    ch_->chclose = line_close;
    ch_->chread = line_read;
    ch_->chwrite = line_write;
    // -1 means that no packet is partly read. Tests check for it again to prove that a message was
    // consumed to its last byte.
    ch_->end = -1;
    ch_->session = s_;
    // With 65 the error record includes its text; tests that want the shorter record lower this to
    // 64.
    ch_->peer_version = 65;
    use_packet_size(64);
  }
  void TearDown() override {
    // A call borrows the owned buffer by way of this pointer and must set it back to null on
    // success and failure alike. A test that sets the pointer itself has to clear it before it
    // ends.
    EXPECT_EQ(ch_->buffer, nullptr) << "the owned buffer stays in use";
    std::free(ch_);
    line = nullptr;
    SessionTest::TearDown();
  }
  // The packet buffer as the login attaches it: owned by the channel.
  void use_packet_size(int32_t size) {
    // The fill is not zero, so a byte that is sent without having been written shows up in the
    // comparison.
    buffer_.assign(static_cast<std::size_t>(size), 0xEE);
    ch_->packet_size = size;
    // Taken after the assign, which may move the storage. The vector keeps the memory; the channel
    // only points to it.
    ch_->owned_buffer = buffer_.data();
    // An assignment, not an OR: changing the packet size also wipes any broken or no-cache mark.
    ch_->flags = ZQNFOWNBUF;
  }
  // For failures whose error is ZQENET with the detail in the sub-code. Where ZQEPROTO is the
  // error itself, tests use expect_error instead.
  void expect_net(int32_t sub, int32_t who) {
    expect_error(ZQENET, who);
    EXPECT_EQ(zqegsub(s_), sub);
  }

  Line line_;
  ZQNFB* ch_ = nullptr;
  Bytes buffer_;
};

// A failed call leaves the channel broken (its peer is out of step); the
// cases below mend it by hand to go on.
void expect_broken_and_mend(ZQNFB* channel) {
  EXPECT_NE(channel->flags & ZQNFBROKEN, 0u);
  EXPECT_NE(channel->flags & ZQNFNOCACHE, 0u);
  // Only the flags are restored. Unread input, end and count stay as the failed call left them, so
  // a test that stops in mid-packet must reset those itself.
  channel->flags &= ~static_cast<uint32_t>(ZQNFBROKEN | ZQNFNOCACHE);
}

// --- Writing ---------------------------------------------------------------------

TEST_F(MarshallingTest, ChainedRequestGoesOutAsOneMessageInOnePacket) {
  const uint16_t opcode = 12, x = 0x1234, y = 0xFFFF;
  // The strings take 2, 1, 3, 2 and 3 bytes, so the payload is 2 + 11 + 4 = 17 bytes and the
  // packet 20, well inside the 64 allowed.
  Bytes payload;
  be16(payload, 12);
  for (const char* t : {"a", "", "bc", "d", "ef"}) text(payload, t);
  be16(payload, 0x1234);
  be16(payload, 0xFFFF);

  // The second call ends the message; the empty format then has nothing to send.
  ASSERT_EQ(zqnprntf(s_, ch_, "n2sssss", &opcode, "a", "", "bc", "d", "ef"), 0);
  // The leading n holds the message open: the values wait in the buffer, counted by count, and
  // nothing reaches the channel yet.
  EXPECT_TRUE(line_.written.empty());
  EXPECT_GT(ch_->count, 0);
  ASSERT_EQ(zqnprntf(s_, ch_, "22", &x, &y), 0);
  ASSERT_EQ(zqnprntf(s_, ch_, ""), 0);
  EXPECT_EQ(ch_->count, 0);
  EXPECT_EQ(line_.written, data_packet(payload));
  // Header and payload must leave in a single write, not one write each.
  EXPECT_EQ(line_.writes.size(), 1u);

  // Both calls keep it open: the empty format sends it.
  line_.written.clear();
  ASSERT_EQ(zqnprntf(s_, ch_, "n2sssss", &opcode, "a", "", "bc", "d", "ef"), 0);
  // The n works at the end of a format as well as at its start.
  ASSERT_EQ(zqnprntf(s_, ch_, "22n", &x, &y), 0);
  EXPECT_TRUE(line_.written.empty());
  ASSERT_EQ(zqnprntf(s_, ch_, ""), 0);
  EXPECT_EQ(line_.written, data_packet(payload));
  EXPECT_EQ(ch_->count, 0);
}

TEST_F(MarshallingTest, EveryCodeHasItsWireForm) {
  const uint8_t one = 0xAB;
  const uint16_t two = 0xBEEF;
  const uint32_t four = 0x01020304, cid = 0xCAFEF00D, time = 0x7FFFFFFF, handle = 0x80000001;
  const int negative = -2;
  const unsigned char run[3] = {0, 1, 2};
  const uint16_t run_size = 3;
  // Set beforehand because e takes no argument: it sends the error triple and message that the
  // session holds at that moment.
  zqesall(s_, 42, -7, 1234);
  ASSERT_EQ(zqesmsg(s_, "why"), 0);
  // Values are passed by address, strings directly, and b takes the address of its size before the
  // data. The i code narrows an int to two bytes, so -2 travels as FFFE.
  ASSERT_EQ(zqnprntf(s_, ch_, "124iCTHsbe", &one, &two, &four, &negative, &cid, &time, &handle, "xy", &run_size, run), 0);

  Bytes p{0xAB};
  be16(p, 0xBEEF);
  be32(p, 0x01020304);
  be16(p, 0xFFFE);
  be32(p, 0xCAFEF00D);
  be32(p, 0x7FFFFFFF);
  be32(p, 0x80000001);
  text(p, "xy");
  p.insert(p.end(), {0, 1, 2});
  be16(p, 42);
  // Negative parts of the triple go out in two's complement: 65536 - 7 = 65529, which is FFF9.
  be16(p, 0xFFF9);
  be16(p, 1234);
  // The message text is sent with its length in front and no closing zero, unlike a string sent
  // with s.
  be16(p, 3);
  p.insert(p.end(), {'w', 'h', 'y'});
  EXPECT_EQ(line_.written, data_packet(p));
}

TEST_F(MarshallingTest, ErrorRecordCarriesTextOnlyToNewerPeers) {
  zqesall(s_, 5, 6, 7);
  ASSERT_EQ(zqesmsg(s_, "text"), 0);
  ch_->peer_version = 64;
  ASSERT_EQ(zqnprntf(s_, ch_, "e"), 0);
  // Six bytes and nothing more. Even a zero length would be surplus here, and an older peer would
  // take it for the next value.
  Bytes p;
  be16(p, 5);
  be16(p, 6);
  be16(p, 7);
  EXPECT_EQ(line_.written, data_packet(p));
}

TEST_F(MarshallingTest, StringLongerThanThePacketStraddlesAndReadsBackWhole) {
  use_packet_size(16);
  const std::string long_text(40, 'q');
  const uint16_t code = 7;
  ASSERT_EQ(zqnprntf(s_, ch_, "2s2", &code, long_text.c_str(), &code), 0);
  const auto packets = split(line_.written);
  // The message has 2 + 41 + 2 = 45 bytes and a packet of 16 carries 13 of them, so more than one
  // packet boundary falls inside the string.
  ASSERT_GE(packets.size(), 3u);
  // Joining the payloads checks the content without fixing where the string is divided.
  Bytes joined;
  for (const auto& pk : packets) {
    EXPECT_EQ(pk.type, 2);
    EXPECT_LE(pk.payload.size() + 3, 16u);
    joined.insert(joined.end(), pk.payload.begin(), pk.payload.end());
  }
  Bytes expected;
  be16(expected, 7);
  text(expected, long_text);
  be16(expected, 7);
  EXPECT_EQ(joined, expected);
  // Only the last packet may be short: while a string still has bytes to send, each packet is
  // filled to its full 16.
  for (std::size_t i = 0; i + 1 < line_.writes.size(); ++i) EXPECT_EQ(line_.writes[i], 16);

  // The same bytes back: the reader rebuilds the string.
  line_.serve(line_.written);
  // The capacity is an input, passed by address ahead of the buffer, and it includes the closing
  // zero.
  uint16_t a = 0, b = 0, capacity = 64;
  char into[64];
  ASSERT_EQ(zqnscanf(s_, ch_, "2s2", &a, &capacity, into, &b), 0);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(into, long_text);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(ch_->end, -1);
  EXPECT_EQ(line_.unread(), 0u);
}

TEST_F(MarshallingTest, NumberThatDoesNotFitOpensTheNextPacket) {
  use_packet_size(16);
  const uint16_t v = 1;
  const uint32_t big = 0xA1B2C3D4;
  // 3 header bytes and 10 value bytes leave 3 bytes of room.
  ASSERT_EQ(zqnprntf(s_, ch_, "222224", &v, &v, &v, &v, &v, &big), 0);
  const auto packets = split(line_.written);
  // Unlike a string, a number is not divided. The first packet goes out with 13 bytes, its last 3
  // unused, and its length field says so.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].payload.size(), 10u);
  EXPECT_EQ(packets[1].payload, (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
}

TEST_F(MarshallingTest, CallBackMarkOnlyOpensAPacket) {
  const uint16_t code = 1;
  // In a write format, a sets the packet type to 1 and adds no payload byte of its own.
  ASSERT_EQ(zqnprntf(s_, ch_, "a2", &code), 0);
  EXPECT_EQ(line_.written, packet(1, Bytes{0, 1}));
  // Here the packet already holds a value, so its type can no longer change. The call fails and
  // drops what it had collected, leaving count at 0.
  EXPECT_EQ(zqnprntf(s_, ch_, "2a", &code), -1);
  expect_net(ZQEPROTO, zq::WHO_ZQNPRNTF);
  EXPECT_EQ(ch_->count, 0);
}

TEST_F(MarshallingTest, WriteFailureEndsTheCall) {
  use_packet_size(16);
  line_.fail_write = true;
  EXPECT_EQ(zqnprntf(s_, ch_, "s", "a string longer than one packet"), -1);
  // The channel's error must come through as it was, not be replaced by a ZQENET of the
  // marshalling code.
  expect_error(ZQEWRITE, 9001);
  EXPECT_EQ(ch_->count, 0);
}

// --- Reading ---------------------------------------------------------------------

TEST_F(MarshallingTest, ReaderTakesEveryCode) {
  Bytes p{0xAB};
  be16(p, 0xBEEF);
  be32(p, 0x01020304);
  be16(p, 0xFFFE);
  be32(p, 11);
  be32(p, 22);
  be32(p, 0x80000001);
  text(p, "xy");
  p.insert(p.end(), {9, 8, 7});
  p.insert(p.end(), {1, 1});  // skipped by B
  be16(p, static_cast<uint16_t>(-3));
  be16(p, 4);
  be16(p, 0xFFF0);
  be16(p, 2);
  p.insert(p.end(), {'o', 'k'});
  line_.serve(data_packet(p));

  uint8_t one = 0;
  uint16_t two = 0, run_size = 3, skip = 2, capacity = 8;
  uint32_t four = 0, cid = 0, time = 0, handle = 0;
  int i = 0;
  char str[8];
  unsigned char run[3] = {};
  // Before the call, capacity, run_size and skip must hold their sizes. B takes only a count and
  // stores nothing, and e takes no argument because it fills the session's error.
  ASSERT_EQ(zqnscanf(s_, ch_, "124iCTHsbBe", &one, &two, &four, &i, &cid, &time, &handle, &capacity, str, &run_size,
                     run, &skip),
            0);
  EXPECT_EQ(one, 0xAB);
  EXPECT_EQ(two, 0xBEEF);
  EXPECT_EQ(four, 0x01020304u);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(cid, 11u);
  EXPECT_EQ(time, 22u);
  EXPECT_EQ(handle, 0x80000001u);
  EXPECT_STREQ(str, "xy");
  EXPECT_EQ(run[0], 9);
  EXPECT_EQ(run[2], 7);
  // The error number is read as signed but the origin as unsigned: FFFD gives -3, while FFF0 stays
  // 65520.
  EXPECT_EQ(zqegerr(s_), -3);
  EXPECT_EQ(zqegsub(s_), 4);
  EXPECT_EQ(zqegwho(s_), 0xFFF0);
  EXPECT_STREQ(zqegmsg(s_), "ok");
  EXPECT_EQ(ch_->end, -1);
}

TEST_F(MarshallingTest, ErrorRecordFromAnOlderPeerLeavesTheMessage) {
  ch_->peer_version = 64;
  ASSERT_EQ(zqesmsg(s_, "kept"), 0);
  Bytes p;
  be16(p, 17);
  be16(p, 0);
  be16(p, 300);
  be16(p, 0);  // the status that follows
  line_.serve(data_packet(p));
  // With a version 64 peer the reader must not look for a text length. It would take the last two
  // bytes as an empty text and leave nothing for the status.
  uint16_t status = 9;
  ASSERT_EQ(zqnscanf(s_, ch_, "e2", &status), 0);
  EXPECT_EQ(zqegerr(s_), 17);
  EXPECT_EQ(zqegwho(s_), 300);
  EXPECT_STREQ(zqegmsg(s_), "kept");
  EXPECT_EQ(status, 0);
}

TEST_F(MarshallingTest, ReplyReadByTwoCallsKeepsItsPositionAndRefusesWriting) {
  Bytes p;
  be16(p, 1);
  be16(p, 2);
  line_.serve(data_packet(p));
  uint16_t a = 0, b = 0;
  ASSERT_EQ(zqnscanf(s_, ch_, "2", &a), 0);
  // Bytes left over in the current packet count as waiting input, even though the channel itself
  // has nothing more to give.
  EXPECT_EQ(zqnpeek(s_, ch_), 1);
  // A request now would take the rest of this reply for its own.
  EXPECT_EQ(zqnprntf(s_, ch_, "2", &a), -1);
  expect_error(ZQEPROTO, zq::WHO_ZQNPRNTF);
  EXPECT_TRUE(line_.written.empty());
  expect_broken_and_mend(ch_);
  // The refused write did not disturb the reading position, so the second value is still there
  // once the flags are mended.
  ASSERT_EQ(zqnscanf(s_, ch_, "2", &b), 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(zqnpeek(s_, ch_), 0);
  ASSERT_EQ(zqnprntf(s_, ch_, "2", &a), 0);
}

TEST_F(MarshallingTest, NumberAcrossAPacketEndIsTakenFromTheNextPacket) {
  Bytes first;
  be16(first, 5);
  // The reader's side of the writer's rule: two bytes cannot hold a 4, so they are passed over and
  // the value starts at the next packet, where 00 00 01 00 gives 256.
  first.insert(first.end(), {0xDD, 0xDD});  // dropped
  line_.serve(data_packet(first));
  line_.serve(data_packet(Bytes{0, 0, 1, 0}));
  line_.serve(data_packet(Bytes{0, 0, 1}));  // too short for the next one
  uint16_t a = 0;
  uint32_t b = 0, c = 0;
  ASSERT_EQ(zqnscanf(s_, ch_, "24", &a, &b), 0);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 256u);
  EXPECT_EQ(zqnscanf(s_, ch_, "4", &c), -1);
  expect_net(ZQEPROTO, zq::WHO_ZQNSCANF);
}

TEST_F(MarshallingTest, SkipAndRunsContinueAcrossPackets) {
  line_.serve(data_packet(Bytes(10, 1)));
  line_.serve(data_packet(Bytes{}));  // an empty packet is passed over
  Bytes rest(5, 2);
  rest.insert(rest.end(), {'a', 'b', 'c'});
  line_.serve(data_packet(rest));
  line_.serve(data_packet(Bytes{'d', 0, 7, 8}));
  // The skip of 15 takes ten bytes from the first packet, none from the empty one and five from
  // the third. The string then joins "abc" and "d", and the run starts right after its zero.
  uint16_t skip = 15, capacity = 10, run_size = 2;
  char str[10];
  unsigned char run[2] = {};
  ASSERT_EQ(zqnscanf(s_, ch_, "Bsb", &skip, &capacity, str, &run_size, run), 0);
  EXPECT_STREQ(str, "abcd");
  EXPECT_EQ(run[0], 7);
  EXPECT_EQ(run[1], 8);
}

TEST_F(MarshallingTest, LongStringIsCutAndTheRestOfTheFormatRead) {
  Bytes p;
  text(p, "abcdefgh");
  be16(p, 77);
  line_.serve(data_packet(p));
  // Room for three characters and the zero. The remaining "defgh" is read and thrown away, so that
  // the 2 behind it still finds 77 although the call reports failure.
  uint16_t capacity = 4, after = 0;
  char str[4];
  EXPECT_EQ(zqnscanf(s_, ch_, "s2", &capacity, str, &after), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQNSCANF);
  EXPECT_STREQ(str, "abc");
  EXPECT_EQ(after, 77);
  EXPECT_EQ(ch_->end, -1);
}

TEST_F(MarshallingTest, PollOnAnIdleChannelReturnsAtOnce) {
  uint16_t v = 99;
  // In a read format, a polls: with nothing waiting, the rest of the format is skipped and the
  // call still returns 0. The caller can tell only by the untouched variable.
  EXPECT_EQ(zqnscanf(s_, ch_, "a2", &v), 0);
  EXPECT_EQ(v, 99);
  EXPECT_EQ(zqnpeek(s_, ch_), 0);

  line_.serve(data_packet(Bytes{0, 3}));
  EXPECT_GT(zqnpeek(s_, ch_), 0);
  ASSERT_EQ(zqnscanf(s_, ch_, "a2", &v), 0);
  EXPECT_EQ(v, 3);
  line_.serve(data_packet(Bytes{0, 4}));
  // A waits for input where a would return; with a packet already there, both read the same.
  ASSERT_EQ(zqnscanf(s_, ch_, "A2", &v), 0);
  EXPECT_EQ(v, 4);
}

TEST_F(MarshallingTest, BadPacketLengthBreaksTheChannel) {
  for (uint32_t length : {2u, 65u}) {
    SCOPED_TRACE(length);
    // Clears the marks left by the round before; otherwise this round would be refused before it
    // read anything.
    ch_->flags = ZQNFOWNBUF;
    Bytes header{2};
    be16(header, length);
    line_.serve(header);
    line_.serve(Bytes(70, 0));
    uint16_t v = 0;
    EXPECT_EQ(zqnscanf(s_, ch_, "2", &v), -1);
    expect_net(ZQEPROTO, zq::WHO_ZQNSCANF);
    EXPECT_EQ(ch_->flags & (ZQNFBROKEN | ZQNFNOCACHE), static_cast<uint32_t>(ZQNFBROKEN | ZQNFNOCACHE));
    zqecall(s_);
    EXPECT_EQ(zqnprntf(s_, ch_, "2", &v), -1);
    expect_net(ZQEPROTO, zq::WHO_ZQNPRNTF);
    // A broken channel must be refused before the line is touched, so the read position may not
    // move.
    const std::size_t read_before = line_.read_at;
    EXPECT_EQ(zqnscanf(s_, ch_, "2", &v), -1);
    EXPECT_EQ(line_.read_at, read_before);
  }
}

TEST_F(MarshallingTest, ShortOrFailedReads) {
  line_.serve(Bytes{2, 0});  // a header cut short
  uint16_t v = 0;
  EXPECT_EQ(zqnscanf(s_, ch_, "2", &v), -1);
  expect_net(ZQEPROTO, zq::WHO_ZQNSCANF);
  expect_broken_and_mend(ch_);

  // The length of 8 promises five payload bytes and only one follows.
  line_.serve(Bytes{2, 0, 8, 1});  // a payload cut short
  EXPECT_EQ(zqnscanf(s_, ch_, "2", &v), -1);
  expect_net(ZQEPROTO, zq::WHO_ZQNSCANF);
  expect_broken_and_mend(ch_);

  line_.fail_read = true;
  EXPECT_EQ(zqnscanf(s_, ch_, "2", &v), -1);
  expect_error(ZQEREAD, 9002);
  expect_broken_and_mend(ch_);
  // The read failure is still switched on. A peek must report it as -1, not as 0 for no input.
  EXPECT_EQ(zqnpeek(s_, ch_), -1);
}

TEST_F(MarshallingTest, ArgumentAndCodeErrors) {
  uint16_t v = 0;
  int n = 0;
  // The call is made while the arguments are evaluated, so the error fields read in here belong to
  // that call. The counter names the failing case in the trace.
  auto check = [&](int32_t result, int32_t error, int32_t sub, int32_t who) {
    SCOPED_TRACE(n++);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(zqegerr(s_), error);
    EXPECT_EQ(zqegsub(s_), sub);
    EXPECT_EQ(zqegwho(s_), who);
  };
  check(zqnprntf(s_, nullptr, "2", &v), ZQEARG, 0, zq::WHO_ZQNPRNTF);
  // A null format is an error for both directions, but an empty one only for reading; for writing
  // it means sending what is held.
  check(zqnprntf(s_, ch_, nullptr), ZQEARG, 0, zq::WHO_ZQNPRNTF);
  check(zqnscanf(s_, nullptr, "2", &v), ZQEARG, 0, zq::WHO_ZQNSCANF);
  check(zqnscanf(s_, ch_, ""), ZQEARG, 0, zq::WHO_ZQNSCANF);
  EXPECT_EQ(ch_->flags & ZQNFBROKEN, 0u);  // nothing was begun
  // Each direction has its own set of codes: A and B exist only for reading and n only for
  // writing. A code from the wrong set fails like an unknown one, and after the call has begun, so
  // the channel must be mended each time.
  check(zqnprntf(s_, ch_, "A"), ZQENET, 11, zq::WHO_ZQNPRNTF);
  expect_broken_and_mend(ch_);
  check(zqnprntf(s_, ch_, "B", &v), ZQENET, 11, zq::WHO_ZQNPRNTF);
  expect_broken_and_mend(ch_);
  check(zqnscanf(s_, ch_, "n"), ZQENET, 11, zq::WHO_ZQNSCANF);
  expect_broken_and_mend(ch_);
  check(zqnscanf(s_, ch_, "x"), ZQENET, 11, zq::WHO_ZQNSCANF);
  expect_broken_and_mend(ch_);
  const uint16_t three = 3;  // bytes of a run whose data is missing
  check(zqnprntf(s_, ch_, "b", &three, nullptr), ZQEARG, 0, zq::WHO_ZQNPRNTF);
  expect_broken_and_mend(ch_);
  EXPECT_TRUE(line_.written.empty());
  check(zqnpeek(s_, nullptr), ZQEARG, 0, zq::WHO_ZQNPEEK);
  // With no owned buffer and none in use there is nowhere to build or read a packet, so both calls
  // refuse.
  ch_->owned_buffer = nullptr;
  check(zqnprntf(s_, ch_, "2", &v), ZQEARG, 0, zq::WHO_ZQNPRNTF);
  check(zqnscanf(s_, ch_, "2", &v), ZQEARG, 0, zq::WHO_ZQNSCANF);
}

// A buffer in use, as during a login, is used and left in use.
TEST_F(MarshallingTest, BufferInUseIsLeftInUse) {
  Bytes login(256);
  ch_->owned_buffer = nullptr;
  ch_->flags = 0;
  ch_->buffer = login.data();
  const uint16_t v = 3;
  ASSERT_EQ(zqnprntf(s_, ch_, "2", &v), 0);
  EXPECT_EQ(ch_->buffer, login.data());
  EXPECT_EQ(line_.written, data_packet(Bytes{0, 3}));
  // The vector belongs to this test, and TearDown expects the pointer to be null.
  ch_->buffer = nullptr;
}

// --- Call-backs ------------------------------------------------------------------

uint32_t seen_value = 0;
// What the handler returns to the dispatcher: 0 for done, 1 to have the session's error sent to
// the peer.
int32_t handler_result = 0;

// Runs inside the zqnscanf that met the call-back. The dispatcher has already taken the code, so
// the nested call here reads on from the value behind it.
int32_t test_handler(ZQSESS* s, ZQNFB* channel) {
  if (zqnscanf(s, channel, "4", &seen_value) != 0) return -1;
  if (handler_result == 1) zqesall(s, 50, 51, 52);
  return handler_result;
}

// Puts test_handler at code 1 of zqncbtab, which is shared by the whole process, so the old entry
// must be put back or later tests would dispatch to this handler.
class CallBackTest : public MarshallingTest {
 protected:
  void SetUp() override {
    MarshallingTest::SetUp();
    saved_ = zqncbtab[1];
    zqncbtab[1] = test_handler;
    seen_value = 0;
    handler_result = 0;
  }
  void TearDown() override {
    zqncbtab[1] = saved_;
    MarshallingTest::TearDown();
  }
  static Bytes call_back(uint16_t code, uint32_t value) {
    Bytes p;
    be16(p, code);
    be32(p, value);
    return packet(1, p);
  }
  ZQNCBFN saved_ = nullptr;
};

TEST_F(CallBackTest, CallBackAheadOfTheReplyIsHandledThenTheReplyRead) {
  line_.serve(call_back(1, 0xFEED));
  Bytes reply;
  be16(reply, 0);
  be16(reply, 44);
  line_.serve(data_packet(reply));
  uint16_t status = 9, value = 0;
  ASSERT_EQ(zqnscanf(s_, ch_, "22", &status, &value), 0);
  EXPECT_EQ(seen_value, 0xFEEDu);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(value, 44);
  // A handler that returns 0 causes no answer: the peer gets nothing back for the call-back.
  EXPECT_TRUE(line_.written.empty());
}

TEST_F(CallBackTest, PollAndWaitFinishOnACallBack) {
  line_.serve(call_back(1, 1));
  // The call-back alone satisfies the poll; it does not go on to wait for a data packet.
  ASSERT_EQ(zqnscanf(s_, ch_, "a"), 0);
  EXPECT_EQ(seen_value, 1u);
  line_.serve(call_back(1, 2));
  ASSERT_EQ(zqnscanf(s_, ch_, "A"), 0);
  EXPECT_EQ(seen_value, 2u);
  EXPECT_EQ(ch_->end, -1);
}

TEST_F(CallBackTest, HandlerAskingToReportSendsTheErrorBack) {
  handler_result = 1;
  // Keeps the message text out of the answer, so that it consists of four numbers only.
  ch_->peer_version = 64;
  line_.serve(call_back(1, 5));
  ASSERT_EQ(zqnscanf(s_, ch_, "a"), 0);
  Bytes p;
  // The answer has the form of a failure reply: status 1 and then the error triple the handler
  // set.
  be16(p, 1);
  be16(p, 50);
  be16(p, 51);
  be16(p, 52);
  EXPECT_EQ(line_.written, data_packet(p));
}

TEST_F(CallBackTest, CodeWithoutHandlerIsDrainedAndFailsTheWait) {
  for (uint16_t code : {0, 3, 4}) {
    SCOPED_TRACE(code);
    line_.serve(call_back(code, 1));
    line_.serve(data_packet(Bytes{0, 0, 0, 0}));
    uint16_t status = 0;
    EXPECT_EQ(zqnscanf(s_, ch_, "2", &status), -1);
    expect_error(ZQEPROTO, zq::WHO_ZQNCBDSP);
    EXPECT_EQ(zqegsub(s_), 0);
    // Both the call-back's value and the reply behind it have been read away, so nothing of either
    // can be taken for a later answer.
    EXPECT_EQ(line_.unread(), 0u);
    EXPECT_EQ(ch_->end, -1);
    EXPECT_EQ(seen_value, 0u);
    expect_broken_and_mend(ch_);  // the reply behind it is lost
  }
}

// A call-back met while a handler reads its values (here: packets that
// carry only their code) is refused at once; dispatching it would nest one
// handler in the other, as deep as the peer likes.
TEST_F(CallBackTest, CallBackInsideAHandlerBreaksTheChannel) {
  Bytes flood;
  const Bytes code_only = packet(1, Bytes{0, 1});
  // At 5 bytes each this is 1,000,000 bytes of input, and one nested handler per packet would go
  // 200,000 deep.
  constexpr int kCount = 200000;
  flood.reserve(code_only.size() * kCount);
  for (int i = 0; i < kCount; ++i) flood.insert(flood.end(), code_only.begin(), code_only.end());
  line_.serve(flood);
  line_.serve(data_packet(Bytes{0, 0}));
  uint16_t status = 9;
  EXPECT_EQ(zqnscanf(s_, ch_, "2", &status), -1);
  expect_error(ZQEPROTO, zq::WHO_ZQNCBDSP);
  EXPECT_EQ(zqegsub(s_), 0);
  // The handler finds no value behind its code, so its read opens the next packet and meets the
  // second call-back. That one is refused, and reading stops at byte 10.
  EXPECT_EQ(line_.read_at, 2 * code_only.size());  // the handler's packet and the one met inside it
  EXPECT_EQ(status, 9);
  // The mark must be cleared on the failing path too, or each later call-back on this channel
  // would be refused as nested.
  EXPECT_EQ(ch_->flags & zq::kChannelInHandler, 0u);
  expect_broken_and_mend(ch_);
}

TEST_F(CallBackTest, ShortCallBackPacketFailsTheWait) {
  // Too short for the handler's value; too short for the code, before a reply.
  const Bytes cases[] = {packet(1, Bytes{0, 1, 0}), packet(1, Bytes{0})};
  for (const Bytes& call : cases) {
    SCOPED_TRACE(call.size());
    line_.serve(call);
    // Three payload bytes are too few for the handler's four-byte value, so it cannot be completed
    // from the reply either.
    line_.serve(data_packet(Bytes{0, 0, 9}));
    uint16_t status = 0;
    EXPECT_EQ(zqnscanf(s_, ch_, "2", &status), -1);
    expect_net(ZQEPROTO, zq::WHO_ZQNSCANF);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen_value, 0u);
    expect_broken_and_mend(ch_);
    // The two cases can stop at different points of the input, so the script and the channel's
    // position are both reset by hand before the next one.
    line_.incoming.clear();
    line_.read_at = 0;
    ch_->end = -1;
    ch_->count = 0;
  }
}

// --- A caller: disposing of filter context areas on the servers --------------

TEST_F(MarshallingTest, FilterContextDisposalAsksTheServersAndTakesTheirError) {
  ASSERT_NE(s_->connections, nullptr);
  // Entered by hand, the channel passes for a connected server. The reply can be scripted before
  // the request because the line hands it out only when it is read.
  s_->connections[0].channel = ch_;
  Bytes reply;
  be16(reply, 1);
  be16(reply, 66);
  be16(reply, 3);
  be16(reply, 900);
  be16(reply, 4);
  reply.insert(reply.end(), {'g', 'o', 'n', 'e'});
  line_.serve(data_packet(reply));
  EXPECT_EQ(zqfcadsp(s_, nullptr), -1);
  // Taken out again because the fixture frees the channel itself, before the session is torn down.
  s_->connections[0].channel = nullptr;

  Bytes request;
  be16(request, 69);
  // A null name is sent as the number 1 and an empty string.
  be16(request, 1);
  text(request, "");
  EXPECT_EQ(line_.written, data_packet(request));
  // The call ends with the server's triple and text in the session, as if the failure had happened
  // here.
  EXPECT_EQ(zqegerr(s_), 66);
  EXPECT_EQ(zqegsub(s_), 3);
  EXPECT_EQ(zqegwho(s_), 900);
  EXPECT_STREQ(zqegmsg(s_), "gone");
}

}  // namespace
