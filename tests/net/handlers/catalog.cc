// handlers/catalog.cc: the test server's answers to the requests of
// collections and their catalogs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "tests/net/test_server.h"

namespace zq::test {
namespace {

constexpr uint16_t kStatusOk = 0;
constexpr uint16_t kStatusTwo = 2;
constexpr int kNamedServer = 1;
constexpr uint16_t kStray = 0xBEEF;
constexpr char kLongDrive[] = "ABCDE";
constexpr char kLongFields[] = "ABCDEABCDEA";

// The reply's strings: path, directory and drive, shaped by request 0's
// own faults: long-drive sends a drive longer than the client's room,
// trailing-bytes two stray bytes after the strings, in their packet.
int reply_strings(Connection& c, const RequestFormat& request, const ZQBLOC& locator, Fault fault) {
  const char* drive = fault == Fault::kLongDrive ? kLongDrive : locator.drive;
  if (fault != Fault::kTrailingBytes) {
    return zqnprntf(c.s, c.channel, request.reply[1], locator.path, locator.directory, drive) == 0 ? 0 : -1;
  }
  const std::string format = std::string(request.reply[1]) + "2";
  return zqnprntf(c.s, c.channel, format.c_str(), locator.path, locator.directory, drive, &kStray) == 0 ? 0 : -1;
}

// The reply's status; with more to follow, the message stays open.
int reply_status(Connection& c, const RequestFormat& request, uint16_t status, bool more) {
  std::string format = more ? "n" : "";
  format += request.reply[0];
  return zqnprntf(c.s, c.channel, format.c_str(), &status) == 0 ? 0 : -1;
}

// Request 0: looks a collection up in the server's own session (zqfgsl).
// Found: status 0 and the locator's strings (status 2 alone under
// success-2, the strings following only when the client named this
// server); else the error record, then the strings when the client named
// this server. A failure that another fault writes in place of the reply
// is followed by empty strings when the client named the server, since it
// waits for them.
int locate(Connection& c, const RequestFormat& request) {
  char name[261];
  uint16_t room = sizeof name;
  int flag = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &room, name, &flag) != 0) return -1;
  std::fprintf(c.log, "  locate name=\"%s\" named=%d\n", name, flag);
  const bool shapes_reply =
      c.due == Fault::kTrailingBytes || c.due == Fault::kLongDrive || c.due == Fault::kSuccessTwo;
  const Fault own = shapes_reply ? c.due : Fault::kNone;
  if (own != Fault::kNone) c.due = Fault::kNone;
  const int fault = commit_reply_fault(c);
  if (fault < 0) return -1;
  if (fault > 0) return flag == kNamedServer ? reply_strings(c, request, ZQBLOC{}, Fault::kNone) : 0;

  ZQBLOC locator{};
  if (zqfgsl(c.s, name, &locator) != 0) {
    const std::string text = std::string("no collection \"") + name + "\" on the server";
    if (reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), text.c_str()) != 0) return -1;
    return flag == kNamedServer ? reply_strings(c, request, locator, Fault::kNone) : 0;
  }
  std::fprintf(c.log, "  found \"%s\"\n", locator.path);
  if (own == Fault::kSuccessTwo && flag != kNamedServer) return reply_status(c, request, kStatusTwo, false);
  if (reply_status(c, request, own == Fault::kSuccessTwo ? kStatusTwo : kStatusOk, true) != 0) return -1;
  return reply_strings(c, request, locator, own);
}

// ---- collection handles ----------------------------------------------------------

constexpr uint16_t kStatusFailure = 1;

// The table's object of a collection: the server's own handle, 0 once
// request 2 closed it.
void close_collection(ZQSESS* s, void* object) {
  auto* handle = static_cast<uint16_t*>(object);
  if (*handle != 0) (void)zqbhcl(s, *handle);
  delete handle;
}

uint16_t* held_collection(Connection& c, uint16_t remote) {
  return static_cast<uint16_t*>(c.state->find(HandleKind::kCollection, remote));
}

// The server's own handle behind a client's collection handle, or 0.
uint16_t collection_of(Connection& c, uint16_t remote) {
  const uint16_t* handle = held_collection(c, remote);
  return handle != nullptr ? *handle : 0;
}

// A writer format that leaves the message open for more.
std::string kept_open(const char* format) {
  std::string open = "n";
  open += format;
  return open;
}

int reply_session_error(Connection& c) {
  return reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), "");
}

