// catalog_handles.cc: catalog handles (zqchop, zqchro, zqchcl), their
// buffer layout and queries (zqchin, zqchgi, zqchsi), positioning by record
// number (zqchsk) and by filtered stepping across the members of a compound
// collection (zqcrgi), deleting a record (zqcdel) and flushing (zqchun).
//
// A catalog handle is one allocation: the ZQCH header, then its own buffer
// (document entries, field table, value areas). It counts itself in the
// collection handle's dependents, so the collection cannot be closed under
// it, and in the volume's users, so the catalog volume stays open while it
// is in use. A compound collection has one volume, that of the member its
// handles last switched to; the top block's spare field names that member.
//
// On a collection held by a server the handle is the server's: the ZQCH
// keeps the server's catalog id and the collection's connection, and every
// operation but the buffer queries goes to the server as a request of its
// own (5 open, 10 re-target, 6 close, 7 step, 9 seek, 15 flush). The
// connection stays the collection handle's: a request the transport fails
// (the channel given up, the reply out of step) closes it, not cached, and
// the collection no longer holds it; a server's error record leaves it as it
// is. The buffer is laid out from the descriptor values of the collection's
// open; the record-area size a server names never sizes memory.
#include "bpi/catalog/catalog_handles.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>

#include "bpi/catalog/component_paths.h"
#include "bpi/catalog/volume.h"
#include "bpi/index/dynamic_index.h"
#include "bpi/net/connections.h"
#include "bpi/net/marshalling.h"
#include "bpi/net/requests.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/handle_table.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::kReleaseClose;
using zq::fail;

constexpr uint16_t kOpenWrite = 0x02;
constexpr uint16_t kVolumeOpen = 0x04;
constexpr uint16_t kOpenLocked = 0x20;
constexpr uint16_t kShareWrite = 0x02;
constexpr uint16_t kShareDynamic = 0x10;
constexpr int32_t kDocsFormat = 5;
constexpr uint32_t kEntrySize = sizeof(ZQCDOC);
constexpr uint16_t kStatusFailure = 1;

// Navigation bits of a how word.
constexpr int32_t kExact = 0x001;
constexpr int32_t kPrevious = 0x080;
constexpr int32_t kNext = 0x200;
constexpr int32_t kEnd = 0x800;
constexpr int32_t kFirst = ZQCSFIRST;
constexpr int32_t kLast = ZQCSLAST;

constexpr std::size_t align8(std::size_t n) noexcept { return (n + 7) & ~static_cast<std::size_t>(7); }
constexpr std::size_t kHeaderSize = align8(sizeof(ZQCH));

ZQCDESC* descriptor_of(ZQBH* h) noexcept { return reinterpret_cast<ZQCDESC*>(reinterpret_cast<char*>(h) + h->descriptor_offset); }
ZQCVOL* volume_of(ZQBH* h) noexcept { return reinterpret_cast<ZQCVOL*>(reinterpret_cast<char*>(h) + h->volume_offset); }
const ZQCDRV& driver_of(ZQBH* h) noexcept { return zqcvsw[descriptor_of(h)->kind == 1 ? 1 : 0]; }
bool compound(const ZQBH* h) noexcept { return (h->flags & ZQBHFCOMPOUND) != 0; }
bool remote(const ZQBH* h) noexcept { return (h->flags & ZQBHFREMOTE) != 0; }

// The argument checks shared by zqchop and zqchro.
bool bad_arguments(uint16_t collection, int32_t required, int32_t excluded, int32_t flags) noexcept {
  if (collection == 0 || (required & excluded) != 0) return true;
  return (flags & ZQCHFREAD) != 0 && (flags & (ZQCHFRECORD | ZQCHFDOUBLE)) != 0;
}

// The open flags a collection refuses, or 0: document entries only on a
// catalog older than format 5 that holds them (74), a second value area on
// a compound collection (79), a handle that may write on a collection not
// open for writing (15).
int32_t refused_flags(ZQBH* h, int32_t flags) noexcept {
  if ((flags & ZQCHFENTRIES) != 0 && (h->flags & ZQBHFDOCS) != 0 &&
      (compound(h) ? h->minimum_format : descriptor_of(h)->format) < kDocsFormat) {
    return ZQEOLDFMT;
  }
  if ((flags & ZQCHFSECOND) != 0 && compound(h)) return ZQECMPND;
  if ((flags & ZQCHFREAD) == 0 && (h->open_mode & kOpenWrite) == 0) return ZQEACCES;
  return 0;
}

// Whether a record's status passes the handle's filter.
bool passes(const ZQCH* c, int32_t status) noexcept {
  const auto bits = static_cast<uint32_t>(static_cast<uint16_t>(status));
  if ((bits & 0x03) == 0x03) return false;
  return (bits & c->required) == c->required && (bits & c->excluded) == 0;
}

// The pinned block of a collection the host holds (a compound collection's
// member block is refused with 67).
ZQBH* pin(ZQSESS* s, uint16_t collection, int32_t who) noexcept { return zq::pin_collection(s, collection, who); }

