// Object content: record slots (blocks filled exactly, positions, bookmarks,
// the writers lock), byte streams, record streams and one-call record I/O.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "bpi/runtime/object_file.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::read_bytes;
using zq::test::FreshSessionTest;

// ZQRFTRUNC discards whatever an earlier streams.zqm held, so object ids and block counts in a
// test come from that test alone.
constexpr int32_t kCreate = ZQRFREAD | ZQRFWRITE | ZQRFTRUNC;

// Record i of a test object: every byte is i.
std::vector<unsigned char> records_of(int32_t first, int32_t count, int32_t size) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(count * size));
  // memset keeps just the low eight bits of the value, so record 1013 is filled with 245. A
  // comparison against a record number above 255 has to cast in the same way.
  for (int32_t i = 0; i < count; ++i) std::memset(bytes.data() + i * size, first + i, static_cast<std::size_t>(size));
  return bytes;
}

// Holds one object file, open in f_ for the length of a test. A test that closes the file itself
// must set f_ to null or to a reopened file, because TearDown closes whatever f_ points to.
class ObjectStreamsTest : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    f_ = zqmfinit(s_, "streams.zqm", kCreate, 0);
    ASSERT_NE(f_, nullptr);
  }
  void TearDown() override {
    if (f_ != nullptr) {
      // The file is closed while s_ still exists, since the base TearDown that follows deals with
      // the session.
      EXPECT_EQ(zqmfterm(s_, f_), 0);
    }
    FreshSessionTest::TearDown();
  }
  // A record object holding count records of size (record i all bytes i).
  int32_t make_records(int32_t size, int32_t count) {
    // The fifth argument is the record size. A size above 0 makes a record object, while the byte
    // stream tests pass 0.
    const int32_t id = zqmfocrt(s_, f_, ZQMFTQRY, 0, size, nullptr);
    // EXPECT is used because an ASSERT returns without a value and so cannot stand in a function
    // that returns the id.
    EXPECT_GE(id, 0);
    const int32_t slot = zqmfropn(s_, f_, id, ZQRFWRITE);
    EXPECT_GE(slot, 0);
    const std::vector<unsigned char> bytes = records_of(1, count, size);
    // Absolute 1 with record -1 is the place after the last record, so this appends. In a new
    // object the first record written becomes number 1, which matches the fill that starts at 1.
    EXPECT_EQ(zqmfrput(s_, f_, slot, 1, -1, bytes.data(), count), count);
    // An open writer shuts out every other open of the object, so the slot must be closed before
    // callers open the id again.
    EXPECT_EQ(zqmfrcls(s_, f_, slot), 0);
    return id;
  }
  ZQMFILE* f_ = nullptr;
};

