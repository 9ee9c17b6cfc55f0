// filter_chain.cc: filter chains, the stacks of stream layers that every
// document is read and written through, built from a filter spec such as
// "t/i=default:s" (zqfhop, zqfopn, zqfdopen); the lookup of filters by name in
// the built-in table and the plug-in table (zqfhfind, zqfbifnd, zqfhmtch); and
// the probe that asks a chain's filters whether they want the document's file
// attributes (zqfhcatr).
//
// Spec syntax: element { ":" element } [ "!" text ]. The leftmost element is
// the outermost layer, the rightmost the innermost, which must be a source
// (ZQFISRC). An element is a filter name followed by the filter's options;
// the text after the first "!" belongs to the chain as a whole. Each filter is
// handed a pointer to its element inside a copy of the whole spec, so that it
// sees the later elements and the "!" text behind its own.
//
// Building a chain (zqfhop, through open_chain):
//   1. Info pass, innermost element first: every element's filter is looked
//      up and its info routine says what its layer needs (ZQFINFO). The
//      layer's saved words and its size follow from that and from the
//      position words of the layers inside it. When the innermost element is
//      not a source, "s" is appended and the pass starts over.
//   2. One block is allocated for the whole chain and the layers are laid out
//      in it back to back, outermost first (zqfbin), each recording the
//      block's size; zqfclose on the outermost layer frees it.
//   3. Open pass, innermost element first: each filter's open routine
//      installs its slots on its layer; then the layer's saved words are
//      filled, so that the chain's start is a position zqfseek can return to.
//
// Invariants:
//   1. The working table (one heap block: the element entries and the filter spec's
//      copy) lives for one call of zqfhop and is released on every path.
//   2. Once the chain's block is allocated, a failure closes the whole chain
//      through its outermost layer and leaves the error of the failing step:
//      layers not yet opened still have the default slots zqfbin gave them.
//   3. An element whose layer would have no bytes (no position words of its
//      own or of inner layers, no buffer, private or extra bytes) gets no
//      piece of the block; its buffer-size word holds -1 as the mark, and its
//      open routine is handed the layer of its nearest inner element.
//   4. A layer with a buffer over 255 bytes, or one that keeps its own
//      position (ZQFIOWNP), must not keep the generic tell and seek, which
//      carry the offset in the buffer in 8 bits.
//   5. Every layer has saved words for its own words and those of all layers
//      inside it, ZQFIOWNP or not: the refill helper and zqftell keep the
//      inner chain's position behind the layer's own words.
#include "bpi/documents/filter_chain.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"

