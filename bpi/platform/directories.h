// directories.h: directory services of the platform layer.
#ifndef ZQ_PLATFORM_DIRECTORIES_H
#define ZQ_PLATFORM_DIRECTORIES_H

#include <cstddef>

namespace zq::platform {

// Copies the working directory into buffer (NUL-terminated). 0, or -errno
// (-ERANGE when it does not fit).
[[nodiscard]] int working_directory(char* buffer, std::size_t size) noexcept;

// Whether path names a directory this process may read, write and search.
[[nodiscard]] bool is_read_write_directory(const char* path) noexcept;

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_DIRECTORIES_H
