// postings_writer.cc: the writer of a new dictionary (DUP) and postings file
// (RUP) that an index build's merge renames to DCT and REF: the header and
// tables block of a new dictionary (zqidnew, zqidhdr, zqidtab), the single
// pass over the sorted records (zqidopen, zqidput, zqidclos), the copies of
// documents and terms of the old postings (zqidcid, zqidcpos, zqidcdoc), and
// the block index written at the end (zqidndx, zqidnext).
//
// REF postings, one list per non-stop term, at the offset its dictionary
// entry records; every value in the integer code (runtime/integer_codes.cc):
//   first CID, VCC (first position + 1), position deltas (at least 1)
//   253  a further document: CID delta (at least 1), VCC, position deltas
//   252  the end of the term's list
// A REF of no term is the single byte 252.
//
// The dictionary's format is that of index/dictionary.cc. The writer always
// sets the header flags 0x02 and 0x10: each term has its documents, hits -
// documents and max hits. A restart entry (prefix byte 120) begins each block
// and follows every entry written while the previous postings offset was 0:
// the first term and every stop entry.
//
// Sort keys: the zone byte then the word; or, with the collection flag 0x40,
// the word, the separator 0x01 and the zone code (one byte, two with 0x80).
// The dictionary term is the key without its separator.
#include "bpi/index/postings_writer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "bpi/index/dictionary.h"
#include "bpi/index/stop_list.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/source_filter.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace dct = zq::dct;
namespace postings = zq::postings;

constexpr int32_t kRestart = 120;
constexpr int32_t kMaxShared = 119;
constexpr int32_t kStopEntry = 253;
constexpr int32_t kNoZoneSuffix = 0x7FFF;
constexpr int32_t kVersion = 7;
constexpr int32_t kNumberZone = 26;      // the number word: documents and document lengths
constexpr int32_t kCheckZone = 31;

using namespace dct::tables;
constexpr int32_t kClassStrings = 5;
constexpr int32_t kTablesSlack = kTextAt + 4 + 2047;  // fixed part, four NULs, rounding to 2048

// Messages.
constexpr int32_t kMessageStatistics = 7;
constexpr int32_t kMessageRupUnopened = 15;
constexpr int32_t kMessageUnopened = 16;
constexpr int32_t kMessageUnwritten = 18;
constexpr int32_t kMessageNoMemory = 19;
constexpr int32_t kMessageDiskFull = 37;
constexpr int32_t kMessageKeyOrder = 55;
constexpr int32_t kMessageCidOrder = 56;
constexpr int32_t kMessagePositionOrder = 57;
constexpr int32_t kMessageNoSize = 69;
constexpr int32_t kMessageTooBig = 143;
constexpr int32_t kMessageFreeSpace = 260;
constexpr int32_t kMessageBuildStops = 263;

// Size table of new dictionaries: expected size up to, index area, block.
struct SizeRow {
  int32_t limit;
  int32_t index_size;
  int32_t block_size;
};
constexpr SizeRow kSizes[] = {
    {262144, 4096, 1024},  {524288, 4096, 2048},  {1048576, 4096, 2048},
    {2097152, 8192, 2048}, {4194304, 8192, 4096}, {INT32_MAX, 8192, 8192},
};

// Prints format with its arguments to out, or to the standard error stream
// without one. The error block stays as it was.
template <typename... Args>
void print_text(ZQSESS* s, ZQSTREAM* out, const char* format, Args... args) noexcept {
  const ZQERR kept = s->error;
  ZQSTREAM* own = nullptr;
  if (out == nullptr) {
    own = zqfsdopn(s, 2, zqflsize(zq::kSourceBufferSize), nullptr, 0);
    out = own;
  }
  if (out != nullptr) (void)zqfprntf(s, out, format, args...);
  if (own != nullptr) {
    (void)zq::source_write_back(own);
    zqfbfr(own);
  }
  s->error = kept;
}

// Prints message number with its arguments, as print_text.
template <typename... Args>
void print(ZQSESS* s, ZQSTREAM* out, int32_t number, Args... args) noexcept {
  const ZQERR kept = s->error;
  const char* format = zqutgm(s, number);
  s->error = kept;
  print_text(s, out, format, args...);
}

// The message of a failed write or close of the file at path: 37 with 260
// for a full disk, 143 for a file grown too big, else 18.
void report_write(ZQSESS* s, ZQSTREAM* out, const char* label, const char* path) noexcept {
  switch (s->error.zqerrno) {
    case ZQENOSPC:
      print(s, out, kMessageDiskFull, label, path);
      print(s, out, kMessageFreeSpace, label);
      break;
    case ZQEFBIG:
      print(s, out, kMessageTooBig, label, path);
      break;
    default:
      print(s, out, kMessageUnwritten, label, path);
      break;
  }
}