// Request 1: opens the collection in the server's session with the
// client's letters; the reply gives the handle's values from its block.
int open_collection(Connection& c, const RequestFormat& request) {
  ZQBLOC locator{};
  char open[8];
  char share[8];
  const uint16_t path_room = sizeof locator.path;
  const uint16_t directory_room = sizeof locator.directory;
  const uint16_t drive_room = sizeof locator.drive;
  const uint16_t letter_room = sizeof open;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &path_room, locator.path,
               &directory_room, locator.directory, &drive_room, locator.drive, &letter_room, open, &letter_room,
               share) != 0)
    return -1;
  const std::optional<RequestForm> form = request_form(request, zqnver(c.s, c.channel));
  uint16_t field_size = 0;
  uint16_t document_size = 0;
  if (form->request[2] != nullptr &&
      zqnscanf(c.s, c.channel, reader_format(form->request[1], 0).c_str(), &field_size, &document_size) != 0)
    return -1;
  std::fprintf(c.log, "  open \"%s\" letters=%s/%s sizes=%u/%u\n", locator.path, open, share, field_size,
               document_size);
  if (c.due == Fault::kLongDrive) {
    // A path longer than the client's locator room; the client hangs up.
    const std::string path(300, 'p');
    return zqnprntf(c.s, c.channel, form->reply[0], path.c_str()) == 0 ? 0 : -1;
  }
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  const uint16_t handle = zqbhcom(c.s, &locator, open, share, field_size, document_size);
  if (zqnprntf(c.s, c.channel, kept_open(form->reply[0]).c_str(), locator.path) != 0) return -1;
  if (handle == 0) return reply_session_error(c);
  void* object = nullptr;
  if (zqpphtop(c.s, handle, &object) != 0) return -1;
  ZQBH header{};
  std::memcpy(&header, object, sizeof header);
  ZQCDESC d{};
  std::memcpy(&d, static_cast<char*>(object) + header.descriptor_offset, sizeof d);
  (void)zqppptoh(c.s, object, nullptr);
  const auto remote =
      static_cast<uint16_t>(c.state->add(HandleKind::kCollection, new uint16_t(handle), close_collection));
  const auto area = c.options->record_area != 0 ? c.options->record_area
                                                : static_cast<uint16_t>(header.record_area_size);
  const uint16_t charset_count = sizeof d.charset;
  const bool trailer = form->reply[3] != nullptr;
  const std::string values = trailer ? kept_open(form->reply[2]) : std::string(form->reply[2]);
  const bool sent =
      zqnprntf(c.s, c.channel, kept_open(form->reply[1]).c_str(), &kStatusOk) == 0 &&
      zqnprntf(c.s, c.channel, values.c_str(), &remote, &d.block_size, &d.max_blocks, &header.flags, &d.node_size,
               &area, &d.value_capacity, &d.position_origin, &d.rrng, &d.position_step, &d.max_fields, &d.format,
               &header.minimum_format, &charset_count, d.charset) == 0 &&
      (!trailer || zqnprntf(c.s, c.channel, form->reply[3], &d.ntab) == 0);
  return sent ? 0 : -1;
}

// Request 2: closes the server's handle; a refusal keeps it.
int close_collection_request(Connection& c, const RequestFormat& request) {
  uint16_t remote = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &remote) != 0) return -1;
  std::fprintf(c.log, "  close %u\n", remote);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  uint16_t* handle = held_collection(c, remote);
  if (handle == nullptr) return reply_bad_handle(c, ZQEHANDLE, remote);
  if (zqbhcl(c.s, *handle) != 0) return reply_session_error(c);
  *handle = 0;  // closed here: the table's entry goes without closing it again
  (void)c.state->remove(HandleKind::kCollection, remote);
  return reply_ok(c, request);
}

// Request 3: the server's answer to an information code; 214 answers the
// second and third version fields.
int collection_get_info(Connection& c, const RequestFormat& request) {
  uint16_t remote = 0;
  int code = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &remote, &code) != 0) return -1;
  std::fprintf(c.log, "  get info %u code=%d\n", remote, code);
  // trailing-bytes: two stray bytes after the whole reply, in its packet.
  const bool trailing = c.due == Fault::kTrailingBytes;
  const bool long_fields = c.due == Fault::kLongDrive;
  if (trailing || long_fields) c.due = Fault::kNone;
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  const uint16_t handle = collection_of(c, remote);
  if (handle == 0) return reply_bad_handle(c, ZQEHANDLE, remote);
  char value[261] = {};  // code 207: a path of up to 260 characters
  if (zqbhgi(c.s, handle, code, value) != 0) return reply_session_error(c);
  if (zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &kStatusOk) != 0) return -1;
  if (code == ZQBHVER) {
    // The server's engine version, then its second field; long-drive sends
    // fields longer than the client's 10-byte rooms.
    const char* first = long_fields ? kLongFields : value;
    const char* second = long_fields ? kLongFields : value + 10;
    return zqnprntf(c.s, c.channel, "ss", first, second) == 0 ? 0 : -1;
  }
  uint32_t number = 0;
  if (code == 32 || code == 128) {
    uint16_t narrow = 0;
    std::memcpy(&narrow, value, sizeof narrow);
    number = narrow;
  } else {
    std::memcpy(&number, value, sizeof number);
  }
  if (trailing) return zqnprntf(c.s, c.channel, (std::string(request.reply[1]) + "2").c_str(), &number, &kStray) == 0 ? 0 : -1;
  return zqnprntf(c.s, c.channel, request.reply[1], &number) == 0 ? 0 : -1;
}

// Request 4: sets an information code on the server's handle.
int collection_set_info(Connection& c, const RequestFormat& request) {
  uint16_t remote = 0;
  int code = 0;
  uint32_t value = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &remote, &code, &value) != 0)
    return -1;
  std::fprintf(c.log, "  set info %u code=%d value=%u\n", remote, code, value);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  const uint16_t handle = collection_of(c, remote);
  if (handle == 0) return reply_bad_handle(c, ZQEHANDLE, remote);
  const auto narrow = static_cast<uint16_t>(value);
  const void* given = code == 512 ? static_cast<const void*>(&narrow) : static_cast<const void*>(&value);
  if (zqbhsi(c.s, handle, code, given) != 0) return reply_session_error(c);
  return reply_ok(c, request);
}

