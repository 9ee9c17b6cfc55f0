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

using F = Formats;

constexpr RequestFormat kRequests[] = {
    // Reply "2", then "sss".
    {kRequestLocate, "ZQRQLOC", F{"2si"}, F{"2", "sss"}, 0},
    // "22" only from kVersionOpenSizes; reply "2" only from kVersionOpenTrailer.
    {kRequestCollectionOpen, "ZQRQBOP", F{"n2sssss", "n22", ""}, F{"s", "2", "2222222222211b", "2"}, 0,
     {{{.lowest = kVersionOpenTrailer, .highest = kVersionOpenSizes - 1, .request = F{"n2sssss", ""},
        .reply = F{"s", "2", "2222222222211b", "2"}},
       {.lowest = 0, .highest = kVersionOpenTrailer - 1, .request = F{"n2sssss", ""},
        .reply = F{"s", "2", "2222222222211b"}}}}},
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
    {kRequestCatalogSetInfo, "ZQRQCSI", F{"24ii"}, F{"2"}, 0,
     {{{.lowest = 0, .highest = kVersionSetInfoWide - 1, .request = F{"24i"}, .reply = F{"2"}}}}},
    {kRequestCatalogUnlock, "ZQRQCUN", F{"24"}, F{"2"}, 0},
    {kRequestDocumentFileInfo, "ZQRQDFGI", F{"n222sC", "s4i"}, F{"2", "4TT2"}, 0},
    // The reply's status is followed by the stream header of a remote stream.
    {kRequestDocumentOpen, "ZQRQDFOP", F{"n22s2C", "s"}, F{"2"}, 0},
    // Failure paths send the single call "24", which the older form's
    // bytes equal; a server reads the "2" only when two more bytes follow.
    {kRequestStreamClose, "ZQRQRSCL", F{"n24", "2"}, F{"2"}, 0,
     {{{.lowest = 0, .highest = kVersionStreamCloseError - 1, .request = F{"n24", ""}, .reply = F{"2"}}}}},
    {kRequestStreamSeek, "ZQRQRSSK", F{"24b"}, F{"2"}, 0},
    // Status kStatusLastBlock marks the last block.
    {kRequestStreamFill, "ZQRQRSRD", F{"24"}, F{"2", "b2", "b"}, 0},
    {kRequestStreamFlush, "ZQRQRSWR", F{"242b"}, F{"2"}, 0},
    // "n2" once per collection. Statuses repeat: kStatusNextQueryPiece is
    // answered with "2b"; 0 is followed by "4".
    {kRequestSearchStart, "ZQRQSHST", F{"n2i", "n2", "nCi4Hi2", "ii4"}, F{"2", "4"}, 0,
     {{{.lowest = 0, .highest = kVersionSearchLimits - 1, .request = F{"n2i", "n2", "nCi4Hi2", ""},
        .reply = F{"2", "4"}}}}},
    {kRequestSearchClose, "ZQRQSHCL", F{"24i"}, F{"2"}, 0},
    {kRequestSearchHit, "ZQRQSHHT", F{"n244", "n2", ""}, F{"2", "C", "2"}, 0,
     {{{.lowest = kVersionHitFlags, .highest = kVersionHitTrailer - 1, .request = F{"n244", "n2", ""},
        .reply = F{"2", "C"}},
       {.lowest = 0, .highest = kVersionHitFlags - 1, .request = F{"n244", ""}, .reply = F{"2", "C"}}}}},
    {kRequestHitEvent, "ZQRQSBEV", F{"24"}, F{"2", "44"}, 0},
    {kRequestHandOffKeep, "ZQRQSXCR", F{"24"}, F{"2"}, 0},
    {kRequestHandOffRelease, "ZQRQSXCL", F{"22s"}, F{"2"}, 0},
    {kRequestHandOffReopen, "ZQRQSHRO", F{"n22i", "nC2", "s"}, F{"2", "4T"}, 0},
    // Reply: the record as zqnrcinf reads it after the status (after the
    // first "i" in the older form), then the last "i".
    {kRequestReaderOpen, "ZQRQFXOP", F{"224C4ssTiiiiii"}, F{"2", "i"}, 0,
     {{{.lowest = 0, .highest = kVersionReaderResult - 1, .request = F{"224C4ssTiiiiii"},
        .reply = F{"2", "i", "i"}}}},
     true},
    {kRequestReaderRead, "ZQRQFXRD", F{"2iii"}, F{"2", "i", "i", "s"}, 0},
    {kRequestReaderSeek, "ZQRQFXSK", F{"2i4ii"}, F{"2e", "4"}, 0},
    {kRequestReaderClose, "ZQRQFXCL", F{"2i"}, F{"2"}, 0},
    // No status: "s" repeats until an empty string.
    {kRequestCollectionList, "ZQRQBEN", F{"2"}, F{"s"}, 0},
    // "ns" once per option string, "n4" once per option number.
    {kRequestCollectionCreate, "ZQRQBCR", F{"n2sssssii", "ns", "n4", "s"}, F{"2"}, 0,
     {{{.lowest = 0, .highest = kVersionManyOptions - 1, .request = F{"n2sssssii", "ns", "n4", "s"},
        .reply = F{"2"}, .most_repeats = kOldOptionNumbers}}}},
    {kRequestCollectionRemove, "ZQRQBRM", F{"2sss"}, F{"2"}, 0},
    {kRequestBuildStart, "ZQRQBIST", F{"2ss4444H"}, F{"2", "4"}, 0},
    // After the stream id, the server's position word of the first block as
    // "b" of 4 bytes; a client that could make no layer for the stream skips
    // them ("B") and closes the stream with 18.
    {kRequestLogOpen, "ZQRQRLOP", F{"2sss"}, F{"2", "4", "b"}, 0},
    // "n22" once per field. Older servers take "24Ciii222"; from which
    // version on the newer form is sent is not known.
    {kRequestResultFields, "ZQRQSHCF", F{"24Ciii2224", "n22", "22"}, F{"2", "2", "222"}, 0,
     {{{.request = F{"24Ciii222", "n22", "22"}, .reply = F{"2", "2", "222"}, .versions_known = false}}}},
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
    // "n2" once per field id; the record as zqnrcinf reads it comes between the reply's "2" and "i".
    {kRequestRecordBlock, "ZQRQCBLK", F{"n24Ciiiii2", "n2", ""}, F{"2", "i"}, 0},
    // Only "n24ii" is given: what ends the message is not fixed.
    {kRequestRecordRewrite, "ZQRQCRW", F{"n24ii"}, F{"2"}, 0},
    // No reply is read.
    {kRequestSearchAbandon, "ZQRQSHAB", F{"24"}, F{}, 0},
    // Sent by the connection table when a connection that registered a store closes.
    {kRequestStoreRelease, "ZQRQSREL", F{"2"}, F{"2"}, kVersionStoreRelease},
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
    {kRequestDtdRead, "ZQRQDTRD", F{"22i"}, F{"2", "4"}, kVersionDtd},
    {kRequestDtdWrite, "ZQRQDTWR", F{"22"}, F{"2"}, 0},
    // Not sent to servers of version kVersionWithoutFullPath.
    {kRequestFullPath, "ZQRQFULN", F{"22siC"}, F{"2", "s"}, kVersionFullPath},
    // "n4" once per selected entry.
    {kRequestSelectionSave, "ZQRQSHWR", F{"244", "n4", ""}, F{"2"}, kVersionSelections},
    // No status: a non-zero "i" is followed by "e".
    {kRequestEntriesUsed, "ZQRQSHUC", F{"244"}, F{"i", "e"}, kVersionSelections},
    // With field ids, "n2" once per id and the empty format. Reply: the
    // record as zqnrcinf reads it, then "i".
    {kRequestRecordReaderOpen, "ZQRQFXCO", F{"24C4ssTiiiiiiii", "n2", ""}, F{"2", "i"}, 0,
     {{{.lowest = 0, .highest = kVersionReaderResult - 1, .request = F{"24C4ssTiiiiiiii", "n2", ""},
        .reply = F{"2", "i"}}}},
     true},
    {kRequestReaderReadSeek, "ZQRQFXRS", F{"2i4iiii"}, F{"2", "4", "i", "i", "s"}, 0},
    {kRequestBtreeStatistics, "ZQRQBYST", F{"22i"}, F{"2", "4"}, kVersionBtreeStatistics},
    {kRequestDisposeContexts, "ZQRQFCAD", F{"22s"}, F{"2"}, 0},
    // Chosen by the version the client offers: the trailing "2" and the
    // reply's last "2" on the first attempt (version 67) only.
    {kRequestLogin, "ZQRQLOGN", F{"22isss", "2"}, F{"2", "i", "2"}, 0,
     {{{.lowest = 0, .highest = kVersionLoginTrailer - 1, .request = F{"22isss"}, .reply = F{"2", "i"}}}}},
};

