// dynamic_update.cc: the update of the dynamic index (zqybtupd): a sorted
// batch of sort records merged into the B-tree of dynamic_index.cc under
// the update lock, in two passes over the same records.
//
// Pass 1 writes each document's word list, pass 2 the position entries and
// (header flag 0x100) the summaries. Each pass turns the records into the
// entries it adds, in tree order, and descends from the root once per run
// of entries that land in one leaf:
//   - an internal node with fewer than 270 free bytes is split before the
//     descent (the root too: its entries go to two new nodes and the root,
//     still at 4096, is rewritten a level higher), so that the separator a
//     child's split sends up always finds room;
//   - a leaf takes entries while they sort before its bound (the parent
//     entry it was entered through) and fit; an entry that does not fit
//     splits the leaf, and the next descent places it;
//   - a split node keeps its offset for its left half and gives its right
//     half to a new node; the parent entry is redirected to the new node
//     and the separator for the left half goes in before it.
//
// Entries this file writes (big-endian; "code" is the integer code of
// runtime/integer_codes.cc):
//   key 03 01 02 (03 01 02 02 with two-byte zones), CID the document, part
//     1 to 32766: word list: n, n bytes of items, FA (continued) or FE;
//     each item the word's key front-coded against the previous word of
//     the list: 0x80 + 16j + n (j <= 7, n <= 14), or j n (j < 128), or
//     FF j n, then the n bytes after the shared j
//   key word 01 zone, CID, part 1, 2, ...: positions: code(position + 1),
//     code(distance from the previous)..., then the control byte; a
//     removal: 00 and the control byte
//   key word 01 zone, no CID, part 1: summary: code(max hits),
//     code(documents), control byte
//   internal: the key, CID and part of the last entry under the child (no
//     CID and no part when that entry ends its key), FB + BE32 child offset;
//     the rightmost entry of a level has the key FF, no CID, no part
// Control bytes: FA the document continues in the next entry, FE it ends
// there, FC the key's last entry; F9 and FB as FA and FE with the BE32
// offset of the next entry when that is the first entry of the next node.
// At most 245 data bytes are collected before an entry is closed.
#include "bpi/index/dynamic_update.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace dyx = zq::dyx;

constexpr int32_t kMostKey = 255;
constexpr int32_t kMostStoredKey = 252;  // the most a term record gives back in sort-key form
constexpr int32_t kDataLimit = 245;     // data bytes collected before an entry closes
constexpr int32_t kMostListPart = 32766;
constexpr int32_t kSplitRoom = 270;     // free bytes an internal node needs to be descended through
constexpr int32_t kMostLevels = 32;
constexpr int32_t kNoFit = ZQEUNKN;     // 11: an entry no node can take
constexpr int32_t kChildData = 5;       // FB and the child offset
constexpr int32_t kJump = 4;            // the offset behind F9 or FB
constexpr int32_t kSlack = 16;          // behind a node buffer: a header decoded at its end stays inside
constexpr unsigned char kSeparator = 0x01;
constexpr unsigned char kWordListKey = 0x03;
constexpr unsigned char kZoneTwo = 0x02;
constexpr unsigned char kEndKey = 0xFF;  // the sentinel's first byte and the key of each level's end

// Control bytes ending an entry's data.
constexpr unsigned char kJumpContinues = 249;
constexpr unsigned char kContinues = 250;
constexpr unsigned char kJumpEnds = 251;  // also the child mark of internal entries
constexpr unsigned char kLast = 252;
constexpr unsigned char kEnds = 254;

int32_t get32(const unsigned char* p) noexcept { return zqucl(p, 4); }
void put32(unsigned char* p, int32_t value) noexcept { (void)zqulc(value, p, 4); }

// Orders (key, CID, part) as the tree does: key bytes unsigned, a shorter
// key before its extensions, then CID and part; none of either sorts last.
int32_t compare(const unsigned char* a, int32_t a_length, int32_t a_cid, int32_t a_part, const unsigned char* b,
                int32_t b_length, int32_t b_cid, int32_t b_part) noexcept {
  const int32_t common = std::min(a_length, b_length);
  if (const int c = std::memcmp(a, b, static_cast<std::size_t>(common)); c != 0) return c < 0 ? -1 : 1;
  if (a_length != b_length) return a_length < b_length ? -1 : 1;
  if (a_cid != b_cid) return a_cid < b_cid ? -1 : 1;
  if (a_part != b_part) return a_part < b_part ? -1 : 1;
  return 0;
}

int32_t shared_prefix(const unsigned char* a, int32_t a_length, const unsigned char* b, int32_t b_length) noexcept {
  const int32_t most = std::min(a_length, b_length);
  int32_t i = 0;
  while (i < most && a[i] == b[i]) ++i;
  return i;
}

// An entry to insert: built from the records, or a separator for a parent.
struct Entry {
  int32_t key_length;
  int32_t cid;
  int32_t part;
  int32_t data_length;
  bool summary;        // data is made at its place from the values below
  int32_t max_hits;    // a summary's values from the batch
  int32_t documents;   // added to the stored count (0 with state flag 0x400)
  unsigned char key[kMostKey + 1];
  unsigned char data[256];
};

// The entries of a node read one after another, keys decoded in full.
struct Cursor {
  const unsigned char* bytes;
  int32_t used;
  int32_t at;       // the next entry
  int32_t start;    // the current entry
  int32_t size;     // its bytes
  int32_t entries;  // decoded so far
  int32_t count;    // the node's count of entries, or -1 for a node being built
  ZQYHDR header;
  int32_t key_length;
  unsigned char key[kMostKey + 1];
  const unsigned char* data;
};

void open_cursor(Cursor& c, const unsigned char* bytes, int32_t used, int32_t count = -1) noexcept {
  c.bytes = bytes;
  c.used = used;
  c.at = dyx::kNodeHeader;
  c.start = c.at;
  c.size = 0;
  c.entries = 0;
  c.count = count;
  c.key_length = 0;
}