TEST_F(ObjectStreamsTest, RecordsFillBlocksWithoutStraddling) {
  struct Case {
    int32_t size, count, per_block;
  };
  // A block has 1012 data bytes. Size 100 gives 10 records and leaves 12 bytes unused, 253 * 4 and
  // 1012 * 1 fill it exactly, and size 1 gives 1012 records. Each count is large enough to reach a
  // second block.
  const Case cases[] = {{100, 11, 10}, {253, 9, 4}, {1012, 3, 1}, {1, 1013, 1012}};
  for (const Case& c : cases) {
    const int32_t id = make_records(c.size, c.count);
    const int32_t slot = zqmfropn(s_, f_, id, ZQRFREAD);
    ASSERT_GE(slot, 0);
    // The first record of the second block starts its data area.
    std::vector<unsigned char> one(static_cast<std::size_t>(c.size));
    ASSERT_EQ(zqmfrget(s_, f_, slot, 1, c.per_block + 1, one.data(), 1), 1) << c.size;
    EXPECT_EQ(one[0], static_cast<unsigned char>(c.per_block + 1));
    // The get above left the record's block in the slot. If a record could straddle two blocks,
    // first_record here would differ from per_block + 1.
    const ZQMFSLOT& held = f_->slots[slot];
    EXPECT_EQ(held.first_record, static_cast<uint32_t>(c.per_block + 1)) << c.size;
    // Room for four records more than exist. The surplus starts as zeros and is compared as zeros
    // below, which shows that a short read leaves the rest of the buffer alone.
    std::vector<unsigned char> all(static_cast<std::size_t>(c.size * (c.count + 4)));
    EXPECT_EQ(zqmfrget(s_, f_, slot, 1, 1, all.data(), c.count + 4), c.count) << c.size;
    EXPECT_EQ(all, [&] {
      auto expected = records_of(1, c.count, c.size);
      expected.resize(all.size());
      return expected;
    }());
    ASSERT_EQ(zqmfrcls(s_, f_, slot), 0);
  }
  // Stored form of the 253-byte object's first block: used is exactly 1012.
  ASSERT_EQ(zqmfterm(s_, f_), 0);
  f_ = nullptr;
  const std::vector<unsigned char> bytes = read_bytes("streams.zqm");
  bool found = false;
  // Blocks are 1024 bytes, a 12-byte header and then the data. The scan starts at the second block
  // of the file.
  for (std::size_t at = 1024; at + 12 <= bytes.size(); at += 1024) {
    const uint32_t first = static_cast<uint32_t>(bytes[at + 8] << 24 | bytes[at + 9] << 16 | bytes[at + 10] << 8 | bytes[at + 11]);
    // Bytes 2 and 3 are the used count, high byte first: 0x03F4 is 1012. Offset 12 + 3 * 253 is
    // the start of the fourth record. That byte tells this object from the 1012-byte and 1-byte
    // ones, whose first blocks are just as full but hold 1 and 248 there.
    if (bytes[at] == 0x44 && bytes[at + 1] == 0x4D && bytes[at + 2] == 0x03 && bytes[at + 3] == 0xF4 && first == 1 &&
        bytes[at + 12] == 1 && bytes[at + 12 + 3 * 253] == 4) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ObjectStreamsTest, PositionsAndTheirLimits) {
  const int32_t id = make_records(8, 12);
  const int32_t slot = zqmfropn(s_, f_, id, ZQRFREAD);
  unsigned char buffer[8 * 20];
  struct Case {
    int32_t absolute, record, count, expected, first_byte;
  };
  // The rows share one slot and must stay in this order, because a relative row starts where the
  // one before it stopped. Reading 5 and 6 leaves the position at 7, reading 7 moves it to 8, and
  // -3 from there gives 5.
  const Case cases[] = {
      {1, 1, 15, 12, 1},     // fewer than asked
      {1, -1, 1, -1, 0},     // after the last record
      {1, 5, 2, 2, 5},       //
      {0, 0, 1, 1, 7},       // here: after 5 and 6
      {0, -3, 1, 1, 5},      // relative, backward
      {1, 13, 1, -1, 0},     // records + 1 has nothing to read
      {1, 14, 1, -1, 0},     // beyond
      {1, 0, 1, -1, 0},      //
      {1, 3, 0, 0, 0},       // count 0 only positions
      {0, 0, 1, 1, 3},       //
  };
  for (const Case& c : cases) {
    // Cleared so that a byte left by the previous row cannot pass for a fresh read.
    buffer[0] = 0;
    EXPECT_EQ(zqmfrget(s_, f_, slot, c.absolute, c.record, buffer, c.count), c.expected)
        << c.absolute << " " << c.record;
    if (c.expected > 0) {
      EXPECT_EQ(buffer[0], c.first_byte) << c.absolute << " " << c.record;
    } else if (c.expected < 0) {
      EXPECT_EQ(zqegerr(s_), ZQEEOF);
    }
  }
  // A negative count is an argument error, unlike a position with nothing to read, which gives
  // ZQEEOF.
  EXPECT_EQ(zqmfrget(s_, f_, slot, 1, 1, buffer, -1), -1);
  expect_error(ZQEARG, zq::WHO_ZQMFRGET);
  EXPECT_EQ(zqmfrput(s_, f_, slot, 1, 1, buffer, 1), -1);
  expect_error(ZQEACCES, zq::WHO_ZQMFRPUT);
  ASSERT_EQ(zqmfrcls(s_, f_, slot), 0);
  EXPECT_EQ(zqmfrcls(s_, f_, slot), -1);
  expect_error(ZQEARG, zq::WHO_MF_FREE_SLOT);
}

TEST_F(ObjectStreamsTest, OverwriteThenAppendInOneCall) {
  const int32_t id = make_records(100, 12);
  const int32_t slot = zqmfropn(s_, f_, id, ZQRFREAD | ZQRFWRITE);
  // Records 10 to 14: 10..12 overwritten (across the block end), 13..14 new.
  const std::vector<unsigned char> fresh = records_of(50, 5, 100);
  ASSERT_EQ(zqmfrput(s_, f_, slot, 1, 10, fresh.data(), 5), 5);
  std::vector<unsigned char> all(100 * 14);
  // Asking for 20 and getting 14 shows that the put added just two records.
  ASSERT_EQ(zqmfrget(s_, f_, slot, 1, 1, all.data(), 20), 14);
  // Index i is record i + 1. Records 1 to 9 keep their old fill, and record 10, at index 9, starts
  // the new one: 41 + 9 is 50.
  for (int32_t i = 0; i < 14; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i) * 100], i < 9 ? i + 1 : 41 + i) << i;
  ASSERT_EQ(zqmfrcls(s_, f_, slot), 0);
  ZQMFATTR a{};
  ASSERT_EQ(zqmfoatr(s_, f_, id, &a), 0);
  // byte_size counts record bytes, 14 * 100, and leaves out the 12 unused bytes at the end of the
  // full first block.
  EXPECT_EQ(a.byte_size, 1400u);
}

