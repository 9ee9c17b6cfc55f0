// records.cc: the record interface of catalog handles, reading side: a
// record read into a record buffer (zqchrd) or with selected fields into the
// caller's table and value buffer (zqcsrblk), the find of a document's
// record by its file name (zqcfrk, zqcdpcom), a record's status change
// (zqcrsi), and the steps every reader shares: the read core (zqcrread), the
// record load (zqcrload) and the document check.
//
// A record buffer ZQCREC belongs to the caller; a read points its entries at
// the handle's own entry buffer and, in buffer mode, its field table and
// values into the handle's areas, which the next read on the handle
// overwrites. The read stream a read opens is the handle's: a buffer read
// closes it, a stream read leaves it open at the first user field, and the
// public operations park it (zqchspk) before they return.
//
// The record key whose hash an index entry holds is the stored file name
// immediately followed by the translated filter list; a directory record's
// key is its name alone. The hash folds letter case by itself, so the find
// compares the names of its candidates exactly.
//
// On a collection held by a server every operation is one request to the
// server's catalog handle (8 read, 11 find, 13 status, 46 selected fields),
// and the record comes back in its wire form (record_wire.cc), bounded by
// the receiver's areas. The server keeps the read stream of a stream read
// and announces it after the record: it is attached as the handle's read
// stream (remote_streams.cc), whose fills fetch the user fields' bytes.
#include "bpi/catalog/records.h"

#include <algorithm>
#include <cstring>

#include "bpi/catalog/component_paths.h"
#include "bpi/catalog/field_streams.h"
#include "bpi/catalog/index_driver.h"
#include "bpi/catalog/record_wire.h"
#include "bpi/catalog/volume.h"
#include "bpi/documents/document_files.h"
#include "bpi/net/marshalling.h"
#include "bpi/net/remote_streams.h"
#include "bpi/net/requests.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
using zq::on_handle;
namespace cv = zq::cv;

constexpr uint16_t kOpenWrite = 0x02;
constexpr uint16_t kIndexAtOnce = 0x10;  // share mode: record writes reach the dynamic index at once
constexpr int32_t kFindFormat = 6;       // the oldest catalog format that finds by name
constexpr int32_t kLastRecord = 0x7FFFFFFF;
constexpr int32_t kNameRoom = 256;       // a stored file name or filter list and its NUL
constexpr int32_t kInternalTable = 'z';  // filter lists: foreign to internal
constexpr int32_t kMarkWords = 16;       // room for a record stream's position words

// Bits of the how word beside the step's.
constexpr int32_t kExact = 0x01;
constexpr int32_t kHowLockBits = 0x38;
constexpr int32_t kCheckDocument = 0x40;

// Field ids the load decodes.
constexpr uint16_t kFileName = 3;
constexpr uint16_t kEntryTime = 5;
constexpr uint16_t kFilterList = 6;
constexpr uint16_t kEntryWord = 7;
constexpr uint16_t kEntryFlags = 8;
constexpr uint16_t kCounted = 24;
constexpr uint16_t kWriteTime = 26;

// Record status bits.
constexpr uint16_t kRemoved = 0x01;
constexpr uint16_t kMainIndexed = 0x02;
constexpr uint16_t kCarried = 0x04;
constexpr uint16_t kKindBit = 0x08;
constexpr uint16_t kBuildMark = 0x10;
constexpr uint16_t kDirectory = 0x20;
constexpr uint16_t kReflected = 0x40;

// Entry flag 0x01: the entry time's date is the record's first date field.
constexpr uint16_t kEntryDate = 0x01;

// The request of the document check's file information: modification time
// and permission bits.
constexpr int32_t kCheckRequest = 0x4C;

// Hosts allocate field tables; every size is counted in sizeof(ZQCFLD).
static_assert(sizeof(void*) != 8 || sizeof(ZQCFLD) == 32, "ZQCFLD is 32 bytes on 64-bit systems");

ZQCDESC* descriptor_of(ZQBH* h) noexcept {
  return reinterpret_cast<ZQCDESC*>(reinterpret_cast<char*>(h) + h->descriptor_offset);
}
const ZQCDRV& driver_of(const ZQCDESC* d) noexcept { return zqcvsw[d->kind == 1 ? 1 : 0]; }
bool remote(const ZQBH* h) noexcept { return (h->flags & ZQBHFREMOTE) != 0; }
bool compound(const ZQBH* h) noexcept { return (h->flags & ZQBHFCOMPOUND) != 0; }
bool open_stream(const ZQSTREAM* stream) noexcept { return stream != nullptr && (stream->flags & ZQSFOPEN) != 0; }
bool stream_in_use(const ZQCH* c) noexcept { return open_stream(c->read_stream) || open_stream(c->write_stream); }

// The field-31 state of the driver for a record's user fields: the first
// date counts for value positions unless it is the entry's.
int32_t dates_counted(const ZQCREC* r) noexcept {
  return r->entry_count > 0 && (r->entries[0].flags & kEntryDate) != 0 ? 0 : 1;
}