// Deletes the file at path after a failure, keeping the failure's error.
void delete_file(ZQSESS* s, const char* path) noexcept {
  const ZQERR kept = s->error;
  (void)zqrfdel(s, path);
  s->error = kept;
}

// Closes a stream after a failure, keeping the failure's error.
void drop_stream(ZQSESS* s, ZQSTREAM** stream) noexcept {
  if (*stream == nullptr) return;
  const ZQERR kept = s->error;
  (void)zqfclose(*stream);
  *stream = nullptr;
  s->error = kept;
}

// Puts one value in the integer code: 0, or -1 when the stream refuses it.
inline int32_t put_code(ZQSTREAM* out, int32_t value) noexcept {
  if (value >= 0 && value < 128) return ZQFPUTC(value, out) < 0 ? -1 : 0;
  if (value >= 0 && value <= 0x3FFF) {
    if (ZQFPUTC(0x80 + (value >> 8), out) < 0) return -1;
    return ZQFPUTC(value & 0xFF, out) < 0 ? -1 : 0;
  }
  return zqihlout(out, value);
}

inline int32_t put_byte(ZQSTREAM* out, int32_t byte) noexcept { return ZQFPUTC(byte, out) < 0 ? -1 : 0; }

// The hits of the document just ended taken into the term's max hits.
inline void end_document(ZQIDW* w) noexcept {
  const int32_t in_document = w->hits - w->document_start_hits;
  if (in_document > w->max_hits) w->max_hits = in_document;
}

// Writes 252 to the RUP and the open term's statistics to the DUP: 0, or -1
// with the stream that failed in *failed.
int32_t end_term(ZQIDW* w, ZQSTREAM** failed) noexcept {
  end_document(w);
  if (put_byte(w->rup, postings::kEnd) != 0) {
    *failed = w->rup;
    return -1;
  }
  if (put_code(w->dup, w->documents) != 0 || put_code(w->dup, w->hits - w->term_start_hits - w->documents) != 0 ||
      put_code(w->dup, w->max_hits) != 0) {
    *failed = w->dup;
    return -1;
  }
  w->max_hits = 0;
  w->documents = 0;
  return 0;
}

// Reports the failed write to the stream failed of the writer: result 2.
int32_t write_failed(ZQBUILD* b, const ZQSTREAM* failed) noexcept {
  const ZQIDW* w = &b->writer;
  report_write(b->session, b->log, b->name, failed == w->dup ? w->dup_path : w->rup_path);
  return 2;
}

// Writes out and closes one of the writer's streams: 0, or -1 with the
// failure reported. The write-back comes first so that the error block
// keeps the cause (a full disk, a file grown too big) that the close would
// turn into its own.
int32_t close_stream(ZQBUILD* b, ZQSTREAM** stream, const char* path) noexcept {
  ZQSESS* s = b->session;
  if (zq::source_write_back(*stream) != 0) {
    report_write(s, b->log, b->name, path);
    drop_stream(s, stream);
    return -1;
  }
  const int32_t closed = zqfclose(*stream);
  *stream = nullptr;
  if (closed == 0) return 0;
  report_write(s, b->log, b->name, path);
  return -1;
}

// Prints an order error (message number with its arguments, then 263): 1.
template <typename... Args>
int32_t order_error(ZQBUILD* b, int32_t number, Args... args) noexcept {
  print(b->session, b->log, number, b->name, args...);
  print(b->session, b->log, kMessageBuildStops, b->name);
  return 1;
}

// Length of a NUL-ended key, or -1 above 255 bytes.
int32_t key_length(const unsigned char* key) noexcept {
  for (int32_t i = 0; i < 256; ++i) {
    if (key[i] == 0) return i;
  }
  return -1;
}

// Copies one value that starts with byte from old to out: its continuation
// bytes by the first byte's form. 0, or -1 at the end of old or when out
// refuses a byte (*out_failed then set).
int32_t copy_value(int32_t byte, ZQSTREAM* old, ZQSTREAM* out, bool* out_failed) noexcept {
  int32_t more = 0;
  if (byte >= 0x80 && byte <= 0xBF) {
    more = 1;
  } else if (byte >= 0xC0 && byte <= 0xF7) {
    more = 2;
  } else if (byte == 0xFF) {
    more = 4;
  }
  if (put_byte(out, byte) != 0) {
    *out_failed = true;
    return -1;
  }
  for (int32_t i = 0; i < more; ++i) {
    const int32_t c = ZQFGETC(old);
    if (c < 0) return -1;
    if (put_byte(out, c) != 0) {
      *out_failed = true;
      return -1;
    }
  }
  return 0;
}