// The cursor over a node read from the file: 0, or -1 with 52 for a node
// that holds no entries or does not start them at 20.
int32_t open_node(ZQSESS* s, Cursor& c, const ZQYNODE& node) noexcept {
  if (node.first != dyx::kNodeHeader || node.used <= dyx::kNodeHeader || node.entries == 0)
    return fail(s, ZQEFORMAT, zq::WHO_ZQYUPNOD);
  open_cursor(c, node.bytes, node.used, node.entries);
  return 0;
}

// Whether the entry of header h whose key bytes after the shared prefix are
// suffix follows the cursor's current entry.
bool follows(const Cursor& c, const ZQYHDR& h, const unsigned char* suffix) noexcept {
  if (c.entries == 0) return true;
  const int32_t rest = c.key_length - h.prefix;  // the previous key's bytes after the prefix
  const int order = std::memcmp(suffix, c.key + h.prefix, static_cast<std::size_t>(std::min(rest, h.suffix)));
  if (order != 0) return order > 0;
  if (h.suffix != rest) return h.suffix > rest;
  return h.cid != c.header.cid ? h.cid > c.header.cid : h.part > c.header.part;
}

// Decodes the entry at the cursor: 1, 0 at the node's end, or -1 with 52
// when the entry's lengths pass the used bytes or its prefix the previous
// key, when it does not follow the entry before it, or when the node's
// entries are not as many as its header counts.
int32_t next_entry(ZQSESS* s, Cursor& c) noexcept {
  if (c.at >= c.used) return c.count < 0 || c.entries == c.count ? 0 : fail(s, ZQEFORMAT, zq::WHO_ZQYUPNOD);
  const int32_t left = c.used - c.at;
  const unsigned char* e = c.bytes + c.at;
  if (left < 5) return fail(s, ZQEFORMAT, zq::WHO_ZQYUPNOD);
  ZQYHDR h;
  const int32_t length = zqygethd(e, &h);
  if (length != e[0] || h.prefix > c.key_length || h.prefix + h.suffix > kMostKey ||
      length + h.suffix + h.data_length > left || !follows(c, h, e + length)) {
    return fail(s, ZQEFORMAT, zq::WHO_ZQYUPNOD);
  }
  c.header = h;
  ++c.entries;
  std::memcpy(c.key + c.header.prefix, e + length, static_cast<std::size_t>(c.header.suffix));
  c.key_length = c.header.prefix + c.header.suffix;
  c.data = e + length + c.header.suffix;
  c.start = c.at;
  c.size = length + c.header.suffix + c.header.data_length;
  c.at += c.size;
  return 1;
}

int32_t compare_cursor(const Cursor& c, const Entry& e) noexcept {
  return compare(c.key, c.key_length, c.header.cid, c.header.part, e.key, e.key_length, e.cid, e.part);
}

// The offset in data of the control byte that ends a leaf entry's data: the
// byte after the items of a word list, else the first marker among the codes;
// -1 when there is none.
int32_t control_at(const unsigned char* key, int32_t key_length, const unsigned char* data, int32_t length) noexcept {
  if (key_length > 0 && key[0] == kWordListKey && key_length <= 4 && key[1] == kSeparator) {
    return length > 0 && data[0] + 1 < length ? data[0] + 1 : -1;
  }
  int32_t at = 0;
  while (at < length) {
    const unsigned char b = data[at];
    if (b >= 0xF8 && b < 0xFF) return at;
    at += b < 0x80 ? 1 : b < 0xC0 ? 2 : b < 0xF8 ? 3 : 5;
  }
  return -1;
}

// A node being built: header space, then entries front-coded as appended.
struct Output {
  unsigned char* bytes;
  int32_t used;
  int32_t entries;
  int32_t level;
  int32_t last_control;  // offset of the last entry's plain control byte, or -1
  int32_t last_cid;
  int32_t last_part;
  int32_t key_length;    // the last entry's key
  unsigned char key[kMostKey + 1];
};

void reset(Output& o, int32_t level) noexcept {
  o.used = dyx::kNodeHeader;
  o.entries = 0;
  o.level = level;
  o.last_control = -1;
  o.key_length = 0;
}

// The bytes an entry takes when appended after o's last entry.
int32_t coded_size(int32_t prefix, int32_t key_length, int32_t cid, int32_t part, int32_t data_length) noexcept {
  unsigned char header[dyx::kMostEntryHeader];
  const ZQYHDR h{prefix, key_length - prefix, data_length, cid, part, 0};
  return zqyputhd(header, &h) + key_length - prefix + data_length;
}

int32_t appended_size(const Output& o, const unsigned char* key, int32_t key_length, int32_t cid, int32_t part,
                      int32_t data_length) noexcept {
  const int32_t prefix = o.entries == 0 ? 0 : shared_prefix(o.key, o.key_length, key, key_length);
  return coded_size(prefix, key_length, cid, part, data_length);
}

// Appends an entry. In a leaf, a predecessor that ended its key (252)
// gets 254 or 250 when the key goes on, by whether the new entry starts a
// document. control is the offset of the entry's plain control byte in
// data, or -1 (a jump, an internal entry).
void append(Output& o, const unsigned char* key, int32_t key_length, int32_t cid, int32_t part,
            const unsigned char* data, int32_t data_length, int32_t control) noexcept {
  const int32_t prefix = o.entries == 0 ? 0 : shared_prefix(o.key, o.key_length, key, key_length);
  if (o.level == 0 && o.last_control >= 0 && o.bytes[o.last_control] == kLast && prefix == key_length &&
      prefix == o.key_length) {
    o.bytes[o.last_control] = part == 1 ? kEnds : kContinues;
  }
  const ZQYHDR h{prefix, key_length - prefix, data_length, cid, part, 0};
  unsigned char* p = o.bytes + o.used;
  const int32_t header = zqyputhd(p, &h);
  std::memcpy(p + header, key + prefix, static_cast<std::size_t>(key_length - prefix));
  std::memcpy(p + header + key_length - prefix, data, static_cast<std::size_t>(data_length));
  o.last_control = control < 0 ? -1 : o.used + header + key_length - prefix + control;
  o.used += header + key_length - prefix + data_length;
  ++o.entries;
  std::memcpy(o.key, key, static_cast<std::size_t>(key_length));
  o.key_length = key_length;
  o.last_cid = cid;
  o.last_part = part;
}

