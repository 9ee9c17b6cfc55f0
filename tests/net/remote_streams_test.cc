// remote_streams_test.cc: remote stream layers over a scripted server
// (zqnrsatt and the slots): what each slot sends, and the replies a layer
// cannot hold, which are read past and refused without writing past the
// layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/catalog/records.h"
#include "bpi/net/remote_streams.h"
#include "bpi/net/requests.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"
#include "tests/net/scripted_channel.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::be16;
using zq::test::be32;
using zq::test::Bytes;
using zq::test::Channel;
using zq::test::data_packet;
using zq::test::Line;
using zq::test::payloads;

constexpr uint32_t kId = 5;
constexpr int32_t kBuffer = Channel::kPacketSize - 4 - 8;  // a read stream of one server word

Bytes& operator+=(Bytes& to, const Bytes& more) {
  to.insert(to.end(), more.begin(), more.end());
  return to;
}

// Packets of a reply: its numbers in the first, then a byte run, which
// straddles as many packets as the packet size needs.
Bytes packets(const Bytes& numbers, const Bytes& run) {
  Bytes script = data_packet(numbers);
  constexpr std::size_t kPayload = Channel::kPacketSize - 3;
  for (std::size_t at = 0; at < run.size(); at += kPayload) {
    const auto end = run.begin() + static_cast<long>(std::min(run.size(), at + kPayload));
    script += data_packet(Bytes(run.begin() + static_cast<long>(at), end));
  }
  return script;
}

// An announcement: the id, the flags; a read stream's status 0, w and w
// words 0x11111111 * (i + 1).
Bytes announcement(uint16_t flags, uint16_t w) {
  Bytes b;
  be32(b, kId);
  be16(b, flags);
  if ((flags & zq::kServerReadStream) == 0) return data_packet(b);
  be16(b, 0);
  be16(b, w);
  Bytes words;
  for (uint16_t i = 0; i < w; ++i) be32(words, 0x11111111u * (i + 1u));
  return packets(b, words);
}

// A fill's reply: status, one server word, the count and the bytes.
Bytes block(uint16_t status, uint32_t word, const std::string& bytes) {
  Bytes b;
  be16(b, status);
  be32(b, word);
  be16(b, static_cast<uint32_t>(bytes.size()));
  return packets(b, Bytes(bytes.begin(), bytes.end()));
}

Bytes status(uint16_t value) {
  Bytes b;
  be16(b, value);
  return data_packet(b);
}

// A request naming the stream: the opcode, the id, then 16-bit words.
Bytes request(uint16_t opcode, std::initializer_list<uint32_t> words = {}) {
  Bytes b;
  be16(b, opcode);
  be32(b, kId);
  for (const uint32_t w : words) be16(b, w);
  return b;
}

// Request 19 to the block of one server word.
Bytes seek_request(uint32_t word) {
  Bytes b;
  be16(b, zq::kRequestStreamSeek);
  be32(b, kId);
  be32(b, word);
  return b;
}

// The server's word as the layer keeps it: the bytes as they came.
ZQSPOS wire_word(uint32_t big_endian) {
  Bytes b;
  be32(b, big_endian);
  ZQSPOS word = 0;
  std::memcpy(&word, b.data(), sizeof word);
  return word;
}

class RemoteStreams : public zq::test::SessionTest {
 protected:
  void TearDown() override {
    zqfbfr(layer_);
    zq::test::SessionTest::TearDown();
  }

  // Serves script, afresh, on a channel of the peer version.
  void serve(const Bytes& script, uint16_t version = 65) {
    line_ = Line{};
    line_.incoming = script;
    channel_ = std::make_unique<Channel>(s_, &line_, version);
  }
  // The same to an attach.
  int32_t attach(const Bytes& script, uint16_t version = 65, int32_t private_size = 0) {
    serve(script, version);
    return zqnrsatt(s_, channel_->block, &layer_, private_size);
  }
  void expect_error(int32_t error, int32_t sub, int32_t who) {
    EXPECT_EQ(zqegerr(s_), error);
    EXPECT_EQ(zqegsub(s_), sub);
    EXPECT_EQ(zqegwho(s_), who);
  }
  bool in_step() const {
    return line_.read_at == line_.incoming.size() && (channel_->block->flags & ZQNFBROKEN) == 0;
  }