// The pinned block of a catalog handle's collection. A catalog handle of
// another session is a bad handle: its collection number means nothing in
// this session, and the handle is left as it is.
ZQBH* pin_of(ZQSESS* s, const ZQCH* c, int32_t who) noexcept {
  if (c->session != s) {
    (void)fail(s, ZQEHANDLE, who);
    return nullptr;
  }
  return pin(s, c->collection, who);
}

}  // namespace

int32_t zq::unpin_collection(ZQSESS* s, ZQBH* h, int32_t result, int32_t who) noexcept {
  const ZQERR error = s->error;
  const int32_t unpinned = zqppptoh(s, h, nullptr);
  if (result != 0) {
    s->error = error;
    return result;
  }
  if (unpinned != 0) return fail(s, unpinned, who);
  return 0;
}

ZQBH* zq::pin_member(ZQSESS* s, const ZQBH* top, int32_t member) noexcept {
  int32_t position = top->handle;
  while (zqppnxtp(s, top->handle, &position) == 0) {
    void* object = nullptr;
    if (zqpphtop(s, static_cast<uint32_t>(position), &object) != 0) continue;
    auto* m = static_cast<ZQBH*>(object);
    if (m->member_number == member) return m;
    (void)zqppptoh(s, m, nullptr);
  }
  return nullptr;
}

namespace {

using zq::pin_member;
// Unpins after an operation: a failed unpin after success is the result.
constexpr auto finish = zq::unpin_collection;


// Closes the volume of a collection when no catalog handle uses it any more
// and the collection does not hold it exclusively.
int32_t drop_volume_user(ZQBH* h) noexcept {
  if (h->volume_users > 0) --h->volume_users;
  if (h->volume_users != 0 || (h->open_mode & (kVolumeOpen | kOpenLocked)) != kVolumeOpen) return 0;
  return zq::close_catalog_volume(h);
}

// Opens the dynamic index for update when the collection's catalog handles
// index their record writes at once: a local collection of its own with a
// dynamic index, shared for immediate indexing and open or shared for
// writing.
int32_t open_dynamic_index(ZQSESS* s, ZQBH* h) noexcept {
  if (remote(h) || compound(h) || (h->flags & ZQBHFDYX) == 0 || (h->share_mode & kShareDynamic) == 0) return 0;
  if ((h->open_mode & kOpenWrite) == 0 && (h->share_mode & kShareWrite) == 0) return 0;
  return zqbhdyop(s, h);
}

// The record streams a handle keeps: the read stream with 1, the write
// stream with 2.
struct StreamSlot {
  int32_t bit;
  ZQSTREAM* ZQCH::*active;
  uint32_t ZQCH::*parked;
};
constexpr StreamSlot kStreamSlots[] = {{1, &ZQCH::read_stream, &ZQCH::parked_read},
                                       {2, &ZQCH::write_stream, &ZQCH::parked_write}};

// Runs the close of the record streams still open in the caller's hands.
int32_t close_open_streams(ZQSESS* s, ZQCH* c) noexcept {
  zq::FirstFailure first(s);
  for (const StreamSlot& slot : kStreamSlots) {
    ZQSTREAM* stream = c->*slot.active;
    if (stream != nullptr && (stream->flags & ZQSFOPEN) != 0 && zqfclose(stream) != 0) first.keep();
  }
  return first.finish();
}

// Installs a caller's block as the field table and value areas of a handle
// opened with 0x40, laid out for the collection's sizes, or removes it
// (none).
void lay_out_caller_block(ZQCH* c, ZQBH* h, void* block) noexcept {
  if (block == nullptr) {
    c->fields = nullptr;
    c->values = nullptr;
    c->second_values = nullptr;
    return;
  }
  const ZQCDESC* d = descriptor_of(h);
  const uint32_t fields = static_cast<uint32_t>(d->max_fields) * ((c->flags & ZQCHFDOUBLE) != 0 ? 2u : 1u);
  c->fields = static_cast<ZQCFLD*>(block);
  c->values = static_cast<char*>(block) + fields * sizeof(ZQCFLD);
  c->second_values = (c->flags & ZQCHFSECOND) != 0 ? c->values + d->value_capacity : nullptr;
}

}  // namespace

// ---- catalogs held by a server ----------------------------------------------

