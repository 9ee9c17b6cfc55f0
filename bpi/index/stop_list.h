// stop_list.h: the stop list and lexical tables of a collection, ZQSTOPL,
// with its hash index (stop_hash.cc) and the loader of the stop-list file
// (build/stop_lists.cc).
//
// A tables object comes either from the tables block of a dictionary (the
// dictionary open, index/dictionary.cc), whose pointers then lead into that
// block, or from the stop-list file (zquswset). Hosts see it only as a
// pointer; zqstpfr frees it.
//
// Hash index (one block; word and link slot 0 unused):
//   PART          SIZE                           CONTENT
//   word table    sizeof(void*) x (count + 1)    pointers to the words in text order, from 1
//   bucket heads  2 x 1031                       number of the first word of each bucket, 0 = empty
//   next links    2 x (count + 1)                number of the next word of the same bucket, 0 = end
// A word's bucket is the sum of its bytes (unsigned, summed in 16 bits)
// modulo 1031; a chain keeps its words in text order.
#ifndef ZQ_INDEX_STOP_LIST_H
#define ZQ_INDEX_STOP_LIST_H

#include <cstdint>

#include "bpi/zq.h"

struct ZQSTOPL;

namespace zq::stop {

constexpr int32_t kBuckets = 1031;
constexpr int32_t kMaxWords = 1024;
constexpr int32_t kClassMapSize = 512;
constexpr int32_t kTableSize = 256;  // the case table and the word machine's table

// Bytes of the hash index of count words.
[[nodiscard]] constexpr int32_t index_size(int32_t count) noexcept {
  return static_cast<int32_t>(sizeof(void*)) * (count + 1) + 2 * kBuckets + 2 * (count + 1);
}

// Frees what a tables object holds (zqstpfr without the object itself) and
// leaves it zeroed.
void release_contents(ZQSTOPL* tables) noexcept;

}  // namespace zq::stop

struct ZQSTOPL {
  int32_t stp_time;               // modification time of the stop-list file when the tables were made
  unsigned char* text_buffer;     // owned: the tables block read, or the loader's tables
  char* words;                    // the stop words, each ending in a NUL, one after another
  uint16_t text_length;           // bytes of words
  uint16_t word_count;            // at most 1024
  void* hash_index;               // the hash index, or NULL without words
  bool index_owned;               // the hash index came from the engine's heap (zqstpfr frees it)
  unsigned char* class_map;       // 512 bytes
  char* class_strings;            // the strings of classes 7 to 11, each ending in a NUL
  uint16_t class_strings_length;  // their bytes together
  unsigned char* case_table;      // 256 bytes, of the collection's character-set type
  unsigned char* machine_table;   // the word machine's 256-byte table
  char* machine_string;           // the word machine's string cell
  char* option;                   // the OPT value
  char* stop_file;                // the STP value, the stop-list file name
  char* stop_filter;              // the STF value, the stop-list filter spec
  int32_t tables_size;            // bytes of the dictionary tables block loaded, 0 when built from the file
};

// The stop list from the stop-list file (build/stop_lists.cc): the tables
// object, or NULL with the error set. file is the STP value, label the OPT
// value and filter the STF value (NULL means "s").
ZQSTOPL* zquswset(ZQSESS* s, const char* file, const char* label, const char* filter, int32_t charset_type,
                  ZQSTOPL* tables, ZQSTPALLOC allocator, ZQSTREAM* messages) noexcept;

#endif  // ZQ_INDEX_STOP_LIST_H
