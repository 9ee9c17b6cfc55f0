// file_attributes.cc: a file's attributes, its times and its deletion by name
// (zqufgatr, zqufsatr, zqrfdel).
//
// These are the engine's questions about names rather than open descriptors:
// the copy and move of files, the disks, the tree walk and the search along
// the search list all ask zqufgatr what a name is before they touch it. The
// system is reached through the name services of platform/files.h; each
// failure's errno is kept as the sub-code of the error block.
//
// Names follow the engine's path model: each operation works on a copy
// normalised by zqufnr ("\" taken for "/"), as every operation that takes a
// file name does. The drive word of ZQUFATTR holds the low 32 bits of the
// device id, good for telling whether two files share a file system and
// nothing else (there are no drive letters here).
#include <cstring>

#include "bpi/platform/files.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace platform = zq::platform;

constexpr int32_t kAccessBits = ZQUFREAD | ZQUFWRITE | ZQUFEXEC;

// zqufsatr knows how to set nothing but the modification time.
constexpr int32_t kSettableBits = ZQUFTIME;

// The record's "now" for zqufsatr: a modification time of -1.
constexpr uint32_t kCurrentTime = 0xFFFFFFFFu;

// A heap copy of name in the engine's path form (zqufnr), or NULL.
char* normal_copy(ZQSESS* s, const char* name, std::size_t length) noexcept {
  auto* copy = static_cast<char*>(platform::allocate(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name, length + 1);
  (void)zqufnr(s, copy);
  return copy;
}

// Frees the working copy on every way out of zqufgatr.
struct HeapText {
  char* text;
  ~HeapText() { platform::release(text); }
};

// The question of bit ZQUFCREATE: whether the directory that holds name (the
// part up to and including its last "/"; "." for a bare name) is a directory
// in which this process may create files. 0 with *writable set, or -2 with
// error 8 when that part is not a directory or cannot be asked about.
int32_t ask_parent(ZQSESS* s, char* name, bool* writable) noexcept {
  char* last = std::strrchr(name, '/');
  const char* parent = ".";
  char kept = '\0';
  if (last != nullptr) {
    kept = last[1];
    last[1] = '\0';  // "/a" keeps "/", "a/b" keeps "a/"
    parent = name;
  }
  platform::FileStatus status;
  const int result = platform::status_of_name(parent, &status);
  *writable = result == 0 && status.kind == platform::FileKind::directory &&
              platform::may_create_in(parent);
  if (last != nullptr) last[1] = kept;
  if (result != 0) {
    fail(s, ZQEARG, zq::WHO_ZQUFGATR, -result);
    return -2;
  }
  if (status.kind != platform::FileKind::directory) {
    fail(s, ZQEARG, zq::WHO_ZQUFGATR);
    return -2;
  }
  return 0;
}

}  // namespace