// Request 40: makes a document file name relative on the server's handle.
int relative_path(Connection& c, const RequestFormat& request) {
  uint16_t remote = 0;
  ZQCDOC entry{};
  const uint16_t name_room = sizeof entry.file_name;
  int flags = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &remote, &name_room, entry.file_name,
               &flags) != 0)
    return -1;
  std::fprintf(c.log, "  relative %u \"%s\" flags=%d\n", remote, entry.file_name, flags);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  const uint16_t handle = collection_of(c, remote);
  if (handle == 0) return reply_bad_handle(c, ZQEHANDLE, remote);
  ZQCREC record{};
  record.entries = &entry;
  record.entry_count = 1;
  const int result = zqbfrel(c.s, handle, &record, flags);
  if (result < 0) return reply_session_error(c);
  if (zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &kStatusOk) != 0) return -1;
  return zqnprntf(c.s, c.channel, request.reply[1], entry.file_name, &result) == 0 ? 0 : -1;
}


// ---- catalog handles ---------------------------------------------------------

// The table's object of a catalog handle: the server's own, none once a
// request closed or re-targeted it. Catalog handles come after the
// collection they were opened on, so a closing connection closes them first.
struct HeldCatalog {
  ZQCH* handle;
};

void close_catalog(ZQSESS* s, void* object) {
  auto* held = static_cast<HeldCatalog*>(object);
  if (held->handle != nullptr) (void)zqchcl(s, held->handle);
  delete held;
}

HeldCatalog* held_catalog(Connection& c, uint32_t remote) {
  return static_cast<HeldCatalog*>(c.state->find(HandleKind::kCatalog, remote));
}

// Gives up a table entry whose handle is no longer the server's to close.
void forget_catalog(Connection& c, HeldCatalog* held, uint32_t remote) {
  held->handle = nullptr;
  (void)c.state->remove(HandleKind::kCatalog, remote);
}

// Replies the new catalog id after a successful open or re-target.
int reply_catalog(Connection& c, const RequestFormat& request, ZQCH* handle) {
  auto* held = new HeldCatalog{handle};
  const uint32_t id = c.state->add(HandleKind::kCatalog, held, close_catalog);
  if (id == 0) {
    close_catalog(c.s, held);
    return reply_error(c, ZQENOMEM, 0, kWhoServer, "the connection's handles are used up");
  }
  return zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &kStatusOk) == 0 &&
                 zqnprntf(c.s, c.channel, request.reply[1], &id) == 0
             ? 0
             : -1;
}

// Request 5: opens a catalog handle on the server's collection handle.
int open_catalog(Connection& c, const RequestFormat& request) {
  uint16_t collection = 0;
  int required = 0;
  int excluded = 0;
  int flags = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &collection, &required, &excluded,
               &flags) != 0)
    return -1;
  std::fprintf(c.log, "  catalog open %u filter=%d/%d flags=%d\n", collection, required, excluded, flags);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  const uint16_t handle = collection_of(c, collection);
  if (handle == 0) return reply_bad_handle(c, ZQEHANDLE, collection);
  ZQCH* opened = zqchop(c.s, handle, required, excluded, flags);
  if (opened == nullptr) return reply_session_error(c);
  return reply_catalog(c, request, opened);
}

// Request 10: re-targets a catalog handle; the server's zqchro releases the
// handle when it fails, and a handle it keeps gets a new id all the same.
int reopen_catalog(Connection& c, const RequestFormat& request) {
  uint16_t collection = 0;
  uint32_t id = 0;
  int required = 0;
  int excluded = 0;
  int flags = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &collection, &id, &required,
               &excluded, &flags) != 0)
    return -1;
  std::fprintf(c.log, "  catalog reopen %u on %u filter=%d/%d flags=%d\n", id, collection, required, excluded,
               flags);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  HeldCatalog* held = held_catalog(c, id);
  if (held == nullptr) return reply_bad_handle(c, ZQEHANDLE, id);
  ZQCH* moved = zqchro(c.s, collection_of(c, collection), held->handle, required, excluded, flags);
  forget_catalog(c, held, id);
  if (moved == nullptr) return reply_session_error(c);
  return reply_catalog(c, request, moved);
}

// Request 6: closes a catalog handle. The close runs before a planned
// fault takes the reply's place, so that the collection can close after it.
int close_catalog_request(Connection& c, const RequestFormat& request) {
  uint32_t id = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &id) != 0) return -1;
  std::fprintf(c.log, "  catalog close %u\n", id);
  HeldCatalog* held = held_catalog(c, id);
  if (held != nullptr) forget_streams(c, held->handle);  // the close ends them
  const int32_t closed = held != nullptr ? zqchcl(c.s, held->handle) : -1;
  if (held != nullptr) forget_catalog(c, held, id);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  if (held == nullptr) return reply_bad_handle(c, ZQEHANDLE, id);
  if (closed != 0) return reply_session_error(c);
  return reply_ok(c, request);
}