// Appends the cursor's entry; the last entry of a leaf may end in a jump.
void append_cursor(Output& o, const Cursor& c) noexcept {
  int32_t control = -1;
  if (o.level == 0) {
    control = c.at < c.used ? c.header.data_length - 1
                            : control_at(c.key, c.key_length, c.data, c.header.data_length);
    if (control >= 0 && control != c.header.data_length - 1) control = -1;  // a jump follows it
  }
  append(o, c.key, c.key_length, c.header.cid, c.header.part, c.data, c.header.data_length, control);
}

struct Separator {
  Entry entry;   // key, CID and part of the left node's last entry
  int32_t left;
  int32_t right;
};

// One update: the records, the pass's position in them, the buffers.
struct Update {
  ZQSESS* session;
  ZQYBT* tree;
  ZQISREC* const* records;
  int32_t count;
  int32_t zone_width;          // bytes of a zone code
  bool summaries;              // header flag 0x100
  int32_t node_size;
  // the entry being placed, and whether there is one
  Entry entry;
  bool have_entry;
  // pass 1: records of non-removal keys by (CID, record), the next of them
  int32_t* order;
  int32_t ordered;
  int32_t next_word;
  bool list_open;             // a document's list is being written
  int32_t list_cid;
  int32_t list_part;
  int32_t previous_length;    // the previous word of the list
  unsigned char previous[kMostKey + 1];
  int32_t carry_length;       // code bytes of a word not yet written
  int32_t carry_at;
  unsigned char carry[kMostKey + 4];
  // pass 2: the next record, the open document, the key's summary
  int32_t next_record;
  int32_t group_end;          // records of the open (key, CID)
  int32_t positions_end;      // its position records end here; removals follow
  int32_t position_part;
  int32_t last_position;      // -1 at a document's start
  int32_t key_max_hits;
  int32_t key_documents;
  bool summary_due;
  // node buffers: one per level of the path, the output and two halves
  unsigned char* levels[kMostLevels];
  ZQYNODE nodes[kMostLevels];
  Output out;
  Output left;
  Output right;
  int32_t jump_at;             // where the left half's jump offset goes, or -1
  Entry scratch;
  Entry held;
  // The entry placed last replaced a part after which the old version of
  // its document went on: that version's next part is emptied next.
  bool emptying;
};

int32_t key_length_of(const ZQISREC* r) noexcept {
  const void* end = std::memchr(r->key, 0, kMostKey + 1);
  return end == nullptr ? -1 : static_cast<int32_t>(static_cast<const unsigned char*>(end) - r->key);
}

int32_t compare_keys(const ZQISREC* a, const ZQISREC* b) noexcept {
  return std::strcmp(reinterpret_cast<const char*>(a->key), reinterpret_cast<const char*>(b->key));
}

bool same_key(const ZQISREC* a, const ZQISREC* b) noexcept { return compare_keys(a, b) == 0; }

// Checks the record at i against the tree and the record before it: 0, or
// -1 with 53 for a key longer than a scan or the merge's word stream gives
// back (252 bytes), without the separator before its zone code, or one the
// tree keeps for itself (the word lists' 03, the FF of the sentinel and of
// the internal levels), for records out of order or positions that go down
// or below 0; with 8 for a CID outside 1 to INT_MAX - 1 (0 and INT_MAX are
// coded as no CID).
int32_t check_record(Update& u, int32_t i) noexcept {
  ZQSESS* s = u.session;
  const ZQISREC* r = u.records[i];
  const int32_t length = key_length_of(r);
  const unsigned char* key = r->key;  // runs past the declared 4 bytes
  if (length < u.zone_width + 1 || length > kMostStoredKey || key[length - u.zone_width - 1] != kSeparator ||
      key[0] == kEndKey || (key[0] == kWordListKey && key[1] == kSeparator))
    return fail(s, ZQEDYXKEY, zq::WHO_ZQYUPENT);
  if (r->cid <= 0 || r->cid == dyx::kNoCid) return fail(s, ZQEARG, zq::WHO_ZQYUPST1);
  if (r->value < 0) return fail(s, ZQEDYXKEY, zq::WHO_ZQYUPENT);
  if (i == 0) return 0;
  const ZQISREC* before = u.records[i - 1];
  const int32_t order = compare_keys(before, r);
  if (order < 0 || (order == 0 && before->cid < r->cid)) return 0;
  if (order == 0 && before->cid == r->cid && before->value <= r->value) return 0;
  return fail(s, ZQEDYXKEY, zq::WHO_ZQYUPENT);
}

// ---- Pass 1: word lists -------------------------------------------------

// Starts pass 1: checks every record before anything is written, then
// orders the records of words (not removals) by CID, then key. 0, or -1
// with the error set.
int32_t zqyupst1(Update& u) noexcept {
  u.ordered = 0;
  for (int32_t i = 0; i < u.count; ++i) {
    if (check_record(u, i) != 0) return -1;
    if (u.records[i]->value < zq::build::kRemovalValue) u.order[u.ordered++] = i;
  }
  // Within a CID the record order is the key order.
  std::sort(u.order, u.order + u.ordered, [&](int32_t a, int32_t b) {
    const int32_t a_cid = u.records[a]->cid;
    const int32_t b_cid = u.records[b]->cid;
    return a_cid != b_cid ? a_cid < b_cid : a < b;
  });
  u.next_word = 0;
  u.list_open = false;
  u.carry_length = u.carry_at = 0;
  return 0;
}