namespace zq {

// The connection of a remote catalog handle while its collection still holds
// it. Once the collection's connection was closed, the server's handle went
// with it: error 67.
ZQNFB* channel_of(ZQSESS* s, const ZQCH* c, const ZQBH* h, int32_t who) noexcept {
  if (c->connection != nullptr && c->connection == h->connection) return c->connection;
  (void)fail(s, ZQEHANDLE, who);
  return nullptr;
}

// The form of a catalog request at the connection's version; none is 83.
std::optional<zq::RequestForm> form_of(ZQSESS* s, ZQNFB* channel, uint16_t opcode, int32_t who) noexcept {
  std::optional<zq::RequestForm> form = zq::request_form(opcode, zqnver(s, channel));
  if (!form) (void)fail(s, ZQEOLDSRV, who);
  return form;
}

// After a failed request: a channel the transport gave up cannot be read in
// step any more, so the collection's connection is closed (not cached) and
// the collection no longer holds it. -1, the error block as the failure left
// it.
int32_t failed_request(ZQSESS* s, ZQBH* h, ZQNFB* channel) noexcept {
  if (channel == nullptr || !zq::broken(channel) || h->connection != channel) return -1;
  const ZQERR kept = s->error;
  (void)zqnucon(s, channel, kReleaseClose);
  s->error = kept;
  h->connection = nullptr;
  return -1;
}

// The status word of a reply, read with format: 0, or -1 after a failure,
// whose error record becomes the session's error. A format holding "e"
// (request 9's) reads the record after every status.
int32_t read_status(ZQSESS* s, ZQNFB* channel, const char* format) noexcept {
  uint16_t status = 0;
  if (zqnscanf(s, channel, format, &status) != 0) return -1;
  if (status != kStatusFailure) return 0;
  if (std::strchr(format, 'e') == nullptr && zqnrderr(s, channel) != 0) return -1;
  // A failure whose record names no error still fails with one.
  if (s->error.zqerrno <= 0) (void)zq::fail(s, ZQENET, zq::WHO_ZQNSCANF, ZQEPROTO);
  return -1;
}

}  // namespace zq

namespace {

using zq::channel_of;
using zq::failed_request;
using zq::form_of;
using zq::read_status;

// Requests 5 (open) and 10 (re-target, naming the old catalog id): the
// server's catalog handle on the collection's server handle, with the
// filters and the open flags (caller areas are the client's own). The reply
// names the server's catalog id.
int32_t request_open(ZQSESS* s, ZQCH* c, ZQBH* h, uint16_t opcode, int32_t required, int32_t excluded,
                     int32_t flags, int32_t who) noexcept {
  ZQNFB* channel = h->connection;
  if (channel == nullptr) return fail(s, ZQEHANDLE, who);
  const std::optional<zq::RequestForm> form = form_of(s, channel, opcode, who);
  if (!form) return -1;
  const int sent_required = required;
  const int sent_excluded = excluded;
  const int sent_flags = flags & ~ZQCHFCALLER;
  const auto old_id = static_cast<uint32_t>(c->remote_id);
  const int32_t sent =
      opcode == zq::kRequestCatalogReopen
          ? zqnprntf(s, channel, form->request[0], &opcode, &h->remote_handle, &old_id, &sent_required,
                     &sent_excluded, &sent_flags)
          : zqnprntf(s, channel, form->request[0], &opcode, &h->remote_handle, &sent_required, &sent_excluded,
                     &sent_flags);
  uint32_t id = 0;
  if (sent != 0 || read_status(s, channel, form->reply[0]) != 0 || zqnscanf(s, channel, form->reply[1], &id) != 0)
    return failed_request(s, h, channel);
  c->remote_id = static_cast<int32_t>(id);
  c->connection = channel;
  return 0;
}

// Requests 6 (close), 9 (seek, with a record number) and 15 (flush): the
// catalog id, the record for 9, and a reply of the status alone (9: and an
// error record whatever the status).
int32_t request_simple(ZQSESS* s, ZQCH* c, ZQBH* h, uint16_t opcode, int32_t record, int32_t who) noexcept {
  ZQNFB* channel = channel_of(s, c, h, who);
  if (channel == nullptr) return -1;
  const std::optional<zq::RequestForm> form = form_of(s, channel, opcode, who);
  if (!form) return -1;
  const auto id = static_cast<uint32_t>(c->remote_id);
  const auto number = static_cast<uint32_t>(record);
  const int32_t sent = opcode == zq::kRequestCatalogSeek
                           ? zqnprntf(s, channel, form->request[0], &opcode, &id, &number)
                           : zqnprntf(s, channel, form->request[0], &opcode, &id);
  if (sent != 0 || read_status(s, channel, form->reply[0]) != 0) return failed_request(s, h, channel);
  return 0;
}

// Request 7: the server steps its handle. The reply's record and status
// become the current position whatever the outcome, and the caller's
// position on success.
int32_t request_step(ZQSESS* s, ZQCH* c, ZQBH* h, ZQCPOS* position, int32_t how) noexcept {
  constexpr int32_t who = zq::WHO_ZQCRGI;
  ZQNFB* channel = channel_of(s, c, h, who);
  if (channel == nullptr) return -1;
  const uint16_t opcode = zq::kRequestCatalogGetInfo;
  const std::optional<zq::RequestForm> form = form_of(s, channel, opcode, who);
  if (!form) return -1;
  const auto id = static_cast<uint32_t>(c->remote_id);
  const int sent_how = how;
  const auto given = static_cast<uint32_t>((how & kExact) != 0 ? position->record : 0);
  uint32_t record = 0;
  uint16_t status = 0;
  if (zqnprntf(s, channel, form->request[0], &opcode, &id, &sent_how, &given) != 0 ||
      zqnscanf(s, channel, form->reply[0], &record, &status) != 0)
    return failed_request(s, h, channel);
  c->position = static_cast<int32_t>(record);
  if (read_status(s, channel, form->reply[1]) != 0) return failed_request(s, h, channel);
  position->record = static_cast<int32_t>(record);
  position->status = static_cast<int16_t>(status);
  return 0;
}

// Releases a catalog handle: the close of its record streams still open,
// the server's handle, its counts in the collection and its memory.
int32_t release(ZQSESS* s, ZQCH* c, ZQBH* h) noexcept {
  zq::FirstFailure first(s);
  if (close_open_streams(s, c) != 0) first.keep();
  // The server's handle first (request 6); the memory goes whatever it answers.
  if (c->connection != nullptr && request_simple(s, c, h, zq::kRequestCatalogClose, 0, zq::WHO_ZQCHCL) != 0)
    first.keep();
  if (drop_volume_user(h) != 0) first.keep();
  if (zqbhdycl(s, h) != 0) first.keep();
  if (zqchsac(s, zq::WHO_ZQCHCL, c, 3) != 0) first.keep();
  zqfbfr(c->read_stream);
  zqfbfr(c->write_stream);
  if (h->dependents > 0) --h->dependents;
  zq::platform::release(c);
  return first.finish();
}

}  // namespace

