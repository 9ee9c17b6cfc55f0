// object_streams.cc: reading and writing the content of objects of an
// object file (object_file.cc): the 20 record slots of a file (zqmfropn,
// zqmfrget, zqmfrput, zqmfrtel, zqmfrsek, zqmfrcls, zqmfrsfl), byte objects
// and record objects as streams (zqmfsopn, zqmfxsio), and one-call record
// transfer (zqmfxrio), which can also create objects in the session search
// store.
//
// A slot holds one object and one of its blocks (a pool buffer, raw bytes in
// the file's order; see the data block layout in object_file.cc). Its
// position is a block, that block's first record number and a byte offset in
// the block (12 = the first record):
//   current record = first_record + (offset - 12) / record size
//   bookmark       = (block number << 16) | (offset - 12)
//
// Invariants:
//   1. An object open for writing has writers = 1 in its directory entry, and
//      every further open of it is refused with 15 until its slot closes.
//   2. kSlotAfterLast is set exactly when the current record is records + 1.
//   3. kSlotNoData is set exactly while the object has no data block; the
//      block buffer then holds an empty image of the object's first block.
//   4. Records never straddle blocks: a block takes one more record while
//      used + record size <= 1012.
//   5. A slot only loads blocks that the block map gives to its object, and
//      follows at most as many next links from its first block or a
//      bookmark as the file has blocks. kSlotBroken is set while a failed
//      load left the buffer without a block; record transfers are then
//      refused (78) until an absolute position or a bookmark loads one.
#include <cstddef>
#include <cstring>

#include "bpi/runtime/buffer_pool.h"
#include "bpi/runtime/object_file.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace mf = zq::mf;

constexpr int32_t kAccessBits = ZQRFREAD | ZQRFWRITE;
constexpr int32_t kLargestTransferRecord = 512;  // one-call I/O pads through a stack record
constexpr int32_t kDefaultCreateRecordSize = 64;
constexpr uint16_t kBookmarkPositionMask = 0x7FFF;

// zqmfxrio copies the first n fields of a descriptor as an array.
static_assert(sizeof(ZQMFXDSC) == 7 * sizeof(int16_t), "ZQMFXDSC is seven 16-bit fields");
static_assert(offsetof(ZQMFXDSC, absolute) == 6 * sizeof(int16_t), "ZQMFXDSC field order");

void clear_error(ZQSESS* s) { s->error = ZQERR{0, 0, 0}; }

ZQMFSLOT* slot_of(ZQMFILE* f, int32_t slot) {
  if (f == nullptr || slot < 0 || slot >= mf::kSlotCount || f->slots[slot].id < 0) return nullptr;
  return &f->slots[slot];
}

// A slot for the record calls: a byte stream's slot belongs to its stream.
ZQMFSLOT* record_slot_of(ZQMFILE* f, int32_t slot) {
  ZQMFSLOT* held = slot_of(f, slot);
  return held != nullptr && (held->state & mf::kSlotByteObject) == 0 ? held : nullptr;
}

bool broken(const ZQMFSLOT& slot) { return (slot.state & mf::kSlotBroken) != 0; }

int32_t damaged(ZQMFILE* f) { return fail(f->session, ZQEBADMF, zq::WHO_MF_BLOCK_IO); }

bool writable(const ZQMFSLOT& slot) { return (slot.mode & ZQRFWRITE) != 0; }

uint32_t total_records(const ZQMFSLOT& slot) {
  return slot.entry.record_size == 0 ? 0 : slot.entry.byte_size / slot.entry.record_size;
}

uint32_t current_record(const ZQMFSLOT& slot) {
  return slot.first_record + (slot.offset - mf::kDataHeaderSize) / slot.entry.record_size;
}

void mark_after_last(ZQMFSLOT& slot) {
  if (slot.entry.record_size != 0 && current_record(slot) == total_records(slot) + 1) {
    slot.state |= mf::kSlotAfterLast;
  } else {
    slot.state &= static_cast<uint8_t>(~mf::kSlotAfterLast);
  }
}

[[nodiscard]] int32_t write_back(ZQMFILE* f, ZQMFSLOT& slot) {
  if ((slot.state & mf::kSlotChanged) == 0 || !writable(slot) || slot.block_number == 0 || broken(slot)) return 0;
  if (mf::write_block(f, slot.block_number, slot.block) != 0) return -1;
  slot.state &= static_cast<uint8_t>(~mf::kSlotChanged);
  return 0;
}

// Makes block number the slot's current block, at its start. Only a block
// that the map gives to the slot's object is loaded (78 for any other: a
// directory block, another object's, a free one). A read that fails, or a
// header that would send copies past the buffer, leaves the slot broken
// until a load succeeds.
[[nodiscard]] int32_t load_block(ZQMFILE* f, ZQMFSLOT& slot, uint16_t number) {
  if (write_back(f, slot) != 0) return -1;
  if (!mf::owns(f, number, static_cast<uint16_t>(slot.id))) return damaged(f);
  slot.state |= mf::kSlotBroken;
  if (mf::read_block(f, number, slot.block) != 0) return -1;
  const uint16_t used = mf::data_used(f, slot.block);
  if (used > mf::kDataAreaSize) return damaged(f);
  slot.block_number = number;
  slot.first_record = mf::data_first_record(f, slot.block);
  slot.block_records = slot.entry.record_size == 0 ? 0 : static_cast<uint16_t>(used / slot.entry.record_size);
  slot.offset = mf::kDataHeaderSize;
  slot.walked = 0;
  slot.state &= static_cast<uint8_t>(~(mf::kSlotNoData | mf::kSlotBroken));
  return 0;
}

// Loads the block that the current one links to (the link is not 0). More
// links followed since the first block or a bookmark than the file has
// blocks: the chain loops.
[[nodiscard]] int32_t follow_next(ZQMFILE* f, ZQMFSLOT& slot) {
  const uint32_t walked = slot.walked + 1;
  if (walked > f->block_count) return damaged(f);
  if (load_block(f, slot, mf::data_next(f, slot.block)) != 0) return -1;
  slot.walked = walked;
  return 0;
}

