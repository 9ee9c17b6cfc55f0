// clock.cc: the time of day over the C library, through a call table so that
// tests can set the clock.
#include "bpi/platform/clock.h"

#include <ctime>

#include "bpi/platform/os_calls.h"

namespace zq::platform {

// Reads the wall and monotonic clocks and converts between seconds since 1970 and calendar parts.
// The functions below look up their system call in this table at each call, so a replaced entry
// takes effect at once.
ClockCalls clock_calls = {::time, ::localtime_r, ::gmtime_r, ::mktime, ::clock_gettime};

std::int64_t now_seconds() noexcept { return static_cast<std::int64_t>(clock_calls.time(nullptr)); }

std::int64_t monotonic_seconds() noexcept {
  timespec now{};
  // If the monotonic clock fails, the time of day stands in, which can jump and does not compare
  // with earlier monotonic readings.
  if (clock_calls.clock_gettime(CLOCK_MONOTONIC, &now) != 0) return now_seconds();
  return static_cast<std::int64_t>(now.tv_sec);
}

namespace {

bool break_down(std::tm* (*convert)(const std::time_t*, std::tm*), std::int64_t seconds,
                CalendarTime* out) noexcept {
  const auto value = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // On failure *out keeps its old contents.
  if (convert(&value, &parts) == nullptr) return false;
  *out = CalendarTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                      parts.tm_min,         parts.tm_sec,     parts.tm_wday};
  return true;
}

}  // namespace

bool local_calendar_time(std::int64_t seconds, CalendarTime* out) noexcept {
  return break_down(clock_calls.localtime_r, seconds, out);
}

bool utc_calendar_time(std::int64_t seconds, CalendarTime* out) noexcept {
  return break_down(clock_calls.gmtime_r, seconds, out);
}

std::int64_t local_seconds(const CalendarTime& parts) noexcept {
  const std::time_t now = clock_calls.time(nullptr);
  std::tm current{};
  std::tm moment{};
  // With daylight saving on now, noon on a winter date is taken as daylight time, 11:00 standard;
  // -1 lets mktime decide.
  moment.tm_isdst = clock_calls.localtime_r(&now, &current) != nullptr ? current.tm_isdst : -1;
  moment.tm_year = parts.year - 1900;
  moment.tm_mon = parts.month - 1;
  moment.tm_mday = parts.day;
  moment.tm_hour = parts.hour;
  moment.tm_min = parts.minute;
  moment.tm_sec = parts.second;
  // mktime normalises out-of-range parts: 32 January becomes 1 February.
  return static_cast<std::int64_t>(clock_calls.mktime(&moment));
}

}  // namespace zq::platform
