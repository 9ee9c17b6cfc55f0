// requests.h: the catalogue of requests a client sends to a server
// (requests.cc). The engine's remote branches name their opcodes and version
// gates from here; a server that answers them looks the formats up by opcode.
#ifndef ZQ_NET_REQUESTS_H
#define ZQ_NET_REQUESTS_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace zq {

// Opcodes, the first value of every request. 14 is unused; login lies apart.
// The list must change together with kRequests in requests.cc.
constexpr uint16_t kRequestLocate = 0;                // ZQRQLOC
constexpr uint16_t kRequestCollectionOpen = 1;        // ZQRQBOP
constexpr uint16_t kRequestCollectionClose = 2;       // ZQRQBCL
constexpr uint16_t kRequestCollectionGetInfo = 3;     // ZQRQBGI
constexpr uint16_t kRequestCollectionSetInfo = 4;     // ZQRQBSI
constexpr uint16_t kRequestCatalogOpen = 5;           // ZQRQCOP
constexpr uint16_t kRequestCatalogClose = 6;          // ZQRQCCL
constexpr uint16_t kRequestCatalogGetInfo = 7;        // ZQRQCGI
constexpr uint16_t kRequestRecordRead = 8;            // ZQRQCRD
constexpr uint16_t kRequestCatalogSeek = 9;           // ZQRQCSK
constexpr uint16_t kRequestCatalogReopen = 10;        // ZQRQCRO
constexpr uint16_t kRequestCatalogFind = 11;          // ZQRQCFND
constexpr uint16_t kRequestRecordWrite = 12;          // ZQRQCWR
constexpr uint16_t kRequestCatalogSetInfo = 13;       // ZQRQCSI
constexpr uint16_t kRequestCatalogUnlock = 15;        // ZQRQCUN
constexpr uint16_t kRequestDocumentFileInfo = 16;     // ZQRQDFGI
constexpr uint16_t kRequestDocumentOpen = 17;         // ZQRQDFOP
constexpr uint16_t kRequestStreamClose = 18;          // ZQRQRSCL
constexpr uint16_t kRequestStreamSeek = 19;           // ZQRQRSSK
constexpr uint16_t kRequestStreamFill = 20;           // ZQRQRSRD
constexpr uint16_t kRequestStreamFlush = 21;          // ZQRQRSWR
constexpr uint16_t kRequestSearchStart = 22;          // ZQRQSHST
constexpr uint16_t kRequestSearchClose = 23;          // ZQRQSHCL
constexpr uint16_t kRequestSearchHit = 24;            // ZQRQSHHT
constexpr uint16_t kRequestHitEvent = 25;             // ZQRQSBEV
constexpr uint16_t kRequestHandOffKeep = 26;          // ZQRQSXCR
constexpr uint16_t kRequestHandOffRelease = 27;       // ZQRQSXCL
constexpr uint16_t kRequestHandOffReopen = 28;        // ZQRQSHRO
constexpr uint16_t kRequestReaderOpen = 29;           // ZQRQFXOP
constexpr uint16_t kRequestReaderRead = 30;           // ZQRQFXRD
constexpr uint16_t kRequestReaderSeek = 31;           // ZQRQFXSK
constexpr uint16_t kRequestReaderClose = 32;          // ZQRQFXCL
constexpr uint16_t kRequestCollectionList = 33;       // ZQRQBEN
constexpr uint16_t kRequestCollectionCreate = 34;     // ZQRQBCR
constexpr uint16_t kRequestCollectionRemove = 35;     // ZQRQBRM
constexpr uint16_t kRequestBuildStart = 36;           // ZQRQBIST
constexpr uint16_t kRequestLogOpen = 37;              // ZQRQRLOP
constexpr uint16_t kRequestResultFields = 38;         // ZQRQSHCF
constexpr uint16_t kRequestSessionStoreRelease = 39;  // ZQRQSMRL
constexpr uint16_t kRequestRelativePath = 40;         // ZQRQBREL
constexpr uint16_t kRequestSearchCancel = 41;         // ZQRQSHCN
constexpr uint16_t kRequestBuildStop = 42;            // ZQRQBISP
constexpr uint16_t kRequestFieldGet = 43;             // ZQRQFGET
constexpr uint16_t kRequestFieldPut = 44;             // ZQRQFPUT
constexpr uint16_t kRequestCatalogFree = 45;          // ZQRQCFRE
constexpr uint16_t kRequestRecordBlock = 46;          // ZQRQCBLK
constexpr uint16_t kRequestRecordRewrite = 47;        // ZQRQCRW
constexpr uint16_t kRequestSearchAbandon = 48;        // ZQRQSHAB
constexpr uint16_t kRequestStoreRelease = 49;         // ZQRQSREL
constexpr uint16_t kRequestBrowseOpen = 50;           // ZQRQXHOP
constexpr uint16_t kRequestBrowseRead = 51;           // ZQRQXHRD
constexpr uint16_t kRequestBrowseGetField = 52;       // ZQRQXHGF
constexpr uint16_t kRequestBrowseTell = 53;           // ZQRQXHTL
constexpr uint16_t kRequestBrowseSeek = 54;           // ZQRQXHSK
constexpr uint16_t kRequestBrowseClose = 55;          // ZQRQXHCL
constexpr uint16_t kRequestIndexStatus = 56;          // ZQRQXSTA
constexpr uint16_t kRequestSearchEntries = 57;        // ZQRQSHRE
constexpr uint16_t kRequestSessionStoreName = 58;     // ZQRQSMRG
constexpr uint16_t kRequestQueryStart = 59;           // ZQRQQHST
constexpr uint16_t kRequestQueryStop = 60;            // ZQRQQHSP
constexpr uint16_t kRequestDtdRead = 61;              // ZQRQDTRD
constexpr uint16_t kRequestDtdWrite = 62;             // ZQRQDTWR
constexpr uint16_t kRequestFullPath = 63;             // ZQRQFULN
constexpr uint16_t kRequestSelectionSave = 64;        // ZQRQSHWR
constexpr uint16_t kRequestEntriesUsed = 65;          // ZQRQSHUC
constexpr uint16_t kRequestRecordReaderOpen = 66;     // ZQRQFXCO
constexpr uint16_t kRequestReaderReadSeek = 67;       // ZQRQFXRS
constexpr uint16_t kRequestBtreeStatistics = 68;      // ZQRQBYST
constexpr uint16_t kRequestDisposeContexts = 69;      // ZQRQFCAD
constexpr uint16_t kRequestLogin = 249;               // ZQRQLOGN

