// build_state.h: the state of one index build, ZQBUILD, as far as the
// dictionary and postings writer (index/postings_writer.cc) uses it: the
// session, the build's name and log for messages, its flags and the embedded
// writer state ZQIDW; the merge source record ZQMSREC through which the
// merge steps the old postings (index/word_stream.cc); and the sort record
// ZQISREC that the dynamic index's update takes (index/dynamic_update.cc).
#ifndef ZQ_BUILD_BUILD_STATE_H
#define ZQ_BUILD_BUILD_STATE_H

#include <cstddef>
#include <cstdint>

#include "bpi/zq.h"

namespace zq::build {

// Build flags.
constexpr int32_t kRebuild = 0x1;      // ZQBFRBLD: full rebuild
constexpr int32_t kNoCheck = 0x2;      // ZQBFNCHK: no document check
constexpr int32_t kDebug = 0x4;        // ZQBFDBUG: keep work files
constexpr int32_t kStatistics = 0x8;   // ZQBFSTAT: per-step lines and statistics
constexpr int32_t kNewLog = 0x10;      // ZQBFNLOG
constexpr int32_t kNewCollection = 0x80;  // ZQBFINIT
constexpr int32_t kNoSpaceCheck = 0x200;  // ZQBFNSPC

constexpr int32_t kNameSize = 33;  // a build name of up to 32 characters
constexpr int32_t kPathSize = 261;

}  // namespace zq::build

// The writer of a new dictionary (DUP) and postings file (RUP); zqidopen
// resets it, zqidclos closes its streams.
struct ZQIDW {
  char dup_path[zq::build::kPathSize];
  char rup_path[zq::build::kPathSize];
  int32_t separator_limit;        // 0 without zones at the term end; else 2 or 3
  int32_t separator_position;     // 0x7FFF without zones at the term end; else 2 or 3
  unsigned char previous[256];    // the sort key of the last term written
  int32_t previous_length;
  int32_t current_cid;            // CID of the open document; INT_MAX after a stop entry
  int32_t last_position;          // -1 at a document's start
  int32_t terms;                  // non-stop terms written
  int32_t hits;                   // positions written
  int32_t next_boundary;          // DUP offset at which the next restart entry is due
  int32_t first_term;             // DUP offset of the first term entry
  int32_t block_size;
  int32_t previous_offset;        // RUP offset of the previous term; 0 forces a restart
  int32_t documents;              // of the open term; 0 when none is open
  int32_t term_start_hits;
  int32_t max_hits;
  int32_t document_start_hits;
  ZQSTREAM* dup;
  ZQSTREAM* rup;
};

// A sort record as the dynamic index's update reads it: the value (a word
// position, or from zq::build::kRemovalValue on the removal of the
// document's old postings of the key), the CID, then the key (word, 0x01,
// zone code of one or two bytes) ended by NUL. The key runs on past the
// struct, as long as the record's owner made it.
struct ZQISREC {
  int32_t value;
  int32_t cid;
  unsigned char key[4];
};
static_assert(offsetof(ZQISREC, key) == 8);

namespace zq::build {
constexpr int32_t kRemovalValue = 0x40000000;  // values from here on mark a removal
constexpr int32_t kRemovalRecord = 0x40000001; // the value immediate indexing writes
}  // namespace zq::build

struct ZQBUILD {
  ZQSESS* session;
  char name[zq::build::kNameSize];  // printed in every writer message
  ZQSTREAM* log;                    // the build log: every writer message goes there
  int32_t flags;                    // zq::build::k...
  ZQIDW writer;
};

struct ZQIWS;

// Asked by zqixgref about each old document: the CID to keep it under, or 0
// to drop it.
using ZQBKEEP = int32_t (*)(ZQBUILD* build, int32_t cid);

// The merge source record that zqixgref steps: the old word stream, the keep
// function (NULL keeps every document), the CID of the old document last
// read (the base of the next CID delta, whatever the keep function made of
// it) and the collection's zone flags.
struct ZQMSREC {
  ZQIWS* words;
  ZQBKEEP keep;
  int32_t cid;
  int32_t two_byte_zones;  // zone codes of two bytes (collection flag 0x80)
  int32_t zones_at_end;    // the zone code follows the word (collection flag 0x40)
};

#endif  // ZQ_BUILD_BUILD_STATE_H