// Closes a stream keeping the error that made the caller give up. -1.
int32_t abandon(ZQSESS* s, ZQSTREAM* stream) noexcept {
  const ZQERR kept = s->error;
  if (open_stream(stream)) (void)zqfclose(stream);
  s->error = kept;
  return -1;
}

// Reads the rest of the current value as a text into out (room bytes with
// its NUL). 0; 1 when it does not fit; -1 with the stream's error.
int32_t read_text(ZQSESS* s, ZQSTREAM* stream, char* out, const char* end, int32_t* length) noexcept {
  if (out >= end) return 1;
  char* p = out;
  if (zqcrfbch(stream, &p, end, length) == 0) return 0;
  return s->error.zqerrno != 0 ? -1 : 1;
}

// Copies the current value into the value area at *cursor, a text with its
// NUL, a counted binary value (id 24) as its bytes alone, and moves the
// cursor past it. 0; 1 when it does not fit before end; -1 with the error.
int32_t take_value(ZQSESS* s, ZQSTREAM* stream, uint16_t id, char** cursor, const char* end,
                   int32_t* length) noexcept {
  if (id != kCounted) {
    const int32_t got = read_text(s, stream, *cursor, end, length);
    if (got == 0) *cursor += *length + 1;
    return got;
  }
  char* p = *cursor;
  for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) {
    if (p >= end) return 1;
    *p++ = static_cast<char>(c);
  }
  if (s->error.zqerrno != 0) return -1;
  *length = static_cast<int32_t>(p - *cursor);
  *cursor = p;
  return 0;
}

// Adds a user field to the record's table of capacity entries. false when
// the table is full.
bool add_field(ZQCREC* r, int32_t capacity, uint16_t id, int32_t at, const char* value, int32_t length) noexcept {
  if (r->field_count >= capacity) return false;
  ZQCFLD& f = r->fields[r->field_count++];
  f = ZQCFLD{};
  f.position = at;
  f.value = value;
  f.length = static_cast<uint16_t>(length);
  f.tag = id;
  return true;
}

// The bytes of the handle's value area as it was laid out: it follows the
// field table and ends at the second value area, or at the end of the own
// buffer or of the caller's block. A catalog that raises its limits while
// the handle is open has records larger than this.
int64_t value_room(const ZQCH* c) noexcept {
  const char* end = c->second_values;
  if (end == nullptr) {
    end = (c->flags & ZQCHFCALLER) != 0 ? reinterpret_cast<const char*>(c->fields) + c->caller_size
                                          : c->buffer + c->buffer_size;
  }
  return end - c->values;
}

// Moves the stream to its next field: 0 with its id and value position, 1
// at the end of the record (the error cleared), -1 with the error.
int32_t next_field(ZQSESS* s, ZQSTREAM* stream, int32_t dates, uint16_t* id, int32_t* at) noexcept {
  int32_t counted = 0;
  if (zqcdgnxt(stream, id, at, &counted, dates) == 0) return 0;
  if (zqegerr(s) != ZQEEOF) return -1;
  (void)zqecall(s);
  return 1;
}

// Copies the current value to *cursor and adds its field to the record's
// table. 0, or -1: 36 (who) when the table or the value area is full, the
// stream's error.
int32_t take_field(ZQSESS* s, ZQSTREAM* stream, ZQCREC* r, int32_t capacity, uint16_t id, int32_t at,
                   char** cursor, const char* end, int32_t who) noexcept {
  char* value = *cursor;
  int32_t length = 0;
  const int32_t got = r->field_count < capacity ? take_value(s, stream, id, cursor, end, &length) : 1;
  if (got < 0) return -1;
  if (got > 0 || !add_field(r, capacity, id, at, value, length)) return fail(s, ZQERECFULL, who, id);
  return 0;
}

// Decodes one part of the document entry into the entry being read. 0, or
// -1: 28 (who) for a part of a second entry or an over-long text, the
// stream's error.
int32_t read_entry_part(ZQSESS* s, ZQSTREAM* stream, ZQCREC* r, uint16_t id, int32_t* dates) noexcept {
  constexpr int32_t who = zq::WHO_ZQCRLOAD;
  if (r->entry_count != 0) return fail(s, ZQEBADCAT, who, id);  // one entry is held already
  ZQCDOC& e = r->entries[0];
  uint32_t number = 0;
  int32_t length = 0;
  switch (id) {
    case kFileName:
    case kFilterList: {
      char* out = id == kFileName ? e.file_name : e.filters;
      const int32_t got = read_text(s, stream, out, out + kNameRoom, &length);
      if (got > 0) return fail(s, ZQEBADCAT, who, id);
      return got;
    }
    default:
      break;
  }
  if (zqcrfint(stream, &number) != 0) return -1;
  if (id == kEntryTime) {
    e.time = number;
  } else if (id == kEntryWord) {
    e.zone = static_cast<int16_t>(number);
  } else {
    e.flags = static_cast<uint16_t>(number);
    r->entry_count = 1;
    if ((e.flags & kEntryDate) != 0) *dates = 0;
  }
  return 0;
}

