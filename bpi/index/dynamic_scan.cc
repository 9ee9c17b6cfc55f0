// dynamic_scan.cc: reading the dynamic index (DYX) through the one cursor a
// ZQYBT keeps: the find of a key (zqybtfnd), the next key (zqybtget), a
// key's documents (zqybtcid) and a document's positions (zqybtvcc), where the
// cursor stands (zqybtell), the node walk under them (zqyndwlk) and the
// merge's word stream over it (zqyxwrd). Searches, immediate indexing and an
// index build's merge read the tree this way; the file layer is in
// dynamic_index.cc.
//
// Leaf entries of a key, in order (the layout is in dynamic_index.cc):
//   position entries, per document parts 1, 2, ...; data: first position
//     + 1, then deltas, in the integer code; a removal entry has the single
//     value 0 instead
//   the summary (header flag 0x100 only): no CID, part 1; data: max hits,
//     documents
// each entry's data ending in its control byte:
//   250 the document goes on in the next entry, 254 it ends there, 252 the
//   key ends; 249 and 251 as 250 and 254 with the next entry at the BE32
//   file offset that follows them: the first entry (offset 20) of a node of
//   the same level.
// Internal entries hold the last (key, CID, part) reachable through their
// child and the data 251 + the child's offset; the key FF ends each level.
//
// The cursor (ZQYSCAN in the tree state):
//   positioned  from a find that reached a leaf until a failure or the close;
//               zqybtget, zqybtcid and zqybtvcc refuse a cursor without it (8)
//   pending     zqybtget found an entry that zqybtcid has not handed out
//   key_ended   zqybtcid met another key's entry (left for zqybtget, the
//               walk stays on it) or the key's summary
//   data_open   the data of the entry zqybtcid handed out is read by zqybtvcc
//   flag 0x40   the sentinel was delivered: zqybtget gives 0, zqybtcid 22,
//               until the next find
//
// Every entry a walk decodes must follow the one before it in the order of
// (key bytes, CID, part), across nodes and jumps as well, and a node a walk
// enters must hold entries: so a damaged next or jump offset that leads back
// into the level is a format error (52), never an endless walk.
#include "bpi/index/dynamic_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bpi/index/word_stream.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace dyx = zq::dyx;

constexpr unsigned char kSeparator = 0x01;
constexpr unsigned char kChildMark = 0xFB;  // 251 before a child's offset
constexpr unsigned char kEndByte = 0xFF;    // keys of it end the levels
constexpr int32_t kChildData = 5;           // 251 and BE32
constexpr int32_t kJumpBytes = 4;
constexpr int32_t kContinuedJump = 249 - 256;  // the markers of 249 and 251
constexpr int32_t kEndedJump = 251 - 256;
constexpr uint16_t kEndZone = 64010;           // the zone of the sentinel's term
constexpr int32_t kMostTerm = 252;             // term bytes a ZQTERM holds before its NUL
constexpr char kFirstWord[] = "\x04";          // the merge's stream starts at this word
constexpr int32_t kFirstWordZone = 2;
constexpr unsigned char kDeleteList = 0x02;    // the special keys, in zone 2
constexpr unsigned char kWordLists = 0x03;
constexpr int32_t kSpecialZone = 2;

int32_t get32(const unsigned char* p) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                              static_cast<uint32_t>(p[2]) << 8 | p[3]);
}

int32_t zone_bytes(const ZQYBT* t) noexcept { return (t->flags & dyx::kTwoByteZones) != 0 ? 2 : 1; }

const unsigned char* data_of(const ZQYWALK* w) noexcept {
  const ZQYENT& e = w->entry;
  return w->node->bytes + e.offset + e.header.header_length + e.header.suffix;
}

