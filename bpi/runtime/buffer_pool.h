// buffer_pool.h: the block-buffer pool ZQBUFPL that lends the object files
// their block buffers (buffer_pool.cc). All operations are internal.
#ifndef ZQ_RUNTIME_BUFFER_POOL_H
#define ZQ_RUNTIME_BUFFER_POOL_H

#include <cstdint>

#include "bpi/zq.h"

// Creates the session's pool: 0, or -1 with ZQENOMEM.
int32_t zqpmbini(ZQSESS* s) noexcept;
// Lends a buffer of at least size bytes (size taken as 16 bits): its bytes, or
// NULL with ZQENOMEM or ZQEFULL.
void* zqpmbget(ZQSESS* s, uint32_t size) noexcept;
// Gives a lent buffer back: 0.
int32_t zqpmbrel(ZQSESS* s, void* buffer) noexcept;
// Frees the pool and every buffer still lent: 0.
int32_t zqpmbtrm(ZQSESS* s) noexcept;

#endif  // ZQ_RUNTIME_BUFFER_POOL_H