// The document check of a record read: the buffer's status gets 0x80 when
// the document file cannot be examined or has no modification time, 0x100
// when it is not readable, 0x400 when its modification time differs from
// the entry time in any bit but bit 0. A volume set to skip the check, or a
// record without an entry, is left as it is. The error block is kept.
void check_document(ZQSESS* s, ZQBH* h, const ZQCVOL* v, ZQCREC* r) noexcept {
  if (r->entry_count == 0 || (v->flags & cv::kSkipDocumentCheck) != 0) return;
  const ZQERR kept = s->error;
  ZQUFATTR info{};
  uint16_t found = 0;
  if (zq::document_file_info(s, h, r, nullptr, kCheckRequest, &info) != 0) {
    found = ZQCRMISSING;
  } else {
    if ((info.answered & ZQUFREAD) == 0) found |= ZQCRNOREAD;
    if ((info.answered & ZQUFTIME) == 0) {
      found |= ZQCRMISSING;
    } else if (((info.mtime ^ r->entries[0].time) & ~1u) != 0) {
      found |= ZQCRTOUCHED;
    }
  }
  s->error = kept;
  r->status = static_cast<uint16_t>(r->status | found);
}

// Whether the catalog's busy flag is set (code 256); an unreadable flag
// counts as set, so that nothing is retried on a guess.
bool catalog_busy(ZQSESS* s, ZQCVOL* v, ZQCDESC* d) noexcept {
  const ZQERR kept = s->error;
  int32_t busy = 1;
  if (zqcvstat(v, d, 256, &busy) != 0) busy = 1;
  s->error = kept;
  return busy != 0;
}

// The plain record number of a composite one.
int32_t plain_number(const ZQBH* h, int32_t composite) noexcept {
  return compound(h) ? composite >> h->member_bits : composite;
}

// Points a buffer at the handle's entry buffer and, in buffer mode, at its
// field table; the value area of the mode, or none.
char* prepare(ZQCH* c, ZQCREC* r, int32_t mode) noexcept {
  r->entries = reinterpret_cast<ZQCDOC*>(c->buffer);
  if (mode != ZQCRBUFFER) return nullptr;
  r->fields = c->fields;
  return c->values;
}

// Loads a candidate of a find: 0 loaded, 1 skipped for a lock or damage (the
// first such error kept in *remembered), -1 for another failure.
int32_t load_candidate(ZQCH* c, ZQCVOL* v, ZQCDESC* d, ZQCREC* r, char* values, int32_t how, int32_t selection,
                       const uint16_t* ids, int32_t id_count, ZQERR* remembered) noexcept {
  ZQSESS* s = c->session;
  if (zqcrload(v, d, r, c, values, ids, id_count, selection, how & kHowLockBits) == 0) return 0;
  const int32_t error = zqegerr(s);
  if (error != ZQELOCKED && error != ZQEBADCAT) return -1;
  if (remembered->zqerrno == 0) *remembered = s->error;
  (void)zqecall(s);
  return 1;
}

// The end of a find without a match: the remembered lock or damage (who),
// else the result.
int32_t end_of_find(ZQSESS* s, const ZQERR& remembered, int32_t result, int32_t who) noexcept {
  if (result == 0 && remembered.zqerrno != 0) return fail(s, remembered.zqerrno, who, remembered.zqerrsub);
  return result;
}

// A candidate that does not match: its stream, left open in stream mode, is
// closed. 0, or -1 with the close's error.
int32_t drop_candidate(ZQCH* c) noexcept {
  return open_stream(c->read_stream) ? zqfclose(c->read_stream) : 0;
}

// The key-hash find (see zqcdpcom).
int32_t zqcdphsh(ZQCH* c, ZQCVOL* v, ZQCDESC* d, const ZQCREC* key, int32_t first, int32_t last, ZQCREC* r,
                 int32_t how, int32_t selection, const uint16_t* ids, int32_t id_count, int32_t mode) noexcept {
  constexpr int32_t who = zq::WHO_ZQCDPHSH;
  ZQSESS* s = c->session;
  const ZQCDOC& k = key->entries[0];
  char text[2 * kNameRoom];
  if (zqcti(s, k.file_name, text, kNameRoom, 0) != 0) return -1;
  if ((key->status & kDirectory) == 0) {
    const auto used = static_cast<int32_t>(std::strlen(text));
    if (zqnttr(s, k.filters, -1, text + used, static_cast<int32_t>(sizeof text) - used, 0, kInternalTable, nullptr) < 0) {
      return -1;
    }
  }
  const uint16_t kind = key->status & (kKindBit | kDirectory);
  const bool both_carried = (key->status & (kCarried | kDirectory)) == (kCarried | kDirectory);
  const bool any_filters = (key->status & (kKindBit | kDirectory)) == (kKindBit | kDirectory);
  char* values = prepare(c, r, mode);
  ZQERR remembered{};
  ZQCPOS p{first > 0 ? first - 1 : 0, 0};
  for (;;) {
    const int32_t found = driver_of(d).find(v, d, text, &p, last);
    if (found <= 0) return end_of_find(s, remembered, found, who);
    const auto status = static_cast<uint16_t>(p.status);
    if ((status & (kKindBit | kDirectory)) != kind) continue;
    if (both_carried && (status & (kCarried | kDirectory)) != (kCarried | kDirectory)) continue;
    r->record = p.record;
    r->status = status;
    const int32_t loaded = load_candidate(c, v, d, r, values, how, selection, ids, id_count, &remembered);
    if (loaded < 0) return -1;
    if (loaded > 0) continue;
    if (r->entry_count > 0 && std::strcmp(r->entries[0].file_name, k.file_name) == 0 &&
        (any_filters || std::strcmp(r->entries[0].filters, k.filters) == 0)) {
      return 1;
    }
    if (drop_candidate(c) != 0) return -1;
  }
}