// The integer code at data[*at] of length bytes: 1 with the value (*at past
// it), a marker (-8 to -2, *at past it), or 0 at the end of the data or for a
// code the end cuts short.
int32_t next_code(const unsigned char* data, int32_t length, int32_t* at, int32_t* value) noexcept {
  if (*at >= length) return 0;
  const unsigned char first = data[*at];
  if (first >= 0xF8 && first < 0xFF) {
    ++*at;
    return first - 256;
  }
  const int32_t size = first < 0x80 ? 1 : first < 0xC0 ? 2 : first < 0xF8 ? 3 : 5;
  if (length - *at < size) return 0;
  (void)zquhsi(data + *at, value);
  *at += size;
  return 1;
}

// Whether the entry of header h and suffix comes after e, the entry before
// it, in the order of (key bytes, CID, part).
bool follows(const ZQYENT& e, const ZQYHDR& h, const unsigned char* suffix) noexcept {
  const int32_t rest = e.key_length - h.prefix;
  const int order = std::memcmp(suffix, e.key + h.prefix, static_cast<std::size_t>(std::min(rest, h.suffix)));
  if (order != 0) return order > 0;
  if (h.suffix != rest) return h.suffix > rest;
  if (h.cid != e.header.cid) return h.cid > e.header.cid;
  return h.part > e.header.part;
}

// Decodes the entry at w->at into w->entry and puts the walk on it. 0, or
// -1 with 52: under the walk's who number (468) for an entry that does not
// fit its node or whose CID is negative, whoever reads it; under who for one
// that does not follow the entry before it.
int32_t decode_entry(ZQSESS* s, ZQYWALK* w, int32_t who) noexcept {
  const ZQYNODE* node = w->node;
  const int32_t at = w->at;
  const int32_t room = node->used - at;
  const unsigned char* p = node->bytes + at;
  // A header near the used end is read from a copy, so that its decoding
  // stays inside the entries whatever its bytes say.
  unsigned char copy[dyx::kMostEntryHeader] = {};
  const unsigned char* head = p;
  if (room < dyx::kMostEntryHeader) {
    std::memcpy(copy, p, static_cast<std::size_t>(room));
    head = copy;
  }
  ZQYHDR h{};
  const int32_t header_length = zqygethd(head, &h);
  const int32_t length = header_length + h.suffix + h.data_length;
  ZQYENT& e = w->entry;
  const int32_t shared = w->decoded && at != node->first ? e.key_length : 0;
  // CIDs are positive: a negative one (a five-byte code) would pass for a
  // marker or a failure where zqybtcid hands it out.
  if (head[0] != header_length || length > room || h.prefix > shared || h.prefix + h.suffix > dyx::kMostKey ||
      h.cid <= 0)
    return fail(s, ZQEFORMAT, zq::WHO_ZQYNDWLK);
  const unsigned char* suffix = p + header_length;
  if (w->decoded && !follows(e, h, suffix)) return fail(s, ZQEFORMAT, who);
  std::memcpy(e.key + h.prefix, suffix, static_cast<std::size_t>(h.suffix));
  e.key_length = h.prefix + h.suffix;
  e.header = h;
  e.offset = at;
  e.length = length;
  w->on_entry = true;
  w->decoded = true;
  return 0;
}

// Compares the walk's entry with the sought (key, CID, part), the first
// `from` key bytes being known equal; sets the match state.
int32_t compare(ZQYWALK* w, int32_t from) noexcept {
  const ZQYENT& e = w->entry;
  const int32_t n = std::min(e.key_length, w->sought_length);
  int32_t i = std::min(from, n);
  while (i < n && e.key[i] == w->sought[i]) ++i;
  w->match = i;
  if (i < n) return e.key[i] < w->sought[i] ? -1 : 1;
  if (e.key_length != w->sought_length) return e.key_length < w->sought_length ? -1 : 1;
  if (e.header.cid != w->sought_cid) return e.header.cid < w->sought_cid ? -1 : 1;
  if (e.header.part != w->sought_part) return e.header.part < w->sought_part ? -1 : 1;
  w->match = -1;
  return 0;
}

