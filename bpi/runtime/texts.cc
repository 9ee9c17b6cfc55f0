// texts.cc: the engine's own compares of memory and texts (zqumcmp, zquscmp,
// zquncmp, zqunicmp), the substring search zqusstr and the copy zqucstr.
//
// They exist beside the C library's so that every platform compares bytes
// the same way: always as unsigned values, and with letter case folded over
// A-Z only, whatever the C locale says. A NULL text is taken as the empty
// text, so that a missing name compares like an empty one instead of
// crashing the caller.
#include <cstdint>

#include "bpi/runtime/texts.h"
#include "bpi/zq.h"

namespace {

constexpr const char kEmpty[] = "";

const unsigned char* bytes_of(const char* text) {
  return reinterpret_cast<const unsigned char*>(text != nullptr ? text : kEmpty);
}

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// The shared loop of zquncmp and zqunicmp: at least one character, at most
// n (when n > 1), stopping at the end of either text.
int32_t compare_counted(const char* a, const char* b, int32_t n, bool fold_case) {
  const unsigned char* x = bytes_of(a);
  const unsigned char* y = bytes_of(b);
  int32_t i = 0;
  do {
    const unsigned char cx = fold_case ? fold(x[i]) : x[i];
    const unsigned char cy = fold_case ? fold(y[i]) : y[i];
    if (cx != cy) return cx - cy;
    if (cx == 0) return 0;
  } while (++i < n);
  return 0;
}

}  // namespace

int32_t zqunicmp(const char* a, const char* b, int32_t n) noexcept { return compare_counted(a, b, n, true); }

extern "C" {

// Compares length bytes of two areas. 0 when they are equal, when both are
// the same area or when length is 0 or less; length when one area is NULL;
// else the number of bytes from the first difference to the end of the
// length, so a larger result means an earlier difference.
ZQAPI int32_t zqumcmp(const void* a, const void* b, int32_t length) noexcept {
  if (a == b || length <= 0) return 0;
  if (a == nullptr || b == nullptr) return length;
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (int32_t i = 0; i < length; ++i) {
    if (x[i] != y[i]) return length - i;
  }
  return 0;
}

// 0 when the texts are equal, else the difference of their first differing
// bytes as unsigned values.
ZQAPI int32_t zquscmp(const char* a, const char* b) noexcept {
  const unsigned char* x = bytes_of(a);
  const unsigned char* y = bytes_of(b);
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return *x - *y;
}

// zquscmp over at most n characters; one character is compared even when n
// is 0 or less.
ZQAPI int32_t zquncmp(const char* a, const char* b, int32_t n) noexcept { return compare_counted(a, b, n, false); }

// The index of the first occurrence of substring in text, or -1: also for an
// empty or NULL text, even with an empty substring, which is otherwise found
// at 0.
ZQAPI int32_t zqusstr(const char* text, const char* substring) noexcept {
  const unsigned char* t = bytes_of(text);
  const unsigned char* sub = bytes_of(substring);
  for (int32_t start = 0; t[start] != 0; ++start) {
    int32_t i = 0;
    while (sub[i] != 0 && t[start + i] == sub[i]) ++i;
    if (sub[i] == 0) return start;
    // The text ended inside a partial match: no later start can match either.
    if (t[start + i] == 0) return -1;
  }
  return -1;
}

// Copies source, with its NUL, to destination and returns the address of the
// NUL written, where the next text can be appended. A NULL source copies the
// empty text; a NULL destination writes nothing and returns NULL.
ZQAPI char* zqucstr(char* destination, const char* source) noexcept {
  if (destination == nullptr) return nullptr;
  const char* from = source != nullptr ? source : kEmpty;
  char* to = destination;
  while ((*to = *from) != '\0') {
    ++to;
    ++from;
  }
  return to;
}

}  // extern "C"