// Peer protocol versions from which a request takes a newer form; below
// them the older form of its row in requests.cc is sent or read.
constexpr uint16_t kVersionHitFlags = 14;         // 24 sends "n2"; older: nothing
constexpr uint16_t kVersionStoreRelease = 14;     // 49 is sent only from here on
constexpr uint16_t kVersionFullPath = 15;         // 63 is sent only from here on ...
constexpr uint16_t kVersionWithoutFullPath = 17;  // ... but never to this version
constexpr uint16_t kVersionReaderResult = 51;     // 29, 66 send a further "2"; 29's reply loses its first "i"
constexpr uint16_t kVersionDtd = 51;              // 61 is sent only from here on
constexpr uint16_t kVersionStreamCloseError = 51; // 18 ends with "2", the client's error bit; older: the empty format
constexpr uint16_t kVersionHitTrailer = 56;       // 24's reply ends with "2"
constexpr uint16_t kVersionSearchLimits = 61;     // 22 ends with "ii4"; older: the empty format
constexpr uint16_t kVersionBtreeStatistics = 61;  // 68 is sent only from here on ("above 60")
constexpr uint16_t kVersionSelections = 63;       // 64 and 65 are sent only from here on
constexpr uint16_t kVersionOpenTrailer = 65;      // 1's reply ends with "2"; error records carry text
constexpr uint16_t kVersionManyOptions = 65;      // 34 takes more than kOldOptionNumbers numbers
constexpr uint16_t kVersionSetInfoWide = 66;      // 13 sends "24ii"; older: "24i"
constexpr uint16_t kVersionOpenSizes = 67;        // 1 sends "22" after its strings
constexpr uint16_t kVersionLoginTrailer = 67;     // the login offering it sends and reads a further "2"
constexpr int kOldOptionNumbers = 10;             // most option numbers 34 sends below kVersionManyOptions

// Reply statuses beside 0 (success) and 1 (failure, an error record follows).
constexpr uint16_t kStatusLastBlock = 2;          // 20: the block read is the stream's last
constexpr uint16_t kStatusNextQueryPiece = 253;   // 22: send the next piece of query text as "2b"

// The calls of one message or one reply, in the order they are written or
// read. A slot left nullptr ends the list; "" is the empty format that ends a
// message built with `n`. Repeated calls ("per field id") appear once.
constexpr int kMostFormats = 6;
using Formats = std::array<const char*, kMostFormats>;

// The highest peer version there is: the top of a newest form's range.
constexpr uint16_t kHighestVersion = 0xFFFF;

// One form of a request and its reply, and the peer versions it serves,
// lowest to highest (for the login, the version the client offers in it).
struct RequestForm {
  uint16_t lowest = 0;
  uint16_t highest = kHighestVersion;
  Formats request = {};  // zqnprntf calls
  Formats reply = {};    // zqnscanf calls; none: no reply is read
  int most_repeats = 0;  // 34: most option numbers ("n4") this form takes; 0: any
  bool result_value = false;  // 29, 66: a further "2" when the reader opens a search result
  bool versions_known = true;  // false: an older form no version is known for, never chosen
};

// One request: its formats, newest form first, and its older forms. What
// the formats cannot say (a record read by zqnrcinf, a stream header, a gate
// on a later read) is told in the row's comment in requests.cc.
constexpr int kMostOlderForms = 2;
struct RequestFormat {
  uint16_t opcode;
  const char* name;                                  // the protocol's constant
  Formats request;                                   // zqnprntf calls, newest form
  Formats reply;                                     // zqnscanf calls; none: no reply is read
  uint16_t lowest_peer_version;                      // 0: every peer; else not sent below it
  // Older forms, newest first, each ending its range one below the form
  // before it; the oldest begins at lowest_peer_version, and the newest form
  // (request, reply) serves every version above the first older one. Forms
  // without a known version follow them. A slot whose request[0] is nullptr
  // is empty.
  std::array<RequestForm, kMostOlderForms> older = {};
  bool newest_result_value = false;                  // as RequestForm::result_value, for the newest form
};

// Every request, in opcode order.
std::span<const RequestFormat> requests();

// The request of an opcode, or nullptr for an opcode that names none.
const RequestFormat* find_request(uint16_t opcode);

// The form of a request that a peer of that protocol version takes, chosen
// by the version ranges of its row, or nothing when that peer takes none
// (a request sent only from a later version on, or an unknown opcode).
// Senders and the readers of a server choose their formats through it.
std::optional<RequestForm> request_form(const RequestFormat& request, uint16_t peer_version);
std::optional<RequestForm> request_form(uint16_t opcode, uint16_t peer_version);

}  // namespace zq

#endif  // ZQ_NET_REQUESTS_H
