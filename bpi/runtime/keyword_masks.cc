// keyword_masks.cc: bit masks written as words (zquhstob, zqubtos), as
// option masks appear in configuration files and trace settings: "debug
// verbose 64" for the bits of debug and verbose and the bit 64.
//
// A keyword table is an array of ZQKWTAB {bits, name} ended by a NULL name;
// an entry may name several bits at once. Words are set into the mask with
// OR, so naming a bit twice, or by name and by number, names it once.
#include <cstdint>
#include <cstring>

#include "bpi/runtime/numbers.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/texts.h"
#include "bpi/who.h"

namespace {

// The word separators of a mask text: TAB, LF, FF, CR and space (not VT).
bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number word names bits of the 32 a mask has.
constexpr uint64_t kLargestMaskNumber = UINT32_MAX;

// The bits of the entry whose name is the word of length bytes, with letter
// case ignored; false when no entry has that name.
bool find_keyword(const ZQKWTAB* table, const char* word, int32_t length, int32_t* bits) {
  if (table == nullptr) return false;
  for (const ZQKWTAB* entry = table; entry->name != nullptr; ++entry) {
    if (static_cast<int32_t>(std::strlen(entry->name)) != length) continue;
    if (zqunicmp(word, entry->name, length) == 0) {
      *bits = entry->bits;
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

// Reads the mask that text names into *mask: each blank-separated word is a
// decimal number (when it begins with a digit; digits after the first
// non-digit of the word are not read) or a name of the table. 0; -1 with
// ZQEBITS (WHO_ZQUHSTOB) at the first unknown name or number above 32 bits,
// *mask then holding the words before it. A NULL text is the empty mask.
ZQAPI int32_t zquhstob(ZQSESS* s, const char* text, const ZQKWTAB* table, int32_t* mask) noexcept {
  if (s == nullptr) return -200;
  if (mask == nullptr) return zq::fail(s, ZQEARG, zq::WHO_ZQUHSTOB);
  uint32_t bits = 0;
  *mask = 0;
  const char* at = text != nullptr ? text : "";
  for (;;) {
    while (is_blank(*at)) ++at;
    if (*at == '\0') break;
    const char* word = at;
    while (*at != '\0' && !is_blank(*at)) ++at;
    const auto length = static_cast<int32_t>(at - word);
    if (is_digit(*word)) {
      uint64_t number = 0;
      for (const char* d = word; d < at && is_digit(*d); ++d) {
        number = zq::add_decimal_digit(number, static_cast<uint32_t>(*d - '0'), kLargestMaskNumber);
      }
      if (number > kLargestMaskNumber) {
        *mask = static_cast<int32_t>(bits);
        return zq::fail(s, ZQEBITS, zq::WHO_ZQUHSTOB);
      }
      bits |= static_cast<uint32_t>(number);
    } else {
      int32_t named = 0;
      if (!find_keyword(table, word, length, &named)) {
        *mask = static_cast<int32_t>(bits);
        return zq::fail(s, ZQEBITS, zq::WHO_ZQUHSTOB);
      }
      bits |= static_cast<uint32_t>(named);
    }
  }
  *mask = static_cast<int32_t>(bits);
  return 0;
}

// Writes into buffer (which must hold every name of the table, blanks and the
// NUL) the names of the entries whose bits all lie in mask and that add a bit
// not named yet, in table order, separated by single blanks. 0; -1 with
// ZQEBITS (WHO_ZQUBTOS) when bits of the mask are left without a name, the
// buffer then holding the names found.
ZQAPI int32_t zqubtos(ZQSESS* s, int32_t mask, const ZQKWTAB* table, char* buffer) noexcept {
  if (s == nullptr) return -200;
  if (buffer == nullptr) return zq::fail(s, ZQEARG, zq::WHO_ZQUBTOS);
  const auto wanted = static_cast<uint32_t>(mask);
  uint32_t named = 0;
  char* end = buffer;
  *end = '\0';
  for (const ZQKWTAB* entry = table; entry != nullptr && entry->name != nullptr; ++entry) {
    const auto bits = static_cast<uint32_t>(entry->bits);
    if ((bits & ~wanted) != 0 || (bits & ~named) == 0) continue;
    if (end != buffer) *end++ = ' ';
    end = zqucstr(end, entry->name);
    named |= bits;
  }
  if (named != wanted) return zq::fail(s, ZQEBITS, zq::WHO_ZQUBTOS);
  return 0;
}

}  // extern "C"
