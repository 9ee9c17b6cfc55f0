// plugins.cc: the plug-in table and the libraries loaded from it (zqfff2a,
// zqffterm; internally zqfftab, zqfftrd, zqfffnd, zqffmod, zqffpath,
// zqffproc).
//
// Filters, translation tables, linguistic processors and network drivers may
// live outside the engine. The plug-in table "zelquor.ezq" names each one:
// its kind, its name, the library holding it and its entry-point names. A
// caller asks zqfff2a for a kind and a name and gets the entry points'
// addresses; the library is loaded once per session. The table is read once
// per session: from the message object "zelquor.ezq" of the message
// container when it has one, else from the file of that name on the search
// list (the installation ships the file).
//
// Table text (lines end with LF, CR or CR LF; the text must end with one):
//
//   # comment                          "#" as the first character
//   KIND  NAME  LIBRARY  EP1 [EP2 ...]  words separated by blanks or tabs
//
//   WORD     ROOM  MEANING
//   KIND        4  KIDF 0, ELP 1, KINF 2, KITT 3, KICS 4
//   NAME       31  pattern for zqfhmtch: "*" matches any rest
//   LIBRARY   256  "zq*" at its end: the engine; "/...": that file;
//                  else NAME[.dll] is libNAME.so on PATH, then beside the engine
//   EPn        31  entry-point names, "-" for none; KIDF 3, ELP 2, KINF 4,
//                  KITT 1, KICS 1. KIDF and KINF may stop after their second.
//
// Words hold letters, digits and punctuation only. Empty and blank lines are
// skipped, and so is a line that stops before its library; any other fault
// is error 105 with sub-code -line and discards the whole table.
//
// States of one session:
//   no table --zqfftab/zqfftrd--> table (no addresses)
//            --zqfff2a--> entry resolved (kEntryResolved) or failed (kEntryFailed)
//            --zqffterm--> table freed, each recorded load released once
// Invariants:
//   1. An entry's addresses are cached only when every named entry point
//      resolved; a failed entry keeps failing with error 85 and never hands
//      out a partial set.
//   2. A library is loaded at most once per session per library name; each
//      record in ZQSESS::plugin_libraries is one load, released once.
//   3. Code is loaded only by full path, from a file written by nobody but
//      its owner (this user or root); the working directory is never searched
//      for code, and the system's own library search is never used.
//   4. The table names code, so its source passes the same check: the table
//      file, or the message container that holds the table object, checked
//      on the descriptor it is read through.
#include "bpi/runtime/plugins.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>  // strncasecmp

#include "bpi/platform/libraries.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/environment.h"
#include "bpi/runtime/object_file.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"