// Builds the next word-list entry into u.entry: 1, 0 after the last, -1
// with 13 when a document's list would take more than 32766 parts.
int32_t zqywlent(Update& u) noexcept {
  Entry& e = u.entry;
  if (!u.list_open) {
    if (u.next_word >= u.ordered) return 0;
    u.list_open = true;
    u.list_cid = u.records[u.order[u.next_word]]->cid;
    u.list_part = 1;
    u.previous_length = 0;
  } else if (++u.list_part > kMostListPart) {
    return fail(u.session, ZQETOOBIG, zq::WHO_ZQYWLENT);
  }
  e.key_length = zqywlhd(e.key, u.zone_width == 2);
  e.cid = u.list_cid;
  e.part = u.list_part;
  e.summary = false;
  // Data: n, n bytes of items, the end byte.
  int32_t n = 0;
  constexpr int32_t room = kDataLimit - 1;
  while (n < room) {
    if (u.carry_at == u.carry_length) {
      if (u.next_word >= u.ordered || u.records[u.order[u.next_word]]->cid != u.list_cid) break;
      const ZQISREC* r = u.records[u.order[u.next_word++]];
      const int32_t length = key_length_of(r);
      if (length == u.previous_length && std::memcmp(r->key, u.previous, static_cast<std::size_t>(length)) == 0)
        continue;
      u.carry_length = zqywlput(u.previous, u.previous_length, r->key, length, u.carry);
      u.carry_at = 0;
      std::memcpy(u.previous, r->key, static_cast<std::size_t>(length));
      u.previous_length = length;
    }
    const int32_t take = std::min(u.carry_length - u.carry_at, room - n);
    std::memcpy(e.data + 1 + n, u.carry + u.carry_at, static_cast<std::size_t>(take));
    u.carry_at += take;
    n += take;
  }
  const bool ends = u.carry_at == u.carry_length &&
                    (u.next_word >= u.ordered || u.records[u.order[u.next_word]]->cid != u.list_cid);
  e.data[0] = static_cast<unsigned char>(n);
  e.data[1 + n] = ends ? kEnds : kContinues;
  e.data_length = n + 2;
  if (ends) u.list_open = false;
  return 1;
}

// ---- Pass 2: positions and summaries ------------------------------------

void zqyupst2(Update& u) noexcept {
  u.next_record = 0;
  u.group_end = 0;
  u.positions_end = 0;
  u.summary_due = false;
}

// The summary entry of the key just finished, its values from the batch.
void zqysumnw(Update& u, const ZQISREC* r, int32_t key_length) noexcept {
  Entry& e = u.entry;
  std::memcpy(e.key, r->key, static_cast<std::size_t>(key_length));
  e.key_length = key_length;
  e.cid = dyx::kNoCid;
  e.part = 1;
  e.summary = true;
  e.max_hits = u.key_max_hits;
  e.documents = u.key_documents;
  e.data_length = 0;
  u.summary_due = false;
}

// Builds the next position or summary entry into u.entry: 1, or 0 after
// the last (the records were checked by zqyupst1).
int32_t zqyupent(Update& u) noexcept {
  Entry& e = u.entry;
  const bool counts = (u.tree->flags & dyx::kCountsUnchanged) == 0;
  if (u.next_record >= u.group_end) {
    // The open document is done: a summary when its key ends, else the next one.
    if (u.summary_due) {
      const ZQISREC* done = u.records[u.group_end - 1];
      if (u.group_end >= u.count || !same_key(done, u.records[u.group_end])) {
        zqysumnw(u, done, key_length_of(done));
        return 1;
      }
    }
    if (u.group_end >= u.count) return 0;
    const int32_t first = u.group_end;
    const ZQISREC* r = u.records[first];
    if (first == 0 || !same_key(u.records[first - 1], r)) {
      u.key_max_hits = 0;
      u.key_documents = 0;
    }
    int32_t end = first + 1;
    while (end < u.count && u.records[end]->cid == r->cid && same_key(u.records[end], r)) ++end;
    int32_t positions = first;
    while (positions < end && u.records[positions]->value < zq::build::kRemovalValue) ++positions;
    u.next_record = first;
    u.group_end = end;
    u.positions_end = positions;
    u.position_part = 1;
    u.last_position = -1;
    const int32_t hits = positions - first;
    u.key_max_hits = std::max(u.key_max_hits, hits);
    // A document with positions counts once more, one with a removal once
    // less: one with both (its old version's word kept) stays as it was.
    if (counts) u.key_documents += (hits > 0 ? 1 : 0) - (positions < end ? 1 : 0);
    u.summary_due = u.summaries;
  }
  const ZQISREC* r = u.records[u.next_record];
  e.key_length = key_length_of(r);
  std::memcpy(e.key, r->key, static_cast<std::size_t>(e.key_length));
  e.cid = r->cid;
  e.part = u.position_part++;
  e.summary = false;
  int32_t length = 0;
  if (u.positions_end == u.next_record) {
    // No positions: the removal of the document's old postings. Removal
    // records behind positions are covered by the positions.
    e.data[length++] = 0;
    u.next_record = u.group_end;
  }
  while (u.next_record < u.positions_end && length < kDataLimit) {
    const int32_t value = u.records[u.next_record]->value;
    length += zquhso(e.data + length, u.last_position < 0 ? value + 1 : value - u.last_position);
    u.last_position = value;
    ++u.next_record;
  }
  if (u.next_record == u.positions_end) u.next_record = u.group_end;
  e.data[length++] = u.next_record < u.group_end ? kContinues : kEnds;
  e.data_length = length;
  return 1;
}

// Moves to the next entry of the pass: 0, or -1 with the error set.
int32_t advance(Update& u, int32_t pass) noexcept {
  if (u.emptying) {
    // The old part keeps its place with no words or positions: removing it
    // could empty a leaf. It takes over the old part's control byte.
    Entry& e = u.entry;
    u.emptying = false;
    ++e.part;
    e.summary = false;
    e.data_length = 0;
    if (pass == 1) e.data[e.data_length++] = 0;
    e.data[e.data_length++] = kEnds;
    u.have_entry = true;
    return 0;
  }
  const int32_t got = pass == 1 ? zqywlent(u) : zqyupent(u);
  if (got < 0) return -1;
  u.have_entry = got == 1;
  return 0;
}

