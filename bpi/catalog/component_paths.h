// component_paths.h: the component path area a collection handle keeps
// (component_paths.cc): the locator of the collection and the full paths of
// its seven component files, each stored as the part that follows the
// longest prefix it shares with the path of an earlier component.
//
// The area (native byte order; it lives in memory only):
//
//   OFFSET  SIZE        FIELD      MEANING
//        0   670        locator    the collection's ZQBLOC, written by the caller
//      670   7 x 6      entries    one ComponentEntry per component number
//      712   ...        suffixes   NUL-terminated, in component order
//
// and its size is rounded up to a multiple of 4. Component numbers and the
// keys of the configuration block they come from:
//
//   0 CAT, or STC when CAT or CIX is missing and STC is given
//   1 CIX (absent when STC stands in for the catalog)
//   2 DCT   3 REF   4 DYX   5 STP   6 PTH
#ifndef ZQ_CATALOG_COMPONENT_PATHS_H
#define ZQ_CATALOG_COMPONENT_PATHS_H

#include <cstddef>
#include <cstdint>

#include "bpi/runtime/environment.h"
#include "bpi/zq.h"

namespace zq {

constexpr int32_t kComponentCount = 7;

constexpr int32_t kCatalogComponent = 0;
constexpr int32_t kCatalogIndexComponent = 1;
constexpr int32_t kDictionaryComponent = 2;
constexpr int32_t kPostingsComponent = 3;
constexpr int32_t kDynamicIndexComponent = 4;
constexpr int32_t kStopListComponent = 5;
constexpr int32_t kDocumentDirectoryComponent = 6;

// Room of a rebuilt path: 260 characters and the NUL.
constexpr int32_t kComponentPathRoom = static_cast<int32_t>(kFullNameSize);

struct ComponentEntry {
  int16_t prefix_component;  // the earlier component sharing the longest prefix, or -1
  uint16_t prefix_length;    // characters of that component's path that this one starts with
  uint16_t suffix_offset;    // from the start of the area to the rest of the path; 0 = absent
};

// The head of the area; the suffixes follow it. The area must be aligned for
// its 16-bit words (any heap block is).
struct ComponentPathArea {
  ZQBLOC locator;
  ComponentEntry entries[kComponentCount];
};
static_assert(sizeof(ZQBLOC) == 670, "the locator copy: 261 + 261 + 4 + 80 + 64 bytes");
static_assert(offsetof(ComponentPathArea, entries) == 670, "the entries follow the locator");
static_assert(sizeof(ComponentEntry) == 6, "three 16-bit words");
static_assert(sizeof(ComponentPathArea) == 712, "the suffixes start at 712");

// Rebuilds the full path of component n from the area into out (room
// kComponentPathRoom): 0; -1 and an empty string when the component is
// absent, n is not a component number, or the area is not one zqbhpset made.
[[nodiscard]] int32_t rebuild_component_path(const void* area, int32_t n, char* out) noexcept;

}  // namespace zq

// With a NULL area, the size the area needs for the paths of block (rounded
// up to a multiple of 4); else fills its entries and suffixes (the locator
// copy is the caller's) and returns the same size. -1 with who 2053: 8 for a
// NULL block, 13 for a path of more than 260 characters; -200 without a
// session.
[[nodiscard]] int32_t zqbhpset(ZQSESS* s, void* area, const ZQCFG* block) noexcept;

#endif  // ZQ_CATALOG_COMPONENT_PATHS_H
