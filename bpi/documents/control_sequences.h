// control_sequences.h: the bytes of internal text that the readers of
// control sequences share (control_sequences.cc holds zqucseq, exported in
// bpi/zq.h).
//
// A control sequence: CSI (0x9B, or ESC "["), parameter bytes 0x30-0x3F,
// intermediate bytes 0x20-0x2F, one final byte 0x40-0x7E.
#ifndef ZQ_DOCUMENTS_CONTROL_SEQUENCES_H
#define ZQ_DOCUMENTS_CONTROL_SEQUENCES_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq::documents {

constexpr int32_t kCsi = 0x9B;
constexpr int32_t kEsc = 0x1B;
constexpr int32_t kEscCsi = '[';  // after ESC: the 7-bit form of CSI

constexpr int32_t kLargestParameter = 65520;  // a longer run of digits counts as this

inline bool is_parameter_byte(int32_t c) noexcept { return c >= 0x30 && c <= 0x3F; }
inline bool is_intermediate_byte(int32_t c) noexcept { return c >= 0x20 && c <= 0x2F; }
inline bool is_final_byte(int32_t c) noexcept { return c >= 0x40 && c <= 0x7E; }

}  // namespace zq::documents

#endif  // ZQ_DOCUMENTS_CONTROL_SEQUENCES_H
