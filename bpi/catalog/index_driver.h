// index_driver.h: the indexed catalog driver, row 0 of zqcvsw, and what its
// two halves share: the index page cache with its entries and the slots that
// work on entries (index_driver.cc), and the record streams with the record
// body (record_streams.cc).
#ifndef ZQ_CATALOG_INDEX_DRIVER_H
#define ZQ_CATALOG_INDEX_DRIVER_H

#include <cstdint>

#include "bpi/catalog/volume.h"
#include "bpi/zq.h"

namespace zq::cd {

// Bits of the status word that a buffer holds for the document check only
// and that are never stored.
constexpr uint32_t kUnstoredStatus = 0x80 | 0x100 | 0x400;

// The status bits of a record that does not exist: a gap filled by a later
// record, or a deleted record.
constexpr uint32_t kNoRecord = 0x03;

// Lock op bits of rd and sget beside the zqrfio lock bits.
constexpr int32_t kLockBits = 0x38;
constexpr int32_t kReadUnlocked = 0x100;  // a locked entry may be read without its first byte

// Whether op's lock bits are a lock op of rd and sget (see index_driver.cc).
inline bool valid_lock_op(int32_t op) noexcept {
  const int32_t bits = op & kLockBits;
  return bits == 0 || bits == ZQRFLOCKW || bits == ZQRFLOCKNW || bits == (ZQRFLOCKNW | ZQRFSHLOCK);
}

// The owner that the header record's blocks carry.
constexpr uint32_t kHeaderOwner = 65535;

// The status bits below the hash in an entry's status word.
inline uint32_t status_mask(const ZQCVOL* v) noexcept {
  const int32_t bits = 8 * v->width - v->hash_bits;
  return (uint32_t{1} << bits) - 1;
}

// A status as it may be stored: held to the entry's width, without the
// bits of the document check.
inline uint32_t storable_status(const ZQCVOL* v, int32_t status) noexcept {
  return static_cast<uint32_t>(status) & status_mask(v) & ~kUnstoredStatus;
}

// Reads entry n into the volume's current entry (current_block,
// current_record, current_status): through the page cache, or in
// single-entry mode from the file with the lock of lock_op (its bits 0x38;
// kReadUnlocked lets a locked entry be read without its first byte, which
// leaves the first block and the record number unknown). 0, or -1 (who
// 1084): 8 for n below 1, 22 beyond the catalog, the read's or the lock's
// error.
[[nodiscard]] int32_t read_entry(ZQCVOL* v, ZQCDESC* d, int32_t n, int32_t lock_op) noexcept;

// Puts first block and status word into the current entry's slot of the
// page, marked modified. The current entry must be one read whole.
void put_entry(ZQCVOL* v, uint32_t first, uint32_t status_word) noexcept;

// Appends entries (first block 0, status 3) for every record from the
// record count + 1 to last, in the page; full pages are written out. 0, or
// -1 with the error of a page transfer.
[[nodiscard]] int32_t append_entries(ZQCVOL* v, int32_t last) noexcept;

// The hash of an entry's status word, and the status bits below it.
inline uint32_t hash_of(const ZQCVOL* v, uint32_t status_word) noexcept {
  return status_word >> (8 * v->width - v->hash_bits);
}
inline uint32_t word_of(const ZQCVOL* v, uint32_t hash, uint32_t status) noexcept {
  return hash << (8 * v->width - v->hash_bits) | (status & status_mask(v));
}

// The record count refreshed from the index file (zqcvstat code 1). 0 or -1.
[[nodiscard]] int32_t refresh_count(ZQCVOL* v, ZQCDESC* d) noexcept;

}  // namespace zq::cd

// The slots of row 0. The read and write slots are in record_streams.cc.
int32_t zqcddel(ZQCVOL* v, ZQCDESC* d, int32_t record, int32_t status) noexcept;
int32_t zqcdfind(ZQCVOL* v, ZQCDESC* d, const char* key, ZQCPOS* position, int32_t last) noexcept;
int32_t zqcdpnxt(ZQSTREAM* stream, uint16_t id, int32_t length) noexcept;
ZQSTREAM* zqcdrd(ZQCVOL* v, ZQCDESC* d, ZQSTREAM* reuse, ZQCPOS* position, const uint16_t* ids, int32_t count,
                 int32_t flags, int32_t lock) noexcept;
ZQSTREAM* zqcdwr(ZQCVOL* v, ZQCDESC* d, ZQSTREAM* reuse, ZQCPOS* position, const char* key, int32_t entries,
                 int32_t flags) noexcept;
int32_t zqcdsget(ZQCVOL* v, ZQCDESC* d, ZQCPOS* position, int32_t lock) noexcept;
int32_t zqcdsput(ZQCVOL* v, ZQCDESC* d, ZQCPOS* position) noexcept;
int32_t zqcdflsh(ZQCVOL* v, int32_t release) noexcept;
int32_t zqcdstep(ZQCVOL* v, ZQCDESC* d, ZQCPOS* position, int32_t how) noexcept;

// Record-stream helpers of the record layer: the rest of the current value
// as a big-endian unsigned number (0, or -1 with the stream's error), a text
// of n bytes or, with n 0, a NUL-terminated text without its NUL, and the
// low n bytes of a number, big-endian (both 0, or the stream's ZQSFEOF and
// ZQSFERR bits).
int32_t zqcrfint(ZQSTREAM* stream, uint32_t* value) noexcept;
int32_t zqcwfstr(ZQSTREAM* stream, const char* text, int32_t n) noexcept;
int32_t zqcwfint(ZQSTREAM* stream, uint32_t value, int32_t n) noexcept;

#endif  // ZQ_CATALOG_INDEX_DRIVER_H