// Request 7: steps the server's handle. The reply's record is the one found,
// or after a failure the handle's current position. The faults that shape
// the rest of a reply (error-record, zero-error, busy, trailing-bytes)
// follow the record; the others take the whole reply's place.
int step_catalog(Connection& c, const RequestFormat& request) {
  uint32_t id = 0;
  int how = 0;
  uint32_t record = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &id, &how, &record) != 0) return -1;
  std::fprintf(c.log, "  catalog step %u how=%d record=%u\n", id, how, record);
  const bool after_record = c.due == Fault::kErrorRecord || c.due == Fault::kZeroError || c.due == Fault::kBusy ||
                            c.due == Fault::kTrailingBytes;
  if (!after_record) {
    const int fault = commit_reply_fault(c);
    if (fault != 0) return fault < 0 ? -1 : 0;
  }
  HeldCatalog* held = held_catalog(c, id);
  ZQCPOS position{static_cast<int32_t>(record), 0};
  const int32_t result = held != nullptr ? zqcrgi(c.s, held->handle, &position, how) : -1;
  const uint32_t at = static_cast<uint32_t>(result == 0 ? position.record : held != nullptr ? held->handle->position : 0);
  const uint16_t status = result == 0 ? static_cast<uint16_t>(position.status) : 0;
  if (zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &at, &status) != 0) return -1;
  if (after_record) return commit_reply_fault(c) < 0 ? -1 : 0;
  if (held == nullptr) return reply_bad_handle(c, ZQEHANDLE, id);
  if (result != 0) return reply_session_error(c);
  return zqnprntf(c.s, c.channel, request.reply[1], &kStatusOk) == 0 ? 0 : -1;
}

// Request 9: seeks the server's handle; the reply's error record is the
// session's error block after the seek, whatever its result.
int seek_catalog(Connection& c, const RequestFormat& request) {
  uint32_t id = 0;
  uint32_t record = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &id, &record) != 0) return -1;
  std::fprintf(c.log, "  catalog seek %u record=%u\n", id, record);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  HeldCatalog* held = held_catalog(c, id);
  if (held == nullptr) return reply_bad_handle(c, ZQEHANDLE, id);
  const uint16_t status = zqchsk(c.s, held->handle, static_cast<int32_t>(record)) == 0 ? kStatusOk : kStatusFailure;
  return zqnprntf(c.s, c.channel, request.reply[0], &status) == 0 ? 0 : -1;
}

// Request 15: writes out the server's index page and gives up its entry locks.
int unlock_catalog(Connection& c, const RequestFormat& request) {
  uint32_t id = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &id) != 0) return -1;
  std::fprintf(c.log, "  catalog unlock %u\n", id);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  HeldCatalog* held = held_catalog(c, id);
  if (held == nullptr) return reply_bad_handle(c, ZQEHANDLE, id);
  if (zqchun(c.s, held->handle) != 0) return reply_session_error(c);
  return reply_ok(c, request);
}

// ---- records ------------------------------------------------------------------

constexpr int kMostIds = 4096;          // field ids a request may name
constexpr int kMostValueBytes = 0x10000;  // a value buffer the server lays out for request 46
constexpr int32_t kFullForm = 1;
constexpr int32_t kEndMessage = 1;
constexpr int32_t kWireSet = 'z';

// The selection's field ids of a request, each read with format; false when
// the request names more than kMostIds or cannot be read.
bool read_ids(Connection& c, const char* format, int count, std::vector<uint16_t>& ids) {
  if (count < 0 || count > kMostIds) return false;
  ids.resize(static_cast<std::size_t>(count));
  for (uint16_t& id : ids) {
    if (zqnscanf(c.s, c.channel, format, &id) != 0) return false;
  }
  return true;
}

// What requests 8 and 46 begin with after the opcode: the catalog id, the
// record number (for how bit 0x01), how and the letter "n".
struct RecordRequest {
  uint32_t id = 0;
  uint32_t record = 0;
  int how = 0;
  int letter = 0;
  int selection = 0;  // a stream read's
};

// A stream read's selection ("ii", then the ids); nothing for a buffer read.
bool read_selection(Connection& c, const RequestFormat& request, std::size_t at, int mode, std::vector<uint16_t>& ids,
                    int* selection) {
  if (mode == 0) return true;
  int count = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[at], 0).c_str(), selection, &count) != 0) return false;
  std::fprintf(c.log, "  selection %d ids=%d\n", *selection, count);
  return read_ids(c, reader_format(request.request[at + 1], 0).c_str(), count, ids);
}

// Sends a record ending the reply or not: 0, 1 when the client refused it
// (the exchange ended in step, and serving goes on), -1 when the
// connection is to end.
int send_wire_record(Connection& c, ZQCREC* record, int32_t end, int letter) {
  if (zqnwcinf(c.s, c.channel, record, kFullForm, end, letter != 0 ? 1 : 0) == 0) return 0;
  return (c.channel->flags & ZQNFBROKEN) == 0 && zqegerr(c.s) != ZQENET ? 1 : -1;
}

// The record read or found, as the reply carries it: a stream read leaves
// the user fields to the server's stream, announced after the record (none
// when the whole record was read).
int send_record(Connection& c, ZQCREC* record, int mode, int letter, ZQSTREAM* stream = nullptr,
                const ZQCH* owner = nullptr) {
  if (mode != 0) record->field_count = 0;
  const int sent = send_wire_record(c, record, kEndMessage, letter);
  if (sent != 0) {
    if (stream != nullptr) (void)zqfclose(stream);
    return sent < 0 ? -1 : 0;
  }
  if (mode == 0) return 0;
  return stream != nullptr ? announce_stream(c, stream, true, owner) : announce_no_stream(c);
}

