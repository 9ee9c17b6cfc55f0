// remote_streams.cc: stream layers over a stream a server holds: the
// attach of an announced stream (zqnrsatt) and the layer's slots, which
// carry fills, seeks, write-outs and the close to the server as requests
// 20, 19, 21 and 18 on the layer's connection.
//
// An announcement follows a successful reply (of a record read, a record
// write, a DTD read or write, a document open):
//   "4"  the server's stream id; 0 announces no stream
//   "2"  the server stream flags (kServerReadStream, kServerFlushAtClose,
//        ZQSFDCLS)
//   read streams only:
//   "2"  a status: 1 is followed by the error record, and nothing is
//        attached
//   "2"  w, the number of the server's position words
//   "b"  4w bytes: the server's position words where the stream begins
//
// The layer's position words are one more than the server's: word 0 is
// the read offset in the current block, words 1 to w are the server's
// words of the block's start, as the server sent them (the client never
// reads them, it hands them back in a seek). A block holds at most the
// packet size - 4w - 8 bytes, so that a fill's reply fits one packet.
//
// Invariants:
//   1. Nothing from the server is written past the layer's buffer or its
//      block: a block count above the buffer, or a layout that the packet
//      size or a given layer's allocsize cannot hold, is read past ("B")
//      and refused with 65, sub-code 39, the connection left in step.
//   2. A slot that fails on the transport gives the channel up, since the
//      rest of the exchange is lost; one that the server refused (status 1
//      with its error record) leaves it in step.
//   3. A fill or seek marks the layer in error (ZQSFERR) while the
//      exchange runs; only a whole exchange clears it.
//   4. An attached layer holds a reference on its connection (state
//      kRemoteHoldsConnection) when the connection is the session's, so
//      that a collection that gives the connection up after a lost
//      exchange cannot free it under an open layer; the close gives it back.
#include "bpi/net/remote_streams.h"

#include <algorithm>
#include <cstring>

#include "bpi/net/connections.h"
#include "bpi/net/marshalling.h"
#include "bpi/net/requests.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"

namespace {

using zq::kReleaseCache;
using zq::kReleaseClose;
using zq::fail;

constexpr uint16_t kStatusFailure = 1;
constexpr int32_t kSubProtocol = ZQEPROTO;  // sub-code of ZQENET: a reply the layer cannot hold
constexpr int32_t kAnnouncementRoom = 8;    // a fill reply's status, count and header, rounded up
constexpr uint16_t kMostSkip = 0xFFFF;      // bytes one "B" skips

// What an exchange with the server came to.
enum class Outcome { kDone, kRefused, kLost };

bool remote(const ZQSTREAM* layer) noexcept { return (layer->flags & ZQSFREM) != 0 && layer->connection != nullptr; }

// The byte count of the server's position words of a layer.
uint16_t server_bytes(const ZQSTREAM* layer) noexcept {
  return static_cast<uint16_t>((layer->nwords - 1) * static_cast<int32_t>(sizeof(ZQSPOS)));
}

// The form of a request that the layer's server takes. Every stream
// request is taken by every version.
zq::RequestForm form_of(ZQSESS* s, ZQNFB* channel, uint16_t opcode) noexcept {
  return *zq::request_form(opcode, zqnver(s, channel));
}

// The exchange failed on the transport: nothing more goes over the channel.
Outcome lost(ZQNFB* channel) noexcept {
  zq::give_up(channel);
  return Outcome::kLost;
}

// Reads a reply's status into *status; status 1 reads the server's error
// record into the session.
Outcome read_status(ZQSESS* s, ZQNFB* channel, const char* format, uint16_t* status) noexcept {
  if (zqnscanf(s, channel, format, status) != 0) return lost(channel);
  if (*status != kStatusFailure) return Outcome::kDone;
  return zqnrderr(s, channel) == 0 ? Outcome::kRefused : lost(channel);
}

// Reads past bytes of the reply that cannot be kept.
bool skip(ZQSESS* s, ZQNFB* channel, int32_t bytes) noexcept {
  while (bytes > 0) {
    const uint16_t step = static_cast<uint16_t>(std::min<int32_t>(bytes, kMostSkip));
    if (zqnscanf(s, channel, "B", &step) != 0) return false;
    bytes -= step;
  }
  return true;
}

// Request 18 "24": closes a server's stream that no layer could take. The
// first error stays the session's.
void close_unattached(ZQSESS* s, ZQNFB* channel, uint32_t id) noexcept {
  const ZQERR kept = s->error;
  const uint16_t opcode = zq::kRequestStreamClose;
  uint16_t status = 0;
  if (zqnprntf(s, channel, "24", &opcode, &id) != 0) {
    (void)lost(channel);
  } else {
    (void)read_status(s, channel, form_of(s, channel, opcode).reply[0], &status);
  }
  s->error = kept;
}

// An announcement the layer cannot take: its words are read past, the
// server's stream is closed, and the attach fails with error, sub.
int32_t refuse(ZQSESS* s, ZQNFB* channel, uint32_t id, int32_t words, int32_t error, int32_t sub) noexcept {
  (void)fail(s, error, zq::WHO_ZQNRSATT, sub);
  if (!skip(s, channel, words * static_cast<int32_t>(sizeof(ZQSPOS)))) {
    (void)lost(channel);
    return -1;
  }
  close_unattached(s, channel, id);
  return -1;
}

// Takes one more reference on a connection of the session's table that is
// in use; false for a channel the table does not hold.
bool hold(ZQSESS* s, ZQNFB* channel) noexcept {
  for (int32_t i = 0; s->connections != nullptr && i < s->connection_table_size; ++i) {
    ZQNCENT& entry = s->connections[i];
    if (entry.channel != channel || entry.references <= 0) continue;
    ++entry.references;
    return true;
  }
  return false;
}

// Sends a request of the layer's stream: the opcode and the id, then what
// more the format names.
template <typename... More>
bool send(ZQSESS* s, ZQSTREAM* layer, const char* format, uint16_t opcode, More... more) noexcept {
  const auto id = static_cast<uint32_t>(layer->remote_id);
  return zqnprntf(s, layer->connection, format, &opcode, &id, more...) == 0;
}

}  // namespace

