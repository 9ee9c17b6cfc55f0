// callback_layer.cc: the callback layer "f" (zqffop), laid over an open
// stream, through which a host application inserts text of its own where
// the stream holds a sequence with final byte "[".
//
// Outside raw mode the layer turns the inner text into internal text: a
// backslash escape is decoded, ESC "[" is taken as CSI, a tag from "<"
// through ">" is dropped and a form feed ends the text. A sequence with final
// byte "[" is offered to the callback (operation 1); when it takes it, the
// refill ends there and the next refills deliver what the callback reads
// (operation 4) until it has no more, framed by markup:
//
//   ... text CSI "4v" CSI "32701m" | inserted text ... | CSI "32721m" CSI "3v" CSI "]" text ...
//
// The layer's position words are the callback's n words, then the state word:
// its low 8 bits are the generic positioning's buffer offset, above them the
// kState... bits. The words are those of each buffer's start, so the generic
// seek brings the callback back with them: every refill of an insert first
// seeks the callback to the words (operation 3) and, after the read, stores
// where it stands (operation 2). The saved area thus holds n + 1 words and
// the inner chain's position behind them.
//
// The layer is a block of its own over a chain of another block: its close
// (ZQSFDCLS) closes the callback, the inner chain (unless the layer keeps it
// open) and frees the layer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bpi/documents/access_block.h"
#include "bpi/documents/control_sequences.h"
#include "bpi/documents/vocabulary.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"

namespace {

using zq::fail;
using zq::FirstFailure;
using zq::documents::kCallbackSlots;
using zq::documents::kCsi;
using zq::documents::kEsc;
using zq::documents::kEscCsi;
using zq::documents::kFormFeed;
using zq::documents::kLineFeed;
using zq::documents::SequenceKind;

// Bits of the state word (the layer's last position word).
constexpr ZQSPOS kStateFirstRefill = 0x100;
constexpr ZQSPOS kStateFormFeed = 0x200;  // the text has ended
constexpr ZQSPOS kStateRaw = 0x400;
constexpr ZQSPOS kStateKeepInner = 0x800;
constexpr ZQSPOS kStateInsert = 0x1000;  // the callback's text is being delivered

// Operations of the application callback.
constexpr int32_t kOpOpen = 0;
constexpr int32_t kOpSequence = 1;
constexpr int32_t kOpTell = 2;
constexpr int32_t kOpSeek = 3;
constexpr int32_t kOpRead = 4;
constexpr int32_t kOpClose = 5;
constexpr int32_t kNoCallback = -1;  // what an open answers when it declines

constexpr int32_t kBufferSize = 255;
constexpr int32_t kMarkupRoom = 80;      // a refill copies while more than this is free
constexpr int32_t kLargestCallbackWords = 65534;
constexpr int32_t kSequenceEntries = 16;
constexpr int32_t kSequenceText = 64;

// The markup around an insert, and at the start of the text.
struct Markup {
  int32_t parameter;  // -1: none
  SequenceKind kind;
};
constexpr Markup kTextStart[] = {{zq::documents::kModeNoWords, zq::documents::kMode}};
constexpr Markup kInsertStart[] = {{zq::documents::kModePositions, zq::documents::kMode},
                                   {zq::documents::kRenditionPush, zq::documents::kRendition}};
constexpr Markup kInsertEnd[] = {{zq::documents::kRenditionPop, zq::documents::kRendition},
                                 {zq::documents::kModeNoWords, zq::documents::kMode},
                                 {-1, zq::documents::kFieldEnd}};

// The bits of the state word that the layer's flags fix: a position never
// changes them.
constexpr ZQSPOS kStateModes = kStateRaw | kStateKeepInner;

// The private area.
struct CallbackLayer {
  ZQFXTCB callback;  // NULL: the layer works without one
  int32_t handle;    // what the callback's open gave
  ZQSPOS modes;      // kStateModes bits of the flags
};

CallbackLayer* private_of(ZQSTREAM* layer) { return static_cast<CallbackLayer*>(layer->priv); }
int32_t callback_words(const ZQSTREAM* layer) { return layer->nwords - 1; }

int32_t call(ZQSTREAM* layer, int32_t operation, void* record, int32_t count) {
  const CallbackLayer* p = private_of(layer);
  return p->callback(layer->session, operation, p->handle, layer->next, record, count);
}

// A callback operation that failed: its own error when it set one, else
// error 43 with who.
int32_t callback_failed(ZQSESS* s, const ZQERR& before, int32_t who) {
  const ZQERR& now = s->error;
  if (now.zqerrno == before.zqerrno && now.zqerrsub == before.zqerrsub && now.zqerrwho == before.zqerrwho) {
    return fail(s, ZQEIO, who);
  }
  return -1;
}

// Tell (2) or seek (3) of the callback over the layer's words: 0, or -1
// with the error set.
int32_t move_callback(ZQSTREAM* layer, int32_t operation, ZQSPOS* words, int32_t who) {
  const ZQERR before = layer->session->error;
  if (call(layer, operation, words, callback_words(layer)) != 0) return callback_failed(layer->session, before, who);
  return 0;
}

// Writes the markup at out, which has room; gives the bytes written.
int32_t put_markup(unsigned char* out, const Markup* markup, std::size_t count) {
  int32_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    out[n++] = static_cast<unsigned char>(kCsi);
    if (markup[i].parameter >= 0) {
      char digits[12];
      int32_t k = 0;
      for (int32_t v = markup[i].parameter; k == 0 || v > 0; v /= 10) digits[k++] = static_cast<char>('0' + v % 10);
      while (k > 0) out[n++] = static_cast<unsigned char>(digits[--k]);
    }
    if (markup[i].kind.intermediate != 0) out[n++] = static_cast<unsigned char>(markup[i].kind.intermediate);
    out[n++] = static_cast<unsigned char>(markup[i].kind.final_byte);
  }
  return n;
}

