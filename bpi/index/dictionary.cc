// dictionary.cc: the dictionary file (DCT) of a collection's main word
// index: opening it with its tables and block index (zqdopen, zqdcthrd,
// zqdctopn), reading its term entries one by one (zqdctget), the lookup of a
// word in a zone (zqdctfnd), stepping forwards and backwards (zqdctstp),
// closing (zqdctcls, zqdctfcl, zqdclcmp), the empty pair of a new collection
// (zqbiinit) and the mark of a dictionary being rebuilt (zqdctmrk).
//
// DCT file, big-endian throughout; "code" is the variable-length integer
// code (runtime/integer_codes.cc):
//   OFFSET          SIZE     FIELD
//        0             8     header:
//                              0  always 0
//                              1  version: 7 written, 0 to 7 read
//                              2  index-area size / 256 (not 0)
//                              3  block size / 256 (not 0)
//                              4  flags (zq::dct::k...): read as 0 below version 3,
//                                 with 0x02 implied for version 7
//                              5  index pages (read as 0 below version 4)
//                              6  tables size / 256, 0 = no tables block (0 below version 4)
//                              7  0
//   tables block (tables size bytes; the header is its first 8):
//        8             4     STP file time
//       12           512     class map
//      524           256     case table
//      780           256     word-machine table
//     1036             2     stop-word count (at most 1024)
//     1038             2     L1, bytes of the stop-word text
//     1040             2     L2, bytes of the class strings
//     1042            L1     stop words, each ending in a NUL
//  1042+L1            L2     class strings of classes 7 to 11
//     then                   four NUL-ended strings: machine string, OPT, STP, STF; zeros
//   index area (at tables size, index size bytes):
//        0             4     A (versions 6, 7): documents indexed; negative = being rebuilt
//        4             4     B (versions 6, 7): the largest document length
//                            (below version 6 both are a copy of the header)
//        8             8n    entries: 6 key bytes (the first 6 of the last term of the
//                            span, zero padded), span length BE16; then 0xFF fill
//   term entries (from tables size + index size to the end):
//     prefix 1  0..119 bytes shared with the previous term; 120..126 a restart
//               sharing (byte - 120) bytes of the previous index key
//     suffix length 1 (1..255; prefix + suffix at most 252), then the suffix
//     postings offset: code, added to the last (0 after a restart); F8..FE a stop entry
//     with flag 0x10 and not a stop entry: documents, hits - documents, and with
//     flag 0x02 max hits (codes)
// The term's zone: its first byte, or with flag 0x40 its last byte, or with
// 0x40 and 0x80 the two-byte field code at its end.
//
// Everything read from the file is checked against the bytes read: the
// tables block's lengths and strings must lie inside it, the block index is
// ended by a slot of 0xFF that stops every walk, and an index area cut short
// by the end of the file (an empty dictionary has one of no bytes) reads as
// A = B = 0 with 0xFF in the place of what is missing.
//
// Decoding state: the previous term's bytes and the running postings offset
// live in the caller's ZQTERM, so every walk starts at a restart entry and
// uses one ZQTERM from there on.
#include "bpi/index/dictionary.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "bpi/index/stop_list.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/source_filter.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace dct = zq::dct;

constexpr int32_t kRestart = 120;
constexpr int32_t kLastRestart = 126;
constexpr int32_t kStopMarkerFirst = 0xF8 - 256;  // zqihlin's results of the marker bytes
constexpr int32_t kStopMarkerLast = 0xFE - 256;
constexpr int32_t kStopOffset = INT32_MIN;        // 0x80000000

// Tables block offsets (dictionary.h).
using namespace dct::tables;
constexpr int32_t kTableStrings = 4;

constexpr int32_t kMessageKeyUnread = 25;
constexpr int32_t kMessageNoStopList = 53;

// The empty dictionary of zqbiinit: version 7, index area 4096, block 1024.
constexpr unsigned char kEmptyHeader[dct::kHeaderSize] = {0x00, 0x07, 0x10, 0x04, 0x00, 0x00, 0x00, 0x00};

// Closes a descriptor of the handle and marks it closed; a failing close is
// kept in first.
void close_file(ZQSESS* s, int32_t* fd, zq::FirstFailure* first) noexcept {
  if (*fd < 0) return;
  if (zq::close_descriptor(s, *fd, zq::WHO_ZQDCTCLS) != 0) first->keep();
  *fd = -1;
}

// Closes the DCT after a failure, keeping the failure's error.
void drop_dct(ZQSESS* s, ZQDCTH* h) noexcept {
  const ZQERR kept = s->error;
  zq::FirstFailure ignored(s);
  close_file(s, &h->dct_fd, &ignored);
  s->error = kept;
}

