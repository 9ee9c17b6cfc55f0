// formatted_print.h: the engine's private formatter (formatted_print.cc), as
// the rest of the runtime reaches it.
//
// The exported front ends (zqvsprnt, zqusprnt, zqfprntf, zqfmtl, zqffmtl) are
// declared in bpi/zq.h. Here are the internal operations, and the argument
// words that a variadic front end collects before it calls the formatter.
#ifndef ZQ_RUNTIME_FORMATTED_PRINT_H
#define ZQ_RUNTIME_FORMATTED_PRINT_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "bpi/zq.h"

namespace zq {

// A line written to a file, a stream or the debug log is formatted into a
// buffer of this size on the stack: at most 255 characters and the NUL.
constexpr int32_t kLineBufferSize = 256;

// The most argument words a variadic front end takes from its caller.
constexpr int32_t kMaxFormatWords = ZQPRNMAXW;

// The argument words of one format, taken from a variadic call.
struct FormatWords {
  const void* word[kMaxFormatWords];
  int32_t count;  // words taken; the formatter reads any further word as NULL
};

// Walks format exactly as the formatter will and takes from args one word per
// conversion that uses one: an int for %w and %P (kept as the word's value), a
// pointer for every other. Stops taking at kMaxFormatWords.
void take_format_words(const char* format, std::va_list* args, FormatWords* words) noexcept;

// Formats into buffer (size > 0, NUL-terminated, cut silently) from the first
// word_count words of words (NULL: every word reads as NULL); the text ends
// before a conversion that needs a word beyond them.
void format_words(ZQSESS* s, char* buffer, int32_t size, const char* format,
                  const void* const* words, int32_t word_count) noexcept;

// The stdio printer behind zqufprnt, for a caller that has its words already:
// formats into a 256-byte buffer and writes it with zqufputs, leaving errno as
// it found it. 0, or -1 with error 8 (WHO_STDIO_PRINTER) for a NULL file.
int32_t print_words_to_file(ZQSESS* s, std::FILE* file, const char* format,
                            const FormatWords& words) noexcept;

}  // namespace zq

// The common printer of traces and logs: one formatted line to a C stdio file,
// LF written as CR LF. 0; -1 with error 8 (who 636) for a NULL file. errno is
// left unchanged.
int32_t zqufprnt(ZQSESS* s, std::FILE* file, const char* format, ...) noexcept;

// Writes "[", the who number (flags 0, width 6 of zqfmtl), "]" and a NUL into
// buffer, which must hold 9 bytes.
void zqfmtwho(ZQSESS* s, int32_t who, char* buffer) noexcept;

// Writes text to file, dropping CR and writing LF as CR LF. Returns the number
// of characters of text handled: all of them, or those before a failed write.
int32_t zqufputs(const char* text, std::FILE* file) noexcept;

// One conversion. *format points at its "%"; *output has *room bytes left.
// Writes what fits, moves *format past the conversion and *output and *room
// past what was written. Returns 1 when the conversion used word, else 0.
int32_t zqfmtcnv(ZQSESS* s, const char** format, char** output, int32_t* room,
                 const void* word) noexcept;

#endif  // ZQ_RUNTIME_FORMATTED_PRINT_H