bool same_key(const ZQYWALK* w) noexcept {
  return w->match < 0 || (w->match == w->sought_length && w->entry.key_length == w->sought_length);
}

// Decodes the next entry and compares it with the sought one: the order, or
// -2 on failure.
int32_t next_order(ZQSESS* s, ZQYWALK* w, int32_t who) noexcept {
  // Bytes of the new key known equal to the sought: those it shares with
  // the previous key, as far as that one matched.
  const int32_t known = !w->decoded ? 0 : w->match < 0 ? w->entry.key_length : w->match;
  if (decode_entry(s, w, who) != 0) return -2;
  return compare(w, std::min(known, w->entry.header.prefix));
}

// The walk stops on its entry: a leaf's summary entry of the sought key
// gives its values.
int32_t stop_on_entry(ZQSESS* s, ZQYWALK* w) noexcept {
  const ZQYENT& e = w->entry;
  w->summary = false;
  if (w->node->level != 0 || e.header.cid != dyx::kNoCid || e.header.part != 1 || !same_key(w)) return 0;
  int32_t at = 0;
  if (next_code(data_of(w), e.header.data_length, &at, &w->max_hits) != 1 ||
      next_code(data_of(w), e.header.data_length, &at, &w->documents) != 1)
    return fail(s, ZQEFORMAT, zq::WHO_ZQYNDWLK);
  w->summary = true;
  return 0;
}

// Reads the node at offset into buffer for w: it must be at level (or any
// level for -1) and hold entries from offset 20. 0, or -1 (52 under who).
int32_t enter(ZQYBT* t, ZQYWALK* w, ZQYNODE* buffer, int32_t offset, int32_t level, int32_t who) noexcept {
  w->node = buffer;
  w->at = 0;
  w->on_entry = false;
  if (zqyndrd(t, offset, buffer) == nullptr) return -1;
  if ((level >= 0 && buffer->level != level) || buffer->first != dyx::kNodeHeader ||
      buffer->used <= dyx::kNodeHeader)
    return fail(t->session, ZQEFORMAT, who);
  return 0;
}

// Moves w to the next node of its level, read into buffer.
int32_t along(ZQYBT* t, ZQYWALK* w, ZQYNODE* buffer, int32_t who) noexcept {
  const int32_t next = w->node->next;
  if (next == 0) return fail(t->session, ZQEFORMAT, who);  // the level ends before its last key
  return enter(t, w, buffer, next, w->node->level, who);
}

// Walks w on through the next nodes of its level (read into buffer) to the
// first entry not below the sought one.
int32_t walk_level(ZQYBT* t, ZQYWALK* w, ZQYNODE* buffer, int32_t who) noexcept {
  for (;;) {
    const int32_t walked = zqyndwlk(t, w);
    if (walked <= 0) return walked;
    if (along(t, w, buffer, who) != 0) return -1;
  }
}

// The child offset of an internal entry the walk stands on.
int32_t child_of(ZQSESS* s, const ZQYWALK* w, int32_t* child) noexcept {
  const unsigned char* data = data_of(w);
  if (w->entry.header.data_length < kChildData || data[0] != kChildMark) return fail(s, ZQEFORMAT, zq::WHO_ZQYBTFND);
  *child = get32(data + 1);
  return 0;
}

bool special_key(const ZQYBT* t, const ZQYENT& e) noexcept {
  if ((e.key[0] != kDeleteList && e.key[0] != kWordLists) || e.key_length != 2 + zone_bytes(t) ||
      e.key[1] != kSeparator)
    return false;
  return zone_bytes(t) == 1 ? e.key[2] == kSpecialZone : e.key[2] == kSpecialZone && e.key[3] == kSpecialZone;
}

