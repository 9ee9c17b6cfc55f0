// libraries.h: shared-library services of the platform layer: loading a
// library by its full path, resolving a symbol, releasing the load, finding
// the file of the engine's own library, and the ownership check that code
// files, and the plug-in table that names them, pass before they are used
// (runtime/plugins.cc).
#ifndef ZQ_PLATFORM_LIBRARIES_H
#define ZQ_PLATFORM_LIBRARIES_H

#include <cstddef>

namespace zq::platform {

// Loads the library at an absolute path with every symbol bound at once and
// none of them offered to later loads. The handle, or NULL with the loader's
// own text (cut to room) in message.
[[nodiscard]] void* load_library(const char* path, char* message, std::size_t room) noexcept;

// The program's own global scope (dlopen of no file): where the engine's
// symbols are found when the engine is linked into the program rather than
// loaded as a library, as in the engine's internal tests. NULL with the
// message set on failure.
[[nodiscard]] void* load_program_scope(char* message, std::size_t room) noexcept;

// The address of a named symbol in a loaded library, or NULL with the
// loader's text in message. A symbol whose value is NULL counts as missing.
[[nodiscard]] void* find_symbol(void* library, const char* name, char* message,
                                std::size_t room) noexcept;

// Ends one load of a library (each load_library is matched by one release).
void release_library(void* library) noexcept;

// The file of the loaded object that holds address, as the loader recorded
// it. 0, -ENOENT when no object holds it, -ENAMETOOLONG when room is short.
[[nodiscard]] int file_of_address(const void* address, char* path, std::size_t room) noexcept;

// Whether a file may be read as code or as a list of code to load: a regular
// file, written by nobody but its owner, owned by this process's effective
// user or by root. 0; -EPERM when the file fails the check; -errno when it
// cannot be asked about (-ENOENT and -ENOTDIR: not there).
[[nodiscard]] int check_code_file(const char* path) noexcept;

// check_code_file on a system descriptor already open: the answer is about
// the file that will be read, however its name changed since.
[[nodiscard]] int check_code_descriptor(int fd) noexcept;

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_LIBRARIES_H