// The result of a copy call that ended at the end of old, at a failed read
// of it (its error kept) or at a refused byte: -1, the refused write
// reported.
int32_t copy_failed(ZQBUILD* b, const ZQSTREAM* old, bool out_failed) noexcept {
  if (out_failed) {
    (void)write_failed(b, b->writer.rup);
  } else if ((old->flags & ZQSFERR) == 0) {
    (void)fail(b->session, ZQEEOF, zq::WHO_ZQIDPUT);
  }
  return -1;
}

// Counts the bytes of a class string area: kClassStrings strings, each ended
// by a NUL, inside length bytes (a missing area counts as five empty ones).
int32_t class_strings_bytes(const ZQSTOPL* t) noexcept {
  if (t->class_strings == nullptr) return kClassStrings;
  int32_t at = 0;
  for (int32_t i = 0; i < kClassStrings; ++i) {
    while (at < t->class_strings_length && t->class_strings[at] != 0) ++at;
    ++at;
  }
  return at;
}

int32_t text_bytes(const char* text) noexcept {
  return text == nullptr ? 0 : static_cast<int32_t>(std::strlen(text));
}

// Copies text and its NUL to block at *at.
void put_text(unsigned char* block, int32_t* at, const char* text) noexcept {
  const int32_t n = text_bytes(text);
  if (n > 0) std::memcpy(block + *at, text, static_cast<std::size_t>(n));
  *at += n;
  block[(*at)++] = 0;
}

// Whether the entry at offset of the dictionary is a restart entry (a stop
// entry that begins a block is one, though zqdctget reports it as a stop).
bool restarts_at(ZQSESS* s, const ZQDCTH* h, int32_t offset) noexcept {
  unsigned char prefix = 0;
  if (zqrfio(s, h->dct_fd, offset, ZQRFGET, &prefix, 1) != 1) return false;
  return prefix >= kRestart && prefix <= 126;
}

}  // namespace

int32_t zqidhdr(const char* ind, int32_t collection_flags, int32_t expected_size, unsigned char* header) noexcept {
  const unsigned char start[dct::kHeaderSize] = {
      0x00, kVersion, 0x00, 0x00,
      static_cast<unsigned char>((collection_flags & (dct::kZoneAtEnd | dct::kTwoByteZones)) | dct::kMaxHits |
                                 dct::kStatistics),
      0x00, 0x00, 0x00};
  std::memcpy(header, start, dct::kHeaderSize);
  int32_t expected = expected_size;
  if (ind != nullptr) {
    const char* at = ind;
    while (*at != 0) {
      const char letter = *at;
      if (letter != 'b' && letter != 'x' && letter != 'd') {
        ++at;
        continue;
      }
      char* end = nullptr;
      const long number = std::strtol(at + 1, &end, 10);
      const bool read = end != at + 1;
      at = read ? end : at + 1;
      const auto bits = static_cast<unsigned char>((static_cast<unsigned long>(number) >> 8) & 0xFF);
      if (!read) continue;
      if (letter == 'd') {
        expected = number > INT32_MAX ? INT32_MAX : number < INT32_MIN ? INT32_MIN : static_cast<int32_t>(number);
      } else if (bits != 0) {
        header[letter == 'b' ? 3 : 2] = bits;
      }
    }
  }
  for (const SizeRow& row : kSizes) {
    if (row.limit < expected) continue;
    if (header[2] == 0) header[2] = static_cast<unsigned char>(row.index_size / 256);
    if (header[3] == 0) header[3] = static_cast<unsigned char>(row.block_size / 256);
    break;
  }
  return 0;
}