extern "C" {

// Fills the fields of *attributes that the query bits ask for and sets its
// answered word to the bits answered. 0; -1 when the name is NULL or empty
// (error 8) or the file does not exist (error 10; a ZQUFCREATE answer is kept,
// so a caller can learn that a missing file could be made); -2 for any other
// failure (error 8 when a directory on the way is not one, else 15). The
// descriptor is for the attr slots of filter layers and unused here.
ZQAPI int32_t zqufgatr(ZQSESS* s, const char* name, int32_t /*fd*/, int32_t query,
                       ZQUFATTR* attributes) noexcept {
  if (s == nullptr) return -200;
  if (attributes == nullptr) return fail(s, ZQEARG, zq::WHO_ZQUFGATR);
  attributes->size = 0;
  attributes->mtime = 0;
  attributes->answered = 0;
  attributes->group = 0;
  attributes->drive = 0;
  if (name == nullptr || name[0] == '\0') return fail(s, ZQEARG, zq::WHO_ZQUFGATR);

  std::size_t length = std::strlen(name);
  HeapText copy{normal_copy(s, name, length)};
  if (copy.text == nullptr) {
    fail(s, ZQENOMEM, zq::WHO_ZQUFGATR);
    return -2;
  }
  if ((query & ZQUFCREATE) != 0) {
    bool writable = false;
    if (ask_parent(s, copy.text, &writable) != 0) return -2;
    if (writable) attributes->answered = ZQUFCREATE;
  }
  // "dir/" names dir; "/" stays the root.
  if (length > 1 && copy.text[length - 1] == '/') copy.text[--length] = '\0';

  platform::FileStatus status;
  const int result = platform::status_of_name(copy.text, &status);
  if (result != 0) {
    const int32_t error = platform::name_error_number(-result, platform::NameCall::status);
    fail(s, error, zq::WHO_ZQUFGATR, -result);
    return error == ZQENOENT ? -1 : -2;
  }

  uint16_t answered = attributes->answered;
  if ((query & kAccessBits) != 0) {
    answered |= static_cast<uint16_t>(status.owner_access & static_cast<uint32_t>(query));
  }
  if ((query & ZQUFDIR) != 0 && status.kind == platform::FileKind::directory) {
    answered |= ZQUFDIR;
  }
  if ((query & ZQUFFILE) != 0 && status.kind == platform::FileKind::regular) {
    answered |= ZQUFFILE;
  }
  if ((query & ZQUFTIME) != 0) {
    attributes->mtime = static_cast<uint32_t>(status.modified);
    answered |= ZQUFTIME;
  }
  if ((query & ZQUFSIZE) != 0) {
    // The record holds 32 bits: a larger file shows its size modulo 4 GiB,
    // as the record always has.
    attributes->size = static_cast<uint32_t>(status.byte_count);
    answered |= ZQUFSIZE;
  }
  if ((query & ZQUFGROUP) != 0) {
    attributes->group = static_cast<uint16_t>(status.group);
    answered |= ZQUFGROUP;
  }
  if ((query & ZQUFDRIVE) != 0) {
    attributes->drive = static_cast<int32_t>(static_cast<uint32_t>(status.device));
    answered |= ZQUFDRIVE;
  }
  attributes->answered = answered;
  return 0;
}

// Sets the access and modification times of name to the record's
// modification time (the current time when it is -1). Only ZQUFTIME may be
// asked (other bits: error 8); without it nothing is done. 0, or -1 with 15
// (access denied), 10 (not found), 13 (name too long), 14 or 2.
ZQAPI int32_t zqufsatr(ZQSESS* s, const char* name, int32_t query, const ZQUFATTR* attributes,
                       int32_t /*reserved*/) noexcept {
  if (s == nullptr) return -200;
  if ((query & ~kSettableBits) != 0) return fail(s, ZQEARG, zq::WHO_ZQUFSATR);
  if ((query & ZQUFTIME) == 0) return 0;
  if (name == nullptr || attributes == nullptr) return fail(s, ZQEARG, zq::WHO_ZQUFSATR);
  const int64_t seconds =
      attributes->mtime == kCurrentTime ? -1 : static_cast<int64_t>(attributes->mtime);
  HeapText copy{normal_copy(s, name, std::strlen(name))};
  if (copy.text == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQUFSATR);
  const int result = platform::set_name_times(copy.text, seconds);
  if (result != 0) {
    return fail(s, platform::name_error_number(-result, platform::NameCall::set_times),
                zq::WHO_ZQUFSATR, -result);
  }
  return 0;
}

// Deletes a file. 0, or -1 with 8 (NULL or empty name), 15 (access denied,
// or a directory), 10 (not found, or a directory on the way is not one), 14
// or 2.
ZQAPI int32_t zqrfdel(ZQSESS* s, const char* name) noexcept {
  if (s == nullptr) return -200;
  if (name == nullptr || name[0] == '\0') return fail(s, ZQEARG, zq::WHO_ZQRFDEL);
  HeapText copy{normal_copy(s, name, std::strlen(name))};
  if (copy.text == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQRFDEL);
  const int result = platform::remove_name(copy.text);
  if (result != 0) {
    return fail(s, platform::name_error_number(-result, platform::NameCall::remove),
                zq::WHO_ZQRFDEL, -result);
  }
  return 0;
}

}  // extern "C"
