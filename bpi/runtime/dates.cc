// dates.cc: dates of the engine: the packed date and its conversions
// (zqdhmake, zqudnix), the parser of date texts (zqdhston), the date texts
// (zqdhntos, zqdhnjss) and the session's date settings (zqdhdini, zqdhdflt).
//
// Packed date, an int32 that orders like the date it holds (0 = no date):
//
//   BITS    FIELD  RANGE
//   0-4     day    1 to 31
//   5-8     month  1 to 12
//   9-19    year   0 to 2047
//
// The largest packed date a caller may hand in is 2047-12-31 (0xFFF9F).
//
// A date value comes in one of three kinds, named by the low four bits of a
// flags word (and by the kind argument of zqudnix and zqdhnjss):
//   1 or 8  seconds since 1970-01-01 00:00 UTC, broken down in local time,
//           or in UTC with flag 0x200. Read as unsigned 32-bit, so times run
//           to 2106 (and packed dates to 2047);
//   2       packed date;
//   4       decimal yyyymmdd, e.g. 20260105, the form date words are indexed
//           in and date-range queries compare with.
//
// The session's settings: month_names points at 36 letters, three per month
// from January (the built-in names, or the session's own copy set by
// zqdhdflt), and date_separator is the separator of numeric date texts.
#include "bpi/runtime/dates.h"

#include <cstdint>
#include <cstring>

#include "bpi/platform/clock.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/texts.h"

