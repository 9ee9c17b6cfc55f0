// streams.cc: buffered stream layers ZQSTREAM (zqf*), the engine's own file
// object, with the memory streams and the session's stream handles.
//
// A layer is a buffer with six slots. Bytes are got and put inline on the
// outermost layer (ZQFGETC, ZQFPUTC in bpi/zq.h); the fill slot runs only
// when a read buffer is empty and the flush slot only when a write buffer is
// full. Fill and flush slots of every layer kind, plug-ins included, are
// built from the helpers here: zqfbinit and zqfbchk around a refill, zqfbpini
// and zqfpbchk around a write-out. Source layers, object streams and the
// filter chain opener live elsewhere and lay their layers out with zqfbin,
// sizing blocks with stream_layer_size (streams.h).
//
// One layer in its block. Every area starts on a multiple of 8 bytes
// (kLayerAlignment), so that a layer laid out at the end of another is a
// valid address for the next head; an area of size 0 takes no room:
//
//   AREA      BYTES (each rounded up to 8)   POINTER (NULL when the area is empty)
//   head      sizeof(ZQSTREAM)               the layer itself
//   private   private size                   priv
//   words     4 x position words             words (never NULL, see below)
//   saved     4 x saved words                saved
//   buffer    buffer size                    base, cur
//   extra     extra size                     extra
//   (end)                                    next, as zqfbin leaves it
//
// words points at its area even when the layer has no position words: the
// refill and flush helpers return it as their success result, and a NULL
// there would read as a failure.
//
// Invariants:
//   1. Reading: the unread bytes of the buffer are cur .. cur + len. A get
//      that drives len negative calls fill, and every fill sets len again (0
//      at the end or after a failure), so len never drifts below -1.
//   2. Writing: the bytes base .. cur wait to be written out, and ZQSFDIRT is
//      set while there are any.
//   3. saved holds the layer's own words as they were when the current
//      buffer was begun (zqfbinit, zqfbpini), then the position of the chain
//      below as it stood at that moment. A chain's position comes from the
//      outermost layer's saved words; the lower layers are never asked where
//      they stand now, since they have read ahead of the outermost buffer.
//   4. A layer with the generic tell and seek has at most 255 buffer bytes and
//      keeps the low 8 bits of its last own word 0: in a position they carry
//      cur - base.
//
// A layer is open from zqfbin (flags ZQSFOPEN) until zqfclose sets its flags
// to 0; the refill helpers and the generic positioning refuse it after that.
//
// Stream handles: a host or an engine record that keeps a stream as a 32-bit
// word parks it with zqfhun and looks it up with zqfhlk as often as it likes.
// The entry lives until zqfclose (or zqfbfr) of that stream, or the close of a
// chain it is an inner layer of, releases it, and the session's stop closes
// every stream still parked (close_parked_streams), so that a handle never
// names freed memory and nothing parked is leaked.
//
// Null arguments give -301 (stream), -302 (the other pointer) and -200 (a
// layer without a session) without touching any error block.
#include "bpi/runtime/streams.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;

constexpr int32_t kNoSession = -200;
constexpr int32_t kNullStream = -301;
constexpr int32_t kNullSecond = -302;

constexpr uint16_t kEndFlags = ZQSFEOF | ZQSFERR;

// The table of parked streams starts with this many entries and doubles.
constexpr int32_t kFirstHandleCount = 8;

static_assert(sizeof(ZQSTREAM) % zq::kLayerAlignment == 0, "the private area follows the head on a boundary");

constexpr std::size_t round_up(std::size_t n) {
  return (n + zq::kLayerAlignment - 1) & ~(zq::kLayerAlignment - 1);
}

