// record_writing.cc: the record interface of catalog handles, writing side:
// a record written from a record buffer (zqchwr), changes merged into a
// record read before (zqchrw), a stored record rewritten by streaming its
// fields through (zqcsrwrt, zqcrrwc), and the immediate indexing that could
// not run (zqcdodyx); with them the writing half of the field streams: a
// record written field by field (zqcswrt, zqcfput) and the indexing hook
// that finishes it at the stream's close.
//
// Every write goes through the write core (zqcwcore): the checks of the
// document entry, the pending dynamic-index update of the handle ({kind,
// record}: 1 a new record, 2 a changed one, 4 a removed one), then the
// record writer, which checks the record's size, opens the driver's write
// stream under the record key and writes the body in its fixed order: the
// write time, the document entry, the entry date, the user fields.
//
// The stored file name keeps its letter case: the key hash folds case by
// itself, so a record is found whatever the case of the name asked for, and
// the find then compares names exactly. The record key is the stored name
// immediately followed by the translated filter list; a directory record's
// key is its name alone.
//
// The status bits that a document check sets in a buffer (0x80, 0x100,
// 0x400) are never written and never count as a change.
//
// On a collection held by a server a write is one request to the server's
// catalog handle (12 the write core, 47 the rewrite, 44 a field of a write
// stream), the record going in its wire form (record_wire.cc) with its text
// lengths taken from its texts. The server keeps the record stream of a
// stream write and of a rewrite's read-back and announces it after the
// reply; it is attached as the handle's write or read stream
// (remote_streams.cc). zqchrw merges on this side, reading and writing
// through the requests of zqchrd and zqchwr.
#include "bpi/catalog/record_writing.h"

#include <cstring>

#include "bpi/catalog/field_streams.h"
#include "bpi/catalog/index_driver.h"
#include "bpi/catalog/record_streams.h"
#include "bpi/catalog/records.h"
#include "bpi/catalog/volume.h"
#include "bpi/documents/document_files.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

int32_t (*zqcwdyx)(ZQCH* handle, ZQBH* block) noexcept = zqcdyx;

