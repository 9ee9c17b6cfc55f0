// marshalling.cc: values to and from packets of the client/server protocol.
//
// zqnprntf writes the values its format names into the channel's packet
// buffer and sends every packet that fills; zqnscanf reads packets into the
// same buffer and takes the values out, handing call-back packets that come
// ahead of a reply to zqncbdsp (callbacks.cc). Both work straight in the
// buffer: nothing is allocated per message.
//
// Packet (integers big-endian, no padding):
//   OFFSET  SIZE      FIELD    MEANING
//        0     1      type     2 data packet, 1 call-back packet (readers test bit 0)
//        1     2      length   whole packet, header included: 3 .. packet_size
//        3     len-3  payload  encoded values, back to back
//
// A message is what one zqnprntf call writes, or several chained with `n`;
// it has no length of its own, the reader's format says what comes. Numbers
// never straddle packets (the writer leaves the tail of a packet unused and
// the reader drops it); strings, byte runs and error texts do.
//
// Codes (every argument a pointer, except the writer's string of `s`):
//   1 2 4     8-, 16-, 32-bit unsigned           i   int, 16 bits signed
//   C T H     32-bit CID, time, client handle    s   characters and NUL
//   b         16-bit count, data: count bytes    B   (reader) skips count bytes
//   e         error record: 16-bit error, sub-code, who; from peers of
//             version 65 on also a 16-bit text length and the text, no NUL
//   n         (writer) keeps the message open for the next call
//   a         writer: marks the packet as a call-back, first code only;
//             reader: polls, ending the call with 0 when nothing waits
//   A         (reader) waits for the next packet
// The reader's `s` takes a pointer to the 16-bit capacity (NUL included) and
// the buffer; a longer string is read to its NUL, cut to fit, and the call
// ends with error 13 once the rest of its format has been read.
//
// Channel state between calls (ZQNFB):
//   idle           end -1, count 0
//   message open   end -1, count = bytes in the buffer (after an `n` call)
//   packet loaded  end = offset of its last byte, count = next unread byte
// Writing while a loaded packet holds unread bytes is refused. That
// refusal, a packet header with a length outside 3 .. packet_size, and any
// failure of a call once it has begun to read or write, break the channel
// (ZQNFBROKEN, and ZQNFNOCACHE so that it is not kept): the two sides are
// out of step, and nothing is read or written on it any more.
#include "bpi/net/marshalling.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::broken;
using zq::fail;
using zq::kPacketHeaderSize;

constexpr int32_t kNoSession = -200;
constexpr int32_t kSubUnknownCode = 11;  // sub-code of ZQENET: a code outside the format set
constexpr int32_t kSubGarbled = ZQEPROTO;  // sub-code of ZQENET: a garbled or short packet
constexpr int32_t kSmallestPacket = 16;  // room for a header and an error record
constexpr int32_t kLargestPacket = 0xFFFF;

constexpr int32_t kLengthOffset = 1;

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

bool text_peer(const ZQNFB* channel) { return channel->peer_version >= zq::kTextPeerVersion; }

// The packet buffer of one call: the buffer in use, or the owned buffer taken
// for the length of the call.
struct Buffer {
  ZQNFB* channel = nullptr;
  unsigned char* bytes = nullptr;
  bool taken = false;

  bool take(ZQNFB* c) {
    channel = c;
    taken = false;
    if (c->buffer == nullptr && c->owned_buffer != nullptr) {
      c->buffer = c->owned_buffer;
      taken = true;
    }
    bytes = static_cast<unsigned char*>(c->buffer);
    return bytes != nullptr && c->packet_size >= kSmallestPacket && c->packet_size <= kLargestPacket;
  }
  void give() {
    if (taken) channel->buffer = nullptr;
    taken = false;
  }
};

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

struct Writer {
  ZQSESS* s;
  Buffer buffer;
  int32_t position;  // next free byte of the packet; 0 = no header yet

  ZQNFB* channel() const { return buffer.channel; }
  int32_t room() const { return channel()->packet_size - position; }