int32_t zq::close_catalog_volume(ZQBH* h) noexcept {
  ZQCVOL* v = volume_of(h);
  const int32_t closed = zqcvclse(v, descriptor_of(h));
  if (v->data_fd < 0 && v->index_fd < 0) h->open_mode &= static_cast<uint16_t>(~kVolumeOpen);
  return closed == 0 ? 0 : -1;
}

int32_t zqcvopnm(ZQSESS* s, ZQBH* h, int32_t member) noexcept {
  if ((h->open_mode & kVolumeOpen) != 0) return 0;
  ZQBH* owner = h;
  if (compound(h)) {
    owner = pin_member(s, h, member);
    if (owner == nullptr) return fail(s, ZQEEOF, zq::WHO_ZQCHVOL);
  }
  char path[zq::kFullNameSize];
  char index_path[zq::kFullNameSize];
  (void)zqbhcpth(owner, zq::kCatalogComponent, path);
  (void)zqbhcpth(owner, zq::kCatalogIndexComponent, index_path);
  if (owner != h) (void)zqppptoh(s, owner, nullptr);
  int32_t flags = (h->open_mode & kOpenWrite) != 0 ? (ZQRFREAD | ZQRFWRITE) : ZQRFREAD;
  if ((h->open_mode & kOpenLocked) == 0) flags |= ZQRFSHARED;
  if (zqcvopen(s, path, index_path, volume_of(h), descriptor_of(h), flags) != 0) return -1;
  h->open_mode |= kVolumeOpen;
  h->spare = static_cast<uint16_t>(member);
  return 0;
}

int32_t zqchsac(ZQSESS* s, int32_t who, ZQCH* c, int32_t which) noexcept {
  int32_t result = 0;
  for (const StreamSlot& slot : kStreamSlots) {
    if ((which & slot.bit) == 0 || c->*slot.parked == 0) continue;
    ZQSTREAM* stream = nullptr;
    if (zqfhlk(s, c->*slot.parked, &stream) != 0) {
      result = fail(s, ZQEHANDLE, who);
      continue;
    }
    c->*slot.active = stream;
    c->*slot.parked = 0;
  }
  return result;
}

int32_t zqchspk(ZQSESS* s, int32_t who, ZQCH* c, int32_t which) noexcept {
  int32_t result = 0;
  for (const StreamSlot& slot : kStreamSlots) {
    ZQSTREAM* stream = c->*slot.active;
    if ((which & slot.bit) == 0 || stream == nullptr || (stream->flags & ZQSFOPEN) != 0) continue;
    uint32_t parked = 0;
    if (zqfhun(s, stream, &parked) != 0) {
      result = fail(s, ZQEHANDLE, who);
      continue;
    }
    c->*slot.parked = parked;
    c->*slot.active = nullptr;
  }
  return result;
}

int32_t zqchvol(ZQSESS* s, int32_t who, ZQCH* c, ZQBH* h, int32_t member) noexcept {
  if (member <= 0 || member > h->member_count) return fail(s, ZQEEOF, who);
  if ((h->open_mode & kVolumeOpen) != 0 && h->spare == member) return 0;
  if ((h->open_mode & kVolumeOpen) != 0 && zq::close_catalog_volume(h) != 0) return -1;
  if (zqcvopnm(s, h, member) != 0) return -1;
  // A caller's block stays installed, laid out for the member's sizes; it
  // was sized for the largest member.
  void* block = (c->flags & ZQCHFCALLER) != 0 ? static_cast<void*>(c->fields) : nullptr;
  const uint32_t room = c->caller_size;
  if (zqcharea(s, c, h, c->flags) != 0) return -1;
  if (block == nullptr) return 0;
  if (c->caller_size > room) return fail(s, ZQENOMEM, zq::WHO_CH_AREAS);
  lay_out_caller_block(c, h, block);
  return 0;
}

