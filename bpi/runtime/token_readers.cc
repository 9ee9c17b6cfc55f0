// token_readers.cc: the readers of the engine's text files (configuration
// files, stop lists, topic and rule files): string tokens (zqufcs, zquscs),
// decimal integers (zqufis, zqufls), text up to a delimiter (zqugstr), and the
// character readers beneath them that decode the engine's backslash and caret
// escapes (zqfnxtc, zqnxtc, and zqnxtcm for the translation filter).
//
// Everything reads the outermost stream layer byte by byte through ZQFGETC
// and pushes back at most the one byte it read too far (zqfunget); nothing
// here allocates.
//
// Escapes, after a backslash:
//   " ' : [ ]        the character itself, escaped
//   b f n r t        8 12 10 13 9, escaped
//   C                155 (CSI)
//   E                27 (ESC)
//   F|0 x|X h h      the byte of the two hexadecimal digits (either case);
//                    with no digit after the x, the x itself
//   F|0 o o          8 * o + o from two octal digits; escaped when 58 (":")
//   1-9 d d          the three-digit octal value; escaped when 58
//   anything else    the character itself (so "\\" and "\^")
// A NUL, whether a byte of the file or the value of an escape or a caret,
// is a character to the character readers; the string tokens and zqugstr
// refuse it (error 12), since their text ends at its first NUL.
// An escaped result is returned negated, so that a caller can tell an escaped
// colon, bracket or quote from the syntax character it stands for. A caret
// followed by c is a control character: c - 96 from 96 up, c - 64 from 64 to
// 95, c itself below. zqnxtc decodes every caret; zqfnxtc only one it is
// handed, and the string tokens of zqufcs copy carets as they are.
//
// The C, E and F escapes give characters of the engine's internal character
// set; everything else is taken to be in the foreign set of the file. zqnxtc
// translates between the two through the session's wire set (code letter z)
// and zqnxtcm through the caller's set, both by translate_character. When the
// set cannot be opened, zqnxtc translates nothing and zqnxtcm fails.
#include "bpi/runtime/token_readers.h"

#include <cstdint>
#include <cstring>

#include "bpi/documents/translation_sets.h"
#include "bpi/runtime/numbers.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;

constexpr int32_t kNoSession = -200;
constexpr int32_t kNullFirst = -301;
constexpr int32_t kNullSecond = -302;
constexpr int32_t kBadThird = -303;
constexpr int32_t kNullFourth = -304;
constexpr int32_t kNullFifth = -305;

constexpr int32_t kEnd = -1;       // end of the stream
constexpr int32_t kUnclosed = -2;  // a quoted token cut by its line, or a token too long

// Text that zqufcs and zquscs store at most, before the NUL; callers size their
// buffers for one such name or phrase.
constexpr int32_t kTokenLimit = 255;

constexpr int32_t kCsi = 155;
constexpr int32_t kEsc = 27;

// What a translated character becomes when the set has no single byte for it.
constexpr unsigned char kNoCounterpart = '~';

// The table code of the session's wire character set.
constexpr const char* kWireSet = "z";

// Where a delivered character came from; the translation rules and the
// delimiter test depend on it.
enum class Origin : uint8_t {
  plain,        // a byte as read
  code_escape,  // \C, \E, or the F (or 0) forms: an internal character code
  notation,     // any other backslash escape, or a caret
};

struct Decoded {
  int32_t value;  // 0..255, negative for an escaped character, kEnd at the end
  Origin origin;
};

constexpr Decoded kEndOfStream{kEnd, Origin::plain};

int32_t check_stream(const ZQSTREAM* stream) {
  if (stream == nullptr) return kNullFirst;
  if (stream->session == nullptr) return kNoSession;
  return 0;
}

// c is a byte or kEnd, so c + 1 always indexes the class table.
bool is_digit(int32_t c) { return (zqnccls[c + 1] & ZQCCDIGIT) != 0; }
bool is_octal(int32_t c) { return c >= '0' && c <= '7'; }

int32_t hex_value(int32_t c) {
  if (is_digit(c)) return c - '0';
  if ((zqnccls[c + 1] & ZQCCHEX) != 0) return (c | 0x20) - 'a' + 10;
  return -1;
}