// The start of a summary new to the tree: from the main dictionary's entry
// of the word in the key's zone when the caller gave one and it is there,
// else from the batch's values alone.
int32_t zqysumdc(Update& u, const Entry& e, int32_t* max_hits, int32_t* documents) noexcept {
  *max_hits = e.max_hits;
  *documents = e.documents;
  ZQYBT* t = u.tree;
  if (t->dictionary == nullptr || t->dictionary_term == nullptr) return 0;
  const int32_t word_length = e.key_length - u.zone_width - 1;
  char word[kMostKey + 1];
  std::memcpy(word, e.key, static_cast<std::size_t>(word_length));
  word[word_length] = '\0';
  const unsigned char* code = e.key + word_length + 1;
  const int32_t zone = u.zone_width == 2 ? zquctz(code) : code[0];
  const int32_t found = zqdctfnd(t->dictionary, t->dictionary_term, word, zone);
  if (found < 0) return fail(u.session, u.session->error.zqerrno, zq::WHO_ZQYSUMDC, u.session->error.zqerrsub);
  if (found == 0 && t->dictionary_term->zone == zone) {
    *max_hits = std::max(*max_hits, t->dictionary_term->max_hits);
    *documents += t->dictionary_term->documents;
  }
  return 0;
}

// Fills u.scratch with the entry as it goes into the node: a summary's data
// merged with the stored one (old, or NULL for a key new to the tree), and
// a replaced entry's control byte taken over. A document that ends in a
// part after which its old version went on goes on instead, into the old
// version's next part, which u.emptying asks to be emptied. Its control
// byte's offset in the data, or -1 after a jump; -2 with the error set.
int32_t ready_entry(Update& u, const Cursor* old) noexcept {
  const Entry& e = u.entry;
  Entry& r = u.scratch;
  u.emptying = false;
  r.key_length = e.key_length;
  std::memcpy(r.key, e.key, static_cast<std::size_t>(e.key_length));
  r.cid = e.cid;
  r.part = e.part;
  if (e.summary) {
    int32_t max_hits = e.max_hits;
    int32_t documents = e.documents;
    int32_t stored_max = 0;
    int32_t stored_documents = 0;
    if (old != nullptr) {
      // zqysummg: the stored values, then ours.
      int32_t got = old->header.data_length > 0 ? zquhsi(old->data, &stored_max) : -1;
      if (got > 0 && got < old->header.data_length) got = zquhsi(old->data + got, &stored_documents);
      if (got <= 0) return fail(u.session, ZQEFORMAT, zq::WHO_ZQYUPNOD) - 1;
      max_hits = std::max(max_hits, stored_max);
      documents += stored_documents;
    } else if (zqysumdc(u, e, &max_hits, &documents) != 0) {
      return -2;
    }
    documents = std::max(documents, 0);
    int32_t length = zquhso(r.data, max_hits);
    length += zquhso(r.data + length, documents);
    r.data[length++] = kEnds;
    r.data_length = length;
  } else {
    r.data_length = e.data_length;
    std::memcpy(r.data, e.data, static_cast<std::size_t>(e.data_length));
  }
  const int32_t control = r.data_length - 1;
  if (old == nullptr) return control;
  // A replaced entry hands on how its key goes on: 252, or its jump; and
  // an old version that went on past it is emptied part by part.
  const int32_t at = control_at(old->key, old->key_length, old->data, old->header.data_length);
  if (at < 0) return fail(u.session, ZQEDYXUPD, zq::WHO_ZQYUPNOD) - 1;
  const unsigned char was = old->data[at];
  if (r.data[control] == kEnds && (was == kContinues || was == kJumpContinues)) {
    r.data[control] = kContinues;
    u.emptying = true;
  }
  if (was == kLast) {
    r.data[control] = kLast;
  } else if (was == kJumpContinues || was == kJumpEnds) {
    if (at + 1 + kJump > old->header.data_length) return fail(u.session, ZQEFORMAT, zq::WHO_ZQYUPNOD) - 1;
    r.data[control] = r.data[control] == kContinues ? kJumpContinues : kJumpEnds;
    std::memcpy(r.data + control + 1, old->data + at + 1, kJump);
    r.data_length += kJump;
    return -1;
  }
  return control;
}

// ---- Writing nodes and splitting them ------------------------------------

int32_t write_output(Update& u, const Output& o, int32_t offset, int32_t next) noexcept {
  ZQYNODE node{offset, next, static_cast<uint16_t>(o.level), static_cast<uint16_t>(o.used),
               static_cast<uint16_t>(o.entries), static_cast<uint16_t>(dyx::kNodeHeader), o.bytes};
  return zqyndwr(u.tree, &node, 0);
}

// The separator of a closed left node: its last entry's key, CID and part,
// without CID and part when that entry ends its key in a leaf.
void make_separator(const Output& left, int32_t left_offset, Separator& up) noexcept {
  Entry& e = up.entry;
  std::memcpy(e.key, left.key, static_cast<std::size_t>(left.key_length));
  e.key_length = left.key_length;
  const bool ends_key = left.level == 0 && left.last_control >= 0 && left.bytes[left.last_control] == kLast;
  e.cid = ends_key ? dyx::kNoCid : left.last_cid;
  e.part = ends_key ? dyx::kNoPart : left.last_part;
  e.data[0] = kJumpEnds;
  put32(e.data + 1, left_offset);
  e.data_length = kChildData;
  e.summary = false;
  up.left = left_offset;
}