TEST_F(ObjectStreamsTest, BookmarksCountBytesOfTheBlock) {
  const int32_t id = make_records(100, 25);
  const int32_t slot = zqmfropn(s_, f_, id, ZQRFREAD);
  unsigned char buffer[300];
  ASSERT_EQ(zqmfrget(s_, f_, slot, 1, 1, buffer, 3), 3);
  const uint32_t mark = zqmfrtel(s_, f_, slot);
  // A bookmark has the block number in its upper 16 bits and the offset in the block's data area
  // in its lower 16. Three records of 100 bytes give 300.
  EXPECT_EQ(mark, (static_cast<uint32_t>(f_->slots[slot].block_number) << 16) | 300u);
  // Record 20 lies in the second block, so the seek back to the mark has to change blocks as well
  // as the offset.
  ASSERT_EQ(zqmfrget(s_, f_, slot, 1, 20, buffer, 1), 1);
  ASSERT_EQ(zqmfrsek(s_, f_, slot, mark), 0);
  ASSERT_EQ(zqmfrget(s_, f_, slot, 0, 0, buffer, 1), 1);
  EXPECT_EQ(buffer[0], 4);
  // A position with no room for a record moves to the next block.
  ASSERT_EQ(zqmfrsek(s_, f_, slot, (mark & 0xFFFF0000u) | 1000u), 0);
  ASSERT_EQ(zqmfrget(s_, f_, slot, 0, 0, buffer, 1), 1);
  EXPECT_EQ(buffer[0], 11);
  // In turn: an offset in block 0, an offset past the data area (300 | 1013 is 1021), and a block
  // number far beyond the end of the file.
  const uint32_t refused[] = {0x0000000Cu, mark | 1013u, 0xFFF00000u};
  for (uint32_t bad : refused) {
    EXPECT_EQ(zqmfrsek(s_, f_, slot, bad), -1) << bad;
    EXPECT_EQ(zqegerr(s_), ZQEARG);
  }
  // Slots run from 0 to 19. The result is unsigned, so failure is reported as 0 instead of -1.
  EXPECT_EQ(zqmfrtel(s_, f_, 20), 0u);
  expect_error(ZQEARG, zq::WHO_ZQMFRTEL);
  ASSERT_EQ(zqmfrcls(s_, f_, slot), 0);
}

