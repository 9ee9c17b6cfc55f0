// record_streams.cc: the record bodies of an indexed catalog and the record
// streams over them: the read slot (zqcdrd) with zqcdgnxt, zqcrfbch and
// zqcrfint, the write slot (zqcdwr) with zqcdpnxt, zqcwfstr and zqcwfint,
// the commit of a write stream at its close, zqcdhndl, and zqufatt.
//
// A record body is the payload of the record's chain of blocks, read in
// chain order: a sequence of fields, each an id (1 byte, or 2 bytes
// big-endian with the catalog flag 0x80) and its value. Id 0, or the end of
// the chain where an id would start, ends it; the rest of the last block is
// 0.
//   ID     VALUE
//    3     text, NUL-terminated      document entry: file name
//    5     4 bytes                   document entry: entry time
//    6     text                      document entry: filter list
//    7     1 byte (2 with wide ids)  document entry: entry word
//    8     2 bytes                   document entry: entry flags (the last part)
//   22     text                      DTD text (the header record)
//   24     2-byte length n, n bytes  counted binary value; one per record
//   26     4 bytes                   record write time; exactly one per record
//   31     the first: a 4-byte packed date (its first byte 0); a later one a
//          text, or a 4-byte date when its first byte is 0
//   other  text                      user field
// Writers give id 23 for a date as a 4-byte number: it is stored as 31.
//
// A record stream is one ZQSTREAM layer whose extra area holds the block
// being read or written and whose private area holds RecordStream, after
// two pointer-sized words that the close hooks of the field streams keep
// their data in. The layer's buffer fields are a window:
//   reading  base..cur+len is the part of the current value that lies in the
//            block (at most up to its NUL), or the day text of a date; a get
//            past it runs the fill slot, which moves the window to the next
//            part, loading the next block, and returns -1 at the value's end;
//   writing  base..base+bufsize is where the current value's next bytes may
//            go in the block (or the date text buffer); a put past it runs
//            the flush slot, which checks the bytes, writes the full block
//            out and chooses the next.
// Blocks of a read stream come through the load hooks of its RecordBlocks
// (record_streams.h), which fill the buffer (block, limit, at) and name the
// part held (current) and the next to load (next, 0 at the body's end),
// counting blocks_left: load for the next part, seek_load for the part a
// saved position names. The parser, the fill, the tell and the seek only go
// through them, so that another body layout (the sequential driver's runs
// of blocks, in a buffer that make_stream sizes for them) is read by the
// same parser.
//
// Value positions: every user field, later text date and counted binary
// value adds the value-position step to a running total, which starts at
// origin - step, and reports it; its length then adds to the total. With
// count-dates the first date counts too (total + step + 3, then step + 11).
// Fields not selected count as well.
//
// Position of a read stream (zqftell, zqfseek), nine words:
//   0 record number          3 value-position total    6 fixed bytes still to come
//   1 block held             4 bytes left in the window (the date: packed date)
//   2 kind of value          5 window offset in block  7 stream flags
//                                                      8 blocks still allowed
#include <cstddef>
#include <cstring>
#include <new>

#include "bpi/catalog/index_driver.h"
#include "bpi/catalog/record_streams.h"
#include "bpi/platform/clock.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace cv = zq::cv;
namespace cd = zq::cd;

constexpr int32_t kPositionWords = 9;
constexpr int32_t kChainEnd = -2;       // what body_byte returns past the last block
constexpr int32_t kLargestWindow = zq::kLargestStreamBuffer;
constexpr int32_t kDayTextLength = 8;   // yyyymmdd
constexpr int32_t kDateTextRoom = 18;   // characters of a first date written as text
constexpr uint32_t kLargestNarrowId = 254;
constexpr uint32_t kLargestWideId = 64010;
constexpr int32_t kDateKind = 2;        // packed dates of zqdhston and zqdhnjss
constexpr int32_t kDosEpochOffset = 0x7C543000;

// Field ids with a meaning of their own.
constexpr uint16_t kFileName = 3;
constexpr uint16_t kEntryTime = 5;
constexpr uint16_t kFilterList = 6;
constexpr uint16_t kEntryWord = 7;
constexpr uint16_t kEntryFlags = 8;
constexpr uint16_t kDtdText = 22;
constexpr uint16_t kDateNumber = 23;
constexpr uint16_t kCounted = 24;
constexpr uint16_t kWriteTime = 26;
constexpr uint16_t kDate = 31;

// Kinds of the current value (position word 2).
enum Kind : uint16_t {
  kNoValue = 0,    // before the first field
  kText = 1,       // a text that does not count for positions
  kFixed = 2,
  kDayText = 4,    // a date, handed out as its day text
  kUserText = 9,   // a text that counts
  kLaterDate = 10, // writing: a later date text, which must not be empty
  kFirstDate = 11, // writing: the first date as text, into the date buffer
  kEnded = 16,
};

// Stream flags (position word 7, read streams); the dates seen are in bits 8 up.
constexpr uint32_t kValueOpen = 0x01;
constexpr uint32_t kCounting = 0x02;
constexpr uint32_t kFlagBits = 0xFF;

enum Role : uint16_t { kReading = 1, kWriting = 2, kRewriting = 3 };

// Once-only marks of a write stream.
constexpr uint16_t kWroteTime = 1;
constexpr uint16_t kWroteCounted = 2;
constexpr uint16_t kWholeEntry = 0x1F;  // the five parts of a document entry

struct RecordStream : cd::RecordBlocks {
  void* pinned;    // the collection block pinned through handle (none until handles exist)
  uint16_t handle;
  uint16_t role;
  uint16_t id_width;
  uint16_t header;  // 1: the header record
  ZQERR error;       // the error of a failed stream
  bool failed;

  // reading
  uint16_t kind;
  uint32_t flags;    // kValueOpen, kCounting, dates seen << 8
  int32_t total;
  int32_t fixed_left;
  uint32_t date;     // the packed date whose day text is out
  const unsigned char* counted_from;  // where the counting of the window began
  int32_t read_flags;
  bool releases_lock;
  uint16_t id_count;
  uint16_t* ids;
  char day_text[kDayTextLength + 1];

  // writing
  int32_t write_flags;
  int32_t way;       // 1 the record's own chain, 2 the free list, 3 the end of the file
  uint32_t first;    // the first block of the new chain
  uint32_t old_first;
  uint32_t hash;
  uint32_t store_status;
  int32_t fields_left;
  int32_t entries_left;
  uint16_t once;
  uint16_t parts;
  uint16_t dates;
  uint16_t wkind;
  int32_t value_bytes;  // bytes of the current value so far
  bool started;         // a field was begun
  bool detached;        // the free list's head was taken off for its blocks
  char date_text[kDateTextRoom + 1];
};

RecordStream* state_of(ZQSTREAM* stream) noexcept { return static_cast<RecordStream*>(stream->priv); }

int32_t read_fill(ZQSTREAM* stream) noexcept;
int32_t write_flush(int32_t c, ZQSTREAM* stream) noexcept;

bool is_read_stream(const ZQSTREAM* stream) noexcept {
  return stream != nullptr && stream->session != nullptr && stream->fill == read_fill && stream->priv != nullptr;
}
bool is_write_stream(const ZQSTREAM* stream) noexcept {
  return stream != nullptr && stream->session != nullptr && stream->flush == write_flush && stream->priv != nullptr;
}

// Fails a stream: its error is kept for every later call.
int32_t fail_stream(ZQSTREAM* stream, RecordStream* rs) noexcept {
  ZQSESS* s = stream->session;
  if (!rs->failed) {
    rs->error = s->error;
    rs->failed = true;
  }
  s->error = rs->error;
  stream->flags |= ZQSFERR;
  stream->len = 0;
  stream->bufsize = 0;
  stream->base = stream->cur;
  return -1;
}

int32_t fail_with(ZQSTREAM* stream, RecordStream* rs, int32_t error, int32_t who, int32_t sub = 0) noexcept {
  (void)fail(stream->session, error, who, sub);
  return fail_stream(stream, rs);
}

int64_t block_offset(const ZQCVOL* v, const ZQCDESC* d, uint32_t block) noexcept {
  return v->header_size + (static_cast<int64_t>(block) - 1) * d->block_size;
}