// Frees the handle and what it holds, closing its files.
int32_t free_handle(ZQDCTH* h) noexcept {
  ZQSESS* s = h->session;
  zq::FirstFailure first(s);
  close_file(s, &h->ref_fd, &first);
  close_file(s, &h->dct_fd, &first);
  zq::platform::release(h->index);
  zqfbfr(h->stream);
  if (h->owns_tables) zqstpfr(h->tables);
  zq::platform::release(h);
  return first.finish();
}

// Frees the handle after a failure, keeping the failure's error.
void discard(ZQDCTH* h) noexcept {
  ZQSESS* s = h->session;
  const ZQERR kept = s->error;
  (void)free_handle(h);
  s->error = kept;
}

int32_t first_term(const ZQDCTH* h) noexcept { return h->tables_size + h->index_size; }

// The header check: opens the DCT unless it is open, reads its 8 bytes and
// takes its fields into the handle. 0, or -1 with the DCT closed: the open's
// or the read's error, or 52 (who 91) for a header of another format.
int32_t check_header(ZQSESS* s, const char* path, int32_t mode, ZQDCTH* h) noexcept {
  if (h->dct_fd < 0) {
    const int32_t fd = zqrfopen(s, path, mode | ZQRFSHARED, 0);
    if (fd < 0) return -1;
    h->dct_fd = fd;
  }
  unsigned char header[dct::kHeaderSize];
  const int32_t got = zqrfio(s, h->dct_fd, 0, ZQRFGET, header, dct::kHeaderSize);
  if (got != dct::kHeaderSize || header[0] != 0 || header[1] > 7 || header[2] == 0 || header[3] == 0) {
    if (got >= 0) (void)fail(s, ZQEFORMAT, zq::WHO_DCT_HEADER);
    drop_dct(s, h);
    return -1;
  }
  const uint8_t version = header[1];
  h->version = version;
  h->index_size = header[2] * 256;
  h->block_size = header[3] * 256;
  uint16_t flags = version < 3 ? 0 : header[4];
  if (version == 7) flags |= dct::kMaxHits;
  h->flags = static_cast<uint16_t>(flags | (h->flags & dct::kTracking));
  h->index_pages = version < 4 ? 0 : header[5];
  h->tables_size = version < 4 ? 0 : header[6] * 256;
  zq::platform::release(h->index);
  h->index = nullptr;
  h->tables = nullptr;
  h->last_entry = 0;
  h->last_restart = dct::kNoRestart;
  return 0;
}

// Fails a tables block that does not hold what it says (52, who 93).
ZQSTOPL* bad_tables(ZQSESS* s, ZQSTOPL* tables) noexcept {
  zqstpfr(tables);
  (void)fail(s, ZQEFORMAT, zq::WHO_DCT_TABLES);
  return nullptr;
}

// Reads the tables block into a new tables object with its hash index: the
// object, or NULL with the error set (who 93, or 92 from the hash index).
ZQSTOPL* read_tables(ZQSESS* s, const ZQDCTH* h) noexcept {
  const int32_t size = h->tables_size;
  auto* tables = static_cast<ZQSTOPL*>(zq::platform::allocate_zeroed(sizeof(ZQSTOPL)));
  auto* block = static_cast<unsigned char*>(zq::platform::allocate(static_cast<std::size_t>(size)));
  if (tables == nullptr || block == nullptr) {
    zq::platform::release(tables);
    zq::platform::release(block);
    (void)fail(s, ZQENOMEM, zq::WHO_DCT_TABLES);
    return nullptr;
  }
  tables->text_buffer = block;
  tables->tables_size = size;
  const int32_t got = zqrfio(s, h->dct_fd, 0, ZQRFGET, block, size);
  if (got < 0) {
    s->error.zqerrwho = zq::WHO_DCT_TABLES;
    zqstpfr(tables);
    return nullptr;
  }
  if (got < size || size < kTextAt) return bad_tables(s, tables);
  const int32_t count = zquci(block + kWordCountAt, 2);
  const int32_t text_length = zquci(block + kTextLengthAt, 2);
  const int32_t class_length = zquci(block + kClassLengthAt, 2);
  if (count > zq::stop::kMaxWords || kTextAt + text_length + class_length > size) return bad_tables(s, tables);
  char* const text = reinterpret_cast<char*>(block + kTextAt);
  const char* word = text;
  for (int32_t j = 0; j < count; ++j) {
    const auto* nul = static_cast<const char*>(std::memchr(word, 0, static_cast<std::size_t>(text + text_length - word)));
    if (nul == nullptr) return bad_tables(s, tables);
    word = nul + 1;
  }
  tables->stp_time = zqucl(block + kTimeAt, 4);
  tables->class_map = block + kClassMapAt;
  tables->case_table = block + kCaseTableAt;
  tables->machine_table = block + kMachineTableAt;
  tables->words = text;
  tables->text_length = static_cast<uint16_t>(text_length);
  tables->word_count = static_cast<uint16_t>(count);
  tables->class_strings = text + text_length;
  tables->class_strings_length = static_cast<uint16_t>(class_length);
  char* strings[kTableStrings];
  char* at = tables->class_strings + class_length;
  char* const end = reinterpret_cast<char*>(block + size);
  for (char*& string : strings) {
    auto* nul = at < end ? static_cast<char*>(std::memchr(at, 0, static_cast<std::size_t>(end - at))) : nullptr;
    if (nul == nullptr) return bad_tables(s, tables);
    string = at;
    at = nul + 1;
  }
  tables->machine_string = strings[0];
  tables->option = strings[1];
  tables->stop_file = strings[2];
  tables->stop_filter = strings[3];
  if (zqstpbld(s, tables, nullptr, nullptr, 0) < 0) {
    zqstpfr(tables);
    return nullptr;
  }
  return tables;
}

