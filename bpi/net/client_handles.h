// client_handles.h: the session's registry of client handles
// (client_handles.cc).
//
// A server names a client's build, search handle or query handle in its
// call-backs by a 32-bit value (marshalling code `H`), which cannot carry a
// 64-bit address. Each such record is registered when it is opened and gets
// a non-zero cookie, which is what goes on the wire; a call-back handler
// turns the cookie back into the record, and accepts it only when it names
// an open record of the kind it expects in this session. Cookies are never
// reused while the session lives, so a late call-back for a closed record
// finds nothing.
#ifndef ZQ_NET_CLIENT_HANDLES_H
#define ZQ_NET_CLIENT_HANDLES_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq {

enum class ClientHandleKind : uint8_t { kBuild = 1, kSearch = 2, kQuery = 3 };

// Registers record under a new cookie: the cookie, or 0 with error 14 (who
// WHO_CLIENT_HANDLE_REGISTER) when the registry cannot grow.
uint32_t register_client_handle(ZQSESS* s, ClientHandleKind kind, void* record) noexcept;

// The record the cookie names if it is open and of that kind, else NULL
// (no error is set: the caller reports the call-back it refuses).
void* find_client_handle(ZQSESS* s, uint32_t cookie, ClientHandleKind kind) noexcept;

// Forgets a cookie; unknown cookies are ignored.
void release_client_handle(ZQSESS* s, uint32_t cookie) noexcept;

// Frees the registry (session end).
void free_client_handles(ZQSESS* s) noexcept;

}  // namespace zq

#endif  // ZQ_NET_CLIENT_HANDLES_H