int32_t zqidtab(ZQSESS* s, const ZQCFG* configuration, unsigned char* header, const ZQSTOPL* t,
                int32_t fd) noexcept {
  if (s == nullptr) return -200;
  if (header == nullptr || t == nullptr || t->class_map == nullptr || t->case_table == nullptr) {
    return fail(s, ZQEARG, zq::WHO_ZQIDTAB);
  }
  int32_t size = 0;
  unsigned char* block = nullptr;
  if (t->tables_size > 0) {
    // The old dictionary's block again, with the stop-list file's time now.
    size = t->tables_size;
    if (size > 255 * 256 || t->text_buffer == nullptr) return fail(s, ZQETOOBIG, zq::WHO_ZQIDTAB);
    block = static_cast<unsigned char*>(zq::platform::allocate(static_cast<std::size_t>(size)));
    if (block == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQIDTAB);
    std::memcpy(block, t->text_buffer, static_cast<std::size_t>(size));
    const char* stp = configuration != nullptr ? zqfgrk(s, "STP", configuration) : nullptr;
    ZQUFATTR attributes{};
    if (stp != nullptr && zqufgatr(s, stp, -1, ZQUFTIME, &attributes) == 0) {
      (void)zquic(static_cast<int32_t>(attributes.mtime), block + kTimeAt, 4);
    }
    (void)zqecall(s);
  } else {
    // A new block: the smallest for which the fixed part, the texts and four
    // NULs fit and that ends with the index area on a multiple of 2048 bytes.
    // The sum is taken in 32 bits: an index area of up to 65280 bytes and the
    // texts overflow 16.
    const int32_t index_size = header[2] * 256;
    const int32_t words = t->words != nullptr ? t->text_length : 0;
    const int32_t classes = class_strings_bytes(t);
    const int32_t strings = text_bytes(t->machine_string) + text_bytes(t->option) + text_bytes(t->stop_file) +
                            text_bytes(t->stop_filter);
    const int32_t units = (((index_size + classes + words + strings + kTablesSlack) / 256) & ~7) - index_size / 256;
    if (units > 255) return fail(s, ZQETOOBIG, zq::WHO_ZQIDTAB);
    size = units * 256;
    block = static_cast<unsigned char*>(zq::platform::allocate_zeroed(static_cast<std::size_t>(size)));
    if (block == nullptr) return fail(s, ZQENOMEM, zq::WHO_ZQIDTAB);
    (void)zquic(t->stp_time, block + kTimeAt, 4);
    std::memcpy(block + kClassMapAt, t->class_map, zq::stop::kClassMapSize);
    std::memcpy(block + kCaseTableAt, t->case_table, zq::stop::kTableSize);
    if (t->machine_table != nullptr) std::memcpy(block + kMachineTableAt, t->machine_table, zq::stop::kTableSize);
    (void)zquic(t->words != nullptr ? t->word_count : 0, block + kWordCountAt, 2);
    (void)zquic(words, block + kTextLengthAt, 2);
    (void)zquic(classes, block + kClassLengthAt, 2);
    int32_t at = kTextAt;
    if (words > 0) std::memcpy(block + at, t->words, static_cast<std::size_t>(words));
    at += words;
    // Strings cut short by the area's end are ended by the zeroed block.
    const int32_t present = t->class_strings_length < classes ? t->class_strings_length : classes;
    if (t->class_strings != nullptr && present > 0) {
      std::memcpy(block + at, t->class_strings, static_cast<std::size_t>(present));
    }
    at += classes;
    put_text(block, &at, t->machine_string);
    put_text(block, &at, t->option);
    put_text(block, &at, t->stop_file);
    put_text(block, &at, t->stop_filter);
  }
  header[6] = static_cast<unsigned char>(size / 256);
  std::memcpy(block, header, dct::kHeaderSize);
  const int32_t put = zqrfio(s, fd, 0, ZQRFPUT, block, size);
  zq::platform::release(block);
  if (put == size) return 0;
  if (put >= 0) return fail(s, ZQEWRITE, zq::WHO_ZQIDTAB);
  s->error.zqerrwho = zq::WHO_ZQIDTAB;
  return -1;
}

int32_t zqidnew(ZQSESS* s, const ZQCFG* configuration, const char* dup_path, int32_t collection_flags,
                const char* ref_path, ZQDCTH* old) noexcept {
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (dup_path == nullptr) return fail(s, ZQEARG, zq::WHO_ZQIDNEW);
  int32_t expected = 0;
  ZQUFATTR attributes{};
  if (ref_path != nullptr && zqufgatr(s, ref_path, -1, ZQUFSIZE, &attributes) == 0) {
    const uint32_t size = attributes.size + attributes.size / 16;
    expected = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
  }
  (void)zqecall(s);
  const char* ind = configuration != nullptr ? zqfgrk(s, "IND", configuration) : nullptr;
  (void)zqecall(s);
  unsigned char header[dct::kHeaderSize];
  (void)zqidhdr(ind, collection_flags, expected, header);
  const ZQSTOPL* tables = old != nullptr ? old->tables : nullptr;
  if (old != nullptr) {
    const bool keeps_old = old->version < 2 ||
                           (old->version == 4 && tables != nullptr && tables->option != nullptr &&
                            tables->option[0] == 'a');
    if (keeps_old) header[1] = old->version;
  }
  const int32_t fd = zqrfopen(s, dup_path, ZQRFWRITE | ZQRFTRUNC, 0);
  if (fd < 0) {
    s->error.zqerrwho = zq::WHO_ZQIDNEW;
    return -1;
  }
  zq::FirstFailure first(s);
  if (zqidtab(s, configuration, header, tables, fd) != 0) first.keep();
  if (zq::close_descriptor(s, fd, zq::WHO_ZQIDNEW) != 0) first.keep();
  if (first.finish() == 0) return 0;
  delete_file(s, dup_path);
  return -1;
}