int32_t zqnrsatt(ZQSESS* s, ZQNFB* channel, ZQSTREAM** layer, int32_t private_size) noexcept {
  constexpr int32_t who = zq::WHO_ZQNRSATT;
  if (s == nullptr) return -200;
  if (channel == nullptr || layer == nullptr || private_size < 0) return fail(s, ZQEARG, who);
  uint32_t id = 0;
  uint16_t flags = 0;
  if (zqnscanf(s, channel, "4", &id) != 0) return (void)lost(channel), -1;
  if (id == 0) return 0;
  if (zqnscanf(s, channel, "2", &flags) != 0) return (void)lost(channel), -1;
  flags &= zq::kServerStreamFlags;
  const bool reading = (flags & zq::kServerReadStream) != 0;
  uint16_t w = 0;
  if (reading) {
    uint16_t status = 0;
    const Outcome told = read_status(s, channel, "2", &status);
    if (told != Outcome::kDone) return -1;
    if (zqnscanf(s, channel, "2", &w) != 0) return (void)lost(channel), -1;
  }
  const int32_t words = w + 1;
  const int32_t buffer = channel->packet_size - w * static_cast<int32_t>(sizeof(ZQSPOS)) - kAnnouncementRoom;
  if (buffer < 1 || buffer > zq::kLargestStreamBuffer) return refuse(s, channel, id, w, ZQENET, kSubProtocol);
  const std::size_t size = zq::stream_layer_size(buffer, words, private_size, 0, 0);
  ZQSTREAM* given = *layer;
  ZQSTREAM* l = given;
  if (given != nullptr) {
    // A layer laid out anew must stay inside the block it was given.
    if (given->allocsize <= 0 || static_cast<std::size_t>(given->allocsize) < size) {
      return refuse(s, channel, id, w, ZQENET, kSubProtocol);
    }
    const int32_t allocsize = given->allocsize;
    if (zqfbin(s, buffer, words, private_size, 0, 0, given) != 0) return refuse(s, channel, id, w, ZQEARG, 0);
    given->allocsize = allocsize;
  } else if (zqfbal(s, buffer, words, private_size, 0, &l) != 0) {
    return refuse(s, channel, id, w, ZQENOMEM, 0);
  }
  l->next = nullptr;
  l->remote_id = static_cast<int32_t>(id);
  l->connection = channel;
  l->flags = static_cast<uint16_t>(flags | ZQSFREM | ZQSFOPEN);
  uint16_t word_bytes = static_cast<uint16_t>(w * sizeof(ZQSPOS));
  if (zqnscanf(s, channel, "b", &word_bytes, l->words + 1) != 0) {
    (void)lost(channel);
    if (given == nullptr) {
      zqfbfr(l);
    } else {
      l->flags = 0;
    }
    return -1;
  }
  l->close = (flags & ZQSFDCLS) != 0 ? zqnrscl1 : zqnrscl0;
  if (reading) {
    l->fill = zqnrsfil;
    l->tell = zqnrstel;
    l->seek = zqnrssek;
  } else {
    l->flush = zqnrsflu;
    l->cur = l->base;
    l->len = l->bufsize;
  }
  l->state = hold(s, channel) ? zq::kRemoteHoldsConnection : 0;
  *layer = l;
  return 0;
}