namespace {

// The record area a local compound collection keeps for its largest
// member, less its one document entry, or 0. A server's figure never sizes
// memory here.
uint32_t kept_areas(const ZQBH* h) noexcept {
  if (!compound(h) || (h->flags & ZQBHFREMOTE) != 0 || h->record_area_size <= align8(kEntrySize)) return 0;
  return h->record_area_size - static_cast<uint32_t>(align8(kEntrySize));
}

// The document entries at the start of the own buffer: two when the
// collection indexes record writes at once and the handle may write, else
// one.
uint32_t entries_size(int32_t flags) noexcept {
  const bool immediate = false;  // no collection indexes its record writes at once
  return (immediate && (flags & ZQCHFREAD) == 0 ? 2u : 1u) * kEntrySize;
}

}  // namespace

uint32_t zqchbsz(const ZQBH* h, int32_t flags) noexcept {
  auto* block = const_cast<ZQBH*>(h);
  const uint32_t entries = entries_size(flags);
  if ((flags & (ZQCHFCALLER | ZQCHFENTRIES)) != 0) return entries;
  const ZQCDESC* d = descriptor_of(block);
  const uint32_t fields = static_cast<uint32_t>(d->max_fields) * ((flags & ZQCHFDOUBLE) != 0 ? 2u : 1u);
  const uint32_t values = static_cast<uint32_t>(d->value_capacity) * ((flags & ZQCHFSECOND) != 0 ? 2u : 1u);
  const uint32_t areas = fields * static_cast<uint32_t>(sizeof(ZQCFLD)) + values;
  return static_cast<uint32_t>(align8(entries)) + std::max(areas, kept_areas(h));
}

int32_t zqcharea(ZQSESS* s, ZQCH* c, const ZQBH* h, int32_t flags) noexcept {
  auto* block = const_cast<ZQBH*>(h);
  const auto entries = static_cast<uint32_t>(align8(entries_size(flags)));
  c->fields = nullptr;
  c->values = nullptr;
  c->second_values = nullptr;
  c->caller_size = 0;
  const ZQCDESC* d = descriptor_of(block);
  const uint32_t fields = static_cast<uint32_t>(d->max_fields) * ((flags & ZQCHFDOUBLE) != 0 ? 2u : 1u) *
                          static_cast<uint32_t>(sizeof(ZQCFLD));
  const uint32_t values = d->value_capacity;
  const uint32_t areas = fields + values * ((flags & ZQCHFSECOND) != 0 ? 2u : 1u);
  if ((flags & ZQCHFENTRIES) != 0) return 0;
  if ((flags & ZQCHFCALLER) != 0) {
    c->caller_size = std::max(areas, kept_areas(h));
    return 0;
  }
  if (entries + areas > c->buffer_size) return fail(s, ZQENOMEM, zq::WHO_CH_AREAS);
  c->fields = reinterpret_cast<ZQCFLD*>(c->buffer + entries);
  c->values = c->buffer + entries + fields;
  if ((flags & ZQCHFSECOND) != 0) c->second_values = c->values + values;
  return 0;
}

int32_t zqchpin(int32_t who, ZQCH* c, ZQCH** out, ZQBH** block, ZQCVOL** volume) noexcept {
  if (c == nullptr) return ZQEHANDLE;
  void* object = nullptr;
  const int32_t pinned = zqpphtop(c->session, c->collection, &object);
  if (pinned != 0) return pinned;
  (void)who;
  auto* h = static_cast<ZQBH*>(object);
  if (out != nullptr) *out = c;
  if (block != nullptr) *block = h;
  if (volume != nullptr) *volume = volume_of(h);
  return 0;
}

int32_t zqchunpn(int32_t /*who*/, ZQCH* c, ZQBH* h) noexcept { return zqppptoh(c->session, h, nullptr); }

ZQAPI ZQCH* zqchop(ZQSESS* s, uint16_t collection, int32_t required, int32_t excluded, int32_t flags) noexcept {
  if (s == nullptr) return nullptr;
  if (bad_arguments(collection, required, excluded, flags)) {
    (void)fail(s, ZQEARG, zq::WHO_ZQCHOP);
    return nullptr;
  }
  ZQBH* h = pin(s, collection, zq::WHO_ZQCHOP);
  if (h == nullptr) return nullptr;
  bool counted = false;
  auto refuse = [&](int32_t error) -> ZQCH* {
    if (error != 0) (void)fail(s, error, zq::WHO_ZQCHOP);
    const ZQERR kept = s->error;
    if (counted) (void)drop_volume_user(h);
    s->error = kept;
    (void)finish(s, h, -1, zq::WHO_ZQCHOP);
    return nullptr;
  };
  if ((h->flags & ZQBHFOPEN) == 0) return refuse(ZQEHANDLE);
  if (const int32_t refused = refused_flags(h, flags); refused != 0) return refuse(refused);
  if (!remote(h) && zqcvopnm(s, h, 1) != 0) return refuse(0);
  ++h->volume_users;
  counted = true;
  if (open_dynamic_index(s, h) != 0) return refuse(0);
  const uint32_t size = zqchbsz(h, flags);
  void* memory = zq::platform::allocate_zeroed(kHeaderSize + size);
  if (memory == nullptr) {
    return refuse(ZQENOMEM);
  }
  auto* c = new (memory) ZQCH{};
  c->session = s;
  c->buffer = static_cast<char*>(memory) + kHeaderSize;
  c->buffer_size = size;
  if (zqcharea(s, c, h, flags) != 0 ||
      (remote(h) && request_open(s, c, h, zq::kRequestCatalogOpen, required, excluded, flags, zq::WHO_ZQCHOP) != 0)) {
    zq::platform::release(memory);
    return refuse(0);
  }
  c->required = static_cast<uint16_t>(required);
  c->excluded = static_cast<uint16_t>(excluded);
  c->flags = static_cast<uint16_t>(flags);
  c->collection = collection;
  c->position = compound(h) ? 1 : 0;
  ++h->dependents;
  if (finish(s, h, 0, zq::WHO_ZQCHOP) != 0) return nullptr;
  return c;
}

