// attributes.h: what engine code needs of the chain attributes
// (attributes.cc) beyond the exported zqfulatr: the same question asked over
// a filter spec that came from outside the engine.
#ifndef ZQ_DOCUMENTS_ATTRIBUTES_H
#define ZQ_DOCUMENTS_ATTRIBUTES_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq {

// zqfulatr with one more argument: untrusted marks a spec that was stored
// or received (a catalog record's document entry), whose chain, when one
// must be opened, is opened as open_chain opens such a spec.
int32_t chain_attributes(ZQSESS* s, ZQSTREAM* stream, const char* file_name, const char* spec, int32_t query,
                         ZQUFATTR* attributes, bool untrusted) noexcept;

}  // namespace zq

#endif  // ZQ_DOCUMENTS_ATTRIBUTES_H
