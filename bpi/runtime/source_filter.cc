// source_filter.cc: the source layer, filter "s" of the filter chain syntax
// (zqfsin, zqfsop), the innermost layer of every chain, and the same layer
// used without a chain (zqfsopn, zqfsdopn, zqfsfini). It reads and writes a
// file through a raw descriptor with a 512-byte buffer and keeps its own byte
// position, so it installs its own tell and seek.
//
// Element text, after an optional "s" (the filter's own name):
//   [mode] [#n | member offset]
//   mode   r, w (create or truncate), a (append), + (read and write), b (no
//          effect); r, w, a take up to two more "+"/"b", "+" and "b" one
//   #n     use raw descriptor n, already open
//   digits the file offset of an archive member's header: reads see that
//          member's data only
// The file name "-" stands for standard input (read modes) or output.
//
// Position words (source_filter.h): word 0 is the file offset the layer
// accounts for; a member layer adds the member's end, header and data start.
//
// Invariants:
//   1. Reading (ZQSFWPOS clear): the buffer holds the file bytes that end at
//      word 0; cur .. cur + len are those not yet got. A seek that leaves the
//      buffer sets len to -k: the next refill starts at word 0 and skips k
//      bytes (ZQSFPBK marks such a buffer).
//   2. Writing (ZQSFWPOS set): the buffer starts at word 0 in the file, and
//      the descriptor's recorded offset stands there too; base .. cur wait to
//      be written (ZQSFDIRT).
//   3. A layer whose descriptor belongs to the descriptor cache (ZQSFCHD)
//      hands the descriptor back at its close instead of closing it.
//
// The descriptor cache: the last archive file opened with a member offset
// stays open in the session's filter context area "ZQSFILT", so that the next
// member of the same archive is read without opening the file again. It
// holds one descriptor; a member of another archive closes the cached one
// when no layer uses it, and otherwise forgets it, leaving it to its layer.
// The descriptor is taken again only while the name still leads to the file
// it has open (an archive replaced since is opened afresh), and a name longer
// than 255 characters is never recorded.
//
// Member headers the open accepts (all numbers octal ASCII digits):
//   "A7" form:                    portable ASCII cpio ("odc") form:
//   OFFSET SIZE FIELD             OFFSET SIZE FIELD
//        0    2 "A7"                   0    6 "070707"
//        2   11 data length            6   57 dev, ino, mode, uid, gid,
//       13  n+1 name and NUL                   nlink, rdev, mtime, namesize
//    14 + n     data                  63   11 data length (filesize)
//                                      76  n+1 name and NUL, then the data
// The cpio name size field is not used: the name ends at its NUL.
#include "bpi/runtime/source_filter.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bpi/platform/files.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"