// The term record of the entry w stands on: the key without its separator
// (13 when that does not fit the record, 52 for a key without one).
int32_t fill_term(ZQYBT* t, const ZQYWALK* w, ZQTERM* term, int32_t who) noexcept {
  const ZQYENT& e = w->entry;
  const int32_t zones = zone_bytes(t);
  const int32_t length = e.key_length - 1;
  const int32_t cut = e.key_length - zones - 1;  // the separator's place
  if (length > kMostTerm) return fail(t->session, ZQETOOBIG, who);
  if (cut < 0 || (e.key[0] != kEndByte && e.key[cut] != kSeparator)) return fail(t->session, ZQEFORMAT, who);
  std::memcpy(term->term, e.key, static_cast<std::size_t>(cut));
  std::memcpy(term->term + cut, e.key + cut + 1, static_cast<std::size_t>(zones));
  term->term[length] = 0;
  term->length = static_cast<uint16_t>(length);
  const unsigned char* zone = e.key + cut + 1;
  term->zone = e.key[0] == kEndByte ? kEndZone : static_cast<uint16_t>(zones == 2 ? zquctz(zone) : zone[0]);
  term->postings = static_cast<int32_t>(static_cast<uint32_t>(w->node->offset) + static_cast<uint32_t>(e.offset));
  term->start_cid = e.header.cid;
  return 0;
}

// The values of the key's summary, from the entry the cursor found on to
// the summary (no CID, part 1), through the second node buffer.
int32_t look_ahead(ZQYBT* t, ZQYSCAN* scan, int32_t who) noexcept {
  ZQYWALK* a = &scan->ahead;
  *a = scan->walk;
  a->sought_cid = dyx::kNoCid;
  a->sought_part = 1;
  a->summary = false;
  if (walk_level(t, a, &t->nodes[1], who) != 0) return -1;
  scan->max_hits = a->summary ? a->max_hits : 0;
  scan->documents = a->summary ? a->documents : 0;
  return 0;
}

// Delivers the first entry not below the sought one into term: 2, 0 for the
// sentinel, -1.
int32_t deliver(ZQYBT* t, ZQYSCAN* scan, ZQTERM* term, int32_t who) noexcept {
  ZQYWALK* w = &scan->walk;
  if (walk_level(t, w, &t->nodes[0], who) != 0) return -1;
  scan->exact = w->match < 0;
  if (fill_term(t, w, term, who) != 0) return -1;
  const ZQYENT& e = w->entry;
  // The key found is the one the cursor reads from now on.
  std::memcpy(scan->sought, e.key, static_cast<std::size_t>(e.key_length));
  w->sought_length = e.key_length;
  w->match = e.key_length;
  if (scan->start_cid != 0 && e.header.cid != dyx::kNoCid) {
    w->sought_cid = e.header.cid + 1;
    w->sought_part = 1;
  } else {
    w->sought_cid = dyx::kNoCid;
    w->sought_part = dyx::kNoPart;
  }
  // The summary values: those of the sought key's summary when the walk
  // stopped on it, else looked up ahead for a key that begins here.
  const bool sentinel = e.key[0] == kEndByte;
  if ((t->flags & dyx::kSummaries) != 0 && !sentinel && !special_key(t, e)) {
    if (w->summary) {
      scan->max_hits = w->max_hits;
      scan->documents = w->documents;
    } else if (e.header.suffix > 0 && look_ahead(t, scan, who) != 0) {
      return -1;
    }
  }
  term->max_hits = scan->max_hits;
  term->hits = scan->hits;
  term->documents = scan->documents;
  w->at += e.length;
  w->on_entry = false;
  scan->pending = true;
  scan->key_ended = false;
  scan->data_open = false;
  scan->jumps = false;
  if (sentinel) {
    t->flags = static_cast<uint16_t>(t->flags | dyx::kSentinelReached);
    return 0;
  }
  return 2;
}