std::size_t count_of(int32_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Offsets of a layer's areas from its head.
struct LayerAreas {
  std::size_t priv;
  std::size_t words;
  std::size_t saved;
  std::size_t buffer;
  std::size_t extra;
  std::size_t end;
};

LayerAreas areas_of(int32_t buffer_size, int32_t position_words, int32_t private_size, int32_t saved_words,
                    int32_t extra_size) {
  LayerAreas a{};
  a.priv = sizeof(ZQSTREAM);
  a.words = a.priv + round_up(count_of(private_size));
  a.saved = a.words + round_up(count_of(position_words) * sizeof(ZQSPOS));
  a.buffer = a.saved + round_up(count_of(saved_words) * sizeof(ZQSPOS));
  a.extra = a.buffer + round_up(count_of(buffer_size));
  a.end = a.extra + round_up(count_of(extra_size));
  return a;
}

// Whether a layer of these sizes can be described by the head's fields: a
// 16-bit buffer size, counts that are not negative and a block size that
// allocsize can hold.
bool sizes_fit(int32_t buffer_size, int32_t position_words, int32_t private_size, int32_t saved_words,
               int32_t extra_size) {
  if (buffer_size < 0 || buffer_size > zq::kLargestStreamBuffer) return false;
  if (position_words < 0 || private_size < 0 || saved_words < 0 || extra_size < 0) return false;
  const LayerAreas a = areas_of(buffer_size, position_words, private_size, saved_words, extra_size);
  return a.end <= static_cast<std::size_t>(INT32_MAX);
}

// 0 when the layer can be used, else the null-argument result.
int32_t check_layer(const ZQSTREAM* stream) {
  if (stream == nullptr) return kNullStream;
  if (stream->session == nullptr) return kNoSession;
  return 0;
}

// Sets the error of a slot that runs on a layer; slots are called straight
// from the inline byte access, so the layer may be a damaged one.
int32_t report(ZQSTREAM* layer, int32_t error, int32_t who) {
  if (layer->session != nullptr) fail(layer->session, error, who);
  return -1;
}

// -------------------------------------------------------------------------
// Default slots
// -------------------------------------------------------------------------

// Fill and flush of a layer that has no source or sink of its own. Both count
// as a failed transfer (ZQSFERR), so that a close notices bytes it could not
// write out, and the fill empties the buffer so that len stays at 0.
int32_t unsupported_fill(ZQSTREAM* layer) noexcept {
  layer->len = 0;
  layer->flags |= ZQSFERR;
  return report(layer, ZQENOTSUP, zq::WHO_STREAM_UNSUPPORTED);
}

int32_t unsupported_flush(int32_t /*c*/, ZQSTREAM* layer) noexcept {
  layer->flags |= ZQSFERR;
  return report(layer, ZQENOTSUP, zq::WHO_STREAM_UNSUPPORTED);
}

int32_t unsupported_tell(ZQSTREAM* layer, ZQSPOS* /*words*/) noexcept {
  return report(layer, ZQENOTSUP, zq::WHO_STREAM_UNSUPPORTED);
}

int32_t unsupported_seek(ZQSTREAM* layer, const ZQSPOS* /*words*/) noexcept {
  return report(layer, ZQENOTSUP, zq::WHO_STREAM_UNSUPPORTED);
}

// Slots a plug-in left NULL behave as not supported.
int32_t call_flush(int32_t c, ZQSTREAM* layer) {
  return (layer->flush != nullptr ? layer->flush : unsupported_flush)(c, layer);
}
int32_t call_tell(ZQSTREAM* layer, ZQSPOS* words) {
  return (layer->tell != nullptr ? layer->tell : unsupported_tell)(layer, words);
}
int32_t call_seek(ZQSTREAM* layer, const ZQSPOS* words) {
  return (layer->seek != nullptr ? layer->seek : unsupported_seek)(layer, words);
}

// Default close: writes out what the buffer still holds. flush(-1) has no
// result that tells success from failure, so a failed write-out shows only
// as ZQSFERR.
int32_t default_close(ZQSTREAM* layer) noexcept {
  if ((layer->flags & ZQSFDIRT) != 0) call_flush(-1, layer);
  return (layer->flags & ZQSFERR) != 0 ? -1 : 0;
}

// Fill of a memory stream: all of its bytes were in the buffer from the start.
int32_t memory_end(ZQSTREAM* layer) noexcept {
  layer->flags |= ZQSFEOF;
  layer->len = 0;
  return -1;
}

// -------------------------------------------------------------------------
// Layout
// -------------------------------------------------------------------------

// Lays a layer out at memory (sizes already checked) and returns it. The
// private area and the position and saved words are zeroed: a fill and a tell
// read them before anything else writes them. The buffer and the extra area
// are left as they are.
ZQSTREAM* lay_out(ZQSESS* s, int32_t buffer_size, int32_t position_words, int32_t private_size, int32_t saved_words,
                  int32_t extra_size, void* memory) {
  const LayerAreas a = areas_of(buffer_size, position_words, private_size, saved_words, extra_size);
  auto* bytes = static_cast<unsigned char*>(memory);
  std::memset(bytes + a.priv, 0, a.buffer - a.priv);
  auto area = [&](std::size_t offset, int32_t size) -> unsigned char* {
    return size > 0 ? bytes + offset : nullptr;
  };

  auto* layer = new (memory) ZQSTREAM{};
  layer->session = s;
  layer->remote_id = 0;
  layer->connection = nullptr;
  layer->base = area(a.buffer, buffer_size);
  layer->cur = layer->base;
  layer->priv = area(a.priv, private_size);
  layer->words = reinterpret_cast<ZQSPOS*>(bytes + a.words);
  layer->saved = reinterpret_cast<ZQSPOS*>(area(a.saved, saved_words));
  layer->extra = area(a.extra, extra_size);
  layer->next = reinterpret_cast<ZQSTREAM*>(bytes + a.end);
  layer->close = default_close;
  layer->fill = unsupported_fill;
  layer->flush = unsupported_flush;
  const bool positioned = position_words > 0 && saved_words > 0;
  layer->tell = positioned ? zq::stream_generic_tell : unsupported_tell;
  layer->seek = positioned ? zq::stream_generic_seek : unsupported_seek;
  layer->attr = nullptr;
  layer->nwords = position_words;
  layer->allocsize = 0;
  layer->len = 0;
  layer->bufsize = static_cast<int16_t>(buffer_size);
  layer->fd = -1;
  layer->flags = ZQSFOPEN;
  layer->state = 0;
  layer->owner = 0;
  layer->mode[0] = 0;
  layer->mode[1] = 0;
  return layer;
}

// Puts the byte just got back in front of cur, where every fill that goes
// through zqfbchk leaves it. False when there is no room before cur (a layer
// whose fill hands out bytes it never buffered).
bool step_back(ZQSTREAM* stream, int32_t c) {
  if (stream->cur == nullptr || stream->cur <= stream->base) return false;
  *--stream->cur = static_cast<unsigned char>(c);
  ++stream->len;
  return true;
}

// Restores the chain from layer down, the layers below first, so that each
// seek finds its source already where its saved buffer began. Returns 0 or
// the first failing slot's result.
int32_t seek_chain(ZQSTREAM* layer, const ZQSPOS* position) {
  if (layer->next != nullptr) {
    const int32_t below = seek_chain(layer->next, position + layer->nwords);
    if (below != 0) return below;
  }
  return call_seek(layer, position);
}

// Notes where a fresh buffer of the layer begins (invariant 3): the position
// of the chain below, when it has position words and the layer saved words to
// hold them, then the layer's own words. False, with the own words left as
// they were, when the chain below cannot tell.
bool note_buffer_start(ZQSTREAM* stream) {
  if (stream->saved == nullptr) return true;
  if (stream->next != nullptr && zqftsize(stream->next) > 0 &&
      zqftell(stream->next, stream->saved + stream->nwords) != 0) {
    return false;
  }
  std::memcpy(stream->saved, stream->words, count_of(stream->nwords) * sizeof(ZQSPOS));
  return true;
}

// Writes out what the layers of a chain still hold, the outermost first, so
// that a seek loses none of it: each layer's write-out goes into the layer
// below, which is then written out in its turn. -1 when a write-out failed
// (ZQSFERR; the flush slot has set the error).
int32_t write_out_chain(ZQSTREAM* stream) {
  for (ZQSTREAM* layer = stream; layer != nullptr; layer = layer->next) {
    if ((layer->flags & ZQSFDIRT) == 0) continue;
    call_flush(-1, layer);
    if ((layer->flags & ZQSFERR) != 0) return -1;
  }
  return 0;
}

// The index of the entry that holds stream, or -1.
int32_t parked_index(const ZQSESS* s, const ZQSTREAM* stream) {
  if (s->stream_handles_parked == 0) return -1;
  for (int32_t i = 0; i < s->stream_handle_count; ++i) {
    if (s->stream_handles[i] == stream) return i;
  }
  return -1;
}

// Forgets the handle of a stream that is going away, when it has one.
void release_handle(ZQSTREAM* stream) {
  ZQSESS* s = stream->session;
  if (s == nullptr) return;
  const int32_t index = parked_index(s, stream);
  if (index < 0) return;
  s->stream_handles[index] = nullptr;
  --s->stream_handles_parked;
}

// Makes room for more parked streams; false when there is no memory.
bool grow_stream_handles(ZQSESS* s) {
  const int32_t count = s->stream_handle_count;
  if (count > INT32_MAX / 2) return false;
  const int32_t grown = count == 0 ? kFirstHandleCount : count * 2;
  void* table = zq::platform::reallocate(s->stream_handles, count_of(grown) * sizeof(ZQSTREAM*));
  if (table == nullptr) return false;
  s->stream_handles = static_cast<ZQSTREAM**>(table);
  for (int32_t i = count; i < grown; ++i) s->stream_handles[i] = nullptr;
  s->stream_handle_count = grown;
  return true;
}

}  // namespace

