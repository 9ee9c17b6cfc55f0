// index_driver.cc: the indexed catalog driver's work on index entries: the
// index page cache (zqcdflsh writes it out), reading and writing the status
// of a record (zqcdsget, zqcdsput), deleting a record (zqcddel), finding
// records by key hash (zqcdfind) and stepping the record number (zqcdstep);
// and the driver table zqcvsw, whose sequential row is that of
// sequential_driver.cc. The record streams, rd and wr, are in
// record_streams.cc.
//
// Index page cache. Entries are read and written in pages of 1024 bytes
// (256, 170 or 128 entries, entry 0 of the file, the magic, in slot 0 of page
// 0); the volume holds one page (page, valid_entries, page_slot), trusted as
// long as it is held. Entries appended at the end of the index stay in the
// page until it is full or written out. In single-entry mode (another
// process has set the busy flag while this one shares the catalog) a page is
// one entry, page number = record number: it is re-read for every use unless
// it is the current entry and its lock is held, each read can lock the
// entry's first byte, and every change is written out at once.
//
// Entry locks (single-entry mode), the lock ops of rd and sget:
//   0      no lock (sget; rd takes 0x30 for it)
//   8      exclusive, waiting for other processes only (the lock layer never
//          waits for another descriptor of this process)
//   16     exclusive, failing at once (wr, del)
//   0x30   shared, failing at once (rd)
// A lock held is kEntryLockHeld; zqcdflsh with release gives it up. A read
// that fails while another descriptor holds the entry reports 51; with the
// op bit 0x100 (find always) the entry is then read without its first byte:
// the status word is known, the first block and the record number are not.
#include "bpi/catalog/index_driver.h"
#include "bpi/catalog/sequential_driver.h"

#include <climits>

#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace cv = zq::cv;
namespace cd = zq::cd;

constexpr int32_t kNullVolume = -200;

bool any_stream(const ZQCVOL* v) noexcept { return v->stream_state != 0 || v->read_streams != 0; }

// Reads page into the page buffer. 0, or -1: the read's error, 22 (who 1084)
// when the file holds no entry there.
int32_t load_page(ZQCVOL* v, int32_t page) noexcept {
  ZQSESS* s = v->session;
  const int32_t bytes = v->entries_per_page * v->entry_size;
  v->page = -1;  // until the page is read whole
  v->valid_entries = 0;
  const int32_t got = zqrfio(s, v->index_fd, page * bytes, ZQRFGET, v->page_buffer, bytes);
  if (got < 0) return -1;
  if (got < v->entry_size) return fail(s, ZQEEOF, zq::WHO_CD_ENTRY);
  v->page = page;
  v->valid_entries = static_cast<uint16_t>(got / v->entry_size);
  return 0;
}

// Reads entry n of the file in single-entry mode (see the opening comment).
int32_t read_single(ZQCVOL* v, int32_t n, int32_t lock_op) noexcept {
  ZQSESS* s = v->session;
  const int32_t e = v->entry_size;
  const int32_t w = v->width;
  const int32_t lock = lock_op & cd::kLockBits;
  if (zqcdflsh(v, 1) != 0) return -1;
  v->page = -1;
  if (lock != 0 && zqrfio(s, v->index_fd, n * e, lock, nullptr, 0) < 0) return -1;
  const int32_t got = zqrfio(s, v->index_fd, n * e, ZQRFGET, v->page_buffer, e);
  if (got == e) {
    v->page = n;
    v->valid_entries = 1;
    if (lock != 0) v->buffer_state |= cv::kEntryLockHeld;
    return 0;
  }
  const ZQERR error = got < 0 ? s->error : ZQERR{ZQEEOF, 0, zq::WHO_CD_ENTRY};
  if (lock != 0) (void)zqrfio(s, v->index_fd, n * e, ZQRFUNLOCK, nullptr, 0);
  s->error = error;
  if (got >= 0 || error.zqerrno != ZQELOCKED || (lock_op & cd::kReadUnlocked) == 0) return -1;
  // Held by another descriptor: the entry without its first byte.
  s->error = ZQERR{0, 0, 0};
  const int32_t rest = zqrfio(s, v->index_fd, n * e + 1, ZQRFGET, v->page_buffer + 1, e - 1);
  if (rest < 0) return -1;
  if (rest != e - 1) return fail(s, ZQEEOF, zq::WHO_CD_ENTRY);
  v->current_block = 0;
  v->current_record = cv::kUnknownRecord;
  v->current_status = static_cast<uint32_t>(zqucl(v->page_buffer + w, w));
  return 1;
}

}  // namespace