TEST_F(ObjectStreamsTest, WritersShutOutOtherOpensAndWriteOnlyEmpties) {
  const int32_t id = make_records(100, 15);
  const int32_t writer = zqmfropn(s_, f_, id, ZQRFREAD | ZQRFWRITE);
  ASSERT_GE(writer, 0);
  for (int32_t mode : {ZQRFREAD, ZQRFWRITE}) {
    EXPECT_EQ(zqmfropn(s_, f_, id, mode), -1);
    expect_error(ZQEACCES, zq::WHO_MF_OPEN_SLOT);
  }
  ASSERT_EQ(zqmfrcls(s_, f_, writer), 0);
  const uint32_t blocks_used = f_->block_count;
  // Opening for writing without reading empties the object, even though nothing is written before
  // the close.
  const int32_t emptying = zqmfropn(s_, f_, id, ZQRFWRITE);
  ASSERT_GE(emptying, 0);
  ASSERT_EQ(zqmfrcls(s_, f_, emptying), 0);
  ZQMFATTR a{};
  ASSERT_EQ(zqmfoatr(s_, f_, id, &a), 0);
  EXPECT_EQ(a.byte_size, 0u);
  int32_t free_blocks = 0;
  // Emptying returns blocks to the map as free but does not shorten the file. Fifteen records of
  // 100 bytes took two blocks, hence at least two free ones.
  for (uint32_t n = 0; n < f_->block_count; ++n) free_blocks += f_->block_map[n] == zq::mf::kMapFree ? 1 : 0;
  EXPECT_EQ(f_->block_count, blocks_used);
  EXPECT_GE(free_blocks, 2);

  // Kinds, free entries, slots.
  const int32_t bytes = zqmfocrt(s_, f_, ZQMFTQRY + 1, 0, 0, nullptr);
  EXPECT_EQ(zqmfropn(s_, f_, bytes, ZQRFREAD), -1);
  expect_error(ZQEIO, zq::WHO_MF_OPEN_SLOT);
  // The reverse of the check above: a byte stream cannot be opened on an object that has a record
  // size.
  EXPECT_EQ(zqmfsopn(s_, f_, id, ZQRFREAD, 0), nullptr);
  expect_error(ZQEIO, zq::WHO_MF_OPEN_SLOT);
  EXPECT_EQ(zqmfropn(s_, f_, 40, ZQRFREAD), -1);
  expect_error(ZQENOENT, zq::WHO_MF_OPEN_SLOT);
  std::vector<int32_t> slots;
  for (int32_t i = 0; i < 20; ++i) slots.push_back(zqmfropn(s_, f_, id, ZQRFREAD));
  // Many readers may share an object. Ending at slot 19 also shows that the refused opens above
  // did not keep a slot.
  EXPECT_EQ(slots.back(), 19);
  EXPECT_EQ(zqmfropn(s_, f_, id, ZQRFREAD), -1);
  expect_error(ZQEFULL, zq::WHO_MF_OPEN_SLOT);
  // zqmfterm closes what is left open.
}

TEST_F(ObjectStreamsTest, ReadOnlyFileRefusesWritableOpens) {
  const int32_t id = make_records(10, 1);
  ASSERT_EQ(zqmfterm(s_, f_), 0);
  f_ = zqmfinit(s_, "streams.zqm", ZQRFREAD, 0);
  ASSERT_NE(f_, nullptr);
  EXPECT_EQ(zqmfropn(s_, f_, id, ZQRFREAD | ZQRFWRITE), -1);
  expect_error(ZQEACCES, zq::WHO_MF_OPEN_SLOT);
  const int32_t slot = zqmfropn(s_, f_, id, ZQRFREAD);
  EXPECT_GE(slot, 0);
  EXPECT_EQ(zqmfrcls(s_, f_, slot), 0);
}