// The largest block number the entry width holds.
uint32_t largest_block(const ZQCVOL* v) noexcept {
  return v->width == 2 ? 0xFFFFu : (v->width == 3 ? 0xFFFFFFu : 0xFFFFFFFFu);
}

// ---- the stream block ----

// Lays out a record stream with a buffer of buffer_bytes (one block here; a
// run of blocks for a loader that reads several), in the reuse stream when
// it is large enough (one too small is freed), else in a new block. The
// layer is open; streams of ordinary records belong to the caller's memory
// (ZQSFNOFR). NULL with 14 (who) when there is no memory.
ZQSTREAM* make_stream(ZQCVOL* v, ZQCDESC* d, ZQSTREAM* reuse, int32_t id_count, bool header, int32_t buffer_bytes,
                      int32_t who) noexcept {
  ZQSESS* s = v->session;
  const auto priv = static_cast<int32_t>(sizeof(RecordStream) + static_cast<std::size_t>(id_count) * 2);
  const std::size_t size = zq::stream_layer_size(0, kPositionWords, priv, 0, buffer_bytes);
  void* memory = nullptr;
  int32_t allocsize = 0;
  if (reuse != nullptr && reuse->allocsize > 0 && static_cast<std::size_t>(reuse->allocsize) >= size) {
    memory = reuse;
    allocsize = reuse->allocsize;
  } else {
    if (reuse != nullptr) zqfbfr(reuse);
    memory = zq::platform::allocate(size);
    if (memory == nullptr) {
      (void)fail(s, ZQENOMEM, who);
      return nullptr;
    }
    allocsize = static_cast<int32_t>(size);
  }
  if (zqfbin(s, 0, kPositionWords, priv, 0, buffer_bytes, memory) != 0) {
    zq::platform::release(memory);
    return nullptr;
  }
  auto* stream = static_cast<ZQSTREAM*>(memory);
  stream->next = nullptr;
  stream->allocsize = allocsize;
  stream->flags = static_cast<uint16_t>(ZQSFOPEN | (header ? 0 : ZQSFNOFR));
  auto* rs = new (stream->priv) RecordStream{};
  rs->volume = v;
  rs->descriptor = d;
  rs->id_width = (v->flags & cv::kWideFieldIds) != 0 ? 2 : 1;
  rs->header = header ? 1 : 0;
  rs->block = static_cast<unsigned char*>(stream->extra);
  rs->payload = d->block_size - 2 * v->width;
  rs->blocks_left = d->max_blocks;
  rs->ids = id_count > 0 ? reinterpret_cast<uint16_t*>(rs + 1) : nullptr;
  stream->base = rs->block;
  stream->cur = rs->block;
  return stream;
}

// ---- reading ----

// The indexed chain: block read whole, its owner the record's, within the
// blocks allowed. 0, or -1: 28 (who 1081), or the read's error.
int32_t load_chain_block(ZQSTREAM* stream, cd::RecordBlocks* rs, uint32_t block) noexcept {
  ZQCVOL* v = rs->volume;
  ZQCDESC* d = rs->descriptor;
  ZQSESS* s = stream->session;
  const int64_t offset = block_offset(v, d, block);
  if (rs->blocks_left <= 0 || block == 0 || offset + d->block_size > INT32_MAX) {
    return fail(s, ZQEBADCAT, zq::WHO_CD_BLOCK_READ, static_cast<int32_t>(block));
  }
  const int32_t got = zqrfio(s, v->data_fd, static_cast<int32_t>(offset), ZQRFGET, rs->block, d->block_size);
  if (got < 0) return -1;
  if (got != d->block_size) return fail(s, ZQEBADCAT, zq::WHO_CD_BLOCK_READ, static_cast<int32_t>(block));
  const auto owner = static_cast<uint32_t>(zqucl(rs->block + rs->payload, v->width));
  if (owner != static_cast<uint32_t>(rs->record)) {
    return fail(s, ZQEBADCAT, zq::WHO_CD_BLOCK_READ, static_cast<int32_t>(block));
  }
  --rs->blocks_left;
  rs->current = block;
  rs->next = static_cast<uint32_t>(zqucl(rs->block + rs->payload + v->width, v->width));
  rs->limit = rs->payload;
  rs->at = 0;
  return 0;
}

// The next byte of the body, kChainEnd past the end of the chain, or -1.
int32_t body_byte(ZQSTREAM* stream, RecordStream* rs) noexcept {
  while (rs->at >= rs->limit) {
    if (rs->next == 0) return kChainEnd;
    if (rs->load(stream, rs, rs->next) != 0) return -1;
  }
  return rs->block[rs->at++];
}

// A byte inside a value: the end of the chain there is damage (28, who 1364).
int32_t value_byte(ZQSTREAM* stream, RecordStream* rs) noexcept {
  const int32_t c = body_byte(stream, rs);
  if (c == kChainEnd) return fail(stream->session, ZQEBADCAT, zq::WHO_CD_VALUE_CUT);
  return c;
}

// A fixed-size number inside a value, big-endian. 0 or -1.
int32_t value_number(ZQSTREAM* stream, RecordStream* rs, int32_t bytes, uint32_t* value) noexcept {
  uint32_t n = 0;
  for (int32_t i = 0; i < bytes; ++i) {
    const int32_t c = value_byte(stream, rs);
    if (c < 0) return -1;
    n = n << 8 | static_cast<uint32_t>(c);
  }
  *value = n;
  return 0;
}

void set_window(ZQSTREAM* stream, RecordStream* rs, unsigned char* from, int32_t n) noexcept {
  stream->base = from;
  stream->cur = from;
  stream->len = static_cast<int16_t>(n);
  rs->counted_from = from;
}

// Moves the window to the next part of the current value: 1 with bytes in
// it, 0 at the value's end (a text's NUL consumed), -1 with the error.
int32_t next_part(ZQSTREAM* stream, RecordStream* rs) noexcept {
  if ((rs->flags & kCounting) != 0) rs->total += static_cast<int32_t>(stream->cur - rs->counted_from);
  rs->counted_from = stream->cur;
  if ((rs->flags & kValueOpen) == 0 || rs->kind == kDayText) return 0;
  if (rs->kind == kFixed && rs->fixed_left == 0) return 0;
  while (rs->at >= rs->limit) {
    if (rs->next == 0) return fail(stream->session, ZQEBADCAT, zq::WHO_CD_VALUE_CUT);
    if (rs->load(stream, rs, rs->next) != 0) return -1;
  }
  unsigned char* from = rs->block + rs->at;
  int32_t n = rs->limit - rs->at;
  if (rs->kind == kFixed) {
    if (n > rs->fixed_left) n = rs->fixed_left;
    if (n > kLargestWindow) n = kLargestWindow;
    rs->fixed_left -= n;
  } else {
    if (n > kLargestWindow) n = kLargestWindow;
    const void* nul = std::memchr(from, 0, static_cast<std::size_t>(n));
    if (nul != nullptr) n = static_cast<int32_t>(static_cast<const unsigned char*>(nul) - from);
    if (n == 0) {
      ++rs->at;
      return 0;
    }
  }
  rs->at += n;
  set_window(stream, rs, from, n);
  return 1;
}

// Ends the current value: 0 at its end, -1 with the error.
int32_t end_value(ZQSTREAM* stream, RecordStream* rs, int32_t result) noexcept {
  stream->len = 0;
  rs->flags &= ~kValueOpen;
  if (result < 0) return fail_stream(stream, rs);
  return 0;
}

// The fill slot: the next byte of the current value, -1 at its end or on an
// error (8, who 1075, before the first field; 25, who 2102, once the stream
// is closed, whose volume may be gone).
int32_t read_fill(ZQSTREAM* stream) noexcept {
  RecordStream* rs = state_of(stream);
  stream->len = 0;
  if ((stream->flags & ZQSFOPEN) == 0) return fail(stream->session, ZQENOTOPN, zq::WHO_CD_STREAM);
  if (rs->failed) return fail_stream(stream, rs);
  if (rs->kind == kNoValue) return fail(stream->session, ZQEARG, zq::WHO_CD_GET);
  const int32_t more = next_part(stream, rs);
  if (more <= 0) {
    (void)end_value(stream, rs, more);
    return -1;
  }
  --stream->len;
  return *stream->cur++;
}

