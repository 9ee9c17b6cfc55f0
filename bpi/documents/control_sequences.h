// control_sequences.h: the bytes of internal text that its readers share
// (control_sequences.cc holds zqucseq, exported in bpi/zq.h; the sequences
// by name are in vocabulary.h).
//
// Internal text is ISO 6937 graphic characters with ECMA-48 controls:
//
//   BYTES      MEANING
//   0x00-0x1F  C0 controls; acted on: BS HT LF FF CR ESC
//   0x20-0x7E  ISO 646 graphic characters, 0x20 the space
//   0x80-0x9F  C1 controls; acted on: NEL PLD PLU SS2 SS3 CSI, also written
//              as ESC and the byte 0x40 below ("E" "K" "L" "N" "O" "[")
//   0xA0-0xFF  ISO 6937 graphic characters; 0xC1-0xCF are non-spacing
//              diacritical marks, written before the letter they modify
//
// A control sequence: CSI (0x9B, or ESC "["), parameter bytes 0x30-0x3F,
// intermediate bytes 0x20-0x2F, one final byte 0x40-0x7E.
#ifndef ZQ_DOCUMENTS_CONTROL_SEQUENCES_H
#define ZQ_DOCUMENTS_CONTROL_SEQUENCES_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq::documents {

constexpr int32_t kBackspace = 0x08;  // overstrike
constexpr int32_t kTab = 0x09;
constexpr int32_t kLineFeed = 0x0A;        // end of a line
constexpr int32_t kFormFeed = 0x0C;        // end of a page
constexpr int32_t kCarriageReturn = 0x0D;  // dropped by readers that do not format
constexpr int32_t kEsc = 0x1B;
constexpr int32_t kNextLine = 0x85;
constexpr int32_t kPartialLineDown = 0x8B;
constexpr int32_t kPartialLineUp = 0x8C;
constexpr int32_t kSingleShift2 = 0x8E;
constexpr int32_t kSingleShift3 = 0x8F;
constexpr int32_t kCsi = 0x9B;
constexpr int32_t kEscCsi = '[';  // after ESC: the 7-bit form of CSI

// The C1 control that ESC and c stand for, or -1 when they are no such form.
constexpr int32_t c1_after_escape(int32_t c) noexcept {
  switch (c) {
    case 'E':
    case 'K':
    case 'L':
    case 'N':
    case 'O':
    case kEscCsi: return c + 0x40;
    default: return -1;
  }
}

// Whether byte c (0-255) counts as a character: bit 0x20 or 0x40 set (no C0
// or C1 control) and outside 0xC0-0xCF (no diacritic, which makes one
// character with its letter). The readers count text so; a word ends at a
// space.
constexpr bool counts_as_character(int32_t c) noexcept { return (c & 0x60) != 0 && (c < 0xC0 || c > 0xCF); }

constexpr int32_t kLargestParameter = 65520;  // a longer run of digits counts as this

inline bool is_parameter_byte(int32_t c) noexcept { return c >= 0x30 && c <= 0x3F; }
inline bool is_intermediate_byte(int32_t c) noexcept { return c >= 0x20 && c <= 0x2F; }
inline bool is_final_byte(int32_t c) noexcept { return c >= 0x40 && c <= 0x7E; }

}  // namespace zq::documents

#endif  // ZQ_DOCUMENTS_CONTROL_SEQUENCES_H