int32_t zqidopen(ZQBUILD* b, const char* dup_path, const char* rup_path, int32_t collection_flags,
                 const char* /*dct_path*/) noexcept {
  if (b == nullptr || b->session == nullptr) return -200;
  ZQSESS* s = b->session;
  (void)zqecall(s);
  ZQIDW* w = &b->writer;
  if (dup_path == nullptr || rup_path == nullptr || std::strlen(dup_path) >= sizeof w->dup_path ||
      std::strlen(rup_path) >= sizeof w->rup_path) {
    return fail(s, ZQEARG, zq::WHO_ZQIDOPEN);
  }
  std::memset(w, 0, sizeof *w);
  std::memcpy(w->dup_path, dup_path, std::strlen(dup_path) + 1);
  std::memcpy(w->rup_path, rup_path, std::strlen(rup_path) + 1);
  w->dup = zqfsopn(s, dup_path, "r+");
  if (w->dup == nullptr) {
    print(s, b->log, kMessageUnopened, b->name, dup_path);
    if (s->error.zqerrno == ZQENOMEM) print(s, b->log, kMessageNoMemory, b->name);
    delete_file(s, dup_path);
    return 1;
  }
  w->rup = zqfsopn(s, rup_path, "w");
  if (w->rup == nullptr) {
    print(s, b->log, kMessageRupUnopened, b->name, rup_path);
    if (s->error.zqerrno == ZQENOMEM) print(s, b->log, kMessageNoMemory, b->name);
    drop_stream(s, &w->dup);
    delete_file(s, dup_path);
    return 1;
  }
  // A header that zqidnew did not write (no tables block, no sizes) would
  // have the term entries written over it.
  unsigned char header[dct::kHeaderSize] = {};
  const bool have_header = zqfread(header, 1, dct::kHeaderSize, w->dup) == dct::kHeaderSize;
  const bool sound = have_header && header[0] == 0 && header[2] != 0 && header[3] != 0 && header[6] != 0;
  const int32_t index_size = header[2] * 256;
  const int32_t tables_size = header[6] * 256;
  if (!sound || zq::source_seek_to(w->dup, tables_size) != 0) {
    if (sound) {
      (void)fail(s, ZQESEEK, zq::WHO_ZQIDOPEN);
    } else if (have_header) {
      (void)fail(s, ZQEFORMAT, zq::WHO_ZQIDOPEN);
    } else if (s->error.zqerrno == 0) {
      (void)fail(s, ZQEEOF, zq::WHO_ZQIDOPEN);
    }
    drop_stream(s, &w->rup);
    drop_stream(s, &w->dup);
    delete_file(s, rup_path);
    delete_file(s, dup_path);
    return -1;
  }
  // A and B as 0, the rest of the index area as no entries.
  bool written = true;
  for (int32_t i = 0; i < index_size && written; ++i) written = put_byte(w->dup, i < 8 ? 0 : 0xFF) == 0;
  if (!written) {
    report_write(s, b->log, b->name, dup_path);
    drop_stream(s, &w->rup);
    drop_stream(s, &w->dup);
    delete_file(s, rup_path);
    delete_file(s, dup_path);
    return 1;
  }
  w->block_size = header[3] * 256;
  w->first_term = tables_size + index_size;
  w->next_boundary = w->first_term;
  if ((collection_flags & dct::kZoneAtEnd) != 0) {
    w->separator_limit = (collection_flags & dct::kTwoByteZones) != 0 ? 3 : 2;
    w->separator_position = w->separator_limit;
  } else {
    w->separator_limit = 0;
    w->separator_position = kNoZoneSuffix;
  }
  w->last_position = -1;
  return 0;
}

