// dynamic_update.h: merging a sorted batch of sort records into the
// dynamic index B-tree (dynamic_update.cc), and the coding of the words of
// a document's word list that immediate indexing reads back.
#ifndef ZQ_INDEX_DYNAMIC_UPDATE_H
#define ZQ_INDEX_DYNAMIC_UPDATE_H

#include <cstdint>

#include "bpi/build/build_state.h"
#include "bpi/index/dynamic_index.h"

// Merges count records (sorted by key bytes, CID, value) into the tree: the
// documents' word lists first, then their position entries and, with header
// flag 0x100, the keys' summaries. The caller holds lock type 1; with flag
// 0x100 it may set state->dictionary and state->dictionary_term, and state
// flag 0x400 keeps the summaries' document counts. 0, or -1 with the error
// set; a failed update leaves the nodes it wrote valid.
int32_t zqybtupd(ZQISREC* const* records, int32_t count, ZQYBT* state) noexcept;

// Writes the key of the word lists (0x03, 0x01, zone 2 in one or two bytes)
// at key: its length, 3 or 4.
int32_t zqywlhd(unsigned char* key, bool two_byte_zones) noexcept;
// Writes the item of word (length bytes) front-coded against previous at
// out (room for length + 3 bytes): the bytes written.
int32_t zqywlput(const unsigned char* previous, int32_t previous_length, const unsigned char* word, int32_t length,
                 unsigned char* out) noexcept;
// Decodes the item at item (available bytes of it in the entry) against the
// previous word held in word (*length bytes; the buffer holds 256), leaving
// the new word there NUL-ended: the item's bytes, or -1 with 52 when its
// prefix exceeds the previous word or its rest runs past the available bytes.
int32_t zqywlget(ZQSESS* s, const unsigned char* item, int32_t available, unsigned char* word,
                 int32_t* length) noexcept;

#endif  // ZQ_INDEX_DYNAMIC_UPDATE_H