// truncated, planned for request 8, cuts the reply inside the record: the
// head of a record of one entry and one field is sent and answered, then
// the packet that should carry the entry is cut off.
int cut_inside_record(Connection& c, const RequestFormat& request) {
  const uint32_t record = 1;
  const uint16_t status = 0;
  const uint16_t one = 1;
  const int values = 6;
  uint16_t go_on = 1;
  if (zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &record, &status) != 0 ||
      zqnprntf(c.s, c.channel, kept_open(request.reply[1]).c_str(), &kStatusOk) != 0 ||
      zqnprntf(c.s, c.channel, "C22i", &record, &one, &one, &values) != 0 ||
      zqnscanf(c.s, c.channel, "2", &go_on) != 0)
    return -1;
  c.due = Fault::kTruncated;
  return commit_reply_fault(c);
}

// Request 8: reads a record on the server's handle, a stream read through
// the handle's read stream (zqcsread), which the reply announces. The
// reply's record number is the one read, or after a failure the handle's
// current position.
int read_record(Connection& c, const RequestFormat& request) {
  RecordRequest q;
  int mode = 0;
  std::vector<uint16_t> ids;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &q.id, &q.record, &q.how, &q.letter,
               &mode) != 0 ||
      !read_selection(c, request, 1, mode, ids, &q.selection))
    return -1;
  std::fprintf(c.log, "  record read %u how=%d record=%u mode=%d\n", q.id, q.how, q.record, mode);
  if (c.due == Fault::kTruncated) {
    c.due = Fault::kNone;
    return cut_inside_record(c, request) < 0 ? -1 : 0;
  }
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  HeldCatalog* held = held_catalog(c, q.id);
  ZQCREC r{};
  r.record = static_cast<int32_t>(q.record);
  ZQSTREAM* stream = nullptr;
  const int32_t result = held == nullptr ? -1
                         : mode == 0     ? zqchrd(c.s, held->handle, &r, q.how)
                                         : zqcsread(c.s, held->handle, &stream, &r, q.how, q.selection,
                                                    ids.data(), static_cast<int32_t>(ids.size()));
  const auto at = static_cast<uint32_t>(result == 0 ? r.record : held != nullptr ? held->handle->position : 0);
  const uint16_t status = result == 0 ? r.status : 0;
  if (zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &at, &status) != 0) return -1;
  if (held == nullptr) return reply_bad_handle(c, ZQEHANDLE, q.id);
  if (result != 0) return reply_session_error(c);
  if (zqnprntf(c.s, c.channel, kept_open(request.reply[1]).c_str(), &kStatusOk) != 0) {
    if (stream != nullptr) (void)zqfclose(stream);
    return -1;
  }
  return send_record(c, &r, mode, q.letter, stream, held->handle);
}

// Request 11: finds a document's record on the server's handle by the key
// the request names (its name in stored form, its filter list in the wire
// set).
int find_record(Connection& c, const RequestFormat& request) {
  uint32_t id = 0;
  ZQCDOC entry{};
  char filters[sizeof entry.filters];
  const uint16_t name_room = sizeof entry.file_name;
  const uint16_t filter_room = sizeof filters;
  uint16_t status = 0;
  uint32_t first = 0;
  int how = 0;
  int letter = 0;
  int mode = 0;
  int selection = 0;
  std::vector<uint16_t> ids;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &id, &name_room, entry.file_name) != 0 ||
      zqnscanf(c.s, c.channel, reader_format(request.request[1], 0).c_str(), &filter_room, filters, &status, &first,
               &how, &letter, &mode) != 0 ||
      !read_selection(c, request, 2, mode, ids, &selection))
    return -1;
  std::fprintf(c.log, "  record find %u \"%s\" \"%s\" status=%u first=%u how=%d mode=%d\n", id, entry.file_name,
               filters, status, first, how, mode);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  HeldCatalog* held = held_catalog(c, id);
  if (held == nullptr) return reply_bad_handle(c, ZQEHANDLE, id);
  if (!local_name(c, &entry, letter) ||
      zqnttr(c.s, filters, -1, entry.filters, sizeof entry.filters, ZQTROUT, kWireSet, nullptr) < 0)
    return reply_session_error(c);
  ZQCREC key{};
  key.entries = &entry;
  key.entry_count = 1;
  key.status = status;
  ZQCREC r{};
  ZQSTREAM* stream = nullptr;
  const int32_t found = mode == 0 ? zqcfrk(c.s, held->handle, &key, static_cast<int32_t>(first), &r, how)
                                  : zqcssdup(c.s, held->handle, &stream, &key, static_cast<int32_t>(first), &r, how,
                                             selection, ids.data(), static_cast<int32_t>(ids.size()));
  if (found < 0) return reply_session_error(c);
  const int answer = found;
  if (zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &kStatusOk) != 0 ||
      (found == 0 && zqnprntf(c.s, c.channel, request.reply[1], &answer) != 0) ||
      (found != 0 && zqnprntf(c.s, c.channel, kept_open(request.reply[1]).c_str(), &answer) != 0)) {
    if (stream != nullptr) (void)zqfclose(stream);
    return -1;
  }
  if (found == 0) return 0;
  return send_record(c, &r, mode, letter, stream, held->handle);
}

