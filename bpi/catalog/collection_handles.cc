// collection_handles.cc: collection handles (zqbxop, zqbhop, zqbhcom,
// zqbhcl), their information codes (zqbhgi, zqbhsi), the update lock and
// busy flag of a catalog (zqbhlk), the component paths of a handle block
// (zqbhcpth), relative document paths (zqufrel), names against a
// collection's document directory (zqufma) and the engine version text
// (zquver).
//
// A handle is one block of the handle table: the ZQBH header, the catalog
// descriptor, the catalog volume and the component path area, each part at
// an offset aligned for its widest field. Every operation pins the block for
// its duration and unpins it on every way out.
//
// A collection held by a server is a handle of header, descriptor and a
// path area of the locator alone; its operations go to the server as
// requests on the handle's connection, and the strings and counts of the
// replies are read into rooms of their own size.
#include <cstddef>
#include <cstring>
#include <optional>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/catalog/component_paths.h"
#include "bpi/catalog/config_file.h"
#include "bpi/catalog/dtd.h"
#include "bpi/catalog/locator.h"
#include "bpi/catalog/volume.h"
#include "bpi/index/dynamic_index.h"
#include "bpi/net/connections.h"
#include "bpi/net/marshalling.h"
#include "bpi/net/requests.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/handle_table.h"
#include "bpi/runtime/session.h"
#include "bpi/search/search_state.h"
#include "bpi/who.h"
#include "bpi/zq.h"

ZQBH* zq::pin_collection(ZQSESS* s, uint16_t handle, int32_t who) noexcept {
  void* object = nullptr;
  const int32_t pinned = zqpphtop(s, handle, &object);
  if (pinned != 0) {
    (void)zq::fail(s, pinned, who);
    return nullptr;
  }
  // A member of a compound collection has a slot of its own, owned by its
  // top; its number is not a collection handle (nor has it a descriptor).
  auto* h = static_cast<ZQBH*>(object);
  if (h->member_number != 0) {
    (void)zqppptoh(s, h, nullptr);
    (void)zq::fail(s, ZQEHANDLE, who);
    return nullptr;
  }
  return h;
}

uint16_t zq::member_bits(uint16_t count) noexcept {
  if (count == 0) return 0;
  uint16_t bits = 2;
  while ((1u << bits) - 1 <= count) ++bits;
  return bits;
}