namespace {

// The built-in table: rows of pattern, open routine, info routine, ended by
// a row without a pattern. Every other filter comes from the plug-in table.
const zq::FilterRow zqfbitab[] = {
    {"s*", zqfsop, zqfsin},
    {"rl*", zqfrlop, zqfrlin},
    {nullptr, nullptr, nullptr},
};

using zq::fail;

constexpr int32_t kNoSession = -200;
constexpr int32_t kInvalidInfo = -400;

// A spec holds at most this many characters; one whose innermost element is
// not a source, to which "s" is appended, at most 252.
constexpr std::size_t kLongestSpec = 255;
constexpr std::size_t kLongestSpecWithoutSource = 252;

// Mode words of a chain opened without a vector (zqfopn among others), and
// of the attribute probe.
constexpr int32_t kDefaultMode0 = 348;
constexpr int32_t kDefaultMode1 = 0;
constexpr int32_t kProbeMode0 = 64;
constexpr int32_t kProbeMode1 = 3;

// Bit of the caller's mode word 0 that makes the lookup try the plug-in
// table before the built-in one.
constexpr int32_t kModeReverseLookup = 0x01;

// ZQFINFO limits.
constexpr int32_t kKnownInfoFlags = 0x3F;
constexpr int32_t kLargestWordCount = 65535;
constexpr int32_t kOwnWordMask = 0xFF;  // a layer is given the low 8 bits of its count

// zqfhfind results.
constexpr int32_t kFound = 0;
constexpr int32_t kNoOpenRoutine = 1;
constexpr int32_t kNoSuchFilter = 2;

// The source element appended to a spec whose innermost element is not a
// source.
constexpr const char* kSourceElement = "s";

// Rows registered through set_test_filters (the test seam), or NULL.
const zq::FilterRow* test_rows = nullptr;

// One element of the chain being built.
struct Element {
  const char* text;  // inside the filter spec's copy, or kSourceElement
  ZQFLTOPEN open;
  ZQFLTINFO info;
  ZQFINFO needs;           // as the info routine left it; buffer_size -1: no layer
  int32_t saved_words;     // the layer's saved words
  std::size_t layer_size;  // bytes of its piece of the block, 0 = no layer
  ZQSTREAM* layer;         // its piece of the block, once laid out
};

// The working table, one heap block: this header, then room for every
// element of the filter spec and an appended source.
struct WorkTable {
  Element* elements;  // behind the header
  int32_t count;      // elements in use
  char spec[kLongestSpec + 1];
};

bool ends_name(char c) { return c == '\0' || c == '!' || c == '/' || c == ':'; }

// Searches rows for the element; kFound with the routines, else kNoSuchFilter.
int32_t find_in_rows(ZQSESS* s, const zq::FilterRow* rows, const char* element, ZQFLTOPEN* open, ZQFLTINFO* info) {
  for (const zq::FilterRow* row = rows; row->pattern != nullptr; ++row) {
    if (zqfhmtch(s, row->pattern, element) == 0) {
      *open = row->open;
      *info = row->info;
      return kFound;
    }
  }
  return kNoSuchFilter;
}

// The plug-in step of the lookup: the test rows, then the plug-in table
// (kind KIDF), whose first two entry points are the open and info routines.
// Returns kFound, kNoOpenRoutine, kNoSuchFilter, or -1 when reading the table
// or loading a plug-in failed (the loader's error stands).
int32_t find_plugin_filter(ZQSESS* s, const char* element, ZQFLTOPEN* open, ZQFLTINFO* info) {
  if (test_rows != nullptr && find_in_rows(s, test_rows, element, open, info) == kFound) {
    return *open != nullptr ? kFound : kNoOpenRoutine;
  }
  void* entry_points[3];
  switch (zqfff2a(s, element, ZQPLGKIDF, entry_points)) {
    case 0:
      *open = reinterpret_cast<ZQFLTOPEN>(entry_points[0]);
      *info = reinterpret_cast<ZQFLTINFO>(entry_points[1]);
      return kFound;
    case 1:
      return kNoOpenRoutine;
    case 2:
      return kNoSuchFilter;
    default:
      // A session without any plug-in table has the built-in filters only.
      return s->error.zqerrno == ZQENOENT ? kNoSuchFilter : -1;
  }
}

// Whether element, an element of the source filter, names a raw descriptor
// or opens for writing; the options are read as the source filter reads
// them, up to the next ":" or "!".
bool source_element_untrusted(const char* element) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  const char* end = element;
  while (*end != '\0' && *end != ':' && *end != '!') ++end;
  if (std::memchr(element, '#', static_cast<std::size_t>(end - element)) != nullptr) return true;
  const char* p = element;
  if (p < end && lower(*p) == 's') ++p;
  if (p >= end) return false;
  int32_t letters_left = 0;
  switch (lower(*p)) {
    case 'w':
    case 'a':
    case '+':
      return true;
    case 'r':
      letters_left = 2;
      break;
    case 'b':
      letters_left = 1;
      break;
    default:
      return false;
  }
  // A "+" among the letters that follow makes the mode read-write.
  for (++p; letters_left > 0 && p < end; ++p, --letters_left) {
    if (*p == '+') return true;
    if (lower(*p) != 'b') break;
  }
  return false;
}

// Bytes the element's layer takes in the block, 0 when it gets none. The
// needs are already checked to be valid.
std::size_t size_layer(const Element& e, int32_t inner_words) {
  const ZQFINFO& n = e.needs;
  if (n.position_words == 0 && inner_words == 0 && n.buffer_size == 0 && n.private_size == 0 &&
      n.extra_size == 0) {
    return 0;
  }
  return zq::stream_layer_size(n.buffer_size, n.position_words & kOwnWordMask, n.private_size, e.saved_words,
                               n.extra_size);
}

// Result of plan_pass when the innermost element is not a source and "s"
// has been appended: the pass must run again.
constexpr int32_t kSourceAppended = 1;

