// streams_test.cc: buffered stream layers: memory streams, byte access, the
// layout of layers back to back, positions through a two-layer chain built
// here (an array source under a 255-byte relay with the generic positioning),
// write-out through a flush slot, the close sequence, stream handles, and the
// failures of each.
#include "bpi/runtime/streams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bpi/platform/memory.h"
#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::platform::memory_calls;
using zq::test::FailCall;
using MemoryCalls = zq::platform::MemoryCalls;

using Streams = zq::test::SessionTest;

template <class T>
T* private_of(ZQSTREAM* layer) {
  return static_cast<T*>(layer->priv);
}

// ---------------------------------------------------------------------------
// Memory streams and byte access
// ---------------------------------------------------------------------------

TEST_F(Streams, MemoryAndStringStreamsReadPeekAndPushBack) {
  for (const bool from_text : {false, true}) {
    SCOPED_TRACE(from_text ? "zqfstro" : "zqfmemo");
    ZQSTREAM* m = nullptr;
    ASSERT_EQ(from_text ? zqfstro(s_, "ab\xff", &m) : zqfmemo(s_, "ab\xff", 3, &m), 0);
    EXPECT_EQ(m->next, nullptr);
    EXPECT_EQ(zqfgetc(m), 'a');
    EXPECT_EQ(zqfpbuf(m), 'b');
    EXPECT_EQ(ZQFGETC(m), 'b');
    EXPECT_EQ(zqfunget('x', m), 'x');
    EXPECT_NE(m->flags & ZQSFPBK, 0);
    EXPECT_EQ(zqfgetc(m), 'x');
    EXPECT_EQ(zqfpbuf(m), 0xFF);  // a byte of 255 is not the end
    EXPECT_EQ(zqfgetc(m), 0xFF);
    EXPECT_EQ(zqfpbuf(m), -1);
    EXPECT_EQ(zqfgetc(m), -1);
    EXPECT_NE(m->flags & ZQSFEOF, 0);
    // The last byte can still be pushed back at the end, and then the end again.
    EXPECT_EQ(zqfunget(0xFF, m), 0xFF);
    EXPECT_EQ(zqfgetc(m), 0xFF);
    EXPECT_EQ(zqfgetc(m), -1);
    EXPECT_EQ(zqfclose(m), 0);
  }
}

TEST_F(Streams, EmptyMemoryStreamStaysAtItsEnd) {
  ZQSTREAM* m = nullptr;
  ASSERT_EQ(zqfmemo(s_, nullptr, 0, &m), 0);
  EXPECT_EQ(m->base, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ZQFGETC(m), -1);
    EXPECT_EQ(m->len, 0);  // the count does not run down with each failed get
  }
  EXPECT_NE(m->flags & ZQSFEOF, 0);
  EXPECT_EQ(zqfunget('a', m), -1);  // nothing to step back over
  EXPECT_EQ(zqfunget(-1, m), -1);
  EXPECT_EQ(zqfclose(m), 0);
}

TEST_F(Streams, ReadCountsWholeElementsOnly) {
  const struct {
    int32_t size, count, expected;
  } cases[] = {{4, 3, 2}, {5, 2, 2}, {1, 20, 10}, {10, 1, 1}, {11, 1, 0}, {0, 5, 0}, {4, 0, 0}};
  const char bytes[] = "0123456789";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " x " << c.count);
    ZQSTREAM* m = nullptr;
    ASSERT_EQ(zqfmemo(s_, bytes, 10, &m), 0);
    char buffer[32] = {};
    EXPECT_EQ(zqfread(buffer, c.size, c.count, m), c.expected);
    if (c.size > 0 && c.count > 0) {
      // Everything up to the end was taken, the partial element's bytes too.
      const int32_t taken = c.size * c.count < 10 ? c.size * c.count : 10;
      EXPECT_EQ(std::string(buffer, taken), std::string(bytes, taken));
    }
    EXPECT_EQ(zqfclose(m), 0);
  }
}

TEST_F(Streams, MemoryStreamsCannotTellOrSeek) {
  ZQSTREAM* m = nullptr;
  ASSERT_EQ(zqfstro(s_, "abc", &m), 0);
  EXPECT_EQ(zqftsize(m), 0);
  ZQSPOS position[1] = {};
  EXPECT_EQ(zqftell(m, position), -1);
  expect_error(ZQENOTSUP, zq::WHO_STREAM_UNSUPPORTED);
  zqecall(s_);
  EXPECT_EQ(zqfseek(m, position), -1);
  expect_error(ZQENOTSUP, zq::WHO_STREAM_UNSUPPORTED);
  EXPECT_EQ(zqfgetc(m), 'a');  // the failures left the stream as it was
  EXPECT_EQ(zqfclose(m), 0);
}

TEST_F(Streams, MemoryStreamArgumentsAndLimits) {
  const std::string longest(zq::kLargestStreamBuffer, 'x');
  const std::string too_long(zq::kLargestStreamBuffer + 1, 'x');
  ZQSTREAM* m = nullptr;
  ASSERT_EQ(zqfmemo(s_, longest.data(), zq::kLargestStreamBuffer, &m), 0);
  EXPECT_EQ(m->len, zq::kLargestStreamBuffer);
  EXPECT_EQ(zqfclose(m), 0);
  ASSERT_EQ(zqfstro(s_, longest.c_str(), &m), 0);
  EXPECT_EQ(zqfclose(m), 0);

  const struct {
    const char* what;
    std::function<int32_t()> call;
    int32_t who;
  } refused[] = {
      {"memo too long", [&] { return zqfmemo(s_, too_long.data(), zq::kLargestStreamBuffer + 1, &m); },
       zq::WHO_ZQFMEMO},
      {"memo negative", [&] { return zqfmemo(s_, "a", -1, &m); }, zq::WHO_ZQFMEMO},
      {"memo no bytes", [&] { return zqfmemo(s_, nullptr, 3, &m); }, zq::WHO_ZQFMEMO},
      {"memo no out", [&] { return zqfmemo(s_, "a", 1, nullptr); }, zq::WHO_ZQFMEMO},
      {"text too long", [&] { return zqfstro(s_, too_long.c_str(), &m); }, zq::WHO_ZQFSTRO},
      {"no text", [&] { return zqfstro(s_, nullptr, &m); }, zq::WHO_ZQFSTRO},
      {"text no out", [&] { return zqfstro(s_, "a", nullptr); }, zq::WHO_ZQFSTRO},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    zqecall(s_);
    m = reinterpret_cast<ZQSTREAM*>(1);
    EXPECT_EQ(r.call(), -1);
    expect_error(ZQEARG, r.who);
    if (std::strstr(r.what, "no out") == nullptr) {
      EXPECT_EQ(m, nullptr);
    }
  }
}