namespace {

using zq::fail;
using zq::on_handle;
namespace cv = zq::cv;
namespace cd = zq::cd;

constexpr uint16_t kOpenWrite = 0x02;
constexpr uint16_t kIndexAtOnce = 0x10;  // share mode: record writes reach the dynamic index at once
constexpr int32_t kNameRoom = 256;       // a stored file name or filter list and its NUL
constexpr int32_t kInternalTable = 'z';  // filter lists: foreign to internal
constexpr int32_t kLowestEntryWord = 32;
constexpr int32_t kDateKind = 8;         // zqudnix: seconds since 1970 to a packed date
constexpr int32_t kFirstDateRoom = 18;   // characters of a first date given as text
constexpr int32_t kCopyPiece = 256;      // bytes moved at a time between streams
constexpr uint32_t kLargestNarrowId = 254;
constexpr uint32_t kLargestWideId = 64010;

// Field ids the writer gives.
constexpr uint16_t kFileName = 3;
constexpr uint16_t kEntryTime = 5;
constexpr uint16_t kFilterList = 6;
constexpr uint16_t kEntryWord = 7;
constexpr uint16_t kEntryFlags = 8;
constexpr uint16_t kDateNumber = 23;
constexpr uint16_t kCounted = 24;
constexpr uint16_t kWriteTime = 26;
constexpr uint16_t kDate = 31;

// Record status bits.
constexpr uint16_t kRemoved = 0x01;
constexpr uint16_t kMainIndexed = 0x02;
constexpr uint16_t kKindBit = 0x08;
constexpr uint16_t kBuildMark = 0x10;
constexpr uint16_t kDirectory = 0x20;
constexpr uint16_t kReflected = 0x40;
constexpr auto kUnstored = static_cast<uint16_t>(cd::kUnstoredStatus);

// Entry flags.
constexpr uint16_t kEntryDate = 0x01;       // the entry time's date is the record's first date
constexpr uint16_t kAskFile = 0x04;         // take the entry time from the document file
constexpr uint16_t kRelativeFlags = 0x28;   // make the name relative first (zqbfrel)

// Pending update kinds.
constexpr uint16_t kNewRecord = 1;
constexpr uint16_t kChangedRecord = 2;

// File information requests of the entry check: time, kind, permissions.
constexpr int32_t kDirectoryRequest = 0x5C;
constexpr int32_t kFileRequest = 0x6C;
constexpr uint16_t kKindBits = ZQUFDIR | ZQUFFILE;

// Mode bits of zqchrw and zqcsrwrt.
constexpr int32_t kAdd = 0x01;
constexpr int32_t kReadBack = 0x02;
constexpr int32_t kTakeEntry = 0x04;

// The rewrite's read-back: the buffer's record, lock bits 0x10, every field.
constexpr int32_t kReadBackHow = 0x11;

ZQCDESC* descriptor_of(ZQBH* h) noexcept {
  return reinterpret_cast<ZQCDESC*>(reinterpret_cast<char*>(h) + h->descriptor_offset);
}
const ZQCDRV& driver_of(const ZQCDESC* d) noexcept { return zqcvsw[d->kind == 1 ? 1 : 0]; }
bool remote(const ZQBH* h) noexcept { return (h->flags & ZQBHFREMOTE) != 0; }
bool at_once(const ZQBH* h) noexcept { return (h->share_mode & kIndexAtOnce) != 0; }
bool open_stream(const ZQSTREAM* stream) noexcept { return stream != nullptr && (stream->flags & ZQSFOPEN) != 0; }
bool stream_in_use(const ZQCH* c) noexcept { return open_stream(c->read_stream) || open_stream(c->write_stream); }
bool has_entry(const ZQCREC* r) noexcept { return r->entry_count > 0 && r->entries != nullptr; }
int32_t id_width(const ZQCVOL* v) noexcept { return (v->flags & cv::kWideFieldIds) != 0 ? 2 : 1; }

void clear_pending(ZQCH* c) noexcept {
  c->pending.kind = 0;
  c->pending.record = 0;
}

// Whether a record buffer has fields it cannot be read from: a table
// missing, or a counted value with bytes and no pointer to them (a text
// without a pointer is empty).
bool bad_fields(const ZQCREC* r) noexcept {
  if (r->field_count <= 0) return false;
  if (r->fields == nullptr) return true;
  for (int32_t i = 0; i < r->field_count; ++i) {
    const ZQCFLD& f = r->fields[i];
    if (f.tag == kCounted && f.length > 0 && f.value == nullptr) return true;
  }
  return false;
}

// The bytes of a text value without its NUL.
int32_t text_length(const ZQCFLD& f) noexcept {
  return f.value != nullptr ? static_cast<int32_t>(std::strlen(static_cast<const char*>(f.value))) : 0;
}

// The value bytes of a field as the writer writes them: a counted value's
// length, a text up to its NUL.
int32_t value_length(const ZQCFLD& f) noexcept { return f.tag == kCounted ? f.length : text_length(f); }

// Whether two fields hold the same value.
bool same_value(const ZQCFLD& a, const ZQCFLD& b) noexcept {
  const int32_t n = value_length(a);
  if (n != value_length(b)) return false;
  return n == 0 || std::memcmp(a.value, b.value, static_cast<std::size_t>(n)) == 0;
}

// Gives up a write stream: it is failed first, so that its close commits
// nothing, then closed; the error that made the caller give up is kept. -1.
int32_t abandon_write(ZQSESS* s, ZQSTREAM* stream) noexcept {
  const ZQERR kept = s->error;
  if (open_stream(stream)) {
    (void)zqcdpnxt(stream, 0, 0);  // id 0 fails the stream
    (void)zqfclose(stream);
  }
  s->error = kept;
  return -1;
}

// Flushes the volume with release, keeping the error block.
void release_volume(ZQSESS* s, ZQCVOL* v, ZQCDESC* d) noexcept {
  const ZQERR kept = s->error;
  (void)driver_of(d).flsh(v, 1);
  s->error = kept;
}

// The catalog's record count (code 1). 0, or -1 with the error.
int32_t record_count(ZQCVOL* v, ZQCDESC* d, int32_t* count) noexcept { return zqcvstat(v, d, 1, count); }

// The checks of a document entry's word and filter list: 12 (who) for a
// word below 32; the filter find's error (80) unless the record is a
// directory record whose list is "identify". 0 or -1.
int32_t check_entry(ZQSESS* s, const ZQCREC* r, int32_t who) noexcept {
  const ZQCDOC& e = r->entries[0];
  if (e.zone < kLowestEntryWord) return fail(s, ZQESYNTAX, who, e.zone);
  if ((r->status & kDirectory) != 0 && std::strcmp(e.filters, "identify") == 0) return 0;
  ZQFLTOPEN open = nullptr;
  ZQFLTINFO info = nullptr;
  return zqfhfind(s, e.filters, &open, &info, 0) == 0 ? 0 : -1;
}

// The entry time from the document file: its modification time, when the
// file is of the record's kind and readable. 0, or -1: 43 (who) for a file
// of the wrong kind, 15 without a time or read permission, the
// information's error.
int32_t take_file_time(ZQSESS* s, ZQBH* h, ZQCREC* r, int32_t who) noexcept {
  const bool directory = (r->status & (kKindBit | kDirectory)) == kDirectory;
  const int32_t request = directory ? kDirectoryRequest : kFileRequest;
  ZQUFATTR info{};
  if (zq::document_file_info(s, h, r, nullptr, request, &info) != 0) return -1;
  const auto wanted = static_cast<uint16_t>(request & ~0x08);
  const auto missing = static_cast<uint16_t>(wanted & ~info.answered);
  if ((missing & kKindBits) != 0) return fail(s, ZQEIO, who);
  if (missing != 0) return fail(s, ZQEACCES, who);
  r->entries[0].time = info.mtime;
  return 0;
}

// The names of a record's entry as stored and the record key.
struct StoredNames {
  char name[kNameRoom];
  char filters[kNameRoom];
  char key[2 * kNameRoom];
};

// Translates the entry's names (the file name without case folding, the
// filter list into the internal set) and makes the key. 0, or -1: 36 for a
// name that does not fit, the translation's error.
int32_t stored_names(ZQSESS* s, const ZQCREC* r, StoredNames* out) noexcept {
  const ZQCDOC& e = r->entries[0];
  if (zqcti(s, e.file_name, out->name, kNameRoom, 0) != 0) return -1;
  if (zqnttr(s, e.filters, -1, out->filters, kNameRoom, 0, kInternalTable, nullptr) < 0) return -1;
  const std::size_t name = std::strlen(out->name);
  std::memcpy(out->key, out->name, name + 1);
  if ((r->status & kDirectory) == 0) std::memcpy(out->key + name, out->filters, std::strlen(out->filters) + 1);
  return 0;
}

// The record size check (who 1235) of a buffer write: 70 for a reserved or
// out-of-range tag, 71 for a first date text longer than 18 characters or
// an empty later date text (the driver would store both and misread them),
// 36 for more fields than the catalog allows or a record larger than its
// value capacity. 0 or -1.
int32_t check_size(ZQSESS* s, const ZQCVOL* v, const ZQCDESC* d, const ZQCREC* r, const StoredNames* names,
                   bool dates) noexcept {
  constexpr int32_t who = zq::WHO_ZQCWSIZE;
  const int32_t w = id_width(v);
  const uint32_t largest = w == 2 ? kLargestWideId : kLargestNarrowId;
  int64_t size = w + 4;
  int64_t count = 0;
  if (names != nullptr) {
    size += 6 * w + 8 + static_cast<int64_t>(std::strlen(names->name)) + std::strlen(names->filters);
  }
  if (dates) {
    size += 4;
    count = 1;
  }
  bool first_date = true;
  for (int32_t i = 0; i < r->field_count; ++i) {
    const ZQCFLD& f = r->fields[i];
    const uint16_t tag = f.tag;
    if (tag == 0) continue;
    if (tag > largest || tag == kFileName || tag == kEntryTime || tag == kFilterList || tag == kEntryWord ||
        tag == kEntryFlags || tag == kWriteTime) {
      return fail(s, ZQERSVTAG, who, tag);
    }
    if (tag == kCounted) {
      size += f.length + 2;  // the count goes before the bytes
      ++count;
    } else if (tag == kDate) {
      if (dates) continue;
      const int32_t n = text_length(f);
      ++count;
      if (first_date) {
        if (n > kFirstDateRoom) return fail(s, ZQEFLDVAL, who, tag);
        size += 4;
        first_date = false;
      } else {
        if (n == 0) return fail(s, ZQEFLDVAL, who, tag);
        size += n + 1;
      }
    } else {
      size += text_length(f) + 1;
      ++count;
    }
  }
  if (count > d->max_fields || size + w * count > d->value_capacity) return fail(s, ZQERECFULL, who);
  return 0;
}

// Starts a field and writes a number of n bytes, or a text (n 0). 0, or -1
// with the stream's error.
int32_t put_number(ZQSTREAM* stream, uint16_t id, uint32_t value, int32_t n) noexcept {
  if (zqcdpnxt(stream, id, 0) != 0) return -1;
  return zqcwfint(stream, value, n) == 0 ? 0 : -1;
}
int32_t put_text(ZQSTREAM* stream, uint16_t id, const char* text) noexcept {
  if (zqcdpnxt(stream, id, 0) != 0) return -1;
  return text[0] == '\0' || zqcwfstr(stream, text, 0) == 0 ? 0 : -1;
}

// Writes a user field of the buffer: a counted value with its length, any
// other as a text. 0, or -1 with the stream's error.
int32_t put_field(ZQSTREAM* stream, const ZQCFLD& f) noexcept {
  if (f.tag != kCounted) return put_text(stream, f.tag, f.value != nullptr ? static_cast<const char*>(f.value) : "");
  if (zqcdpnxt(stream, kCounted, f.length) != 0) return -1;
  return f.length == 0 || zqcwfstr(stream, static_cast<const char*>(f.value), f.length) == 0 ? 0 : -1;
}

// The record writer (who 1120): writes record through the handle's write
// stream with the driver write flags; in ZQCWWHOLE mode the whole record,
// committed, in ZQCWSTREAM mode up to the entry date, the stream left open.
// The buffer gets the record number and the write time. 0, or -1: 36 for a
// name that does not fit, 67 when the parked write stream cannot be taken
// back, the size check's error, 97 when another process holds the catalog,
// the driver's error.
int32_t write_record(ZQCVOL* v, ZQCDESC* d, ZQCREC* r, ZQCH* c, int32_t mode, int32_t write_flags) noexcept {
  constexpr int32_t who = zq::WHO_ZQCWREC;
  ZQSESS* s = c->session;
  const int32_t w = id_width(v);
  const bool entry = has_entry(r);
  bool dates = false;
  if (entry) {
    ZQCDOC& e = r->entries[0];
    if (mode == ZQCWSTREAM || (e.flags & kEntryDate) != 0) {
      dates = (e.flags & kEntryDate) != 0;
    } else {
      bool user_dates = false;
      for (int32_t i = 0; i < r->field_count && !user_dates; ++i) user_dates = r->fields[i].tag == kDate;
      if (!user_dates) {
        e.flags |= kEntryDate;
        dates = true;
      }
    }
  }
  StoredNames names;
  if (entry && stored_names(s, r, &names) != 0) return -1;
  if (zqchsac(s, who, c, 2) != 0) return -1;
  if (mode == ZQCWWHOLE && check_size(s, v, d, r, entry ? &names : nullptr, dates) != 0) return -1;
  ZQCPOS p{r->record, static_cast<int16_t>(r->status)};
  ZQSTREAM* stream = driver_of(d).wr(v, d, c->write_stream, &p, entry ? names.key : nullptr, entry ? 1 : 0,
                                     write_flags);
  c->write_stream = stream;  // a reuse stream is gone when the open failed
  if (stream == nullptr) {
    if (zqegerr(s) == ZQELOCKED) (void)fail(s, ZQECONFL, who);
    return -1;
  }
  r->record = p.record;
  r->write_time = static_cast<uint32_t>(zqutime());
  if (put_number(stream, kWriteTime, r->write_time, 4) != 0) return abandon_write(s, stream);
  if (entry) {
    const ZQCDOC& e = r->entries[0];
    if (put_text(stream, kFileName, names.name) != 0 || put_number(stream, kEntryTime, e.time, 4) != 0 ||
        put_text(stream, kFilterList, names.filters) != 0 ||
        put_number(stream, kEntryWord, static_cast<uint16_t>(e.zone), w) != 0 ||
        put_number(stream, kEntryFlags, e.flags, 2) != 0) {
      return abandon_write(s, stream);
    }
    if (dates && put_number(stream, kDateNumber, static_cast<uint32_t>(zqudnix(static_cast<int32_t>(e.time), kDateKind)), 4) != 0) {
      return abandon_write(s, stream);
    }
  }
  if (mode == ZQCWSTREAM) return 0;
  for (int32_t i = 0; i < r->field_count; ++i) {
    const ZQCFLD& f = r->fields[i];
    if (f.tag == 0 || (dates && f.tag == kDate)) continue;
    if (put_field(stream, f) != 0) return abandon_write(s, stream);
  }
  return zqfclose(stream);
}

// Runs the pending update of the handle: success clears it. 0, or -1 with
// the indexing's error (the update stays pending).
int32_t run_pending(ZQCH* c, ZQBH* h) noexcept {
  if (c->pending.kind == 0) return 0;
  if (zqcwdyx(c, h) != 0) return -1;
  clear_pending(c);
  return 0;
}

// Puts the fields of the changes with tag (0: any non-zero tag) that are
// not yet placed (their position word 0) into the write stream, marking
// them placed. 0, or -1.
int32_t put_unplaced(ZQSTREAM* stream, ZQCREC* changes, uint16_t tag) noexcept {
  for (int32_t i = 0; i < changes->field_count; ++i) {
    ZQCFLD& f = changes->fields[i];
    if (f.tag == 0 || f.position != 0 || (tag != 0 && f.tag != tag)) continue;
    f.position = 1;
    if (put_field(stream, f) != 0) return -1;
  }
  return 0;
}

bool has_tag(const ZQCREC* r, uint16_t tag) noexcept {
  for (int32_t i = 0; i < r->field_count; ++i) {
    if (r->fields[i].tag == tag) return true;
  }
  return false;
}

// Moves the current value of the read stream into a new field of the write
// stream. 0, or -1 with the error of either.
int32_t copy_field(ZQSTREAM* from, ZQSTREAM* to, uint16_t id, int32_t count) noexcept {
  if (zqcdpnxt(to, id, count) != 0) return -1;
  char piece[kCopyPiece];
  for (;;) {
    const int32_t n = zqfread(piece, 1, kCopyPiece, from);
    if ((from->flags & ZQSFERR) != 0) return -1;
    if (n > 0 && zqfwrite(piece, 1, n, to) != n) return -1;
    if (n < kCopyPiece) return 0;
  }
}

// The field copy of the rewrite core: stored fields from the read stream,
// the changes' fields placed by mode. 0, or -1.
int32_t copy_fields(ZQSESS* s, ZQSTREAM* from, ZQSTREAM* to, ZQCREC* changes, int32_t mode, bool drop_date,
                    int32_t dates) noexcept {
  const bool add = (mode & kAdd) != 0;
  for (int32_t i = 0; i < changes->field_count; ++i) changes->fields[i].position = 0;
  uint16_t previous = 0;
  for (;;) {
    uint16_t id = 0;
    int32_t at = 0;
    int32_t count = 0;
    if (zqcdgnxt(from, &id, &at, &count, dates) != 0) {
      if (zqegerr(s) != ZQEEOF) return -1;
      (void)zqecall(s);
      break;
    }
    if (drop_date && id == kDate) {
      drop_date = false;  // the stored entry date: the writer gave a fresh one
      continue;
    }
    if (id != previous) {
      // Replace: the new values of a tag go where its first stored one was;
      // add: after its last.
      const uint16_t placed = add ? previous : id;
      if (placed != 0 && put_unplaced(to, changes, placed) != 0) return -1;
      previous = id;
    }
    if (!add && has_tag(changes, id)) continue;
    if (copy_field(from, to, id, count) != 0) return -1;
  }
  if (add && previous != 0 && put_unplaced(to, changes, previous) != 0) return -1;
  return put_unplaced(to, changes, 0);
}

// ---- the merge of zqchrw ----

// The scratch entries of the merge.
struct Scratch {
  ZQCFLD* entries;
  int32_t capacity;
  int32_t used;
};

// Copies a field into the scratch area. false when it is full.
bool take(Scratch* out, const ZQCFLD& f) noexcept {
  if (out->used >= out->capacity) return false;
  ZQCFLD& e = out->entries[out->used++];
  e = ZQCFLD{};
  e.tag = f.tag;
  e.length = f.length;
  e.value = f.value;
  return true;
}

// Places every unplaced field of C with tag. The count of C's fields with
// the tag (placed or not), or -1 when the scratch area is full. With run
// (the stored fields of the tag, run_length of them), changed is set when a
// placed value differs from the stored one at its place in the run, or
// when the run is of another length; a later run of a tag that C has, whose
// values were placed at the first, is dropped: a change as well.
int32_t place(Scratch* out, ZQCREC* c, uint16_t tag, const ZQCFLD* run, int32_t run_length, bool* changed) noexcept {
  int32_t count = 0;
  int32_t placed = 0;
  for (int32_t i = 0; i < c->field_count; ++i) {
    ZQCFLD& f = c->fields[i];
    if (f.tag != tag) continue;
    ++count;
    if (f.position != 0) continue;
    f.position = 1;
    if (!take(out, f)) return -1;
    if (run != nullptr && (placed >= run_length || !same_value(f, run[placed]))) *changed = true;
    ++placed;
  }
  if (run != nullptr && count != 0 && placed != run_length) *changed = true;
  return count;
}

bool same_entry(const ZQCDOC& a, const ZQCDOC& b) noexcept {
  return a.time == b.time && a.zone == b.zone && a.flags == b.flags && std::strcmp(a.file_name, b.file_name) == 0 &&
         std::strcmp(a.filters, b.filters) == 0;
}

// Merges changes C into the stored record R (who 56). 1 changed, 0 not,
// -1 with 36 when the scratch area runs full.
int32_t merge(ZQSESS* s, ZQCREC* c, ZQCREC* r, Scratch* out, int32_t mode) noexcept {
  constexpr int32_t who = zq::WHO_CW_MERGE;
  bool changed = false;
  for (int32_t i = 0; i < c->field_count; ++i) c->fields[i].position = 0;
  const bool add = (mode & kAdd) != 0;
  if (add) changed = c->field_count > 0;
  for (int32_t i = 0; i < r->field_count;) {
    const uint16_t tag = r->fields[i].tag;
    int32_t end = i;
    while (end < r->field_count && r->fields[end].tag == tag) ++end;
    if (add) {
      for (int32_t j = i; j < end; ++j) {
        if (tag != 0 && !take(out, r->fields[j])) return fail(s, ZQERECFULL, who);
      }
      if (tag != 0 && place(out, c, tag, nullptr, 0, &changed) < 0) return fail(s, ZQERECFULL, who);
    } else {
      const int32_t count = tag != 0 ? place(out, c, tag, r->fields + i, end - i, &changed) : 0;
      if (count < 0) return fail(s, ZQERECFULL, who);
      for (int32_t j = i; j < end && count == 0; ++j) {
        if (!take(out, r->fields[j])) return fail(s, ZQERECFULL, who);
      }
    }
    i = end;
  }
  for (int32_t i = 0; i < c->field_count; ++i) {
    ZQCFLD& f = c->fields[i];
    if (f.tag == 0 || f.position != 0) continue;
    f.position = 1;
    if (!take(out, f)) return fail(s, ZQERECFULL, who);
    changed = true;
  }
  if (changed) {
    std::memcpy(r->fields, out->entries, static_cast<std::size_t>(out->used) * sizeof(ZQCFLD));
    r->field_count = static_cast<int16_t>(out->used);
  }
  if (c->record != 0 && c->record != r->record) {
    r->record = c->record;
    changed = true;
  }
  if (((c->status ^ r->status) & ~kUnstored) != 0) {
    r->status = c->status;
    changed = true;
  }
  if (has_entry(c)) {
    if (!has_entry(r)) {
      r->entries = c->entries;
      r->entry_count = c->entry_count;
      changed = true;
    } else if (!same_entry(c->entries[0], r->entries[0])) {
      r->entries = c->entries;
      changed = true;
    }
  }
  return changed ? 1 : 0;
}

// The indexing hook of a write stream's close (who of the handle's pin
// 1197): the driver's close commits the record, then the pending update
// runs and the volume is released (not while another process holds the
// dynamic index), and the handle's idle streams are parked. A stream closed
// already has nothing left to finish. 0 or -1.
int32_t indexing_close(ZQSTREAM* stream) noexcept {
  const zq::cs::HookData data = zq::cs::hook_data(stream);
  ZQCH* c = data.handle;
  const ZQSCLOSE previous = data.previous;
  if ((stream->flags & ZQSFOPEN) == 0) {
    zq::cs::park_again(c, stream, 2);
    return previous(stream);
  }
  ZQSESS* s = stream->session;
  if (previous(stream) != 0) {
    clear_pending(c);  // nothing was written
    return -1;
  }
  ZQBH* h = nullptr;
  ZQCVOL* v = nullptr;
  const int32_t pin = zqchpin(zq::WHO_CS_HOOK, c, nullptr, &h, &v);
  if (pin != 0) return fail(s, pin, zq::WHO_CS_HOOK);
  zq::FirstFailure first(s);
  if (!remote(h)) {
    const bool indexed = run_pending(c, h) == 0;
    if (!indexed) first.keep();
    if (indexed || zqegerr(s) != ZQEDYXHELD) release_volume(s, v, descriptor_of(h));
  }
  if (zqchspk(s, zq::WHO_CS_HOOK, c, 3) != 0) first.keep();
  const int32_t unpinned = zqchunpn(zq::WHO_CS_HOOK, c, h);
  if (unpinned != 0 && !first.failed()) {
    (void)fail(s, unpinned, zq::WHO_CS_HOOK);
    first.keep();
  }
  return first.finish();
}

// ---- records of a server ----

constexpr int32_t kShortForm = 0;   // a record sent with its text lengths taken from the texts
constexpr int32_t kFullForm = 1;    // a record received with its value positions and write time
constexpr int32_t kEndMessage = 1;  // the record's last element ends the request

// Sends the request of a write (12) or rewrite (47): the opcode, the
// server's catalog id, the letter "n" and the mode, then the record, which
// ends the request; then reads the reply's status. 0, or -1 (the receiver's
// refusal of the record, the server's error, or the transport's).
int32_t send_record(ZQSESS* s, ZQCH* c, ZQBH* h, const zq::RemoteRequest& q, uint16_t opcode, ZQCREC* r,
                    int32_t mode) noexcept {
  const auto id = static_cast<uint32_t>(c->remote_id);
  const int letter = zq::names_as_is(h);
  const int sent_mode = mode;
  if (zqnprntf(s, q.channel, q.form.request[0], &opcode, &id, &letter, &sent_mode) != 0 ||
      zqnwcinf(s, q.channel, r, kShortForm, kEndMessage, letter != 0 ? 1 : 0) != 0 ||
      zq::read_status(s, q.channel, q.form.reply[0]) != 0)
    return -1;
  return 0;
}

// Request 12, the write core on a server's catalog handle: the record goes
// to the server, which runs its own write core, and the record number it
// assigned comes back into the buffer. A stream write, which took the
// parked write stream back first, then attaches the server's write stream.
int32_t remote_write(ZQCH* c, ZQBH* h, ZQCREC* r, int32_t mode) noexcept {
  constexpr int32_t who = zq::WHO_ZQCWCORE;
  ZQSESS* s = c->session;
  if (mode == ZQCWSTREAM && zqchsac(s, who, c, 2) != 0) return -1;
  zq::RemoteRequest q{};
  if (!zq::start_request(s, c, h, zq::kRequestRecordWrite, who, &q)) return -1;
  uint32_t record = 0;
  if (send_record(s, c, h, q, zq::kRequestRecordWrite, r, mode) != 0 ||
      zqnscanf(s, q.channel, q.form.reply[1], &record) != 0)
    return zq::failed_request(s, h, q.channel);
  r->record = static_cast<int32_t>(record);
  return zq::after_record(s, c, h, q.channel, mode, 2);
}

// Request 47, the rewrite on a server's catalog handle; with mode 0x02 the
// rewritten record comes back into the buffer and the handle's areas, and
// the server's read stream on it is attached as the handle's read stream.
int32_t remote_rewrite(ZQCH* c, ZQBH* h, ZQCREC* r, int32_t mode) noexcept {
  constexpr int32_t who = zq::WHO_ZQCSRWRT;
  ZQSESS* s = c->session;
  const bool read_back = (mode & kReadBack) != 0;
  if (read_back && zqchsac(s, who, c, 1) != 0) return -1;
  zq::RemoteRequest q{};
  if (!zq::start_request(s, c, h, zq::kRequestRecordRewrite, who, &q)) return -1;
  if (send_record(s, c, h, q, zq::kRequestRecordRewrite, r, mode) != 0 ||
      (read_back && zqnrcinf(q.channel, c, r, kFullForm, zq::names_as_is(h)) != 0))
    return zq::failed_request(s, h, q.channel);
  return zq::after_record(s, c, h, q.channel, read_back ? 1 : 0, 1);
}

// Request 44: the next field of the server's write stream, after the bytes
// written so far went to the server. A refused field puts the write stream
// into its error state, with no room left, so that every further write
// fails and its close reports the failure.
int32_t remote_put(ZQCH* c, ZQBH* h, uint16_t tag, int32_t count) noexcept {
  constexpr int32_t who = zq::WHO_ZQCFPUT;
  ZQSESS* s = c->session;
  ZQSTREAM* stream = c->write_stream;
  // The stream's own write-out sends its bytes to the server; it fails only
  // as ZQSFERR, and a stream failed before fails the field as well.
  if ((stream->flags & ZQSFDIRT) != 0 && stream->flush != nullptr) (void)stream->flush(-1, stream);
  if ((stream->flags & ZQSFERR) != 0) return s->error.zqerrno > 0 ? -1 : fail(s, ZQEIO, who);
  zq::RemoteRequest q{};
  if (!zq::start_request(s, c, h, zq::kRequestFieldPut, who, &q)) return -1;
  const uint16_t opcode = zq::kRequestFieldPut;
  const auto id = static_cast<uint32_t>(c->remote_id);
  const auto sent_count = static_cast<uint16_t>(count);
  if (zqnprntf(s, q.channel, q.form.request[0], &opcode, &id, &tag, &sent_count) != 0)
    return zq::failed_request(s, h, q.channel);
  if (zq::read_status(s, q.channel, q.form.reply[0]) != 0) {
    stream->flags |= ZQSFERR;
    stream->len = 0;
    return zq::failed_request(s, h, q.channel);
  }
  return 0;
}

}  // namespace

