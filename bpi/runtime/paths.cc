// paths.cc: building, expanding, canonicalising and comparing path names
// (zquffrpd, zqutxf, zqufcan, zquflcmp), and what is left of drives on this
// system (zqugcwd, zqugdsk, zqusdsk).
//
// The path model is the engine's (runtime/file_names.cc): "/" separates and
// is the root, "\" is taken as a separator and becomes "/", there are no
// drive letters, no network prefix and no case folding. Two forms of name:
//   relative   "a/b", "X:a" (an ordinary name), ""
//   absolute   "/a/b"; "//a/b" is the same file, as the system reads it
// Names are handled lexically: ".." removes the component before it, which
// is what the name means unless that component is a symbolic link.
//
// Full-path outputs hold kFullPathRoom bytes (260 characters and a NUL); a
// longer result is error 13 and leaves the output as it was. Paths are built
// in a kJoinRoom buffer on the stack before they are canonicalised, so
// nothing here allocates.
#include <cstring>

#include "bpi/platform/directories.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"

namespace {

using zq::fail;
namespace platform = zq::platform;

constexpr std::size_t kFullPathRoom = 261;  // 260 characters and a NUL
constexpr std::size_t kNameLimit = 255;     // the longest file name zquffrpd takes
constexpr std::size_t kJoinRoom = 512;      // a directory and a name before canonicalisation

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

// Appends text to the buffer of kJoinRoom bytes holding length characters.
// false when the result would not fit with its NUL (the buffer then holds a
// cut text that must not be used).
[[nodiscard]] bool append(char* buffer, std::size_t& length, const char* text) noexcept {
  const std::size_t more = std::strlen(text);
  if (more >= kJoinRoom - length) return false;
  std::memcpy(buffer + length, text, more + 1);
  length += more;
  return true;
}

// Joins name to directory in buffer (kJoinRoom bytes): the directory, a "/"
// unless the directory is empty or ends with a separator, then the name.
// false when it does not fit.
[[nodiscard]] bool join(char* buffer, const char* directory, const char* name) noexcept {
  std::size_t length = 0;
  buffer[0] = '\0';
  if (!append(buffer, length, directory)) return false;
  if (length > 0 && !is_separator(buffer[length - 1]) && name[0] != '\0' && !append(buffer, length, "/")) {
    return false;
  }
  return append(buffer, length, name);
}

// The start of the text that remains when the last component of path[0, out)
// is removed, never below floor: the separator before that component, or
// floor itself when the component starts there.
std::size_t drop_last_component(const char* path, std::size_t out, std::size_t floor) noexcept {
  std::size_t at = out;
  while (at > floor && path[at - 1] != '/') --at;
  return at > floor ? at - 1 : floor;
}

// Records a failure when there is a session to record it in; -1.
int32_t report(ZQSESS* s, int32_t error, int32_t who, int32_t sub = 0) noexcept {
  return s != nullptr ? fail(s, error, who, sub) : -1;
}

// Normalises and canonicalises buffer, checks that it fits a full-path output
// and copies it there. The length, or -1 with error 13 under who (the output
// untouched).
int32_t deliver(ZQSESS* s, char* buffer, char* out, int32_t who) noexcept {
  (void)zqufnr(s, buffer);
  zqufcan(buffer);
  const std::size_t length = std::strlen(buffer);
  if (length >= kFullPathRoom) return report(s, ZQETOOBIG, who);
  std::memcpy(out, buffer, length + 1);
  return static_cast<int32_t>(length);
}

}  // namespace