// Whole records of the current block from the current one on, never more
// than the block's used bytes hold.
int32_t records_left(const ZQMFILE* f, const ZQMFSLOT& slot) {
  const int32_t size = slot.entry.record_size;
  const int32_t in_block = slot.block_records - (slot.offset - mf::kDataHeaderSize) / size;
  const int32_t in_used = (mf::kDataHeaderSize + mf::data_used(f, slot.block) - slot.offset) / size;
  return in_block < in_used ? in_block : in_used;
}

// Moves to record n (absolute) or current + n (relative). 0, or -1 with 22
// (78 for a damaged chain, or relative to a broken slot's position).
[[nodiscard]] int32_t position(ZQMFILE* f, ZQMFSLOT& slot, int32_t absolute, int32_t n) {
  ZQSESS* s = f->session;
  if ((slot.state & mf::kSlotNoData) != 0) return fail(s, ZQEEOF, zq::WHO_MF_POSITION);
  if (broken(slot) && absolute == 0) return damaged(f);
  if (absolute == 0 && n == 0) return 0;
  const int64_t records = total_records(slot);
  int64_t target = absolute == 0 ? static_cast<int64_t>(current_record(slot)) + n : n == -1 ? records + 1 : n;
  if (target < 1 || target > records + 1) return fail(s, ZQEEOF, zq::WHO_MF_POSITION);
  if ((target < slot.first_record || broken(slot)) && load_block(f, slot, slot.entry.first_block) != 0) return -1;
  while (target >= static_cast<int64_t>(slot.first_record) + slot.block_records) {
    if (mf::data_next(f, slot.block) == 0) break;
    if (follow_next(f, slot) != 0) return -1;
  }
  const int64_t index = target - slot.first_record;
  if (index < 0 || index > slot.block_records) return damaged(f);
  slot.offset = static_cast<uint16_t>(mf::kDataHeaderSize + index * slot.entry.record_size);
  mark_after_last(slot);
  return 0;
}

// Starts a new block after the current one (or as the object's first).
[[nodiscard]] int32_t start_block(ZQMFILE* f, ZQMFSLOT& slot, uint32_t first_record) {
  const int32_t number = mf::allocate_block(f, slot.block_number, static_cast<uint16_t>(slot.id));
  if (number < 0) return -1;
  if ((slot.state & mf::kSlotNoData) != 0 || slot.block_number == 0) {
    slot.entry.first_block = static_cast<uint16_t>(number);
  } else {
    mf::set_data_next(f, slot.block, static_cast<uint16_t>(number));
    slot.state |= mf::kSlotChanged;
    if (write_back(f, slot) != 0) {
      f->block_map[number] = mf::kMapFree;
      return -1;
    }
  }
  mf::format_data_block(f, slot.block, static_cast<uint16_t>(slot.id), first_record);
  slot.block_number = static_cast<uint16_t>(number);
  slot.first_record = first_record;
  slot.block_records = 0;
  slot.offset = mf::kDataHeaderSize;
  slot.state = static_cast<uint8_t>((slot.state & ~mf::kSlotNoData) | mf::kSlotChanged);
  return 0;
}

// ---- byte-object streams ----

// The private area of a byte stream.
struct ByteStream {
  ZQMFILE* file;
  int32_t slot;
};

ByteStream* byte_stream(ZQSTREAM* layer) { return static_cast<ByteStream*>(layer->priv); }

// Raises the block's used count to the furthest byte written and the
// object's size with it.
void settle_used(ZQMFILE* f, ZQMFSLOT& slot, ZQSTREAM* layer) {
  if (broken(slot)) return;
  if ((layer->flags & ZQSFDIRT) != 0) {
    slot.state |= mf::kSlotChanged;
    layer->flags &= static_cast<uint16_t>(~ZQSFDIRT);
  }
  const int32_t furthest = static_cast<int32_t>(layer->cur - layer->base) + (layer->len > 0 ? layer->len : 0);
  const uint16_t used = mf::data_used(f, slot.block);
  if (furthest > used && furthest <= mf::kDataAreaSize) {
    mf::set_data_used(f, slot.block, static_cast<uint16_t>(furthest));
    slot.entry.byte_size += static_cast<uint32_t>(furthest - used);
    slot.state |= mf::kSlotChanged;
  }
}

// A byte stream whose slot lost its block: ZQSFERR and 78.
int32_t stream_broken(ZQMFILE* f, ZQSTREAM* layer) {
  layer->flags |= ZQSFERR;
  layer->len = 0;
  return damaged(f);
}

int32_t byte_fill(ZQSTREAM* layer) noexcept {
  ByteStream* b = byte_stream(layer);
  ZQMFSLOT& slot = b->file->slots[b->slot];
  ZQSESS* s = layer->session;
  if (broken(slot)) return stream_broken(b->file, layer);
  for (;;) {
    const uint16_t next = (slot.state & mf::kSlotNoData) != 0 ? 0 : mf::data_next(b->file, slot.block);
    if ((layer->flags & ZQSFEOF) != 0 || next == 0) {
      layer->flags |= ZQSFEOF;
      layer->len = 0;
      return fail(s, ZQEEOF, zq::WHO_MF_BYTE_FILL);
    }
    settle_used(b->file, slot, layer);
    if (follow_next(b->file, slot) != 0) {
      layer->flags |= ZQSFERR;
      layer->len = 0;
      return -1;
    }
    layer->cur = layer->base;
    layer->len = static_cast<int16_t>(mf::data_used(b->file, slot.block));
    if (layer->len > 0) {
      --layer->len;
      return *layer->cur++;
    }
  }
}

