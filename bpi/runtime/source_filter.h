// source_filter.h: what the archive member output (archive_output.cc) needs
// of the source layer (source_filter.cc) beyond bpi/zq.h: its buffer size,
// the meaning of its position words, and its own positioning and write-back,
// which the member headers are patched through.
#ifndef ZQ_RUNTIME_SOURCE_FILTER_H
#define ZQ_RUNTIME_SOURCE_FILTER_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq {

// The buffer of every source layer the engine lays out itself.
constexpr int32_t kSourceBufferSize = 512;

// Position words of a source layer. A plain layer has word 0 only; one that
// reads or writes archive members has all four.
constexpr int32_t kSourceOffset = 0;       // reading: file offset after the buffered bytes; ZQSFWPOS: of the buffer start
constexpr int32_t kMemberEnd = 1;          // member data start + member size
constexpr int32_t kMemberHeader = 2;       // file offset of the member's header
constexpr int32_t kMemberData = 3;         // file offset of the member's first data byte
constexpr int32_t kMemberPositionWords = 4;

// Whether layer is a live source layer (state ZQSKFILE).
[[nodiscard]] bool source_is_live(const ZQSTREAM* layer) noexcept;

// The layer's byte offset in its file (its own tell), or -1 for a layer that
// is not live (error 8).
[[nodiscard]] int32_t source_position(ZQSTREAM* layer) noexcept;

// The layer's own seek to a file offset: 0 or -1 with the error set.
[[nodiscard]] int32_t source_seek_to(ZQSTREAM* layer, int32_t offset) noexcept;

// Writes the bytes waiting in the buffer: 0, or -1 with ZQSFERR and the error.
[[nodiscard]] int32_t source_write_back(ZQSTREAM* layer) noexcept;

// Closes a raw descriptor and tells whether the system close worked: 0, or -1
// with error 2 under who and the system's sub-code. zqrfcls frees the entry in
// every case and reports a failing system close only in the error block.
[[nodiscard]] int32_t close_descriptor(ZQSESS* s, int32_t fd, int32_t who) noexcept;

}  // namespace zq

#endif  // ZQ_RUNTIME_SOURCE_FILTER_H
