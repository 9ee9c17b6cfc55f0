// volume.cc: catalog volume files as a whole: creation (zqcvcrt), open and
// close (zqcvopen, zqcvclse), attributes by code (zqcvset, zqcvstat),
// deletion (zqcvdel, zqcvrmf), and the helpers the catalog drivers share: the
// header read and write, the catalog lock, the exclusive hold, the free list
// and the key hash.
//
// A collection's catalog is an indexed volume (a data file named by CAT and
// an index file named by CIX) or a sequential volume (a data file alone,
// named by STC, which the engine only reads). Both files are reached through
// the raw descriptors (runtime/raw_files.cc), by positioned transfers; every
// integer in them is big-endian (zquci/zqucl read, zquic/zqulc write).
//
// Data file header, the first 256 bytes of the data file of both kinds:
//   OFFSET  SIZE  FIELD          MEANING
//        0     1  lock byte      byte of the catalog lock; never read as data (0xCF at creation)
//        1     1  magic          0xCF indexed, 0xEF sequential; another is error 40
//        2     1  format         6 current; 0..5 older, accepted; 7..254 error 75; 255 marked bad, 28
//        3     1  flags          the low byte of the volume's flags (cv::kUpdateLock...)
//        4     2  header size    256, the only size
//        6     2  entry size E   index entry size: 4, 6 or 8; W = E / 2 bytes per block number
//        8     2  block size     4 x E to 0xFFFF bytes (a sequential volume at most 128)
//       10     2  max blocks     maximum blocks per record, at least 1
//       12     4  free head      first free block, 0 when none (indexed only)
//       16     4  record count   highest record number (sequential only; indexed writes 0)
//       20     2  origin         value-position origin
//       22     2  rrng           ZQCVRRNG
//       24     2  step           value-position step
//       26     4  check date     ZQCCHKDAT, seconds of the last document check
//       30     2  mark           always written as 61
//       32     2  max fields     ZQCMAXFLDS; 0xFFFF reads as 253
//       34    32  charset        256 bits, character c is bit 7 - c % 8 of byte c / 8
//       66     2  node size      ZQBYNDSZ; 0xFFFF reads as 0
//       68     2  text size      initial sizes of the field collector: info code 211,
//       70     2  mark size      212,
//       72     2  field count    213
//       74     4  header record  first block of the record holding the DTD; 0xFFFFFFFF reads as 0
//       78     2  flag word      bit 0: an index build is running; 0xFFFF reads as 0
//       80     2  ntab           ZQCNTAB; 0xFFFF reads as 1
//       82   171  filler         0xFF
//      253     1  reader lock    locked shared by readers of the header record (single-entry mode)
//      254     1  marker         0x00 while a process holds the volume exclusively, else 0xFF
//      255     1  filler         0xFF
// A header read takes bytes 1 to 252 in one transfer; a header write puts
// bytes 1 to 252 back, so that the lock byte and bytes 253 to 255, which
// belong to the locks and the exclusive marker, are never overwritten.
//
// Blocks (indexed data file): block n (from 1) starts at byte 256 + (n - 1) x
// block size and ends with its trailer:
//   OFFSET                  SIZE  FIELD  MEANING
//   block size - 2W            W  owner  record number owning the block; 0 free; 65535 the header record
//   block size - W             W  next   next block of the chain; 0 ends it
// Free blocks form one chain from the header's free head. A sequential
// volume's blocks have no trailer (its records are laid out by its driver).
//
// Index file: E-byte entries. Entry 0 is the magic DF DF and zeros; entry n
// (from 1) belongs to record n:
//   OFFSET  SIZE  FIELD   MEANING
//        0     W  first   the record's first block; 0 when it has no body
//        W     W  status  the key hash in its top H bits (H = 9 for E = 4, else 16), status bits below
// The record count of an indexed volume is the index file size / E - 1.
//
// Header trust. The header in memory may be trusted only while flag
// kHeaderCurrent is set: after a read while the catalog lock is held, and
// always for a sequential volume. The catalog lock's release clears it; an
// attribute read or change re-reads the header first unless the volume is
// held exclusively, when no other process can change it. A re-read may not
// change the entry size or the block size, on which the index page and the
// block transfers are laid out: a header that does is damaged (28).
//
// Locks between processes:
//   1. The catalog lock is an exclusive lock on byte 0 of the data file, with
//      a nesting count (zqcvlock, zqcvunlk). It is first asked without
//      waiting; when it is held and byte 254 shows an exclusive holder the
//      request fails with 51, else it waits. The lock layer never lets one
//      descriptor wait for another of the same process (platform/locks.h), so
//      a wait is refused with 51 at once when this process holds byte 0
//      through another volume, and waits only on other processes.
//   2. The exclusive hold (zqcvset code 130; zqcvopen without ZQRFSHARED)
//      locks the whole index file and then byte 0, writes 0x00 at byte 254
//      and keeps the catalog lock for the whole period (nesting count 1).
//      Its end writes 0xFF back and releases both.
//   3. An open whose header passed its checks and that finds byte 254 not
//      0xFF asks for byte 0 without waiting: refused, the holder is alive
//      (23); granted, the holder ended without closing and the marker is
//      reset (zqcvxchk).
#include "bpi/catalog/volume.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "bpi/catalog/index_driver.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace cv = zq::cv;

// Magic bytes. The index file's magic is its entry 0: DF DF, then zeros.
constexpr unsigned char kIndexedMagic = 0xCF;     // ZQCDMAGIC
constexpr unsigned char kSequentialMagic = 0xEF;  // ZQCSMAGIC
constexpr unsigned char kIndexMagic = 0xDF;       // ZQCXMAGIC

// Catalog formats. 6 is the current one; older formats are converted by the
// index build; 255 marks a catalog as bad.
constexpr unsigned char kCurrentFormat = 6;
constexpr unsigned char kBadFormat = 255;

constexpr uint16_t kHeaderMark = 61;

// Header offsets (the table above).
constexpr int32_t kLockByteAt = 0;
constexpr int32_t kMagicAt = 1;
constexpr int32_t kFormatAt = 2;
constexpr int32_t kFlagsAt = 3;
constexpr int32_t kHeaderSizeAt = 4;
constexpr int32_t kEntrySizeAt = 6;
constexpr int32_t kBlockSizeAt = 8;
constexpr int32_t kMaxBlocksAt = 10;
constexpr int32_t kFreeHeadAt = 12;
constexpr int32_t kRecordCountAt = 16;
constexpr int32_t kOriginAt = 20;
constexpr int32_t kRrngAt = 22;
constexpr int32_t kStepAt = 24;
constexpr int32_t kCheckDateAt = 26;
constexpr int32_t kMarkAt = 30;
constexpr int32_t kMaxFieldsAt = 32;
constexpr int32_t kCharsetAt = 34;
constexpr int32_t kNodeSizeAt = 66;
constexpr int32_t kTextSizeAt = 68;
constexpr int32_t kMarkSizeAt = 70;
constexpr int32_t kFieldCountAt = 72;
constexpr int32_t kHeaderRecordAt = 74;
constexpr int32_t kFlagWordAt = 78;
constexpr int32_t kNtabAt = 80;
constexpr int32_t kFillerAt = 82;
constexpr int32_t kReaderLockAt = 253;
constexpr int32_t kMarkerAt = 254;
constexpr int32_t kHeaderBytes = 256;
static_assert(kCharsetAt + 32 == kNodeSizeAt, "the character set is 32 bytes");
static_assert(kNtabAt + 2 == kFillerAt, "the fields end at the filler");

