// search_state.cc: the session's search state, which lives in a stack-pool
// frame from the first search until zqsiterm.
#include "bpi/search/search_state.h"

#include "bpi/who.h"

ZQSISTAT* zqsifix(ZQSESS* s, int32_t who) noexcept {
  if (s == nullptr) return nullptr;
  if (s->search_state != nullptr) return s->search_state;
  if (s->search_state_frame == 0) {
    (void)zq::fail(s, ZQENOACT, who);
    return nullptr;
  }
  uint32_t size = 0;
  void* frame = zqpnpstk(zqpigph(s), s->search_state_frame, &size);
  s->search_state = static_cast<ZQSISTAT*>(frame);
  return s->search_state;
}

void zqsithaw(ZQSESS* s, int32_t /*who*/) noexcept {
  if (s == nullptr || s->search_state == nullptr) return;
  (void)zqpntstk(zqpigph(s), s->search_state);
  s->search_state = nullptr;
}

// The index-file cache has no slots before the first search opens one.
int32_t zqsidrop(ZQSESS* s, uint16_t /*collection*/) noexcept {
  if (s == nullptr) return -200;
  if (s->search_state == nullptr) return zq::fail(s, ZQENOACT, zq::WHO_ZQSIDROP);
  return 0;
}

extern "C" {

// Releases the search state; a session without one gets ZQENOACT.
ZQAPI int32_t zqsiterm(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  if (s->search_state_frame == 0) return zq::fail(s, ZQENOACT, zq::WHO_ZQSITERM);
  return 0;
}

}  // extern "C"
