// Fuzz target: the plug-in table "zelquor.ezq".
//
// Input: the table text. The target parses it directly and as the file on
// the search list, then looks every entry up by kind and name, resolves its
// library name to a file and asks for its entry points. The loader of the
// fuzz targets opens nothing a table names: only the engine's own rows
// ("zq*", the program's scope) resolve.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bpi/platform/memory.h"
#include "bpi/runtime/plugins.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

void check_entry(const ZQPLGENT& entry) {
  if (entry.kind < 0 || entry.kind >= zq::kPluginKindCount) stop("an entry of an unknown kind");
  if (std::memchr(entry.name, '\0', sizeof entry.name) == nullptr) stop("a name without its end");
  if (std::memchr(entry.library, '\0', sizeof entry.library) == nullptr) stop("a library without its end");
  for (const ZQPLGSLOT& slot : entry.entry_points) {
    if (std::memchr(slot.name, '\0', sizeof slot.name) == nullptr) stop("an entry point without its end");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Session session;
  ZQSESS* s = session.get();

  ZQPLGENT* entries = nullptr;
  int32_t count = -1;
  if (zq::parse_plugin_table(s, reinterpret_cast<const char*>(data), size, &entries, &count) == 0) {
    if (entries == nullptr || count < 0) stop("a parsed table without its array");
    for (int32_t i = 0; i < count; ++i) check_entry(entries[i]);
    zq::platform::release(entries);
  }

  zq::fuzz::write_file("zelquor.ezq", data, size);
  if (zqfftrd(s) != 0) return 0;
  if (s->plugin_entry_count != count) stop("the file and the text parse differently");
  for (int32_t i = 0; i < s->plugin_entry_count; ++i) {
    const ZQPLGENT entry = s->plugin_table[i];
    (void)zqfffnd(s, entry.name, entry.kind);
    char path[zq::kPluginLoadNameSize + 16];
    bool engine = false;
    (void)zqffpath(s, entry.library, path, sizeof path, &engine);
    void* addresses[zq::kPluginSlotCount] = {};
    (void)zqfff2a(s, entry.name, entry.kind, addresses);
  }
  return 0;
}
