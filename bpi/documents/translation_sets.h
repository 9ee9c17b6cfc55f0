// translation_sets.h: the built-in translation tables (translation_tables.cc,
// generated) as the openers in translation_sets.cc hand them out, and the
// one-character translation the token readers use.
//
// Every built-in table has one sequence list and one index for both
// directions: each pair is one foreign string and its internal equivalent,
//
//   INDEX ENTRY  MEANING
//   2k           offset of pair k's foreign string in the sequence list
//   2k + 1       offset of its internal string
//   (last)       0xFFFF, the end of the index
//
// offsets are uint16_t in the machine's byte order, and the strings are
// NUL-terminated. A pair takes part in a direction only when the first byte
// of its source side has the value 255 (kStartsSequence) in that direction's
// table; pairs are listed in ascending byte order of their foreign strings.
#ifndef ZQ_DOCUMENTS_TRANSLATION_SETS_H
#define ZQ_DOCUMENTS_TRANSLATION_SETS_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq::documents {

constexpr unsigned char kNoCounterpart = 0;     // table value: the byte is dropped
constexpr unsigned char kStartsSequence = 255;  // table value: look the byte up in the pairs
constexpr uint16_t kIndexEnd = 0xFFFF;          // ends a sequence index

// One built-in table: what its opener puts into a ZQTRSET.
struct TranslationTables {
  const unsigned char* outward;    // 256 bytes, indexed by an internal byte
  const unsigned char* inward;     // 256 bytes, indexed by a foreign byte
  const unsigned char* sequences;  // the sequence list of both directions
  const uint16_t* index;           // its offset pairs, ended by kIndexEnd
};

extern const TranslationTables kAsciiTables;
extern const TranslationTables kMacintoshTables;
extern const TranslationTables kMsdosTables;
extern const TranslationTables kEbcdicTables;
extern const TranslationTables kWindowsLatin1Tables;
extern const TranslationTables kLatin1Tables;
extern const TranslationTables kWindowsLatin2Tables;
extern const TranslationTables kLatin2Tables;
extern const TranslationTables kEuropean3Tables;
extern const TranslationTables kVmsTables;

// Translates the one byte c, internal to foreign when outward, else foreign
// to internal, into out (room bytes at most). The set is record when given
// (already opened by the caller), else the one that name selects: a
// one-character name is a table code ("0" the built-in set, "z" the wire
// set), a longer one a plug-in table name. Returns the bytes written: 1 for a
// single value, the length of the other side of a pair whose source side is
// c alone, 0 when the set drops c, has no such pair or out lacks the room;
// -1 when the set cannot be opened, with the lookup's error set, or when
// record has no tables (error 8). No escape handling and no special line
// feed: one byte, one lookup.
int32_t translate_one_character(ZQSESS* s, const char* name, const ZQTRSET* record, bool outward,
                                unsigned char c, unsigned char* out, int32_t room) noexcept;

// Test seam: rows that zqtrlk consults ahead of the plug-in table, so that
// internal tests, where the engine is no library the loader can open, reach
// every opener by a name. NULL (the default) consults none.
struct TableOpenerRow {
  const char* name;  // NULL ends a table
  ZQTTIF open;       // NULL: an entry without an opener
};
void set_table_openers_for_test(const TableOpenerRow* rows) noexcept;

}  // namespace zq::documents

#endif  // ZQ_DOCUMENTS_TRANSLATION_SETS_H