// Skips what is left of the current value. 0 or -1.
int32_t skip_value(ZQSTREAM* stream, RecordStream* rs) noexcept {
  for (;;) {
    if (stream->len > 0) stream->cur += stream->len;
    stream->len = 0;
    const int32_t more = next_part(stream, rs);
    if (more <= 0) return end_value(stream, rs, more);
  }
}

bool listed(const RecordStream* rs, uint32_t id) noexcept {
  for (uint16_t i = 0; i < rs->id_count; ++i) {
    if (rs->ids[i] == id) return true;
  }
  return false;
}

bool selected(const RecordStream* rs, uint32_t id) noexcept {
  const int32_t f = rs->read_flags;
  if ((f & ZQCRENTRY) != 0 && (id == kFileName || id == kEntryTime || id == kFilterList || id == kEntryWord ||
                               id == kEntryFlags || id == kWriteTime)) {
    return true;
  }
  if ((f & ZQCREXCL) != 0) return !listed(rs, id);
  switch (f & ZQCRALL) {
    case 3: return true;
    case 1: return listed(rs, id);
    case 2: return !listed(rs, id);
    default: return false;
  }
}

// The read stream's close: the entry lock given up when the stream holds it,
// the volume's stream count and state. 0, or -1 with the write-out's error.
int32_t read_close(ZQSTREAM* stream) noexcept {
  if ((stream->flags & ZQSFOPEN) == 0) return 0;
  RecordStream* rs = state_of(stream);
  ZQCVOL* v = rs->volume;
  zq::FirstFailure first(stream->session);
  if (rs->releases_lock && (v->buffer_state & (cv::kEntryLockHeld | cv::kHeaderRecordLock)) != 0 &&
      zqcdflsh(v, 1) != 0) {
    first.keep();
  }
  if (rs->role == kRewriting) {
    if (v->stream_state == kRewriting) v->stream_state = 0;
  } else if (v->read_streams > 0 && --v->read_streams == 0 && v->stream_state == kReading) {
    v->stream_state = 0;
  }
  stream->flags &= static_cast<uint16_t>(~ZQSFOPEN);
  stream->len = 0;
  return first.finish();
}

// The tell slot: the nine words of the read position.
int32_t read_tell(ZQSTREAM* stream, ZQSPOS* words) noexcept {
  if (!is_read_stream(stream) || (stream->flags & ZQSFOPEN) == 0) {
    return fail(stream->session, ZQENOTOPN, zq::WHO_CD_TELL);
  }
  RecordStream* rs = state_of(stream);
  const bool day = rs->kind == kDayText;
  const int32_t left = stream->len > 0 ? stream->len : 0;
  const int32_t counted = (rs->flags & kCounting) != 0 ? static_cast<int32_t>(stream->cur - rs->counted_from) : 0;
  words[0] = static_cast<ZQSPOS>(rs->record);
  words[1] = rs->current;
  words[2] = rs->kind;
  words[3] = static_cast<ZQSPOS>(rs->total + counted);
  words[4] = static_cast<ZQSPOS>(left);
  words[5] = static_cast<ZQSPOS>(day ? rs->at : rs->at - left);
  words[6] = day ? rs->date : static_cast<ZQSPOS>(rs->fixed_left);
  words[7] = rs->flags;
  words[8] = static_cast<ZQSPOS>(rs->blocks_left);
  return 0;
}

// The seek slot: a position of the same record (else 8, who 2101); the block
// is reloaded when it is not the one held.
int32_t read_seek(ZQSTREAM* stream, const ZQSPOS* words) noexcept {
  if (!is_read_stream(stream) || (stream->flags & ZQSFOPEN) == 0) {
    return fail(stream->session, ZQENOTOPN, zq::WHO_CD_SEEK);
  }
  RecordStream* rs = state_of(stream);
  ZQSESS* s = stream->session;
  if (rs->failed) return fail_stream(stream, rs);
  const auto block = words[1];
  const auto kind = static_cast<uint16_t>(words[2]);
  const auto left = static_cast<int32_t>(words[4]);
  const auto offset = static_cast<int32_t>(words[5]);
  const auto allowed = static_cast<int32_t>(words[8]);
  const bool known_kind = kind == kNoValue || kind == kText || kind == kFixed || kind == kDayText ||
                          kind == kUserText || kind == kEnded;
  if (words[0] != static_cast<ZQSPOS>(rs->record) || !known_kind || left < 0 || left > kLargestWindow ||
      offset < 0 || allowed < 0 || allowed > 0xFFFF) {
    return fail(s, ZQEARG, zq::WHO_CD_SEEK);
  }
  if (block != rs->current) {
    if (block == 0) return fail(s, ZQEARG, zq::WHO_CD_SEEK);
    rs->blocks_left = allowed + 1;
    if (rs->seek_load(stream, rs, block) != 0) return fail_stream(stream, rs);
  }
  rs->blocks_left = allowed;
  rs->kind = kind;
  rs->flags = words[7];
  rs->total = static_cast<int32_t>(words[3]);
  stream->flags &= static_cast<uint16_t>(~ZQSFEOF);
  if (kind == kDayText) {
    if (left > kDayTextLength || offset > rs->limit) return fail(s, ZQEARG, zq::WHO_CD_SEEK);
    rs->date = words[6];
    rs->at = offset;
    if ((rs->flags & kValueOpen) == 0) {
      set_window(stream, rs, rs->block + offset, 0);
      return 0;
    }
    (void)zqdhnjss(s, static_cast<int32_t>(rs->date), kDateKind, rs->day_text, kDayTextLength);
    set_window(stream, rs, reinterpret_cast<unsigned char*>(rs->day_text) + kDayTextLength - left, left);
    return 0;
  }
  if (offset + left > rs->limit) return fail(s, ZQEARG, zq::WHO_CD_SEEK);
  rs->fixed_left = static_cast<int32_t>(words[6]);
  rs->at = offset + left;
  set_window(stream, rs, rs->block + offset, left);
  return 0;
}

// ---- writing ----

// Puts the window's bytes into the value: a text must hold no NUL (71, who
// 1103). 0 or -1.
int32_t take_window(ZQSTREAM* stream, RecordStream* rs) noexcept {
  const auto n = static_cast<int32_t>(stream->cur - stream->base);
  stream->flags &= static_cast<uint16_t>(~ZQSFDIRT);
  if (n <= 0) return 0;
  if (rs->wkind != kFixed && std::memchr(stream->base, 0, static_cast<std::size_t>(n)) != nullptr) {
    return fail_with(stream, rs, ZQEFLDVAL, zq::WHO_CD_FIELD_VALUE);
  }
  rs->value_bytes += n;
  if (rs->wkind == kFirstDate) return 0;
  rs->at += n;
  if (rs->wkind == kFixed) rs->fixed_left -= n;
  stream->base = stream->cur;
  return 0;
}

// Opens the window for the current value's next bytes.
void open_window(ZQSTREAM* stream, RecordStream* rs) noexcept {
  unsigned char* from = rs->block + rs->at;
  int32_t n = 0;
  switch (rs->wkind) {
    case kFirstDate:
      from = reinterpret_cast<unsigned char*>(rs->date_text) + rs->value_bytes;
      n = kDateTextRoom - rs->value_bytes;
      break;
    case kFixed:
      n = rs->payload - rs->at;
      if (n > rs->fixed_left) n = rs->fixed_left;
      break;
    case kText:
    case kUserText:
    case kLaterDate:
      n = rs->payload - rs->at;
      break;
    default:
      break;
  }
  if (n > kLargestWindow) n = kLargestWindow;
  if (rs->failed || n < 0) n = 0;
  stream->base = from;
  stream->cur = from;
  stream->bufsize = static_cast<int16_t>(n);
  stream->len = static_cast<int16_t>(n);
}

// What followed the current block on disk, for ways 1 and 2 (owner the
// record's in way 1, 0 in way 2; 28 otherwise). The next block, or -1.
int64_t old_next(RecordStream* rs) noexcept {
  const uint32_t owner = rs->way == 1 ? static_cast<uint32_t>(rs->record) : 0;
  return zqcvnxtb(rs->volume, rs->descriptor, rs->current, owner);
}

