// sequential_driver.cc: the sequential catalog driver, row 1 of zqcvsw: the
// block cache, reading a record's status (zqcssget), stepping the record
// number (zqcsstep) and opening a record as a read stream (zqcsrd), whose
// fields are then read as those of an indexed record (record_streams.cc),
// its blocks loaded in runs by this file's loader. The write-type slots
// refuse (62); the flush has nothing to write out.
//
// A sequential catalog is a data file alone: the 256-byte header (magic
// 0xEF; bytes 16-19 the highest record number), then blocks without
// trailers, block n (from 1) at byte 256 + (n - 1) x block size. A record is
// numbered by the block it starts in, and starts at the beginning of a block:
//   BYTE  VALUE
//      0  0xFF
//      1  0x00
//      2  distance in blocks from the previous record's first block
//      3  status bits in the low 7 bits
//     4-  the body: the tagged fields of an indexed record, every 0xFF doubled
// It ends where the next record starts or at the end of the file, and spans
// at most the header's maximum blocks per record. There is no header record.
//
// Block cache (status reads and steps): the volume's index buffer holds up to
// 8 consecutive whole blocks, page the first (0 or less: none) and
// valid_entries how many. A block not held is read with the 7 after it, or,
// stepping backward, with the 7 before it (never before block 1).
//
// Runs (read streams): up to 8 blocks at a time go into the stream's buffer,
// from the cache when it holds the next block (as many as it holds from
// there), else from the file. The record's first run is read from byte 4; a
// later run that begins with 0xFF 0x00 is the next record; a later run
// begins after its first byte when that is the second half of a pair which
// the run before cut (the byte after the stream's run says so; a lone 0xFF
// at a run's end reads as itself). The rest is
// undone in place: 0xFF 0xFF becomes 0xFF, and the first 0xFF 0x00, the next
// record's start, becomes 0, which the field parser reads as the end of the
// record, and ends the body. The blocks a run covers, up to the next
// record's start, count against the blocks allowed.
//
// A saved position of another run is restored by reading the record again
// from its first block, in runs that end at the position's block, and
// loading the run from that block out of the file.
#include "bpi/catalog/sequential_driver.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "bpi/catalog/record_streams.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace cv = zq::cv;
namespace cd = zq::cd;

constexpr int32_t kNullVolume = -200;
constexpr int32_t kRunBlocks = 8;
constexpr int32_t kBodyStart = 4;
constexpr unsigned char kMark = 0xFF;
constexpr int32_t kStatusBits = 0x7F;

int64_t block_offset(const ZQCVOL* v, const ZQCDESC* d, uint32_t block) noexcept {
  return v->header_size + (static_cast<int64_t>(block) - 1) * d->block_size;
}

// Whether a transfer of 8 blocks from block stays within the range of the
// positioned transfers.
bool transferable(const ZQCVOL* v, const ZQCDESC* d, uint32_t block) noexcept {
  return block != 0 && block_offset(v, d, block) <= INT32_MAX - kRunBlocks * d->block_size;
}

bool starts_record(const unsigned char* block) noexcept { return block[0] == kMark && block[1] == 0; }

// Whether the cache holds block.
bool cached(const ZQCVOL* v, uint32_t block) noexcept {
  return v->page > 0 && block >= static_cast<uint32_t>(v->page) &&
         block - static_cast<uint32_t>(v->page) < v->valid_entries;
}

// Block a through the cache (see the opening comment). The block, or NULL:
// the read's error, 22 (who 1356) for a block beyond the file.
const unsigned char* fetch_block(ZQCVOL* v, const ZQCDESC* d, int32_t a, bool backward) noexcept {
  const int32_t size = d->block_size;
  const auto block = static_cast<uint32_t>(a);
  if (a > 0 && cached(v, block)) return v->page_buffer + (block - static_cast<uint32_t>(v->page)) * size;
  ZQSESS* s = v->session;
  const int32_t from = !backward ? a : (a > kRunBlocks - 1 ? a - (kRunBlocks - 1) : 1);
  if (a < 1 || !transferable(v, d, static_cast<uint32_t>(from))) {
    (void)fail(s, ZQEEOF, zq::WHO_ZQCSSGET, a);
    return nullptr;
  }
  v->page = -1;
  v->valid_entries = 0;
  const int32_t got = zqrfio(s, v->data_fd, static_cast<int32_t>(block_offset(v, d, static_cast<uint32_t>(from))),
                             ZQRFGET, v->page_buffer, kRunBlocks * size);
  if (got < 0) return nullptr;
  v->page = from;
  v->valid_entries = static_cast<uint16_t>(got / size);
  if (a - from >= v->valid_entries) {
    (void)fail(s, ZQEEOF, zq::WHO_ZQCSSGET, a);
    return nullptr;
  }
  return v->page_buffer + (a - from) * size;
}

