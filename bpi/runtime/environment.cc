// environment.cc: environment variables, the search list, the creation
// directory and the temporary directory of a session.
//
// Variables are read from the process environment. The search list along
// which the engine finds its files and the creation directory of new
// collections are both the working directory; the temporary directory is the
// first of TMPDIR, TEMP and /tmp that is a read/write directory.
#include "bpi/runtime/environment.h"

#include <cstdlib>
#include <cstring>

#include "bpi/platform/directories.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

constexpr std::size_t kPathLimit = 4096;

// A heap copy of text with suffix appended, or NULL.
char* copy_with(const char* text, const char* suffix) {
  const std::size_t length = std::strlen(text);
  const std::size_t extra = std::strlen(suffix);
  auto* copy = static_cast<char*>(zq::platform::allocate(length + extra + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  std::memcpy(copy + length, suffix, extra + 1);
  return copy;
}

}  // namespace

extern "C" {

// The value of a variable, or NULL when it is not set.
ZQAPI const char* zqugenv(ZQSESS* s, const char* name) noexcept {
  if (s == nullptr || name == nullptr) return nullptr;
  return std::getenv(name);
}

// Rebuilds the search list block: the search list, then the creation
// directory, both the working directory; the session has no PATH copy.
ZQAPI int32_t zqusdlst(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  char directory[kPathLimit];
  if (zq::platform::working_directory(directory, sizeof directory) != 0) {
    return zq::fail(s, ZQEFAIL, zq::WHO_ZQUSDLST);
  }
  const std::size_t length = std::strlen(directory);
  auto* block = static_cast<char*>(zq::platform::allocate(2 * (length + 1)));
  if (block == nullptr) return zq::fail(s, ZQENOMEM, zq::WHO_ZQUSDLST);
  std::memcpy(block, directory, length + 1);
  std::memcpy(block + length + 1, directory, length + 1);
  zq::platform::release(s->search_list_block);
  s->search_list_block = block;
  s->path_copy = nullptr;
  s->creation_directory = block + length + 1;
  return 0;
}

// Chooses the temporary directory; error 100 when no candidate qualifies.
ZQAPI int32_t zqustdir(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  const char* candidates[] = {std::getenv("TMPDIR"), std::getenv("TEMP"), "/tmp"};
  for (const char* candidate : candidates) {
    if (candidate == nullptr || !zq::platform::is_read_write_directory(candidate)) continue;
    const std::size_t length = std::strlen(candidate);
    char* chosen = copy_with(candidate, candidate[length - 1] == '/' ? "" : "/");
    if (chosen == nullptr) return zq::fail(s, ZQENOMEM, zq::WHO_ZQUSTDIR);
    zq::platform::release(s->temporary_directory);
    s->temporary_directory = chosen;
    return 0;
  }
  return zq::fail(s, ZQEDIR, zq::WHO_ZQUSTDIR);
}

}  // extern "C"

// The session has no list of its own yet: nothing to free.
void zqupefre(ZQSESS* /*s*/) noexcept {}
