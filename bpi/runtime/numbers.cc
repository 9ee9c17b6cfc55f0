// numbers.cc: scanners of decimal numbers in texts.
#include <cstring>

#include "bpi/zq.h"

extern "C" {

// Scans a signed decimal number: characters up to a blank are skipped, then
// an optional '-', then digits, passing over any character of the separator
// set (so "1,000" is 1000 with "," in the set). Any other character ends the
// number. Stores the value and returns the characters consumed. There is no
// overflow check: the value wraps as 32-bit arithmetic does.
ZQAPI int32_t zqusscnl(const char* text, const char* separators, int32_t* value) noexcept {
  uint32_t number = 0;
  if (value != nullptr) *value = 0;
  if (text == nullptr) return 0;
  const char* at = text;
  while (*at != '\0' && static_cast<unsigned char>(*at) <= ' ') ++at;
  const bool negative = *at == '-';
  if (negative) ++at;
  for (; *at != '\0'; ++at) {
    if (*at >= '0' && *at <= '9') {
      number = number * 10 + static_cast<uint32_t>(*at - '0');
    } else if (separators == nullptr || std::strchr(separators, *at) == nullptr) {
      break;
    }
  }
  if (value != nullptr) *value = static_cast<int32_t>(negative ? 0u - number : number);
  return static_cast<int32_t>(at - text);
}

}  // extern "C"
