// requests.cc: the table of requests behind requests.h.
//
// Each row gives the formats the client writes and reads, newest form first;
// the older forms and the reads a format cannot show are in the row's
// comment. Every reply starts with a 16-bit status unless its row says
// otherwise: 0 success, 1 failure followed by an error record ("e"), which
// the reader of the reply takes into the session's error block.
// The rows must change together with the opcode list in requests.h.
#include "bpi/net/requests.h"

#include <cstddef>

namespace zq {
namespace {

using F = std::array<const char*, kMostFormats>;

constexpr RequestFormat kRequests[] = {
    // Reply "2", then "sss".
    {kRequestLocate, "ZQRQLOC", F{"2si"}, F{"2", "sss"}, 0},
    // "22" only from kVersionOpenSizes; reply "2" only from kVersionOpenTrailer.
    {kRequestCollectionOpen, "ZQRQBOP", F{"n2sssss", "n22", ""}, F{"s", "2", "2222222222211b", "2"}, 0},
    {kRequestCollectionClose, "ZQRQBCL", F{"22"}, F{"2"}, 0},
    // Reply "ss" for info code 214, else "4".
    {kRequestCollectionGetInfo, "ZQRQBGI", F{"22i"}, F{"2", "4"}, 0},
    {kRequestCollectionSetInfo, "ZQRQBSI", F{"22i4"}, F{"2"}, 0},
    {kRequestCatalogOpen, "ZQRQCOP", F{"22iii"}, F{"2", "4"}, 0},
    {kRequestCatalogClose, "ZQRQCCL", F{"24"}, F{"2"}, 0},
    {kRequestCatalogGetInfo, "ZQRQCGI", F{"24iC"}, F{"C2", "2"}, 0},
    // "n2" once per field id; the reply ends with the record as zqnrcinf reads it.
    {kRequestRecordRead, "ZQRQCRD", F{"n24Ciii", "nii", "n2", ""}, F{"C2", "2"}, 0},
    // The error record always follows the status.
    {kRequestCatalogSeek, "ZQRQCSK", F{"24C"}, F{"2e"}, 0},
    {kRequestCatalogReopen, "ZQRQCRO", F{"224iii"}, F{"2", "4"}, 0},
    // "n2" once per field id; the reply's "i" is followed by the record as zqnrcinf reads it.
    {kRequestCatalogFind, "ZQRQCFND", F{"n24s", "ns2Ciii", "nii", "n2", ""}, F{"2", "i"}, 0},
    // The record follows as zqnwcinf writes it, ending the message.
    {kRequestRecordWrite, "ZQRQCWR", F{"n24ii"}, F{"2", "C"}, 0},
    // "24i" below kVersionSetInfoWide.
    {kRequestCatalogSetInfo, "ZQRQCSI", F{"24ii"}, F{"2"}, 0},
    {kRequestCatalogUnlock, "ZQRQCUN", F{"24"}, F{"2"}, 0},
    {kRequestDocumentFileInfo, "ZQRQDFGI", F{"n222sC", "s4i"}, F{"2", "4TT2"}, 0},
    // The reply's status is followed by the stream header of a remote stream.
    {kRequestDocumentOpen, "ZQRQDFOP", F{"n22s2C", "s"}, F{"2"}, 0},
    // Also sent as the single call "24".
    {kRequestStreamClose, "ZQRQRSCL", F{"n24", "2"}, F{"2"}, 0},
    {kRequestStreamSeek, "ZQRQRSSK", F{"24b"}, F{"2"}, 0},
    // Status kStatusLastBlock marks the last block.
    {kRequestStreamFill, "ZQRQRSRD", F{"24"}, F{"2", "b2", "b"}, 0},
    {kRequestStreamFlush, "ZQRQRSWR", F{"242b"}, F{"2"}, 0},
    // "n2" once per collection; "ii4" is the empty format below kVersionSearchLimits.
    // Statuses repeat: kStatusNextQueryPiece is answered with "2b"; 0 is followed by "4".
    {kRequestSearchStart, "ZQRQSHST", F{"n2i", "n2", "nCi4Hi2", "ii4"}, F{"2", "4"}, 0},
    {kRequestSearchClose, "ZQRQSHCL", F{"24i"}, F{"2"}, 0},
    // "n2" from kVersionHitFlags; the reply's last "2" from kVersionHitTrailer.
    {kRequestSearchHit, "ZQRQSHHT", F{"n244", "n2", ""}, F{"2", "C", "2"}, 0},
    {kRequestHitEvent, "ZQRQSBEV", F{"24"}, F{"2", "44"}, 0},
    {kRequestHandOffKeep, "ZQRQSXCR", F{"24"}, F{"2"}, 0},
    {kRequestHandOffRelease, "ZQRQSXCL", F{"22s"}, F{"2"}, 0},
    {kRequestHandOffReopen, "ZQRQSHRO", F{"n22i", "nC2", "s"}, F{"2", "4T"}, 0},
    // A further "2" from kVersionReaderResult when the reader opens a search
    // result. Reply: "i" below kVersionReaderResult, the record as zqnrcinf
    // reads it, then the "i" shown.
    {kRequestReaderOpen, "ZQRQFXOP", F{"224C4ssTiiiiii"}, F{"2", "i"}, 0},
    {kRequestReaderRead, "ZQRQFXRD", F{"2iii"}, F{"2", "i", "i", "s"}, 0},
    {kRequestReaderSeek, "ZQRQFXSK", F{"2i4ii"}, F{"2e", "4"}, 0},
    {kRequestReaderClose, "ZQRQFXCL", F{"2i"}, F{"2"}, 0},
    // No status: "s" repeats until an empty string.
    {kRequestCollectionList, "ZQRQBEN", F{"2"}, F{"s"}, 0},
    // "ns" once per option string, "n4" once per option number (at most
    // kOldOptionNumbers below kVersionManyOptions).
    {kRequestCollectionCreate, "ZQRQBCR", F{"n2sssssii", "ns", "n4", "s"}, F{"2"}, 0},
    {kRequestCollectionRemove, "ZQRQBRM", F{"2sss"}, F{"2"}, 0},
    {kRequestBuildStart, "ZQRQBIST", F{"2ss4444H"}, F{"2", "4"}, 0},
    {kRequestLogOpen, "ZQRQRLOP", F{"2sss"}, F{"2", "4", "B"}, 0},
    // "24Ciii222" for older servers (which version is not fixed); "n22" once per field.
    {kRequestResultFields, "ZQRQSHCF", F{"24Ciii2224", "n22", "22"}, F{"2", "2", "222"}, 0},
    {kRequestSessionStoreRelease, "ZQRQSMRL", F{"22"}, F{"2"}, 0},
    {kRequestRelativePath, "ZQRQBREL", F{"22si"}, F{"2", "si"}, 0},
    // No reply: packets are read with "A" until the final progress call-back (0).
    {kRequestSearchCancel, "ZQRQSHCN", F{"24"}, F{}, 0},
    // No reply: packets read with "A" bring the progress call-backs (code 1).
    {kRequestBuildStop, "ZQRQBISP", F{"24"}, F{}, 0},
    {kRequestFieldGet, "ZQRQFGET", F{"24"}, F{"2", "2422", "b"}, 0},
    // The field's bytes follow "2422"; how they are framed is not fixed.
    {kRequestFieldPut, "ZQRQFPUT", F{"2422"}, F{"2"}, 0},
    {kRequestCatalogFree, "ZQRQCFRE", F{"24"}, F{"2", "i"}, 0},
    // "n2" once per field id; the reply's "i" is followed by the record as zqnrcinf reads it.
    {kRequestRecordBlock, "ZQRQCBLK", F{"n24Ciiiii2", "n2", ""}, F{"2", "i"}, 0},
    // Only "n24ii" is given: what ends the message is not fixed.
    {kRequestRecordRewrite, "ZQRQCRW", F{"n24ii"}, F{"2"}, 0},
    // No reply is read.
    {kRequestSearchAbandon, "ZQRQSHAB", F{"24"}, F{}, 0},
    // Sent by the connection table, which applies its own version gate.
    {kRequestStoreRelease, "ZQRQSREL", F{"2"}, F{"2"}, 0},
    {kRequestBrowseOpen, "ZQRQXHOP", F{"242iss2"}, F{"2", "4"}, 0},
    {kRequestBrowseRead, "ZQRQXHRD", F{"24i"}, F{"2", "s4"}, 0},
    {kRequestBrowseGetField, "ZQRQXHGF", F{"24i"}, F{"2", "442"}, 0},
    {kRequestBrowseTell, "ZQRQXHTL", F{"24"}, F{"2", "444442i2ss"}, 0},
    {kRequestBrowseSeek, "ZQRQXHSK", F{"24444442i2ss"}, F{"2", "H"}, 0},
    {kRequestBrowseClose, "ZQRQXHCL", F{"24"}, F{"2"}, 0},
    {kRequestIndexStatus, "ZQRQXSTA", F{"24i"}, F{"2", "i"}, 0},
    // No status: "A444" per 12-byte entry, ended by one whose first word is -1, then "e".
    {kRequestSearchEntries, "ZQRQSHRE", F{"24"}, F{"A444", "e"}, 0},
    {kRequestSessionStoreName, "ZQRQSMRG", F{"22s2"}, F{"2", "s"}, 0},
    {kRequestQueryStart, "ZQRQQHST", F{"n22", "n24Hbs", "2s"}, F{"2", "H"}, 0},
    // No reply: packets are read with "A" until call-back 2 records the completion.
    {kRequestQueryStop, "ZQRQQHSP", F{"24"}, F{}, 0},
    {kRequestDtdRead, "ZQRQDTRD", F{"22i"}, F{"2", "4"}, 0},
    {kRequestDtdWrite, "ZQRQDTWR", F{"22"}, F{"2"}, 0},
    {kRequestFullPath, "ZQRQFULN", F{"22siC"}, F{"2", "s"}, 0},
    // "n4" once per selected entry.
    {kRequestSelectionSave, "ZQRQSHWR", F{"244", "n4", ""}, F{"2"}, kVersionSelections},
    // No status: a non-zero "i" is followed by "e".
    {kRequestEntriesUsed, "ZQRQSHUC", F{"244"}, F{"i", "e"}, kVersionSelections},
    // A further "2" as for 29; with field ids, "n2" once per id and the empty
    // format. Reply: the record as zqnrcinf reads it, then "i".
    {kRequestRecordReaderOpen, "ZQRQFXCO", F{"24C4ssTiiiiiiii", "n2", ""}, F{"2", "i"}, 0},
    {kRequestReaderReadSeek, "ZQRQFXRS", F{"2i4iiii"}, F{"2", "4", "i", "i", "s"}, 0},
    {kRequestBtreeStatistics, "ZQRQBYST", F{"22i"}, F{"2", "4"}, kVersionBtreeStatistics},
    {kRequestDisposeContexts, "ZQRQFCAD", F{"22s"}, F{"2"}, 0},
    // The trailing "2" and the reply's last "2" on the first attempt only.
    {kRequestLogin, "ZQRQLOGN", F{"22isss", "2"}, F{"2", "i", "2"}, 0},
};

constexpr bool in_opcode_order() {
  for (std::size_t i = 1; i < std::size(kRequests); ++i) {
    if (kRequests[i - 1].opcode >= kRequests[i].opcode) return false;
  }
  return true;
}
static_assert(in_opcode_order(), "requests must be listed once each, by rising opcode");

}  // namespace

std::span<const RequestFormat> requests() { return kRequests; }

const RequestFormat* find_request(uint16_t opcode) {
  for (const RequestFormat& r : kRequests) {
    if (r.opcode == opcode) return &r;
  }
  return nullptr;
}

}  // namespace zq
