// integer_codes.cc: the small integer encodings shared by the index files,
// the sorted runs, the dynamic index, the position maps and the wire formats:
// the variable-length integer (in memory, zquhso/zquhsi, and through a stream,
// zqihlout/zqihlin), the two-byte field code (zquztc/zquctz) and big-endian
// integers of 1 to 4 bytes (zquci/zqucl, zquic/zqulc).
//
// These run inside posting walks and sorts: no allocation, no copies, no
// checks beyond what keeps a read inside the bytes the caller vouches for.
//
// Variable-length integer: a signed 32-bit value, the first byte tells the
// length (bytes most significant first):
//
//   FIRST BYTE  SIZE  VALUES                 LAYOUT
//   00-7F          1  0 to 127               the value
//   80-BF          2  128 to 0x3FFF          0x80 + bits 8-13, bits 0-7
//   C0-F7          3  0x4000 to 0x37FFFF     0xC0 + bits 16-21, bits 8-15, bits 0-7
//   F8-FE          1  (never encoded)        a marker the caller wrote; reads as byte - 256
//   FF             5  negative, >= 0x380000  0xFF, then the value as 4 bytes
//
// The encoder always picks the shortest form, so the 3-byte form stops at
// 0x37FFFF: 0x38 and above in its first byte would collide with the markers.
// Readers keep the markers apart from values by their results: -8 to -2 for a
// marker, and only the 5-byte form gives a negative value.
//
// Two-byte field code: N from 2 to 64010 as (N - 2) / 253 + 2, then
// (N - 2) mod 253 + 2. Both bytes lie in 2 to 254, so a code never holds 0,
// 1 or 255, the bytes that end or separate the texts that carry it.
#include <cstdint>

#include "bpi/zq.h"

namespace {

constexpr uint32_t kOneByteLimit = 0x80;        // values below fit one byte
constexpr uint32_t kTwoByteLimit = 0x4000;      // ... two bytes
constexpr uint32_t kThreeByteLimit = 0x380000;  // ... three bytes
constexpr uint8_t kTwoBytePrefix = 0x80;
constexpr uint8_t kThreeBytePrefix = 0xC0;
constexpr uint8_t kFirstMarker = 0xF8;
constexpr uint8_t kFiveBytePrefix = 0xFF;

constexpr int32_t kFieldCodeBase = 253;  // byte values 2 to 254
constexpr int32_t kFieldCodeOffset = 2;

constexpr int32_t kLargestBigEndian = 4;

// Encodes value into at most 5 bytes of out; returns the byte count.
int32_t encode(uint8_t* out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  if (v < kOneByteLimit) {
    out[0] = static_cast<uint8_t>(v);
    return 1;
  }
  if (v < kTwoByteLimit) {
    out[0] = static_cast<uint8_t>(kTwoBytePrefix + (v >> 8));
    out[1] = static_cast<uint8_t>(v);
    return 2;
  }
  if (v < kThreeByteLimit) {
    out[0] = static_cast<uint8_t>(kThreeBytePrefix + (v >> 16));
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v);
    return 3;
  }
  out[0] = kFiveBytePrefix;
  out[1] = static_cast<uint8_t>(v >> 24);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 8);
  out[4] = static_cast<uint8_t>(v);
  return 5;
}

// Bytes that follow a first byte that is not a marker.
int32_t continuation_bytes(uint8_t first) {
  if (first < kTwoBytePrefix) return 0;
  if (first < kThreeBytePrefix) return 1;
  if (first < kFirstMarker) return 2;
  return 4;  // kFiveBytePrefix
}

// The value bits carried by a first byte that is not a marker.
uint32_t first_bits(uint8_t first) {
  if (first < kTwoBytePrefix) return first;
  if (first < kThreeBytePrefix) return first - kTwoBytePrefix;
  if (first < kFirstMarker) return first - kThreeBytePrefix;
  return 0;
}

bool is_marker(uint8_t first) { return first >= kFirstMarker && first < kFiveBytePrefix; }

// The big-endian integer in bytes[0..count), count 1 to 4.
uint32_t load_big_endian(const uint8_t* bytes, int32_t count) {
  uint32_t v = 0;
  for (int32_t i = 0; i < count; ++i) v = (v << 8) | bytes[i];
  return v;
}

// Shared body of zquci and zqucl. A count above 4 reads the last four bytes,
// the low 32 bits of that big-endian number, which is what zquic stored there
// behind its zeros; a count of 0 or less reads nothing and gives 0.
int32_t load_count(const uint8_t* bytes, int32_t count) {
  if (count <= 0) return 0;
  if (count > kLargestBigEndian) {
    bytes += count - kLargestBigEndian;
    count = kLargestBigEndian;
  }
  return static_cast<int32_t>(load_big_endian(bytes, count));
}