  Line line_;
  std::unique_ptr<Channel> channel_;
  ZQSTREAM* layer_ = nullptr;
};

TEST_F(RemoteStreams, AReadStreamAttached) {
  ASSERT_EQ(attach(announcement(zq::kServerReadStream | 0x0100, 1), 65, 16), 0) << zqegerr(s_);
  ASSERT_NE(layer_, nullptr);
  EXPECT_EQ(layer_->flags, ZQSFOPEN | ZQSFREM) << "bits no server flag names are dropped";
  EXPECT_EQ(layer_->remote_id, static_cast<int32_t>(kId));
  EXPECT_EQ(layer_->bufsize, kBuffer);
  EXPECT_EQ(layer_->nwords, 2);
  EXPECT_NE(layer_->priv, nullptr);
  EXPECT_EQ(layer_->next, nullptr);
  EXPECT_EQ(layer_->close, zqnrscl0);
  EXPECT_TRUE(in_step());
  ZQSPOS at[2] = {9, 9};
  ASSERT_EQ(zqftell(layer_, at), 0);
  EXPECT_EQ(at[0], 0u);
  EXPECT_EQ(at[1], wire_word(0x11111111));
}

TEST_F(RemoteStreams, AWriteStreamAndNoStream) {
  ASSERT_EQ(attach(announcement(ZQSFDCLS, 0)), 0) << zqegerr(s_);
  ASSERT_NE(layer_, nullptr);
  EXPECT_EQ(layer_->nwords, 1);
  EXPECT_EQ(layer_->bufsize, Channel::kPacketSize - 8);
  EXPECT_EQ(layer_->len, layer_->bufsize) << "the whole buffer is free";
  EXPECT_EQ(layer_->flush, zqnrsflu);
  EXPECT_EQ(layer_->close, zqnrscl1);
  zqfbfr(layer_);
  layer_ = nullptr;
  Bytes none;
  be32(none, 0);
  EXPECT_EQ(attach(data_packet(none)), 0);
  EXPECT_EQ(layer_, nullptr);
  EXPECT_TRUE(in_step());
}

// A read stream the server cannot open: its status 1 and error record.
TEST_F(RemoteStreams, AReadStreamRefused) {
  Bytes b;
  be32(b, kId);
  for (const uint32_t v : {1u, 1u, 43u, 0u, 2222u, 0u}) be16(b, v);
  EXPECT_EQ(attach(data_packet(b)), -1);
  expect_error(43, 0, 2222);
  EXPECT_EQ(layer_, nullptr);
  EXPECT_TRUE(in_step());
}

