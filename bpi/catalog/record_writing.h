// record_writing.h: the record interface of catalog handles, writing side
// (record_writing.cc): the write core that the buffer write and the field
// stream write share, the record writer, and the rewrite core.
#ifndef ZQ_CATALOG_RECORD_WRITING_H
#define ZQ_CATALOG_RECORD_WRITING_H

#include <cstdint>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/zq.h"

// Modes of the write core.
constexpr int32_t ZQCWWHOLE = 0;   // the whole record from the buffer
constexpr int32_t ZQCWSTREAM = 1;  // the write stream stays open for the caller's fields

// Writes record through the handle (see zqchwr): the checks of its document
// entry, the pending dynamic-index update, the record writer (or, for a
// removed record of a collection that indexes at once, the delete of its
// body) and the immediate indexing. In ZQCWSTREAM mode a written record's
// stream stays open and its close finishes the work. 0, or -1 (who 1153):
// 72 while a record stream is in use, 36 for two entries, 12 for an entry
// word below 32, the filter find's, the file information's, the writer's
// or the indexing's error.
int32_t zqcwcore(ZQCH* handle, ZQBH* block, ZQCVOL* volume, ZQCREC* record, int32_t mode) noexcept;

// Rewrites the stored record that record names by streaming its fields
// through, with record's fields replacing (or, with mode 0x01, joining) the
// stored ones of their tags and record's status; mode 0x04 also takes its
// document entry. 0, or -1 (who 1658).
int32_t zqcrrwc(ZQCH* handle, ZQBH* block, ZQCVOL* volume, ZQCREC* record, int32_t mode) noexcept;

// The immediate indexing the writers run for a pending update, zqcdyx;
// internal tests put another in its place.
extern int32_t (*zqcwdyx)(ZQCH* handle, ZQBH* block) noexcept;

#endif  // ZQ_CATALOG_RECORD_WRITING_H