// Shared body of zquic and zqulc: value big-endian in count bytes, the low
// bytes when count is below 4, zeros in front when it is above. A count of 0
// or less writes nothing and gives 0.
int32_t store_count(int32_t value, uint8_t* buffer, int32_t count) {
  if (count <= 0) return 0;
  const auto v = static_cast<uint32_t>(value);
  for (int32_t i = count - 1, shift = 0; i >= 0; --i, shift += 8) {
    buffer[i] = shift < 32 ? static_cast<uint8_t>(v >> shift) : 0;
  }
  return count;
}

}  // namespace

extern "C" {

// Writes value as a variable-length integer at buffer (room for 5 bytes);
// returns the bytes written: 1, 2, 3 or 5.
ZQAPI int32_t zquhso(unsigned char* buffer, int32_t value) noexcept { return encode(buffer, value); }

// Reads the variable-length integer at buffer into *value and returns its
// byte count. A marker byte (F8 to FE) returns the byte minus 256 (-8 to -2)
// and leaves *value as it was.
ZQAPI int32_t zquhsi(const unsigned char* buffer, int32_t* value) noexcept {
  const uint8_t first = buffer[0];
  if (is_marker(first)) return first - 256;
  const int32_t more = continuation_bytes(first);
  uint32_t v = first_bits(first);
  for (int32_t i = 1; i <= more; ++i) v = (v << 8) | buffer[i];
  *value = static_cast<int32_t>(v);
  return more + 1;
}

// Puts value into the stream as a variable-length integer. 0, or -1 as soon
// as the stream refuses a byte (the bytes before it stay written).
ZQAPI int32_t zqihlout(ZQSTREAM* stream, int32_t value) noexcept {
  uint8_t code[5];
  const int32_t length = encode(code, value);
  for (int32_t i = 0; i < length; ++i) {
    if (ZQFPUTC(code[i], stream) < 0) return -1;
  }
  return 0;
}

// Gets a variable-length integer from the stream: the value, -8 to -2 for a
// marker byte, -1 at the end of the stream. A code cut short by the end of
// the stream also gives -1: the bytes read of it are lost. Only the 5-byte
// form carries negative values, and -1 to -8 read that way cannot be told
// from the end or a marker: writers keep those values out of streams.
ZQAPI int32_t zqihlin(ZQSTREAM* stream) noexcept {
  const int32_t c = ZQFGETC(stream);
  if (c < 0) return -1;
  const auto first = static_cast<uint8_t>(c);
  if (is_marker(first)) return first - 256;
  uint32_t v = first_bits(first);
  for (int32_t more = continuation_bytes(first); more > 0; --more) {
    const int32_t next = ZQFGETC(stream);
    if (next < 0) return -1;
    v = (v << 8) | static_cast<uint8_t>(next);
  }
  return static_cast<int32_t>(v);
}

// Writes the two-byte field code of number (2 to 64010; the caller keeps to
// that range) to out[0..1]; returns the second byte.
ZQAPI int32_t zquztc(int32_t number, unsigned char* out) noexcept {
  const int32_t n = number - kFieldCodeOffset;
  out[0] = static_cast<unsigned char>(n / kFieldCodeBase + kFieldCodeOffset);
  out[1] = static_cast<unsigned char>(n % kFieldCodeBase + kFieldCodeOffset);
  return out[1];
}

// The number of the two-byte field code at code.
ZQAPI int32_t zquctz(const unsigned char* code) noexcept {
  return kFieldCodeBase * (code[0] - kFieldCodeOffset) + code[1];
}

// The big-endian integer of count bytes at bytes; no sign is extended below
// 4 bytes (FF FF gives 65535). Counts outside 1 to 4: see load_count.
ZQAPI int32_t zquci(const unsigned char* bytes, int32_t count) noexcept { return load_count(bytes, count); }
ZQAPI int32_t zqucl(const unsigned char* bytes, int32_t count) noexcept { return load_count(bytes, count); }

// Stores value big-endian in count bytes at buffer; returns count. Counts
// outside 1 to 4: see store_count.
ZQAPI int32_t zquic(int32_t value, unsigned char* buffer, int32_t count) noexcept {
  return store_count(value, buffer, count);
}
ZQAPI int32_t zqulc(int32_t value, unsigned char* buffer, int32_t count) noexcept {
  return store_count(value, buffer, count);
}

}  // extern "C"