constexpr bool in_opcode_order() {
  for (std::size_t i = 1; i < std::size(kRequests); ++i) {
    if (kRequests[i - 1].opcode >= kRequests[i].opcode) return false;
  }
  return true;
}
static_assert(in_opcode_order(), "requests must be listed once each, by rising opcode");

constexpr bool empty(const RequestForm& form) { return form.request[0] == nullptr; }

// The lowest version the newest form of a row serves.
constexpr uint16_t newest_lowest(const RequestFormat& r) {
  const RequestForm& older = r.older[0];
  return empty(older) || !older.versions_known ? r.lowest_peer_version : older.highest + 1;
}

// The forms of a row tile its versions: each older form ends one below the
// form before it, the oldest begins at the row's lowest version, and forms
// without a known version and empty slots come last.
constexpr bool tiles_versions(const RequestFormat& r) {
  if (r.request[0] == nullptr) return false;
  uint16_t lowest = newest_lowest(r);
  bool known = true, ended = false;
  for (const RequestForm& form : r.older) {
    if (empty(form)) {
      ended = true;
    } else if (ended) {
      return false;
    } else if (!form.versions_known) {
      known = false;
    } else {
      if (!known || lowest == 0 || form.highest != lowest - 1 || form.lowest > form.highest) return false;
      lowest = form.lowest;
    }
  }
  return lowest == r.lowest_peer_version;
}

