// environment.cc: the session's environment, its search list, creation
// directory and temporary directory, and the search for a file along the
// lists (zqupenv, zqugenv, zqusdlst, zqustdir, zqusfsch, zquttd, zqugwd).
//
// A host can give one session variables of its own with zqupenv, leaving the
// process environment alone. A lookup asks the session's list first and then
// the process; a process variable found is copied into the list, so each is
// read once per session and later changes of the process environment are not
// seen. Every change rebuilds what depends on the variables:
//
//   zqupenv ZELTEMP=...      -> zqustdir  (the temporary directory)
//   zqupenv any other name   -> zqusdlst  (search list, PATH copy, creation
//                                          directory)
//
// Invariants:
//   1. The rebuilds read their variables through zqugpenv without a rebuild
//      of their own: a variable imported while zqusdlst runs must not start
//      a second zqusdlst, which would free the block the first one is still
//      filling.
//   2. A refused ZELTEMP or ZELCREATE value (relative, holding a ";", or
//      not a work directory, see zq::is_work_directory) changes nothing;
//      imported, it reads as unset.
//   3. A failed rebuild keeps the variable set and makes the result -1.
//
// The search list block (ZQSESS::search_list_block), one heap block:
//
//   search list \0 [PATH copy \0] creation directory \0
//
// The search list is ZELSEARCH alone or, joined by ";", the working
// directory, HOME/ZELQUOR, ZELPATH and the installed data directory, each
// only once. The PATH copy keeps the absolute elements of PATH, whose ":"
// separators become ";" like those of every other list; it is absent when
// PATH is unset or holds no absolute element (a relative element would make
// a PATH search look in the working directory). An element that holds a ";"
// is left out too: split again at that ";", it would yield a relative
// element. For the same reason HOME, ZELTEMP and ZELCREATE are used as
// directories only when absolute and free of ";" (see usable_directory).
// Paths follow the engine's model: "/" separates, "\" is taken for "/"
// (zqufnr), no drive letters, no case folding.
#include "bpi/runtime/environment.h"

#include <cstdlib>
#include <cstring>

#include "bpi/platform/directories.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace platform = zq::platform;

// zqufgatr answers of a directory the engine may keep files in.
constexpr int32_t kWorkDirectoryBits = ZQUFDIR | ZQUFREAD | ZQUFWRITE | ZQUFEXEC;

// Room for a working directory or a candidate path; the system's own limit.
constexpr std::size_t kPathRoom = 4096;

// HOME + "/ZELQUOR" must stay within the 255 characters of a file name.
constexpr std::size_t kLongestHome = 246;
constexpr char kHomeSuffix[] = "/ZELQUOR";

// What a temporary file's name adds to its directory: "TMP" and six
// characters chosen by the system.
constexpr std::size_t kTemporaryLeafLength = 9;


// zqugpenv and zqugenv report nothing, so the error block is put back after
// the calls they make on the caller's behalf.
struct KeptErrorBlock {
  ZQSESS* s;
  ZQERR saved;
  bool restore = true;
  explicit KeptErrorBlock(ZQSESS* session) noexcept : s(session), saved(session->error) {}
  ~KeptErrorBlock() {
    if (restore) s->error = saved;
  }
};

// ---- the list ---------------------------------------------------------------

// Length of the name part of an assignment text, or of a bare name.
std::size_t name_length(const char* text) noexcept {
  std::size_t length = 0;
  while (text[length] != '\0' && text[length] != '=') ++length;
  return length;
}

int32_t find_entry(const ZQENV* list, const char* name, std::size_t length) noexcept {
  if (list == nullptr) return -1;
  for (int32_t i = 0; i <= list->last; ++i) {
    const char* entry = list->entries[i];
    if (std::strncmp(entry, name, length) == 0 && entry[length] == '=') return i;
  }
  return -1;
}

