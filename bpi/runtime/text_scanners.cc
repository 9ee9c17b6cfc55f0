// text_scanners.cc: small scanners that configuration readers use on stream
// and text values: white space in a stream (zquskws), lists of byte numbers
// and ranges into a flag table (zqurngst), separated numbers into big-endian
// words (zqicmatb), and the text form of a collection locator (zqufigs).
#include <cstdint>
#include <cstring>

#include "bpi/runtime/numbers.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;

constexpr int32_t kNoSession = -200;
constexpr int32_t kNullFirst = -301;

// Code 26, the end-of-file mark that old editors leave at the end of a text.
constexpr int32_t kEndOfFileMark = 26;

bool is_stream_space(int32_t c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == kEndOfFileMark || c == ' ';
}

// The separators of a range list: the bytes from 1 to the blank, as the
// engine's number scanner skips them.
bool is_list_blank(unsigned char c) { return c != '\0' && c <= ' '; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The largest number a range list names: the last byte of the table.
constexpr int32_t kLargestByte = 255;

// Reads the decimal number at *at into *value, moving *at past it; false when
// *at is not a digit or the number is above kLargestByte.
bool scan_byte_number(const unsigned char** at, int32_t* value) {
  if (!is_digit(**at)) return false;
  uint64_t number = 0;
  for (; is_digit(**at); ++*at) {
    number = zq::add_decimal_digit(number, static_cast<uint32_t>(**at - '0'), kLargestByte);
    if (number > kLargestByte) return false;
  }
  *value = static_cast<int32_t>(number);
  return true;
}

// Copies one locator field, which may fill its array without a NUL.
char* append_field(char* out, const char* field, std::size_t field_size) {
  const void* nul = std::memchr(field, '\0', field_size);
  const std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : field_size;
  std::memcpy(out, field, length);
  return out + length;
}

}  // namespace

extern "C" {

// Skips tab, LF, FF, CR, code 26 and blank in the stream and returns the byte
// after them, left in the stream, or -1 at the end. *skipped (when given) is
// set to the bytes skipped; each LF adds 1 to *lines (when given).
ZQAPI int32_t zquskws(ZQSTREAM* stream, int32_t* skipped, int32_t* lines) noexcept {
  if (stream == nullptr) return kNullFirst;
  if (stream->session == nullptr) return kNoSession;
  int32_t count = 0;
  int32_t c = ZQFGETC(stream);
  for (; is_stream_space(c); c = ZQFGETC(stream)) {
    ++count;
    if (c == '\n' && lines != nullptr) ++*lines;
  }
  if (skipped != nullptr) *skipped = count;
  if (c >= 0) zqfunget(c, stream);
  return c;
}

// Sets table[n] to 1 for each number n of the text and each byte of each
// range n-m (n <= m, no blanks around the "-"); numbers are 0 to 255,
// separated by blanks, and the table is not cleared first. A number must start
// with a digit where the scan stands, so a 0 that follows a blank is refused,
// as the engine always read such lists. 0; -1 with ZQESYNTAX (WHO_ZQURNGST)
// for anything else, the numbers before it having been set.
ZQAPI int32_t zqurngst(ZQSESS* s, const char* text, unsigned char* table) noexcept {
  if (s == nullptr) return kNoSession;
  if (text == nullptr || table == nullptr) return fail(s, ZQEARG, zq::WHO_ZQURNGST);
  const auto* at = reinterpret_cast<const unsigned char*>(text);
  for (;;) {
    const bool after_blank = is_list_blank(*at);
    while (is_list_blank(*at)) ++at;
    if (*at == '\0') return 0;
    int32_t first = 0;
    if (!scan_byte_number(&at, &first) || (first == 0 && after_blank)) {
      return fail(s, ZQESYNTAX, zq::WHO_ZQURNGST);
    }
    int32_t last = first;
    if (*at == '-') {
      ++at;
      if (!scan_byte_number(&at, &last) || last < first) return fail(s, ZQESYNTAX, zq::WHO_ZQURNGST);
    }
    if (*at != '\0' && !is_list_blank(*at)) return fail(s, ZQESYNTAX, zq::WHO_ZQURNGST);
    std::memset(table + first, 1, static_cast<std::size_t>(last - first + 1));
  }
}

// Reads numbers (zqufscnl: leading blanks and a "-" allowed) separated by the
// separator byte. The first *count of them go into out (when given) as
// big-endian 32-bit words; one number more is counted but not stored, and yet
// another is ZQEFULL (WHO_ZQICMATB), -1. The scan ends at the first byte after
// a number that is not the separator; a separator is consumed only with the
// number after it. Returns the characters consumed, with *count set to the
// numbers read (0 when nothing was consumed).
ZQAPI int32_t zqicmatb(ZQSESS* s, const char* text, unsigned char* out, int32_t separator,
                       int32_t* count) noexcept {
  if (s == nullptr) return kNoSession;
  if (text == nullptr || count == nullptr) return fail(s, ZQEARG, zq::WHO_ZQICMATB);
  const int32_t room = *count > 0 ? *count : 0;
  int32_t numbers = 0;
  int32_t consumed = 0;
  for (;;) {
    // After a number, step over the separator only when a number follows it.
    const int32_t start = numbers == 0 ? consumed : consumed + 1;
    int32_t value = 0;
    const int32_t used = zqufscnl(text + start, nullptr, &value);
    if (used == 0) break;
    if (numbers > room) {
      *count = numbers;
      return fail(s, ZQEFULL, zq::WHO_ZQICMATB);
    }
    if (numbers < room && out != nullptr) zquic(value, out + 4 * numbers, 4);
    ++numbers;
    consumed = start + used;
    if (static_cast<unsigned char>(text[consumed]) != static_cast<unsigned char>(separator) ||
        text[consumed] == '\0') {
      break;
    }
  }
  *count = numbers;
  return consumed;
}

// Writes the locator's five text fields, path, directory, drive, server and
// driver, joined by "#" (empty fields stay empty) and NUL-terminated; returns
// the address of the NUL. out must have room for the five fields, four "#"
// and the NUL: 670 bytes for a locator whose fields all hold their NUL.
ZQAPI char* zqufigs(const ZQBLOC* locator, char* out) noexcept {
  if (locator == nullptr || out == nullptr) return out;
  char* end = append_field(out, locator->path, sizeof locator->path);
  *end++ = '#';
  end = append_field(end, locator->directory, sizeof locator->directory);
  *end++ = '#';
  end = append_field(end, locator->drive, sizeof locator->drive);
  *end++ = '#';
  end = append_field(end, locator->server, sizeof locator->server);
  *end++ = '#';
  end = append_field(end, locator->driver, sizeof locator->driver);
  *end = '\0';
  return end;
}

}  // extern "C"
