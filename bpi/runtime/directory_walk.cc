// directory_walk.cc: the walk of a directory tree with a call-back (zquttw).
//
// Each directory D is visited in two passes:
//   1. its listing, in the order the system delivers it: each file goes to
//      the call-back at once, each directory is remembered;
//   2. the remembered directories in the same order: each goes to the
//      call-back, and a positive answer walks it the same way.
// A negative answer anywhere ends the whole walk.
//
// The walk goes by descriptors, not by names: the status of each entry is
// asked relative to its directory's descriptor, and a directory is entered
// by opening its name relative to that descriptor without following a link
// (platform/directories.h). A directory swapped for a link between the
// listing and the descent is passed by, and one whose parent was moved or
// swapped meanwhile is still the one listed: the walk never leaves the
// tree. The call-back is given each entry by its path all the same. Each
// level holds its directory's descriptor while it runs, and the listing
// (with a descriptor of its own) is closed before the second pass.
//
// What the walk passes by:
//   - names starting with "." (hidden, and so "." and "..");
//   - symbolic links to directories: following them could run in a cycle or
//     leave the tree being walked. A link to a file is reported as that file;
//   - entries that are neither files nor directories (devices, pipes,
//     sockets), and entries gone or unreadable by the time they are looked at;
//   - entries whose path would not fit the walk's path buffer (260
//     characters).
//
// The information record passed with each entry (ZQUFATTR, as far as the walk
// fills it):
//   FIELD     FILE                        DIRECTORY
//   size      bytes, low 32 bits          0
//   mtime     seconds since 1970 (UTC), clamped to 32 bits
//   word3     0                           0
//   answered  0xE6: size, time, regular   0xD7: size, time, directory,
//             file, read, write           read, write, execute
//   group, drive: 0
// The write bit 2 is cleared when the owner may not write the entry.
#include <cstring>

#include "bpi/platform/directories.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"

namespace {

using zq::fail;
namespace platform = zq::platform;

constexpr std::size_t kWalkPathRoom = 261;  // 260 characters and a NUL

constexpr uint16_t kFileAnswers = ZQUFSIZE | ZQUFTIME | ZQUFFILE | ZQUFREAD | ZQUFWRITE;                // 0xE6
constexpr uint16_t kDirectoryAnswers = ZQUFSIZE | ZQUFTIME | ZQUFDIR | ZQUFREAD | ZQUFWRITE | ZQUFEXEC;  // 0xD7
static_assert(kFileAnswers == 0xE6 && kDirectoryAnswers == 0xD7, "answered bits of the walk's record");

constexpr uint32_t kOwnerWrite = 2;  // in EntryStatus::owner_access

// The walk's result when it could not go on for lack of memory.
constexpr int32_t kOutOfMemory = 1;

// An open directory descriptor of one level, closed when it goes out of
// scope.
struct OpenDirectory {
  int fd;

  explicit OpenDirectory(int descriptor) noexcept : fd(descriptor) {}
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  ~OpenDirectory() { platform::close_directory(fd); }
};

// What every level of the walk shares.
struct Walk {
  ZQSESS* s;
  ZQUTTWCB callback;
  void* user;
  char* path;  // kWalkPathRoom bytes: the directory being listed, then each entry
};

// A directory remembered during the listing, with its name right behind it.
struct RememberedDirectory {
  RememberedDirectory* next;
  ZQUFATTR info;
  std::size_t name_length;
};

char* name_of(RememberedDirectory* directory) noexcept { return reinterpret_cast<char*>(directory + 1); }

// The remembered directories of one level, in listing order; freed with it.
struct RememberedList {
  RememberedDirectory* first = nullptr;
  RememberedDirectory* last = nullptr;

  RememberedList() = default;
  RememberedList(const RememberedList&) = delete;
  RememberedList& operator=(const RememberedList&) = delete;
  ~RememberedList() {
    while (first != nullptr) {
      RememberedDirectory* next = first->next;
      platform::release(first);
      first = next;
    }
  }

  // Appends a directory. false when there is no memory for it.
  [[nodiscard]] bool add(const char* name, std::size_t name_length, const ZQUFATTR& info) noexcept {
    auto* entry = static_cast<RememberedDirectory*>(platform::allocate(sizeof(RememberedDirectory) + name_length + 1));
    if (entry == nullptr) return false;
    entry->next = nullptr;
    entry->info = info;
    entry->name_length = name_length;
    std::memcpy(name_of(entry), name, name_length + 1);
    (last != nullptr ? last->next : first) = entry;
    last = entry;
    return true;
  }
};

// The listing of one level, closed when it goes out of scope or earlier.
struct OpenListing {
  platform::DirectoryListing listing;

