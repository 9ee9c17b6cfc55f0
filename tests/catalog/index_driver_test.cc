// index_driver_test.cc: the indexed catalog driver through zqcvsw on fresh
// volumes: the bytes of a written record, reading it back with selections
// and value positions, the table of write refusals, gaps, stepping, status,
// deletion and the reuse of freed blocks, two-byte ids, single-entry mode
// between two descriptors, and tell and seek on a read stream.
#include "bpi/catalog/index_driver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::read_bytes;
using Bytes = std::vector<unsigned char>;

// Exercises the indexed driver on small volumes made anew for the tests and checks two things side
// by side: what the calls return and which bytes stand in the data and index files afterwards. The
// fixture carries the usual path: create, open, then wr, pnxt and zqcwfstr up to zqfclose for a
// record, and rd, zqcdgnxt and ZQFGETC to get it back. Damage tests close the volume, patch the
// file's bytes and open it again, so their offsets depend on the default layout of a 256-byte
// header and 128-byte blocks. Volumes, descriptors and kept streams belong to the fixture, which
// frees the streams before it closes the volumes.
constexpr const char* kData = "c.dat";
constexpr const char* kIndex = "c.cix";
// In a shared volume a new index entry is in the file as soon as the record is closed, so tests
// that look at the index straight after a write open with these flags.
constexpr int32_t kShared = ZQRFREAD | ZQRFWRITE | ZQRFSHARED;
// Without the shared flag, appended entries stay in memory until a flush, a count or a close
// writes them; a test that reads the index file too early sees only the older entries.
constexpr int32_t kExclusive = ZQRFREAD | ZQRFWRITE;

// Record calls go through this table entry, while creating, opening and closing use the zqcv
// functions directly.
const ZQCDRV& indexed = zqcvsw[0];

// One field to be written. An empty value writes the id alone, because put_fields then makes no
// zqcwfstr call.
struct Field {
  uint16_t id;
  std::string value;
  // Handed to pnxt for id 24 only; put_fields passes 0 for other ids whatever stands here.
  int32_t length = 0;  // id 24: the declared length
};

// Builds the string from a byte list so that zero bytes are kept; a string made from a C literal
// would end at the first NUL.
std::string text(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The fields of the one record the tests mostly write.
std::vector<Field> document_fields() {
  // With one-byte ids this body takes 5 + 10 + 5 + 3 + 2 + 3 + 7 = 35 bytes, texts counted with
  // their NUL, so it fits one block of 124 payload bytes. Tests that count blocks rely on that,
  // and those that count fields rely on there being seven.
  return {{26, text({0, 0, 0, 1})}, {3, "doc1.txt"},    {5, text({0x12, 0x34, 0x56, 0x78})},
          {6, "s"},                 {7, text({0x20})},  {8, text({0, 0})},
          {40, "hello"}};
}

// One field as read back. The position is the one zqcdgnxt reports: 0 for the leading id 26, and
// from 256 upwards for user fields.
struct ReadField {
  uint16_t id;
  std::string value;
  int32_t position;
};

// Holds two volume and descriptor pairs: main_ is what the helpers use by default, other_ is a
// second opening of the same files for tests of sharing. Helpers return error numbers and leave
// the comparison to the test, so that an expected refusal does not count as a failure.
class IndexDriver : public zq::test::FreshSessionTest {
 protected:
  // Streams go first, since a volume with an open stream refuses to close with ZQESTRMOPN. The
  // session must outlive both steps, so the base class is torn down last.
  void TearDown() override {
    for (ZQSTREAM* stream : owned_) zqfbfr(stream);
    for (auto* pair : {&main_, &other_}) {
      // A pair that was never opened is all zero, and its data_fd of 0 would pass the second
      // condition; the null session is what keeps it out of the close.
      if (pair->first.session != nullptr && pair->first.data_fd >= 0) {
        EXPECT_EQ(zqcvclse(&pair->first, &pair->second), 0) << zqegerr(s_);
      }
    }
    FreshSessionTest::TearDown();
  }

  // A parameter of -1 takes the default. The aggregate is filled by place, so a test must count:
  // the first is the block size, the sixth the index entry size, the seventh the block limit, the
  // eighth the id flags and the ninth the field limit.
  void create(ZQBPARM parameters = ZQBPARM{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}) {
    ASSERT_EQ(zqcvcrt(s_, kData, kIndex, &parameters, 0), 0) << zqegerr(s_);
  }
  // The ASSERT leaves only this helper, not the calling test; after a failed open the test body
  // still runs on, and its later failures follow from this one.
  void open(int32_t flags = kShared) { ASSERT_EQ(zqcvopen(s_, kData, kIndex, v(), d(), flags), 0) << zqegerr(s_); }

  // A volume of one record, set to single-entry mode and opened shared
  // through both descriptors.
  void open_single_entry_pair() {
    create();
    open();
    ASSERT_EQ(write_record(0, document_fields()), 0);
    const int32_t on = 1;
    // The mode is stored in the volume: the second descriptor, and the child process of a later
    // test, find single_entry set without having asked for it. Closing and opening again lets
    // main_ take it from the file as well.
    ASSERT_EQ(zqcvset(v(), d(), 256, &on), 0);
    ASSERT_EQ(zqcvclse(v(), d()), 0);
    open();
    ASSERT_EQ(zqcvopen(s_, kData, kIndex, &other_.first, &other_.second, kShared), 0);
  }

  ZQCVOL* v() { return &main_.first; }
  ZQCDESC* d() { return &main_.second; }

  // Registers a stream for zqfbfr in TearDown and passes null through, so calls that may be
  // refused can be wrapped directly. Register a stream once only, and never a header record's
  // stream, which its own close frees; either would be freed twice.
  ZQSTREAM* keep(ZQSTREAM* stream) {
    if (stream != nullptr) owned_.push_back(stream);
    return stream;
  }

  // Writes the fields into a write stream: 0, or the first failure's error.
  int32_t put_fields(ZQSTREAM* stream, const std::vector<Field>& fields) {
    for (const Field& f : fields) {
      const int32_t length = f.id == 24 ? f.length : 0;
      // The error is fetched at once, because the session keeps the last error and the caller's
      // close may set another.
      if (indexed.pnxt(stream, f.id, length) != 0) return zqegerr(s_);
      // The size is passed explicitly, so a value with a NUL inside reaches the driver whole and
      // can be refused there, instead of being cut to a shorter valid text.
      if (!f.value.empty() && zqcwfstr(stream, f.value.data(), static_cast<int32_t>(f.value.size())) != 0) {
        return zqegerr(s_);
      }
    }
    return 0;
  }

  // Writes a record; 0, or the error of the first failure (the stream is
  // closed either way).
  int32_t write(ZQCPOS* position, const std::vector<Field>& fields, int32_t flags = 0, const char* key = "doc1.txts",
                int32_t entries = 1, ZQCVOL* volume = nullptr, ZQCDESC* descriptor = nullptr) {
    // Null selects the main pair; a test that writes through other_ must pass both pointers, or
    // the volume of one pair is used with the descriptor of the other.
    volume = volume != nullptr ? volume : v();
    descriptor = descriptor != nullptr ? descriptor : d();
    // The position works both ways: record 0 asks for a new record, and its number is in
    // position->record afterwards. The default key is the value of id 3 followed by that of id 6
    // in document_fields, and find looks records up by the same text.
    ZQSTREAM* stream = keep(indexed.wr(volume, descriptor, nullptr, position, key, entries, flags));
    if (stream == nullptr) return zqegerr(s_);
    const int32_t put = put_fields(stream, fields);
    // Closed even after a failed put, since the open stream would block the next write and the
    // volume's close. Some refusals, such as a record without id 26, come only from this call.
    const int32_t closed = zqfclose(stream) == 0 ? 0 : zqegerr(s_);
    // The put error wins because it is the earlier one; the close error counts only when all
    // fields went in.
    return put != 0 ? put : closed;
  }

  int32_t write_record(int32_t record, const std::vector<Field>& fields, int32_t flags = 0) {
    // The position is local, so the number given to a new record is lost; tests that need it call
    // write with a position of their own.
    ZQCPOS position{record, 0};
    return write(&position, fields, flags);
  }

  // Every selected field of a record, as far as it reads; the error of the
  // end (22) or of the failure lands in end.
  std::vector<ReadField> read(int32_t record, int32_t flags = 3, const std::vector<uint16_t>& ids = {},
                              int32_t* end = nullptr, int32_t count_dates = 0) {
    // Flags 1 and 2 choose the listed and the unlisted ids, so the default 3 with an empty list
    // gives the whole record.
    ZQCPOS position{record, 0};
    std::vector<ReadField> out;
    ZQSTREAM* stream = keep(indexed.rd(v(), d(), nullptr, &position, ids.data(), static_cast<int32_t>(ids.size()),
                                       flags, 0));
    if (stream == nullptr) {
      if (end != nullptr) *end = zqegerr(s_);
      return out;
    }
    uint16_t id = 0;
    int32_t at = 0;
    int32_t length = 0;
    // zqcdgnxt returns nonzero for the normal end as well as for damage; only the session's error
    // tells ZQEEOF from ZQEBADCAT.
    while (zqcdgnxt(stream, &id, &at, &length, count_dates) == 0) {
      std::string value;
      // A value cut by damage ends this loop like a complete one and is still pushed. The error
      // shows up in the next zqcdgnxt, so a test must look at end and not just at the fields.
      for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) value.push_back(static_cast<char>(c));
      out.push_back({id, value, at});
    }
    // Taken before the close, so that it is the error that ended the loop and not one set while
    // closing.
    if (end != nullptr) *end = zqegerr(s_);
    EXPECT_EQ(zqfclose(stream), 0);
    return out;
  }

  std::vector<uint16_t> ids_of(const std::vector<ReadField>& fields) {
    std::vector<uint16_t> ids;
    for (const auto& f : fields) ids.push_back(f.id);
    return ids;
  }

  // Reads the file and not the driver's memory: a changed entry still held in the index page is
  // missing here until flsh, or a close, has written it.
  Bytes cix() { return read_bytes(kIndex); }
  Bytes cat() { return read_bytes(kData); }
  // Bytes 12 to 15 of the data header hold the number of the first free block, high byte first; 0
  // means that the free list is empty.
  uint32_t free_head() {
    const Bytes h = cat();
    return static_cast<uint32_t>(h[12] << 24 | h[13] << 16 | h[14] << 8 | h[15]);
  }
  // The trailer of block n of a default volume: owner and next.
  std::pair<int, int> trailer(int n) {
    const Bytes c = cat();
    // Blocks count from 1, so block n ends at 256 + n * 128 and its last four bytes are the
    // trailer. For n = 1 that is bytes 380 to 383. Owner 0 marks a free block, owner 0xFFFF the
    // header record, and next 0 ends a chain.
    const std::size_t at = 256 + static_cast<std::size_t>(n) * 128 - 4;
    return {c.at(at) << 8 | c.at(at + 1), c.at(at + 2) << 8 | c.at(at + 3)};
  }

  // Value-initialised to zero, which TearDown needs to recognise a pair that no test opened.
  std::pair<ZQCVOL, ZQCDESC> main_{};
  std::pair<ZQCVOL, ZQCDESC> other_{};
  // Streams to free in TearDown, closed or not; a test may close a stream and leave it here.
  std::vector<ZQSTREAM*> owned_;
};