int32_t zqcwcore(ZQCH* c, ZQBH* h, ZQCVOL* v, ZQCREC* r, int32_t mode) noexcept {
  constexpr int32_t who = zq::WHO_ZQCWCORE;
  ZQSESS* s = c->session;
  clear_pending(c);  // a write starts from no pending update
  if (stream_in_use(c)) return fail(s, ZQESTRMOPN, who);
  if (r->entry_count > 1) return fail(s, ZQERECFULL, who);
  if (remote(h)) return remote_write(c, h, r, mode);
  ZQCDESC* d = descriptor_of(h);
  const bool immediate = at_once(h);
  if ((r->status & kRemoved) == 0 && has_entry(r)) {
    ZQCDOC& e = r->entries[0];
    if (check_entry(s, r, who) != 0) return -1;
    if ((e.flags & kRelativeFlags) != 0) {
      const ZQERR kept = s->error;
      (void)zqbfrel(s, c->collection, r, e.flags & kRelativeFlags);
      s->error = kept;
      e.flags &= static_cast<uint16_t>(~kRelativeFlags);
    }
    if ((e.flags & kAskFile) != 0 || immediate) {
      e.flags &= static_cast<uint16_t>(~kAskFile);
      if (take_file_time(s, h, r, who) != 0) return -1;
    }
  }
  uint16_t kind = 0;
  if (immediate) {
    int32_t count = 0;
    if (record_count(v, d, &count) != 0) return -1;
    const bool gone = (r->status & (kRemoved | kDirectory)) != 0;
    if (r->record == 0 || r->record > count) {
      kind = gone ? 0 : kNewRecord;
    } else {
      kind = gone ? ZQCPREMOVE : kChangedRecord;
    }
  }
  const auto cleared = static_cast<uint16_t>(immediate ? kMainIndexed | kBuildMark | kReflected : kReflected);
  r->status &= static_cast<uint16_t>(~(cleared | kUnstored));
  const bool deleting = (r->status & kRemoved) != 0 && kind == ZQCPREMOVE;
  const int32_t written = deleting ? driver_of(d).del(v, d, r->record, r->status)
                                   : write_record(v, d, r, c, mode, (c->flags & ZQCHFINPLACE) != 0 ? 0 : ZQCWFRESH);
  if (written != 0) {
    if (zqegerr(s) != ZQECONFL) release_volume(s, v, d);
    clear_pending(c);
    return -1;
  }
  c->pending.kind = kind;
  c->pending.record = kind != 0 ? r->record : 0;
  if (mode == ZQCWSTREAM && !deleting) return 0;
  if (run_pending(c, h) != 0) {
    if (zqegerr(s) != ZQEDYXHELD) release_volume(s, v, d);
    return -1;
  }
  release_volume(s, v, d);
  return 0;
}