// Puts zqybtcid's walk on the entry after the last one handed out: at the
// jump's node, in the next node at the end of this one, or next in this one.
// The order against the current key, or -2.
int32_t next_entry(ZQYBT* t, ZQYSCAN* scan) noexcept {
  constexpr int32_t who = zq::WHO_ZQYBTCID;
  ZQYWALK* w = &scan->walk;
  if (scan->jumps) {
    const int32_t target = scan->jump;
    scan->jumps = false;
    if (target < dyx::kRoot + dyx::kNodeHeader) {
      (void)fail(t->session, ZQEFORMAT, who);
      return -2;
    }
    if (enter(t, w, &t->nodes[0], target - dyx::kNodeHeader, w->node->level, who) != 0) return -2;
  } else if (w->at >= w->node->used) {
    if (along(t, w, &t->nodes[0], who) != 0) return -2;
  }
  if (w->at == 0) w->at = w->node->first;
  return next_order(t->session, w, who);
}

// The cursor of a tree for a scan call, or NULL with 8 under who.
ZQYSCAN* cursor_of(ZQYBT* t, int32_t who) noexcept {
  ZQYSCAN* scan = t->scan;
  if (scan != nullptr && scan->positioned) return scan;
  (void)fail(t->session, ZQEARG, who);
  return nullptr;
}

// Ends the cursor after a failure: -1.
int32_t broken(ZQYSCAN* scan) noexcept {
  scan->positioned = false;
  return -1;
}

}  // namespace

int32_t zqyndwlk(ZQYBT* t, ZQYWALK* w) noexcept {
  constexpr int32_t who = zq::WHO_ZQYNDWLK;
  if (t == nullptr) return -1;
  ZQSESS* s = t->session;
  if (w == nullptr || w->node == nullptr) return fail(s, ZQEARG, who);
  const ZQYNODE* node = w->node;
  if (w->at == 0) w->at = node->first;
  if (w->on_entry) {
    if (compare(w, 0) >= 0) return stop_on_entry(s, w);
    w->at += w->entry.length;
    w->on_entry = false;
  }
  while (w->at < node->used) {
    const int32_t order = next_order(s, w, who);
    if (order == -2) return -1;
    if (order >= 0) return stop_on_entry(s, w);
    w->at += w->entry.length;
    w->on_entry = false;
  }
  return 1;
}

int32_t zqybtfnd(ZQYBT* t, ZQTERM* term, const char* word, int32_t zone) noexcept {
  constexpr int32_t who = zq::WHO_ZQYBTFND;
  if (t == nullptr) return -1;
  ZQSESS* s = t->session;
  if (term == nullptr || word == nullptr) return fail(s, ZQEARG, who);
  const int32_t zones = zone_bytes(t);
  const std::size_t word_length = std::strlen(word);
  if (word_length + 1 + static_cast<std::size_t>(zones) > dyx::kMostKey) return fail(s, ZQETOOBIG, who);
  // Keys that begin with FF end the levels: no word sorts there.
  if (static_cast<unsigned char>(word[0]) == kEndByte) return fail(s, ZQEARG, who);
  if (t->scan == nullptr) {
    t->scan = static_cast<ZQYSCAN*>(zq::platform::allocate_zeroed(sizeof(ZQYSCAN)));
    if (t->scan == nullptr) return fail(s, ZQENOMEM, who);
  }
  ZQYSCAN* scan = t->scan;
  *scan = ZQYSCAN{};
  unsigned char* key = scan->sought;
  std::memcpy(key, word, word_length);
  key[word_length] = kSeparator;
  if (zones == 2) {
    (void)zquztc(zone, key + word_length + 1);
  } else {
    key[word_length + 1] = static_cast<unsigned char>(zone & 0xFF);
  }
  ZQYWALK* w = &scan->walk;
  w->sought = scan->sought;
  w->sought_length = static_cast<int32_t>(word_length) + 1 + zones;
  w->sought_cid = term->start_cid;
  w->sought_part = 1;
  scan->start_cid = term->start_cid;
  if (enter(t, w, &t->nodes[0], t->root, -1, who) != 0) return -1;
  while (w->node->level > 0) {
    const int32_t walked = zqyndwlk(t, w);
    if (walked < 0) return -1;
    // The key FF that ends every internal level lies above every word.
    if (walked == 1) return fail(s, ZQEFORMAT, who);
    int32_t child = 0;
    if (child_of(s, w, &child) != 0) return -1;
    if (enter(t, w, &t->nodes[0], child, w->node->level - 1, who) != 0) return -1;
    w->decoded = false;
  }
  t->flags = static_cast<uint16_t>(t->flags & ~dyx::kSentinelReached);
  scan->positioned = true;
  const int32_t delivered = deliver(t, scan, term, who);
  if (delivered < 0) return broken(scan);
  if (delivered == 2) {
    if (scan->exact) return 0;
    const auto n = static_cast<int32_t>(word_length);
    const int32_t found = term->length - zones;  // the bytes of the word found
    if (found >= n && std::memcmp(term->term, word, word_length) == 0) return found == n ? 0 : 1;
  } else if (word_length == 0) {
    return 2;
  }
  return zqstpfnd(s, t->tables, word) == 1 ? 3 : 2;
}