ZQAPI int32_t zqchcl(ZQSESS* s, ZQCH* c) noexcept {
  if (s == nullptr) return -200;
  if (c == nullptr) return fail(s, ZQEHANDLE, zq::WHO_ZQCHCL);
  if (c->session != s) return fail(s, ZQEHANDLE, zq::WHO_ZQCHCL);
  zq::FirstFailure first(s);
  if (close_open_streams(s, c) != 0) first.keep();
  if (c->pending.kind != 0 && zqcdodyx(s, c) != 0) first.keep();  // the dynamic index brought up to date
  ZQBH* h = pin_of(s, c, zq::WHO_ZQCHCL);
  if (h == nullptr) return -1;
  if (release(s, c, h) != 0) first.keep();
  return finish(s, h, first.finish(), zq::WHO_ZQCHCL);
}

ZQAPI ZQCH* zqchro(ZQSESS* s, uint16_t collection, ZQCH* c, int32_t required, int32_t excluded,
                   int32_t flags) noexcept {
  if (s == nullptr) return nullptr;
  if (c == nullptr) return zqchop(s, collection, required, excluded, flags);
  if (bad_arguments(collection, required, excluded, flags)) {
    (void)zqchcl(s, c);
    (void)fail(s, ZQEARG, zq::WHO_ZQCHRO);
    return nullptr;
  }
  ZQBH* old = pin_of(s, c, zq::WHO_ZQCHRO);
  if (old == nullptr) return nullptr;
  ZQBH* h = collection == c->collection ? old : pin(s, collection, zq::WHO_ZQCHRO);
  auto give_up = [&](int32_t error) -> ZQCH* {
    if (error != 0) (void)fail(s, error, zq::WHO_ZQCHRO);
    const ZQERR kept = s->error;
    (void)release(s, c, old);
    if (h != nullptr && h != old) (void)zqppptoh(s, h, nullptr);
    (void)zqppptoh(s, old, nullptr);
    s->error = kept;
    return nullptr;
  };
  if (h == nullptr) return give_up(0);
  if (const int32_t refused = refused_flags(h, flags); refused != 0) return give_up(refused);
  if (!remote(h) && zqcvopnm(s, h, 1) != 0) return give_up(0);
  if (open_dynamic_index(s, h) != 0) return give_up(0);
  // The handle is kept between collections of this machine, or of one
  // server reached through the connection the handle still holds.
  const bool same_side =
      remote(h) == remote(old) &&
      (!remote(h) || (c->connection != nullptr && c->connection == old->connection && c->connection == h->connection));
  if (!same_side || zqchbsz(h, flags) > c->buffer_size) {
    // Open the new handle before the old one goes, so that a volume they
    // share stays open.
    ZQCH* fresh = zqchop(s, collection, required, excluded, flags);
    const ZQERR kept = s->error;
    (void)release(s, c, old);
    if (h != old) (void)zqppptoh(s, h, nullptr);
    (void)zqppptoh(s, old, nullptr);
    s->error = kept;
    return fresh;
  }
  // A record stream still open belongs to the old collection's volume,
  // which may close once the handle counts in the new one.
  if (h != old && close_open_streams(s, c) != 0) return give_up(0);
  if (zqcharea(s, c, h, flags) != 0) return give_up(0);
  if (remote(h) && request_open(s, c, h, zq::kRequestCatalogReopen, required, excluded, flags, zq::WHO_ZQCHRO) != 0) {
    c->connection = nullptr;  // a refused re-target released the server's handle
    return give_up(0);
  }
  if (h != old) {
    ++h->volume_users;
    ++h->dependents;
    if (old->dependents > 0) --old->dependents;
    // The old collection's dynamic index goes with the handle that leaves.
    if (drop_volume_user(old) != 0 || zqbhdycl(s, old) != 0) {
      // The handle counts in the new collection now: its close takes the
      // counts back from there.
      const ZQERR kept = s->error;
      (void)zqppptoh(s, h, nullptr);
      (void)zqppptoh(s, old, nullptr);
      s->error = kept;
      c->collection = collection;
      (void)zqchcl(s, c);
      s->error = kept;
      return nullptr;
    }
    (void)zqppptoh(s, h, nullptr);
  }
  c->collection = collection;
  c->required = static_cast<uint16_t>(required);
  c->excluded = static_cast<uint16_t>(excluded);
  c->flags = static_cast<uint16_t>(flags & ~ZQCHFDROP);
  c->position = compound(h) ? 1 : 0;
  (void)zqppptoh(s, old, nullptr);
  return c;
}