// The highest record number read again from the header. 0 or -1.
int32_t refresh_count(ZQCVOL* v, ZQCDESC* d) noexcept {
  v->flags &= static_cast<uint16_t>(~cv::kHeaderCurrent);
  return zqcvrhdr(v, d);
}

// The byte after a stream's run: 1 when the run ended inside a pair of 0xFF
// (its last byte the first of the pair), else 0.
unsigned char& cut_pair(const cd::RecordBlocks* rb) noexcept {
  return rb->block[kRunBlocks * rb->descriptor->block_size];
}

// Loads the run of at most most blocks from block a (see the opening
// comment), from the cache when use_cache allows it; a later run of the
// record that finds the end of the file ends the body there. 0, or -1: 28
// (who 1354, the block as sub-code) for a run that cannot be read or beyond
// the blocks allowed.
int32_t load_run_from(ZQSTREAM* stream, cd::RecordBlocks* rb, uint32_t a, bool use_cache, int32_t most) noexcept {
  ZQCVOL* v = rb->volume;
  const ZQCDESC* d = rb->descriptor;
  ZQSESS* s = stream->session;
  const int32_t size = d->block_size;
  unsigned char* buffer = rb->block;
  const auto sub = static_cast<int32_t>(a);
  int32_t n = 0;
  if (use_cache && cached(v, a)) {
    const uint32_t skip = a - static_cast<uint32_t>(v->page);
    n = std::min(v->valid_entries - static_cast<int32_t>(skip), most) * size;
    std::memcpy(buffer, v->page_buffer + skip * size, static_cast<std::size_t>(n));
  } else {
    if (!transferable(v, d, a)) return fail(s, ZQEBADCAT, zq::WHO_CS_RUN, sub);
    n = zqrfio(s, v->data_fd, static_cast<int32_t>(block_offset(v, d, a)), ZQRFGET, buffer, most * size);
    if (n == 0 && a != static_cast<uint32_t>(rb->record)) {
      // The end of the file ends the last record.
      rb->current = a;
      rb->next = 0;
      rb->limit = rb->at = 0;
      return 0;
    }
    if (n <= 0) return fail(s, ZQEBADCAT, zq::WHO_CS_RUN, sub);
  }
  const int32_t blocks = (n + size - 1) / size;
  rb->current = a;
  rb->next = a + static_cast<uint32_t>(blocks);
  int32_t from = 0;
  int32_t scan = 0;
  int32_t end = -1;  // where the next record starts
  if (a == static_cast<uint32_t>(rb->record)) {
    from = 1;
    scan = n < kBodyStart ? n : kBodyStart;
  } else if (cut_pair(rb) != 0 && buffer[0] == kMark) {
    from = scan = 1;
  }
  bool cut = false;
  int32_t w = scan;
  for (int32_t r = scan; end < 0 && r < n;) {
    const unsigned char c = buffer[r];
    if (c == kMark && r + 1 == n) cut = true;
    if (c == kMark && r + 1 < n && (buffer[r + 1] == kMark || buffer[r + 1] == 0)) {
      if (buffer[r + 1] == 0) {
        end = r;
        break;
      }
      ++r;
    }
    buffer[w++] = c;
    ++r;
  }
  if (end >= 0) {
    buffer[w++] = 0;
    rb->next = 0;
  }
  cut_pair(rb) = cut ? 1 : 0;
  rb->limit = w;
  rb->at = from;
  rb->blocks_left -= end >= 0 ? (end + size - 1) / size : blocks;
  return rb->blocks_left < 0 ? fail(s, ZQEBADCAT, zq::WHO_CS_RUN, sub) : 0;
}

// The load hook: the next run, through the cache.
int32_t load_run(ZQSTREAM* stream, cd::RecordBlocks* rb, uint32_t block) noexcept {
  return load_run_from(stream, rb, block, true, kRunBlocks);
}

// The run of at most 8 blocks from a that ends by block at the latest.
int32_t run_up_to(uint32_t a, uint32_t block) noexcept {
  return a < block && block - a < kRunBlocks ? static_cast<int32_t>(block - a) : kRunBlocks;
}