// Request 13: the new status of the current record of the server's handle;
// the older form carries no flush word, and the status is not flushed.
int set_record_status(Connection& c, const RequestFormat& request) {
  const std::optional<RequestForm> form = request_form(request, zqnver(c.s, c.channel));
  const bool wide = std::strcmp(form->request[0], request.request[0]) == 0;
  uint32_t id = 0;
  int status = 0;
  int flush = 0;
  const int32_t read = wide ? zqnscanf(c.s, c.channel, reader_format(form->request[0], 1).c_str(), &id, &status, &flush)
                            : zqnscanf(c.s, c.channel, reader_format(form->request[0], 1).c_str(), &id, &status);
  if (read != 0) return -1;
  std::fprintf(c.log, "  record status %u status=%d flush=%s\n", id, status,
               wide ? std::to_string(flush).c_str() : "none");
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  HeldCatalog* held = held_catalog(c, id);
  if (held == nullptr) return reply_bad_handle(c, ZQEHANDLE, id);
  if (zqcrsi(c.s, held->handle, status, flush) != 0) return reply_session_error(c);
  return reply_ok(c, request);
}

// Request 46: selected fields of a record into a field table and value
// buffer of the sizes the client has, laid out here. The record always fits
// what the server read it into, so the last word is 0.
int read_block(Connection& c, const RequestFormat& request) {
  RecordRequest q;
  int selection = 0;
  int count = 0;
  int size = 0;
  uint16_t capacity = 0;
  std::vector<uint16_t> ids;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &q.id, &q.record, &q.how, &q.letter,
               &selection, &count, &size, &capacity) != 0 ||
      !read_ids(c, reader_format(request.request[1], 0).c_str(), count, ids))
    return -1;
  std::fprintf(c.log, "  record block %u how=%d record=%u selection=%d ids=%d size=%d capacity=%u\n", q.id, q.how,
               q.record, selection, count, size, capacity);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  HeldCatalog* held = held_catalog(c, q.id);
  if (held == nullptr) return reply_bad_handle(c, ZQEHANDLE, q.id);
  if (size < 0 || size > kMostValueBytes) return reply_error(c, ZQEARG, 0, kWhoServer, "value buffer out of range");
  std::vector<ZQCFLD> table(capacity);
  std::vector<char> values(static_cast<std::size_t>(size));
  ZQCREC r{};
  r.record = static_cast<int32_t>(q.record);
  r.fields = table.data();
  r.field_count = static_cast<int16_t>(capacity > 0x7FFF ? 0x7FFF : capacity);
  if (zqcsrblk(c.s, held->handle, &r, q.how, selection, ids.data(), count, values.data(), size) != 0)
    return reply_session_error(c);
  const int larger = 0;
  if (zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &kStatusOk) != 0) return -1;
  const int sent = send_wire_record(c, &r, 0, q.letter);
  if (sent != 0) return sent < 0 ? -1 : 0;
  return zqnprntf(c.s, c.channel, request.reply[1], &larger) == 0 ? 0 : -1;
}

// What requests 12 and 47 begin with after the opcode: the catalog id, the
// letter "n" and the mode; the record follows. The record is received into
// the held handle's areas in the short form (no value positions, no write
// time), or refused when the request names no handle; then the fault due
// is committed. 0 with the record in record, 1 when it was refused in step
// or a fault was the reply (serving goes on), -1 when the connection is to
// end.
struct WriteRequest {
  uint32_t id = 0;
  int letter = 0;
  int mode = 0;
  HeldCatalog* held = nullptr;
};

int receive_write(Connection& c, const RequestFormat& request, const char* what, WriteRequest* q, ZQCREC* record) {
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &q->id, &q->letter, &q->mode) != 0)
    return -1;
  std::fprintf(c.log, "  record %s %u mode=%d\n", what, q->id, q->mode);
  q->held = held_catalog(c, q->id);
  if (q->held == nullptr) return reply_bad_handle(c, ZQEHANDLE, q->id) == 0 ? 1 : -1;
  if (zqnrcinf(c.channel, q->held->handle, record, 0, q->letter != 0 ? 1 : 0) != 0)
    return (c.channel->flags & ZQNFBROKEN) == 0 && zqegerr(c.s) != ZQENET ? 1 : -1;
  std::fprintf(c.log, "  received record=%d fields=%d\n", record->record, record->field_count);
  const int fault = commit_reply_fault(c);
  return fault < 0 ? -1 : fault;
}

// Request 12: writes the client's record through the server's handle, in
// mode 0 with zqchwr, in mode 1 with zqcswrt, whose write stream the reply
// announces after the record written; its close (18) commits the record.
int write_record(Connection& c, const RequestFormat& request) {
  WriteRequest q;
  ZQCREC r{};
  const int received = receive_write(c, request, "write", &q, &r);
  if (received != 0) return received < 0 ? -1 : 0;
  ZQSTREAM* stream = nullptr;
  const int32_t result = q.mode == 0 ? zqchwr(c.s, q.held->handle, &r) : zqcswrt(c.s, q.held->handle, &stream, &r);
  if (result != 0) return reply_session_error(c);
  const auto record = static_cast<uint32_t>(r.record);
  if (zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &kStatusOk) != 0 ||
      zqnprntf(c.s, c.channel, request.reply[1], &record) != 0) {
    if (stream != nullptr) (void)zqfclose(stream);
    return -1;
  }
  if (q.mode == 0) return 0;
  return stream != nullptr ? announce_stream(c, stream, false, q.held->handle) : announce_no_stream(c);
}

