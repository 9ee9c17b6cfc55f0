// vocabulary.h: the control sequences of internal text by name, for the
// filters that write them and the view, the readers and word extraction that
// act on them.
//
// A sequence is known by its final byte and its first intermediate byte (0
// when it has none), the entries 0 and 1 that zqucseq gives; its parameters
// come before them in the text. Written after CSI (0x9B, or ESC "["):
//
//   SEQUENCE           NAME                MEANING
//   Ps "m"             kRendition          SGR: renditions, hits, push and pop
//   ";;" Pn " w"       kElementStart       an element starts; Pn is its DTD id
//   "!w"               kElementEnd         the current element ends
//   Pn "*v"            kPageMark           the page that starts here is Pn
//   Pn "!v"            kSetPosition        the word-position counter := Pn
//   Ps "+v"            kAdvancePosition    the counter grows by each Ps
//   Ps "#v"            kSkipBytes          the next Ps bytes are skipped
//   Ps "v"             kMode               the mode word (below)
//   Ps "s"             kZones              zone marks; no parameter: default
//   "$a"               kSoftHyphen         a hyphen that joined a word
//   "$H"               kHardSpace
//   "$I"               kHardHyphen
//   Ps "$K"            kDocumentBoundary   1 a document begins, 0 it ends
//   Pn "$s"            kSelection          a weight or selection number
//   Ps "'v"            kClassMap           word extraction's class map
//   Ps "&v"            kDocumentMark       a document mark
//   Pn "$@"            kLeftMargin
//   Pn "$A"            kRightMargin
//   Ps "$F"            kIndent
//   Ps " F"            kJustification
//   Ps " N"            kTabStops
//   Pn "'C"            kCentreStart        a centred stretch begins at Pn
//   "'E"               kCentreEnd          and ends
//   Ps "#y"            kCentring           6[:column] begins one, 0 ends it
//   Pn " C"            kCharacterAttribute the rendition value 0x7000 + Pn
//   Ps "h"             kSetMode            "11h": size units, not cells
//   Ps "[" ... "]"     kFieldStart, kFieldEnd  a field reference
//
// and the query markup that field insertion writes and query parsing reads:
// "p" a phrase, "y" a proximity group (a number before either is the group's
// parameter), "}" the end of the innermost group, "u" OR, "t" AND, "x" NOT,
// "<z" ">z" "=z" word groups (their marker is a parameter), "-w" "!w" "-~"
// wildcard classes, "1$u" a group of alternatives, and the query side's
// "0r"; "11v" and "12v" around literal runs and "2:" Pn "v" (a phrase
// number) are of kMode's kind.
#ifndef ZQ_DOCUMENTS_VOCABULARY_H
#define ZQ_DOCUMENTS_VOCABULARY_H

#include <cstddef>
#include <cstdint>

#include "bpi/zq.h"

namespace zq::documents {

// A kind of control sequence: its final byte and first intermediate byte.
struct SequenceKind {
  char final_byte;
  char intermediate;  // 0: none

  // Whether parsed entries (zqucseq's entries 0 and 1) are of this kind.
  constexpr bool matches(const int32_t* entries) const noexcept {
    return entries[0] == final_byte && entries[1] == intermediate;
  }
};

// A sequence as a filter writes it: CSI, the parameter in decimal when
// there is one, the intermediate byte when there is one, the final byte, and
// a NUL after them.
struct WrittenSequence {
  char text[16];
  std::size_t size;  // bytes before the NUL
};

constexpr WrittenSequence written(SequenceKind kind, int32_t parameter = -1) noexcept {
  WrittenSequence w{};
  w.text[w.size++] = static_cast<char>(0x9B);
  if (parameter >= 0) {
    char digits[10];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + parameter % 10);
      parameter /= 10;
    } while (parameter != 0);
    while (n != 0) w.text[w.size++] = digits[--n];
  }
  if (kind.intermediate != 0) w.text[w.size++] = kind.intermediate;
  w.text[w.size++] = kind.final_byte;
  return w;
}

// Rendition and elements.
constexpr SequenceKind kRendition{'m', 0};
constexpr SequenceKind kElementStart{'w', ' '};
constexpr SequenceKind kElementEnd{'w', '!'};

// Pages, word positions, hidden bytes, modes and zones.
constexpr SequenceKind kPageMark{'v', '*'};
constexpr SequenceKind kSetPosition{'v', '!'};
constexpr SequenceKind kAdvancePosition{'v', '+'};
constexpr SequenceKind kSkipBytes{'v', '#'};
constexpr SequenceKind kMode{'v', 0};
constexpr SequenceKind kZones{'s', 0};

