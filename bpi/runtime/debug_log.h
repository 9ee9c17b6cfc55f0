// debug_log.h: the process-wide debug log (debug_log.cc).
#ifndef ZQ_RUNTIME_DEBUG_LOG_H
#define ZQ_RUNTIME_DEBUG_LOG_H

#include "bpi/zq.h"

// Closes the debug log if it is open, after its end line (session end).
void zqdbgend(ZQSESS* s) noexcept;

#endif  // ZQ_RUNTIME_DEBUG_LOG_H