  int32_t send() {
    put16(buffer.bytes + kLengthOffset, static_cast<uint32_t>(position));
    const int32_t length = position;
    position = 0;
    return channel()->chwrite(channel(), buffer.bytes, length) < 0 ? -1 : 0;
  }

  // Sends the packet when need bytes do not fit (need 0: when it is full) and
  // starts a packet when none is started.
  int32_t make_room(int32_t need) {
    if (position > 0 && (need > room() || (need == 0 && room() == 0)) && send() != 0) return -1;
    if (position == 0) {
      buffer.bytes[0] = zq::kPacketData;
      put16(buffer.bytes + kLengthOffset, 0);
      position = kPacketHeaderSize;
    }
    return 0;
  }

  // A run of bytes, across as many packets as it takes.
  int32_t put_run(const void* data, std::size_t count) {
    const auto* from = static_cast<const unsigned char*>(data);
    for (;;) {
      if (make_room(0) != 0) return -1;
      const std::size_t part = count < static_cast<std::size_t>(room()) ? count : static_cast<std::size_t>(room());
      if (part > 0) std::memcpy(buffer.bytes + position, from, part);
      position += static_cast<int32_t>(part);
      from += part;
      count -= part;
      if (count == 0) return 0;
    }
  }

  int32_t put_number(uint32_t value, int32_t size) {
    if (make_room(size) != 0) return -1;
    unsigned char* at = buffer.bytes + position;
    if (size == 1) at[0] = static_cast<unsigned char>(value);
    if (size == 2) put16(at, value);
    if (size == 4) put32(at, value);
    position += size;
    return 0;
  }

  // The session's current error record.
  int32_t put_error() {
    const bool with_text = text_peer(channel());
    const char* text = with_text ? zqegmsg(s) : "";
    std::size_t length = std::strlen(text);
    if (length > 0xFFFF) length = 0xFFFF;
    if (make_room(with_text ? 8 : 6) != 0) return -1;
    unsigned char* at = buffer.bytes + position;
    put16(at, static_cast<uint32_t>(s->error.zqerrno));
    put16(at + 2, static_cast<uint32_t>(s->error.zqerrsub));
    put16(at + 4, static_cast<uint32_t>(s->error.zqerrwho));
    position += 6;
    if (!with_text) return 0;
    put16(at + 6, static_cast<uint32_t>(length));
    position += 2;
    return put_run(text, length);
  }
};

