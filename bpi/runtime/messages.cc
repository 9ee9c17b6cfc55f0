// messages.cc: the message file and the engine's own message object.
#include "bpi/zq.h"

extern "C" {

// Closes the engine message object and the message container; neither is
// open before the first message is fetched.
ZQAPI int32_t zqgmclos(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  return 0;
}

}  // extern "C"
