// dynamic_scan.h: the cursor that reads the dynamic index (dynamic_scan.cc):
// a key found (zqybtfnd), the next key (zqybtget), a key's documents
// (zqybtcid) and a document's positions (zqybtvcc), where the cursor stands
// (zqybtell), and the node walk under all of them (zqyndwlk). The merge's
// word stream over the cursor, zqyxwrd, is declared with the stream in
// word_stream.h.
#ifndef ZQ_INDEX_DYNAMIC_SCAN_H
#define ZQ_INDEX_DYNAMIC_SCAN_H

#include <cstdint>

#include "bpi/index/dynamic_index.h"
#include "bpi/zq.h"

namespace zq::dyx {

constexpr int32_t kMostKey = 255;  // key bytes of an entry

}  // namespace zq::dyx

// An entry as a walk decoded it: where it lies in its node, its header and
// its key written out in full.
struct ZQYENT {
  int32_t offset;       // in the node
  int32_t length;       // header, suffix and data
  ZQYHDR header;
  int32_t key_length;
  unsigned char key[zq::dyx::kMostKey + 1];
};

// A walk along the entries of one level, node after node: where it stands,
// the (key, CID, part) it looks for, and the entry it decoded last, which is
// the base of the next entry's front coding and of the order check.
struct ZQYWALK {
  ZQYNODE* node;        // the node buffer walked
  int32_t at;           // the next entry to decode, 0 the node's first; the entry itself while on_entry
  bool on_entry;        // entry is the one at `at`, not yet passed
  bool decoded;         // entry holds an entry of this level
  int32_t match;        // leading key bytes of entry equal to the sought key; -1 key, CID and part equal
  const unsigned char* sought;
  int32_t sought_length;
  int32_t sought_cid;   // zq::dyx::kNoCid and kNoPart pass the rest of a key
  int32_t sought_part;
  bool summary;         // the walk stopped on the sought key's summary entry,
  int32_t max_hits;     // whose values these are
  int32_t documents;
  ZQYENT entry;
};

// The scan state of a ZQYBT, made by its first find and freed with it.
struct ZQYSCAN {
  ZQYWALK walk;         // the cursor, in the state's first node buffer
  ZQYWALK ahead;        // the look-ahead to a key's summary, in the second
  unsigned char sought[zq::dyx::kMostKey + 1];
  int32_t start_cid;    // as given to the last find; 0 one entry per key
  bool positioned;      // a find reached a leaf; a failure clears it
  bool exact;           // the last walk met the sought (key, CID, part)
  bool pending;         // zqybtget found the entry, zqybtcid has not handed it out
  bool key_ended;       // zqybtcid met the end of the current key
  int32_t max_hits;     // of the current key's summary (0 without summaries)
  int32_t hits;         // always 0
  int32_t documents;
  int32_t position;     // of the open document, -1 at its start
  bool data_open;       // the data of the entry handed out is being read
  int32_t data_at;      // bytes of it read
  bool jumps;           // the last control byte read was 249 or 251:
  int32_t jump;         //   the file offset of the next entry it names
};

// Walks walk's node from walk->at to the first entry not below the sought
// (key, CID, part): 0 with the walk on that entry, 1 at the node's end (the
// level goes on in the next node), -1 with 52 (who 468) for an entry whose
// lengths leave the node's used bytes, whose key shares more than the
// previous key holds, whose CID is negative, or that does not follow the
// previous entry.
int32_t zqyndwlk(ZQYBT* tree, ZQYWALK* walk) noexcept;

// Finds word in zone: 0 exact (the word in the first zone not below the one
// asked for: the term holds the zone), 1 a longer word, 2 not found, 3 a
// stop word, -1 with the error set. term->start_cid is the first CID wanted
// (0 or 1 the first document, INT_MAX only the key). The term receives the
// key found without its separator, with postings = its file offset and
// start_cid = its CID.
int32_t zqybtfnd(ZQYBT* tree, ZQTERM* term, const char* word, int32_t zone) noexcept;
// The next key into term: 2, 0 at the sentinel, -1 (8 without a find). With
// term->start_cid INT_MAX the rest of the current key is passed.
int32_t zqybtget(ZQYBT* tree, ZQTERM* term) noexcept;
// The next document of the current key: its CID (again for an entry that
// continues the document), -2 at the key's end, -1 (8 without a find, 22
// after the sentinel, 52 for a damaged entry or jump, or an entry without a
// CID that is not the key's summary).
int32_t zqybtcid(ZQYBT* tree) noexcept;
// The next position of the current document (0 or more), a control marker
// (-8 to -2: 252 gives -4, 254 -2, 250 -6, 249 -7 and 251 -5 with the next
// entry where their 4 bytes say), or -1. A removal entry gives -1 with no
// error set: callers tell it from a failure by zqegerr(), which is 22 at the
// end of the data, 8 without a find, or 52 for a position past the int32
// range or a jump cut short.
int32_t zqybtvcc(ZQYBT* tree) noexcept;
// The current node's offset and the offset in it of the current entry, or of
// the read position in its data while a document is read; 0, 0 before a
// find. 0, or -1 (8).
int32_t zqybtell(ZQYBT* tree, int32_t* node, int32_t* offset) noexcept;

#endif  // ZQ_INDEX_DYNAMIC_SCAN_H
