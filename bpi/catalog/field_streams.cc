// field_streams.cc: a catalog record read field by field through a record
// stream that the catalog handle hands to its caller: the stream of a read
// (zqcsread) or of a find (zqcssdup, zqcsdup), the step to the next field
// (zqcfget), the release of the handle's idle streams (zqcsfree), and the
// close hook that finishes a handed-out stream.
//
// The stream is the handle's read stream, open at the first user field of
// the record. The caller moves from field to field with zqcfget, reads each
// value with the ordinary stream operations and ends with zqfclose; until
// then every record operation of the handle that needs a stream is refused
// with ZQESTRMOPN. The close runs the hook installed here: the driver's own
// close first, then the handle's idle streams are parked again for the
// handle's next read. zqcsfree gives the idle streams back; one that the
// caller still holds open is left alone.
//
// On a collection held by a server the field step is request 43 and the
// release first tells the server with request 45. The stream of a server's
// record is a remote stream layer over the server's record stream
// (remote_streams.cc): its fills fetch the field's bytes.
#include "bpi/catalog/field_streams.h"

#include <cstring>

#include "bpi/catalog/record_streams.h"
#include "bpi/catalog/records.h"
#include "bpi/net/marshalling.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;

constexpr int32_t kLastRecord = 0x7FFFFFFF;
constexpr int32_t kSelectionBits = 0x83;
constexpr int32_t kListedOnly = 0x01;      // selection: only the listed tags
constexpr int32_t kAlwaysExcluded = 0x82;  // selection: all but the listed tags, always
constexpr uint16_t kEntryDate = 0x01;      // entry flag: the entry's date is the first date field

static_assert(sizeof(zq::cs::HookData) <= sizeof(zq::cd::RecordBlocks::hooks),
              "the record streams leave room for the hook data");

bool open_stream(const ZQSTREAM* stream) noexcept { return stream != nullptr && (stream->flags & ZQSFOPEN) != 0; }

// A handle on a server holds the connection its requests go over.
bool remote_handle(const ZQCH* c) noexcept { return c->connection != nullptr; }

// A selection that names its fields needs the list.
bool bad_selection(int32_t selection, const uint16_t* ids, int32_t id_count) noexcept {
  if (id_count < 0 || (id_count > 0 && ids == nullptr)) return true;
  const int32_t kind = selection & kSelectionBits;
  return (kind == kListedOnly || kind == kAlwaysExcluded) && (ids == nullptr || id_count == 0);
}

// Frees the handle's idle stream of one kind (1 read, 2 write), taking it
// back first when it is parked: which when freed, 0 when there is none or
// the caller still uses it, -1 with 67 when it cannot be taken back.
int32_t free_idle(ZQSESS* s, ZQCH* c, int32_t which) noexcept {
  if (zqchsac(s, zq::WHO_ZQCSFREE, c, which) != 0) return -1;
  ZQSTREAM*& stream = which == 1 ? c->read_stream : c->write_stream;
  if (stream == nullptr || open_stream(stream)) return 0;
  zqfbfr(stream);
  stream = nullptr;
  return which;
}

// Request 43: the next field of the server's read stream. Its first bytes
// come straight into the stream's buffer, and the stream's field state is
// reset, so that reading goes on through the stream's fill. More bytes than
// the buffer holds are refused with 13 and the connection is given up.
int32_t remote_get(ZQSESS* s, ZQCH* c, uint16_t* tag, int32_t* position, uint16_t* count) noexcept {
  constexpr int32_t who = zq::WHO_ZQCFGET;
  return zq::on_handle(s, c, who, 0, [&](ZQBH* h, ZQCVOL*) {
    ZQSTREAM* stream = c->read_stream;
    zq::RemoteRequest q{};
    if (!zq::start_request(s, c, h, zq::kRequestFieldGet, who, &q)) return -1;
    const uint16_t opcode = zq::kRequestFieldGet;
    const auto id = static_cast<uint32_t>(c->remote_id);
    uint16_t got = 0;
    uint32_t at = 0;
    uint16_t length = 0;
    uint16_t bytes = 0;
    if (zqnprntf(s, q.channel, q.form.request[0], &opcode, &id) != 0 ||
        zq::read_status(s, q.channel, q.form.reply[0]) != 0 ||
        zqnscanf(s, q.channel, q.form.reply[1], &got, &at, &length, &bytes) != 0)
      return zq::failed_request(s, h, q.channel);
    if (bytes > 0 && (stream->base == nullptr || bytes > stream->bufsize)) {
      (void)fail(s, ZQETOOBIG, who);
      zq::give_up(q.channel);
      return zq::failed_request(s, h, q.channel);
    }
    if (zqnscanf(s, q.channel, q.form.reply[2], &bytes, stream->base) != 0) return zq::failed_request(s, h, q.channel);
    stream->cur = stream->base;
    stream->len = static_cast<int16_t>(bytes);
    stream->flags &= static_cast<uint16_t>(~(ZQSFEOF | ZQSFLAST));
    *tag = got;
    if (position != nullptr) *position = static_cast<int32_t>(at);
    if (count != nullptr) *count = length;
    return 0;
  });
}