TEST_F(Streams, OutOfMemory) {
  ZQSTREAM* layer = reinterpret_cast<ZQSTREAM*>(1);
  {
    auto guard = FailCall<&MemoryCalls::malloc>::nth(memory_calls, 1, ENOMEM);
    EXPECT_EQ(zqfbal(s_, 64, 1, 8, 2, &layer), -1);
  }
  expect_error(ZQENOMEM, zq::WHO_ZQFBAL);
  EXPECT_EQ(layer, nullptr);

  zqecall(s_);
  {
    auto guard = FailCall<&MemoryCalls::malloc>::nth(memory_calls, 1, ENOMEM);
    EXPECT_EQ(zqfstro(s_, "abc", &layer), -1);
  }
  expect_error(ZQENOMEM, zq::WHO_ZQFBAL);  // passed on unchanged
  EXPECT_EQ(layer, nullptr);
}

TEST_F(Streams, DefaultSlotsOfABareLayer) {
  ZQSTREAM* layer = nullptr;
  ASSERT_EQ(zqfbal(s_, 4, 0, 0, 0, &layer), 0);
  EXPECT_EQ(zqfgetc(layer), -1);  // no source
  expect_error(ZQENOTSUP, zq::WHO_STREAM_UNSUPPORTED);
  EXPECT_NE(layer->flags & ZQSFERR, 0);
  EXPECT_EQ(layer->len, 0);

  layer->flags = ZQSFOPEN;
  zqecall(s_);
  EXPECT_EQ(zqfwrite("abcd", 1, 4, layer), 4);  // the buffer takes them
  EXPECT_EQ(zqfputc('e', layer), -1);             // but nothing writes them out
  expect_error(ZQENOTSUP, zq::WHO_STREAM_UNSUPPORTED);
  layer->flags = ZQSFOPEN | ZQSFDIRT;
  zqecall(s_);
  EXPECT_EQ(zqfclose(layer), -1);  // bytes left unwritten
  expect_error(ZQENOTSUP, zq::WHO_STREAM_UNSUPPORTED);
}

TEST_F(Streams, CopyReturnsTheEndOfTheDestination) {
  char destination[8] = {};
  EXPECT_EQ(zqucmem(destination, "abcdef", 6), destination + 6);
  EXPECT_STREQ(destination, "abcdef");
  EXPECT_EQ(zqucmem(destination, "x", 0), destination);
}

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------

struct Shape {
  int32_t buffer, words, priv, saved, extra;
};

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % zq::kLayerAlignment == 0; }

TEST_F(Streams, LayersLaidOutBackToBackAreChained) {
  const Shape shapes[] = {{5, 1, 3, 3, 7}, {0, 0, 0, 0, 0}, {255, 2, 16, 4, 1}};
  std::size_t total = 0;
  for (const Shape& z : shapes) total += zq::stream_layer_size(z.buffer, z.words, z.priv, z.saved, z.extra);
  auto* block = static_cast<unsigned char*>(zq::platform::allocate(total));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, total);

  unsigned char* at = block;
  for (const Shape& z : shapes) {
    SCOPED_TRACE(testing::Message() << "buffer " << z.buffer << ", words " << z.words);
    ASSERT_EQ(zqfbin(s_, z.buffer, z.words, z.priv, z.saved, z.extra, at), 0);
    auto* layer = reinterpret_cast<ZQSTREAM*>(at);
    const std::size_t size = zq::stream_layer_size(z.buffer, z.words, z.priv, z.saved, z.extra);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(layer->next), at + size);
    EXPECT_TRUE(aligned(layer->next));

    // Each area lies inside the layer, on a boundary, NULL when empty.
    const struct {
      const void* p;
      int32_t bytes;
    } areas[] = {{layer->priv, z.priv},
                 {layer->words, z.words * 4},
                 {layer->saved, z.saved * 4},
                 {layer->base, z.buffer},
                 {layer->extra, z.extra}};
    const unsigned char* last_end = at + sizeof(ZQSTREAM);
    for (const auto& a : areas) {
      if (a.bytes == 0) {
        if (a.p != layer->words) {
          EXPECT_EQ(a.p, nullptr);
        }
        continue;
      }
      const auto* p = static_cast<const unsigned char*>(a.p);
      EXPECT_TRUE(aligned(p));
      EXPECT_GE(p, last_end);
      EXPECT_LE(p + a.bytes, at + size);
      last_end = p + a.bytes;
    }
    EXPECT_NE(layer->words, nullptr);  // the helpers' success result even without words
    for (int32_t i = 0; i < z.words; ++i) EXPECT_EQ(layer->words[i], 0u);
    for (int32_t i = 0; i < z.saved; ++i) EXPECT_EQ(layer->saved[i], 0u);
    for (int32_t i = 0; i < z.priv; ++i) EXPECT_EQ(static_cast<unsigned char*>(layer->priv)[i], 0);

    EXPECT_EQ(layer->session, s_);
    EXPECT_EQ(layer->cur, layer->base);
    EXPECT_EQ(layer->len, 0);
    EXPECT_EQ(layer->bufsize, z.buffer);
    EXPECT_EQ(layer->nwords, z.words);
    EXPECT_EQ(layer->fd, -1);
    EXPECT_EQ(layer->flags, ZQSFOPEN);
    EXPECT_EQ(layer->allocsize, 0);
    EXPECT_EQ(layer->owner, 0);
    EXPECT_EQ(layer->attr, nullptr);
    const bool generic = z.words > 0 && z.saved > 0;
    EXPECT_EQ(layer->tell == zq::stream_generic_tell, generic);
    EXPECT_EQ(layer->seek == zq::stream_generic_seek, generic);
    at += size;
  }
  zq::platform::release(block);
}