namespace zq {

std::size_t stream_layer_size(int32_t buffer_size, int32_t position_words, int32_t private_size, int32_t saved_words,
                              int32_t extra_size) noexcept {
  return areas_of(buffer_size, position_words, private_size, saved_words, extra_size).end;
}

int32_t close_parked_streams(ZQSESS* s) noexcept {
  // A parked inner layer of a parked chain is closed with its chain, once.
  for (int32_t i = 0; i < s->stream_handle_count && s->stream_handles_parked > 0; ++i) {
    if (s->stream_handles[i] == nullptr) continue;
    for (ZQSTREAM* layer = s->stream_handles[i]->next; layer != nullptr; layer = layer->next) release_handle(layer);
  }
  FirstFailure first(s);
  for (int32_t i = 0; i < s->stream_handle_count && s->stream_handles_parked > 0; ++i) {
    ZQSTREAM* stream = s->stream_handles[i];
    if (stream != nullptr && zqfclose(stream) != 0) first.keep();
  }
  return first.finish();
}

// Generic tell: the saved own words (those of the buffer's start), with the
// offset of cur in the buffer in the low 8 bits of the last one.
int32_t stream_generic_tell(ZQSTREAM* layer, ZQSPOS* words) noexcept {
  if (layer->flags == 0) return report(layer, ZQENOTOPN, WHO_STREAM_GENERIC_TELL);
  const int32_t n = layer->nwords;
  if (n <= 0 || layer->saved == nullptr) return report(layer, ZQENOTSUP, WHO_STREAM_GENERIC_TELL);
  std::memcpy(words, layer->saved, count_of(n) * sizeof(ZQSPOS));
  const auto offset = static_cast<ZQSPOS>(layer->cur - layer->base);
  words[n - 1] = (words[n - 1] & ~kGenericOffsetMask) | (offset & kGenericOffsetMask);
  return 0;
}

// Generic seek: takes the words as those of a buffer's start, empties the
// buffer and gets the k bytes the position had consumed of it, which refills
// from the lower chain that zqfseek has already restored. With k = 0 one byte
// is peeked so that the buffer is loaded as it was. Returns 0, or -1 when the
// bytes can no longer be got.
int32_t stream_generic_seek(ZQSTREAM* layer, const ZQSPOS* words) noexcept {
  if (layer->flags == 0) return report(layer, ZQENOTOPN, WHO_STREAM_GENERIC_SEEK);
  const int32_t n = layer->nwords;
  if (n <= 0 || layer->saved == nullptr) return report(layer, ZQENOTSUP, WHO_STREAM_GENERIC_SEEK);
  std::memcpy(layer->words, words, count_of(n) * sizeof(ZQSPOS));
  std::memcpy(layer->saved, words, count_of(n) * sizeof(ZQSPOS));
  const ZQSPOS k = words[n - 1] & kGenericOffsetMask;
  layer->words[n - 1] -= k;
  layer->flags &= static_cast<uint16_t>(~kEndFlags);
  layer->len = 0;
  layer->cur = layer->base;
  if (k == 0) {
    zqfpbuf(layer);
    return 0;
  }
  for (ZQSPOS i = 0; i < k; ++i) {
    if (ZQFGETC(layer) < 0) return -1;
  }
  return 0;
}

}  // namespace zq