// One info pass (see the design block): fills every element's needs, saved
// words and layer size, innermost first, and sets *block_size. Returns 0,
// kSourceAppended, or the result of zqfhop with the error set.
int32_t plan_pass(ZQSESS* s, const char* file_name, WorkTable* table, int32_t mode0, int32_t mode1, int32_t reverse,
                  bool untrusted, std::size_t spec_length, bool appended, std::size_t* block_size) {
  int32_t inner_words = 0;
  std::size_t total = 0;
  for (int32_t i = table->count - 1; i >= 0; --i) {
    Element& e = table->elements[i];
    if (zqfhfind(s, e.text, &e.open, &e.info, reverse) != 0) return -1;
    if (untrusted && e.open == zqfsop && source_element_untrusted(e.text)) return fail(s, ZQEARG, zq::WHO_ZQFHOP);

    e.needs = ZQFINFO{};
    e.needs.buffer_size = zq::kLargestGenericBuffer;
    e.needs.position_words = 1;
    e.needs.inner_words = inner_words;
    e.needs.mode1 = mode1;
    e.needs.mode0 = mode0;
    e.needs.unused = untrusted ? zq::ZQFINTNOSRV : 0;
    if (e.info != nullptr && e.info(s, file_name, e.text, &e.needs) != 0) return -1;
    const ZQFINFO& n = e.needs;
    if (n.flags < 0 || n.flags > kKnownInfoFlags || n.position_words < 0 || n.position_words > kLargestWordCount ||
        n.buffer_size < 0 || n.private_size < 0 || n.extra_size < 0) {
      fail(s, ZQEARG, zq::WHO_ZQFHOP);
      return kInvalidInfo;
    }
    // A buffer the layer head's 16-bit field cannot describe.
    if (n.buffer_size > zq::kLargestStreamBuffer) return fail(s, ZQETOOBIG, zq::WHO_ZQFHOP);

    // Room for the layer's own words and the inner chain's, also when it
    // keeps its own position: the refill helper (zqfbinit) and zqftell put
    // the inner chain's position behind the layer's own words in any layer.
    e.saved_words = inner_words + n.position_words;
    e.layer_size = size_layer(e, inner_words);
    e.layer = nullptr;
    inner_words += n.position_words;
    if (e.layer_size == 0) {
      e.needs.buffer_size = -1;
    } else {
      total += e.layer_size;
      // allocsize is a signed 32-bit field.
      if (total > static_cast<std::size_t>(INT32_MAX)) return fail(s, ZQETOOBIG, zq::WHO_ZQFHOP);
    }

    const bool source = (n.flags & ZQFISRC) != 0;
    const bool innermost = i == table->count - 1;
    if (source && !innermost) return fail(s, ZQEFULL, zq::WHO_ZQFHOP);
    if (innermost && !source) {
      // An appended "s" that does not declare itself a source leaves the
      // chain without one.
      if (appended) return fail(s, ZQEFULL, zq::WHO_ZQFHOP);
      if (spec_length > kLongestSpecWithoutSource) return fail(s, ZQETOOBIG, zq::WHO_ZQFHOP);
      table->elements[table->count] = Element{};
      table->elements[table->count].text = kSourceElement;
      ++table->count;
      return kSourceAppended;
    }
  }
  *block_size = total;
  return 0;
}

// The info pass, run again from the new innermost element when a source had
// to be appended (every info routine is then asked again).
int32_t plan_chain(ZQSESS* s, const char* file_name, WorkTable* table, int32_t mode0, int32_t mode1, int32_t reverse,
                   bool untrusted, std::size_t spec_length, std::size_t* block_size) {
  const int32_t planned =
      plan_pass(s, file_name, table, mode0, mode1, reverse, untrusted, spec_length, false, block_size);
  if (planned != kSourceAppended) return planned;
  return plan_pass(s, file_name, table, mode0, mode1, reverse, untrusted, spec_length, true, block_size);
}

