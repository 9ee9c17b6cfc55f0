// formatted_print.cc: the engine's private formatter and its front ends.
//
// The engine formats its own texts (traces, logs, the debug log, messages,
// diagnostics, texts built into buffers) with this formatter, never with the C
// runtime's. Its arguments are a sequence of pointer-sized words: a pointer to
// the value for numeric conversions, the text itself for %s and %S, the value
// itself for %w and %P. Front ends:
//   zqvsprnt  into a caller's buffer, from an array of words;
//   zqusprnt  into a caller's buffer, variadic;
//   zqufprnt  to a C stdio file (internal; traces and logs), LF as CR LF;
//   zqfprntf  to a stream layer, LF as CR LF;
//   zqdbg     to the debug log (debug_log.cc).
// The variadic ones first walk the format with the same rules as the formatter
// to learn how many words to take and of what type (take_format_words).
//
// Conversions. After the "%", everything up to the first letter, "%" or NUL
// is skipped: flags, widths and precisions are read past and ignored.
//   CONVERSION          WORD                    PRINTED
//   %s                  text                    the text
//   %S                  text                    the text, bytes outside 0x20..0x7E as \Fx and two hex digits
//   %w                  who number (value)      "[" number "]"
//   %ld %l              pointer to int32        signed decimal
//   %h                  pointer to uint16       decimal
//   %c                  pointer to a byte       its unsigned value, decimal
//   %P                  the value itself        signed decimal
//   %x                  pointer to int32        hexadecimal
//   any other letter    pointer to int32        signed decimal (%d %u %C %H ...)
//   %Fe %Fn %Fs         none                    errno; error number, sub-code (-1 without a session)
//   %Fw                 none                    "[" who "]", "(zqerrwho not available)" without a session
//   %F?                 used and ignored        "%F??"
//   %%                  none                    "%"
//   % at the end        none                    nothing
// A numeric conversion (%ld to %x, %Fe, %Fn, %Fs) directly followed by x
// prints hexadecimal instead. A NULL word prints "(NULL)" for any conversion
// that uses its word except %w and %F?.
//
// Word order: each conversion that uses a word takes the next one; one that
// does not leaves it to the next conversion. Words are read only when used, so
// a format whose conversions take none may come with no words at all. The
// variadic front ends take at most kMaxFormatWords words: the text ends before
// a conversion that would need one more, rather than print it as "(NULL)"
// (or a NULL text as nothing) as though the caller had passed NULL.
//
// Decimal: "-" and the magnitude; the most negative int32 has no magnitude in
// 32 bits and prints "-OVERFLOW". Hexadecimal: byte by byte, most significant
// first, two lower-case digits per byte and as few bytes as hold the value
// (5 -> 05, 0x123 -> 0123); a negative value takes all four (-1 -> ffffffff).
//
// Nothing here allocates: texts are formatted into the caller's buffer or a
// 256-byte buffer on the stack, and what does not fit is cut off silently.
#include "bpi/runtime/formatted_print.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::FormatWords;

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kNullText[] = "(NULL)";
constexpr char kNoWhoText[] = "(zqerrwho not available)";
constexpr char kUnknownFText[] = "%F??";

// The most negative int32 has no positive counterpart to print the digits of.
constexpr char kOverflowText[] = "-OVERFLOW";

// "[", six digits at most (zqfmtwho cuts to width 6), "]" and the NUL.
constexpr int32_t kWhoTextSize = 9;

// zqfmtl writes at most a sign and 10 digits here (width 14, no padding).
constexpr int32_t kDecimalFlags = ZQFMTNUL;
constexpr int32_t kDecimalWidth = 14;
constexpr int32_t kDecimalSize = 16;

// zqfmtwho's fixed form of the number.
constexpr int32_t kWhoFlags = 0;
constexpr int32_t kWhoWidth = 6;

// The argument bounds of zqvsprnt and zqusprnt.
constexpr int32_t kNullBuffer = -301;
constexpr int32_t kZeroSize = -302;

bool is_letter(char c) noexcept {
  return (zqnccls[static_cast<unsigned char>(c) + 1] & (ZQCCUPPER | ZQCCLOWER)) != 0;
}

