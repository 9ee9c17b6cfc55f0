// process.cc: process services over POSIX.
#include "bpi/platform/process.h"

#include "bpi/platform/os_calls.h"

namespace zq::platform {

ProcessCalls process_calls = {::getpid};

std::int32_t process_id() noexcept { return static_cast<std::int32_t>(process_calls.getpid()); }

}  // namespace zq::platform