// ---- a record's bytes and reading it back ----

TEST_F(IndexDriver, OneRecordIsWrittenByteForByte) {
  create();
  open();
  ZQCPOS position{0, 0};
  ASSERT_EQ(write(&position, document_fields()), 0);
  EXPECT_EQ(position.record, 1);
  const Bytes c = cat();
  // The 256-byte header and one block of 128: a record of 35 bytes still takes a whole block.
  ASSERT_EQ(c.size(), 384u);
  // Each id is one byte in front of its value. Id 26 has exactly four bytes and no terminator, the
  // text of id 3 ends with a NUL, and id 5 follows without padding.
  EXPECT_EQ(Bytes(c.begin() + 256, c.begin() + 272),
            (Bytes{0x1A, 0, 0, 0, 1, 3, 'd', 'o', 'c', '1', '.', 't', 'x', 't', 0, 5}));
  // The trailer of block 1: owned by record 1, with no following block.
  EXPECT_EQ(Bytes(c.begin() + 380, c.end()), (Bytes{0, 1, 0, 0}));
  const Bytes x = cix();
  // Entry 0 of the index is not a record, so one record gives two entries of four bytes, and
  // record n lies at offset 4 * n.
  ASSERT_EQ(x.size(), 8u);
  // First block 1, then the word shared by status and key hash. The status is the low seven bits,
  // here 0; 0x95 and the 0x80 bit come from the key and have to survive status changes.
  EXPECT_EQ(Bytes(x.begin() + 4, x.end()), (Bytes{0x00, 0x01, 0x95, 0x80}));
  int32_t documents = 0;
  ASSERT_EQ(zqcvstat(v(), d(), 5, &documents), 0);
  EXPECT_EQ(documents, 0x20);
}

TEST_F(IndexDriver, ReadBackWithSelectionsAndValuePositions) {
  create();
  open();
  std::vector<Field> fields = document_fields();
  fields.push_back({41, "second"});
  ASSERT_EQ(write_record(0, fields), 0);

  int32_t end = 0;
  const auto all = read(1, 3, {}, &end);
  EXPECT_EQ(end, ZQEEOF);
  EXPECT_EQ(ids_of(all), (std::vector<uint16_t>{26, 3, 5, 6, 7, 8, 40, 41}));
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[1].value, "doc1.txt");
  EXPECT_EQ(all[0].value, text({0, 0, 0, 1}));
  EXPECT_EQ(all[0].position, 0);
  EXPECT_EQ(all[6].value, "hello");
  EXPECT_EQ(all[6].position, 256);
  // A user value takes its length plus 128 positions: "hello" starts at 256, so the next one
  // starts at 256 + 5 + 128 = 389.
  EXPECT_EQ(all[7].position, 256 + 5 + 128);

  const auto only = read(1, 1, {40});
  ASSERT_EQ(ids_of(only), (std::vector<uint16_t>{40}));
  EXPECT_EQ(only[0].position, 256);
  // An unselected user field still moves the positions.
  const auto later = read(1, 1, {41});
  ASSERT_EQ(ids_of(later), (std::vector<uint16_t>{41}));
  EXPECT_EQ(later[0].position, 256 + 5 + 128);
  // ZQCRENTRY adds id 26 and the entry ids 3 to 8 to what the list selects, which is only 40 here.
  EXPECT_EQ(ids_of(read(1, 1 | ZQCRENTRY, {40})), (std::vector<uint16_t>{26, 3, 5, 6, 7, 8, 40}));
  // Flag 2 turns the list round and gives the unlisted 41. Id 3 is listed too, yet it comes back
  // because ZQCRENTRY asks for the entry fields.
  EXPECT_EQ(ids_of(read(1, 2 | ZQCRENTRY, {3, 40})), (std::vector<uint16_t>{26, 3, 5, 6, 7, 8, 41}));
  // ZQCREXCL drops the listed ids from the full selection, even 26.
  EXPECT_EQ(ids_of(read(1, 3 | ZQCREXCL, {26, 41})), (std::vector<uint16_t>{3, 5, 6, 7, 8, 40}));
}

TEST_F(IndexDriver, DatesReadAsDayTextsAndCountWhenAsked) {
  create();
  open();
  // The first 31 is stored as a date and reads as eight digits; a later 31 in the same record is
  // free text and comes back as it was written.
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {31, "2026-01-05"}, {31, "later"}, {40, "x"}}), 0);
  const auto fields = read(1);
  ASSERT_EQ(ids_of(fields), (std::vector<uint16_t>{26, 31, 31, 40}));
  EXPECT_EQ(fields[1].value, "20260105");
  EXPECT_EQ(fields[2].value, "later");
  // By default the first date takes no positions, so the text after it starts at 256 like a first
  // user field.
  EXPECT_EQ(fields[2].position, 256);
  EXPECT_EQ(fields[3].position, 256 + 5 + 128);
  const auto counted = read(1, 3, {}, nullptr, 1);
  ASSERT_EQ(counted.size(), 4u);
  // With count_dates set, the date starts 3 positions in and its eight characters count as well:
  // the next value is at 256 + 3 + 8 + 128 = 395.
  EXPECT_EQ(counted[1].position, 256 + 3);
  EXPECT_EQ(counted[2].position, 256 + 128 + 11);
}

TEST_F(IndexDriver, GetBeforeTheFirstFieldAndTextsIntoABuffer) {
  create();
  open();
  ASSERT_EQ(write_record(0, document_fields()), 0);
  ZQCPOS position{1, 0};
  ZQSTREAM* stream = keep(indexed.rd(v(), d(), nullptr, &position, nullptr, 0, 3, 0));
  ASSERT_NE(stream, nullptr);
  // The stream stands before its first field until zqcdgnxt has run, so there is no value to read
  // yet.
  EXPECT_EQ(ZQFGETC(stream), -1);
  expect_error(ZQEARG, zq::WHO_CD_GET);
  uint16_t id = 0;
  ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
  uint32_t time = 0;
  // Reads the four bytes of id 26 as one number with the high byte first: 0, 0, 0, 1 gives 1.
  ASSERT_EQ(zqcrfint(stream, &time), 0);
  EXPECT_EQ(time, 1u);
  ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
  char room[12];
  char* p = room;
  int32_t length = 0;
  ASSERT_EQ(zqcrfbch(stream, &p, room + 4, &length), -1);  // "doc1.txt" does not fit 4 bytes
  // Moves on to id 5 although the text of id 3 was not taken completely; zqcdgnxt passes over the
  // unread rest by itself.
  ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
  // Set back to the start of the buffer, so that the next text does not depend on where the
  // refused call left the pointer.
  p = room;
  ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
  EXPECT_EQ(id, 6);
  ASSERT_EQ(zqcrfbch(stream, &p, room + sizeof room, &length), 0);
  EXPECT_EQ(length, 1);
  EXPECT_STREQ(room, "s");
  // The pointer ends behind the NUL, two bytes on, while the length counts the one character;
  // several texts can thus be packed one after another.
  EXPECT_EQ(p, room + 2);
  EXPECT_EQ(zqfclose(stream), 0);
}

// ---- write refusals ----

struct Refusal {
  const char* name;
  std::vector<Field> fields;
  // The first failure that write meets, whether pnxt, zqcwfstr or the close reports it.
  int32_t error;
};

TEST_F(IndexDriver, WriteRefusals) {
  // 1985 characters, one more than sixteen blocks of 124 payload bytes can hold, even before ids
  // and the time field are counted.
  const std::string long_text(16 * 124 + 1, 'x');
  const Field time{26, text({0, 0, 0, 1})};
  // The time field leads the cases so that its absence is not the reason for the refusal. Id 0
  // cannot be written because it ends a body on reading, and an entry begun with id 3 has to be
  // complete before the record closes.
  const std::vector<Refusal> cases = {
      {"second file name", {time, {3, "a"}, {3, "b"}}, ZQERSVTAG},
      {"second write time", {time, time}, ZQERSVTAG},
      {"id 255 with one-byte ids", {time, {255, "a"}}, ZQERSVTAG},
      {"id 0", {time, {0, ""}}, ZQERSVTAG},
      {"second counted value", {time, {24, "ab", 2}, {24, "ab", 2}}, ZQERSVTAG},
      {"entry part beyond the entries", {time, {3, "a"}, {5, "abcd"}, {6, "s"}, {7, "w"}, {8, "ff"}, {3, "b"}},
       ZQERSVTAG},
      {"unfinished entry", {time, {3, "a"}}, ZQERSVTAG},
      {"text with a NUL", {time, {40, std::string("a\0b", 3)}}, ZQEFLDVAL},
      {"fixed value too short", {{26, text({0, 0, 1})}, {40, "a"}}, ZQEFLDVAL},
      {"fixed value too long", {{26, text({0, 0, 0, 1, 2})}}, ZQEFLDVAL},
      {"counted value too short", {time, {24, "a", 2}}, ZQEFLDVAL},
      {"19-character first date", {time, {31, std::string(19, '1')}}, ZQEFLDVAL},
      {"empty later date text", {time, {31, "2026-01-05"}, {31, ""}, {40, "a"}}, ZQEFLDVAL},
      {"too many blocks", {time, {40, long_text}}, ZQERECFULL},
  };
  // Each case gets a fresh volume, so a refused record leaves nothing behind for the next one. The
  // delete's result is ignored, as on the first pass there are no files yet.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    (void)zqcvdel(s_, kData, kIndex);
    create();
    open();
    EXPECT_EQ(write_record(0, c.fields), c.error);
    // A close that succeeds shows that the refused write left no stream open in the volume.
    EXPECT_EQ(zqcvclse(v(), d()), 0);
  }
}

