// position_maps.cc: position maps, the binary user field (tag 24) of a
// catalog record that divides a document into consecutive stretches, each
// from a start position on and carrying a fixed number of 32-bit values:
// zqcmop opens a map over a record buffer, zqcmrd reads the n-th entry,
// zqcmgi finds the entry that covers a position and zqcmcl closes the map.
// zqcmcid, of the same family, splits a composite record id of a compound
// collection into record id and member number.
//
// The field (integers big-endian):
//
//   OFFSET  SIZE    FIELD    MEANING
//        0     1    version  1; any other is error 68
//        1     1    A        values of the first group in every entry
//        2     1    B        values of the second group
//        3     2    -        the writer's own; never read here
//        5     ...  entries  one after another, to the end of the field:
//                   delta    a variable-length integer (zquhsi), 1 to 5 bytes
//                   values   A + B 32-bit integers
//
// The first entry starts at its delta - 1, every later one at the previous
// start plus its delta. The field comes from disk: every read stays inside
// its length, and a field shorter than its head, a delta or values cut by the
// field's end, a marker byte (F8 to FE) where a delta belongs and a start
// outside INT32_MIN to 2147483646 are all error 68. Starts are summed in 64
// bits; 2147483647 is kept for "no next entry".
#include "bpi/catalog/position_maps.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;

constexpr int32_t kNoSession = -200;
constexpr unsigned char kVersion = 1;
constexpr int32_t kHeadSize = 5;
constexpr int32_t kValueBytes = 4;
constexpr int32_t kLongestDelta = 5;
constexpr int32_t kNoNextStart = INT32_MAX;  // the next start of the last entry
constexpr int64_t kLargestStart = INT32_MAX - 1LL;
constexpr int64_t kSmallestStart = INT32_MIN;

// Where a walk over the entries stands: past the entry that starts at start,
// whose values begin at values; offset is the first byte of the next entry.
// Before the first step no entry has been passed.
struct Walk {
  int32_t offset = kHeadSize;
  int64_t start = -1;
  int32_t values = 0;
};

// The first field of the record buffer with the map's tag, or NULL.
const ZQCFLD* map_field(const ZQCREC* record) noexcept {
  if (record->fields == nullptr) return nullptr;
  for (int32_t i = 0; i < record->field_count; ++i) {
    if (record->fields[i].tag == ZQCMTAG) return &record->fields[i];
  }
  return nullptr;
}

bool more_entries(const ZQCMAP* map, const Walk& w) noexcept { return w.offset < map->length; }

// Decodes the delta of the entry at w.offset, where bytes remain, into the
// entry's start (*start) and the delta's size (*size). False for a delta cut
// by the field's end, a marker byte, or a sum that is no start.
bool read_delta(const ZQCMAP* map, const Walk& w, int64_t* start, int32_t* size) noexcept {
  const int32_t left = map->length - w.offset;
  const unsigned char* at = map->field + w.offset;
  unsigned char padded[kLongestDelta] = {};
  if (left < kLongestDelta) {
    std::memcpy(padded, at, static_cast<std::size_t>(left));
    at = padded;
  }
  int32_t delta = 0;
  const int32_t n = zquhsi(at, &delta);
  if (n <= 0 || n > left) return false;
  const int64_t sum = w.start + delta;
  if (sum < kSmallestStart || sum > kLargestStart) return false;
  *start = sum;
  *size = n;
  return true;
}

// Moves the walk past the entry at w.offset, whose delta read_delta gave;
// false when the entry's values run past the field's end.
bool pass_entry(const ZQCMAP* map, Walk* w, int64_t start, int32_t delta_size) noexcept {
  const int32_t values = w->offset + delta_size;
  if (map->value_size > map->length - values) return false;
  w->values = values;
  w->offset = values + map->value_size;
  w->start = start;
  return true;
}

// The start of the entry after the walk's, or kNoNextStart after the last.
bool next_start(const ZQCMAP* map, const Walk& w, int64_t* start) noexcept {
  *start = kNoNextStart;
  if (!more_entries(map, w)) return true;
  int32_t size = 0;
  return read_delta(map, w, start, &size);
}

// The result vector from the entry the walk has just passed.
void fill_result(const ZQCMAP* map, const Walk& w, int64_t next, int32_t* result) noexcept {
  result[0] = static_cast<int32_t>(w.start);
  result[1] = static_cast<int32_t>(next);
  const unsigned char* values = map->field + w.values;
  const int32_t count = map->first_count + map->second_count;
  for (int32_t i = 0; i < count; ++i) result[2 + i] = zqucl(values + i * kValueBytes, kValueBytes);
}

}  // namespace