TEST_F(ObjectStreamsTest, ByteStreamsWriteAppendAndReadBack) {
  const int32_t id = zqmfocrt(s_, f_, ZQMFTQRY, 0, 0, nullptr);
  std::vector<unsigned char> text(2500);
  // The pattern repeats every 256 bytes, and 1012 is not a multiple of 256, so a block that was
  // lost, repeated or swapped would show in the comparison.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<unsigned char>(i * 7 + 1);

  ZQSTREAM* out = zqmfsopn(s_, f_, id, ZQRFWRITE, 0);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(zqfwrite(text.data(), 1, 2000, out), 2000);
  ASSERT_EQ(zqfclose(out), 0);
  ZQMFATTR a{};
  ASSERT_EQ(zqmfoatr(s_, f_, id, &a), 0);
  EXPECT_EQ(a.byte_size, 2000u);

  ZQSTREAM* more = zqmfsopn(s_, f_, id, ZQRFREAD | ZQRFWRITE | ZQMFAPPEND, 0);
  ASSERT_NE(more, nullptr);
  ZQSPOS at = 0;
  ASSERT_EQ(zqftell(more, &at), 0);
  // The first 2000 bytes fill one block and 988 bytes of the next. The 500 bytes added below then
  // run on into a third block.
  EXPECT_EQ(at & 0xFFFF, 2000u - 1012u);  // in the second block
  EXPECT_NE(at >> 16, 0u);
  for (std::size_t i = 2000; i < text.size(); ++i) ASSERT_EQ(ZQFPUTC(text[i], more), text[i]);
  ASSERT_EQ(zqfclose(more), 0);
  ASSERT_EQ(zqmfoatr(s_, f_, id, &a), 0);
  EXPECT_EQ(a.byte_size, 2500u);

  ZQSTREAM* in = zqmfsopn(s_, f_, id, ZQRFREAD, 0);
  ASSERT_NE(in, nullptr);
  std::vector<unsigned char> back;
  for (int32_t c = ZQFGETC(in); c >= 0; c = ZQFGETC(in)) back.push_back(static_cast<unsigned char>(c));
  EXPECT_EQ(back, text);
  // The end of the data reaches the reader as a negative result from ZQFGETC, with ZQEEOF set in
  // the session.
  expect_error(ZQEEOF, zq::WHO_MF_BYTE_FILL);
  // Back to the remembered position.
  ASSERT_EQ(zqfseek(in, &at), 0);
  EXPECT_EQ(ZQFGETC(in), text[2000]);
  ASSERT_EQ(zqfclose(in), 0);
}

TEST_F(ObjectStreamsTest, RecordCallsRefuseAByteStreamsSlot) {
  const int32_t id = zqmfocrt(s_, f_, ZQMFTQRY, 0, 0, nullptr);
  ZQSTREAM* out = zqmfsopn(s_, f_, id, ZQRFREAD | ZQRFWRITE, 0);
  ASSERT_NE(out, nullptr);
  const int32_t slot = 0;  // the first free slot
  ASSERT_EQ(f_->slots[slot].id, id);
  unsigned char record[8] = {};
  EXPECT_EQ(zqmfrget(s_, f_, slot, 1, 1, record, 1), -1);
  expect_error(ZQEARG, zq::WHO_ZQMFRGET);
  EXPECT_EQ(zqmfrput(s_, f_, slot, 1, 1, record, 1), -1);
  expect_error(ZQEARG, zq::WHO_ZQMFRPUT);
  EXPECT_EQ(zqmfrsek(s_, f_, slot, zqmfrtel(s_, f_, slot)), -1);
  expect_error(ZQEARG, zq::WHO_MF_BOOKMARK);
  EXPECT_EQ(zqmfrcls(s_, f_, slot), -1);
  expect_error(ZQEARG, zq::WHO_MF_FREE_SLOT);
  ZQMFXDSC d{};
  d.id = static_cast<int16_t>(id);
  d.slot = slot;
  // With n = 3, id, slot and byte_count are the descriptor fields in use. Naming the stream's slot
  // here must be refused just as in the direct calls.
  d.byte_count = 8;
  EXPECT_EQ(zqmfxrio(s_, f_, ZQRFREAD, record, &d, 3), -304);
  // The stream's own slot still takes flags, and the stream goes on.
  EXPECT_EQ(zqmfrsfl(f_, slot, 0x21), 0);
  // Writing after the refusals shows that none of them moved or freed the stream's slot. The flags
  // set above are stored with the object and read back after the close.
  ASSERT_EQ(ZQFPUTC('x', out), 'x');
  ASSERT_EQ(zqfclose(out), 0);
  ZQMFATTR a{};
  ASSERT_EQ(zqmfoatr(s_, f_, id, &a), 0);
  EXPECT_EQ(a.byte_size, 1u);
  EXPECT_EQ(a.flags, 0x21);
}