TEST_F(IndexDriver, FieldLimitAndItsExtension) {
  // The ninth parameter allows four fields. The record has five user fields besides id 26, and the
  // time is not counted: the limit rises to 5, not 6.
  ZQBPARM parameters{-1, -1, -1, -1, -1, -1, -1, -1, 4, -1, -1};
  create(parameters);
  open();
  std::vector<Field> fields = {{26, text({0, 0, 0, 1})}};
  for (uint16_t id = 40; id < 45; ++id) fields.push_back({id, "v"});
  EXPECT_EQ(write_record(0, fields), ZQERECFULL);
  const int32_t on = 1;
  // Option 10 lets a record that needs more raise the limit instead of being refused.
  ASSERT_EQ(zqcvset(v(), d(), 10, &on), 0);
  EXPECT_EQ(write_record(0, fields), 0);
  EXPECT_EQ(d()->max_fields, 5);
  const Bytes h = cat();
  // The raised limit is also stored in the data header, at bytes 32 and 33, where the next open
  // finds it.
  EXPECT_EQ(h[32] << 8 | h[33], 5);
  // The accepted record is number 2, because the refused write had already used up record 1.
  EXPECT_EQ(ids_of(read(2)), (std::vector<uint16_t>{26, 40, 41, 42, 43, 44}));
}

TEST_F(IndexDriver, BlockLimitAndItsExtension) {
  create(ZQBPARM{-1, -1, -1, -1, -1, -1, 1, -1, -1, -1, -1});
  open();
  // The body takes 5 + 1 + 200 + 1 = 207 bytes: too much for one block of 124, but within two.
  const std::vector<Field> fields = {{26, text({0, 0, 0, 1})}, {40, std::string(200, 'b')}};
  EXPECT_EQ(write_record(0, fields), ZQERECFULL);
  // The refusal comes while characters are being put, at the point where the value would need a
  // second block.
  expect_error(ZQERECFULL, zq::WHO_CD_PUT);
  const int32_t on = 1;
  ASSERT_EQ(zqcvset(v(), d(), 10, &on), 0);
  EXPECT_EQ(write_record(0, fields), 0);
  EXPECT_EQ(d()->max_blocks, 2);
  // The capacity follows the block limit and has to grow along with it: 2 * 124 = 248 bytes.
  EXPECT_EQ(d()->value_capacity, 2 * 124);
  const Bytes h = cat();
  // The block limit lies in the data header at bytes 10 and 11, high byte first.
  EXPECT_EQ(h[10] << 8 | h[11], 2);
  const auto back = read(2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].value, std::string(200, 'b'));
}

TEST_F(IndexDriver, FailedFreshWriteFreesItsBlocksAndKeepsTheEntry) {
  create();
  open();
  ASSERT_EQ(write_record(0, document_fields()), 0);
  const Bytes before = cix();
  // ZQCWFRESH writes the new body into other blocks and switches the index entry only when the
  // close succeeds. Here the missing id 26 is noticed at the close, when block 2 has already been
  // taken.
  EXPECT_EQ(write_record(1, {{40, "no time"}}, ZQCWFRESH), ZQERSVTAG);
  expect_error(ZQERSVTAG, zq::WHO_CD_WRITE_CLOSE);
  EXPECT_EQ(cix(), before);
  EXPECT_EQ(free_head(), 2u);
  // Owner 0 shows that block 2 was really released and not merely put at the head of the list.
  EXPECT_EQ(trailer(2).first, 0);
  EXPECT_EQ(read(1).size(), 7u);
  // A fresh write that succeeds takes the free block and frees the old chain.
  EXPECT_EQ(write_record(1, document_fields(), ZQCWFRESH), 0);
  // The changed entry may still be only in the index page, so it is written out before the file is
  // read.
  ASSERT_EQ(indexed.flsh(v(), 0), 0);
  // Byte 5 is the low byte of record 1's first block: the body has moved from block 1 to block 2.
  EXPECT_EQ(cix()[5], 2);
  EXPECT_EQ(free_head(), 1u);
  EXPECT_EQ(read(1).size(), 7u);
}

// ---- gaps, stepping, status, deletion, reuse ----

// A free list that leads into another record's chain: the head is refused
// before anything is written, and a later link is not written over.
TEST_F(IndexDriver, ADamagedFreeListLeadsNoWriteIntoAnotherRecord) {
  create();
  open();
  ASSERT_EQ(write_record(0, document_fields()), 0);
  // 5 + 1 + 300 + 1 = 307 bytes fill blocks 2, 3 and 4; deleting the record then leaves those
  // three as the free list.
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {40, std::string(300, 'a')}}), 0);
  ASSERT_EQ(indexed.del(v(), d(), 2, 3), 0);
  ASSERT_EQ(free_head(), 2u);
  ASSERT_EQ(zqcvclse(v(), d()), 0);
  const std::vector<uint16_t> whole{26, 3, 5, 6, 7, 8, 40};
  Bytes c = cat();
  c[15] = 1;  // the head is record 1's block
  zq::test::write_bytes(kData, c);
  open();
  EXPECT_EQ(write_record(0, document_fields()), ZQEBADCAT);
  expect_error(ZQEBADCAT, zq::WHO_ZQCVNXTB);
  // A refused write must also give back its locks, or other users of the volume would stay shut
  // out.
  EXPECT_EQ(v()->lock_count, 0);
  ASSERT_EQ(zqcvclse(v(), d()), 0);
  // The whole data file is compared, so even a changed header byte would show.
  EXPECT_EQ(cat(), c);
  EXPECT_EQ(cix().size(), 12u);  // the index did not grow
  c[15] = 2;
  // Offset 511, the low byte of block 2's next link.
  c[256 + 2 * 128 - 1] = 1;  // free block 2 leads to block 1
  zq::test::write_bytes(kData, c);
  open();
  // This body needs two blocks: the write may take block 2, which is really free, and meets block
  // 1 only when it goes on to the next. Block 1 carries owner 1, which tells it from a free block.
  EXPECT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {40, std::string(150, 'b')}}), ZQEBADCAT);
  const Bytes after = cat();
  EXPECT_EQ(Bytes(after.begin() + 256, after.begin() + 384), Bytes(c.begin() + 256, c.begin() + 384));
  EXPECT_EQ(ids_of(read(1)), whole);
}

// A write that the full disk stops before its first block reaches the file
// leaves its entry without a body, so that the next record's block at the
// file's end is not one that two entries point at.
TEST_F(IndexDriver, AWriteStoppedByAFullDiskLeavesNoEntryOnItsBlocks) {
  create();
  open();
  ASSERT_EQ(write_record(0, document_fields()), 0);
  {
    // The guard lives in a block of its own so that the fault ends there; the writes after it have
    // to succeed.
    auto guard = zq::test::FailCall<&zq::platform::FileCalls::write>::from(zq::platform::file_calls, 1, ENOSPC);
    EXPECT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {40, std::string(300, 'a')}}), ZQENOSPC);
  }
  EXPECT_EQ(v()->lock_count, 0);
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 2})}, {40, std::string(300, 'b')}}), 0);
  Bytes x = cix();
  // Four entries: the unused entry 0, record 1, the stopped record 2 and the new record 3. The
  // stopped write keeps its number but has no first block, only status 3.
  ASSERT_EQ(x.size(), 16u);
  EXPECT_EQ(Bytes(x.begin() + 8, x.begin() + 12), (Bytes{0, 0, 0, 3}));
  // Record 3 starts in block 2, the very block that the stopped record would have had. An entry
  // still pointing there would make two owners of it.
  EXPECT_EQ(Bytes(x.begin() + 12, x.begin() + 14), (Bytes{0, 2}));
  ZQCPOS two{2, 0};
  ASSERT_EQ(indexed.sget(v(), d(), &two, 0), 0);
  EXPECT_EQ(two.status, 3);
  int32_t end = 0;
  EXPECT_EQ(read(3, 3, {}, &end).size(), 2u);
  EXPECT_EQ(end, ZQEEOF);
  EXPECT_EQ(indexed.del(v(), d(), 3, 3), 0);
  // The delete frees record 3's chain of blocks 2, 3 and 4, so the head is its first block.
  EXPECT_EQ(free_head(), 2u);
  // Stopped at its last block: the chain ends at the block before it, which
  // the next record's block at the file's end no longer follows.
  ASSERT_EQ(write_record(2, {{26, text({0, 0, 0, 3})}, {40, std::string(300, 'b')}}), 0);  // the freed blocks 2-4
  ASSERT_EQ(free_head(), 0u);
  {
    auto guard = zq::test::FailCall<&zq::platform::FileCalls::write>::nth(zq::platform::file_calls, 2, ENOSPC);
    // 5 + 1 + 150 + 1 = 157 bytes need blocks 5 and 6. Block 5 gets written, block 6 does not, and
    // the file therefore ends after five blocks.
    EXPECT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {40, std::string(150, 'c')}}), ZQENOSPC);
  }
  ASSERT_EQ(cat().size(), 256u + 5 * 128);
  // The link to block 6 is gone. Had it stayed, record 4 would run on into the block that record 5
  // takes next.
  EXPECT_EQ(trailer(5), std::make_pair(4, 0));
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 5})}, {40, std::string(150, 'e')}}), 0);
  EXPECT_EQ(trailer(5), std::make_pair(4, 0));
  EXPECT_EQ(trailer(6), std::make_pair(5, 7));
  (void)read(4, 3, {}, &end);
  // Record 4 stays damaged but recognisably so: its text ends with the chain, without a NUL, and
  // the read reports the cut instead of another record's bytes.
  EXPECT_EQ(end, ZQEBADCAT);
  expect_error(ZQEBADCAT, zq::WHO_CD_VALUE_CUT);
  EXPECT_EQ(read(5).size(), 2u);
}