// The part of the header a read takes and a write puts back: bytes 1 to 252.
constexpr int32_t kTransferFirst = kMagicAt;
constexpr int32_t kTransferCount = kReaderLockAt - kMagicAt;
static_assert(kTransferCount == 252, "bytes 1 to 252");

constexpr unsigned char kUnmarked = 0xFF;  // byte 254 without an exclusive holder
constexpr unsigned char kMarked = 0x00;

// Values that a field holding all ones reads as.
constexpr uint16_t kAllOnes16 = 0xFFFF;
constexpr uint32_t kAllOnes32 = 0xFFFFFFFF;
constexpr uint16_t kDefaultMaxFields = 253;
constexpr uint16_t kDefaultNtab = 1;

// The sequential driver caches 8 blocks in the 1024-byte index buffer.
constexpr uint16_t kLargestSequentialBlock = cv::kPageBytes / 8;

// The characters 33 to 126, 161 to 191 and 208 to 254.
constexpr unsigned char kDefaultCharset[32] = {
    0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};

// The key hash: the byte sum weighted by position, spread by a multiplier.
constexpr uint32_t kHashMultiplier = 40143;

// Creation: the defaults of ZQBPARM, and the flag bits a caller may give.
constexpr ZQBPARM kDefaultParameters = {128, 256, 256, 4096, 128, 4, 16, 0x40, 253, -1, 1};
constexpr std::size_t kParameterCount = 11;
static_assert(sizeof(ZQBPARM) == kParameterCount * sizeof(int32_t), "ZQBPARM is eleven 32-bit values");
constexpr int32_t kGivableFlags = cv::kBusy | cv::kDynamicIndex | cv::kCreated | cv::kBuildFlag | cv::kWideFieldIds;
constexpr uint16_t kCreationFlags = cv::kUpdateLock | cv::kCreated;  // a new catalog starts update-locked
constexpr int32_t kCreateFlags = ZQRFNEW | ZQRFWRITE;
constexpr int32_t kLargestMaxBlocks = 64;
constexpr int32_t kLeastMaxFields = 4;
constexpr int32_t kLargest16 = 0xFFFF;

// The catalog layer's version text: "%d.%d%s" of these.
constexpr int32_t kVersionMajor = 6;
constexpr int32_t kVersionMinor = 1;
constexpr const char* kVersionSuffix = "D31";
constexpr int32_t kVersionRoom = 10;

uint16_t get16(const unsigned char* p) noexcept { return static_cast<uint16_t>(zquci(p, 2)); }
uint32_t get32(const unsigned char* p) noexcept { return static_cast<uint32_t>(zqucl(p, 4)); }
void put16(unsigned char* p, uint32_t value) noexcept { (void)zquic(static_cast<int32_t>(value), p, 2); }
void put32(unsigned char* p, uint32_t value) noexcept { (void)zqulc(static_cast<int32_t>(value), p, 4); }

bool sequential(const ZQCVOL* v) noexcept { return (v->flags & cv::kSequential) != 0; }
bool exclusive(const ZQCVOL* v) noexcept { return (v->flags & cv::kExclusive) != 0; }

// Runs a step whose failure does not count (a write on a volume opened for
// reading only, as the exclusive hold's marker is): the error block is put
// back as it was.
template <class Step>
void ignoring_failure(ZQSESS* s, Step step) noexcept {
  ZQERR saved;
  (void)zqegsav(s, &saved);
  (void)step();
  (void)zqessav(s, &saved);
}

// The exclusive marker, byte 254: its value, 0xFF when the file ends before
// it, or -1 with the read's error.
int32_t read_marker(ZQCVOL* v) noexcept {
  unsigned char marker = kUnmarked;
  if (zqrfio(v->session, v->data_fd, kMarkerAt, ZQRFGET, &marker, 1) < 0) return -1;
  return marker;
}

int32_t write_marker(ZQCVOL* v, unsigned char marker) noexcept {
  return zqrfio(v->session, v->data_fd, kMarkerAt, ZQRFPUT, &marker, 1) == 1 ? 0 : -1;
}

// Whether a header's layout fields are sound, checked before any of them is
// used: the offset of the first field that is not, or -1. Block and page
// buffers are sized by these fields, so a damaged or foreign file must not
// get past them.
int32_t unsound_layout_at(const unsigned char* h, bool is_sequential) noexcept {
  const uint16_t entry_size = get16(h + kEntrySizeAt);
  const uint16_t block_size = get16(h + kBlockSizeAt);
  if (get16(h + kHeaderSizeAt) != kHeaderBytes) return kHeaderSizeAt;
  if (entry_size != 4 && entry_size != 6 && entry_size != 8) return kEntrySizeAt;
  if (block_size < 4 * entry_size) return kBlockSizeAt;
  if (is_sequential && block_size > kLargestSequentialBlock) return kBlockSizeAt;
  if (get16(h + kMaxBlocksAt) == 0) return kMaxBlocksAt;
  return -1;
}

uint16_t read_or(const unsigned char* p, uint16_t all_ones_value) noexcept {
  const uint16_t value = get16(p);
  return value == kAllOnes16 ? all_ones_value : value;
}

// Sets the layout the entry size and block size give: W, H and the record
// value capacity. The descriptor and the wire carry the capacity in 16 bits;
// a larger one (large blocks, many of them) is held at 0xFFFF rather than
// wrapped onto a small number.
void set_layout(ZQCVOL* v, ZQCDESC* d) noexcept {
  v->width = static_cast<uint16_t>(v->entry_size / 2);
  v->hash_bits = v->width == 2 ? 9 : 16;
  const uint32_t capacity = (uint32_t{d->block_size} - 2u * v->width) * d->max_blocks;
  d->value_capacity = static_cast<uint16_t>(capacity > kAllOnes16 ? kAllOnes16 : capacity);
}

