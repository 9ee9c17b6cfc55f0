// object_file.h: the open object file ZQMFILE and the operations that the
// object file (object_file.cc) and the object streams (object_streams.cc)
// share. Hosts see ZQMFILE only as an opaque handle (bpi/zq.h).
#ifndef ZQ_RUNTIME_OBJECT_FILE_H
#define ZQ_RUNTIME_OBJECT_FILE_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq::mf {

constexpr uint32_t kBlockSize = 1024;
constexpr uint16_t kDataHeaderSize = 12;
constexpr uint16_t kDataAreaSize = 1012;        // kBlockSize - kDataHeaderSize
constexpr uint16_t kEntriesPerDirectory = 63;   // (1024 - 16) / 16
constexpr uint16_t kMaxDirectoryBlocks = 512;   // the chain list fills one 1024-byte buffer
constexpr uint32_t kMaxBlocks = 65535;          // block numbers are 16 bits; 0 is the directory
constexpr int32_t kSlotCount = 20;
constexpr uint16_t kNoObject = 0xFFFF;
constexpr uint16_t kCatalogFlag = 0x8000;       // ZQMFENT flags: the name catalog of its type
constexpr uint16_t kNativeOrder = 0x1000;       // open flag: numbers least significant byte first

// Block map values besides the id of the object that owns a data block.
constexpr uint16_t kMapFree = 0xFFFF;       // free for allocation
constexpr uint16_t kMapDirectory = 0xFFFE;  // a directory block of the chain
constexpr uint16_t kMapUnowned = 0xFFFD;    // marked used on disk, in no object's chain: never lent

// ZQMFSLOT state bits.
constexpr uint8_t kSlotChanged = 0x01;      // the block buffer differs from the disk
constexpr uint8_t kSlotByteObject = 0x02;   // belongs to a byte stream, which closes it
constexpr uint8_t kSlotNoData = 0x04;       // the object has no data block yet
constexpr uint8_t kSlotBroken = 0x08;       // a load failed: the buffer holds no usable block
constexpr uint8_t kSlotAfterLast = 0x80;    // positioned after the last record

// A directory entry as the engine works with it (the stored form is laid out
// in object_file.cc).
struct Entry {
  uint32_t time;         // seconds; stamped at creation and at a writer's close
  uint32_t byte_size;    // records x record size for record objects
  uint16_t first_block;  // 0 = no data block
  uint16_t record_size;  // 0 = byte object
  uint16_t flags;        // kCatalogFlag, the rest the creator's
  uint8_t type;          // 0 = free entry
  uint8_t writers;       // 1 while a stream has the object open for writing
};

// Which kinds of object an open of a slot accepts.
enum class Kind { records, bytes, either };

}  // namespace zq::mf

// One record-stream slot.
struct ZQMFSLOT {
  unsigned char* block;     // the current block (pool buffer), raw bytes in the file's order
  zq::mf::Entry entry;      // copy of the directory entry, written back by a writable close
  int16_t id;               // object id; -1 = free slot
  int32_t mode;             // ZQRFREAD 4, ZQRFWRITE 2, or both
  uint16_t block_number;    // number of the current block; 0 while there is none
  uint32_t first_record;    // number of the first record of the current block, from 1
  uint16_t block_records;   // records held in the current block
  uint16_t offset;          // byte offset of the current record in the block; 12 = first
  uint32_t walked;          // next links followed since the first block or a bookmark
  uint8_t state;            // kSlot... bits
};

// An open object file.
struct ZQMFILE {
  ZQSESS* session;
  uint16_t* chain;              // directory block numbers in chain order (pool buffer)
  uint16_t chain_length;        // directory blocks in the chain, 1..512
  ZQMFSLOT slots[zq::mf::kSlotCount];
  int32_t fd;                   // raw descriptor
  uint32_t map_capacity;        // entries of block_map
  uint32_t block_count;         // blocks in the file
  uint16_t* block_map;          // per block: the owning object's id, or a kMap... value
  unsigned char* held;          // the directory block held in memory (pool buffer)
  uint16_t held_position;       // its chain position; 0xFFFF = none
  uint8_t held_changed;         // it differs from the disk
  uint16_t open_flags;          // as given to zqmfinit; kNativeOrder
  uint32_t block_limit;         // kMaxBlocks; tests lower it to reach the limit cheaply
};

namespace zq::mf {

// ---- object_file.cc ----

// Opens an object file on a raw descriptor already open (a temporary file
// made for the search store). The descriptor belongs to the file from here
// on, also when the open fails (it is closed then). NULL with the error set.
ZQMFILE* open_on_descriptor(ZQSESS* s, int32_t fd, int32_t open_flags) noexcept;

// Byte order of the file: 16- and 32-bit numbers at p.
uint16_t get16(const ZQMFILE* f, const unsigned char* p) noexcept;
uint32_t get32(const ZQMFILE* f, const unsigned char* p) noexcept;
void put16(const ZQMFILE* f, unsigned char* p, uint16_t v) noexcept;
void put32(const ZQMFILE* f, unsigned char* p, uint32_t v) noexcept;

// Data block header fields (the buffer in the file's byte order).
uint16_t data_used(const ZQMFILE* f, const unsigned char* block) noexcept;
uint16_t data_next(const ZQMFILE* f, const unsigned char* block) noexcept;
uint32_t data_first_record(const ZQMFILE* f, const unsigned char* block) noexcept;
void set_data_used(const ZQMFILE* f, unsigned char* block, uint16_t used) noexcept;
void set_data_next(const ZQMFILE* f, unsigned char* block, uint16_t next) noexcept;
// Formats an empty data block of object id whose first record is first_record.
void format_data_block(const ZQMFILE* f, unsigned char* block, uint16_t id, uint32_t first_record) noexcept;

// Whole-block transfers. 0, or -1 with the raw-file error (78 for a block
// number outside the file).
[[nodiscard]] int32_t read_block(ZQMFILE* f, uint32_t number, unsigned char* buffer) noexcept;
[[nodiscard]] int32_t write_block(ZQMFILE* f, uint32_t number, unsigned char* buffer) noexcept;

// Whether the map gives block number to owner (an object id or
// kMapDirectory); numbers outside the file belong to nobody.
bool owns(const ZQMFILE* f, uint32_t number, uint16_t owner) noexcept;

// A free block, given to owner in the map, near hint. The number, or -1 with
// 16 (the file has reached its block limit) or a write error.
[[nodiscard]] int32_t allocate_block(ZQMFILE* f, uint32_t hint, uint16_t owner) noexcept;
// Frees the chain of data blocks of object owner from first. 0, or -1 (78
// at a link to a block that the map does not give to owner).
[[nodiscard]] int32_t free_chain(ZQMFILE* f, uint16_t owner, uint16_t first) noexcept;

// Entry of id (error 8 for an id outside the chain), and its write-back into
// the held directory block.
[[nodiscard]] int32_t read_entry(ZQMFILE* f, uint16_t id, Entry* entry) noexcept;
[[nodiscard]] int32_t write_entry(ZQMFILE* f, uint16_t id, const Entry& entry) noexcept;

// ---- object_streams.cc ----

// Opens a slot on object id for mode, accepting the kind. The slot, or -1.
[[nodiscard]] int32_t open_slot(ZQMFILE* f, uint16_t id, int32_t mode, Kind kind) noexcept;
// Closes a slot: writes back, stamps and writes the entry of a writable slot.
[[nodiscard]] int32_t close_slot(ZQMFILE* f, int32_t slot) noexcept;

}  // namespace zq::mf

#endif  // ZQ_RUNTIME_OBJECT_FILE_H