// What one conversion is, once its letters have been read.
enum class Kind {
  end,           // "%" at the end of the format
  percent,       // %%
  text,          // %s
  escaped_text,  // %S
  who,           // %w
  int32,         // %ld, %l, %d and every other letter
  uint16,        // %h
  byte,          // %c
  value,         // %P
  hex,           // %x
  errno_value,   // %Fe
  error_number,  // %Fn
  error_sub,     // %Fs
  error_who,     // %Fw
  unknown_f,     // %F and any other letter
};

struct Conversion {
  Kind kind;
  bool hexadecimal;  // %x, or a numeric conversion followed by x
  const char* end;   // the first format character after the conversion
};

bool uses_word(Kind kind) noexcept {
  switch (kind) {
    case Kind::end:
    case Kind::percent:
    case Kind::errno_value:
    case Kind::error_number:
    case Kind::error_sub:
    case Kind::error_who:
      return false;
    default:
      return true;
  }
}

// The word holds the value itself, not a pointer to it.
bool word_is_value(Kind kind) noexcept { return kind == Kind::who || kind == Kind::value; }

// Conversions that take the x suffix.
bool is_numeric(Kind kind) noexcept {
  switch (kind) {
    case Kind::int32:
    case Kind::uint16:
    case Kind::byte:
    case Kind::value:
    case Kind::hex:
    case Kind::errno_value:
    case Kind::error_number:
    case Kind::error_sub:
      return true;
    default:
      return false;
  }
}

// Reads the conversion whose "%" is at percent. The formatter and the word
// counter of the variadic front ends both read conversions only through here,
// so that they agree on which conversions take a word.
Conversion read_conversion(const char* percent) noexcept {
  const char* at = percent + 1;
  while (*at != '\0' && *at != '%' && !is_letter(*at)) ++at;
  if (*at == '\0') return {Kind::end, false, at};
  if (*at == '%') return {Kind::percent, false, at + 1};
  Kind kind = Kind::int32;
  switch (*at++) {
    case 's': kind = Kind::text; break;
    case 'S': kind = Kind::escaped_text; break;
    case 'w': kind = Kind::who; break;
    case 'l':
      if (*at == 'd') ++at;
      break;
    case 'h': kind = Kind::uint16; break;
    case 'c': kind = Kind::byte; break;
    case 'P': kind = Kind::value; break;
    case 'x': kind = Kind::hex; break;
    case 'F':
      switch (*at) {
        case 'e': kind = Kind::errno_value; break;
        case 'n': kind = Kind::error_number; break;
        case 's': kind = Kind::error_sub; break;
        case 'w': kind = Kind::error_who; break;
        default: kind = Kind::unknown_f; break;
      }
      // "%F" followed by something other than a letter ends at the F.
      if (kind != Kind::unknown_f || is_letter(*at)) ++at;
      break;
    default: break;
  }
  bool hexadecimal = kind == Kind::hex;
  if (is_numeric(kind) && *at == 'x') {
    hexadecimal = true;
    ++at;
  }
  return {kind, hexadecimal, at};
}

// The output of one conversion: the bytes left before the place kept for the
// NUL. Anything past them is dropped.
struct Output {
  char* at;
  int32_t room;

  void put(char c) noexcept {
    if (room <= 0) return;
    *at++ = c;
    --room;
  }
  void put_text(const char* text) noexcept {
    while (*text != '\0' && room > 0) put(*text++);
  }
};

void put_decimal(Output& out, int32_t value) noexcept {
  if (value == INT32_MIN) {
    out.put_text(kOverflowText);
    return;
  }
  char digits[kDecimalSize];
  (void)zqfmtl(value, kDecimalFlags, kDecimalWidth, digits);
  out.put_text(digits);
}