int32_t zqybtget(ZQYBT* t, ZQTERM* term) noexcept {
  constexpr int32_t who = zq::WHO_ZQYBTGET;
  if (t == nullptr) return -1;
  ZQYSCAN* scan = cursor_of(t, who);
  if (scan == nullptr) return -1;
  if (term == nullptr) return fail(t->session, ZQEARG, who);
  if ((t->flags & dyx::kSentinelReached) != 0) return 0;
  if (term->start_cid == dyx::kNoCid) {
    scan->walk.sought_cid = dyx::kNoCid;
    scan->walk.sought_part = dyx::kNoPart;
  }
  const int32_t delivered = deliver(t, scan, term, who);
  return delivered < 0 ? broken(scan) : delivered;
}

int32_t zqybtcid(ZQYBT* t) noexcept {
  constexpr int32_t who = zq::WHO_ZQYBTCID;
  if (t == nullptr) return -1;
  ZQYSCAN* scan = cursor_of(t, who);
  if (scan == nullptr) return -1;
  if ((t->flags & dyx::kSentinelReached) != 0) return fail(t->session, ZQEEOF, who);
  if (scan->key_ended) return -2;
  ZQYWALK* w = &scan->walk;
  scan->data_open = false;
  if (scan->pending) {
    scan->pending = false;
  } else {
    const int32_t order = next_entry(t, scan);
    if (order == -2) return broken(scan);
    // Another key's entry stays where it is, for zqybtget.
    if (!same_key(w)) {
      scan->key_ended = true;
      return -2;
    }
    w->at += w->entry.length;
    w->on_entry = false;
  }
  const ZQYHDR& h = w->entry.header;
  // Of a leaf's entries only the summary (part 1) and the sentinel have no
  // CID; any other would be handed out as document INT_MAX.
  if (h.cid == dyx::kNoCid && h.part != 1) {
    (void)fail(t->session, ZQEFORMAT, who);
    return broken(scan);
  }
  if (h.cid == dyx::kNoCid) {
    w->sought_cid = dyx::kNoCid;
    w->sought_part = dyx::kNoPart;
    scan->key_ended = true;
    return -2;
  }
  scan->data_open = true;
  scan->data_at = 0;
  scan->jumps = false;
  if (h.part == 1) scan->position = -1;
  w->sought_cid = h.cid + 1;
  w->sought_part = 1;
  return h.cid;
}