TEST_F(Streams, LayoutRefusesSizesTheHeadCannotHold) {
  alignas(8) unsigned char memory[512];
  const struct {
    Shape z;
    void* memory;
  } refused[] = {{{zq::kLargestStreamBuffer + 1, 0, 0, 0, 0}, memory},
                 {{-1, 0, 0, 0, 0}, memory},
                 {{4, -1, 0, 0, 0}, memory},
                 {{4, 0, -1, 0, 0}, memory},
                 {{4, 0, 0, -1, 0}, memory},
                 {{4, 0, 0, 0, -1}, memory},
                 {{4, 0, 0, 0, 0}, nullptr}};
  for (const auto& r : refused) {
    zqecall(s_);
    EXPECT_EQ(zqfbin(s_, r.z.buffer, r.z.words, r.z.priv, r.z.saved, r.z.extra, r.memory), -1);
    expect_error(ZQEARG, zq::WHO_ZQFBIN);
  }
  ZQSTREAM* layer = nullptr;
  EXPECT_EQ(zqfbal(s_, zq::kLargestStreamBuffer + 1, 0, 0, 0, &layer), -1);
  expect_error(ZQEARG, zq::WHO_ZQFBAL);
  EXPECT_EQ(zqfbal(s_, 4, 0, 0, 0, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQFBAL);
}

// ---------------------------------------------------------------------------
// Positions through a chain: an array source under a relay
// ---------------------------------------------------------------------------

// The source reads an array; its one word is the offset after its buffer, so
// the next byte stands at word - len.
struct ArraySource {
  const unsigned char* data;
  int32_t size;
};

int32_t array_fill(ZQSTREAM* layer) {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  const auto* source = private_of<ArraySource>(layer);
  const int32_t left = source->size - static_cast<int32_t>(words[0]);
  const int32_t n = left < layer->bufsize ? left : layer->bufsize;
  std::memcpy(layer->base, source->data + words[0], static_cast<std::size_t>(n));
  words[0] += static_cast<ZQSPOS>(n);
  layer->len = static_cast<int16_t>(n);
  return zqfbchk(layer);
}

int32_t array_tell(ZQSTREAM* layer, ZQSPOS* words) {
  words[0] = layer->words[0] - static_cast<ZQSPOS>(layer->len);
  return 0;
}

int32_t array_seek(ZQSTREAM* layer, const ZQSPOS* words) {
  layer->words[0] = words[0];
  layer->len = 0;
  layer->cur = layer->base;
  layer->flags &= static_cast<uint16_t>(~(ZQSFEOF | ZQSFERR));
  return 0;
}

// The relay copies the layer below into its 255-byte buffer. Its own word
// counts its buffers in the bits above the 8 the generic positioning uses.
int32_t relay_fill(ZQSTREAM* layer) {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  int32_t n = 0;
  while (n < layer->bufsize) {
    const int32_t c = ZQFGETC(layer->next);
    if (c < 0) break;
    layer->base[n++] = static_cast<unsigned char>(c);
  }
  words[0] += 0x100;
  layer->len = static_cast<int16_t>(n);
  return zqfbchk(layer);
}

class Chain : public Streams {
 protected:
  static constexpr int32_t kSize = 1000;

  void SetUp() override {
    Streams::SetUp();
    for (int32_t i = 0; i < kSize; ++i) data_[i] = static_cast<unsigned char>(i * 37 + 11);
    ASSERT_EQ(zqfbal(s_, 64, 1, sizeof(ArraySource), 0, &source_), 0);
    *private_of<ArraySource>(source_) = ArraySource{data_, kSize};
    source_->fill = array_fill;
    source_->tell = array_tell;
    source_->seek = array_seek;
    ASSERT_EQ(zqfbal(s_, zq::kLargestGenericBuffer, 1, 0, 1 + zqftsize(source_), &relay_), 0);
    relay_->next = source_;
    relay_->fill = relay_fill;
  }
  void TearDown() override {
    EXPECT_EQ(zqfclose(relay_), 0);  // closes both, frees the relay's block only
    zqfbfr(source_);
    Streams::TearDown();
  }

  // Reads n bytes and checks them against the array from offset from.
  void read_from(int32_t from, int32_t n) {
    for (int32_t i = from; i < from + n; ++i) {
      ASSERT_EQ(ZQFGETC(relay_), i < kSize ? data_[i] : -1) << "at " << i;
    }
  }

  unsigned char data_[kSize];
  ZQSTREAM* source_ = nullptr;
  ZQSTREAM* relay_ = nullptr;
};

TEST_F(Chain, PositionRestoresTheSameNextByte) {
  ASSERT_EQ(zqftsize(relay_), 2);
  ZQSPOS start[2] = {1, 1};
  ASSERT_EQ(zqftell(relay_, start), 0);
  // 200 and 455 are 200 bytes into the relay's first and second buffer; 255
  // and 510 a full buffer; 1000 the end, with 235 bytes of the last buffer.
  for (const int32_t offset : {200, 455, 0, 1, 254, 255, 510, 999, 1000}) {
    SCOPED_TRACE(testing::Message() << "offset " << offset);
    ASSERT_EQ(zqfseek(relay_, start), 0);
    read_from(0, offset);
    ZQSPOS position[2] = {};
    ASSERT_EQ(zqftell(relay_, position), 0);
    read_from(offset, 300);  // other reads, past the end for the last ones
    ASSERT_EQ(zqfseek(relay_, position), 0);
    EXPECT_EQ(relay_->flags & (ZQSFEOF | ZQSFERR), 0);
    ZQSPOS again[2] = {};
    ASSERT_EQ(zqftell(relay_, again), 0);
    EXPECT_EQ(again[0], position[0]);
    EXPECT_EQ(again[1], position[1]);
    read_from(offset, 20);
  }
}

TEST_F(Chain, PeekedAndPushedBackBytesKeepThePosition) {
  read_from(0, 200);
  EXPECT_EQ(zqfpbuf(relay_), data_[200]);
  ZQSPOS position[2] = {};
  ASSERT_EQ(zqftell(relay_, position), 0);
  read_from(200, 400);
  ASSERT_EQ(zqfseek(relay_, position), 0);
  EXPECT_EQ(zqfunget(ZQFGETC(relay_), relay_), data_[200]);
  read_from(200, 10);
}

TEST_F(Chain, ClosedLayersAreRefused) {
  ZQSPOS position[2] = {};
  relay_->flags = 0;
  EXPECT_EQ(zqftell(relay_, position), -1);
  expect_error(ZQENOTOPN, zq::WHO_STREAM_GENERIC_TELL);
  EXPECT_EQ(zqfseek(relay_, position), -1);
  expect_error(ZQENOTOPN, zq::WHO_STREAM_GENERIC_SEEK);
  EXPECT_EQ(zqfbinit(relay_), nullptr);
  expect_error(ZQENOTOPN, zq::WHO_ZQFBINIT);
  EXPECT_EQ(zqfbpini(relay_), nullptr);
  expect_error(ZQENOTOPN, zq::WHO_ZQFBPINI);
  relay_->flags = ZQSFOPEN;
}

TEST_F(Chain, FailedTellBelowStopsTheRefill) {
  source_->tell = [](ZQSTREAM* layer, ZQSPOS*) -> int32_t { return zq::fail(layer->session, ZQEIO, 1001); };
  EXPECT_EQ(ZQFGETC(relay_), -1);
  expect_error(ZQEIO, 1001);
  EXPECT_EQ(relay_->len, 0);
  source_->tell = array_tell;
  read_from(0, 10);  // the failure did not spoil the chain
}

TEST_F(Streams, RefillThatLeavesAReadErrorMarksTheLayerFailed) {
  ZQSTREAM* layer = nullptr;
  ASSERT_EQ(zqfbal(s_, 8, 0, 0, 0, &layer), 0);
  layer->fill = [](ZQSTREAM* l) -> int32_t {
    if (zqfbinit(l) == nullptr) return -1;
    zq::fail(l->session, ZQEREAD, 1002, EIO);
    l->len = 0;
    return zqfbchk(l);
  };
  EXPECT_EQ(ZQFGETC(layer), -1);
  EXPECT_EQ(layer->flags & (ZQSFERR | ZQSFEOF), ZQSFERR);
  expect_error(ZQEREAD, 1002);
  zqfbfr(layer);
}

// ---------------------------------------------------------------------------
// Writing through a flush slot
// ---------------------------------------------------------------------------

// The sink takes at most chunk bytes a call when the flush makes room for a
// byte, and everything when it only writes out; or it fails.
struct Sink {
  std::vector<unsigned char>* out;
  int32_t chunk;
  bool broken;
};

int32_t sink_flush(int32_t c, ZQSTREAM* layer) {
  ZQSPOS* words = zqfbpini(layer);
  if (words == nullptr) return -1;
  const auto* sink = private_of<Sink>(layer);
  if (sink->broken) {
    layer->flags |= ZQSFERR;
    return zq::fail(layer->session, ZQEWRITE, 1003, ENOSPC);
  }
  const auto held = static_cast<int32_t>(layer->cur - layer->base);
  const int32_t n = c == -1 || held < sink->chunk ? held : sink->chunk;
  sink->out->insert(sink->out->end(), layer->base, layer->base + n);
  words[0] += static_cast<ZQSPOS>(n);
  zqfpbchk(c, layer, n);
  return c;
}

class Writing : public Streams {
 protected:
  void SetUp() override {
    Streams::SetUp();
    ASSERT_EQ(zqfbal(s_, 16, 1, sizeof(Sink), 1, &w_), 0);
    *private_of<Sink>(w_) = Sink{&out_, 5, false};
    w_->flush = sink_flush;
    w_->len = w_->bufsize;
  }
  std::vector<unsigned char> out_;
  ZQSTREAM* w_ = nullptr;
};

TEST_F(Writing, BytesComeOutInOrderThroughPartialWriteOuts) {
  std::string expected;
  EXPECT_EQ(zqfputs("hello, ", w_), 0);
  expected += "hello, ";
  EXPECT_EQ(zqfwrite("abcdefghijkl", 4, 3, w_), 3);
  expected += "abcdefghijkl";
  // Bytes of 255 in a plain char reach the flush slot as 255, not as -1.
  for (int i = 0; i < 40; ++i) {
    const char high = static_cast<char>(0xFF);
    ASSERT_EQ(ZQFPUTC(high, w_), 0xFF);
    expected += high;
  }
  for (int c = 0; c < 256; ++c) {
    ASSERT_EQ(zqfputc(c, w_), c);
    expected += static_cast<char>(c);
  }
  EXPECT_EQ(out_.size() + static_cast<std::size_t>(w_->cur - w_->base), expected.size());
  EXPECT_EQ(w_->words[0], out_.size());  // the position word counts the bytes written out
  EXPECT_EQ(w_->len, w_->bufsize - (w_->cur - w_->base));
  EXPECT_NE(w_->flags & ZQSFDIRT, 0);
  EXPECT_EQ(zqfclose(w_), 0);
  EXPECT_EQ(std::string(out_.begin(), out_.end()), expected);
}

TEST_F(Writing, FailedWriteOutStopsWritesAndTheClose) {
  EXPECT_EQ(zqfwrite("0123456789abcdef", 1, 16, w_), 16);  // fits the buffer
  private_of<Sink>(w_)->broken = true;
  EXPECT_EQ(zqfwrite("xyz", 1, 3, w_), 0);
  EXPECT_EQ(zqfputs("more", w_), 1);
  zqecall(s_);
  EXPECT_EQ(zqfclose(w_), -1);
  expect_error(ZQEWRITE, 1003);
  EXPECT_EQ(s_->error.zqerrsub, ENOSPC);
  EXPECT_TRUE(out_.empty());
}

TEST_F(Writing, EndOfWriteOutMovesTheRest) {
  EXPECT_EQ(zqfwrite("abcdefgh", 1, 8, w_), 8);
  zqfpbchk('z', w_, 3);  // "abc" went out
  EXPECT_EQ(std::string(reinterpret_cast<char*>(w_->base), w_->cur - w_->base), "defghz");
  EXPECT_EQ(w_->len, 16 - 6);
  zqfpbchk(-1, w_, 6);  // all of it went out
  EXPECT_EQ(w_->cur, w_->base);
  EXPECT_EQ(w_->len, 16);
  EXPECT_EQ(w_->flags & ZQSFDIRT, 0);
  EXPECT_EQ(zqfclose(w_), 0);
}

// A relay with the generic positioning written through to a store, a
// bufferless read-write array whose one word is its offset: a position taken
// after write-outs names the bytes written, and seeking to it reads them back.
struct Store {
  std::vector<unsigned char>* bytes;
};

int32_t store_fill(ZQSTREAM* layer) {
  const auto* store = private_of<Store>(layer);
  layer->len = 0;
  if (layer->words[0] >= store->bytes->size()) {
    layer->flags |= ZQSFEOF;
    return -1;
  }
  return (*store->bytes)[layer->words[0]++];
}

int32_t store_flush(int32_t c, ZQSTREAM* layer) {
  if (c < 0) return c;
  auto* bytes = private_of<Store>(layer)->bytes;
  if (layer->words[0] >= bytes->size()) bytes->resize(layer->words[0] + 1);
  (*bytes)[layer->words[0]++] = static_cast<unsigned char>(c);
  return c;
}

int32_t store_tell(ZQSTREAM* layer, ZQSPOS* words) {
  words[0] = layer->words[0];
  return 0;
}

int32_t store_seek(ZQSTREAM* layer, const ZQSPOS* words) {
  layer->words[0] = words[0];
  layer->flags &= static_cast<uint16_t>(~(ZQSFEOF | ZQSFERR));
  return 0;
}

// Writes out the relay's whole buffer into the layer below; its own word
// counts buffers above the 8 bits of the generic positioning.
int32_t relay_flush(int32_t c, ZQSTREAM* layer) {
  ZQSPOS* words = zqfbpini(layer);
  if (words == nullptr) return -1;
  const auto held = static_cast<int32_t>(layer->cur - layer->base);
  for (int32_t i = 0; i < held; ++i) {
    if (ZQFPUTC(layer->base[i], layer->next) < 0) {
      layer->flags |= ZQSFERR;
      return -1;
    }
  }
  words[0] += 0x100;
  zqfpbchk(c, layer, held);
  return c;
}

TEST_F(Streams, WriterPositionsCountTheBytesWrittenOut) {
  std::vector<unsigned char> bytes;
  ZQSTREAM* store = nullptr;
  ASSERT_EQ(zqfbal(s_, 0, 1, sizeof(Store), 0, &store), 0);
  *private_of<Store>(store) = Store{&bytes};
  store->fill = store_fill;
  store->flush = store_flush;
  store->tell = store_tell;
  store->seek = store_seek;
  ZQSTREAM* relay = nullptr;
  ASSERT_EQ(zqfbal(s_, 16, 1, 0, 1 + zqftsize(store), &relay), 0);
  relay->next = store;
  relay->fill = relay_fill;
  relay->flush = relay_flush;
  relay->len = relay->bufsize;

  auto byte_at = [](int32_t i) { return static_cast<unsigned char>(i * 37 + 11); };
  struct Told {
    int32_t written;
    ZQSPOS position[2];
  };
  std::vector<Told> told;
  int32_t written = 0;
  for (const int32_t upto : {0, 5, 16, 17, 40, 100, 255}) {
    for (; written < upto; ++written) ASSERT_EQ(ZQFPUTC(byte_at(written), relay), byte_at(written));
    Told t{written, {}};
    ASSERT_EQ(zqftell(relay, t.position), 0);
    // w write-outs of 16 bytes so far, and the rest still in the buffer: 40
    // bytes tell buffer 2 with 8 bytes in it, over the store at 32.
    const int32_t write_outs = written > 0 ? (written - 1) / 16 : 0;
    EXPECT_EQ(t.position[0], static_cast<ZQSPOS>(write_outs * 0x100 + written - 16 * write_outs)) << written;
    EXPECT_EQ(t.position[1], static_cast<ZQSPOS>(16 * write_outs)) << written;
    told.push_back(t);
  }

  // The seek writes out what the relay holds first: nothing is lost.
  for (auto at = told.rbegin(); at != told.rend(); ++at) {
    SCOPED_TRACE(testing::Message() << "position after " << at->written << " bytes");
    ASSERT_EQ(zqfseek(relay, at->position), 0);
    EXPECT_EQ(bytes.size(), 255u);
    for (int32_t i = at->written; i < at->written + 20; ++i) {
      ASSERT_EQ(ZQFGETC(relay), i < 255 ? byte_at(i) : -1) << "at " << i;
    }
  }
  EXPECT_EQ(zqfclose(relay), 0);
  zqfbfr(store);
}

// ---------------------------------------------------------------------------
// Closing
// ---------------------------------------------------------------------------

// A layer whose close notes its turn and fails when told to.
struct Closing {
  std::vector<int>* order;
  int id;
  int32_t error;  // 0: the close succeeds
};

int32_t noting_close(ZQSTREAM* layer) {
  const auto* closing = private_of<Closing>(layer);
  closing->order->push_back(closing->id);
  if (closing->error == 0) return 0;
  return zq::fail(layer->session, closing->error, 1000 + closing->id, closing->id);
}

// Lays out count noting layers back to back in one block, as a chain opener
// does: layers[0] is the outermost and owns the block, and the close of
// layer i notes i + 1 and fails with errors[i].
void lay_out_closing_chain(ZQSESS* s, int count, std::vector<int>* order, const int32_t* errors,
                           ZQSTREAM** layers) {
  const std::size_t one = zq::stream_layer_size(8, 0, sizeof(Closing), 0, 0);
  void* at = zq::platform::allocate(count * one);
  ASSERT_NE(at, nullptr);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(zqfbin(s, 8, 0, sizeof(Closing), 0, 0, at), 0);
    layers[i] = static_cast<ZQSTREAM*>(at);
    *private_of<Closing>(layers[i]) = Closing{order, i + 1, errors[i]};
    layers[i]->close = noting_close;
    at = layers[i]->next;
  }
  layers[count - 1]->next = nullptr;
  layers[0]->allocsize = static_cast<int32_t>(count * one);
}