int32_t zqidput(ZQBUILD* b, const unsigned char* key, int32_t cid, int32_t position) noexcept {
  ZQSESS* s = b->session;
  ZQIDW* w = &b->writer;
  const int32_t length = key_length(key);
  // A term above 252 bytes would be refused by every reader.
  if (length <= 0 || length - (w->separator_limit != 0 ? 1 : 0) > dct::kMaxTerm) {
    (void)fail(s, ZQETOOBIG, zq::WHO_ZQIDPUT);
    return 2;
  }
  // A position below 0 has no VCC (position + 1, at least 1).
  if (position < 0 && cid != 0) {
    return order_error(b, kMessagePositionOrder, reinterpret_cast<const char*>(key), &cid, &w->last_position,
                       &position);
  }
  const auto* previous = w->previous;
  const int32_t previous_length = w->previous_length;
  int32_t shared = 0;
  const int32_t common = length < previous_length ? length : previous_length;
  while (shared < common && key[shared] == previous[shared]) ++shared;
  const bool same = shared == length && length == previous_length;
  if (!same && (shared == length || (shared < common && key[shared] < previous[shared]))) {
    return order_error(b, kMessageKeyOrder, reinterpret_cast<const char*>(previous), &w->current_cid,
                       &w->last_position, reinterpret_cast<const char*>(key), &cid, &position);
  }
  ZQSTREAM* failed = nullptr;
  if (same) {
    if (cid < w->current_cid) {
      return order_error(b, kMessageCidOrder, reinterpret_cast<const char*>(key), &w->current_cid, &cid);
    }
    if (cid > w->current_cid) {
      if (put_byte(w->rup, postings::kNextDocument) != 0 || put_code(w->rup, cid - w->current_cid) != 0) {
        return write_failed(b, w->rup);
      }
      ++w->documents;
      end_document(w);
      w->current_cid = cid;
      w->last_position = -1;
      w->document_start_hits = w->hits;
    }
  } else {
    if (w->documents != 0 && end_term(w, &failed) != 0) return write_failed(b, failed);
    int32_t at = zq::source_position(w->dup);
    if (at >= w->next_boundary) {
      if (zqubc(s) != 0) return -1;
      if (zqdbflgg(s) != 0) {
        const int32_t block = (w->next_boundary - w->first_term) / w->block_size;
        print_text(s, b->log, "%s: dict block %ld offset %ld term \"%S\"\n", b->name, &block, &at,
                   reinterpret_cast<const char*>(key));
      }
      w->next_boundary += w->block_size;
      w->previous_offset = 0;
    }
    int32_t prefix = 0;
    if (w->previous_offset == 0) {
      prefix = kRestart;
      shared = 0;
    } else {
      if (shared > kMaxShared) shared = kMaxShared;
      prefix = shared;
    }
    // The separator is not written: one byte less in the shared part or in
    // the suffix.
    const int32_t n = length - shared;
    int32_t suffix = n;
    int32_t skipped = -1;
    if (n < w->separator_limit) {
      --prefix;
    } else if (n >= w->separator_position) {
      suffix = n - 1;
      skipped = length - w->separator_position;
    }
    bool written = put_byte(w->dup, prefix) == 0 && put_byte(w->dup, suffix) == 0;
    for (int32_t i = shared; i < length && written; ++i) {
      if (i != skipped) written = put_byte(w->dup, key[i]) == 0;
    }
    if (!written) return write_failed(b, w->dup);
    std::memcpy(w->previous, key, static_cast<std::size_t>(length) + 1);
    w->previous_length = length;
    if (cid == 0) {
      if (put_byte(w->dup, kStopEntry) != 0) return write_failed(b, w->dup);
      w->previous_offset = 0;
      w->documents = 0;
      w->current_cid = INT_MAX;
      w->term_start_hits = w->hits;
      return 3;
    }
    const int32_t rup_at = zq::source_position(w->rup);
    if (put_code(w->dup, rup_at - w->previous_offset) != 0) return write_failed(b, w->dup);
    w->previous_offset = rup_at;
    w->documents = 1;
    w->term_start_hits = w->hits;
    w->document_start_hits = w->hits;
    w->max_hits = 0;
    ++w->terms;
    w->current_cid = cid;
    if (put_code(w->rup, cid) != 0) return write_failed(b, w->rup);
    w->last_position = -1;
  }
  if (w->documents == 0) return 3;  // the stop word again: no position
  const int64_t delta = static_cast<int64_t>(position) - w->last_position;
  if (delta < 0) {
    return order_error(b, kMessagePositionOrder, reinterpret_cast<const char*>(key), &cid, &w->last_position,
                       &position);
  }
  if (delta == 0) return 0;
  if (delta > INT32_MAX) {
    // A document that would begin at INT_MAX: its VCC does not fit.
    (void)fail(s, ZQETOOBIG, zq::WHO_ZQIDPUT);
    return 2;
  }
  if (put_code(w->rup, static_cast<int32_t>(delta)) != 0) return write_failed(b, w->rup);
  ++w->hits;
  w->last_position = position;
  return 0;
}