// Request 47: rewrites a stored record with the client's one through the
// server's handle (zqcsrwrt). With mode 0x02 the record read back, its
// entry alone, goes to the client, and its read stream is announced.
int rewrite_record(Connection& c, const RequestFormat& request) {
  constexpr int kReadBack = 0x02;
  WriteRequest q;
  ZQCREC r{};
  const int received = receive_write(c, request, "rewrite", &q, &r);
  if (received != 0) return received < 0 ? -1 : 0;
  const bool read_back = (q.mode & kReadBack) != 0;
  ZQSTREAM* stream = nullptr;
  if (zqcsrwrt(c.s, q.held->handle, &r, read_back ? &stream : nullptr, q.mode) != 0) return reply_session_error(c);
  if (!read_back) return reply_ok(c, request);
  if (zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &kStatusOk) != 0) {
    if (stream != nullptr) (void)zqfclose(stream);
    return -1;
  }
  return send_record(c, &r, 1, q.letter, stream, q.held->handle);
}

// Requests 43, 44 and 45 begin with the catalog id; 44 also names a tag and
// a count. 43 and 44 step the handle's own read and write streams, which
// the client reads and writes through requests 18 to 21.
int field_request(Connection& c, const RequestFormat& request, const char* what, HeldCatalog** held,
                  uint16_t* tag = nullptr, uint16_t* count = nullptr) {
  uint32_t id = 0;
  const std::string format = reader_format(request.request[0], 1);
  const int32_t read = tag != nullptr ? zqnscanf(c.s, c.channel, format.c_str(), &id, tag, count)
                                      : zqnscanf(c.s, c.channel, format.c_str(), &id);
  if (read != 0) return -1;
  std::fprintf(c.log, "  %s %u\n", what, id);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 1;
  *held = held_catalog(c, id);
  if (*held == nullptr) return reply_bad_handle(c, ZQEHANDLE, id) == 0 ? 1 : -1;
  return 0;
}

// Request 43: the next field of the handle's read stream, sent with none of
// its bytes: the client reads them through its stream.
int get_field(Connection& c, const RequestFormat& request) {
  HeldCatalog* held = nullptr;
  const int asked = field_request(c, request, "field get", &held);
  if (asked != 0) return asked < 0 ? -1 : 0;
  uint16_t tag = 0;
  int32_t position = 0;
  uint16_t count = 0;
  if (zqcfget(c.s, held->handle, &tag, &position, &count) != 0) return reply_session_error(c);
  const auto at = static_cast<uint32_t>(position);
  const uint16_t none = 0;
  return zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &kStatusOk) == 0 &&
                 zqnprntf(c.s, c.channel, kept_open(request.reply[1]).c_str(), &tag, &at, &count, &none) == 0 &&
                 zqnprntf(c.s, c.channel, request.reply[2], &none, "") == 0
             ? 0
             : -1;
}

// Request 44: starts the next field of the handle's write stream.
int put_field(Connection& c, const RequestFormat& request) {
  HeldCatalog* held = nullptr;
  uint16_t tag = 0;
  uint16_t count = 0;
  const int asked = field_request(c, request, "field put", &held, &tag, &count);
  if (asked != 0) return asked < 0 ? -1 : 0;
  if (zqcfput(c.s, held->handle, tag, count) != 0) return reply_session_error(c);
  return reply_ok(c, request);
}

// Request 45: frees the handle's idle streams; the reply gives what was
// freed.
int free_streams(Connection& c, const RequestFormat& request) {
  HeldCatalog* held = nullptr;
  const int asked = field_request(c, request, "streams free", &held);
  if (asked != 0) return asked < 0 ? -1 : 0;
  const int freed = zqcsfree(c.s, held->handle);
  if (freed < 0) return reply_session_error(c);
  std::fprintf(c.log, "  freed %d\n", freed);
  return zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &kStatusOk) == 0 &&
                 zqnprntf(c.s, c.channel, request.reply[1], &freed) == 0
             ? 0
             : -1;
}

// Request 33: the server's own collections (its directories alone), one
// string each, then an empty one.
int32_t list_one(const char* name, void* user, int32_t error, const char*, const char*) {
  auto* c = static_cast<Connection*>(user);
  if (error != 0 || name[0] == '\0') return 0;
  return zqnprntf(c->s, c->channel, "ns", name) == 0 ? 0 : -1;
}

int list_collections(Connection& c, const RequestFormat& request) {
  std::fprintf(c.log, "  list\n");
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  constexpr int32_t kOmitServers = 2;
  if (zqbhen(c.s, list_one, &c, kOmitServers) != 0) return -1;
  return zqnprntf(c.s, c.channel, request.reply[0], "") == 0 ? 0 : -1;
}

// ---- collection creation and removal -------------------------------------------------

