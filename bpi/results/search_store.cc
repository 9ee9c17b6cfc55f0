// search_store.cc: the session search store, the object file that holds a
// session's result sets and saved queries.
#include "bpi/runtime/session.h"
#include "bpi/who.h"

extern "C" {

// Closes the search store; a session without one gets ZQENOACT.
ZQAPI int32_t zqsmclse(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  if (s->search_store == nullptr) return zq::fail(s, ZQENOACT, zq::WHO_ZQSMCLSE);
  return 0;
}

}  // extern "C"
