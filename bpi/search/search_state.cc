// search_state.cc: the session's search state, which lives in a stack-pool
// frame from the first search until zqsiterm.
#include "bpi/runtime/session.h"
#include "bpi/who.h"

extern "C" {

// Releases the search state; a session without one gets ZQENOACT.
ZQAPI int32_t zqsiterm(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  if (s->search_state_frame == 0) return zq::fail(s, ZQENOACT, zq::WHO_ZQSITERM);
  return 0;
}

}  // extern "C"
