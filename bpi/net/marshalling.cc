// marshalling.cc: requests and replies of the client/server protocol.
//
// A connection comes only from a network driver, and the engine has none
// yet: no connection can be open, and a request or a reply on one is a
// transport failure.
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

constexpr int32_t kNoTransport = 62;  // sub-code: the transport cannot do it

}  // namespace

extern "C" {

ZQAPI int32_t zqnprntf(ZQSESS* s, ZQNFB* /*connection*/, const char* /*format*/, ...) noexcept {
  if (s == nullptr) return -200;
  return zq::fail(s, ZQENET, zq::WHO_ZQNPRNTF, kNoTransport);
}

ZQAPI int32_t zqnscanf(ZQSESS* s, ZQNFB* /*connection*/, const char* /*format*/, ...) noexcept {
  if (s == nullptr) return -200;
  return zq::fail(s, ZQENET, zq::WHO_ZQNSCANF, kNoTransport);
}

}  // extern "C"
