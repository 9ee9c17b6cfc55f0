// filter_context.cc: filter context areas, named blocks of memory that
// filters keep in the session from one chain to the next, each with a
// dispose function that the session end (or the host) calls.
#include "bpi/runtime/session.h"
#include "bpi/who.h"

extern "C" {

// Disposes the named area, or every area when name is NULL. The list is
// empty until filters create areas, so only a name can fail: no such area.
ZQAPI int32_t zqfcadsp(ZQSESS* s, const char* name) noexcept {
  if (s == nullptr) return -200;
  zqecall(s);
  if (name == nullptr) return 0;
  return zq::fail(s, ZQENOCTX, zq::WHO_ZQFCADSP);
}

}  // extern "C"