// Request 45: the server releases its handle's idle streams; the reply's
// count is not used, since the local release follows.
int32_t remote_free(ZQSESS* s, ZQCH* c) noexcept {
  constexpr int32_t who = zq::WHO_ZQCSFREE;
  return zq::on_handle(s, c, who, 0, [&](ZQBH* h, ZQCVOL*) {
    zq::RemoteRequest q{};
    if (!zq::start_request(s, c, h, zq::kRequestCatalogFree, who, &q)) return -1;
    const uint16_t opcode = zq::kRequestCatalogFree;
    const auto id = static_cast<uint32_t>(c->remote_id);
    int freed = 0;
    if (zqnprntf(s, q.channel, q.form.request[0], &opcode, &id) != 0 ||
        zq::read_status(s, q.channel, q.form.reply[0]) != 0 || zqnscanf(s, q.channel, q.form.reply[1], &freed) != 0)
      return zq::failed_request(s, h, q.channel);
    return 0;
  });
}

}  // namespace

namespace zq::cs {

HookData hook_data(const ZQSTREAM* stream) noexcept {
  HookData data{};
  std::memcpy(&data, stream->priv, sizeof data);
  return data;
}

int32_t install_hook(ZQCH* c, ZQSTREAM* stream, ZQSCLOSE hook) noexcept {
  // A server's record stream names its collection on the server.
  if ((stream->flags & ZQSFREM) == 0 && zqcdhndl(stream, c->collection) != 0) return -1;
  // A stream that has the hook already keeps the close it replaced.
  const HookData data{c, stream->close == hook ? hook_data(stream).previous : stream->close};
  std::memcpy(stream->priv, &data, sizeof data);
  stream->close = hook;
  return 0;
}

void park_again(ZQCH* c, ZQSTREAM* stream, int32_t which) noexcept {
  uint32_t& parked = which == 1 ? c->parked_read : c->parked_write;
  if (parked == 0) return;
  ZQSESS* s = c->session;
  const ZQERR kept = s->error;
  ZQSTREAM* held = nullptr;
  if (zqfhlk(s, parked, &held) != 0) {
    uint32_t again = 0;
    parked = zqfhun(s, stream, &again) == 0 ? again : 0;
  }
  s->error = kept;
}

int32_t hand_out(ZQCH* c, const ZQCREC* r, ZQSTREAM** out) noexcept {
  ZQSTREAM* stream = c->read_stream;
  if (!open_stream(stream)) return 0;  // the whole record was read: no stream
  c->dates = r->entry_count > 0 && (r->entries[0].flags & kEntryDate) != 0 ? 0 : 1;
  if (install_hook(c, stream, plain_close) != 0) {
    const ZQERR kept = c->session->error;
    (void)zqfclose(stream);
    c->session->error = kept;
    return -1;
  }
  *out = stream;
  return 0;
}

int32_t plain_close(ZQSTREAM* stream) noexcept {
  constexpr int32_t who = zq::WHO_CS_HOOK;
  const HookData data = hook_data(stream);
  // A stream closed already has nothing left to finish.
  if ((stream->flags & ZQSFOPEN) == 0) {
    park_again(data.handle, stream, 1);
    return data.previous(stream);
  }
  if (data.previous(stream) != 0) return -1;
  ZQCH* c = data.handle;
  ZQSESS* s = c->session;
  ZQBH* h = nullptr;
  const int32_t pinned = zqchpin(who, c, nullptr, &h, nullptr);
  if (pinned != 0) return fail(s, pinned, who);
  zq::FirstFailure first(s);
  if (zqchspk(s, who, c, 3) != 0) first.keep();
  const int32_t unpinned = zqchunpn(who, c, h);
  if (unpinned != 0 && !first.failed()) {
    (void)fail(s, unpinned, who);
    first.keep();
  }
  return first.finish();
}

}  // namespace zq::cs

