// temporary_files.cc: new temporary files for the engine's work (zqusftmp,
// zquhtfnm) and the shared step that makes one (zq::create_temporary_file).
//
// A temporary file is "<directory>TMPxxxxxx", the six characters chosen by
// the system as it creates the file (platform::make_temporary_file: O_EXCL,
// mode 0600). Temporary directories are often shared with other users, so
// the file is never made under a name chosen beforehand, never closed and
// opened again by name, and never replaces a file: the descriptor that
// created it is the one the caller gets, entered into the session's raw
// descriptor table (raw_files.h) as if zqrfopen had opened it for reading and
// writing. The caller closes it with zqrfcls and deletes it with zqrfdel.
#include <cstring>

#include "bpi/platform/files.h"
#include "bpi/runtime/environment.h"
#include "bpi/runtime/raw_files.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace platform = zq::platform;

// The open flags the entry records: read and write (0x2 | 0x4) in binary
// mode (0x1000), as zqrfopen would have been asked for.
constexpr uint16_t kTemporaryFileFlags = 0x1000 | ZQRFREAD | ZQRFWRITE;

constexpr char kNameTemplate[] = "TMPXXXXXX";

// The directory a temporary file goes to, normalised and ending in "/", into
// out (room zq::kFullNameSize): the given one when not empty, else fallback
// when not NULL, else the working directory ("./"). false when it does not
// fit.
bool choose_directory(ZQSESS* s, const char* given, const char* fallback, char* out) noexcept {
  const char* directory = given != nullptr && given[0] != '\0' ? given
                          : fallback != nullptr              ? fallback
                                                             : "./";
  const std::size_t length = std::strlen(directory);
  if (length + 2 > zq::kFullNameSize) return false;
  std::memcpy(out, directory, length + 1);
  (void)zqufnr(s, out);
  if (out[length - 1] != '/') {
    out[length] = '/';
    out[length + 1] = '\0';
  }
  return true;
}

}  // namespace

namespace zq {

int32_t create_temporary_file(ZQSESS* s, const char* directory, char* name_out,
                              int32_t who) noexcept {
  if (s->descriptors == nullptr) return fail(s, ZQEARG, who);
  const std::size_t length = std::strlen(directory);
  if (length + sizeof kNameTemplate > kFullNameSize) return fail(s, ZQETOOBIG, who);
  char name[kFullNameSize];
  std::memcpy(name, directory, length);
  std::memcpy(name + length, kNameTemplate, sizeof kNameTemplate);

  const int handle = platform::make_temporary_file(name);
  if (handle < 0) return fail(s, ZQENOENT, who, -handle);
  const int32_t fd = reserve_descriptor(s);
  if (fd < 0) {
    // The file is ours alone and nobody has its descriptor: undo it whole.
    (void)platform::close_file(handle);
    (void)platform::remove_name(name);
    return -1;
  }
  ZQRFDESC& entry = s->descriptors[fd];
  entry.handle = handle;
  entry.offset = 0;
  entry.flags = kTemporaryFileFlags;
  std::memcpy(name_out, name, length + sizeof kNameTemplate);
  return fd;
}

}  // namespace zq

extern "C" {

// Creates a new temporary file in directory (the buffer's text; when empty,
// the session's temporary directory, else the working directory) and writes
// its full name back into the buffer, which has room for 261 bytes. The raw
// descriptor, open for reading and writing; -1 with 8 (NULL buffer), 10 (the
// file cannot be created, errno as sub-code), 13 (the name would be longer
// than 260 characters) or 14, who 397; -200 for a NULL session.
ZQAPI int32_t zqusftmp(ZQSESS* s, char* directory) noexcept {
  if (s == nullptr) return -200;
  if (directory == nullptr) return fail(s, ZQEARG, zq::WHO_ZQUSFTMP);
  char chosen[zq::kFullNameSize];
  if (!choose_directory(s, directory, s->temporary_directory, chosen)) {
    return fail(s, ZQETOOBIG, zq::WHO_ZQUSFTMP);
  }
  return zq::create_temporary_file(s, chosen, directory, zq::WHO_ZQUSFTMP);
}

// zqusftmp with the directory apart from the output: a NULL or empty
// directory is the working directory, never the session's temporary
// directory. The name goes to file_name (room 261). Results and who number
// as zqusftmp's.
ZQAPI int32_t zquhtfnm(ZQSESS* s, const char* directory, char* file_name) noexcept {
  if (s == nullptr) return -200;
  if (file_name == nullptr) return fail(s, ZQEARG, zq::WHO_ZQUHTFNM);
  char chosen[zq::kFullNameSize];
  if (!choose_directory(s, directory, nullptr, chosen)) {
    return fail(s, ZQETOOBIG, zq::WHO_ZQUHTFNM);
  }
  return zq::create_temporary_file(s, chosen, file_name, zq::WHO_ZQUHTFNM);
}

}  // extern "C"