// A rewrite into fresh blocks that a full disk stops at any one of its
// writes, of an ordinary record and of the header record, with the free list
// empty (the new blocks after the file's end) and holding blocks: a close
// that fails (42) leaves the old body whole, one that succeeds has stored the
// new; so it reads in the volume and after the volume is opened again, where
// the other record reads as well and the free list takes a later record.
TEST_F(IndexDriver, AFreshRewriteThatAFullDiskStopsKeepsTheOldBodyOrCommits) {
  using Writes = zq::test::FailCall<&zq::platform::FileCalls::write>;
  const std::string old_body(300, 'o');  // three blocks
  const std::string new_body(400, 'n');  // four
  // Which body record 1 (id 40) or the header record (id 22) holds: "old",
  // "new", or the error of its read.
  auto body = [&](bool header) -> std::string {
    // The text is compared with both bodies and returned as it stands when it is neither, so a
    // mixture of old and new shows up in the failure message.
    ZQCPOS position{1, 0};
    ZQSTREAM* stream = indexed.rd(v(), d(), nullptr, header ? nullptr : &position, nullptr, 0,
                                  header ? 3 | ZQCRHEADER : 3, 0);
    if (!header) keep(stream);  // a header record's stream is freed by its close
    if (stream == nullptr) return "error " + std::to_string(zqegerr(s_));
    std::string value;
    uint16_t id = 0;
    while (zqcdgnxt(stream, &id, nullptr, nullptr, 0) == 0) {
      if (id != (header ? 22 : 40)) continue;
      for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) value.push_back(static_cast<char>(c));
    }
    // A value counts only if the record was read to its regular end; a body that breaks off later
    // is an error even when the wanted field was complete.
    if (zqegerr(s_) != ZQEEOF) value = "error " + std::to_string(zqegerr(s_));
    (void)zqfclose(stream);
    return value == old_body ? "old" : (value == new_body ? "new" : value);
  };
  auto write_body = [&](bool header, const std::string& value) {
    ZQCPOS position{1, 0};
    ZQSTREAM* stream = indexed.wr(v(), d(), nullptr, header ? nullptr : &position, nullptr, 0,
                                  ZQCWFRESH | (header ? ZQCWHEADER : 0));
    // As in the reader above: a header record's stream is freed by its close, so only the other
    // kind is handed to the fixture.
    if (!header) keep(stream);
    if (stream == nullptr) return zqegerr(s_);
    const int32_t put = header ? put_fields(stream, {{22, value}})
                               : put_fields(stream, {{26, text({0, 0, 0, 1})}, {40, value}});
    const int32_t closed = zqfclose(stream) == 0 ? 0 : zqegerr(s_);
    return put != 0 ? put : closed;
  };
  auto set_up = [&](bool free_blocks) {
    // On the first pass nothing is open yet; on later ones the volume of the pass before must be
    // closed before its files are deleted.
    if (v()->session != nullptr && v()->data_fd >= 0) {
      ASSERT_EQ(zqcvclse(v(), d()), 0);
    }
    (void)zqcvdel(s_, kData, kIndex);
    create();
    open();
    ASSERT_EQ(write_body(true, old_body), 0);
    ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {40, old_body}}), 0);
    if (free_blocks) {
      // 257 bytes take three blocks, which the delete then frees. A new body of four blocks so
      // uses up the free list and still has to add one at the file's end, which covers both
      // sources in one write.
      ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 2})}, {40, std::string(250, 'x')}}), 0);
      ASSERT_EQ(indexed.del(v(), d(), 2, 3), 0);
      ASSERT_NE(free_head(), 0u);
    }
  };
  struct Case {
    bool header, free_blocks;
  };
  for (const Case& c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << (c.header ? "header record" : "record 1") << ", free blocks "
                                    << c.free_blocks);
    set_up(c.free_blocks);
    int32_t writes = 0;
    {
      // A trial run without a fault: the count never gets to INT_MAX, and the number of write
      // calls becomes the bound of the loop below.
      auto count = Writes::nth(zq::platform::file_calls, INT_MAX, ENOSPC);
      ASSERT_EQ(write_body(c.header, new_body), 0);
      writes = Writes::calls;
    }
    // Guards the loop itself: if the calls were not counted, it would run too few times and the
    // test would pass without testing anything.
    ASSERT_GT(writes, 6);
    for (int32_t nth = 1; nth <= writes; ++nth) {
      SCOPED_TRACE(nth);
      set_up(c.free_blocks);
      int32_t result = 0;
      {
        // The disk stays full from the nth write on, so attempts to clean up afterwards fail too
        // and the old body must not depend on them.
        auto full = Writes::from(zq::platform::file_calls, nth, ENOSPC);
        result = write_body(c.header, new_body);
      }
      EXPECT_TRUE(result == 0 || result == ZQENOSPC) << result;
      // The result of the close is binding both ways: an error with the new body in place would be
      // as wrong as a success with the old one.
      const char* expected = result == 0 ? "new" : "old";
      EXPECT_EQ(body(c.header), expected);
      EXPECT_EQ(v()->lock_count, 0);
      ASSERT_EQ(zqcvclse(v(), d()), 0) << zqegerr(s_);
      // Opened again so that the second check sees what the files hold, not what the descriptor
      // still had in memory.
      open();
      EXPECT_EQ(body(c.header), expected);
      EXPECT_EQ(body(!c.header), "old");
      // A later record has to find usable blocks, whichever step of the rewrite was stopped.
      EXPECT_EQ(write_record(0, {{26, text({0, 0, 0, 3})}, {40, "later"}}), 0);
    }
  }
}

TEST_F(IndexDriver, GapsAndStepping) {
  create();
  open();
  // The starting number does not matter for ZQCSFIRST, which answers 1 even while the volume has
  // no records.
  ZQCPOS p{2176, 0};
  ASSERT_EQ(indexed.step(v(), d(), &p, ZQCSFIRST), 0);
  EXPECT_EQ(p.record, 1);
  ASSERT_EQ(write_record(0, document_fields()), 0);
  // Writing record 5 after record 1 creates entries 2 to 4 as gaps without a block and with status
  // 3, the same as a deleted record.
  ASSERT_EQ(write_record(5, document_fields()), 0);
  const Bytes x = cix();
  ASSERT_EQ(x.size(), 24u);
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(Bytes(x.begin() + 4 * n, x.begin() + 4 * n + 4), (Bytes{0, 0, 0, 3}));
  // Record 5 has block 2, so the gaps took up no blocks.
  EXPECT_EQ(x[20 + 1], 2);

  struct Step {
    int32_t from, how, result, to;
  };
  // With five records: stepping beyond either end returns 1 and leaves the number just outside, 6
  // or 0. Gaps are stepped on and not skipped, as 2 to 3 shows. From 9, far past the end, going
  // back lands on the last record, 5. An unknown step such as 7 changes nothing.
  for (const Step& c : {Step{5, ZQCSNEXT, 1, 6}, Step{1, ZQCSPREV, 1, 0}, Step{3, ZQCSPREV, 0, 2},
                        Step{9, ZQCSPREV, 0, 5}, Step{0, ZQCSNEXT, 0, 1}, Step{2, ZQCSNEXT, 0, 3},
                        Step{1, ZQCSLAST, 0, 5}, Step{4, 7, 0, 4}}) {
    ZQCPOS q{c.from, 0};
    EXPECT_EQ(indexed.step(v(), d(), &q, c.how), c.result) << c.from << " " << c.how;
    EXPECT_EQ(q.record, c.to) << c.from << " " << c.how;
  }

  ZQCPOS gap{3, 0};
  ASSERT_EQ(indexed.sget(v(), d(), &gap, 0), 0);
  EXPECT_EQ(gap.status, 3);
  // The gap has status 3, and 0x04 would clear its 0x01 bit; without 0x10 in the stored status
  // that is refused.
  gap.status = 0x04;
  EXPECT_EQ(indexed.sput(v(), d(), &gap), -1);
  expect_error(ZQEDELETED, zq::WHO_ZQCDSPUT);
  // Keeps 0x01 and adds 0x10, so this change is allowed and opens the way for the next.
  gap.status = 0x13;
  ASSERT_EQ(indexed.sput(v(), d(), &gap), 0);
  gap.status = 0x04;
  ASSERT_EQ(indexed.sput(v(), d(), &gap), 0);  // 0x10 lets it lose 0x01
  gap.status = 0x1FF;                           // held to 7 bits, without 0x80
  ASSERT_EQ(indexed.sput(v(), d(), &gap), 0);
  ASSERT_EQ(indexed.sget(v(), d(), &gap, 0), 0);
  EXPECT_EQ(gap.status, 0x7F);
  ZQCPOS beyond{7, 0};
  EXPECT_EQ(indexed.sget(v(), d(), &beyond, 0), -1);
  expect_error(ZQEEOF, zq::WHO_CD_ENTRY);
  // Zero is an invalid argument, unlike a number past the last record, which counts as end of
  // file.
  beyond.record = 0;
  EXPECT_EQ(indexed.sget(v(), d(), &beyond, 0), -1);
  expect_error(ZQEARG, zq::WHO_CD_ENTRY);
  EXPECT_EQ(indexed.sget(v(), d(), &gap, 0x18), -1);
  expect_error(ZQEARG, zq::WHO_CD_ENTRY);

  ASSERT_EQ(zqcvclse(v(), d()), 0);
  // Record 5's entry starts at 20, so byte 23 holds its status with the lowest hash bit.
  EXPECT_EQ(cix()[23], 0x80);  // the status of record 5 kept its hash through the close
  open();
  // find looks behind the given record, so repeated calls with the same position walk through the
  // matches: 0 gives 1, 1 gives 5, and after 5 it returns 0.
  ZQCPOS found{0, 0};
  EXPECT_EQ(indexed.find(v(), d(), "doc1.txts", &found, 0), 1);
  EXPECT_EQ(found.record, 1);
  EXPECT_EQ(indexed.find(v(), d(), "doc1.txts", &found, 0), 1);
  EXPECT_EQ(found.record, 5);
  EXPECT_EQ(indexed.find(v(), d(), "doc1.txts", &found, 0), 0);
  found.record = 1;
  EXPECT_EQ(indexed.find(v(), d(), "doc1.txts", &found, 4), 0);
}