int32_t byte_flush(int32_t c, ZQSTREAM* layer) noexcept {
  if (c == -1) return 0;  // the block is written at the next block change or at close
  ByteStream* b = byte_stream(layer);
  ZQMFSLOT& slot = b->file->slots[b->slot];
  if (!writable(slot)) {
    layer->flags |= ZQSFERR;
    return fail(layer->session, ZQEACCES, zq::WHO_ZQMFSOPN);
  }
  if (broken(slot)) return stream_broken(b->file, layer);
  if (layer->cur >= layer->base + mf::kDataAreaSize) {
    settle_used(b->file, slot, layer);
    const uint16_t next = mf::data_next(b->file, slot.block);
    const int32_t moved = next != 0 ? follow_next(b->file, slot) : start_block(b->file, slot, 0);
    if (moved != 0) {
      layer->flags |= ZQSFERR;
      return -1;
    }
    layer->cur = layer->base;
    layer->len = static_cast<int16_t>(mf::data_used(b->file, slot.block));
  }
  *layer->cur++ = static_cast<unsigned char>(c);
  --layer->len;
  layer->flags |= ZQSFDIRT;
  return c & 0xFF;
}

int32_t byte_tell(ZQSTREAM* layer, ZQSPOS* words) noexcept {
  ByteStream* b = byte_stream(layer);
  const ZQMFSLOT& slot = b->file->slots[b->slot];
  words[0] = (static_cast<ZQSPOS>(slot.block_number) << 16) | static_cast<ZQSPOS>(layer->cur - layer->base);
  return 0;
}

int32_t byte_seek(ZQSTREAM* layer, const ZQSPOS* words) noexcept {
  ByteStream* b = byte_stream(layer);
  ZQMFSLOT& slot = b->file->slots[b->slot];
  const auto number = static_cast<uint16_t>(words[0] >> 16);
  const auto at = static_cast<uint16_t>(words[0] & 0xFFFF);
  // Only a block of this object: the map gives it to the slot's id.
  if (at > mf::kDataAreaSize || !mf::owns(b->file, number, static_cast<uint16_t>(slot.id))) {
    return fail(layer->session, ZQEARG, zq::WHO_ZQMFSOPN);
  }
  settle_used(b->file, slot, layer);
  if ((number != slot.block_number || broken(slot)) && load_block(b->file, slot, number) != 0) {
    layer->flags |= ZQSFERR;
    return -1;
  }
  const uint16_t used = mf::data_used(b->file, slot.block);
  // A position past the bytes of its block was never a tell of this object.
  if (at > used) {
    layer->flags |= ZQSFERR;
    return fail(layer->session, ZQEARG, zq::WHO_ZQMFSOPN);
  }
  layer->cur = layer->base + at;
  layer->len = static_cast<int16_t>(used - at);
  layer->flags &= static_cast<uint16_t>(~(ZQSFEOF | ZQSFERR));
  return 0;
}

int32_t byte_close(ZQSTREAM* layer) noexcept {
  ByteStream* b = byte_stream(layer);
  ZQMFILE* f = b->file;
  const int32_t slot = b->slot;
  ZQSESS* s = layer->session;
  settle_used(f, f->slots[slot], layer);
  layer->flags = 0;
  (void)zqpmbrel(s, layer);
  return mf::close_slot(f, slot);
}

// ---- record-object streams ----

// The private area of a record stream.
struct RecordStream {
  ZQMFILE* file;
};

int32_t records_per_buffer(const ZQSTREAM* layer) { return layer->bufsize / layer->state; }

// The file of a stream's transfers: 0 stands for the session search store.
ZQMFXDSC stream_descriptor(const ZQSTREAM* layer, int32_t absolute, int32_t record) {
  ZQMFXDSC d{};
  d.id = 0;
  d.slot = layer->fd;
  d.byte_count = layer->bufsize;
  d.record_size = static_cast<int16_t>(layer->state);
  d.type = ZQMFTDEF;
  d.record = static_cast<int16_t>(record);
  d.absolute = static_cast<int16_t>(absolute);
  return d;
}

ZQMFILE* stream_file(ZQSTREAM* layer) { return static_cast<RecordStream*>(layer->priv)->file; }

int32_t record_fill(ZQSTREAM* layer) noexcept {
  if ((layer->flags & (ZQSFDIRT | ZQSFERR)) != 0 || (layer->flags & ZQSFOPEN) == 0) {
    layer->flags |= ZQSFERR;
    layer->len = 0;
    return fail(layer->session, ZQEARG, zq::WHO_ZQMFXSIO);
  }
  ZQMFXDSC d = stream_descriptor(layer, 0, 0);
  if (zqmfxrio(layer->session, stream_file(layer), ZQRFREAD | ZQMFKEEP, layer->base, &d, 7) != 0) {
    layer->len = 0;
    if (layer->session->error.zqerrno == ZQEEOF) {
      layer->flags |= ZQSFEOF;
    } else {
      layer->flags |= ZQSFERR;
    }
    return -1;
  }
  layer->words[0] += static_cast<ZQSPOS>(records_per_buffer(layer));
  layer->cur = layer->base;
  layer->len = d.byte_count;
  if (layer->len <= 0) {
    layer->flags |= ZQSFEOF;
    layer->len = 0;
    return fail(layer->session, ZQEEOF, zq::WHO_ZQMFXSIO);
  }
  --layer->len;
  return *layer->cur++;
}