extern "C" {

// -------------------------------------------------------------------------
// Construction and release
// -------------------------------------------------------------------------

// Lays a layer out in the caller's memory, which must hold
// stream_layer_size(...) bytes aligned to 8, and points next at its end.
// Returns 0; -1 with error 8 for sizes the head cannot describe or no memory.
ZQAPI int32_t zqfbin(ZQSESS* s, int32_t buffer_size, int32_t position_words, int32_t private_size,
                     int32_t saved_words, int32_t extra_size, void* memory) noexcept {
  if (s == nullptr) return kNoSession;
  if (memory == nullptr || !sizes_fit(buffer_size, position_words, private_size, saved_words, extra_size)) {
    return fail(s, ZQEARG, zq::WHO_ZQFBIN);
  }
  lay_out(s, buffer_size, position_words, private_size, saved_words, extra_size, memory);
  return 0;
}

// Allocates one layer in one block (no extra area) and lays it out. The
// layer stands alone (next 0) until its maker chains it. Returns 0, or -1
// with error 8 (bad sizes, no out argument) or 14 and *stream NULL.
ZQAPI int32_t zqfbal(ZQSESS* s, int32_t buffer_size, int32_t position_words, int32_t private_size,
                     int32_t saved_words, ZQSTREAM** stream) noexcept {
  if (s == nullptr) return kNoSession;
  if (stream == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFBAL);
  *stream = nullptr;
  if (!sizes_fit(buffer_size, position_words, private_size, saved_words, 0)) return fail(s, ZQEARG, zq::WHO_ZQFBAL);
  const std::size_t size = zq::stream_layer_size(buffer_size, position_words, private_size, saved_words, 0);
  void* block = zq::platform::allocate(size);
  if (block == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQFBAL);
  ZQSTREAM* layer = lay_out(s, buffer_size, position_words, private_size, saved_words, 0, block);
  layer->next = nullptr;
  layer->allocsize = static_cast<int32_t>(size);
  *stream = layer;
  return 0;
}

// Frees a block from zqfbal without running any slot, and forgets its
// handle. A layer in the caller's memory (allocsize 0) is left alone.
ZQAPI void zqfbfr(ZQSTREAM* stream) noexcept {
  if (stream == nullptr || stream->allocsize == 0) return;
  release_handle(stream);
  zq::platform::release(stream);
}

// -------------------------------------------------------------------------
// Byte access: the inline macros as functions, and what is built on them
// -------------------------------------------------------------------------

ZQAPI int32_t zqfgetc(ZQSTREAM* s) noexcept {
  if (const int32_t bad = check_layer(s); bad != 0) return bad;
  return ZQFGETC(s);
}

ZQAPI int32_t zqfputc(int32_t c, ZQSTREAM* s) noexcept {
  if (const int32_t bad = check_layer(s); bad != 0) return bad;
  return ZQFPUTC(c, s);
}

// Pushes c back so that the next get returns it; c or -1 when c is -1 or
// there is no byte before cur to step back over. The buffer then no longer
// mirrors the source (ZQSFPBK). A skip that a seek left pending (len below
// 0) is taken first, so that c goes in front of the bytes at the position
// and not into a buffer the next refill overwrites.
ZQAPI int32_t zqfunget(int32_t c, ZQSTREAM* s) noexcept {
  if (const int32_t bad = check_layer(s); bad != 0) return bad;
  if (c < 0) return -1;
  c &= 0xFF;
  if (s->len < 0) (void)zqfpbuf(s);
  if (!step_back(s, c)) return -1;
  s->flags |= ZQSFPBK;
  return c;
}

// The next byte, or -1, without consuming it. The byte written back is the
// one the buffer holds, so ZQSFPBK stays as it is.
ZQAPI int32_t zqfpbuf(ZQSTREAM* stream) noexcept {
  if (const int32_t bad = check_layer(stream); bad != 0) return bad;
  const int32_t c = ZQFGETC(stream);
  if (c >= 0) step_back(stream, c);
  return c;
}

// Reads up to count elements of size bytes; returns the number read whole.
// The bytes of an element cut short by the end stay in the buffer.
ZQAPI int32_t zqfread(void* buffer, int32_t size, int32_t count, ZQSTREAM* stream) noexcept {
  if (const int32_t bad = check_layer(stream); bad != 0) return bad;
  if (buffer == nullptr) return kNullSecond;
  if (size <= 0 || count <= 0) return 0;
  auto* out = static_cast<unsigned char*>(buffer);
  for (int32_t whole = 0; whole < count; ++whole) {
    for (int32_t i = 0; i < size; ++i) {
      const int32_t c = ZQFGETC(stream);
      if (c < 0) return whole;
      *out++ = static_cast<unsigned char>(c);
    }
  }
  return count;
}

// Writes up to count elements of size bytes; returns the number written
// whole before a put failed.
ZQAPI int32_t zqfwrite(const void* buffer, int32_t size, int32_t count, ZQSTREAM* stream) noexcept {
  if (const int32_t bad = check_layer(stream); bad != 0) return bad;
  if (buffer == nullptr) return kNullSecond;
  if (size <= 0 || count <= 0) return 0;
  const auto* in = static_cast<const unsigned char*>(buffer);
  for (int32_t whole = 0; whole < count; ++whole) {
    for (int32_t i = 0; i < size; ++i) {
      const int32_t c = *in++;
      if (ZQFPUTC(c, stream) < 0) return whole;
    }
  }
  return count;
}

// Puts the bytes of a NUL-terminated text; 0, or 1 when one could not be put.
ZQAPI int32_t zqfputs(const char* text, ZQSTREAM* stream) noexcept {
  if (const int32_t bad = check_layer(stream); bad != 0) return bad;
  if (text == nullptr) return kNullSecond;
  for (const char* p = text; *p != '\0'; ++p) {
    const int32_t c = static_cast<unsigned char>(*p);
    if (ZQFPUTC(c, stream) < 0) return 1;
  }
  return 0;
}

// Copies count bytes and returns the end of the copy in destination.
ZQAPI void* zqucmem(void* destination, const void* source, int32_t count) noexcept {
  if (destination == nullptr || source == nullptr || count <= 0) return destination;
  std::memmove(destination, source, count_of(count));
  return static_cast<unsigned char*>(destination) + count;
}

// -------------------------------------------------------------------------
// Positions
// -------------------------------------------------------------------------

// Words in a position of the chain.
ZQAPI int32_t zqftsize(ZQSTREAM* stream) noexcept {
  if (stream == nullptr) return kNullStream;
  int32_t total = 0;
  for (const ZQSTREAM* layer = stream; layer != nullptr; layer = layer->next) {
    if (layer->session == nullptr) return kNoSession;
    total += layer->nwords;
  }
  return total;
}

// The chain's position: the outermost layer's own words from its tell slot,
// then the lower chain's part from its saved words. Returns 0 or the failing
// slot's result.
ZQAPI int32_t zqftell(ZQSTREAM* stream, ZQSPOS* position) noexcept {
  if (const int32_t bad = check_layer(stream); bad != 0) return bad;
  if (position == nullptr) return kNullSecond;
  const int32_t told = call_tell(stream, position);
  if (told != 0) return told;
  if (stream->next == nullptr) return 0;
  const int32_t below = zqftsize(stream->next);
  if (below <= 0) return below;
  // A layer that tells over a positioned chain must have saved its position.
  if (stream->saved == nullptr) return fail(stream->session, ZQENOTSUP, zq::WHO_ZQFTELL);
  std::memcpy(position + stream->nwords, stream->saved + stream->nwords, count_of(below) * sizeof(ZQSPOS));
  return 0;
}

// Restores a position from zqftell, innermost layer first, after writing out
// the bytes the layers still hold (which the generic seek would otherwise
// drop, and which belong where the chain stands now). Returns 0, -1 when a
// write-out failed, or the first failing slot's result; the layers above a
// failing one are untouched.
ZQAPI int32_t zqfseek(ZQSTREAM* stream, const ZQSPOS* position) noexcept {
  if (const int32_t bad = check_layer(stream); bad != 0) return bad;
  if (position == nullptr) return kNullSecond;
  if (const int32_t total = zqftsize(stream); total < 0) return total;
  if (write_out_chain(stream) != 0) return -1;
  return seek_chain(stream, position);
}

// -------------------------------------------------------------------------
// Refill and flush helpers
// -------------------------------------------------------------------------

// Begins a refill: notes where the chain below stands (when it has position
// words and the layer saved words to hold them) and the layer's own words,
// empties the buffer and returns the own words for the fill to advance.
// Returns NULL with len 0 at the end of input, after an error, or when the
// chain below cannot tell; error 25 for a closed layer.
ZQAPI ZQSPOS* zqfbinit(ZQSTREAM* stream) noexcept {
  if (check_layer(stream) != 0) return nullptr;
  if (stream->flags == 0) {
    fail(stream->session, ZQENOTOPN, zq::WHO_ZQFBINIT);
    return nullptr;
  }
  if ((stream->flags & kEndFlags) != 0 || !note_buffer_start(stream)) {
    stream->len = 0;
    return nullptr;
  }
  stream->cur = stream->base;
  return stream->words;
}

// Ends a refill whose fill slot placed len bytes at cur: hands out the first.
// With none placed, the layer is at its end (ZQSFEOF), or failed (ZQSFERR)
// when the fill left a read error pending; -1.
ZQAPI int32_t zqfbchk(ZQSTREAM* stream) noexcept {
  if (const int32_t bad = check_layer(stream); bad != 0) return bad;
  if (stream->len <= 0) {
    stream->flags |= stream->session->error.zqerrno == ZQEREAD ? ZQSFERR : ZQSFEOF;
    stream->len = 0;
    return -1;
  }
  --stream->len;
  return *stream->cur++;
}

// Begins a write-out: saves the own words (those of the buffer's start) and
// returns them for the flush to advance; NULL with error 25 for a closed layer.
ZQAPI ZQSPOS* zqfbpini(ZQSTREAM* stream) noexcept {
  if (check_layer(stream) != 0) return nullptr;
  if (stream->flags == 0) {
    fail(stream->session, ZQENOTOPN, zq::WHO_ZQFBPINI);
    return nullptr;
  }
  if (stream->saved != nullptr) std::memcpy(stream->saved, stream->words, count_of(stream->nwords) * sizeof(ZQSPOS));
  return stream->words;
}

// Ends a write-out that took the first written bytes of the buffer: moves the
// rest to the front and, unless c is -1, puts c after it. ZQSFDIRT is left
// set exactly when bytes remain. A flush that wrote nothing of a full buffer
// has no room for c; it is not stored, and the flush must fail.
//
// The buffer now begins where the write-out left the layer, so its saved
// words are noted again, as a refill notes them: the own words, which the
// flush has advanced past the written bytes before this call, and the chain
// below as it stands after taking them. A tell through the generic
// positioning then counts the bytes written out. When the chain below cannot
// tell, the position is lost: ZQSFERR.
ZQAPI void zqfpbchk(int32_t c, ZQSTREAM* stream, int32_t written) noexcept {
  if (stream == nullptr || stream->base == nullptr) return;
  if (stream->session != nullptr && !note_buffer_start(stream)) stream->flags |= ZQSFERR;
  const std::ptrdiff_t held = stream->cur - stream->base;
  const std::ptrdiff_t out = written < 0 ? 0 : (written > held ? held : written);
  const std::ptrdiff_t rest = held - out;
  std::memmove(stream->base, stream->base + out, static_cast<std::size_t>(rest));
  stream->cur = stream->base + rest;
  stream->len = static_cast<int16_t>(stream->bufsize - rest);
  stream->flags = static_cast<uint16_t>(rest > 0 ? stream->flags | ZQSFDIRT : stream->flags & ~ZQSFDIRT);
  if (c != -1 && rest < stream->bufsize) {
    *stream->cur++ = static_cast<unsigned char>(c);
    --stream->len;
    stream->flags |= ZQSFDIRT;
  }
}

// -------------------------------------------------------------------------
// Closing
// -------------------------------------------------------------------------

// Closes a chain: writes out the outermost buffer, runs every layer's close
// from the outermost inward and frees the outermost block, which holds the
// whole chain when the chain opener built it. The chain is released even
// when slots fail; the result is then -1 with the error of the innermost
// failing layer. ZQSFDCLS hands the whole close to the outermost close slot;
// ZQSFNOFR runs that slot only and leaves the memory (and the head) as it is.
ZQAPI int32_t zqfclose(ZQSTREAM* stream) noexcept {
  if (const int32_t bad = check_layer(stream); bad != 0) return bad;
  release_handle(stream);
  if ((stream->flags & ZQSFDCLS) != 0) return stream->close != nullptr ? stream->close(stream) : 0;

  ZQSESS* s = stream->session;
  bool failed = false;
  ZQERR kept{};
  auto keep_failure = [&] {
    kept = s->error;
    failed = true;
  };

  if ((stream->flags & ZQSFDIRT) != 0) {
    call_flush(-1, stream);
    if ((stream->flags & ZQSFERR) != 0) keep_failure();
  }

  const bool caller_memory = (stream->flags & ZQSFNOFR) != 0;
  ZQSTREAM* innermost = stream;
  for (ZQSTREAM* layer = stream; layer != nullptr;) {
    ZQSTREAM* below = layer->next;  // before the close, which may clear its layer
    if (layer != stream) release_handle(layer);  // an inner layer ends with its chain
    if (layer->close != nullptr && layer->close(layer) != 0) keep_failure();
    innermost = layer;
    if (caller_memory) break;
    layer = below;
  }

  if (!caller_memory) {
    // The chain's hold on its collection handle; a failure of its own counts
    // only when no layer failed.
    if (innermost->owner != 0 && zqfhrel(s, innermost->owner) != 0 && !failed) keep_failure();
    stream->state = 0;
    stream->flags = 0;
    stream->len = 0;
    if (stream->allocsize != 0) zq::platform::release(stream);
  }

  if (failed) {
    s->error = kept;
    return -1;
  }
  return 0;
}

// -------------------------------------------------------------------------
// Stream handles
// -------------------------------------------------------------------------
// A stream parked with zqfhun gets the entry's index + 1 as its handle, the
// same handle as often as it is parked; zqfhlk gives it back any number of
// times. zqfclose and zqfbfr release the entry, and the session's stop closes
// what is still parked. A stream belongs to the table of its own session.

ZQAPI int32_t zqfhlk(ZQSESS* s, uint32_t handle, ZQSTREAM** stream) noexcept {
  if (s == nullptr) return kNoSession;
  if (handle == 0 || stream == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFHLK);
  *stream = nullptr;
  if (handle > static_cast<uint32_t>(s->stream_handle_count) || s->stream_handles[handle - 1] == nullptr) {
    return fail(s, ZQEHANDLE, zq::WHO_ZQFHLK);
  }
  *stream = s->stream_handles[handle - 1];
  return 0;
}

ZQAPI int32_t zqfhun(ZQSESS* s, ZQSTREAM* stream, uint32_t* handle) noexcept {
  if (s == nullptr) return kNoSession;
  if (stream == nullptr || handle == nullptr || stream->session != s) return fail(s, ZQEARG, zq::WHO_ZQFHUN);
  int32_t index = parked_index(s, stream);
  if (index < 0) {
    index = 0;
    while (index < s->stream_handle_count && s->stream_handles[index] != nullptr) ++index;
    if (index == s->stream_handle_count && !grow_stream_handles(s)) return fail(s, ZQENOMEM, zq::WHO_ZQFHUN);
    s->stream_handles[index] = stream;
    ++s->stream_handles_parked;
  }
  *handle = static_cast<uint32_t>(index) + 1;
  return 0;
}

}  // extern "C"