// Takes a header image (bytes 1 to 252 valid) into the volume and the
// descriptor, by the reading rules of the table.
void take_header(ZQCVOL* v, ZQCDESC* d, const unsigned char* h) noexcept {
  v->flags = static_cast<uint16_t>((v->flags & cv::kMemoryFlags) | h[kFlagsAt]);
  d->format = h[kFormatAt];
  v->header_size = get16(h + kHeaderSizeAt);
  v->entry_size = get16(h + kEntrySizeAt);
  d->block_size = get16(h + kBlockSizeAt);
  d->max_blocks = get16(h + kMaxBlocksAt);
  if (sequential(v)) {
    v->record_count = static_cast<int32_t>(get32(h + kRecordCountAt));
  } else {
    v->free_head = get32(h + kFreeHeadAt);
  }
  d->position_origin = get16(h + kOriginAt);
  d->rrng = get16(h + kRrngAt);
  d->position_step = get16(h + kStepAt);
  v->check_date = get32(h + kCheckDateAt);
  v->header_mark = get16(h + kMarkAt);
  d->max_fields = read_or(h + kMaxFieldsAt, kDefaultMaxFields);
  std::memcpy(d->charset, h + kCharsetAt, sizeof d->charset);
  d->node_size = read_or(h + kNodeSizeAt, 0);
  d->text_size = get16(h + kTextSizeAt);
  d->mark_size = get16(h + kMarkSizeAt);
  d->field_count = get16(h + kFieldCountAt);
  const uint32_t header_record = get32(h + kHeaderRecordAt);
  d->header_record = header_record == kAllOnes32 ? 0 : header_record;
  v->flag_word = read_or(h + kFlagWordAt, 0);
  d->ntab = read_or(h + kNtabAt, kDefaultNtab);
  set_layout(v, d);
}

// The 256-byte header image of the volume's state, as a creation writes it.
void build_header(const ZQCVOL* v, const ZQCDESC* d, unsigned char* h) noexcept {
  std::memset(h, 0xFF, kHeaderBytes);
  h[kLockByteAt] = kIndexedMagic;
  h[kMagicAt] = sequential(v) ? kSequentialMagic : kIndexedMagic;
  h[kFormatAt] = d->format;
  h[kFlagsAt] = static_cast<unsigned char>(v->flags & 0xFF);
  put16(h + kHeaderSizeAt, v->header_size);
  put16(h + kEntrySizeAt, v->entry_size);
  put16(h + kBlockSizeAt, d->block_size);
  put16(h + kMaxBlocksAt, d->max_blocks);
  put32(h + kFreeHeadAt, sequential(v) ? 0 : v->free_head);
  put32(h + kRecordCountAt, sequential(v) ? static_cast<uint32_t>(v->record_count) : 0);
  put16(h + kOriginAt, d->position_origin);
  put16(h + kRrngAt, d->rrng);
  put16(h + kStepAt, d->position_step);
  put32(h + kCheckDateAt, v->check_date);
  put16(h + kMarkAt, kHeaderMark);
  put16(h + kMaxFieldsAt, d->max_fields);
  std::memcpy(h + kCharsetAt, d->charset, sizeof d->charset);
  put16(h + kNodeSizeAt, d->node_size);
  put16(h + kTextSizeAt, d->text_size);
  put16(h + kMarkSizeAt, d->mark_size);
  put16(h + kFieldCountAt, d->field_count);
  put32(h + kHeaderRecordAt, d->header_record);
  put16(h + kFlagWordAt, v->flag_word);
  put16(h + kNtabAt, d->ntab);
  h[kMarkerAt] = exclusive(v) ? kMarked : kUnmarked;
}

// ---- block trailers ----

// Where the trailer of block starts: the last 2W bytes of the block.
int64_t trailer_at(const ZQCVOL* v, const ZQCDESC* d, uint32_t block) noexcept {
  return v->header_size + (static_cast<int64_t>(block) - 1) * d->block_size + d->block_size - 2 * v->width;
}

// Reads the trailer of block: its owner and next. 0, or -1: 28 (who) for
// block 0, a block beyond what the file can hold or beyond its end, else the
// read's error.
int32_t read_trailer(ZQCVOL* v, const ZQCDESC* d, uint32_t block, int32_t who, uint32_t* owner,
                     uint32_t* next) noexcept {
  ZQSESS* s = v->session;
  const int32_t width = v->width;
  const int64_t offset = trailer_at(v, d, block);
  if (block == 0 || offset + 2 * width > INT32_MAX) return fail(s, ZQEBADCAT, who);
  unsigned char trailer[8];
  const int32_t got = zqrfio(s, v->data_fd, static_cast<int32_t>(offset), ZQRFGET, trailer, 2 * width);
  if (got < 0) return -1;
  if (got != 2 * width) return fail(s, ZQEBADCAT, who);
  *owner = static_cast<uint32_t>(zqucl(trailer, width));
  *next = static_cast<uint32_t>(zqucl(trailer + width, width));
  return 0;
}

// Writes the trailer of a block read before (so inside the file).
int32_t write_trailer(ZQCVOL* v, const ZQCDESC* d, uint32_t block, int32_t who, uint32_t owner,
                      uint32_t next) noexcept {
  const int32_t width = v->width;
  const int64_t offset = trailer_at(v, d, block);
  unsigned char trailer[8];
  (void)zqulc(static_cast<int32_t>(owner), trailer, width);
  (void)zqulc(static_cast<int32_t>(next), trailer + width, width);
  const int32_t put = zqrfio(v->session, v->data_fd, static_cast<int32_t>(offset), ZQRFPUT, trailer, 2 * width);
  if (put < 0) return -1;
  return put == 2 * width ? 0 : fail(v->session, ZQEWRITE, who);
}

// ---- the exclusive hold ----

// Takes the volume exclusively: the whole index file, then byte 0, both
// without waiting. The header is read again under byte 0, since the one in
// memory may be older than what other volumes wrote, and the header written
// below must not undo their changes. The marker and the header are then
// written, but a volume opened for reading only cannot write them, and the
// hold stands without: the result is that of the locking and the re-read.
// 0, or -1 with the lock's error (51) or the header read's, nothing held.
int32_t take_exclusive(ZQCVOL* v, ZQCDESC* d) noexcept {
  ZQSESS* s = v->session;
  if (sequential(v)) return fail(s, ZQEARG, zq::WHO_ZQCVSET);
  if (zqrfio(s, v->index_fd, 0, ZQRFLOCKNW | ZQRFWHOLE, nullptr, 0) < 0) return -1;
  const auto release_index = [&] { return zqrfio(s, v->index_fd, 0, ZQRFUNLOCK | ZQRFWHOLE, nullptr, 0); };
  if (zqrfio(s, v->data_fd, kLockByteAt, ZQRFLOCKNW, nullptr, 0) < 0) {
    ignoring_failure(s, release_index);
    return -1;
  }
  v->lock_count = 1;  // the re-read is made under the catalog lock
  if (zqcvrhdr(v, d) != 0) {
    v->lock_count = 0;
    ignoring_failure(s, [&] { return zqrfio(s, v->data_fd, kLockByteAt, ZQRFUNLOCK, nullptr, 0); });
    ignoring_failure(s, release_index);
    return -1;
  }
  v->flags |= cv::kExclusive;
  ignoring_failure(s, [&] { return write_marker(v, kMarked); });
  ignoring_failure(s, [&] { return zqcvwhdr(v, d); });
  return 0;
}

