// dates.h: internal operations of dates and times (dates.cc). The exported
// date operations (zqdhston, zqdhntos, zqdhnjss, zqudnix, zqdhdflt) are
// declared in bpi/zq.h.
#ifndef ZQ_RUNTIME_DATES_H
#define ZQ_RUNTIME_DATES_H

#include <cstdint>

#include "bpi/zq.h"

// Installs the built-in month names and the date separator "/" (session start).
void zqdhdini(ZQSESS* s) noexcept;

// The packed date year << 9 | month << 5 | day. A year of 0 means the current
// local year, and then a month of 0 the current month, and then a day of 0
// the current day; otherwise a month of 0 means January 1 and a day of 0 the
// first. 0 when that day does not exist, the year is above 2047, the month
// above 12, or the clock cannot be read when it is needed.
int32_t zqdhmake(int32_t year, int32_t month, int32_t day) noexcept;

#endif  // ZQ_RUNTIME_DATES_H