// Lays the chain out in block, outermost first, each layer pointing at the
// next one inward. Returns the outermost layer (NULL when no element has a
// layer). The sizes were checked by the info pass, so zqfbin cannot refuse.
ZQSTREAM* lay_out_chain(ZQSESS* s, WorkTable* table, unsigned char* block, std::size_t block_size) {
  std::size_t offset = 0;
  ZQSTREAM* outermost = nullptr;
  ZQSTREAM* previous = nullptr;
  for (int32_t i = 0; i < table->count; ++i) {
    Element& e = table->elements[i];
    if (e.layer_size == 0) continue;
    const ZQFINFO& n = e.needs;
    (void)zqfbin(s, n.buffer_size, n.position_words & kOwnWordMask, n.private_size, e.saved_words, n.extra_size,
                 block + offset);
    e.layer = reinterpret_cast<ZQSTREAM*>(block + offset);
    e.layer->allocsize = static_cast<int32_t>(block_size);
    e.layer->next = nullptr;
    if (previous != nullptr) previous->next = e.layer;
    if (outermost == nullptr) outermost = e.layer;
    previous = e.layer;
    offset += e.layer_size;
  }
  return outermost;
}

// The open pass, innermost element first. Returns 0, or the result of
// zqfhop with the error set.
int32_t open_elements(ZQSESS* s, const char* file_name, WorkTable* table, int32_t mode0, int32_t mode1) {
  ZQSTREAM* layer = nullptr;  // that of the nearest element at or inside i with one
  for (int32_t i = table->count - 1; i >= 0; --i) {
    Element& e = table->elements[i];
    if (e.layer != nullptr) layer = e.layer;
    // Only an innermost element with no bytes at all can leave this NULL.
    if (layer == nullptr) return fail(s, ZQENOTSUP, zq::WHO_ZQFHOP);
    layer->mode[0] = mode0;
    layer->mode[1] = mode1;
    const int32_t opened = e.open(file_name, e.text, layer, 0);
    if (opened != 0) return opened;

    const bool own_position = (e.needs.flags & ZQFIOWNP) != 0;
    if ((e.needs.buffer_size > zq::kLargestGenericBuffer || own_position) &&
        (layer->tell == zq::stream_generic_tell || layer->seek == zq::stream_generic_seek)) {
      return fail(s, ZQENOTSUP, zq::WHO_ZQFHOP);
    }
    // The layer's start becomes a position zqfseek can return to: its own
    // words, then where the chain inside it stands.
    if (e.layer != nullptr && !own_position && layer->saved != nullptr) {
      std::memcpy(layer->saved, layer->words, static_cast<std::size_t>(layer->nwords) * sizeof(ZQSPOS));
      if (layer->next != nullptr && zqftsize(layer->next) > 0) {
        const int32_t told = zqftell(layer->next, layer->saved + layer->nwords);
        if (told != 0) return told;
      }
    }
  }
  return 0;
}

// Builds the chain once the arguments are checked and the filter spec is known to
// fit. Returns 0 with *stream set, or the failure result.
int32_t build_chain(ZQSESS* s, const char* file_name, const char* spec, int32_t mode0, int32_t mode1,
                    int32_t reverse, bool untrusted, ZQSTREAM** stream) {
  const std::size_t spec_length = std::strlen(spec);
  int32_t count = 1;
  for (const char* p = spec; *p != '\0' && *p != '!'; ++p) {
    if (*p == ':') ++count;
  }
  static_assert(sizeof(WorkTable) % alignof(Element) == 0, "the elements follow the header on a boundary");
  const std::size_t table_size = sizeof(WorkTable) + static_cast<std::size_t>(count + 1) * sizeof(Element);
  auto* table = static_cast<WorkTable*>(zq::platform::allocate_zeroed(table_size));
  if (table == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQFHOP);
  table->elements = reinterpret_cast<Element*>(table + 1);
  table->count = count;
  std::memcpy(table->spec, spec, spec_length + 1);
  table->elements[0].text = table->spec;
  int32_t next = 1;
  for (char* p = table->spec; *p != '\0' && *p != '!'; ++p) {
    if (*p == ':') table->elements[next++].text = p + 1;
  }

  std::size_t block_size = 0;
  int32_t result = plan_chain(s, file_name, table, mode0, mode1, reverse, untrusted, spec_length, &block_size);
  unsigned char* block = nullptr;
  ZQSTREAM* outermost = nullptr;
  if (result == 0) {
    block = static_cast<unsigned char*>(zq::platform::allocate(block_size > 0 ? block_size : 1));
    if (block == nullptr) result = fail(s, ZQENOMEM, zq::WHO_ZQFHOP);
  }
  if (result == 0) {
    outermost = lay_out_chain(s, table, block, block_size);
    if (outermost == nullptr) {
      zq::platform::release(block);
      block = nullptr;
      result = fail(s, ZQENOTSUP, zq::WHO_ZQFHOP);
    }
  }
  if (result == 0) result = open_elements(s, file_name, table, mode0, mode1);
  if (result == 0) {
    *stream = outermost;
  } else if (outermost != nullptr) {
    // zqfclose reports its own failures; the failing step's error stands.
    ZQERR kept{};
    (void)zqegsav(s, &kept);
    (void)zqfclose(outermost);
    (void)zqessav(s, &kept);
  }
  zq::platform::release(table);
  return result;
}

}  // namespace