// Ends an exclusive hold, when there is one: the marker back to 0xFF, the
// header written (both, again, only where the volume can be written), byte 0
// and the index file released. 0, or -1 with the first unlock's error; both
// unlocks are tried.
int32_t end_exclusive(ZQCVOL* v, ZQCDESC* d) noexcept {
  if (!exclusive(v)) return 0;
  ZQSESS* s = v->session;
  ignoring_failure(s, [&] { return write_marker(v, kUnmarked); });
  v->flags &= static_cast<uint16_t>(~cv::kExclusive);
  ignoring_failure(s, [&] { return zqcvwhdr(v, d); });
  zq::FirstFailure first(s);
  if (zqrfio(s, v->data_fd, kLockByteAt, ZQRFUNLOCK, nullptr, 0) < 0) first.keep();
  v->lock_count = 0;
  v->flags &= static_cast<uint16_t>(~cv::kHeaderCurrent);
  if (zqrfio(s, v->index_fd, 0, ZQRFUNLOCK | ZQRFWHOLE, nullptr, 0) < 0) first.keep();
  return first.finish();
}

// ---- open and close ----

// Opens one file of a volume; an open failure is 15 (access denied), else 18
// when writing was asked and 17 otherwise, who 75, the errno kept.
int32_t open_volume_file(ZQSESS* s, const char* path, int32_t flags) noexcept {
  const int32_t fd = zqrfopen(s, path, flags, 0);
  if (fd >= 0) return fd;
  int32_t error = s->error.zqerrno;
  if (error != ZQEACCES) error = (flags & ZQRFWRITE) != 0 ? ZQECATWR : ZQECATRD;
  return fail(s, error, zq::WHO_ZQCVOPEN, s->error.zqerrsub);
}

// Closes a descriptor of the volume and marks it closed. A failing system
// close is error 2, who 69.
int32_t close_volume_file(ZQSESS* s, int32_t* fd) noexcept {
  if (*fd < 0) return 0;
  s->error = ZQERR{0, 0, 0};
  (void)zqrfcls(s, *fd);
  *fd = -1;
  if (s->error.zqerrno == 0) return 0;
  return fail(s, ZQEFAIL, zq::WHO_ZQCVCLSE, s->error.zqerrsub);
}

// The state of a volume before its open: nothing held, nothing known.
void reset_volume(ZQCVOL* v, ZQCDESC* d, ZQSESS* s) noexcept {
  *v = ZQCVOL{};
  *d = ZQCDESC{};
  v->session = s;
  v->current_record = cv::kUnknownRecord;
  v->page = -1;
  v->index_fd = -1;
  v->data_fd = -1;
}

// Open steps 2 to 7, after the data file opened: the header, the exclusive
// marker, the index file and its magic, the exclusive hold of an unshared
// open, single-entry mode and the index page. The header is checked before
// the marker, whose reset writes byte 254: a file that is not a volume of
// this layer is never written. 0, or -1 with what is open left for the
// caller to close.
int32_t finish_open(ZQCVOL* v, ZQCDESC* d, const char* index_path, int32_t file_flags, bool shared) noexcept {
  ZQSESS* s = v->session;
  if (zqcvrhdr(v, d) != 0) return -1;
  if (d->format > kCurrentFormat) {
    return fail(s, d->format == kBadFormat ? ZQEBADCAT : ZQENEWFMT, zq::WHO_ZQCVOPEN, d->format);
  }
  if (!sequential(v)) {
    if (zqcvxchk(v) != 0) return -1;
    v->index_fd = open_volume_file(s, index_path, file_flags);
    if (v->index_fd < 0) return -1;
    unsigned char entry[8];
    const int32_t got = zqrfio(s, v->index_fd, 0, ZQRFGET, entry, v->entry_size);
    if (got < 0) return -1;
    if (got != v->entry_size || entry[0] != kIndexMagic || entry[1] != kIndexMagic) {
      return fail(s, ZQECIXMAG, zq::WHO_ZQCVOPEN);
    }
    if (!shared && take_exclusive(v, d) != 0) return -1;
  }
  v->single_entry = (v->flags & cv::kBusy) != 0 && !exclusive(v) && shared ? 1 : 0;
  if (sequential(v)) return 0;
  v->page = -1;
  v->page_entry_size = v->entry_size;
  v->entries_per_page = v->single_entry != 0 ? 1 : static_cast<uint16_t>(cv::kPageBytes / v->entry_size);
  int32_t count = 0;
  return zqcvstat(v, d, 1, &count);
}

// Undoes a failed open: the exclusive hold ended, the files closed; the
// open's error survives.
void abandon_open(ZQCVOL* v, ZQCDESC* d) noexcept {
  ZQSESS* s = v->session;
  ZQERR saved;
  (void)zqegsav(s, &saved);
  (void)end_exclusive(v, d);
  (void)close_volume_file(s, &v->index_fd);
  (void)close_volume_file(s, &v->data_fd);
  (void)zqessav(s, &saved);
}

// ---- attributes ----

// The codes of zqcvstat and the steps each needs.
enum class StatNeeds { refused, memory, file, fresh_header };

StatNeeds stat_needs(int32_t code) noexcept {
  switch (code) {
    case 2:
    case 7:
    case 16:
    case 131:
      return StatNeeds::memory;
    case 1:
    case 6:
    case 9:
    case 129:
      return StatNeeds::file;
    case 4:
    case 5:
    case 10:
    case 11:
    case 32:
    case 64:
    case 128:
    case 256:
      return StatNeeds::fresh_header;
    default:
      return StatNeeds::refused;
  }
}

// The codes that zqcvset changes under the catalog lock.
bool settable_under_lock(int32_t code) noexcept {
  switch (code) {
    case 3:
    case 4:
    case 5:
    case 7:
    case 10:
    case 11:
    case 64:
    case 201:
    case 211:
    case 212:
    case 213:
    case 256:
    case 512:
    case 4096:
      return true;
    default:
      return false;
  }
}

void set_flag(uint16_t* flags, uint16_t bit, bool on) noexcept {
  *flags = static_cast<uint16_t>(on ? *flags | bit : *flags & ~bit);
}

// A file size for an attribute: -1 with error 32 (who 83) when it cannot be
// found.
int64_t size_for_stat(ZQCVOL* v, int32_t fd) noexcept {
  const int32_t size = zqrfsize(v->session, fd);
  if (size < 0) return fail(v->session, ZQESEEK, zq::WHO_ZQCVSTAT, v->session->error.zqerrsub);
  return size;
}

