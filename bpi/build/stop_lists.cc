// stop_lists.cc: the loader of a collection's stop list from its stop-list
// file (zquswset), as far as the dictionary open needs it today: a
// collection without a stop-list file gets an empty tables object, and a
// named stop-list file is refused with 62 until the file's reader exists.
//
// The empty tables object: no words and no index, the identity case table,
// a class map and word-machine table of zeros, empty class strings and
// machine string, copies of the OPT, STP and STF values, time 0. Its memory
// comes from the engine's heap, whatever allocator is given, so that
// zqstpfr frees all of it.
#include <cstring>

#include "bpi/index/stop_list.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
using zq::stop::kClassMapSize;
using zq::stop::kTableSize;

// The class map, the case table, the machine table and one NUL, which ends
// the empty word text, class strings and machine string.
constexpr std::size_t kTablesBytes = kClassMapSize + 2 * kTableSize + 1;

// A heap copy of text (NULL as empty), or NULL when there is no memory.
char* copy_of(const char* text) noexcept {
  if (text == nullptr) text = "";
  const std::size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(zq::platform::allocate(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

}  // namespace

ZQSTOPL* zquswset(ZQSESS* s, const char* file, const char* label, const char* filter, int32_t /*charset_type*/,
                  ZQSTOPL* tables, ZQSTPALLOC /*allocator*/, ZQSTREAM* /*messages*/) noexcept {
  if (s == nullptr) return nullptr;
  (void)zqecall(s);
  if (file != nullptr && static_cast<unsigned char>(file[0]) >= 0x20) {
    (void)fail(s, ZQENOTSUP, zq::WHO_ZQUSWSET);
    return nullptr;
  }
  const bool made = tables == nullptr;
  if (made) {
    tables = static_cast<ZQSTOPL*>(zq::platform::allocate_zeroed(sizeof(ZQSTOPL)));
    if (tables == nullptr) {
      (void)fail(s, ZQENOMEM, zq::WHO_ZQUSWSET);
      return nullptr;
    }
  } else {
    zq::stop::release_contents(tables);
  }
  auto* buffer = static_cast<unsigned char*>(zq::platform::allocate_zeroed(kTablesBytes));
  tables->text_buffer = buffer;
  tables->option = copy_of(label);
  tables->stop_file = copy_of(file);
  tables->stop_filter = copy_of(filter != nullptr ? filter : "s");
  if (buffer == nullptr || tables->option == nullptr || tables->stop_file == nullptr ||
      tables->stop_filter == nullptr) {
    if (made) {
      zqstpfr(tables);
    } else {
      zq::stop::release_contents(tables);
    }
    (void)fail(s, ZQENOMEM, zq::WHO_ZQUSWSET);
    return nullptr;
  }
  tables->class_map = buffer;
  tables->case_table = buffer + kClassMapSize;
  for (int32_t c = 0; c < kTableSize; ++c) tables->case_table[c] = static_cast<unsigned char>(c);
  tables->machine_table = tables->case_table + kTableSize;
  char* empty = reinterpret_cast<char*>(tables->machine_table + kTableSize);
  tables->words = empty;
  tables->class_strings = empty;
  tables->machine_string = empty;
  return tables;
}