namespace {

// Three lower-case letters per month, January first.
constexpr const char kMonthNames[] = "janfebmaraprmayjunjulaugsepoctnovdec";
static_assert(sizeof kMonthNames == 37, "twelve names of three letters");
constexpr char kDefaultSeparator = '/';

// Three letters per weekday, Sunday first, for the long form.
constexpr const char kWeekdayNames[] = "sunmontuewedthufrisat";
static_assert(sizeof kWeekdayNames == 22, "seven names of three letters");

// The text zqdhdflt takes for a separator and twelve month names.
constexpr std::size_t kSettingsTextLength = 1 + 36;
static_assert(sizeof(ZQSESS::month_name_text) == kSettingsTextLength, "36 letters and a NUL");

// Packed date fields.
constexpr int32_t kYearShift = 9;
constexpr int32_t kMonthShift = 5;
constexpr int32_t kMonthMask = 0xF;
constexpr int32_t kDayMask = 0x1F;
constexpr int32_t kLargestYear = 2047;
constexpr int32_t kPackedLimit = 0xFFFA0;  // above 2047-12-31: year 2047, month 13, day 0

// Decimal yyyymmdd values.
constexpr int32_t kDecimalLimit = 20471232;  // above 20471231
constexpr int32_t kCentury = 1900;           // added to years below 100

// Kinds, the low four bits of a flags word.
constexpr int32_t kKindMask = 0x0F;
constexpr int32_t kKindSeconds = 1;
constexpr int32_t kKindPacked = 2;
constexpr int32_t kKindDecimal = 4;
constexpr int32_t kKindSecondsToo = 8;
constexpr int32_t kKindSecondsAlso = 9;  // zqudnix only

// Flags of zqdhston.
constexpr int32_t kParseDecimalResult = 0x004;  // result as yyyymmdd
constexpr int32_t kParseMonthFirst = 0x010;     // numbers read month-day-year
constexpr int32_t kParseYearFirst = 0x080;      // numbers read year-month-day
constexpr int32_t kParseStrict = 0x100;         // anything doubtful makes the text no date

// Flags of zqdhntos (and 0x200 of zqudnix).
constexpr int32_t kTextMonthFirst = 0x010;
constexpr int32_t kTextFourDigitYear = 0x020;
constexpr int32_t kTextNumeric = 0x040;
constexpr int32_t kTextYearFirst = 0x080;
constexpr int32_t kTimeUtc = 0x200;
constexpr int32_t kTextLongForm = 0x400;

// Lengths of the texts zqdhntos lays out: the short forms fit 12 characters,
// the long form is 24 and a LF.
constexpr int32_t kShortTextRoom = 12;
constexpr int32_t kLongTextRoom = 25;

bool is_leap_year(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int32_t month_length(int32_t year, int32_t month) {
  static constexpr int32_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kLengths[month - 1];
}

int32_t pack(int32_t year, int32_t month, int32_t day) {
  return year << kYearShift | month << kMonthShift | day;
}

struct DateParts {
  int32_t year;
  int32_t month;
  int32_t day;
};

DateParts unpack(int32_t packed) {
  return {packed >> kYearShift, (packed >> kMonthShift) & kMonthMask, packed & kDayMask};
}

// Breaks a time in the engine's 32-bit seconds down; see the kinds above.
bool break_down(int32_t seconds, bool utc, zq::platform::CalendarTime* out) {
  const int64_t t = static_cast<uint32_t>(seconds);
  return utc ? zq::platform::utc_calendar_time(t, out) : zq::platform::local_calendar_time(t, out);
}

bool today(zq::platform::CalendarTime* out) {
  return zq::platform::local_calendar_time(zq::platform::now_seconds(), out);
}

bool is_seconds_kind(int32_t kind) { return kind == kKindSeconds || kind == kKindSecondsToo; }

// yyyymmdd (also yymmdd, yyyy, yy and a day alone) to packed; see zqudnix.
int32_t decimal_to_packed(int32_t value) {
  if (value <= 0 || value >= kDecimalLimit) return 0;
  if (value <= 31) {
    zq::platform::CalendarTime now;
    if (!today(&now) || now.year > kLargestYear) return 0;
    return pack(now.year, now.month, value);
  }
  if (value < 10000) {
    const int32_t year = value < 100 ? value + kCentury : value;
    if (year > kLargestYear) return 0;
    value = year * 10000;
  }
  int32_t year = value / 10000;
  if (year < 100) year += kCentury;
  const int32_t rest = value % 10000;
  int32_t month = rest / 100;
  if (month == 0) month = 1;
  if (month > 12) month = 12;
  int32_t day = rest % 100;
  if (day == 0) day = 1;
  if (day > 31) day = 31;
  return pack(year, month, day);
}

// --- Parsing ---------------------------------------------------------------

// One token of a date text: a run of digits or a run of letters. A letter
// token keeps its first three letters, lower-cased, which is all a month
// name is compared on; a digit token keeps its value, held at kHugeNumber
// once it grows past every range a part of a date can have. So a text of any
// length is read without a buffer to overflow.
struct DateToken {
  bool letters;
  int32_t number;
  char head[4];  // first three letters and a NUL
};

constexpr int32_t kMaxTokens = 3;
constexpr int32_t kHugeNumber = 999999999;

struct DateTokens {
  DateToken token[kMaxTokens];
  int32_t count;     // tokens kept, 0 to 3
  bool more;         // a fourth token followed
  int32_t letter_tokens;
};

// Splits text into at most three tokens, classifying through zqnccls: a
// token is a run of digits or a run of letters; any other character
// separates, and a change between digits and letters starts a new token.
void split_tokens(const char* text, DateTokens* out) {
  std::memset(out, 0, sizeof *out);
  int32_t head_length = 0;
  int previous = 0;  // class of the last character: 0 separator, 1 digit, 2 letter
  for (const auto* at = reinterpret_cast<const unsigned char*>(text); *at != '\0'; ++at) {
    const unsigned char cls = zqnccls[*at + 1];
    const int kind = (cls & ZQCCDIGIT) != 0 ? 1 : (cls & (ZQCCUPPER | ZQCCLOWER)) != 0 ? 2 : 0;
    if (kind == 0) {
      previous = 0;
      continue;
    }
    if (kind != previous) {
      if (out->count == kMaxTokens) {
        out->more = true;
        return;
      }
      DateToken& fresh = out->token[out->count++];
      fresh.letters = kind == 2;
      if (fresh.letters) ++out->letter_tokens;
      head_length = 0;
    }
    previous = kind;
    DateToken& token = out->token[out->count - 1];
    if (kind == 1) {
      const int32_t digit = *at - '0';
      token.number = token.number > (kHugeNumber - digit) / 10 ? kHugeNumber : token.number * 10 + digit;
    } else if (head_length < 3) {
      token.head[head_length++] = (cls & ZQCCUPPER) != 0 ? static_cast<char>(*at - 'A' + 'a') : static_cast<char>(*at);
    }
  }
}

// The month (1 to 12) whose session name the letter token starts with, or 0.
int32_t find_month(const ZQSESS* s, const DateToken& token) {
  const char* names = s->month_names != nullptr ? s->month_names : kMonthNames;
  for (int32_t month = 1; month <= 12; ++month) {
    if (zquncmp(token.head, names + 3 * (month - 1), 3) == 0) return month;
  }
  return 0;
}

// Reads the parts of a text with one month name. False when strict parsing
// refuses the text.
bool read_named_month(const ZQSESS* s, const DateTokens& tokens, bool strict, DateParts* parts) {
  for (int32_t i = 0; i < tokens.count; ++i) {
    const DateToken& token = tokens.token[i];
    if (token.letters) {
      parts->month = find_month(s, token);
      if (parts->month == 0 && strict) return false;
      continue;
    }
    const int32_t v = token.number;
    if (v >= 1 && v <= 31 && parts->day == 0) {
      parts->day = v;
    } else if (v >= 1 && v <= 99 && parts->year == 0) {
      parts->year = v + kCentury;
    } else if (v >= 100 && v <= kLargestYear && parts->year == 0) {
      parts->year = v;
    } else if (strict) {
      return false;  // 0, a year above 2047, or one number too many
    }
  }
  return true;
}

// Reads the parts of a text of two or three numbers. False when strict
// parsing refuses the text.
bool read_numbers(const DateTokens& tokens, int32_t flags, bool strict, DateParts* parts) {
  enum Role { kYear, kMonth, kDay };
  static constexpr Role kYearMonthDay[] = {kYear, kMonth, kDay};
  static constexpr Role kMonthDayYear[] = {kMonth, kDay, kYear};
  static constexpr Role kDayMonthYear[] = {kDay, kMonth, kYear};
  const int32_t first = tokens.token[0].number;
  const Role* order = kDayMonthYear;
  if (first > 31 || (flags & kParseYearFirst) != 0) {
    order = kYearMonthDay;
  } else if (first <= 12 && (flags & kParseMonthFirst) != 0) {
    order = kMonthDayYear;
  }
  for (int32_t i = 0; i < tokens.count; ++i) {
    const int32_t v = tokens.token[i].number;
    bool fits = false;
    switch (order[i]) {
      case kYear:
        fits = v <= kLargestYear;
        if (fits) parts->year = v < 100 ? v + kCentury : v;
        break;
      case kMonth:
        fits = v >= 1 && v <= 12;
        if (fits) parts->month = v;
        break;
      case kDay:
        fits = v >= 1 && v <= 31;
        if (fits) parts->day = v;
        break;
    }
    if (!fits && strict) return false;
  }
  return true;
}

// --- Date texts ------------------------------------------------------------

// Writes value right-aligned in width characters at at, filled on the left
// with fill; a value with more digits loses its leading ones.
void put_number(char* at, int32_t value, int32_t width, char fill) {
  for (int32_t i = width - 1; i >= 0; --i) {
    at[i] = (value > 0 || i == width - 1) ? static_cast<char>('0' + value % 10) : fill;
    value /= 10;
  }
}

// Writes the three letters of a name with the first made upper case.
void put_name(char* at, const char* name) {
  at[0] = name[0] >= 'a' && name[0] <= 'z' ? static_cast<char>(name[0] - 'a' + 'A') : name[0];
  at[1] = name[1];
  at[2] = name[2];
}

// The fields a date text shows.
struct TextParts {
  int32_t year;
  int32_t short_year;  // the year as printed with two digits
  int32_t month;
  int32_t day;
  zq::platform::CalendarTime time;  // kinds 1 and 8 only
};

// The parts of value for zqdhntos; false when it holds no date.
bool text_parts(int32_t value, int32_t flags, TextParts* out) {
  const int32_t kind = flags & kKindMask;
  if (is_seconds_kind(kind)) {
    if (!break_down(value, (flags & kTimeUtc) != 0, &out->time)) return false;
    out->year = out->time.year;
    out->month = out->time.month;
    out->day = out->time.day;
    out->short_year = out->year % 100;
    return true;
  }
  if (kind != kKindPacked && kind != kKindDecimal) return false;
  const int32_t packed = kind == kKindDecimal ? decimal_to_packed(value) : value;
  if (packed <= 0 || packed >= kPackedLimit) return false;
  const DateParts parts = unpack(packed);
  if (parts.month < 1 || parts.month > 12 || parts.day < 1) return false;
  out->year = parts.year;
  out->month = parts.month;
  out->day = parts.day;
  // Two digits cannot show a year outside the 1900s: earlier years print 01,
  // later ones 99, so that the text still sorts before or after the century.
  out->short_year = parts.year <= kCentury ? 1 : parts.year <= 1999 ? parts.year - kCentury : 99;
  return true;
}

}  // namespace

void zqdhdini(ZQSESS* s) noexcept {
  s->month_names = kMonthNames;
  s->date_separator = kDefaultSeparator;
}

int32_t zqdhmake(int32_t year, int32_t month, int32_t day) noexcept {
  if (year == 0) {
    zq::platform::CalendarTime now;
    if (!today(&now)) return 0;
    year = now.year;
    if (month == 0) {
      month = now.month;
      if (day == 0) day = now.day;
    }
  }
  if (month == 0) {
    month = 1;
    day = 1;
  }
  if (day == 0) day = 1;
  if (year < 0 || year > kLargestYear || month < 0 || month > 12 || day < 0) return 0;
  if (day > month_length(year, month)) return 0;
  return pack(year, month, day);
}

extern "C" {

// Converts a date value of one kind (kind & 15; 0x200 asks for UTC):
//   2        packed to yyyymmdd, for 0 < value < 0xFFFA0;
//   1, 8, 9  seconds to the packed date of that moment (2047 at the most);
//   other    yyyymmdd to packed, for 0 < value < 20471232: yyyy or yy alone
//            (32 to 9999) is January 1 of that year; from 10000 the value is
//            yyyymmdd or yymmdd with the month held to 1 to 12 and the day
//            to 1 to 31, without regard to the month's length (the packed
//            result still orders right as a range bound); 1 to 31 is that
//            day of the current month.
// Years below 100 mean 19xx. 0 when the value is out of range.
ZQAPI int32_t zqudnix(int32_t value, int32_t kind) noexcept {
  const int32_t k = kind & kKindMask;
  if (k == kKindPacked) {
    if (value <= 0 || value >= kPackedLimit) return 0;
    const DateParts parts = unpack(value);
    return parts.year * 10000 + parts.month * 100 + parts.day;
  }
  if (is_seconds_kind(k) || k == kKindSecondsAlso) {
    zq::platform::CalendarTime t;
    if (!break_down(value, (kind & kTimeUtc) != 0, &t) || t.year > kLargestYear) return 0;
    return pack(t.year, t.month, t.day);
  }
  return decimal_to_packed(value);
}

// Reads a date text into a packed date (yyyymmdd with flag 4); 0 when the
// text is no date. Flags: 0x10 numbers read month first, 0x80 year first,
// 0x100 strict (a doubtful part makes the text no date instead of being left
// to the defaults of zqdhmake: today's year, January, the first). The text
// may be a month name with a day and a year in any order ("5 jan 2026",
// "January 5, 2026"), two or three numbers ("05/01/26", "2026-01-05") or one
// yyyymmdd number; only its first three tokens count.
ZQAPI int32_t zqdhston(ZQSESS* s, const char* text, int32_t flags) noexcept {
  if (s == nullptr || text == nullptr) return 0;
  const bool strict = (flags & kParseStrict) != 0;
  DateTokens tokens;
  split_tokens(text, &tokens);
  if (tokens.more && strict) return 0;

  DateParts parts{0, 0, 0};
  if (tokens.letter_tokens == 1) {
    if (!read_named_month(s, tokens, strict, &parts)) return 0;
  } else if (tokens.letter_tokens == 0 && tokens.count == 1) {
    const int32_t number = tokens.token[0].number;
    if ((flags & kParseDecimalResult) != 0) return number;
    // The conversion holds the month and day to their ranges but knows no
    // month lengths: a day that does not exist (20260231) is no date.
    const int32_t packed = decimal_to_packed(number);
    return packed != 0 && zqdhmake(packed >> 9, (packed >> 5) & 15, packed & 31) == packed ? packed : 0;
  } else if (tokens.letter_tokens == 0 && tokens.count >= 2) {
    if (!read_numbers(tokens, flags, strict, &parts)) return 0;
  } else if (strict) {
    return 0;  // no token, or more than one name
  }
  const int32_t packed = zqdhmake(parts.year, parts.month, parts.day);
  return (flags & kParseDecimalResult) != 0 ? zqudnix(packed, kKindPacked) : packed;
}

// Writes the date text of value (kind in flags & 15) into buffer, which must
// hold 13 bytes (26 for the long form); returns the text's length, or 0 with
// an empty text when the value is no date of its kind. Flags: 0x10 month
// first, 0x20 four-digit year, 0x40 numeric with the session's separator,
// 0x80 year first (taking precedence over 0x10), 0x200 UTC for seconds,
// 0x400 the long form "Mon Jan 05 13:04:05 2026\n" (seconds only; 0x10 and
// 0x80 are then ignored). The text ends after its last field.
//
//   FORM                 LAYOUT (positions from 0)                    5 JANUARY 2026
//   default              day (blank-filled) 0, month 3, year 7        " 5 Jan 2026"
//   month first          month 0, day (blank-filled) 4, "," 6, year 8 "Jan  5, 2026"
//   year first           year (4, blank-filled) 0, month 4, day 6     "20260105"
//   numeric, day first   day 0, month 3, year 6                       "05/01/2026"
//   numeric, month first month 0, day 3, year 6                       "01/05/2026"
//   numeric, year first  year 0, month 3 or 5, day 6 or 8             "2026/01/05"
//   long form            weekday 0, month 4, day 8, hh:mm:ss 11,      "Mon Jan 05 13:04:05 2026\n"
//                        year 20, LF 24
//
// Numbers are zero-filled unless marked; the year has two digits unless
// 0x20, 0x400 or 0x80 without 0x40 ask for four. A NULL session uses the
// built-in names and "/".
ZQAPI int32_t zqdhntos(ZQSESS* s, int32_t value, int32_t flags, char* buffer) noexcept {
  if (buffer == nullptr) return 0;
  buffer[0] = '\0';
  const bool long_form = (flags & kTextLongForm) != 0;
  if (long_form && !is_seconds_kind(flags & kKindMask)) return 0;
  TextParts parts{};
  if (!text_parts(value, flags, &parts)) return 0;

  const char* names = s != nullptr && s->month_names != nullptr ? s->month_names : kMonthNames;
  const char* month_name = names + 3 * (parts.month - 1);
  const char separator = s != nullptr ? s->date_separator : kDefaultSeparator;
  const bool numeric = (flags & kTextNumeric) != 0;
  const bool year_first = !long_form && (flags & kTextYearFirst) != 0;
  const bool month_first = !long_form && !year_first && (flags & kTextMonthFirst) != 0;
  const bool four_digits = long_form || (flags & kTextFourDigitYear) != 0 || (year_first && !numeric);
  const int32_t year = four_digits ? parts.year : parts.short_year;
  const int32_t year_width = four_digits ? 4 : 2;

  std::memset(buffer, ' ', long_form ? kLongTextRoom : kShortTextRoom);
  int32_t end = 0;
  if (long_form) {
    put_name(buffer, kWeekdayNames + 3 * parts.time.weekday);
    put_name(buffer + 4, month_name);
    put_number(buffer + 8, parts.day, 2, '0');
    put_number(buffer + 11, parts.time.hour, 2, '0');
    buffer[13] = ':';
    put_number(buffer + 14, parts.time.minute, 2, '0');
    buffer[16] = ':';
    put_number(buffer + 17, parts.time.second, 2, '0');
    put_number(buffer + 20, year, 4, '0');
    buffer[24] = '\n';
    end = 25;
  } else if (numeric) {
    int32_t first = parts.day, second = parts.month;
    if (month_first) {
      first = parts.month;
      second = parts.day;
    }
    if (year_first) {
      put_number(buffer, year, year_width, '0');
      buffer[year_width] = separator;
      put_number(buffer + year_width + 1, parts.month, 2, '0');
      buffer[year_width + 3] = separator;
      put_number(buffer + year_width + 4, parts.day, 2, '0');
      end = year_width + 6;
    } else {
      put_number(buffer, first, 2, '0');
      buffer[2] = separator;
      put_number(buffer + 3, second, 2, '0');
      buffer[5] = separator;
      put_number(buffer + 6, year, year_width, '0');
      end = 6 + year_width;
    }
  } else if (year_first) {
    put_number(buffer, year, 4, ' ');
    put_number(buffer + 4, parts.month, 2, '0');
    put_number(buffer + 6, parts.day, 2, '0');
    end = 8;
  } else if (month_first) {
    put_name(buffer, month_name);
    put_number(buffer + 4, parts.day, 2, ' ');
    buffer[6] = ',';
    put_number(buffer + 8, year, year_width, '0');
    end = 8 + year_width;
  } else {
    put_number(buffer, parts.day, 2, ' ');
    put_name(buffer + 3, month_name);
    put_number(buffer + 7, year, year_width, '0');
    end = 7 + year_width;
  }
  buffer[end] = '\0';
  return end;
}

// Writes the packed (kind 2) or yyyymmdd (kind 4) date value as yyyymmdd,
// blank-filled on the left to width and NUL-terminated, as zqfmtl does with
// flags 5 (more digits than a non-zero width keep the low ones). Returns the
// characters written; 0 with an empty text for another kind.
ZQAPI int32_t zqdhnjss(ZQSESS* /*s*/, int32_t value, int32_t kind, char* buffer, int32_t width) noexcept {
  if (buffer == nullptr) return 0;
  const int32_t k = kind & kKindMask;
  if (k != kKindPacked && k != kKindDecimal) {
    buffer[0] = '\0';
    return 0;
  }
  const int32_t packed = k == kKindDecimal ? decimal_to_packed(value) : value;
  return zqfmtl(zqudnix(packed, kKindPacked), ZQFMTNUL | ZQFMTLEFT, width, buffer);
}

// Sets the session's date settings: NULL installs the built-in ones; a text
// of one character sets the separator; a text of 37 characters sets the
// separator from its first and the twelve month names from the other 36,
// copied into the session. Any other text changes nothing.
ZQAPI void zqdhdflt(ZQSESS* s, const char* text) noexcept {
  if (s == nullptr) return;
  if (text == nullptr) {
    zqdhdini(s);
    return;
  }
  const std::size_t length = std::strlen(text);
  if (length == 1) {
    s->date_separator = text[0];
  } else if (length == kSettingsTextLength) {
    s->date_separator = text[0];
    std::memcpy(s->month_name_text, text + 1, kSettingsTextLength - 1);
    s->month_name_text[kSettingsTextLength - 1] = '\0';
    s->month_names = s->month_name_text;
  }
}

}  // extern "C"