TEST_F(IndexDriver, DeleteFreesTheChain) {
  create();
  open();
  ASSERT_EQ(write_record(0, document_fields()), 0);
  ASSERT_EQ(write_record(0, document_fields()), 0);
  ASSERT_EQ(indexed.del(v(), d(), 1, 3), 0);
  ASSERT_EQ(indexed.flsh(v(), 0), 0);
  const Bytes x = cix();
  // The entry stays with block 0 and status 3; records behind it keep their numbers, and sget
  // still answers for it.
  EXPECT_EQ(Bytes(x.begin() + 4, x.begin() + 8), (Bytes{0, 0, 0, 3}));
  EXPECT_EQ(free_head(), 1u);
  EXPECT_EQ(trailer(1), std::make_pair(0, 0));
  ZQCPOS gone{1, 0};
  ASSERT_EQ(indexed.sget(v(), d(), &gone, 0), 0);
  EXPECT_EQ(gone.status, 3);
  EXPECT_TRUE(read(1).empty());
  // Only two entries exist, so record 3 is past the end and there is nothing to delete.
  EXPECT_EQ(indexed.del(v(), d(), 3, 3), -1);
  expect_error(ZQEEOF, zq::WHO_CD_ENTRY);
  // A stream open refuses the delete.
  ZQCPOS two{2, 0};
  ZQSTREAM* stream = keep(indexed.rd(v(), d(), nullptr, &two, nullptr, 0, 3, 0));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(indexed.del(v(), d(), 2, 3), -1);
  expect_error(ZQESTRMOPN, zq::WHO_ZQCDDEL);
  // The refused close leaves the volume open, and TearDown closes it once the stream is done.
  EXPECT_EQ(zqcvclse(v(), d()), -1);
  expect_error(ZQESTRMOPN, zq::WHO_ZQCVCLSE);
  EXPECT_EQ(zqfclose(stream), 0);
}

TEST_F(IndexDriver, ShorterRewriteFreesTheRestOfItsChain) {
  create();
  open();
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {40, std::string(300, 'a')}}), 0);
  EXPECT_EQ(cat().size(), 256u + 3 * 128);
  // The chain runs 1, 2, 3, each block naming record 1 as its owner; a rewrite without ZQCWFRESH
  // starts again in block 1.
  EXPECT_EQ(trailer(1), std::make_pair(1, 2));
  EXPECT_EQ(trailer(2), std::make_pair(1, 3));
  ASSERT_EQ(write_record(1, {{26, text({0, 0, 0, 2})}, {40, "short"}}), 0);
  EXPECT_EQ(trailer(1), std::make_pair(1, 0));
  EXPECT_EQ(free_head(), 2u);
  // The released blocks keep their link and only lose their owner, so the rest of the old chain
  // becomes the free list as it stands, 2 then 3.
  EXPECT_EQ(trailer(2), std::make_pair(0, 3));
  EXPECT_EQ(trailer(3), std::make_pair(0, 0));
  ZQCPOS fresh{0, 0};
  ASSERT_EQ(write(&fresh, {{26, text({0, 0, 0, 3})}, {40, "new"}}), 0);
  EXPECT_EQ(fresh.record, 2);
  // Byte 9 is the low byte of record 2's first block; taking block 2 moves the head on to block 3.
  EXPECT_EQ(cix()[9], 2);  // record 2 starts at block 2
  EXPECT_EQ(free_head(), 3u);
  const auto fields = read(1);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].value, "short");
}

TEST_F(IndexDriver, RecordsReadAcrossBlocksAndEndAtTheChainsEnd) {
  create();
  open();
  // 124 payload bytes: 5 for 26, then id 40, 117 characters and the NUL end
  // the block exactly; the record has no id 0.
  const std::string exact(117, 'e');
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {40, exact}}), 0);
  // Still one block: 5 + 1 + 117 + 1 = 124 leaves no byte over, and no second block is started for
  // an end mark.
  EXPECT_EQ(cat().size(), 384u);
  int32_t end = 0;
  const auto fields = read(1, 3, {}, &end);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].value, exact);
  EXPECT_EQ(end, ZQEEOF);
  const std::string across(400, 'z');
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {24, across, 400}, {41, "after"}}), 0);
  const auto long_fields = read(2);
  ASSERT_EQ(long_fields.size(), 3u);
  EXPECT_EQ(long_fields[1].value, across);
  EXPECT_EQ(long_fields[1].position, 256);
  EXPECT_EQ(long_fields[2].value, "after");
  // The counted value moves the positions by its 400 characters and the usual 128, the same as a
  // text.
  EXPECT_EQ(long_fields[2].position, 256 + 400 + 128);
}

TEST_F(IndexDriver, DamagedChainsStopWith28) {
  create();
  open();
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {40, std::string(300, 'a')}}), 0);
  ASSERT_EQ(zqcvclse(v(), d()), 0);
  Bytes c = cat();
  // Block 3 leads back to block 1, inside a text that never ends.
  c[256 + 3 * 128 - 1] = 1;
  for (int block = 0; block < 3; ++block) {
    // Overwrites only the 124 payload bytes of each block and leaves the trailers, so that the
    // chain itself stays readable.
    std::fill(c.begin() + 256 + block * 128, c.begin() + 256 + block * 128 + 124, 'b');
  }
  // Makes the block begin with a user text; with no NUL in the three blocks the reader has to
  // follow the links round.
  c[256] = 40;
  zq::test::write_bytes(kData, c);
  open();
  int32_t end = 0;
  const auto looped = read(1, 3, {}, &end);
  EXPECT_EQ(end, ZQEBADCAT);
  // Offset 509 is the low byte of block 2's owner. The volume stays open over this patch, and the
  // next read has to take the block from the file again.
  c[256 + 2 * 128 - 3] = 7;  // block 2 owned by record 7
  zq::test::write_bytes(kData, c);
  (void)read(1, 3, {}, &end);
  EXPECT_EQ(end, ZQEBADCAT);
  expect_error(ZQEBADCAT, zq::WHO_CD_BLOCK_READ);
  // A rewrite in place does not follow the loop round over its own blocks.
  c[256 + 2 * 128 - 3] = 1;
  zq::test::write_bytes(kData, c);
  const Bytes looping = cat();
  // Refused when the stream is opened, before any block is touched, as the unchanged file shows
  // below.
  EXPECT_EQ(write_record(1, {{26, text({0, 0, 0, 1})}, {40, std::string(500, 'n')}}), ZQEBADCAT);
  expect_error(ZQEBADCAT, zq::WHO_ZQCDWR);
  EXPECT_EQ(cat(), looping);
  EXPECT_EQ(v()->lock_count, 0);
  // A text cut by the chain's end.
  Bytes cut(c.begin(), c.begin() + 256 + 128);
  cut[256 + 127] = 0;
  std::fill(cut.begin() + 256 + 6, cut.begin() + 256 + 124, 'a');
  zq::test::write_bytes(kData, cut);
  (void)read(1, 3, {}, &end);
  EXPECT_EQ(end, ZQEBADCAT);
  expect_error(ZQEBADCAT, zq::WHO_CD_VALUE_CUT);
}

// Bodies damaged one field at a time in a record of one block: a value
// that the chain's end cuts is 28 (who 1364), whatever its kind; id 0 ends
// the body where it stands.
TEST_F(IndexDriver, BodiesCutByTheChainsEnd) {
  create();
  open();
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}}), 0);
  ASSERT_EQ(zqcvclse(v(), d()), 0);
  const Bytes good = cat();
  struct Cut {
    const char* what;
    // Counted from the start of the block: 5 comes right after id 26 and its four bytes, and 123
    // is the last payload byte.
    int at;  // where the damaging id goes in the block's 124 bytes
    Bytes tail;
    int32_t end;
    // The ids that zqcdgnxt handed out before the end. Ids 7 and 8 appear although their values
    // are cut, because the cut shows only on reading the value; the first 31 and 24 do not, as
    // zqcdgnxt itself needs the bytes behind them.
    std::vector<uint16_t> ids;
  };
  const Cut cuts[] = {
      {"entry word at the last byte", 123, {7}, ZQEBADCAT, {26, 40, 7}},
      {"entry flags with one byte", 122, {8, 1}, ZQEBADCAT, {26, 40, 8}},
      {"first date with two bytes", 121, {31, 0, 1}, ZQEBADCAT, {26, 40}},
      {"count cut", 123, {24}, ZQEBADCAT, {26, 40}},
      {"later date text without its NUL", 5, {31, 0, 0, 0, 1, 31}, ZQEBADCAT, {26, 31, 31}},
      {"user text without its NUL", 5, {40}, ZQEBADCAT, {26, 40}},
      {"id 0 in the middle", 5, {40, 'a', 0, 0, 41, 'b', 0}, ZQEEOF, {26, 40}},
      {"id 255 of one byte", 5, {255, 'a', 0}, ZQEEOF, {26, 255}},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    Bytes c = good;
    // Zeros give the cases with a regular end an id 0 to stop at. The others are filled with
    // letters, so that no stray NUL ends a text ahead of the chain.
    std::fill(c.begin() + 256 + 5, c.begin() + 256 + 124, cut.end == ZQEEOF ? 0 : 'x');
    if (cut.at > 5) {  // a user field fills the block up to the damage
      c[256 + 5] = 40;
      // Ends the filler just before the damage. For 123 the id 40 stands at byte 5, its text fills
      // 6 to 121, the NUL is at 122 and the damaged id at 123.
      c[256 + static_cast<std::size_t>(cut.at) - 1] = 0;
    }
    std::copy(cut.tail.begin(), cut.tail.end(), c.begin() + 256 + cut.at);
    zq::test::write_bytes(kData, c);
    open();
    int32_t end = 0;
    EXPECT_EQ(ids_of(read(1, 3, {}, &end)), cut.ids);
    EXPECT_EQ(end, cut.end);
    // Checked only for the damaged cases; in the others end is the normal ZQEEOF.
    if (cut.end == ZQEBADCAT) expect_error(ZQEBADCAT, zq::WHO_CD_VALUE_CUT);
    ASSERT_EQ(zqcvclse(v(), d()), 0);
  }
}

// An entry that points at another record's chain: reading it, rewriting it
// in place and deleting it stop with 28 and leave the other record whole.
TEST_F(IndexDriver, AnEntryOnAnotherRecordsChain) {
  create();
  open();
  ASSERT_EQ(write_record(0, document_fields()), 0);
  ASSERT_EQ(write_record(0, document_fields()), 0);
  ASSERT_EQ(zqcvclse(v(), d()), 0);
  Bytes x = cix();
  x[9] = 1;  // record 2's first block is record 1's
  zq::test::write_bytes(kIndex, x);
  open();
  const Bytes data = cat();
  int32_t end = 0;
  // Not even one field comes back: block 1 names record 1 as its owner, and the mismatch is found
  // before any of its bytes are given out.
  EXPECT_TRUE(read(2, 3, {}, &end).empty());
  EXPECT_EQ(end, ZQEBADCAT);
  EXPECT_EQ(write_record(2, document_fields()), ZQEBADCAT);
  EXPECT_EQ(indexed.del(v(), d(), 2, 3), -1);
  EXPECT_EQ(zqegerr(s_), ZQEBADCAT);
  ASSERT_EQ(zqcvclse(v(), d()), 0);
  // Both files are compared in full after the close, so a change held back in memory until then
  // would show as well.
  EXPECT_EQ(cat(), data);
  EXPECT_EQ(cix(), x);
  open();
  EXPECT_EQ(read(1).size(), 7u);
}