namespace {

using zq::fail;
namespace platform = zq::platform;

constexpr char kTableName[] = "zelquor.ezq";
constexpr char kNoEntryPoint[] = "-";
constexpr std::size_t kKeywordRoom = 4;
constexpr std::size_t kLibraryRoom = 256;  // the table's limit; the field has room to spare
constexpr std::size_t kPathRoom = 4096;
constexpr std::size_t kMessageRoom = 512;
constexpr std::size_t kMessageTextRoom = 256;  // a table message holds at most 250 characters

struct KindRow {
  const char* keyword;
  int32_t slots;      // entry-point names a row carries
  int32_t shortest;   // the fewest a row may give
};
// Indexed by kind code.
constexpr KindRow kKinds[zq::kPluginKindCount] = {
    {"KIDF", 3, 2}, {"ELP", 2, 2}, {"KINF", 4, 2}, {"KITT", 1, 1}, {"KICS", 1, 1}};

// ---- table text --------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\n' || c == '\r'; }
bool is_word_character(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || std::ispunct(u) != 0;
}

int32_t kind_of_keyword(const char* word, std::size_t length) {
  for (int32_t kind = 0; kind < zq::kPluginKindCount; ++kind) {
    if (std::strlen(kKinds[kind].keyword) == length && std::memcmp(kKinds[kind].keyword, word, length) == 0) {
      return kind;
    }
  }
  return -1;
}

struct Word {
  const char* text;
  std::size_t length;
};

// Splits one line (without its end) into words. The count, or -1 when a
// character is not allowed or there are more words than room.
int32_t split_words(const char* line, std::size_t length, Word* words, int32_t room) {
  int32_t count = 0;
  std::size_t at = 0;
  for (;;) {
    while (at < length && is_blank(line[at])) ++at;
    if (at == length) return count;
    const std::size_t start = at;
    while (at < length && !is_blank(line[at])) {
      if (!is_word_character(line[at])) return -1;
      ++at;
    }
    if (count == room) return -1;
    words[count++] = Word{line + start, at - start};
  }
}

void copy_word(char* field, const Word& word) {
  std::memcpy(field, word.text, word.length);
  field[word.length] = '\0';
}

// Reads one line into entry. 1 with the entry filled, 0 for a line that
// holds no entry, -1 for a syntax error.
int32_t parse_line(const char* line, std::size_t length, ZQPLGENT* entry) {
  if (length > 0 && line[0] == '#') return 0;
  Word words[3 + zq::kPluginSlotCount];
  const int32_t count = split_words(line, length, words, 3 + zq::kPluginSlotCount);
  if (count < 0) return -1;
  if (count < 3) return 0;  // stops before its library: skipped
  if (words[0].length > kKeywordRoom) return -1;
  const int32_t kind = kind_of_keyword(words[0].text, words[0].length);
  if (kind < 0) return -1;
  const int32_t given = count - 3;
  if (given < kKinds[kind].shortest || given > kKinds[kind].slots) return -1;
  if (words[1].length >= zq::kPluginNameSize || words[2].length > kLibraryRoom) return -1;
  *entry = ZQPLGENT{};
  entry->kind = static_cast<int16_t>(kind);
  copy_word(entry->name, words[1]);
  copy_word(entry->library, words[2]);
  for (int32_t slot = 0; slot < zq::kPluginSlotCount; ++slot) {
    if (slot < given) {
      if (words[3 + slot].length >= zq::kPluginNameSize) return -1;
      copy_word(entry->entry_points[slot].name, words[3 + slot]);
    } else {
      std::memcpy(entry->entry_points[slot].name, kNoEntryPoint, sizeof kNoEntryPoint);
    }
  }
  return 1;
}

// ---- the table's source ------------------------------------------------

// Checks the file the table is read from, open on the raw descriptor fd, as
// code files are checked. 0, or -1 with error 15 and the check's -errno as
// sub-code.
int32_t check_table_source(ZQSESS* s, int32_t fd, const char* refused_text) noexcept {
  const int32_t system_fd = zqrftofd(s, fd);
  const int checked = system_fd < 0 ? -EBADF : platform::check_code_descriptor(system_fd);
  if (checked == 0) return 0;
  (void)zqesmsg(s, checked == -EPERM ? refused_text : "plug-in table cannot be checked");
  return fail(s, ZQEACCES, zq::WHO_ZQFFTRD, checked);
}

// Appends bytes to a growing heap text. false when there is no memory.
bool append_text(char** text, std::size_t* length, std::size_t* room, const char* bytes, std::size_t count) {
  if (*length + count > *room) {
    std::size_t grown_room = *room == 0 ? 1024 : *room;
    while (grown_room < *length + count) grown_room *= 2;
    auto* grown = static_cast<char*>(platform::reallocate(*text, grown_room));
    if (grown == nullptr) return false;
    *text = grown;
    *room = grown_room;
  }
  std::memcpy(*text + *length, bytes, count);
  *length += count;
  return true;
}

// The table as the message object "zelquor.ezq" of the message container:
// its messages 1, 2, 3 ... joined, untranslated, up to the first number with
// no message. 1 with the text; 0 when the container has no such object (the
// error block is then as it was); -1 with the error set (an empty message is
// error 105 with sub-code -number; a container that others may write, 15).
int32_t read_table_from_container(ZQSESS* s, char** text, std::size_t* length) noexcept {
  const ZQERR before = s->error;
  ZQMSGH* object = nullptr;
  if (zqumopn(s, kTableName, 0, &object) != 0) {
    s->error = before;
    return 0;
  }
  char* joined = nullptr;
  std::size_t used = 0;
  std::size_t room = 0;
  int32_t result = 1;
  if (check_table_source(s, s->message_container->fd,
                         "message container writable by others or owned by another user") != 0) {
    result = -1;
  }
  for (int32_t number = 1; result > 0; ++number) {
    char message[kMessageTextRoom];
    if (zqumget(s, object, number, message, static_cast<int32_t>(sizeof message), nullptr) != 0) {
      if (s->error.zqerrno == ZQEPROTO) {
        s->error = before;  // the end of the object
      } else {
        result = -1;
      }
      break;
    }
    const std::size_t count = std::strlen(message);
    if (count == 0) {
      result = fail(s, ZQEPLGTAB, zq::WHO_ZQFFTRD, -number);
      break;
    }
    if (!append_text(&joined, &used, &room, message, count)) {
      result = fail(s, ZQENOMEM, zq::WHO_ZQFFTRD);
      break;
    }
  }
  if (result < 0) {
    const ZQERR failure = s->error;
    (void)zqumcls(s, object);
    s->error = failure;
    platform::release(joined);
    return -1;
  }
  (void)zqumcls(s, object);
  *text = joined;
  *length = used;
  return 1;
}

// Reads the whole table file found on the search list into a heap block.
int32_t read_table_file(ZQSESS* s, char** text, std::size_t* length) noexcept {
  char path[zq::kFullNameSize];
  if (zqusfsch(s, kTableName, 0, path) != 0) return -1;
  ZQSTREAM* stream = zqfopn(s, path, "s");
  if (stream == nullptr) return -1;
  std::size_t room = 1024;
  std::size_t used = 0;
  char* block = nullptr;
  int32_t result = check_table_source(s, stream->fd, "plug-in table writable by others or owned by another user");
  if (result == 0) {
    block = static_cast<char*>(platform::allocate(room));
    if (block == nullptr) result = fail(s, ZQENOMEM, zq::WHO_ZQFFTRD);
  }
  while (result == 0) {
    if (used == room) {
      auto* grown = static_cast<char*>(platform::reallocate(block, room * 2));
      if (grown == nullptr) {
        result = fail(s, ZQENOMEM, zq::WHO_ZQFFTRD);
        break;
      }
      block = grown;
      room *= 2;
    }
    const int32_t got = zqfread(block + used, 1, static_cast<int32_t>(room - used), stream);
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  // A read that failed part-way leaves a text that is not the whole table.
  if (result == 0 && (stream->flags & ZQSFERR) != 0) {
    result = s->error.zqerrno > 0 ? -1 : fail(s, ZQEREAD, zq::WHO_ZQFFTRD);
  }
  const ZQERR failure = s->error;
  (void)zqfclose(stream);
  if (result != 0) {
    s->error = failure;
    platform::release(block);
    return result;
  }
  *text = block;
  *length = used;
  return 0;
}

// ---- libraries ---------------------------------------------------------

// A name standing for the engine: it ends in "zq*".
bool names_engine(const char* name) {
  const std::size_t length = std::strlen(name);
  return length >= 3 && std::strcmp(name + length - 3, "zq*") == 0;
}

// Copies a directory and a leaf into path, with a "/" between. false when it
// does not fit.
bool join_path(char* path, std::size_t room, const char* directory, std::size_t directory_length,
               const char* leaf) {
  const bool separator = directory_length > 0 && directory[directory_length - 1] != '/';
  const std::size_t leaf_size = std::strlen(leaf) + 1;
  if (directory_length + (separator ? 1 : 0) + leaf_size > room) return false;
  std::memcpy(path, directory, directory_length);
  if (separator) path[directory_length] = '/';
  std::memcpy(path + directory_length + (separator ? 1 : 0), leaf, leaf_size);
  return true;
}

// The checked file for a candidate: 1 found and trusted, 0 not there, -1
// with the error set (15 for a refused file). While searching, a candidate
// in a directory this user may not search is not there either: it could not
// be loaded, and the search goes on to the next directory.
int32_t check_candidate(ZQSESS* s, const char* path, bool searching) {
  const int checked = platform::check_code_file(path);
  if (checked == 0) return 1;
  if (checked == -ENOENT || checked == -ENOTDIR || (searching && checked == -EACCES)) return 0;
  if (checked == -EPERM) {
    (void)zqesmsg(s, "plug-in library writable by others or owned by another user");
  } else {
    (void)zqesmsg(s, "plug-in library cannot be checked");
  }
  return fail(s, ZQEACCES, zq::WHO_ZQFFPATH, checked);
}

int32_t fail_no_library(ZQSESS* s, const char* text) {
  (void)zqesmsg(s, text);
  return fail(s, ZQENOLIB, zq::WHO_ZQFFPATH);
}

// Records a load at the session. false when the list cannot grow.
bool record_load(ZQSESS* s, const char* name, void* handle) {
  auto* record = static_cast<ZQPLGDLL*>(platform::allocate_zeroed(sizeof(ZQPLGDLL)));
  if (record == nullptr) return false;
  auto* grown = static_cast<void**>(platform::reallocate(
      s->plugin_libraries, sizeof(void*) * static_cast<std::size_t>(s->plugin_library_count + 1)));
  if (grown == nullptr) {
    platform::release(record);
    return false;
  }
  std::snprintf(record->name, sizeof record->name, "%s", name);
  record->handle = handle;
  s->plugin_libraries = grown;
  s->plugin_libraries[s->plugin_library_count++] = record;
  return true;
}

}  // namespace

namespace zq {

int32_t plugin_slot_count(int32_t kind) noexcept {
  return kind >= 0 && kind < kPluginKindCount ? kKinds[kind].slots : 2;
}

int32_t parse_plugin_table(ZQSESS* s, const char* text, std::size_t length, ZQPLGENT** entries,
                           int32_t* count) noexcept {
  std::size_t room = 8;
  int32_t used = 0;
  auto* table = static_cast<ZQPLGENT*>(platform::allocate(room * sizeof(ZQPLGENT)));
  if (table == nullptr) return fail(s, ZQENOMEM, WHO_ZQFFTRD);
  std::size_t at = 0;
  int32_t line = 0;
  while (at < length) {
    ++line;
    std::size_t end = at;
    while (end < length && !is_line_end(text[end])) ++end;
    if (end == length) {  // cut off by the end of the text
      platform::release(table);
      return fail(s, ZQEPLGTAB, WHO_ZQFFTRD, -line);
    }
    ZQPLGENT entry;
    const int32_t parsed = parse_line(text + at, end - at, &entry);
    if (parsed < 0) {
      platform::release(table);
      return fail(s, ZQEPLGTAB, WHO_ZQFFTRD, -line);
    }
    if (parsed == 1) {
      if (static_cast<std::size_t>(used) == room) {
        auto* grown = static_cast<ZQPLGENT*>(platform::reallocate(table, 2 * room * sizeof(ZQPLGENT)));
        if (grown == nullptr) {
          platform::release(table);
          return fail(s, ZQENOMEM, WHO_ZQFFTRD);
        }
        table = grown;
        room *= 2;
      }
      table[used++] = entry;
    }
    at = end + 1;
    if (text[end] == '\r' && at < length && text[at] == '\n') ++at;  // CR LF is one line end
  }
  *entries = table;
  *count = used;
  return 0;
}

}  // namespace zq

int32_t zqfftrd(ZQSESS* s) noexcept {
  char* text = nullptr;
  std::size_t length = 0;
  const int32_t from_container = read_table_from_container(s, &text, &length);
  if (from_container < 0) return -1;
  if (from_container == 0 && read_table_file(s, &text, &length) != 0) return -1;
  ZQPLGENT* entries = nullptr;
  int32_t count = 0;
  const int32_t parsed = zq::parse_plugin_table(s, text, length, &entries, &count);
  platform::release(text);
  if (parsed != 0) return -1;
  s->plugin_table = entries;
  s->plugin_entry_count = count;
  return 0;
}

int32_t zqfftab(ZQSESS* s, ZQPLGENT** table) noexcept {
  if (s->plugin_table == nullptr && zqfftrd(s) != 0) return -1;
  *table = s->plugin_table;
  return 0;
}

int32_t zqfffnd(ZQSESS* s, const char* name, int32_t kind) noexcept {
  for (int32_t index = 0; index < s->plugin_entry_count; ++index) {
    const ZQPLGENT& entry = s->plugin_table[index];
    if (entry.kind == kind && zqfhmtch(s, entry.name, name) == 0) return index;
  }
  return -1;
}

int32_t zqffpath(ZQSESS* s, const char* library_name, char* path, std::size_t room, bool* engine) noexcept {
  *engine = false;
  if (library_name[0] == '\0') return fail_no_library(s, "plug-in library name is empty");
  char own[kPathRoom];
  // The engine's file is asked for by an address of its own data: an exported
  // function's address seen from here may be the host's copy (a program built
  // without position independence takes over the address of each function it
  // calls), and dladdr would then name the program.
  const int own_found = platform::file_of_address(kKinds, own, sizeof own);
  if (names_engine(library_name)) {
    if (own_found != 0 || std::strlen(own) + 1 > room) return fail_no_library(s, "engine library file not found");
    std::memcpy(path, own, std::strlen(own) + 1);
    *engine = true;
    return 0;
  }
  // "\" separates like "/" in the engine's paths.
  char name[zq::kPluginLibrarySize];
  std::snprintf(name, sizeof name, "%s", library_name);
  for (char* c = name; *c != '\0'; ++c) {
    if (*c == '\\') *c = '/';
  }
  if (std::strchr(name, '/') != nullptr) {
    if (name[0] != '/') return fail_no_library(s, "plug-in library path is not absolute");
    if (std::strlen(name) + 1 > room) return fail_no_library(s, "plug-in library path too long");
    const int32_t found = check_candidate(s, name, false);
    if (found < 0) return -1;
    if (found == 0) return fail_no_library(s, "plug-in library file not found");
    std::memcpy(path, name, std::strlen(name) + 1);
    return 0;
  }
  // A bare name: a trailing ".dll" (any case) goes, "lib" and ".so" come.
  std::size_t length = std::strlen(name);
  if (length > 4 && strncasecmp(name + length - 4, ".dll", 4) == 0) name[length -= 4] = '\0';
  char leaf[zq::kPluginLibrarySize + 8];
  std::snprintf(leaf, sizeof leaf, "lib%s.so", name);
  // Each absolute directory of the PATH copy, then the engine's directory.
  const char* list = s->path_copy != nullptr ? s->path_copy : "";
  for (const char* at = list; *at != '\0';) {
    const char* end = std::strchr(at, ';');
    const std::size_t directory_length = end == nullptr ? std::strlen(at) : static_cast<std::size_t>(end - at);
    if (directory_length > 0 && at[0] == '/' && join_path(path, room, at, directory_length, leaf)) {
      const int32_t found = check_candidate(s, path, true);
      if (found != 0) return found > 0 ? 0 : -1;
    }
    if (end == nullptr) break;
    at = end + 1;
  }
  if (own_found == 0) {
    char* slash = std::strrchr(own, '/');
    if (slash != nullptr && own[0] == '/' &&
        join_path(path, room, own, static_cast<std::size_t>(slash - own), leaf)) {
      const int32_t found = check_candidate(s, path, true);
      if (found != 0) return found > 0 ? 0 : -1;
    }
  }
  return fail_no_library(s, "plug-in library not found on PATH nor beside the engine");
}

int32_t zqffmod(ZQSESS* s, const char* library_name, void** library) noexcept {
  *library = nullptr;
  for (int32_t i = 0; i < s->plugin_library_count; ++i) {
    const auto* record = static_cast<const ZQPLGDLL*>(s->plugin_libraries[i]);
    if (std::strcmp(record->name, library_name) == 0) {
      *library = record->handle;
      return 0;
    }
  }
  char path[kPathRoom];
  bool engine = false;
  if (zqffpath(s, library_name, path, sizeof path, &engine) != 0) return -1;
  char message[kMessageRoom];
  void* handle = platform::load_library(path, message, sizeof message);
  // The engine linked into a program (not a shared library) cannot be loaded
  // by its file; its exports are then in the program's own scope.
  if (handle == nullptr && engine) handle = platform::load_program_scope(message, sizeof message);
  if (handle == nullptr) {
    (void)zqesmsg(s, message);
    return fail(s, ZQENOLIB, zq::WHO_ZQFFMOD);
  }
  if (!record_load(s, library_name, handle)) {
    // An unrecorded load would never be released: give it back at once.
    platform::release_library(handle);
    return fail(s, ZQENOMEM, zq::WHO_ZQFFMOD);
  }
  *library = handle;
  return 0;
}

int32_t zqffproc(ZQSESS* s, void* library, const char* name, void** address) noexcept {
  char message[kMessageRoom];
  *address = platform::find_symbol(library, name, message, sizeof message);
  if (*address != nullptr) return 0;
  (void)zqesmsg(s, message);
  return fail(s, ZQENOPLG, zq::WHO_ZQFFPROC);
}

int32_t zq::resolve_entry_points(ZQSESS* s, ZQPLGENT& entry, void* library, int32_t slots) noexcept {
  void* resolved[kPluginSlotCount] = {};
  for (int32_t slot = 0; slot < slots && slot < kPluginSlotCount; ++slot) {
    if (std::strcmp(entry.entry_points[slot].name, kNoEntryPoint) == 0) continue;
    if (zqffproc(s, library, entry.entry_points[slot].name, &resolved[slot]) != 0) {
      entry.flags |= kEntryFailed;
      return -1;
    }
  }
  for (int32_t slot = 0; slot < kPluginSlotCount; ++slot) entry.entry_points[slot].address = resolved[slot];
  entry.flags |= kEntryResolved;
  return 0;
}

extern "C" {

// Looks up the plug-in of a kind and a name; see the results in bpi/zq.h.
// Failures of loading and resolving carry sub-code -(entry index + 1).
ZQAPI int32_t zqfff2a(ZQSESS* s, const char* name, int32_t kind, void** addresses) noexcept {
  if (s == nullptr) return -200;
  if (name == nullptr || addresses == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFFF2A);
  const int32_t slots = zq::plugin_slot_count(kind);
  for (int32_t slot = 0; slot < slots; ++slot) addresses[slot] = nullptr;
  ZQPLGENT* table = nullptr;
  if (zqfftab(s, &table) != 0) return -1;
  const int32_t index = zqfffnd(s, name, kind);
  if (index < 0) {
    (void)fail(s, 0, zq::WHO_ZQFFF2A, 0);  // absence is no error
    return 2;
  }
  ZQPLGENT& entry = table[index];
  const int32_t entry_sub = -(index + 1);
  // Slots beyond the entry's own four (an unknown kind asks for 2) stay NULL.
  const int32_t named = slots < zq::kPluginSlotCount ? slots : zq::kPluginSlotCount;
  if ((entry.flags & zq::kEntryResolved) != 0) {
    for (int32_t slot = 0; slot < named; ++slot) addresses[slot] = entry.entry_points[slot].address;
    return 0;
  }
  if ((entry.flags & zq::kEntryFailed) != 0) {
    (void)zqesmsg(s, "plug-in entry point missing (failed before)");
    return fail(s, ZQENOPLG, zq::WHO_FF_FAILED_ENTRY, entry_sub);
  }
  void* library = nullptr;
  if (zqffmod(s, entry.library, &library) != 0) {
    const int32_t error = s->error.zqerrno;
    if (error == ZQENOLIB || error == ZQEACCES) s->error.zqerrsub = entry_sub;
    return -1;
  }
  if (std::strcmp(entry.entry_points[0].name, kNoEntryPoint) == 0) {
    (void)fail(s, 0, zq::WHO_ZQFFF2A, entry_sub);
    return 1;
  }
  if (zq::resolve_entry_points(s, entry, library, named) != 0) {
    s->error.zqerrsub = entry_sub;
    return -1;
  }
  for (int32_t slot = 0; slot < named; ++slot) addresses[slot] = entry.entry_points[slot].address;
  return 0;
}

// Frees the plug-in table and releases each recorded library load once.
ZQAPI int32_t zqffterm(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  platform::release(s->plugin_table);
  s->plugin_table = nullptr;
  s->plugin_entry_count = 0;
  for (int32_t i = 0; i < s->plugin_library_count; ++i) {
    auto* record = static_cast<ZQPLGDLL*>(s->plugin_libraries[i]);
    platform::release_library(record->handle);
    platform::release(record);
  }
  platform::release(s->plugin_libraries);
  s->plugin_libraries = nullptr;
  s->plugin_library_count = 0;
  return 0;
}

}  // extern "C"
