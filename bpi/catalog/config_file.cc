// config_file.cc: a collection's configuration file (".CFG") read into its
// key/value block ZQCFG (zqfgrd, zqfgrdo), the member lines of a compound
// collection (zqfgrm), and the lookup of a key in a block (zqfgrk). Every
// part of the engine that needs a file of a collection finds its name here.
//
// The file, read through the source filter "s", is a list of lines
//
//   [white space] KEY [blanks] SEP [blanks] VALUE [rest of the line]
//
//   white space  tab, LF, FF, CR, code 26, blank; lines are counted here
//   KEY          up to "=", ":", blank, LF, tab, CR, FF or code 26; exact
//                case; neither empty nor at the end of the file
//   SEP          "=": VALUE names a file or directory, stored as its full
//                path made against the directory of the .CFG; ":": VALUE is
//                stored as written
//   VALUE        quoted: from the '"' up to the next '"', LF, CR, FF or
//                code 26, may be empty; unquoted: starts with no control
//                byte (class ZQCCCNTRL: below 32 and from 127 up) and runs
//                up to LF, tab, CR, FF or code 26, so that inner and
//                trailing blanks belong to it; at most 255 characters
//   rest         everything up to the LF, a closing quote included
//
// There are no comment lines. A repeated key given with ":" is stored again
// (a lookup finds the first); given with "=" it is a syntax error. The first
// key "COL" followed only by digits (COL, COL1, COL17) ends the keys of a
// compound collection: it is stored, and every later line must be a member
// line of the same key form; zqfgrm reads them one by one.
//
// PTH and DEV are not stored where they stand. Once the keys are read, one
// entry "PTH" is appended: the document directory with a trailing "/", the
// full path of PTH (at most one) or else the directory of the .CFG. The
// system has no drives: a value that starts with a letter and ":" loses
// those two characters; what follows is relative to the product directory
// (HOME/ZELQUOR/, or /ZELQUOR/ when HOME is unset or "/") unless it starts
// with a separator, and a PTH that named a drive must start with one. DEV
// must be one letter, optionally with ":", given at most once and not after
// a PTH with a drive; beyond that check it is ignored.
//
// The block (ZQCFGSIZE bytes, caller's memory):
//
//   KEY \0 VALUE \0 KEY \0 VALUE \0 ... "PTH" \0 DIRECTORY/ \0 \0
//
// A key and its NUL must end before the block's last byte (else 12), and
// so must every value (else 13), the last byte being kept for the empty key
// that ends the block. A block that could not be read holds two NULs.
//
// Errors 12 and 13 found in the text carry the number of the line as their
// sub-code (zqfgrm, which does not know where its stream stands, gives 0).
#include "bpi/catalog/config_file.h"

#include <cstring>

#include "bpi/runtime/environment.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

static_assert(sizeof(ZQCFG) == 1536, "a configuration block is 1536 bytes");

