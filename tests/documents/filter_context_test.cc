// Tests of the filter context areas: creation, lookup and disposal, one area
// or all, and their disposal at the session's end.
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

// The areas disposed of, by the first byte of their bytes, in order.
std::vector<char> disposed;

int32_t note_dispose(ZQSESS*, void* bytes) noexcept {
  disposed.push_back(*static_cast<char*>(bytes));
  return 0;
}

// Fails without setting an error.
int32_t silent_failure(ZQSESS*, void* bytes) noexcept {
  disposed.push_back(*static_cast<char*>(bytes));
  return -1;
}

// Fails with an error of its own.
constexpr int32_t kOwnError = 71;
constexpr int32_t kOwnWho = 4343;
int32_t failure_with_error(ZQSESS* s, void* bytes) noexcept {
  disposed.push_back(*static_cast<char*>(bytes));
  return zq::fail(s, kOwnError, kOwnWho);
}

class FilterContextTest : public zq::test::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    disposed.clear();
  }

  // Creates an area whose first byte is tag.
  void* create(const char* name, char tag, ZQFCADISP dispose = note_dispose, int32_t size = 16) {
    void* bytes = zqfcanew(s_, name, size, dispose);
    if (bytes != nullptr) *static_cast<char*>(bytes) = tag;
    return bytes;
  }
};

TEST_F(FilterContextTest, AreasAreFoundByNameAndDisposedOneByOne) {
  void* a = create("ZQSFILT", 'a');
  void* b = create("b", 'b', note_dispose, 1);
  void* c = create("12345678", 'c');
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(void*), 0u);
  std::memset(a, 'a', 16);  // all 16 bytes are the caller's (ASan checks)

  EXPECT_EQ(zqfcaget(s_, "ZQSFILT"), a);
  EXPECT_EQ(zqfcaget(s_, "b"), b);
  EXPECT_EQ(zqfcaget(s_, "12345678"), c);
  EXPECT_EQ(zqfcaget(s_, "zqsfilt"), nullptr);  // names are case-sensitive
  expect_error(ZQENOCTX, zq::WHO_ZQFCAGET);

  EXPECT_EQ(zqfcadsp(s_, "b"), 0);
  EXPECT_EQ(disposed, std::vector<char>{'b'});
  EXPECT_EQ(zqfcaget(s_, "b"), nullptr);
  EXPECT_EQ(zqfcaget(s_, "12345678"), c);  // the list still holds the rest

  // The name is free again.
  EXPECT_NE(create("b", 'B'), nullptr);
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
  EXPECT_EQ(disposed, (std::vector<char>{'b', 'a', 'c', 'B'}));  // creation order
  EXPECT_EQ(zqfcaget(s_, "ZQSFILT"), nullptr);
}

TEST_F(FilterContextTest, CreationIsRefusedForBadArgumentsAndTakenNames) {
  struct Case {
    const char* name;
    int32_t size;
    ZQFCADISP dispose;
  } const cases[] = {
      {"123456789", 16, note_dispose},
      {nullptr, 16, note_dispose},
      {"", 16, note_dispose},
      {"ok", 0, note_dispose},
      {"ok", -4, note_dispose},
      {"ok", 16, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zqfcanew(s_, c.name, c.size, c.dispose), nullptr) << (c.name != nullptr ? c.name : "(null)");
    expect_error(ZQEARG, zq::WHO_ZQFCANEW);
  }
  ASSERT_NE(create("twice", 't'), nullptr);
  EXPECT_EQ(zqfcanew(s_, "twice", 8, note_dispose), nullptr);
  expect_error(ZQEFULL, zq::WHO_ZQFCANEW);
  EXPECT_EQ(zqfcaget(s_, nullptr), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQFCAGET);
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
  EXPECT_EQ(disposed, std::vector<char>{'t'});
}

TEST_F(FilterContextTest, DisposingAnUnknownAreaFails) {
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);  // an empty list
  EXPECT_EQ(zqegerr(s_), 0);
  EXPECT_EQ(zqfcadsp(s_, "none"), -1);
  expect_error(ZQENOCTX, zq::WHO_ZQFCADSP);
  ASSERT_NE(create("some", 's'), nullptr);
  EXPECT_EQ(zqfcadsp(s_, "none"), -1);
  expect_error(ZQENOCTX, zq::WHO_ZQFCADSP);
  EXPECT_TRUE(disposed.empty());
  EXPECT_EQ(zqfcadsp(s_, "some"), 0);
}