template <std::size_t N>
int32_t put_markup(unsigned char* out, const Markup (&markup)[N]) {
  return put_markup(out, markup, N);
}

// The callback's next piece of the insert into the empty buffer: the bytes
// placed, 0 when the insert has ended (the callback cannot go back to its
// words, has no more, or cannot tell where it stands), -1 with ZQSFERR when
// it claims more bytes than the buffer holds.
int32_t read_insert(ZQSTREAM* layer, ZQSPOS* words) {
  if (move_callback(layer, kOpSeek, words, zq::WHO_CALLBACK_FILL) != 0) return 0;
  const int32_t got = call(layer, kOpRead, layer->base, layer->bufsize);
  if (got <= 0) return 0;
  if (got > layer->bufsize) {
    layer->flags |= ZQSFERR;
    return fail(layer->session, ZQEARG, zq::WHO_CALLBACK_FILL);
  }
  if (move_callback(layer, kOpTell, words, zq::WHO_CALLBACK_FILL) != 0) return 0;
  return got;
}

// What a refill makes of the inner stream from used bytes on: gives the
// bytes in the buffer, with the state's form-feed and insert bits set where
// the text ended or an insert begins.
int32_t copy_inner(ZQSTREAM* layer, ZQSPOS* words, ZQSPOS* state, int32_t used) {
  ZQSTREAM* inner = layer->next;
  unsigned char* out = layer->base;
  const bool raw = (*state & kStateRaw) != 0;
  const bool offered = private_of(layer)->callback != nullptr;
  while (used < layer->bufsize - kMarkupRoom) {
    int32_t c = ZQFGETC(inner);
    if (c < 0) break;
    if (c == '\\') {
      const int32_t decoded = zqfnxtc(inner, c, 0);
      if (decoded == -1) break;
      out[used++] = static_cast<unsigned char>(decoded < 0 ? -decoded : decoded);
      continue;
    }
    if (c == kFormFeed) {
      *state |= kStateFormFeed;
      break;
    }
    if (c == kEsc) {
      if (zqfpbuf(inner) != kEscCsi) {
        out[used++] = static_cast<unsigned char>(c);
        continue;
      }
      (void)ZQFGETC(inner);
      c = kCsi;
    }
    if (c == '<' && !raw) {
      do {
        c = ZQFGETC(inner);
      } while (c >= 0 && c != '>');
      if (c < 0) break;
      continue;
    }
    if (c != kCsi) {
      out[used++] = static_cast<unsigned char>(c);
      continue;
    }
    int32_t entries[kSequenceEntries];
    char text[kSequenceText];
    const int32_t count = zqucseq(inner, entries, kSequenceEntries, ZQSQCOPY, text, sizeof text);
    if (count < 1 || entries[0] < 0) break;
    if (offered && entries[0] == zq::documents::kFieldStart.final_byte) {
      const ZQERR before = layer->session->error;
      if (call(layer, kOpSequence, entries, count) == 0 &&
          move_callback(layer, kOpTell, words, zq::WHO_CALLBACK_FILL) == 0) {
        *state |= kStateInsert;
        if (!raw) {
          used += put_markup(out + used, kInsertStart);
        } else if (used == 0) {
          out[used++] = static_cast<unsigned char>(kLineFeed);
        }
        return used;
      }
      layer->session->error = before;  // declined: the sequence stays in the text
    }
    const std::size_t length = std::strlen(text);
    std::memcpy(out + used, text, length);
    used += static_cast<int32_t>(length);
  }
  return used;
}