constexpr bool every_row_tiles_versions() {
  for (const RequestFormat& r : kRequests) {
    if (!tiles_versions(r)) return false;
  }
  return true;
}
static_assert(every_row_tiles_versions(),
              "the forms of a row must serve its versions without gap or overlap, newest first");

}  // namespace

std::span<const RequestFormat> requests() { return kRequests; }

const RequestFormat* find_request(uint16_t opcode) {
  for (const RequestFormat& r : kRequests) {
    if (r.opcode == opcode) return &r;
  }
  return nullptr;
}

std::optional<RequestForm> request_form(const RequestFormat& request, uint16_t peer_version) {
  const uint16_t lowest = newest_lowest(request);
  if (peer_version >= lowest) {
    return RequestForm{.lowest = lowest, .request = request.request, .reply = request.reply,
                       .result_value = request.newest_result_value};
  }
  for (const RequestForm& form : request.older) {
    if (empty(form) || !form.versions_known) break;
    if (peer_version >= form.lowest) return form;
  }
  return std::nullopt;
}

std::optional<RequestForm> request_form(uint16_t opcode, uint16_t peer_version) {
  const RequestFormat* request = find_request(opcode);
  if (request == nullptr) return std::nullopt;
  return request_form(*request, peer_version);
}

}  // namespace zq