// A name made full and canonical for the directory scan: a relative name is
// taken in the collection's document directory. 0, or -1 with the error.
int32_t full_name(ZQSESS* s, ZQBH* h, const char* name, char* out) noexcept {
  char directory[zq::kFullNameSize];
  if (zqbhcpth(h, zq::kDocumentDirectoryComponent, directory) != 0) directory[0] = '\0';
  return zqutxf(s, name, out, directory, 0) != nullptr ? 0 : -1;
}

// The directory scan (see zqcdpcom).
int32_t zqcdpdir(ZQCH* c, ZQBH* h, ZQCVOL* v, ZQCDESC* d, const ZQCREC* key, int32_t first, int32_t last,
                 ZQCREC* r, int32_t how, int32_t selection, const uint16_t* ids, int32_t id_count,
                 int32_t mode) noexcept {
  constexpr int32_t who = zq::WHO_ZQCDPDIR;
  ZQSESS* s = c->session;
  char wanted[zq::kFullNameSize];
  char held[zq::kFullNameSize];
  if (full_name(s, h, key->entries[0].file_name, wanted) != 0) return -1;
  char* values = prepare(c, r, mode);
  ZQERR remembered{};
  for (int32_t n = first > 0 ? first : 1; n > 0 && n <= last; ++n) {
    ZQCPOS p{n, 0};
    if (driver_of(d).sget(v, d, &p, 0) != 0) {
      if (zqegerr(s) != ZQEEOF) return -1;
      (void)zqecall(s);
      break;
    }
    const auto status = static_cast<uint16_t>(p.status);
    if ((status & (kCarried | kKindBit | kDirectory)) != kDirectory) continue;
    r->record = n;
    r->status = status;
    const int32_t loaded = load_candidate(c, v, d, r, values, how, selection, ids, id_count, &remembered);
    if (loaded < 0) return -1;
    if (loaded > 0) continue;
    if (r->entry_count > 0) {
      if (full_name(s, h, r->entries[0].file_name, held) != 0) return -1;
      const int32_t related = zquflcmp(s, held, wanted);
      if (related < 0) return -1;
      if (related != 0) return 1;
    }
    if (drop_candidate(c) != 0) return -1;
    if (n == kLastRecord) break;
  }
  return end_of_find(s, remembered, 0, who);
}

// ---- records of a server ------------------------------------------------------

constexpr int32_t kFullForm = 1;  // records come with their value positions and write time

using zq::after_record;
using zq::names_as_is;
using zq::start_request;
using Remote = zq::RemoteRequest;

// What requests 8 and 46 send after the opcode: the catalog id, the
// buffer's record number when how has bit 0x01, how and the letter "n".
struct ReadStart {
  uint32_t id;
  uint32_t given;
  int how;
  int letter;
};

ReadStart read_start(const ZQCH* c, const ZQBH* h, const ZQCREC* r, int32_t how) noexcept {
  return {static_cast<uint32_t>(c->remote_id), static_cast<uint32_t>((how & kExact) != 0 ? r->record : 0), how,
          names_as_is(h)};
}

// The field ids of a selection, each as the format (the form's "n2"), then
// the empty format that sends the request. 0 or -1.
int32_t send_ids(ZQSESS* s, ZQNFB* channel, const char* format, const uint16_t* ids, int32_t id_count) noexcept {
  for (int32_t i = 0; i < id_count; ++i) {
    if (zqnprntf(s, channel, format, &ids[i]) != 0) return -1;
  }
  return zqnprntf(s, channel, "");
}

// The selection of a stream read after the request's first values: "nii"
// {selection, id count} and the ids, at formats[at]; a buffer read sends
// the request at once. 0 or -1.
int32_t send_selection(ZQSESS* s, ZQNFB* channel, const zq::Formats& formats, std::size_t at, int32_t mode,
                       int32_t selection, const uint16_t* ids, int32_t id_count) noexcept {
  if (mode == ZQCRBUFFER) return zqnprntf(s, channel, "");
  const int sent_selection = selection;
  const int sent_count = id_count;
  if (zqnprntf(s, channel, formats[at], &sent_selection, &sent_count) != 0) return -1;
  return send_ids(s, channel, formats[at + 1], ids, id_count);
}