// Hyphens and spaces.
constexpr SequenceKind kSoftHyphen{'a', '$'};
constexpr SequenceKind kHardSpace{'H', '$'};
constexpr SequenceKind kHardHyphen{'I', '$'};

// Word-extraction controls.
constexpr SequenceKind kDocumentBoundary{'K', '$'};
constexpr SequenceKind kSelection{'s', '$'};
constexpr SequenceKind kClassMap{'v', '\''};
constexpr SequenceKind kDocumentMark{'v', '&'};

// Layout.
constexpr SequenceKind kLeftMargin{'@', '$'};
constexpr SequenceKind kRightMargin{'A', '$'};
constexpr SequenceKind kIndent{'F', '$'};
constexpr SequenceKind kJustification{'F', ' '};
constexpr SequenceKind kTabStops{'N', ' '};
constexpr SequenceKind kCentreStart{'C', '\''};
constexpr SequenceKind kCentreEnd{'E', '\''};
constexpr SequenceKind kCentring{'y', '#'};
constexpr SequenceKind kCharacterAttribute{'C', ' '};
constexpr SequenceKind kSetMode{'h', 0};

// Field references.
constexpr SequenceKind kFieldStart{'[', 0};
constexpr SequenceKind kFieldEnd{']', 0};

// Query markup.
constexpr SequenceKind kQueryPhrase{'p', 0};
constexpr SequenceKind kQueryProximity{'y', 0};
constexpr SequenceKind kQueryGroupEnd{'}', 0};
constexpr SequenceKind kQueryOr{'u', 0};
constexpr SequenceKind kQueryAnd{'t', 0};
constexpr SequenceKind kQueryNot{'x', 0};
constexpr SequenceKind kQueryWordGroup{'z', 0};  // after the marker "<", ">" or "="
constexpr SequenceKind kQueryWildcard{'w', '-'};  // "!w", the other class, is kElementEnd's kind
constexpr SequenceKind kQueryJoined{'~', '-'};
constexpr SequenceKind kQueryAlternatives{'u', '$'};

// Parameters of kRendition beyond the SGR numbers.
constexpr int32_t kHitOn = 32703;
constexpr int32_t kHitOff = 32723;
constexpr int32_t kRenditionPush = 32701;
constexpr int32_t kRenditionPop = 32721;

// Parameters of kZones.
constexpr int32_t kStringZone = 119;
constexpr int32_t kCommentZone = 121;

// Parameters of kDocumentBoundary.
constexpr int32_t kDocumentEnds = 0;
constexpr int32_t kDocumentBegins = 1;

// Parameter of kSetMode: positions in size units instead of character cells.
constexpr int32_t kSizeUnits = 11;

// Parameters of kMode, and the mode word they switch.
constexpr int32_t kModeClear = 0;         // clears every bit below
constexpr int32_t kModeNotIndexed = 1;    // sets ZQMODNIX
constexpr int32_t kModeIndexed = 2;       // clears ZQMODNIX and ZQMODNPOS
constexpr int32_t kModeNoWords = 3;       // sets ZQMODNIX and ZQMODNPOS
constexpr int32_t kModePositions = 4;     // clears ZQMODNPOS
constexpr int32_t kModeHidden = 5;        // sets ZQMODHIDE
constexpr int32_t kModeShown = 6;         // clears ZQMODHIDE
constexpr int32_t kModeSpacesFree = 11;   // clears ZQMODSPOS
constexpr int32_t kModeSpacesCount = 12;  // sets ZQMODSPOS

// The mode word after one parameter of kMode; 7 to 10 and every other value
// leave it as it is.
constexpr uint32_t mode_after(uint32_t mode, int32_t parameter) noexcept {
  switch (parameter) {
    case kModeClear: return mode & ~uint32_t{ZQMODNIX | ZQMODNPOS | ZQMODHIDE | ZQMODSPOS};
    case kModeNotIndexed: return mode | ZQMODNIX;
    case kModeIndexed: return mode & ~uint32_t{ZQMODNIX | ZQMODNPOS};
    case kModeNoWords: return mode | ZQMODNIX | ZQMODNPOS;
    case kModePositions: return mode & ~uint32_t{ZQMODNPOS};
    case kModeHidden: return mode | ZQMODHIDE;
    case kModeShown: return mode & ~uint32_t{ZQMODHIDE};
    case kModeSpacesFree: return mode & ~uint32_t{ZQMODSPOS};
    case kModeSpacesCount: return mode | ZQMODSPOS;
    default: return mode;
  }
}

}  // namespace zq::documents

#endif  // ZQ_DOCUMENTS_VOCABULARY_H