// The block after the last one of the data file. 0, or -1 with the error.
int64_t end_of_file_block(ZQCVOL* v, const ZQCDESC* d) noexcept {
  const int32_t size = zqrfsize(v->session, v->data_fd);
  if (size < 0) return -1;
  const int64_t area = size > v->header_size ? size - v->header_size : 0;
  return (area + d->block_size - 1) / d->block_size + 1;
}

// The first block of a chain begun after the end of the file: 0, or -1 with
// 44 (who 1102) when its number is beyond the entry width.
int32_t check_end_block(ZQCVOL* v, const ZQCDESC* d, int64_t* end) noexcept {
  *end = end_of_file_block(v, d);
  if (*end < 0) return -1;
  return *end > largest_block(v) ? fail(v->session, ZQECATFULL, zq::WHO_CD_BLOCK_NUMBER) : 0;
}

// Writes the current block with its trailer.
int32_t write_block(RecordStream* rs, uint32_t next) noexcept {
  ZQCVOL* v = rs->volume;
  ZQCDESC* d = rs->descriptor;
  ZQSESS* s = v->session;
  const int64_t offset = block_offset(v, d, rs->current);
  if (offset + d->block_size > INT32_MAX) return fail(s, ZQECATFULL, zq::WHO_CD_BLOCK_NUMBER);
  (void)zqulc(rs->record, rs->block + rs->payload, v->width);
  (void)zqulc(static_cast<int32_t>(next), rs->block + rs->payload + v->width, v->width);
  const int32_t put = zqrfio(s, v->data_fd, static_cast<int32_t>(offset), ZQRFPUT, rs->block, d->block_size);
  if (put < 0) return -1;
  return put == d->block_size ? 0 : fail(s, ZQEWRITE, zq::WHO_CD_PUT);
}

// Before the first block taken from the free list is written, the free
// list's head is taken off in the header (0 until the close gives it the
// rest of the list), so that no free list on disk leads to a block that
// holds part of a record. A write stopped part-way (a full disk) so leaves
// blocks that no chain reaches, lost space, rather than a head that every
// later write refuses as damaged. 0, or -1 with the header write's error and
// the head in memory as it was.
int32_t detach_free_list(RecordStream* rs) noexcept {
  ZQCVOL* v = rs->volume;
  if (rs->detached) return 0;
  const uint32_t head = v->free_head;
  if (zqcvsfre(v, rs->descriptor, 0) != 0) {
    v->free_head = head;
    return -1;
  }
  rs->detached = true;
  return 0;
}

// The block is full: the next one is chosen by the way, the block written
// with it, and the next made current. 0, or -1 with the stream failed: 36
// over the block limit (without the limit extension), 44 (who 1102) for a
// block number beyond the entry width, 28 for a chain of the wrong owner.
int32_t advance_block(ZQSTREAM* stream, RecordStream* rs) noexcept {
  ZQCVOL* v = rs->volume;
  ZQCDESC* d = rs->descriptor;
  if (rs->blocks_left <= 0) {
    if ((v->flags & cv::kLimitExtension) == 0 || d->max_blocks == 0xFFFF) {
      return fail_with(stream, rs, ZQERECFULL, zq::WHO_CD_PUT);
    }
    ++d->max_blocks;
    const uint32_t capacity = static_cast<uint32_t>(rs->payload) * d->max_blocks;
    d->value_capacity = static_cast<uint16_t>(capacity > 0xFFFF ? 0xFFFF : capacity);
  } else {
    --rs->blocks_left;
  }
  if (rs->way == 2 && detach_free_list(rs) != 0) return fail_stream(stream, rs);
  int64_t next = rs->way == 3 ? int64_t{rs->current} + 1 : old_next(rs);
  if (next < 0) return fail_stream(stream, rs);
  if (next == 0 && rs->way == 1) {
    rs->way = 2;
    next = v->free_head;
  }
  if (next == 0) {
    rs->way = 3;
    next = end_of_file_block(v, d);
    if (next < 0) return fail_stream(stream, rs);
  }
  if (next > largest_block(v)) return fail_with(stream, rs, ZQECATFULL, zq::WHO_CD_BLOCK_NUMBER);
  if (write_block(rs, static_cast<uint32_t>(next)) != 0) return fail_stream(stream, rs);
  rs->current = static_cast<uint32_t>(next);
  rs->at = 0;
  return 0;
}

// One byte of the body at the write point, a new block begun when the block
// is full. 0 or -1.
int32_t put_body(ZQSTREAM* stream, RecordStream* rs, int32_t c) noexcept {
  if (rs->at >= rs->payload && advance_block(stream, rs) != 0) return -1;
  rs->block[rs->at++] = static_cast<unsigned char>(c);
  return 0;
}

int32_t put_number(ZQSTREAM* stream, RecordStream* rs, uint32_t value, int32_t bytes) noexcept {
  for (int32_t i = bytes - 1; i >= 0; --i) {
    if (put_body(stream, rs, static_cast<int32_t>((value >> (8 * i)) & 0xFF)) != 0) return -1;
  }
  return 0;
}

// Finishes the current value: a text gets its NUL, a fixed value must be
// whole, the first date's text is written as a packed date, a later date
// text must not be empty (71, who 1103). 0 or -1.
int32_t finish_value(ZQSTREAM* stream, RecordStream* rs) noexcept {
  if (take_window(stream, rs) != 0) return -1;
  const uint16_t kind = rs->wkind;
  rs->wkind = kNoValue;
  open_window(stream, rs);
  switch (kind) {
    case kLaterDate:
      if (rs->value_bytes == 0) return fail_with(stream, rs, ZQEFLDVAL, zq::WHO_CD_FIELD_VALUE);
      return put_body(stream, rs, 0);
    case kText:
    case kUserText:
      return put_body(stream, rs, 0);
    case kFixed:
      return rs->fixed_left == 0 ? 0 : fail_with(stream, rs, ZQEFLDVAL, zq::WHO_CD_FIELD_VALUE);
    case kFirstDate: {
      rs->date_text[rs->value_bytes] = '\0';
      const int32_t packed = zqdhston(stream->session, rs->date_text, kDateKind);
      return put_number(stream, rs, static_cast<uint32_t>(packed), 4);
    }
    default:
      return 0;
  }
}

// The flush slot: takes the window's bytes and places c, beginning a new
// block when the block is full. c, or -1 with the stream failed: 8 (who 1079)
// before the first field, 71 (who 1103) for a NUL in a text, a byte beyond a
// fixed value or a first date text of more than 18 characters.
int32_t write_flush(int32_t c, ZQSTREAM* stream) noexcept {
  RecordStream* rs = state_of(stream);
  if (rs->failed) return fail_stream(stream, rs);
  if (take_window(stream, rs) != 0) return -1;
  if (c == -1) {
    open_window(stream, rs);
    return -1;
  }
  switch (rs->wkind) {
    case kNoValue:
      open_window(stream, rs);
      return fail(stream->session, ZQEARG, zq::WHO_CD_PUT);
    case kFixed:
      if (rs->fixed_left == 0) return fail_with(stream, rs, ZQEFLDVAL, zq::WHO_CD_FIELD_VALUE);
      break;
    case kFirstDate:
      return fail_with(stream, rs, ZQEFLDVAL, zq::WHO_CD_FIELD_VALUE);
    default:
      if (c == 0) return fail_with(stream, rs, ZQEFLDVAL, zq::WHO_CD_FIELD_VALUE);
      break;
  }
  if (put_body(stream, rs, c) != 0) return -1;
  ++rs->value_bytes;
  if (rs->wkind == kFixed) --rs->fixed_left;
  open_window(stream, rs);
  return c;
}

int32_t refuse_get(ZQSTREAM* stream) noexcept {
  stream->len = 0;
  return fail(stream->session, ZQEARG, zq::WHO_CD_GET);
}

