// text_filters.h: the layout of the state that the translation, table and
// markup filters (text_filters.cc) keep in position word 0 of their layer.
// Their routines are exported (bpi/zq.h) and reached through the plug-in
// table; this header is for the engine code and tests that look at a
// layer's words.
//
// Each filter keeps everything that must survive a refill in word 0, so
// that the generic seek, which restores the words of a buffer's start and
// reads the buffer again, also restores the filter's state:
//
//   BITS    "t"   "nt"                                 "rc"                  "h"
//   0-7     the buffer offset of the generic tell, in every filter
//   8       0     a sequence is being collected        a line has begun      0
//   9       0     a second byte was taken into it      inside a comment      0
//   10      0     \                                    inside a string       0
//   11      0      > the first byte of the sequence    on a "#" line         0
//   12      0     /  (bits 10 to 17)                   in a character literal 0
//   20-27   0     the table letter                     0                     0
#ifndef ZQ_DOCUMENTS_TEXT_FILTERS_H
#define ZQ_DOCUMENTS_TEXT_FILTERS_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq::documents {

// "nt"
constexpr ZQSPOS kNtCollecting = 0x100;
constexpr ZQSPOS kNtSecondTaken = 0x200;
constexpr int kNtFirstShift = 10;
constexpr int kNtLetterShift = 20;

// "rc"
constexpr ZQSPOS kRcLineStart = 0x100;
constexpr ZQSPOS kRcComment = 0x200;
constexpr ZQSPOS kRcString = 0x400;
constexpr ZQSPOS kRcHashLine = 0x800;
constexpr ZQSPOS kRcCharacter = 0x1000;

// Bytes the "rc" layer's extra area holds: "vi" and its NUL.
constexpr int32_t kRcExtraSize = 3;

}  // namespace zq::documents

#endif  // ZQ_DOCUMENTS_TEXT_FILTERS_H