namespace {

using zq::fail;

constexpr int32_t kNoSession = -200;

constexpr const char* kCacheName = "ZQSFILT";
constexpr std::size_t kCachePathSize = 256;

// The per-session descriptor cache, the bytes of the context area "ZQSFILT".
struct ZQSFCACH {
  int32_t descriptor;          // raw descriptor of the cached archive
  int32_t free;                // non-zero when no open layer uses it
  char path[kCachePathSize];   // the file name it was opened for; empty when none
};
static_assert(sizeof(ZQSFCACH) == 264, "the cache's layout: descriptor, free flag, path");

// Open flags the mode letters build (raw_files: ZQRFOPN). Bit 1 has no meaning
// of its own; a read open always carries it.
constexpr int32_t kReadFlags = ZQRFREAD | 0x1;
constexpr int32_t kBinaryFlag = 0x1000;

// The header of an "A7" member and of a portable ASCII cpio member.
constexpr int32_t kSizeDigits = 11;
constexpr int32_t kCpioFieldBytes = 63;  // after "07": the rest of the magic up to the name size

constexpr uint16_t kEndFlags = ZQSFEOF | ZQSFERR;

uint16_t with(uint16_t flags, uint16_t bits) { return static_cast<uint16_t>(flags | bits); }
uint16_t without(uint16_t flags, uint16_t bits) { return static_cast<uint16_t>(flags & ~bits); }

int32_t word(const ZQSTREAM* layer, int32_t index) { return static_cast<int32_t>(layer->words[index]); }
void set_word(ZQSTREAM* layer, int32_t index, int32_t value) { layer->words[index] = static_cast<ZQSPOS>(value); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Refusal of a slot called on a layer that is not live: error 8, -1.
int32_t refuse(ZQSTREAM* layer, int32_t who) {
  if (layer == nullptr || layer->session == nullptr) return -1;
  return fail(layer->session, ZQEARG, who);
}

// Moves the descriptor's recorded offset (and the system position) to offset.
// On failure: error 32 (who 538), ZQSFERR, -1.
int32_t reposition(ZQSTREAM* layer, int32_t offset) {
  if (zqrfio(layer->session, layer->fd, offset, 0, nullptr, 0) < 0) {
    layer->flags = with(layer->flags, ZQSFERR);
    return fail(layer->session, ZQESEEK, zq::WHO_SOURCE_REPOSITION, layer->session->error.zqerrsub);
  }
  return 0;
}

// File offset of the buffer's start while reading: the bytes base .. cur + len
// end at word 0.
int32_t read_buffer_start(const ZQSTREAM* layer) {
  return word(layer, zq::kSourceOffset) - static_cast<int32_t>(layer->cur - layer->base) - layer->len;
}

// The cache, or NULL without touching the error block when the session has
// none yet.
ZQSFCACH* find_cache(ZQSESS* s) {
  ZQERR kept{};
  (void)zqegsav(s, &kept);
  auto* cache = static_cast<ZQSFCACH*>(zqfcaget(s, kCacheName));
  (void)zqessav(s, &kept);
  return cache;
}

// Dispose routine of the cache: closes the archive it still holds.
int32_t dispose_cache(ZQSESS* s, void* bytes) noexcept {
  auto* cache = static_cast<ZQSFCACH*>(bytes);
  if (cache->path[0] != '\0') {
    (void)zqrfcls(s, cache->descriptor);
    cache->path[0] = '\0';
  }
  return 0;
}

// Parses a decimal number at p (leading blanks and a minus sign allowed) and
// returns the character after it, or NULL when there is no digit.
const char* parse_number(const char* p, int32_t* value) {
  while (*p == ' ' || *p == '\t') ++p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (!is_digit(*p)) return nullptr;
  int64_t n = 0;
  for (; is_digit(*p); ++p) {
    if (n <= INT32_MAX) n = n * 10 + (*p - '0');
  }
  if (n > INT32_MAX) n = INT32_MAX;
  *value = static_cast<int32_t>(negative ? -n : n);
  return p;
}

// The mode part of an element text.
struct ParsedMode {
  int32_t flags = kReadFlags;
  char letter = '\0';           // the mode letter, '\0' when the text has none
  const char* rest = nullptr;   // the current character after the mode
};

// Parses the mode letters at p. A letter that starts a mode allows further
// "+" and "b"; when the allowance runs out, parsing stays on the last letter
// consumed, which then stands before whatever follows.
ParsedMode parse_mode(const char* p) {
  ParsedMode m;
  int32_t allowed = 0;
  switch (lower(*p)) {
    case 'r': allowed = 2; break;
    case 'w': m.flags = (m.flags & ~ZQRFREAD) | ZQRFWRITE; allowed = 2; break;
    case 'a': m.flags = (m.flags & ~ZQRFREAD) | ZQRFWRITE | ZQRFAPPEND; allowed = 2; break;
    case '+': m.flags |= ZQRFWRITE; allowed = 1; break;
    case 'b': m.flags |= kBinaryFlag; allowed = 1; break;
    default: m.rest = p; return m;
  }
  m.letter = lower(*p);
  while (allowed > 0) {
    ++p;
    if (*p == '\0') break;
    const char c = lower(*p);
    if (c == '+') {
      m.flags |= ZQRFWRITE | ZQRFREAD;
    } else if (c == 'b') {
      m.flags |= kBinaryFlag;
    } else {
      break;
    }
    --allowed;
  }
  m.rest = p;
  return m;
}

// Whether a run of mode letters at p is followed by a member offset.
// Such an element is refused: the chain gives a layer with a mode letter one
// position word, while a member needs four, and a write mode would truncate
// the whole archive.
bool mode_before_offset(const char* p) {
  const char* q = p;
  while (*q != '\0' && std::strchr("rwa+b", lower(*q)) != nullptr) ++q;
  return q != p && is_digit(*q);
}

// -------------------------------------------------------------------------
// Slots
// -------------------------------------------------------------------------

// Write-back, shared by flush, seek and close (who 541): writes base .. cur at
// the buffer's start. A layer that was reading first moves the descriptor to
// where its buffer starts and turns into a writing one (ZQSFWPOS).
int32_t write_back(ZQSTREAM* layer) {
  if ((layer->flags & ZQSFDIRT) == 0) return 0;
  ZQSESS* s = layer->session;
  if ((layer->flags & ZQSFWPOS) == 0) {
    const int32_t start = read_buffer_start(layer);
    if (reposition(layer, start) != 0) return -1;
    set_word(layer, zq::kSourceOffset, start);
    layer->flags = with(layer->flags, ZQSFWPOS);
  }
  const bool had_failed = (layer->flags & ZQSFERR) != 0;
  const auto count = static_cast<int32_t>(layer->cur - layer->base);
  if (count > 0 && zqrfio(s, layer->fd, -1, ZQRFPUT, layer->base, count) != count) {
    layer->flags = with(layer->flags, ZQSFERR);
    return -1;
  }
  set_word(layer, zq::kSourceOffset, word(layer, zq::kSourceOffset) + count);
  layer->flags = without(layer->flags, ZQSFDIRT);
  if (had_failed) return fail(s, ZQEWRITE, zq::WHO_SOURCE_WRITE_BACK);
  return 0;
}

// Fill (who 124): refills from word 0, skipping the k bytes a seek left
// pending (len = -(k + 1) here, after the inline get's decrement), and hands
// out the first byte. -1 with len 0 at the end, after an error, and while
// bytes wait to be written.
int32_t source_fill(ZQSTREAM* layer) noexcept {
  if (!zq::source_is_live(layer)) {
    if (layer != nullptr) layer->len = 0;
    return refuse(layer, zq::WHO_SOURCE_FILL);
  }
  int32_t n = layer->bufsize;
  if ((layer->flags & ZQSFMEMB) != 0) {
    n = word(layer, zq::kMemberEnd) - word(layer, zq::kSourceOffset);
    if (n > layer->bufsize) n = layer->bufsize;
    if (n <= 0) layer->flags = with(layer->flags, ZQSFEOF);
  }
  if ((layer->flags & (ZQSFDIRT | kEndFlags)) == 0) {
    int32_t k = -layer->len - 1;
    if (k < 0) k = 0;
    ZQSESS* s = layer->session;
    const int32_t count = zqrfio(s, layer->fd, word(layer, zq::kSourceOffset), ZQRFGET, layer->base, n);
    if (count > 0) set_word(layer, zq::kSourceOffset, word(layer, zq::kSourceOffset) + count);
    layer->flags = without(layer->flags, ZQSFPBK);
    layer->cur = layer->base + k;
    const int32_t left = count - k - 1;
    if (left >= 0) {
      layer->len = static_cast<int16_t>(left);
      return *layer->cur++;
    }
    if (count == k) {
      // The end, where the bytes to be skipped end (a seek to the end).
      layer->flags = with(layer->flags, ZQSFEOF);
    } else {
      // A read that failed, or ended inside the bytes to be skipped.
      layer->flags = with(layer->flags, ZQSFERR);
      fail(s, ZQEREAD, zq::WHO_SOURCE_FILL, count < 0 ? s->error.zqerrsub : 0);
    }
  }
  layer->len = 0;
  return -1;
}

// Flush (who 536): writes the buffer out and makes it a write buffer whose
// start is word 0, then stores c unless it is -1. A read buffer with bytes
// still unread keeps them (they are written back unchanged); one with a skip
// pending starts at the skip's end instead, so that bytes never read are
// never written.
int32_t source_flush(int32_t c, ZQSTREAM* layer) noexcept {
  if (!zq::source_is_live(layer)) return refuse(layer, zq::WHO_SOURCE_FLUSH);
  if ((layer->flags & ZQSFERR) != 0) {
    layer->len = 0;
    return -1;
  }
  if (write_back(layer) != 0) return -1;
  if ((layer->flags & ZQSFWPOS) != 0) {
    layer->cur = layer->base;
  } else if (c == -1) {
    return -1;  // a read buffer with nothing to write stays as it is
  } else if (layer->len < 0) {
    const int32_t start = word(layer, zq::kSourceOffset) - layer->len;
    if (reposition(layer, start) != 0) return -1;
    set_word(layer, zq::kSourceOffset, start);
    layer->cur = layer->base;
  } else if (layer->len == 0) {
    layer->cur = layer->base;
  } else {
    const int32_t start = read_buffer_start(layer);
    if (reposition(layer, start) != 0) return -1;
    set_word(layer, zq::kSourceOffset, start);
  }
  layer->flags = without(layer->flags, ZQSFPBK);
  layer->len = static_cast<int16_t>(layer->bufsize - (layer->cur - layer->base));
  if (c == -1) return -1;
  layer->flags = with(layer->flags, ZQSFDIRT | ZQSFWPOS);
  *layer->cur++ = static_cast<unsigned char>(c);
  --layer->len;
  return c & 0xFF;
}

// Tell (who 540): the byte offset of cur in the file, into words[0] only.
int32_t source_tell(ZQSTREAM* layer, ZQSPOS* words) noexcept {
  if (!zq::source_is_live(layer) || words == nullptr) return refuse(layer, zq::WHO_SOURCE_TELL);
  words[0] = static_cast<ZQSPOS>(zq::source_position(layer));
  return 0;
}

// Seek (who 539) to the offset in words[0]. A target inside the current read
// buffer only moves cur; any other empties the buffer and leaves a skip for
// the next refill (invariant 1). Refused with error 22, the position kept, for
// a target before 0, after the end already met, or outside the member's data:
// the archive's other bytes are not the member's to read.
int32_t source_seek(ZQSTREAM* layer, const ZQSPOS* words) noexcept {
  if (!zq::source_is_live(layer) || words == nullptr) return refuse(layer, zq::WHO_SOURCE_SEEK);
  const auto t = static_cast<int32_t>(words[0]);
  const int32_t at = word(layer, zq::kSourceOffset);
  const bool member = (layer->flags & ZQSFMEMB) != 0;
  if (t < 0 || ((layer->flags & ZQSFEOF) != 0 && t > at) ||
      (member && (t < word(layer, zq::kMemberData) || t > word(layer, zq::kMemberEnd)))) {
    return fail(layer->session, ZQEEOF, zq::WHO_SOURCE_SEEK);
  }
  layer->flags = without(layer->flags, kEndFlags);
  if (write_back(layer) != 0) return -1;

  if ((layer->flags & (ZQSFDIRT | ZQSFWPOS | ZQSFPBK)) == 0 && t < at && layer->len >= 0) {
    unsigned char* end = layer->cur + layer->len;
    if (at - t <= end - layer->base) {
      layer->len = static_cast<int16_t>(at - t);
      layer->cur = end - layer->len;
      return 0;
    }
  }
  const int32_t skip = t % layer->bufsize;
  layer->flags = with(without(layer->flags, ZQSFDIRT | ZQSFWPOS), ZQSFPBK);
  layer->cur = layer->base + layer->bufsize;
  layer->len = static_cast<int16_t>(-skip);
  set_word(layer, zq::kSourceOffset, t - skip);
  return reposition(layer, t - skip);
}

// Close (who 122). A layer over the cached descriptor hands it back to the
// cache at offset 0, without writing the buffer; any other writes it back and
// closes its descriptor, except standard input and output. Returns the
// write-back's failure, else the close's result.
int32_t source_close(ZQSTREAM* layer) noexcept {
  if (!zq::source_is_live(layer)) return refuse(layer, zq::WHO_SOURCE_CLOSE);
  ZQSESS* s = layer->session;
  int32_t result = 0;
  if ((layer->flags & ZQSFCHD) != 0) {
    ZQSFCACH* cache = find_cache(s);
    if (cache == nullptr) {
      result = fail(s, ZQEFAIL, zq::WHO_SOURCE_CLOSE);
    } else if (cache->descriptor == layer->fd && cache->path[0] != '\0') {
      cache->free = 1;
      (void)zqrfio(s, layer->fd, 0, 0, nullptr, 0);
      set_word(layer, zq::kSourceOffset, 0);
    } else {
      result = zq::close_descriptor(s, layer->fd, zq::WHO_SOURCE_CLOSE);
    }
  } else {
    result = write_back(layer);
    if (layer->fd != 0 && layer->fd != 1) {
      ZQERR kept{};
      (void)zqegsav(s, &kept);
      const int32_t closed = zq::close_descriptor(s, layer->fd, zq::WHO_SOURCE_CLOSE);
      if (result != 0) {
        (void)zqessav(s, &kept);  // the write-back's error is the one to report
      } else {
        result = closed;
      }
    }
  }
  layer->state = 0;
  return result;
}

// Reads the member header at word 2 through the layer and confines the layer
// to the member's data (ZQSFMEMB). A damaged header or one cut short leaves
// ZQSFERR or ZQSFEOF for the caller to report.
void open_member(ZQSTREAM* layer) {
  if (zq::source_seek_to(layer, word(layer, zq::kMemberHeader)) != 0) {
    layer->flags = with(layer->flags, ZQSFERR);
    return;
  }
  auto damaged = [layer] { layer->flags = with(layer->flags, ZQSFERR); };
  const int32_t first = ZQFGETC(layer);
  if ((first != '0' && first != 'A') || ZQFGETC(layer) != '7') return damaged();
  if (first == '0') {
    for (int32_t i = 0; i < kCpioFieldBytes; ++i) {
      const int32_t c = ZQFGETC(layer);
      if (c < '0' || c > '7') return damaged();
    }
  }
  uint64_t size = 0;
  for (int32_t i = 0; i < kSizeDigits; ++i) size = size * 8 + (static_cast<uint32_t>(ZQFGETC(layer)) & 7U);
  for (int32_t c = ZQFGETC(layer); c != 0; c = ZQFGETC(layer)) {
    if (c < 0) return;  // the end or a read fault, already flagged
  }
  if ((layer->flags & kEndFlags) != 0) return;

  const int32_t data = zq::source_position(layer);
  if (size > static_cast<uint64_t>(INT32_MAX - data)) return damaged();
  const int32_t end = data + static_cast<int32_t>(size);
  set_word(layer, zq::kMemberData, data);
  set_word(layer, zq::kMemberEnd, end);
  const int32_t excess = word(layer, zq::kSourceOffset) - end;
  if (excess > 0) {
    // The buffer holds bytes past the member: they are not the member's.
    layer->len = static_cast<int16_t>(layer->len - excess);
    set_word(layer, zq::kSourceOffset, end);
    if (reposition(layer, end) != 0) return;
  }
  layer->flags = with(layer->flags, ZQSFMEMB);
}

// The cached descriptor for another member of the archive name, or -1. It is
// taken only when free and when name still leads to the file it has open; an
// archive replaced or removed since leaves its descriptor closed and the cache
// empty, so that the name is opened afresh.
int32_t take_cached(ZQSESS* s, const char* name) {
  ZQSFCACH* cache = find_cache(s);
  if (cache == nullptr || cache->free == 0 || cache->path[0] == '\0' || std::strcmp(cache->path, name) != 0) {
    return -1;
  }
  if (!zq::platform::name_leads_to(name, zqrftofd(s, cache->descriptor))) {
    (void)zqrfcls(s, cache->descriptor);
    cache->path[0] = '\0';
    return -1;
  }
  cache->free = 0;
  return cache->descriptor;
}

// Sets the session's message to format with the file name.
void set_message(ZQSESS* s, const char* format, const char* file_name) {
  char text[400];
  std::snprintf(text, sizeof text, format, file_name);
  (void)zqesmsg(s, text);
}

}  // namespace

namespace zq {

bool source_is_live(const ZQSTREAM* layer) noexcept {
  return layer != nullptr && layer->session != nullptr && layer->state == ZQSKFILE && layer->nwords >= 1 &&
         layer->words != nullptr && layer->base != nullptr && layer->bufsize > 0;
}

int32_t source_position(ZQSTREAM* layer) noexcept {
  if (!source_is_live(layer)) return refuse(layer, WHO_SOURCE_TELL);
  const int32_t at = word(layer, kSourceOffset);
  if ((layer->flags & ZQSFWPOS) != 0) return at + static_cast<int32_t>(layer->cur - layer->base);
  return at - layer->len;
}

int32_t source_seek_to(ZQSTREAM* layer, int32_t offset) noexcept {
  const ZQSPOS target = static_cast<ZQSPOS>(offset);
  return source_seek(layer, &target);
}

int32_t source_write_back(ZQSTREAM* layer) noexcept {
  if (!source_is_live(layer)) return refuse(layer, WHO_SOURCE_WRITE_BACK);
  return write_back(layer);
}

int32_t close_descriptor(ZQSESS* s, int32_t fd, int32_t who) noexcept {
  ZQERR kept{};
  (void)zqegsav(s, &kept);
  (void)zqesall(s, 0, 0, 0);
  (void)zqrfcls(s, fd);
  if (s->error.zqerrno != 0) return fail(s, ZQEFAIL, who, s->error.zqerrsub);
  (void)zqessav(s, &kept);
  return 0;
}

}  // namespace zq

extern "C" {

// Info routine of filter "s": a source with its own positioning, a 512-byte
// buffer, four position words when a member offset follows the "s".
ZQAPI int32_t zqfsin(ZQSESS* s, const char* /*file_name*/, const char* element, ZQFINFO* info) noexcept {
  if (s == nullptr) return kNoSession;
  if (info == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFSIN);
  info->flags = ZQFISRC | ZQFIOWNP;
  info->buffer_size = zq::kSourceBufferSize;
  const bool member = element != nullptr && element[0] != '\0' && is_digit(element[1]);
  info->position_words = member ? zq::kMemberPositionWords : 1;
  info->private_size = 0;
  return 0;
}

// Open routine of filter "s": opens file_name (or takes a descriptor) as the
// element text says and makes layer a source layer over it. 0, or -1 with the
// error (and for a failed open or a bad member header the message) set; the
// layer is closed again when a member header could not be read.
ZQAPI int32_t zqfsop(const char* file_name, const char* element, ZQSTREAM* layer, int32_t /*reserved*/) noexcept {
  if (layer == nullptr || layer->session == nullptr) return kNoSession;
  ZQSESS* s = layer->session;
  const char* name = file_name != nullptr ? file_name : "";
  const char* p = element != nullptr ? element : "";
  if (lower(*p) == 's') ++p;

  if (mode_before_offset(p)) return fail(s, ZQEARG, zq::WHO_ZQFSOP);
  const ParsedMode mode = parse_mode(p);
  p = mode.rest;
  if (is_digit(*p) && (layer->nwords < zq::kMemberPositionWords || layer->words == nullptr)) {
    return fail(s, ZQEARG, zq::WHO_ZQFSOP);  // no room for the member's words
  }

  int32_t flags = mode.flags;
  int32_t fd = -1;
  bool taken_from_cache = false;
  if (*p == '#') {
    const char* after = parse_number(p + 1, &fd);
    if (after == nullptr) {
      fd = -1;
      fail(s, ZQEARG, zq::WHO_ZQFSOP);
    } else {
      p = after;
    }
  } else if (std::strcmp(name, "-") == 0) {
    if ((flags & ZQRFREAD) != 0) {
      fd = 0;
    } else if ((flags & (ZQRFWRITE | ZQRFAPPEND)) != 0) {
      fd = 1;
    }
  } else {
    if (mode.letter == 'w') {
      flags |= ZQRFTRUNC;
    } else if (is_digit(*p)) {
      fd = take_cached(s, name);
      taken_from_cache = fd >= 0;
    }
    if (!taken_from_cache && mode.letter == 'a') flags |= ZQRFOPENCR;
    if (!taken_from_cache) fd = zqrfopen(s, name, flags, 0);
  }
  if (fd < 0) {
    set_message(s, "s-filter[1]: failed to open %s", name);
    return -1;
  }

  if (zqfsfini(s, fd, layer) != 0) return -1;
  int32_t offset = 0;
  if (!is_digit(*p) || parse_number(p, &offset) == nullptr) return 0;

  set_word(layer, zq::kMemberHeader, offset);
  // A name the cache's path cannot hold is not recorded (a cut one would
  // stand for another file): the cache keeps what it has, and the layer closes
  // its own descriptor.
  const std::size_t name_length = std::strlen(name);
  const bool recorded = name_length < kCachePathSize;
  ZQSFCACH* cache = find_cache(s);
  if (cache == nullptr) {
    cache = static_cast<ZQSFCACH*>(zqfcanew(s, kCacheName, static_cast<int32_t>(sizeof(ZQSFCACH)), dispose_cache));
    if (cache == nullptr) return -1;
  } else if (recorded && cache->path[0] != '\0' && cache->free != 0 && !taken_from_cache) {
    (void)zqrfcls(s, cache->descriptor);
  }
  layer->flags = with(layer->flags, ZQSFCHD);
  if (recorded) {
    cache->free = 0;
    cache->descriptor = fd;
    std::memcpy(cache->path, name, name_length + 1);
  }

  open_member(layer);
  if ((layer->flags & kEndFlags) != 0) {
    (void)source_close(layer);
    fail(s, ZQEIO, zq::WHO_ZQFSOP);
    set_message(s, "s-filter[2]: I/O failed file %s", name);
    return -1;
  }
  return 0;
}

// A standalone source layer: zqfsop on a layer of its own. The mode is an
// element text without the filter name; four position words when it starts
// with a member offset. NULL when the open fails, with the open's error.
ZQAPI ZQSTREAM* zqfsopn(ZQSESS* s, const char* path, const char* mode) noexcept {
  if (s == nullptr) return nullptr;
  const bool member = mode != nullptr && is_digit(mode[0]);
  ZQSTREAM* layer = nullptr;
  if (zqfbal(s, zq::kSourceBufferSize, member ? zq::kMemberPositionWords : 1, 0, 0, &layer) != 0) return nullptr;
  layer->next = nullptr;
  if (zqfsop(path, mode, layer, 0) != 0) {
    ZQERR kept{};
    (void)zqegsav(s, &kept);
    (void)zqfclose(layer);
    (void)zqessav(s, &kept);
    return nullptr;
  }
  return layer;
}

// A source layer over descriptor fd in total_size bytes: the caller's memory
// (ZQSFNOFR, which must be 8-aligned) or a block allocated here. The buffer
// takes what the head and the position words leave. NULL with error 8 when
// total_size leaves no buffer; NULL with no error when the block cannot be had.
ZQAPI ZQSTREAM* zqfsdopn(ZQSESS* s, int32_t fd, int32_t total_size, void* memory, int32_t member) noexcept {
  if (s == nullptr) return nullptr;
  const int32_t words = member != 0 ? zq::kMemberPositionWords : 1;
  const auto head = static_cast<int32_t>(zq::stream_layer_size(0, words, 0, 0, 0));
  if (total_size <= head) {
    fail(s, ZQEARG, zq::WHO_ZQFSDOPN);
    return nullptr;
  }
  int32_t buffer = total_size - head;
  if (buffer > zq::kLargestStreamBuffer) buffer = zq::kLargestStreamBuffer;
  const bool own = memory == nullptr;
  if (own) memory = zq::platform::allocate(static_cast<std::size_t>(total_size));
  if (memory == nullptr) return nullptr;
  if (zqfbin(s, buffer, words, 0, 0, 0, memory) != 0) {
    if (own) zq::platform::release(memory);
    return nullptr;
  }
  auto* layer = static_cast<ZQSTREAM*>(memory);
  (void)zqfsfini(s, fd, layer);
  if (own) {
    layer->allocsize = total_size;
  } else {
    layer->flags = with(layer->flags, ZQSFNOFR);
  }
  return layer;
}

// Bytes zqfsdopn needs for a buffer of buffer_size bytes and one position word.
ZQAPI int32_t zqflsize(int32_t buffer_size) noexcept {
  return static_cast<int32_t>(zq::stream_layer_size(buffer_size, 1, 0, 0, 0));
}

ZQAPI int32_t zqfbfsz(int32_t /*unused*/) noexcept { return zq::kSourceBufferSize; }

// Makes a laid-out layer a live source layer over fd, positioned where the
// descriptor's recorded offset stands.
ZQAPI int32_t zqfsfini(ZQSESS* s, int32_t fd, ZQSTREAM* layer) noexcept {
  if (s == nullptr) return kNoSession;
  if (layer == nullptr || layer->words == nullptr || layer->nwords < 1 || layer->base == nullptr ||
      layer->bufsize <= 0) {
    return fail(s, ZQEARG, zq::WHO_ZQFSDOPN);
  }
  layer->fd = static_cast<int16_t>(fd);
  layer->flags = ZQSFOPEN;
  layer->state = ZQSKFILE;
  for (int32_t i = 0; i < layer->nwords; ++i) layer->words[i] = 0;
  const int32_t at = zqrftell(s, fd);
  set_word(layer, zq::kSourceOffset, at < 0 ? 0 : at);
  layer->next = nullptr;
  layer->cur = layer->base;
  layer->len = 0;
  layer->close = source_close;
  layer->fill = source_fill;
  layer->flush = source_flush;
  layer->tell = source_tell;
  layer->seek = source_seek;
  return 0;
}

}  // extern "C"
