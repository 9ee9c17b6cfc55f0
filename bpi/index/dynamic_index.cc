// dynamic_index.cc: the dynamic index file (DYX) of a collection: its
// creation (zqbyinit, zqbyfmt), open and close (zqyiobop, zqyibcls), its
// lock bytes (zqylock, zqyunlock), node reading, writing and allocation
// (zqyndrd, zqyndwr, zqyndalc), entry headers (zqygethd, zqyputhd), the
// statistics of a collection's index (zqbystat, request 68 for a server's
// collection) and the open for update on demand of catalog handles
// (zqbhdyop, zqbhdycl).
//
// DYX file, big-endian throughout; "code" is the variable-length integer
// code (runtime/integer_codes.cc):
//   header block (4096 bytes, only the first 16 used, the rest 0):
//        0     3  "ZQY"
//        3     1  version 2
//        4     4  allocation end: just past the last node
//        8     2  root offset, 4096
//       10     2  node size: 512 to 65280, a multiple of 256
//       12     2  height: levels of the tree, 1 for a single leaf
//       14     2  flags: 0x80 two-byte zone codes, 0x100 summary entries
//   lock bytes L1 = node size - 2 and L2 = node size - 1: locked, never
//   read or written
//   nodes (node size bytes each, from 4096; the root first, never moved;
//   only the used bytes are written):
//        0     4  own offset
//        4     4  0
//        8     4  next node of the level, 0 for the last
//       12     2  level, 0 a leaf; the root's is height - 1
//       14     2  used bytes: header and entries
//       16     2  entries
//       18     2  first entry, 20
//   entries, front-coded against the previous one of the node:
//     h 1          header length, this byte included
//     lengths 1-3  prefix p and suffix s: 0x80 + 16p + s (p < 8, s < 15),
//                  or p, s (p < 128), or FF p s
//     d 1          data length
//     CID          code, 0 = none
//     part         code of at most 3 bytes, 0 = none
//     suffix s, data d
//
// Header fields from disk are checked before they size anything: a node
// size or root offset the format does not have makes the file one the open
// does not recognise, and a node whose own offset, used bytes or level do
// not fit is refused where it is read.
#include "bpi/index/dynamic_index.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/catalog/component_paths.h"
#include "bpi/net/marshalling.h"
#include "bpi/net/requests.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/handle_table.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/source_filter.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace dyx = zq::dyx;

constexpr unsigned char kMagic[4] = {'Z', 'Q', 'Y', 2};
constexpr int32_t kRootUsed = 30;
constexpr int32_t kOpenFlags = dyx::kWrite | dyx::kRead | dyx::kOpenBit;
constexpr int32_t kExtraOpenBit = 0x01;  // passed to the file open as it is
constexpr int32_t kOpenForUpdate = dyx::kWrite | dyx::kRead | dyx::kRecognised;
constexpr int32_t kOpenForStatistics = dyx::kRead | dyx::kRecognised;
constexpr int32_t kNodeSizeCode = 201;  // ZQBYNDSZ of the catalog
constexpr uint16_t kRemote = ZQBHFREMOTE;
constexpr uint16_t kOpenWrite = 0x02;

// The empty tree's only entry: no CID, no part, key FF 01 FF FF, data 252.
constexpr unsigned char kSentinel[] = {0x05, 0x84, 0x01, 0x00, 0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFC};
static_assert(sizeof kSentinel + dyx::kNodeHeader == kRootUsed);

