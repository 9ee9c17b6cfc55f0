// renditions.cc: rendition sets (ZQRNDSET) of internal text: entering, finding
// and switching off attributes, applying a parsed SGR sequence (zqfusgr) and
// writing the SGR sequence that turns one set into another (zqfufrnd). The
// view and the readers keep the sets; the exported operations are declared in
// bpi/zq.h, the internal ones in renditions.h.
//
// The array of a set with its pushed copies (n slots each):
//
//   SLOTS              MEANING
//   0 .. n-1           the current set
//   k*n .. k*n + n-1   pushed set k, 1 <= k <= depth < capacity
//
// A push (SGR 32701) copies the current set into pushed set depth + 1; a pop
// (SGR 32721) copies pushed set depth back over it. While a pushed set holds
// an attribute, the current set keeps it: the removals refuse to switch it
// off. The operations never fail; a full set takes no new attribute.
#include "bpi/documents/renditions.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bpi/documents/control_sequences.h"
#include "bpi/documents/vocabulary.h"

namespace {

using zq::documents::channel_of;
using zq::documents::colour_value;
using zq::documents::is_colour;
using zq::documents::kChannels;
using zq::documents::kCsi;
using zq::documents::kFirstFont;
using zq::documents::kFirstPrivate;
using zq::documents::kLargestLevel;
using zq::documents::kLargestParameter;
using zq::documents::kLastFont;
using zq::documents::kLastPrivate;

// SGR parameters that switch attributes off: 20 + the attribute, except 21
// and 22 (bold and faint), 25 and 26 (both blinks), 32723 (hit highlighting).
constexpr int32_t kBoldOff = 21;
constexpr int32_t kNormalIntensity = 22;
constexpr int32_t kBlinkOff = 25;
constexpr int32_t kRapidBlinkOff = 26;
constexpr int32_t kOffOffset = 20;

// The pushed sets in use, within what the capacity holds.
int32_t pushed_sets(int32_t capacity, int32_t depth) noexcept {
  return std::max(0, std::min(depth, capacity - 1));
}

bool is_attribute(int32_t value) noexcept {
  return (value >= 1 && value <= 7) || value == zq::documents::kCrossedOut || value == zq::documents::kHitOn;
}

bool is_colour_code(int32_t value) noexcept { return (value >= 30 && value <= 37) || (value >= 40 && value <= 47); }

// The slot of each colour channel's value in set, -1 for none.
void find_channels(const ZQRNDSET* set, int32_t n, int32_t* channel_slots) noexcept {
  std::fill_n(channel_slots, kChannels, -1);
  for (int32_t i = 0; i < n; ++i) {
    if (is_colour(set[i])) channel_slots[channel_of(set[i])] = i;
  }
}

// Puts value into the slot of its channel, or else the highest free slot.
int32_t put_channel(ZQRNDSET* set, int32_t n, int32_t value, int32_t* channel_slots) noexcept {
  int32_t& slot = channel_slots[channel_of(value)];
  if (slot >= 0 && slot < n) {
    if (set[slot] == value) return 0;
    set[slot] = value;
    return 1;
  }
  const int32_t free = zqfunrnd(set, n);
  if (free < 0) return 0;
  set[free] = value;
  slot = free;
  return 1;
}

// Puts value in place of the set's value in lowest..highest (a font, the
// private attribute), or enters it when there is none.
int32_t replace_in_range(ZQRNDSET* set, int32_t n, int32_t value, int32_t lowest, int32_t highest) noexcept {
  for (int32_t i = 0; i < n; ++i) {
    if (set[i] < lowest || set[i] > highest) continue;
    if (set[i] == value) return 0;
    set[i] = value;
    return 1;
  }
  return zqfuernd(value, set, n);
}

// Switches value off unless a pushed set holds it.
int32_t remove(int32_t value, ZQRNDSET* set, int32_t n, int32_t capacity, int32_t depth) noexcept {
  const int32_t slot = zqfurrnd(value, set, n, capacity, depth);
  if (slot < 0) return 0;
  set[slot] = -1;
  return 1;
}

// The attributes switched off by SGR parameter value, nothing for others.
struct Removal {
  int32_t first;
  int32_t second;  // 0: none
};

Removal removal_of(int32_t value) noexcept {
  switch (value) {
    case kBoldOff:
    case kNormalIntensity: return {zq::documents::kBold, zq::documents::kFaint};
    case kBlinkOff:
    case kRapidBlinkOff: return {5, 6};
    case 23:
    case 24:
    case 27:
    case 29: return {value - kOffOffset, 0};
    case zq::documents::kHitOff: return {zq::documents::kHitOn, 0};
    default: return {0, 0};
  }
}

// Writes value in decimal at out; the number of digits (at most 10).
int32_t put_decimal(int32_t value, char* out) noexcept {
  char digits[10];
  int32_t k = 0;
  auto rest = static_cast<uint32_t>(value);
  do {
    digits[k++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  for (int32_t i = 0; i < k; ++i) out[i] = digits[k - 1 - i];
  return k;
}

}  // namespace

int32_t zqfurrnd(int32_t value, const ZQRNDSET* set, int32_t n, int32_t capacity, int32_t depth) noexcept {
  const int32_t slot = zqfuqrnd(value, set, n);
  if (slot < 0) return -1;
  const int32_t pushed = pushed_sets(capacity, depth);
  for (int32_t k = 1; k <= pushed; ++k) {
    if (zqfuqrnd(value, set + static_cast<std::ptrdiff_t>(k) * n, n) >= 0) return -1;
  }
  return slot;
}

int32_t zqfunrnd(const ZQRNDSET* set, int32_t n) noexcept {
  if (set == nullptr) return -1;
  for (int32_t i = n - 1; i >= 0; --i) {
    if (set[i] <= 0) return i;
  }
  return -1;
}

int32_t zqfusclr(ZQRNDSET* set, int32_t n, int32_t code, int32_t level, int32_t* channel_slots) noexcept {
  if (is_colour(code)) return put_channel(set, n, code, channel_slots);
  if (!is_colour_code(code)) return 0;
  // The colour's channels are its bits: 1 red, 2 green, 4 blue; black (0)
  // puts all three at level 0.
  const int32_t base = code < 40 ? 0 : 3;
  const int32_t colour = code % 10;
  const int32_t channels = colour == 0 ? 7 : colour;
  const int32_t at = colour == 0 ? 0 : std::clamp(level, 0, kLargestLevel);
  int32_t changed = 0;
  for (int32_t c = 0; c < 3; ++c) {
    if ((channels & (1 << c)) != 0) changed |= put_channel(set, n, colour_value(base + c, at), channel_slots);
  }
  return changed;
}

extern "C" {

ZQAPI void zqfucrnd(ZQRNDSET* to, const ZQRNDSET* from, int32_t n) noexcept {
  if (to == nullptr || from == nullptr || n <= 0) return;
  std::memmove(to, from, static_cast<std::size_t>(n) * sizeof(ZQRNDSET));
}

// 1 when value went into the lowest free slot; 0 when it was there already,
// no slot is free, or the value is 0 or less.
ZQAPI int32_t zqfuernd(int32_t value, ZQRNDSET* set, int32_t n) noexcept {
  if (value <= 0 || set == nullptr) return 0;
  int32_t free = -1;
  for (int32_t i = 0; i < n; ++i) {
    if (set[i] == value) return 0;
    if (set[i] <= 0 && free < 0) free = i;
  }
  if (free < 0) return 0;
  set[free] = value;
  return 1;
}

ZQAPI int32_t zqfuqrnd(int32_t value, const ZQRNDSET* set, int32_t n) noexcept {
  if (value <= 0 || set == nullptr) return -1;
  for (int32_t i = n - 1; i >= 0; --i) {
    if (set[i] == value) return i;
  }
  return -1;
}

// Slot by slot: an attribute 1-9 or 32703 of old that new lacks is written
// as its value + 20, then a value of new that old lacks as itself, each
// followed by ";"; the last ";" becomes "m". An item is written only when it
// and the NUL after the sequence fit; one that does not empties the result.
ZQAPI int32_t zqfufrnd(const ZQRNDSET* new_set, ZQRNDSET* old_set, int32_t n, char* out,
                       int32_t out_size) noexcept {
  if (out == nullptr || out_size <= 3) return 0;
  out[0] = '\0';
  if (new_set == nullptr || old_set == nullptr) return 0;
  int32_t length = 1;
  auto item = [&](int32_t value) noexcept {
    char digits[10];
    const int32_t k = put_decimal(value, digits);
    if (length + k + 2 > out_size) return false;  // the digits, ";" and the NUL
    std::memcpy(out + length, digits, static_cast<std::size_t>(k));
    length += k;
    out[length++] = ';';
    return true;
  };
  for (int32_t i = 0; i < n; ++i) {
    const int32_t was = old_set[i];
    if (((was >= 1 && was <= 9) || was == zq::documents::kHitOn) && zqfuqrnd(was, new_set, n) < 0 &&
        !item(was + kOffOffset)) {
      out[0] = '\0';
      return 0;
    }
    const int32_t now = new_set[i];
    if (now > 0 && zqfuqrnd(now, old_set, n) < 0 && !item(now)) {
      out[0] = '\0';
      return 0;
    }
  }
  if (length == 1) return 0;
  out[0] = static_cast<char>(kCsi);
  out[length - 1] = 'm';
  out[length] = '\0';
  zqfucrnd(old_set, new_set, n);
  return length;
}

// Applies the parameters of a parsed sequence (entries 2 .. count-1; none
// counts as the one parameter 0) to the current set. A count below 2 (the
// parameters did not fit, or the input ended) changes nothing.
ZQAPI int32_t zqfusgr(const int32_t* entries, int32_t count, ZQRNDSET* set, int32_t n, int32_t capacity,
                      int32_t* depth) noexcept {
  if (entries == nullptr || set == nullptr || n <= 0 || count < 2) return 0;
  static const int32_t kNoParameter = 0;
  const int32_t* parameters = count > 2 ? entries + 2 : &kNoParameter;
  const int32_t m = count > 2 ? count - 2 : 1;
  int32_t pushed = pushed_sets(capacity, depth != nullptr ? *depth : 0);
  int32_t channel_slots[kChannels];
  find_channels(set, n, channel_slots);

  int32_t changed = 0;
  for (int32_t i = 0; i < m; ++i) {
    const int32_t value = parameters[i];
    if (is_colour_code(value)) {
      // A level after ":" only when the ":" and a number are both there.
      int32_t level = kLargestLevel;
      if (i + 2 < m && parameters[i + 1] == ZQSQSUB && parameters[i + 2] >= 0 &&
          parameters[i + 2] <= kLargestParameter) {
        level = std::min(parameters[i + 2], kLargestLevel);
        i += 2;
      }
      changed |= zqfusclr(set, n, value, level, channel_slots);
    } else if (is_colour(value)) {
      changed |= zqfusclr(set, n, value, 0, channel_slots);
    } else if (value >= kFirstFont && value <= kLastFont) {
      changed |= replace_in_range(set, n, value, kFirstFont, kLastFont);
    } else if (value >= kFirstPrivate && value <= kLastPrivate) {
      changed |= replace_in_range(set, n, value, kFirstPrivate, kLastPrivate);
    } else if (value == 0) {
      for (const int32_t attribute : {1, 2, 3, 4, 5, 6, 7, 9}) changed |= remove(attribute, set, n, capacity, pushed);
    } else if (is_attribute(value)) {
      changed |= zqfuernd(value, set, n);
    } else if (value == zq::documents::kRenditionPush) {
      if (pushed < capacity - 1) {
        ++pushed;
        zqfucrnd(set + static_cast<std::ptrdiff_t>(pushed) * n, set, n);
      }
    } else if (value == zq::documents::kRenditionPop) {
      if (pushed > 0) {
        const ZQRNDSET* saved = set + static_cast<std::ptrdiff_t>(pushed) * n;
        if (!std::equal(saved, saved + n, set)) changed = 1;
        zqfucrnd(set, saved, n);
        --pushed;
        find_channels(set, n, channel_slots);
      }
    } else {
      const Removal off = removal_of(value);
      if (off.first != 0) changed |= remove(off.first, set, n, capacity, pushed);
      if (off.second != 0) changed |= remove(off.second, set, n, capacity, pushed);
    }
  }
  if (depth != nullptr) *depth = pushed;
  return changed;
}

}  // extern "C"
