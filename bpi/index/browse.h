// browse.h: the dictionary browse handle ZQXH (browse.cc), opaque in
// bpi/zq.h.
#ifndef ZQ_INDEX_BROWSE_H
#define ZQ_INDEX_BROWSE_H

#include <cstdint>

#include "bpi/index/dictionary.h"
#include "bpi/zq.h"

namespace zq::browse {

constexpr int32_t kMostRanges = 20;
constexpr int32_t kWordRoom = 254;  // the current word and its NUL

// States of a handle.
constexpr uint16_t kOpened = 0;        // nothing read
constexpr uint16_t kReadForward = 1;   // a word returned reading forwards (11 backwards)
constexpr uint16_t kOnZone = 2;        // on a zone entry of the current word
constexpr uint16_t kWalkEnded = 3;     // the zone walk met the next word (13 backwards)
constexpr uint16_t kAtEnd = 4;         // the end of the words (14 backwards)
constexpr uint16_t kCounted = 5;       // the zones were counted (15 backwards)
constexpr uint16_t kFailed = 6;        // an error: only close, reopen or a seek helps
constexpr uint16_t kInterrupted = 7;   // the time limit stopped a read; the next resumes
constexpr uint16_t kBackward = 10;     // added to 1, 3, 4 and 5 for the backward direction

}  // namespace zq::browse

struct ZQXH {
  ZQSESS* session;
  int32_t file_offset;     // DCT descriptor offset at the last time-limit check
  ZQXHPOS saved;           // the position kept while the zones of a word are counted
  ZQTERM term;             // the current dictionary entry
  ZQDCTH* dictionary;      // NULL for a server's collection
  ZQSTOPL* tables;         // the dictionary's tables, owned here
  ZQSTREAM* postings;      // the REF, only for a dictionary without statistics
  const unsigned char* case_table;
  ZQNFB* connection;       // a server's collection: its connection and the server's handle
  uint32_t remote_handle;
  uint16_t collection;
  bool holds;              // the collection's dependents count holds this handle
  int32_t alarm;           // deadline of the running time limit
  int32_t saved_result;    // 0 end, 1 stop entry, 2 term
  uint16_t lowest_zone;
  uint16_t zone_count;
  uint16_t zone_code_length;
  uint16_t from_length;    // bytes of the starting word as kept
  uint16_t state;
  uint16_t mode;
  uint16_t time_limit;     // milliseconds, 0 none
  uint16_t zones[zq::browse::kMostRanges][2];  // inclusive low, high
  unsigned char current[zq::browse::kWordRoom];  // the starting word, then the last word returned
};

#endif  // ZQ_INDEX_BROWSE_H