uint32_t get16(const unsigned char* p) noexcept { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
int32_t get32(const unsigned char* p) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                              static_cast<uint32_t>(p[2]) << 8 | p[3]);
}
void put16(unsigned char* p, uint32_t v) noexcept {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, int32_t value) noexcept {
  const auto v = static_cast<uint32_t>(value);
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

bool valid_node_size(int32_t size) noexcept {
  return size >= dyx::kLeastNodeSize && size <= dyx::kMostNodeSize && size % dyx::kNodeSizeStep == 0;
}

// The counter of a node's level.
int32_t level_slot(uint32_t level) noexcept {
  return level < dyx::kCountedLevels ? static_cast<int32_t>(level) : dyx::kCountedLevels - 1;
}

// Re-reports the raw layer's failure under the operation's who number.
int32_t fail_as(ZQSESS* s, int32_t who) noexcept { return fail(s, s->error.zqerrno, who, s->error.zqerrsub); }

// Reads the first 16 bytes of the header block, counting a header read. 0,
// or -1 with the read's error, or 6 (who) when fewer arrive.
int32_t read_header(ZQYBT* t, unsigned char* header, int32_t who) noexcept {
  ZQSESS* s = t->session;
  const int32_t got = zqrfio(s, t->fd, 0, ZQRFGET, header, dyx::kHeaderBytes);
  if (got < 0) return fail_as(s, who);
  ++t->reads;
  ++t->header_reads;
  if (got < dyx::kHeaderBytes) return fail(s, ZQEREAD, who);
  return 0;
}

// The bytes of a CID code (5 at most) or a part code (3 at most) that
// begins with first.
int32_t code_length(unsigned char first, bool part) noexcept {
  if (first < 0x80) return 1;
  if (first < 0xC0) return 2;
  if (part || first < 0xF8) return 3;
  return 5;
}

int32_t decode(const unsigned char* p, int32_t length) noexcept {
  if (length == 1) return p[0];
  if (length == 2) return static_cast<int32_t>((p[0] - 0x80u) << 8 | p[1]);
  if (length == 3) return static_cast<int32_t>((p[0] & 0x3Fu) << 16 | p[1] << 8 | p[2]);
  return get32(p + 1);
}

// Writes value as the integer code; parts never take the 5-byte form.
int32_t encode(unsigned char* p, int32_t value, bool part) noexcept {
  const auto v = static_cast<uint32_t>(value);
  if (part && v >= 0x380000) return encode(p, 0, true);
  return zquhso(p, value);
}

// Frees a state with what it holds; the descriptor is closed already.
void free_state(ZQYBT* t) noexcept {
  zq::platform::release(t->node_memory);
  zq::platform::release(t->scan);
  zqstpfr(t->tables);
  zq::platform::release(t);
}

// Sizes the node buffers for the state's node size; a reopened state whose
// file now has larger nodes gets new ones. 0, or -1 with 14.
int32_t size_buffers(ZQYBT* t) noexcept {
  const int32_t size = t->node_size > dyx::kNodeHeader ? t->node_size : dyx::kNodeHeader;
  if (t->node_memory != nullptr && t->buffer_size >= size) return 0;
  auto* memory = static_cast<unsigned char*>(zq::platform::allocate_zeroed(3 * static_cast<std::size_t>(size)));
  if (memory == nullptr) return fail(t->session, ZQENOMEM, zq::WHO_ZQYIOBOP);
  zq::platform::release(t->node_memory);
  t->node_memory = memory;
  t->buffer_size = size;
  for (int32_t i = 0; i < 3; ++i) t->nodes[i].bytes = memory + i * size;
  return 0;
}

// Closes a state's descriptor after a failure, keeping the failure's error.
void drop_descriptor(ZQYBT* t) noexcept {
  ZQSESS* s = t->session;
  const ZQERR kept = s->error;
  if (t->fd >= 0) (void)zqrfcls(s, t->fd);
  t->fd = -1;
  s->error = kept;
}

// Takes or releases one lock byte without waiting; a refusal is reported
// under who.
int32_t lock_byte(ZQSESS* s, const ZQYBT* t, int32_t offset, int32_t op, int32_t who) noexcept {
  if (zqrfio(s, t->fd, offset, op, nullptr, 0) < 0) return fail_as(s, who);
  return 0;
}

// Whether a lock of type (0 to 4) can be taken or released on the state;
// else 8 under who. A state opened over a file whose node size the format
// does not have has no lock bytes: below 2 they would fall before the file,
// where the raw layer takes the descriptor's current offset instead.
bool lockable(ZQSESS* s, const ZQYBT* t, int32_t type, int32_t who) noexcept {
  if (t != nullptr && t->fd >= 0 && valid_node_size(t->node_size) && type >= 0 && type <= 4) return true;
  (void)fail(s, ZQEARG, who);
  return false;
}

ZQCDESC* descriptor_of(ZQBH* h) noexcept {
  return reinterpret_cast<ZQCDESC*>(reinterpret_cast<char*>(h) + h->descriptor_offset);
}
ZQCVOL* volume_of(ZQBH* h) noexcept { return reinterpret_cast<ZQCVOL*>(reinterpret_cast<char*>(h) + h->volume_offset); }

// The values of zqbystat, as many as asked, from the header bytes and the
// state's counters.
void fill_values(const ZQYBT* t, const unsigned char* header, int32_t* values, int32_t count) noexcept {
  int32_t all[ZQBYSTATMAX] = {get32(header + 4),
                              static_cast<int32_t>(get16(header + 10)),
                              t->height,
                              static_cast<int32_t>(get16(header + 14)),
                              static_cast<int32_t>(t->reads),
                              static_cast<int32_t>(t->writes),
                              static_cast<int32_t>(t->header_reads),
                              static_cast<int32_t>(t->header_writes)};
  for (int32_t i = 0; i < dyx::kCountedLevels; ++i) {
    all[8 + i] = static_cast<int32_t>(t->node_reads[i]);
    all[8 + dyx::kCountedLevels + i] = static_cast<int32_t>(t->node_writes[i]);
  }
  // A call for no values may pass no array.
  if (count > 0) std::memcpy(values, all, static_cast<std::size_t>(count) * sizeof(int32_t));
}

// zqbystat on this machine: the collection's open dynamic index, or the
// file of its DYX key opened for the call.
int32_t local_statistics(ZQSESS* s, ZQBH* h, int32_t* values, int32_t count) noexcept {
  constexpr int32_t who = zq::WHO_ZQBYSTAT;
  auto* t = static_cast<ZQYBT*>(h->work);
  const bool own = t == nullptr;
  if (own) {
    char path[zq::kFullNameSize];
    if (zqbhcpth(h, zq::kDynamicIndexComponent, path) != 0 || path[0] == '\0') return fail(s, ZQENOTSUP, who);
    if (zqyiobop(s, path, kOpenForStatistics, &t) != 0) return -1;
  }
  unsigned char header[dyx::kHeaderBytes];
  zq::FirstFailure first(s);
  if (read_header(t, header, who) != 0) {
    first.keep();
  } else {
    fill_values(t, header, values, count);
  }
  if (own && zqyibcls(s, t, 1) != 0) first.keep();
  return first.finish();
}

// Request 68: the server reads its own collection's index.
int32_t remote_statistics(ZQSESS* s, ZQBH* h, int32_t* values, int32_t count) noexcept {
  constexpr int32_t who = zq::WHO_ZQBYSTAT;
  ZQNFB* channel = h->connection;
  if (channel == nullptr) return fail(s, ZQEHANDLE, who);
  const uint16_t opcode = zq::kRequestBtreeStatistics;
  const std::optional<zq::RequestForm> form = zq::form_of(s, channel, opcode, who);
  if (!form) return -1;
  const int asked = count;
  if (zqnprntf(s, channel, form->request[0], &opcode, &h->remote_handle, &asked) != 0 ||
      zq::read_status(s, channel, form->reply[0]) != 0) {
    return zq::failed_request(s, h, channel);
  }
  for (int32_t i = 0; i < count; ++i) {
    uint32_t value = 0;
    if (zqnscanf(s, channel, form->reply[1], &value) != 0) return zq::failed_request(s, h, channel);
    values[i] = static_cast<int32_t>(value);
  }
  return 0;
}

}  // namespace

