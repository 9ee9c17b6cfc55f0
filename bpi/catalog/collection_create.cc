// collection_create.cc: making a collection (zqbhcr, with the writer of its
// configuration file), reading its creation parameters back (zqbxgi),
// removing it with all its files (zqbhrm), and whole index builds as single
// calls (zqbhix, zqbxix, and zqwndx for a directory walk).
//
// A new collection is its .CFG, written from the message lines 95 to 103,
// then the files the .CFG names: the dynamic index (with "h"), the catalog,
// created update-locked and unlocked at the end, and the empty dictionary
// and postings pair. When one of them fails, everything the call created is
// deleted again, the .CFG too, and the first failure's error is kept. A
// collection held by a server is made and removed there (requests 34, 35).
//
// The .CFG is a text of key lines: a byte below 0x20 or 0x7F in what goes
// into it would start a line of its own, so such a directory, name or
// creation string is refused before anything is written. It is created
// exclusively: a file or link that appears under its name is not written
// through.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "bpi/build/build_driver.h"
#include "bpi/catalog/catalog_handles.h"
#include "bpi/catalog/config_file.h"
#include "bpi/catalog/volume.h"
#include "bpi/net/connections.h"
#include "bpi/net/marshalling.h"
#include "bpi/net/requests.h"
#include "bpi/platform/clock.h"
#include "bpi/platform/files.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/formatted_print.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"

