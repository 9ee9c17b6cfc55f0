// search_state.h: the session's search state, as the other subsystems reach
// it (search_state.cc).
#ifndef ZQ_SEARCH_SEARCH_STATE_H
#define ZQ_SEARCH_SEARCH_STATE_H

#include <cstdint>

#include "bpi/runtime/session.h"

// Pins the search state's frame and returns the state, the same pointer
// while it stays pinned; NULL with 63 (who) when the session has none.
ZQSISTAT* zqsifix(ZQSESS* s, int32_t who) noexcept;
// Unpins the state that zqsifix returned and forgets the pointer.
void zqsithaw(ZQSESS* s, int32_t who) noexcept;
// Forgets a collection's slot in the search engine's index-file cache,
// closing its files: 0, also when it has none; -1 with 63 when no search
// state is pinned; -200 without a session.
int32_t zqsidrop(ZQSESS* s, uint16_t collection) noexcept;

#endif  // ZQ_SEARCH_SEARCH_STATE_H