int32_t zqbyfmt(ZQSESS* s, int32_t node_size, int32_t header_flags, int32_t fd) noexcept {
  constexpr int32_t who = zq::WHO_ZQBYINIT;
  if (!valid_node_size(node_size)) return fail(s, ZQEARG, who);
  const int32_t length = dyx::kHeaderBlock + node_size;
  auto* file = static_cast<unsigned char*>(zq::platform::allocate_zeroed(static_cast<std::size_t>(length)));
  if (file == nullptr) return fail(s, ZQENOMEM, who);
  std::memcpy(file, kMagic, sizeof kMagic);
  put32(file + 4, length);
  put16(file + 8, dyx::kRoot);
  put16(file + 10, static_cast<uint32_t>(node_size));
  put16(file + 12, 1);
  put16(file + 14, static_cast<uint32_t>(header_flags) & dyx::kHeaderFlags);
  unsigned char* root = file + dyx::kRoot;
  put32(root, dyx::kRoot);
  put16(root + 14, kRootUsed);
  put16(root + 16, 1);
  put16(root + 18, dyx::kNodeHeader);
  std::memcpy(root + dyx::kNodeHeader, kSentinel, sizeof kSentinel);
  const int32_t written = zqrfio(s, fd, 0, ZQRFPUT, file, length);
  zq::platform::release(file);
  if (written != length) return written < 0 ? fail_as(s, who) : fail(s, ZQEWRITE, who);
  return length;
}

