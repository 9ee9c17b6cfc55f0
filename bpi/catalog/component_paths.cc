// component_paths.cc: the component path area of a collection handle
// (zqbhpset) and the rebuild of a component's full path from it
// (zq::rebuild_component_path), laid out as component_paths.h shows.
//
// The paths of a collection's files mostly share their directory, so each
// is kept as a reference to the earlier component whose path shares the
// longest prefix with it (the first of equal lengths; -1 when none shares a
// character), the length of that prefix and the rest. A rebuild follows the
// references toward component 0; each points to a smaller number, so the
// walk ends within seven steps.
#include "bpi/catalog/component_paths.h"

#include <cstring>

#include "bpi/catalog/config_file.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::ComponentEntry;
using zq::ComponentPathArea;
using zq::fail;
using zq::kComponentCount;

constexpr int32_t kNoSession = -200;
constexpr std::size_t kLongestPath = zq::kComponentPathRoom - 1;

// The paths of the components from a block, NULL for an absent one.
void component_values(const ZQCFG* block, const char* (&values)[kComponentCount]) noexcept {
  const char* catalog = zq::find_config_value(block, "CAT");
  const char* index = zq::find_config_value(block, "CIX");
  const char* sequential = zq::find_config_value(block, "STC");
  const bool stands_in = (catalog == nullptr || index == nullptr) && sequential != nullptr;
  values[zq::kCatalogComponent] = stands_in ? sequential : catalog;
  values[zq::kCatalogIndexComponent] = stands_in ? nullptr : index;
  values[zq::kDictionaryComponent] = zq::find_config_value(block, "DCT");
  values[zq::kPostingsComponent] = zq::find_config_value(block, "REF");
  values[zq::kDynamicIndexComponent] = zq::find_config_value(block, "DYX");
  values[zq::kStopListComponent] = zq::find_config_value(block, "STP");
  values[zq::kDocumentDirectoryComponent] = zq::find_config_value(block, "PTH");
}

std::size_t common_prefix(const char* a, const char* b) noexcept {
  std::size_t length = 0;
  while (a[length] != '\0' && a[length] == b[length]) ++length;
  return length;
}

// The entry of component n without its suffix position.
ComponentEntry share_prefix(const char* const (&values)[kComponentCount], int32_t n) noexcept {
  ComponentEntry entry{-1, 0, 0};
  for (int32_t earlier = 0; earlier < n; ++earlier) {
    if (values[earlier] == nullptr) continue;
    const std::size_t length = common_prefix(values[earlier], values[n]);
    if (length > entry.prefix_length) {
      entry.prefix_component = static_cast<int16_t>(earlier);
      entry.prefix_length = static_cast<uint16_t>(length);
    }
  }
  return entry;
}

int32_t rebuild(const ComponentPathArea* area, int32_t n, char* out) noexcept {
  const ComponentEntry& entry = area->entries[n];
  if (entry.suffix_offset < sizeof(ComponentPathArea)) return -1;
  std::size_t length = 0;
  if (entry.prefix_component >= 0) {
    if (entry.prefix_component >= n || rebuild(area, entry.prefix_component, out) != 0) return -1;
    if (entry.prefix_length > std::strlen(out)) return -1;
    length = entry.prefix_length;
  }
  const char* suffix = reinterpret_cast<const char*>(area) + entry.suffix_offset;
  const std::size_t suffix_length = std::strlen(suffix);
  if (length + suffix_length > kLongestPath) return -1;
  std::memcpy(out + length, suffix, suffix_length + 1);
  return 0;
}

}  // namespace

int32_t zqbhpset(ZQSESS* s, void* area, const ZQCFG* block) noexcept {
  if (s == nullptr) return kNoSession;
  if (block == nullptr) return fail(s, ZQEARG, zq::WHO_ZQBHPSET);
  const char* values[kComponentCount];
  component_values(block, values);
  ComponentEntry entries[kComponentCount];
  std::size_t size = sizeof(ComponentPathArea);
  for (int32_t n = 0; n < kComponentCount; ++n) {
    entries[n] = ComponentEntry{-1, 0, 0};
    if (values[n] == nullptr) continue;
    if (std::strlen(values[n]) > kLongestPath) return fail(s, ZQETOOBIG, zq::WHO_ZQBHPSET);
    entries[n] = share_prefix(values, n);
    entries[n].suffix_offset = static_cast<uint16_t>(size);
    size += std::strlen(values[n] + entries[n].prefix_length) + 1;
  }
  const std::size_t rounded = (size + 3) & ~std::size_t{3};
  if (area != nullptr) {
    auto* head = static_cast<ComponentPathArea*>(area);
    auto* bytes = static_cast<char*>(area);
    std::memcpy(head->entries, entries, sizeof entries);
    for (int32_t n = 0; n < kComponentCount; ++n) {
      if (values[n] == nullptr) continue;
      const char* suffix = values[n] + entries[n].prefix_length;
      std::memcpy(bytes + entries[n].suffix_offset, suffix, std::strlen(suffix) + 1);
    }
    std::memset(bytes + size, 0, rounded - size);
  }
  return static_cast<int32_t>(rounded);
}

namespace zq {

int32_t rebuild_component_path(const void* area, int32_t n, char* out) noexcept {
  if (out == nullptr) return -1;
  out[0] = '\0';
  if (area == nullptr || n < 0 || n >= kComponentCount) return -1;
  if (rebuild(static_cast<const ComponentPathArea*>(area), n, out) != 0) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

}  // namespace zq