int32_t record_flush(int32_t c, ZQSTREAM* layer) noexcept {
  if ((layer->flags & ZQSFWPOS) == 0 || (layer->flags & ZQSFERR) != 0) {
    layer->flags |= ZQSFERR;
    return fail(layer->session, ZQEARG, zq::WHO_ZQMFXSIO);
  }
  const auto pending = static_cast<int32_t>(layer->cur - layer->base);
  if (pending > 0) {
    ZQMFXDSC d = stream_descriptor(layer, 0, 0);
    d.byte_count = static_cast<int16_t>(c == -1 ? pending : layer->bufsize);
    if (zqmfxrio(layer->session, stream_file(layer), ZQRFWRITE | ZQMFKEEP, layer->base, &d, 7) != 0) {
      layer->flags |= ZQSFERR;
      return -1;
    }
  }
  layer->flags &= static_cast<uint16_t>(~ZQSFDIRT);
  layer->cur = layer->base;
  layer->len = layer->bufsize;
  if (c == -1) return 0;
  layer->words[0] += static_cast<ZQSPOS>(records_per_buffer(layer));
  *layer->cur++ = static_cast<unsigned char>(c);
  --layer->len;
  layer->flags |= ZQSFDIRT;
  return c & 0xFF;
}

int32_t record_tell(ZQSTREAM* layer, ZQSPOS* words) noexcept {
  words[0] = layer->words[0];
  words[1] = static_cast<ZQSPOS>(layer->cur - layer->base);
  return 0;
}

int32_t record_seek(ZQSTREAM* layer, const ZQSPOS* words) noexcept {
  ZQSESS* s = layer->session;
  if ((layer->flags & ZQSFDIRT) != 0 && record_flush(-1, layer) != 0) return -1;
  const int64_t first = static_cast<int64_t>(words[0]) - records_per_buffer(layer) + 1;
  ZQMFILE* f = stream_file(layer);
  ZQMFILE* file = f != nullptr ? f : s->search_store;
  if (first < 1 || first > 0x7FFF || zqmfrget(s, file, layer->fd, 1, static_cast<int32_t>(first), nullptr, 0) != 0) {
    layer->flags |= ZQSFERR;
    return -1;
  }
  layer->words[0] = words[0] - static_cast<ZQSPOS>(records_per_buffer(layer));
  layer->flags &= static_cast<uint16_t>(~(ZQSFEOF | ZQSFERR));
  layer->len = 0;
  layer->cur = layer->base;
  if (record_fill(layer) < 0) return -1;
  ++layer->len;
  --layer->cur;
  if (words[1] > static_cast<ZQSPOS>(layer->len)) {
    layer->flags |= ZQSFERR;
    return fail(s, ZQEARG, zq::WHO_ZQMFXSIO);
  }
  layer->cur += words[1];
  layer->len = static_cast<int16_t>(layer->len - static_cast<int16_t>(words[1]));
  return 0;
}

int32_t record_close(ZQSTREAM* layer) noexcept {
  ZQSESS* s = layer->session;
  ZQMFILE* f = stream_file(layer);
  ZQMFILE* file = f != nullptr ? f : s->search_store;
  const int32_t failed = (layer->flags & ZQSFERR) != 0 ? -1 : 0;
  layer->flags = 0;
  if (file == nullptr) return -1;
  return zqmfrcls(s, file, layer->fd) != 0 ? -1 : failed;
}

}  // namespace

namespace zq::mf {

int32_t open_slot(ZQMFILE* f, uint16_t id, int32_t mode, Kind kind) noexcept {
  ZQSESS* s = f->session;
  int32_t free_slot = -1;
  for (int32_t i = 0; i < kSlotCount && free_slot < 0; ++i) {
    if (f->slots[i].id < 0) free_slot = i;
  }
  if (free_slot < 0) return fail(s, ZQEFULL, WHO_MF_OPEN_SLOT);
  const int32_t allowed = f->open_flags & kAccessBits;
  if ((mode & kAccessBits) == 0 || (mode & ~kAccessBits) != 0 || (mode & ~allowed) != 0) {
    return fail(s, ZQEACCES, WHO_MF_OPEN_SLOT);
  }
  if ((id & 0x8000) != 0) return fail(s, ZQEARG, WHO_MF_OPEN_SLOT);
  Entry entry{};
  if (read_entry(f, id, &entry) != 0) return -1;
  if (entry.type == 0) return fail(s, ZQENOENT, WHO_MF_OPEN_SLOT);
  // Records never straddle blocks: a larger stored size is damage.
  if (entry.record_size > kDataAreaSize) return fail(s, ZQEBADMF, WHO_MF_OPEN_SLOT);
  if ((kind == Kind::records && entry.record_size == 0) || (kind == Kind::bytes && entry.record_size != 0)) {
    return fail(s, ZQEIO, WHO_MF_OPEN_SLOT);
  }
  if (entry.writers != 0) return fail(s, ZQEACCES, WHO_MF_OPEN_SLOT);
  auto* block = static_cast<unsigned char*>(zqpmbget(s, kBlockSize));
  if (block == nullptr) return -1;

  ZQMFSLOT& slot = f->slots[free_slot];
  slot = ZQMFSLOT{};
  slot.block = block;
  slot.entry = entry;
  slot.id = static_cast<int16_t>(id);
  slot.mode = mode;
  auto undo = [&] {
    (void)zqpmbrel(s, block);
    slot = ZQMFSLOT{};
    slot.id = -1;
    return -1;
  };
  if (mode == ZQRFWRITE && slot.entry.first_block != 0) {
    if (free_chain(f, id, slot.entry.first_block) != 0) return undo();
    slot.entry.first_block = 0;
    slot.entry.byte_size = 0;
  }
  slot.first_record = 1;
  slot.offset = kDataHeaderSize;
  if ((mode & ZQRFREAD) != 0 && slot.entry.first_block != 0) {
    if (load_block(f, slot, slot.entry.first_block) != 0) return undo();
    mark_after_last(slot);
  } else if (slot.entry.first_block != 0) {
    // Writing only: the content stays, positioning loads what it needs.
    if (load_block(f, slot, slot.entry.first_block) != 0) return undo();
    mark_after_last(slot);
  } else {
    format_data_block(f, block, id, 1);
    slot.state = kSlotNoData | kSlotAfterLast;
  }
  if ((mode & ZQRFWRITE) != 0) {
    Entry marked = slot.entry;
    marked.writers = 1;
    if (write_entry(f, id, marked) != 0) return undo();
  }
  return free_slot;
}

int32_t close_slot(ZQMFILE* f, int32_t number) noexcept {
  ZQSESS* s = f->session;
  ZQMFSLOT* slot = slot_of(f, number);
  if (slot == nullptr) return fail(s, ZQEARG, WHO_MF_FREE_SLOT);
  int32_t result = write_back(f, *slot);
  if (slot->block != nullptr) (void)zqpmbrel(s, slot->block);
  if (writable(*slot) && result == 0) {
    slot->entry.time = static_cast<uint32_t>(zqutime());
    slot->entry.writers = 0;
    result = write_entry(f, static_cast<uint16_t>(slot->id), slot->entry);
  }
  *slot = ZQMFSLOT{};
  slot->id = -1;
  return result;
}

}  // namespace zq::mf