// The answer of a code that asks the files (1, 6, 9, 129) into *value. 0, or
// -1 with the error set.
int32_t file_answer(ZQCVOL* v, const ZQCDESC* d, int32_t code, uint32_t* value) noexcept {
  ZQSESS* s = v->session;
  switch (code) {
    case 1: {
      if (sequential(v)) {
        *value = static_cast<uint32_t>(v->record_count);
        return 0;
      }
      // Entries appended in the index page count once they are in the file.
      if ((v->buffer_state & cv::kEntriesAppended) != 0 && zqcdflsh(v, 0) != 0) return -1;
      const int64_t size = size_for_stat(v, v->index_fd);
      if (size < 0) return -1;
      v->record_count = static_cast<int32_t>(size / v->entry_size - 1);
      *value = static_cast<uint32_t>(v->record_count);
      return 0;
    }
    case 6:
      if (sequential(v)) return fail(s, ZQEARG, zq::WHO_ZQCVSTAT);
      *value = 0;
      return 0;
    case 9: {
      const int64_t data = size_for_stat(v, v->data_fd);
      if (data < 0) return -1;
      int64_t index = 0;
      if (!sequential(v) && (index = size_for_stat(v, v->index_fd)) < 0) return -1;
      *value = static_cast<uint32_t>(data + index);
      return 0;
    }
    default: {  // 129
      const int64_t data = size_for_stat(v, v->data_fd);
      if (data < 0) return -1;
      *value = data > v->header_size ? static_cast<uint32_t>((data - v->header_size) / d->block_size) : 0;
      return 0;
    }
  }
}

}  // namespace

// ---- helpers of the drivers ----

// s = the sum of i x (key[i] AND 0x5F) modulo 65536, i from 0; the hash is
// the top hash_bits of s x 40143 modulo 65536. The first byte counts for
// nothing and the AND folds lower case onto upper case.
uint32_t zqcvhash(const unsigned char* key, int32_t hash_bits) noexcept {
  if (hash_bits <= 0) return 0;
  if (hash_bits > 16) hash_bits = 16;
  uint32_t sum = 0;
  for (uint32_t i = 0; key[i] != 0; ++i) sum = (sum + i * (key[i] & 0x5Fu)) & 0xFFFFu;
  return ((sum * kHashMultiplier) & 0xFFFFu) >> (16 - hash_bits);
}

// Reads bytes 1 to 252 and takes them, unless kHeaderCurrent is set. Nothing
// is taken from a header that fails a check: 40 for the magic of the other
// kind, 28 (who 46) for a short read, a layout field out of its range (the
// sub-code is its offset), or an entry or block size other than the open
// found; the read's own error when it fails. Sets kHeaderCurrent after a
// read under the catalog lock, and always for a sequential volume.
int32_t zqcvrhdr(ZQCVOL* v, ZQCDESC* d) noexcept {
  if ((v->flags & cv::kHeaderCurrent) != 0) return 0;
  ZQSESS* s = v->session;
  unsigned char h[kHeaderBytes];
  const int32_t got = zqrfio(s, v->data_fd, kTransferFirst, ZQRFGET, h + kTransferFirst, kTransferCount);
  if (got < 0) return -1;
  if (got != kTransferCount) return fail(s, ZQEBADCAT, zq::WHO_ZQCVRHDR);
  if (h[kMagicAt] != (sequential(v) ? kSequentialMagic : kIndexedMagic)) {
    return fail(s, ZQECATMAG, zq::WHO_ZQCVRHDR);
  }
  const int32_t unsound = unsound_layout_at(h, sequential(v));
  if (unsound >= 0) return fail(s, ZQEBADCAT, zq::WHO_ZQCVRHDR, unsound);
  if (v->entry_size != 0 && v->entry_size != get16(h + kEntrySizeAt)) {
    return fail(s, ZQEBADCAT, zq::WHO_ZQCVRHDR, kEntrySizeAt);
  }
  if (v->entry_size != 0 && d->block_size != get16(h + kBlockSizeAt)) {
    return fail(s, ZQEBADCAT, zq::WHO_ZQCVRHDR, kBlockSizeAt);
  }
  take_header(v, d, h);
  if (v->lock_count > 0 || sequential(v)) v->flags |= cv::kHeaderCurrent;
  return 0;
}

// Writes the header from the volume's state (the mark as 61): bytes 1 to 252
// when the file already holds a header, else all 256 from byte 0 (a new
// file). 0, or -1: the size's or the write's error, 7 (who 47) for a short
// write.
int32_t zqcvwhdr(ZQCVOL* v, ZQCDESC* d) noexcept {
  ZQSESS* s = v->session;
  unsigned char h[kHeaderBytes];
  build_header(v, d, h);
  v->header_mark = kHeaderMark;
  const int32_t size = zqrfsize(s, v->data_fd);
  if (size < 0) return -1;
  const bool whole = size < v->header_size;
  const int32_t first = whole ? 0 : kTransferFirst;
  const int32_t count = whole ? kHeaderBytes : kTransferCount;
  const int32_t put = zqrfio(s, v->data_fd, first, ZQRFPUT, h + first, count);
  if (put < 0) return -1;
  return put == count ? 0 : fail(s, ZQEWRITE, zq::WHO_ZQCVWHDR);
}

// Takes the catalog lock, or one more level of it. 0, or -1: 51 (who 1091)
// when byte 0 is held and an exclusive holder is marked, else the lock
// layer's error (51 at once when this process holds byte 0 elsewhere).
int32_t zqcvlock(ZQCVOL* v) noexcept {
  if (v->lock_count != 0) {
    ++v->lock_count;
    return 0;
  }
  ZQSESS* s = v->session;
  if (zqrfio(s, v->data_fd, kLockByteAt, ZQRFLOCKNW, nullptr, 0) < 0) {
    if (s->error.zqerrno != ZQELOCKED) return -1;
    s->error = ZQERR{0, 0, 0};
    const int32_t marker = read_marker(v);
    if (marker < 0) return -1;
    if (marker != kUnmarked) return fail(s, ZQELOCKED, zq::WHO_ZQCVLOCK);
    if (zqrfio(s, v->data_fd, kLockByteAt, ZQRFLOCKW, nullptr, 0) < 0) return -1;
  }
  v->lock_count = 1;
  return 0;
}

// Gives up one level of the catalog lock; the last releases byte 0 and makes
// the header untrusted. An unlock with no level of the caller's to give up
// does nothing: neither with none held, nor under the exclusive hold, whose
// own level only its end releases. 0, or -1 with the unlock's error.
int32_t zqcvunlk(ZQCVOL* v) noexcept {
  if (v->lock_count == 0 || (exclusive(v) && v->lock_count == 1)) return 0;
  if (--v->lock_count != 0) return 0;
  if (!sequential(v)) v->flags &= static_cast<uint16_t>(~cv::kHeaderCurrent);
  return zqrfio(v->session, v->data_fd, kLockByteAt, ZQRFUNLOCK, nullptr, 0) < 0 ? -1 : 0;
}