int32_t zq::attach_of_kind(ZQSESS* s, ZQNFB* channel, ZQSTREAM** layer, int32_t private_size, bool reading,
                           int32_t who) noexcept {
  ZQSTREAM* const given = layer != nullptr ? *layer : nullptr;
  if (zqnrsatt(s, channel, layer, private_size) != 0) return -1;
  ZQSTREAM* l = *layer;
  if (l == nullptr || (l->flags & ZQSFREM) == 0 || (l->fill == zqnrsfil) == reading) return 0;
  (void)zqnrscls(l, 0);
  if (l != given) {
    zqfbfr(l);
    *layer = given;
  }
  return fail(s, ZQENET, who, kSubProtocol);
}

int32_t zqnrsfil(ZQSTREAM* layer) noexcept {
  constexpr int32_t who = zq::WHO_ZQNRSFIL;
  ZQSESS* s = layer->session;
  if (s == nullptr) return -1;
  if (!remote(layer)) return fail(s, ZQEARG, who);
  layer->len = 0;
  if ((layer->flags & (ZQSFEOF | ZQSFERR | ZQSFLAST)) != 0) return -1;
  layer->flags |= ZQSFERR;
  ZQNFB* channel = layer->connection;
  const zq::RequestForm form = form_of(s, channel, zq::kRequestStreamFill);
  if (!send(s, layer, form.request[0], zq::kRequestStreamFill)) return (void)lost(channel), -1;
  uint16_t status = 0;
  if (read_status(s, channel, form.reply[0], &status) != Outcome::kDone) return -1;
  if (status == zq::kStatusLastBlock) layer->flags |= ZQSFLAST;
  uint16_t word_bytes = server_bytes(layer);
  uint16_t count = 0;
  if (zqnscanf(s, channel, form.reply[1], &word_bytes, layer->words + 1, &count) != 0) return (void)lost(channel), -1;
  if (count > layer->bufsize) {
    (void)fail(s, ZQENET, who, kSubProtocol);
    if (!skip(s, channel, count)) (void)lost(channel);
    return -1;
  }
  if (zqnscanf(s, channel, form.reply[2], &count, layer->base) != 0) return (void)lost(channel), -1;
  layer->cur = layer->base;
  layer->len = static_cast<int16_t>(count);
  layer->flags &= static_cast<uint16_t>(~(ZQSFPBK | ZQSFEOF | ZQSFERR));
  if (count == 0) {
    layer->flags |= ZQSFEOF;
    return -1;
  }
  --layer->len;
  return *layer->cur++;
}

int32_t zqnrstel(ZQSTREAM* layer, ZQSPOS* words) noexcept {
  ZQSESS* s = layer->session;
  if (s == nullptr) return -1;
  if (!remote(layer)) return fail(s, ZQEARG, zq::WHO_ZQNRSTEL);
  words[0] = static_cast<ZQSPOS>(layer->cur - layer->base);
  std::memcpy(words + 1, layer->words + 1, server_bytes(layer));
  return 0;
}

int32_t zqnrssek(ZQSTREAM* layer, const ZQSPOS* words) noexcept {
  constexpr int32_t who = zq::WHO_ZQNRSSEK;
  ZQSESS* s = layer->session;
  if (s == nullptr) return -1;
  if (!remote(layer)) return fail(s, ZQEARG, who);
  if (words[0] > static_cast<ZQSPOS>(layer->bufsize)) {
    (void)fail(s, ZQEARG, who);
    return -302;
  }
  const uint16_t word_bytes = server_bytes(layer);
  const bool same_block = std::memcmp(words + 1, layer->words + 1, word_bytes) == 0;
  // A layer in error may hold a failed fill's words over the bytes of the
  // block before: only the server can place it then.
  // A block named but not fetched yet (nothing held, not at the end) is
  // reached through the server.
  const auto held = static_cast<ZQSPOS>(layer->cur - layer->base + std::max<int16_t>(layer->len, 0));
  const bool unfetched = held == 0 && (layer->flags & ZQSFEOF) == 0;
  if ((layer->flags & (ZQSFPBK | ZQSFERR)) == 0 && same_block && !(unfetched && words[0] > 0)) {
    if (words[0] > held) return fail(s, ZQEARG, who);
    layer->cur = layer->base + words[0];
    layer->len = static_cast<int16_t>(held - words[0]);
    return 0;
  }
  layer->flags |= ZQSFERR;
  ZQNFB* channel = layer->connection;
  const zq::RequestForm form = form_of(s, channel, zq::kRequestStreamSeek);
  if (!send(s, layer, form.request[0], zq::kRequestStreamSeek, &word_bytes, words + 1)) return (void)lost(channel), -1;
  uint16_t status = 0;
  if (read_status(s, channel, form.reply[0], &status) != Outcome::kDone) return -1;
  std::memcpy(layer->words + 1, words + 1, word_bytes);
  layer->cur = layer->base;
  layer->len = 0;
  layer->flags &= static_cast<uint16_t>(~(ZQSFERR | ZQSFLAST | ZQSFEOF | ZQSFPBK));
  for (ZQSPOS i = 0; i < words[0]; ++i) {
    if (ZQFGETC(layer) >= 0) continue;
    if ((layer->flags & ZQSFERR) == 0) (void)fail(s, ZQEEOF, who);
    return -1;
  }
  return 0;
}