// Layouts a layer cannot take: the words are read past, the server's
// stream is closed with "24" alone, and the attach fails with 65/39; a
// given layer is left as it was.
TEST_F(RemoteStreams, LayoutsRefused) {
  struct Case {
    const char* name;
    uint16_t w;
    int32_t given_buffer;  // a given layer's buffer; -1 none
  };
  const Case cases[] = {
      {"4w + 8 the packet size", (Channel::kPacketSize - 8) / 4, -1},
      {"4w + 8 above the packet size", 200, -1},
      {"beyond the given layer", 1, kBuffer - 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZQSTREAM* given = nullptr;
    if (c.given_buffer >= 0) {
      ASSERT_EQ(zqfbal(s_, c.given_buffer, 2, 0, 0, &given), 0);
    }
    layer_ = given;
    Bytes script = announcement(zq::kServerReadStream, c.w);
    script += status(0);
    EXPECT_EQ(attach(script), -1);
    expect_error(ZQENET, ZQEPROTO, zq::WHO_ZQNRSATT);
    EXPECT_TRUE(in_step());
    EXPECT_EQ(payloads(line_.written), request(zq::kRequestStreamClose));
    EXPECT_EQ(layer_, given);
    if (given != nullptr) {
      EXPECT_EQ(given->bufsize, c.given_buffer);
      EXPECT_EQ(given->remote_id, 0);
    }
    zqfbfr(layer_);
    layer_ = nullptr;
  }
}

// A given layer large enough is laid out anew in its block.
TEST_F(RemoteStreams, AGivenLayerReused) {
  ASSERT_EQ(zqfbal(s_, kBuffer, 2, 16, 0, &layer_), 0);
  ZQSTREAM* given = layer_;
  const int32_t allocsize = given->allocsize;
  given->flags = 0;
  ASSERT_EQ(attach(announcement(zq::kServerReadStream, 1), 65, 16), 0) << zqegerr(s_);
  EXPECT_EQ(layer_, given);
  EXPECT_EQ(layer_->allocsize, allocsize);
  EXPECT_EQ(layer_->flags, ZQSFOPEN | ZQSFREM);
}

// Fills: a block, the last block (no request after it), a block of 0
// bytes (at the end, no request after it), a count above the buffer (read
// past, 65/39, the layer failed, nothing written past the buffer).
TEST_F(RemoteStreams, Fills) {
  Bytes script = announcement(zq::kServerReadStream, 1);
  script += block(0, 0x22222222, "abc");
  script += block(zq::kStatusLastBlock, 0x33333333, "de");
  ASSERT_EQ(attach(script), 0) << zqegerr(s_);
  std::string got;
  for (int32_t c = ZQFGETC(layer_); c >= 0; c = ZQFGETC(layer_)) got += static_cast<char>(c);
  EXPECT_EQ(got, "abcde");
  EXPECT_EQ(ZQFGETC(layer_), -1);
  EXPECT_NE(layer_->flags & ZQSFLAST, 0);
  Bytes two = request(zq::kRequestStreamFill);
  two += request(zq::kRequestStreamFill);
  EXPECT_EQ(payloads(line_.written), two);
  EXPECT_TRUE(in_step());
  zqfbfr(layer_);
  layer_ = nullptr;

  script = announcement(zq::kServerReadStream, 1);
  script += block(0, 0x22222222, "");
  ASSERT_EQ(attach(script), 0);
  EXPECT_EQ(ZQFGETC(layer_), -1);
  EXPECT_NE(layer_->flags & ZQSFEOF, 0);
  EXPECT_EQ(ZQFGETC(layer_), -1);
  EXPECT_EQ(payloads(line_.written), request(zq::kRequestStreamFill)) << "nothing after the end";
  zqfbfr(layer_);
  layer_ = nullptr;

  script = announcement(zq::kServerReadStream, 1);
  script += block(0, 0x22222222, std::string(kBuffer + 16, 'x'));
  ASSERT_EQ(attach(script), 0);
  EXPECT_EQ(ZQFGETC(layer_), -1);
  expect_error(ZQENET, ZQEPROTO, zq::WHO_ZQNRSFIL);
  EXPECT_NE(layer_->flags & ZQSFERR, 0);
  EXPECT_TRUE(in_step());
}

// Seeks: inside the block nothing is sent; past the bytes held 8; beyond
// the buffer 8 and -302; to another block request 19 with the server's
// word, then the fill and the bytes skipped.
TEST_F(RemoteStreams, Seeks) {
  Bytes script = announcement(zq::kServerReadStream, 1);
  script += block(0, 0x22222222, "abcdef");
  script += status(0);
  script += block(0, 0x11111111, "ABCDEF");
  ASSERT_EQ(attach(script), 0) << zqegerr(s_);
  EXPECT_EQ(ZQFGETC(layer_), 'a');
  ZQSPOS at[2] = {4, wire_word(0x22222222)};
  ASSERT_EQ(zqfseek(layer_, at), 0);
  EXPECT_EQ(ZQFGETC(layer_), 'e');
  at[0] = 7;
  EXPECT_EQ(zqfseek(layer_, at), -1);
  expect_error(ZQEARG, 0, zq::WHO_ZQNRSSEK);
  at[0] = kBuffer + 1;
  EXPECT_EQ(zqfseek(layer_, at), -302);
  EXPECT_EQ(payloads(line_.written), request(zq::kRequestStreamFill)) << "no seek sent";
  const ZQSPOS other[2] = {2, wire_word(0x11111111)};
  ASSERT_EQ(zqfseek(layer_, other), 0) << zqegerr(s_);
  EXPECT_EQ(ZQFGETC(layer_), 'C');
  Bytes sent = request(zq::kRequestStreamFill);
  sent += seek_request(0x11111111);
  sent += request(zq::kRequestStreamFill);
  EXPECT_EQ(payloads(line_.written), sent);
  EXPECT_TRUE(in_step());
}

// A block named but not fetched yet (the first one after the attach):
// a position inside it is reached through the server, not refused as
// lying beyond the bytes held.
TEST_F(RemoteStreams, ASeekIntoTheBlockNotYetFetched) {
  Bytes script = announcement(zq::kServerReadStream, 1);
  script += status(0);
  script += block(0, 0x11111111, "abcdef");
  ASSERT_EQ(attach(script), 0) << zqegerr(s_);
  const ZQSPOS at[2] = {3, wire_word(0x11111111)};
  ASSERT_EQ(zqfseek(layer_, at), 0) << zqegerr(s_);
  EXPECT_EQ(ZQFGETC(layer_), 'd');
  Bytes sent = seek_request(0x11111111);
  sent += request(zq::kRequestStreamFill);
  EXPECT_EQ(payloads(line_.written), sent);
  EXPECT_TRUE(in_step());
}

// A fill refused after the server's words came (a count above the buffer)
// leaves those words with the last block's bytes: a seek to them is not
// served from the buffer but through the server (request 19).
TEST_F(RemoteStreams, ASeekAfterAFailedFillGoesToTheServer) {
  Bytes script = announcement(zq::kServerReadStream, 1);
  script += block(0, 0x22222222, "abcdef");
  script += block(0, 0x33333333, std::string(kBuffer + 1, 'x'));
  script += status(0);
  script += block(0, 0x33333333, "XYZ");
  ASSERT_EQ(attach(script), 0) << zqegerr(s_);
  std::string got;
  for (int32_t c = ZQFGETC(layer_); c >= 0; c = ZQFGETC(layer_)) got += static_cast<char>(c);
  EXPECT_EQ(got, "abcdef");
  expect_error(ZQENET, ZQEPROTO, zq::WHO_ZQNRSFIL);
  const ZQSPOS at[2] = {0, wire_word(0x33333333)};
  ASSERT_EQ(zqfseek(layer_, at), 0) << zqegerr(s_);
  EXPECT_EQ(ZQFGETC(layer_), 'X') << "not the bytes of the block before";
  Bytes sent = request(zq::kRequestStreamFill);
  sent += request(zq::kRequestStreamFill);
  sent += seek_request(0x33333333);
  sent += request(zq::kRequestStreamFill);
  EXPECT_EQ(payloads(line_.written), sent);
  EXPECT_TRUE(in_step());
}

// A record request's stream of the other kind than its reply needs (a
// write stream for a read, a read stream for a write) is closed on the
// server and refused with 65, sub-code 39: a read would take a write
// stream's empty buffer for the record's bytes. A new layer is freed; the
// handle's idle block stays the handle's, closed.
TEST_F(RemoteStreams, ARecordStreamOfTheOtherKindIsRefused) {
  struct Case {
    const char* name;
    int32_t which;  // 1 the read stream, 2 the write stream
    uint16_t flags;
    bool idle_block;
  };
  const Case cases[] = {{"a write stream for a read", 1, 0, false},
                        {"a read stream for a write", 2, zq::kServerReadStream, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes script = announcement(k.flags, 1);
    script += status(0);
    serve(script);
    ZQCH c{};
    ZQSTREAM*& slot = k.which == 1 ? c.read_stream : c.write_stream;
    if (k.idle_block) {
      ASSERT_EQ(zqfbal(s_, kBuffer, 2, 16, 0, &slot), 0);
      slot->flags = 0;
    }
    ZQSTREAM* const idle = slot;
    ZQBH h{};
    EXPECT_EQ(zq::after_record(s_, &c, &h, channel_->block, 1, k.which), -1);
    expect_error(ZQENET, ZQEPROTO, zq::WHO_AFTER_RECORD);
    EXPECT_EQ(payloads(line_.written), request(zq::kRequestStreamClose, {0}));
    EXPECT_TRUE(in_step());
    EXPECT_EQ(slot, idle);
    if (idle != nullptr) {
      EXPECT_EQ(idle->flags, 0) << "closed";
    }
    zqfbfr(slot);
  }
}

// Write-outs: the bytes go as request 21; a refusal leaves the layer full
// and failed, so that the next put fails without a request.
TEST_F(RemoteStreams, WriteOuts) {
  Bytes script = announcement(0, 0);
  script += status(0);
  Bytes refused;
  for (const uint32_t v : {1u, 28u, 0u, 2222u, 0u}) be16(refused, v);
  script += data_packet(refused);
  ASSERT_EQ(attach(script), 0) << zqegerr(s_);
  EXPECT_EQ(zqfputs("hello", layer_), 0);
  EXPECT_EQ(zqnrsflu(-1, layer_), 0);
  EXPECT_EQ(layer_->flags & ZQSFDIRT, 0);
  EXPECT_EQ(zqfputs("more", layer_), 0);
  EXPECT_EQ(zqnrsflu('!', layer_), -1);
  expect_error(28, 0, 2222);
  EXPECT_NE(layer_->flags & ZQSFERR, 0);
  EXPECT_EQ(ZQFPUTC('x', layer_), -1);
  Bytes sent = request(zq::kRequestStreamFlush, {5});
  sent.insert(sent.end(), {'h', 'e', 'l', 'l', 'o'});
  sent += request(zq::kRequestStreamFlush, {4});
  sent.insert(sent.end(), {'m', 'o', 'r', 'e'});
  EXPECT_EQ(payloads(line_.written), sent);
  EXPECT_TRUE(in_step());
}

// The close: from version 51 with the layer's error bit, before it without.
TEST_F(RemoteStreams, Closes) {
  struct Case {
    uint16_t version;
    bool failed;
    Bytes sent;
  };
  const Case cases[] = {
      {50, true, request(zq::kRequestStreamClose)},
      {51, false, request(zq::kRequestStreamClose, {0})},
      {51, true, request(zq::kRequestStreamClose, {ZQSFERR})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Bytes script = announcement(zq::kServerReadStream, 1);
    script += status(0);
    ASSERT_EQ(attach(script, c.version), 0) << zqegerr(s_);
    if (c.failed) layer_->flags |= ZQSFERR;
    layer_->flags |= ZQSFNOFR;  // the block stays for the test to free
    EXPECT_EQ(zqfclose(layer_), 0) << zqegerr(s_);
    EXPECT_EQ(layer_->flags, 0);
    EXPECT_EQ(payloads(line_.written), c.sent);
    EXPECT_TRUE(in_step());
    zqfbfr(layer_);
    layer_ = nullptr;
  }
}

}  // namespace