// Reads the block index and stands the read stream at the first term. 0, or
// -1 with the error set (who 95): no memory, the read's error, or 48 for a
// dictionary the index area marks as being rebuilt.
int32_t read_index(ZQSESS* s, ZQDCTH* h) noexcept {
  const int32_t size = h->index_size;
  auto* index = static_cast<unsigned char*>(zq::platform::allocate(static_cast<std::size_t>(size)));
  if (index == nullptr) return fail(s, ZQENOMEM, zq::WHO_DCT_INDEX);
  const int32_t got = zqrfio(s, h->dct_fd, h->tables_size, ZQRFGET, index, size);
  if (got < 0) {
    zq::platform::release(index);
    s->error.zqerrwho = zq::WHO_DCT_INDEX;
    return -1;
  }
  bool rebuilding = false;
  if (got < size) {
    std::memset(index + got, 0xFF, static_cast<std::size_t>(size - got));
    h->value_a = 0;
    h->value_b = 0;
  } else if (h->version > 5) {
    h->value_a = zqucl(index, 4);
    h->value_b = zqucl(index + 4, 4);
    rebuilding = h->value_a < 0;
  } else {
    rebuilding = (index[4] & dct::kRebuilding) != 0;
  }
  if (rebuilding) {
    zq::platform::release(index);
    return fail(s, ZQEREBUILD, zq::WHO_DCT_INDEX);
  }
  std::memmove(index, index + dct::kIndexEntry, static_cast<std::size_t>(size - dct::kIndexEntry));
  std::memset(index + size - dct::kIndexEntry, 0xFF, dct::kIndexEntry);
  h->index = index;
  return zq::source_seek_to(h->stream, first_term(h));
}

// One byte of the read stream: 0..255, or -1 at the end (ZQSFERR tells a
// failed read, whose error is set).
int32_t next_byte(ZQSTREAM* in) noexcept { return ZQFGETC(in); }

// The failure of an entry cut or malformed: a failed read keeps its error,
// anything else is 52 (who 88).
int32_t bad_entry(ZQSESS* s, const ZQSTREAM* in) noexcept {
  if ((in->flags & ZQSFERR) != 0) return -1;
  return fail(s, ZQEFORMAT, zq::WHO_ZQDCTGET);
}

// A code of the statistics: the value, or false for the end or a marker.
bool read_count(ZQSTREAM* in, int32_t* value) noexcept {
  const int32_t v = zqihlin(in);
  if (v >= kStopMarkerFirst && v <= -1) return false;
  *value = v;
  return true;
}

