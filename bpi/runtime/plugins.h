// plugins.h: the session's plug-in table and its loaded libraries, for the
// parts of the engine that walk the table themselves (the filter identify
// probe, the first network driver) and for the tests.
#ifndef ZQ_RUNTIME_PLUGINS_H
#define ZQ_RUNTIME_PLUGINS_H

#include <cstddef>
#include <cstdint>

#include "bpi/runtime/session.h"

namespace zq {

constexpr std::size_t kPluginNameSize = 32;       // 31 characters and NUL
constexpr std::size_t kPluginLibrarySize = 258;   // 256 characters and NUL, as the table gives it
constexpr std::size_t kPluginLoadNameSize = 260;  // the library name of a load record
constexpr int32_t kPluginSlotCount = 4;
constexpr int32_t kPluginKindCount = 5;           // kind codes 0 to 4 (ZQPLGKIDF...)

// Bits of ZQPLGENT::flags.
constexpr std::uint16_t kEntryResolved = 0x1;  // every named entry point has its address
constexpr std::uint16_t kEntryFailed = 0x2;    // resolving failed once: error 85 from now on

// The number of entry points a kind carries; codes outside 0 to 4 count 2.
[[nodiscard]] int32_t plugin_slot_count(int32_t kind) noexcept;

// Parses table text (length bytes, not NUL-terminated) into a new heap array
// of entries. 0 with the array and its count (the array is never NULL, even
// for no entries); -1 with error 105 (sub-code -line) or 14, who 1486.
int32_t parse_plugin_table(ZQSESS* s, const char* text, std::size_t length, ZQPLGENT** entries,
                           int32_t* count) noexcept;

}  // namespace zq

// One entry point of a table entry: its name ("-" for none) and, once
// resolved, its address.
struct ZQPLGSLOT {
  char name[zq::kPluginNameSize];
  void* address;
};

// One row of the plug-in table, kept at the session in table order.
struct ZQPLGENT {
  int16_t kind;                                 // kind code, 0 to 4
  char name[zq::kPluginNameSize];               // pattern matched by zqfhmtch
  char library[zq::kPluginLibrarySize];         // library name as the table gives it
  ZQPLGSLOT entry_points[zq::kPluginSlotCount]; // unused slots are "-"
  uint16_t flags;                               // kEntry... bits
};

// One loaded library; ZQSESS::plugin_libraries holds pointers to these.
struct ZQPLGDLL {
  char name[zq::kPluginLoadNameSize];  // the library name as the table gives it
  void* handle;                        // for platform::release_library at session end
};

// The session's table, read on first use (0, or -1 with the reader's error).
int32_t zqfftab(ZQSESS* s, ZQPLGENT** table) noexcept;
// Reads the table into the session (0 or -1, the session left without one).
int32_t zqfftrd(ZQSESS* s) noexcept;
// The index of the first entry of kind whose name matches; -1 when none.
int32_t zqfffnd(ZQSESS* s, const char* name, int32_t kind) noexcept;
// The handle of a library name, loaded on first use. 0 or -1 (86, 15, 14).
int32_t zqffmod(ZQSESS* s, const char* library_name, void** library) noexcept;
// The file to load for a library name into path (room bytes); engine is set
// when the name stands for the engine itself. 0 or -1 (86, 15).
int32_t zqffpath(ZQSESS* s, const char* library_name, char* path, std::size_t room, bool* engine) noexcept;
// Resolves one entry point. 0 or -1 with error 85, who 1481.
int32_t zqffproc(ZQSESS* s, void* library, const char* name, void** address) noexcept;

namespace zq {
// Resolves the first slots named entry points of a table entry ("-" stays
// NULL) from its loaded library and keeps the addresses in the entry
// (kEntryResolved). 0, or -1 with zqffproc's error and the entry marked
// kEntryFailed.
int32_t resolve_entry_points(ZQSESS* s, ZQPLGENT& entry, void* library, int32_t slots) noexcept;
}  // namespace zq

#endif  // ZQ_RUNTIME_PLUGINS_H
