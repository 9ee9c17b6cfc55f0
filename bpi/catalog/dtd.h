// dtd.h: the internal side of a collection's document type definition
// (dtd.cc): the load of the stored text into a table, the pins that move the
// table between its idle place and the place in use, and the lookups by name
// and by element id.
#ifndef ZQ_CATALOG_DTD_H
#define ZQ_CATALOG_DTD_H

#include <cstdint>

#include "bpi/zq.h"

// Loads the collection's stored DTD text into a new table (*table, null
// until the end): 0, or -1 with 89 when there is none, 12, 13, 14 or 16.
int32_t zqdtdlod(ZQSESS *s, ZQBH *block, ZQDTD **table) noexcept;
// The table in use after one more pin; null with 89 when the collection has
// none (null without an error for no block or no session).
ZQDTD *zqdtdpin(ZQBH *block) noexcept;
// Gives a pin back: 0, -1 with 8 when none is held, -200 without a block.
int32_t zqdtdrel(ZQBH *block) noexcept;
// The first element named name, or whose p1 is id: 0 found, 1 none, -1.
int32_t zqdtdfnm(ZQSESS *s, const ZQDTD *table, const char *name, int32_t *index) noexcept;
int32_t zqdtdfid(ZQSESS *s, const ZQDTD *table, int32_t id, int32_t *index) noexcept;

namespace zq::dtd {

// The size of the token buffer of a load: names and attributes up to one
// byte less.
constexpr int32_t kTokenRoom = 251;

// Both passes of a load over a DTD text from the stream's position: the
// table (*table), or -1 with the error; nothing is left allocated then.
int32_t load_text(ZQSESS *s, ZQSTREAM *stream, ZQDTD **table, int32_t who) noexcept;

// The collection open's load: the table into the idle place, through one pin
// and its release; a collection without DTD text opens without one. 0, or
// -1 with the error.
int32_t load_at_open(ZQSESS *s, ZQBH *block) noexcept;

// Frees both places' tables of a collection that closes.
void free_tables(ZQBH *block) noexcept;

}  // namespace zq::dtd

#endif  // ZQ_CATALOG_DTD_H
