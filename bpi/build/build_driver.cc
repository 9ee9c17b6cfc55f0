// build_driver.cc: the build driver's entry points as the collection
// commands reach them. Until the driver exists a build cannot start: the
// start fails with 62 (ZQENOTSUP) after its argument checks, a step finds no
// build of the session, and the failure report prints message 21 (the build
// name and the operation) whatever the error.
#include "bpi/build/build_driver.h"

#include <cstring>

#include "bpi/runtime/formatted_print.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

constexpr int32_t kLongestBuildName = zq::build::kNameSize - 1;
constexpr int32_t kFailedOperation = 21;

}  // namespace

int32_t zqbistrt(ZQSESS* s, const char* collection, const char* build_name, int32_t /*pass_limit*/,
                 int32_t /*sort_size*/, int32_t /*flags*/, int32_t /*progress_mode*/, ZQBUILD** build) noexcept {
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (build == nullptr) {
    (void)zq::fail(s, ZQEARG, zq::WHO_ZQBISTRT);
    return -307;
  }
  if (collection == nullptr || collection[0] == '\0') {
    (void)zq::fail(s, ZQENOCOLL, zq::WHO_ZQBISTRT);
    return -302;
  }
  if (build_name == nullptr || build_name[0] == '\0') {
    (void)zq::fail(s, ZQEARG, zq::WHO_ZQBISTRT);
    return -303;
  }
  if (std::strlen(build_name) > static_cast<std::size_t>(kLongestBuildName)) {
    (void)zq::fail(s, ZQETOOBIG, zq::WHO_ZQBISTRT);
    return -303;
  }
  *build = nullptr;
  return zq::fail(s, ZQENOTSUP, zq::WHO_ZQBISTRT);
}

int32_t zqbiresm(ZQSESS* s, ZQBUILD* /*build*/, int32_t /*wait*/, int32_t /*stop*/, void* /*progress*/) noexcept {
  if (s == nullptr) return -200;
  // No start succeeds, so no handle is a build of the session.
  (void)zq::fail(s, ZQEARG, zq::WHO_ZQBIRESM);
  return -302;
}

int32_t zqbierpt(ZQSESS* s, std::FILE* log, const char* operation, const char* build_name,
                 const char* /*collection*/) noexcept {
  if (s == nullptr) return -200;
  const ZQERR kept = s->error;
  const char* format = zqutgm(s, kFailedOperation);
  const int32_t printed = zqufprnt(s, log, format, build_name, operation);
  s->error = kept;
  return printed;
}
