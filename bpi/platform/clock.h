// clock.h: the time of day for the platform layer.
#ifndef ZQ_PLATFORM_CLOCK_H
#define ZQ_PLATFORM_CLOCK_H

#include <cstdint>

namespace zq::platform {

// Seconds since 1970-01-01 00:00 UTC.
[[nodiscard]] std::int64_t now_seconds() noexcept;

// Seconds of a clock that only moves forward (not the time of day), for
// deadlines that a change of the system's time must not stretch or cut.
[[nodiscard]] std::int64_t monotonic_seconds() noexcept;

// A moment broken down into its calendar parts.
struct CalendarTime {
  int year;     // e.g. 2026
  int month;    // 1 to 12
  int day;      // 1 to 31
  int hour;     // 0 to 23
  int minute;   // 0 to 59
  int second;   // 0 to 60
  int weekday;  // 0 = Sunday
};

// Breaks seconds since 1970 down in the local time zone, or in UTC; false
// when the system cannot (a value out of its range).
[[nodiscard]] bool local_calendar_time(std::int64_t seconds, CalendarTime* out) noexcept;
[[nodiscard]] bool utc_calendar_time(std::int64_t seconds, CalendarTime* out) noexcept;

// Seconds since 1970 of a local calendar time (its weekday unused), taken
// with the daylight-saving state of the current moment; -1 when the system
// cannot convert it.
[[nodiscard]] std::int64_t local_seconds(const CalendarTime& parts) noexcept;

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_CLOCK_H
