// client_handles.cc: cookies for the client records that servers name in
// call-backs (see client_handles.h).
//
// The registry is a small array of open entries, searched from the start: a
// session holds a few builds and searches at a time. Cookies count up from 1
// and skip 0 when they wrap.
#include "bpi/net/client_handles.h"

#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

struct ZQCLHND {
  uint32_t cookie;  // 0: a free entry
  zq::ClientHandleKind kind;
  void* record;
};

namespace zq {
namespace {

constexpr int32_t kFirstCapacity = 8;

ZQCLHND* find_entry(ZQSESS* s, uint32_t cookie) {
  for (int32_t i = 0; cookie != 0 && i < s->client_handle_count; ++i) {
    if (s->client_handles[i].cookie == cookie) return &s->client_handles[i];
  }
  return nullptr;
}

uint32_t next_cookie(ZQSESS* s) {
  do {
    ++s->last_client_cookie;
  } while (s->last_client_cookie == 0 || find_entry(s, s->last_client_cookie) != nullptr);
  return s->last_client_cookie;
}

}  // namespace

uint32_t register_client_handle(ZQSESS* s, ClientHandleKind kind, void* record) noexcept {
  ZQCLHND* slot = nullptr;
  for (int32_t i = 0; slot == nullptr && i < s->client_handle_count; ++i) {
    if (s->client_handles[i].cookie == 0) slot = &s->client_handles[i];
  }
  if (slot == nullptr) {
    const int32_t capacity = s->client_handle_count == 0 ? kFirstCapacity : 2 * s->client_handle_count;
    auto* grown = static_cast<ZQCLHND*>(
        platform::reallocate(s->client_handles, static_cast<std::size_t>(capacity) * sizeof(ZQCLHND)));
    if (grown == nullptr) {
      (void)fail(s, ZQENOMEM, WHO_CLIENT_HANDLE_REGISTER);
      return 0;
    }
    for (int32_t i = s->client_handle_count; i < capacity; ++i) grown[i] = ZQCLHND{0, kind, nullptr};
    slot = &grown[s->client_handle_count];
    s->client_handles = grown;
    s->client_handle_count = capacity;
  }
  *slot = ZQCLHND{next_cookie(s), kind, record};
  return slot->cookie;
}

void* find_client_handle(ZQSESS* s, uint32_t cookie, ClientHandleKind kind) noexcept {
  const ZQCLHND* entry = find_entry(s, cookie);
  return entry != nullptr && entry->kind == kind ? entry->record : nullptr;
}

void release_client_handle(ZQSESS* s, uint32_t cookie) noexcept {
  if (ZQCLHND* entry = find_entry(s, cookie)) *entry = ZQCLHND{0, entry->kind, nullptr};
}

void free_client_handles(ZQSESS* s) noexcept {
  platform::release(s->client_handles);
  s->client_handles = nullptr;
  s->client_handle_count = 0;
}

}  // namespace zq
