// memory.cc: heap memory through the replaceable allocation table.
#include "bpi/platform/memory.h"

#include <cstdlib>

#include "bpi/platform/os_calls.h"

namespace zq::platform {

// The functions below read this table on each call, so a replaced entry takes effect at once.
MemoryCalls memory_calls = {std::malloc, std::calloc, std::realloc, std::free};

void* allocate(std::size_t byte_count) noexcept {
  // malloc(0) may return NULL, which would pass for exhausted memory.
  return memory_calls.malloc(byte_count == 0 ? 1 : byte_count);
}

void* allocate_zeroed(std::size_t byte_count) noexcept {
  return memory_calls.calloc(1, byte_count == 0 ? 1 : byte_count);
}

void* reallocate(void* block, std::size_t byte_count) noexcept {
  // realloc to size 0 may free the block and return NULL; with 1, NULL still means the old block
  // is intact.
  return memory_calls.realloc(block, byte_count == 0 ? 1 : byte_count);
}

void release(void* block) noexcept { memory_calls.free(block); }

}  // namespace zq::platform