int64_t zqcvfree(ZQCVOL* v, ZQCDESC* d) noexcept {
  if (!exclusive(v) && zqcvrhdr(v, d) != 0) return -1;
  return v->free_head;
}

int32_t zqcvsfre(ZQCVOL* v, ZQCDESC* d, uint32_t head) noexcept {
  if (head == v->free_head) return 0;
  v->free_head = head;
  return zqcvwhdr(v, d);
}

// The next block after block in a chain of owner's blocks, 0 at its end; -1
// with 28 (who 1090) when the block belongs to another owner or is not in
// the file.
int64_t zqcvnxtb(ZQCVOL* v, ZQCDESC* d, uint32_t block, uint32_t owner) noexcept {
  uint32_t held = 0;
  uint32_t next = 0;
  if (read_trailer(v, d, block, zq::WHO_ZQCVNXTB, &held, &next) != 0) return -1;
  if (held != owner) return fail(v->session, ZQEBADCAT, zq::WHO_ZQCVNXTB, static_cast<int32_t>(block));
  return next;
}

// Frees the chain from first: every block's owner must be owner (else 28,
// who 1088) and becomes 0, the last block links to the free list, and first
// becomes its head, so that blocks are reused last freed first. An empty
// chain (first 0) of an owner frees nothing and leaves the free list as it
// is; with owner 0 only the head is replaced. The free list is taken as the
// file holds it (zqcvfree), so that neither the link nor the header written
// with the new head go back on what another volume changed since. A chain
// that runs into itself meets a block already freed, whose owner is then 0,
// and one longer than the blocks a record may have is damaged: the walk ends
// with 28.
int32_t zqcvfrch(ZQCVOL* v, ZQCDESC* d, uint32_t first, uint32_t owner) noexcept {
  if (owner != 0 && first == 0) return 0;
  if (zqcvfree(v, d) < 0) return -1;
  int32_t blocks = 0;
  for (uint32_t block = first; owner != 0 && block != 0;) {
    uint32_t held = 0;
    uint32_t next = 0;
    if (++blocks > d->max_blocks) return fail(v->session, ZQEBADCAT, zq::WHO_ZQCVFRCH, static_cast<int32_t>(block));
    if (read_trailer(v, d, block, zq::WHO_ZQCVFRCH, &held, &next) != 0) return -1;
    if (held != owner) return fail(v->session, ZQEBADCAT, zq::WHO_ZQCVFRCH, static_cast<int32_t>(block));
    if (write_trailer(v, d, block, zq::WHO_ZQCVFRCH, 0, next != 0 ? next : v->free_head) != 0) return -1;
    block = next;
  }
  return zqcvsfre(v, d, first);
}

int32_t zqcvxchk(ZQCVOL* v) noexcept {
  ZQSESS* s = v->session;
  const int32_t marker = read_marker(v);
  if (marker < 0) return -1;
  if (marker == kUnmarked) return 0;
  if (zqrfio(s, v->data_fd, kLockByteAt, ZQRFLOCKNW, nullptr, 0) < 0) {
    return s->error.zqerrno == ZQELOCKED ? fail(s, ZQEBUSY, zq::WHO_ZQCVXCHK) : -1;
  }
  ignoring_failure(s, [&] { return write_marker(v, kUnmarked); });
  return zqrfio(s, v->data_fd, kLockByteAt, ZQRFUNLOCK, nullptr, 0) < 0 ? -1 : 0;
}

