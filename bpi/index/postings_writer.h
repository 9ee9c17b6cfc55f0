// postings_writer.h: the writer of a new dictionary and postings file
// (postings_writer.cc), driven by the merge of an index build: zqidnew makes
// the dictionary with its header and tables block, zqidopen opens both files,
// zqidput (or the copy calls zqidcid, zqidcpos and zqidcdoc) takes the sorted
// records, zqidclos closes the files and zqidndx writes the block index.
#ifndef ZQ_INDEX_POSTINGS_WRITER_H
#define ZQ_INDEX_POSTINGS_WRITER_H

#include <cstdint>

#include "bpi/build/build_state.h"
#include "bpi/zq.h"

namespace zq::postings {

// Control bytes of the postings.
constexpr int32_t kNextDocument = 253;  // ZQPCDOC: a further document follows
constexpr int32_t kEnd = 252;           // ZQPCEND: the end of a term's list

}  // namespace zq::postings

// Creates the new dictionary at dup_path with its header and tables block:
// the expected size is that of the file at ref_path plus a sixteenth, the
// format version and the tables come from old (the current dictionary). 0,
// or -1 with the error set and no file left at dup_path.
int32_t zqidnew(ZQSESS* s, const ZQCFG* configuration, const char* dup_path, int32_t collection_flags,
                const char* ref_path, ZQDCTH* old) noexcept;

// Fills the 8 header bytes from the value of key IND (or NULL), the
// collection flags and the expected dictionary size. Always 0.
int32_t zqidhdr(const char* ind, int32_t collection_flags, int32_t expected_size, unsigned char* header) noexcept;

// Writes header and tables block at offset 0 of fd: the old dictionary's block
// again with a fresh STP time, or a new one built from tables. Sets header
// byte 6. 0, or -1 with the error set (8 without tables, 13 for a block above
// 255 units, who 94).
int32_t zqidtab(ZQSESS* s, const ZQCFG* configuration, unsigned char* header, const ZQSTOPL* tables,
                int32_t fd) noexcept;

// Opens the new dictionary for the term entries and the postings file: 0; 1
// when a file cannot be opened (both deleted); -1 when the seek fails.
int32_t zqidopen(ZQBUILD* build, const char* dup_path, const char* rup_path, int32_t collection_flags,
                 const char* dct_path) noexcept;

// Adds one sorted record: 0 written, 3 a stop entry written, 1 out of order,
// 2 a write error, -1 the user asked to stop.
int32_t zqidput(ZQBUILD* build, const unsigned char* key, int32_t cid, int32_t position) noexcept;

// Copies of old postings: a further document of the open term (0 or -1), its
// positions up to the control byte that ends them (that byte, or -1), the
// rest of a term up to its end (252, or -1).
int32_t zqidcid(ZQBUILD* build, int32_t cid, int32_t first_position) noexcept;
int32_t zqidcpos(ZQBUILD* build, int32_t byte, ZQSTREAM* old) noexcept;
int32_t zqidcdoc(ZQBUILD* build, int32_t byte, ZQSTREAM* old) noexcept;

// Ends the open term and closes both files: 0, or 2 on a write or close error.
int32_t zqidclos(ZQBUILD* build) noexcept;

// Writes the block index of the closed dictionary: 0 done; 1 cannot be
// opened; 2 no memory; 3 its size cannot be read; 4 a format error (an index
// of no entries written); 5 a write error; 6 a span above 65535 bytes.
int32_t zqidndx(ZQSESS* s, const char* label, const char* dup_path, ZQSTREAM* messages, ZQSTREAM* rup) noexcept;

// The next term for zqidndx, as zqdctget, keeping values A and B in the
// handle from the terms of zones 26 and 31; -1 also for zone-26 postings of
// another shape (52, who 1210).
int32_t zqidnext(ZQSESS* s, ZQDCTH* handle, ZQTERM* term, ZQSTREAM* rup) noexcept;

#endif  // ZQ_INDEX_POSTINGS_WRITER_H