// The value of name in the session's list, writable (the rebuilds normalise
// some values in place), or NULL.
char* value_in_list(ZQSESS* s, const char* name) noexcept {
  const std::size_t length = name_length(name);
  const int32_t index = find_entry(s->environment, name, length);
  return index < 0 ? nullptr : s->environment->entries[index] + length + 1;
}

ZQENV* make_list(int32_t capacity) noexcept {
  auto* list = static_cast<ZQENV*>(platform::allocate(
      sizeof(ZQENV) + sizeof(char*) * static_cast<std::size_t>(capacity)));
  if (list == nullptr) return nullptr;
  list->capacity = capacity;
  list->last = -1;
  list->entries = reinterpret_cast<char**>(list + 1);
  return list;
}

// Room for kEnvironmentGrowth more entries. false with the list unchanged
// when there is no memory.
bool grow_list(ZQSESS* s) noexcept {
  ZQENV* list = s->environment;
  const int32_t capacity = list->capacity + zq::kEnvironmentGrowth;
  auto* grown = static_cast<ZQENV*>(platform::reallocate(
      list, sizeof(ZQENV) + sizeof(char*) * static_cast<std::size_t>(capacity)));
  if (grown == nullptr) return false;
  grown->capacity = capacity;
  grown->entries = reinterpret_cast<char**>(grown + 1);  // the block may have moved
  s->environment = grown;
  return true;
}

bool is_name(const char* text, std::size_t length, const char* name) noexcept {
  return std::strlen(name) == length && std::strncmp(text, name, length) == 0;
}

bool is_absolute(const char* path) noexcept { return path[0] == '/' || path[0] == '\\'; }

// Whether a variable's value may stand for a directory of the lists: an
// absolute name (a relative one would follow the working directory about)
// that a ";" list cannot split.
bool usable_directory(const char* value) noexcept {
  return is_absolute(value) && std::strchr(value, ';') == nullptr;
}

// Puts an assignment into the list (zqupenv's steps): refuses a bad text or
// a ZELTEMP or ZELCREATE value that is not a usable work directory, removes the
// variable for an empty value, and with rebuild set runs the rebuild the name
// calls for. 0, or -1 with the error set (who 1689, or the rebuild's).
int32_t set_variable(ZQSESS* s, const char* text, bool rebuild) noexcept {
  if (text == nullptr) return fail(s, ZQEARG, zq::WHO_ZQUPENV);
  const std::size_t length = name_length(text);
  if (text[length] != '=' || length == 0) return fail(s, ZQESYNTAX, zq::WHO_ZQUPENV);
  const char* value = text + length + 1;
  const bool removal = value[0] == '\0';
  const bool temporary = is_name(text, length, "ZELTEMP");
  if (!removal && (temporary || is_name(text, length, "ZELCREATE")) &&
      (!usable_directory(value) || !zq::is_work_directory(s, value))) {
    return fail(s, ZQEDIR, zq::WHO_ZQUPENV);
  }

  char* copy = nullptr;
  if (!removal) {
    const std::size_t size = std::strlen(text) + 1;
    copy = static_cast<char*>(platform::allocate(size));
    if (copy == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQUPENV);
    std::memcpy(copy, text, size);
  }

  ZQENV* list = s->environment;
  if (list == nullptr) {
    if (removal) return 0;  // nothing was set, nothing depends on it
    list = make_list(zq::kEnvironmentGrowth);
    if (list == nullptr) {
      platform::release(copy);
      return fail(s, ZQENOMEM, zq::WHO_ZQUPENV);
    }
    s->environment = list;
  }
  const int32_t index = find_entry(list, text, length);
  if (index >= 0) {
    platform::release(list->entries[index]);
    if (removal) {
      for (int32_t i = index; i < list->last; ++i) list->entries[i] = list->entries[i + 1];
      --list->last;
    } else {
      list->entries[index] = copy;
    }
  } else if (!removal) {
    if (list->last + 1 >= list->capacity && !grow_list(s)) {
      platform::release(copy);
      return fail(s, ZQENOMEM, zq::WHO_ZQUPENV);
    }
    list = s->environment;
    list->entries[++list->last] = copy;
  }

  if (!rebuild) return 0;
  const int32_t result = temporary ? zqustdir(s) : zqusdlst(s);
  return result == 0 ? 0 : -1;
}