// Only a record size the entry table allows is opened; a put never grows
// the file with blocks that cannot take a record.
TEST_F(ObjectStreamsTest, RecordSizeBeyondABlock) {
  const int32_t id = make_records(100, 1);
  const int32_t slot = zqmfropn(s_, f_, id, ZQRFREAD | ZQRFWRITE);
  ASSERT_GE(slot, 0);
  // One byte more than a block's data area, set in the open slot's copy of the entry.
  f_->slots[slot].entry.record_size = 1013;  // as a damaged entry would give
  const uint32_t blocks = f_->block_count;
  const std::vector<unsigned char> big(1013);
  EXPECT_EQ(zqmfrput(s_, f_, slot, 1, -1, big.data(), 1), -1);
  expect_error(ZQEBADMF, zq::WHO_MF_BLOCK_IO);
  // A bound instead of an exact count: the failed put may take a few blocks, but must not go on
  // adding them in search of one that fits.
  EXPECT_LE(f_->block_count, blocks + 4);
  // The real size is put back before the close so that the slot ends with the entry it was opened
  // with.
  f_->slots[slot].entry.record_size = 100;
  ASSERT_EQ(zqmfrcls(s_, f_, slot), 0);
}

TEST_F(ObjectStreamsTest, RecordStreamReadsWholeRecords) {
  const int32_t id = make_records(16, 40);
  alignas(8) unsigned char memory[400];
  ZQMFXDSC d{};
  d.id = static_cast<int16_t>(id);
  d.slot = -1;
  d.byte_count = sizeof memory;
  d.record_size = 16;
  ZQSTREAM* stream = nullptr;
  ASSERT_EQ(zqmfxsio(s_, f_, ZQRFREAD, memory, &d, 4, &stream), 0) << zqegerr(s_);
  ASSERT_NE(stream, nullptr);
  // A position in a record stream takes two ZQSPOS values, so the array given to zqftell needs two
  // elements.
  ASSERT_EQ(zqftsize(stream), 2);
  std::vector<unsigned char> back;
  ZQSPOS mark[2] = {};
  for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) {
    back.push_back(static_cast<unsigned char>(c));
    // 300 is 18 * 16 + 12, so 12 bytes of record 19 have been read. After the seek its last four
    // bytes follow, then the first byte of record 20. The object's 640 bytes exceed the 400 of
    // memory, so the stream has to refill on the way.
    if (back.size() == 300) {
      ASSERT_EQ(zqftell(stream, mark), 0);
    }
  }
  EXPECT_EQ(back, records_of(1, 40, 16));
  // Back to byte 300: record 19, its 13th byte.
  ASSERT_EQ(zqfseek(stream, mark), 0);
  EXPECT_EQ(ZQFGETC(stream), 19);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ZQFGETC(stream), i < 3 ? 19 : 20);
  EXPECT_EQ(zqfclose(stream), 0);

  // Writing: a new object, the last record padded with zeros at the close.
  ZQMFXDSC w{0, -1, static_cast<int16_t>(sizeof memory), 16, ZQMFTQRY, 0, 0};
  ASSERT_EQ(zqmfxsio(s_, f_, ZQRFNEW | ZQRFWRITE, memory, &w, 5, &stream), 0) << zqegerr(s_);
  // The values 60 to 89 are never zero, so the two padding bytes that round 30 up to 32 can be
  // told from data.
  const std::vector<unsigned char> text = records_of(60, 30, 1);
  ASSERT_EQ(zqfwrite(text.data(), 1, 30, stream), 30);
  ASSERT_EQ(zqfclose(stream), 0);
  ZQMFATTR a{};
  ASSERT_EQ(zqmfoatr(s_, f_, w.id, &a), 0);
  EXPECT_EQ(a.byte_size, 32u);
  unsigned char written[32];
  const int32_t slot = zqmfropn(s_, f_, w.id, ZQRFREAD);
  ASSERT_EQ(zqmfrget(s_, f_, slot, 1, 1, written, 2), 2);
  EXPECT_EQ(std::memcmp(written, text.data(), 30), 0);
  EXPECT_EQ(written[30] | written[31], 0);
  ASSERT_EQ(zqmfrcls(s_, f_, slot), 0);

  d.byte_count = 50;
  EXPECT_EQ(zqmfxsio(s_, f_, ZQRFREAD, memory, &d, 4, &stream), -304);
  // byte_count is still the refused 50, yet the result changes to -305: with three fields
  // record_size is missing, and that is found first.
  EXPECT_EQ(zqmfxsio(s_, f_, ZQRFREAD, memory, &d, 3, &stream), -305);
}

