// dictionary.h: the open dictionary ZQDCTH (dictionary.cc) and what the
// engine's other readers of a dictionary (browse handles, the index build)
// need beyond bpi/zq.h.
#ifndef ZQ_INDEX_DICTIONARY_H
#define ZQ_INDEX_DICTIONARY_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq::dct {

// Header flags (byte 4 of the file).
constexpr uint16_t kMaxHits = 0x02;      // ZQDFMAXT: statistics carry max hits
constexpr uint16_t kStatistics = 0x10;   // ZQDFSTAT: term entries carry statistics
constexpr uint16_t kRebuilding = 0x20;   // ZQDFREBL: being rebuilt, refused
constexpr uint16_t kZoneAtEnd = 0x40;    // ZQDFZONE: the zone follows the word
constexpr uint16_t kTwoByteZones = 0x80; // ZQDFZON2: the zone is a two-byte field code
// In memory only: the handle records the offsets of the entries it reads.
constexpr uint16_t kTracking = 0x01;

constexpr int32_t kNoRestart = 0x7FFFFFF;  // no restart entry read yet
constexpr uint16_t kEndZone = 64010;       // the zone of the end of the dictionary
constexpr int32_t kMaxTerm = 252;
constexpr int32_t kHeaderSize = 8;
constexpr int32_t kIndexEntry = 8;         // 6 key bytes, span BE16
constexpr int32_t kKeyBytes = 6;

// Offsets in the tables block.
namespace tables {
constexpr int32_t kTimeAt = 8;
constexpr int32_t kClassMapAt = 12;
constexpr int32_t kCaseTableAt = 524;
constexpr int32_t kMachineTableAt = 780;
constexpr int32_t kWordCountAt = 1036;
constexpr int32_t kTextLengthAt = 1038;
constexpr int32_t kClassLengthAt = 1040;
constexpr int32_t kTextAt = 1042;
}  // namespace tables

}  // namespace zq::dct

struct ZQSTOPL;

struct ZQDCTH {
  ZQSESS* session;
  unsigned char* index;   // block index: index_size bytes, entries moved down over A and B, 0xFF last; or NULL
  ZQSTREAM* stream;       // read stream of the DCT, one block of buffer
  ZQSTOPL* tables;        // stop list and tables, or NULL
  bool owns_tables;       // zqdctcls frees tables (zqdctopn's handles)
  int32_t last_restart;   // offset of the last restart entry read, kNoRestart when none
  int32_t last_entry;     // offset of the last entry read (tracking, zqdctstp)
  int32_t value_b;        // the largest document length recorded (versions 6 and 7)
  int32_t value_a;        // the number of indexed documents (versions 6 and 7)
  int32_t dct_fd;         // -1 when closed
  int32_t ref_fd;         // -1 when closed
  int32_t block_size;     // bytes
  int32_t index_size;     // bytes of the index area
  int32_t index_pages;
  int32_t tables_size;    // bytes of the tables block, 0 when none
  uint8_t version;
  uint16_t flags;         // header flags, with kTracking
};

// Opens the DCT (and the REF when ref_path is given) into handle and checks
// the header: 0; 1 when the dictionary is marked as being rebuilt (the DCT
// closed again) or the REF could not be opened for another reason than 10 or
// 15; -1 with the error set. Result bits: 4 the DCT was opened here, 2 the
// REF was opened.
int32_t zqdopen(ZQSESS* s, const char* dct_path, const char* ref_path, int32_t unused, int32_t mode,
                int32_t* result_bits, ZQDCTH* handle) noexcept;

#endif  // ZQ_INDEX_DICTIONARY_H