// A variable for the rebuilds: the list's value, else the process's, taken
// into the list without a nested rebuild (invariant 1).
char* variable_for_rebuild(ZQSESS* s, const char* name) noexcept {
  char* value = value_in_list(s, name);
  if (value != nullptr) return value;
  (void)zqugpenv(s, name, false);
  return value_in_list(s, name);
}

// ---- the search list block ---------------------------------------------------

// Writes the absolute elements of a ":" list that hold no ";", joined by
// ";", to out (when not NULL) and returns the length of that text.
std::size_t copy_absolute_elements(const char* list, char* out) noexcept {
  std::size_t written = 0;
  const char* at = list;
  for (;;) {
    const char* end = std::strchr(at, ':');
    const std::size_t length = end == nullptr ? std::strlen(at) : static_cast<std::size_t>(end - at);
    if (length > 0 && is_absolute(at) && std::memchr(at, ';', length) == nullptr) {
      if (written > 0) {
        if (out != nullptr) out[written] = ';';
        ++written;
      }
      if (out != nullptr) std::memcpy(out + written, at, length);
      written += length;
    }
    if (end == nullptr) break;
    at = end + 1;
  }
  return written;
}

// Appends part to the list being joined at out (a ";" first unless it is the
// first part); with out NULL only counts.
void join_part(char* out, std::size_t* length, const char* part) noexcept {
  const std::size_t part_length = std::strlen(part);
  if (*length > 0) {
    if (out != nullptr) out[*length] = ';';
    ++*length;
  }
  if (out != nullptr) std::memcpy(out + *length, part, part_length);
  *length += part_length;
}

// The candidates of a search list built without ZELSEARCH, in list order.
struct ListParts {
  const char* parts[4];
  int count;
};

std::size_t join_parts(const ListParts& parts, char* out) noexcept {
  std::size_t length = 0;
  for (int i = 0; i < parts.count; ++i) join_part(out, &length, parts.parts[i]);
  return length;
}

// HOME without one trailing separator, then "/ZELQUOR", normalised, into
// home (room kLongestHome + sizeof kHomeSuffix). 0 with *present set (false
// when HOME is unset, empty, relative or holds a ";": such a HOME is not
// used); -1 when HOME is too long.
int home_directory(const char* home_variable, char* home, bool* present) noexcept {
  *present = false;
  if (home_variable == nullptr || !usable_directory(home_variable)) return 0;
  std::size_t length = std::strlen(home_variable);
  if (length > kLongestHome) return -1;
  if (home_variable[length - 1] == '/' || home_variable[length - 1] == '\\') --length;
  std::memcpy(home, home_variable, length);
  std::memcpy(home + length, kHomeSuffix, sizeof kHomeSuffix);
  (void)zqufnr(nullptr, home);
  *present = true;
  return 0;
}

// Whether text fits a buffer of room bytes with its NUL.
bool fits(const char* text, std::size_t room) noexcept { return std::strlen(text) < room; }

// ---- the file search ------------------------------------------------------------

enum class Found { yes, no, stop };

