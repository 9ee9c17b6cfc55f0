// Fuzz target: a catalog record as a peer sends it (zqnrcinf), read over a
// scripted in-process channel into the areas of a catalog handle.
//
// Input: a mode byte, a peer-version byte, a chunk byte (the most bytes one
// read hands out), then what the peer sends. Mode bit 0 picks the
// collection: one of the default sizes, or a small one (4 fields, a value
// area of one 128-byte block); bits 1 and 2 the handle: its own areas, a
// caller block of exactly the size it asks for, caller areas not installed,
// or document entries only (the session's scratch block); bit 3 the full
// form, bit 4 the names as they are. The caller block is a heap block of
// its own, so that a write past it shows. A failure must leave an error; a
// record read must lie inside its areas, with every name and text ended
// within its room.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/runtime/session.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr uint16_t kCountedBinary = 24;
constexpr int32_t kMaxFieldsCode = 512;  // the information code of the fields a record holds

// What the peer sends, and how much of it one read hands out.
zq::fuzz::Script script;

int32_t script_read(ZQNFB* channel, void* buffer, int32_t length) {
  return zq::fuzz::read_script(&script, channel, buffer, length);
}
int32_t script_write(ZQNFB*, const void*, int32_t length) { return length; }
int32_t script_close(ZQNFB*) { return 0; }

bool ended(const char* text, std::size_t room) { return std::memchr(text, '\0', room) != nullptr; }

// The record read must lie in the areas it was read into.
void check_record(const ZQCREC& record, const ZQCH* c, const char* values, std::size_t value_room,
                  int32_t field_room) {
  if (record.entry_count < 0 || record.entry_count > 1) stop("more entries than the handle holds");
  if (record.entry_count == 1) {
    if (static_cast<void*>(record.entries) != static_cast<void*>(c->buffer)) stop("the entry is not the handle's");
    if (!ended(record.entries->file_name, sizeof record.entries->file_name)) stop("a file name past its room");
    if (!ended(record.entries->filters, sizeof record.entries->filters)) stop("a filter list past its room");
  }
  if (record.field_count < 0 || record.field_count > field_room) stop("more fields than the table holds");
  std::size_t used = 0;
  for (int32_t i = 0; i < record.field_count; ++i) {
    const ZQCFLD& f = record.fields[i];
    const auto* value = static_cast<const char*>(f.value);
    const std::size_t size = f.length + (f.tag == kCountedBinary ? 0u : 1u);
    if (value != values + used || used + size > value_room) stop("a value outside the value area");
    if (f.tag != kCountedBinary && value[f.length] != '\0') stop("a text without its NUL");
    used += size;
  }
}

}  // namespace

void zq::fuzz::prepare_target() {
  const char table[] = "KITT z zq* zqtwl1op\nKITT default zq* zqtwl1op\n";
  zq::fuzz::write_file("zelquor.ezq", reinterpret_cast<const uint8_t*>(table), sizeof table - 1);
  (void)::chmod("zelquor.ezq", 0644);
  const std::string here = zq::fuzz::work_directory();
  zq::fuzz::Session session;
  ZQBPARM small{-1, -1, -1, -1, -1, -1, 1, -1, 4, -1, -1};
  const uint8_t dictionary[8] = {};
  zq::fuzz::write_file("c.dct", dictionary, sizeof dictionary);
  zq::fuzz::write_file("c.ref", dictionary, 1);
  for (const char* name : {"big", "small"}) {
    const std::string configuration =
        std::string("CAT = ") + name + ".cat\nCIX = " + name + ".cix\nDCT = c.dct\nREF = c.ref\n";
    zq::fuzz::write_file((std::string(name) + ".CFG").c_str(), reinterpret_cast<const uint8_t*>(configuration.data()),
                         configuration.size());
    const std::string base = here + "/" + name;
    if (zqcvcrt(session.get(), (base + ".cat").c_str(), (base + ".cix").c_str(),
                std::strcmp(name, "small") == 0 ? &small : nullptr, 0) != 0)
      stop("the collections cannot be made");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const uint8_t mode = input.byte();
  const uint8_t version = input.byte();
  script = zq::fuzz::Script{};
  script.chunk = 1 + input.byte();
  script.bytes = input.data();
  script.size = input.size();

  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  char letters[] = "r";
  const uint16_t collection = zqbxop(s, (mode & 1) != 0 ? "small" : "big", letters, "r");
  if (collection == 0) stop("the collection does not open");
  const int32_t kind = (mode >> 1) & 3;
  const int32_t flags = ZQCHFREAD | (kind == 1 || kind == 2 ? ZQCHFCALLER : 0) | (kind == 3 ? ZQCHFENTRIES : 0);
  ZQCH* c = zqchop(s, collection, 0, 0, flags);
  if (c == nullptr) stop("the catalog handle does not open");
  void* block = nullptr;
  if (kind == 1) {
    block = std::malloc(static_cast<std::size_t>(zqchgi(s, c)));
    if (block == nullptr || zqchsi(s, c, block) != 0) stop("the caller block is not installed");
  }
  void* areas[2] = {};
  void* value_areas[2] = {};
  int32_t capacity = 0;
  if (zqchin(s, c, areas, value_areas, &capacity) != 0) stop("the handle's areas are not told");
  int32_t max_fields = 0;
  if (zqbhgi(s, collection, kMaxFieldsCode, &max_fields) != 0) stop("the field count is not told");

  std::vector<unsigned char> buffer(1024, 0xEE);
  ZQNFB* channel = zq::fuzz::hand_channel(s, script_read, script_write, script_close, version, buffer.data(),
                                          static_cast<int32_t>(buffer.size()));
  if (channel == nullptr) stop("no memory for the channel");

  ZQCREC record{};
  if (zqnrcinf(channel, c, &record, (mode >> 3) & 1, (mode >> 4) & 1) != 0) {
    if (zqegerr(s) <= 0) stop("a record refused without an error number");
  } else if (kind == 3) {
    const std::size_t table = static_cast<std::size_t>(record.field_count) * sizeof(ZQCFLD);
    if (record.field_count > 0 && static_cast<void*>(record.fields) != s->net_scratch) stop("fields off the scratch block");
    check_record(record, c, reinterpret_cast<const char*>(record.fields) + table,
                 static_cast<std::size_t>(s->net_scratch_size) - (record.field_count > 0 ? table : 0), max_fields);
  } else {
    check_record(record, c, static_cast<const char*>(value_areas[0]), static_cast<std::size_t>(capacity),
                 max_fields);
  }
  if (channel->buffer != nullptr) stop("the packet buffer stays lent out");
  std::free(channel);
  if (zqchcl(s, c) != 0 || zqbhcl(s, collection) != 0) stop("the handles do not close");
  std::free(block);
  return 0;
}