// The octal forms make only a colon an escaped character: it is the separator
// of filter lists, which is what they were used to write.
int32_t escape_colon(int32_t value) { return value == ':' ? -value : value; }

void push_back(ZQSTREAM* s, int32_t c) {
  if (c >= 0) zqfunget(c, s);
}

// The F and 0 forms, lead being the letter read. A form cut short by a
// character that does not fit keeps the digits read so far and leaves that
// character in the stream; a lead followed by neither "x" nor an octal digit
// stands for itself, and so does an "x" without a digit (a stream gives back
// only the one byte read too far, so the lead before it is not delivered).
Decoded decode_coded_byte(ZQSTREAM* s, int32_t lead) {
  const int32_t next = ZQFGETC(s);
  if (next < 0) return kEndOfStream;
  if (next == 'x' || next == 'X') {
    int32_t value = 0;
    int digit = 0;
    for (; digit < 2; ++digit) {
      const int32_t c = ZQFGETC(s);
      if (c < 0) return kEndOfStream;
      const int32_t h = hex_value(c);
      if (h < 0) {
        push_back(s, c);
        break;
      }
      value = value * 16 + h;
    }
    if (digit == 0) return {next, Origin::notation};
    return {value, Origin::code_escape};
  }
  if (is_octal(next)) {
    int32_t value = next - '0';
    const int32_t c = ZQFGETC(s);
    if (c < 0) return kEndOfStream;
    if (is_octal(c)) {
      value = value * 8 + (c - '0');
    } else {
      push_back(s, c);
    }
    return {escape_colon(value), Origin::code_escape};
  }
  push_back(s, next);
  return {lead, Origin::notation};
}

// A digit 1 to 9 and up to two more digits, read as octal; 8 and 9 weigh as
// digits all the same, and the value is kept to a byte.
Decoded decode_octal(ZQSTREAM* s, int32_t first) {
  int32_t value = first - '0';
  for (int digit = 0; digit < 2; ++digit) {
    const int32_t c = ZQFGETC(s);
    if (c < 0) return kEndOfStream;
    if (!is_digit(c)) {
      push_back(s, c);
      break;
    }
    value = value * 8 + (c - '0');
  }
  return {escape_colon(value & 0xFF), Origin::notation};
}

// The escape after a backslash (see the table at the top); kEndOfStream when
// the stream ends inside it.
Decoded decode_backslash(ZQSTREAM* s) {
  const int32_t e = ZQFGETC(s);
  switch (e) {
    case kEnd: return kEndOfStream;
    case '"':
    case '\'':
    case ':':
    case '[':
    case ']': return {-e, Origin::notation};
    case 'b': return {-8, Origin::notation};
    case 'f': return {-12, Origin::notation};
    case 'n': return {-10, Origin::notation};
    case 'r': return {-13, Origin::notation};
    case 't': return {-9, Origin::notation};
    case 'C': return {kCsi, Origin::code_escape};
    case 'E': return {kEsc, Origin::code_escape};
    case 'F':
    case '0': return decode_coded_byte(s, e);
    default:
      if (e >= '1' && e <= '9') return decode_octal(s, e);
      return {e, Origin::notation};
  }
}

Decoded decode_caret(ZQSTREAM* s) {
  const int32_t c = ZQFGETC(s);
  if (c < 0) return kEndOfStream;
  return {c >= 96 ? c - 96 : c >= 64 ? c - 64 : c, Origin::notation};
}

// Decodes the character c just read (or handed in): a backslash starts an
// escape, a caret (when carets count) a control character.
Decoded decode_handed(ZQSTREAM* s, int32_t c, bool carets) {
  if (c == '\\') return decode_backslash(s);
  if (c == '^' && carets) return decode_caret(s);
  return {c, Origin::plain};
}

// A CR of the file, or the escape \r: what internal text leaves out.
bool is_carriage_return(const Decoded& d) {
  return (d.origin == Origin::plain && d.value == '\r') || d.value == -'\r';
}

