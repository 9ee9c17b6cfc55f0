// dates.h: internal operations of dates and times (dates.cc).
#ifndef ZQ_RUNTIME_DATES_H
#define ZQ_RUNTIME_DATES_H

#include "bpi/zq.h"

// Installs the built-in month names and the date separator "/" (session start).
void zqdhdini(ZQSESS* s) noexcept;

#endif  // ZQ_RUNTIME_DATES_H