// Request 8, the read core on a server's catalog handle: the record found
// goes into record, its fields into the handle's areas.
int32_t remote_read(ZQCH* c, ZQBH* h, ZQCREC* r, int32_t how, int32_t selection, const uint16_t* ids,
                    int32_t id_count, int32_t mode) noexcept {
  constexpr int32_t who = zq::WHO_ZQCRREAD;
  ZQSESS* s = c->session;
  if (mode != ZQCRBUFFER && zqchsac(s, who, c, 1) != 0) return -1;
  Remote q{};
  if (!start_request(s, c, h, zq::kRequestRecordRead, who, &q)) return -1;
  const uint16_t opcode = zq::kRequestRecordRead;
  const ReadStart start = read_start(c, h, r, how);
  const int sent_mode = mode;
  uint32_t record = 0;
  uint16_t status = 0;
  if (zqnprntf(s, q.channel, q.form.request[0], &opcode, &start.id, &start.given, &start.how, &start.letter,
               &sent_mode) != 0 ||
      send_selection(s, q.channel, q.form.request, 1, mode, selection, ids, id_count) != 0 ||
      zqnscanf(s, q.channel, q.form.reply[0], &record, &status) != 0)
    return zq::failed_request(s, h, q.channel);
  // The record the server stands at, whatever the outcome.
  r->record = static_cast<int32_t>(record);
  r->status = status;
  c->position = static_cast<int32_t>(record);
  if (zq::read_status(s, q.channel, q.form.reply[1]) != 0 ||
      zqnrcinf(q.channel, c, r, kFullForm, names_as_is(h)) != 0)
    return zq::failed_request(s, h, q.channel);
  return after_record(s, c, h, q.channel, mode, 1);
}

// Request 11, the find on a server's catalog handle: the key's names in
// their stored and wire forms. 1 found, 0 not found, or -1.
int32_t remote_find(ZQCH* c, ZQBH* h, const ZQCREC* key, int32_t first, ZQCREC* r, int32_t how,
                    int32_t selection, const uint16_t* ids, int32_t id_count, int32_t mode) noexcept {
  constexpr int32_t who = zq::WHO_ZQCDPCOM;
  ZQSESS* s = c->session;
  const ZQCDOC& k = key->entries[0];
  char name[kNameRoom];
  char filters[kNameRoom];
  if (zqcti(s, k.file_name, name, kNameRoom, 0) != 0 ||
      zqnttr(s, k.filters, -1, filters, kNameRoom, 0, kInternalTable, nullptr) < 0)
    return -1;
  if (mode != ZQCRBUFFER && zqchsac(s, who, c, 1) != 0) return -1;
  Remote q{};
  if (!start_request(s, c, h, zq::kRequestCatalogFind, who, &q)) return -1;
  const uint16_t opcode = zq::kRequestCatalogFind;
  const auto id = static_cast<uint32_t>(c->remote_id);
  const uint16_t status = key->status;
  const auto from = static_cast<uint32_t>(first);
  const int sent_how = how;
  const int letter = names_as_is(h);
  const int sent_mode = mode;
  int found = 0;
  if (zqnprntf(s, q.channel, q.form.request[0], &opcode, &id, name) != 0 ||
      zqnprntf(s, q.channel, q.form.request[1], filters, &status, &from, &sent_how, &letter, &sent_mode) != 0 ||
      send_selection(s, q.channel, q.form.request, 2, mode, selection, ids, id_count) != 0 ||
      zq::read_status(s, q.channel, q.form.reply[0]) != 0 || zqnscanf(s, q.channel, q.form.reply[1], &found) != 0)
    return zq::failed_request(s, h, q.channel);
  if (found == 0) return 0;
  if (zqnrcinf(q.channel, c, r, kFullForm, names_as_is(h)) != 0) return zq::failed_request(s, h, q.channel);
  return after_record(s, c, h, q.channel, mode, 1) != 0 ? -1 : 1;
}

// Request 13: the new status of the server's current record; servers
// before kVersionSetInfoWide take no flush word.
int32_t remote_status(ZQCH* c, ZQBH* h, int32_t status, int32_t flush) noexcept {
  constexpr int32_t who = zq::WHO_ZQCRSI;
  ZQSESS* s = c->session;
  Remote q{};
  if (!start_request(s, c, h, zq::kRequestCatalogSetInfo, who, &q)) return -1;
  const uint16_t opcode = zq::kRequestCatalogSetInfo;
  const auto id = static_cast<uint32_t>(c->remote_id);
  const int sent_status = status;
  const int sent_flush = flush;
  if (zqnprntf(s, q.channel, q.form.request[0], &opcode, &id, &sent_status, &sent_flush) != 0 ||
      zq::read_status(s, q.channel, q.form.reply[0]) != 0)
    return zq::failed_request(s, h, q.channel);
  return 0;
}