int32_t zqnrsflu(int32_t c, ZQSTREAM* layer) noexcept {
  constexpr int32_t who = zq::WHO_ZQNRSFLU;
  ZQSESS* s = layer->session;
  if (s == nullptr) return -1;
  if (!remote(layer)) return fail(s, ZQEARG, who);
  if ((layer->flags & ZQSFERR) != 0) return -1;
  const auto held = static_cast<uint16_t>(layer->cur - layer->base);
  if (held > 0) {
    ZQNFB* channel = layer->connection;
    const zq::RequestForm form = form_of(s, channel, zq::kRequestStreamFlush);
    uint16_t status = 0;
    const Outcome told = send(s, layer, form.request[0], zq::kRequestStreamFlush, &held, &held, layer->base)
                             ? read_status(s, channel, form.reply[0], &status)
                             : lost(channel);
    if (told != Outcome::kDone) {
      // Full and failed: every further put fails, and the close reports it.
      layer->cur = layer->base + layer->bufsize;
      layer->len = 0;
      layer->flags |= ZQSFERR;
      return -1;
    }
  }
  layer->cur = layer->base;
  layer->len = layer->bufsize;
  layer->flags &= static_cast<uint16_t>(~ZQSFDIRT);
  if (c == -1) return 0;
  if (layer->len <= 0) return fail(s, ZQEARG, who);
  *layer->cur++ = static_cast<unsigned char>(c);
  --layer->len;
  layer->flags |= ZQSFDIRT;
  return c & 0xFF;
}

int32_t zqnrscl0(ZQSTREAM* layer) noexcept { return zqnrscls(layer, 0); }
int32_t zqnrscl1(ZQSTREAM* layer) noexcept { return zqnrscls(layer, 1); }

int32_t zqnrscls(ZQSTREAM* layer, int32_t mode) noexcept {
  constexpr int32_t who = zq::WHO_ZQNRSCLS;
  ZQSESS* s = layer->session;
  if (s == nullptr) return -1;
  if (!remote(layer)) return fail(s, ZQEARG, who);
  zq::FirstFailure first(s);
  ZQNFB* channel = layer->connection;
  if (mode == 1) {
    if ((layer->flags & (zq::kServerFlushAtClose | ZQSFDIRT)) == (zq::kServerFlushAtClose | ZQSFDIRT)) {
      (void)zqnrsflu(-1, layer);
      if ((layer->flags & ZQSFERR) != 0) first.keep();
    }
    if (layer->owner != 0 && zqfhrel(s, layer->owner) != 0) first.keep();
  }
  const uint16_t opcode = zq::kRequestStreamClose;
  const zq::RequestForm form = form_of(s, channel, opcode);
  const uint16_t failed = layer->flags & ZQSFERR;
  uint16_t status = 0;
  Outcome told = Outcome::kLost;
  if (!zq::broken(channel) && send(s, layer, form.request[0], opcode) &&
      zqnprntf(s, channel, form.request[1], &failed) == 0) {
    told = read_status(s, channel, form.reply[0], &status);
  } else {
    if (!zq::broken(channel)) (void)lost(channel);
    if (s->error.zqerrno == 0) (void)fail(s, ZQENET, who, kSubProtocol);
  }
  if (told != Outcome::kDone) first.keep();
  if (layer->state == zq::kRemoteHoldsConnection) {
    layer->state = 0;
    if (zqnucon(s, channel, told == Outcome::kLost ? kReleaseClose : kReleaseCache) != 0) first.keep();
  }
  const bool keep_block = (layer->flags & ZQSFNOFR) != 0 || layer->allocsize == 0;
  layer->flags = 0;
  layer->len = 0;
  if (mode == 1 && !keep_block) zq::platform::release(layer);
  return first.finish();
}
