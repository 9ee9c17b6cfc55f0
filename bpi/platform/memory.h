// memory.h: heap memory for the engine.
//
// Every heap block the engine owns comes from here, so that tests can make any
// allocation fail (see os_calls.h). Failures come back as NULL, never as an
// exception.
#ifndef ZQ_PLATFORM_MEMORY_H
#define ZQ_PLATFORM_MEMORY_H

#include <cstddef>

namespace zq::platform {

// A new block of the given size, or NULL when there is no memory.
[[nodiscard]] void* allocate(std::size_t byte_count) noexcept;

// A new zero-filled block, or NULL.
[[nodiscard]] void* allocate_zeroed(std::size_t byte_count) noexcept;

// The block resized (moved when needed), or NULL with the block left as it was.
[[nodiscard]] void* reallocate(void* block, std::size_t byte_count) noexcept;

// Frees a block from the functions above; NULL is accepted.
void release(void* block) noexcept;

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_MEMORY_H