int32_t zqidcid(ZQBUILD* b, int32_t cid, int32_t first_position) noexcept {
  ZQIDW* w = &b->writer;
  // The VCC, first position + 1, runs from 1 to INT_MAX.
  if (first_position < 0 || first_position == INT_MAX) return fail(b->session, ZQETOOBIG, zq::WHO_ZQIDPUT);
  if (put_byte(w->rup, postings::kNextDocument) != 0 || put_code(w->rup, cid - w->current_cid) != 0 ||
      put_code(w->rup, first_position + 1) != 0) {
    (void)write_failed(b, w->rup);
    return -1;
  }
  ++w->documents;
  end_document(w);
  w->current_cid = cid;
  w->document_start_hits = w->hits;
  w->last_position = first_position;
  ++w->hits;
  return 0;
}

int32_t zqidcpos(ZQBUILD* b, int32_t byte, ZQSTREAM* old) noexcept {
  ZQIDW* w = &b->writer;
  bool out_failed = false;
  int32_t c = byte;
  while (c >= 0) {
    if (copy_value(c, old, w->rup, &out_failed) != 0) return copy_failed(b, old, out_failed);
    ++w->hits;
    c = ZQFGETC(old);
    if (c >= 248 && c != 255) return c;
  }
  return copy_failed(b, old, false);
}

int32_t zqidcdoc(ZQBUILD* b, int32_t byte, ZQSTREAM* old) noexcept {
  ZQIDW* w = &b->writer;
  bool out_failed = false;
  int32_t c = byte;
  while (c >= 0 && c != postings::kEnd) {
    if (c == postings::kNextDocument) {
      ++w->documents;
      end_document(w);
      w->document_start_hits = w->hits;
      if (put_byte(w->rup, c) != 0) return copy_failed(b, old, true);
      c = ZQFGETC(old);
      if (c < 0 || copy_value(c, old, w->rup, &out_failed) != 0) return copy_failed(b, old, out_failed);
    } else {
      if (copy_value(c, old, w->rup, &out_failed) != 0) return copy_failed(b, old, out_failed);
      ++w->hits;
    }
    c = ZQFGETC(old);
  }
  return c == postings::kEnd ? c : copy_failed(b, old, false);
}

int32_t zqidclos(ZQBUILD* b) noexcept {
  ZQSESS* s = b->session;
  ZQIDW* w = &b->writer;
  if ((b->flags & zq::build::kStatistics) != 0) print(s, b->log, kMessageStatistics, b->name, &w->terms, &w->hits);
  ZQSTREAM* failed = nullptr;
  int32_t result = 0;
  if (w->documents != 0) {
    if (end_term(w, &failed) != 0) result = write_failed(b, failed);
  } else if (zq::source_position(w->rup) == 0 && put_byte(w->rup, postings::kEnd) != 0) {
    result = write_failed(b, w->rup);
  }
  if (result != 0) {
    drop_stream(s, &w->dup);
    drop_stream(s, &w->rup);
    return result;
  }
  if (close_stream(b, &w->dup, w->dup_path) != 0) {
    drop_stream(s, &w->rup);
    return 2;
  }
  return close_stream(b, &w->rup, w->rup_path) != 0 ? 2 : 0;
}

int32_t zqidnext(ZQSESS* s, ZQDCTH* h, ZQTERM* term, ZQSTREAM* rup) noexcept {
  const int32_t result = zqdctget(h, term);
  if (result != 1 && result != 2) return result;
  if (term->zone == kNumberZone) {
    h->value_a = term->documents;
    if (rup == nullptr) return fail(s, ZQEARG, zq::WHO_ZQIDNEXT);
    if (zq::source_seek_to(rup, term->postings) != 0) return -1;
    for (;;) {
      const int32_t cid = zqihlin(rup);
      const int32_t vcc = zqihlin(rup);
      const int32_t next = ZQFGETC(rup);
      if (cid < 0 || vcc < 1 || (next != postings::kNextDocument && next != postings::kEnd)) {
        return fail(s, ZQEFORMAT, zq::WHO_ZQIDNEXT);
      }
      if (vcc - 1 > h->value_b) h->value_b = vcc - 1;
      if (next == postings::kEnd) break;
    }
  } else if (term->zone == kCheckZone && term->documents != h->value_a) {
    h->value_a = 0;
    h->value_b = 0;
  }
  return result;
}

