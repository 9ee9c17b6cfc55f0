// object_file.cc: block-structured object files (zqmfinit, zqmfterm, and the
// object operations zqmfocrt, zqmfodel, zqmfoget, zqmfosch, zqmfoatr,
// zqmfomov).
//
// An object file is one file of 1024-byte blocks holding many small typed
// objects: record objects (fixed-size records) and byte objects. The message
// file and the session search store are object files. Their content is read
// and written through the record slots of object_streams.cc.
//
// Byte order: numbers are stored most significant byte first, or least
// significant byte first when the file is opened with kNativeOrder (0x1000).
// The choice is not recorded in the file; each user always opens a given file
// the same way. The two magics are stored least significant byte first in
// both orders, so a new big-endian file begins 31 4D 00 05 and a native one
// 31 4D 05 00.
//
// Directory block (block 0 and every block of the directory chain):
//   OFFSET  SIZE  FIELD     MEANING
//        0     2  magic     0x4D31 ("1M"), least significant byte first
//        2     2  version   5; anything else is not an object file
//        4     2  next      next directory block of the chain; 0 = last
//        6    10  zero
//       16  1008  entries   63 directory entries of 16 bytes
//
// Directory entry (id = chain position x 63 + entry index):
//   OFFSET  SIZE  FIELD        MEANING
//        0     4  time         seconds; set at creation and at a writer's close
//        4     4  byte_size    content bytes (records x record size)
//        8     2  first_block  first data block; 0 = none
//       10     2  record_size  0 = byte object, 1..1012 = record object
//       12     2  flags        bit 15: the type's name catalog; others the creator's
//       14     1  type         0 = free entry
//       15     1  writers      1 while a stream has the object open for writing
//
// Data block:
//   OFFSET  SIZE  FIELD         MEANING
//        0     2  magic         0x4D44 ("DM"), least significant byte first
//        2     2  used          bytes used in the data area, 0..1012
//        4     2  next          next data block of the object; 0 = last
//        6     2  owner         owning object id; 0xFFFF = free block
//        8     4  first_record  number of its first record (from 1; 0 in byte objects)
//       12  1012  data
// Records never straddle blocks; byte objects fill every data area.
//
// Name catalog: the names of the objects of a type live in the type's first
// object, a record object of 84-byte records with flag bit 15:
//   OFFSET  SIZE  FIELD  MEANING
//        0     2  id     object id; 0xFFFF = deleted record, reused
//        2    81  name   NUL-padded, at most 80 characters
//       83     1  pad
// Within a type either every object is named (and the catalog exists) or none.
//
// Invariants:
//   1. At most one directory block is held; a changed one reaches the disk
//      before another is read and at zqmfterm.
//   2. block_map[n] is kMapDirectory exactly for the blocks of the directory
//      chain (block 0 always), the object's id for a block of a live
//      object's chain, kMapUnowned for a block that the disk marks used but
//      no chain reaches, and kMapFree otherwise. Blocks are read and freed
//      only for the object that the map gives them to.
//   3. block_count <= block_limit <= 65535: allocation past it fails with 16
//      rather than wrapping a 16-bit block number onto block 0.
//   4. The directory chain visits no block twice and has 1..512 blocks.
#include "bpi/runtime/object_file.h"

#include <algorithm>
#include <cstring>

#include "bpi/platform/memory.h"
#include "bpi/runtime/buffer_pool.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace mf = zq::mf;

// Format version, stored in every directory block. 5: the only version.
constexpr uint16_t kVersion = 5;
constexpr uint16_t kDirectoryMagic = 0x4D31;
constexpr uint16_t kDataMagic = 0x4D44;

// Directory block offsets.
constexpr uint32_t kDirMagic = 0;
constexpr uint32_t kDirVersion = 2;
constexpr uint32_t kDirNext = 4;
constexpr uint32_t kDirEntries = 16;
constexpr uint32_t kEntrySize = 16;
static_assert(kDirEntries + mf::kEntriesPerDirectory * kEntrySize == mf::kBlockSize, "63 entries fill a block");

// Entry offsets.
constexpr uint32_t kEntTime = 0;
constexpr uint32_t kEntByteSize = 4;
constexpr uint32_t kEntFirstBlock = 8;
constexpr uint32_t kEntRecordSize = 10;
constexpr uint32_t kEntFlags = 12;
constexpr uint32_t kEntType = 14;
constexpr uint32_t kEntWriters = 15;

// Data block offsets.
constexpr uint32_t kDataMagicAt = 0;
constexpr uint32_t kDataUsed = 2;
constexpr uint32_t kDataNext = 4;
constexpr uint32_t kDataOwner = 6;
constexpr uint32_t kDataFirstRecord = 8;
static_assert(kDataFirstRecord + 4 == mf::kDataHeaderSize, "data header size");
static_assert(mf::kDataHeaderSize + mf::kDataAreaSize == mf::kBlockSize, "header and data fill a block");
static_assert(mf::kMaxDirectoryBlocks * sizeof(uint16_t) == mf::kBlockSize, "the chain list fills one pool buffer");

// Catalog record.
constexpr int32_t kNameRecordSize = 84;
constexpr uint32_t kNameRecId = 0;
constexpr uint32_t kNameRecName = 2;
constexpr std::size_t kNameRoom = 81;  // 80 characters and a NUL
constexpr std::size_t kLongestName = kNameRoom - 1;

// The file grows by this many free blocks at a time, and its block map by
// this many entries.
constexpr uint32_t kGrowthBlocks = 4;
constexpr uint32_t kMapGrowth = 1024;

