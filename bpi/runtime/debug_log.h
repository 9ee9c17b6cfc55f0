// debug_log.h: the process-wide debug log (debug_log.cc).
//
// zqdbg, which writes one line to it, is exported and declared in bpi/zq.h.
#ifndef ZQ_RUNTIME_DEBUG_LOG_H
#define ZQ_RUNTIME_DEBUG_LOG_H

#include "bpi/zq.h"

// Closes the debug log if it is open, after writing its end line through
// zqdbg, and forgets it: the next zqdbg of any session opens it again.
// Called by the stop of every session.
void zqdbgend(ZQSESS* s) noexcept;

#endif  // ZQ_RUNTIME_DEBUG_LOG_H