namespace {

using zq::kReleaseCache;
using zq::kReleaseClose;
using zq::fail;
using zq::find_config_value;

constexpr int32_t kMostStrings = 7;
constexpr int32_t kUsedStrings = 5;
constexpr int32_t kParameterCount = 11;
constexpr std::size_t kMostLetters = 5;
constexpr std::size_t kLongestFileField = 256;

// Creation strings.
constexpr int32_t kStopList = 0;
constexpr int32_t kStopFilter = 1;
constexpr int32_t kSortWork = 2;
constexpr int32_t kMessages = 3;
constexpr int32_t kDocuments = 4;

// Parameter indexes.
constexpr int32_t kHeaderSize = 1;
constexpr int32_t kFlags = 7;
constexpr int32_t kNodeSize = 9;

// Catalog flags (parameter 7).
constexpr int32_t kDefaultFlags = 0x40;
constexpr int32_t kBusyFlag = 0x02;
constexpr int32_t kNewBusyFlag = 0x04;
constexpr int32_t kZonesAtEnd = 0x40;
constexpr int32_t kTwoByteZones = 0x80;
constexpr int32_t kReadFlagsMask = 0xD6;
// Header flags of a new dynamic index.
constexpr int32_t kDyxTwoByteZones = 0x80;
constexpr int32_t kDyxSummaries = 0x100;

// zqbhlk modes.
constexpr int32_t kLockClear = 2;
constexpr int32_t kLockQuery = 3;

// Messages of "zqmess".
constexpr int32_t kFirstKeyLine = 95;
constexpr int32_t kDyxKeyLine = 97;
constexpr int32_t kLastKeyLine = 103;
constexpr int32_t kDefaultLines = 148;
constexpr int32_t kDefaultStopFilter = 168;
constexpr char kTranslation[] = "default";
constexpr int32_t kMessageRoom = 256;
constexpr std::size_t kLineRoom = 1200;  // a key line of the longest directory and name

// Builds.
constexpr char kCreateBuild[] = "zqbcreate";
constexpr char kIndexBuild[] = "Zel/Quor";
constexpr int32_t kCreateBuildFlags = 0x82;  // ZQBFINIT | ZQBFNCHK
constexpr int32_t kCreateProgress = -1;
constexpr int32_t kIndexProgress = 1000;
constexpr int32_t kStepWait = 1000;
constexpr int32_t kFirstBuildFlags = 0x100;  // ZQBFSRBL, where the letters of zqbxix start

int32_t argument_error(ZQSESS* s, int32_t result, int32_t who) noexcept {
  (void)fail(s, ZQEARG, who);
  return result;
}

// A byte that would start a line of its own in the .CFG.
bool has_control_byte(const char* text) noexcept {
  for (const auto* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
    if (*c < 0x20 || *c == 0x7F) return true;
  }
  return false;
}

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

// What follows the last separator of a path.
const char* base_name(const char* path) noexcept {
  const char* base = path;
  for (const char* at = path; *at != '\0'; ++at) {
    if (is_separator(*at)) base = at + 1;
  }
  return base;
}

// The letters of zqbhcr, applied left to right.
struct Options {
  bool keep_catalog = false;  // c
  bool dynamic = false;       // h
  bool keep_index = false;    // i
  bool recreate = false;      // r
  bool same_block = false;    // s
  bool no_build = false;      // x
  bool keep_dynamic = false;  // y
};

// What zqbhcr works on: the locator, the strings and parameters taken, the
// configuration block, and the steps that ran and succeeded.
struct Creation {
  ZQSESS* s;
  ZQBLOC* locator;
  const char* directory;
  const char* name;
  const char* strings[kUsedStrings] = {};
  int32_t parameters[kParameterCount] = {};
  Options options{};
  ZQCFG block{};
  bool made_dynamic = false;
  bool made_catalog = false;
  bool made_index = false;
};

const char* given(const char* text) noexcept { return text != nullptr && text[0] != '\0' ? text : nullptr; }

// ---- the writer of a new .CFG ---------------------------------------------------------

// One line through the private printer into a room that holds the longest
// directory and name: 0, or -1 with 13 when it would be cut, or 7 when the
// file takes less than the whole line.
int32_t print_line(ZQSESS* s, std::FILE* file, const char* format, const char* first,
                   const char* second) noexcept {
  char line[kLineRoom];
  const void* words[] = {first, second};
  zq::format_words(s, line, static_cast<int32_t>(sizeof line), format, words, 2);
  const std::size_t length = std::strlen(line);
  if (length + 1 >= sizeof line) return fail(s, ZQETOOBIG, zq::WHO_CFG_WRITER);
  if (static_cast<std::size_t>(zqufputs(line, file)) != length) return fail(s, ZQEWRITE, zq::WHO_CFG_WRITER);
  return 0;
}

// A message of "zqmess" into text: true when it reads.
bool read_message(ZQSESS* s, int32_t number, char* text) noexcept {
  return zqgmopen(s) == 0 && zqumget(s, s->engine_messages, number, text, kMessageRoom, kTranslation) == 0;
}

// A default line (148, 168): used when it reads, is not empty and begins
// with none of "#", LF and CR. Whatever it reads, the error block is kept.
bool read_default(ZQSESS* s, int32_t number, char* text) noexcept {
  const ZQERR kept = s->error;
  const bool read = read_message(s, number, text);
  s->error = kept;
  return read && text[0] != '\0' && text[0] != '#' && text[0] != '\n' && text[0] != '\r';
}

// The lines of the new .CFG. 0 or -1.
int32_t write_lines(Creation& c, std::FILE* file, const char* directory, const char* name) noexcept {
  ZQSESS* s = c.s;
  char text[kMessageRoom];
  for (int32_t number = kFirstKeyLine; number <= kLastKeyLine; ++number) {
    if (number == kDyxKeyLine && !c.options.dynamic) continue;
    if (!read_message(s, number, text)) return -1;
    char* dot = std::strchr(text, '.');
    for (char* at = dot == nullptr ? text + std::strlen(text) : dot + 1; *at != '\0'; ++at) {
      if (*at >= 'a' && *at <= 'z') *at = static_cast<char>(*at - 'a' + 'A');
    }
    if (print_line(s, file, text, directory, name) != 0) return -1;
  }
  static constexpr struct {
    int32_t index;
    const char* format;
  } kStringLines[] = {{kStopList, "STP = %s\n"}, {kMessages, "MSG = %s\n"}, {kSortWork, "SWK = %s\n"},
                      {kDocuments, "PTH = %s\n"}};
  for (const auto& line : kStringLines) {
    if (c.strings[line.index] != nullptr && print_line(s, file, line.format, c.strings[line.index], nullptr) != 0)
      return -1;
  }
  if (c.strings[kStopFilter] != nullptr) {
    if (print_line(s, file, "STF : %s\n", c.strings[kStopFilter], nullptr) != 0) return -1;
  } else if (read_default(s, kDefaultStopFilter, text) && print_line(s, file, "%s\n", text, nullptr) != 0) {
    return -1;
  }
  if (read_default(s, kDefaultLines, text) && print_line(s, file, "%s\n", text, nullptr) != 0) return -1;
  return 0;
}

// The directory of the .CFG into out: the locator's, else the path's up to
// its last separator.
void configuration_directory(const ZQBLOC* locator, char* out) noexcept {
  if (locator->directory[0] != '\0') {
    std::strcpy(out, locator->directory);
    return;
  }
  std::strcpy(out, locator->path);
  char* last = std::strrchr(out, '/');
  if (last == nullptr) {
    std::strcpy(out, ".");
  } else {
    last[1] = '\0';
  }
}

// The file directory must be an existing directory the engine may read,
// write and search; a relative one is taken from the .CFG's directory. 0, or
// -1 with 15 (or the attribute read's error for a missing one).
int32_t check_file_directory(ZQSESS* s, const ZQBLOC* locator, const char* directory) noexcept {
  constexpr int32_t kQuery = ZQUFDIR | ZQUFREAD | ZQUFWRITE | ZQUFEXEC;
  char path[2 * zq::kFullNameSize + 2];
  if (is_separator(directory[0])) {
    std::strcpy(path, directory);
  } else {
    configuration_directory(locator, path);
    std::size_t length = std::strlen(path);
    if (length > 0 && !is_separator(path[length - 1])) path[length++] = '/';
    std::strcpy(path + length, directory);
  }
  if (path[0] == '\0') std::strcpy(path, ".");
  ZQUFATTR attributes{};
  if (zqufgatr(s, path, -1, kQuery, &attributes) != 0 || (attributes.answered & kQuery) != kQuery) {
    return fail(s, ZQEACCES, zq::WHO_CFG_WRITER);
  }
  return 0;
}

// Writes a new .CFG at the locator's path. Nothing is left of a file that
// could not be written whole. 0 or -1.
int32_t write_configuration(Creation& c) noexcept {
  ZQSESS* s = c.s;
  if (c.directory == nullptr) return argument_error(c.s, -302, zq::WHO_ZQBHCR);
  if (c.name == nullptr || c.name[0] == '\0') return argument_error(c.s, -303, zq::WHO_ZQBHCR);
  char name[kLongestFileField + 1];
  std::strcpy(name, c.name);
  (void)zqufnr(s, name);
  char directory[kLongestFileField + 2];
  std::strcpy(directory, c.directory);
  (void)zqufnr(s, directory);
  if (check_file_directory(s, c.locator, directory) != 0) return -1;
  const std::size_t length = std::strlen(directory);
  if (length > 0 && !is_separator(directory[length - 1])) std::strcpy(directory + length, "/");

  std::FILE* file = nullptr;
  const int opened = zq::platform::create_stdio_for_writing(c.locator->path, &file);
  if (opened == -EEXIST) return fail(s, ZQECREATE, zq::WHO_CFG_WRITER);
  if (opened != 0) {
    const int32_t error = opened == -EACCES || opened == -EPERM ? ZQEACCES : ZQEOPWR;
    return fail(s, error, zq::WHO_CFG_WRITER, -opened);
  }
  zq::FirstFailure first(s);
  if (write_lines(c, file, directory, name) != 0) first.keep();
  if (std::fclose(file) != 0 && !first.failed()) {
    (void)fail(s, ZQEWRITE, zq::WHO_CFG_WRITER);
    first.keep();
  }
  if (first.failed()) (void)zqrfdel(s, c.locator->path);
  return first.finish();
}

// ---- creation ---------------------------------------------------------------------------

// An index file about to be made again must be writable, or missing in a
// directory where it can be created. 0, or -1 with 15 (who 514), or with
// the attribute read's error when a directory on the way is not one.
int32_t check_writable(ZQSESS* s, const char* path) noexcept {
  if (path == nullptr) return 0;
  ZQUFATTR attributes{};
  const int32_t found = zqufgatr(s, path, -1, ZQUFCREATE | ZQUFWRITE, &attributes);
  if (found == 0 && (attributes.answered & ZQUFWRITE) != 0) return 0;
  if (found == -2) return -1;  // a directory on the way is not one, or cannot be searched
  if (found == -1 && zqegerr(s) == ZQENOENT && (attributes.answered & ZQUFCREATE) != 0) {
    (void)zqecall(s);
    return 0;
  }
  return fail(s, ZQEACCES, zq::WHO_WRITABLE_CHECK);
}

// Deletes a file whose failure does not matter.
void remove_quietly(ZQSESS* s, const char* path) noexcept {
  if (path == nullptr) return;
  const ZQERR kept = s->error;
  (void)zqcvrmf(s, path);
  s->error = kept;
}

// After a file step failed: a step refused because its file was there
// already made nothing, so that file is not deleted with the collection.
// -1.
int32_t made_before(bool& made, ZQSESS* s) noexcept {
  if (s->error.zqerrno == ZQEEXIST) made = false;
  return -1;
}

// Step 6 of a re-creation: the index files must be writable, then the old
// files not kept go. 0 or -1.
int32_t clear_old_files(Creation& c, const char* dct, const char* ref, const char* dyx) noexcept {
  ZQSESS* s = c.s;
  for (const char* path : {dct, ref, dyx}) {
    if (check_writable(s, path) != 0) return -1;
  }
  if (!c.options.keep_catalog &&
      zqcvdel(s, find_config_value(&c.block, "CAT"), find_config_value(&c.block, "CIX")) != 0) {
    return -1;
  }
  if (!c.options.keep_index) {
    remove_quietly(s, dct);
    remove_quietly(s, ref);
  }
  if (!c.options.keep_dynamic) remove_quietly(s, dyx);
  for (const char* key : {"DUP", "RUP", "SRT"}) remove_quietly(s, find_config_value(&c.block, key));
  return 0;
}

// Steps 8 to 11: the files of the collection. 0 or -1.
int32_t make_files(Creation& c, const char* dct, const char* ref, const char* dyx) noexcept {
  ZQSESS* s = c.s;
  int32_t& flags = c.parameters[kFlags];
  if (flags == -1) flags = kDefaultFlags;
  if (c.options.dynamic || (flags & kTwoByteZones) != 0) flags |= kZonesAtEnd;
  if (c.options.dynamic) {
    flags |= kBusyFlag;
    if (!c.options.recreate && !c.options.same_block) flags |= kNewBusyFlag;
  }
  int32_t node_size = c.parameters[kNodeSize] > 0 ? c.parameters[kNodeSize] : 0;
  if (c.options.dynamic && !c.options.keep_dynamic) {
    ZQBYPARM tree{node_size, 0};
    if ((flags & kTwoByteZones) != 0) tree.header_flags |= kDyxTwoByteZones;
    if ((flags & kNewBusyFlag) != 0) tree.header_flags |= kDyxSummaries;
    // A file the step was refused for because it was there already stays;
    // one it made and then failed on goes with the rest.
    c.made_dynamic = true;
    if (zqbyinit(s, 0, dyx, &tree) != 0) return made_before(c.made_dynamic, s);
    node_size = tree.node_size;
  }
  if (!c.options.keep_catalog) {
    ZQBPARM p;
    static_assert(sizeof p == sizeof c.parameters);
    std::memcpy(&p, c.parameters, sizeof p);
    c.made_catalog = true;
    if (zqcvcrt(s, find_config_value(&c.block, "CAT"), find_config_value(&c.block, "CIX"), &p, node_size) != 0) {
      return made_before(c.made_catalog, s);
    }
  }
  if (!c.options.keep_index) {
    c.made_index = true;
    if (zqbiinit(s, 0, dct, ref) != 0) return made_before(c.made_index, s);
  }
  if (!c.options.keep_catalog && zqbhlk(s, &c.block, kLockClear) != 0) {
    if (zqegerr(s) != ZQENOLOCK) return -1;
    (void)zqecall(s);
  }
  const char* log = find_config_value(&c.block, "LOG");
  if (!c.options.recreate && log != nullptr) {
    const ZQERR kept = s->error;
    const int32_t fd = zqrfopen(s, log, ZQRFWRITE | ZQRFTRUNC, 0);
    if (fd >= 0) (void)zqrfcls(s, fd);
    s->error = kept;
  }
  return 0;
}

// Step 12: a new collection that failed is deleted again, keeping the error.
void remove_new_collection(Creation& c, const char* dct, const char* ref, const char* dyx) noexcept {
  ZQSESS* s = c.s;
  const ZQERR kept = s->error;
  if (c.made_catalog) {
    (void)zqcvdel(s, find_config_value(&c.block, "CAT"), find_config_value(&c.block, "CIX"));
  }
  if (c.made_index) {
    (void)zqcvrmf(s, dct);
    (void)zqcvrmf(s, ref);
  }
  if (c.made_dynamic) (void)zqcvrmf(s, dyx);
  (void)zqcvrmf(s, c.locator->path);
  s->error = kept;
}

// Step 13: the first build of a new collection with a dynamic index. 0, or
// -2 with the build's error.
int32_t first_build(Creation& c) noexcept {
  ZQSESS* s = c.s;
  ZQBUILD* build = nullptr;
  if (zqbistrt(s, c.locator->path, kCreateBuild, 0, 0, kCreateBuildFlags, kCreateProgress, &build) != 0) {
    return -2;
  }
  int32_t stepped = 0;
  while ((stepped = zqbiresm(s, build, kStepWait, 0, nullptr)) == 0) {
  }
  return stepped == 1 ? 0 : -2;
}

// Applies the option letters. 0, -304 (error 8) or -1 (a failed read of
// the old parameters).
int32_t apply_letters(Creation& c, const char* letters) noexcept {
  for (const char* at = letters; *at != '\0'; ++at) {
    switch (*at) {
      case 'c': c.options.keep_catalog = true; break;
      case 'h': c.options.dynamic = true; break;
      case 'i': c.options.keep_index = true; break;
      case 'l': break;
      case 'r': {
        c.options.recreate = true;
        ZQBPARM old{};
        if (zqbxgi(c.s, c.locator, &c.block, nullptr, &old) != 0) return -1;
        std::memcpy(c.parameters, &old, sizeof old);
        break;
      }
      case 's': c.options.same_block = true; break;
      case 'x': c.options.no_build = true; break;
      case 'y': c.options.keep_dynamic = true; break;
      default: return argument_error(c.s, -304, zq::WHO_ZQBHCR);
    }
  }
  // "s" works on the block that "r" read; without it there is none.
  if (c.options.same_block && !c.options.recreate) return argument_error(c.s, -304, zq::WHO_ZQBHCR);
  return 0;
}

// Step 4: reads the .CFG, or writes a new one. 0 or -1.
int32_t read_or_write_configuration(Creation& c) noexcept {
  ZQSESS* s = c.s;
  if (zqfgrd(s, c.locator, &c.block) == 0) {
    if (!c.options.recreate) return fail(s, ZQECREATE, zq::WHO_ZQBHCR);
    if (c.options.keep_catalog) return 0;
    const int32_t locked = zqbhlk(s, &c.block, kLockQuery);
    if (locked < 0) return -1;
    return locked != 0 ? fail(s, ZQEBUSY, zq::WHO_ZQBHCR) : 0;
  }
  if (zqegerr(s) != ZQENOENT) return -1;
  (void)zqecall(s);
  const int32_t written = write_configuration(c);
  if (written != 0) return written;
  if (zqfgrd(s, c.locator, &c.block) != 0) return -1;
  c.options.keep_catalog = c.options.keep_index = c.options.keep_dynamic = c.options.recreate = false;
  return 0;
}

// ---- collections held by a server -----------------------------------------------------

// The status of a reply to 34 or 35: 1 is followed by the server's error
// (-1), any other is success. *mode becomes the release that keeps the
// connection for the cache once the reply was read whole; a reply read in
// part (a string longer than its room, error 13) closes it.
int32_t read_reply(ZQSESS* s, ZQNFB* channel, const char* format, int32_t* mode) noexcept {
  uint16_t status = 0;
  if (zqnscanf(s, channel, format, &status) != 0) return -1;
  if (status != 1) {
    *mode = kReleaseCache;
    return 0;
  }
  if (zqnrderr(s, channel) == 0) *mode = kReleaseCache;
  return -1;
}

// Gives the connection back; a failing release fails a success. The first
// failure's error is kept. 0 or -1.
int32_t release_keeping(ZQSESS* s, ZQNFB* channel, int32_t mode, int32_t result) noexcept {
  zq::FirstFailure first(s);
  if (result != 0) first.keep();
  if (zqnucon(s, channel, mode) != 0) first.keep();
  return first.finish();
}

// Request 34: the collection is made on its server. 0 or -1.
int32_t request_create(ZQSESS* s, ZQBLOC* locator, const char* directory, const char* name, const char* letters,
                       const char* const* strings, int32_t string_count, const ZQBPARM* parameters,
                       int32_t parameter_count) noexcept {
  ZQNFB* channel = zqnconn(s, locator->server, locator->driver);
  if (channel == nullptr) return -1;
  const uint16_t opcode = zq::kRequestCollectionCreate;
  const std::optional<zq::RequestForm> form = zq::request_form(opcode, zqnver(s, channel));
  int32_t values[kParameterCount];
  if (parameter_count > 0) std::memcpy(values, parameters, sizeof(int32_t) * static_cast<std::size_t>(parameter_count));
  int32_t mode = kReleaseClose;
  int32_t result = -1;
  if (!form) {
    (void)fail(s, ZQEOLDSRV, zq::WHO_ZQBHCR);
  } else {
    // An older server takes at most its own number of values, and the count
    // field says how many follow, so that it reads in step either way.
    const int32_t sent = form->most_repeats > 0 && parameter_count > form->most_repeats ? form->most_repeats
                                                                                       : parameter_count;
    const int field_strings = string_count;
    const int field_values = sent;
    bool ok = zqnprntf(s, channel, form->request[0], &opcode, locator->path, locator->directory, locator->drive,
                       directory != nullptr ? directory : "", name != nullptr ? name : "", &field_strings,
                       &field_values) == 0;
    for (int32_t i = 0; ok && i < string_count; ++i) {
      const char* text = strings[i] != nullptr ? strings[i] : "";
      ok = zqnprntf(s, channel, form->request[1], text) == 0;
    }
    for (int32_t i = 0; ok && i < sent; ++i) ok = zqnprntf(s, channel, form->request[2], &values[i]) == 0;
    if (ok) ok = zqnprntf(s, channel, form->request[3], letters) == 0;
    if (ok) result = read_reply(s, channel, form->reply[0], &mode);
  }
  return release_keeping(s, channel, mode, result);
}

// Request 35: the collection is removed on its server. 0 or -1.
int32_t request_remove(ZQSESS* s, ZQBLOC* locator) noexcept {
  ZQNFB* channel = zqnconn(s, locator->server, locator->driver);
  if (channel == nullptr) return -1;
  const uint16_t opcode = zq::kRequestCollectionRemove;
  const std::optional<zq::RequestForm> form = zq::request_form(opcode, zqnver(s, channel));
  int32_t mode = kReleaseClose;
  int32_t result = -1;
  if (!form) {
    (void)fail(s, ZQEOLDSRV, zq::WHO_ZQBHRM);
  } else if (zqnprntf(s, channel, form->request[0], &opcode, locator->path, locator->directory, locator->drive) ==
             0) {
    result = read_reply(s, channel, form->reply[0], &mode);
  }
  return release_keeping(s, channel, mode, result);
}

// ---- removal ---------------------------------------------------------------------------

// Takes the update lock of the catalog a removal is about to delete, so that
// no writer is at work on it. 0 to go on (also when the catalog does not
// open for another reason than access), or -1: 15, 23, or a failing close.
int32_t lock_for_removal(ZQSESS* s, const char* data_path, const char* index_path) noexcept {
  auto* volume = static_cast<ZQCVOL*>(zq::platform::allocate_zeroed(sizeof(ZQCVOL)));
  if (volume == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQBHRM);
  ZQCDESC descriptor{};
  int32_t result = 0;
  if (zqcvopen(s, data_path, index_path, volume, &descriptor, ZQRFSHARED | ZQRFREAD | ZQRFWRITE) != 0) {
    result = zqegerr(s) == ZQEACCES ? -1 : 0;
  } else {
    zq::FirstFailure first(s);
    const int32_t on = 1;
    if (zqcvset(volume, &descriptor, 4, &on) != 0) first.keep();
    if (zqcvclse(volume, &descriptor) != 0) first.keep();
    result = first.finish();
  }
  zq::platform::release(volume);
  return result;
}

// ---- index commands ---------------------------------------------------------------------

// The build letters of zqbxix as build flags.
int32_t build_flags(const char* letters) noexcept {
  int32_t flags = kFirstBuildFlags;
  for (const char* at = letters; at != nullptr && *at != '\0'; ++at) {
    switch (*at) {
      case 'a': flags |= 0x1; break;
      case 'n': flags |= 0x2; break;
      case 'd': flags |= 0x4; break;
      case 'v': flags |= 0x8; break;
      case 'r': flags |= 0x10; break;
      case 'p': flags |= 0x200; break;
      default: break;
    }
  }
  return flags;
}

// The failure report of zqbxix on the standard error stream, chosen by the
// error number. The result: 2 for a busy collection (no report), else 1.
int32_t report_failure(ZQSESS* s, const char* name, const char* caption, const char* short_name) noexcept {
  const int32_t error = zqegerr(s);
  if (error == ZQEBUSY) return 2;
  int32_t message = 0;
  switch (error) {
    case ZQEOPRD: {
      char text[kMessageRoom];
      std::snprintf(text, sizeof text, "%s", zqutge(s, zqegerno()));
      (void)zqufprnt(s, stderr, zqutgm(s, 23), caption, text);
      break;
    }
    case ZQENOENT: message = 141; break;
    case ZQEUNKN: message = 113; break;
    case ZQESYNTAX: message = 112; break;
    case ZQETOOBIG: message = 111; break;
    case ZQEACCES:
    case ZQECATWR: message = 140; break;
    case ZQENOTDYX:
    case ZQEDYXVER: (void)zqbierpt(s, stderr, "zqbindex", caption, short_name); break;
    case ZQECMPND: (void)zqufprnt(s, stderr, zqutgm(s, 338), caption, ""); break;
    default: (void)zqufprnt(s, stderr, zqutgm(s, 21), caption, "zqbindex"); break;
  }
  if (message != 0) (void)zqufprnt(s, stderr, zqutgm(s, message), caption, short_name);
  (void)zqufprnt(s, stderr, "%s\n\n", name);
  (void)std::fflush(stderr);
  return 1;
}

// The local time as hours and minutes.
void clock_text(char* out, std::size_t room) noexcept {
  zq::platform::CalendarTime parts{};
  if (!zq::platform::local_calendar_time(zq::platform::now_seconds(), &parts)) parts = {};
  std::snprintf(out, room, "%02d:%02d", parts.hour, parts.minute);
}

// The status word of a result from the ":"-separated list of message 35.
void status_word(const char* words, int32_t result, char* out, std::size_t room) noexcept {
  const char* at = words;
  for (int32_t i = 0; i < result && at != nullptr; ++i) {
    at = std::strchr(at, ':');
    if (at != nullptr) ++at;
  }
  if (at == nullptr) at = "";
  const char* end = std::strchr(at, ':');
  const std::size_t length = end == nullptr ? std::strlen(at) : static_cast<std::size_t>(end - at);
  std::snprintf(out, room, "%.*s", static_cast<int>(length < room ? length : room - 1), at);
}

}  // namespace