int32_t zqcrrwc(ZQCH* c, ZQBH* h, ZQCVOL* v, ZQCREC* r, int32_t mode) noexcept {
  ZQSESS* s = c->session;
  ZQCDESC* d = descriptor_of(h);
  ZQCPOS p{r->record, 0};
  if (driver_of(d).sget(v, d, &p, 0) != 0) return -1;
  ZQCDOC own{};
  ZQCREC stored{};
  stored.entries = &own;
  stored.record = r->record;
  stored.status = static_cast<uint16_t>(p.status);
  if (zqcrload(v, d, &stored, c, nullptr, nullptr, 0, ZQCRALL | ZQCRREWRT, 0x10) != 0) return -1;
  ZQSTREAM* from = c->read_stream;
  const bool drop_date = stored.entry_count > 0 && (own.flags & kEntryDate) != 0;
  const int32_t dates = drop_date ? 0 : 1;
  stored.status = r->status;
  if ((mode & kTakeEntry) != 0) {
    stored.entries = r->entries;
    stored.entry_count = r->entry_count;
  }
  zq::FirstFailure first(s);
  if (write_record(v, d, &stored, c, ZQCWSTREAM, ZQCWFRESH) != 0) {
    first.keep();
  } else if (copy_fields(s, from, c->write_stream, r, mode, drop_date, dates) != 0) {
    first.keep();
    (void)abandon_write(s, c->write_stream);
  } else if (zqfclose(c->write_stream) != 0) {
    first.keep();
  }
  if (open_stream(from) && zqfclose(from) != 0) first.keep();
  if (!first.failed()) r->write_time = stored.write_time;
  return first.finish();
}