TEST_F(FilterContextTest, AFailingDisposeRoutineDoesNotStopTheOthers) {
  // Without an error of its own the failure leaves ZQEDISPOSE; the result is
  // unchanged and the other areas are still disposed of.
  ASSERT_NE(create("first", '1', silent_failure), nullptr);
  ASSERT_NE(create("second", '2'), nullptr);
  EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
  expect_error(ZQEDISPOSE, zq::WHO_ZQFCADSP);
  EXPECT_EQ(disposed, (std::vector<char>{'1', '2'}));
  EXPECT_EQ(zqfcaget(s_, "first"), nullptr);

  // A routine's own error is kept; so is one area's ZQEDISPOSE.
  disposed.clear();
  ASSERT_NE(create("own", 'o', failure_with_error), nullptr);
  EXPECT_EQ(zqfcadsp(s_, "own"), 0);
  expect_error(kOwnError, kOwnWho);
  ASSERT_NE(create("silent", 's', silent_failure), nullptr);
  EXPECT_EQ(zqfcadsp(s_, "silent"), 0);
  expect_error(ZQEDISPOSE, zq::WHO_ZQFCADSP);
  EXPECT_EQ(disposed, (std::vector<char>{'o', 's'}));
}

TEST(FilterContextSessionEnd, TheSessionsEndDisposesOfRemainingAreas) {
  disposed.clear();
  ZQSESS* s = nullptr;
  const int32_t started = zqapiini(0, 0, nullptr, 0, &s);
  ASSERT_TRUE(started == 0 || started == ZQEDIR) << started;
  void* x = zqfcanew(s, "x", 4, note_dispose);
  void* y = zqfcanew(s, "y", 4, note_dispose);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  *static_cast<char*>(x) = 'x';
  *static_cast<char*>(y) = 'y';
  EXPECT_EQ(zqapitrm(s), 0);
  EXPECT_EQ(disposed, (std::vector<char>{'x', 'y'}));  // and freed: ASan finds no leak
}

// --- Telling the servers -------------------------------------------------------

using zq::test::Bytes;
using zq::test::data_packet;
using zq::test::refusal;

Bytes ok() { return data_packet({0, 0}); }

// One scripted server behind a channel of the connection table.
struct Peer {
  Bytes incoming;
  std::size_t read_at = 0;
  Bytes written;
  bool fail_read = false;
  bool fail_write = false;
  std::size_t unread() const { return incoming.size() - read_at; }
};
std::vector<Peer> peers;

Peer& peer_of(ZQNFB* channel) {
  int index = 0;
  std::memcpy(&index, channel->private_bytes, sizeof index);
  return peers[static_cast<std::size_t>(index)];
}
int32_t peer_read(ZQNFB* channel, void* into, int32_t length) {
  Peer& peer = peer_of(channel);
  if (peer.fail_read) return zq::fail(channel->session, ZQEREAD, 9002);
  if (length == 0) return peer.unread() > 0 ? 1 : 0;
  const std::size_t n = std::min(peer.unread(), static_cast<std::size_t>(length));
  if (n == 0) return zq::fail(channel->session, ZQENET, 9003, 22);
  std::memcpy(into, peer.incoming.data() + peer.read_at, n);
  peer.read_at += n;
  return static_cast<int32_t>(n);
}
int32_t peer_write(ZQNFB* channel, const void* bytes, int32_t length) {
  Peer& peer = peer_of(channel);
  if (peer.fail_write) return zq::fail(channel->session, ZQEWRITE, 9001);
  const auto* from = static_cast<const unsigned char*>(bytes);
  peer.written.insert(peer.written.end(), from, from + length);
  return 0;
}
int32_t peer_close(ZQNFB*) { return 0; }

