// field_format.h: the copy step of the display columns of zqcffmt
// (field_format.cc).
#ifndef ZQ_CATALOG_FIELD_FORMAT_H
#define ZQ_CATALOG_FIELD_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "bpi/zq.h"

namespace zq {

// A column being filled: bytes written into its text, characters shown.
struct ColumnFill {
  ZQCFCOL* column;
  int32_t room;        // bytes the text may take, without the NUL of ZQCFNUL
  int32_t used = 0;
  int32_t characters = 0;
};

}  // namespace zq

// Copies length bytes of text into the column after what it holds, while
// fewer than its width of characters are shown and its room lasts. Control
// sequences (0x9B, or ESC "[", up to a byte 0x40 to 0x7E) and the
// diacritical marks 0xC0 to 0xCF, which precede their letter, show no
// character. When the room runs out, a sequence it cuts is left out from its
// start and trailing marks are dropped, so that a mark never stays without
// its letter.
void zqcffcpy(zq::ColumnFill* fill, const char* text, std::size_t length) noexcept;

#endif  // ZQ_CATALOG_FIELD_FORMAT_H