int32_t callback_fill(ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  const int32_t n = callback_words(layer);
  const CallbackLayer* p = private_of(layer);
  // The state of a position from elsewhere (another layer, or damaged)
  // keeps the layer's own modes, and no insert without a callback.
  ZQSPOS state = (words[n] & ~(zq::kGenericOffsetMask | kStateModes)) | p->modes;
  if (p->callback == nullptr) state &= ~kStateInsert;
  int32_t used = 0;
  if ((state & kStateFormFeed) == 0) {
    const bool raw = (state & kStateRaw) != 0;
    if ((state & kStateFirstRefill) != 0) {
      state &= ~kStateFirstRefill;
      if (!raw) used += put_markup(layer->base, kTextStart);
    }
    if ((state & kStateInsert) != 0) {
      const int32_t got = read_insert(layer, words);
      if (got < 0) {
        layer->len = 0;
        return -1;
      }
      if (got == 0) {
        state &= ~kStateInsert;
        if (!raw) used += put_markup(layer->base + used, kInsertEnd);
        used = copy_inner(layer, words, &state, used);
      } else {
        used = got;
      }
    } else {
      used = copy_inner(layer, words, &state, used);
    }
  }
  words[n] = state;
  layer->len = static_cast<int16_t>(used);
  return zqfbchk(layer);
}

// Tell and seek: the callback's own words first, then the generic work.
int32_t callback_tell(ZQSTREAM* layer, ZQSPOS* words) noexcept {
  if (layer->flags != 0 && move_callback(layer, kOpTell, layer->words, zq::WHO_CALLBACK_TELL) != 0) return -1;
  return zq::stream_generic_tell(layer, words);
}

int32_t callback_seek(ZQSTREAM* layer, const ZQSPOS* words) noexcept {
  if (layer->flags != 0 && move_callback(layer, kOpSeek, const_cast<ZQSPOS*>(words), zq::WHO_CALLBACK_SEEK) != 0) {
    return -1;
  }
  return zq::stream_generic_seek(layer, words);
}

// Gives the callback's slot back, when the block still holds it for this
// layer.
void release_slot(ZQSTREAM* layer) {
  ZQFXTAB* t = layer->session->document_access;
  const int32_t slot = layer->state - 1;
  if (t != nullptr && slot >= 0 && slot < kCallbackSlots && t->callbacks[slot] == private_of(layer)->callback) {
    t->callbacks[slot] = nullptr;
  }
  layer->state = 0;
}

int32_t callback_close(ZQSTREAM* layer) noexcept {
  ZQSESS* s = layer->session;
  FirstFailure first(s);
  if (private_of(layer)->callback != nullptr) {
    (void)call(layer, kOpClose, nullptr, 0);
    release_slot(layer);
  }
  const bool keep_inner = (private_of(layer)->modes & kStateKeepInner) != 0;
  if (!keep_inner && layer->next != nullptr && zqfclose(layer->next) != 0) first.keep();
  layer->flags = 0;
  zqfbfr(layer);
  return first.finish();
}

// The first free callback slot, or -1.
int32_t free_slot(const ZQFXTAB* t) {
  for (int32_t slot = 0; slot < kCallbackSlots; ++slot) {
    if (t->callbacks[slot] == nullptr) return slot;
  }
  return -1;
}

// Whether the session's block still holds slot for callback. The callback
// runs engine code of its own while the layer is being built: it may lay
// layers that take slots, or end the block (and make another).
bool holds_slot(const ZQSESS* s, int32_t slot, ZQFXTCB callback) {
  const ZQFXTAB* t = s->document_access;
  return t != nullptr && t->callbacks[slot] == callback;
}

// Gives back a slot taken for callback, when the block still holds it.
void give_back(ZQSESS* s, int32_t slot, ZQFXTCB callback) {
  if (slot >= 0 && holds_slot(s, slot, callback)) s->document_access->callbacks[slot] = nullptr;
}

}  // namespace

