// word_stream.h: the merge's word stream over the old index (word_stream.cc):
// zqiitows opens it over a dictionary and its postings, or over a dynamic
// index; zqixgref steps the postings term by term and document by document;
// zqiwsfr closes it. zqidreck checks a dictionary and postings pair.
#ifndef ZQ_INDEX_WORD_STREAM_H
#define ZQ_INDEX_WORD_STREAM_H

#include <cstdint>

#include "bpi/build/build_state.h"
#include "bpi/index/dictionary.h"
#include "bpi/index/dynamic_index.h"
#include "bpi/zq.h"

// The merge's word stream, over a dictionary and its postings or over a
// dynamic index (then dictionary and postings are NULL).
struct ZQIWS {
  ZQDCTH* dictionary;   // the old dictionary, or NULL
  ZQYBT* tree;          // the dynamic index, locked for the merge (type 3), or NULL
  ZQTERM term;          // the current term; its length is that of the dictionary form
  unsigned char* key;   // term.term: the current term in sort-key form
  ZQSTREAM* postings;   // the old postings, a source stream, or NULL
  int32_t position;     // first position of the current document
  int32_t cid;          // the current document (as the keep function gave it)
  int32_t open;         // 1 while the stream is usable
};

// Opens the word stream: with dyx_path the dynamic index there (zqyiobop with
// flags | 0x0C, locked with type 3 without waiting: 51 when another holder
// keeps it), else the dictionary at dct_path (zqdctopn with flags and the
// label "Zel/Quor") and the postings at ref_path. NULL with the error set: 8
// (who 169) without both paths, 14, or the open's or lock's error.
ZQIWS* zqiitows(ZQSESS* s, const char* dct_path, const char* ref_path, const char* dyx_path,
                const ZQCFG* configuration, int32_t flags) noexcept;

// Steps the word stream after code: -4 (252) the next term, -3 (253) the next
// document of the term, 0 drop the current document (the merge has a newer
// version of it; its positions are skipped whatever the keep function says).
// Documents the keep function drops are skipped with their
// positions, and so are terms left without documents. 1 a new term began
// (at the end of the dictionary the key FF FF FF with CID and position
// INT_MAX; a stop entry with CID and position 0), 0 the next document of the
// same term, -1 with the error set (52, who 200, for a format error, the
// lines in the build log; a failed read's own error, after message 17 for
// the REF; 8 for a stream without postings). After -1 the stream gives
// nothing more: every further step is 8.
int32_t zqixgref(ZQBUILD* build, int32_t code, ZQMSREC* source) noexcept;

// Closes the word stream and frees it: 0, or -1 with the first failure.
int32_t zqiwsfr(ZQSESS* s, ZQIWS* stream) noexcept;

// The dynamic index's next key in sort-key form (word, 0x01, zone code), or
// NULL with the error set.
unsigned char* zqyxwrd(ZQSESS* s, ZQIWS* stream) noexcept;

// Checks the dictionary and postings pair, with its lines (the keys and
// paths of both files, each fault found, messages 317 to 319) to report, or
// to a report file created at report_path when report is NULL. 0 when the
// pair is consistent, else -1.
int32_t zqidreck(ZQSESS* s, const char* build_name, const char* collection_name, ZQSTREAM* report,
                 const char* dct_key, const char* dct_path, const char* ref_key, const char* ref_path,
                 const char* report_path) noexcept;

#endif  // ZQ_INDEX_WORD_STREAM_H