ZQAPI int32_t zqbyinit(ZQSESS* s, int32_t overwrite, const char* path, ZQBYPARM* parameters) noexcept {
  constexpr int32_t who = zq::WHO_ZQBYINIT;
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (path == nullptr || parameters == nullptr) return fail(s, ZQEARG, who);
  if (overwrite == 0) {
    ZQUFATTR attributes{};
    const bool exists = zqufgatr(s, path, -1, ZQUFFILE, &attributes) == 0;
    (void)zqecall(s);
    if (exists) return fail(s, ZQEEXIST, who);
  }
  int32_t node_size = parameters->node_size <= 0 ? dyx::kDefaultNodeSize : parameters->node_size;
  if (node_size < dyx::kLeastNodeSize || node_size > dyx::kMostNodeSize) return fail(s, ZQEARG, who);
  node_size -= node_size % dyx::kNodeSizeStep;
  const int32_t fd = zqrfopen(s, path, ZQRFWRITE | ZQRFTRUNC, 0);
  if (fd < 0) return fail(s, ZQEOPWR, who, s->error.zqerrsub);
  // Every failure from here on deletes the file: none is left as if whole.
  const int32_t length = zqbyfmt(s, node_size, parameters->header_flags, fd);
  zq::FirstFailure first(s);
  if (length < 0) first.keep();
  const int32_t size = length < 0 ? -1 : zqrfsize(s, fd);
  if (zq::close_descriptor(s, fd, who) != 0) first.keep();
  if (!first.failed() && size != length) {
    (void)zqeserno(ENOSPC);
    (void)fail(s, ZQENOSPC, who);
    first.keep();
  }
  if (first.failed()) {
    (void)zqrfdel(s, path);
    return first.finish();
  }
  parameters->node_size = node_size;
  return 0;
}