ZQAPI int32_t zqchwr(ZQSESS* s, ZQCH* c, ZQCREC* r) noexcept {
  constexpr int32_t who = zq::WHO_ZQCHWR;
  if (s == nullptr) return -200;
  if (c == nullptr || r == nullptr || (r->entry_count > 0 && r->entries == nullptr) || bad_fields(r)) {
    return fail(s, ZQEARG, who);
  }
  return on_handle(s, c, who, 2, [&](ZQBH* h, ZQCVOL* v) {
    if ((c->flags & ZQCHFREAD) != 0) return fail(s, ZQEACCES, who);
    return zqcwcore(c, h, v, r, ZQCWWHOLE);
  });
}

ZQAPI int32_t zqchrw(ZQSESS* s, ZQCH* c, ZQCREC* changes, ZQCREC* stored, int32_t mode) noexcept {
  constexpr int32_t who = zq::WHO_ZQCHRW;
  if (s == nullptr) return -200;
  if (c == nullptr || changes == nullptr || stored == nullptr || bad_fields(changes) || bad_fields(stored) ||
      (changes->entry_count > 0 && changes->entries == nullptr)) {
    return fail(s, ZQEARG, who);
  }
  Scratch scratch{};
  const int32_t checked = on_handle(s, c, who, 0, [&](ZQBH* h, ZQCVOL* v) {
    if (c->fields == nullptr || stored->fields == nullptr) return fail(s, ZQEARG, who);
    if ((h->open_mode & kOpenWrite) == 0 || (c->flags & ZQCHFDOUBLE) == 0 || (c->flags & ZQCHFENTRIES) != 0) {
      return fail(s, ZQEACCES, who);
    }
    if (changes->entry_count > 1) return fail(s, ZQERECFULL, who);
    ZQCDESC* d = descriptor_of(h);
    int32_t count = 0;
    if (!remote(h) && record_count(v, d, &count) != 0) return -1;
    if (!remote(h) && changes->record > count) return fail(s, ZQEEOF, who);
    // The second half of the table as it was laid out.
    scratch.capacity = zq::record_table_room(c);
    scratch.entries = c->fields + scratch.capacity;
    return 0;
  });
  if (checked != 0) return -1;
  const int32_t changed = merge(s, changes, stored, &scratch, mode);
  if (changed <= 0) return changed;
  stored->status &= static_cast<uint16_t>(~kMainIndexed);
  if (zqchwr(s, c, stored) != 0) return -1;
  changes->record = stored->record;
  return 0;
}