  OpenListing() = default;
  OpenListing(const OpenListing&) = delete;
  OpenListing& operator=(const OpenListing&) = delete;
  ~OpenListing() { platform::close_listing(&listing); }
};

ZQUFATTR information_of(const platform::EntryStatus& status) noexcept {
  ZQUFATTR info{};
  const bool directory = status.kind == platform::EntryKind::directory;
  info.size = directory ? 0 : static_cast<uint32_t>(status.byte_count);
  info.mtime = status.modified < 0 ? 0
               : status.modified > static_cast<std::int64_t>(UINT32_MAX) ? UINT32_MAX
                                                                           : static_cast<uint32_t>(status.modified);
  info.answered = directory ? kDirectoryAnswers : kFileAnswers;
  if ((status.owner_access & kOwnerWrite) == 0) info.answered &= static_cast<uint16_t>(~ZQUFWRITE);
  return info;
}

// The status of the entry name of the open directory as the walk sees it: a
// link is followed to a file, and a link to a directory or to nothing is
// passed by (false), as are entries that are neither files nor directories.
bool status_for_walk(int directory, const char* name, platform::EntryStatus* status) noexcept {
  if (platform::entry_status_at(directory, name, false, status) != 0) return false;
  if (status->kind == platform::EntryKind::symbolic_link) {
    if (platform::entry_status_at(directory, name, true, status) != 0) return false;
    return status->kind == platform::EntryKind::regular;
  }
  return status->kind == platform::EntryKind::regular || status->kind == platform::EntryKind::directory;
}

// Walks the open directory whose path fills walk.path up to length (NUL
// there). Returns the answer of the last file call-back of this directory (0
// when none), 1 when memory to remember a directory ran out (error 14, who
// 398), or the negative answer that ended the walk. walk.path holds the
// directory again on return. A directory that cannot be listed gives 0, and
// so does a subdirectory that can no longer be opened as one (gone, or
// swapped for a link).
int32_t walk_directory(const Walk& walk, int directory, std::size_t length) noexcept {
  char* path = walk.path;
  std::size_t base = length;  // where entry names go
  if (length > 0 && path[length - 1] != '/') {
    if (length + 1 >= kWalkPathRoom) return 0;  // no entry would fit
    path[base++] = '/';
  }
  path[base] = '\0';

  OpenListing open;
  if (platform::open_listing_at(directory, &open.listing) != 0) {
    path[length] = '\0';
    return 0;
  }
  int32_t result = 0;
  RememberedList directories;
  for (;;) {
    int error = 0;
    const char* name = platform::next_listed_name(&open.listing, &error);
    if (name == nullptr) break;  // the end, or a listing that failed part-way: what was seen counts
    if (name[0] == '.') continue;
    const std::size_t name_length = std::strlen(name);
    if (name_length >= kWalkPathRoom - base) continue;
    std::memcpy(path + base, name, name_length + 1);
    platform::EntryStatus status;
    if (!status_for_walk(directory, name, &status)) continue;
    const ZQUFATTR info = information_of(status);
    if (status.kind == platform::EntryKind::directory) {
      if (!directories.add(name, name_length, info)) {
        (void)fail(walk.s, ZQENOMEM, zq::WHO_ZQUTTW);
        result = kOutOfMemory;
        break;
      }
      continue;
    }
    result = walk.callback(walk.s, path, walk.user, &info);
    if (result < 0) break;
  }
  platform::close_listing(&open.listing);

  if (result >= 0) {
    for (RememberedDirectory* remembered = directories.first; remembered != nullptr; remembered = remembered->next) {
      std::memcpy(path + base, name_of(remembered), remembered->name_length + 1);
      const int32_t answer = walk.callback(walk.s, path, walk.user, &remembered->info);
      if (answer < 0) {
        result = answer;
        break;
      }
      if (answer > 0) {
        const OpenDirectory inner_directory(platform::open_directory_at(directory, name_of(remembered)));
        if (inner_directory.fd < 0) continue;
        const int32_t inner = walk_directory(walk, inner_directory.fd, base + remembered->name_length);
        if (inner < 0) {
          result = inner;
          break;
        }
      }
    }
  }
  path[length] = '\0';
  return result;
}

}  // namespace

extern "C" {

// Walks the tree under directory (empty: the working directory, the paths
// then being relative), calling callback(s, path, user, info) for each file
// and directory as described above; flags are not used. For a directory the
// answer decides: positive walks into it, 0 passes it by. Returns the answer
// of the last file call-back in the top directory (0 when there was none), or
// the negative answer that stopped the walk; 1 with who 398 and error 14 when
// memory ran out (for the path buffer: nothing is walked; for remembering a
// directory: its listing stops and the directories remembered so far are
// still visited), 1 with error 8 for a NULL call-back. A directory that
// cannot be opened or listed, or whose name would not fit the path buffer,
// gives 0. A NULL session gives 1.
ZQAPI int32_t zquttw(ZQSESS* s, const char* directory, int32_t /*flags*/, ZQUTTWCB callback, void* user) noexcept {
  if (s == nullptr) return kOutOfMemory;
  if (callback == nullptr) {
    (void)fail(s, ZQEARG, zq::WHO_ZQUTTW);
    return kOutOfMemory;
  }
  if (directory == nullptr) directory = "";
  const std::size_t length = strnlen(directory, kWalkPathRoom);
  if (length == kWalkPathRoom) return 0;
  auto* path = static_cast<char*>(platform::allocate(kWalkPathRoom));
  if (path == nullptr) {
    (void)fail(s, ZQENOMEM, zq::WHO_ZQUTTW);
    return kOutOfMemory;
  }
  std::memcpy(path, directory, length + 1);
  (void)zqufnr(s, path);
  const Walk walk{s, callback, user, path};
  int32_t result = 0;
  const OpenDirectory top(platform::open_directory(length == 0 ? "." : path));
  if (top.fd >= 0) result = walk_directory(walk, top.fd, length);
  platform::release(path);
  return result;
}

}  // extern "C"
