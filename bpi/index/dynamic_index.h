// dynamic_index.h: the open dynamic index ZQYBT, its nodes and entry
// headers (dynamic_index.cc), for the engine's readers and writers of the
// B-tree beyond what bpi/zq.h gives hosts (zqbyinit, zqbystat).
#ifndef ZQ_INDEX_DYNAMIC_INDEX_H
#define ZQ_INDEX_DYNAMIC_INDEX_H

#include <cstdint>

#include "bpi/zq.h"

struct ZQSTOPL;
struct ZQYSCAN;

namespace zq::dyx {

constexpr int32_t kHeaderBlock = 4096;    // the header block; the root follows it
constexpr int32_t kHeaderBytes = 16;      // the used start of the header block
constexpr int32_t kRoot = 4096;
constexpr int32_t kDefaultNodeSize = 4096;
constexpr int32_t kLeastNodeSize = 512;
constexpr int32_t kMostNodeSize = 65280;
constexpr int32_t kNodeSizeStep = 256;
constexpr int32_t kNodeHeader = 20;
constexpr int32_t kMostEntryHeader = 13;  // h, 3 length bytes, d, 5 CID bytes, 3 part bytes
constexpr int32_t kNoCid = 0x7FFFFFFF;    // an entry without a CID (coded 0)
constexpr int32_t kNoPart = 0x7FFF;       // an entry without a part (coded 0)

// Flags of ZQYBT.
constexpr uint16_t kUnrecognised = 0x01;
constexpr uint16_t kWrite = 0x02;
constexpr uint16_t kRead = 0x04;
constexpr uint16_t kRecognised = 0x08;
constexpr uint16_t kOpenBit = 0x10;       // passed to the file open
constexpr uint16_t kSentinelReached = 0x40;
constexpr uint16_t kTwoByteZones = 0x80;  // header flags
constexpr uint16_t kSummaries = 0x100;
constexpr uint16_t kHeaderFlags = kTwoByteZones | kSummaries;
constexpr uint16_t kOldListRemoved = 0x200;
constexpr uint16_t kCountsUnchanged = 0x400;

// Levels with a counter of their own; deeper ones share the last.
constexpr int32_t kCountedLevels = 4;

}  // namespace zq::dyx

// A node in memory: the header fields decoded, and the node's bytes as in
// the file (node size of them, the 20 header bytes first).
struct ZQYNODE {
  int32_t offset;     // own file offset
  int32_t next;       // next node of the level, 0 for the last
  uint16_t level;     // 0 a leaf
  uint16_t used;      // header and entries, at most the node size
  uint16_t entries;
  uint16_t first;     // offset of the first entry, 20
  unsigned char* bytes;
};

// An entry header decoded: what zqygethd reads and zqyputhd writes.
struct ZQYHDR {
  int32_t prefix;         // key bytes shared with the previous entry
  int32_t suffix;         // key bytes that follow the header
  int32_t data_length;    // 0 to 255
  int32_t cid;            // zq::dyx::kNoCid for none
  int32_t part;           // zq::dyx::kNoPart for none
  int32_t header_length;  // bytes of the header, its first byte included
};

// The open B-tree (zqyiobop to zqyibcls). The scan and update states are
// added by their readers and writers.
struct ZQYBT {
  ZQSESS* session;
  ZQSTOPL* tables;       // freed with the state, or NULL
  ZQYNODE nodes[3];      // node buffers of buffer_size bytes each
  unsigned char* node_memory;
  int32_t buffer_size;   // bytes of each node buffer
  int32_t fd;            // -1 when closed
  int32_t node_size;
  uint16_t flags;        // zq::dyx::k...
  int32_t root;
  int32_t height;
  ZQYSCAN* scan;         // the scan's cursor (dynamic_scan.h), made by the first find, or NULL
  uint32_t reads;        // every read, header reads included
  uint32_t writes;
  uint32_t header_reads;
  uint32_t header_writes;
  uint32_t node_reads[zq::dyx::kCountedLevels];
  uint32_t node_writes[zq::dyx::kCountedLevels];
  ZQDCTH* dictionary;    // the main dictionary the update seeds summaries from, or NULL
  ZQTERM* dictionary_term;  // the caller's term record for that lookup
};

// Writes the header block and the empty root through fd: the file's length
// (node size + 4096), or -1 with the error set (who 43).
int32_t zqbyfmt(ZQSESS* s, int32_t node_size, int32_t header_flags, int32_t fd) noexcept;
// Opens the file at path into *state (a new state when *state is NULL, else
// the given one, reopened when its descriptor is closed). flags: 2 write, 4
// read, 0x10 and 1 passed to the file open, 0x08 a recognised file required.
int32_t zqyiobop(ZQSESS* s, const char* path, int32_t flags, ZQYBT** state) noexcept;
// Closes the state's descriptor; with free_state 1 also frees the state.
int32_t zqyibcls(ZQSESS* s, ZQYBT* state, int32_t free_state) noexcept;
// The lock bytes by role (type 0 to 4): 0, 1 busy (94), or -1.
int32_t zqylock(ZQSESS* s, ZQYBT* state, int32_t type) noexcept;
int32_t zqyunlock(ZQSESS* s, ZQYBT* state, int32_t type) noexcept;
// Reads the node at offset into node: node, or NULL with the error set.
ZQYNODE* zqyndrd(ZQYBT* state, int32_t offset, ZQYNODE* node) noexcept;
// Writes the used bytes of node at its own offset; io_bits join the write's
// operation bits (ZQRFIOP). 0 or -1.
int32_t zqyndwr(ZQYBT* state, ZQYNODE* node, int32_t io_bits) noexcept;
// Allocates count (1 or 2) nodes at the allocation end: the first one's
// offset, or -1. Two grow the tree by a level.
int32_t zqyndalc(ZQYBT* state, int32_t count) noexcept;
// Decodes the entry header at entry (up to zq::dyx::kMostEntryHeader bytes
// are read): its length.
int32_t zqygethd(const unsigned char* entry, ZQYHDR* header) noexcept;
// Writes header at buffer: its length.
int32_t zqyputhd(unsigned char* buffer, const ZQYHDR* header) noexcept;

// The dynamic index a collection opens for update on demand for its catalog
// handles (kept in the block's work pointer), and its close.
int32_t zqbhdyop(ZQSESS* s, ZQBH* block) noexcept;
int32_t zqbhdycl(ZQSESS* s, ZQBH* block) noexcept;

#endif  // ZQ_INDEX_DYNAMIC_INDEX_H
