// volume.h: the state of an open catalog volume ZQCVOL and the operations on
// a volume that the catalog drivers share (volume.cc). Hosts see ZQCVOL only
// as an opaque block of zqcvsize() bytes; ZQCDESC, the descriptor filled from
// the header, is public (bpi/zq.h).
#ifndef ZQ_CATALOG_VOLUME_H
#define ZQ_CATALOG_VOLUME_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq::cv {

constexpr uint32_t kPageBytes = 1024;  // one page of index entries (256, 170 or 128 of them)
constexpr int32_t kUnknownRecord = INT32_MAX;

// Bits of ZQCVOL::flags. The low byte is header byte 3 (ZQCFLAGS); the high
// bits live in memory only and survive a header read.
constexpr uint16_t kUpdateLock = 0x01;     // info code 4; set by builds, collection locks, removals
constexpr uint16_t kBusy = 0x02;           // info code 256; a shared open then works in single-entry mode
constexpr uint16_t kDynamicIndex = 0x04;   // passed on by the index build
constexpr uint16_t kLimitExtension = 0x08; // info code 10: a record over the limits raises them by one
constexpr uint16_t kCreated = 0x10;        // set at creation, tested by nothing
constexpr uint16_t kHasDocuments = 0x20;   // info code 5: a document entry was written once
constexpr uint16_t kBuildFlag = 0x40;      // read by the index build; set by default at creation
constexpr uint16_t kWideFieldIds = 0x80;   // two-byte field ids in record bodies
constexpr uint16_t kSkipDocumentCheck = 0x200;  // info code 7 (memory only)
constexpr uint16_t kExclusive = 0x400;     // this process holds the volume exclusively (memory only)
constexpr uint16_t kHeaderCurrent = 0x800; // the header in memory may be trusted (memory only)
constexpr uint16_t kSequential = 0x1000;   // a sequential volume (memory only)
constexpr uint16_t kMemoryFlags = kSkipDocumentCheck | kExclusive | kHeaderCurrent | kSequential;

// Bits of ZQCVOL::buffer_state.
constexpr uint16_t kEntryLockHeld = 0x01;    // the current entry's lock byte is held
constexpr uint16_t kPageModified = 0x04;
constexpr uint16_t kEntriesAppended = 0x10;
constexpr uint16_t kHeaderRecordLock = 0x20; // the shared lock on header byte 253 is held

// Bit 0 of ZQCVOL::flag_word (header bytes 78-79).
constexpr uint16_t kBuildRunning = 0x01;  // ZQCBUILD, info code 11

}  // namespace zq::cv

// An open volume. Widths are those of the volume's record; the index page
// and the current entry belong to the drivers.
struct ZQCVOL {
  ZQSESS* session;
  uint32_t free_head;          // first free block, from header bytes 12-15 (indexed)
  uint32_t check_date;         // ZQCCHKDAT, header bytes 26-29
  uint32_t current_block;      // first block of the current record
  int32_t current_record;      // number of the current record; kUnknownRecord when unknown
  uint32_t current_status;     // status word of the current entry (hash in its top bits)
  int32_t page;                // index page held in page_buffer; -1 none
  int32_t index_fd;            // raw descriptor of the index file; -1 none
  uint16_t entries_per_page;   // 1024 / E, or 1 in single-entry mode
  uint16_t page_entry_size;    // E, as the page was laid out
  uint16_t valid_entries;      // entries of the page read from the file
  uint16_t page_slot;          // the current entry's slot in the page
  uint16_t buffer_state;       // kEntryLockHeld, kPageModified, kEntriesAppended, kHeaderRecordLock
  unsigned char page_buffer[zq::cv::kPageBytes + 2];
  int32_t data_fd;             // raw descriptor of the data file; -1 none
  int32_t record_count;        // record count last seen (sequential: header bytes 16-19)
  uint16_t lock_count;         // nesting count of the catalog lock
  uint16_t read_streams;       // record read streams open
  uint16_t stream_state;       // 0 none, 1 read, 2 write, 3 read for a rewrite
  uint16_t header_size;        // header bytes 4-5; 256
  uint16_t entry_size;         // E, header bytes 6-7: 4, 6 or 8; 0 before the first header read
  uint16_t width;              // W = E / 2, bytes of a block number
  uint16_t hash_bits;          // H: 9 for W = 2, else 16
  uint16_t header_mark;        // header bytes 30-31 (always written as 61)
  uint16_t flags;              // zq::cv flag bits
  uint16_t flag_word;          // header bytes 78-79 (kBuildRunning)
  uint8_t single_entry;        // 1: the driver holds one entry at a time and locks it
};

// The key hash of a NUL-terminated key, hash_bits (9 or 16) wide.
uint32_t zqcvhash(const unsigned char* key, int32_t hash_bits) noexcept;

// Header read and write. zqcvrhdr does nothing while kHeaderCurrent is set;
// both return 0, or -1 with the error set.
[[nodiscard]] int32_t zqcvrhdr(ZQCVOL* v, ZQCDESC* d) noexcept;
[[nodiscard]] int32_t zqcvwhdr(ZQCVOL* v, ZQCDESC* d) noexcept;

// The catalog lock on byte 0 of the data file, nested; the exclusive hold
// keeps one level of its own, which zqcvunlk leaves alone. 0 or -1.
[[nodiscard]] int32_t zqcvlock(ZQCVOL* v) noexcept;
[[nodiscard]] int32_t zqcvunlk(ZQCVOL* v) noexcept;

// Free blocks: the current head (re-read unless held exclusively; -1 on a
// read failure), a new head (the header written when it changes), the next
// block of a chain whose blocks belong to owner, and the freeing of a chain.
[[nodiscard]] int64_t zqcvfree(ZQCVOL* v, ZQCDESC* d) noexcept;
[[nodiscard]] int32_t zqcvsfre(ZQCVOL* v, ZQCDESC* d, uint32_t head) noexcept;
[[nodiscard]] int64_t zqcvnxtb(ZQCVOL* v, ZQCDESC* d, uint32_t block, uint32_t owner) noexcept;
[[nodiscard]] int32_t zqcvfrch(ZQCVOL* v, ZQCDESC* d, uint32_t first, uint32_t owner) noexcept;

// The open's check of the exclusive marker at byte 254: a marker whose
// holder has gone is reset. 0, or -1 (23 while the holder is alive).
[[nodiscard]] int32_t zqcvxchk(ZQCVOL* v) noexcept;

#endif  // ZQ_CATALOG_VOLUME_H
