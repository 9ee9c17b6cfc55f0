// filter_chain.h: what engine code needs of the filter chain opener
// (filter_chain.cc) beyond the exported zqfhop: opening a chain whose filter
// list came from outside the engine, and the test seam that lets tests add
// filters the lookup can find.
#ifndef ZQ_DOCUMENTS_FILTER_CHAIN_H
#define ZQ_DOCUMENTS_FILTER_CHAIN_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq {

// Internal flag of a chain's open, not a mode bit: its filters may not
// reach a server, so that a stored filter list cannot send the session's
// login to a server of its choosing ("rl" naming one is refused with 8
// before it connects). The opener hands it to every info routine in
// ZQFINFO.unused; chains opened as untrusted (below) carry it.
constexpr int32_t ZQFINTNOSRV = 0x0001;

// zqfhop with one more argument. untrusted marks a spec that was stored or
// received rather than written by the engine (a catalog record's document
// entry, a peer's request): its source elements may then neither name a raw
// descriptor ("#" in the options of "s") nor open for writing (mode letter
// "w", "a" or "+"), and such a spec is refused with error 8 and -1 before any
// filter is opened; the chain is opened under ZQFINTNOSRV. The engine's own
// chains pass false and keep every form.
int32_t open_chain(ZQSESS* s, const char* file_name, const char* spec, const int32_t* modes, int32_t count,
                   bool untrusted, ZQSTREAM** stream) noexcept;

// zqfhcatr with one more argument: untrusted hands the info routines the
// flag open_chain gives the chain of such a spec (ZQFINTNOSRV), so that
// asking a stored filter list reaches no server either.
int32_t chain_wants_attributes(ZQSESS* s, const char* file_name, const char* spec, bool untrusted) noexcept;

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