namespace zq {

// Checks the arguments in order, the last failing check deciding, then builds
// the chain. *stream is NULL on every failure but the missing session.
int32_t open_chain(ZQSESS* s, const char* file_name, const char* spec, const int32_t* modes, int32_t count,
                   bool untrusted, ZQSTREAM** stream) noexcept {
  if (s == nullptr) return kNoSession;
  int32_t bad = 0;
  if (file_name == nullptr) bad = -302;
  if (spec == nullptr) bad = -303;
  if (stream == nullptr) bad = -304;
  if (count > 0 && modes == nullptr) bad = -305;
  if (stream != nullptr) *stream = nullptr;
  if (bad != 0) {
    fail(s, ZQEARG, WHO_ZQFHOP);
    return bad;
  }
  if (std::strlen(spec) > kLongestSpec) return fail(s, ZQETOOBIG, WHO_ZQFHOP);
  if (zqesmsg(s, "") != 0) return fail(s, s->error.zqerrno, WHO_ZQFHOP);

  const int32_t mode0 = count >= 1 ? modes[0] : kDefaultMode0;
  const int32_t mode1 = count >= 2 ? modes[1] : kDefaultMode1;
  const int32_t reverse = (count >= 1 && (modes[0] & kModeReverseLookup) != 0) ? 1 : 0;
  if (spec[0] == '\0') spec = kSourceElement;
  return build_chain(s, file_name, spec, mode0, mode1, reverse, untrusted, stream);
}

void set_test_filters(const FilterRow* rows) noexcept { test_rows = rows; }

int32_t chain_wants_attributes(ZQSESS* s, const char* file_name, const char* spec, bool untrusted) noexcept {
  if (s == nullptr) return kNoSession;
  if (spec == nullptr || spec[0] == '\0') return 0;
  int32_t result = 0;
  const char* element = spec;
  for (;;) {
    ZQFLTOPEN open = nullptr;
    ZQFLTINFO info = nullptr;
    if (zqfhfind(s, element, &open, &info, 0) != 0) return -1;
    if (info != nullptr) {
      ZQFINFO needs{};
      needs.mode1 = kProbeMode1;
      needs.mode0 = kProbeMode0;
      needs.unused = untrusted ? ZQFINTNOSRV : 0;
      if (info(s, file_name, element, &needs) != 0) return -1;
      if ((needs.flags & ZQFIATTR) != 0) result = 1;
    }
    while (*element != '\0' && *element != ':' && *element != '!') ++element;
    if (*element == '!') return 0;
    if (*element == '\0') return result;
    ++element;
  }
}

}  // namespace zq

