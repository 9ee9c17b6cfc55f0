// numbers.cc: scanners of signed decimal numbers in texts (zqufscnl,
// zqusscnl), used for start parameters, configuration values and number
// lists.
//
// The two scanners read the same texts: zqufscnl knows the digits by their
// codes, zqusscnl asks the character classes (zqnccls), which give the class
// of a digit to exactly 0 to 9. Both are kept because callers and plug-ins
// use either name.
#include "bpi/runtime/numbers.h"

#include <cstdint>
#include <cstring>

#include "bpi/zq.h"

namespace {

bool is_digit_by_code(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_digit_by_class(unsigned char c) { return (zqnccls[c + 1] & ZQCCDIGIT) != 0; }

// Scans a signed decimal number: characters up to a blank are skipped, then
// an optional '-', then digits, passing over any character of the separator
// set (so "1,000" is 1000 with "," in the set). Any other character, or any
// non-digit when there is no set, ends the number. Stores the value (0 for a
// NULL text) and returns the characters consumed up to where the scan
// stopped. A number beyond the int32 range is read to its last digit and
// gives INT32_MAX, or INT32_MIN after a "-": never a wrapped value, which a
// caller would take for a number in its range.
int32_t scan_number(const char* text, const char* separators, int32_t* value, bool by_class) {
  if (value != nullptr) *value = 0;
  if (text == nullptr) return 0;
  const auto* at = reinterpret_cast<const unsigned char*>(text);
  while (*at != '\0' && *at <= ' ') ++at;
  const bool negative = *at == '-';
  if (negative) ++at;
  uint64_t number = 0;
  for (; *at != '\0'; ++at) {
    if (by_class ? is_digit_by_class(*at) : is_digit_by_code(*at)) {
      number = zq::add_decimal_digit(number, static_cast<uint32_t>(*at - '0'), zq::kSignedMagnitudeLimit);
    } else if (separators == nullptr || std::strchr(separators, *at) == nullptr) {
      break;
    }
  }
  if (value != nullptr) *value = zq::signed_int32(number, negative);
  return static_cast<int32_t>(at - reinterpret_cast<const unsigned char*>(text));
}

}  // namespace

extern "C" {

// See scan_number; digits by code.
ZQAPI int32_t zqufscnl(const char* text, const char* separators, int32_t* value) noexcept {
  return scan_number(text, separators, value, false);
}

// See scan_number; digits by character class.
ZQAPI int32_t zqusscnl(const char* text, const char* separators, int32_t* value) noexcept {
  return scan_number(text, separators, value, true);
}

}  // extern "C"