// The next character as zqnxtc and zqnxtcm decode it (c: handed in, or 0 to
// read one; every caret counts), passing over carriage returns when asked.
Decoded next_decoded(ZQSTREAM* s, int32_t c, bool skip_carriage_returns) {
  for (;;) {
    if (c == 0) c = ZQFGETC(s);
    if (c < 0) return kEndOfStream;
    const Decoded d = decode_handed(s, c, true);
    if (d.value == kEnd) return kEndOfStream;
    if (!(skip_carriage_returns && is_carriage_return(d))) return d;
    c = 0;
  }
}

// zqnxtc's translation of a decoded character through the wire set: foreign
// text (internal false) has its C, E and F escapes translated outward, internal
// text everything else inward. Escaped characters mean the same in every set
// and stay. A set that gives anything but one byte other than 0 and 255 gives
// kNoCounterpart; no set at all leaves the character, and the error block, as
// they are.
int32_t translate_delivered(ZQSESS* s, const Decoded& d, bool internal) {
  if (d.value < 0 || d.value > 0xFF) return d.value;
  if (internal == (d.origin == Origin::code_escape)) return d.value;
  unsigned char bytes[4];
  ZQERR kept;
  (void)zqegsav(s, &kept);
  const int32_t written = zq::translate_character(s, kWireSet, nullptr, !internal,
                                                  static_cast<unsigned char>(d.value), bytes, sizeof bytes);
  if (written < 0) {
    (void)zqessav(s, &kept);
    return d.value;
  }
  if (written != 1 || bytes[0] == 0 || bytes[0] == 0xFF) return kNoCounterpart;
  return bytes[0];
}

// Skips TAB, CR and blanks, counting each LF into *lines (when given);
// returns the first other byte, or kEnd.
int32_t skip_blanks(ZQSTREAM* s, int32_t* lines) {
  for (;;) {
    const int32_t c = ZQFGETC(s);
    if (c == '\n') {
      if (lines != nullptr) ++*lines;
    } else if (c != '\t' && c != '\r' && c != ' ') {
      return c;
    }
  }
}

bool ends_line(int32_t c) { return c == '\n' || c == '\t' || c == '\r'; }

// The string token of zqufcs (user false: backslashes decoded by zqfnxtc's
// rules) and zquscs (user true: zqnxtc's rules, carets and translation
// included). A token longer than kTokenLimit is read to its end and cut,
// giving kUnclosed with ZQETOOBIG (who); a token holding a NUL is read to its
// end without it, giving kUnclosed with ZQESYNTAX (who); an unclosed quote
// gives kUnclosed with the error block cleared, so that the error number
// tells them apart.
int32_t read_token(ZQSTREAM* s, char* token, int32_t* lines, bool user, int32_t who) {
  int32_t c = skip_blanks(s, lines);
  if (c < 0) return kEnd;
  const int32_t quote = (c == '"' || c == '\'') ? c : 0;
  if (quote != 0) c = ZQFGETC(s);
  int32_t length = 0;
  bool cut = false;
  bool nul = false;
  int32_t result = 0;
  for (;; c = ZQFGETC(s)) {
    if (c < 0) {
      result = kEnd;
      break;
    }
    if (quote != 0 && c == quote) {
      result = length;
      break;
    }
    if (ends_line(c) || (quote == 0 && c == ' ')) {
      push_back(s, c);
      result = quote != 0 ? kUnclosed : length;
      break;
    }
    int32_t value = c;
    if (c == '\\' || (user && c == '^')) {
      const Decoded d = decode_handed(s, c, user);
      if (d.value == kEnd) {
        result = kEnd;
        break;
      }
      value = user ? translate_delivered(s->session, d, false) : d.value;
      if (value < 0) value = -value;
    }
    if (value == 0) {
      nul = true;
    } else if (length < kTokenLimit) {
      token[length++] = static_cast<char>(value);
    } else {
      cut = true;
    }
  }
  token[length] = '\0';
  if (result == kEnd) return kEnd;
  if (nul) {
    fail(s->session, ZQESYNTAX, who);
    return kUnclosed;
  }
  if (cut) {
    fail(s->session, ZQETOOBIG, who);
    return kUnclosed;
  }
  if (result == kUnclosed) zqecall(s->session);
  return result;
}