// A counted field against the field limit: 36 (who 1077), or the limit
// raised by one under the limit extension.
int32_t count_field(ZQSTREAM* stream, RecordStream* rs) noexcept {
  if (rs->fields_left > 0) {
    --rs->fields_left;
    return 0;
  }
  if ((rs->volume->flags & cv::kLimitExtension) == 0) return fail_with(stream, rs, ZQERECFULL, zq::WHO_ZQCDPNXT);
  if (rs->descriptor->max_fields < 0xFFFF) ++rs->descriptor->max_fields;
  return 0;
}

// The entry (or the header record block) as a close found it, and whether
// the page was modified then.
struct OldEntry {
  uint32_t first;
  uint32_t word;
  uint16_t modified;
};

// Gives the entry of the stream's record (or the header record block) the
// new chain, the status and the hash; what it held goes into old. 0, or -1
// with the entry read's error.
int32_t point_entry(ZQCVOL* v, ZQCDESC* d, const RecordStream* rs, OldEntry* old) noexcept {
  if (rs->header != 0) {
    old->first = d->header_record;
    d->header_record = rs->first;
    return 0;
  }
  if (cd::read_entry(v, d, rs->record, v->single_entry != 0 ? ZQRFLOCKNW : 0) != 0) return -1;
  *old = OldEntry{v->current_block, v->current_status, static_cast<uint16_t>(v->buffer_state & cv::kPageModified)};
  cd::put_entry(v, rs->first, cd::word_of(v, rs->hash, rs->store_status));
  return 0;
}

// Puts back what point_entry changed, when its write-out did not reach the
// file: the file still holds the page as it was.
void restore_entry(ZQCVOL* v, ZQCDESC* d, const RecordStream* rs, const OldEntry& old) noexcept {
  if (rs->header != 0) {
    d->header_record = old.first;
    return;
  }
  cd::put_entry(v, old.first, old.word);
  v->buffer_state = static_cast<uint16_t>((v->buffer_state & ~cv::kPageModified) | old.modified);
}

// What a close writes out: the header for the header record or under the
// limit extension, then the page in single-entry mode or when entries were
// appended and the volume is not held exclusively. 0, or -1 with the first
// failure's error, the page not written after a header that was not.
int32_t write_out(ZQCVOL* v, ZQCDESC* d, const RecordStream* rs) noexcept {
  if ((rs->header != 0 || (v->flags & cv::kLimitExtension) != 0) && zqcvwhdr(v, d) != 0) return -1;
  const bool appended = (v->buffer_state & cv::kEntriesAppended) != 0 && (v->flags & cv::kExclusive) == 0;
  return (v->single_entry != 0 || appended) ? zqcdflsh(v, 0) : 0;
}

// The commit of a write stream at its close (see zqcdwr). 0, or -1 with the
// stream's first error.
int32_t write_close(ZQSTREAM* stream) noexcept {
  if ((stream->flags & ZQSFOPEN) == 0) return 0;
  RecordStream* rs = state_of(stream);
  ZQCVOL* v = rs->volume;
  ZQCDESC* d = rs->descriptor;
  ZQSESS* s = stream->session;
  zq::FirstFailure first(s);
  if (rs->failed) {
    s->error = rs->error;
    first.keep();
  } else if (finish_value(stream, rs) != 0) {
    first.keep();
  }
  // 1. The last block, with what followed it on disk.
  std::memset(rs->block + rs->at, 0, static_cast<std::size_t>(rs->payload - rs->at));
  // A last block that is neither the record's nor free (a damaged free list
  // led to it) belongs to another chain and is not written over.
  int64_t rest = 0;
  if (rs->way != 3 && (rest = old_next(rs)) < 0) {
    first.keep();
    rest = 0;
  } else if ((rs->way == 2 && detach_free_list(rs) != 0) || write_block(rs, 0) != 0) {
    first.keep();
    // The last block did not reach the file (a full disk past its end, where
    // the next chain will take it): the chain ends at the block before it.
    uint32_t block = rs->first;
    for (int32_t steps = 0; block != rs->current && steps < d->max_blocks; ++steps) {
      const int64_t next = zqcvnxtb(v, d, block, static_cast<uint32_t>(rs->record));
      if (next < 0) break;
      if (next == rs->current) {
        unsigned char end[4] = {};
        (void)zqrfio(s, v->data_fd, static_cast<int32_t>(block_offset(v, d, block) + rs->payload + v->width),
                     ZQRFPUT, end, v->width);
        break;
      }
      block = static_cast<uint32_t>(next);
    }
  }
  // 2. The free list.
  if (rs->way == 1) {
    if (rest != 0 && zqcvfrch(v, d, static_cast<uint32_t>(rest), static_cast<uint32_t>(rs->record)) != 0) {
      first.keep();
    }
  } else if (zqcvsfre(v, d, static_cast<uint32_t>(rest)) != 0) {
    first.keep();
  }
  // 3. A whole record.
  if (rs->header == 0 && ((rs->once & kWroteTime) == 0 || rs->parts != 0)) {
    (void)fail(s, ZQERSVTAG, zq::WHO_CD_WRITE_CLOSE);
    first.keep();
  }
  // 4. The chains and the entry. Into fresh blocks the entry's change is the
  // commit: the old chain is freed only after the change has been written
  // out as far as the close writes it (the header, the page). A change that
  // is not is taken back and the new chain freed instead, so that a failed
  // write leaves the entry, the header record block and the old chain as
  // they were. A failure to free the old chain after the commit leaves
  // blocks that no chain reaches, lost space but no lost record: the write
  // has succeeded.
  bool written_out = false;
  if ((rs->write_flags & ZQCWFRESH) != 0) {
    if (!first.failed()) {
      OldEntry old{};
      if (point_entry(v, d, rs, &old) != 0) {
        first.keep();
      } else {
        written_out = true;
        if (write_out(v, d, rs) != 0) {
          first.keep();
          restore_entry(v, d, rs, old);
        }
      }
    }
    const uint32_t chain = first.failed() ? rs->first : rs->old_first;
    const ZQERR kept = s->error;
    if (chain != 0 && zqcvfrch(v, d, chain, static_cast<uint32_t>(rs->record)) != 0) s->error = kept;
  } else {
    // A chain begun after the file's end whose first block never reached
    // the file (a full disk) is not given to the entry: the next block taken
    // there would belong to two records.
    bool unwritten = false;
    if (first.failed()) {
      const int64_t end = end_of_file_block(v, d);
      unwritten = end >= 0 && rs->first >= end;
    }
    OldEntry old{};
    if (!unwritten && point_entry(v, d, rs, &old) != 0) first.keep();
  }
  // 5. Write-outs and the lock.
  if (!written_out && write_out(v, d, rs) != 0) first.keep();
  if (v->single_entry != 0 && zqcdflsh(v, 1) != 0) first.keep();
  v->stream_state = 0;
  if (zqcvunlk(v) != 0) first.keep();
  stream->flags &= static_cast<uint16_t>(~(ZQSFOPEN | ZQSFDIRT));
  stream->len = 0;
  stream->bufsize = 0;
  return first.finish();
}

// Whether the chain from first is one the record may have, before it is
// written over in place: every block the owner's, no more blocks than a
// record may have (a chain that runs into itself has more). A damaged chain
// would otherwise be followed round its loop, the new body over its own
// first blocks. 0, or -1 with 28.
int32_t sound_chain(ZQCVOL* v, ZQCDESC* d, uint32_t first, uint32_t owner) noexcept {
  int32_t blocks = 1;
  for (int64_t next = zqcvnxtb(v, d, first, owner); next != 0; next = zqcvnxtb(v, d, static_cast<uint32_t>(next), owner)) {
    if (next < 0) return -1;
    if (++blocks > d->max_blocks) return fail(v->session, ZQEBADCAT, zq::WHO_ZQCDWR, static_cast<int32_t>(next));
  }
  return 0;
}

}  // namespace