extern "C" {

ZQAPI int32_t zqbhcr(ZQSESS* s, ZQBLOC* locator, const char* directory, const char* name, const char* letters,
                     const char* const* strings, int32_t string_count, const ZQBPARM* parameters,
                     int32_t parameter_count) noexcept {
  constexpr int32_t who = zq::WHO_ZQBHCR;
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (locator == nullptr) return argument_error(s, -301, who);
  if (string_count < 0) return argument_error(s, -306, who);
  if (parameter_count < 0) return argument_error(s, -308, who);
  if (strings == nullptr) string_count = 0;
  if (parameters == nullptr) parameter_count = 0;
  if (letters == nullptr) letters = "";
  if (string_count > kMostStrings || parameter_count > kParameterCount) return fail(s, ZQEFULL, who);
  if (std::strlen(letters) > kMostLetters || (directory != nullptr && std::strlen(directory) > kLongestFileField) ||
      (name != nullptr && std::strlen(name) > kLongestFileField)) {
    return fail(s, ZQETOOBIG, who);
  }
  if (directory != nullptr && has_control_byte(directory)) return argument_error(s, -302, who);
  if (name != nullptr && has_control_byte(name)) return argument_error(s, -303, who);
  for (int32_t i = 0; i < string_count && i < kUsedStrings; ++i) {
    if (strings[i] != nullptr && has_control_byte(strings[i])) return fail(s, ZQEARG, who);
  }
  if (locator->server[0] != '\0' || locator->driver[0] != '\0') {
    return request_create(s, locator, directory, name, letters, strings, string_count, parameters,
                          parameter_count);
  }

  Creation c{};
  c.s = s;
  c.locator = locator;
  c.directory = directory;
  c.name = name;
  for (int32_t i = 0; i < string_count && i < kUsedStrings; ++i) c.strings[i] = given(strings[i]);
  for (int32_t i = 0; i < kParameterCount; ++i) c.parameters[i] = -1;
  if (parameter_count > 0) {
    std::memcpy(c.parameters, parameters, sizeof(int32_t) * static_cast<std::size_t>(parameter_count));
  }
  c.parameters[kHeaderSize] = -1;
  const int32_t applied = apply_letters(c, letters);
  if (applied != 0) return applied;
  c.parameters[kHeaderSize] = -1;
  if (!c.options.same_block || c.options.dynamic) {
    const int32_t read = read_or_write_configuration(c);
    if (read != 0) return read;
  }

  const ZQCFG* block = &c.block;
  const char* dyx = find_config_value(block, "DYX");
  if (find_config_value(block, "CAT") == nullptr || find_config_value(block, "CIX") == nullptr) {
    return fail(s, ZQEUNKN, who);
  }
  if (dyx != nullptr) {
    c.options.dynamic = true;
    if (c.options.keep_dynamic) c.options.keep_index = true;
  } else if (c.options.dynamic) {
    return fail(s, ZQEUNKN, who);
  }
  const char* dct = find_config_value(block, "DCT");
  const char* ref = find_config_value(block, "REF");
  if (dct == nullptr || ref == nullptr) return fail(s, ZQEUNKN, who);
  if (c.options.recreate && clear_old_files(c, dct, ref, dyx) != 0) return -1;

  if (make_files(c, dct, ref, dyx) != 0) {
    if (!c.options.recreate) remove_new_collection(c, dct, ref, dyx);
    return -1;
  }
  if (c.options.no_build || !c.options.dynamic || c.options.keep_index) return 0;
  return first_build(c);
}

ZQAPI int32_t zqbxgi(ZQSESS* s, ZQBLOC* locator, ZQCFG* block, char* letters, ZQBPARM* parameters) noexcept {
  constexpr int32_t who = zq::WHO_ZQBXGI;
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (locator == nullptr) return argument_error(s, -301, who);
  if (block == nullptr) return argument_error(s, -302, who);
  if (parameters == nullptr) return argument_error(s, -304, who);
  if (zqfgrd(s, locator, block) != 0) return -1;
  if (find_config_value(block, "COL1") != nullptr) return fail(s, ZQECMPND, who);
  const uint16_t handle = zqbhop(s, locator, "r", "");
  if (handle == 0) return -1;
  if (letters != nullptr) {
    char* at = letters;
    if (find_config_value(block, "LOG") != nullptr) *at++ = 'l';
    if (find_config_value(block, "DYX") != nullptr) *at++ = 'h';
    *at = '\0';
  }
  static constexpr int32_t kCodes[kParameterCount] = {1024, 16, 0x8000, 0x4000, 0x2000, 2,
                                                       2048, 32, 512,    ZQBYNDSZ, 12};
  int32_t values[kParameterCount];
  zq::FirstFailure first(s);
  for (int32_t i = 0; i < kParameterCount && !first.failed(); ++i) {
    if (kCodes[i] == 32) {
      uint16_t flags = 0;
      if (zq::catalog_flags(s, handle, &flags, who) != 0) first.keep();
      values[i] = flags & kReadFlagsMask;
    } else if (zqbhgi(s, handle, kCodes[i], &values[i]) != 0) {
      first.keep();
    }
  }
  if (zqbhcl(s, handle) != 0) first.keep();
  if (first.failed()) return first.finish();
  std::memcpy(parameters, values, sizeof values);
  return 0;
}

ZQAPI int32_t zqbhrm(ZQSESS* s, ZQBLOC* locator) noexcept {
  constexpr int32_t who = zq::WHO_ZQBHRM;
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (locator == nullptr) return argument_error(s, -301, who);
  if (locator->server[0] != '\0' || locator->driver[0] != '\0') return request_remove(s, locator);
  ZQCFG block{};
  if (zqfgrd(s, locator, &block) != 0) return -1;
  if (find_config_value(&block, "COL1") != nullptr) return fail(s, ZQECMPND, who);
  ZQUFATTR attributes{};
  if (zqufgatr(s, locator->path, -1, ZQUFWRITE, &attributes) != 0 || (attributes.answered & ZQUFWRITE) == 0) {
    return fail(s, ZQEACCES, who);
  }
  const char* data_path = find_config_value(&block, "CAT");
  const char* index_path = find_config_value(&block, "CIX");
  for (const char* key : {"DCT", "REF"}) {
    if (check_writable(s, find_config_value(&block, key)) != 0) return -1;
  }
  if (data_path != nullptr && lock_for_removal(s, data_path, index_path) != 0) return -1;
  (void)zqecall(s);
  if (zqcvdel(s, data_path, index_path) != 0) return -1;
  zq::FirstFailure first(s);
  for (const char* key : {"DCT", "REF", "LOG", "SRT", "DUP", "RAW", "RUP", "DYX"}) {
    if (zqcvrmf(s, find_config_value(&block, key)) != 0) first.keep();
  }
  if (zqcvrmf(s, locator->path) != 0) first.keep();
  return first.finish();
}

ZQAPI int32_t zqbhix(ZQSESS* s, ZQBLOC* locator, int32_t pass_limit, int32_t sort_size, int32_t flags) noexcept {
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (locator == nullptr) return fail(s, ZQEARG, zq::WHO_ZQBHIX);
  // A server's collection is built there under the base name of its path.
  char name[sizeof locator->path];
  const bool remote = locator->server[0] != '\0' || locator->driver[0] != '\0';
  const char* base = remote ? base_name(locator->path) : locator->path;
  std::strcpy(name, base);
  if (remote) {
    char* dot = std::strchr(name, '.');
    if (dot != nullptr) *dot = '\0';
  }
  ZQBUILD* build = nullptr;
  if (zqbistrt(s, name, kIndexBuild, pass_limit, sort_size, flags, kIndexProgress, &build) != 0) return -1;
  int32_t stepped = 0;
  while ((stepped = zqbiresm(s, build, kStepWait, zqubc(s), nullptr)) == 0) {
  }
  return stepped == 1 ? 0 : stepped;
}

ZQAPI int32_t zqbxix(ZQSESS* s, const char* name, const char* letters, const char* caption, int32_t sort_size,
                     int32_t pass_limit) noexcept {
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (name == nullptr) name = "";
  if (caption == nullptr) caption = "";
  const int32_t flags = build_flags(letters);
  char words[80] = {};
  const char* listed = zqutgm(s, 35);
  if (std::strlen(listed) < sizeof words) std::strcpy(words, listed);
  (void)zqecall(s);
  char started[8];
  clock_text(started, sizeof started);

  ZQBLOC locator{};
  int32_t result = 0;
  const int32_t found = zqfgsh(s, name, &locator);
  char short_name[sizeof locator.path];
  std::strcpy(short_name, locator.path);
  char* dot = std::strrchr(short_name, '.');
  if (dot != nullptr && std::strchr(dot, '/') == nullptr) *dot = '\0';
  if (found != 0 || zqbhix(s, &locator, pass_limit, sort_size, flags) != 0) {
    result = report_failure(s, name, caption, short_name);
  }

  char ended[8];
  clock_text(ended, sizeof ended);
  char status[sizeof words];
  status_word(words, result, status, sizeof status);
  std::fprintf(stdout, "%s\t%s\t%s\t%s\n", status, started, ended, locator.path);
  (void)std::fflush(stdout);
  (void)zqecall(s);
  return result;
}

ZQAPI int32_t zqwndx(ZQSESS* s, const char* name, void* context, const ZQUFATTR* attributes) noexcept {
  if (s == nullptr) return -200;
  if (name == nullptr || context == nullptr) {
    (void)fail(s, ZQEARG, zq::WHO_ZQWNDX);
    return 0;
  }
  ZQUFATTR read{};
  if (attributes == nullptr) {
    if (zqufgatr(s, name, -1, ZQUFDIR | ZQUFFILE, &read) != 0) return 0;
    attributes = &read;
  }
  if ((attributes->answered & ZQUFDIR) != 0) return 1;
  if ((attributes->answered & ZQUFFILE) == 0) return 0;
  const auto* c = static_cast<const ZQWNDXCTX*>(context);
  const char* extension = std::strrchr(base_name(name), '.');
  if (extension != nullptr && c->extension != nullptr && std::strcmp(extension, c->extension) == 0) {
    (void)zqbxix(s, name, c->letters, c->caption, c->sort_size, c->pass_limit);
  }
  return 0;
}

}  // extern "C"
