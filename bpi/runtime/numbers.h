// numbers.h: the digit step that the decimal scanners of numbers.cc, of
// keyword masks, of byte ranges and of stream integers share, so that none
// of them wraps.
//
// A scanner reads the magnitude with add_decimal_digit under a limit: past
// the limit the number stays at limit + 1 however many digits follow, so a
// text of any length reads without overflow, and number > limit tells that
// it was out of range. The signed 32-bit scanners then give the value with
// signed_int32, which holds an out-of-range text at the end of the range.
#ifndef ZQ_RUNTIME_NUMBERS_H
#define ZQ_RUNTIME_NUMBERS_H

#include <cstdint>

namespace zq {

// The magnitude of INT32_MIN: the largest a signed 32-bit scanner reads.
constexpr uint64_t kSignedMagnitudeLimit = 0x80000000u;

// number * 10 + digit, or limit + 1 once that passes limit (limit below 2^60).
constexpr uint64_t add_decimal_digit(uint64_t number, uint32_t digit, uint64_t limit) noexcept {
  const uint64_t next = number * 10 + digit;
  return next > limit ? limit + 1 : next;
}

// The signed value of a magnitude read under kSignedMagnitudeLimit: a text
// beyond the range gives INT32_MAX, or INT32_MIN after a "-".
constexpr int32_t signed_int32(uint64_t magnitude, bool negative) noexcept {
  if (negative) {
    return magnitude >= kSignedMagnitudeLimit ? INT32_MIN : -static_cast<int32_t>(magnitude);
  }
  return magnitude > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(magnitude);
}

}  // namespace zq

#endif  // ZQ_RUNTIME_NUMBERS_H