// Decodes the entry at the stream's position into term (zqdctget). With
// record, the entry's offset becomes the last entry read, and the last
// restart when its prefix byte is 120; with restart_only, an entry that is
// not a restart is a format error.
int32_t decode(ZQDCTH* h, ZQTERM* term, bool record, bool restart_only) noexcept {
  ZQSESS* s = h->session;
  ZQSTREAM* in = h->stream;
  term->start_cid = 0;
  const int32_t at = record ? zq::source_position(in) : 0;
  int32_t prefix = next_byte(in);
  if (prefix < 0) {
    if ((in->flags & ZQSFERR) != 0) return -1;
    term->length = 0;
    term->zone = dct::kEndZone;
    term->term[0] = 0;
    return 0;
  }
  if (record) {
    h->last_entry = at;
    if (prefix == kRestart) h->last_restart = at;
  }
  const int32_t suffix = next_byte(in);
  if (suffix < 1 || prefix > kLastRestart || (restart_only && prefix < kRestart)) return bad_entry(s, in);
  int32_t result = 1;
  if (prefix >= kRestart) {
    term->postings = 0;
    prefix -= kRestart;
    result = 2;
  }
  const int32_t length = prefix + suffix;
  if (length > dct::kMaxTerm) return fail(s, ZQETOOBIG, zq::WHO_ZQDCTGET);
  for (int32_t i = prefix; i < length; ++i) {
    const int32_t c = next_byte(in);
    if (c < 0) return bad_entry(s, in);
    term->term[i] = static_cast<unsigned char>(c);
  }
  term->term[length] = 0;
  term->length = static_cast<uint16_t>(length);
  const int32_t delta = zqihlin(in);
  if (delta >= kStopMarkerFirst && delta <= kStopMarkerLast) {
    term->postings = kStopOffset;
    term->documents = 0;
    term->hits = 0;
    term->max_hits = 0;
    result = 3;
  } else {
    if (delta == -1) return bad_entry(s, in);
    term->postings = static_cast<int32_t>(static_cast<uint32_t>(term->postings) + static_cast<uint32_t>(delta));
    if ((h->flags & dct::kStatistics) != 0) {
      int32_t documents = 0;
      int32_t more = 0;
      if (!read_count(in, &documents) || !read_count(in, &more)) return bad_entry(s, in);
      term->documents = documents;
      term->hits = static_cast<int32_t>(static_cast<uint32_t>(documents) + static_cast<uint32_t>(more));
      term->max_hits = term->hits;
      if ((h->flags & dct::kMaxHits) != 0 && !read_count(in, &term->max_hits)) return bad_entry(s, in);
    }
  }
  if ((h->flags & dct::kZoneAtEnd) == 0) {
    term->zone = term->term[0];
  } else if ((h->flags & dct::kTwoByteZones) == 0) {
    term->zone = term->term[length - 1];
  } else {
    if (length < 2) return bad_entry(s, in);
    term->zone = static_cast<uint16_t>(zquctz(term->term + length - 2));
  }
  return result;
}

// The handle's session, or the negative result of a handle without one.
int32_t check_handle(const ZQDCTH* h) noexcept {
  if (h == nullptr) return -301;
  if (h->session == nullptr) return -201;
  return 0;
}

// Prints message number with up to two texts to the message stream, or to
// the standard error stream when none is given. The error block stays as it
// was.
void print_message(ZQSESS* s, ZQSTREAM* messages, int32_t number, const char* first, const char* second) noexcept {
  const ZQERR kept = s->error;
  ZQSTREAM* out = messages;
  ZQSTREAM* own = nullptr;
  if (out == nullptr) {
    own = zqfsdopn(s, 2, zqflsize(zq::kSourceBufferSize), nullptr, 0);
    out = own;
  }
  if (out != nullptr) {
    (void)zqfprntf(s, out, zqutgm(s, number), first != nullptr ? first : "", second != nullptr ? second : "");
  }
  if (own != nullptr) {
    (void)zq::source_write_back(own);
    zqfbfr(own);
  }
  s->error = kept;
}

}  // namespace

int32_t zqdopen(ZQSESS* s, const char* dct_path, const char* ref_path, int32_t /*unused*/, int32_t mode,
                int32_t* result_bits, ZQDCTH* h) noexcept {
  if (s == nullptr) return -200;
  if (dct_path == nullptr || h == nullptr) return fail(s, ZQEARG, zq::WHO_DCT_HEADER);
  int32_t ignored = 0;
  int32_t* bits = result_bits != nullptr ? result_bits : &ignored;
  if (h->ref_fd >= 0) {
    zq::FirstFailure first(s);
    close_file(s, &h->ref_fd, &first);
    if (first.finish() != 0) return -1;
  }
  if (h->dct_fd < 0) *bits |= 4;
  if (check_header(s, dct_path, mode, h) != 0) {
    *bits |= 4;
    if (check_header(s, dct_path, mode, h) != 0) return -1;
  }
  if ((h->flags & dct::kRebuilding) != 0) {
    drop_dct(s, h);
    return 1;
  }
  if (ref_path == nullptr) return 0;
  const int32_t fd = zqrfopen(s, ref_path, mode & ~ZQRFSHARED, 0);
  if (fd >= 0) {
    h->ref_fd = fd;
    *bits |= 2;
    return 0;
  }
  const int32_t error = s->error.zqerrno;
  drop_dct(s, h);
  return error == ZQENOENT || error == ZQEACCES ? -1 : 1;
}