namespace {

using zq::fail;

constexpr int32_t kNoSession = -200;
constexpr int32_t kBlockSize = ZQCFGSIZE;
constexpr int32_t kPairLimit = kBlockSize - 1;  // pairs end before the byte of the empty key
constexpr int32_t kValueRoom = 256;             // 255 characters and the NUL
constexpr std::size_t kLongestPath = 255;       // a full path made of a "=" value
constexpr std::size_t kJoinRoom = 512;          // the product directory, as zquffrpd takes it
constexpr int32_t kEndOfFileMark = 26;          // code 26, which old editors leave at the end

constexpr char kDocumentKey[] = "PTH";
constexpr char kDriveKey[] = "DEV";
constexpr char kMemberKeyStem[] = "COL";
constexpr char kProductDirectory[] = "ZELQUOR/";

using zq::is_name_separator;
using zq::names_drive;

bool is_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool ends_key(int32_t c) noexcept {
  return c < 0 || c == '=' || c == ':' || c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' ||
         c == kEndOfFileMark;
}

bool ends_value(int32_t c, bool quoted) noexcept {
  return c < 0 || c == '\n' || c == '\r' || c == '\f' || c == kEndOfFileMark || (quoted ? c == '"' : c == '\t');
}

// "COL" followed only by digits.
bool is_member_key(const char* key) noexcept {
  if (std::strncmp(key, kMemberKeyStem, sizeof kMemberKeyStem - 1) != 0) return false;
  for (const char* at = key + sizeof kMemberKeyStem - 1; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return false;
  }
  return true;
}

// The value of key among the pairs of bytes[0, size), or NULL. A pair that
// runs past size ends the search.
const char* find_value(const char* bytes, std::size_t size, const char* key) noexcept {
  std::size_t at = 0;
  while (at < size && bytes[at] != '\0') {
    const std::size_t key_length = strnlen(bytes + at, size - at);
    const std::size_t value_at = at + key_length + 1;
    if (value_at >= size) return nullptr;
    const std::size_t value_length = strnlen(bytes + value_at, size - value_at);
    if (value_at + value_length == size) return nullptr;
    if (std::strcmp(bytes + at, key) == 0) return bytes + value_at;
    at = value_at + value_length + 1;
  }
  return nullptr;
}

// ---- lines ------------------------------------------------------------------

struct Reader {
  ZQSESS* s;
  ZQSTREAM* stream;
  int32_t who;
  bool numbered;           // line numbers mean something (the stream was read from its start)
  int32_t line = 1;        // the line the reader stands on
  int32_t entry_line = 1;  // the line of the key read last
};

// One line as read: its key, separator and value, nothing resolved.
struct Line {
  char key[kBlockSize];
  int32_t key_length;
  char separator;
  char value[kValueRoom];
};

int32_t syntax_error(const Reader& r) noexcept {
  return fail(r.s, ZQESYNTAX, r.who, r.numbered ? r.entry_line : 0);
}
int32_t too_long(const Reader& r) noexcept {
  return fail(r.s, ZQETOOBIG, r.who, r.numbered ? r.entry_line : 0);
}

int32_t next(Reader& r) noexcept { return ZQFGETC(r.stream); }

// After a get gave -1: whether the stream failed rather than ended. The
// failure is reported then, with the layer's own error when it set one.
bool read_failed(const Reader& r) noexcept {
  if ((r.stream->flags & ZQSFERR) == 0) return false;
  if (r.s->error.zqerrno == 0) (void)fail(r.s, ZQEREAD, r.who);
  return true;
}

int32_t skip_blanks(Reader& r, int32_t c) noexcept {
  while (c == ' ' || c == '\t') c = next(r);
  return c;
}

enum class Read { end, line, failed };

// The failure of a line at c: a read error when the stream failed there,
// else a syntax error.
Read refuse(const Reader& r, int32_t c) noexcept {
  if (c >= 0 || !read_failed(r)) (void)syntax_error(r);
  return Read::failed;
}

// Reads the next line into line. end at the end of the file; failed with
// the error set.
Read read_line(Reader& r, Line& line) noexcept {
  int32_t skipped = 0;
  int32_t lines = 0;
  int32_t c = zquskws(r.stream, &skipped, &lines);
  r.line += lines;
  r.entry_line = r.line;
  if (c < 0) return read_failed(r) ? Read::failed : Read::end;

  // The key. A NUL would cut it short in the block; an empty key would end
  // the block there.
  int32_t length = 0;
  for (c = next(r); !ends_key(c); c = next(r)) {
    if (c == '\0' || length == kPairLimit - 1) return refuse(r, c);
    line.key[length++] = static_cast<char>(c);
  }
  line.key[length] = '\0';
  line.key_length = length;
  if (length == 0) return refuse(r, c);

  c = skip_blanks(r, c);
  if (c != '=' && c != ':') return refuse(r, c);
  line.separator = static_cast<char>(c);

  c = skip_blanks(r, next(r));
  const bool quoted = c == '"';
  if (quoted) {
    c = next(r);
  } else if (c < 0 || (zqnccls[c + 1] & ZQCCCNTRL) != 0) {
    return refuse(r, c);
  }
  length = 0;
  for (; !ends_value(c, quoted); c = next(r)) {
    if (c == '\0') return refuse(r, c);
    if (length == kValueRoom - 1) {
      (void)too_long(r);
      return Read::failed;
    }
    line.value[length++] = static_cast<char>(c);
  }
  line.value[length] = '\0';

  // The rest of the line.
  while (c >= 0 && c != '\n') c = next(r);
  if (c == '\n') {
    ++r.line;
  } else if (read_failed(r)) {
    return Read::failed;
  }
  return Read::line;
}

// ---- names ------------------------------------------------------------------

// The full path of a file named by a "=" value, into out (room
// zq::kFullNameSize): a drive letter and ":" are dropped, and what follows
// them is taken against the product directory unless it starts with a
// separator; any other relative name is taken against directory. 13 for a
// result of more than 255 characters.
int32_t resolve_path(const Reader& r, const char* value, const char* directory, char* out) noexcept {
  char name[kValueRoom];
  std::memcpy(name, value, std::strlen(value) + 1);
  (void)zqufnr(r.s, name);
  const char* rest = name;
  char product[kJoinRoom];
  if (names_drive(name)) {
    rest = name + 2;
    if (!is_name_separator(*rest)) {
      if (!zq::product_directory(r.s, product, sizeof product)) return too_long(r);
      directory = product;
    }
  }
  char full[zq::kFullNameSize];
  if (zquffrpd(r.s, rest, directory, full) < 0 || std::strlen(full) > kLongestPath) return too_long(r);
  std::memcpy(out, full, std::strlen(full) + 1);
  return 0;
}

// ---- the block ----------------------------------------------------------------

struct Block {
  char* bytes;
  int32_t used = 0;  // bytes of the pairs stored so far
};

// Appends one pair; 13 when it would reach the block's last byte.
int32_t store_pair(const Reader& r, Block& block, const char* key, const char* value) noexcept {
  const auto key_size = static_cast<int32_t>(std::strlen(key) + 1);
  const auto value_size = static_cast<int32_t>(std::strlen(value) + 1);
  if (block.used + key_size + value_size > kPairLimit) return too_long(r);
  std::memcpy(block.bytes + block.used, key, static_cast<std::size_t>(key_size));
  std::memcpy(block.bytes + block.used + key_size, value, static_cast<std::size_t>(value_size));
  block.used += key_size + value_size;
  return 0;
}

// What the lines said of the document directory.
struct DocumentDirectory {
  bool given = false;        // a PTH line was read
  bool named_drive = false;  // its value began with a drive
  bool drive_given = false;  // a DEV line was read
  char path[zq::kFullNameSize] = "";
};

int32_t take_document_directory(const Reader& r, const Line& line, const char* directory,
                                DocumentDirectory& document) noexcept {
  if (document.given) return syntax_error(r);
  document.given = true;
  if (names_drive(line.value)) {
    if (!is_name_separator(line.value[2])) return syntax_error(r);
    document.named_drive = true;
  }
  return resolve_path(r, line.value, directory, document.path);
}

int32_t take_drive(const Reader& r, const Line& line, DocumentDirectory& document) noexcept {
  const char* value = line.value;
  const bool letter = is_letter(value[0]) && (value[1] == '\0' || (value[1] == ':' && value[2] == '\0'));
  if (document.drive_given || document.named_drive || !letter) return syntax_error(r);
  document.drive_given = true;
  return 0;
}

// Appends the entry PTH: the document directory ending in "/".
int32_t store_document_directory(const Reader& r, Block& block, const char* directory,
                                 const DocumentDirectory& document) noexcept {
  const char* path = document.path[0] != '\0' ? document.path : directory;
  char value[zq::kFullNameSize + 1];
  const std::size_t length = std::strlen(path);
  std::memcpy(value, path, length + 1);
  if (length > 0 && value[length - 1] != '/') std::memcpy(value + length, "/", 2);
  return store_pair(r, block, kDocumentKey, value);
}

// Reads one member line into buffer (zq::kMemberRoom). 1, 0 at the end of
// the file, -1 with the error set.
int32_t read_member(Reader& r, Line& line, const char* directory, char* buffer) noexcept {
  const Read got = read_line(r, line);
  if (got == Read::end) return 0;
  if (got == Read::failed) return -1;
  if (!is_member_key(line.key)) return syntax_error(r);
  if (line.separator == '=') return resolve_path(r, line.value, directory, buffer) == 0 ? 1 : -1;
  std::memcpy(buffer, line.value, std::strlen(line.value) + 1);
  return 1;
}

// The member lines after the first must all be member lines: they are read
// to the end here, and a stream kept for zqfgrm is put back after the first.
int32_t check_members(Reader& r, Line& line, const char* directory, bool keep) noexcept {
  constexpr int32_t kPositionRoom = 16;
  ZQSPOS position[kPositionRoom];
  if (keep) {
    const int32_t words = zqftsize(r.stream);
    if (words < 0 || words > kPositionRoom || zqftell(r.stream, position) != 0) {
      return r.s->error.zqerrno != 0 ? -1 : fail(r.s, ZQESEEK, r.who);
    }
  }
  char member[zq::kMemberRoom];
  for (;;) {
    const int32_t got = read_member(r, line, directory, member);
    if (got < 0) return -1;
    if (got == 0) break;
  }
  if (keep && zqfseek(r.stream, position) != 0) return r.s->error.zqerrno != 0 ? -1 : fail(r.s, ZQESEEK, r.who);
  return 0;
}

// The lines of an open .CFG into block; see the top of the file.
int32_t read_lines(Reader& r, const ZQBLOC* locator, ZQCFG* block, bool keep, bool* members) noexcept {
  Block out{block->bytes};
  DocumentDirectory document;
  Line line;
  for (;;) {
    const Read got = read_line(r, line);
    if (got == Read::end) break;
    if (got == Read::failed) return -1;
    if (std::strcmp(line.key, kDocumentKey) == 0) {
      if (take_document_directory(r, line, locator->directory, document) != 0) return -1;
      continue;
    }
    if (std::strcmp(line.key, kDriveKey) == 0) {
      if (take_drive(r, line, document) != 0) return -1;
      continue;
    }
    if (out.used + line.key_length + 1 > kPairLimit) return syntax_error(r);
    const char* value = line.value;
    char full[zq::kFullNameSize];
    if (line.separator == '=') {
      if (find_value(out.bytes, static_cast<std::size_t>(out.used), line.key) != nullptr) return syntax_error(r);
      if (resolve_path(r, line.value, locator->directory, full) != 0) return -1;
      value = full;
    }
    if (store_pair(r, out, line.key, value) != 0) return -1;
    if (is_member_key(line.key)) {
      *members = true;
      break;
    }
  }
  if (store_document_directory(r, out, locator->directory, document) != 0) return -1;
  if (*members && check_members(r, line, locator->directory, keep) != 0) return -1;
  out.bytes[out.used] = '\0';
  return 0;
}

// A field of the caller's locator holds its NUL.
template <std::size_t N>
bool terminated(const char (&field)[N]) noexcept {
  return std::memchr(field, '\0', N) != nullptr;
}

// Closes a stream of the reader, leaving the error block as it was.
void close_keeping_error(ZQSESS* s, ZQSTREAM* stream) noexcept {
  const ZQERR kept = s->error;
  (void)zqfclose(stream);
  s->error = kept;
}

void empty_block(ZQCFG* block) noexcept {
  block->bytes[0] = '\0';
  block->bytes[1] = '\0';
}

// zqfgrd and zqfgrdo; members NULL for zqfgrd.
int32_t read_block(ZQSESS* s, const ZQBLOC* locator, ZQCFG* block, ZQSTREAM** members) noexcept {
  (void)zqecall(s);
  if (members != nullptr) *members = nullptr;
  if (block == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFGRD);
  empty_block(block);
  if (locator == nullptr || !terminated(locator->path) || !terminated(locator->directory) ||
      !terminated(locator->server) || !terminated(locator->driver)) {
    return fail(s, ZQEARG, zq::WHO_ZQFGRD);
  }
  if (locator->server[0] != '\0' || locator->driver[0] != '\0') return fail(s, ZQENOTSUP, zq::WHO_ZQFGRD);

  ZQSTREAM* stream = zqfopn(s, locator->path, "s");
  if (stream == nullptr) return -1;
  Reader reader{s, stream, zq::WHO_ZQFGRD, true};
  bool has_members = false;
  const int32_t result = read_lines(reader, locator, block, members != nullptr, &has_members);
  if (result == 0 && has_members && members != nullptr) {
    *members = stream;
    return 0;
  }
  close_keeping_error(s, stream);
  if (result != 0) empty_block(block);
  return result;
}

}  // namespace