// Holds on a collection handle: the chain opener takes one for a stream whose
// innermost layer names its collection (owner), zqfclose gives it back. A
// hold counts among the handle's dependents, which keep it from closing; a
// count already at its most (255) refuses one more hold (16), and a release
// without a hold changes nothing.
namespace {

int32_t change_hold(ZQSESS* s, uint16_t collection, int32_t step, int32_t who) noexcept {
  if (s == nullptr) return kNoSession;
  void* object = nullptr;
  const int32_t pinned = zqpphtop(s, collection, &object);
  if (pinned != 0) return fail(s, pinned, who);
  auto* block = static_cast<ZQBH*>(object);
  int32_t result = 0;
  if (step > 0 && block->dependents == UINT8_MAX) {
    result = fail(s, ZQEFULL, who);
  } else if (step > 0) {
    ++block->dependents;
  } else if (block->dependents > 0) {
    --block->dependents;
  }
  const int32_t unpinned = zqppptoh(s, object, nullptr);
  return unpinned == 0 ? result : fail(s, unpinned, who);
}

}  // namespace

extern "C" {

ZQAPI int32_t zqfhhold(ZQSESS* s, uint16_t collection) noexcept {
  return change_hold(s, collection, 1, zq::WHO_ZQFHHOLD);
}

ZQAPI int32_t zqfhrel(ZQSESS* s, uint16_t collection) noexcept {
  return change_hold(s, collection, -1, zq::WHO_ZQFHREL);
}

// -------------------------------------------------------------------------
// Memory streams
// -------------------------------------------------------------------------

// A read-only stream over a copy of length bytes (at most 32767: bufsize and
// len are 16-bit). It cannot tell or seek (no position words) nor be written
// out. Returns 0, or -1 with error 8 or the error of zqfbal.
ZQAPI int32_t zqfmemo(ZQSESS* s, const void* bytes, int32_t length, ZQSTREAM** stream) noexcept {
  if (s == nullptr) return kNoSession;
  if (stream == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFMEMO);
  *stream = nullptr;
  if (length < 0 || length > zq::kLargestStreamBuffer || (bytes == nullptr && length > 0)) {
    return fail(s, ZQEARG, zq::WHO_ZQFMEMO);
  }
  ZQSTREAM* layer = nullptr;
  if (zqfbal(s, length, 0, 0, 0, &layer) != 0) return -1;
  if (length > 0) std::memcpy(layer->base, bytes, count_of(length));
  layer->len = static_cast<int16_t>(length);
  layer->fill = memory_end;
  *stream = layer;
  return 0;
}

// zqfmemo over a text without its NUL.
ZQAPI int32_t zqfstro(ZQSESS* s, const char* text, ZQSTREAM** stream) noexcept {
  if (s == nullptr) return kNoSession;
  if (stream == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFSTRO);
  *stream = nullptr;
  if (text == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFSTRO);
  int32_t length = 0;
  while (text[length] != '\0' && length <= zq::kLargestStreamBuffer) ++length;
  if (length > zq::kLargestStreamBuffer) return fail(s, ZQEARG, zq::WHO_ZQFSTRO);
  return zqfmemo(s, text, length, stream);
}

}  // extern "C"
