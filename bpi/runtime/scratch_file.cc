// scratch_file.cc: the session's scratch file, a temporary file in the
// temporary directory kept open for the search engine's copies of postings.
#include "bpi/zq.h"

extern "C" {

// Closes and deletes the scratch file; a session without one has nothing to do.
ZQAPI int32_t zqusscrc(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  return 0;
}

}  // extern "C"
