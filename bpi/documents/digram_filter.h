// digram_filter.h: the stored form of the digram compression filter "dc"
// (digram_filter.cc) and the state its layer keeps in its two position
// words. The routines are exported (bpi/zq.h) and reached through the
// plug-in table; this header is for the engine code and tests that look at
// a compressed file or at a layer's words.
//
// A compressed file is the header CF CF 00 00, then one code a byte:
//
//   CODE      BYTES WRITTEN
//   00-FC     the one or two bytes of the code table (00 CSI, FB a space, FC LF)
//   FD        a NUL (read only: the compressor writes a NUL as FF 00)
//   FE n      n spaces; n = 0 makes the next byte the count again
//   FF b      the byte b
//
// Word 1 holds only the offset of the generic tell in its low 8 bits. Word 0:
//
//   BITS    COMPRESSING ("dcc")                READING ("dcd")
//   1       the header is still to be written  set at the open, not read
//   8-15    spaces of the run being counted    spaces still owed to the buffer
//   16-23   the byte held for a digram         0
//   24      a byte is held                     0
#ifndef ZQ_DOCUMENTS_DIGRAM_FILTER_H
#define ZQ_DOCUMENTS_DIGRAM_FILTER_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq::documents {

constexpr unsigned char kDigramMagic[] = {0xCF, 0xCF, 0x00, 0x00};
constexpr unsigned char kDigramNul = 0xFD;
constexpr unsigned char kDigramSpaces = 0xFE;
constexpr unsigned char kDigramLiteral = 0xFF;

constexpr ZQSPOS kDigramHeaderPending = 0x2;
constexpr int kDigramRunShift = 8;
constexpr ZQSPOS kDigramRunBits = ZQSPOS{0xFF} << kDigramRunShift;
constexpr int kDigramHeldShift = 16;
constexpr ZQSPOS kDigramHeldBits = ZQSPOS{0xFF} << kDigramHeldShift;
constexpr ZQSPOS kDigramHolding = ZQSPOS{1} << 24;

}  // namespace zq::documents

#endif  // ZQ_DOCUMENTS_DIGRAM_FILTER_H