// Looks for name under each element of a ";" list (an empty element: the
// name as it is). yes with the full name in full_name; no when no element has
// it; stop with the error set when a name found is not a readable regular
// file or cannot be asked about.
Found search_list(ZQSESS* s, const char* list, const char* name, char* full_name) noexcept {
  const std::size_t name_size = std::strlen(name) + 1;
  const char* at = list;
  for (;;) {
    const char* end = std::strchr(at, ';');
    const std::size_t length = end == nullptr ? std::strlen(at) : static_cast<std::size_t>(end - at);
    const bool separator = length > 0 && at[length - 1] != '/' && at[length - 1] != '\\';
    const std::size_t size = length + (separator ? 1 : 0) + name_size;
    // A candidate beyond the system's limit cannot be there.
    if (size <= kPathRoom) {
      char candidate[kPathRoom];
      std::memcpy(candidate, at, length);
      if (separator) candidate[length] = '/';
      std::memcpy(candidate + length + (separator ? 1 : 0), name, name_size);
      (void)zqufnr(s, candidate);
      s->error = ZQERR{};
      ZQUFATTR attributes;
      const int32_t result = zqufgatr(s, candidate, -1, ZQUFREAD | ZQUFFILE, &attributes);
      if (result == 0) {
        if ((attributes.answered & (ZQUFREAD | ZQUFFILE)) != (ZQUFREAD | ZQUFFILE)) {
          fail(s, ZQEACCES, zq::WHO_ZQUSFSCH);
          return Found::stop;
        }
        if (size > zq::kFullNameSize) {
          fail(s, ZQETOOBIG, zq::WHO_ZQUSFSCH);
          return Found::stop;
        }
        std::memcpy(full_name, candidate, size);
        return Found::yes;
      }
      // -1 is "not there"; so is a file where the element wants a directory
      // (-2 with error 8), e.g. a PATH element naming a program.
      if (result == -2 && s->error.zqerrno != ZQEARG) {
        fail(s, s->error.zqerrno == ZQENOMEM ? ZQENOMEM : ZQEACCES, zq::WHO_ZQUSFSCH,
             s->error.zqerrsub);
        return Found::stop;
      }
    }
    if (end == nullptr) return Found::no;
    at = end + 1;
  }
}

}  // namespace

// ---- internal operations ----------------------------------------------------

int32_t zqupefnd(ZQSESS* s, const char* name) noexcept {
  if (s == nullptr || name == nullptr) return -1;
  return find_entry(s->environment, name, name_length(name));
}

const char* zqupeget(ZQSESS* s, const char* name) noexcept {
  if (s == nullptr || name == nullptr) return nullptr;
  return value_in_list(s, name);
}

void zqupefre(ZQSESS* s) noexcept {
  if (s == nullptr || s->environment == nullptr) return;
  for (int32_t i = 0; i <= s->environment->last; ++i) platform::release(s->environment->entries[i]);
  platform::release(s->environment);
  s->environment = nullptr;
}