namespace zq {

bool names_drive(const char* name) noexcept { return is_letter(name[0]) && name[1] == ':'; }

bool product_directory(ZQSESS* s, char* out, std::size_t room) noexcept {
  const char* home = zqugenv(s, "HOME");
  if (home == nullptr || std::strcmp(home, "/") == 0) home = "";
  const std::size_t length = std::strlen(home);
  const std::size_t separator = length == 0 || !is_name_separator(home[length - 1]) ? 1 : 0;
  if (length + separator + sizeof kProductDirectory > room) return false;
  std::memcpy(out, home, length);
  if (separator != 0) out[length] = '/';
  std::memcpy(out + length + separator, kProductDirectory, sizeof kProductDirectory);
  return true;
}

const char* find_config_value(const ZQCFG* block, const char* key) noexcept {
  if (block == nullptr || key == nullptr) return nullptr;
  return find_value(block->bytes, sizeof block->bytes, key);
}

}  // namespace zq

int32_t zqfgrdo(ZQSESS* s, const ZQBLOC* locator, ZQCFG* block, ZQSTREAM** members) noexcept {
  if (s == nullptr) {
    if (members != nullptr) *members = nullptr;
    return kNoSession;
  }
  return read_block(s, locator, block, members);
}

char* zqfgrm(ZQSESS* s, const ZQBLOC* locator, char* buffer, ZQSTREAM* stream) noexcept {
  if (s == nullptr) return nullptr;
  (void)zqecall(s);
  int32_t got = -1;
  if (locator == nullptr || buffer == nullptr || stream == nullptr || !terminated(locator->directory)) {
    (void)fail(s, ZQEARG, zq::WHO_ZQFGRM);
  } else {
    Reader reader{s, stream, zq::WHO_ZQFGRM, false};
    Line line;
    got = read_member(reader, line, locator->directory, buffer);
    if (got > 0) return buffer;
  }
  if (buffer != nullptr) buffer[0] = '\0';
  if (stream != nullptr) close_keeping_error(s, stream);
  return nullptr;
}

extern "C" {

// Reads the configuration file the locator names into block. 0; -1 with the
// block empty: 8 for a NULL locator or block (or a locator field without its
// NUL), 62 for a locator that names a server, the source filter's error
// when the file cannot be opened or read, 12 and 13 as the top of the file
// says; -200 without a session.
ZQAPI int32_t zqfgrd(ZQSESS* s, const ZQBLOC* locator, ZQCFG* block) noexcept {
  if (s == nullptr) return kNoSession;
  return read_block(s, locator, block, nullptr);
}

// The value of the first pair whose key is key, or NULL: 11 when the block
// has no such key, 8 for a NULL key or block.
ZQAPI const char* zqfgrk(ZQSESS* s, const char* key, const ZQCFG* block) noexcept {
  if (s == nullptr) return nullptr;
  (void)zqecall(s);
  if (key == nullptr || block == nullptr) {
    (void)fail(s, ZQEARG, zq::WHO_ZQFGRK);
    return nullptr;
  }
  const char* value = zq::find_config_value(block, key);
  if (value == nullptr) (void)fail(s, ZQEUNKN, zq::WHO_ZQFGRK);
  return value;
}

}  // extern "C"