int32_t zqyiobop(ZQSESS* s, const char* path, int32_t flags, ZQYBT** state) noexcept {
  constexpr int32_t who = zq::WHO_ZQYIOBOP;
  if (s == nullptr) return -200;
  if (path == nullptr || state == nullptr) return fail(s, ZQEARG, who);
  ZQYBT* t = *state;
  const bool fresh = t == nullptr;
  if (fresh) {
    t = static_cast<ZQYBT*>(zq::platform::allocate_zeroed(sizeof(ZQYBT)));
    if (t == nullptr) return fail(s, ZQENOMEM, who);
    t->fd = -1;
  }
  t->session = s;
  auto give_up = [&]() {
    drop_descriptor(t);
    if (fresh) free_state(t);
    return -1;
  };
  // A given state whose descriptor is open is read again through it.
  if (t->fd < 0) {
    t->fd = zqrfopen(s, path, (flags & kOpenFlags) | ZQRFSHARED | kExtraOpenBit, 0);
    if (t->fd < 0) {
      t->fd = -1;
      (void)fail(s, (flags & dyx::kWrite) != 0 ? ZQEDYXWR : ZQEDYXRD, who, s->error.zqerrno);
      return give_up();
    }
  }
  t->flags = static_cast<uint16_t>((flags & kOpenFlags) | dyx::kRecognised);
  t->reads = t->writes = t->header_reads = t->header_writes = 0;
  std::memset(t->node_reads, 0, sizeof t->node_reads);
  std::memset(t->node_writes, 0, sizeof t->node_writes);
  unsigned char header[dyx::kHeaderBytes];
  if (read_header(t, header, who) != 0) return give_up();
  t->node_size = static_cast<int32_t>(get16(header + 10));
  t->root = static_cast<int32_t>(get16(header + 8));
  t->height = static_cast<int32_t>(get16(header + 12));
  t->flags = static_cast<uint16_t>(t->flags | (get16(header + 14) & dyx::kHeaderFlags));
  int32_t refusal = 0;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    refusal = std::memcmp(header, kMagic, 3) == 0 ? ZQEDYXVER : ZQENOTDYX;
  } else if (!valid_node_size(t->node_size) || t->root != dyx::kRoot) {
    refusal = ZQEFORMAT;
  }
  if (refusal != 0) {
    t->flags = static_cast<uint16_t>((t->flags | dyx::kUnrecognised) & ~dyx::kRecognised);
    if ((flags & dyx::kRecognised) != 0) {
      (void)fail(s, refusal, who);
      return give_up();
    }
  }
  if (size_buffers(t) != 0) return give_up();
  t->flags = static_cast<uint16_t>(t->flags & ~dyx::kSentinelReached);
  *state = t;
  return 0;
}

int32_t zqyibcls(ZQSESS* s, ZQYBT* t, int32_t free_flag) noexcept {
  constexpr int32_t who = zq::WHO_ZQYIBCLS;
  if (s == nullptr) return -200;
  if (t == nullptr) return fail(s, ZQEARG, who);
  zq::FirstFailure first(s);
  if (t->fd >= 0 && zq::close_descriptor(s, t->fd, who) != 0) first.keep();
  t->fd = -1;
  if (free_flag == 1) free_state(t);
  return first.finish();
}

int32_t zqylock(ZQSESS* s, ZQYBT* t, int32_t type) noexcept {
  constexpr int32_t who = zq::WHO_ZQYLOCK;
  if (s == nullptr) return -200;
  if (!lockable(s, t, type, who)) return -1;
  const int32_t l1 = t->node_size - 2;
  const int32_t l2 = t->node_size - 1;
  switch (type) {
    case 0: return lock_byte(s, t, l1, ZQRFLOCKNW | ZQRFSHLOCK, who);
    case 3: return lock_byte(s, t, l2, ZQRFLOCKNW, who);
    case 4: return lock_byte(s, t, l1, ZQRFLOCKNW, who);
    default: break;
  }
  if (lock_byte(s, t, l1, ZQRFLOCKNW, who) != 0) return -1;
  if (lock_byte(s, t, l2, ZQRFLOCKNW, who) == 0) return 0;
  // A merge holds L2 (51): busy, try later. Any other failure keeps its error.
  const bool busy = s->error.zqerrno == ZQELOCKED;
  const ZQERR kept = s->error;
  (void)zqrfio(s, t->fd, l1, ZQRFUNLOCK, nullptr, 0);
  s->error = kept;
  if (!busy) return -1;
  (void)fail(s, ZQEDYXBUSY, who);
  return 1;
}

int32_t zqyunlock(ZQSESS* s, ZQYBT* t, int32_t type) noexcept {
  constexpr int32_t who = zq::WHO_ZQYUNLOCK;
  if (s == nullptr) return -200;
  if (!lockable(s, t, type, who)) return -1;
  zq::FirstFailure first(s);
  if (type != 0 && type != 4 && lock_byte(s, t, t->node_size - 1, ZQRFUNLOCK, who) != 0) first.keep();
  if (type != 3 && lock_byte(s, t, t->node_size - 2, ZQRFUNLOCK, who) != 0) first.keep();
  return first.finish();
}