// zqyupspl: divides the entries of o between u.left and u.right, closing the
// left at the first entry boundary at or after the middle of o's entries from
// which both halves fit a node (with room for a jump). The middle rather
// than half the node size: an internal node split because it lacks room for
// a descent must come out of it with that room. In a leaf, a left half whose
// last key goes on in the right half gets a jump whose offset the caller
// puts at u.jump_at. 0, or -1 with 11 (38 for an internal node) when no
// boundary fits, 38 for a control byte that cannot become a jump.
int32_t zqyupspl(Update& u, const Output& o) noexcept {
  ZQSESS* s = u.session;
  const int32_t middle = (o.used + dyx::kNodeHeader) / 2;
  const int32_t refusal = o.level == 0 ? kNoFit : ZQEDYXUPD;
  Cursor c;
  open_cursor(c, o.bytes, o.used);
  int32_t boundary = -1;
  int32_t got = next_entry(s, c);
  while (got == 1) {
    got = next_entry(s, c);
    if (got != 1) break;
    // c is a candidate first entry of the right half.
    unsigned char header[dyx::kMostEntryHeader];
    const ZQYHDR full{0, c.key_length, c.header.data_length, c.header.cid, c.header.part, 0};
    const int32_t first_size = zqyputhd(header, &full) + c.key_length + c.header.data_length;
    const int32_t right = dyx::kNodeHeader + first_size + (o.used - c.at);
    if (c.start >= middle && c.start + kJump <= u.node_size && right <= u.node_size) {
      boundary = c.start;
      break;
    }
  }
  if (got < 0) return -1;
  if (boundary < 0) return fail(s, refusal, zq::WHO_ZQYUPSPL);
  reset(u.left, o.level);
  reset(u.right, o.level);
  u.jump_at = -1;
  open_cursor(c, o.bytes, o.used);
  Entry& held = u.held;  // the left half's last entry, until its successor is known
  bool holding = false;
  while ((got = next_entry(s, c)) == 1) {
    if (c.start < boundary) {
      if (holding) append(u.left, held.key, held.key_length, held.cid, held.part, held.data, held.data_length,
                          o.level == 0 ? held.data_length - 1 : -1);
      held.key_length = c.key_length;
      std::memcpy(held.key, c.key, static_cast<std::size_t>(c.key_length));
      held.cid = c.header.cid;
      held.part = c.header.part;
      held.data_length = c.header.data_length;
      std::memcpy(held.data, c.data, static_cast<std::size_t>(c.header.data_length));
      holding = true;
      continue;
    }
    if (c.start == boundary) {
      int32_t control = -1;
      if (o.level == 0) {
        control = held.data_length - 1;
        const unsigned char last = control >= 0 ? held.data[control] : 0;
        if (last == kContinues || last == kEnds) {
          held.data[control] = last == kContinues ? kJumpContinues : kJumpEnds;
          held.data_length += kJump;
          control = -1;
        } else if (last != kLast) {
          return fail(s, ZQEDYXUPD, zq::WHO_ZQYUPSPL);
        }
      }
      append(u.left, held.key, held.key_length, held.cid, held.part, held.data, held.data_length, control);
      if (control < 0 && o.level == 0) u.jump_at = u.left.used - kJump;
    }
    append_cursor(u.right, c);
  }
  return got;
}

// Splits the content o of the node at depth: the root's halves go to two new
// nodes and the root is rewritten a level higher with the left half's
// separator and the key FF (result 0); another node keeps its left half and
// gives the right one to a new node, and up takes the separator (result 1).
// -1 with the error set.
int32_t split(Update& u, int32_t depth, const Output& o, Separator& up) noexcept {
  const ZQYNODE& node = u.nodes[depth];
  if (zqyupspl(u, o) != 0) return -1;
  if (depth == 0) {
    const unsigned char top_key = kEndKey;
    if (o.level > 0) {
      // An internal root is split for the room of a descent: a new root
      // without it would be split again before every descent.
      make_separator(u.left, 0, up);
      const Entry& e = up.entry;
      const int32_t root = dyx::kNodeHeader + coded_size(0, e.key_length, e.cid, e.part, kChildData) +
                           coded_size(shared_prefix(e.key, e.key_length, &top_key, 1), 1, dyx::kNoCid,
                                      dyx::kNoPart, kChildData);
      if (u.node_size - root < kSplitRoom) return fail(u.session, ZQEDYXUPD, zq::WHO_ZQYUPNOD);
    }
    const int32_t first = zqyndalc(u.tree, 2);
    if (first < 0) return -1;
    const int32_t second = first + u.node_size;
    if (u.jump_at >= 0) put32(u.left.bytes + u.jump_at, second + dyx::kNodeHeader);
    if (write_output(u, u.left, first, second) != 0 || write_output(u, u.right, second, 0) != 0) return -1;
    make_separator(u.left, first, up);
    reset(u.left, o.level + 1);
    const Entry& e = up.entry;
    append(u.left, e.key, e.key_length, e.cid, e.part, e.data, e.data_length, -1);
    unsigned char data[kChildData] = {kJumpEnds};
    put32(data + 1, second);
    append(u.left, &top_key, 1, dyx::kNoCid, dyx::kNoPart, data, kChildData, -1);
    return write_output(u, u.left, node.offset, 0);
  }
  const int32_t right = zqyndalc(u.tree, 1);
  if (right < 0) return -1;
  if (u.jump_at >= 0) put32(u.left.bytes + u.jump_at, right + dyx::kNodeHeader);
  if (write_output(u, u.right, right, node.next) != 0 || write_output(u, u.left, node.offset, right) != 0) return -1;
  make_separator(u.left, node.offset, up);
  up.right = right;
  return 1;
}

// ---- The node update ------------------------------------------------------

// The parent entry through which a node was entered: the node takes the
// entries that do not sort after it.
struct Bound {
  const unsigned char* key;
  int32_t key_length;
  int32_t cid;
  int32_t part;
};

bool beyond(const Entry& e, const Bound* bound) noexcept {
  return bound != nullptr &&
         compare(e.key, e.key_length, e.cid, e.part, bound->key, bound->key_length, bound->cid, bound->part) > 0;
}

bool same_key_as(const Cursor& c, const unsigned char* key, int32_t key_length) noexcept {
  return c.key_length == key_length && std::memcmp(c.key, key, static_cast<std::size_t>(key_length)) == 0;
}

// Copies the cursor's entry and the rest of the node into o. 0, or -1
// with 52 also when the node's last entry sorts after the node's bound (the
// key FF of a level's end bounds nothing: the sentinel sorts after it).
int32_t copy_rest(ZQSESS* s, Output& o, Cursor& c, int32_t have, const Bound* bound) noexcept {
  while (have == 1) {
    append_cursor(o, c);
    have = next_entry(s, c);
  }
  if (have == 0 && bound != nullptr && bound->key[0] != kEndKey &&
      compare(c.key, c.key_length, c.header.cid, c.header.part, bound->key, bound->key_length, bound->cid,
              bound->part) > 0)
    return fail(s, ZQEFORMAT, zq::WHO_ZQYUPNOD);
  return have;
}

