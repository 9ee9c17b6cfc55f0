// process.h: process services of the platform layer.
#ifndef ZQ_PLATFORM_PROCESS_H
#define ZQ_PLATFORM_PROCESS_H

#include <cstdint>

namespace zq::platform {

// The standard descriptors, as the process received them.
constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

[[nodiscard]] std::int32_t process_id() noexcept;

}  // namespace zq::platform

#endif  // ZQ_PLATFORM_PROCESS_H