namespace {

using zq::kReleaseKeep;
using zq::kReleaseCache;
using zq::kReleaseClose;
using zq::fail;

constexpr std::size_t kMostLetters = 5;
constexpr std::size_t kVersionField = 10;
constexpr int32_t kLockTestCode = 6;
constexpr int32_t kFlagByteCode = 32;
constexpr uint16_t kShownCatalogFlags = 0xF4;  // code 32 answers these bits of the catalog's flags
constexpr uint16_t kWireFieldSize = 20;      // the protocol's field entry size
constexpr uint16_t kWireDocumentSize = 528;  // the protocol's document entry size
constexpr uint16_t kVersionAddedArea = 51;   // below: the server's record area lacks 224 bytes
constexpr uint32_t kOldAreaShortfall = 224;
constexpr uint16_t kVersionRemoteVersion = 61;  // codes 214 and 215 are asked from here on

// Open-mode bits.
constexpr uint16_t kOpenRead = 0x01;
constexpr uint16_t kOpenWrite = 0x02;
constexpr uint16_t kVolumeOpen = 0x04;
constexpr uint16_t kOpenLocked = 0x20;  // letter "l": other processes may not write the catalog
// Share-mode bits.
constexpr uint16_t kShareRead = 0x01;
constexpr uint16_t kShareWrite = 0x02;
constexpr uint16_t kShareDynamic = 0x10;

constexpr std::size_t align8(std::size_t n) noexcept { return (n + 7) & ~static_cast<std::size_t>(7); }

constexpr std::size_t kDescriptorOffset = align8(sizeof(ZQBH));
constexpr std::size_t kVolumeOffset = kDescriptorOffset + align8(sizeof(ZQCDESC));
constexpr std::size_t kPathsOffset = kVolumeOffset + align8(sizeof(ZQCVOL));
static_assert(kPathsOffset < 0xFFFF, "the part offsets are 16-bit");
static_assert(sizeof(ZQCFLD) == 32, "local record buffers are sized with these entry sizes");
static_assert(sizeof(ZQCDOC) == 528, "the document entry of hosts' arrays");

ZQCDESC* descriptor_of(ZQBH* h) noexcept {
  return h->descriptor_offset == 0 ? nullptr
                                   : reinterpret_cast<ZQCDESC*>(reinterpret_cast<char*>(h) + h->descriptor_offset);
}
ZQCVOL* volume_of(ZQBH* h) noexcept {
  return h->volume_offset == 0 ? nullptr : reinterpret_cast<ZQCVOL*>(reinterpret_cast<char*>(h) + h->volume_offset);
}
ZQBLOC* locator_copy(ZQBH* h) noexcept {
  return reinterpret_cast<ZQBLOC*>(reinterpret_cast<char*>(h) + h->paths_offset);
}

ZQBH* pin(ZQSESS* s, uint16_t handle, int32_t who) noexcept { return zq::pin_collection(s, handle, who); }

void unpin(ZQSESS* s, ZQBH* h) noexcept { (void)zqppptoh(s, h, nullptr); }

// The letters of an open, as zqbhcom applies them.
struct Letters {
  bool close_volume = false;  // "d"
  bool copy_name = false;     // "e"
  bool keep_cached = false;   // "a"
};

// Applies the open letters, then the share letters, to a fresh handle.
int32_t apply_letters(ZQSESS* s, ZQBH* h, const char* open, const char* share, Letters* letters) noexcept {
  for (const char* c = open; *c != '\0'; ++c) {
    switch (*c) {
      case 'r': h->open_mode = kOpenRead; break;
      case 'w':
        h->open_mode = kOpenRead | kOpenWrite;
        h->share_mode = kShareDynamic;
        break;
      case 'l': h->open_mode |= kOpenLocked; break;
      case 'n': h->flags |= ZQBHFNLETTER; break;
      case 'd': letters->close_volume = true; break;
      case 'e': letters->copy_name = true; break;
      case 'a': letters->keep_cached = true; break;
      default: break;
    }
  }
  for (const char* c = share; *c != '\0'; ++c) {
    switch (*c) {
      case 'r': h->share_mode |= kShareRead; break;
      case 'w': h->share_mode |= kShareRead | kShareWrite | kShareDynamic; break;
      case 'p':
        h->share_mode &= static_cast<uint16_t>(~kShareDynamic);
        h->flags |= ZQBHFPLETTER;
        break;
      case 'i': h->flags |= ZQBHFILETTER; break;
      default: break;
    }
  }
  if (letters->close_volume && (h->open_mode & kOpenLocked) != 0) return fail(s, ZQEARG, zq::WHO_ZQBHCOM);
  return 0;
}

// The check of an index file: query the bits asked, all of them must be
// answered. Fills *size.
int32_t check_index_file(ZQSESS* s, const char* path, int32_t query, uint32_t* size) noexcept {
  ZQUFATTR attributes{};
  const int32_t asked = zqufgatr(s, path, -1, query, &attributes);
  if (asked == -1 && zqegerr(s) == ZQENOENT) return fail(s, ZQENOENT, zq::WHO_ZQBHCOM);
  if (asked != 0) return fail(s, ZQEACCES, zq::WHO_ZQBHCOM);
  if ((attributes.answered & query) != query) return fail(s, ZQEACCES, zq::WHO_ZQBHCOM);
  *size = attributes.size;
  return 0;
}

// The dynamic-index probe: the file opens for reading as a recognised
// B-tree (else 69, 93 or 52 from the open) and is closed again.
int32_t probe_dynamic_index(ZQSESS* s, const char* path) noexcept {
  constexpr int32_t kProbeMode = 12;  // read, a recognised file required
  ZQYBT* tree = nullptr;
  if (zqyiobop(s, path, kProbeMode, &tree) != 0) return -1;
  return zqyibcls(s, tree, 1);
}

// Checks a collection, simple or a member of top (a simple collection is its
// own top), whose path area is filled: its keys, its index files, its
// catalog volume (opened in the top's) and its dynamic index.
int32_t check_collection(ZQSESS* s, ZQBH* h, ZQBH* top, const ZQCFG* block) noexcept {
  if (h != top) {
    h->share_mode = top->share_mode;
    top->share_mode &= static_cast<uint16_t>(~kShareDynamic);
    h->flags |= top->flags & ZQBHFNLETTER;
  }
  if ((zq::find_config_value(block, "CAT") == nullptr && zq::find_config_value(block, "STC") == nullptr) ||
      zq::find_config_value(block, "DCT") == nullptr || zq::find_config_value(block, "REF") == nullptr ||
      zq::find_config_value(block, "PTH") == nullptr) {
    return fail(s, ZQEUNKN, zq::WHO_ZQBHCOM);
  }
  h->flags |= ZQBHFKEYS;
  if (zq::find_config_value(block, "DYX") != nullptr) h->flags |= ZQBHFDYX;
  const char* options = zq::find_config_value(block, "OPT");
  if (options != nullptr && std::strchr(options, 'a') != nullptr) h->flags |= ZQBHFAOPT;

  // No collection indexes at once yet, so no handle uses the dynamic index
  // for its searches; the probe below still checks the file.
  h->share_mode &= static_cast<uint16_t>(~kShareDynamic);

  char path[zq::kFullNameSize];
  if ((h->share_mode & (kShareRead | kShareWrite)) != 0) {
    const int32_t query = (h->share_mode & kShareWrite) != 0 ? 1158 : 132;
    uint32_t size = 0;
    (void)zqbhcpth(h, zq::kPostingsComponent, path);
    if (check_index_file(s, path, query, &size) != 0) return -1;
    const bool postings = size > 1;
    (void)zqbhcpth(h, zq::kDictionaryComponent, path);
    if (check_index_file(s, path, query, &size) != 0) return -1;
    if (size == 0) return fail(s, ZQEFORMAT, zq::WHO_ZQBHCOM);
    if (postings) h->flags |= ZQBHFINDEX;
  }

  if ((top->open_mode & (kOpenRead | kOpenWrite)) != 0) {
    char index_path[zq::kFullNameSize];
    (void)zqbhcpth(h, zq::kCatalogComponent, path);
    (void)zqbhcpth(h, zq::kCatalogIndexComponent, index_path);
    int32_t flags = (top->open_mode & kOpenWrite) != 0 ? (ZQRFREAD | ZQRFWRITE) : ZQRFREAD;
    if ((top->open_mode & kOpenLocked) == 0) flags |= ZQRFSHARED;
    if (zqcvopen(s, path, index_path, volume_of(top), descriptor_of(top), flags) != 0) return -1;
    ++top->volume_users;
    top->open_mode |= kVolumeOpen;
    int32_t value = 0;
    if (zqcvstat(volume_of(top), descriptor_of(top), 5, &value) != 0) return -1;
    if (value != 0) h->flags |= ZQBHFDOCS;
    if (zqcvstat(volume_of(top), descriptor_of(top), 10, &value) != 0) return -1;
    if (value != 0) h->flags |= ZQBHFLIMIT;
  }
  h->flags |= ZQBHFOPEN;

  // The share letters "p" and "i" were given to the top's open.
  if ((h->flags & ZQBHFDYX) != 0 && (top->flags & ZQBHFPLETTER) == 0) {
    (void)zqbhcpth(h, zq::kDynamicIndexComponent, path);
    if (probe_dynamic_index(s, path) != 0) {
      const int32_t error = zqegerr(s);
      if ((error != ZQENOTDYX && error != ZQEDYXVER) || (top->flags & ZQBHFILETTER) == 0) return -1;
      h->flags &= static_cast<uint16_t>(~ZQBHFDYX);
    }
  }
  return 0;
}

// Gives a fresh handle's volume the state of a closed one, so that an open
// that leaves it closed (no letter "r" or "w") has the volume refuse codes
// with its own error.
void mark_volume_closed(ZQSESS* s, ZQBH* h) noexcept {
  ZQCVOL* v = volume_of(h);
  v->session = s;
  v->data_fd = -1;
  v->index_fd = -1;
  v->page = -1;
}

// Closes the catalog volume of a handle when it is open. 0 or -1.
int32_t close_volume(ZQBH* h) noexcept {
  if ((h->open_mode & kVolumeOpen) == 0) return 0;
  const int32_t closed = zq::close_catalog_volume(h);
  if ((h->open_mode & kVolumeOpen) == 0 && h->volume_users > 0) --h->volume_users;
  return closed;
}

// Frees a collection handle's members (a compound top's, forcing a free
// that fails) and drops a local collection, or each member, from the search
// engine's index-file cache. A session without a search state (63) caches
// no files. The error block is left as it was.
void drop_cached_and_free_members(ZQSESS* s, const ZQBH* h) noexcept {
  const ZQERR kept = s->error;
  const bool pinned = zqsifix(s, zq::WHO_ZQBHCL) != nullptr;
  if (pinned && (h->flags & (ZQBHFCOMPOUND | ZQBHFREMOTE)) == 0) (void)zqsidrop(s, h->handle);
  int32_t position = h->handle;
  while (zqppnxtp(s, h->handle, &position) == 0) {
    void* member = nullptr;
    if (zqpphtop(s, static_cast<uint32_t>(position), &member) != 0) continue;
    if (pinned) (void)zqsidrop(s, static_cast<uint16_t>(position));
    if (zqppfrep(s, member, 0) != 0) (void)zqppfrep(s, member, 1);
  }
  if (pinned) zqsithaw(s, zq::WHO_ZQBHCL);
  s->error = kept;
}

// Gives up a handle that failed its open, keeping the failure's error.
uint16_t abandon(ZQSESS* s, ZQBH* h) noexcept {
  const ZQERR error = s->error;
  drop_cached_and_free_members(s, h);
  (void)close_volume(h);
  zq::dtd::free_tables(h);
  (void)zqppfrep(s, h, 1);
  s->error = error;
  return 0;
}

// Closes the member-list stream of a failed compound open, keeping the
// failure's error.
int32_t drop_member_list(ZQSESS* s, ZQSTREAM* members) noexcept {
  const ZQERR error = s->error;
  if (members != nullptr) (void)zqfclose(members);
  s->error = error;
  return -1;
}

// The record buffer a catalog's records need with the given entry sizes:
// one document entry, the field table and the value area.
uint32_t record_buffer_size(const ZQCDESC* d, uint32_t field_size, uint32_t document_size) noexcept {
  return document_size + static_cast<uint32_t>(d->max_fields) * field_size + d->value_capacity;
}

// Opens and checks one member, found on this machine by name, under top,
// and raises the top's record area sizes to the member's: for this
// engine's entry sizes, and for the caller's when it gave them.
int32_t open_member(ZQSESS* s, ZQBH* top, const char* name, uint16_t field_size, uint16_t document_size) noexcept {
  ZQBLOC locator{};
  if (zqfgsl(s, name, &locator) != 0) return -1;
  ZQCFG block{};
  if (zqfgrd(s, &locator, &block) != 0) return -1;
  if (zq::find_config_value(&block, "COL1") != nullptr) return fail(s, ZQECMPND, zq::WHO_ZQBHCOM);
  const int32_t paths_size = zqbhpset(s, nullptr, &block);
  if (paths_size < 0) return -1;
  constexpr std::size_t kMemberPaths = align8(sizeof(ZQBH));
  void* object = nullptr;
  if (zqppallp(s, 1, static_cast<uint32_t>(kMemberPaths) + static_cast<uint32_t>(paths_size), 0, top->handle,
               &object) != 0) {
    return -1;
  }
  auto* member = static_cast<ZQBH*>(object);
  member->session = s;
  member->paths_offset = static_cast<uint16_t>(kMemberPaths);
  member->member_number = static_cast<uint16_t>(top->member_count + 1);
  std::memcpy(locator_copy(member), &locator, sizeof locator);
  if (zqbhpset(s, locator_copy(member), &block) != paths_size || check_collection(s, member, top, &block) != 0 ||
      close_volume(top) != 0) {
    const ZQERR error = s->error;
    (void)zqppfrep(s, member, 1);
    s->error = error;
    return -1;
  }
  if ((member->flags & ZQBHFINDEX) == 0) top->flags &= static_cast<uint16_t>(~ZQBHFINDEX);
  top->flags |= member->flags & (ZQBHFDOCS | ZQBHFLIMIT);
  const ZQCDESC* d = descriptor_of(top);
  if (d->format < top->minimum_format) top->minimum_format = d->format;
  const uint32_t own = record_buffer_size(d, sizeof(ZQCFLD), static_cast<uint32_t>(align8(sizeof(ZQCDOC))));
  if (own > top->record_area_size) top->record_area_size = own;
  if (field_size != 0 || document_size != 0) {
    const uint32_t callers = record_buffer_size(d, field_size, document_size);
    if (callers > top->caller_record_area_size) top->caller_record_area_size = callers;
  }
  ++top->member_count;
  unpin(s, member);
  return 0;
}

// Opens the members of a compound collection: the one its block names under
// COL1, then one for each further member line of the stream, which is
// closed on every way out. With copy_name, a member that fails leaves its
// name or path in the caller's locator.
int32_t open_members(ZQSESS* s, ZQBH* top, ZQBLOC* locator, const ZQCFG* block, ZQSTREAM* members,
                     bool copy_name, uint16_t field_size, uint16_t document_size) noexcept {
  if ((top->share_mode & kShareWrite) != 0 || (top->open_mode & (kOpenWrite | kOpenLocked)) != 0) {
    (void)fail(s, ZQECMPND, zq::WHO_ZQBHCOM);
    return drop_member_list(s, members);
  }
  top->flags |= ZQBHFOPEN | ZQBHFINDEX;
  char name[zq::kMemberRoom];
  std::strcpy(name, zq::find_config_value(block, "COL1"));
  for (;;) {
    if (open_member(s, top, name, field_size, document_size) != 0) {
      if (copy_name) std::memcpy(locator->path, name, sizeof locator->path);
      return drop_member_list(s, members);
    }
    zqecall(s);
    if (zqfgrm(s, locator, name, members) == nullptr) break;
  }
  // zqfgrm closed the stream at its end, or on a failure it reported.
  if (zqegerr(s) != 0) return -1;
  top->flags |= ZQBHFCOMPOUND;
  return 0;
}

bool too_long(const char* letters) noexcept { return std::strlen(letters) > kMostLetters; }

// The 256 flag bytes of a descriptor's character set.
void charset_bytes(const ZQCDESC* d, unsigned char* out) noexcept {
  for (int32_t c = 0; c < 256; ++c) out[c] = (d->charset[c / 8] >> (7 - c % 8)) & 1;
}

void put32(void* out, int32_t value) noexcept { std::memcpy(out, &value, sizeof value); }

// The three 10-byte version fields: the engine's in the first.
void version_fields(ZQSESS* s, char* out) noexcept {
  std::memset(out, 0, 3 * kVersionField);
  (void)zqcvver(s, out);
}

// Codes zqbhgi answers from the handle or its descriptor; false for the
// codes the catalog volume answers.
bool handle_value(ZQSESS* s, ZQBH* h, int32_t code, void* out, int32_t* result) noexcept {
  const ZQCDESC* d = descriptor_of(h);
  *result = 0;
  switch (code) {
    case 5:
      if ((h->flags & ZQBHFDOCS) == 0) return false;
      put32(out, 1);
      return true;
    case ZQBHDYX: put32(out, h->flags & ZQBHFDYX); return true;
    case 12: put32(out, d->ntab); return true;
    case ZQBHSRV: std::strcpy(static_cast<char*>(out), locator_copy(h)->server); return true;
    case ZQBYNDSZ: put32(out, d->node_size); return true;
    case 4096: put32(out, d->format); return true;
    case 2048: put32(out, d->max_blocks); return true;
    case 1024: put32(out, d->block_size); return true;
    case 8: put32(out, d->value_capacity); return true;
    case 512: put32(out, d->max_fields); return true;
    case 211: put32(out, d->text_size); return true;
    case 212: put32(out, d->mark_size); return true;
    case 213: put32(out, d->field_count); return true;
    case ZQBAOPT: put32(out, h->flags & ZQBHFAOPT); return true;
    case ZQBHPTH:
      *result = zqbhcpth(h, zq::kDocumentDirectoryComponent, static_cast<char*>(out));
      if (*result != 0) (void)fail(s, ZQEUNKN, zq::WHO_ZQBHGI);
      return true;
    default: return false;
  }
}

int32_t request_get_info(ZQSESS* s, ZQBH* h, int32_t code, void* out) noexcept;

int32_t get_info(ZQSESS* s, ZQBH* h, int32_t code, void* out) noexcept {
  const ZQCDESC* d = descriptor_of(h);
  const bool remote = (h->flags & ZQBHFREMOTE) != 0;
  // A server's collection may be compound: its members are counted there.
  if (remote && (code == ZQBHNMEM || code == 215 || code == ZQBHVER)) return request_get_info(s, h, code, out);
  switch (code) {
    case ZQBHIDX: put32(out, h->flags & ZQBHFINDEX); return 0;
    case ZQBHNMEM: put32(out, h->member_count); return 0;
    case 215: {
      uint16_t flag_byte = 0;
      if (zqcvstat(volume_of(h), descriptor_of(h), kFlagByteCode, &flag_byte) != 0) return -1;
      put32(out, (flag_byte & zq::cv::kDynamicIndex) != 0 ? 1 : 0);
      return 0;
    }
    case ZQBHWR: put32(out, h->open_mode & kOpenWrite); return 0;
    case ZQBHRMT: put32(out, h->flags & ZQBHFREMOTE); return 0;
    case 0x8000: put32(out, d->position_origin); return 0;
    case 0x4000: put32(out, d->rrng); return 0;
    case 0x2000: put32(out, d->position_step); return 0;
    case ZQBHVER: version_fields(s, static_cast<char*>(out)); return 0;
    case 3: charset_bytes(d, static_cast<unsigned char*>(out)); return 0;
    default: break;
  }
  if ((h->flags & ZQBHFCOMPOUND) != 0) {
    if (code == 4096) {
      put32(out, h->minimum_format);
      return 0;
    }
    if (code == 5) {
      put32(out, h->flags & ZQBHFDOCS);
      return 0;
    }
    return fail(s, ZQECMPND, zq::WHO_ZQBHGI);
  }
  int32_t result = 0;
  if (handle_value(s, h, code, out, &result)) return result;
  if (remote) return request_get_info(s, h, code, out);
  if (code == kFlagByteCode) {
    // The catalog's flags a host may see: not the locks, the busy bit or 0x08.
    uint16_t flag_byte = 0;
    if (zqcvstat(volume_of(h), descriptor_of(h), code, &flag_byte) != 0) return -1;
    const uint16_t shown = flag_byte & kShownCatalogFlags;
    std::memcpy(out, &shown, sizeof shown);
    return 0;
  }
  if (code == 128) return zqcvstat(volume_of(h), descriptor_of(h), code, out);
  int32_t value = 0;
  if (zqcvstat(volume_of(h), descriptor_of(h), code, &value) != 0) return -1;
  put32(out, value);
  return 0;
}

// The catalog opened on its own for zqbhlk, closed by the destructor.
class LoneCatalog {
 public:
  LoneCatalog() noexcept
      : volume_(static_cast<ZQCVOL*>(zq::platform::allocate_zeroed(sizeof(ZQCVOL)))) {}
  LoneCatalog(const LoneCatalog&) = delete;
  LoneCatalog& operator=(const LoneCatalog&) = delete;
  ~LoneCatalog() { zq::platform::release(volume_); }
  [[nodiscard]] ZQCVOL* volume() const noexcept { return volume_; }
  [[nodiscard]] ZQCDESC* descriptor() noexcept { return &descriptor_; }