// zqufis and zqufls: blanks (LF counted), an optional "-", decimal digits.
// The byte after them goes back into the stream and the error block is
// cleared; the end of the stream instead sets ZQEEOF (who). Digits beyond
// the int32 range are all read and give INT32_MAX, or INT32_MIN after a "-".
int32_t read_integer(ZQSTREAM* s, int32_t* lines, int32_t who) {
  int32_t c = skip_blanks(s, lines);
  const bool negative = c == '-';
  if (negative) c = ZQFGETC(s);
  uint64_t number = 0;
  while (c >= '0' && c <= '9') {
    number = zq::add_decimal_digit(number, static_cast<uint32_t>(c - '0'), zq::kSignedMagnitudeLimit);
    c = ZQFGETC(s);
  }
  if (c < 0) {
    fail(s->session, ZQEEOF, who);
  } else {
    push_back(s, c);
    zqecall(s->session);
  }
  return zq::signed_int32(number, negative);
}

// A NUL in the text is never a delimiter: it only ends the set.
bool is_delimiter(const char* delimiters, int32_t c) {
  for (const char* d = delimiters; *d != '\0'; ++d) {
    if (static_cast<unsigned char>(*d) == c) return true;
  }
  return false;
}

}  // namespace

// One character through a translation set (bpi/documents/translation_sets.h).
int32_t zq::translate_character(ZQSESS* s, const char* name, ZQTRSET* record, bool outward, unsigned char c,
                                unsigned char* out, int32_t room) noexcept {
  return zq::documents::translate_one_character(s, name, record, outward, c, out, room);
}

int32_t zqnxtcm(ZQSTREAM* stream, int32_t c, const char* set_name, unsigned char* out, int32_t room, ZQTRSET* set,
                int32_t flags) noexcept {
  if (const int32_t bad = check_stream(stream); bad != 0) return bad;
  if (out == nullptr || room < 1) return 0;
  const bool inward = (flags & zq::kNextCharBytesInward) != 0;
  const bool built_in = set_name != nullptr && std::strcmp(set_name, "0") == 0;
  for (;;) {
    const Decoded d = next_decoded(stream, c, inward);
    if (d.value == kEnd) return kEnd;
    c = 0;
    const auto byte = static_cast<unsigned char>(d.value < 0 ? -d.value : d.value);
    const bool translated = inward ? d.origin == Origin::plain && !built_in : d.origin == Origin::code_escape;
    if (translated) {
      const int32_t written = zq::translate_character(stream->session, set_name, set, !inward, byte, out, room);
      if (written > 0) return written;
      if (written < 0) return kEnd;  // no set: the error is the lookup's
      continue;                      // the set drops the character: deliver the next one
    }
    out[0] = byte;
    return 1;
  }
}

