// Dates, times and alarms, with the clock set through the platform's clock
// table and the time zone fixed by TZ: the date parser in each of its input
// layouts with its strict and yyyymmdd flags, valid and invalid days, every
// date text form, the conversions of each kind, the session's date settings
// and the alarm deadlines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/dates.h"
#include "bpi/runtime/session.h"

namespace {

using zq::platform::clock_calls;

constexpr std::time_t kNow = 1773570030;             // 2026-03-15 10:20:30 UTC
constexpr int32_t kMonday = 1767618245;              // 2026-01-05 13:04:05 UTC, a Monday
constexpr int32_t kMondayEarly = 1767578400;         // 2026-01-05 02:00:00 UTC
constexpr int32_t kLastUnsignedSecond = -1;          // 0xFFFFFFFF: 2106-02-07 06:28:15 UTC

std::time_t g_now = kNow;
std::time_t fixed_time(std::time_t* out) {
  if (out != nullptr) *out = g_now;
  return g_now;
}

// The monotonic clock of the alarms, stopped at the same moment.
int fixed_monotonic(clockid_t, timespec* out) {
  *out = timespec{g_now, 0};
  return 0;
}

constexpr int32_t packed(int32_t year, int32_t month, int32_t day) { return year << 9 | month << 5 | day; }

void set_time_zone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

// A session, the clock stopped at kNow and the time zone UTC.
class Dates : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_clock_ = clock_calls;
    clock_calls.time = fixed_time;
    clock_calls.clock_gettime = fixed_monotonic;
    g_now = kNow;
    const char* zone = std::getenv("TZ");
    had_zone_ = zone != nullptr;
    if (had_zone_) saved_zone_ = zone;
    set_time_zone("UTC");
    ASSERT_EQ(zqapiini(0, 0, nullptr, 0, &s_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(zqapitrm(s_), 0);
    clock_calls = saved_clock_;
    if (had_zone_) {
      set_time_zone(saved_zone_.c_str());
    } else {
      unsetenv("TZ");
      tzset();
    }
  }

  std::string text(int32_t value, int32_t flags) {
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    const int32_t length = zqdhntos(s_, value, flags, buffer);
    EXPECT_EQ(length, static_cast<int32_t>(std::strlen(buffer)));
    return buffer;
  }

  ZQSESS* s_ = nullptr;
  zq::platform::ClockCalls saved_clock_{};
  bool had_zone_ = false;
  std::string saved_zone_;
};

// --- Parsing ---------------------------------------------------------------

constexpr int32_t kStrict = 0x100;
constexpr int32_t kDecimal = 4;
constexpr int32_t kToday = packed(2026, 3, 15);

TEST_F(Dates, ParsesEveryLayout) {
  struct {
    const char* text;
    int32_t flags;
    int32_t expected;
  } const cases[] = {
      // A month name with the numbers in any order.
      {"5 jan 2026", 0, packed(2026, 1, 5)},
      {"January 5, 2026", 0, packed(2026, 1, 5)},
      {"JAN-5-2026", kStrict, packed(2026, 1, 5)},
      {"2026 jan 5", 0, packed(2026, 1, 5)},
      {"5jan2026", 0, packed(2026, 1, 5)},
      {"jan 5 26", 0, packed(1926, 1, 5)},  // a second small number is a year
      {"5 jan 99", 0, packed(1999, 1, 5)},
      {"5 jan 150", 0, packed(150, 1, 5)},
      {"dec 2047", 0, packed(2047, 12, 1)},
      {"5 jan", 0, packed(2026, 1, 5)},  // this year
      // Numbers only.
      {"05/01/26", 0, packed(1926, 1, 5)},
      {"01/05/26", 0x10, packed(1926, 1, 5)},
      {"13/05/26", 0x10, packed(1926, 5, 13)},  // 13 cannot be a month: day first
      {"2026-01-05", 0, packed(2026, 1, 5)},
      {"26.01.05", 0x80, packed(1926, 1, 5)},
      {"05/01", 0, packed(2026, 1, 5)},
      {"2026/01", kStrict, packed(2026, 1, 1)},
      {"5/1/0", 0, packed(1900, 1, 5)},
      // One number: yyyymmdd, yymmdd, a year or a day of this month.
      {"20260105", 0, packed(2026, 1, 5)},
      {"260105", 0, packed(1926, 1, 5)},
      {"2026", 0, packed(2026, 1, 1)},
      {"7", 0, packed(2026, 3, 7)},
      {"20260231", 0, 0},  // a day the month does not have
      {"20240229", 0, packed(2024, 2, 29)},
      // Leap years.
      {"29 feb 2000", kStrict, packed(2000, 2, 29)},
      {"29 feb 2024", kStrict, packed(2024, 2, 29)},
      {"29/02/2000", kStrict, packed(2000, 2, 29)},
      // Texts longer than any token buffer would hold.
      {"Januaryyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy 5 2026", kStrict,
       packed(2026, 1, 5)},
      {"5 jan 00000000000000000000000000000000000000000000000000000000000000000000000000000000000002026", kStrict,
       packed(2026, 1, 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zqdhston(s_, c.text, c.flags), c.expected) << c.text;
  }
}

TEST_F(Dates, DaysThatDoNotExistAreNoDate) {
  for (const char* text : {"31 feb 2026", "29 feb 2026", "29 feb 1900", "31/04/2026", "30 feb 2000"}) {
    EXPECT_EQ(zqdhston(s_, text, 0), 0) << text;
    EXPECT_EQ(zqdhston(s_, text, kDecimal), 0) << text;
  }
}

TEST_F(Dates, StrictRefusesWhatLenientLeavesToTheDefaults) {
  struct {
    const char* text;
    int32_t lenient;  // without the strict flag; the strict flag gives 0
  } const cases[] = {
      {"5 jan 2026 12", packed(2026, 1, 5)},  // a fourth token
      {"5 xyz 2026", packed(2026, 1, 1)},     // no such month: January 1 of the year
      {"0 jan 2026", packed(2026, 1, 1)},
      {"5 jan 3000", packed(2026, 1, 5)},     // year above 2047: this year
      {"5 jan 1999 7", packed(1999, 1, 5)},
      {"5 6 jan 1999", packed(1906, 1, 5)},   // 6 is a year; 1999 a fourth token
      {"05/13/2026", packed(2026, 1, 1)},     // month 13 left unset
      {"45/13/40", packed(1945, 1, 1)},       // year first: month and day unset
      {"", kToday},                           // no token: today
      {" - / ", kToday},
      {"jan feb 5", kToday},                  // two names
      {"5 jan 99999999999999999999", packed(2026, 1, 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zqdhston(s_, c.text, 0), c.lenient) << c.text;
    EXPECT_EQ(zqdhston(s_, c.text, kStrict), 0) << c.text;
  }
  EXPECT_EQ(zqdhston(s_, nullptr, 0), 0);
}

TEST_F(Dates, DecimalResult) {
  EXPECT_EQ(zqdhston(s_, "20260105", kDecimal), 20260105);
  EXPECT_EQ(zqdhston(s_, "20261399", kDecimal | kStrict), 20261399) << "one number is returned as it is";
  EXPECT_EQ(zqdhston(s_, "5 jan 2026", kDecimal), 20260105);
  EXPECT_EQ(zqdhston(s_, "2026-01-05", kDecimal), 20260105);
  EXPECT_EQ(zqdhston(s_, "", kDecimal), 20260315);
}

// --- Date texts ------------------------------------------------------------

TEST_F(Dates, TextOfEveryForm) {
  const int32_t date = packed(2026, 1, 5);
  struct {
    int32_t flags;  // kind 2 is added
    const char* expected;
  } const cases[] = {
      {0x00, " 5 Jan 99"},      {0x20, " 5 Jan 2026"},    {0x10, "Jan  5, 99"},     {0x30, "Jan  5, 2026"},
      {0x80, "20260105"},       {0xA0, "20260105"},       {0x90, "20260105"},       {0x40, "05/01/99"},
      {0x60, "05/01/2026"},     {0x50, "01/05/99"},       {0x70, "01/05/2026"},     {0xC0, "99/01/05"},
      {0xE0, "2026/01/05"},     {0xD0, "99/01/05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(date, c.flags | 2), c.expected) << std::hex << c.flags;
  }
  EXPECT_EQ(text(20260105, 0x24), " 5 Jan 2026") << "kind 4";
  EXPECT_EQ(text(packed(2026, 12, 25), 0x22), "25 Dec 2026");
  EXPECT_EQ(text(packed(999, 3, 4), 0x82), " 9990304") << "year first: year blank-filled";
  EXPECT_EQ(text(packed(999, 3, 4), 0x62), "04/03/0999");
}

TEST_F(Dates, TwoDigitYearsOfPackedDates) {
  struct {
    int32_t year;
    const char* expected;
  } const cases[] = {{1899, "01"}, {1900, "01"}, {1901, "01"}, {1950, "50"}, {1999, "99"}, {2000, "99"}, {2005, "99"}};
  for (const auto& c : cases) {
    EXPECT_EQ(text(packed(c.year, 6, 7), 0x42), std::string("07/06/") + c.expected) << c.year;
  }
  // A time shows the last two digits of its year.
  EXPECT_EQ(text(kMonday, 0x41), "05/01/26");
}

TEST_F(Dates, TextOfTimes) {
  EXPECT_EQ(text(kMonday, 0x401), "Mon Jan 05 13:04:05 2026\n");
  EXPECT_EQ(text(kMonday, 0x408), "Mon Jan 05 13:04:05 2026\n");
  EXPECT_EQ(text(kMonday, 0x491), "Mon Jan 05 13:04:05 2026\n") << "order flags are ignored";
  EXPECT_EQ(text(kMonday, 0x21), " 5 Jan 2026");
  EXPECT_EQ(text(kLastUnsignedSecond, 0x261), "07/02/2106") << "seconds are unsigned";

  set_time_zone("EST5");
  EXPECT_EQ(text(kMonday, 0x401), "Mon Jan 05 08:04:05 2026\n");
  EXPECT_EQ(text(kMonday, 0x601), "Mon Jan 05 13:04:05 2026\n");
  EXPECT_EQ(text(kMondayEarly, 0x061), "04/01/2026");
  EXPECT_EQ(text(kMondayEarly, 0x261), "05/01/2026");
}

TEST_F(Dates, TextFailuresLeaveAnEmptyText) {
  struct {
    int32_t value;
    int32_t flags;
  } const cases[] = {
      {packed(2026, 1, 5), 0x402},  // the long form takes seconds only
      {0, 0x02},
      {0, 0x04},
      {20471232, 0x04},
      {packed(2026, 13, 5), 0x02},
      {packed(2026, 0, 5), 0x02},
      {0xFFFA0, 0x02},
      {packed(2026, 1, 5), 0x03},   // no such kind
      {packed(2026, 1, 5), 0x00},
  };
  for (const auto& c : cases) {
    char buffer[32] = "untouched";
    EXPECT_EQ(zqdhntos(s_, c.value, c.flags, buffer), 0) << std::hex << c.value << " " << c.flags;
    EXPECT_STREQ(buffer, "");
  }
}

TEST_F(Dates, DecimalText) {
  char buffer[16];
  EXPECT_EQ(zqdhnjss(s_, packed(2026, 1, 5), 2, buffer, 10), 10);
  EXPECT_STREQ(buffer, "  20260105");
  EXPECT_EQ(zqdhnjss(s_, 260105, 4, buffer, 0), 8);
  EXPECT_STREQ(buffer, "19260105");
  EXPECT_EQ(zqdhnjss(s_, kMonday, 1, buffer, 10), 0);
}

// --- Conversions -----------------------------------------------------------

TEST_F(Dates, ConvertsEveryKind) {
  struct {
    int32_t value;
    int32_t kind;
    int32_t expected;
  } const cases[] = {
      // Packed to yyyymmdd.
      {packed(2026, 1, 5), 2, 20260105},
      {packed(2047, 12, 31), 2, 20471231},
      {0xFFFA0, 2, 0},
      {0, 2, 0},
      {-1, 2, 0},
      // yyyymmdd to packed.
      {20260105, 4, packed(2026, 1, 5)},
      {20471231, 4, packed(2047, 12, 31)},
      {20471232, 4, 0},
      {260105, 4, packed(1926, 1, 5)},
      {20261399, 4, packed(2026, 12, 31)},  // month and day held to their ranges
      {20260000, 4, packed(2026, 1, 1)},
      {20260050, 4, packed(2026, 1, 31)},
      {2026, 4, packed(2026, 1, 1)},
      {50, 4, packed(1950, 1, 1)},
      {32, 4, packed(1932, 1, 1)},
      {5000, 4, 0},
      {31, 4, packed(2026, 3, 31)},
      {1, 0, packed(2026, 3, 1)},
      {0, 4, 0},
      {-20260105, 4, 0},
      // Seconds to packed.
      {kMonday, 1, packed(2026, 1, 5)},
      {kMonday, 8, packed(2026, 1, 5)},
      {kMonday, 9, packed(2026, 1, 5)},
      {kLastUnsignedSecond, 1, 0},  // 2106 does not pack
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zqudnix(c.value, c.kind), c.expected) << c.value << " kind " << c.kind;
  }
  set_time_zone("EST5");
  EXPECT_EQ(zqudnix(kMondayEarly, 1), packed(2026, 1, 4));
  EXPECT_EQ(zqudnix(kMondayEarly, 0x201), packed(2026, 1, 5));
}

TEST_F(Dates, MakeFillsMissingPartsFromToday) {
  struct {
    int32_t year, month, day, expected;
  } const cases[] = {
      {0, 0, 0, kToday},
      {0, 0, 9, packed(2026, 3, 9)},
      {0, 7, 0, packed(2026, 7, 1)},
      {2020, 0, 9, packed(2020, 1, 1)},  // no month: January 1
      {2020, 2, 0, packed(2020, 2, 1)},
      {2020, 2, 29, packed(2020, 2, 29)},
      {2021, 2, 29, 0},
      {2100, 2, 29, 0},
      {2400, 2, 29, 0},  // beyond the packed range
      {2000, 12, 32, 0},
      {2000, 13, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zqdhmake(c.year, c.month, c.day), c.expected) << c.year << "-" << c.month << "-" << c.day;
  }
}

// --- Session settings ------------------------------------------------------

TEST_F(Dates, SettingsTextSetsNamesAndSeparator) {
  char settings[] = "-genfebmaraprmaggiulugagosetottnovdic";
  ASSERT_EQ(std::strlen(settings), 37u);
  zqdhdflt(s_, settings);
  std::memset(settings, 'z', sizeof settings - 1);  // the session keeps its own copy
  EXPECT_EQ(s_->date_separator, '-');
  EXPECT_EQ(s_->month_names, s_->month_name_text);
  EXPECT_EQ(zqdhston(s_, "5 gen 2026", kStrict), packed(2026, 1, 5));
  EXPECT_EQ(zqdhston(s_, "5 jan 2026", kStrict), 0);
  EXPECT_EQ(text(packed(2026, 8, 5), 0x22), " 5 Ago 2026");
  EXPECT_EQ(text(packed(2026, 8, 5), 0x62), "05-08-2026");

  zqdhdflt(s_, ".");
  EXPECT_EQ(text(packed(2026, 8, 5), 0x62), "05.08.2026");
  EXPECT_EQ(text(packed(2026, 8, 5), 0x22), " 5 Ago 2026") << "names stay";

  for (const char* ignored : {"", "--", "-janfebmaraprmayjunjulaugsepoctnovde"}) {
    zqdhdflt(s_, ignored);
    EXPECT_EQ(s_->date_separator, '.') << ignored;
  }

  zqdhdflt(s_, nullptr);
  EXPECT_EQ(s_->date_separator, '/');
  EXPECT_EQ(zqdhston(s_, "5 jan 2026", kStrict), packed(2026, 1, 5));
  EXPECT_EQ(text(packed(2026, 8, 5), 0x62), "05/08/2026");
}

// --- Time and alarms -------------------------------------------------------

TEST_F(Dates, AlarmDeadlines) {
  EXPECT_EQ(zqutime(), static_cast<int32_t>(kNow));
  const int32_t now = static_cast<int32_t>(kNow);
  struct {
    int32_t milliseconds;
    int32_t seconds;
  } const cases[] = {{-5, 1}, {0, 1}, {500, 1}, {1000, 1}, {1001, 1}, {1499, 1}, {1500, 2}, {2600, 3}, {60000, 60}};
  for (const auto& c : cases) EXPECT_EQ(zqusalrm(s_, c.milliseconds), now + c.seconds) << c.milliseconds;

  const int32_t deadline = zqusalrm(s_, 2600);
  EXPECT_EQ(zqutalrm(s_, deadline), 1);
  g_now = kNow + 2;
  EXPECT_EQ(zqutalrm(s_, deadline), 1);
  g_now = kNow + 3;
  EXPECT_EQ(zqutalrm(s_, deadline), 0);
  g_now = kNow + 100;
  EXPECT_EQ(zqutalrm(s_, deadline), 0);
  EXPECT_EQ(zqucalrm(s_, deadline), 0);
}

}  // namespace
