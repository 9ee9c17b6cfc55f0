// debug_log.cc: the process-wide debug log "zqdbg".
//
// One C stdio file shared by every session of the process, opened by the
// first line written to it and closed at the end of any session. Sessions
// used by different threads must not write it at the same time.
#include "bpi/runtime/debug_log.h"

#include <cstdio>

#include "bpi/runtime/session.h"

namespace {

std::FILE* debug_log = nullptr;  // the open log, or NULL

}  // namespace

void zqdbgend(ZQSESS* /*s*/) noexcept {
  if (debug_log == nullptr) return;
  std::fclose(debug_log);
  debug_log = nullptr;
}