// zqyupins over a leaf: merges the pass's entries that sort before the bound
// into the leaf at depth while they fit. 0 the leaf was written; 1 (or 0 for
// the root) it was split instead of taking the next entry, up holding the
// separator; -1 with the error set.
int32_t update_leaf(Update& u, int32_t depth, const Bound* bound, Separator& up, int32_t pass) noexcept {
  ZQSESS* s = u.session;
  const ZQYNODE& node = u.nodes[depth];
  Output& o = u.out;
  reset(o, 0);
  Cursor c;
  if (open_node(s, c, node) != 0) return -1;
  int32_t have = next_entry(s, c);
  for (;;) {
    const Entry& x = u.entry;
    while (have == 1 && compare_cursor(c, x) < 0) {
      append_cursor(o, c);
      have = next_entry(s, c);
    }
    if (have < 0) return -1;
    const bool equal = have == 1 && compare_cursor(c, x) == 0;
    const int32_t control = ready_entry(u, equal ? &c : nullptr);
    if (control == -2) return -1;
    const Entry& r = u.scratch;
    // What follows stays as long or gets shorter when coded against r.
    const int32_t rest = node.used - (have == 1 ? (equal ? c.at : c.start) : node.used);
    const int32_t size = appended_size(o, r.key, r.key_length, r.cid, r.part, r.data_length);
    if (o.used + size + rest > u.node_size) {
      const int32_t held = o.used + node.used - (have == 1 ? c.start : node.used);
      if (held < u.node_size / 2) return fail(s, kNoFit, zq::WHO_ZQYUPNOD);
      if (copy_rest(s, o, c, have, bound) < 0) return -1;
      return split(u, depth, o, up);
    }
    append(o, r.key, r.key_length, r.cid, r.part, r.data, r.data_length, control);
    // A new entry that is the last of its key here ends the key.
    if (!equal && control >= 0 && (have != 1 || !same_key_as(c, r.key, r.key_length))) {
      o.bytes[o.last_control] = kLast;
    }
    if (equal && (have = next_entry(s, c)) < 0) return -1;
    if (advance(u, pass) != 0) return -1;
    if (!u.have_entry || beyond(u.entry, bound)) break;
  }
  if (copy_rest(s, o, c, have, bound) < 0) return -1;
  return write_output(u, o, node.offset, node.next);
}

int32_t update_node(Update& u, int32_t depth, const Bound* bound, Separator& up, int32_t pass) noexcept;

// zqyupnod over an internal node: descends into the child the next entry
// belongs to and takes in the separator of its split. An internal node
// without room for that separator is split first. Results as update_leaf.
int32_t update_internal(Update& u, int32_t depth, const Bound* bound, Separator& up, int32_t pass) noexcept {
  ZQSESS* s = u.session;
  const ZQYNODE& node = u.nodes[depth];
  Output& o = u.out;
  Cursor c;
  if (open_node(s, c, node) != 0) return -1;
  int32_t got = 0;
  if (u.node_size - node.used < kSplitRoom) {
    reset(o, node.level);
    if (copy_rest(s, o, c, next_entry(s, c), bound) < 0) return -1;
    return split(u, depth, o, up);
  }
  // The first entry not below the next entry, or the last one.
  int32_t seen = 0;
  while ((got = next_entry(s, c)) == 1) {
    ++seen;
    if (compare_cursor(c, u.entry) >= 0) break;
  }
  if (got < 0) return -1;
  if (seen == 0 || c.header.data_length != kChildData || c.data[0] != kJumpEnds)
    return fail(s, ZQEFORMAT, zq::WHO_ZQYUPNOD);
  if (depth + 1 >= kMostLevels) return fail(s, ZQEDYXUPD, zq::WHO_ZQYUPNOD);
  if (u.levels[depth + 1] == nullptr) {
    u.levels[depth + 1] = static_cast<unsigned char*>(
        zq::platform::allocate_zeroed(static_cast<std::size_t>(u.node_size + kSlack)));
    if (u.levels[depth + 1] == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQYUPNOD);
  }
  ZQYNODE& child = u.nodes[depth + 1];
  child.bytes = u.levels[depth + 1];
  if (zqyndrd(u.tree, get32(c.data + 1), &child) == nullptr) return -1;
  if (child.level + 1 != node.level) return fail(s, ZQEFORMAT, zq::WHO_ZQYUPNOD);
  const Bound here{c.key, c.key_length, c.header.cid, c.header.part};
  Separator below;
  const int32_t placed = update_node(u, depth + 1, &here, below, pass);
  if (placed != 1) return placed;
  // The child split: its separator goes in before the entry, which now
  // leads to the new right node.
  reset(o, node.level);
  const int32_t at = c.start;
  open_cursor(c, node.bytes, node.used, node.entries);
  while ((got = next_entry(s, c)) == 1 && c.start < at) append_cursor(o, c);
  if (got != 1) return got < 0 ? -1 : fail(s, ZQEFORMAT, zq::WHO_ZQYUPNOD);
  // The separator sorts between its neighbours unless the child held
  // entries outside the range of its parent entry: no exact match can be
  // met here in a sound tree.
  const Entry& e = below.entry;
  if (compare_cursor(c, e) <= 0 ||
      (o.entries > 0 &&
       compare(o.key, o.key_length, o.last_cid, o.last_part, e.key, e.key_length, e.cid, e.part) >= 0))
    return fail(s, ZQEFORMAT, zq::WHO_ZQYUPNOD);
  append(o, e.key, e.key_length, e.cid, e.part, e.data, e.data_length, -1);
  unsigned char data[kChildData] = {kJumpEnds};
  put32(data + 1, below.right);
  append(o, c.key, c.key_length, c.header.cid, c.header.part, data, kChildData, -1);
  if (copy_rest(s, o, c, next_entry(s, c), bound) < 0) return -1;
  if (o.used > u.node_size) return split(u, depth, o, up);
  return write_output(u, o, node.offset, node.next);
}

int32_t update_node(Update& u, int32_t depth, const Bound* bound, Separator& up, int32_t pass) noexcept {
  return u.nodes[depth].level == 0 ? update_leaf(u, depth, bound, up, pass) : update_internal(u, depth, bound, up, pass);
}