TEST_F(IndexDriver, DamagedLengthsAndLongChains) {
  create();
  open();
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {24, "ab", 2}}), 0);
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {40, std::string(300, 'a')}}), 0);
  ASSERT_EQ(zqcvclse(v(), d()), 0);
  Bytes c = cat();
  c[256 + 6] = 0x01;  // a count of 256 in a chain of one block
  // Lowers the stored block limit to two, which makes the sound three-block chain of record 2
  // longer than the volume allows.
  c[10] = 0;          // records of at most two blocks
  c[11] = 2;
  zq::test::write_bytes(kData, c);
  open();
  int32_t end = 0;
  EXPECT_EQ(ids_of(read(1, 3, {}, &end)), (std::vector<uint16_t>{26, 24}));
  EXPECT_EQ(end, ZQEBADCAT);
  expect_error(ZQEBADCAT, zq::WHO_CD_VALUE_CUT);
  const Bytes index_before = cix();
  // The chain is checked against the limit while it is being freed. The delete fails there, and
  // the entry has to keep pointing at its blocks.
  EXPECT_EQ(indexed.del(v(), d(), 2, 3), -1);
  expect_error(ZQEBADCAT, zq::WHO_ZQCVFRCH);
  // Flushed first, so that an entry changed only in memory would show up in the comparison.
  ASSERT_EQ(indexed.flsh(v(), 0), 0);
  EXPECT_EQ(cix(), index_before);
}

// ---- two-byte ids ----

TEST_F(IndexDriver, TwoByteIds) {
  ZQBPARM parameters{-1, -1, -1, -1, -1, -1, -1, 0x40 | 0x80, -1, -1, -1};
  create(parameters);
  open();
  std::vector<Field> fields = document_fields();
  // Under these flags id 7 takes a value of two bytes, so the single byte from document_fields is
  // replaced.
  fields[4].value = text({0x12, 0x34});
  fields.push_back({300, "wide"});
  ASSERT_EQ(write_record(0, fields), 0);
  const Bytes c = cat();
  // Each id is now stored in two bytes, high byte first, so 26 appears as 0, 0x1A.
  EXPECT_EQ(Bytes(c.begin() + 256, c.begin() + 264), (Bytes{0, 0x1A, 0, 0, 0, 1, 0, 3}));
  // 26 (6), 3 "doc1.txt" (11), 5 (6), 6 "s" (4), then 7 and its two bytes.
  EXPECT_EQ(Bytes(c.begin() + 256 + 27, c.begin() + 256 + 31), (Bytes{0, 7, 0x12, 0x34}));
  const auto back = read(1);
  EXPECT_EQ(ids_of(back), (std::vector<uint16_t>{26, 3, 5, 6, 7, 8, 40, 300}));
  EXPECT_EQ(back[4].value, text({0x12, 0x34}));
  EXPECT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {64011, "a"}}), ZQERSVTAG);
}

// ---- single-entry mode ----

TEST_F(IndexDriver, SingleEntryModeLocksEntries) {
  open_single_entry_pair();
  ZQCVOL* b = &other_.first;
  ZQCDESC* bd = &other_.second;
  EXPECT_EQ(v()->single_entry, 1);
  EXPECT_EQ(b->single_entry, 1);

  // A reader locks its entry shared while its stream is open.
  ZQCPOS one{1, 0};
  ZQSTREAM* reader = keep(indexed.rd(b, bd, nullptr, &one, nullptr, 0, 3, 0));
  ASSERT_NE(reader, nullptr);
  EXPECT_NE(b->buffer_state & zq::cv::kEntryLockHeld, 0);
  // Byte 4 of the index file is the first byte of record 1's entry. An exclusive lock tried
  // through the other descriptor fails, which shows that the stream holds the lock in the file.
  EXPECT_EQ(zqrfio(s_, v()->index_fd, 4, ZQRFLOCKNW, nullptr, 0), -1);
  EXPECT_EQ(zqegerr(s_), ZQELOCKED);
  ZQCPOS found{0, 0};
  // A search would have to move on from the entry that the open stream has locked, so this
  // descriptor refuses it.
  EXPECT_EQ(indexed.find(b, bd, "doc1.txts", &found, 0), -1);
  expect_error(ZQESTRMOPN, zq::WHO_ZQCDFIND);
  // The other descriptor cannot write the entry while it is read.
  EXPECT_NE(write_record(1, document_fields()), 0);
  EXPECT_EQ(zqegerr(s_), ZQELOCKED);
  EXPECT_EQ(zqfclose(reader), 0);
  EXPECT_EQ(b->buffer_state & zq::cv::kEntryLockHeld, 0);

  // A writer's exclusive lock makes a reader elsewhere fail with 51.
  ZQSTREAM* writer = keep(indexed.wr(v(), d(), nullptr, &one, "doc1.txts", 1, 0));
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(indexed.rd(b, bd, nullptr, &one, nullptr, 0, 3, 0), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQELOCKED);
  // A find meets the locked entry: a failed read is retried without the
  // entry's first byte, and the hash is still seen.
  {
    auto guard = zq::test::FailCall<&zq::platform::FileCalls::read>::nth(zq::platform::file_calls, 1, EIO);
    found.record = 0;
    EXPECT_EQ(indexed.find(b, bd, "doc1.txts", &found, 1), 1);
    EXPECT_EQ(found.record, 1);
  }
  EXPECT_EQ(put_fields(writer, document_fields()), 0);
  EXPECT_EQ(zqfclose(writer), 0);
  EXPECT_EQ(v()->buffer_state & zq::cv::kEntryLockHeld, 0);
  EXPECT_EQ(read(1).size(), 7u);

  // Status changes go to the current entry only, and out at once.
  ZQCPOS status{1, 0};
  // sget makes record 1 the current entry of this descriptor; the sput below depends on it, and
  // one for record 2 is refused.
  ASSERT_EQ(indexed.sget(b, bd, &status, 0), 0);
  status.status = 0x05;
  ASSERT_EQ(indexed.sput(b, bd, &status), 0);
  // The new status 0x05 together with the hash bit 0x80, already in the file without a flush.
  EXPECT_EQ(cix()[7], 0x85);
  ZQCPOS other{2, 0x05};
  EXPECT_EQ(indexed.sput(b, bd, &other), -1);
  expect_error(ZQESTRMOPN, zq::WHO_ZQCDSPUT);

  // Readers of the header record hold header byte 253 shared.
  ZQSTREAM* header = indexed.wr(v(), d(), nullptr, nullptr, nullptr, 0, ZQCWHEADER);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(put_fields(header, {{22, "<!DOCTYPE x>"}}), 0);
  EXPECT_EQ(zqfclose(header), 0);
  header = indexed.rd(b, bd, nullptr, nullptr, nullptr, 0, 3 | ZQCRHEADER, 0);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(zqrfio(s_, v()->data_fd, 253, ZQRFLOCKNW, nullptr, 0), -1);
  EXPECT_EQ(zqegerr(s_), ZQELOCKED);
  EXPECT_EQ(zqfclose(header), 0);
  // After the reader's close the same lock is granted. It is released again at once, so it does
  // not hinder the closing of the volumes.
  ASSERT_EQ(zqrfio(s_, v()->data_fd, 253, ZQRFLOCKNW, nullptr, 0), 0);
  ASSERT_EQ(zqrfio(s_, v()->data_fd, 253, ZQRFUNLOCK, nullptr, 0), 0);
  ASSERT_EQ(zqcvclse(b, bd), 0);
}