extern "C" {

// Builds and opens the chain spec over file_name; see open_chain.
ZQAPI int32_t zqfhop(ZQSESS* s, const char* file_name, const char* spec, const int32_t* modes, int32_t count,
                     ZQSTREAM** stream) noexcept {
  return zq::open_chain(s, file_name, spec, modes, count, false, stream);
}

// zqfhop with the default mode words; the outermost layer, or NULL.
ZQAPI ZQSTREAM* zqfopn(ZQSESS* s, const char* file_name, const char* spec) noexcept {
  ZQSTREAM* stream = nullptr;
  if (zq::open_chain(s, file_name, spec, nullptr, 0, false, &stream) != 0) return nullptr;
  return stream;
}

// Opens spec over the descriptor fd, already open: "#" and fd in decimal are
// appended to the filter spec, where the innermost source reads them as its
// descriptor option. An empty spec stands for "s" here too. The outermost
// layer, or NULL (error 8 for a descriptor outside 0..99999).
ZQAPI ZQSTREAM* zqfdopen(ZQSESS* s, int32_t fd, const char* spec) noexcept {
  if (s == nullptr) return nullptr;
  ZQSTREAM* stream = nullptr;
  if (spec == nullptr) {
    (void)zq::open_chain(s, "", nullptr, nullptr, 0, false, &stream);
    return nullptr;
  }
  if (fd < 0 || fd > 99999) {
    fail(s, ZQEARG, zq::WHO_ZQFHOP);
    return nullptr;
  }
  if (spec[0] == '\0') spec = kSourceElement;
  const std::size_t length = std::strlen(spec);
  if (length > kLongestSpec) {
    fail(s, ZQETOOBIG, zq::WHO_ZQFHOP);
    return nullptr;
  }
  char with_descriptor[kLongestSpec + 8];
  std::memcpy(with_descriptor, spec, length);
  std::snprintf(with_descriptor + length, sizeof with_descriptor - length, "#%d", static_cast<int>(fd));
  if (zq::open_chain(s, "", with_descriptor, nullptr, 0, false, &stream) != 0) return nullptr;
  return stream;
}

// Finds the routines of the filter that element names: the built-in table,
// then the plug-in table; the other way round with reverse 1. 0 found; 1 the
// plug-in entry has no open routine and 2 no such filter, both with error 80;
// -1 when a plug-in could not be loaded (its error stands).
ZQAPI int32_t zqfhfind(ZQSESS* s, const char* element, ZQFLTOPEN* open, ZQFLTINFO* info, int32_t reverse) noexcept {
  if (s == nullptr) return kNoSession;
  if (element == nullptr || open == nullptr || info == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFHFIND);
  *open = nullptr;
  *info = nullptr;
  int32_t found = kNoSuchFilter;
  if (reverse != 0) {
    found = find_plugin_filter(s, element, open, info);
    if (found == kNoSuchFilter) found = zqfbifnd(s, element, open, info);
  } else {
    found = zqfbifnd(s, element, open, info);
    if (found == kNoSuchFilter) found = find_plugin_filter(s, element, open, info);
  }
  if (found == kNoOpenRoutine || found == kNoSuchFilter) fail(s, ZQENOFILT, zq::WHO_ZQFHFIND);
  return found;
}

// The built-in table's row for element: 0 with its routines, 2 when no row
// matches. Sets no error.
ZQAPI int32_t zqfbifnd(ZQSESS* s, const char* element, ZQFLTOPEN* open, ZQFLTINFO* info) noexcept {
  if (s == nullptr) return kNoSession;
  if (element == nullptr || open == nullptr || info == nullptr) return kNoSuchFilter;
  return find_in_rows(s, zqfbitab, element, open, info);
}

// Compares a table pattern with an element's text: 0 when the pattern names
// the element's filter, else -1 or 1 as the first differing byte of the
// pattern is lower or higher. A "*" in the pattern matches the rest; the end
// of the pattern matches the end of the element's name.
ZQAPI int32_t zqfhmtch(ZQSESS* s, const char* pattern, const char* element) noexcept {
  if (s == nullptr) return kNoSession;
  if (pattern == nullptr || element == nullptr) return -1;
  for (;; ++pattern, ++element) {
    const auto p = static_cast<unsigned char>(*pattern);
    const auto t = static_cast<unsigned char>(*element);
    if (p == '*') return 0;
    if (p == '\0' && ends_name(static_cast<char>(t))) return 0;
    if (p < t) return -1;
    if (p > t) return 1;
  }
}

// Asks each filter of spec, up to the "!" text, whether it wants the
// document's file attributes: 1 when one declares ZQFIATTR, 0 when none
// does, the filter spec is empty or has "!" text, -1 when a filter is unknown or
// its info routine fails.
ZQAPI int32_t zqfhcatr(ZQSESS* s, const char* file_name, const char* spec) noexcept {
  return zq::chain_wants_attributes(s, file_name, spec, false);
}

}  // extern "C"