int32_t zqidndx(ZQSESS* s, const char* label, const char* dup_path, ZQSTREAM* messages, ZQSTREAM* rup) noexcept {
  if (s == nullptr) return -200;
  (void)zqecall(s);
  ZQDCTH* h = zqdctopn(s, dup_path, nullptr, ZQDOWRITE | ZQDOFIRST, 0, messages, label);
  if (h == nullptr) {
    print(s, messages, kMessageUnopened, label, dup_path);
    return 1;
  }
  const int32_t size = zqrfsize(s, h->dct_fd);
  if (size < 0) {
    print(s, messages, kMessageNoSize, label, dup_path);
    (void)zqdctcls(h);
    return 3;
  }
  const int32_t index_size = h->index_size;
  auto* index = static_cast<unsigned char*>(zq::platform::allocate(static_cast<std::size_t>(index_size)));
  if (index == nullptr) {
    (void)fail(s, ZQENOMEM, zq::WHO_ZQIDNDX);
    print(s, messages, kMessageNoMemory, label);
    (void)zqdctcls(h);
    return 2;
  }
  std::memset(index, 0xFF, static_cast<std::size_t>(index_size));
  h->value_a = 0;
  h->value_b = 0;
  const int32_t start = h->tables_size + index_size;
  const int32_t block = h->block_size;
  const int32_t blocks = size > start ? (size - start + block - 1) / block : 0;
  const int32_t slots = index_size / dct::kIndexEntry;
  const int32_t n = slots < blocks ? slots : blocks;
  const int32_t zone_bytes = (h->flags & dct::kZoneAtEnd) == 0 ? 0 : (h->flags & dct::kTwoByteZones) != 0 ? 2 : 1;
  ZQTERM term{};
  int32_t result = 0;
  int32_t read = 1;
  int32_t used = 1;  // slots used, the one of A and B included
  int32_t previous = start;
  int32_t at = start;  // the end of the last entry read
  for (int32_t j = 1; j < n; ++j) {
    const auto target = static_cast<int32_t>(static_cast<int64_t>(blocks) * j / n * block + start);
    // The restart entry read after the last span may itself reach the
    // target: it then ends this span.
    while (read > 0 && at < target) {
      read = zqidnext(s, h, &term, rup);
      at = zq::source_position(h->stream);
    }
    if (read <= 0) {
      result = 4;
      break;
    }
    unsigned char* slot = index + static_cast<std::ptrdiff_t>(j) * dct::kIndexEntry;
    std::memset(slot, 0, dct::kKeyBytes);
    const int32_t key_end = term.length - zone_bytes;
    std::memcpy(slot, term.term, static_cast<std::size_t>(key_end < dct::kKeyBytes ? key_end : dct::kKeyBytes));
    const int32_t span = at - previous;
    if (span > 65535) {
      (void)fail(s, ZQETOOBIG, zq::WHO_ZQIDNDX);
      zq::platform::release(index);
      (void)zqdctcls(h);
      return 6;
    }
    (void)zquic(span, slot + dct::kKeyBytes, 2);
    previous = at;
    used = j + 1;
    read = zqidnext(s, h, &term, rup);
    if (read == 0) break;  // the span ends with the dictionary
    const int32_t restart_at = at;
    at = zq::source_position(h->stream);
    if (read == 3 && restarts_at(s, h, restart_at)) continue;  // a stop entry that begins the block
    if (read != 2) {
      result = 4;
      break;
    }
  }
  // The terms after the last target still count toward A and B.
  while (result == 0 && read > 0) read = zqidnext(s, h, &term, rup);
  if (read < 0) result = 4;
  unsigned char header[dct::kHeaderSize];
  if (result == 4) {
    at = zq::source_position(h->stream);
    print_text(s, messages, "%s: format error in file %s\n", label, dup_path);
    print_text(s, messages, "%s: term \"%S\" rc %d zqftell %ld\n", label, reinterpret_cast<const char*>(term.term),
               &read, &at);
    print(s, messages, kMessageBuildStops, label);
    std::memset(index, 0xFF, static_cast<std::size_t>(index_size));
    h->value_a = 0;
    h->value_b = 0;
    used = 1;
  }
  zq::FirstFailure first(s);
  if (zqrfio(s, h->dct_fd, 0, ZQRFGET, header, dct::kHeaderSize) != dct::kHeaderSize) first.keep();
  header[5] = static_cast<unsigned char>((dct::kIndexEntry * used + 255) / 256);
  (void)zquic(h->value_a, index, 4);
  (void)zquic(h->value_b, index + 4, 4);
  if (h->version < 6) std::memcpy(index, header, dct::kHeaderSize);
  if (!first.failed() && zqrfio(s, h->dct_fd, 0, ZQRFPUT, header, dct::kHeaderSize) != dct::kHeaderSize) {
    first.keep();
  }
  if (!first.failed() && zqrfio(s, h->dct_fd, h->tables_size, ZQRFPUT, index, index_size) != index_size) {
    first.keep();
  }
  zq::platform::release(index);
  if (zqdctcls(h) != 0) first.keep();
  if (first.finish() != 0) {
    print(s, messages, kMessageUnwritten, label, dup_path);
    return 5;
  }
  return result;
}