int32_t write_values(Writer& w, const char* format, va_list* args) {
  bool open = false;
  for (const char* code = format; *code != '\0'; ++code) {
    int32_t result = 0;
    switch (*code) {
      case '1': result = w.put_number(*va_arg(*args, const uint8_t*), 1); break;
      case '2': result = w.put_number(*va_arg(*args, const uint16_t*), 2); break;
      case 'i': result = w.put_number(static_cast<uint32_t>(*va_arg(*args, const int*)), 2); break;
      case '4':
      case 'C':
      case 'T':
      case 'H': result = w.put_number(*va_arg(*args, const uint32_t*), 4); break;
      case 's': {
        const char* text = va_arg(*args, const char*);
        if (text == nullptr) text = "";
        result = w.put_run(text, std::strlen(text) + 1);
        break;
      }
      case 'b': {
        const uint16_t count = *va_arg(*args, const uint16_t*);
        const void* data = va_arg(*args, const void*);
        if (data == nullptr && count > 0) return fail(w.s, ZQEARG, zq::WHO_ZQNPRNTF);
        result = w.put_run(data, count);
        break;
      }
      case 'e': result = w.put_error(); break;
      case 'n': open = true; break;
      case 'a':
        if (w.make_room(0) != 0) return -1;
        if (w.position != kPacketHeaderSize) return fail(w.s, ZQENET, zq::WHO_ZQNPRNTF, kSubGarbled);
        w.buffer.bytes[0] = zq::kPacketCallBack;
        break;
      default: return fail(w.s, ZQENET, zq::WHO_ZQNPRNTF, kSubUnknownCode);
    }
    if (result != 0) return -1;
  }
  if (!open && w.position > 0 && w.send() != 0) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

enum class Fetched { kFailed, kNothing, kData, kCallBack };

struct Reader {
  ZQSESS* s;
  Buffer buffer;
  bool truncated = false;  // an `s` was cut to its buffer

  ZQNFB* channel() const { return buffer.channel; }
  int32_t left() const { return channel()->end >= 0 ? channel()->end + 1 - channel()->count : 0; }
  const unsigned char* next() const { return buffer.bytes + channel()->count; }
  void consume(int32_t n) const { channel()->count += n; }

  int32_t garbled() const { return fail(s, ZQENET, zq::WHO_ZQNSCANF, kSubGarbled); }

  // Drops what is left of the loaded packet and loads the next one; with
  // poll, only when input is waiting. A call-back packet is dispatched.
  Fetched fetch(bool poll) {
    ZQNFB* c = channel();
    c->end = -1;
    c->count = 0;
    if (poll) {
      const int32_t ready = zqnpoll(c);
      if (ready < 0) return Fetched::kFailed;
      if (ready == 0) return Fetched::kNothing;
    }
    unsigned char* bytes = buffer.bytes;
    int32_t got = zqnrdall(c, bytes, kPacketHeaderSize);
    if (got < 0) return Fetched::kFailed;
    if (got != kPacketHeaderSize) return garbled(), Fetched::kFailed;
    const int32_t length = get16(bytes + kLengthOffset);
    if (length < kPacketHeaderSize || length > c->packet_size) {
      zq::give_up(c);
      return garbled(), Fetched::kFailed;
    }
    got = zqnrdall(c, bytes + kPacketHeaderSize, length - kPacketHeaderSize);
    if (got < 0) return Fetched::kFailed;
    if (got != length - kPacketHeaderSize) return garbled(), Fetched::kFailed;
    c->count = kPacketHeaderSize;
    c->end = length - 1;
    if ((bytes[0] & zq::kPacketCallBack) == 0) return Fetched::kData;

    ZQNFB* onward = c;
    if (zqncbdsp(s, c, &onward) != 0) return Fetched::kFailed;
    if (onward != nullptr && onward != c) {
      buffer.give();
      if (!buffer.take(onward)) return fail(s, ZQEARG, zq::WHO_ZQNSCANF), Fetched::kFailed;
    }
    return Fetched::kCallBack;
  }

  // Loads a data packet with size unread bytes for a number.
  int32_t need(int32_t size) {
    while (left() < size) {
      const Fetched got = fetch(false);
      if (got == Fetched::kFailed) return -1;
      if (got == Fetched::kData && left() < size) return garbled();
    }
    return 0;
  }

  // Loads a packet with at least one unread byte for a run.
  int32_t need_any() {
    while (left() == 0) {
      if (fetch(false) == Fetched::kFailed) return -1;
    }
    return 0;
  }

  uint32_t take_number(int32_t size) {
    const unsigned char* at = next();
    consume(size);
    if (size == 1) return at[0];
    if (size == 2) return get16(at);
    return get32(at);
  }

  // count bytes into to, or skipped when to is NULL.
  int32_t take_run(void* to, std::size_t count) {
    auto* into = static_cast<unsigned char*>(to);
    while (count > 0) {
      if (need_any() != 0) return -1;
      const auto available = static_cast<std::size_t>(left());
      const std::size_t part = count < available ? count : available;
      if (into != nullptr) {
        std::memcpy(into, next(), part);
        into += part;
      }
      consume(static_cast<int32_t>(part));
      count -= part;
    }
    return 0;
  }

  // A string up to its NUL; what does not fit capacity - 1 is dropped.
  int32_t take_string(char* to, uint16_t capacity) {
    std::size_t stored = 0;
    const std::size_t keep = capacity > 0 ? capacity - 1u : 0;
    for (;;) {
      if (need_any() != 0) return -1;
      const unsigned char* from = next();
      const auto available = static_cast<std::size_t>(left());
      const void* nul = std::memchr(from, 0, available);
      const std::size_t length = nul != nullptr ? static_cast<const unsigned char*>(nul) - from : available;
      std::size_t part = keep - stored < length ? keep - stored : length;
      if (part < length) truncated = true;
      std::memcpy(to + stored, from, part);
      stored += part;
      consume(static_cast<int32_t>(length));
      if (nul != nullptr) {
        consume(1);
        break;
      }
    }
    if (capacity > 0) {
      to[stored] = '\0';
    } else {
      truncated = true;
    }
    return 0;
  }

  // An error record into the session's error block.
  int32_t take_error() {
    const bool with_text = text_peer(channel());
    if (need(with_text ? 8 : 6) != 0) return -1;
    const auto error = static_cast<int16_t>(take_number(2));
    const auto sub = static_cast<int16_t>(take_number(2));
    const auto who = static_cast<uint16_t>(take_number(2));
    zqesall(s, error, sub, who);
    if (!with_text) return 0;
    const uint16_t length = static_cast<uint16_t>(take_number(2));
    const bool room = zqesmcpy(&s->message, "", length) == 0;
    return take_run(room ? s->message.text : nullptr, length);
  }
};

// 1 when the whole format was read, 0 when an `a` poll found nothing, -1.
int32_t read_values(Reader& r, const char* format, va_list* args) {
  for (const char* code = format; *code != '\0'; ++code) {
    int32_t result = 0;
    switch (*code) {
      case '1':
        if ((result = r.need(1)) == 0) *va_arg(*args, uint8_t*) = static_cast<uint8_t>(r.take_number(1));
        break;
      case '2':
        if ((result = r.need(2)) == 0) *va_arg(*args, uint16_t*) = static_cast<uint16_t>(r.take_number(2));
        break;
      case 'i':
        if ((result = r.need(2)) == 0) *va_arg(*args, int*) = static_cast<int16_t>(r.take_number(2));
        break;
      case '4':
      case 'C':
      case 'T':
      case 'H':
        if ((result = r.need(4)) == 0) *va_arg(*args, uint32_t*) = r.take_number(4);
        break;
      case 's': {
        const uint16_t* capacity = va_arg(*args, const uint16_t*);
        char* to = va_arg(*args, char*);
        if (capacity == nullptr || to == nullptr) return fail(r.s, ZQEARG, zq::WHO_ZQNSCANF);
        result = r.take_string(to, *capacity);
        break;
      }
      case 'b': {
        const uint16_t count = *va_arg(*args, const uint16_t*);
        void* to = va_arg(*args, void*);
        if (to == nullptr && count > 0) return fail(r.s, ZQEARG, zq::WHO_ZQNSCANF);
        result = r.take_run(to, count);
        break;
      }
      case 'B': result = r.take_run(nullptr, *va_arg(*args, const uint16_t*)); break;
      case 'e': result = r.take_error(); break;
      case 'a':
      case 'A':
        if (r.left() == 0) {
          const Fetched got = r.fetch(*code == 'a');
          if (got == Fetched::kFailed) return -1;
          if (got == Fetched::kNothing) return 0;
        }
        break;
      default: return fail(r.s, ZQENET, zq::WHO_ZQNSCANF, kSubUnknownCode);
    }
    if (result != 0) return -1;
  }
  return 1;
}

}  // namespace