ZQAPI int32_t zqchin(ZQSESS* s, ZQCH* c, void** areas, void** value_areas, int32_t* capacity) noexcept {
  if (s == nullptr) return -200;
  if (c == nullptr || areas == nullptr || value_areas == nullptr || capacity == nullptr) {
    return fail(s, ZQEARG, zq::WHO_ZQCHIN);
  }
  ZQBH* h = pin_of(s, c, zq::WHO_ZQCHIN);
  if (h == nullptr) return -1;
  areas[0] = c->fields;
  areas[1] = c->buffer;
  value_areas[0] = c->values;
  value_areas[1] = c->second_values;
  *capacity = (c->flags & ZQCHFENTRIES) != 0 ? 0 : descriptor_of(h)->value_capacity;
  return finish(s, h, 0, zq::WHO_ZQCHIN);
}

ZQAPI int32_t zqchgi(ZQSESS* s, ZQCH* c) noexcept {
  if (s == nullptr) return 0;
  if (c == nullptr) {
    (void)fail(s, ZQEHANDLE, zq::WHO_ZQCHGI);
    return 0;
  }
  return static_cast<int32_t>(c->caller_size);
}

ZQAPI int32_t zqchsi(ZQSESS* s, ZQCH* c, void* block) noexcept {
  if (s == nullptr) return -200;
  if (c == nullptr || (c->flags & ZQCHFCALLER) == 0) return fail(s, ZQEARG, zq::WHO_ZQCHSI);
  ZQBH* h = pin_of(s, c, zq::WHO_ZQCHSI);
  if (h == nullptr) return -1;
  lay_out_caller_block(c, h, block);
  return finish(s, h, 0, zq::WHO_ZQCHSI);
}

namespace {

// Splits a composite number into member and record.
void split(const ZQBH* h, int32_t composite, int32_t* member, int32_t* record) noexcept {
  if (!compound(h)) {
    *member = 0;
    *record = composite;
    return;
  }
  *member = composite & h->member_mask;
  *record = composite >> h->member_bits;
}

int32_t join(const ZQBH* h, int32_t member, int32_t record) noexcept {
  return compound(h) ? static_cast<int32_t>((static_cast<uint32_t>(record) << h->member_bits) |
                                            static_cast<uint32_t>(member))
                     : record;
}

// Switches to a member when the collection is compound.
int32_t switch_member(ZQSESS* s, int32_t who, ZQCH* c, ZQBH* h, int32_t member) noexcept {
  return compound(h) ? zqchvol(s, who, c, h, member) : 0;
}

}  // namespace

int32_t zqcrstep(ZQSESS* s, ZQCH* c, ZQBH* h, ZQCPOS* position, int32_t how) noexcept {
  constexpr int32_t who = zq::WHO_ZQCRSTEP;
  if (how == 0) how = kNext;
  const int32_t nav = how & (kExact | kPrevious | kNext | kEnd);
  const bool valid = nav == kExact || nav == kPrevious || nav == kNext || nav == (kPrevious | kExact) ||
                     nav == (kNext | kExact) || nav == kFirst || nav == kLast;
  if (!valid) return fail(s, ZQEARG, who);
  const bool backward = nav == kLast || ((nav & kPrevious) != 0 && nav != kFirst);
  // The member whose volume is open, and the last record reached with its
  // member: the position the step leaves. A switch that fails reaches
  // nothing, so the position stays where it was.
  int32_t member = 0;
  int32_t reached = 0;
  int32_t record = 0;
  ZQCPOS p{};
  int32_t stepped = 0;
  auto settle = [&](int32_t result) {
    c->position = join(h, reached, record);
    return result;
  };
  if (nav == kFirst || nav == kLast) {
    member = compound(h) ? (nav == kFirst ? 1 : h->member_count) : 0;
    if (switch_member(s, who, c, h, member) != 0) return -1;
    reached = member;
    stepped = driver_of(h).step(volume_of(h), descriptor_of(h), &p, nav);
  } else {
    split(h, (nav & kExact) != 0 ? position->record : c->position, &member, &record);
    if (switch_member(s, who, c, h, member) != 0) return -1;
    reached = member;
    p.record = record;
    stepped = nav == kExact ? 0 : driver_of(h).step(volume_of(h), descriptor_of(h), &p, backward ? kPrevious : kNext);
  }
  for (;;) {
    if (stepped < 0) return settle(-1);
    if (stepped == 1) {
      const bool last_member = backward ? member <= 1 : member >= h->member_count;
      if (!compound(h) || nav == kExact || last_member) return settle(fail(s, ZQEEOF, who));
      member += backward ? -1 : 1;
      if (zqchvol(s, who, c, h, member) != 0) return settle(-1);
      p = ZQCPOS{};
      stepped = driver_of(h).step(volume_of(h), descriptor_of(h), &p, backward ? kLast : kFirst);
      continue;
    }
    if (p.record <= 0) {  // the last record of an empty catalog
      stepped = 1;
      continue;
    }
    reached = member;
    record = p.record;
    const ZQERR before = s->error;
    if (driver_of(h).sget(volume_of(h), descriptor_of(h), &p, how) != 0) {
      if (zqegerr(s) == ZQEEOF && nav != kExact) {  // past the last record
        s->error = before;
        stepped = 1;
        continue;
      }
      if (zqegerr(s) != ZQELOCKED || nav == kExact) return settle(-1);
      s->error = before;
      if (driver_of(h).sget(volume_of(h), descriptor_of(h), &p, 0) != 0) return settle(-1);
      if (passes(c, p.status)) return settle(fail(s, ZQELOCKED, who));
    } else if (passes(c, p.status)) {
      position->record = join(h, member, record);
      position->status = p.status;
      return settle(0);
    } else if (nav == kExact) {
      return settle(fail(s, ZQEFILTER, who));
    }
    stepped = driver_of(h).step(volume_of(h), descriptor_of(h), &p, backward ? kPrevious : kNext);
  }
}