ZQAPI int32_t zqcsrwrt(ZQSESS* s, ZQCH* c, ZQCREC* r, ZQSTREAM** stream, int32_t mode) noexcept {
  constexpr int32_t who = zq::WHO_ZQCSRWRT;
  if (s == nullptr) return -200;
  if (c == nullptr || r == nullptr || ((mode & kReadBack) != 0 && stream == nullptr) || bad_fields(r) ||
      (r->entry_count > 0 && r->entries == nullptr)) {
    return fail(s, ZQEARG, who);
  }
  if (stream != nullptr) *stream = nullptr;
  return on_handle(s, c, who, 3, [&](ZQBH* h, ZQCVOL* v) {
    if ((c->flags & ZQCHFREAD) != 0) return fail(s, ZQEACCES, who);
    if (remote(h)) {
      if (remote_rewrite(c, h, r, mode) != 0) return -1;
      return (mode & kReadBack) != 0 ? zq::cs::hand_out(c, r, stream) : 0;
    }
    if ((r->status & kRemoved) != 0) return fail(s, ZQESYNTAX, who);
    bool any = false;
    for (int32_t i = 0; i < r->field_count && !any; ++i) any = r->fields[i].tag != 0;
    const bool rewrite = any || (mode & kTakeEntry) != 0;
    if ((mode & kTakeEntry) != 0 && has_entry(r) && check_entry(s, r, who) != 0) return -1;
    if (!rewrite && (mode & kReadBack) == 0) return 0;
    (void)zqecall(s);
    if (stream_in_use(c)) return fail(s, ZQESTRMOPN, who);
    if (zqchsac(s, who, c, 3) != 0) return -1;
    ZQCDESC* d = descriptor_of(h);
    if (rewrite) {
      uint16_t kind = 0;
      if (at_once(h)) {
        kind = (r->status & kDirectory) != 0 ? ZQCPREMOVE : kChangedRecord;
        r->status &= static_cast<uint16_t>(~(kMainIndexed | kBuildMark | kReflected));
      }
      r->status &= static_cast<uint16_t>(~kUnstored);
      int32_t done = zqcrrwc(c, h, v, r, mode);
      if (done == 0 && kind != 0) {
        c->pending.kind = kind;
        c->pending.record = r->record;
        done = zqcwdyx(c, h);
        if (done == -2) return -1;  // the volume is released already
        if (done == 0) clear_pending(c);
      }
      if (done != 0) {
        const int32_t error = zqegerr(s);
        if (error != ZQECONFL && error != ZQEDYXHELD) release_volume(s, v, d);
        return -1;
      }
    }
    if ((mode & kReadBack) == 0) {
      release_volume(s, v, d);
      return 0;
    }
    if (zqcrread(c, h, v, r, kReadBackHow, ZQCRALL, nullptr, 0, ZQCRSTREAM) != 0) return -1;
    return zq::cs::hand_out(c, r, stream);
  });
}