// Another process in single-entry mode: the entry that this one reads is
// locked against the child's write but not against its read, and the
// child's write goes through once the reader has closed. The child opens
// the volume through a session of its own (descriptors inherited across the
// fork would share this process's locks) and reports through its exit
// status which step failed.
TEST_F(IndexDriver, SingleEntryModeAgainstAnotherProcess) {
  open_single_entry_pair();
  ASSERT_EQ(v()->single_entry, 1);
  ZQCPOS one{1, 0};
  ZQSTREAM* reader = keep(indexed.rd(v(), d(), nullptr, &one, nullptr, 0, 3, 0));
  ASSERT_NE(reader, nullptr);
  // The child reports through up and the parent answers through down; the two together fix the
  // order of the steps without any waiting times.
  int up[2];
  int down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends through _exit alone, so it never returns into the test framework. The alarm
  // ends it after 30 seconds if it hangs, and the parent's waitpid then returns.
  if (child == 0) {
    ::alarm(30);
    ZQSESS* c = nullptr;
    const int32_t started = zqapiini(0, 0, nullptr, 0, &c);
    if (started != 0 && started != ZQEDIR) ::_exit(10);
    ZQCVOL cv{};
    ZQCDESC cd{};
    if (zqcvopen(c, kData, kIndex, &cv, &cd, kShared) != 0 || cv.single_entry != 1) ::_exit(11);
    ZQCPOS at{1, 0};
    // The write must fail for the right reason, so any error other than ZQELOCKED also ends the
    // child with 12.
    if (indexed.wr(&cv, &cd, nullptr, &at, "doc1.txts", 1, 0) != nullptr || zqegerr(c) != ZQELOCKED) ::_exit(12);
    ZQSTREAM* read_too = indexed.rd(&cv, &cd, nullptr, &at, nullptr, 0, 3, 0);
    if (read_too == nullptr || zqfclose(read_too) != 0) ::_exit(13);
    zqfbfr(read_too);
    char word = 'w';
    // Tells the parent that both checks under the lock are done, then waits until the parent has
    // closed its reader; the write below must not start earlier.
    if (::write(up[1], &word, 1) != 1 || ::read(down[0], &word, 1) != 1) ::_exit(14);
    ZQSTREAM* writer = indexed.wr(&cv, &cd, nullptr, &at, "doc1.txts", 1, 0);
    if (writer == nullptr) ::_exit(15);
    const uint16_t ids[] = {26, 3, 5, 6, 7, 8};
    const char* values[] = {"\x00\x00\x00\x02", "doc2.txt", "\x01\x02\x03\x04", "s", "\x20", "\x00\x00"};
    // Length 0 takes the text up to its NUL. The binary values contain zero bytes and need their
    // length stated.
    const int32_t lengths[] = {4, 0, 4, 0, 1, 2};
    for (int i = 0; i < 6; ++i) {
      if (indexed.pnxt(writer, ids[i], 0) != 0 || zqcwfstr(writer, values[i], lengths[i]) != 0) ::_exit(16);
    }
    if (zqfclose(writer) != 0) ::_exit(17);
    zqfbfr(writer);
    if (zqcvclse(&cv, &cd) != 0 || zqapitrm(c) != 0) ::_exit(18);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  // The parent has closed its own copies of the child's pipe ends. If the child ends early, the
  // read therefore returns 0 and the expectation fails instead of blocking.
  char word = 0;
  EXPECT_EQ(::read(up[0], &word, 1), 1);
  EXPECT_EQ(zqfclose(reader), 0);
  EXPECT_EQ(::write(down[1], "r", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by the alarm has no exit status and is caught here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(up[0]);
  ::close(down[1]);
  const auto fields = read(1);
  // Six fields instead of seven: the child wrote no id 40, so the old body is completely replaced.
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[1].value, "doc2.txt");
}

// ---- tell and seek ----

TEST_F(IndexDriver, TellAndSeekWithinARecord) {
  create();
  open();
  std::string value;
  // Repeating letters, so that a seek that lands a few characters off reads a different character.
  for (int i = 0; i < 300; ++i) value.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {40, value}, {41, "tail"}}), 0);
  // Gives the volume a second valid record, which the last seek of the test names.
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}}), 0);
  ZQCPOS position{1, 0};
  ZQSTREAM* stream = keep(indexed.rd(v(), d(), nullptr, &position, nullptr, 0, 3, 0));
  ASSERT_NE(stream, nullptr);
  // The size of a saved position for this stream, which sets the length of the ZQSPOS arrays
  // below.
  ASSERT_EQ(zqftsize(stream), 9);
  uint16_t id = 0;
  int32_t at = 0;
  ASSERT_EQ(zqcdgnxt(stream, &id, &at, nullptr, 0), 0);
  ASSERT_EQ(zqcdgnxt(stream, &id, &at, nullptr, 0), 0);
  ASSERT_EQ(id, 40);
  for (int i = 0; i < 10; ++i) ASSERT_GE(ZQFGETC(stream), 0);
  ZQSPOS early[9];
  ASSERT_EQ(zqftell(stream, early), 0);
  // Block 1 holds the id 26 field, the id 40 and the first 118 characters, so character 10 lies in
  // block 1 and character 200 in block 2.
  for (int i = 10; i < 200; ++i) ASSERT_EQ(ZQFGETC(stream), value[static_cast<std::size_t>(i)]);
  ZQSPOS late[9];
  ASSERT_EQ(zqftell(stream, late), 0);
  EXPECT_NE(early[1], late[1]);  // another block
  // Goes back to an earlier block; the reading that follows must cross into the next blocks again
  // up to the value's end.
  ASSERT_EQ(zqfseek(stream, early), 0);
  std::string rest;
  for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) rest.push_back(static_cast<char>(c));
  EXPECT_EQ(rest, value.substr(10));
  ASSERT_EQ(zqcdgnxt(stream, &id, &at, nullptr, 0), 0);
  EXPECT_EQ(id, 41);
  EXPECT_EQ(at, 256 + 300 + 128);
  // The stream now stands in field 41, so this seek has to restore the field as well as the place,
  // and the following zqcdgnxt gives 41 at its same position again.
  ASSERT_EQ(zqfseek(stream, late), 0);
  EXPECT_EQ(ZQFGETC(stream), value[200]);
  ASSERT_EQ(zqcdgnxt(stream, &id, &at, nullptr, 0), 0);
  EXPECT_EQ(at, 256 + 300 + 128);
  // Within one block.
  ZQSPOS here[9];
  ASSERT_EQ(zqftell(stream, here), 0);
  EXPECT_EQ(ZQFGETC(stream), 't');
  EXPECT_EQ(ZQFGETC(stream), 'a');
  ASSERT_EQ(zqfseek(stream, here), 0);
  EXPECT_EQ(ZQFGETC(stream), 't');
  // Element 0 is the record number. Record 2 exists, but a stream accepts only positions within
  // its own record.
  here[0] = 2;
  EXPECT_EQ(zqfseek(stream, here), -1);
  expect_error(ZQEARG, zq::WHO_CD_SEEK);
  EXPECT_EQ(zqfclose(stream), 0);
}

// ---- streams and the volume ----

TEST_F(IndexDriver, StreamStatesAndReuse) {
  create();
  open();
  ASSERT_EQ(write_record(0, document_fields()), 0);
  ZQCPOS one{1, 0};
  // Not given to keep yet: this stream is handed in again for reuse and is registered only once it
  // comes back.
  ZQSTREAM* first = indexed.rd(v(), d(), nullptr, &one, nullptr, 0, 3, 0);
  ASSERT_NE(first, nullptr);
  ZQSTREAM* second = keep(indexed.rd(v(), d(), nullptr, &one, nullptr, 0, 3, 0));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(v()->read_streams, 2);
  EXPECT_EQ(zqcdhndl(second, 5), 0);
  ZQSTREAM* memory = nullptr;
  ASSERT_EQ(zqfstro(s_, "not a record", &memory), 0);
  // Calls meant for record streams have to recognise a stream of another kind and refuse it.
  EXPECT_EQ(zqcdhndl(memory, 5), -1);
  expect_error(ZQEARG, zq::WHO_CD_STREAM);
  uint16_t id = 0;
  EXPECT_EQ(zqcdgnxt(memory, &id, nullptr, nullptr, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQCDGNXT);
  EXPECT_EQ(zqfclose(memory), 0);
  // A read for a rewrite needs the volume without other streams, and so does the write after it; a
  // plain read does not, as the two above show.
  EXPECT_EQ(indexed.rd(v(), d(), nullptr, &one, nullptr, 0, 3 | ZQCRREWRT, 0), nullptr);
  expect_error(ZQESTRMOPN, zq::WHO_ZQCDRD);
  EXPECT_EQ(indexed.wr(v(), d(), nullptr, &one, nullptr, 1, 0), nullptr);
  expect_error(ZQESTRMOPN, zq::WHO_ZQCDWR);
  ZQCPOS status{1, 0x04};
  EXPECT_EQ(indexed.sput(v(), d(), &status), 0);  // read streams do not stop a status change
  // A reuse stream still open is closed and refused.
  EXPECT_EQ(indexed.rd(v(), d(), first, &one, nullptr, 0, 3, 0), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQCDRD);
  // The refused reuse has still closed the first stream, so only the second is counted.
  EXPECT_EQ(v()->read_streams, 1);
  EXPECT_EQ(zqfclose(second), 0);
  EXPECT_EQ(v()->stream_state, 0);
  // A closed stream is reused in place.
  ZQSTREAM* again = indexed.rd(v(), d(), first, &one, nullptr, 0, 3, 0);
  EXPECT_EQ(again, first);
  keep(again);
  // A rewrite: the read for the rewrite, then the write of the same record.
  EXPECT_EQ(zqfclose(again), 0);
  ZQSTREAM* rewrite = keep(indexed.rd(v(), d(), nullptr, &one, nullptr, 0, 3 | ZQCRREWRT, 0));
  ASSERT_NE(rewrite, nullptr);
  EXPECT_EQ(v()->stream_state, 3);
  EXPECT_EQ(indexed.sput(v(), d(), &status), -1);
  expect_error(ZQESTRMOPN, zq::WHO_ZQCDSPUT);
  // Allowed although a stream is open, since that one was opened for rewriting this same record.
  ZQSTREAM* writer = keep(indexed.wr(v(), d(), nullptr, &one, "doc1.txts", 1, 0));
  ASSERT_NE(writer, nullptr);
  // A character needs a field to go into, and pnxt has not been called yet.
  EXPECT_EQ(ZQFPUTC('x', writer), -1);
  expect_error(ZQEARG, zq::WHO_CD_PUT);
  EXPECT_EQ(ZQFGETC(writer), -1);
  expect_error(ZQEARG, zq::WHO_CD_GET);
  EXPECT_EQ(put_fields(writer, document_fields()), 0);
  EXPECT_EQ(zqfclose(writer), 0);
  EXPECT_EQ(zqfclose(rewrite), 0);
  // Both counters are back at zero, so neither the refusals nor the rewrite left a stream or a
  // lock behind.
  EXPECT_EQ(v()->stream_state, 0);
  EXPECT_EQ(v()->lock_count, 0);
}

TEST_F(IndexDriver, AClosedReadStreamReadsNoFurther) {
  create();
  open();
  ASSERT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {40, std::string(300, 'a')}}), 0);
  ZQCPOS position{1, 0};
  ZQSTREAM* stream = keep(indexed.rd(v(), d(), nullptr, &position, nullptr, 0, 3, 0));
  ASSERT_NE(stream, nullptr);
  uint16_t id = 0;
  ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
  ASSERT_EQ(zqcdgnxt(stream, &id, nullptr, nullptr, 0), 0);
  // Closed in the middle of a value, with characters of the same block still unread: these must
  // not be given out afterwards.
  ASSERT_EQ(ZQFGETC(stream), 'a');
  ASSERT_EQ(zqfclose(stream), 0);
  EXPECT_EQ(ZQFGETC(stream), -1);
  expect_error(ZQENOTOPN, zq::WHO_CD_STREAM);
  char room[16];
  char* at = room;
  int32_t length = 0;
  EXPECT_EQ(zqcrfbch(stream, &at, room + sizeof room, &length), -1);
  expect_error(ZQENOTOPN, zq::WHO_CD_STREAM);
  // The refused call leaves the caller's pointer where it was.
  EXPECT_EQ(at, room);
}