ZQAPI int32_t zqcsread(ZQSESS* s, ZQCH* c, ZQSTREAM** out, ZQCREC* r, int32_t how, int32_t selection,
                       const uint16_t* ids, int32_t id_count) noexcept {
  constexpr int32_t who = zq::WHO_ZQCSREAD;
  if (s == nullptr) return -200;
  if (out != nullptr) *out = nullptr;
  if (c == nullptr || r == nullptr || out == nullptr || bad_selection(selection, ids, id_count)) {
    return fail(s, ZQEARG, who);
  }
  return zq::on_handle(s, c, who, true, [&](ZQBH* h, ZQCVOL* v) {
    if (zqcrread(c, h, v, r, how, selection, ids, id_count, ZQCRSTREAM) != 0) return -1;
    return zq::cs::hand_out(c, r, out);
  });
}

ZQAPI int32_t zqcsdup(ZQSESS* s, ZQCH* c, ZQSTREAM** out, const ZQCREC* key, int32_t first, int32_t last,
                      ZQCREC* r, int32_t how, int32_t selection, const uint16_t* ids, int32_t id_count) noexcept {
  constexpr int32_t who = zq::WHO_ZQCSSDUP;
  if (s == nullptr) return -200;
  if (out != nullptr) *out = nullptr;
  if (c == nullptr || out == nullptr || key == nullptr || r == nullptr || key->entry_count < 1 ||
      key->entries == nullptr || id_count < 0 || (id_count > 0 && ids == nullptr)) {
    return fail(s, ZQEARG, who);
  }
  return zq::on_handle(s, c, who, true, [&](ZQBH* h, ZQCVOL* v) {
    const int32_t found = zqcdpcom(c, h, v, key, first, last, r, how, selection, ids, id_count, ZQCRSTREAM);
    if (found != 1) return found;
    return zq::cs::hand_out(c, r, out) != 0 ? -1 : 1;
  });
}

ZQAPI int32_t zqcssdup(ZQSESS* s, ZQCH* c, ZQSTREAM** out, const ZQCREC* key, int32_t first, ZQCREC* r,
                       int32_t how, int32_t selection, const uint16_t* ids, int32_t id_count) noexcept {
  return zqcsdup(s, c, out, key, first, kLastRecord, r, how, selection, ids, id_count);
}

ZQAPI int32_t zqcfget(ZQSESS* s, ZQCH* c, uint16_t* tag, int32_t* position, uint16_t* count) noexcept {
  constexpr int32_t who = zq::WHO_ZQCFGET;
  if (s == nullptr) return -200;
  if (c == nullptr || tag == nullptr) return fail(s, ZQEARG, who);
  if (c->session != s) return fail(s, ZQEHANDLE, who);
  if (!open_stream(c->read_stream)) return fail(s, ZQEACCES, who);
  if (remote_handle(c)) return remote_get(s, c, tag, position, count);
  int32_t length = 0;
  if (zqcdgnxt(c->read_stream, tag, position, &length, c->dates) != 0) return -1;
  if (count != nullptr) *count = static_cast<uint16_t>(length);
  return 0;
}

ZQAPI int32_t zqcsfree(ZQSESS* s, ZQCH* c) noexcept {
  constexpr int32_t who = zq::WHO_ZQCSFREE;
  if (s == nullptr) return -200;
  if (c == nullptr) return fail(s, ZQEARG, who);
  if (c->session != s) return fail(s, ZQEHANDLE, who);
  if (remote_handle(c) && remote_free(s, c) != 0) return -1;
  const int32_t read = free_idle(s, c, 1);
  if (read < 0) return -1;
  const int32_t written = free_idle(s, c, 2);
  if (written < 0) return -1;
  return read | written;
}
