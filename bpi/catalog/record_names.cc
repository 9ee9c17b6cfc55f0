// record_names.cc: a document entry's file name and filter list between the
// form stored in the catalog and the local form (zqcti, zqctncs).
//
// The catalog keeps names in the internal character set; hosts see them in
// the local one. Both directions go through the translation set "default".
// On this system's path model "/" separates in both forms: the stored form
// only turns a "\" given by a host into "/", and letter case is folded only
// when a caller asks for it (the key hash of the index entries folds by
// itself).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"

namespace {

using zq::fail;

constexpr int32_t kNoSession = -200;
constexpr char kNameSet[] = "default";
constexpr int32_t kNameRoom = 256;  // bytes of a translated name, its NUL included

// One name from the stored form to the local one, in place, through a
// buffer of kNameRoom bytes.
int32_t to_local(ZQSESS* s, char* name, std::size_t size) noexcept {
  char local[kNameRoom];
  if (zqnttr(s, name, static_cast<int32_t>(::strnlen(name, size)), local, sizeof local, ZQTROUT, 0, kNameSet) < 0)
    return -1;
  std::memcpy(name, local, std::strlen(local) + 1);
  return 0;
}

}  // namespace

extern "C" {

ZQAPI int32_t zqcti(ZQSESS* s, const char* path, char* out, int32_t out_size, int32_t upper) noexcept {
  if (s == nullptr) return kNoSession;
  if (path == nullptr || out == nullptr || out_size < 1) return fail(s, ZQEARG, zq::WHO_ZQCTI);
  if (zqnttr(s, path, -1, out, out_size, 0, 0, kNameSet) < 0) {
    if (s->error.zqerrno == ZQETOOBIG) return fail(s, ZQERECFULL, zq::WHO_ZQCTI);
    return -1;
  }
  for (char* at = out; *at != '\0'; ++at) {
    if (*at == '\\') *at = '/';
    if (upper != 0 && *at >= 'a' && *at <= 'z') *at = static_cast<char>(*at - 'a' + 'A');
  }
  return 0;
}

ZQAPI int32_t zqctncs(ZQSESS* s, ZQCREC* record, int32_t normalise) noexcept {
  if (s == nullptr) return kNoSession;
  if (record == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCTNCS);
  if (record->entry_count <= 0) return 0;
  ZQCDOC* entry = record->entries;
  if (entry == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCTNCS);
  if (to_local(s, entry->file_name, sizeof entry->file_name) != 0) return -1;
  if (to_local(s, entry->filters, sizeof entry->filters) != 0) return -1;
  if (normalise != 0) return zqufnr(s, entry->file_name);
  return 0;
}

}  // extern "C"