// The seek's load hook: the run from block, the record read again from its
// first block, in runs that end at block, and the run from block read from
// the file, so that it holds at least what the run saved held (see the
// opening comment). 0, or -1: 8 (who 2101) for a block before the record,
// 28 (who 1354) when the record no longer starts there or ends before the
// block, a run's error.
int32_t seek_run(ZQSTREAM* stream, cd::RecordBlocks* rb, uint32_t block) noexcept {
  ZQSESS* s = stream->session;
  const auto first = static_cast<uint32_t>(rb->record);
  if (block < first) return fail(s, ZQEARG, zq::WHO_CD_SEEK);
  rb->blocks_left = rb->descriptor->max_blocks;
  if (load_run_from(stream, rb, first, block != first, run_up_to(first, block)) != 0) return -1;
  if (rb->limit < kBodyStart || !starts_record(rb->block)) {
    return fail(s, ZQEBADCAT, zq::WHO_CS_RUN, static_cast<int32_t>(first));
  }
  while (rb->current != block && rb->next != 0) {
    const uint32_t a = rb->next;
    if (load_run_from(stream, rb, a, a != block, run_up_to(a, block)) != 0) return -1;
  }
  if (rb->current == block) return 0;
  return fail(s, ZQEBADCAT, zq::WHO_CS_RUN, static_cast<int32_t>(block));
}

// The read stream's close: the catalog handle keeps its memory for reuse.
int32_t close_run(ZQSTREAM* stream) noexcept {
  stream->flags &= static_cast<uint16_t>(~ZQSFOPEN);
  stream->len = 0;
  return 0;
}

// A write-type slot: 62 (who), nothing changed.
int32_t refused(ZQCVOL* v, int32_t who) noexcept {
  if (v == nullptr || v->session == nullptr) return kNullVolume;
  return fail(zqecall(v->session), ZQENOTSUP, who);
}

}  // namespace

int32_t zqcsdel(ZQCVOL* v, ZQCDESC*, int32_t, int32_t) noexcept { return refused(v, zq::WHO_CD_SEQUENTIAL); }

int32_t zqcsfind(ZQCVOL* v, ZQCDESC*, const char*, ZQCPOS*, int32_t) noexcept {
  return refused(v, zq::WHO_CD_SEQUENTIAL);
}

int32_t zqcspnxt(ZQSTREAM* stream, uint16_t, int32_t) noexcept {
  if (stream == nullptr || stream->session == nullptr) return kNullVolume;
  return fail(stream->session, ZQENOTSUP, zq::WHO_CD_SEQUENTIAL);
}

// No stream: 62 (who 1359), the reuse stream left as it is.
ZQSTREAM* zqcswr(ZQCVOL* v, ZQCDESC*, ZQSTREAM*, ZQCPOS*, const char*, int32_t, int32_t) noexcept {
  (void)refused(v, zq::WHO_CD_SEQUENTIAL_WRITE);
  return nullptr;
}

int32_t zqcssput(ZQCVOL* v, ZQCDESC*, ZQCPOS*) noexcept { return refused(v, zq::WHO_CD_SEQUENTIAL); }

int32_t zqcsflsh(ZQCVOL*, int32_t) noexcept { return 0; }

// The status bits of position->record into position->status, its block
// fetched backward when how has 0x80. 0, or -1 (who 1356): 8 for a missing
// argument; 22 for a record number out of the catalog, a block beyond the
// file or one that does not start a record; the read's error.
int32_t zqcssget(ZQCVOL* v, ZQCDESC* d, ZQCPOS* position, int32_t how) noexcept {
  if (v == nullptr || v->session == nullptr) return kNullVolume;
  ZQSESS* s = zqecall(v->session);
  if (d == nullptr || position == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCSSGET);
  const int32_t r = position->record;
  if (r < 1 || r > v->record_count) return fail(s, ZQEEOF, zq::WHO_ZQCSSGET, r);
  const unsigned char* block = fetch_block(v, d, r, (how & ZQCSPREV) != 0);
  if (block == nullptr) return -1;
  if (!starts_record(block)) return fail(s, ZQEEOF, zq::WHO_ZQCSSGET, r);
  position->status = static_cast<int16_t>(block[3] & kStatusBits);
  return 0;
}