TEST_F(Streams, CloseReleasesTheChainAndReportsTheInnermostFailure) {
  const struct {
    const char* what;
    int32_t middle_error, inner_error;
    int32_t result, error, who;
  } cases[] = {
      {"none fails", 0, 0, 0, 0, 0},
      {"middle fails", ZQEWRITE, 0, -1, ZQEWRITE, 1002},
      {"middle and inner fail", ZQEWRITE, ZQEREAD, -1, ZQEREAD, 1003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> order;
    ZQSTREAM* layers[3];
    const int32_t errors[3] = {0, c.middle_error, c.inner_error};
    ASSERT_NO_FATAL_FAILURE(lay_out_closing_chain(s_, 3, &order, errors, layers));
    ASSERT_EQ(layers[0]->next, layers[1]);
    ASSERT_EQ(layers[1]->next, layers[2]);

    zqecall(s_);
    EXPECT_EQ(zqfclose(layers[0]), c.result);  // frees the block (ASan would see it leak)
    expect_error(c.error, c.who);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }
}

TEST_F(Streams, CloseOfCallersMemoryFreesNothing) {
  alignas(8) unsigned char memory[512];
  ASSERT_LE(zq::stream_layer_size(8, 0, 0, 0, 0), sizeof memory);
  ASSERT_EQ(zqfbin(s_, 8, 0, 0, 0, 0, memory), 0);
  auto* layer = reinterpret_cast<ZQSTREAM*>(memory);
  layer->next = nullptr;
  layer->len = 3;
  EXPECT_EQ(zqfclose(layer), 0);
  EXPECT_EQ(layer->flags, 0);  // closed in place
  EXPECT_EQ(layer->len, 0);
  zqfbfr(layer);  // not the heap's: left alone
}

TEST_F(Streams, CloseWithNoFreeOrDelegatedCloseRunsOnlyTheOutermostClose) {
  std::vector<int> order;
  ZQSTREAM* outer = nullptr;
  ZQSTREAM* inner = nullptr;
  ASSERT_EQ(zqfbal(s_, 8, 0, sizeof(Closing), 0, &outer), 0);
  ASSERT_EQ(zqfbal(s_, 8, 0, sizeof(Closing), 0, &inner), 0);
  *private_of<Closing>(outer) = Closing{&order, 1, 0};
  *private_of<Closing>(inner) = Closing{&order, 2, 0};
  outer->close = inner->close = noting_close;
  outer->next = inner;

  outer->flags |= ZQSFNOFR;
  EXPECT_EQ(zqfclose(outer), 0);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_NE(outer->flags & ZQSFOPEN, 0);  // the head stays as it was

  // A delegated close returns the slot's result and neither writes out a
  // dirty buffer nor closes anything below.
  order.clear();
  outer->flags = ZQSFOPEN | ZQSFDCLS | ZQSFDIRT;
  outer->flush = [](int32_t, ZQSTREAM*) -> int32_t { ADD_FAILURE() << "flushed"; return -1; };
  outer->close = [](ZQSTREAM*) -> int32_t { return 42; };
  EXPECT_EQ(zqfclose(outer), 42);
  EXPECT_TRUE(order.empty());

  zqfbfr(outer);  // both blocks are still ours: ASan reports a double free otherwise
  zqfbfr(inner);
}

// ---------------------------------------------------------------------------
// Null arguments
// ---------------------------------------------------------------------------

TEST_F(Streams, NullArguments) {
  ZQSTREAM* m = nullptr;
  ASSERT_EQ(zqfstro(s_, "abc", &m), 0);
  ZQSTREAM* orphan = nullptr;
  ASSERT_EQ(zqfbal(s_, 4, 1, 0, 1, &orphan), 0);
  orphan->session = nullptr;
  zqecall(s_);
  ZQSPOS v[2] = {};
  char buffer[4] = {};
  uint32_t handle = 0;
  alignas(8) unsigned char memory[256];

  const struct {
    const char* what;
    int32_t result, expected;
  } cases[] = {
      {"zqftsize null", zqftsize(nullptr), -301},
      {"zqftsize orphan", zqftsize(orphan), -200},
      {"zqftell null", zqftell(nullptr, v), -301},
      {"zqftell no vector", zqftell(m, nullptr), -302},
      {"zqftell orphan", zqftell(orphan, v), -200},
      {"zqfseek null", zqfseek(nullptr, v), -301},
      {"zqfseek no vector", zqfseek(m, nullptr), -302},
      {"zqfseek orphan", zqfseek(orphan, v), -200},
      {"zqfclose null", zqfclose(nullptr), -301},
      {"zqfclose orphan", zqfclose(orphan), -200},
      {"zqfgetc null", zqfgetc(nullptr), -301},
      {"zqfgetc orphan", zqfgetc(orphan), -200},
      {"zqfputc null", zqfputc('a', nullptr), -301},
      {"zqfunget null", zqfunget('a', nullptr), -301},
      {"zqfpbuf null", zqfpbuf(nullptr), -301},
      {"zqfread null", zqfread(buffer, 1, 1, nullptr), -301},
      {"zqfread no buffer", zqfread(nullptr, 1, 1, m), -302},
      {"zqfwrite null", zqfwrite(buffer, 1, 1, nullptr), -301},
      {"zqfwrite no buffer", zqfwrite(nullptr, 1, 1, m), -302},
      {"zqfputs null", zqfputs("a", nullptr), -301},
      {"zqfputs no text", zqfputs(nullptr, m), -302},
      {"zqfbchk null", zqfbchk(nullptr), -301},
      {"zqfbchk orphan", zqfbchk(orphan), -200},
      {"zqfbin", zqfbin(nullptr, 4, 0, 0, 0, 0, memory), -200},
      {"zqfbal", zqfbal(nullptr, 4, 0, 0, 0, &m), -200},
      {"zqfmemo", zqfmemo(nullptr, "a", 1, &m), -200},
      {"zqfstro", zqfstro(nullptr, "a", &m), -200},
      {"zqfhlk", zqfhlk(nullptr, 1, &m), -200},
      {"zqfhun", zqfhun(nullptr, m, &handle), -200},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(zqfbinit(nullptr), nullptr);
  EXPECT_EQ(zqfbpini(orphan), nullptr);
  zqfpbchk('a', nullptr, 0);
  zqfbfr(nullptr);
  expect_error(0, 0);  // none of them touched the error block
  EXPECT_EQ(zqfgetc(m), 'a');

  orphan->session = s_;
  zqfbfr(orphan);
  EXPECT_EQ(zqfclose(m), 0);
}

// ---------------------------------------------------------------------------
// Stream handles
// ---------------------------------------------------------------------------

TEST_F(Streams, HandlesGiveBackTheirStreamsUntilTheClose) {
  ZQSTREAM* streams[3];
  uint32_t handles[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(zqfstro(s_, "abc", &streams[i]), 0);
    ASSERT_EQ(zqfhun(s_, streams[i], &handles[i]), 0);
    EXPECT_NE(handles[i], 0u);
  }
  EXPECT_NE(handles[0], handles[1]);
  EXPECT_NE(handles[1], handles[2]);

  // Looked up as often as needed, and parked again under the same handle.
  for (int round = 0; round < 3; ++round) {
    ZQSTREAM* back = nullptr;
    ASSERT_EQ(zqfhlk(s_, handles[1], &back), 0);
    EXPECT_EQ(back, streams[1]);
    uint32_t again = 0;
    ASSERT_EQ(zqfhun(s_, streams[1], &again), 0);
    EXPECT_EQ(again, handles[1]);
  }

  // The close releases the handle; its entry is given out again.
  EXPECT_EQ(zqfclose(streams[1]), 0);
  ZQSTREAM* back = reinterpret_cast<ZQSTREAM*>(1);
  EXPECT_EQ(zqfhlk(s_, handles[1], &back), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQFHLK);
  EXPECT_EQ(back, nullptr);
  ASSERT_EQ(zqfstro(s_, "def", &streams[1]), 0);
  uint32_t reused = 0;
  ASSERT_EQ(zqfhun(s_, streams[1], &reused), 0);
  EXPECT_EQ(reused, handles[1]);

  // So do a free of the block and the close of a layer in the caller's memory.
  zqfbfr(streams[2]);
  EXPECT_EQ(zqfhlk(s_, handles[2], &back), -1);
  alignas(8) unsigned char memory[256];
  ASSERT_EQ(zqfbin(s_, 8, 0, 0, 0, 0, memory), 0);
  auto* in_place = reinterpret_cast<ZQSTREAM*>(memory);
  in_place->next = nullptr;
  ASSERT_EQ(zqfhun(s_, in_place, &reused), 0);
  EXPECT_EQ(reused, handles[2]);
  EXPECT_EQ(zqfclose(in_place), 0);
  EXPECT_EQ(zqfhlk(s_, handles[2], &back), -1);

  ZQSESS* other = nullptr;
  ASSERT_GE(zqapiini(0, 0, nullptr, 0, &other), 0);
  uint32_t again = 0;
  const struct {
    const char* what;
    std::function<int32_t()> call;
    int32_t error, who;
  } refused[] = {
      {"handle 0", [&] { return zqfhlk(s_, 0, &back); }, ZQEARG, zq::WHO_ZQFHLK},
      {"no out", [&] { return zqfhlk(s_, handles[0], nullptr); }, ZQEARG, zq::WHO_ZQFHLK},
      {"unknown", [&] { return zqfhlk(s_, 100000, &back); }, ZQEHANDLE, zq::WHO_ZQFHLK},
      {"largest", [&] { return zqfhlk(s_, UINT32_MAX, &back); }, ZQEHANDLE, zq::WHO_ZQFHLK},
      {"no stream", [&] { return zqfhun(s_, nullptr, &again); }, ZQEARG, zq::WHO_ZQFHUN},
      {"no handle out", [&] { return zqfhun(s_, streams[0], nullptr); }, ZQEARG, zq::WHO_ZQFHUN},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    zqecall(s_);
    EXPECT_EQ(r.call(), -1);
    expect_error(r.error, r.who);
  }
  // A stream parks in its own session only, whose stop would close it.
  EXPECT_EQ(zqfhun(other, streams[0], &again), -1);
  EXPECT_EQ(zqegerr(other), ZQEARG);
  EXPECT_EQ(zqegwho(other), zq::WHO_ZQFHUN);
  EXPECT_EQ(zqapitrm(other), 0);

  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(zqfhlk(s_, handles[i], &back), 0);
    EXPECT_EQ(back, streams[i]);
    EXPECT_EQ(zqfclose(back), 0);
  }
}

// The close of a chain ends every layer of it: a handle parked for an inner
// layer goes with the chain and never names the freed block.
TEST_F(Streams, HandlesOfInnerLayersGoWithTheirChain) {
  const std::size_t one = zq::stream_layer_size(8, 0, 0, 0, 0);
  void* block = zq::platform::allocate(2 * one);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(zqfbin(s_, 8, 0, 0, 0, 0, block), 0);
  auto* outer = static_cast<ZQSTREAM*>(block);
  ZQSTREAM* inner = outer->next;
  ASSERT_EQ(zqfbin(s_, 8, 0, 0, 0, 0, inner), 0);
  inner->next = nullptr;
  outer->allocsize = static_cast<int32_t>(2 * one);
  uint32_t inner_handle = 0;
  uint32_t outer_handle = 0;
  ASSERT_EQ(zqfhun(s_, inner, &inner_handle), 0);
  ASSERT_EQ(zqfhun(s_, outer, &outer_handle), 0);
  EXPECT_EQ(zqfclose(outer), 0);
  for (const uint32_t handle : {inner_handle, outer_handle}) {
    ZQSTREAM* back = nullptr;
    EXPECT_EQ(zqfhlk(s_, handle, &back), -1);
    EXPECT_EQ(back, nullptr);
  }
  EXPECT_EQ(s_->stream_handles_parked, 0);  // the session's stop finds nothing to close
}

TEST_F(Streams, ManyHandlesGrowTheTable) {
  std::vector<ZQSTREAM*> parked;
  std::vector<uint32_t> handles;
  for (int i = 0; i < 100; ++i) {
    ZQSTREAM* m = nullptr;
    ASSERT_EQ(zqfstro(s_, "x", &m), 0);
    parked.push_back(m);
    uint32_t handle = 0;
    ASSERT_EQ(zqfhun(s_, m, &handle), 0);
    handles.push_back(handle);
  }
  EXPECT_GE(s_->stream_handle_count, 100);
  for (int i = 99; i >= 0; --i) {
    ZQSTREAM* back = nullptr;
    ASSERT_EQ(zqfhlk(s_, handles[i], &back), 0);
    EXPECT_EQ(back, parked[i]);
    EXPECT_EQ(zqfclose(back), 0);
  }
}

TEST_F(Streams, HandleTableThatCannotGrowIsOutOfMemory) {
  std::vector<ZQSTREAM*> parked;
  uint32_t handle = 0;
  do {
    ZQSTREAM* m = nullptr;
    ASSERT_EQ(zqfstro(s_, "x", &m), 0);
    parked.push_back(m);
    ASSERT_EQ(zqfhun(s_, m, &handle), 0);
  } while (static_cast<int32_t>(handle) < s_->stream_handle_count);
  ZQSTREAM* one_more = nullptr;
  ASSERT_EQ(zqfstro(s_, "x", &one_more), 0);
  {
    auto guard = FailCall<&MemoryCalls::realloc>::nth(memory_calls, 1, ENOMEM);
    EXPECT_EQ(zqfhun(s_, one_more, &handle), -1);
  }
  expect_error(ZQENOMEM, zq::WHO_ZQFHUN);
  // The table is intact: every handle still gives its stream back.
  for (uint32_t h = 1; h <= static_cast<uint32_t>(s_->stream_handle_count); ++h) {
    ZQSTREAM* back = nullptr;
    ASSERT_EQ(zqfhlk(s_, h, &back), 0);
    EXPECT_EQ(back, parked[h - 1]);
  }
  EXPECT_EQ(zqfclose(one_more), 0);  // the rest are closed by the session's stop
}

// Streams left parked are closed at the session's stop, before the services
// they stand on go; ASan reports a leak should one stay. A close that fails
// there fails the stop with its error, and the second stop frees the block.
TEST(StreamHandles, SessionStopClosesWhatIsStillParked) {
  ZQSESS* s = nullptr;
  ASSERT_GE(zqapiini(0, 0, nullptr, 0, &s), 0);
  for (int i = 0; i < 20; ++i) {
    ZQSTREAM* m = nullptr;
    ASSERT_EQ(zqfstro(s, "parked", &m), 0);
    uint32_t handle = 0;
    ASSERT_EQ(zqfhun(s, m, &handle), 0);
  }
  std::vector<int> order;
  ZQSTREAM* noting = nullptr;
  ASSERT_EQ(zqfbal(s, 8, 0, sizeof(Closing), 0, &noting), 0);
  *private_of<Closing>(noting) = Closing{&order, 7, 0};
  noting->close = noting_close;
  uint32_t handle = 0;
  ASSERT_EQ(zqfhun(s, noting, &handle), 0);
  EXPECT_EQ(zqapitrm(s), 0);
  EXPECT_EQ(order, std::vector<int>{7});

  ASSERT_GE(zqapiini(0, 0, nullptr, 0, &s), 0);
  ZQSTREAM* failing = nullptr;
  ASSERT_EQ(zqfbal(s, 8, 0, sizeof(Closing), 0, &failing), 0);
  *private_of<Closing>(failing) = Closing{&order, 8, ZQEWRITE};
  failing->close = noting_close;
  ASSERT_EQ(zqfhun(s, failing, &handle), 0);
  EXPECT_EQ(zqapitrm(s), ZQEWRITE);
  EXPECT_EQ(zqegerr(s), ZQEWRITE);
  EXPECT_EQ(zqegwho(s), 1008);
  EXPECT_EQ(zqapitrm(s), 0);
  EXPECT_EQ(order, (std::vector<int>{7, 8}));
}

// A chain parked through its inner layer as well as its outer one is closed
// once at the session's stop, whichever was parked first: each layer's close
// runs one time.
TEST(StreamHandles, SessionStopClosesAChainParkedTwiceOnce) {
  ZQSESS* s = nullptr;
  ASSERT_GE(zqapiini(0, 0, nullptr, 0, &s), 0);
  std::vector<int> order;
  ZQSTREAM* layers[2];
  const int32_t errors[2] = {0, 0};
  ASSERT_NO_FATAL_FAILURE(lay_out_closing_chain(s, 2, &order, errors, layers));
  uint32_t handle = 0;
  ASSERT_EQ(zqfhun(s, layers[1], &handle), 0);
  ASSERT_EQ(zqfhun(s, layers[0], &handle), 0);
  EXPECT_EQ(zqapitrm(s), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