ZQAPI int32_t zqcdodyx(ZQSESS* s, ZQCH* c) noexcept {
  constexpr int32_t who = zq::WHO_ZQCDODYX;
  if (s == nullptr) return -200;
  if (c == nullptr) return fail(s, ZQEARG, who);
  return on_handle(s, c, who, 0, [&](ZQBH* h, ZQCVOL* v) {
    if (remote(h)) return fail(s, ZQENOTSUP, who);
    if (c->pending.kind == 0) return fail(s, ZQENOPEND, who);
    if (run_pending(c, h) != 0) return -1;
    release_volume(s, v, descriptor_of(h));
    return 0;
  });
}

ZQAPI int32_t zqcswrt(ZQSESS* s, ZQCH* c, ZQSTREAM** stream, ZQCREC* r) noexcept {
  constexpr int32_t who = zq::WHO_ZQCSWRT;
  if (s == nullptr) return -200;
  if (c == nullptr || r == nullptr || stream == nullptr || (r->entry_count > 0 && r->entries == nullptr)) {
    return fail(s, ZQEARG, who);
  }
  *stream = nullptr;
  return on_handle(s, c, who, 0, [&](ZQBH* h, ZQCVOL* v) {
    if ((c->flags & ZQCHFREAD) != 0) return fail(s, ZQEACCES, who);
    if (zqcwcore(c, h, v, r, ZQCWSTREAM) != 0) {
      const ZQERR kept = s->error;
      (void)zqchspk(s, who, c, 2);
      s->error = kept;
      return -1;
    }
    ZQSTREAM* w = c->write_stream;
    if (!open_stream(w)) return 0;  // the body was deleted
    if (zq::cs::install_hook(c, w, indexing_close) != 0) return -1;
    *stream = w;
    return 0;
  });
}

ZQAPI int32_t zqcfput(ZQSESS* s, ZQCH* c, uint16_t tag, int32_t count) noexcept {
  constexpr int32_t who = zq::WHO_ZQCFPUT;
  if (s == nullptr) return -200;
  if (c == nullptr || tag == 0) return fail(s, ZQEARG, who);
  return on_handle(s, c, who, 0, [&](ZQBH* h, ZQCVOL*) {
    if (!open_stream(c->write_stream)) return fail(s, ZQEACCES, who);
    if (remote(h)) return remote_put(c, h, tag, count);
    return zqcdpnxt(c->write_stream, tag, count);
  });
}
