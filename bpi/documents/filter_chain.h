// filter_chain.h: what engine code needs of the filter chain opener
// (filter_chain.cc) beyond the exported zqfhop: opening a chain whose filter
// list came from outside the engine, and the test seam that lets tests add
// filters the lookup can find.
#ifndef ZQ_DOCUMENTS_FILTER_CHAIN_H
#define ZQ_DOCUMENTS_FILTER_CHAIN_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq {

// zqfhop with one more argument. untrusted marks a spec that was stored or
// received rather than written by the engine (a catalog record's document
// entry, a peer's request): its source elements may then neither name a raw
// descriptor ("#" in the options of "s") nor open for writing (mode letter
// "w", "a" or "+"), and such a spec is refused with error 8 and -1 before any
// filter is opened. The engine's own chains pass false and keep every form.
int32_t open_chain(ZQSESS* s, const char* file_name, const char* spec, const int32_t* modes, int32_t count,
                   bool untrusted, ZQSTREAM** stream) noexcept;

// Internal chain flags: what the engine tells the filters of a chain beyond
// the caller's mode words. The info routine of every element finds them in
// its record's word "unused"; they are never mode bits, so no caller of
// zqfhop can set them.
constexpr int32_t ZQFINTNOSRV = 0x0001;  // a stored document's chain: "rl" may not name a server

// open_chain under internal chain flags.
int32_t open_chain(ZQSESS* s, const char* file_name, const char* spec, const int32_t* modes, int32_t count,
                   bool untrusted, int32_t internal, ZQSTREAM** stream) noexcept;

// One row of a filter table: a name pattern (see zqfhmtch) and its routines.
struct FilterRow {
  const char* pattern;  // NULL ends a table
  ZQFLTOPEN open;
  ZQFLTINFO info;
};

// Test seam: rows that the lookup consults in its plug-in step, ahead of the
// plug-in table, so that tests can build chains of several layers from
// filters of their own and can tell the lookup orders apart. rows ends with a
// row whose pattern is NULL and must outlive its registration; NULL removes
// them. Not thread-safe, not for engine code.
void set_test_filters(const FilterRow* rows) noexcept;

}  // namespace zq

#endif  // ZQ_DOCUMENTS_FILTER_CHAIN_H