constexpr uint16_t kNoHeldBlock = 0xFFFF;

// Block map value while open sorts out the blocks that two chains reach.
constexpr uint16_t kMapShared = 0xFFFC;

bool native(const ZQMFILE* f) { return (f->open_flags & mf::kNativeOrder) != 0; }

// Magics are always least significant byte first.
uint16_t get_magic(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put_magic(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void clear_error(ZQSESS* s) { s->error = ZQERR{0, 0, 0}; }

uint32_t now() { return static_cast<uint32_t>(zqutime()); }

// The damaged-file report: error 78 with the place where it was seen.
int32_t damaged(ZQSESS* s, int32_t who) { return fail(s, ZQEBADMF, who); }

void format_directory_block(const ZQMFILE* f, unsigned char* block) {
  std::memset(block, 0, mf::kBlockSize);
  put_magic(block + kDirMagic, kDirectoryMagic);
  mf::put16(f, block + kDirVersion, kVersion);
}

bool directory_block_valid(const ZQMFILE* f, const unsigned char* block) {
  return get_magic(block + kDirMagic) == kDirectoryMagic && mf::get16(f, block + kDirVersion) == kVersion;
}

// Makes chain position held. A changed held block is written back first.
[[nodiscard]] int32_t load_directory(ZQMFILE* f, uint16_t position) {
  if (f->held_position == position) return 0;
  if (f->held_changed != 0 && f->held_position != kNoHeldBlock) {
    if (mf::write_block(f, f->chain[f->held_position], f->held) != 0) return -1;
    f->held_changed = 0;
  }
  f->held_position = kNoHeldBlock;
  if (mf::read_block(f, f->chain[position], f->held) != 0) return -1;
  // Not a directory block where the chain says one is: the file is damaged.
  if (!directory_block_valid(f, f->held)) return damaged(f->session, zq::WHO_MF_LOAD_DIRECTORY);
  f->held_position = position;
  return 0;
}

[[nodiscard]] int32_t flush_directory(ZQMFILE* f) {
  if (f->held_changed == 0 || f->held_position == kNoHeldBlock) return 0;
  if (mf::write_block(f, f->chain[f->held_position], f->held) != 0) return -1;
  f->held_changed = 0;
  return 0;
}

mf::Entry decode_entry(const ZQMFILE* f, const unsigned char* p) {
  mf::Entry e{};
  e.time = mf::get32(f, p + kEntTime);
  e.byte_size = mf::get32(f, p + kEntByteSize);
  e.first_block = mf::get16(f, p + kEntFirstBlock);
  e.record_size = mf::get16(f, p + kEntRecordSize);
  e.flags = mf::get16(f, p + kEntFlags);
  e.type = p[kEntType];
  e.writers = p[kEntWriters];
  return e;
}

void encode_entry(const ZQMFILE* f, unsigned char* p, const mf::Entry& e) {
  mf::put32(f, p + kEntTime, e.time);
  mf::put32(f, p + kEntByteSize, e.byte_size);
  mf::put16(f, p + kEntFirstBlock, e.first_block);
  mf::put16(f, p + kEntRecordSize, e.record_size);
  mf::put16(f, p + kEntFlags, e.flags);
  p[kEntType] = e.type;
  p[kEntWriters] = e.writers;
}

uint32_t id_count(const ZQMFILE* f) { return static_cast<uint32_t>(f->chain_length) * mf::kEntriesPerDirectory; }

// Gives back everything a (possibly half-built) file holds, the descriptor
// included. Safe on any state open_file leaves.
void release_file(ZQSESS* s, ZQMFILE* f) {
  for (ZQMFSLOT& slot : f->slots) {
    if (slot.block != nullptr) (void)zqpmbrel(s, slot.block);
    slot.block = nullptr;
  }
  if (f->held != nullptr) (void)zqpmbrel(s, f->held);
  if (f->chain != nullptr) (void)zqpmbrel(s, f->chain);
  zq::platform::release(f->block_map);
  if (f->fd >= 0) (void)zqrfcls(s, f->fd);
  zq::platform::release(f);
}

bool grow_map(ZQMFILE* f, uint32_t capacity) {
  auto* map = static_cast<uint16_t*>(zq::platform::reallocate(f->block_map, capacity * sizeof(uint16_t)));
  if (map == nullptr) return false;
  std::fill(map + f->map_capacity, map + capacity, mf::kMapFree);
  f->block_map = map;
  f->map_capacity = capacity;
  return true;
}

// Gives each live object the blocks of its chain; next and stored hold every
// block's link and stored owner. A walk stops at a link that leaves the
// file, reaches a directory block or loops back into its own chain. A block
// that two chains reach (a link into another object's chain) goes to the
// object that its stored owner names, else to none. The object's own walks
// report the damage when they get to a block that is not theirs.
[[nodiscard]] int32_t claim_chains(ZQMFILE* f, const uint16_t* next, const uint16_t* stored) {
  for (uint32_t i = 0; i < id_count(f); ++i) {
    const auto id = static_cast<uint16_t>(i);
    mf::Entry e{};
    if (mf::read_entry(f, id, &e) != 0) return -1;
    if (e.type == 0) continue;
    uint32_t steps = 0;
    for (uint16_t n = e.first_block; n != 0 && n < f->block_count && ++steps <= f->block_count; n = next[n]) {
      uint16_t& owner = f->block_map[n];
      if (owner == mf::kMapDirectory || owner == id) break;
      owner = owner == mf::kMapFree || owner == mf::kMapUnowned ? id : kMapShared;
    }
  }
  for (uint32_t n = 1; n < f->block_count; ++n) {
    if (f->block_map[n] == kMapShared) f->block_map[n] = stored[n] < id_count(f) ? stored[n] : mf::kMapUnowned;
  }
  return 0;
}

// Follows the directory chain from block 0 and builds the block map of an
// existing file. A chain that leaves the file, revisits a block or runs past
// 512 blocks is a damaged file.
[[nodiscard]] int32_t load_existing(ZQSESS* s, ZQMFILE* f) {
  uint16_t number = 0;
  f->chain_length = 0;
  for (;;) {
    if (f->chain_length == mf::kMaxDirectoryBlocks) return damaged(s, zq::WHO_ZQMFINIT);
    if (number >= f->block_count || f->block_map[number] != mf::kMapFree) return damaged(s, zq::WHO_ZQMFINIT);
    f->chain[f->chain_length] = number;
    f->held_position = kNoHeldBlock;
    if (load_directory(f, f->chain_length) != 0) return -1;
    f->block_map[number] = mf::kMapDirectory;
    ++f->chain_length;
    number = mf::get16(f, f->held + kDirNext);
    if (number == 0) break;
  }
  // Every block's link and stored owner, for claim_chains.
  auto* next = static_cast<uint16_t*>(zq::platform::allocate_zeroed(2 * f->block_count * sizeof(uint16_t)));
  if (next == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQMFINIT);
  uint16_t* stored = next + f->block_count;
  int32_t result = 0;
  unsigned char header[mf::kDataHeaderSize];
  for (uint32_t n = 1; n < f->block_count && result == 0; ++n) {
    if (f->block_map[n] == mf::kMapDirectory) continue;
    if (zqrfio(s, f->fd, static_cast<int32_t>(n * mf::kBlockSize), ZQRFGET, header, sizeof header) !=
        static_cast<int32_t>(sizeof header)) {
      result = s->error.zqerrno != 0 ? -1 : damaged(s, zq::WHO_ZQMFINIT);
      break;
    }
    next[n] = mf::data_next(f, header);
    stored[n] = mf::get16(f, header + kDataOwner);
    f->block_map[n] = stored[n] != mf::kNoObject ? mf::kMapUnowned : mf::kMapFree;
  }
  if (result == 0) result = claim_chains(f, next, stored);
  zq::platform::release(next);
  return result;
}

// The open proper: fd is open already and belongs to the file being made.
ZQMFILE* open_file(ZQSESS* s, int32_t fd, int32_t open_flags, bool fresh) {
  auto* f = static_cast<ZQMFILE*>(zq::platform::allocate_zeroed(sizeof(ZQMFILE)));
  if (f == nullptr) {
    (void)zqrfcls(s, fd);
    fail(s, ZQENOMEM, zq::WHO_ZQMFINIT);
    return nullptr;
  }
  f->session = s;
  f->fd = fd;
  f->open_flags = static_cast<uint16_t>(open_flags);
  f->held_position = kNoHeldBlock;
  f->block_limit = mf::kMaxBlocks;
  for (ZQMFSLOT& slot : f->slots) slot.id = -1;

  f->chain = static_cast<uint16_t*>(zqpmbget(s, mf::kBlockSize));
  f->held = static_cast<unsigned char*>(zqpmbget(s, mf::kBlockSize));
  if (f->chain == nullptr || f->held == nullptr) {
    release_file(s, f);
    return nullptr;
  }

  int32_t size = 0;
  if (!fresh) {
    size = zqrfsize(s, fd);
    if (size < 0) {
      release_file(s, f);
      return nullptr;
    }
    // A size that is not whole blocks, or more blocks than a 16-bit number
    // reaches, is not an object file.
    if (size % static_cast<int32_t>(mf::kBlockSize) != 0 ||
        static_cast<uint32_t>(size) / mf::kBlockSize > mf::kMaxBlocks) {
      release_file(s, f);
      damaged(s, zq::WHO_ZQMFINIT);
      return nullptr;
    }
    // An empty file opened with "open or create" is a new one.
    if (size == 0) {
      if ((open_flags & ZQRFOPENCR) == 0) {
        release_file(s, f);
        damaged(s, zq::WHO_ZQMFINIT);
        return nullptr;
      }
      fresh = true;
    }
  }
  f->block_count = fresh ? 1 : static_cast<uint32_t>(size) / mf::kBlockSize;
  const uint32_t wanted = f->block_count + 1 > kMapGrowth ? f->block_count + 1 : kMapGrowth;
  if (!grow_map(f, wanted)) {
    release_file(s, f);
    fail(s, ZQENOMEM, zq::WHO_ZQMFINIT);
    return nullptr;
  }

  if (fresh) {
    format_directory_block(f, f->held);
    f->chain[0] = 0;
    f->chain_length = 1;
    if (mf::write_block(f, 0, f->held) != 0) {
      release_file(s, f);
      return nullptr;
    }
    f->held_position = 0;
    f->block_map[0] = mf::kMapDirectory;
  } else if (load_existing(s, f) != 0) {
    release_file(s, f);
    return nullptr;
  }
  return f;
}

// The first id of type, or kNoObject; its entry through first.
[[nodiscard]] int32_t first_of_type(ZQMFILE* f, uint8_t type, mf::Entry* first, uint16_t* id) {
  *id = mf::kNoObject;
  for (uint32_t i = 0; i < id_count(f); ++i) {
    mf::Entry e{};
    if (mf::read_entry(f, static_cast<uint16_t>(i), &e) != 0) return -1;
    if (e.type == type) {
      *first = e;
      *id = static_cast<uint16_t>(i);
      return 0;
    }
  }
  return 0;
}

// Looks id up in the catalog open in slot: the record number holding it, 0
// when none, -1 on a read failure other than the end.
int32_t find_name_record(ZQSESS* s, ZQMFILE* f, int32_t slot, uint16_t id, char* name) {
  unsigned char record[kNameRecordSize];
  for (int32_t n = 1;; ++n) {
    const int32_t got = zqmfrget(s, f, slot, n == 1 ? 1 : 0, n == 1 ? 1 : 0, record, 1);
    if (got != 1) {
      if (s->error.zqerrno == ZQEEOF) return 0;
      return -1;
    }
    if (mf::get16(f, record + kNameRecId) == id) {
      if (name != nullptr) {
        std::memcpy(name, record + kNameRecName, kNameRoom);
        name[kNameRoom - 1] = '\0';
      }
      return n;
    }
  }
}

// Enters {id, name} into the catalog of its type: over the first deleted
// record, or appended.
[[nodiscard]] int32_t enter_name(ZQSESS* s, ZQMFILE* f, uint16_t catalog, uint16_t id, const char* name) {
  const int32_t slot = zqmfropn(s, f, static_cast<int16_t>(catalog), ZQRFREAD | ZQRFWRITE);
  if (slot < 0) return -1;
  unsigned char record[kNameRecordSize];
  int32_t deleted = 0;
  int32_t result = 0;
  for (int32_t n = 1; deleted == 0; ++n) {
    const int32_t got = zqmfrget(s, f, slot, n == 1 ? 1 : 0, n == 1 ? 1 : 0, record, 1);
    if (got != 1) {
      if (s->error.zqerrno != ZQEEOF) result = -1;
      break;
    }
    if (mf::get16(f, record + kNameRecId) == mf::kNoObject) deleted = n;
  }
  if (result == 0) {
    std::memset(record, 0, sizeof record);
    mf::put16(f, record + kNameRecId, id);
    std::memcpy(record + kNameRecName, name, std::strlen(name));
    const int32_t put = deleted != 0 ? zqmfrput(s, f, slot, 1, deleted, record, 1)
                                     : zqmfrput(s, f, slot, 1, -1, record, 1);
    if (put != 1) result = -1;
  }
  if (zqmfrcls(s, f, slot) != 0) result = -1;
  return result;
}

// Chooses the entries of a create (see zqmfocrt); catalog_entry and
// object_entry are kNoObject where the chain had no free entry for them.
struct CreatePlan {
  uint16_t catalog_entry = mf::kNoObject;  // a new catalog goes here
  uint16_t catalog = mf::kNoObject;        // the existing catalog
  uint16_t object_entry = mf::kNoObject;
  bool type_seen = false;
};

[[nodiscard]] int32_t plan_create(ZQMFILE* f, uint8_t type, bool named, CreatePlan* plan) {
  ZQSESS* s = f->session;
  for (uint32_t i = 0; i < id_count(f); ++i) {
    const auto id = static_cast<uint16_t>(i);
    mf::Entry e{};
    if (mf::read_entry(f, id, &e) != 0) return -1;
    if (e.type == 0) {
      if (named && !plan->type_seen && plan->catalog_entry == mf::kNoObject) {
        plan->catalog_entry = id;
      } else if (plan->object_entry == mf::kNoObject) {
        plan->object_entry = id;
      }
    } else if (e.type == type && !plan->type_seen) {
      plan->type_seen = true;
      const bool is_catalog = (e.flags & mf::kCatalogFlag) != 0;
      // Named and unnamed objects never share a type.
      if (named != is_catalog) return fail(s, ZQEARG, zq::WHO_ZQMFOCRT);
      if (named) {
        // The new object's id must come after its catalog's.
        plan->catalog = id;
        plan->catalog_entry = mf::kNoObject;
        plan->object_entry = mf::kNoObject;
      }
    }
    if (plan->type_seen && plan->object_entry != mf::kNoObject) break;
  }
  return 0;
}

// Appends an empty directory block to the chain; its position's first id.
[[nodiscard]] int32_t add_directory_block(ZQMFILE* f) {
  ZQSESS* s = f->session;
  if (f->chain_length >= mf::kMaxDirectoryBlocks) return fail(s, ZQEFULL, zq::WHO_ZQMFOCRT);
  const uint16_t last = static_cast<uint16_t>(f->chain_length - 1);
  if (load_directory(f, last) != 0) return -1;
  const int32_t number = mf::allocate_block(f, f->chain[last], mf::kMapDirectory);
  if (number < 0) return -1;
  mf::put16(f, f->held + kDirNext, static_cast<uint16_t>(number));
  f->held_changed = 1;
  if (flush_directory(f) != 0) {
    mf::put16(f, f->held + kDirNext, 0);
    f->block_map[number] = mf::kMapFree;
    return -1;
  }
  format_directory_block(f, f->held);
  f->chain[f->chain_length] = static_cast<uint16_t>(number);
  f->held_position = f->chain_length;
  f->held_changed = 1;
  ++f->chain_length;
  return static_cast<int32_t>(f->held_position) * mf::kEntriesPerDirectory;
}

bool bad_id(int32_t id) { return (id & 0x8000) != 0 || id < 0; }

}  // namespace

namespace zq::mf {

uint16_t get16(const ZQMFILE* f, const unsigned char* p) noexcept {
  return native(f) ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t get32(const ZQMFILE* f, const unsigned char* p) noexcept {
  const uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
  return native(f) ? b0 | (b1 << 8) | (b2 << 16) | (b3 << 24) : (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
}
void put16(const ZQMFILE* f, unsigned char* p, uint16_t v) noexcept {
  const auto hi = static_cast<unsigned char>(v >> 8), lo = static_cast<unsigned char>(v);
  p[0] = native(f) ? lo : hi;
  p[1] = native(f) ? hi : lo;
}
void put32(const ZQMFILE* f, unsigned char* p, uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) {
    const int shift = native(f) ? 8 * i : 8 * (3 - i);
    p[i] = static_cast<unsigned char>(v >> shift);
  }
}

uint16_t data_used(const ZQMFILE* f, const unsigned char* block) noexcept { return get16(f, block + kDataUsed); }
uint16_t data_next(const ZQMFILE* f, const unsigned char* block) noexcept { return get16(f, block + kDataNext); }
uint32_t data_first_record(const ZQMFILE* f, const unsigned char* block) noexcept {
  return get32(f, block + kDataFirstRecord);
}
void set_data_used(const ZQMFILE* f, unsigned char* block, uint16_t used) noexcept {
  put16(f, block + kDataUsed, used);
}
void set_data_next(const ZQMFILE* f, unsigned char* block, uint16_t next) noexcept {
  put16(f, block + kDataNext, next);
}
void format_data_block(const ZQMFILE* f, unsigned char* block, uint16_t id, uint32_t first_record) noexcept {
  std::memset(block, 0, kBlockSize);
  put_magic(block + kDataMagicAt, kDataMagic);
  put16(f, block + kDataOwner, id);
  put32(f, block + kDataFirstRecord, first_record);
}

int32_t read_block(ZQMFILE* f, uint32_t number, unsigned char* buffer) noexcept {
  ZQSESS* s = f->session;
  // A link to a block beyond the end of the file: damaged.
  if (number >= f->block_count) return damaged(s, WHO_MF_BLOCK_IO);
  const int32_t got = zqrfio(s, f->fd, static_cast<int32_t>(number * kBlockSize), ZQRFGET, buffer,
                             static_cast<int32_t>(kBlockSize));
  if (got == static_cast<int32_t>(kBlockSize)) return 0;
  return got < 0 ? -1 : damaged(s, WHO_MF_BLOCK_IO);
}

int32_t write_block(ZQMFILE* f, uint32_t number, unsigned char* buffer) noexcept {
  const int32_t put = zqrfio(f->session, f->fd, static_cast<int32_t>(number * kBlockSize), ZQRFPUT, buffer,
                             static_cast<int32_t>(kBlockSize));
  return put == static_cast<int32_t>(kBlockSize) ? 0 : -1;
}

bool owns(const ZQMFILE* f, uint32_t number, uint16_t owner) noexcept {
  return number < f->block_count && f->block_map[number] == owner;
}

int32_t allocate_block(ZQMFILE* f, uint32_t hint, uint16_t owner) noexcept {
  ZQSESS* s = f->session;
  if (hint == 0 || hint >= f->block_count) hint = 1;
  if (f->block_count > 1) {
    uint32_t n = hint;
    do {
      if (f->block_map[n] == kMapFree) {
        f->block_map[n] = owner;
        return static_cast<int32_t>(n);
      }
      n = n + 1 < f->block_count ? n + 1 : 1;
    } while (n != hint);
  }
  // Nothing free: grow by up to 4 free blocks, never past the limit.
  const uint32_t room = f->block_limit > f->block_count ? f->block_limit - f->block_count : 0;
  const uint32_t added = room < kGrowthBlocks ? room : kGrowthBlocks;
  if (added == 0) return fail(s, ZQEFULL, WHO_MF_ALLOCATE);
  if (f->block_count + added >= f->map_capacity && !grow_map(f, f->map_capacity + kMapGrowth)) {
    return fail(s, ZQENOMEM, WHO_MF_ALLOCATE);
  }
  auto* image = static_cast<unsigned char*>(zqpmbget(s, kBlockSize));
  if (image == nullptr) return -1;
  std::memset(image, 0, kBlockSize);
  put16(f, image + kDataOwner, kNoObject);
  int32_t result = 0;
  for (uint32_t i = 0; i < added && result == 0; ++i) result = write_block(f, f->block_count + i, image);
  (void)zqpmbrel(s, image);
  if (result != 0) return -1;
  const uint32_t first = f->block_count;
  f->block_count += added;
  f->block_map[first] = owner;
  return static_cast<int32_t>(first);
}

int32_t free_chain(ZQMFILE* f, uint16_t owner, uint16_t first) noexcept {
  ZQSESS* s = f->session;
  auto* block = static_cast<unsigned char*>(zqpmbget(s, kBlockSize));
  if (block == nullptr) return -1;
  int32_t result = 0;
  uint32_t steps = 0;
  for (uint16_t n = first; n != 0;) {
    // More links than blocks (the chain loops), or a link to a block that is
    // not this object's: a directory block, another object's, a free one.
    if (++steps > f->block_count || !owns(f, n, owner)) {
      result = damaged(s, WHO_MF_BLOCK_IO);
      break;
    }
    if (read_block(f, n, block) != 0) {
      result = -1;
      break;
    }
    const uint16_t next = data_next(f, block);
    put16(f, block + kDataOwner, kNoObject);
    if (write_block(f, n, block) != 0) {
      result = -1;
      break;
    }
    f->block_map[n] = kMapFree;
    n = next;
  }
  (void)zqpmbrel(s, block);
  return result;
}

int32_t read_entry(ZQMFILE* f, uint16_t id, Entry* entry) noexcept {
  if (id >= id_count(f)) return fail(f->session, ZQEARG, WHO_MF_LOAD_DIRECTORY);
  if (load_directory(f, static_cast<uint16_t>(id / kEntriesPerDirectory)) != 0) return -1;
  *entry = decode_entry(f, f->held + kDirEntries + (id % kEntriesPerDirectory) * kEntrySize);
  return 0;
}

int32_t write_entry(ZQMFILE* f, uint16_t id, const Entry& entry) noexcept {
  if (id >= id_count(f)) return fail(f->session, ZQEARG, WHO_MF_LOAD_DIRECTORY);
  if (load_directory(f, static_cast<uint16_t>(id / kEntriesPerDirectory)) != 0) return -1;
  encode_entry(f, f->held + kDirEntries + (id % kEntriesPerDirectory) * kEntrySize, entry);
  f->held_changed = 1;
  return 0;
}

ZQMFILE* open_on_descriptor(ZQSESS* s, int32_t fd, int32_t open_flags) noexcept {
  const bool fresh = (open_flags & (ZQRFNEW | ZQRFTRUNC)) != 0;
  return open_file(s, fd, open_flags, fresh);
}

}  // namespace zq::mf

extern "C" {

// Opens or creates an object file. open_flags: ZQRFOPN access and creation
// bits, plus 0x1000 for native (little-endian) numbers; 0x2000 (append) is
// refused with 8. A new file is one empty directory block. NULL on failure
// with the error set (78 for a file that is not an object file), who 682.
ZQAPI ZQMFILE* zqmfinit(ZQSESS* s, const char* path, int32_t open_flags, int32_t) noexcept {
  if (s == nullptr) return nullptr;
  clear_error(s);
  if ((open_flags & ZQRFAPPEND) != 0 || path == nullptr) {
    fail(s, ZQEARG, zq::WHO_ZQMFINIT);
    return nullptr;
  }
  const int32_t raw_flags = (open_flags & ~mf::kNativeOrder) | ZQRFSHARED;
  const int32_t fd = zqrfopen(s, path, raw_flags, 0);
  if (fd < 0) return nullptr;
  return zq::mf::open_on_descriptor(s, fd, open_flags);
}

// Closes an object file: every record slot (byte-stream slots excepted:
// their streams close them), the held directory block, the descriptor. 0, or
// -1 when a step failed (all steps run).
ZQAPI int32_t zqmfterm(ZQSESS* s, ZQMFILE* f) noexcept {
  if (s == nullptr) return -200;
  if (f == nullptr) return fail(s, ZQEARG, zq::WHO_ZQMFTERM);
  zq::FirstFailure failure(s);
  for (int32_t slot = 0; slot < mf::kSlotCount; ++slot) {
    if (f->slots[slot].id < 0 || (f->slots[slot].state & mf::kSlotByteObject) != 0) continue;
    if (mf::close_slot(f, slot) != 0) failure.keep();
  }
  if (flush_directory(f) != 0) failure.keep();
  const int32_t fd = f->fd;
  f->fd = -1;
  s->error.zqerrno = 0;
  (void)zqrfcls(s, fd);
  if (s->error.zqerrno != 0) failure.keep();
  release_file(s, f);
  return failure.finish();
}

// Creates an object of type: record_size 0 makes a byte object (refused for
// types 4 and 7), 1..1012 a record object. A non-empty name (at most 80
// characters, else 13) enters it into its type's catalog, creating the
// catalog as the type's first object. The new id, or -1: 3 (name exists), 8
// (size, type, naming mixed within the type), 16 (directory full), who 684;
// -200 for a NULL session.
ZQAPI int32_t zqmfocrt(ZQSESS* s, ZQMFILE* f, int32_t type, int32_t flags, int32_t record_size,
                       const char* name) noexcept {
  if (s == nullptr) return -200;
  clear_error(s);
  if (f == nullptr || type <= 0 || type > 255) return fail(s, ZQEARG, zq::WHO_ZQMFOCRT);
  const bool named = name != nullptr && name[0] != '\0';
  if (named) {
    if (std::strlen(name) > kLongestName) return fail(s, ZQETOOBIG, zq::WHO_ZQMFOCRT);
    // Any other outcome of the search (no catalog, a byte object first) is
    // judged by the directory scan below.
    if (zqmfosch(s, f, name, type) != mf::kNoObject) return fail(s, ZQEEXIST, zq::WHO_ZQMFOCRT);
    clear_error(s);
  }
  if (record_size < 0 || record_size > mf::kDataAreaSize ||
      (record_size == 0 && (type == ZQMFTRES || type == ZQMFTMSG))) {
    return fail(s, ZQEARG, zq::WHO_ZQMFOCRT);
  }
  const auto object_type = static_cast<uint8_t>(type);
  CreatePlan plan;
  if (plan_create(f, object_type, named, &plan) != 0) return -1;
  const bool new_catalog = named && plan.catalog == mf::kNoObject;
  if (plan.object_entry == mf::kNoObject || (new_catalog && plan.catalog_entry == mf::kNoObject)) {
    const int32_t first_id = add_directory_block(f);
    if (first_id < 0) return -1;
    const auto first = static_cast<uint16_t>(first_id);
    if (new_catalog && plan.catalog_entry == mf::kNoObject) {
      plan.catalog_entry = first;
      plan.object_entry = static_cast<uint16_t>(first + 1);
    } else {
      plan.object_entry = first;
    }
  }
  if (new_catalog) {
    const mf::Entry catalog{now(), 0, 0, kNameRecordSize, static_cast<uint16_t>(flags | mf::kCatalogFlag),
                            object_type, 0};
    if (mf::write_entry(f, plan.catalog_entry, catalog) != 0) return -1;
    plan.catalog = plan.catalog_entry;
  }
  if (named && enter_name(s, f, plan.catalog, plan.object_entry, name) != 0) return -1;
  const mf::Entry object{now(), 0, 0, static_cast<uint16_t>(record_size),
                         static_cast<uint16_t>(flags & ~mf::kCatalogFlag), object_type, 0};
  if (mf::write_entry(f, plan.object_entry, object) != 0) return -1;
  clear_error(s);
  return plan.object_entry;
}

// Deletes an object: its catalog record (when the type is named), its data
// blocks, its entry. 0, or -1 (11 when a named object has no catalog
// record), who 685; the remaining steps run after a failure.
ZQAPI int32_t zqmfodel(ZQSESS* s, ZQMFILE* f, int32_t id) noexcept {
  if (s == nullptr) return -200;
  if (f == nullptr || bad_id(id)) return fail(s, ZQEARG, zq::WHO_ZQMFODEL);
  const auto object = static_cast<uint16_t>(id);
  const int32_t slot = mf::open_slot(f, object, ZQRFREAD | ZQRFWRITE, mf::Kind::either);
  if (slot < 0) return -1;
  ZQMFSLOT& held = f->slots[slot];
  zq::FirstFailure failure(s);

  mf::Entry catalog{};
  uint16_t catalog_id = mf::kNoObject;
  if (first_of_type(f, held.entry.type, &catalog, &catalog_id) != 0) failure.keep();
  if (catalog_id != mf::kNoObject && catalog_id != object && (catalog.flags & mf::kCatalogFlag) != 0) {
    const int32_t names = zqmfropn(s, f, static_cast<int16_t>(catalog_id), ZQRFREAD | ZQRFWRITE);
    if (names < 0) {
      failure.keep();
    } else {
      const int32_t n = find_name_record(s, f, names, object, nullptr);
      if (n <= 0) {
        if (n == 0) fail(s, ZQEUNKN, zq::WHO_MF_DELETE_NAME);
        failure.keep();
      } else {
        unsigned char record[kNameRecordSize] = {};
        mf::put16(f, record + kNameRecId, mf::kNoObject);
        if (zqmfrput(s, f, names, 1, n, record, 1) != 1) failure.keep();
      }
      if (zqmfrcls(s, f, names) != 0) failure.keep();
    }
  }
  if (held.entry.first_block != 0 && mf::free_chain(f, object, held.entry.first_block) != 0) failure.keep();
  const uint32_t time = held.entry.time;
  held.entry = mf::Entry{};
  held.entry.time = time;
  held.state = static_cast<uint8_t>((held.state & ~mf::kSlotChanged) | mf::kSlotNoData);
  if (mf::close_slot(f, slot) != 0) failure.keep();
  return failure.finish();
}

// The next object of type after from (forward) or before it, whose flags
// equal flags_to_match (0 matches any). from -1 starts at either end.
// Forward skips name catalogs except from -1; backward ends at one. The id,
// or 0xFFFF with 22 at the end, 8 for from below -1, who 686.
ZQAPI int32_t zqmfoget(ZQSESS* s, ZQMFILE* f, int32_t from, int32_t type, int32_t flags_to_match,
                       int32_t forward) noexcept {
  if (s == nullptr) return -200;
  const auto from16 = static_cast<int16_t>(from);
  if (f == nullptr || from16 < -1) {
    fail(s, ZQEARG, zq::WHO_ZQMFOGET);
    return mf::kNoObject;
  }
  const auto count = static_cast<int32_t>(id_count(f));
  const int32_t step = forward != 0 ? 1 : -1;
  int32_t id = from16 == -1 ? (forward != 0 ? 0 : count - 1) : from16 + step;
  for (; id >= 0 && id < count; id += step) {
    mf::Entry e{};
    if (mf::read_entry(f, static_cast<uint16_t>(id), &e) != 0) return mf::kNoObject;
    if (e.type != type || (flags_to_match != 0 && e.flags != static_cast<uint16_t>(flags_to_match))) continue;
    // From an object, forward steps over a catalog and backward ends at it.
    if ((e.flags & mf::kCatalogFlag) != 0 && from16 != -1) {
      if (forward != 0) continue;
      break;
    }
    return id;
  }
  fail(s, ZQEEOF, zq::WHO_ZQMFOGET);
  return mf::kNoObject;
}

// The id of the object of type whose name equals name (the stored name, not
// a prefix of it). 0xFFFF with 10 when absent or the type is unnamed, 8 for
// a NULL or empty name, who 688.
ZQAPI int32_t zqmfosch(ZQSESS* s, ZQMFILE* f, const char* name, int32_t type) noexcept {
  if (s == nullptr) return -200;
  if (f == nullptr || name == nullptr || name[0] == '\0') {
    fail(s, ZQEARG, zq::WHO_ZQMFOSCH);
    return mf::kNoObject;
  }
  mf::Entry first{};
  uint16_t catalog = mf::kNoObject;
  if (type <= 0 || type > 255 || first_of_type(f, static_cast<uint8_t>(type), &first, &catalog) != 0) {
    if (s->error.zqerrno == 0) fail(s, ZQENOENT, zq::WHO_ZQMFOSCH);
    return mf::kNoObject;
  }
  if (catalog == mf::kNoObject) {
    fail(s, ZQENOENT, zq::WHO_ZQMFOSCH);
    return mf::kNoObject;
  }
  const int32_t slot = zqmfropn(s, f, static_cast<int16_t>(catalog), ZQRFREAD);
  if (slot < 0) return mf::kNoObject;
  int32_t found = mf::kNoObject;
  const std::size_t length = std::strlen(name);
  if ((first.flags & mf::kCatalogFlag) != 0 && length <= kLongestName) {
    unsigned char record[kNameRecordSize];
    for (int32_t n = 1;; ++n) {
      if (zqmfrget(s, f, slot, n == 1 ? 1 : 0, n == 1 ? 1 : 0, record, 1) != 1) break;
      const auto id = static_cast<int16_t>(mf::get16(f, record + kNameRecId));
      const char* stored = reinterpret_cast<const char*>(record + kNameRecName);
      if (id > 0 && std::memcmp(stored, name, length) == 0 && stored[length] == '\0') {
        found = id;
        break;
      }
    }
  }
  const bool read_failed = found == mf::kNoObject && s->error.zqerrno != 0 && s->error.zqerrno != ZQEEOF;
  const ZQERR kept = s->error;
  (void)zqmfrcls(s, f, slot);
  if (found != mf::kNoObject) {
    clear_error(s);
    return found;
  }
  if (read_failed) {
    s->error = kept;
  } else {
    fail(s, ZQENOENT, zq::WHO_ZQMFOSCH);
  }
  return mf::kNoObject;
}

// Fills the attribute record of id from its entry (the entry copy of a slot
// that has it open for writing, which is newer) and its catalog name (empty
// for unnamed objects, or while the catalog is open for writing). 0, or -1
// with 8 (bad id or record) or 10 (free entry), who 683.
ZQAPI int32_t zqmfoatr(ZQSESS* s, ZQMFILE* f, int32_t id, ZQMFATTR* attributes) noexcept {
  if (s == nullptr) return -200;
  if (f == nullptr || attributes == nullptr || bad_id(id)) return fail(s, ZQEARG, zq::WHO_ZQMFOATR);
  const auto object = static_cast<uint16_t>(id);
  mf::Entry e{};
  if (mf::read_entry(f, object, &e) != 0) return -1;
  for (const ZQMFSLOT& slot : f->slots) {
    if (slot.id == id && (slot.mode & ZQRFWRITE) != 0) e = slot.entry;
  }
  if (e.type == 0) return fail(s, ZQENOENT, zq::WHO_ZQMFOATR);
  std::memset(attributes, 0, sizeof *attributes);
  attributes->byte_size = e.byte_size;
  attributes->time = e.time;
  attributes->record_size = e.record_size;
  attributes->flags = e.flags;
  attributes->type = e.type;

  mf::Entry first{};
  uint16_t catalog = mf::kNoObject;
  if (first_of_type(f, e.type, &first, &catalog) != 0) return -1;
  if (catalog == object || (first.flags & mf::kCatalogFlag) == 0) {
    clear_error(s);
    return 0;
  }
  const int32_t slot = zqmfropn(s, f, static_cast<int16_t>(catalog), ZQRFREAD);
  if (slot < 0) {
    if (s->error.zqerrno == ZQEACCES) return 0;
    return -1;
  }
  const int32_t n = find_name_record(s, f, slot, object, attributes->name);
  (void)zqmfrcls(s, f, slot);
  if (n < 0) return -1;
  clear_error(s);
  return 0;
}

// Moves the content and entry of object a to the free entry b; a becomes
// free (keeping its time). 0, or -1 with 8 (bad ids, b in use), 10 (a free)
// or 15 (a open in a slot), who 1768.
ZQAPI int32_t zqmfomov(ZQSESS* s, ZQMFILE* f, int32_t a, int32_t b) noexcept {
  if (s == nullptr) return -200;
  if (f == nullptr || bad_id(a) || bad_id(b) || a == b) return fail(s, ZQEARG, zq::WHO_ZQMFOMOV);
  for (const ZQMFSLOT& slot : f->slots) {
    if (slot.id == a || slot.id == b) return fail(s, ZQEACCES, zq::WHO_ZQMFOMOV);
  }
  mf::Entry from{}, to{};
  if (mf::read_entry(f, static_cast<uint16_t>(a), &from) != 0) return -1;
  if (mf::read_entry(f, static_cast<uint16_t>(b), &to) != 0) return -1;
  if (to.type != 0) return fail(s, ZQEARG, zq::WHO_ZQMFOMOV);
  if (from.type == 0) return fail(s, ZQENOENT, zq::WHO_ZQMFOMOV);
  mf::Entry cleared{};
  cleared.time = from.time;
  if (mf::write_entry(f, static_cast<uint16_t>(a), cleared) != 0) return -1;
  if (mf::write_entry(f, static_cast<uint16_t>(b), from) != 0) return -1;
  // The blocks keep their stored owner; the map gives them to b.
  for (uint32_t n = 1; n < f->block_count; ++n) {
    if (f->block_map[n] == a) f->block_map[n] = static_cast<uint16_t>(b);
  }
  return 0;
}

}  // extern "C"
