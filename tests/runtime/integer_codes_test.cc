// Integer codes: the variable-length integer at each length boundary, in
// memory and through stream layers made by hand (a read layer over an array,
// a write layer with a small buffer that flushes into a string, so that codes
// straddle flushes), the marker bytes, the two-byte field code over its whole
// range, and big-endian integers of every count.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/zq.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct VarIntCase {
  int32_t value;
  Bytes bytes;
};

const VarIntCase kVarIntCases[] = {
    {0, {0x00}},
    {127, {0x7F}},
    {128, {0x80, 0x80}},
    {255, {0x80, 0xFF}},
    {256, {0x81, 0x00}},
    {0x3FFF, {0xBF, 0xFF}},
    {0x4000, {0xC0, 0x40, 0x00}},
    {0x37FFFF, {0xF7, 0xFF, 0xFF}},
    {0x380000, {0xFF, 0x00, 0x38, 0x00, 0x00}},
    {INT32_MAX, {0xFF, 0x7F, 0xFF, 0xFF, 0xFF}},
    {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {INT32_MIN, {0xFF, 0x80, 0x00, 0x00, 0x00}},
};

TEST(VariableLengthInteger, EncodesAndDecodesAtEveryBoundary) {
  for (const VarIntCase& c : kVarIntCases) {
    SCOPED_TRACE(c.value);
    unsigned char buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    const int32_t length = zquhso(buffer, c.value);
    ASSERT_EQ(length, static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(Bytes(buffer, buffer + length), c.bytes);
    EXPECT_EQ(buffer[length], 0xEE) << "wrote past the code";

    int32_t value = 12345;
    EXPECT_EQ(zquhsi(c.bytes.data(), &value), length);
    EXPECT_EQ(value, c.value);
  }
}

TEST(VariableLengthInteger, MarkerBytesReadAsNegativeWithoutAValue) {
  for (int byte = 0xF8; byte <= 0xFE; ++byte) {
    const unsigned char buffer[5] = {static_cast<unsigned char>(byte), 0, 0, 0, 0};
    int32_t value = 777;
    EXPECT_EQ(zquhsi(buffer, &value), byte - 256);
    EXPECT_EQ(value, 777);
  }
}

TEST(VariableLengthInteger, EncoderNeverProducesAMarkerFirstByte) {
  // Values around every boundary, and a sweep through the 3-byte range's end.
  for (int64_t v = 0x370000; v <= 0x390000; v += 0x111) {
    unsigned char buffer[5];
    zquhso(buffer, static_cast<int32_t>(v));
    EXPECT_FALSE(buffer[0] >= 0xF8 && buffer[0] <= 0xFE) << v;
  }
}

// --- Streams made by hand --------------------------------------------------

// A read layer over bytes; the fill slot reports the end.
struct ReadLayer {
  ZQSTREAM stream{};
  Bytes bytes;

  explicit ReadLayer(Bytes b) : bytes(std::move(b)) {
    stream.base = bytes.data();
    stream.cur = bytes.data();
    stream.bufsize = static_cast<int16_t>(bytes.size());
    stream.len = static_cast<int16_t>(bytes.size());
    stream.fill = [](ZQSTREAM* s) -> int32_t {
      s->len = 0;
      return -1;
    };
  }
};

// A write layer with a 4-byte buffer whose flush appends to out; it refuses
// every byte once out holds refuse_after bytes.
struct WriteLayer {
  ZQSTREAM stream{};
  unsigned char buffer[4] = {};
  std::string out;
  size_t refuse_after = SIZE_MAX;

  WriteLayer() {
    stream.priv = this;
    stream.base = buffer;
    stream.cur = buffer;
    stream.bufsize = sizeof buffer;
    stream.len = sizeof buffer;
    stream.flush = [](int32_t c, ZQSTREAM* s) -> int32_t {
      auto* self = static_cast<WriteLayer*>(s->priv);
      for (const unsigned char* at = s->base; at < s->cur; ++at) {
        if (self->out.size() >= self->refuse_after) return -1;
        self->out.push_back(static_cast<char>(*at));
      }
      s->cur = s->base;
      s->len = s->bufsize;
      if (c < 0) return 0;
      *s->cur++ = static_cast<unsigned char>(c);
      --s->len;
      return c;
    };
  }

  Bytes finish() {
    EXPECT_EQ(stream.flush(-1, &stream), 0);
    return Bytes(out.begin(), out.end());
  }
};

TEST(VariableLengthInteger, RoundTripsThroughStreamLayers) {
  WriteLayer writer;
  Bytes expected;
  for (const VarIntCase& c : kVarIntCases) {
    ASSERT_EQ(zqihlout(&writer.stream, c.value), 0) << c.value;
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
  }
  // Markers are written by the caller as single bytes between codes.
  ZQFPUTC(0xFC, &writer.stream);
  expected.push_back(0xFC);
  ASSERT_EQ(zqihlout(&writer.stream, 300), 0);
  expected.insert(expected.end(), {0x81, 0x2C});
  const Bytes written = writer.finish();
  EXPECT_EQ(written, expected);

  ReadLayer reader(written);
  for (const VarIntCase& c : kVarIntCases) EXPECT_EQ(zqihlin(&reader.stream), c.value);
  EXPECT_EQ(zqihlin(&reader.stream), -4);
  EXPECT_EQ(zqihlin(&reader.stream), 300);
  EXPECT_EQ(zqihlin(&reader.stream), -1);
  EXPECT_EQ(zqihlin(&reader.stream), -1);
}

TEST(VariableLengthInteger, StreamReadOfMarkersAndCutCodes) {
  for (int byte = 0xF8; byte <= 0xFE; ++byte) {
    ReadLayer reader({static_cast<unsigned char>(byte), 0x05});
    EXPECT_EQ(zqihlin(&reader.stream), byte - 256);
    EXPECT_EQ(zqihlin(&reader.stream), 5) << "a marker is one byte";
  }
  // A code cut short by the end of the stream reads as the end.
  const Bytes cut[] = {{0x80}, {0xC0, 0x40}, {0xFF, 0x00, 0x38, 0x00}};
  for (const Bytes& bytes : cut) {
    ReadLayer reader(bytes);
    EXPECT_EQ(zqihlin(&reader.stream), -1);
  }
}

TEST(VariableLengthInteger, StreamWriteReportsARefusedByte) {
  WriteLayer writer;
  writer.refuse_after = 2;
  ASSERT_EQ(zqihlout(&writer.stream, 1), 0);
  ASSERT_EQ(zqihlout(&writer.stream, 2), 0);
  ASSERT_EQ(zqihlout(&writer.stream, 3), 0);
  ASSERT_EQ(zqihlout(&writer.stream, 4), 0);  // fills the 4-byte buffer
  EXPECT_EQ(zqihlout(&writer.stream, -1), -1) << "the flush for its first byte is refused";
}

// --- Two-byte field code ---------------------------------------------------

TEST(FieldCode, EndsOfTheRange) {
  struct {
    int32_t number;
    unsigned char first, second;
  } const cases[] = {{2, 0x02, 0x02}, {254, 0x02, 0xFE}, {255, 0x03, 0x02}, {64010, 0xFE, 0xFE}};
  for (const auto& c : cases) {
    unsigned char code[2];
    EXPECT_EQ(zquztc(c.number, code), c.second) << c.number;
    EXPECT_EQ(code[0], c.first) << c.number;
    EXPECT_EQ(code[1], c.second) << c.number;
    EXPECT_EQ(zquctz(code), c.number);
  }
}

TEST(FieldCode, WholeRangeAvoidsReservedBytesAndKeepsOrder) {
  unsigned char previous[2] = {0, 0};
  for (int32_t n = 2; n <= 64010; ++n) {
    unsigned char code[2];
    zquztc(n, code);
    ASSERT_TRUE(code[0] >= 2 && code[0] <= 254 && code[1] >= 2 && code[1] <= 254) << n;
    ASSERT_EQ(zquctz(code), n);
    ASSERT_LT(std::memcmp(previous, code, 2), 0) << "codes sort like their numbers: " << n;
    std::memcpy(previous, code, 2);
  }
}

// --- Big-endian integers ---------------------------------------------------

TEST(BigEndian, StoresEveryCount) {
  struct {
    int32_t count;
    Bytes bytes;
  } const cases[] = {
      {1, {0x78}},
      {2, {0x56, 0x78}},
      {3, {0x34, 0x56, 0x78}},
      {4, {0x12, 0x34, 0x56, 0x78}},
      {6, {0x00, 0x00, 0x12, 0x34, 0x56, 0x78}},
  };
  for (const auto& c : cases) {
    for (auto store : {zquic, zqulc}) {
      unsigned char buffer[8];
      std::memset(buffer, 0xEE, sizeof buffer);
      EXPECT_EQ(store(0x12345678, buffer, c.count), c.count);
      EXPECT_EQ(Bytes(buffer, buffer + c.count), c.bytes);
      EXPECT_EQ(buffer[c.count], 0xEE);
    }
  }
  unsigned char untouched = 0xEE;
  EXPECT_EQ(zquic(5, &untouched, 0), 0);
  EXPECT_EQ(zqulc(5, &untouched, -3), 0);
  EXPECT_EQ(untouched, 0xEE);
}

TEST(BigEndian, LoadsWithoutSignExtensionBelowFourBytes) {
  const unsigned char ones[] = {0xFF, 0xFF, 0xFF, 0xFF};
  const unsigned char mixed[] = {0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
  struct {
    const unsigned char* bytes;
    int32_t count;
    int32_t expected;
  } const cases[] = {
      {ones, 1, 255},
      {ones, 2, 65535},
      {ones, 3, 0xFFFFFF},
      {ones, 4, -1},
      {mixed + 2, 4, 0x12345678},
      {mixed + 3, 3, 0x345678},
      {mixed, 6, 0x12345678},  // above 4: the last four bytes, as zquic stores them
      {ones, 0, 0},
      {ones, -1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zquci(c.bytes, c.count), c.expected) << c.count;
    EXPECT_EQ(zqucl(c.bytes, c.count), c.expected) << c.count;
  }
}

}  // namespace