 private:
  ZQCVOL* volume_;
  ZQCDESC descriptor_{};
};

// One step of zqbhlk on an open catalog: the result, or -1.
int32_t lock_step(ZQSESS* s, LoneCatalog& catalog, int32_t mode) noexcept {
  ZQCVOL* v = catalog.volume();
  ZQCDESC* d = catalog.descriptor();
  uint16_t flag_byte = 0;
  if (zqcvstat(v, d, kFlagByteCode, &flag_byte) != 0) return -1;
  const bool locked = (flag_byte & zq::cv::kUpdateLock) != 0;
  const bool busy = (flag_byte & zq::cv::kBusy) != 0;
  const int32_t on = 1;
  const int32_t off = 0;
  switch (mode) {
    case 1:
      if (locked) return fail(s, ZQEBUSY, zq::WHO_ZQBHLK);
      return zqcvset(v, d, 4, &on);
    case 2: {
      int32_t test = 0;
      if (zqcvstat(v, d, kLockTestCode, &test) != 0) return -1;
      if (test != 0) return fail(s, ZQEBUSY, zq::WHO_ZQBHLK);
      if (!locked) return fail(s, ZQENOLOCK, zq::WHO_ZQBHLK);
      return zqcvset(v, d, 4, &off);
    }
    case 3: return locked ? 1 : 0;
    case 4:
      if (busy) return fail(s, ZQEBUSY, zq::WHO_ZQBHLK);
      return zqcvset(v, d, 256, &on);
    case 5:
      if (!busy) return fail(s, ZQENOLOCK, zq::WHO_ZQBHLK);
      return zqcvset(v, d, 256, &off);
    default: return busy ? 1 : 0;
  }
}

// What the per-file and per-server steps of zqbhen hand on.
struct Enumeration {
  ZQBHENCB callback;
  void* user;
  const char* spec = nullptr;  // the server list entry's driver spec
};

constexpr int32_t kNoDriverAnswer = -11;  // the error value reported for an unknown driver
constexpr int32_t kSubCannotList = 62;    // sub-code of ZQENET: the driver cannot list
constexpr int32_t kOmitServers = 2;       // zqbhen flag: the server list is not asked

constexpr char kConfigSuffix[] = ".CFG";
constexpr std::size_t kSuffixLength = sizeof kConfigSuffix - 1;
constexpr int32_t kInternalTable = 'z';

// One entry of a directory of the search list: a readable regular file
// NAME.CFG goes to the call-back as its path in the internal character set.
int32_t enumerate_file(ZQSESS* s, const char* path, void* user, const ZQUFATTR* info) noexcept {
  if ((info->answered & ZQUFFILE) == 0) return 0;
  char name[zq::kFullNameSize];
  const std::size_t length = std::strlen(path);
  if (length >= sizeof name) return 0;
  std::memcpy(name, path, length + 1);
  (void)zqufnr(s, name);
  const char* base = std::strrchr(name, '/');
  base = base == nullptr ? name : base + 1;
  const std::size_t base_length = std::strlen(base);
  if (base_length <= kSuffixLength || std::strcmp(base + base_length - kSuffixLength, kConfigSuffix) != 0) return 0;
  const ZQERR kept = s->error;
  ZQUFATTR attributes{};
  const bool readable = zqufgatr(s, name, -1, ZQUFREAD | ZQUFFILE, &attributes) == 0 &&
                        (attributes.answered & (ZQUFREAD | ZQUFFILE)) == (ZQUFREAD | ZQUFFILE);
  char translated[zq::kFullNameSize];
  const bool named = readable && zqnttr(s, name, -1, translated, sizeof translated, 0, kInternalTable, nullptr) > 0;
  s->error = kept;
  if (!named) return 0;
  const auto* e = static_cast<const Enumeration*>(user);
  return e->callback(translated, e->user, 0, nullptr, nullptr);
}

// Walks each directory of a ";"-separated list; a negative answer stops.
int32_t enumerate_list(ZQSESS* s, const char* list, Enumeration* e) noexcept {
  char directory[zq::kFullNameSize];
  while (*list != '\0') {
    const char* end = std::strchr(list, ';');
    const std::size_t length = end == nullptr ? std::strlen(list) : static_cast<std::size_t>(end - list);
    if (length > 0 && length < sizeof directory) {
      std::memcpy(directory, list, length);
      directory[length] = '\0';
      const int32_t answer = zquttw(s, directory, 5, enumerate_file, e);
      if (answer < 0) return answer;
    }
    list += length;
    if (*list == ';') ++list;
  }
  return 0;
}


// ---- collections held by a server -------------------------------------------

// Gives a connection back, leaving the error block as the failure left it.
void release(ZQSESS* s, ZQNFB* channel, int32_t mode) noexcept {
  const ZQERR kept = s->error;
  (void)zqnucon(s, channel, mode);
  s->error = kept;
}

// The status word of a reply; a failure reads the server's error record
// into the session. 0 on success, -1 otherwise.
int32_t read_status(ZQSESS* s, ZQNFB* channel, const char* format) noexcept {
  return zqnrdsts(s, channel, format);
}

// The form of a request at the connection's version; none is error 83.
std::optional<zq::RequestForm> form_of(ZQSESS* s, ZQNFB* channel, uint16_t opcode, int32_t who) noexcept {
  std::optional<zq::RequestForm> form = zq::request_form(opcode, zqnver(s, channel));
  if (!form) (void)fail(s, ZQEOLDSRV, who);
  return form;
}

// After a failed read: a string longer than its room (error 13) leaves the
// reply out of step, so the handle's connection is closed. -1.
int32_t drop_when_cut(ZQSESS* s, ZQBH* h) noexcept {
  if (s->error.zqerrno != ZQETOOBIG) return -1;
  release(s, h->connection, kReleaseClose);
  h->connection = nullptr;
  return -1;
}

// Request 1 on a fresh remote handle: the server's path into the caller's
// locator, then the handle's values. 0, or -1 with the error set (13 for a
// string or block longer than its room).
int32_t request_open(ZQSESS* s, ZQBH* h, ZQBLOC* locator, const char* open, const char* share, uint16_t field_size,
                     uint16_t document_size) noexcept {
  ZQNFB* channel = h->connection;
  const uint16_t opcode = zq::kRequestCollectionOpen;
  const uint16_t version = zqnver(s, channel);
  const std::optional<zq::RequestForm> form = form_of(s, channel, opcode, zq::WHO_ZQBHCOM);
  if (!form) return -1;
  if (zqnprntf(s, channel, form->request[0], &opcode, locator->path, locator->directory, locator->drive, open,
               share) != 0)
    return -1;
  // The newer form sends this client's entry sizes before the empty format
  // that completes the request.
  const char* end = form->request[1];
  if (form->request[2] != nullptr) {
    if (zqnprntf(s, channel, form->request[1], &kWireFieldSize, &kWireDocumentSize) != 0) return -1;
    end = form->request[2];
  }
  if (zqnprntf(s, channel, end) != 0) return -1;
  char path[sizeof locator->path];
  const uint16_t path_room = sizeof path;
  if (zqnscanf(s, channel, form->reply[0], &path_room, path) != 0) return -1;
  std::memcpy(locator->path, path, sizeof path);
  if (read_status(s, channel, form->reply[1]) != 0) return -1;
  ZQCDESC* d = descriptor_of(h);
  uint16_t flags = 0;
  uint16_t area = 0;
  const uint16_t charset_room = sizeof d->charset;
  if (zqnscanf(s, channel, form->reply[2], &h->remote_handle, &d->block_size, &d->max_blocks, &flags, &d->node_size,
               &area, &d->value_capacity, &d->position_origin, &d->rrng, &d->position_step, &d->max_fields,
               &d->format, &h->minimum_format, &charset_room, d->charset) != 0)
    return -1;
  d->ntab = 1;
  if (form->reply[3] != nullptr && zqnscanf(s, channel, form->reply[3], &d->ntab) != 0) return -1;
  h->record_area_size = area;
  if (area != 0 && version < kVersionAddedArea) {
    h->record_area_size += kOldAreaShortfall;
  } else if (area != 0 && version < zq::kVersionOpenSizes &&
             (field_size < kWireFieldSize || document_size < kWireDocumentSize)) {
    return fail(s, ZQENOTSUP, zq::WHO_ZQBHCOM);
  }
  h->flags = static_cast<uint16_t>(flags | ZQBHFREMOTE);
  return 0;
}

// The remote open: a handle of header, descriptor and the locator's path
// area, opened by the server.
uint16_t open_remote(ZQSESS* s, ZQBLOC* locator, const char* open, const char* share, uint16_t field_size,
                     uint16_t document_size) noexcept {
  const ZQCFG none{};
  const int32_t paths_size = zqbhpset(s, nullptr, &none);
  if (paths_size < 0) return 0;
  void* object = nullptr;
  if (zqppallp(s, 1, static_cast<uint32_t>(kVolumeOffset + static_cast<uint32_t>(paths_size)), 0, 0, &object) != 0)
    return 0;
  auto* h = static_cast<ZQBH*>(object);
  h->session = s;
  h->descriptor_offset = static_cast<uint16_t>(kDescriptorOffset);
  h->paths_offset = static_cast<uint16_t>(kVolumeOffset);
  Letters letters;
  if (apply_letters(s, h, open, share, &letters) != 0) return abandon(s, h);
  h->connection = zqnconn(s, locator->server, locator->driver);
  if (h->connection == nullptr) return abandon(s, h);
  if (request_open(s, h, locator, open, share, field_size, document_size) != 0) {
    // A transport failure or a reply read in part (65, 13, 39) closes the
    // connection; after a whole reply "a" keeps it open, else it goes back
    // to the cache.
    const int32_t error = s->error.zqerrno;
    int32_t mode = letters.keep_cached ? kReleaseKeep : kReleaseCache;
    if (error == ZQENET || error == ZQETOOBIG || error == ZQEPROTO) mode = kReleaseClose;
    release(s, h->connection, mode);
    return abandon(s, h);
  }
  // Nothing indexes at once yet: the dynamic index is never written.
  h->share_mode &= static_cast<uint16_t>(~kShareDynamic);
  ZQBLOC* copy = locator_copy(h);
  std::memcpy(copy, locator, sizeof *locator);
  if (zqbhpset(s, copy, &none) != paths_size) {
    release(s, h->connection, kReleaseCache);
    return abandon(s, h);
  }
  const uint16_t handle = h->handle;
  unpin(s, h);
  return handle;
}

// Request 2: closes the server's handle. 0, 1 when the server refused with
// error 84 (the handle stays), or -1.
int32_t request_close(ZQSESS* s, ZQBH* h) noexcept {
  ZQNFB* channel = h->connection;
  const uint16_t opcode = zq::kRequestCollectionClose;
  const std::optional<zq::RequestForm> form = form_of(s, channel, opcode, zq::WHO_ZQBHCL);
  int32_t result = -1;
  if (form && zqnprntf(s, channel, form->request[0], &opcode, &h->remote_handle) == 0) {
    result = read_status(s, channel, form->reply[0]);
    if (result != 0 && s->error.zqerrno == ZQESTATE) return 1;
  }
  release(s, channel, result == 0 ? kReleaseCache : kReleaseKeep);
  h->connection = nullptr;
  return result;
}

// Request 3: a code the server answers; code 214 fills the second and third
// version fields, codes 32 and 128 are 16-bit values.
int32_t request_get_info(ZQSESS* s, ZQBH* h, int32_t code, void* out) noexcept {
  ZQNFB* channel = h->connection;
  const uint16_t version = zqnver(s, channel);
  if (code == 10 && version < kVersionAddedArea) return fail(s, ZQEOLDSRV, zq::WHO_ZQBHGI);
  if (code == 215 && version < kVersionRemoteVersion) {
    put32(out, 0);
    return 0;
  }
  char* fields = static_cast<char*>(out);
  if (code == ZQBHVER) {
    if (version < kVersionRemoteVersion) return fail(s, ZQEOLDSRV, zq::WHO_ZQBHGI);
    version_fields(s, fields);
  }
  const uint16_t opcode = zq::kRequestCollectionGetInfo;
  const std::optional<zq::RequestForm> form = form_of(s, channel, opcode, zq::WHO_ZQBHGI);
  if (!form) return -1;
  const int asked = code;
  if (zqnprntf(s, channel, form->request[0], &opcode, &h->remote_handle, &asked) != 0) return -1;
  if (read_status(s, channel, form->reply[0]) != 0) return -1;
  if (code == ZQBHVER) {
    const uint16_t room = kVersionField;
    if (zqnscanf(s, channel, "ss", &room, fields + kVersionField, &room, fields + 2 * kVersionField) == 0) return 0;
    return drop_when_cut(s, h);
  }
  uint32_t value = 0;
  if (zqnscanf(s, channel, form->reply[1], &value) != 0) return -1;
  if (code == 32 || code == 128) {
    const auto narrow = static_cast<uint16_t>(value);
    std::memcpy(out, &narrow, sizeof narrow);
  } else {
    put32(out, static_cast<int32_t>(value));
  }
  return 0;
}

// Request 4: the server sets the code; 512 takes a 16-bit value.
int32_t request_set_info(ZQSESS* s, ZQBH* h, int32_t code, const void* value) noexcept {
  if (code == 3) return fail(s, ZQENOTSUP, zq::WHO_ZQBHSI);
  ZQNFB* channel = h->connection;
  uint32_t sent = 0;
  if (code == 512) {
    uint16_t narrow = 0;
    std::memcpy(&narrow, value, sizeof narrow);
    sent = narrow;
  } else {
    std::memcpy(&sent, value, sizeof sent);
  }
  const uint16_t opcode = zq::kRequestCollectionSetInfo;
  const std::optional<zq::RequestForm> form = form_of(s, channel, opcode, zq::WHO_ZQBHSI);
  if (!form) return -1;
  const int asked = code;
  if (zqnprntf(s, channel, form->request[0], &opcode, &h->remote_handle, &asked, &sent) != 0) return -1;
  return read_status(s, channel, form->reply[0]);
}

// Request 40: the server makes the file name relative in place.
int32_t request_relative(ZQSESS* s, ZQBH* h, char* name, int32_t flags) noexcept {
  ZQNFB* channel = h->connection;
  const uint16_t opcode = zq::kRequestRelativePath;
  const std::optional<zq::RequestForm> form = form_of(s, channel, opcode, zq::WHO_ZQBFREL);
  if (!form) return -1;
  const int sent_flags = flags;
  if (zqnprntf(s, channel, form->request[0], &opcode, &h->remote_handle, name, &sent_flags) != 0) return -1;
  if (read_status(s, channel, form->reply[0]) != 0) return -1;
  char relative[zq::kFullNameSize];
  const uint16_t room = sizeof relative;
  int result = 0;
  if (zqnscanf(s, channel, form->reply[1], &room, relative, &result) != 0) return drop_when_cut(s, h);
  // A negative result after a success status would fail the call with no
  // error: the reply is out of order.
  if (result < 0) return fail(s, ZQENET, zq::WHO_ZQBFREL, ZQEPROTO);
  std::memcpy(name, relative, std::strlen(relative) + 1);
  return result;
}


// The error value a failure hands to the call-back: the error number, or
// for a network failure the negated sub-code.
int32_t reported_error(const ZQSESS* s) noexcept {
  return s->error.zqerrno == ZQENET ? -s->error.zqerrsub : s->error.zqerrno;
}

// Request 33 to one server: the start of its list (an empty name), then its
// collections until the call-back stops; the rest of the list is still read.
// A failure is reported as (an empty name, the error). 1 when the call-back
// stopped the list, the call-back's non-zero answer to a failure, else 0.
int32_t ask_server_list(ZQSESS* s, const char* address, Enumeration* e) noexcept {
  ZQNFB* channel = zqnconn(s, address, e->spec);
  bool stop = false;
  int32_t answer = 0;
  bool failed = channel == nullptr;
  if (!failed) {
    const uint16_t opcode = zq::kRequestCollectionList;
    const std::optional<zq::RequestForm> form = form_of(s, channel, opcode, zq::WHO_ZQBHEN);
    failed = !form || zqnprntf(s, channel, form->request[0], &opcode) != 0;
    if (!failed) stop = e->callback("", e->user, 0, address, e->spec) != 0;
    char name[zq::kFullNameSize];
    const uint16_t room = sizeof name;
    while (!failed) {
      if (zqnscanf(s, channel, form->reply[0], &room, name) != 0) {
        failed = true;
      } else if (name[0] == '\0') {
        break;
      } else if (!stop) {
        stop = e->callback(name, e->user, 0, address, e->spec) != 0;
      }
    }
  }
  if (failed) answer = e->callback("", e->user, reported_error(s), address, e->spec);
  if (channel != nullptr) release(s, channel, failed ? kReleaseClose : kReleaseCache);
  return answer != 0 ? answer : (stop ? 1 : 0);
}

// What a driver's listing hands on: the enumeration and the first stop.
struct DriverListing {
  ZQSESS* s;
  Enumeration* e;
  int32_t answer = 0;
};

int32_t listed_collection(const char* name, const char* server, void* context) noexcept {
  auto* l = static_cast<DriverListing*>(context);
  if (l->e->callback(name, l->e->user, 0, server, l->e->spec) == 0) return 0;
  l->answer = 1;
  return 1;
}

int32_t listed_server(const char*, const char* server, void* context) noexcept {
  auto* l = static_cast<DriverListing*>(context);
  l->answer = ask_server_list(l->s, server, l->e);
  return l->answer != 0 ? 1 : 0;
}

// A listing failure is reported unless the driver cannot list at all: the
// call-back's answer, or 0.
int32_t report_listing(ZQSESS* s, Enumeration* e) noexcept {
  if (s->error.zqerrno == ZQENET && s->error.zqerrsub == kSubCannotList) return 0;
  return e->callback("", e->user, reported_error(s), "", e->spec);
}

// One entry of the server list: its driver found, then its server asked
// with request 33, or the driver's own listing of collections, else of
// servers. 0 to go on; non-zero ends the enumeration with that value.
int32_t enumerate_entry(ZQSESS* s, const char* address, const char* spec, void* context) noexcept {
  auto* e = static_cast<Enumeration*>(context);
  e->spec = spec;
  ZQNDRV driver{};
  const int32_t found = zqnfsrch(s, spec[0] == '!' ? spec + 1 : spec, &driver);
  if (found < 0) return -1;
  if (found > 0) return e->callback("", e->user, kNoDriverAnswer, "", spec);
  if (address[0] != '\0') return ask_server_list(s, address, e);
  if (driver.ndrlist == nullptr) return 0;
  DriverListing listing{s, e};
  if (driver.ndrlist(s, spec, listed_collection, &listing, ZQNDRCOLLS) >= 0) return listing.answer;
  const int32_t reported = report_listing(s, e);
  if (reported != 0) return reported;
  if (driver.ndrlist(s, spec, listed_server, &listing, ZQNDRSERVERS) >= 0) return listing.answer;
  const int32_t failed = report_listing(s, e);
  return failed != 0 ? failed : listing.answer;
}

}  // namespace