ZQAPI int32_t zqcrgi(ZQSESS* s, ZQCH* c, ZQCPOS* position, int32_t how) noexcept {
  if (s == nullptr) return -200;
  if (c == nullptr) return fail(s, ZQEHANDLE, zq::WHO_ZQCRGI);
  if (position == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCRGI);
  ZQBH* h = pin_of(s, c, zq::WHO_ZQCRGI);
  if (h == nullptr) return -1;
  const int32_t result = remote(h) ? request_step(s, c, h, position, how) : zqcrstep(s, c, h, position, how);
  return finish(s, h, result, zq::WHO_ZQCRGI);
}

ZQAPI int32_t zqchsk(ZQSESS* s, ZQCH* c, int32_t record) noexcept {
  if (s == nullptr) return -200;
  if (c == nullptr) return fail(s, ZQEHANDLE, zq::WHO_ZQCHSK);
  ZQBH* h = pin_of(s, c, zq::WHO_ZQCHSK);
  if (h == nullptr) return -1;
  if (remote(h)) {
    // The server's error block comes back with the reply: 29 stays set
    // after a successful seek to a record that does not pass the filter.
    const int32_t result = request_simple(s, c, h, zq::kRequestCatalogSeek, record, zq::WHO_ZQCHSK);
    return finish(s, h, result, zq::WHO_ZQCHSK);
  }
  int32_t member = 0;
  int32_t number = 0;
  split(h, record, &member, &number);
  if (switch_member(s, zq::WHO_ZQCHSK, c, h, member) != 0) return finish(s, h, -1, zq::WHO_ZQCHSK);
  ZQCPOS p{number, 0};
  if (driver_of(h).sget(volume_of(h), descriptor_of(h), &p, 0) != 0) return finish(s, h, -1, zq::WHO_ZQCHSK);
  c->position = join(h, member, number - 1);
  s->error = ZQERR{};
  if (!passes(c, p.status)) (void)fail(s, ZQEFILTER, zq::WHO_ZQCHSK);
  return finish(s, h, 0, zq::WHO_ZQCHSK);
}

ZQAPI int32_t zqcdel(ZQSESS* s, ZQCH* c, int32_t record) noexcept {
  if (s == nullptr) return -200;
  if (c == nullptr) return fail(s, ZQEHANDLE, zq::WHO_ZQCDEL);
  ZQBH* h = pin_of(s, c, zq::WHO_ZQCDEL);
  if (h == nullptr) return -1;
  int32_t result = -1;
  if ((h->flags & ZQBHFREMOTE) != 0) {
    (void)fail(s, ZQENOTSUP, zq::WHO_ZQCDEL);
  } else if ((h->open_mode & kOpenWrite) == 0) {
    (void)fail(s, ZQEACCES, zq::WHO_ZQCDEL);
  } else {
    int32_t member = 0;
    int32_t number = 0;
    split(h, record, &member, &number);
    if (switch_member(s, zq::WHO_ZQCDEL, c, h, member) == 0) {
      result = driver_of(h).del(volume_of(h), descriptor_of(h), number, 3);
    }
  }
  return finish(s, h, result, zq::WHO_ZQCDEL);
}

ZQAPI int32_t zqchun(ZQSESS* s, ZQCH* c) noexcept {
  if (s == nullptr) return -200;
  if (c == nullptr) return fail(s, ZQEHANDLE, zq::WHO_ZQCHUN);
  ZQBH* h = pin_of(s, c, zq::WHO_ZQCHUN);
  if (h == nullptr) return -1;
  const int32_t result = remote(h) ? request_simple(s, c, h, zq::kRequestCatalogUnlock, 0, zq::WHO_ZQCHUN)
                                   : driver_of(h).flsh(volume_of(h), 1);
  return finish(s, h, result, zq::WHO_ZQCHUN);
}
