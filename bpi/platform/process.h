// process.h: process services of the platform layer: the process id, and
// starting a program that runs on its own (runtime/programs.cc).
#ifndef ZQ_PLATFORM_PROCESS_H
#define ZQ_PLATFORM_PROCESS_H

#include <cstdint>

namespace zq::platform {

// The standard descriptors, as the process received them.
constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

[[nodiscard]] std::int32_t process_id() noexcept;

// Starts the program file (searched in PATH unless it holds a "/") with the
// argument vector arguments (arguments[0] first, NULL-terminated) and the
// process's environment, and returns without waiting for it. The program is
// not a child of this process: nothing is left to reap, and it keeps running
// when the host ends. It starts with no signal blocked and every signal at
// its default action, whatever the host set for itself. 0 once the program
// runs; -errno when it could not be started (the program not found, not
// executable, no memory, no process left).
[[nodiscard]] int start_detached_program(const char* file, char* const* arguments) noexcept;

// errno of a failed start to the engine error number: ENOMEM 14, others 47.
[[nodiscard]] std::int32_t start_error_number(int error) noexcept;

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_PROCESS_H