extern "C" {

// Creates an indexed volume: a 256-byte data file holding the header and an
// E-byte index file holding entry 0. NULL parameters take every default. 0,
// or -1 (who 73): 8 for a missing path or a parameter out of range, 3 when
// either file exists, 4 when one cannot be created, 42 when the files did
// not reach their sizes, the transfer's error for a failed write; -200 for a
// NULL session. A failure after the files were made deletes both.
ZQAPI int32_t zqcvcrt(ZQSESS* s, const char* data_path, const char* index_path, const ZQBPARM* parameters,
                      int32_t node_size) noexcept {
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (data_path == nullptr || data_path[0] == '\0' || index_path == nullptr || index_path[0] == '\0') {
    return fail(s, ZQEARG, zq::WHO_ZQCVCRT);
  }
  ZQBPARM p = kDefaultParameters;
  if (parameters != nullptr) {
    int32_t given[kParameterCount];
    int32_t taken[kParameterCount];
    std::memcpy(given, parameters, sizeof given);
    std::memcpy(taken, &p, sizeof taken);
    for (std::size_t i = 0; i < kParameterCount; ++i) {
      if (given[i] != -1) taken[i] = given[i];
    }
    std::memcpy(&p, taken, sizeof p);
  }
  p.flags &= ~cv::kHasDocuments;

  for (const char* path : {data_path, index_path}) {
    ZQUFATTR attributes;
    const int32_t found = zqufgatr(s, path, -1, 0, &attributes);
    if (found == 0) return fail(s, ZQEEXIST, zq::WHO_ZQCVCRT);
    if (s->error.zqerrno != ZQENOENT) return -1;
  }
  (void)zqecall(s);

  const bool sound = p.header_size == kHeaderBytes && (p.flags & ~kGivableFlags) == 0 &&
                     p.position_origin >= kHeaderBytes && p.position_origin <= kLargest16 && p.rrng >= 0 &&
                     p.rrng <= kLargest16 && p.position_step >= 0 && p.position_step <= kLargest16 &&
                     (p.entry_size == 4 || p.entry_size == 6 || p.entry_size == 8) &&
                     p.block_size >= 4 * p.entry_size && p.block_size <= kLargest16 && p.max_blocks >= 1 &&
                     p.max_blocks <= kLargestMaxBlocks && p.max_fields >= kLeastMaxFields &&
                     p.max_fields <= kLargest16 && p.ntab >= 0 && p.ntab <= kLargest16;
  if (!sound) return fail(s, ZQEARG, zq::WHO_ZQCVCRT);

  // The working state of the new volume, as an open of it would find it.
  ZQCVOL v;
  ZQCDESC d;
  reset_volume(&v, &d, s);
  v.flags = static_cast<uint16_t>(p.flags | kCreationFlags);
  v.header_size = static_cast<uint16_t>(p.header_size);
  v.entry_size = static_cast<uint16_t>(p.entry_size);
  v.header_mark = kHeaderMark;
  d.format = kCurrentFormat;
  d.block_size = static_cast<uint16_t>(p.block_size);
  d.max_blocks = static_cast<uint16_t>(p.max_blocks);
  d.position_origin = static_cast<uint16_t>(p.position_origin);
  d.rrng = static_cast<uint16_t>(p.rrng);
  d.position_step = static_cast<uint16_t>(p.position_step);
  d.max_fields = static_cast<uint16_t>(p.max_fields);
  std::memcpy(d.charset, kDefaultCharset, sizeof d.charset);
  d.node_size = static_cast<uint16_t>(node_size);
  d.ntab = static_cast<uint16_t>(p.ntab);
  set_layout(&v, &d);

  v.data_fd = zqrfopen(s, data_path, kCreateFlags, 0);
  if (v.data_fd >= 0) v.index_fd = zqrfopen(s, index_path, kCreateFlags, 0);
  if (v.index_fd < 0) {
    const int32_t sub = s->error.zqerrsub;
    if (v.data_fd >= 0) {
      (void)zqrfcls(s, v.data_fd);
      (void)zqrfdel(s, data_path);
    }
    return fail(s, ZQEOPWR, zq::WHO_ZQCVCRT, sub);
  }

  zq::FirstFailure first(s);
  unsigned char entry[8] = {kIndexMagic, kIndexMagic};
  if (zqcvwhdr(&v, &d) != 0 || zqrfio(s, v.index_fd, 0, ZQRFPUT, entry, v.entry_size) != v.entry_size) {
    if (s->error.zqerrno == 0) (void)fail(s, ZQEWRITE, zq::WHO_ZQCVCRT);
    first.keep();
  }
  for (int32_t* fd : {&v.data_fd, &v.index_fd}) {
    s->error = ZQERR{0, 0, 0};
    (void)zqrfcls(s, *fd);
    *fd = -1;
    if (s->error.zqerrno != 0) first.keep();
  }
  if (!first.failed()) {
    ZQUFATTR data{};
    ZQUFATTR index{};
    if (zqufgatr(s, data_path, -1, ZQUFSIZE, &data) != 0 || zqufgatr(s, index_path, -1, ZQUFSIZE, &index) != 0 ||
        data.size != v.header_size || index.size != v.entry_size) {
      (void)zqeserno(ENOSPC);
      (void)fail(s, ZQENOSPC, zq::WHO_ZQCVCRT, ENOSPC);
      first.keep();
    }
  }
  if (first.failed()) {
    (void)zqrfdel(s, index_path);
    (void)zqrfdel(s, data_path);
  }
  return first.finish();
}

// Opens a volume: indexed with both paths, sequential when the index path is
// NULL or empty. Flags: ZQRFREAD, ZQRFWRITE and ZQRFSHARED; an indexed volume
// opened without ZQRFSHARED is held exclusively until it closes. 0, or -1
// (who 75 unless said): 8 for a missing argument; 15, 17 or 18 when a file
// cannot be opened; 23 while another holds the volume exclusively (who
// 2070); 40, 28 (who 46) for a header of the other kind, damaged or short;
// 28 or 75 for a format marked bad or newer than this layer; 41 for an index
// file without its magic; 51 when the exclusive hold cannot be taken. A
// failed open closes what it opened. -200 for a NULL session.
ZQAPI int32_t zqcvopen(ZQSESS* s, const char* data_path, const char* index_path, ZQCVOL* volume,
                       ZQCDESC* descriptor, int32_t flags) noexcept {
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (data_path == nullptr || data_path[0] == '\0' || volume == nullptr || descriptor == nullptr) {
    return fail(s, ZQEARG, zq::WHO_ZQCVOPEN);
  }
  reset_volume(volume, descriptor, s);
  const bool is_sequential = index_path == nullptr || index_path[0] == '\0';
  const bool shared = (flags & ZQRFSHARED) != 0;
  const int32_t file_flags = is_sequential ? flags : (flags & (ZQRFREAD | ZQRFWRITE | ZQRFSHARED));
  if (is_sequential) {
    volume->flags = cv::kSequential;
    descriptor->kind = 1;
  }
  volume->data_fd = open_volume_file(s, data_path, file_flags);
  if (volume->data_fd < 0) return -1;
  if (finish_open(volume, descriptor, index_path, file_flags, shared) != 0) {
    abandon_open(volume, descriptor);
    return -1;
  }
  return 0;
}

// Closes a volume: an exclusive hold ends, the catalog lock is given up, the
// files close. 0, or -1: 72 (who 69) while a record stream is open, and
// nothing is closed; 2 (who 69) when a system close failed, or an unlock's
// error (every step runs). A volume already closed gives 0; -200 for a NULL
// volume or one without a session.
ZQAPI int32_t zqcvclse(ZQCVOL* volume, ZQCDESC* descriptor) noexcept {
  if (volume == nullptr || volume->session == nullptr) return -200;
  ZQSESS* s = zqecall(volume->session);
  if (descriptor == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCVCLSE);
  if (volume->stream_state != 0 || volume->read_streams != 0) return fail(s, ZQESTRMOPN, zq::WHO_ZQCVCLSE);
  zq::FirstFailure first(s);
  if (volume->data_fd >= 0) {
    if (end_exclusive(volume, descriptor) != 0) first.keep();
    if (volume->lock_count > 0) {
      volume->lock_count = 1;
      if (zqcvunlk(volume) != 0) first.keep();
    }
  }
  // A modified index page is written out, and the entry locks given up; a
  // failure leaves the files open, so that the close can be tried again.
  if (volume->index_fd >= 0 && zqcdflsh(volume, 1) != 0) {
    first.keep();
    return first.finish();
  }
  if (close_volume_file(s, &volume->data_fd) != 0) first.keep();
  if (close_volume_file(s, &volume->index_fd) != 0) first.keep();
  volume->buffer_state = 0;
  volume->page = -1;
  return first.finish();
}

// Reads an attribute into out (the table of codes in bpi/zq.h's section):
// 32 bits, 16 for codes 32 and 128. A flag code answers the flag's bit as it
// stands in the flags (0x20 for code 5), code 4 0 or 1. 0, or -1 (who 83): 8
// for an unknown code, one without a reading, or a NULL out; 17 when the
// volume is not open; 32 when a file's size cannot be found; a header
// re-read's error. -200 for a NULL volume or one without a session.
ZQAPI int32_t zqcvstat(ZQCVOL* volume, ZQCDESC* descriptor, int32_t code, void* out) noexcept {
  if (volume == nullptr || volume->session == nullptr) return -200;
  ZQSESS* s = zqecall(volume->session);
  if (descriptor == nullptr || out == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCVSTAT);
  const StatNeeds needs = stat_needs(code);
  if (needs == StatNeeds::refused) return fail(s, ZQEARG, zq::WHO_ZQCVSTAT);
  if (needs != StatNeeds::memory && volume->data_fd < 0) return fail(s, ZQECATRD, zq::WHO_ZQCVSTAT);
  if (needs == StatNeeds::fresh_header && !exclusive(volume) && zqcvrhdr(volume, descriptor) != 0) return -1;

  const uint16_t flags = volume->flags;
  uint32_t value = 0;
  switch (code) {
    case 2: value = volume->entry_size; break;
    case 4: value = flags & cv::kUpdateLock; break;
    case 5: value = flags & cv::kHasDocuments; break;
    case 7: value = flags & cv::kSkipDocumentCheck; break;
    case 10: value = flags & cv::kLimitExtension; break;
    case 11: value = volume->flag_word & cv::kBuildRunning; break;
    case 16: value = volume->header_size; break;
    case 64:
      if (sequential(volume)) return 0;
      value = volume->check_date;
      break;
    case 131: value = flags & cv::kWideFieldIds; break;
    case 256: value = flags & cv::kBusy; break;
    case 32:
    case 128: {
      const uint16_t narrow = code == 32 ? flags : volume->header_mark;
      std::memcpy(out, &narrow, sizeof narrow);
      return 0;
    }
    default:
      if (file_answer(volume, descriptor, code, &value) != 0) return -1;
      break;
  }
  std::memcpy(out, &value, sizeof value);
  return 0;
}

// Sets an attribute from *value (an int32_t; 256 flag bytes for code 3).
// Code 6 does nothing; code 130 takes the volume exclusively (non-zero) or
// ends the hold (zero). Every other code is changed under the catalog lock
// on a freshly read header (unless held exclusively), which is written back
// when the change took. 0, or -1 (who 79): 8 for an unknown code, one
// without a setting, a refused value or a NULL value; 17 when the volume is
// not open; 23 for an update lock already set; the lock's, the header's or
// the release's error. -200 for a NULL volume or one without a session.
ZQAPI int32_t zqcvset(ZQCVOL* volume, ZQCDESC* descriptor, int32_t code, const void* value) noexcept {
  if (volume == nullptr || volume->session == nullptr) return -200;
  ZQSESS* s = zqecall(volume->session);
  if (descriptor == nullptr || value == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCVSET);
  if (code == 6) return 0;
  if (code != 130 && !settable_under_lock(code)) return fail(s, ZQEARG, zq::WHO_ZQCVSET);
  if (volume->data_fd < 0) return fail(s, ZQECATRD, zq::WHO_ZQCVSET);
  int32_t n = 0;
  if (code != 3) std::memcpy(&n, value, sizeof n);
  if (code == 130) return n != 0 ? take_exclusive(volume, descriptor) : end_exclusive(volume, descriptor);

  if (zqcvlock(volume) != 0) return -1;
  zq::FirstFailure first(s);
  if (!exclusive(volume) && zqcvrhdr(volume, descriptor) != 0) first.keep();
  if (!first.failed()) {
    uint16_t& flags = volume->flags;
    const auto low16 = static_cast<uint16_t>(n);
    bool refused = false;
    switch (code) {
      case 3: {
        const auto* bytes = static_cast<const unsigned char*>(value);
        for (int32_t c = 0; c < 256; ++c) {
          const auto bit = static_cast<unsigned char>(0x80u >> (c % 8));
          unsigned char& byte = descriptor->charset[c / 8];
          byte = static_cast<unsigned char>(bytes[c] != 0 ? byte | bit : byte & ~bit);
        }
        break;
      }
      case 4:
        if (n != 0 && (flags & cv::kUpdateLock) != 0) {
          (void)fail(s, ZQEBUSY, zq::WHO_ZQCVSET);
          first.keep();
        }
        set_flag(&flags, cv::kUpdateLock, n != 0);
        break;
      case 5: flags |= cv::kHasDocuments; break;
      case 7: set_flag(&flags, cv::kSkipDocumentCheck, n != 0); break;
      case 10: set_flag(&flags, cv::kLimitExtension, n != 0); break;
      case 11: set_flag(&volume->flag_word, cv::kBuildRunning, n != 0); break;
      case 64: volume->check_date = static_cast<uint32_t>(n); break;
      case 201:
        refused = descriptor->node_size != 0;
        if (!refused) descriptor->node_size = low16;
        break;
      case 211: descriptor->text_size = low16; break;
      case 212: descriptor->mark_size = low16; break;
      case 213: descriptor->field_count = low16; break;
      case 256: set_flag(&flags, cv::kBusy, n != 0); break;
      case 512:
        refused = low16 < kLeastMaxFields;
        if (!refused) descriptor->max_fields = low16;
        break;
      default:  // 4096
        descriptor->format = (n & 0xFF) == kBadFormat ? kBadFormat : kCurrentFormat;
        break;
    }
    if (refused) {
      (void)fail(s, ZQEARG, zq::WHO_ZQCVSET);
      first.keep();
    }
    if (!first.failed() && zqcvwhdr(volume, descriptor) != 0) first.keep();
  }
  if (zqcvunlk(volume) != 0) first.keep();
  return first.finish();
}

// Deletes both files of a volume, the index file first; a missing file
// counts as deleted. 0, or -1 with the first failure (50, who 78); both are
// tried.
ZQAPI int32_t zqcvdel(ZQSESS* s, const char* data_path, const char* index_path) noexcept {
  if (s == nullptr) return -200;
  zq::FirstFailure first(s);
  if (zqcvrmf(s, index_path) != 0) first.keep();
  if (zqcvrmf(s, data_path) != 0) first.keep();
  return first.finish();
}

// Deletes one file; a NULL or empty path, or a file that does not exist,
// counts as deleted. 0, or -1 with 50 (who 78, the errno as sub-code).
ZQAPI int32_t zqcvrmf(ZQSESS* s, const char* path) noexcept {
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (path == nullptr || path[0] == '\0' || zqrfdel(s, path) == 0) return 0;
  if (s->error.zqerrno == ZQENOENT) {
    (void)zqecall(s);
    return 0;
  }
  return fail(s, ZQEUNLINK, zq::WHO_ZQCVRMF, s->error.zqerrsub);
}

ZQAPI int32_t zqcvsize(void) noexcept { return static_cast<int32_t>(sizeof(ZQCVOL)); }

// The version text of the catalog layer, "6.1D31", into a buffer of at
// least 10 bytes. 0, or -1 with 8 (who 2071) for a NULL buffer.
ZQAPI int32_t zqcvver(ZQSESS* s, char* buffer) noexcept {
  if (s == nullptr) return -200;
  (void)zqecall(s);
  if (buffer == nullptr) return fail(s, ZQEARG, zq::WHO_ZQCVVER);
  return zqusprnt(s, buffer, kVersionRoom, "%d.%d%s", &kVersionMajor, &kVersionMinor, kVersionSuffix) == 0 ? 0
                                                                                                           : -1;
}

}  // extern "C"