namespace zq::cd {

RecordBlocks* record_blocks(ZQSTREAM* stream) noexcept { return state_of(stream); }

bool reuse_still_open(ZQSESS* s, ZQSTREAM* reuse, int32_t who) noexcept {
  if (reuse == nullptr || (reuse->flags & ZQSFOPEN) == 0) return false;
  (void)zqfclose(reuse);
  (void)fail(s, ZQEARG, who);
  return true;
}

ZQSTREAM* open_read_stream(ZQCVOL* v, ZQCDESC* d, ZQSTREAM* reuse, const uint16_t* ids, int32_t count,
                           int32_t flags, int32_t buffer_bytes, int32_t who) noexcept {
  ZQSTREAM* stream = make_stream(v, d, reuse, count, (flags & ZQCRHEADER) != 0, buffer_bytes, who);
  if (stream == nullptr) return nullptr;
  RecordStream* rs = state_of(stream);
  rs->role = kReading;
  rs->read_flags = flags;
  rs->id_count = static_cast<uint16_t>(count);
  if (count > 0) std::memcpy(rs->ids, ids, static_cast<std::size_t>(count) * sizeof(uint16_t));
  rs->total = d->position_origin - d->position_step;
  stream->close = read_close;
  stream->fill = read_fill;
  stream->tell = read_tell;
  stream->seek = read_seek;
  return stream;
}

}  // namespace zq::cd

// Opens the record at position->record (or, with read flag 0x20, the header
// record) as a read stream of its fields, in reuse when it is large enough.
// ids/count and the read flags select the fields; lock is the entry lock of
// single-entry mode (0 takes 0x30, and the stream then gives the lock up at
// its close). The stream, or NULL with the error (who 1082 unless said): 8
// for a reuse stream still open (it is closed), a bad argument or lock op
// (who 1084); 72 for a stream open that forbids the read; 89 without a
// header record; the entry's, the lock's or the first block's error. A reuse
// stream is freed when the open fails after it.
ZQSTREAM* zqcdrd(ZQCVOL* v, ZQCDESC* d, ZQSTREAM* reuse, ZQCPOS* position, const uint16_t* ids, int32_t count,
                 int32_t flags, int32_t lock) noexcept {
  if (v == nullptr || v->session == nullptr) return nullptr;
  ZQSESS* s = zqecall(v->session);
  if (cd::reuse_still_open(s, reuse, zq::WHO_ZQCDRD)) return nullptr;
  const bool header = (flags & ZQCRHEADER) != 0;
  const bool rewrite = (flags & ZQCRREWRT) != 0;
  const int32_t lock_bits = lock & cd::kLockBits;
  int32_t error = 0;
  int32_t who = zq::WHO_ZQCDRD;
  if (d == nullptr || (position == nullptr && !header) || count < 0 || count > 0xFFFF ||
      (count > 0 && ids == nullptr)) {
    error = ZQEARG;
  } else if (!cd::valid_lock_op(lock)) {
    error = ZQEARG;
    who = zq::WHO_CD_ENTRY;
  } else if (v->stream_state != 0 && (v->stream_state != kReading || v->single_entry != 0 || rewrite)) {
    error = ZQESTRMOPN;
  }
  if (error != 0) {
    if (reuse != nullptr) zqfbfr(reuse);
    (void)fail(s, error, who);
    return nullptr;
  }
  const int32_t op = lock_bits != 0 ? lock : (lock | ZQRFLOCKNW | ZQRFSHLOCK);
  ZQSTREAM* stream = cd::open_read_stream(v, d, reuse, ids, count, flags, d->block_size, zq::WHO_ZQCDRD);
  if (stream == nullptr) return nullptr;
  RecordStream* rs = state_of(stream);
  if (rewrite) rs->role = kRewriting;
  rs->load = load_chain_block;
  rs->seek_load = load_chain_block;
  rs->releases_lock = v->single_entry != 0 && lock_bits == 0;

  zq::FirstFailure first(s);
  uint32_t first_block = 0;
  if (header) {
    rs->record = static_cast<int32_t>(cd::kHeaderOwner);
    if (v->single_entry != 0) {
      if (zqrfio(s, v->data_fd, 253, op & cd::kLockBits, nullptr, 0) < 0) {
        first.keep();
      } else {
        v->buffer_state |= cv::kHeaderRecordLock;
        v->flags &= static_cast<uint16_t>(~cv::kHeaderCurrent);
        if (zqcvrhdr(v, d) != 0) first.keep();
      }
    }
    if (!first.failed() && d->header_record == 0) {
      (void)fail(s, ZQENODTD, zq::WHO_ZQCDRD);
      first.keep();
    }
    first_block = d->header_record;
  } else {
    rs->record = position->record;
    rs->status = position->status;
    if (cd::read_entry(v, d, position->record, op) != 0) first.keep();
    first_block = v->current_block;
  }
  if (!first.failed()) {
    if (first_block == 0) {
      rs->next = 0;
    } else if (load_chain_block(stream, rs, first_block) != 0) {
      first.keep();
    }
  }
  if (first.failed()) {
    if (rs->releases_lock || (header && v->single_entry != 0)) (void)zqcdflsh(v, 1);
    zqfbfr(stream);
    (void)first.finish();
    return nullptr;
  }
  if (rewrite) {
    v->stream_state = kRewriting;
  } else {
    v->stream_state = kReading;
    ++v->read_streams;
  }
  return stream;
}