extern "C" {

// Opens a dictionary (flags: zq.h, ZQDO...). The tables object read from the
// tables block (flag 4 or 0x10, when the dictionary has one), which the
// caller owns; NULL with the error clear when no tables were read; NULL with
// the error set on failure: 8, 14, the open's and reads' errors, 52 (header
// who 91, tables block who 93), 48 for a dictionary being rebuilt or whose
// REF cannot be used. The handle goes to *handle; with a NULL handle pointer
// it is closed again.
ZQAPI ZQSTOPL* zqdcthrd(ZQSESS* s, const char* dct_path, const char* ref_path, int32_t unused, int32_t flags,
                        ZQDCTH** handle) noexcept {
  if (s == nullptr) return nullptr;
  (void)zqecall(s);
  if (handle != nullptr) *handle = nullptr;
  if (dct_path == nullptr) {
    (void)fail(s, ZQEARG, zq::WHO_ZQDCTHRD);
    return nullptr;
  }
  auto* h = static_cast<ZQDCTH*>(zq::platform::allocate_zeroed(sizeof(ZQDCTH)));
  if (h == nullptr) {
    (void)fail(s, ZQENOMEM, zq::WHO_ZQDCTHRD);
    return nullptr;
  }
  h->session = s;
  h->dct_fd = -1;
  h->ref_fd = -1;
  h->last_restart = dct::kNoRestart;
  int32_t bits = 0;
  const int32_t opened =
      zqdopen(s, dct_path, ref_path, unused, (flags & ZQDOWRITE) != 0 ? ZQRFREAD | ZQRFWRITE : ZQRFREAD, &bits, h);
  if (opened != 0) {
    if (opened == 1) (void)fail(s, ZQEREBUILD, zq::WHO_ZQDCTHRD);
    discard(h);
    return nullptr;
  }
  int32_t buffer = h->block_size < zq::kLargestStreamBuffer ? h->block_size : zq::kLargestStreamBuffer;
  h->stream = zqfsdopn(s, h->dct_fd, zqflsize(buffer), nullptr, 0);
  if (h->stream == nullptr) {
    if (s->error.zqerrno == 0) (void)fail(s, ZQENOMEM, zq::WHO_ZQDCTHRD);
    discard(h);
    return nullptr;
  }
  ZQSTOPL* tables = nullptr;
  if ((flags & (ZQDOTABLE | ZQDOTABL2)) != 0 && h->tables_size > 0) {
    tables = read_tables(s, h);
    if (tables == nullptr) {
      discard(h);
      return nullptr;
    }
  }
  h->tables = tables;
  if ((flags & ZQDOINDEX) != 0) {
    if (read_index(s, h) != 0) {
      zqstpfr(tables);
      h->tables = nullptr;
      discard(h);
      return nullptr;
    }
  } else if ((flags & ZQDOFIRST) != 0 && zq::source_seek_to(h->stream, first_term(h)) != 0) {
    if (s->error.zqerrno != ZQESEEK) {
      zqstpfr(tables);
      h->tables = nullptr;
      discard(h);
      return nullptr;
    }
    (void)zqecall(s);
  }
  if (handle == nullptr) {
    h->tables = nullptr;
    discard(h);
  } else {
    *handle = h;
  }
  return tables;
}

// Opens a dictionary with zqdcthrd and these flags. When no tables came from
// the dictionary and flag 4 is given, the stop list is built from the
// configuration's STP, OPT and STF values (a missing key counts as empty).
// The handle owns its tables. NULL after a failure, with message 25 (a key
// that cannot be read) or 53 (the stop list cannot be built) printed with
// the label to messages, or to the standard error stream.
ZQAPI ZQDCTH* zqdctopn(ZQSESS* s, const char* dct_path, const ZQCFG* configuration, int32_t flags,
                       int32_t charset_type, ZQSTREAM* messages, const char* label) noexcept {
  if (s == nullptr) return nullptr;
  ZQDCTH* h = nullptr;
  ZQSTOPL* tables = zqdcthrd(s, dct_path, nullptr, 0, flags, &h);
  if (h == nullptr) return nullptr;
  h->owns_tables = true;
  if (tables != nullptr || (flags & ZQDOTABLE) == 0) return h;
  const char* keys[] = {"STP", "OPT", "STF"};
  const char* values[3] = {};
  for (int32_t i = 0; i < 3; ++i) {
    values[i] = zqfgrk(s, keys[i], configuration);
    if (values[i] != nullptr) continue;
    if (s->error.zqerrno != ZQEUNKN) {
      print_message(s, messages, kMessageKeyUnread, label, nullptr);
      discard(h);
      return nullptr;
    }
    (void)zqecall(s);
  }
  h->tables = zquswset(s, values[0], values[1], values[2], charset_type, nullptr, nullptr, messages);
  if (h->tables == nullptr) {
    print_message(s, messages, kMessageNoStopList, label, values[0]);
    discard(h);
    return nullptr;
  }
  return h;
}

// Closes the REF, then the DCT, and frees the handle with its index and
// stream; tables are freed only when the handle owns them (zqdctopn). 0, or
// -1 with the error of a close that failed; -300 for a NULL handle, -201 for
// a handle without a session.
ZQAPI int32_t zqdctcls(ZQDCTH* h) noexcept {
  if (h == nullptr) return -300;
  if (h->session == nullptr) return -201;
  return free_handle(h);
}

// Closes the REF, then the DCT, and marks both closed; the handle stays.
ZQAPI int32_t zqdctfcl(ZQDCTH* h) noexcept {
  if (h == nullptr) return -300;
  if (h->session == nullptr) return -201;
  zq::FirstFailure first(h->session);
  close_file(h->session, &h->ref_fd, &first);
  close_file(h->session, &h->dct_fd, &first);
  return first.finish();
}

// Closes only the REF.
ZQAPI int32_t zqdclcmp(ZQSESS* s, ZQDCTH* h) noexcept {
  if (s == nullptr) return -200;
  if (h == nullptr) return -302;
  zq::FirstFailure first(s);
  close_file(s, &h->ref_fd, &first);
  return first.finish();
}

// Reads the next entry into term: 1 a term, 2 a term at a restart entry, 3 a
// stop entry, 0 the end (length 0, zone 64010), -1 with 52 or 13 (who 88) or
// a read's error.
ZQAPI int32_t zqdctget(ZQDCTH* h, ZQTERM* term) noexcept {
  if (const int32_t bad = check_handle(h); bad != 0) return bad;
  if (term == nullptr) return fail(h->session, ZQEARG, zq::WHO_ZQDCTGET);
  return decode(h, term, false, false);
}

// Finds word in zone: 0 exact (with flag 0x40 the first entry of the word
// whose zone is not below zone), 1 a longer term begins with the key, 2 not
// found, 3 a stop word or stop entry, -1 with the error set (8 for a key
// starting with 0xFF, 13 for a word longer than a term).
ZQAPI int32_t zqdctfnd(ZQDCTH* h, ZQTERM* term, const char* word, int32_t zone) noexcept {
  if (const int32_t bad = check_handle(h); bad != 0) return bad;
  ZQSESS* s = h->session;
  if (term == nullptr || word == nullptr) return fail(s, ZQEARG, zq::WHO_ZQDCTFND);
  term->start_cid = 0;
  const bool tracking = (h->flags & dct::kTracking) != 0;
  if (tracking) h->last_restart = dct::kNoRestart;

  // The key: the word, or without flag 0x40 the zone byte and the word.
  const bool zone_at_end = (h->flags & dct::kZoneAtEnd) != 0;
  const std::size_t word_length = std::strlen(word);
  if (word_length > dct::kMaxTerm) return fail(s, ZQETOOBIG, zq::WHO_ZQDCTFND);
  unsigned char key[dct::kMaxTerm + 2];
  int32_t k = 0;
  if (!zone_at_end) {
    key[0] = static_cast<unsigned char>(zone & 0xFF);
    if (key[0] != 0) {
      std::memcpy(key + 1, word, word_length);
      k = static_cast<int32_t>(word_length) + 1;
    }
  } else {
    std::memcpy(key, word, word_length);
    k = static_cast<int32_t>(word_length);
  }
  key[k] = 0;
  if (key[0] == 0xFF) return fail(s, ZQEARG, zq::WHO_ZQDCTFND);
  const int32_t full = k + (zone_at_end ? ((h->flags & dct::kTwoByteZones) != 0 ? 2 : 1) : 0);

  // The span: walk the index while the key is greater than the entry's key.
  int32_t offset = first_term(h);
  if (h->index != nullptr) {
    const unsigned char* entry = h->index;
    const unsigned char* const last = h->index + h->index_size - dct::kIndexEntry;
    const unsigned char* previous = nullptr;
    const int32_t compared = k < dct::kKeyBytes ? k : dct::kKeyBytes;
    while (entry < last) {
      int32_t j = 0;
      while (j < compared && key[j] == entry[j] && entry[j] != 0) ++j;
      if (j >= compared || key[j] <= entry[j]) break;
      offset += zquci(entry + dct::kKeyBytes, 2);
      previous = entry;
      entry += dct::kIndexEntry;
    }
    if (previous != nullptr) std::memcpy(term->term, previous, dct::kKeyBytes);
  }
  if (zq::source_seek_to(h->stream, offset) != 0) return -1;

  const bool two_byte = (h->flags & dct::kTwoByteZones) != 0;
  for (;;) {
    const int32_t read = decode(h, term, tracking, false);
    if (read < 0) return -1;
    if (read == 0) return zqstpfnd(s, h->tables, word) != 0 ? 3 : 2;
    int32_t j = 0;
    while (j < k && key[j] == term->term[j]) ++j;
    const int32_t length = term->length;
    if (j == k) {
      if (length < full) continue;
      if (length > full) return 1;
      if (read == 3) return 3;
      if (term->zone >= zone) return 0;
      continue;
    }
    if (key[j] > term->term[j]) continue;
    // A zone byte of a shorter word sorts against a letter of the key.
    if (zone_at_end && (j == length - 1 || (two_byte && j == length - 2))) continue;
    return zqstpfnd(s, h->tables, word) != 0 ? 3 : 2;
  }
}

// Steps to the next entry (direction 0) or back to the one before the last
// entry read, or before the end when a step forward met it (1): as
// zqdctget; 0 when there is no entry before. -1 with 8 (another direction),
// 84 (no block index to find the span in), 52 with who 88 (the step back
// starts on no restart entry) or who 2203 (no span holds the entry, or the
// walk does not land on it).
ZQAPI int32_t zqdctstp(ZQDCTH* h, ZQTERM* term, int32_t direction) noexcept {
  if (const int32_t bad = check_handle(h); bad != 0) return bad;
  ZQSESS* s = h->session;
  if (term == nullptr || (direction != 0 && direction != 1)) return fail(s, ZQEARG, zq::WHO_ZQDCTSTP);
  if (direction == 0) {
    // The end is recorded too, so that a step back from it gives the last entry.
    h->last_entry = zq::source_position(h->stream);
    return decode(h, term, true, false);
  }

  const int32_t first = first_term(h);
  const int32_t target = h->last_entry;
  if (target <= first) {
    if (zq::source_seek_to(h->stream, first) != 0) return -1;
    return 0;
  }
  int32_t start = h->last_restart;
  if (start >= target || target - start >= h->block_size) {
    // From the start of the span that holds the byte before the target.
    if (h->index == nullptr) return fail(s, ZQESTATE, zq::WHO_ZQDCTSTP);
    const unsigned char* entry = h->index;
    const unsigned char* const last = h->index + h->index_size - dct::kIndexEntry;
    const unsigned char* previous = nullptr;
    start = first;
    for (;;) {
      if (entry >= last) return fail(s, ZQEFORMAT, zq::WHO_ZQDCTSTP);
      const int32_t span = zquci(entry + dct::kKeyBytes, 2);
      if (start + span > target - 1) break;
      start += span;
      previous = entry;
      entry += dct::kIndexEntry;
    }
    if (previous != nullptr) std::memcpy(term->term, previous, dct::kKeyBytes);
  }
  if (zq::source_seek_to(h->stream, start) != 0) return -1;
  int32_t result = decode(h, term, true, true);
  for (;;) {
    if (result <= 0) return result == 0 ? fail(s, ZQEFORMAT, zq::WHO_ZQDCTSTP) : -1;
    const int32_t at = zq::source_position(h->stream);
    if (at == target) return result;
    if (at > target) return fail(s, ZQEFORMAT, zq::WHO_ZQDCTSTP);
    result = decode(h, term, true, false);
  }
}

// Makes the empty pair of a new collection: the DCT of the 8 header bytes
// (version 7, index area 4096, block 1024, no tables) and the REF of one 0
// byte. 0; -1 with 8, 3 (a file exists and overwrite is 0), 4 (a file
// cannot be made) or 7 (the files could not be written whole: both are
// deleted and errno is ENOSPC); who 2205.
ZQAPI int32_t zqbiinit(ZQSESS* s, int32_t overwrite, const char* dct_path, const char* ref_path) noexcept {
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (dct_path == nullptr || ref_path == nullptr) return fail(s, ZQEARG, zq::WHO_ZQBIINIT);
  if (overwrite == 0) {
    for (const char* path : {dct_path, ref_path}) {
      ZQUFATTR attributes{};
      const bool exists = zqufgatr(s, path, -1, ZQUFFILE, &attributes) == 0;
      (void)zqecall(s);
      if (exists) return fail(s, ZQEEXIST, zq::WHO_ZQBIINIT);
    }
  }
  const int32_t dct_fd = zqrfopen(s, dct_path, ZQRFWRITE | ZQRFTRUNC, 0);
  if (dct_fd < 0) return fail(s, ZQEOPWR, zq::WHO_ZQBIINIT, s->error.zqerrsub);
  const int32_t ref_fd = zqrfopen(s, ref_path, ZQRFWRITE | ZQRFTRUNC, 0);
  if (ref_fd < 0) {
    const int32_t sub = s->error.zqerrsub;
    (void)zq::close_descriptor(s, dct_fd, zq::WHO_ZQBIINIT);
    (void)zqrfdel(s, dct_path);
    return fail(s, ZQEOPWR, zq::WHO_ZQBIINIT, sub);
  }
  const unsigned char ref_byte = 0;
  bool whole = zqrfio(s, dct_fd, 0, ZQRFPUT, const_cast<unsigned char*>(kEmptyHeader), dct::kHeaderSize) ==
               dct::kHeaderSize;
  whole = zqrfio(s, ref_fd, 0, ZQRFPUT, const_cast<unsigned char*>(&ref_byte), 1) == 1 && whole;
  whole = zqrfsize(s, dct_fd) == dct::kHeaderSize && whole;
  whole = zq::close_descriptor(s, ref_fd, zq::WHO_ZQBIINIT) == 0 && whole;
  whole = zq::close_descriptor(s, dct_fd, zq::WHO_ZQBIINIT) == 0 && whole;
  if (whole) return 0;
  (void)zqrfdel(s, dct_path);
  (void)zqrfdel(s, ref_path);
  (void)zqeserno(ENOSPC);
  return fail(s, ZQEWRITE, zq::WHO_ZQBIINIT);
}

// Sets (set non-zero) or clears the mark of a dictionary being rebuilt: flag
// 0x20 of the header and, with a tables block, the header copy at the start
// of the index area (below version 6) or, when setting, a 0xFF there that
// makes A negative. 0, or the number of the message that tells the failure:
// 16 (cannot be opened), 17 (header cannot be read), 18 (cannot be written),
// 37 (disk full), 143 (the file would grow too big); the error block holds
// the cause.
ZQAPI int32_t zqdctmrk(ZQSESS* s, const char* dct_path, int32_t set) noexcept {
  constexpr int32_t kCannotOpen = 16;
  constexpr int32_t kCannotRead = 17;
  constexpr int32_t kCannotWrite = 18;
  constexpr int32_t kDiskFull = 37;
  constexpr int32_t kTooBig = 143;
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (dct_path == nullptr) {
    (void)fail(s, ZQEARG, zq::WHO_ZQDCTMRK);
    return kCannotOpen;
  }
  const int32_t fd = zqrfopen(s, dct_path, ZQRFREAD | ZQRFWRITE, 0);
  if (fd < 0) return kCannotOpen;
  unsigned char header[dct::kHeaderSize];
  const int32_t got = zqrfio(s, fd, 0, ZQRFGET, header, dct::kHeaderSize);
  if (got != dct::kHeaderSize) {
    if (got >= 0) (void)fail(s, ZQEEOF, zq::WHO_ZQDCTMRK);
    const ZQERR kept = s->error;
    (void)zq::close_descriptor(s, fd, zq::WHO_ZQDCTMRK);
    s->error = kept;
    return kCannotRead;
  }
  if (set != 0) {
    header[4] = static_cast<unsigned char>(header[4] | dct::kRebuilding);
  } else {
    header[4] = static_cast<unsigned char>(header[4] & ~dct::kRebuilding);
  }
  zq::FirstFailure first(s);
  if (zqrfio(s, fd, 0, ZQRFPUT, header, dct::kHeaderSize) != dct::kHeaderSize) first.keep();
  if (!first.failed() && header[6] != 0) {
    const int32_t area = header[6] * 256;
    unsigned char rebuilt = 0xFF;
    if (header[1] < 6) {
      if (zqrfio(s, fd, area, ZQRFPUT, header, dct::kHeaderSize) != dct::kHeaderSize) first.keep();
    } else if (set != 0 && zqrfio(s, fd, area, ZQRFPUT, &rebuilt, 1) != 1) {
      first.keep();
    }
  }
  if (zq::close_descriptor(s, fd, zq::WHO_ZQDCTMRK) != 0) first.keep();
  if (first.finish() == 0) return 0;
  switch (s->error.zqerrno) {
    case ZQENOSPC:
      return kDiskFull;
    case ZQEFBIG:
      return kTooBig;
    default:
      return kCannotWrite;
  }
}

}  // extern "C"