// Request 69 to several servers: every server told is heard out whatever
// the others did, so that no reply is left for the next request to take as
// its own; the first failure is what the call reports.
class TellingServers : public FilterContextTest {
 protected:
  static constexpr int32_t kPacketSize = 64;
  void SetUp() override {
    FilterContextTest::SetUp();
    peers.clear();
  }
  void TearDown() override {
    disconnect();
    FilterContextTest::TearDown();
  }
  // Puts n scripted servers of that version into the connection table, in order.
  void connect(std::size_t n, uint16_t version = 65) {
    disconnect();
    peers.assign(n, Peer{});
    buffers_.assign(n, Bytes(kPacketSize));
    for (std::size_t i = 0; i < n; ++i) {
      auto* channel = static_cast<ZQNFB*>(std::calloc(1, sizeof(ZQNFB) + sizeof(int)));
      const int index = static_cast<int>(i);
      std::memcpy(channel->private_bytes, &index, sizeof index);
      channel->chread = peer_read;
      channel->chwrite = peer_write;
      channel->chclose = peer_close;
      channel->session = s_;
      channel->end = -1;
      channel->peer_version = version;
      channel->packet_size = kPacketSize;
      channel->owned_buffer = buffers_[i].data();
      channel->flags = ZQNFOWNBUF;
      channels_.push_back(channel);
      s_->connections[i].channel = channel;
    }
  }
  void disconnect() {
    for (std::size_t i = 0; i < channels_.size(); ++i) {
      s_->connections[i].channel = nullptr;
      std::free(channels_[i]);
    }
    channels_.clear();
  }
  bool broken(std::size_t i) const { return (channels_[i]->flags & ZQNFBROKEN) != 0; }

  std::vector<ZQNFB*> channels_;
  std::vector<Bytes> buffers_;
};

TEST_F(TellingServers, EveryServerToldIsReadAndTheFirstFailureKept) {
  enum Fault { kNone, kReadFails, kWriteFails };
  struct Server {
    Bytes reply;
    Fault fault;
  };
  struct Case {
    const char* name;
    std::vector<Server> servers;
    int32_t error, sub, who;
    std::string text;
    bool area_disposed;
    uint16_t version = 65;
  } cases[] = {
      {"a failed read",
       {{{}, kReadFails}, {refusal(66, 3, 900, "gone"), kNone}, {ok(), kNone}},
       ZQEREAD, 0, 9002, "", true},
      {"two refusals",
       {{refusal(66, 3, 900, "gone"), kNone}, {refusal(67, 4, 901, "late"), kNone}, {ok(), kNone}},
       66, 3, 900, "gone", true},
      {"two refusals from older servers",
       {{refusal(66, 3, 900), kNone}, {refusal(67, 4, 901), kNone}, {ok(), kNone}},
       66, 3, 900, "", true, 64},
      {"a refusal without an error", {{ok(), kNone}, {refusal(0, 0, 5, "none"), kNone}}, ZQENET, ZQEPROTO,
       zq::WHO_ZQNSCANF, "none", true},
      {"a negative error", {{refusal(0xFFFF, 0, 5, ""), kNone}}, ZQENET, ZQEPROTO, zq::WHO_ZQNSCANF, "", true},
      // The telling ends at a failed send, and the areas stay.
      {"a failed send", {{ok(), kNone}, {{}, kWriteFails}, {ok(), kNone}}, ZQEWRITE, 0, 9001, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect(c.servers.size(), c.version);
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      peers[i].incoming = c.servers[i].reply;
      peers[i].fail_read = c.servers[i].fault == kReadFails;
      peers[i].fail_write = c.servers[i].fault == kWriteFails;
    }
    ASSERT_NE(create("abc", 'a'), nullptr);
    ASSERT_EQ(zqesmsg(s_, ""), 0);
    EXPECT_EQ(zqfcadsp(s_, "abc"), -1);
    EXPECT_EQ(zqegerr(s_), c.error);
    EXPECT_EQ(zqegsub(s_), c.sub);
    EXPECT_EQ(zqegwho(s_), c.who);
    EXPECT_EQ(zqegmsg(s_), c.text);
    EXPECT_EQ(zqfcaget(s_, "abc") == nullptr, c.area_disposed);
    bool stopped = false;
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      SCOPED_TRACE(i);
      const bool told = !stopped && c.servers[i].fault != kWriteFails;
      EXPECT_EQ(peers[i].written.empty(), !told);
      EXPECT_EQ(peers[i].unread(), told ? 0u : peers[i].incoming.size());
      EXPECT_EQ(broken(i), c.servers[i].fault != kNone);
      stopped = stopped || !told;
    }

    // The next request skips the broken servers and reads only its own replies.
    for (Peer& peer : peers) {
      peer.written.clear();
      peer.incoming = ok();
      peer.read_at = 0;
    }
    EXPECT_EQ(zqfcadsp(s_, nullptr), 0);
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(peers[i].written.empty(), broken(i));
      EXPECT_EQ(peers[i].unread() == 0, !broken(i));
    }
  }
}

}  // namespace