int32_t zqybtvcc(ZQYBT* t) noexcept {
  constexpr int32_t who = zq::WHO_ZQYBTVCC;
  if (t == nullptr) return -1;
  ZQSESS* s = t->session;
  ZQYSCAN* scan = cursor_of(t, who);
  if (scan == nullptr) return -1;
  if (!scan->data_open) return fail(s, ZQEEOF, who);
  const ZQYWALK* w = &scan->walk;
  const unsigned char* data = data_of(w);
  const int32_t length = w->entry.header.data_length;
  int32_t value = 0;
  const int32_t got = next_code(data, length, &scan->data_at, &value);
  if (got == 0) {
    scan->data_open = false;
    return fail(s, ZQEEOF, who);
  }
  if (got < 0) {
    if (got == kContinuedJump || got == kEndedJump) {
      if (length - scan->data_at < kJumpBytes) {
        scan->data_open = false;
        return fail(s, ZQEFORMAT, who);
      }
      scan->jumps = true;
      scan->jump = get32(data + scan->data_at);
      scan->data_at += kJumpBytes;
    }
    if (scan->data_at >= length) scan->data_open = false;
    return got;
  }
  if (scan->data_at >= length) scan->data_open = false;
  if (value == 0 && scan->position < 0) {
    // A removal: the document's old postings go at the next merge.
    (void)zqecall(s);
    return -1;
  }
  const int64_t position = static_cast<int64_t>(scan->position) + value;
  if (value < 0 || position > INT32_MAX) return fail(s, ZQEFORMAT, who);
  scan->position = static_cast<int32_t>(position);
  return scan->position;
}

int32_t zqybtell(ZQYBT* t, int32_t* node, int32_t* offset) noexcept {
  constexpr int32_t who = zq::WHO_ZQYBTELL;
  if (t == nullptr) return -1;
  if (node == nullptr || offset == nullptr) return fail(t->session, ZQEARG, who);
  const ZQYSCAN* scan = t->scan;
  if (scan == nullptr || !scan->positioned) {
    *node = 0;
    *offset = 0;
    return 0;
  }
  const ZQYWALK* w = &scan->walk;
  const ZQYENT& e = w->entry;
  *node = w->node->offset;
  *offset = scan->data_open ? e.offset + e.header.header_length + e.header.suffix + scan->data_at : e.offset;
  return 0;
}

unsigned char* zqyxwrd(ZQSESS* s, ZQIWS* stream) noexcept {
  constexpr int32_t who = zq::WHO_ZQYXWRD;
  if (s == nullptr) return nullptr;
  if (stream == nullptr || stream->tree == nullptr) {
    (void)fail(s, ZQEARG, who);
    return nullptr;
  }
  ZQYBT* t = stream->tree;
  ZQTERM* term = &stream->term;
  // After the sentinel the term is in sort-key form already.
  if (term->length != 0 && (t->flags & dyx::kSentinelReached) != 0) {
    if (term->term[0] == kEndByte) return stream->key;
    (void)fail(s, ZQEFORMAT, who);
    return nullptr;
  }
  int32_t delivered = 0;
  if (term->length == 0) {
    // From the first word on: the delete list and the word lists sort below it.
    term->start_cid = 1;
    if (zqybtfnd(t, term, kFirstWord, kFirstWordZone) < 0) return nullptr;
    delivered = (t->flags & dyx::kSentinelReached) != 0 ? 0 : 2;
  } else {
    term->start_cid = dyx::kNoCid;
    delivered = zqybtget(t, term);
    if (delivered < 0) return nullptr;
  }
  if (delivered == 0 && term->term[0] != kEndByte) {
    (void)fail(s, ZQEFORMAT, who);
    return nullptr;
  }
  const int32_t zones = zone_bytes(t);
  const int32_t length = term->length;
  if (length + 1 > kMostTerm) {
    (void)fail(s, ZQETOOBIG, who);
    return nullptr;
  }
  if (length < zones) {
    (void)fail(s, ZQEFORMAT, who);
    return nullptr;
  }
  unsigned char* zone = term->term + length - zones;
  std::memmove(zone + 1, zone, static_cast<std::size_t>(zones));
  *zone = kSeparator;
  term->term[length + 1] = 0;
  return stream->key;
}