// Opens a write stream for the record at position->record (0: a new record
// after the last, whose number is put in position->record), or with write
// flag 0x20 for the header record, under the catalog lock until its close.
// key (or none) gives the entry's hash; entries is the number of document
// entries the record may hold; position->status is the status the entry
// gets. The stream, or NULL (who 1085 unless said): 8 for a bad argument or
// a reuse stream still open (it is closed); 72 for a stream open other than
// a rewrite read; 44 (who 235) for a record number beyond the entry width;
// the lock's, the entry's or the index's error.
//
// Blocks are taken in one of three ways: 1 the record's own chain (it has a
// body and write flag 0x01 is not given), 2 the free list, 3 after the last
// block of the file; way 1 goes on with the free list, way 2 with the end of
// the file. Before the first block from the free list is written, the
// header's free head is set to 0, so that the list on disk never leads into
// the new chain. The close commits:
//   1. the last value is finished, the last block written with next 0;
//   2. ways 2 and 3: the rest of the free list becomes its head; way 1: the
//      unused rest of the old chain is freed;
//   3. a record without id 26, or with a document entry unfinished, is 70;
//   4. the entry (or the header record block) takes the new chain, the
//      status and the hash; the header is written for the header record or
//      under the limit extension, the page in single-entry mode or when
//      entries were appended (and the volume is not held exclusively);
//      with write flag 0x01 only a close that has failed in nothing so far
//      changes the entry, and one whose change does not reach the file puts
//      it back; then the old chain is freed, or on a failure the new one;
//   5. the lock is released.
ZQSTREAM* zqcdwr(ZQCVOL* v, ZQCDESC* d, ZQSTREAM* reuse, ZQCPOS* position, const char* key, int32_t entries,
                 int32_t flags) noexcept {
  if (v == nullptr || v->session == nullptr) return nullptr;
  ZQSESS* s = zqecall(v->session);
  if (cd::reuse_still_open(s, reuse, zq::WHO_ZQCDWR)) return nullptr;
  const bool header = (flags & ZQCWHEADER) != 0;
  const bool exclusive = (v->flags & cv::kExclusive) != 0;
  int32_t error = 0;
  if (d == nullptr || (position == nullptr && !header) || entries < 0 || (!header && position->record < 0)) {
    error = ZQEARG;
  } else if (v->stream_state != 0 && v->stream_state != kRewriting) {
    error = ZQESTRMOPN;
  }
  if (error != 0) {
    if (reuse != nullptr) zqfbfr(reuse);
    (void)fail(s, error, zq::WHO_ZQCDWR);
    return nullptr;
  }
  if (zqcvlock(v) != 0) {
    if (reuse != nullptr) zqfbfr(reuse);
    return nullptr;
  }
  zq::FirstFailure first(s);
  int32_t record = static_cast<int32_t>(cd::kHeaderOwner);
  bool is_new = false;
  if (!exclusive && zqcvrhdr(v, d) != 0) first.keep();
  if (!first.failed() && !header) {
    record = position->record;
    if ((record == 0 || record > v->record_count) && !exclusive && cd::refresh_count(v, d) != 0) first.keep();
    if (!first.failed()) {
      if (record == 0) record = v->record_count < INT32_MAX ? v->record_count + 1 : INT32_MAX;
      is_new = record > v->record_count;
      const int32_t limit = v->width == 2 ? 0xFFFF : (v->width == 3 ? 0xFFFFFF : INT32_MAX);
      int64_t end = 0;
      if (record >= limit) {
        (void)fail(s, ZQECATFULL, zq::WHO_CD_RECORD_NUMBER);
        first.keep();
      } else if (is_new && v->free_head == 0 && check_end_block(v, d, &end) != 0) {
        first.keep();  // before the index grows
      } else if (is_new && v->free_head != 0 && zqcvnxtb(v, d, v->free_head, 0) < 0) {
        first.keep();  // a free-list head that is not free, before the index grows
      } else if (is_new && cd::append_entries(v, record) != 0) {
        first.keep();
      }
    }
  }
  ZQSTREAM* stream = nullptr;
  if (!first.failed()) {
    stream = make_stream(v, d, reuse, 0, header, d->block_size, zq::WHO_ZQCDWR);
    reuse = nullptr;
    if (stream == nullptr) first.keep();
  }
  uint32_t old_first = 0;
  uint32_t old_hash = 0;
  if (!first.failed()) {
    if (header) {
      old_first = d->header_record;
    } else if (cd::read_entry(v, d, record, v->single_entry != 0 ? ZQRFLOCKNW : 0) != 0) {
      first.keep();
    } else {
      old_first = v->current_block;
      old_hash = cd::hash_of(v, v->current_status);
    }
  }
  // The first block: the old chain must be one the record may have, the
  // free list's head a free block (a damaged list may lead into a chain).
  if (!first.failed()) {
    RecordStream* rs = state_of(stream);
    bool sound = true;
    if (!is_new && old_first != 0 && (flags & ZQCWFRESH) == 0) {
      rs->way = 1;
      rs->first = old_first;
      sound = sound_chain(v, d, old_first, static_cast<uint32_t>(record)) == 0;
    } else if (v->free_head != 0) {
      rs->way = 2;
      rs->first = v->free_head;
      sound = zqcvnxtb(v, d, rs->first, 0) >= 0;
    } else {
      rs->way = 3;
      int64_t end = 0;
      sound = check_end_block(v, d, &end) == 0;
      rs->first = static_cast<uint32_t>(end);
    }
    if (!sound) first.keep();
  }
  if (first.failed()) {
    if (stream != nullptr) zqfbfr(stream);
    if (reuse != nullptr) zqfbfr(reuse);
    if (v->single_entry != 0) (void)zqcdflsh(v, 1);
    (void)zqcvunlk(v);
    (void)first.finish();
    return nullptr;
  }
  RecordStream* rs = state_of(stream);
  rs->role = kWriting;
  rs->record = record;
  rs->write_flags = flags;
  rs->old_first = old_first;
  rs->current = rs->first;
  if (key != nullptr) {
    rs->hash = zqcvhash(reinterpret_cast<const unsigned char*>(key), v->hash_bits);
  } else {
    rs->hash = (flags & ZQCWFRESH) != 0 ? old_hash : 0;
  }
  rs->store_status = header ? 0 : cd::storable_status(v, position->status);
  rs->fields_left = d->max_fields;
  rs->blocks_left = d->max_blocks - 1;
  rs->entries_left = entries;
  rs->wkind = kNoValue;
  stream->close = write_close;
  stream->fill = refuse_get;
  stream->flush = write_flush;
  open_window(stream, rs);
  v->stream_state = kWriting;
  if (!header) position->record = record;
  return stream;
}

// Begins the next field of a record being written: the previous value is
// finished and the id written (for id 24 also the length of its value). 0,
// or -1 (who 1077 unless said): the stream's first error once it failed; 8
// for a stream that is not a write stream; 70 for id 0, an id beyond the id
// width, a document-entry part repeated or beyond the entries allowed, a
// second 24 or 26; 36 beyond the field limit (without the limit extension);
// 71 (who 1103) when the previous value does not fit its kind.
int32_t zqcdpnxt(ZQSTREAM* stream, uint16_t id, int32_t length) noexcept {
  if (stream == nullptr || stream->session == nullptr) return -200;
  ZQSESS* s = stream->session;
  if (!is_write_stream(stream) || (stream->flags & ZQSFOPEN) == 0) return fail(s, ZQEARG, zq::WHO_ZQCDPNXT);
  RecordStream* rs = state_of(stream);
  if (rs->failed) return fail_stream(stream, rs);
  const uint32_t largest = rs->id_width == 1 ? kLargestNarrowId : kLargestWideId;
  if (id == 0 || id > largest) return fail_with(stream, rs, ZQERSVTAG, zq::WHO_ZQCDPNXT, id);
  if (rs->started && finish_value(stream, rs) != 0) return -1;
  rs->started = true;
  uint16_t kind = kText;
  int32_t fixed = 0;
  uint16_t stored = id;
  switch (id) {
    case kFileName:
    case kEntryTime:
    case kFilterList:
    case kEntryWord:
    case kEntryFlags: {
      const auto part = static_cast<uint16_t>(
          id == kFileName ? 1 : id == kEntryTime ? 2 : id == kFilterList ? 4 : id == kEntryWord ? 8 : 16);
      if (rs->entries_left <= 0 || (rs->parts & part) != 0) {
        return fail_with(stream, rs, ZQERSVTAG, zq::WHO_ZQCDPNXT, id);
      }
      rs->parts |= part;
      if (rs->parts == kWholeEntry) {
        rs->parts = 0;
        --rs->entries_left;
        if ((rs->volume->flags & cv::kHasDocuments) == 0) {
          const int32_t one = 1;
          if (zqcvset(rs->volume, rs->descriptor, 5, &one) != 0) return fail_stream(stream, rs);
        }
      }
      if (id == kEntryTime) fixed = 4;
      if (id == kEntryWord) fixed = rs->id_width;
      if (id == kEntryFlags) fixed = 2;
      if (fixed != 0) kind = kFixed;
      break;
    }
    case kWriteTime:
      if ((rs->once & kWroteTime) != 0) return fail_with(stream, rs, ZQERSVTAG, zq::WHO_ZQCDPNXT, id);
      rs->once |= kWroteTime;
      kind = kFixed;
      fixed = 4;
      break;
    case kCounted:
      if ((rs->once & kWroteCounted) != 0) return fail_with(stream, rs, ZQERSVTAG, zq::WHO_ZQCDPNXT, id);
      if (length < 0 || length > 0xFFFF) return fail_with(stream, rs, ZQEARG, zq::WHO_ZQCDPNXT, length);
      if (count_field(stream, rs) != 0) return -1;
      rs->once |= kWroteCounted;
      kind = kFixed;
      fixed = length;
      break;
    case kDateNumber:
      if (count_field(stream, rs) != 0) return -1;
      stored = kDate;
      kind = kFixed;
      fixed = 4;
      ++rs->dates;
      break;
    case kDate:
      if (count_field(stream, rs) != 0) return -1;
      kind = rs->dates == 0 ? kFirstDate : kLaterDate;
      ++rs->dates;
      break;
    default:
      if (count_field(stream, rs) != 0) return -1;
      break;
  }
  if (put_number(stream, rs, stored, rs->id_width) != 0) return -1;
  if (id == kCounted && put_number(stream, rs, static_cast<uint32_t>(length), 2) != 0) return -1;
  rs->wkind = kind;
  rs->fixed_left = fixed;
  rs->value_bytes = 0;
  open_window(stream, rs);
  return 0;
}

int32_t zqcrfint(ZQSTREAM* stream, uint32_t* value) noexcept {
  if (stream == nullptr || stream->session == nullptr || value == nullptr) return -1;
  ZQSESS* s = zqecall(stream->session);
  uint32_t n = 0;
  for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) n = n << 8 | static_cast<uint32_t>(c);
  if (s->error.zqerrno != 0) return -1;
  *value = n;
  return 0;
}

namespace {

// What a writer returns after a refused put: the stream's end and error
// bits, ZQSFERR when the refusal left neither.
int32_t put_refused(const ZQSTREAM* stream) noexcept {
  const int32_t bits = stream->flags & (ZQSFEOF | ZQSFERR);
  return bits != 0 ? bits : ZQSFERR;
}

}  // namespace