// Request 34: makes the collection in the server's session with the
// client's directory, name, strings, values and letters. The server reads
// as many values as the count field says.
int create_collection(Connection& c, const RequestFormat& request) {
  ZQBLOC locator{};
  char directory[300];
  char name[300];
  int string_count = 0;
  int value_count = 0;
  const uint16_t path_room = sizeof locator.path;
  const uint16_t directory_room = sizeof locator.directory;
  const uint16_t drive_room = sizeof locator.drive;
  const uint16_t field_room = sizeof directory;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &path_room, locator.path,
               &directory_room, locator.directory, &drive_room, locator.drive, &field_room, directory, &field_room,
               name, &string_count, &value_count) != 0)
    return -1;
  constexpr int kMostRead = 16;
  if (string_count < 0 || string_count > kMostRead || value_count < 0 || value_count > kMostRead) return -1;
  const std::optional<RequestForm> form = request_form(request, zqnver(c.s, c.channel));
  std::vector<std::string> texts(static_cast<std::size_t>(string_count));
  for (std::string& text : texts) {
    char value[261];
    const uint16_t room = sizeof value;
    if (zqnscanf(c.s, c.channel, reader_format(form->request[1], 0).c_str(), &room, value) != 0) return -1;
    text = value;
  }
  int32_t values[kMostRead] = {};
  for (int i = 0; i < value_count; ++i) {
    if (zqnscanf(c.s, c.channel, reader_format(form->request[2], 0).c_str(), &values[i]) != 0) return -1;
  }
  char letters[8];
  const uint16_t letter_room = sizeof letters;
  if (zqnscanf(c.s, c.channel, reader_format(form->request[3], 0).c_str(), &letter_room, letters) != 0) return -1;
  std::fprintf(c.log, "  create \"%s\" in \"%s\" strings=%d values=%d letters=%s\n", name, directory,
               string_count, value_count, letters);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  std::vector<const char*> strings;
  for (const std::string& text : texts) strings.push_back(text.c_str());
  ZQBPARM parameters{};
  std::memcpy(&parameters, values, sizeof(int32_t) * static_cast<std::size_t>(std::min(value_count, 11)));
  const int32_t created = zqbhcr(c.s, &locator, directory, name, letters, strings.data(), string_count,
                                 &parameters, std::min(value_count, 12));
  std::fprintf(c.log, "  created %d\n", created);
  // The reply has no room for -2 (only the first build failed): it is a failure.
  if (created != 0) return reply_session_error(c);
  return reply_ok(c, request);
}

// Request 35: removes the collection in the server's session.
int remove_collection(Connection& c, const RequestFormat& request) {
  ZQBLOC locator{};
  if (read_locator(c, request, locator) != 0) return -1;
  std::fprintf(c.log, "  remove \"%s\"\n", locator.path);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  if (zqbhrm(c.s, &locator) != 0) return reply_session_error(c);
  return reply_ok(c, request);
}

// ---- document type definitions ------------------------------------------------------

// Request 61: reads the DTD text on the server's handle; the reply
// announces the read stream.
int read_dtd(Connection& c, const RequestFormat& request) {
  uint16_t remote = 0;
  int lock = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &remote, &lock) != 0) return -1;
  std::fprintf(c.log, "  dtd read %u lock=%d\n", remote, lock);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  const uint16_t handle = collection_of(c, remote);
  if (handle == 0) return reply_bad_handle(c, ZQEHANDLE, remote);
  ZQSTREAM* stream = nullptr;
  uint32_t time = 0;
  if (zqdtrd(c.s, handle, &stream, &time, lock) != 0) return reply_session_error(c);
  if (zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &kStatusOk) != 0 ||
      zqnprntf(c.s, c.channel, request.reply[1], &time) != 0) {
    (void)zqfclose(stream);
    return -1;
  }
  return announce_stream(c, stream, true);
}

// Request 62: opens the DTD write stream on the server's handle; the reply
// announces it, and its close (18) installs the text the client wrote.
int write_dtd(Connection& c, const RequestFormat& request) {
  uint16_t remote = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &remote) != 0) return -1;
  std::fprintf(c.log, "  dtd write %u\n", remote);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  const uint16_t handle = collection_of(c, remote);
  if (handle == 0) return reply_bad_handle(c, ZQEHANDLE, remote);
  ZQSTREAM* stream = nullptr;
  if (zqdtwr(c.s, handle, &stream) != 0) return reply_session_error(c);
  if (reply_ok(c, request) != 0) {
    (void)zqfclose(stream);
    return -1;
  }
  return announce_stream(c, stream, false);
}

constexpr HandlerRow kHandlers[] = {
    {kRequestLocate, locate},
    {kRequestCollectionOpen, open_collection},
    {kRequestCollectionClose, close_collection_request},
    {kRequestCollectionGetInfo, collection_get_info},
    {kRequestCollectionSetInfo, collection_set_info},
    {kRequestCatalogOpen, open_catalog},
    {kRequestCatalogClose, close_catalog_request},
    {kRequestCatalogGetInfo, step_catalog},
    {kRequestRecordRead, read_record},
    {kRequestCatalogSeek, seek_catalog},
    {kRequestCatalogReopen, reopen_catalog},
    {kRequestCatalogFind, find_record},
    {kRequestCatalogSetInfo, set_record_status},
    {kRequestCatalogUnlock, unlock_catalog},
    {kRequestCollectionList, list_collections},
    {kRequestCollectionCreate, create_collection},
    {kRequestCollectionRemove, remove_collection},
    {kRequestRelativePath, relative_path},
    {kRequestDtdRead, read_dtd},
    {kRequestDtdWrite, write_dtd},
    {kRequestRecordWrite, write_record},
    {kRequestFieldGet, get_field},
    {kRequestFieldPut, put_field},
    {kRequestCatalogFree, free_streams},
    {kRequestRecordBlock, read_block},
    {kRequestRecordRewrite, rewrite_record},
};

}  // namespace

std::span<const HandlerRow> catalog_handlers() { return kHandlers; }

bool local_name(Connection& c, ZQCDOC* entry, int letter) {
  if (letter != 0) {
    char local[sizeof entry->file_name];
    if (zqnttr(c.s, entry->file_name, -1, local, sizeof local, ZQTROUT, kWireSet, nullptr) < 0) return false;
    std::memcpy(entry->file_name, local, sizeof local);
    return true;
  }
  ZQCREC named{};
  named.entries = entry;
  named.entry_count = 1;
  return zqctncs(c.s, &named, 0) == 0;
}

}  // namespace zq::test