// An empty process variable is taken as unset: importing "NAME=" would be a
// removal, and with it a rebuild, for a variable the list does not hold.
const char* zqugpenv(ZQSESS* s, const char* name, bool rebuild) noexcept {
  if (s == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return nullptr;
  const std::size_t length = std::strlen(name);
  const std::size_t value_size = std::strlen(value) + 1;
  KeptErrorBlock kept(s);
  auto* text = static_cast<char*>(platform::allocate(length + 1 + value_size));
  if (text == nullptr) return nullptr;
  std::memcpy(text, name, length);
  text[length] = '=';
  std::memcpy(text + length + 1, value, value_size);
  const int32_t result = set_variable(s, text, rebuild);
  platform::release(text);
  const char* taken = value_in_list(s, name);
  // Taken but its rebuild failed: the caller may want to know why.
  if (result != 0 && taken != nullptr) kept.restore = false;
  return taken;
}

bool zqulstin(const char* list, const char* directory) noexcept {
  if (list == nullptr || directory == nullptr) return false;
  const std::size_t length = std::strlen(directory);
  const char* at = list;
  for (;;) {
    const char* end = std::strchr(at, ';');
    const std::size_t element = end == nullptr ? std::strlen(at) : static_cast<std::size_t>(end - at);
    if (element == length && std::strncmp(at, directory, length) == 0) return true;
    if (end == nullptr) return false;
    at = end + 1;
  }
}

namespace zq {

const char kDataDirectory[] = ZQ_DATA_DIRECTORY;

// The owner's permission bits that zqufgatr reports say nothing of a process
// that is not the owner, and nothing of a read-only mount; the system's own
// answer for this process (is_read_write_directory) is asked as well.
bool is_work_directory(ZQSESS* s, const char* directory) noexcept {
  if (directory == nullptr || directory[0] == '\0' || !fits(directory, kPathRoom)) return false;
  char normal[kPathRoom];
  std::memcpy(normal, directory, std::strlen(directory) + 1);
  (void)zqufnr(s, normal);
  KeptErrorBlock kept(s);
  ZQUFATTR attributes;
  if (zqufgatr(s, normal, -1, kWorkDirectoryBits, &attributes) != 0) return false;
  return (attributes.answered & kWorkDirectoryBits) == kWorkDirectoryBits &&
         platform::is_read_write_directory(normal);
}

}  // namespace zq

extern "C" {

// Sets (NAME=value), replaces or, with an empty value, removes a variable of
// the session's list, then rebuilds the temporary directory (ZELTEMP) or the
// search list block (any other name). 0; -1 with 8 (NULL text), 12 (no "=" or
// no name), 14, 100 (a ZELTEMP or ZELCREATE value that is not an absolute
// work directory free of ";"; nothing changes), or the failed rebuild's
// error, the variable being set all the same; -200 for a NULL session.
ZQAPI int32_t zqupenv(ZQSESS* s, const char* assignment) noexcept {
  if (s == nullptr) return -200;
  return set_variable(s, assignment, true);
}

// The value of a variable: the session's list first, then the process
// environment, whose variable is taken into the list (checked, and with its
// rebuild) and read from there. NULL when unset, empty or refused. The
// pointer lives until the variable is set again or removed.
ZQAPI const char* zqugenv(ZQSESS* s, const char* name) noexcept {
  if (s == nullptr || name == nullptr) return nullptr;
  const char* value = value_in_list(s, name);
  if (value != nullptr) return value;
  return zqugpenv(s, name, true);
}

// Rebuilds the search list block from the variables (see the top of the
// file), replacing the previous one, and sets the session's list flag when
// the list holds ZELSEARCH or ZELPATH. ZELSEARCH, ZELCREATE and ZELPATH are
// normalised in place in the environment list. 0; -1 with 2 (the working
// directory cannot be read, errno as sub-code), 13 (HOME longer than 246
// characters) or 14, who 1220; -200 for a NULL session. On failure the
// session has no block.
ZQAPI int32_t zqusdlst(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  platform::release(s->search_list_block);
  s->search_list_block = nullptr;
  s->path_copy = nullptr;
  s->creation_directory = nullptr;

  char* search = variable_for_rebuild(s, "ZELSEARCH");
  if (search != nullptr) (void)zqufnr(s, search);
  char* create = variable_for_rebuild(s, "ZELCREATE");
  if (create != nullptr) (void)zqufnr(s, create);

  char working[kPathRoom] = "";
  char home[kLongestHome + sizeof kHomeSuffix] = "";
  bool have_home = false;
  if (search == nullptr || create == nullptr) {
    const int result = platform::working_directory(working, sizeof working);
    if (result != 0) return fail(s, ZQEFAIL, zq::WHO_ZQUSDLST, -result);
    if (home_directory(variable_for_rebuild(s, "HOME"), home, &have_home) != 0) {
      return fail(s, ZQETOOBIG, zq::WHO_ZQUSDLST);
    }
  }

  ListParts parts{{}, 0};
  const char* user_path = nullptr;
  if (search == nullptr) {
    char* path = variable_for_rebuild(s, "ZELPATH");
    if (path != nullptr) (void)zqufnr(s, path);
    user_path = path;
    const bool use_working = !zqulstin(user_path, working);
    const bool use_data = !zqulstin(user_path, zq::kDataDirectory) &&
                         std::strcmp(zq::kDataDirectory, working) != 0;
    const bool use_home = have_home && !zqulstin(user_path, home) &&
                         std::strcmp(home, working) != 0 && std::strcmp(home, zq::kDataDirectory) != 0;
    if (use_working) parts.parts[parts.count++] = working;
    if (use_home) parts.parts[parts.count++] = home;
    if (user_path != nullptr) parts.parts[parts.count++] = user_path;
    if (use_data) parts.parts[parts.count++] = zq::kDataDirectory;
  }
  const char* path_variable = variable_for_rebuild(s, "PATH");
  const std::size_t path_length =
      path_variable == nullptr ? 0 : copy_absolute_elements(path_variable, nullptr);
  const char* creation = create != nullptr ? create : have_home ? home : working;

  const std::size_t list_length = search != nullptr ? std::strlen(search) : join_parts(parts, nullptr);
  const std::size_t creation_size = std::strlen(creation) + 1;
  const std::size_t size = list_length + 1 + (path_length > 0 ? path_length + 1 : 0) + creation_size;
  auto* block = static_cast<char*>(platform::allocate(size));
  if (block == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQUSDLST);

  if (search != nullptr) {
    std::memcpy(block, search, list_length);
  } else {
    (void)join_parts(parts, block);
  }
  block[list_length] = '\0';
  (void)zqufnr(s, block);
  char* at = block + list_length + 1;
  if (path_length > 0) {
    (void)copy_absolute_elements(path_variable, at);
    at[path_length] = '\0';
    (void)zqufnr(s, at);
    s->path_copy = at;
    at += path_length + 1;
  }
  std::memcpy(at, creation, creation_size);
  s->creation_directory = at;
  s->search_list_block = block;
  if (search != nullptr || user_path != nullptr) s->flags |= zq::kSessionUserSearchList;
  return 0;
}

// Chooses the temporary directory: ZELTEMP alone when set; else the first
// work directory of TEMP, TMPDIR, /tmp, HOME/ZELQUOR and the working
// directory. It is stored normalised with a trailing "/". A candidate too long
// to take a temporary file name within 260 characters is passed over. 0; -1
// with 100 when none qualifies (the previous choice, if any, is kept) or 14,
// who 396; -200 for a NULL session.
ZQAPI int32_t zqustdir(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  char home[kLongestHome + sizeof kHomeSuffix] = "";
  char working[kPathRoom] = "";
  const char* candidates[6] = {};
  int count = 0;
  const char* chosen_by_user = variable_for_rebuild(s, "ZELTEMP");
  if (chosen_by_user != nullptr) {
    candidates[count++] = chosen_by_user;
  } else {
    candidates[count++] = variable_for_rebuild(s, "TEMP");
    candidates[count++] = variable_for_rebuild(s, "TMPDIR");
    candidates[count++] = "/tmp";
    bool have_home = false;
    if (home_directory(variable_for_rebuild(s, "HOME"), home, &have_home) == 0 && have_home) {
      candidates[count++] = home;
    }
    if (platform::working_directory(working, sizeof working) == 0) candidates[count++] = working;
  }
  for (int i = 0; i < count; ++i) {
    const char* candidate = candidates[i];
    if (candidate == nullptr || candidate[0] == '\0') continue;
    const std::size_t length = std::strlen(candidate);
    if (length + 1 + kTemporaryLeafLength >= zq::kFullNameSize) continue;
    if (!zq::is_work_directory(s, candidate)) continue;
    auto* copy = static_cast<char*>(platform::allocate(length + 2));
    if (copy == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQUSTDIR);
    std::memcpy(copy, candidate, length + 1);
    (void)zqufnr(s, copy);
    if (copy[length - 1] != '/') {
      copy[length] = '/';
      copy[length + 1] = '\0';
    }
    platform::release(s->temporary_directory);
    s->temporary_directory = copy;
    return 0;
  }
  return fail(s, ZQEDIR, zq::WHO_ZQUSTDIR);
}

// Finds a file along the lists of the mode (0 search list; 1 PATH, then the
// search list; 2 the search list, then PATH unless the user set the search
// list; 8 PATH; 16 the name itself) and writes its full name (room 261) to
// full_name. An empty name gives an empty full name and 0. 0; -1 with 8 (NULL
// argument, unknown mode), 10 (not found), 15 (found but not a readable
// regular file, or access denied) or 13 (the full name is longer than 260
// characters), who 1268; -200 for a NULL session.
ZQAPI int32_t zqusfsch(ZQSESS* s, const char* name, int32_t mode, char* full_name) noexcept {
  if (s == nullptr) return -200;
  if (name == nullptr || full_name == nullptr) return fail(s, ZQEARG, zq::WHO_ZQUSFSCH);
  if (name[0] == '\0') {
    full_name[0] = '\0';
    return 0;
  }
  if (mode != 0 && mode != 1 && mode != 2 && mode != 8 && mode != 16) {
    return fail(s, ZQEARG, zq::WHO_ZQUSFSCH);
  }
  if (mode == 2 && (s->flags & zq::kSessionUserSearchList) != 0) mode = 0;
  if ((mode == 1 || mode == 2) && s->path_copy == nullptr) mode = 0;

  const char* search = s->search_list_block;
  const char* first = nullptr;
  const char* second = nullptr;
  switch (mode) {
    case 1: first = s->path_copy; second = search; break;
    case 2: first = search; second = s->path_copy; break;
    case 8: first = s->path_copy; break;
    case 16: first = ""; break;
    default: first = search; break;
  }
  const char* lists[] = {first, second};
  for (const char* list : lists) {
    if (list == nullptr) continue;
    switch (search_list(s, list, name, full_name)) {
      case Found::yes: return 0;
      case Found::stop: return -1;
      case Found::no: break;
    }
  }
  return fail(s, ZQENOENT, zq::WHO_ZQUSFSCH);
}

// Checks a directory for temporary work: an empty buffer, or one whose text
// (normalised in place) is not a work directory, receives the session's
// temporary directory (empty when the session has none: names under it are
// then relative to the working directory); a work directory gets a trailing
// "/". The buffer has room for 261 bytes. 0; -302 with 8 for a NULL buffer;
// -1 with 13 when the "/" would not fit, who 1530; -200 for a NULL session.
ZQAPI int32_t zquttd(ZQSESS* s, char* directory) noexcept {
  if (s == nullptr) return -200;
  if (directory == nullptr) {
    fail(s, ZQEARG, zq::WHO_ZQUTTD);
    return -302;
  }
  if (directory[0] != '\0') {
    (void)zqufnr(s, directory);
    if (zq::is_work_directory(s, directory)) {
      const std::size_t length = std::strlen(directory);
      if (directory[length - 1] == '/') return 0;
      if (length + 1 >= zq::kFullNameSize) return fail(s, ZQETOOBIG, zq::WHO_ZQUTTD);
      directory[length] = '/';
      directory[length + 1] = '\0';
      return 0;
    }
  }
  const char* temporary = s->temporary_directory != nullptr ? s->temporary_directory : "";
  std::memcpy(directory, temporary, std::strlen(temporary) + 1);
  return 0;
}

// The working directory into buffer, which holds size bytes (callers give
// 261). A directory that does not fit gives -1 rather than an overrun. 0, or
// -1 (also for a NULL buffer or a size below 1).
ZQAPI int32_t zqugwd(char* buffer, int32_t size) noexcept {
  if (buffer == nullptr || size < 1) return -1;
  if (platform::working_directory(buffer, static_cast<std::size_t>(size)) != 0) {
    buffer[0] = '\0';
    return -1;
  }
  return 0;
}

}  // extern "C"
