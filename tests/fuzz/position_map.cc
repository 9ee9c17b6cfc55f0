// Fuzz target: position maps as they come from disk, any field through
// zqcmop, zqcmrd and zqcmgi.
//
// Input: the field itself (its first 65535 bytes), put into a block of
// exactly its size as the value of a record buffer's tag-24 field. When the
// map opens, A and B must be the field's bytes 1 and 2. Entries are read by
// number until the first that fails; every failure is error 68. A read entry
// whose next start is 2147483647 is the last readable one, and the entry
// after one of another next start starts there. zqcmgi is asked for the
// start of every read entry, the positions just around it and the ends of
// the range: an answer must be the entry of that number as zqcmrd reads it,
// starting at or before the position.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr uint16_t kHandle = 1;            // not looked at beyond being given
constexpr std::size_t kLongestField = 0xFFFF;
constexpr int32_t kMostEntries = 512;      // entries read by number; the rest are walked by zqcmgi alone

void expect_refusal(ZQSESS* s, const char* what) {
  if (zqegerr(s) != ZQECMAPVER) stop(what);
}

// The entry zqcmgi gives for position, checked against the entry of that
// number as zqcmrd reads it.
void find(ZQSESS* s, const ZQCMAP* map, int32_t position, std::size_t width) {
  std::vector<int32_t> found(width, 0);
  std::vector<int32_t> read(width, 0);
  int32_t count = -1;
  if (zqcmgi(s, kHandle, map, position, &count, found.data()) != 0) {
    expect_refusal(s, "zqcmgi failed without error 68");
    if (count != 0) stop("a failed zqcmgi left a count");
    return;
  }
  if (count < 1) stop("zqcmgi found entry 0");
  if (found[0] > position) stop("zqcmgi found an entry that starts after the position");
  if (zqcmrd(s, kHandle, map, count, read.data()) != 0) stop("zqcmgi found an entry zqcmrd cannot read");
  if (found != read) stop("zqcmgi and zqcmrd disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::size_t length = size < kLongestField ? size : kLongestField;
  // A block of exactly the field's size, so that a read past it is caught.
  auto* bytes = static_cast<unsigned char*>(std::malloc(length == 0 ? 1 : length));
  if (bytes == nullptr) return 0;
  if (length > 0) std::memcpy(bytes, data, length);

  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  ZQCFLD field{0, bytes, 0, static_cast<uint16_t>(length), 0, ZQCMTAG, 0};
  ZQCREC record{0, &field, nullptr, 1, 0, 1, 0};
  int32_t a = -1;
  int32_t b = -1;
  ZQCMAP* map = zqcmop(s, kHandle, &record, nullptr, &a, &b);
  if (map == nullptr) {
    expect_refusal(s, "zqcmop failed without error 68");
    if (length >= 5 && bytes[0] == 1) stop("a whole head of version 1 refused");
    std::free(bytes);
    return 0;
  }
  if (length < 5 || bytes[0] != 1 || a != bytes[1] || b != bytes[2]) stop("a map opened on a bad head");

  const std::size_t width = 2 + static_cast<std::size_t>(a) + static_cast<std::size_t>(b);
  std::vector<int32_t> entry(width, 0);
  std::vector<int32_t> starts;
  int32_t expected_start = 0;
  bool after_last = false;
  for (int32_t n = 1; n <= kMostEntries; ++n) {
    if (zqcmrd(s, kHandle, map, n, entry.data()) != 0) {
      expect_refusal(s, "zqcmrd failed without error 68");
      break;
    }
    if (after_last) stop("an entry read after the last");
    if (n > 1 && entry[0] != expected_start) stop("an entry that does not start at the previous next start");
    if (entry[0] == INT_MAX) stop("an entry that starts at the sentinel");
    starts.push_back(entry[0]);
    expected_start = entry[1];
    after_last = entry[1] == INT_MAX;
  }

  for (const int32_t start : starts) {
    find(s, map, start, width);
    if (start > INT_MIN) find(s, map, start - 1, width);
    find(s, map, start + 1, width);
  }
  for (const int32_t position : {INT_MIN, -1, 0, INT_MAX}) find(s, map, position, width);

  if (zqcmcl(s, map) != 0) stop("zqcmcl");
  std::free(bytes);
  return 0;
}