void put_hex(Output& out, uint32_t value) noexcept {
  int byte_count = 4;
  if (value <= 0xFFu) {
    byte_count = 1;
  } else if (value <= 0xFFFFu) {
    byte_count = 2;
  } else if (value <= 0xFFFFFFu) {
    byte_count = 3;
  }
  for (int i = byte_count - 1; i >= 0; --i) {
    const uint32_t byte = (value >> (8 * i)) & 0xFFu;
    out.put(kHexDigits[byte >> 4]);
    out.put(kHexDigits[byte & 0xFu]);
  }
}

void put_number(Output& out, int32_t value, bool hexadecimal) noexcept {
  if (hexadecimal) {
    put_hex(out, static_cast<uint32_t>(value));
  } else {
    put_decimal(out, value);
  }
}

// The escape form the token readers read back: backslash, F, x, two digits.
void put_escaped(Output& out, const char* text) noexcept {
  for (; *text != '\0' && out.room > 0; ++text) {
    const auto byte = static_cast<unsigned char>(*text);
    if (byte >= 0x20 && byte <= 0x7E) {
      out.put(*text);
      continue;
    }
    out.put('\\');
    out.put('F');
    out.put('x');
    out.put(kHexDigits[byte >> 4]);
    out.put(kHexDigits[byte & 0xFu]);
  }
}

void put_who(Output& out, ZQSESS* s, int32_t who) noexcept {
  char text[kWhoTextSize];
  zqfmtwho(s, who, text);
  out.put_text(text);
}

// Words point at values the caller laid out as it liked; memcpy keeps an
// unaligned one from being a fault.
int32_t load_int32(const void* word) noexcept {
  int32_t value;
  std::memcpy(&value, word, sizeof value);
  return value;
}

uint16_t load_uint16(const void* word) noexcept {
  uint16_t value;
  std::memcpy(&value, word, sizeof value);
  return value;
}

// A word that holds a value: its low 32 bits.
int32_t word_value(const void* word) noexcept {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(word));
}

// zqfmtl and zqffmtl: the decimal digits of value, shaped by flags and width
// (see zq.h for the flags). A value wider than a non-zero width is cut to its
// last digits unless ZQFMTWIDE is given; a negative one keeps its sign, so
// that a cut number still reads as negative, unless the width is 1: then the
// last digit alone is written, since a digit says more than a lone "-". The
// count excludes the NUL.
int32_t format_long(int32_t value, int32_t flags, int32_t width, char* buffer) noexcept {
  if (buffer == nullptr) return 0;
  char reversed[10];  // 4294967295 has ten digits
  int32_t digit_count = 0;
  bool negative = value < 0;
  uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    reversed[digit_count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (width < 0) width = 0;
  int32_t count = digit_count + (negative ? 1 : 0);
  int32_t shown = digit_count;
  if (width != 0 && count > width) {
    if ((flags & ZQFMTWIDE) != 0) {
      width = count;
    } else {
      shown = width - (negative ? 1 : 0);
      if (shown == 0) {
        shown = 1;
        negative = false;
      }
      count = width;
    }
  }
  // Zeros go between the sign and the digits ("-005"); blanks before both.
  const bool zero_fill = (flags & ZQFMTLEFT) != 0 && (flags & ZQFMTZERO) != 0;
  char* out = buffer;
  if (negative && zero_fill) *out++ = '-';
  if ((flags & ZQFMTLEFT) != 0) {
    const char fill = zero_fill ? '0' : ' ';
    for (int32_t i = count; i < width; ++i) *out++ = fill;
  }
  if (negative && !zero_fill) *out++ = '-';
  for (int32_t i = shown - 1; i >= 0; --i) *out++ = reversed[i];
  if ((flags & ZQFMTRIGHT) != 0) {
    while (out - buffer < width) *out++ = ' ';
  }
  if ((flags & ZQFMTNUL) != 0) *out = '\0';
  return static_cast<int32_t>(out - buffer);
}

// The argument checks shared by zqvsprnt and zqusprnt: 0 when the buffer can
// be written, else the result with the error block set when there is one.
int32_t check_buffer(ZQSESS* s, const char* buffer, int32_t size, int32_t who) noexcept {
  int32_t result = 0;
  if (buffer == nullptr) {
    result = kNullBuffer;
  } else if (size <= 0) {
    result = kZeroSize;
  }
  if (result != 0 && s != nullptr) (void)zq::fail(s, ZQEARG, who);
  return result;
}

}  // namespace

