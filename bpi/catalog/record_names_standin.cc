// record_names_standin.cc: the name translation of document entries as the
// record reader needs it until the translation through the character table
// is linked in (weak definitions, which the real ones replace): a local name
// to the stored form with "\" turned into "/" and, with upper, the letters a
// to z folded; the stored form back to the local one unchanged.
#include <cstring>

#include "bpi/catalog/records.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

extern "C" {

__attribute__((weak)) int32_t zqcti(ZQSESS* s, const char* path, char* out, int32_t out_size,
                                    int32_t upper) noexcept {
  if (s == nullptr) return -200;
  if (path == nullptr || out == nullptr || out_size < 1) return zq::fail(s, ZQEARG, zq::WHO_CR_NAMES);
  const std::size_t length = std::strlen(path);
  if (length >= static_cast<std::size_t>(out_size)) return zq::fail(s, ZQERECFULL, zq::WHO_CR_NAMES);
  for (std::size_t i = 0; i <= length; ++i) {
    char c = path[i] == '\\' ? '/' : path[i];
    if (upper != 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out[i] = c;
  }
  return 0;
}

__attribute__((weak)) int32_t zqctncs(ZQSESS* s, ZQCREC* /*record*/, int32_t /*normalise*/) noexcept {
  return s == nullptr ? -200 : 0;
}

}  // extern "C"
