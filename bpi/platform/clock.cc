// clock.cc: the time of day over the C library, through a call table so that
// tests can set the clock.
#include "bpi/platform/clock.h"

#include <ctime>

#include "bpi/platform/os_calls.h"

namespace zq::platform {

ClockCalls clock_calls = {::time, ::localtime_r, ::gmtime_r};

std::int64_t now_seconds() noexcept { return static_cast<std::int64_t>(clock_calls.time(nullptr)); }

namespace {

bool break_down(std::tm* (*convert)(const std::time_t*, std::tm*), std::int64_t seconds,
                CalendarTime* out) noexcept {
  const auto value = static_cast<std::time_t>(seconds);
  std::tm parts{};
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

}  // namespace zq::platform