int32_t zqnrdall(ZQNFB* channel, void* buffer, int32_t count) noexcept {
  auto* into = static_cast<unsigned char*>(buffer);
  int32_t done = 0;
  while (done < count) {
    const int32_t got = channel->chread(channel, into + done, count - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += got < count - done ? got : count - done;
  }
  return done;
}

int32_t zqnpeek(ZQSESS* s, ZQNFB* channel) noexcept {
  if (s == nullptr) return kNoSession;
  if (channel == nullptr) return fail(s, ZQEARG, zq::WHO_ZQNPEEK);
  if (zq::unread_input(channel)) return 1;
  return zqnpoll(channel);
}

int32_t zqnrderr(ZQSESS* s, ZQNFB* channel) noexcept {
  if (zqnscanf(s, channel, "e") != 0) return -1;
  if (s->error.zqerrno <= 0) (void)fail(s, ZQENET, zq::WHO_ZQNSCANF, kSubGarbled);
  return 0;
}

int32_t zqnrdsts(ZQSESS* s, ZQNFB* channel, const char* format) noexcept {
  uint16_t status = 0;
  if (zqnscanf(s, channel, format, &status) != 0) return -1;
  if (status != 1) return 0;
  (void)zqnrderr(s, channel);
  return -1;
}

int32_t zqnskerr(ZQSESS* s, ZQNFB* channel) noexcept {
  const ZQERR kept = s->error;
  uint16_t number = 0, sub = 0, who = 0, length = 0;
  const int32_t result = text_peer(channel) ? zqnscanf(s, channel, "2222", &number, &sub, &who, &length)
                                            : zqnscanf(s, channel, "222", &number, &sub, &who);
  const int32_t skipped = result == 0 && length > 0 ? zqnscanf(s, channel, "B", &length) : result;
  s->error = kept;
  return skipped;
}

int32_t zqnpoll(ZQNFB* channel) noexcept {
  unsigned char unused = 0;
  return channel->chread(channel, &unused, 0);
}

extern "C" {

ZQAPI int32_t zqnprntf(ZQSESS* s, ZQNFB* connection, const char* format, ...) noexcept {
  if (s == nullptr) return kNoSession;
  if (connection == nullptr || format == nullptr) return fail(s, ZQEARG, zq::WHO_ZQNPRNTF);
  if (broken(connection)) return fail(s, ZQENET, zq::WHO_ZQNPRNTF, kSubGarbled);
  Writer w{s, {}, 0};
  if (!w.buffer.take(connection)) {
    w.buffer.give();
    return fail(s, ZQEARG, zq::WHO_ZQNPRNTF);
  }
  if (connection->end >= 0) {
    if (zq::unread_input(connection)) {
      // The peer sent more than the reader took: the next reply would be
      // read from the wrong place.
      w.buffer.give();
      zq::give_up(connection);
      return fail(s, ZQEPROTO, zq::WHO_ZQNPRNTF);
    }
    connection->end = -1;
    connection->count = 0;
  }
  w.position = connection->count;
  va_list args;
  va_start(args, format);
  const int32_t result = write_values(w, format, &args);
  va_end(args);
  // A failed message is dropped, and the peer may hold part of it: the
  // channel is given up.
  connection->count = result == 0 ? w.position : 0;
  if (result != 0) zq::give_up(connection);
  w.buffer.give();
  return result;
}

ZQAPI int32_t zqnscanf(ZQSESS* s, ZQNFB* connection, const char* format, ...) noexcept {
  if (s == nullptr) return kNoSession;
  if (connection == nullptr || format == nullptr || *format == '\0') return fail(s, ZQEARG, zq::WHO_ZQNSCANF);
  if (broken(connection)) return fail(s, ZQENET, zq::WHO_ZQNSCANF, kSubGarbled);
  Reader r{s, {}};
  if (!r.buffer.take(connection)) {
    r.buffer.give();
    return fail(s, ZQEARG, zq::WHO_ZQNSCANF);
  }
  va_list args;
  va_start(args, format);
  const int32_t result = read_values(r, format, &args);
  va_end(args);
  ZQNFB* last = r.channel();
  if (last->end >= 0 && last->count > last->end) {
    last->end = -1;
    last->count = 0;
  }
  r.buffer.give();
  if (result < 0) {
    // The rest of the reply is unread or lost: nothing after it can be
    // read in step any more.
    zq::give_up(connection);
    if (last != connection) zq::give_up(last);
    return -1;
  }
  if (result == 1 && r.truncated) return fail(s, ZQETOOBIG, zq::WHO_ZQNSCANF);
  return 0;
}

}  // extern "C"