extern "C" {

// Canonicalises a path in place; the result is never longer, so it always
// fits. Every "\" becomes "/"; a leading run of separators is the one root
// "/" (the system knows no network prefix, and "//a" is "/a" to it); empty
// and "." components go; each ".." goes
// together with the nearest remaining component before it. A ".." with
// nothing before it is dropped after the root ("/.." is "/") and kept in a
// relative path ("../a" stays, "a/../../b" becomes "../b"), where dropping it
// would name another file. A trailing separator goes (but not the root
// itself); a non-empty path that comes to nothing becomes ".". There is no
// limit on the number of components, and an empty path or NULL is left as it
// is (an empty buffer has no room for ".").
ZQAPI void zqufcan(char* path) noexcept {
  if (path == nullptr || path[0] == '\0') return;
  for (char* at = path; *at != '\0'; ++at) {
    if (*at == '\\') *at = '/';
  }
  const std::size_t root = path[0] == '/' ? 1 : 0;
  std::size_t floor = root;  // ".." never removes text before this point
  std::size_t out = root;    // end of the result; never beyond read
  std::size_t read = root;
  while (path[read] != '\0') {
    if (path[read] == '/') {
      ++read;
      continue;
    }
    const std::size_t start = read;
    while (path[read] != '\0' && path[read] != '/') ++read;
    const std::size_t length = read - start;
    if (length == 1 && path[start] == '.') continue;
    if (length == 2 && path[start] == '.' && path[start + 1] == '.') {
      if (out > floor) {
        out = drop_last_component(path, out, floor);
        continue;
      }
      if (root != 0) continue;  // nothing above the root
    }
    // Each component is preceded by at least one separator that was read,
    // so the separator and the component written here never overtake read.
    if (out > root) path[out++] = '/';
    std::memmove(path + out, path + start, length);
    out += length;
    if (length == 2 && path[out - 2] == '.' && path[out - 1] == '.') {
      floor = out;  // a ".." kept at the front of a relative path
    }
  }
  if (out == 0) path[out++] = '.';
  path[out] = '\0';
}

// A full path from a name and a directory, canonicalised, into out (260
// characters and a NUL). An absolute name stands alone; a relative one
// follows the directory and a "/" (added when the directory is not empty and
// does not end with a separator). Returns the length, 0 with
// the empty string for an empty name; -1 with who 386 and error 8 for a NULL
// name or out, 13 for a name of 256 or more characters, a join of 512 or
// more, or a result of more than 260. A NULL directory counts as empty.
ZQAPI int32_t zquffrpd(ZQSESS* s, const char* name, const char* directory, char* full_name) noexcept {
  if (s == nullptr) return -1;
  if (name == nullptr || full_name == nullptr) return fail(s, ZQEARG, zq::WHO_ZQUFFRPD);
  if (name[0] == '\0') {
    full_name[0] = '\0';
    return 0;
  }
  if (strnlen(name, kNameLimit + 1) > kNameLimit) return fail(s, ZQETOOBIG, zq::WHO_ZQUFFRPD);
  char joined[kJoinRoom];
  const bool standalone = is_separator(name[0]);
  if (!join(joined, standalone || directory == nullptr ? "" : directory, name)) {
    return fail(s, ZQETOOBIG, zq::WHO_ZQUFFRPD);
  }
  return deliver(s, joined, full_name, zq::WHO_ZQUFFRPD);
}

// Expands a name to a full path in out and returns out, or NULL. With a
// directory cache (a buffer of 261 bytes), a relative name (the empty one
// too) is joined to the cache, which is first filled with the working
// directory when it is empty; absolute names are taken as they are.
// Without a cache the name is only normalised and canonicalised. NULL
// with who 1950: error 8 for a NULL name or out, 13 for a result of more than
// 260 characters or a join of 512 or more, 13 or 2 when the working directory
// cannot be had (too long, or another errno as sub-code). A NULL session is
// accepted; nothing is set then.
ZQAPI char* zqutxf(ZQSESS* s, const char* name, char* full_name, char* directory_cache, int32_t) noexcept {
  if (name == nullptr || full_name == nullptr) {
    (void)report(s, ZQEARG, zq::WHO_ZQUTXF);
    return nullptr;
  }
  const char* base = "";
  if (directory_cache != nullptr && !is_separator(name[0])) {
    if (directory_cache[0] == '\0') {
      const int result = platform::working_directory(directory_cache, kFullPathRoom);
      if (result != 0) {
        directory_cache[0] = '\0';
        (void)report(s, platform::directory_error_number(-result, platform::DirectoryCall::working_directory),
                     zq::WHO_ZQUTXF, -result);
        return nullptr;
      }
    }
    base = directory_cache;
  }
  char joined[kJoinRoom];
  if (!join(joined, base, name)) {
    (void)report(s, ZQETOOBIG, zq::WHO_ZQUTXF);
    return nullptr;
  }
  return deliver(s, joined, full_name, zq::WHO_ZQUTXF) < 0 ? nullptr : full_name;
}

// How two paths relate, byte by byte with "/" and "\" as the same separator
// (no canonicalisation, no case folding): 3 the same path (a trailing
// separator aside), 2 the second lies under the first, 1 the first under the
// second, 0 neither. -1 with error 8 (who 629) for a NULL path.
ZQAPI int32_t zquflcmp(ZQSESS* s, const char* first, const char* second) noexcept {
  if (first == nullptr || second == nullptr) return report(s, ZQEARG, zq::WHO_ZQUFLCMP);
  std::size_t i = 0;
  while (first[i] != '\0' && second[i] != '\0' &&
         (first[i] == second[i] || (is_separator(first[i]) && is_separator(second[i])))) {
    ++i;
  }
  if (first[i] == '\0' && second[i] == '\0') return 3;
  if (first[i] != '\0' && second[i] != '\0') return 0;
  // One path ends where the other goes on: the longer lies under the shorter
  // when it goes on past a separator, or when the shorter ends with one.
  const char* shorter = first[i] == '\0' ? first : second;
  const char* rest = (first[i] == '\0' ? second : first) + i;
  const int32_t under = first[i] == '\0' ? 2 : 1;
  if (is_separator(rest[0])) return rest[1] == '\0' ? 3 : under;
  if (i > 0 && is_separator(shorter[i - 1])) return under;
  return 0;
}

// The working directory into directory (261 bytes). Drive 0, the only drive
// this system has (see zqugdsk), is accepted; any other drive number, a NULL
// buffer or a working directory of more than 260 characters (or one that is
// gone) gives -1. There is no session to report in.
ZQAPI int32_t zqugcwd(int32_t drive, char* directory) noexcept {
  if (drive != 0 || directory == nullptr) return -1;
  return platform::working_directory(directory, kFullPathRoom) == 0 ? 0 : -1;
}

// The current drive: always 0, as there are no drive letters. 0 is also the
// drive number zqugcwd and zqudgatr take for the current one.
ZQAPI int32_t zqugdsk(void) noexcept { return 0; }

// There are no drives to make current: every letter gives -1 with error 62
// (who 393).
ZQAPI int32_t zqusdsk(ZQSESS* s, int32_t) noexcept {
  if (s == nullptr) return -1;
  return fail(s, ZQENOTSUP, zq::WHO_ZQUSDSK);
}

}  // extern "C"
