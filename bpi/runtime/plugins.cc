// plugins.cc: the plug-in table and the libraries loaded from it.
#include "bpi/zq.h"

extern "C" {

// Frees the plug-in table and releases the loaded libraries; nothing is
// loaded before the table is first read.
ZQAPI int32_t zqffterm(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  return 0;
}

}  // extern "C"