// Request 46: selected fields of a record, straight into the caller's field
// table of capacity entries and value buffer; the entry into the handle's
// entry buffer. The server's "record larger than the caller's room" is 36.
int32_t remote_block(ZQCH* c, ZQBH* h, ZQCREC* r, int32_t how, int32_t selection, const uint16_t* ids,
                     int32_t id_count, int32_t capacity, char* values, int32_t values_size) noexcept {
  constexpr int32_t who = zq::WHO_ZQCSRBLK;
  ZQSESS* s = c->session;
  Remote q{};
  if (!start_request(s, c, h, zq::kRequestRecordBlock, who, &q)) return -1;
  const uint16_t opcode = zq::kRequestRecordBlock;
  const ReadStart start = read_start(c, h, r, how);
  const int sent_selection = selection;
  const int sent_count = id_count;
  const int sent_size = values_size;
  const auto sent_capacity = static_cast<uint16_t>(capacity);
  zq::RecordHead head;
  zq::RecordAreas areas;
  areas.entries = reinterpret_cast<ZQCDOC*>(c->buffer);
  areas.entry_room = 1;
  areas.fields = r->fields;
  areas.field_room = capacity;
  areas.values = values;
  areas.value_room = static_cast<uint32_t>(values_size);
  int larger = 0;
  if (zqnprntf(s, q.channel, q.form.request[0], &opcode, &start.id, &start.given, &start.how, &start.letter,
               &sent_selection, &sent_count, &sent_size, &sent_capacity) != 0 ||
      send_ids(s, q.channel, q.form.request[1], ids, id_count) != 0 ||
      zq::read_status(s, q.channel, q.form.reply[0]) != 0 || zq::receive_record_head(s, q.channel, r, &head) != 0 ||
      zq::receive_record_body(s, q.channel, head, areas, r, kFullForm, names_as_is(h)) != 0 ||
      zqnscanf(s, q.channel, q.form.reply[1], &larger) != 0)
    return zq::failed_request(s, h, q.channel);
  c->position = r->record;
  if (larger != 0) return fail(s, ZQERECFULL, who);
  return 0;
}

}  // namespace

namespace zq {

int names_as_is(const ZQBH* h) noexcept { return (h->flags & ZQBHFNLETTER) != 0 ? ZQBHFNLETTER : 0; }

bool start_request(ZQSESS* s, const ZQCH* c, const ZQBH* h, uint16_t opcode, int32_t who,
                   RemoteRequest* q) noexcept {
  q->channel = channel_of(s, c, h, who);
  if (q->channel == nullptr) return false;
  const std::optional<RequestForm> form = form_of(s, q->channel, opcode, who);
  if (!form) return false;
  q->form = *form;
  return true;
}

int32_t after_record(ZQSESS* s, ZQCH* c, ZQBH* h, ZQNFB* channel, int32_t mode, int32_t which) noexcept {
  if (mode == 0) return 0;
  ZQSTREAM*& stream = which == 1 ? c->read_stream : c->write_stream;
  if (attach_of_kind(s, channel, &stream, cs::kHookDataSize, which == 1, WHO_AFTER_RECORD) != 0)
    return failed_request(s, h, channel);
  if (stream != nullptr && (stream->flags & ZQSFREM) != 0) stream->flags |= ZQSFNOFR;
  return 0;
}

}  // namespace zq

int32_t zqcrload(ZQCVOL* v, ZQCDESC* d, ZQCREC* r, ZQCH* c, char* values, const uint16_t* ids, int32_t id_count,
                 int32_t selection, int32_t lock) noexcept {
  constexpr int32_t who = zq::WHO_ZQCRLOAD;
  ZQSESS* s = c->session;
  r->field_count = 0;
  r->entry_count = 0;
  r->write_time = 0;
  r->entries[0].file_name[0] = '\0';
  int32_t dates = 1;
  if (zqchsac(s, who, c, 1) != 0) return -1;
  const bool whole = (selection & ZQCRALL) == 0;
  const int32_t flags = whole ? selection | ZQCRALL : selection | ZQCRENTRY;
  const bool keep_open = !whole && values == nullptr;
  ZQCPOS p{r->record, static_cast<int16_t>(r->status)};
  ZQSTREAM* stream = driver_of(d).rd(v, d, c->read_stream, &p, ids, id_count, flags, lock);
  c->read_stream = stream;  // a reuse stream is gone when the open failed
  if (stream == nullptr) return -1;
  const int32_t capacity = std::min<int32_t>(d->max_fields, zq::record_table_room(c));
  char* cursor = values;
  const char* end = values != nullptr ? values + std::min<int64_t>(d->value_capacity, value_room(c)) : nullptr;
  ZQSPOS mark[kMarkWords];
  for (;;) {
    if (values == nullptr && zqftell(stream, mark) != 0) return abandon(s, stream);
    uint16_t id = 0;
    int32_t at = 0;
    const int32_t next = next_field(s, stream, dates, &id, &at);
    if (next < 0) return abandon(s, stream);
    if (next > 0) break;
    if (id == kWriteTime) {
      if (zqcrfint(stream, &r->write_time) != 0) return abandon(s, stream);
    } else if (id == kFileName || id == kEntryTime || id == kFilterList || id == kEntryWord || id == kEntryFlags) {
      if (read_entry_part(s, stream, r, id, &dates) != 0) return abandon(s, stream);
    } else if (values == nullptr) {
      if (zqfseek(stream, mark) != 0) return abandon(s, stream);
      break;  // the user fields are read from the stream
    } else if (take_field(s, stream, r, capacity, id, at, &cursor, end, who) != 0) {
      return abandon(s, stream);
    }
  }
  // A record without a write time is of the old format: its entry time is a
  // packed DOS date-time.
  if (r->write_time == 0 && r->entry_count > 0) r->entries[0].time = static_cast<uint32_t>(zqufatt(r->entries[0].time));
  if (zqctncs(s, r, 0) != 0) return abandon(s, stream);
  if (keep_open) return 0;
  return zqfclose(stream);
}