namespace zq::cd {

int32_t refresh_count(ZQCVOL* v, ZQCDESC* d) noexcept {
  int32_t count = 0;
  return zqcvstat(v, d, 1, &count) == 0 ? 0 : -1;
}

int32_t read_entry(ZQCVOL* v, ZQCDESC* d, int32_t n, int32_t lock_op) noexcept {
  ZQSESS* s = v->session;
  if (n < 1) return fail(s, ZQEARG, zq::WHO_CD_ENTRY);
  bool refreshed = false;
  if (n > v->record_count) {
    if (refresh_count(v, d) != 0) return -1;
    if (n > v->record_count) return fail(s, ZQEEOF, zq::WHO_CD_ENTRY);
    refreshed = true;
  }
  const unsigned char* entry = v->page_buffer;
  if (v->single_entry == 0) {
    const int32_t page = n / v->entries_per_page;
    const auto slot = static_cast<uint16_t>(n % v->entries_per_page);
    // A page held from before the index grew is read again.
    if (page != v->page || refreshed || slot >= v->valid_entries) {
      if (zqcdflsh(v, 1) != 0 || load_page(v, page) != 0) return -1;
    }
    if (slot >= v->valid_entries) return fail(s, ZQEEOF, zq::WHO_CD_ENTRY);
    v->page_slot = slot;
    entry += slot * v->entry_size;
  } else {
    const bool held = v->page == n && v->current_record == n && (v->buffer_state & cv::kEntryLockHeld) != 0;
    if (!held) {
      const int32_t read = read_single(v, n, lock_op);
      if (read < 0) return -1;
      if (read == 1) return 0;
    }
    v->page_slot = 0;
  }
  v->current_block = static_cast<uint32_t>(zqucl(entry, v->width));
  v->current_record = n;
  v->current_status = static_cast<uint32_t>(zqucl(entry + v->width, v->width));
  return 0;
}

void put_entry(ZQCVOL* v, uint32_t first, uint32_t status_word) noexcept {
  unsigned char* entry = v->page_buffer + v->page_slot * v->entry_size;
  (void)zqulc(static_cast<int32_t>(first), entry, v->width);
  (void)zqulc(static_cast<int32_t>(status_word), entry + v->width, v->width);
  v->current_block = first;
  v->current_status = status_word;
  v->buffer_state |= cv::kPageModified;
}

int32_t append_entries(ZQCVOL* v, int32_t last) noexcept {
  for (int32_t n = v->record_count + 1; n <= last && n > 0; ++n) {
    const int32_t page = n / v->entries_per_page;
    const auto slot = static_cast<uint16_t>(n % v->entries_per_page);
    if (page != v->page || v->valid_entries != slot) {  // not held, or held before the index grew
      if (zqcdflsh(v, 1) != 0) return -1;
      if (slot == 0) {
        v->page = page;
        v->valid_entries = 0;
      } else if (load_page(v, page) != 0) {
        return -1;
      }
    }
    if (v->valid_entries != slot) return fail(v->session, ZQEBADCAT, zq::WHO_CD_ENTRY, n);
    v->page_slot = slot;
    v->valid_entries = static_cast<uint16_t>(slot + 1);
    put_entry(v, 0, kNoRecord);
    v->current_record = n;
    v->buffer_state |= cv::kEntriesAppended;
    v->record_count = n;
  }
  return 0;
}

}  // namespace zq::cd

