// Fuzz target: the date scanner zqdhston and the date texts it reads back.
//
// Input: a flags byte, a settings byte, then the date text. With settings
// bit 0 the first 37 bytes of the text (or one byte with bit 1) go to
// zqdhdflt first. Whatever the text, a scanned date is 0 or a packed date
// that exists; a date of the years 1000 to 2047 written by zqdhntos in the
// built-in settings scans back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bpi/runtime/dates.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int32_t kPacked = 2;
constexpr int32_t kDecimal = 4;
constexpr int32_t kParseFlags = 0x10 | 0x80 | 0x100;  // month first, year first, strict

void check(bool ok, const char* what) {
  if (!ok) zq::fuzz::stop(what);
}

bool exists(int32_t packed) {
  return packed > 0 && zqdhmake(packed >> 9, (packed >> 5) & 15, packed & 31) == packed;
}

// Writes packed in several forms and scans each back with the matching flags.
void round_trip(ZQSESS* s, int32_t packed) {
  struct Form {
    int32_t text_flags, parse_flags;
  };
  static constexpr Form forms[] = {
      {0x20, 0},             // " 5 Jan 2026"
      {0x10 | 0x20, 0x10},   // "Jan  5, 2026"
      {0x80, 0},             // "20260105"
      {0x40 | 0x20, 0},      // "05/01/2026"
      {0x40 | 0x10 | 0x20, 0x10},
      {0x40 | 0x80 | 0x20, 0x80},  // "2026/01/05"
  };
  char text[32];
  for (const Form& form : forms) {
    const int32_t length = zqdhntos(s, packed, kPacked | form.text_flags, text);
    check(length > 0 && length < 13 && static_cast<std::size_t>(length) == std::strlen(text), "text length");
    const int32_t back = zqdhston(s, text, form.parse_flags);
    if (back != packed) {
      std::fprintf(stderr, "dates: \"%s\" (flags 0x%x) scans as 0x%x, written from 0x%x\n", text,
                   static_cast<unsigned>(form.parse_flags), static_cast<unsigned>(back), static_cast<unsigned>(packed));
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const int32_t flags = input.byte() & kParseFlags;
  const uint8_t settings = input.byte();
  const std::string text = input.rest();
  zq::fuzz::Session session;
  ZQSESS* s = session.get();

  const bool own_settings = (settings & 1) != 0;
  if (own_settings) zqdhdflt(s, text.substr(0, (settings & 2) != 0 ? 1 : 37).c_str());

  const int32_t packed = zqdhston(s, text.c_str(), flags);
  check(packed == 0 || exists(packed), "a scanned date that does not exist");
  const int32_t decimal = zqdhston(s, text.c_str(), flags | 0x4);
  check(decimal >= 0, "a negative yyyymmdd");

  char buffer[32];
  for (int32_t form : {0, 0x10, 0x20, 0x40, 0x80, 0x40 | 0x80}) {
    const int32_t length = zqdhntos(s, packed, kPacked | form, buffer);
    check(length >= 0 && length < 13, "text length");
  }
  check(zqdhnjss(s, decimal, kDecimal, buffer, 8) >= 0, "zqdhnjss");
  if (!own_settings && packed >> 9 >= 1000) round_trip(s, packed);
  return 0;
}
