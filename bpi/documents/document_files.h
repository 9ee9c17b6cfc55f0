// document_files.h: what engine code needs of the document files
// (document_files.cc) beyond the exported zqbfop, zqbfgi, zqufulfn and
// zqblop.
#ifndef ZQ_DOCUMENTS_DOCUMENT_FILES_H
#define ZQ_DOCUMENTS_DOCUMENT_FILES_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq {

// zqbfgi on a block the caller has pinned: the attributes of the file of
// the record's first document entry (which must exist), asked of the
// server for a collection a server holds. 0, or a failure result with the
// error set (who WHO_ZQBFGI_CORE where this sets it).
int32_t document_file_info(ZQSESS* s, ZQBH* block, ZQCREC* record, ZQSTREAM* stream, int32_t query,
                           ZQUFATTR* info) noexcept;

}  // namespace zq

#endif  // ZQ_DOCUMENTS_DOCUMENT_FILES_H