extern "C" {

// Reads a string token: blanks, TAB and CR skipped (each LF counted into
// *lines when given); a token quoted with " or ' runs to the same quote, any
// other to the next blank; LF, TAB and CR end either kind and stay in the
// stream. Backslash escapes are decoded, their escape sign dropped. Returns
// the length of the NUL-terminated token; -1 at the end of the stream (a token
// cut by it is lost); -2 for a quoted token that its line ends, with
// ZQETOOBIG for a token of more than 255 characters (the first 255 are kept),
// or with ZQESYNTAX for a token holding a NUL (kept without it).
ZQAPI int32_t zqufcs(ZQSTREAM* stream, char* token, int32_t* lines) noexcept {
  if (const int32_t bad = check_stream(stream); bad != 0) return bad;
  if (token == nullptr) return kNullSecond;
  return read_token(stream, token, lines, false, zq::WHO_ZQUFCS);
}

// zqufcs, with escapes read by zqnxtc's rules: carets decoded too, and the
// C, E and F escapes translated into the wire character set.
ZQAPI int32_t zquscs(ZQSTREAM* stream, char* token, int32_t* lines) noexcept {
  if (const int32_t bad = check_stream(stream); bad != 0) return bad;
  if (token == nullptr) return kNullSecond;
  return read_token(stream, token, lines, true, zq::WHO_ZQUSCS);
}

// Reads a signed decimal number (see read_integer); a text without digits is
// 0. At the end of the stream ZQEEOF is set and the digits read are returned.
ZQAPI int32_t zqufis(ZQSTREAM* stream, int32_t* lines) noexcept {
  if (const int32_t bad = check_stream(stream); bad != 0) return bad;
  return read_integer(stream, lines, zq::WHO_ZQUFIS);
}

// The long twin of zqufis; a long is 32 bits here as well.
ZQAPI int32_t zqufls(ZQSTREAM* stream, int32_t* lines) noexcept {
  if (const int32_t bad = check_stream(stream); bad != 0) return bad;
  return read_integer(stream, lines, zq::WHO_ZQUFLS);
}

// Reads text into buffer up to a byte of delimiters, which is put back and
// returned; -1 at the end of the stream. kGetStringEscapes reads through
// zqnxtc's rules, so that an escaped delimiter is stored as an ordinary
// character (without its escape sign); kGetStringSkipLeading passes over
// delimiters before the first stored character. When size - 1 characters are
// stored, the next one sets ZQETOOBIG and ends the text: it is put back and
// returned as a delimiter would be. A NUL ends it with ZQESYNTAX and is
// returned, but dropped rather than put back, so that the next call goes on
// after it. The text is NUL-terminated either way and *count holds its
// length.
ZQAPI int32_t zqugstr(ZQSTREAM* stream, char* buffer, int32_t size, const char* delimiters, int32_t* count,
                      int32_t flags) noexcept {
  if (const int32_t bad = check_stream(stream); bad != 0) return bad;
  if (buffer == nullptr) return kNullSecond;
  if (size < 1) return kBadThird;
  if (delimiters == nullptr) return kNullFourth;
  if (count == nullptr) return kNullFifth;
  const bool escapes = (flags & zq::kGetStringEscapes) != 0;
  int32_t stored = 0;
  int32_t ended = kEnd;
  for (;;) {
    const int32_t c = ZQFGETC(stream);
    if (c < 0) break;
    Decoded d{c, Origin::plain};
    if (escapes) {
      d = decode_handed(stream, c, true);
      if (d.value == kEnd) break;
      d.value = translate_delivered(stream->session, d, false);
    }
    if (d.origin == Origin::plain && is_delimiter(delimiters, c)) {
      if ((flags & zq::kGetStringSkipLeading) != 0 && stored == 0) continue;
      ended = c;
      break;
    }
    const int32_t value = d.value < 0 ? -d.value : d.value;
    if (value == 0 || stored >= size - 1) {
      fail(stream->session, value == 0 ? ZQESYNTAX : ZQETOOBIG, zq::WHO_ZQUGSTR);
      ended = value;
      break;
    }
    buffer[stored++] = static_cast<char>(value);
  }
  buffer[stored] = '\0';
  *count = stored;
  if (ended != 0) push_back(stream, ended);
  return ended;
}

// The next character of the stream (c: one already read, decoded as given, or
// 0 to read one), a backslash escape decoded; a caret only when it is handed
// in. Negative for an escaped character; -1 at the end of the stream.
ZQAPI int32_t zqfnxtc(ZQSTREAM* stream, int32_t c, int32_t /*unused*/) noexcept {
  if (const int32_t bad = check_stream(stream); bad != 0) return bad;
  if (c < 0) return kEnd;
  const bool handed = c != 0;
  if (!handed) {
    c = ZQFGETC(stream);
    if (c < 0) return kEnd;
  }
  return decode_handed(stream, c, handed).value;
}

// zqfnxtc with every caret decoded and the wire character set applied (see
// translate_delivered). kNextCharInternal delivers internal text: CR and the
// escape \r are passed over.
ZQAPI int32_t zqnxtc(ZQSTREAM* stream, int32_t c, int32_t flags) noexcept {
  if (const int32_t bad = check_stream(stream); bad != 0) return bad;
  const bool internal = (flags & zq::kNextCharInternal) != 0;
  const Decoded d = next_decoded(stream, c, internal);
  if (d.value == kEnd) return kEnd;
  return translate_delivered(stream->session, d, internal);
}

}  // extern "C"
