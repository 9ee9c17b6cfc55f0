// flags.cc: the session's flag byte, which switches extra traces on.
//
// Bits: debug 0x01 (the build, the dictionary writer and query evaluation trace
// to the standard error stream), verbose 0x02 and mt 0x08 (for the host), very
// verbose 0x04 and st 0x10 (set and cleared around a search start). Getters
// return 0 or 1; setters and clearers return the whole new byte. Like the
// error accessors they take a live session.
#include "bpi/runtime/session.h"

namespace {

int32_t get_flag(const ZQSESS* s, uint8_t bit) noexcept { return (s->flag_byte & bit) != 0 ? 1 : 0; }

int32_t set_flag(ZQSESS* s, uint8_t bit) noexcept {
  s->flag_byte = static_cast<uint8_t>(s->flag_byte | bit);
  return s->flag_byte;
}

int32_t clear_flag(ZQSESS* s, uint8_t bit) noexcept {
  s->flag_byte = static_cast<uint8_t>(s->flag_byte & ~bit);
  return s->flag_byte;
}

}  // namespace

using zq::kFlagDebug;
using zq::kFlagMt;
using zq::kFlagSt;
using zq::kFlagVerbose;
using zq::kFlagVeryVerbose;

extern "C" {

ZQAPI int32_t zqdbflgg(ZQSESS* s) noexcept { return get_flag(s, kFlagDebug); }
ZQAPI int32_t zqdbflgs(ZQSESS* s) noexcept { return set_flag(s, kFlagDebug); }
ZQAPI int32_t zqdbflgc(ZQSESS* s) noexcept { return clear_flag(s, kFlagDebug); }
ZQAPI int32_t zqvbflgg(ZQSESS* s) noexcept { return get_flag(s, kFlagVerbose); }
ZQAPI int32_t zqvbflgs(ZQSESS* s) noexcept { return set_flag(s, kFlagVerbose); }
ZQAPI int32_t zqvbflgc(ZQSESS* s) noexcept { return clear_flag(s, kFlagVerbose); }
ZQAPI int32_t zqvvflgg(ZQSESS* s) noexcept { return get_flag(s, kFlagVeryVerbose); }
ZQAPI int32_t zqvvflgs(ZQSESS* s) noexcept { return set_flag(s, kFlagVeryVerbose); }
ZQAPI int32_t zqmtflgs(ZQSESS* s) noexcept { return set_flag(s, kFlagMt); }
ZQAPI int32_t zqstflgg(ZQSESS* s) noexcept { return get_flag(s, kFlagSt); }
ZQAPI int32_t zqstflgs(ZQSESS* s) noexcept { return set_flag(s, kFlagSt); }

}  // extern "C"

int32_t zqmtflgg(ZQSESS* s) noexcept { return get_flag(s, kFlagMt); }
int32_t zqvvflgc(ZQSESS* s) noexcept { return clear_flag(s, kFlagVeryVerbose); }
int32_t zqmtflgc(ZQSESS* s) noexcept { return clear_flag(s, kFlagMt); }
int32_t zqstflgc(ZQSESS* s) noexcept { return clear_flag(s, kFlagSt); }