TEST_F(ObjectStreamsTest, OneCallIoInATemporaryStore) {
  // No store yet: the create opens a temporary one.
  unsigned char data[150];
  for (int i = 0; i < 150; ++i) data[i] = static_cast<unsigned char>(i + 1);
  ZQMFXDSC d{};
  d.id = 0;
  d.slot = -1;
  d.byte_count = 150;
  d.record_size = 64;
  ASSERT_EQ(zqmfxrio(s_, nullptr, ZQRFNEW | ZQRFWRITE, data, &d, 4), 0) << zqegerr(s_);
  // The slot stays -1 because the object is opened and closed within the one call.
  EXPECT_EQ(d.slot, -1);

  ZQMFXDSC r{};
  r.id = d.id;
  r.slot = -1;
  r.byte_count = 192;
  unsigned char back[192];
  // Filled with a value that is not zero, so the zeros checked below must have come from the
  // stored padding.
  std::memset(back, 0xEE, sizeof back);
  ASSERT_EQ(zqmfxrio(s_, nullptr, ZQRFREAD, back, &r, 3), 0) << zqegerr(s_);
  EXPECT_EQ(r.byte_count, 192);
  EXPECT_EQ(std::memcmp(back, data, 150), 0);
  EXPECT_TRUE(std::all_of(back + 150, back + 192, [](unsigned char b) { return b == 0; }));  // 42 bytes of padding

  // A partial record at the end of a read; an absolute append reports the
  // record count.
  ZQMFXDSC w{d.id, -1, 64, 64, ZQMFTDEF, -1, 1};
  ASSERT_EQ(zqmfxrio(s_, nullptr, ZQRFWRITE, data, &w, 7), 0);
  EXPECT_EQ(w.record, 4);
  // Asks for 100 bytes from record 4, the last one, so byte_count is cut to the 64 that exist.
  ZQMFXDSC p{d.id, -1, 100, 64, ZQMFTDEF, 4, 1};
  ASSERT_EQ(zqmfxrio(s_, nullptr, ZQRFREAD, back, &p, 7), 0);
  EXPECT_EQ(p.byte_count, 64);
  EXPECT_EQ(back[0], 1);

  struct Refusal {
    int32_t flags, n, result;
  };
  const Refusal refusals[] = {{0x1, 4, -302}, {ZQRFNEW | ZQRFREAD, 4, -302}, {ZQRFTRUNC | ZQRFREAD, 4, -302},
                              {ZQRFREAD, 0, -305}, {ZQMFKEEP | ZQRFREAD, 1, -305}};
  for (const Refusal& x : refusals) {
    // These calls return their own negative codes, while the session's error is ZQEARG for each
    // row.
    EXPECT_EQ(zqmfxrio(s_, nullptr, x.flags, back, &r, x.n), x.result) << x.flags;
    expect_error(ZQEARG, zq::WHO_ZQMFXRIO);
  }
  ZQMFXDSC big{d.id, -1, 10, 513, 0, 0, 0};
  EXPECT_EQ(zqmfxrio(s_, nullptr, ZQRFREAD, back, &big, 4), -304);

  // The session's end closes and deletes the store.
  const std::string path = s_->store_file_name;
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  ASSERT_EQ(zqmfterm(s_, f_), 0);
  f_ = nullptr;
  EXPECT_EQ(zqapitrm(s_), 0);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  s_ = nullptr;
  // A new session is started so that the fixture's teardown finds one in s_ again. ZQEDIR is
  // accepted as a start too.
  const int32_t started = zqapiini(0, 0, nullptr, 0, &s_);
  ASSERT_TRUE(started == 0 || started == ZQEDIR);
}

}  // namespace