// Writes out the page when it was modified or has appended entries: its
// valid entries at their place in the file. With release, also gives up the
// entry lock and the shared lock on header byte 253. 0, or -1 (who 71): the
// write's error, 7 for a short write; the marks stay when the write failed.
int32_t zqcdflsh(ZQCVOL* v, int32_t release) noexcept {
  if (v == nullptr || v->session == nullptr) return kNullVolume;
  ZQSESS* s = v->session;
  zq::FirstFailure first(s);
  constexpr uint16_t kUnwritten = cv::kPageModified | cv::kEntriesAppended;
  const int32_t e = v->entry_size;
  if (v->page >= 0 && (v->buffer_state & kUnwritten) != 0) {
    const int32_t bytes = v->valid_entries * e;
    const int32_t at = v->page * v->entries_per_page * e;
    const int32_t put = bytes > 0 ? zqrfio(s, v->index_fd, at, ZQRFPUT, v->page_buffer, bytes) : 0;
    if (put < 0) {
      first.keep();
    } else if (put != bytes) {
      (void)fail(s, ZQEWRITE, zq::WHO_ZQCDFLSH);
      first.keep();
    } else {
      v->buffer_state &= static_cast<uint16_t>(~kUnwritten);
    }
  }
  if (release != 0) {
    if ((v->buffer_state & cv::kEntryLockHeld) != 0) {
      if (zqrfio(s, v->index_fd, v->page * e, ZQRFUNLOCK, nullptr, 0) < 0) first.keep();
      v->buffer_state &= static_cast<uint16_t>(~cv::kEntryLockHeld);
    }
    if ((v->buffer_state & cv::kHeaderRecordLock) != 0) {
      if (zqrfio(s, v->data_fd, 253, ZQRFUNLOCK, nullptr, 0) < 0) first.keep();
      v->buffer_state &= static_cast<uint16_t>(~cv::kHeaderRecordLock);
    }
  }
  return first.finish();
}

// The status bits of position->record into position->status, with the
// entry lock of lock (single-entry mode; 0 takes none). 0, or -1: 8 (who
// 1084) for a bad lock op or record number, 72 (who 80) in single-entry mode
// while a stream is open, 22 beyond the catalog, the read's error.
int32_t zqcdsget(ZQCVOL* v, ZQCDESC* d, ZQCPOS* position, int32_t lock) noexcept {
  if (v == nullptr || v->session == nullptr) return kNullVolume;
  ZQSESS* s = zqecall(v->session);
  if (d == nullptr || position == nullptr || !cd::valid_lock_op(lock)) return fail(s, ZQEARG, zq::WHO_CD_ENTRY);
  if (v->single_entry != 0 && any_stream(v)) return fail(s, ZQESTRMOPN, zq::WHO_ZQCDSGET);
  if (zq::cd::read_entry(v, d, position->record, lock) != 0) return -1;
  position->status = static_cast<int16_t>(v->current_status & zq::cd::status_mask(v));
  return 0;
}

// Gives position->record the status position->status, keeping its first
// block and hash. A record without body that is marked removed (0x01) and
// not 0x10 cannot lose 0x01: 35. 0, or -1 (who 81): 72 while a write stream
// or a rewrite read is open, or in single-entry mode for another than the
// current entry; the entry's read or write-out error.
int32_t zqcdsput(ZQCVOL* v, ZQCDESC* d, ZQCPOS* position) noexcept {
  if (v == nullptr || v->session == nullptr) return kNullVolume;
  ZQSESS* s = zqecall(v->session);
  if (d == nullptr || position == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCDSPUT);
  if (v->stream_state == 2 || v->stream_state == 3) return fail(s, ZQESTRMOPN, zq::WHO_ZQCDSPUT);
  if (v->single_entry != 0 && (position->record != v->current_record || v->page != position->record)) {
    return fail(s, ZQESTRMOPN, zq::WHO_ZQCDSPUT);
  }
  if (zq::cd::read_entry(v, d, position->record, 0) != 0) return -1;
  const uint32_t old_status = v->current_status & zq::cd::status_mask(v);
  const uint32_t status = zq::cd::storable_status(v, position->status);
  if (v->current_block == 0 && (old_status & 0x01) != 0 && (old_status & 0x10) == 0 && (status & 0x01) == 0) {
    return fail(s, ZQEDELETED, zq::WHO_ZQCDSPUT);
  }
  zq::cd::put_entry(v, v->current_block, zq::cd::word_of(v, zq::cd::hash_of(v, v->current_status), status));
  return v->single_entry != 0 ? zqcdflsh(v, 0) : 0;
}