namespace zq {

void take_format_words(const char* format, std::va_list* args, FormatWords* words) noexcept {
  words->count = 0;
  if (format == nullptr) return;
  const char* at = format;
  while (*at != '\0') {
    if (*at != '%') {
      ++at;
      continue;
    }
    const Conversion conversion = read_conversion(at);
    at = conversion.end;
    if (!uses_word(conversion.kind)) continue;
    if (words->count == kMaxFormatWords) return;
    if (word_is_value(conversion.kind)) {
      words->word[words->count++] = reinterpret_cast<const void*>(static_cast<intptr_t>(va_arg(*args, int)));
    } else {
      words->word[words->count++] = va_arg(*args, const void*);
    }
  }
}

// The walk of the format: plain characters are copied, each "%" is handed to
// zqfmtcnv with the word it would use. The walk stops when the room is gone,
// and before a conversion whose word lies beyond word_count.
void format_words(ZQSESS* s, char* buffer, int32_t size, const char* format,
                  const void* const* words, int32_t word_count) noexcept {
  char* out = buffer;
  int32_t room = size - 1;  // one byte is kept for the NUL
  int32_t next_word = 0;
  const char* at = format != nullptr ? format : "";
  while (*at != '\0' && room > 0) {
    if (*at != '%') {
      *out++ = *at++;
      --room;
      continue;
    }
    const void* word = nullptr;
    if (uses_word(read_conversion(at).kind)) {
      if (next_word >= word_count) break;
      if (words != nullptr) word = words[next_word];
    }
    next_word += zqfmtcnv(s, &at, &out, &room, word);
  }
  *out = '\0';
}

int32_t print_words_to_file(ZQSESS* s, std::FILE* file, const char* format,
                            const FormatWords& words) noexcept {
  if (file == nullptr) {
    if (s != nullptr) (void)fail(s, ZQEARG, WHO_STDIO_PRINTER);
    return -1;
  }
  // Callers print errno with %Fe after a failure and go on to report it; the
  // printer's own calls must not change it under them.
  const int saved_errno = errno;
  char line[kLineBufferSize];
  format_words(s, line, kLineBufferSize, format, words.word, words.count);
  (void)zqufputs(line, file);
  errno = saved_errno;
  return 0;
}

}  // namespace zq

int32_t zqufprnt(ZQSESS* s, std::FILE* file, const char* format, ...) noexcept {
  zq::FormatWords words;
  std::va_list args;
  va_start(args, format);
  zq::take_format_words(format, &args, &words);
  va_end(args);
  return zq::print_words_to_file(s, file, format, words);
}

void zqfmtwho(ZQSESS* /*s*/, int32_t who, char* buffer) noexcept {
  buffer[0] = '[';
  const int32_t length = zqfmtl(who, kWhoFlags, kWhoWidth, buffer + 1);
  buffer[1 + length] = ']';
  buffer[2 + length] = '\0';
}

int32_t zqufputs(const char* text, std::FILE* file) noexcept {
  if (text == nullptr || file == nullptr) return 0;
  int32_t handled = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at != '\r') {
      if (*at == '\n' && std::fputc('\r', file) == EOF) break;
      if (std::fputc(static_cast<unsigned char>(*at), file) == EOF) break;
    }
    ++handled;
  }
  return handled;
}