extern "C" {

// The collections of the directories of the search list, then of the PATH
// list unless the user gave the search list; then, unless flags bit 2 is
// set, the collections of the servers of the server list.
ZQAPI int32_t zqbhen(ZQSESS* s, ZQBHENCB callback, void* user, int32_t flags) noexcept {
  if (s == nullptr) return -200;
  if (callback == nullptr) return fail(s, ZQEARG, zq::WHO_ZQBHEN);
  if (s->search_list_block == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQBHEN);
  Enumeration e{callback, user};
  int32_t answer = enumerate_list(s, s->search_list_block, &e);
  if (answer < 0) return answer;
  if ((s->flags & zq::kSessionUserSearchList) == 0 && s->path_copy != nullptr) {
    answer = enumerate_list(s, s->path_copy, &e);
    if (answer < 0) return answer;
  }
  if ((flags & kOmitServers) != 0) return 0;
  return zqfgsvl(s, enumerate_entry, &e);
}

ZQAPI uint16_t zqbhcom(ZQSESS* s, ZQBLOC* locator, const char* open, const char* share, uint16_t field_size,
                       uint16_t document_size) noexcept {
  if (s == nullptr) return 0;
  if (locator == nullptr || open == nullptr || share == nullptr || too_long(open) || too_long(share)) {
    (void)fail(s, ZQEARG, zq::WHO_ZQBHCOM);
    return 0;
  }
  if (locator->server[0] != '\0' || locator->driver[0] != '\0') {
    return open_remote(s, locator, open, share, field_size, document_size);
  }
  ZQCFG block{};
  ZQSTREAM* members = nullptr;
  if (zqfgrdo(s, locator, &block, &members) != 0) return 0;
  // Member lines make a compound collection only when they begin with COL1;
  // else the keys before them are a simple collection's.
  const bool compound = members != nullptr && zq::find_config_value(&block, "COL1") != nullptr;
  if (members != nullptr && !compound) {
    (void)zqfclose(members);
    members = nullptr;
  }
  const int32_t paths_size = compound ? 0 : zqbhpset(s, nullptr, &block);
  if (paths_size < 0) return 0;
  const auto size = static_cast<uint32_t>(compound ? kPathsOffset : kPathsOffset + static_cast<uint32_t>(paths_size));
  void* object = nullptr;
  if (zqppallp(s, 1, size, 0, 0, &object) != 0) {
    (void)drop_member_list(s, members);
    return 0;
  }
  auto* h = static_cast<ZQBH*>(object);
  h->session = s;
  h->descriptor_offset = static_cast<uint16_t>(kDescriptorOffset);
  h->volume_offset = static_cast<uint16_t>(kVolumeOffset);
  h->minimum_format = 255;
  mark_volume_closed(s, h);
  Letters letters;
  if (apply_letters(s, h, open, share, &letters) != 0) {
    (void)drop_member_list(s, members);
    return abandon(s, h);
  }
  if (compound) {
    if (open_members(s, h, locator, &block, members, letters.copy_name, field_size, document_size) != 0) {
      return abandon(s, h);
    }
    h->member_bits = zq::member_bits(h->member_count);
    h->member_mask = static_cast<uint16_t>((1u << h->member_bits) - 1);
  } else {
    h->paths_offset = static_cast<uint16_t>(kPathsOffset);
    std::memcpy(locator_copy(h), locator, sizeof *locator);
    if (zqbhpset(s, locator_copy(h), &block) != paths_size) return abandon(s, h);
    if (check_collection(s, h, h, &block) != 0) return abandon(s, h);
  }
  if (zq::dtd::load_at_open(s, h) != 0) return abandon(s, h);
  if (letters.close_volume && close_volume(h) != 0) return abandon(s, h);
  const uint16_t handle = h->handle;
  unpin(s, h);
  return handle;
}

ZQAPI uint16_t zqbhop(ZQSESS* s, ZQBLOC* locator, const char* open, const char* share) noexcept {
  return zqbhcom(s, locator, open, share, 0, 0);
}

ZQAPI uint16_t zqbxop(ZQSESS* s, const char* name, char* mode, const char* share) noexcept {
  if (s == nullptr) return 0;
  if (name == nullptr || name[0] == '\0' || mode == nullptr || mode[0] == '\0' || share == nullptr ||
      std::strchr("rRwW", mode[0]) == nullptr) {
    (void)fail(s, ZQEARG, zq::WHO_ZQBXOP);
    return 0;
  }
  if (too_long(mode) || too_long(share)) {
    (void)fail(s, ZQETOOBIG, zq::WHO_ZQBXOP);
    return 0;
  }
  ZQBLOC locator{};
  if (zqfgsh(s, name, &locator) != 0) return 0;
  const bool retry = mode[0] == 'w';
  char letters[kMostLetters + 2] = {};
  std::strcpy(letters, mode);
  letters[0] = static_cast<char>(mode[0] | 0x20);
  // "a" keeps a server's connection cached after a failure; it is added
  // when the letters leave room for it.
  if (retry && std::strlen(letters) < kMostLetters) std::strcat(letters, "a");
  uint16_t handle = zqbhcom(s, &locator, letters, share, 0, 0);
  if (handle == 0 && retry) {
    const int32_t error = zqegerr(s);
    if (error == ZQEACCES || error == ZQECATWR || error == ZQECMPND) {
      std::strcpy(letters, mode);
      letters[0] = 'r';
      handle = zqbhcom(s, &locator, letters, share, 0, 0);
      if (handle != 0) mode[0] = 'r';
    }
    if (handle == 0) {
      const ZQERR kept = s->error;
      (void)zqncdrop(s);
      s->error = kept;
    }
  } else if (handle != 0) {
    mode[0] = letters[0];
  }
  return handle;
}

ZQAPI int32_t zqbhcl(ZQSESS* s, uint16_t handle) noexcept {
  if (s == nullptr) return -200;
  if (handle == 0) return fail(s, ZQEARG, zq::WHO_ZQBHCL);
  const ZQERR on_entry = s->error;
  ZQBH* h = pin(s, handle, zq::WHO_ZQBHCL);
  if (h == nullptr) return -1;
  if ((h->flags & ZQBHFOPEN) == 0) {
    unpin(s, h);
    return fail(s, ZQEARG, zq::WHO_ZQBHCL);
  }
  if (h->dependents != 0) {
    unpin(s, h);
    return fail(s, ZQESTATE, zq::WHO_ZQBHCL);
  }
  zq::FirstFailure first(s);
  if ((h->flags & ZQBHFREMOTE) != 0) {
    const int32_t closed = request_close(s, h);
    if (closed > 0) {
      unpin(s, h);
      return -1;
    }
    if (closed != 0) first.keep();
  }
  if (close_volume(h) != 0) first.keep();
  if (zqbhdycl(s, h) != 0) first.keep();
  drop_cached_and_free_members(s, h);
  zq::dtd::free_tables(h);
  if (zqppfrep(s, h, 1) != 0) first.keep();
  if (first.failed()) return first.finish();
  s->error = on_entry;
  return 0;
}

ZQAPI int32_t zqbhgi(ZQSESS* s, uint16_t handle, int32_t code, void* out) noexcept {
  if (s == nullptr) return -200;
  if (handle == 0 || code == 0 || out == nullptr) return fail(s, ZQEARG, zq::WHO_ZQBHGI);
  ZQBH* h = pin(s, handle, zq::WHO_ZQBHGI);
  if (h == nullptr) return -1;
  const int32_t result = get_info(s, h, code, out);
  unpin(s, h);
  return result;
}

ZQAPI int32_t zqbhsi(ZQSESS* s, uint16_t handle, int32_t code, const void* value) noexcept {
  if (s == nullptr) return -200;
  if (handle == 0 || code == 5 || value == nullptr) return fail(s, ZQEARG, zq::WHO_ZQBHSI);
  ZQBH* h = pin(s, handle, zq::WHO_ZQBHSI);
  if (h == nullptr) return -1;
  int32_t result = 0;
  if ((h->flags & ZQBHFOPEN) == 0) {
    result = fail(s, ZQEARG, zq::WHO_ZQBHSI);
  } else if ((h->flags & ZQBHFCOMPOUND) != 0) {
    result = fail(s, ZQECMPND, zq::WHO_ZQBHSI);
  } else if ((h->flags & ZQBHFREMOTE) != 0) {
    result = request_set_info(s, h, code, value);
  } else {
    int32_t n = 0;
    if (code != 3) std::memcpy(&n, value, sizeof n);
    int32_t test = 0;
    if (code == 256 && n == 0 && (h->flags & ZQBHFDYX) != 0) {
      result = fail(s, ZQEARG, zq::WHO_ZQBHSI);
    } else if ((code == 4 || code == 11) && n == 0 &&
               (result = zqcvstat(volume_of(h), descriptor_of(h), kLockTestCode, &test)) == 0 && test != 0) {
      result = fail(s, ZQEBUSY, zq::WHO_ZQBHSI);
    } else if (result == 0) {
      result = zqcvset(volume_of(h), descriptor_of(h), code, value);
    }
  }
  unpin(s, h);
  return result;
}

ZQAPI int32_t zqbhlk(ZQSESS* s, const ZQCFG* block, int32_t mode) noexcept {
  if (s == nullptr) return -200;
  if (block == nullptr || mode < 1 || mode > 6) return fail(s, ZQEARG, zq::WHO_ZQBHLK);
  if (zq::find_config_value(block, "COL1") != nullptr) return fail(s, ZQECMPND, zq::WHO_ZQBHLK);
  const char* data_path = zq::find_config_value(block, "CAT");
  const char* index_path = zq::find_config_value(block, "CIX");
  if (data_path == nullptr || index_path == nullptr) return fail(s, ZQEUNKN, zq::WHO_ZQBHLK);
  LoneCatalog catalog;
  if (catalog.volume() == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQBHLK);
  const int32_t flags = mode == 3 || mode == 6 ? (ZQRFSHARED | ZQRFREAD) : (ZQRFSHARED | ZQRFREAD | ZQRFWRITE);
  if (zqcvopen(s, data_path, index_path, catalog.volume(), catalog.descriptor(), flags) != 0) return -1;
  zq::FirstFailure first(s);
  const int32_t result = lock_step(s, catalog, mode);
  if (result < 0) first.keep();
  if (zqcvclse(catalog.volume(), catalog.descriptor()) != 0) first.keep();
  return first.failed() ? first.finish() : result;
}

ZQAPI int32_t zqbfrel(ZQSESS* s, uint16_t handle, ZQCREC* record, int32_t flags) noexcept {
  if (s == nullptr) return -200;
  if (handle == 0 || record == nullptr || record->entries == nullptr || record->entry_count == 0) {
    return fail(s, ZQEARG, zq::WHO_ZQBFREL);
  }
  ZQBH* h = pin(s, handle, zq::WHO_ZQBFREL);
  if (h == nullptr) return -1;
  char* name = record->entries[0].file_name;
  int32_t result = 0;
  char directory[zq::kFullNameSize];
  char cache[zq::kFullNameSize] = {};
  char full[zq::kFullNameSize];
  if (name[0] == '\0') {
    result = 0;
  } else if ((h->flags & ZQBHFREMOTE) != 0) {
    result = request_relative(s, h, name, flags);
  } else if (zqbhcpth(h, zq::kDocumentDirectoryComponent, directory) != 0) {
    result = fail(s, ZQEUNKN, zq::WHO_ZQBFREL);
  } else if ((flags & 0x28) == 0) {
    result = fail(s, ZQEARG, zq::WHO_ZQBFREL);
  } else {
    if ((flags & 8) == 0) std::strcpy(cache, directory);
    if (zqutxf(s, name, full, cache, 0) == nullptr) {
      result = -1;
    } else {
      result = zqufrel(s, full, directory);
      if (result >= 0) std::strcpy(name, full);
    }
  }
  unpin(s, h);
  return result;
}

ZQAPI int32_t zqufma(ZQSESS* s, const char* name, uint16_t collection, char* full_name) noexcept {
  if (s == nullptr) return -200;
  if (collection == 0 || name == nullptr || full_name == nullptr) return fail(s, ZQEARG, zq::WHO_ZQUFMA);
  full_name[0] = '\0';
  if (name[0] == '\0') return 0;
  ZQBH* h = pin(s, collection, zq::WHO_ZQUFMA);
  if (h == nullptr) return -1;
  int32_t result = 0;
  char directory[zq::kFullNameSize];
  if ((h->flags & ZQBHFOPEN) == 0) {
    result = fail(s, ZQEARG, zq::WHO_ZQUFMA);
  } else if ((h->flags & ZQBHFCOMPOUND) != 0) {
    result = fail(s, ZQECMPND, zq::WHO_ZQUFMA);
  } else if ((h->flags & ZQBHFREMOTE) != 0) {
    result = fail(s, ZQENOTSUP, zq::WHO_ZQUFMA);
  } else if (zqbhcpth(h, zq::kDocumentDirectoryComponent, directory) != 0) {
    result = fail(s, ZQEUNKN, zq::WHO_ZQUFMA);
  } else {
    result = zquffrpd(s, name, directory, full_name);
  }
  unpin(s, h);
  return result;
}

ZQAPI int32_t zquver(ZQSESS* s, char* buffer) noexcept {
  if (s == nullptr) return -200;
  return zqcvver(s, buffer) < 0 ? -1 : 0;
}

ZQAPI int32_t zqbhcpth(const ZQBH* block, int32_t n, char* out) noexcept {
  if (out == nullptr) return -1;
  out[0] = '\0';
  if (block == nullptr || block->paths_offset == 0) return -1;
  return zq::rebuild_component_path(reinterpret_cast<const char*>(block) + block->paths_offset, n, out);
}

// Paths compare as exact bytes. The result, "." or the rest inside the
// directory or ".." and the rest beside it, is written over path, whose room
// is a full name's (261 bytes); a result that would not fit leaves the path
// as it was.
ZQAPI int32_t zqufrel(ZQSESS* s, char* path, const char* directory) noexcept {
  if (s == nullptr) return -200;
  if (path == nullptr || directory == nullptr) return fail(s, ZQEARG, zq::WHO_ZQUFREL);
  if (path[0] == '\0') return 0;
  std::size_t length = std::strlen(directory);
  while (length > 0 && zq::is_name_separator(directory[length - 1])) --length;
  const std::size_t path_length = std::strlen(path);
  const auto begins_with = [&](std::size_t n) {
    return path_length >= n && std::memcmp(path, directory, n) == 0 &&
           (path[n] == '\0' || zq::is_name_separator(path[n]));
  };
  if (begins_with(length)) {
    const char* rest = path + length;
    while (zq::is_name_separator(*rest)) ++rest;
    if (*rest == '\0') {
      std::strcpy(path, ".");
    } else {
      std::memmove(path, rest, std::strlen(rest) + 1);
    }
    return 1;
  }
  std::size_t parent = length;
  while (parent > 0 && !zq::is_name_separator(directory[parent - 1])) --parent;
  if (parent == 0) return 0;
  --parent;  // the parent without its separator; 0 for the root
  if (!begins_with(parent)) return 0;
  const std::size_t rest = path_length - parent;
  if (rest + 2 >= zq::kFullNameSize) return 0;
  std::memmove(path + 2, path + parent, rest + 1);
  path[0] = '.';
  path[1] = '.';
  return 1;
}

}  // extern "C"

int32_t zq::catalog_flags(ZQSESS* s, uint16_t handle, uint16_t* flags, int32_t who) noexcept {
  ZQBH* h = zq::pin_collection(s, handle, who);
  if (h == nullptr) return -1;
  // A server shows what its zqbhgi shows; a compound collection has no
  // catalog of its own.
  if ((h->flags & (ZQBHFREMOTE | ZQBHFCOMPOUND)) != 0) {
    unpin(s, h);
    return zqbhgi(s, handle, kFlagByteCode, flags);
  }
  const int32_t result = zqcvstat(volume_of(h), descriptor_of(h), kFlagByteCode, flags);
  unpin(s, h);
  return result;
}
