// alarms.cc: the time in seconds (zqutime) and the alarms that bound a time
// slice of a search or a build (zqusalrm, zqutalrm, zqucalrm).
//
// An alarm is nothing but a deadline in whole seconds that the worker tests
// between steps; nothing fires asynchronously, so there is nothing to cancel.
// The resolution is one second: a slice of up to a second lasts until the
// clock has moved past the next whole second, somewhere between just over 0
// and 1 second from now. Deadlines are kept on the platform's monotonic clock,
// so that setting the time of day neither stretches nor cuts a slice; the
// time of day (zqutime) comes from its wall clock. Tests can set both.
#include <cstdint>

#include "bpi/platform/clock.h"
#include "bpi/zq.h"

namespace {

constexpr int64_t kMillisecondsPerSecond = 1000;

// The clock in the engine's 32-bit seconds. The cut to 32 bits wraps in 2038;
// deadlines made and tested the same way still compare correctly until then.
int32_t now_in_seconds() { return static_cast<int32_t>(zq::platform::now_seconds()); }

// The monotonic clock of deadlines, in 32-bit seconds.
int32_t deadline_clock() { return static_cast<int32_t>(zq::platform::monotonic_seconds()); }

}  // namespace

extern "C" {

// Seconds since 1970-01-01 00:00 UTC.
ZQAPI int32_t zqutime(void) noexcept { return now_in_seconds(); }

// The deadline of a slice of the given milliseconds: now plus the slice
// rounded to whole seconds when it exceeds a second, else now plus 1 (also
// for 0 and negative slices). The session is not used.
ZQAPI int32_t zqusalrm(ZQSESS* /*s*/, int32_t milliseconds) noexcept {
  const int64_t ms = milliseconds;
  const int64_t seconds =
      ms > kMillisecondsPerSecond ? (ms + kMillisecondsPerSecond / 2) / kMillisecondsPerSecond : 1;
  return static_cast<int32_t>(deadline_clock() + seconds);
}

// 1 while the clock is before the deadline, else 0.
ZQAPI int32_t zqutalrm(ZQSESS* /*s*/, int32_t deadline) noexcept { return deadline_clock() < deadline ? 1 : 0; }

// Ends an alarm: there is nothing to release.
ZQAPI int32_t zqucalrm(ZQSESS* /*s*/, int32_t /*deadline*/) noexcept { return 0; }

}  // extern "C"