extern "C" {

// Opens record object id for reading (4), writing (2, which empties it) or
// both (6). The slot 0..19, or -1: 8 (bad id), 10 (free entry), 15 (mode
// beyond the file's, object open for writing), 16 (no free slot), 43 (a byte
// object). A NULL session gives -1 with nothing set.
ZQAPI int32_t zqmfropn(ZQSESS* s, ZQMFILE* f, int32_t id, int32_t mode) noexcept {
  if (s == nullptr) return -1;
  if (f == nullptr || id < 0 || id > 0x7FFF) return fail(s, ZQEARG, zq::WHO_ZQMFROPN);
  return mf::open_slot(f, static_cast<uint16_t>(id), mode, mf::Kind::records);
}

// Reads up to count records at the position (absolute record number from 1,
// -1 = after the last; or relative to the current record) into buffer. The
// records read (0 for count 0), or -1: 8 (bad slot or count), 22 (position
// refused, or nothing to read), who 691.
ZQAPI int32_t zqmfrget(ZQSESS* s, ZQMFILE* f, int32_t slot_number, int32_t absolute, int32_t record,
                       void* buffer, int32_t count) noexcept {
  if (s == nullptr) return -200;
  ZQMFSLOT* slot = record_slot_of(f, slot_number);
  if (slot == nullptr || count < 0 || (count > 0 && buffer == nullptr)) return fail(s, ZQEARG, zq::WHO_ZQMFRGET);
  if (position(f, *slot, absolute, record) != 0) return -1;
  if (count == 0) return 0;
  const uint16_t size = slot->entry.record_size;
  auto* out = static_cast<unsigned char*>(buffer);
  int32_t got = 0;
  while (got < count && (slot->state & (mf::kSlotAfterLast | mf::kSlotNoData)) == 0) {
    int32_t available = records_left(f, *slot);
    if (available <= 0) {
      if (mf::data_next(f, slot->block) == 0) break;
      if (follow_next(f, *slot) != 0) return -1;
      continue;
    }
    if (available > count - got) available = count - got;
    std::memcpy(out + static_cast<std::size_t>(got) * size, slot->block + slot->offset,
                static_cast<std::size_t>(available) * size);
    slot->offset = static_cast<uint16_t>(slot->offset + available * size);
    got += available;
    mark_after_last(*slot);
  }
  if (got == 0) return fail(s, ZQEEOF, zq::WHO_ZQMFRGET);
  return got;
}

// Writes count records at the position, over existing records and then
// appended. The records written, or -1: 8 (bad slot, or absolute, record and
// count all 0), 15 (slot not writable), 22 (position refused), 16 (the file
// is full), who 693.
ZQAPI int32_t zqmfrput(ZQSESS* s, ZQMFILE* f, int32_t slot_number, int32_t absolute, int32_t record,
                       const void* buffer, int32_t count) noexcept {
  if (s == nullptr) return -200;
  clear_error(s);
  ZQMFSLOT* slot = record_slot_of(f, slot_number);
  if (slot == nullptr || (absolute == 0 && record == 0 && count == 0) || count < 0 ||
      (count > 0 && buffer == nullptr)) {
    return fail(s, ZQEARG, zq::WHO_ZQMFRPUT);
  }
  if (!writable(*slot)) return fail(s, ZQEACCES, zq::WHO_ZQMFRPUT);
  if ((slot->state & mf::kSlotNoData) == 0 && position(f, *slot, absolute, record) != 0) return -1;
  const uint16_t size = slot->entry.record_size;
  const auto* in = static_cast<const unsigned char*>(buffer);
  int32_t put = 0;
  while (put < count) {
    int32_t room = 0;
    if ((slot->state & (mf::kSlotAfterLast | mf::kSlotNoData)) != 0) {
      const uint16_t used = (slot->state & mf::kSlotNoData) != 0 ? mf::kDataAreaSize : mf::data_used(f, slot->block);
      if (used + size > mf::kDataAreaSize || slot->offset != mf::kDataHeaderSize + used) {
        if (start_block(f, *slot, total_records(*slot) + 1) != 0) break;
      }
      room = (mf::kDataAreaSize - mf::data_used(f, slot->block)) / size;
      // A fresh block that cannot take one record: never grow for nothing.
      if (room <= 0) {
        damaged(f);
        break;
      }
      if (room > count - put) room = count - put;
      std::memcpy(slot->block + slot->offset, in + static_cast<std::size_t>(put) * size,
                  static_cast<std::size_t>(room) * size);
      mf::set_data_used(f, slot->block, static_cast<uint16_t>(mf::data_used(f, slot->block) + room * size));
      slot->block_records = static_cast<uint16_t>(slot->block_records + room);
      slot->entry.byte_size += static_cast<uint32_t>(room * size);
    } else {
      room = records_left(f, *slot);
      if (room <= 0) {
        // The object's size counts records that its chain does not hold.
        if (mf::data_next(f, slot->block) == 0) {
          damaged(f);
          break;
        }
        if (follow_next(f, *slot) != 0) break;
        continue;
      }
      if (room > count - put) room = count - put;
      std::memcpy(slot->block + slot->offset, in + static_cast<std::size_t>(put) * size,
                  static_cast<std::size_t>(room) * size);
    }
    slot->offset = static_cast<uint16_t>(slot->offset + room * size);
    slot->state |= mf::kSlotChanged;
    put += room;
    mark_after_last(*slot);
  }
  if (put < count && put == 0) return -1;
  return put;
}

// The bookmark of the current position: (block << 16) | byte position in
// the data area. 0 with 8 for a bad slot, who 948.
ZQAPI uint32_t zqmfrtel(ZQSESS* s, ZQMFILE* f, int32_t slot_number) noexcept {
  if (s == nullptr) return 0;
  const ZQMFSLOT* slot = slot_of(f, slot_number);
  if (slot == nullptr) {
    fail(s, ZQEARG, zq::WHO_ZQMFRTEL);
    return 0;
  }
  return (static_cast<uint32_t>(slot->block_number) << 16) | static_cast<uint32_t>(slot->offset - mf::kDataHeaderSize);
}

// Returns to a bookmark of zqmfrtel. 0, or -1: 8 (bad slot or bookmark, who
// 951), or the read error with the previous block reloaded (who 949). A
// bookmark names a record boundary in a block of this object.
ZQAPI int32_t zqmfrsek(ZQSESS* s, ZQMFILE* f, int32_t slot_number, uint32_t bookmark) noexcept {
  if (s == nullptr) return -200;
  ZQMFSLOT* slot = record_slot_of(f, slot_number);
  const auto number = static_cast<uint16_t>(bookmark >> 16);
  const auto at = static_cast<uint16_t>(bookmark & kBookmarkPositionMask);
  if (slot == nullptr || at > mf::kDataAreaSize || at % slot->entry.record_size != 0 ||
      (slot->state & mf::kSlotNoData) != 0 || !mf::owns(f, number, static_cast<uint16_t>(slot->id))) {
    return fail(s, ZQEARG, zq::WHO_MF_BOOKMARK);
  }
  const uint16_t previous = slot->block_number;
  if ((number != previous || broken(*slot)) && load_block(f, *slot, number) != 0) {
    const ZQERR kept = s->error;
    (void)load_block(f, *slot, previous);
    s->error = kept;
    s->error.zqerrwho = zq::WHO_ZQMFRSEK;
    return -1;
  }
  const uint16_t size = slot->entry.record_size;
  slot->offset = static_cast<uint16_t>(mf::kDataHeaderSize + at);
  const uint16_t next = mf::data_next(f, slot->block);
  if (mf::kDataAreaSize - size < at && next != 0) {
    if (follow_next(f, *slot) != 0) return -1;
  }
  if (mf::data_next(f, slot->block) == 0 && (slot->offset - mf::kDataHeaderSize) / size >= slot->block_records) {
    slot->state |= mf::kSlotAfterLast;
  } else {
    slot->state &= static_cast<uint8_t>(~mf::kSlotAfterLast);
  }
  return 0;
}

// Closes a record slot: writes back its block and, when it was writable, its
// entry (time stamped, writers cleared). 0, or -1: 8 for a free slot (who
// 845), or the write error.
ZQAPI int32_t zqmfrcls(ZQSESS* s, ZQMFILE* f, int32_t slot_number) noexcept {
  if (s == nullptr) return -200;
  if (record_slot_of(f, slot_number) == nullptr) return fail(s, ZQEARG, zq::WHO_MF_FREE_SLOT);
  return mf::close_slot(f, slot_number);
}

// Replaces the creator's flags of the slot's entry copy (bit 15 stays); they
// reach the directory when a writable slot closes. 0, or -1 for a bad slot.
ZQAPI int32_t zqmfrsfl(ZQMFILE* f, int32_t slot_number, int32_t flags) noexcept {
  ZQMFSLOT* slot = slot_of(f, slot_number);
  if (slot == nullptr) return -1;
  slot->entry.flags = static_cast<uint16_t>((flags & ~mf::kCatalogFlag) | (slot->entry.flags & mf::kCatalogFlag));
  return 0;
}

// Opens byte object id as a stream whose buffer is the data area of the
// object's current block: mode 4, 2 or 6, plus 0x2000 to continue after the
// last byte. The stream (its head lent from the block-buffer pool, given
// back by its close), or NULL with the error set, who 889.
ZQAPI ZQSTREAM* zqmfsopn(ZQSESS* s, ZQMFILE* f, int32_t id, int32_t mode, int32_t) noexcept {
  if (s == nullptr) return nullptr;
  if (f == nullptr || id < 0 || id > 0x7FFF) {
    fail(s, ZQEARG, zq::WHO_ZQMFSOPN);
    return nullptr;
  }
  const int32_t number = mf::open_slot(f, static_cast<uint16_t>(id), mode & ~ZQMFAPPEND, mf::Kind::bytes);
  if (number < 0) return nullptr;
  ZQMFSLOT& slot = f->slots[number];
  slot.state |= mf::kSlotByteObject;
  const std::size_t size = zq::stream_layer_size(0, 1, sizeof(ByteStream), 0, 0);
  void* memory = zqpmbget(s, static_cast<uint32_t>(size));
  if (memory == nullptr || zqfbin(s, 0, 1, sizeof(ByteStream), 0, 0, memory) != 0) {
    const ZQERR kept = s->error;
    if (memory != nullptr) (void)zqpmbrel(s, memory);
    (void)mf::close_slot(f, number);
    s->error = kept;
    return nullptr;
  }
  auto* layer = static_cast<ZQSTREAM*>(memory);
  auto* b = static_cast<ByteStream*>(layer->priv);
  b->file = f;
  b->slot = number;
  auto give_up = [&] {
    const ZQERR kept = s->error;
    (void)zqpmbrel(s, memory);
    (void)mf::close_slot(f, number);
    s->error = kept;
    return nullptr;
  };
  if ((slot.state & mf::kSlotNoData) != 0 && writable(slot) && start_block(f, slot, 0) != 0) return give_up();
  if ((mode & ZQMFAPPEND) != 0) {
    while ((slot.state & mf::kSlotNoData) == 0 && mf::data_next(f, slot.block) != 0) {
      if (follow_next(f, slot) != 0) return give_up();
    }
  }
  layer->base = slot.block + mf::kDataHeaderSize;
  layer->bufsize = static_cast<int16_t>(mf::kDataAreaSize);
  const auto used = static_cast<int16_t>((slot.state & mf::kSlotNoData) != 0 ? 0 : mf::data_used(f, slot.block));
  layer->cur = (mode & ZQMFAPPEND) != 0 ? layer->base + used : layer->base;
  layer->len = (mode & ZQMFAPPEND) != 0 ? 0 : used;
  layer->flags = ZQSFOPEN | ZQSFNOFR;
  layer->fd = 0;
  layer->next = nullptr;
  layer->words[0] = 0;
  layer->close = byte_close;
  layer->fill = byte_fill;
  layer->flush = byte_flush;
  layer->tell = byte_tell;
  layer->seek = byte_seek;
  return layer;
}

// One transfer of records between buffer and an object, described by the
// first n fields of the descriptor (see ZQMFXDSC). flags: 4 read, 2 write,
// 0x800 create (in the session search store when file is NULL, opening a
// temporary one when needed), 0x4000 replace (empty the object first),
// 0x1000 keep the slot open. 0, or negative with 8: -302 (flags), -304
// (descriptor, record size), -305 (n); -1 with 63 when file is NULL, no store
// is open and nothing is to be created, or with the error of a step, who 1228.
ZQAPI int32_t zqmfxrio(ZQSESS* s, ZQMFILE* f, int32_t flags, void* buffer, ZQMFXDSC* descriptor,
                       int32_t n) noexcept {
  if (s == nullptr) return -200;
  auto refuse = [&](int32_t result) {
    fail(s, ZQEARG, zq::WHO_ZQMFXRIO);
    return result;
  };
  constexpr int32_t kKnownFlags = ZQRFREAD | ZQRFWRITE | ZQRFNEW | ZQMFKEEP | ZQRFTRUNC;
  if ((flags & ~kKnownFlags) != 0) return refuse(-302);
  if (descriptor == nullptr) return refuse(-304);
  if (n < 1 || n > 7) return refuse(-305);
  if ((flags & ZQMFKEEP) != 0 && n < 2) return refuse(-305);
  const bool create = (flags & ZQRFNEW) != 0;
  const bool replace = (flags & ZQRFTRUNC) != 0;
  const bool reading = (flags & ZQRFREAD) != 0;
  const bool writing = !reading && (flags & ZQRFWRITE) != 0;
  if ((create && (reading || replace)) || (replace && reading)) return refuse(-302);
  if ((reading || writing) && buffer == nullptr) return refuse(-304);

  int16_t field[7] = {0, -1, -1, -1, ZQMFTDEF, 0, 0};
  std::memcpy(field, descriptor, static_cast<std::size_t>(n) * sizeof(int16_t));
  if (field[3] > kLargestTransferRecord) return refuse(-304);
  if (n < 4 || field[3] <= 0) field[3] = create ? kDefaultCreateRecordSize : -1;
  if (n < 3 || field[2] < 0) field[2] = -1;
  if (field[6] < 0) field[6] = 0;
  auto give_back = [&] { std::memcpy(descriptor, field, static_cast<std::size_t>(n) * sizeof(int16_t)); };

  if (f == nullptr) {
    if (s->search_store == nullptr) {
      if (!create) return fail(s, ZQENOACT, zq::WHO_ZQMFXRIO);
      if (zqsmopen(s, nullptr, ZQRFTRUNC | ZQRFREAD | ZQRFWRITE) != 0) return -1;
    }
    f = s->search_store;
  }
  if (create) {
    const int32_t id = zqmfocrt(s, f, field[4], 0, field[3], nullptr);
    if (id < 0) return -1;
    field[0] = static_cast<int16_t>(id);
    if (!writing && (flags & ZQMFKEEP) == 0) {
      give_back();
      return 0;
    }
  }

  // Open the slot, or take the caller's.
  int32_t slot = field[1];
  const bool opened_here = slot < 0;
  if (opened_here) {
    // Replace empties the object; a read-only file is opened for reading.
    const int32_t mode = replace                              ? ZQRFWRITE
                         : create || (f->open_flags & ZQRFWRITE) != 0 ? ZQRFREAD | ZQRFWRITE
                                                              : ZQRFREAD;
    slot = zqmfropn(s, f, field[0], mode);
    if (slot < 0) return -1;
  } else if (record_slot_of(f, slot) == nullptr) {
    return refuse(-304);
  }
  ZQMFSLOT& held = f->slots[slot];
  zq::FirstFailure failure(s);
  const int32_t size = held.entry.record_size;
  if (field[3] < 0) field[3] = static_cast<int16_t>(size);
  if (field[2] < 0) field[2] = static_cast<int16_t>(held.entry.byte_size > 0x7FFF ? 0x7FFF : held.entry.byte_size);
  if (field[3] != size || size > kLargestTransferRecord) {
    fail(s, ZQEARG, zq::WHO_ZQMFXRIO);
    failure.keep();
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  unsigned char scratch[kLargestTransferRecord];
  if (!failure.failed() && (reading || writing)) {
    const int32_t whole = field[2] / size;
    const int32_t partial = field[2] % size;
    int32_t absolute = field[6];
    int32_t record = field[5];
    if (reading) {
      int32_t got = 0;
      if (whole > 0) {
        got = zqmfrget(s, f, slot, absolute, record, bytes, whole);
        if (got < 0) failure.keep();
        absolute = 0;
        record = 0;
      }
      if (!failure.failed() && got == whole && partial > 0) {
        if (zqmfrget(s, f, slot, absolute, record, scratch, 1) == 1) {
          std::memcpy(bytes + static_cast<std::size_t>(whole) * size, scratch, static_cast<std::size_t>(partial));
          got = whole;
          field[2] = static_cast<int16_t>(whole * size + partial);
        } else if (whole == 0) {
          failure.keep();
        } else {
          field[2] = static_cast<int16_t>(whole * size);
        }
      } else if (!failure.failed() && got < whole) {
        field[2] = static_cast<int16_t>(got * size);
      }
    } else {
      if (whole > 0) {
        if (zqmfrput(s, f, slot, absolute, record, bytes, whole) != whole) {
          if (s->error.zqerrno == 0) fail(s, ZQEWRITE, zq::WHO_ZQMFXRIO);
          failure.keep();
        }
        absolute = 0;
        record = 0;
      }
      if (!failure.failed() && partial > 0) {
        std::memset(scratch, 0, static_cast<std::size_t>(size));
        std::memcpy(scratch, bytes + static_cast<std::size_t>(whole) * size, static_cast<std::size_t>(partial));
        // A partial record alone at "here" still needs a non-empty position.
        if (zqmfrput(s, f, slot, absolute, record, scratch, 1) != 1) failure.keep();
      }
      if (!failure.failed() && n >= 6 && descriptor->record < 0 && field[6] != 0) {
        field[5] = static_cast<int16_t>(total_records(held));
      }
    }
  }
  if ((flags & ZQMFKEEP) != 0 && !failure.failed()) {
    field[1] = static_cast<int16_t>(slot);
  } else {
    field[1] = -1;
    if ((opened_here || (flags & ZQMFKEEP) == 0) && zqmfrcls(s, f, slot) != 0) failure.keep();
  }
  give_back();
  return failure.finish();
}

// A record object as a stream laid out in the caller's memory (its byte
// count in the descriptor's byte count field, at least record size + 100):
// the buffer holds whole records. flags as zqmfxrio's; with create or replace,
// or without a slot, the object is opened (kept open) first. 0, or -303 to
// -306 with 8 for bad arguments, -1 when the object cannot be opened, who
// 1269.
ZQAPI int32_t zqmfxsio(ZQSESS* s, ZQMFILE* f, int32_t flags, void* memory, ZQMFXDSC* descriptor, int32_t n,
                       ZQSTREAM** stream) noexcept {
  if (s == nullptr) return -200;
  auto refuse = [&](int32_t result) {
    fail(s, ZQEARG, zq::WHO_ZQMFXSIO);
    return result;
  };
  if (memory == nullptr) return refuse(-303);
  if (descriptor == nullptr) return refuse(-304);
  if (n < 4 || n > 7) return refuse(-305);
  if (descriptor->record_size <= 0 || descriptor->byte_count < descriptor->record_size + 100) return refuse(-304);
  if (stream == nullptr) return refuse(-306);
  *stream = nullptr;
  const int32_t memory_size = descriptor->byte_count;
  const int32_t size = descriptor->record_size;
  const bool opening = (flags & (ZQRFNEW | ZQRFTRUNC)) != 0 || descriptor->slot < 0;
  if (opening) {
    ZQMFXDSC d = *descriptor;
    d.slot = -1;
    d.byte_count = 0;
    const int32_t open_flags = (flags & (ZQRFNEW | ZQRFTRUNC)) | ZQMFKEEP;
    if (zqmfxrio(s, f, open_flags, memory, &d, n) != 0) return -1;
    descriptor->id = d.id;
    descriptor->slot = d.slot;
  }
  ZQMFILE* file = f != nullptr ? f : s->search_store;
  ZQMFSLOT* slot = slot_of(file, descriptor->slot);
  if (slot == nullptr || slot->entry.record_size != size) return refuse(-304);

  // The head takes about 100 bytes; the buffer whole records after it.
  const std::size_t head = zq::stream_layer_size(0, 2, sizeof(RecordStream), 0, 0);
  int32_t buffer_size = (memory_size - 100) / size * size;
  if (static_cast<std::size_t>(memory_size) < head + static_cast<std::size_t>(buffer_size)) {
    buffer_size = static_cast<int32_t>((static_cast<std::size_t>(memory_size) - head) / static_cast<std::size_t>(size)) * size;
  }
  if (buffer_size < size) return refuse(-304);
  if (zqfbin(s, buffer_size, 2, sizeof(RecordStream), 0, 0, memory) != 0) return -1;
  auto* layer = static_cast<ZQSTREAM*>(memory);
  static_cast<RecordStream*>(layer->priv)->file = f;
  layer->fd = descriptor->slot;
  layer->state = static_cast<uint16_t>(size);
  layer->nwords = 2;
  layer->next = nullptr;
  layer->flags = ZQSFNOFR;
  if ((flags & ZQRFREAD) != 0) layer->flags |= ZQSFOPEN;
  if ((flags & ZQRFWRITE) != 0) layer->flags |= ZQSFWPOS;
  layer->close = record_close;
  layer->fill = record_fill;
  layer->flush = record_flush;
  layer->tell = record_tell;
  layer->seek = record_seek;
  layer->len = (flags & ZQRFWRITE) != 0 ? layer->bufsize : 0;
  if ((flags & ZQRFREAD) != 0 && (flags & (ZQRFNEW | ZQRFTRUNC)) == 0) {
    layer->words[0] = 0;
    // Peek the first buffer, so that the stream is ready to be read.
    if (record_fill(layer) >= 0) {
      --layer->cur;
      ++layer->len;
    } else if ((layer->flags & ZQSFERR) != 0) {
      return -1;
    }
  } else {
    layer->words[0] = 1;
  }
  *stream = layer;
  return 0;
}

}  // extern "C"