extern "C" {

// Lays an "f" layer over inner and returns it, or NULL: 8 for no inner
// stream or a callback asking for more words than a layer holds, 63 for a
// callback without the document-access block, or the failure of the layer's
// allocation or of the inner chain's tell. With all slots taken, or when the
// callback declines or cannot tell where it stands, the layer works without
// it. Flags: ZQFFRAW, ZQFFKEEP.
ZQAPI ZQSTREAM* zqffop(ZQSESS* s, ZQSTREAM* inner, int32_t argument, ZQFXTCB callback, int32_t flags) noexcept {
  if (s == nullptr) return nullptr;
  const int32_t inner_words = inner != nullptr && inner->session == s ? zqftsize(inner) : -1;
  if (inner_words < 0) {
    fail(s, ZQEARG, zq::WHO_ZQFFOP);
    return nullptr;
  }
  ZQFXTAB* t = s->document_access;
  if (callback != nullptr && t == nullptr) {
    fail(s, ZQENOACT, zq::WHO_ZQFFOP);
    return nullptr;
  }
  ZQSPOS state = kStateFirstRefill;
  if ((flags & ZQFFRAW) != 0) state |= kStateRaw;
  if ((flags & ZQFFKEEP) != 0) state |= kStateKeepInner;

  CallbackLayer own{nullptr, 0, state & kStateModes};
  int32_t n = 0;
  int32_t slot = callback != nullptr ? free_slot(t) : -1;
  if (slot >= 0) {
    t->callbacks[slot] = callback;  // taken before the open, which may lay layers of its own
    int32_t word = flags;
    const int32_t handle = callback(s, kOpOpen, argument, inner, &word, 1);
    if (handle != kNoCallback) {
      own.callback = callback;
      own.handle = handle;
      n = word;
      if (n < 0 || n > kLargestCallbackWords) {
        (void)callback(s, kOpClose, handle, inner, nullptr, 0);
        give_back(s, slot, callback);
        fail(s, ZQEARG, zq::WHO_ZQFFOP);
        return nullptr;
      }
      if (!holds_slot(s, slot, callback)) {
        // The block that held the slot has ended: the layer goes on without it.
        (void)callback(s, kOpClose, handle, inner, nullptr, 0);
        own.callback = nullptr;
        own.handle = 0;
        n = 0;
      }
    }
    if (own.callback == nullptr) {
      give_back(s, slot, callback);
      slot = -1;
    }
  }

  ZQSTREAM* layer = nullptr;
  if (zqfbal(s, kBufferSize, n + 1, sizeof(CallbackLayer), n + 1 + inner_words, &layer) != 0) {
    if (own.callback != nullptr) {
      (void)callback(s, kOpClose, own.handle, inner, nullptr, 0);
      give_back(s, slot, callback);
    }
    return nullptr;
  }
  layer->next = inner;
  layer->mode[0] = inner->mode[0];
  layer->mode[1] = inner->mode[1];
  layer->fill = callback_fill;
  layer->close = callback_close;
  layer->flags |= ZQSFDCLS;
  *private_of(layer) = own;
  if (own.callback != nullptr) {
    const ZQERR before = s->error;
    if (move_callback(layer, kOpTell, layer->words, zq::WHO_ZQFFOP) == 0 && holds_slot(s, slot, callback)) {
      layer->state = static_cast<uint16_t>(slot + 1);
      layer->tell = callback_tell;
      layer->seek = callback_seek;
    } else {
      // It cannot tell where it stands, so it could never be brought back
      // (or its slot has gone with the block): the layer goes on without it.
      (void)call(layer, kOpClose, nullptr, 0);
      give_back(s, slot, callback);
      private_of(layer)->callback = nullptr;
      s->error = before;
    }
  }
  layer->words[n] = state;
  std::memcpy(layer->saved, layer->words, static_cast<std::size_t>(n + 1) * sizeof(ZQSPOS));
  if (inner_words > 0 && zqftell(inner, layer->saved + n + 1) != 0) {
    ZQERR kept = s->error;
    if (private_of(layer)->callback != nullptr) {
      (void)call(layer, kOpClose, nullptr, 0);
      release_slot(layer);
    }
    zqfbfr(layer);
    s->error = kept;
    return nullptr;
  }
  return layer;
}

}  // extern "C"