// Deletes record: its chain freed under the catalog lock, its entry
// written as first block 0, status (held to the entry's width) and hash 0.
// A failure before the entry is written leaves it unchanged. 0, or -1: 72
// (who 70) while a stream is open, the entry's, the lock's or the chain's
// error.
int32_t zqcddel(ZQCVOL* v, ZQCDESC* d, int32_t record, int32_t status) noexcept {
  if (v == nullptr || v->session == nullptr) return kNullVolume;
  ZQSESS* s = zqecall(v->session);
  if (d == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCDDEL);
  if (any_stream(v)) return fail(s, ZQESTRMOPN, zq::WHO_ZQCDDEL);
  if (zq::cd::read_entry(v, d, record, v->single_entry != 0 ? ZQRFLOCKNW : 0) != 0) return -1;
  const uint32_t first_block = v->current_block;
  zq::FirstFailure first(s);
  if (zqcvlock(v) != 0) {
    first.keep();
  } else {
    if (zqcvfree(v, d) < 0 || (first_block != 0 && zqcvfrch(v, d, first_block, static_cast<uint32_t>(record)) != 0)) {
      first.keep();
    }
    if (zqcvunlk(v) != 0) first.keep();
  }
  if (!first.failed()) zq::cd::put_entry(v, 0, zq::cd::word_of(v, 0, zq::cd::storable_status(v, status)));
  if (v->single_entry != 0 && zqcdflsh(v, 1) != 0) first.keep();
  return first.finish();
}

// From the record after position->record, the next whose hash is the key's:
// 1 with position set to it, 0 when none up to last (0 or less: up to the
// end of the index), -1 with the error. 72 (who 82) in single-entry mode
// while a stream is open.
int32_t zqcdfind(ZQCVOL* v, ZQCDESC* d, const char* key, ZQCPOS* position, int32_t last) noexcept {
  if (v == nullptr || v->session == nullptr) return kNullVolume;
  ZQSESS* s = zqecall(v->session);
  if (d == nullptr || key == nullptr || position == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCDFIND);
  if (v->single_entry != 0 && any_stream(v)) return fail(s, ZQESTRMOPN, zq::WHO_ZQCDFIND);
  const uint32_t hash = zqcvhash(reinterpret_cast<const unsigned char*>(key), v->hash_bits);
  for (int32_t n = position->record < 1 ? 1 : position->record + 1; n > 0; ++n) {
    if (zq::cd::read_entry(v, d, n, zq::cd::kReadUnlocked) != 0) {
      if (s->error.zqerrno != ZQEEOF) return -1;
      (void)zqecall(s);
      return 0;
    }
    if (zq::cd::hash_of(v, v->current_status) == hash) {
      position->record = n;
      position->status = static_cast<int16_t>(v->current_status & zq::cd::status_mask(v));
      return 1;
    }
    if ((last > 0 && n >= last) || n == INT_MAX) return 0;
  }
  return 0;
}

// Moves position->record by how: 128 previous, 512 next, 2176 first, 2560
// last; another how leaves it. 0, 1 when the step ran off the start or the
// end, -1 when the record count could not be refreshed.
int32_t zqcdstep(ZQCVOL* v, ZQCDESC* d, ZQCPOS* position, int32_t how) noexcept {
  if (v == nullptr || v->session == nullptr) return kNullVolume;
  ZQSESS* s = zqecall(v->session);
  if (d == nullptr || position == nullptr) return fail(s, ZQEARG, zq::WHO_CD_STREAM);
  int32_t& r = position->record;
  switch (how) {
    case ZQCSPREV:
      if (r > v->record_count) {
        if (zq::cd::refresh_count(v, d) != 0) return -1;
        if (r > v->record_count) {
          r = v->record_count;
          return 0;
        }
      }
      if (r > 1) {
        --r;
        return 0;
      }
      r = 0;
      return 1;
    case ZQCSNEXT:
      if (r >= v->record_count) {
        if (zq::cd::refresh_count(v, d) != 0) return -1;
        if (r >= v->record_count) {
          if (r < INT_MAX) ++r;
          return 1;
        }
      }
      r = r > 0 ? r + 1 : 1;
      return 0;
    case ZQCSFIRST:
      r = 1;
      return 0;
    case ZQCSLAST:
      if (zq::cd::refresh_count(v, d) != 0) return -1;
      r = v->record_count;
      return 0;
    default:
      return 0;
  }
}

extern "C" {

const ZQCDRV zqcvsw[2] = {
    {zqcddel, zqcdfind, zqcdpnxt, zqcdrd, zqcdwr, zqcdsget, zqcdsput, zqcdflsh, zqcdstep},
    {zqcsdel, zqcsfind, zqcspnxt, zqcsrd, zqcswr, zqcssget, zqcssput, zqcsflsh, zqcsstep},
};

}  // extern "C"