void free_update(Update* u) noexcept {
  for (unsigned char* level : u->levels) zq::platform::release(level);
  zq::platform::release(u->out.bytes);
  zq::platform::release(u->left.bytes);
  zq::platform::release(u->right.bytes);
  zq::platform::release(u->order);
  zq::platform::release(u);
}

// The update's state and buffers for the tree; NULL with 14.
Update* new_update(ZQYBT* t, ZQISREC* const* records, int32_t count) noexcept {
  auto* u = static_cast<Update*>(zq::platform::allocate_zeroed(sizeof(Update)));
  if (u == nullptr) return nullptr;
  u->session = t->session;
  u->tree = t;
  u->records = records;
  u->count = count;
  u->zone_width = (t->flags & dyx::kTwoByteZones) != 0 ? 2 : 1;
  u->summaries = (t->flags & dyx::kSummaries) != 0;
  u->node_size = t->node_size;
  const auto node = static_cast<std::size_t>(t->node_size + kSlack);
  // An internal node's content may pass the node size by one separator.
  u->out.bytes = static_cast<unsigned char*>(zq::platform::allocate_zeroed(2 * node + 2 * 256));
  u->left.bytes = static_cast<unsigned char*>(zq::platform::allocate_zeroed(node));
  u->right.bytes = static_cast<unsigned char*>(zq::platform::allocate_zeroed(node));
  u->levels[0] = static_cast<unsigned char*>(zq::platform::allocate_zeroed(node));
  u->order = static_cast<int32_t*>(zq::platform::allocate(static_cast<std::size_t>(count) * sizeof(int32_t)));
  if (u->out.bytes == nullptr || u->left.bytes == nullptr || u->right.bytes == nullptr || u->levels[0] == nullptr ||
      u->order == nullptr) {
    free_update(u);
    return nullptr;
  }
  return u;
}

// The tree's height as the header has it now: another updater may have
// grown it since the open. 0 or -1.
int32_t refresh_height(ZQYBT* t) noexcept {
  ZQSESS* s = t->session;
  unsigned char header[dyx::kHeaderBytes];
  const int32_t got = zqrfio(s, t->fd, 0, ZQRFGET, header, dyx::kHeaderBytes);
  if (got < 0) return fail(s, s->error.zqerrno, zq::WHO_ZQYBTUPD, s->error.zqerrsub);
  ++t->reads;
  ++t->header_reads;
  if (got < dyx::kHeaderBytes) return fail(s, ZQEREAD, zq::WHO_ZQYBTUPD);
  t->height = static_cast<int32_t>(header[12] << 8 | header[13]);
  return 0;
}

// One pass over the records: its entries placed by descents from the root.
int32_t run_pass(Update& u, int32_t pass) noexcept {
  if (pass == 1) {
    if (zqyupst1(u) != 0) return -1;
  } else {
    zqyupst2(u);
  }
  u.emptying = false;
  if (advance(u, pass) != 0) return -1;
  while (u.have_entry) {
    ZQYNODE& root = u.nodes[0];
    root.bytes = u.levels[0];
    if (zqyndrd(u.tree, u.tree->root, &root) == nullptr) return -1;
    Separator up;
    if (update_node(u, 0, nullptr, up, pass) < 0) return -1;
  }
  return 0;
}

}  // namespace

int32_t zqybtupd(ZQISREC* const* records, int32_t count, ZQYBT* t) noexcept {
  constexpr int32_t who = zq::WHO_ZQYBTUPD;
  if (t == nullptr || t->session == nullptr) return -200;
  ZQSESS* s = t->session;
  (void)zqecall(s);
  if (count < 0 || (records == nullptr && count > 0) || t->fd < 0) return fail(s, ZQEARG, who);
  if (count == 0) return 0;
  if (refresh_height(t) != 0) return -1;
  Update* u = new_update(t, records, count);
  if (u == nullptr) return fail(s, ZQENOMEM, who);
  int32_t result = run_pass(*u, 1);
  if (result == 0) result = run_pass(*u, 2);
  free_update(u);
  return result;
}

int32_t zqywlhd(unsigned char* key, bool two_byte_zones) noexcept {
  key[0] = kWordListKey;
  key[1] = kSeparator;
  key[2] = kZoneTwo;
  if (!two_byte_zones) return 3;
  key[3] = kZoneTwo;
  return 4;
}

int32_t zqywlput(const unsigned char* previous, int32_t previous_length, const unsigned char* word, int32_t length,
                 unsigned char* out) noexcept {
  const int32_t j = shared_prefix(previous, previous_length, word, length);
  const int32_t n = length - j;
  int32_t at = 0;
  if (j <= 7 && n <= 14) {
    out[at++] = static_cast<unsigned char>(0x80 + 16 * j + n);
  } else {
    if (j >= 128) out[at++] = 0xFF;
    out[at++] = static_cast<unsigned char>(j);
    out[at++] = static_cast<unsigned char>(n);
  }
  std::memcpy(out + at, word + j, static_cast<std::size_t>(n));
  return at + n;
}

int32_t zqywlget(ZQSESS* s, const unsigned char* item, int32_t available, unsigned char* word,
                 int32_t* length) noexcept {
  constexpr int32_t who = zq::WHO_ZQYWLGET;
  if (available < 1) return fail(s, ZQEFORMAT, who);
  int32_t header = 1;
  int32_t j = 0;
  int32_t n = 0;
  if (item[0] == 0xFF) {
    header = 3;
    if (available < header) return fail(s, ZQEFORMAT, who);
    j = item[1];
    n = item[2];
  } else if (item[0] >= 0x80) {
    j = (item[0] >> 4) & 0x07;
    n = item[0] & 0x0F;
  } else {
    header = 2;
    if (available < header) return fail(s, ZQEFORMAT, who);
    j = item[0];
    n = item[1];
  }
  if (j > *length || n > available - header || j + n > kMostKey) return fail(s, ZQEFORMAT, who);
  std::memcpy(word + j, item + header, static_cast<std::size_t>(n));
  word[j + n] = 0;
  *length = j + n;
  return header + n;
}