int32_t zqcrread(ZQCH* c, ZQBH* h, ZQCVOL* v, ZQCREC* r, int32_t how, int32_t selection, const uint16_t* ids,
                 int32_t id_count, int32_t mode) noexcept {
  constexpr int32_t who = zq::WHO_ZQCRREAD;
  ZQSESS* s = c->session;
  if (stream_in_use(c)) return fail(s, ZQESTRMOPN, who);
  if (remote(h)) return remote_read(c, h, r, how, selection, ids, id_count, mode);
  ZQCDESC* d = descriptor_of(h);
  if (mode == ZQCRBUFFER && (c->values == nullptr || c->fields == nullptr)) {
    return fail(s, ZQEARG, who);  // caller areas not installed
  }
  ZQCPOS p{(how & kExact) != 0 ? r->record : 0, 0};
  if (zqcrstep(s, c, h, &p, how & ~kCheckDocument) != 0) {
    r->record = c->position;
    return -1;
  }
  // A step into another member of a compound collection lays the handle's
  // areas out anew for that member's sizes.
  char* values = prepare(c, r, mode);
  const auto status = static_cast<uint16_t>(p.status);
  const int32_t plain = plain_number(h, p.record);
  r->record = plain;
  r->status = status;
  int32_t loaded = zqcrload(v, d, r, c, values, ids, id_count, selection, how & kHowLockBits);
  if (loaded != 0 && zqegerr(s) == ZQEBADCAT && !catalog_busy(s, v, d)) {
    r->record = plain;
    r->status = status;
    loaded = zqcrload(v, d, r, c, values, ids, id_count, selection, how & kHowLockBits);
  }
  r->record = c->position;
  if (loaded != 0) {
    const ZQERR kept = s->error;
    (void)driver_of(d).flsh(v, 1);
    s->error = kept;
    return -1;
  }
  if ((how & kCheckDocument) != 0) check_document(s, h, v, r);
  return 0;
}

int32_t zqcdpcom(ZQCH* c, ZQBH* h, ZQCVOL* v, const ZQCREC* key, int32_t first, int32_t last, ZQCREC* r,
                 int32_t how, int32_t selection, const uint16_t* ids, int32_t id_count, int32_t mode) noexcept {
  constexpr int32_t who = zq::WHO_ZQCDPCOM;
  ZQSESS* s = c->session;
  if (compound(h)) return fail(s, ZQECMPND, who);
  if (stream_in_use(c)) return fail(s, ZQESTRMOPN, who);
  ZQCDESC* d = descriptor_of(h);
  if (d->format < kFindFormat) return fail(s, ZQEOLDFMT, who);
  int32_t result = 0;
  if (remote(h)) {
    result = remote_find(c, h, key, first, r, how, selection, ids, id_count, mode);
  } else if ((key->status & (kCarried | kKindBit | kDirectory)) == kDirectory) {
    result = zqcdpdir(c, h, v, d, key, first, last, r, how, selection, ids, id_count, mode);
  } else {
    result = zqcdphsh(c, v, d, key, first, last, r, how, selection, ids, id_count, mode);
  }
  if (result == 1) c->position = r->record;
  return result;
}

int32_t zqcdyx(ZQCH* /*handle*/, ZQBH* /*block*/) noexcept { return 0; }

int32_t zq::record_table_room(const ZQCH* c) noexcept {
  const auto entries = static_cast<int32_t>((c->values - reinterpret_cast<const char*>(c->fields)) /
                                            static_cast<std::ptrdiff_t>(sizeof(ZQCFLD)));
  return (c->flags & ZQCHFDOUBLE) != 0 ? entries / 2 : entries;
}

