// search_store.cc: the session search store (zqsmopen, zqsmclse), the
// object file (runtime/object_file.cc) that keeps a session's result sets,
// query texts, server list and saved queries.
//
// A store is named (a file that outlives the session, reopened by later
// sessions from hand-off tokens) or temporary (a fresh file in the session's
// temporary directory, deleted when the store closes). Stores always use
// native byte order (0x1000): they never travel between machines by file.
//
// A temporary file is made with the system's exclusive create (zqusftmp) and
// opened as an object file on that same descriptor, never by its name again,
// so nobody can slip another file under the name in between. A file is
// deleted on a failed open only when this open created it.
//
// States: no store -> open [zqsmopen] -> no store [zqsmclse]; the store name
// and kSessionTemporaryStore are set exactly while a store is open.
#include <cstring>

#include "bpi/platform/files.h"
#include "bpi/runtime/object_file.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;

// Stores are opened for writing in native order whatever the caller asks.
constexpr int32_t kStoreOpenBits = zq::mf::kNativeOrder | ZQRFWRITE;
constexpr int32_t kCreateBits = ZQRFTRUNC | ZQRFNEW | ZQRFOPENCR;

// Room of zqusftmp's name buffer.
constexpr std::size_t kTemporaryNameRoom = 261;

void forget_store_name(ZQSESS* s) {
  std::memset(s->store_file_name, 0, sizeof s->store_file_name);
  s->flags = static_cast<uint16_t>(s->flags & ~zq::kSessionTemporaryStore);
}

// A temporary store: a new file from zqusftmp, opened on its descriptor.
int32_t open_temporary_store(ZQSESS* s, char* name, int32_t mode) {
  if ((mode & ZQRFOPENCR) != 0) mode = (mode & ~ZQRFOPENCR) | ZQRFTRUNC;
  char path[kTemporaryNameRoom] = {};
  const int32_t fd = zqusftmp(s, path);
  if (fd < 0) return -1;
  if (std::strlen(path) >= zq::kStoreNameSize) {
    (void)zqrfcls(s, fd);
    (void)zq::platform::remove_name(path);
    return fail(s, ZQETOOBIG, zq::WHO_ZQSMOPEN);
  }
  // The file is new and empty: it is formatted whatever the creation bits.
  ZQMFILE* store = zq::mf::open_on_descriptor(s, fd, mode | kStoreOpenBits | ZQRFTRUNC);
  if (store == nullptr) {
    const ZQERR kept = s->error;
    (void)zq::platform::remove_name(path);
    s->error = kept;
    return -1;
  }
  s->search_store = store;
  s->store_mode = mode;
  std::memcpy(s->store_file_name, path, std::strlen(path) + 1);
  s->flags |= zq::kSessionTemporaryStore;
  if (name != nullptr) std::memcpy(name, path, std::strlen(path) + 1);
  return 0;
}

}  // namespace

extern "C" {

// Opens the session search store: the object file name with the open flags
// mode (plus write and native order), or with a NULL or empty name a new
// temporary file, whose path is copied into an empty (non-NULL) name buffer
// (room 261). 0, or -1: 16 when a store is open already (who 1171), 13 for a
// name too long to keep, or the object file's error (a file this call
// created is deleted again); -200 for a NULL session.
ZQAPI int32_t zqsmopen(ZQSESS* s, char* name, int32_t mode) noexcept {
  if (s == nullptr) return -200;
  if (s->search_store != nullptr) return fail(s, ZQEFULL, zq::WHO_ZQSMOPEN);
  forget_store_name(s);
  if (name == nullptr || name[0] == '\0') return open_temporary_store(s, name, mode);

  const std::size_t length = std::strlen(name);
  if (length >= zq::kStoreNameSize) return fail(s, ZQETOOBIG, zq::WHO_ZQSMOPEN);
  zq::platform::FileStatus status{};
  const bool existed = zq::platform::status_of_name(name, &status) == 0;
  ZQMFILE* store = zqmfinit(s, name, mode | kStoreOpenBits, 0);
  if (store == nullptr) {
    if (!existed && (mode & kCreateBits) != 0) {
      const ZQERR kept = s->error;
      (void)zq::platform::remove_name(name);
      s->error = kept;
    }
    return -1;
  }
  s->search_store = store;
  s->store_mode = mode;
  std::memcpy(s->store_file_name, name, length + 1);
  return 0;
}

// Closes the session search store and deletes it when it is temporary. 0; 1
// when the store was closed but the server-list slot could not be; -1 when
// the object file could not be closed (its error kept); -1 with 63 when no
// store is open (who 1172); -200 for a NULL session.
ZQAPI int32_t zqsmclse(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  if (s->search_store == nullptr) return fail(s, ZQENOACT, zq::WHO_ZQSMCLSE);
  int32_t result = 0;
  ZQERR first{};
  auto keep = [&](int32_t outcome) {
    if (result == 0) first = s->error;
    if (outcome < result || result == 0) result = outcome;
  };

  // Servers named in the store's server list are told here to release their
  // stores, once searches reach servers.

  if (s->store_list_slot != 0) {
    if (zqmfrcls(s, s->search_store, s->store_list_slot - 1) != 0) keep(1);
    s->store_list_slot = 0;
  }
  if (zqmfterm(s, s->search_store) != 0) keep(-1);
  s->search_store = nullptr;
  if ((s->flags & zq::kSessionTemporaryStore) != 0) {
    (void)zq::platform::remove_name(s->store_file_name);
  }
  forget_store_name(s);
  s->store_mode = 0;
  if (result != 0) s->error = first;
  return result;
}

}  // extern "C"
