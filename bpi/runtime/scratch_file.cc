// scratch_file.cc: the session's scratch file (zqusscro, zqusscrc), a
// temporary file kept open for the search engine's copies of postings.
//
// States: none (scratch_fd -1, no name) -> open [zqusscro] -> none
// [zqusscrc, also at session end]. The descriptor is a raw descriptor of the
// session (raw_files.h) and the name a heap text owned by the session; both
// exist together or not at all.
#include <cstring>

#include "bpi/platform/files.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/environment.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace platform = zq::platform;

}  // namespace

extern "C" {

// Creates the scratch file, new and empty, in the session's temporary
// directory (the working directory when the session has none) and keeps its
// descriptor and name. 0; -1 with 16 when the session has one already, 14
// (the name cannot be kept: the file is closed and deleted again), or the
// errors of zqusftmp, who 1639; -200 for a NULL session.
ZQAPI int32_t zqusscro(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  if (s->scratch_fd >= 0) return fail(s, ZQEFULL, zq::WHO_ZQUSSCRO);
  const char* directory = s->temporary_directory != nullptr ? s->temporary_directory : "./";
  char name[zq::kFullNameSize];
  const int32_t fd = zq::create_temporary_file(s, directory, name, zq::WHO_ZQUSSCRO);
  if (fd < 0) return -1;
  const std::size_t size = std::strlen(name) + 1;
  auto* kept = static_cast<char*>(platform::allocate(size));
  if (kept == nullptr) {
    (void)zqrfcls(s, fd);
    (void)platform::remove_name(name);
    return fail(s, ZQENOMEM, zq::WHO_ZQUSSCRO);
  }
  std::memcpy(kept, name, size);
  s->scratch_fd = fd;
  s->scratch_file_name = kept;
  return 0;
}

// Closes and deletes the scratch file and forgets it, whatever fails on the
// way, so that a second call finds nothing to do. 0 (also without a scratch
// file); -1 with 2 (the close failed) or the error of the deletion (15, 10 or
// 2), the first failure kept, errno as sub-code, who 1931; -200 for a NULL
// session.
ZQAPI int32_t zqusscrc(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  int32_t result = 0;
  if (s->scratch_fd >= 0) {
    // zqrfcls frees the entry whatever happens and reports a failing system
    // close in the error block only; an empty block tells them apart.
    const ZQERR before = s->error;
    s->error = ZQERR{};
    (void)zqrfcls(s, s->scratch_fd);
    if (s->error.zqerrno != 0) {
      result = fail(s, s->error.zqerrno, zq::WHO_ZQUSSCRC, s->error.zqerrsub);
    } else {
      s->error = before;
    }
    s->scratch_fd = -1;
  }
  if (s->scratch_file_name != nullptr) {
    const int removed = platform::remove_name(s->scratch_file_name);
    if (removed != 0 && result == 0) {
      result = fail(s, platform::name_error_number(-removed, platform::NameCall::remove),
                    zq::WHO_ZQUSSCRC, -removed);
    }
    platform::release(s->scratch_file_name);
    s->scratch_file_name = nullptr;
  }
  return result;
}

}  // extern "C"