ZQAPI int32_t zqchrd(ZQSESS* s, ZQCH* c, ZQCREC* r, int32_t how) noexcept {
  constexpr int32_t who = zq::WHO_ZQCHRD;
  if (s == nullptr) return -200;
  if (c == nullptr || r == nullptr) return fail(s, ZQEARG, who);
  return on_handle(s, c, who, true, [&](ZQBH* h, ZQCVOL* v) {
    if ((c->flags & ZQCHFENTRIES) != 0) return fail(s, ZQEACCES, who);
    return zqcrread(c, h, v, r, how, ZQCRALL, nullptr, 0, ZQCRBUFFER);
  });
}

ZQAPI int32_t zqcsrblk(ZQSESS* s, ZQCH* c, ZQCREC* r, int32_t how, int32_t selection, const uint16_t* ids,
                       int32_t id_count, char* values, int32_t values_size) noexcept {
  constexpr int32_t who = zq::WHO_ZQCSRBLK;
  if (s == nullptr) return -200;
  if (c == nullptr || r == nullptr || id_count < 0 || (id_count > 0 && ids == nullptr) || values_size < 0 ||
      (values_size > 0 && values == nullptr) || (r->field_count > 0 && r->fields == nullptr)) {
    return fail(s, ZQEARG, who);
  }
  return on_handle(s, c, who, true, [&](ZQBH* h, ZQCVOL* v) {
    const int32_t capacity = r->field_count > 0 ? r->field_count : 0;
    r->field_count = 0;
    if (remote(h)) return remote_block(c, h, r, how, selection, ids, id_count, capacity, values, values_size);
    // A selection without bits 0x01 and 0x02 delivers all but the listed
    // fields here as well: the fields are read from the stream.
    const int32_t chosen = (selection & ZQCRALL) == 0 ? selection | 0x02 : selection;
    if (zqcrread(c, h, v, r, how, chosen, ids, id_count, ZQCRSTREAM) != 0) return -1;
    ZQSTREAM* stream = c->read_stream;
    char* cursor = values;
    const char* end = values + values_size;
    const int32_t dates = dates_counted(r);
    for (;;) {
      uint16_t id = 0;
      int32_t at = 0;
      const int32_t next = next_field(s, stream, dates, &id, &at);
      if (next < 0) return abandon(s, stream);
      if (next > 0) return zqfclose(stream);
      if (take_field(s, stream, r, capacity, id, at, &cursor, end, who) != 0) return abandon(s, stream);
    }
  });
}

ZQAPI int32_t zqcfrk(ZQSESS* s, ZQCH* c, const ZQCREC* key, int32_t first, ZQCREC* r, int32_t how) noexcept {
  constexpr int32_t who = zq::WHO_ZQCFRK;
  if (s == nullptr) return -200;
  if (c == nullptr || key == nullptr || r == nullptr || key->entry_count < 1 || key->entries == nullptr) {
    return fail(s, ZQEARG, who);
  }
  return on_handle(s, c, who, true, [&](ZQBH* h, ZQCVOL* v) {
    if ((c->flags & ZQCHFENTRIES) != 0) return fail(s, ZQEACCES, who);
    return zqcdpcom(c, h, v, key, first, kLastRecord, r, how, ZQCRALL, nullptr, 0, ZQCRBUFFER);
  });
}

ZQAPI int32_t zqcrsi(ZQSESS* s, ZQCH* c, int32_t status, int32_t flush) noexcept {
  constexpr int32_t who = zq::WHO_ZQCRSI;
  if (s == nullptr) return -200;
  if (c == nullptr) return fail(s, ZQEARG, who);
  return on_handle(s, c, who, false, [&](ZQBH* h, ZQCVOL* v) {
    if ((h->open_mode & kOpenWrite) == 0) return fail(s, ZQEACCES, who);
    if (remote(h)) return remote_status(c, h, status, flush);
    ZQCDESC* d = descriptor_of(h);
    const ZQCDRV& driver = driver_of(d);
    // The current record of a compound collection lies in its member's volume.
    if (compound(h) && zqchvol(s, who, c, h, c->position & h->member_mask) != 0) return -1;
    const int32_t record = plain_number(h, c->position);
    zq::FirstFailure first(s);
    ZQCPOS p{record, static_cast<int16_t>(status)};
    bool held_elsewhere = false;
    if (driver.sput(v, d, &p) != 0) {
      first.keep();
    } else if ((status & kRemoved) != 0 && (h->share_mode & kIndexAtOnce) != 0) {
      const int32_t kept = status & ~(kMainIndexed | kBuildMark | kReflected);
      if (driver.del(v, d, record, kept) != 0) {
        first.keep();
      } else {
        c->pending.kind = ZQCPREMOVE;
        c->pending.record = c->position;
        if (zqcdyx(c, h) != 0) {
          held_elsewhere = zqegerr(s) == ZQEDYXHELD;
          first.keep();  // the update stays pending
        } else {
          c->pending.kind = 0;
          c->pending.record = 0;
        }
      }
    }
    if (flush != 0 && !held_elsewhere && driver.flsh(v, 1) != 0) first.keep();
    return first.finish();
  });
}