ZQYNODE* zqyndrd(ZQYBT* t, int32_t offset, ZQYNODE* node) noexcept {
  constexpr int32_t who = zq::WHO_ZQYNDRD;
  if (t == nullptr || node == nullptr || node->bytes == nullptr) {
    if (t != nullptr) (void)fail(t->session, ZQEARG, who);
    return nullptr;
  }
  ZQSESS* s = t->session;
  // A negative offset would read at the descriptor's current offset.
  if (offset < 0) {
    (void)fail(s, ZQEFORMAT, who);
    return nullptr;
  }
  const int32_t got = zqrfio(s, t->fd, offset, ZQRFGET, node->bytes, t->node_size);
  if (got < 0) {
    (void)fail_as(s, who);
    return nullptr;
  }
  ++t->reads;
  const unsigned char* b = node->bytes;
  if (got < dyx::kNodeHeader || get32(b) != offset || static_cast<int32_t>(get16(b + 14)) > got ||
      static_cast<int32_t>(get16(b + 12)) > t->height - 1) {
    (void)fail(s, ZQEFORMAT, who);
    return nullptr;
  }
  node->offset = offset;
  node->next = get32(b + 8);
  node->level = static_cast<uint16_t>(get16(b + 12));
  node->used = static_cast<uint16_t>(get16(b + 14));
  node->entries = static_cast<uint16_t>(get16(b + 16));
  node->first = static_cast<uint16_t>(get16(b + 18));
  ++t->node_reads[level_slot(node->level)];
  return node;
}

int32_t zqyndwr(ZQYBT* t, ZQYNODE* node, int32_t io_bits) noexcept {
  constexpr int32_t who = zq::WHO_ZQYNDWR;
  if (t == nullptr) return -1;
  ZQSESS* s = t->session;
  if (node == nullptr || node->bytes == nullptr || node->offset <= 0) return fail(s, ZQEARG, who);
  if (node->used > t->node_size || node->used < dyx::kNodeHeader) return fail(s, ZQEFORMAT, who);
  unsigned char* b = node->bytes;
  put32(b, node->offset);
  put32(b + 4, 0);
  put32(b + 8, node->next);
  put16(b + 12, node->level);
  put16(b + 14, node->used);
  put16(b + 16, node->entries);
  put16(b + 18, node->first);
  const int32_t op = (io_bits & ~(ZQRFGET | ZQRFPUT)) | ZQRFPUT;
  if (zqrfio(s, t->fd, node->offset, op, b, node->used) != node->used) return fail_as(s, who);
  ++t->writes;
  ++t->node_writes[level_slot(node->level)];
  return 0;
}

int32_t zqyndalc(ZQYBT* t, int32_t count) noexcept {
  constexpr int32_t who = zq::WHO_ZQYNDALC;
  if (t == nullptr) return -1;
  ZQSESS* s = t->session;
  if (count != 1 && count != 2) return fail(s, ZQEARG, who);
  unsigned char header[dyx::kHeaderBytes];
  if (read_header(t, header, who) != 0) return -1;
  const int32_t end = get32(header + 4);
  const int64_t new_end = static_cast<int64_t>(end) + static_cast<int64_t>(count) * t->node_size;
  if (end < 0 || new_end > INT32_MAX) return fail(s, ZQEFBIG, who);
  put32(header + 4, static_cast<int32_t>(new_end));
  const int32_t height = count == 2 ? static_cast<int32_t>(get16(header + 12)) + 1 : 0;
  if (count == 2) put16(header + 12, static_cast<uint32_t>(height));
  if (zqrfio(s, t->fd, 0, ZQRFPUT, header, dyx::kHeaderBytes) != dyx::kHeaderBytes) return fail_as(s, who);
  ++t->writes;
  ++t->header_writes;
  if (count == 2) t->height = height;
  return end;
}