extern "C" {

// Opens the map of the record buffer's first field with tag 24, in reuse
// when given (a map of an earlier zqcmop) or in a new block, and gives A and
// B. NULL with error 8 for a bad argument (reuse is freed), 14 when no block
// can be had, 68 when the field is missing, shorter than its head or of
// another version (the map is freed).
ZQAPI ZQCMAP* zqcmop(ZQSESS* s, uint16_t collection, const ZQCREC* record, ZQCMAP* reuse, int32_t* a,
                     int32_t* b) noexcept {
  if (s == nullptr) return nullptr;
  if (collection == 0 || record == nullptr || a == nullptr || b == nullptr) {
    zq::platform::release(reuse);
    (void)fail(s, ZQEARG, zq::WHO_ZQCMOP);
    return nullptr;
  }
  ZQCMAP* map = reuse != nullptr ? reuse : static_cast<ZQCMAP*>(zq::platform::allocate(sizeof(ZQCMAP)));
  if (map == nullptr) {
    (void)fail(s, ZQENOMEM, zq::WHO_ZQCMOP);
    return nullptr;
  }
  const ZQCFLD* field = map_field(record);
  const auto* bytes = field != nullptr ? static_cast<const unsigned char*>(field->value) : nullptr;
  if (bytes == nullptr || field->length < kHeadSize || bytes[0] != kVersion) {
    zq::platform::release(map);
    (void)fail(s, ZQECMAPVER, zq::WHO_ZQCMOP);
    return nullptr;
  }
  map->field = bytes;
  map->length = field->length;
  map->first_count = bytes[1];
  map->second_count = bytes[2];
  map->value_size = (map->first_count + map->second_count) * kValueBytes;
  *a = map->first_count;
  *b = map->second_count;
  return map;
}

// Frees a map of zqcmop: 0, or -1 with error 8 for NULL.
ZQAPI int32_t zqcmcl(ZQSESS* s, ZQCMAP* map) noexcept {
  if (s == nullptr) return kNoSession;
  if (map == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCMCL);
  zq::platform::release(map);
  return 0;
}

// Reads entry n (1 = the first) into result (2 + A + B values): 0, or -1
// with error 8 for a bad argument, 68 when the map has no entry n or the
// field is damaged on the way to it.
ZQAPI int32_t zqcmrd(ZQSESS* s, uint16_t collection, const ZQCMAP* map, int32_t n, int32_t* result) noexcept {
  if (s == nullptr) return kNoSession;
  if (collection == 0 || map == nullptr || result == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCMRD);
  if (n < 1) return fail(s, ZQECMAPVER, zq::WHO_ZQCMRD);
  Walk w;
  for (int32_t i = 0; i < n; ++i) {
    int64_t start = 0;
    int32_t size = 0;
    if (!more_entries(map, w) || !read_delta(map, w, &start, &size) || !pass_entry(map, &w, start, size)) {
      return fail(s, ZQECMAPVER, zq::WHO_ZQCMRD);
    }
  }
  int64_t next = 0;
  if (!next_start(map, w, &next)) return fail(s, ZQECMAPVER, zq::WHO_ZQCMRD);
  fill_result(map, w, next, result);
  return 0;
}

// Reads the entry that covers position, the last one that starts at or
// before it, into result and its number (1 = the first) into *count: 0, or
// -1 with error 8 for a bad argument, 68 when no entry starts at or before
// position or the field is damaged on the way (*count is then 0).
ZQAPI int32_t zqcmgi(ZQSESS* s, uint16_t collection, const ZQCMAP* map, int32_t position, int32_t* count,
                     int32_t* result) noexcept {
  if (s == nullptr) return kNoSession;
  if (collection == 0 || map == nullptr || count == nullptr || result == nullptr) {
    return fail(s, ZQEARG, zq::WHO_ZQCMGI);
  }
  *count = 0;
  Walk w;
  int32_t passed = 0;
  int64_t next = kNoNextStart;
  while (more_entries(map, w)) {
    int32_t size = 0;
    if (!read_delta(map, w, &next, &size)) return fail(s, ZQECMAPVER, zq::WHO_ZQCMGI);
    if (next > position) break;
    if (!pass_entry(map, &w, next, size)) return fail(s, ZQECMAPVER, zq::WHO_ZQCMGI);
    ++passed;
    next = kNoNextStart;
  }
  if (passed == 0) return fail(s, ZQECMAPVER, zq::WHO_ZQCMGI);
  *count = passed;
  fill_result(map, w, next, result);
  return 0;
}

// Splits a composite record id into the member's record id and the member
// number, by the member count of the collection (asked of the server for a
// remote one): 0, or -1 with error 8 for handle 0, id 0 or a NULL out, or
// the error of the member count.
ZQAPI int32_t zqcmcid(ZQSESS* s, uint16_t collection, int32_t id, int32_t* record, int32_t* member) noexcept {
  if (s == nullptr) return kNoSession;
  if (collection == 0 || id == 0 || record == nullptr || member == nullptr) {
    return fail(s, ZQEARG, zq::WHO_ZQCMCID);
  }
  int32_t members = 0;
  if (zqbhgi(s, collection, ZQBHNMEM, &members) != 0) return -1;
  if (members <= 0) {
    *record = id;
    *member = 0;
    return 0;
  }
  const uint16_t bits = zq::member_bits(static_cast<uint16_t>(members));
  *member = static_cast<int32_t>(static_cast<uint32_t>(id) & ((1u << bits) - 1));
  *record = id >> bits;
  return 0;
}

}  // extern "C"