int32_t zqfmtcnv(ZQSESS* s, const char** format, char** output, int32_t* room,
                 const void* word) noexcept {
  const Conversion conversion = read_conversion(*format);
  *format = conversion.end;
  Output out{*output, *room};
  const bool hex = conversion.hexadecimal;
  const bool null_word = word == nullptr && uses_word(conversion.kind) &&
                         conversion.kind != Kind::who && conversion.kind != Kind::unknown_f;
  if (null_word) {
    out.put_text(kNullText);
  } else {
    switch (conversion.kind) {
      case Kind::end: break;
      case Kind::percent: out.put('%'); break;
      case Kind::text: out.put_text(static_cast<const char*>(word)); break;
      case Kind::escaped_text: put_escaped(out, static_cast<const char*>(word)); break;
      case Kind::who: put_who(out, s, word_value(word)); break;
      case Kind::int32:
      case Kind::hex: put_number(out, load_int32(word), hex); break;
      case Kind::uint16: put_number(out, load_uint16(word), hex); break;
      case Kind::byte: put_number(out, *static_cast<const unsigned char*>(word), hex); break;
      case Kind::value: put_number(out, word_value(word), hex); break;
      case Kind::errno_value: put_number(out, errno, hex); break;
      case Kind::error_number: put_number(out, s != nullptr ? s->error.zqerrno : -1, hex); break;
      case Kind::error_sub: put_number(out, s != nullptr ? s->error.zqerrsub : -1, hex); break;
      case Kind::error_who:
        if (s != nullptr) {
          put_who(out, s, s->error.zqerrwho);
        } else {
          out.put_text(kNoWhoText);
        }
        break;
      case Kind::unknown_f: out.put_text(kUnknownFText); break;
    }
  }
  *output = out.at;
  *room = out.room;
  return uses_word(conversion.kind) ? 1 : 0;
}

extern "C" {

// Formats into buffer from the array of words args (NULL reads as all words
// NULL). 0; -301 for a NULL buffer and -302 for a size below 1, with error 8
// (WHO_ZQVSPRNT) when there is a session.
ZQAPI int32_t zqvsprnt(ZQSESS* s, char* buffer, int32_t size, int32_t /*unused*/, const char* format,
                       const void* const* args) noexcept {
  const int32_t checked = check_buffer(s, buffer, size, zq::WHO_ZQVSPRNT);
  if (checked != 0) return checked;
  zq::format_words(s, buffer, size, format, args, INT32_MAX);
  return 0;
}

// zqvsprnt with its words taken from the variadic arguments (WHO_ZQUSPRNT).
ZQAPI int32_t zqusprnt(ZQSESS* s, char* buffer, int32_t size, const char* format, ...) noexcept {
  const int32_t checked = check_buffer(s, buffer, size, zq::WHO_ZQUSPRNT);
  if (checked != 0) return checked;
  zq::FormatWords words;
  std::va_list args;
  va_start(args, format);
  zq::take_format_words(format, &args, &words);
  va_end(args);
  zq::format_words(s, buffer, size, format, words.word, words.count);
  return 0;
}

// Formats into a 256-byte buffer and puts the text into the stream, CR
// dropped and LF as CR LF. Returns the length of the formatted text, -1 when
// the stream refuses a character, -1 with error 8 (WHO_ZQFPRNTF) for a NULL
// stream. Only the text's own characters are checked: a CR added before a LF
// that the stream refuses is followed by the LF, whose own put then decides.
ZQAPI int32_t zqfprntf(ZQSESS* s, ZQSTREAM* stream, const char* format, ...) noexcept {
  if (stream == nullptr) {
    if (s != nullptr) (void)zq::fail(s, ZQEARG, zq::WHO_ZQFPRNTF);
    return -1;
  }
  zq::FormatWords words;
  std::va_list args;
  va_start(args, format);
  zq::take_format_words(format, &args, &words);
  va_end(args);
  char line[zq::kLineBufferSize];
  zq::format_words(s, line, zq::kLineBufferSize, format, words.word, words.count);
  int32_t length = 0;
  for (const char* at = line; *at != '\0'; ++at, ++length) {
    if (*at == '\r') continue;
    if (*at == '\n') (void)ZQFPUTC('\r', stream);
    if (ZQFPUTC(*at, stream) == -1) return -1;
  }
  return length;
}

ZQAPI int32_t zqfmtl(int32_t value, int32_t flags, int32_t width, char* buffer) noexcept {
  return format_long(value, flags, width, buffer);
}

// The filter and reader code's entry; the same as zqfmtl.
ZQAPI int32_t zqffmtl(int32_t value, int32_t flags, int32_t width, char* buffer) noexcept {
  return format_long(value, flags, width, buffer);
}

}  // extern "C"