int32_t zqygethd(const unsigned char* entry, ZQYHDR* header) noexcept {
  const unsigned char* p = entry + 1;
  if (p[0] == 0xFF) {
    header->prefix = p[1];
    header->suffix = p[2];
    p += 3;
  } else if (p[0] >= 0x80) {
    header->prefix = (p[0] >> 4) & 0x07;
    header->suffix = p[0] & 0x0F;
    p += 1;
  } else {
    header->prefix = p[0];
    header->suffix = p[1];
    p += 2;
  }
  header->data_length = *p++;
  int32_t length = code_length(p[0], false);
  const int32_t cid = decode(p, length);
  header->cid = cid == 0 ? dyx::kNoCid : cid;
  p += length;
  length = code_length(p[0], true);
  const int32_t part = decode(p, length);
  header->part = part == 0 ? dyx::kNoPart : part;
  p += length;
  header->header_length = static_cast<int32_t>(p - entry);
  return header->header_length;
}

int32_t zqyputhd(unsigned char* buffer, const ZQYHDR* header) noexcept {
  unsigned char* p = buffer + 1;
  const auto prefix = static_cast<unsigned char>(header->prefix);
  const auto suffix = static_cast<unsigned char>(header->suffix);
  if (header->prefix < 8 && header->suffix < 15) {
    *p++ = static_cast<unsigned char>(0x80 + prefix * 16 + suffix);
  } else if (header->prefix < 128) {
    *p++ = prefix;
    *p++ = suffix;
  } else {
    *p++ = 0xFF;
    *p++ = prefix;
    *p++ = suffix;
  }
  *p++ = static_cast<unsigned char>(header->data_length);
  p += encode(p, header->cid == dyx::kNoCid ? 0 : header->cid, false);
  p += encode(p, header->part == dyx::kNoPart ? 0 : header->part, true);
  buffer[0] = static_cast<unsigned char>(p - buffer);
  return static_cast<int32_t>(p - buffer);
}

ZQAPI int32_t zqbystat(ZQSESS* s, uint16_t handle, int32_t* values, int32_t count) noexcept {
  constexpr int32_t who = zq::WHO_ZQBYSTAT;
  if (s == nullptr) return -200;
  if (handle == 0 || count < 0 || count > ZQBYSTATMAX || (values == nullptr && count > 0))
    return fail(s, ZQEARG, who);
  ZQBH* h = zq::pin_collection(s, handle, who);
  if (h == nullptr) return -1;
  int32_t result = 0;
  if ((h->flags & kRemote) != 0) {
    result = remote_statistics(s, h, values, count);
  } else if ((h->flags & ZQBHFCOMPOUND) != 0) {
    result = fail(s, ZQENOTSUP, who);
  } else {
    result = local_statistics(s, h, values, count);
  }
  const ZQERR kept = s->error;
  const int32_t unpinned = zqppptoh(s, h, nullptr);
  if (result != 0) {
    s->error = kept;
    return -1;
  }
  return unpinned == 0 ? 0 : fail(s, unpinned, who);
}

int32_t zqbhdyop(ZQSESS* s, ZQBH* h) noexcept {
  constexpr int32_t who = zq::WHO_ZQBHDYOP;
  if (h->work != nullptr) return 0;
  char path[zq::kFullNameSize];
  if (zqbhcpth(h, zq::kDynamicIndexComponent, path) != 0) return fail(s, ZQEUNKN, who);
  ZQYBT* t = nullptr;
  if (zqyiobop(s, path, kOpenForUpdate, &t) != 0) return -1;
  // The node size goes into the catalog header once; a collection not open
  // for writing keeps it in memory only.
  ZQCDESC* d = descriptor_of(h);
  if (d->node_size == 0) {
    const int32_t size = t->node_size;
    if ((h->open_mode & kOpenWrite) == 0) {
      d->node_size = static_cast<uint16_t>(size);
    } else if (zqcvset(volume_of(h), d, kNodeSizeCode, &size) != 0) {
      const ZQERR kept = s->error;
      (void)zqyibcls(s, t, 1);
      s->error = kept;
      return -1;
    }
  }
  h->work = t;
  return 0;
}

int32_t zqbhdycl(ZQSESS* s, ZQBH* h) noexcept {
  auto* t = static_cast<ZQYBT*>(h->work);
  if (t == nullptr) return 0;
  h->work = nullptr;
  return zqyibcls(s, t, 1);
}
