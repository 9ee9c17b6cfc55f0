// dynamic_scan_standin.cc: zqyxwrd until the dynamic index scan provides it:
// a weak definition that refuses every call (62), so that the word stream
// links without the scan.
#include "bpi/index/word_stream.h"

#include "bpi/runtime/session.h"

namespace {

constexpr int32_t kWho = 480;  // zqyxwrd's who number

}  // namespace

__attribute__((weak)) unsigned char* zqyxwrd(ZQSESS* s, ZQIWS* /*stream*/) noexcept {
  if (s != nullptr) (void)zq::fail(s, ZQENOTSUP, kWho);
  return nullptr;
}