int32_t zqcwfstr(ZQSTREAM* stream, const char* text, int32_t n) noexcept {
  if (stream == nullptr || stream->session == nullptr || text == nullptr) return ZQSFERR;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : std::strlen(text);
  for (std::size_t i = 0; i < count; ++i) {
    if (ZQFPUTC(bytes[i], stream) < 0) return put_refused(stream);
  }
  return 0;
}

int32_t zqcwfint(ZQSTREAM* stream, uint32_t value, int32_t n) noexcept {
  if (stream == nullptr || stream->session == nullptr || n < 0 || n > 4) return ZQSFERR;
  for (int32_t i = n - 1; i >= 0; --i) {
    if (ZQFPUTC((value >> (8 * i)) & 0xFF, stream) < 0) return put_refused(stream);
  }
  return 0;
}

extern "C" {

// Moves to the next selected field: its id, its value position (0 for ids
// that take no position) and, for id 24, the length of its value. The value
// is then read with the stream's get operation until it returns -1. 0, or -1
// (who 1073): 22 at the end of the record, 8 for a stream that is not an
// open record read stream, 28 for a damaged chain or value; once a stream
// failed, its first error.
ZQAPI int32_t zqcdgnxt(ZQSTREAM* stream, uint16_t* id, int32_t* position, int32_t* length,
                       int32_t count_dates) noexcept {
  if (stream == nullptr || stream->session == nullptr) return -1;
  ZQSESS* s = zqecall(stream->session);
  if (!is_read_stream(stream) || (stream->flags & ZQSFOPEN) == 0 || id == nullptr) {
    return fail(s, ZQEARG, zq::WHO_ZQCDGNXT);
  }
  RecordStream* rs = state_of(stream);
  if (rs->failed) return fail_stream(stream, rs);
  if (rs->kind == kEnded) return fail(s, ZQEEOF, zq::WHO_ZQCDGNXT);
  if (skip_value(stream, rs) != 0) return -1;
  const int32_t step = rs->descriptor->position_step;
  for (;;) {
    int32_t c = body_byte(stream, rs);
    if (c == -1) return fail_stream(stream, rs);
    uint32_t field = c == kChainEnd ? 0 : static_cast<uint32_t>(c);
    if (c != kChainEnd && rs->id_width == 2) {
      c = body_byte(stream, rs);
      if (c == -1) return fail_stream(stream, rs);
      if (c == kChainEnd && field != 0) return fail_with(stream, rs, ZQEBADCAT, zq::WHO_CD_VALUE_CUT);
      field = field << 8 | (c == kChainEnd ? 0 : static_cast<uint32_t>(c));
    }
    if (field == 0) {
      rs->kind = kEnded;
      rs->flags &= ~kValueOpen;
      stream->len = 0;
      return fail(s, ZQEEOF, zq::WHO_ZQCDGNXT);
    }
    const bool wanted = selected(rs, field);
    uint16_t kind = kText;
    int32_t fixed = 0;
    int32_t counted_length = 0;
    int32_t at = 0;
    bool counts = false;
    bool day = false;
    switch (field) {
      case kFileName:
      case kFilterList:
      case kDtdText:
        break;
      case kEntryTime:
      case kWriteTime:
        kind = kFixed;
        fixed = 4;
        break;
      case kEntryWord:
        kind = kFixed;
        fixed = rs->id_width;
        break;
      case kEntryFlags:
        kind = kFixed;
        fixed = 2;
        break;
      case kCounted: {
        uint32_t n = 0;
        if (value_number(stream, rs, 2, &n) != 0) return fail_stream(stream, rs);
        kind = kFixed;
        fixed = static_cast<int32_t>(n);
        counted_length = fixed;
        counts = true;
        break;
      }
      case kDate: {
        const uint32_t seen = rs->flags >> 8;
        bool packed = seen == 0;
        if (!packed) {
          const int32_t lead = value_byte(stream, rs);
          if (lead < 0) return fail_stream(stream, rs);
          --rs->at;  // the byte stays in the block: it was read from the block held
          packed = lead == 0;
        }
        if (seen == 0 && count_dates != 0) {
          at = rs->total + step + 3;
          rs->total += step + 11;
        }
        rs->flags = (rs->flags & kFlagBits) | ((seen + 1 < 0xFFFF ? seen + 1 : seen) << 8);
        if (packed) {
          kind = kFixed;
          fixed = 4;
          day = true;
        } else {
          kind = kUserText;
          counts = true;
        }
        break;
      }
      default:
        kind = kUserText;
        counts = true;
        break;
    }
    if (counts) {
      rs->total += step;
      at = rs->total;
    }
    rs->kind = kind;
    rs->fixed_left = fixed;
    rs->flags = (rs->flags & ~(kValueOpen | kCounting)) | kValueOpen | (counts ? kCounting : 0);
    set_window(stream, rs, rs->block + rs->at, 0);
    if (wanted && day) {
      uint32_t date = 0;
      if (value_number(stream, rs, 4, &date) != 0) return fail_stream(stream, rs);
      rs->kind = kDayText;
      rs->date = date;
      (void)zqdhnjss(s, static_cast<int32_t>(date), kDateKind, rs->day_text, kDayTextLength);
      set_window(stream, rs, reinterpret_cast<unsigned char*>(rs->day_text), kDayTextLength);
    }
    if (!wanted) {
      if (skip_value(stream, rs) != 0) return -1;
      continue;
    }
    *id = static_cast<uint16_t>(field);
    if (position != nullptr) *position = at;
    if (length != nullptr) *length = counted_length;
    return 0;
  }
}

// Stores the collection handle through which the stream re-reaches its
// volume. Until collection handles exist a stream keeps the volume and
// descriptor it was opened with. 0; 8 for a stream that is not a record
// stream.
ZQAPI int32_t zqcdhndl(ZQSTREAM* stream, uint16_t collection) noexcept {
  if (stream == nullptr || stream->session == nullptr) return -1;
  if (!is_read_stream(stream) && !is_write_stream(stream)) return fail(stream->session, ZQEARG, zq::WHO_CD_STREAM);
  state_of(stream)->handle = collection;
  return 0;
}

// Copies the rest of the current value into *buffer (up to end), NUL-
// terminated; *length gets its length and *buffer moves past the NUL. 0, -1
// without an error when it does not fit, or -1 with the stream's error.
ZQAPI int32_t zqcrfbch(ZQSTREAM* stream, char** buffer, const char* end, int32_t* length) noexcept {
  if (stream == nullptr || stream->session == nullptr) return -1;
  ZQSESS* s = zqecall(stream->session);
  if (buffer == nullptr || *buffer == nullptr || end == nullptr || length == nullptr || *buffer >= end) {
    return fail(s, ZQEARG, zq::WHO_CD_STREAM);
  }
  char* p = *buffer;
  for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) {
    if (p + 1 >= end) return -1;
    *p++ = static_cast<char>(c);
  }
  if (s->error.zqerrno != 0) return -1;
  *p = '\0';
  *length = static_cast<int32_t>(p - *buffer);
  *buffer = p + 1;
  return 0;
}

// A packed DOS date-time (bits 25-31 years since 1980, 21-24 month, 16-20
// day, 11-15 hours, 5-10 minutes, 0-4 seconds / 2) as seconds since 1970 in
// local time, with the daylight-saving state of the current moment; a
// negative result gets 0x7C543000 added.
ZQAPI int32_t zqufatt(uint32_t dos_time) noexcept {
  zq::platform::CalendarTime parts{};
  parts.year = static_cast<int>((dos_time >> 25) & 0x7F) + 1980;
  parts.month = static_cast<int>((dos_time >> 21) & 0x0F);
  parts.day = static_cast<int>((dos_time >> 16) & 0x1F);
  parts.hour = static_cast<int>((dos_time >> 11) & 0x1F);
  parts.minute = static_cast<int>((dos_time >> 5) & 0x3F);
  parts.second = static_cast<int>(dos_time & 0x1F) * 2;
  int64_t seconds = zq::platform::local_seconds(parts);
  if (seconds < 0) seconds += kDosEpochOffset;
  return static_cast<int32_t>(seconds);
}

}  // extern "C"