TEST_F(IndexDriver, HeaderRecord) {
  create();
  open();
  // Without a header record the read is refused with its own error, not as an ordinary end of
  // file.
  EXPECT_EQ(indexed.rd(v(), d(), nullptr, nullptr, nullptr, 0, 3 | ZQCRHEADER, 0), nullptr);
  expect_error(ZQENODTD, zq::WHO_ZQCDRD);
  ZQSTREAM* writer = indexed.wr(v(), d(), nullptr, nullptr, nullptr, 0, ZQCWHEADER);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(put_fields(writer, {{22, "<!DOCTYPE x>"}}), 0);
  EXPECT_EQ(zqfclose(writer), 0);
  EXPECT_EQ(d()->header_record, 1u);
  const Bytes c = cat();
  // Bytes 74 to 77 of the data header hold the header record's first block. It has no index entry;
  // its blocks carry owner 0xFFFF instead of a record number.
  EXPECT_EQ(Bytes(c.begin() + 74, c.begin() + 78), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(trailer(1), std::make_pair(0xFFFF, 0));
  ZQSTREAM* reader = indexed.rd(v(), d(), nullptr, nullptr, nullptr, 0, 3 | ZQCRHEADER, 0);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ((reader->flags & ZQSFNOFR), 0);  // freed by its close
  uint16_t id = 0;
  ASSERT_EQ(zqcdgnxt(reader, &id, nullptr, nullptr, 0), 0);
  EXPECT_EQ(id, 22);
  EXPECT_EQ(zqfclose(reader), 0);
  // Ordinary records still start after it.
  ZQCPOS position{0, 0};
  ASSERT_EQ(write(&position, document_fields()), 0);
  EXPECT_EQ(cix()[5], 2);
}

TEST_F(IndexDriver, RecordAndBlockNumberLimits) {
  struct Limit {
    int32_t entry_size, record;
  };
  // The largest record number depends on the entry size; the numbers here are the first ones
  // refused for 4-byte and 6-byte entries, and the largest int32_t for 8-byte ones.
  for (const Limit& c : {Limit{4, 0xFFFF}, Limit{4, 0x10000}, Limit{6, 0xFFFFFF}, Limit{8, INT32_MAX}}) {
    SCOPED_TRACE(c.record);
    (void)zqcvdel(s_, kData, kIndex);
    create(ZQBPARM{-1, -1, -1, -1, -1, c.entry_size, -1, -1, -1, -1, -1});
    open();
    ZQCPOS position{c.record, 0};
    EXPECT_EQ(indexed.wr(v(), d(), nullptr, &position, nullptr, 0, 0), nullptr);
    expect_error(ZQECATFULL, zq::WHO_CD_RECORD_NUMBER);
    // Only entry 0 is there: the number is checked before gap entries are written up to it.
    EXPECT_EQ(cix().size(), static_cast<std::size_t>(c.entry_size));
    EXPECT_EQ(v()->lock_count, 0);
    ASSERT_EQ(zqcvclse(v(), d()), 0);
  }
  // Blocks: 16-byte blocks up to block 0xFFFF already in the file.
  (void)zqcvdel(s_, kData, kIndex);
  create(ZQBPARM{16, -1, -1, -1, -1, 4, -1, -1, -1, -1, -1});
  // Lengthens the file without writing the blocks, so that 0xFFFF blocks count as present and the
  // next would be 0x10000, more than a two-byte block number can hold.
  ASSERT_EQ(::truncate(kData, 256 + 0xFFFF * 16), 0);
  open();
  ZQCPOS position{0, 0};
  EXPECT_EQ(indexed.wr(v(), d(), nullptr, &position, nullptr, 0, 0), nullptr);
  expect_error(ZQECATFULL, zq::WHO_CD_BLOCK_NUMBER);
  EXPECT_EQ(v()->lock_count, 0);
  EXPECT_EQ(cix().size(), 4u);  // refused before the index grew
  // One block shorter, so that the last possible number, 0xFFFF, is free again.
  ASSERT_EQ(::truncate(kData, 256 + 0xFFFE * 16), 0);
  // A record begun in block 0xFFFF cannot go on into 0x10000.
  EXPECT_EQ(write_record(0, {{26, text({0, 0, 0, 1})}, {40, "longer than one block"}}), ZQECATFULL);
  expect_error(ZQECATFULL, zq::WHO_CD_BLOCK_NUMBER);
  // The stopped record keeps its number and can be rewritten with a body of five bytes, which fits
  // into that last block.
  EXPECT_EQ(write_record(1, {{26, text({0, 0, 0, 1})}}), 0);
  EXPECT_EQ(cat().size(), 256u + 0xFFFF * 16);
}

TEST_F(IndexDriver, AppendedEntriesOfAnExclusiveVolumeWaitForTheFlush) {
  create();
  open(kExclusive);
  ASSERT_EQ(write_record(0, document_fields()), 0);
  EXPECT_EQ(cix().size(), 4u);
  // The entry is not in the file yet, but the same descriptor reads the record through its page in
  // memory.
  EXPECT_EQ(read(1).size(), 7u);
  int32_t count = 0;
  // Asking for the count writes the waiting entry, as the file size below shows; otherwise it
  // would wait for a flush or the close.
  ASSERT_EQ(zqcvstat(v(), d(), 1, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cix().size(), 8u);
  ASSERT_EQ(write_record(0, document_fields()), 0);
  ASSERT_EQ(zqcvclse(v(), d()), 0);
  EXPECT_EQ(cix().size(), 12u);
}

TEST_F(IndexDriver, AppendsAfterEntriesAnotherDescriptorAppended) {
  create();
  open();
  ASSERT_EQ(write_record(0, document_fields()), 0);
  ZQCPOS one{1, 0};
  ASSERT_EQ(indexed.sget(v(), d(), &one, 0), 0);  // page 0 held with one record
  ZQCVOL* b = &other_.first;
  ASSERT_EQ(zqcvopen(s_, kData, kIndex, b, &other_.second, kShared), 0);
  ZQCPOS fresh{0, 0};
  ASSERT_EQ(write(&fresh, document_fields(), 0, "doc2.txts", 1, b, &other_.second), 0);
  EXPECT_EQ(fresh.record, 2);
  fresh.record = 0;
  // main_ last saw one record, so it has to notice record 2 in the file; taking number 2 itself
  // would overwrite the other descriptor's entry.
  ASSERT_EQ(write(&fresh, document_fields()), 0);
  EXPECT_EQ(fresh.record, 3);
  EXPECT_EQ(cix().size(), 16u);
  EXPECT_EQ(read(2).size(), 7u);
  EXPECT_EQ(read(3).size(), 7u);
  // The count refreshed by a step, the page held from before is read again.
  fresh.record = 0;
  ASSERT_EQ(write(&fresh, document_fields(), 0, "doc2.txts", 1, b, &other_.second), 0);
  ZQCPOS last{0, 0};
  ASSERT_EQ(indexed.step(v(), d(), &last, ZQCSLAST), 0);
  EXPECT_EQ(last.record, 4);
  // Record 4 was appended after the page was read. Answering from the old page would miss it, and
  // status 0 shows that the entry came from the file.
  ASSERT_EQ(indexed.sget(v(), d(), &last, 0), 0);
  EXPECT_EQ(last.status, 0);
}

TEST_F(IndexDriver, EntriesAcrossIndexPages) {
  for (const int32_t entry_size : {4, 6}) {
    SCOPED_TRACE(entry_size);
    (void)zqcvdel(s_, kData, kIndex);
    create(ZQBPARM{-1, -1, -1, -1, -1, entry_size, -1, -1, -1, -1, -1});
    open(kExclusive);
    for (int32_t n = 1; n <= 300; ++n) {
      // The status in the position is stored with the new entry. It alternates, so that an entry
      // read one place off shows at once.
      ZQCPOS position{0, static_cast<int16_t>(n % 2 == 0 ? 0x04 : 0x08)};
      ASSERT_EQ(write(&position, {{26, text({0, 0, 0, static_cast<unsigned char>(n)})}}), 0);
      ASSERT_EQ(position.record, n);
    }
    // The numbers lie around the places where the entries pass 1024 bytes: 170 * 6 = 1020 and 256
    // * 4 = 1024.
    for (const int32_t n : {1, 169, 170, 171, 255, 256, 257, 300}) {
      ZQCPOS position{n, 0};
      ASSERT_EQ(indexed.sget(v(), d(), &position, 0), 0) << n;
      EXPECT_EQ(position.status, n % 2 == 0 ? 0x04 : 0x08) << n;
      const auto fields = read(n);
      ASSERT_EQ(fields.size(), 1u);
      // The value holds only the low byte of the number, so 300 is stored as 44 and both sides are
      // cut to a byte.
      EXPECT_EQ(static_cast<unsigned char>(fields[0].value[3]), static_cast<unsigned char>(n));
    }
    ASSERT_EQ(zqcvclse(v(), d()), 0);
    // 300 records and entry 0.
    EXPECT_EQ(cix().size(), static_cast<std::size_t>(301 * entry_size));
  }
}

TEST_F(IndexDriver, CloseThatCannotWriteThePageKeepsTheFilesOpen) {
  create();
  open(kExclusive);
  ASSERT_EQ(write_record(0, document_fields()), 0);
  {
    auto guard = zq::test::FailCall<&zq::platform::FileCalls::write>::from(zq::platform::file_calls, 1, ENOSPC);
    // The new entry exists only in memory at this point. A close that gave up the files here would
    // lose it, so it fails and leaves everything open.
    EXPECT_EQ(zqcvclse(v(), d()), -1);
    EXPECT_EQ(zqegerr(s_), ZQENOSPC);
  }
  EXPECT_GE(v()->index_fd, 0);
  EXPECT_GE(v()->data_fd, 0);
  EXPECT_EQ(cix().size(), 4u);
  // The same close succeeds once the disk takes writes again, and the file grows from 4 to 8
  // bytes: nothing was lost.
  ASSERT_EQ(zqcvclse(v(), d()), 0);
  EXPECT_EQ(cix().size(), 8u);
}

TEST(DosTimes, ConvertInLocalTime) {
  // 2000-01-02 03:04:06 local time.
  const uint32_t dos = (20u << 25) | (1u << 21) | (2u << 16) | (3u << 11) | (4u << 5) | 3u;
  std::tm parts{};
  // std::tm counts years from 1900 and months from 0, unlike the packed form, where January is 1.
  parts.tm_year = 100;
  parts.tm_mon = 0;
  parts.tm_mday = 2;
  parts.tm_hour = 3;
  parts.tm_min = 4;
  parts.tm_sec = 6;
  // The daylight-saving state of the current moment, not of the date.
  const std::time_t now = std::time(nullptr);
  std::tm current{};
  ASSERT_NE(localtime_r(&now, &current), nullptr);
  parts.tm_isdst = current.tm_isdst;
  EXPECT_EQ(zqufatt(dos), static_cast<int32_t>(std::mktime(&parts)));
  // 0x00210000 has month 1 and day 1 set and all else zero, the earliest date the packed form can
  // hold.
  EXPECT_GT(zqufatt(0x00210000), 0);  // 1980-01-01
}

}  // namespace
