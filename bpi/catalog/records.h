// records.h: the record interface of catalog handles, reading side
// (records.cc): the read core and the record load that every reader of a
// record buffer shares, the finds by document name, and the status change;
// and the frame of every operation on a pinned catalog handle.
#ifndef ZQ_CATALOG_RECORDS_H
#define ZQ_CATALOG_RECORDS_H

#include <cstdint>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/runtime/session.h"
#include "bpi/zq.h"

// Modes of the read core.
constexpr int32_t ZQCRBUFFER = 0;  // the values go to the handle's value area
constexpr int32_t ZQCRSTREAM = 1;  // the user fields stay in the open read stream

// Kinds of a pending dynamic-index update (ZQCH::pending.kind).
constexpr uint16_t ZQCPREMOVE = 4;  // the record's body was deleted with its status

// Reads the record that how selects (see bpi/zq.h) into record: steps the
// handle, loads the record with the selection and id list (mode ZQCRBUFFER
// or ZQCRSTREAM) and runs the document check when how asks for it. 0, or -1
// (who 1148 for its own failures): 72 while a record stream of the handle is
// in use, 62 for a remote handle, the step's or the load's error.
int32_t zqcrread(ZQCH* handle, ZQBH* block, ZQCVOL* volume, ZQCREC* record, int32_t how, int32_t selection,
                 const uint16_t* ids, int32_t id_count, int32_t mode) noexcept;

// Loads the record whose plain number and status record holds, through the
// handle's read stream: the write time and the document entry into record
// (the entries are the handle's own), the user fields into values, the
// handle's value area (ending after the descriptor's value capacity, or
// where the handle's areas end when the catalog raised its limits since
// they were laid out) or, without values, left in the stream, which then
// stays open at the first of them. lock is the lock op
// of the entry read. 0, or -1 (who 1117): 67 when the parked stream cannot
// be taken back, 28 for a damaged entry, 36 when the values do not fit, the
// driver's error.
int32_t zqcrload(ZQCVOL* volume, ZQCDESC* descriptor, ZQCREC* record, ZQCH* handle, char* values,
                 const uint16_t* ids, int32_t id_count, int32_t selection, int32_t lock) noexcept;

// Finds the record of key's document entry among the records first (1
// when below) to last into record: a directory key (status AND 0x2C equal
// to 0x20) by the directory scan, any other by the key hash. stream_mode
// as the read core's mode. 1 found, 0 not found, -1 (who 1133): 79 for a compound collection,
// 72 while a stream is in use, 74 for a catalog format below 6, 62 remote.
int32_t zqcdpcom(ZQCH* handle, ZQBH* block, ZQCVOL* volume, const ZQCREC* key, int32_t first, int32_t last,
                 ZQCREC* record, int32_t how, int32_t selection, const uint16_t* ids, int32_t id_count,
                 int32_t stream_mode) noexcept;

// The immediate indexing of the handle's pending update. No collection
// indexes at once yet: it succeeds at once and leaves the update to its
// caller.
int32_t zqcdyx(ZQCH* handle, ZQBH* block) noexcept;

namespace zq {

// ---- records of a server: what the record requests share ----

// A request under way on the connection of a remote catalog handle.
struct RemoteRequest {
  ZQNFB* channel;
  RequestForm form;
};

// The collection's open letter "n" as the requests send it, which also has
// the names of a record go as they are.
int names_as_is(const ZQBH* block) noexcept;

// The connection of a remote handle and the form of opcode at its version;
// false with the error set.
bool start_request(ZQSESS* s, const ZQCH* handle, const ZQBH* block, uint16_t opcode, int32_t who,
                   RemoteRequest* request) noexcept;

// The end of a request whose reply came in full: in a stream mode (any
// mode but 0) the server's record stream announced after the reply becomes
// the handle's read stream (which 1) or write stream (2), laid out in the
// idle stream the handle holds, if any, and kept by the handle after its
// close (ZQSFNOFR). 0 (also for mode 0 and for no stream announced), or -1;
// a connection left out of step is closed.
int32_t after_record(ZQSESS* s, ZQCH* handle, ZQBH* block, ZQNFB* channel, int32_t mode, int32_t which) noexcept;
// The entries of a buffer read's field table in the handle's area as it
// was laid out: the whole table, or its first half when the handle has a
// double table, whose second half is the merge's scratch area. A catalog
// that raises its limits while the handle is open has records with more
// fields.
int32_t record_table_room(const ZQCH* handle) noexcept;

// Runs an operation on a pinned catalog handle. The handle's idle record
// streams of park (1 read, 2 write, 3 both; true the read stream) are parked
// afterwards (67 when that fails, unless an error was already reported); a
// failed unpin is reported only when nothing else failed. The body's
// result, or -1.
template <typename Body>
int32_t on_handle(ZQSESS* s, ZQCH* c, int32_t who, int32_t park, Body body) noexcept {
  if (c->session != s) return fail(s, ZQEHANDLE, who);
  ZQBH* h = nullptr;
  ZQCVOL* v = nullptr;
  const int32_t pinned = zqchpin(who, c, nullptr, &h, &v);
  if (pinned != 0) return fail(s, pinned, who);
  FirstFailure first(s);
  const int32_t result = body(h, v);
  if (result < 0) first.keep();
  if (park != 0 && zqchspk(s, who, c, park) != 0) first.keep();
  const int32_t unpinned = zqchunpn(who, c, h);
  if (unpinned != 0 && !first.failed()) {
    (void)fail(s, unpinned, who);
    first.keep();
  }
  return first.failed() ? first.finish() : result;
}

}  // namespace zq

#endif  // ZQ_CATALOG_RECORDS_H