// Moves position->record by how: 128 to the previous record (by the distance
// in the first block of the record at or after it; to the block before when
// that does not lead back), 512 to the next block that starts a record, 2176
// to record 1, 2560 to the highest record number; another how leaves it. A
// block that cannot be read ends the step where it stands, for the status
// read after it to report. 0, 1 when the step ran off the start or the end,
// -1 (who 2120: 8 for a missing argument) when the header cannot be read
// again.
int32_t zqcsstep(ZQCVOL* v, ZQCDESC* d, ZQCPOS* position, int32_t how) noexcept {
  if (v == nullptr || v->session == nullptr) return kNullVolume;
  ZQSESS* s = zqecall(v->session);
  if (d == nullptr || position == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCSSTEP);
  int32_t& r = position->record;
  switch (how) {
    case ZQCSPREV: {
      if (r > v->record_count) {
        if (refresh_count(v, d) != 0) return -1;
        if (r > v->record_count) {
          r = v->record_count;
          return 0;
        }
      }
      if (r <= 1) {
        r = 0;
        return 1;
      }
      const int32_t from = r;
      const unsigned char* block = fetch_block(v, d, r, true);
      while (block != nullptr && !starts_record(block) && r < v->record_count) block = fetch_block(v, d, ++r, false);
      if (block != nullptr && starts_record(block)) r = r > block[2] ? r - block[2] : 0;
      // A distance that does not lead before the block the step began at,
      // or no record start up to the highest record number, is damage: the
      // step goes back one block, so that a walk backward ends.
      if (block != nullptr && r >= from) r = from - 1;
      (void)zqecall(s);
      return 0;
    }
    case ZQCSNEXT: {
      if (r >= v->record_count) {
        if (refresh_count(v, d) != 0) return -1;
        if (r >= v->record_count) {
          if (r < INT_MAX) ++r;
          return 1;
        }
      }
      if (r <= 0) {
        r = 1;
        return 0;
      }
      const unsigned char* block = fetch_block(v, d, r, false);
      while (block != nullptr && r < v->record_count) {
        block = fetch_block(v, d, ++r, false);
        if (block != nullptr && starts_record(block)) break;
      }
      (void)zqecall(s);
      return 0;
    }
    case ZQCSFIRST:
      r = 1;
      return 0;
    case ZQCSLAST:
      if (refresh_count(v, d) != 0) return -1;
      r = v->record_count;
      return 0;
    default:
      return 0;
  }
}

// Opens the record at position->record as a read stream of its fields,
// selected by ids/count and the read flags as for an indexed record, in
// reuse when it is large enough; lock is not used (the catalog is only
// read). The stream keeps position->status. The stream, or NULL (who 1352
// unless said): 8 for a reuse stream still open (it is closed) or a bad
// argument; 89 for the header record; 22 when the position does not start a
// record (its status read's error when that was 22); 28 (who 1354) for a
// run that cannot be read or a record longer than the blocks allowed. A
// reuse stream is freed when the open fails after it.
ZQSTREAM* zqcsrd(ZQCVOL* v, ZQCDESC* d, ZQSTREAM* reuse, ZQCPOS* position, const uint16_t* ids, int32_t count,
                 int32_t flags, int32_t lock) noexcept {
  (void)lock;
  if (v == nullptr || v->session == nullptr) return nullptr;
  ZQSESS* s = zqecall(v->session);
  if (cd::reuse_still_open(s, reuse, zq::WHO_ZQCSRD)) return nullptr;
  int32_t error = 0;
  if ((flags & ZQCRHEADER) != 0) {
    error = ZQENODTD;
  } else if (d == nullptr || position == nullptr || count < 0 || count > 0xFFFF || (count > 0 && ids == nullptr)) {
    error = ZQEARG;
  }
  if (error != 0) {
    if (reuse != nullptr) zqfbfr(reuse);
    (void)fail(s, error, zq::WHO_ZQCSRD);
    return nullptr;
  }
  ZQSTREAM* stream = cd::open_read_stream(v, d, reuse, ids, count, flags, kRunBlocks * d->block_size + 1, zq::WHO_ZQCSRD);
  if (stream == nullptr) return nullptr;
  cd::RecordBlocks* rb = cd::record_blocks(stream);
  rb->record = position->record;
  rb->status = position->status;
  rb->load = load_run;
  rb->seek_load = seek_run;
  stream->close = close_run;
  ZQCPOS status = *position;
  bool opened = false;
  if (zqcssget(v, d, &status, 0) != 0) {
    if (s->error.zqerrno != ZQEEOF) (void)fail(s, ZQEEOF, zq::WHO_ZQCSRD, s->error.zqerrno);
  } else if (load_run(stream, rb, static_cast<uint32_t>(position->record)) == 0) {
    if (rb->limit < kBodyStart || !starts_record(rb->block)) {
      (void)fail(s, ZQEEOF, zq::WHO_ZQCSRD, position->record);
    } else {
      opened = true;
    }
  }
  if (!opened) {
    zqfbfr(stream);
    return nullptr;
  }
  rb->at = kBodyStart;
  return stream;
}
