// token_readers.h: the engine-internal side of the token readers
// (token_readers.cc): the flag words of the exported readers, the byte-sequence
// reader of the translation filter (zqnxtcm), and the one place where the
// readers reach a character set.
#ifndef ZQ_RUNTIME_TOKEN_READERS_H
#define ZQ_RUNTIME_TOKEN_READERS_H

#include <cstdint>

#include "bpi/zq.h"

struct ZQTRSET;  // a translation set, opened and kept by the caller of zqnxtcm

namespace zq {

// Flags of zqugstr.
constexpr int32_t kGetStringEscapes = 0x1;    // decode escapes: an escaped delimiter is ordinary
constexpr int32_t kGetStringSkipLeading = 0x2;  // pass over delimiters before the first character

// Flag of zqnxtc: the text is delivered in the internal character set.
constexpr int32_t kNextCharInternal = 0x2;

// Flag of zqnxtcm: the inward direction (foreign text to internal bytes).
constexpr int32_t kNextCharBytesInward = 0x1;

// Translates the byte c through a character set into out (room bytes at
// most): internal to foreign when outward, else foreign to internal. The set
// is the caller's record when one is given, else the one that name selects (a
// one-letter name is a table code; zqnxtc asks for "z", the session's wire
// character set). Returns the bytes written (0 when the set drops c), or -1
// with the error set when the set cannot be opened: zqnxtc then leaves the
// character as it is, zqnxtcm fails.
int32_t translate_character(ZQSESS* s, const char* name, ZQTRSET* record, bool outward, unsigned char c,
                            unsigned char* out, int32_t room) noexcept;

}  // namespace zq

// Reads the next character of stream as zqnxtc does (c: a character already
// read, or 0 to read one) and writes it into out as the byte sequence it
// becomes through the set named set_name, kept open in *set by the caller.
// Default direction (internal to foreign): characters given as C, E or F
// escapes are translated, all others copied. kNextCharBytesInward: CR and the
// escape \r are skipped, characters given by any escape or caret are copied as
// internal bytes, all others translated inward; with the built-in set "0"
// nothing is translated. Returns the bytes written (at least 1), 0 when out
// has no room, or -1 at the end of the stream or, with the lookup's error,
// when the set cannot be opened (the character read is lost).
int32_t zqnxtcm(ZQSTREAM* stream, int32_t c, const char* set_name, unsigned char* out, int32_t room, ZQTRSET* set,
                int32_t flags) noexcept;

#endif  // ZQ_RUNTIME_TOKEN_READERS_H
