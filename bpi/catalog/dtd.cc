// dtd.cc: a collection's document type definition: the stored text in the
// catalog's header record, read (zqdtrd) and written (zqdtwr, whose close
// parses and installs the new table), the token parser zqdtdpar, the load of
// the text into the table ZQDTD (zqdtdlod), the pins of the table (zqdtdpin,
// zqdtdrel, zqdtdbhf, zqdtdbht) and the lookups on it.
//
// The header record's body: field 26, the write time (4 bytes, big-endian
// seconds), then field 22, the text. The text's tokens, parted by bytes up to
// 0x20:
//   CSI "$w"                 start
//   CSI p1;p2;p3;p4;p5 SP w  element definition (missing parameters 0)
//   a word                   the element's name (bytes above 0x20 up to a
//                            separator or a CSI)
//   CSI ... (any other)      attribute, kept as its bytes
//   CSI "!w"                 end of element
//   CSI "#w"                 end of definition
// in the order start, elements (definition, optional name, attributes, end),
// end of definition, then separators only. CSI is 0x9B or ESC "[".
//
// The table is one heap block: count, default index, the elements, then the
// string area (per element its name, its attributes and an empty string, all
// NUL-ended) and 8 spare bytes. A load runs the parser twice over the text:
// the first pass counts the elements and string bytes, the second fills the
// block. The text may be rewritten by another process between the passes,
// so the second pass must meet exactly the elements and stay inside the
// string bytes the first counted; anything else is error 12 and no table.
//
// Index modes: an attribute "CSI n;n;...v" sets or clears the element's
// index-mode bits 0x01, 0x04 and 0x08 in its two words (mode_set,
// mode_cleared), per number:
//    n   0x01   0x04   0x08
//    0   set    clear  clear
//    1   clear  -      -
//    2   set    -      -
//    3   clear  -      -
//    7   -      clear  -
//    8   -      set    -
//   11   -      -      clear
//   12   -      -      set
//
// The streams zqdtrd and zqdtwr hand out hold their collection (zqfhhold,
// given back by zqfclose), so that it cannot close under them. The write
// goes into fresh blocks: one that fails keeps the old text whole.
//
// Pins: the table waits in the idle place while nobody uses it; the first
// pin moves it to the place in use and the last release moves it back, so
// that a new table can replace an idle one while the collection is open.
#include "bpi/catalog/dtd.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/catalog/volume.h"
#include "bpi/documents/control_sequences.h"
#include "bpi/net/marshalling.h"
#include "bpi/net/remote_streams.h"
#include "bpi/net/requests.h"
#include "bpi/platform/clock.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
using zq::documents::kCsi;
using zq::documents::kEsc;
using zq::documents::kEscCsi;

constexpr int32_t kEntries = 9;        // final, intermediate, seven parameters
constexpr int32_t kParameters = 7;     // final, intermediate, p1 to p5
constexpr int32_t kPositionRoom = 32;  // position words of the stream a parser steps back in
constexpr int32_t kDefinitionFinal = 'w';
constexpr uint16_t kWriteTimeField = 26;
constexpr uint16_t kTextField = 22;
constexpr int32_t kReadAll = ZQCRALL | ZQCRHEADER;
constexpr uint16_t kOpenLocked = 0x20;  // open letter "l"
constexpr uint16_t kVolumeOpen = 0x04;
constexpr int32_t kLowestOption = 1;
constexpr int32_t kHighestOption = 60;
constexpr std::size_t kSpare = 8;

// Parser states.
enum State : int32_t { kExpectStart = 0, kBetween = 1, kAfterDefinition = 2, kInside = 3, kAfterEnd = 4 };

// Index-mode bits and what a number does to each.
constexpr uint16_t kModeBits[3] = {0x01, 0x04, 0x08};
enum Change : int8_t { kKeep = 0, kSet = 1, kClear = 2 };
constexpr Change kModeChanges[13][3] = {
    {kSet, kClear, kClear}, {kClear, kKeep, kKeep}, {kSet, kKeep, kKeep},  {kClear, kKeep, kKeep},
    {kKeep, kKeep, kKeep},  {kKeep, kKeep, kKeep},  {kKeep, kKeep, kKeep}, {kKeep, kClear, kKeep},
    {kKeep, kSet, kKeep},   {kKeep, kKeep, kKeep},  {kKeep, kKeep, kKeep}, {kKeep, kKeep, kClear},
    {kKeep, kKeep, kSet},
};

ZQCDESC* descriptor_of(ZQBH* h) noexcept {
  return reinterpret_cast<ZQCDESC*>(reinterpret_cast<char*>(h) + h->descriptor_offset);
}
ZQCVOL* volume_of(ZQBH* h) noexcept { return reinterpret_cast<ZQCVOL*>(reinterpret_cast<char*>(h) + h->volume_offset); }

bool stream_failed(const ZQSTREAM* stream) noexcept { return (stream->flags & ZQSFERR) != 0; }

// ---- tokens ---------------------------------------------------------------------

// The kind of a control sequence by its final and first intermediate byte.
int32_t sequence_kind(const int32_t* entries) noexcept {
  if (entries[0] != kDefinitionFinal) return ZQDTATTR;
  switch (entries[1]) {
    case '$': return ZQDTSTART;
    case ' ': return ZQDTELEMENT;
    case '!': return ZQDTENDEL;
    case '#': return ZQDTEND;
    default: return ZQDTATTR;
  }
}

// Reads the next token into token (size bytes) and its kind: 1, 0 at the
// end of the text, or -1 with the error. ESC, below 0x20, begins a CSI.
int32_t read_token(ZQSESS* s, ZQSTREAM* stream, char* token, int32_t size, int32_t* kind,
                   int32_t* parameters) noexcept {
  int32_t c = ZQFGETC(stream);
  while (c >= 0 && c <= 0x20 && c != kEsc) c = ZQFGETC(stream);
  if (c < 0) return stream_failed(stream) ? -1 : 0;
  if (c == kEsc) {
    if (ZQFGETC(stream) != kEscCsi) return stream_failed(stream) ? -1 : fail(s, ZQESYNTAX, zq::WHO_ZQDTDPAR);
    c = kCsi;
  }
  if (c == kCsi) {
    int32_t entries[kEntries] = {};
    const int32_t read = zqucseq(stream, entries, kEntries, ZQSQCOPY | ZQSQNEED, token, size);
    if (read == -1 || read == 0) return stream_failed(stream) ? -1 : fail(s, ZQESYNTAX, zq::WHO_ZQDTDPAR);
    *kind = sequence_kind(entries);
    if (read < 0 && *kind == ZQDTATTR) return fail(s, ZQETOOBIG, zq::WHO_ZQDTDPAR);
    std::memcpy(parameters, entries, kParameters * sizeof *parameters);
    return 1;
  }
  int32_t length = 0;
  for (; c > 0x20 && c != kCsi && c != kEsc; c = ZQFGETC(stream)) {
    if (length >= size - 1) return fail(s, ZQETOOBIG, zq::WHO_ZQDTDPAR);
    token[length++] = static_cast<char>(c);
  }
  token[length] = '\0';
  if (c < 0 && stream_failed(stream)) return -1;
  if ((c == kCsi || c == kEsc) && zqfunget(c, stream) < 0) return -1;
  *kind = ZQDTNAME;
  return 1;
}

// ---- the table ------------------------------------------------------------------

char* strings_of(ZQDTD* table) noexcept { return reinterpret_cast<char*>(table->elements + table->count); }
const char* strings_of(const ZQDTD* table) noexcept {
  return reinterpret_cast<const char*>(table->elements + table->count);
}

std::size_t table_size(int32_t count, int32_t string_bytes) noexcept {
  return offsetof(ZQDTD, elements) + static_cast<std::size_t>(count) * sizeof(ZQDTDEL) +
         static_cast<std::size_t>(string_bytes) + kSpare;
}

// The code of an attribute: its last byte, plus 256 times the one before it
// when that is an intermediate byte.
int32_t attribute_code(const char* attribute) noexcept {
  const std::size_t length = std::strlen(attribute);
  if (length == 0) return 0;
  const auto last = static_cast<unsigned char>(attribute[length - 1]);
  const auto before = length > 1 ? static_cast<unsigned char>(attribute[length - 2]) : 0;
  return zq::documents::is_intermediate_byte(before) ? last + 256 * before : last;
}

// The attribute of code among an element's strings, or null.
const char* find_attribute(const ZQDTD* table, int32_t element, int32_t code) noexcept {
  const char* at = strings_of(table) + table->elements[element].name;
  at += std::strlen(at) + 1;  // past the name
  for (; *at != '\0'; at += std::strlen(at) + 1) {
    if (attribute_code(at) == code) return at;
  }
  return nullptr;
}

// Updates the element's mode words from a "v" attribute: 0, or 12 for one
// that does not start with CSI.
int32_t apply_modes(ZQSESS* s, const char* attribute, ZQDTDEL* e, int32_t who) noexcept {
  const std::size_t length = std::strlen(attribute);
  if (length == 0 || attribute[length - 1] != 'v') return 0;
  std::size_t at = 0;
  if (static_cast<unsigned char>(attribute[0]) == kCsi) {
    at = 1;
  } else if (attribute[0] == kEsc && length > 1 && attribute[1] == kEscCsi) {
    at = 2;
  } else {
    return fail(s, ZQESYNTAX, who);
  }
  while (at < length - 1) {
    int32_t n = 0;
    bool digits = false;
    for (; at < length - 1 && attribute[at] >= '0' && attribute[at] <= '9'; ++at) {
      if (n < 1000) n = n * 10 + (attribute[at] - '0');
      digits = true;
    }
    if (digits && n < 13) {
      for (int32_t b = 0; b < 3; ++b) {
        const uint16_t bit = kModeBits[b];
        if (kModeChanges[n][b] == kSet) {
          e->mode_set |= bit;
          e->mode_cleared &= static_cast<uint16_t>(~bit);
        } else if (kModeChanges[n][b] == kClear) {
          e->mode_cleared |= bit;
          e->mode_set &= static_cast<uint16_t>(~bit);
        }
      }
    }
    if (!digits) ++at;  // a ";" or another byte between the numbers
  }
  return 0;
}

// The second pass's writer: every element and string byte bounded by what
// the first pass counted.
class TableFiller {
 public:
  TableFiller(ZQSESS* s, ZQDTD* table, int32_t string_bytes, int32_t who) noexcept
      : s_(s), table_(table), strings_(strings_of(table)), room_(string_bytes), who_(who) {}

  int32_t element(const int32_t* parameters) noexcept {
    if (filled_ >= table_->count) return fail(s_, ZQESYNTAX, who_);
    ZQDTDEL& e = table_->elements[filled_];
    e.p1 = static_cast<int16_t>(parameters[2]);
    e.p2 = static_cast<int16_t>(parameters[3]);
    e.p3 = static_cast<int16_t>(parameters[4]);
    e.p4 = static_cast<int16_t>(parameters[5]);
    e.p5 = static_cast<int16_t>(parameters[6]);
    e.name = static_cast<uint32_t>(used_);
    e.mode_set = 0;
    e.mode_cleared = 0;
    if (e.p1 != 0 && e.p3 < 2) return fail(s_, ZQESYNTAX, who_);
    for (int32_t i = 0; i < filled_; ++i) {
      if (table_->elements[i].p1 == e.p1) return fail(s_, ZQEFULL, who_);
    }
    if (e.p1 == 0) table_->default_index = static_cast<int16_t>(filled_);
    ++filled_;
    return 0;
  }

  int32_t name(const char* text) noexcept {
    if (filled_ == 0) return fail(s_, ZQESYNTAX, who_);
    for (int32_t i = 0; text[0] != '\0' && i < filled_ - 1; ++i) {
      if (std::strcmp(strings_ + table_->elements[i].name, text) == 0) return fail(s_, ZQEFULL, who_);
    }
    return append(text);
  }

  int32_t attribute(const char* text) noexcept {
    if (filled_ == 0 || append(text) != 0) return filled_ == 0 ? fail(s_, ZQESYNTAX, who_) : -1;
    return apply_modes(s_, text, &table_->elements[filled_ - 1], who_);
  }

  int32_t end_of_element() noexcept { return append(""); }

  // Whole when every counted element came.
  int32_t finish() noexcept { return filled_ == table_->count ? 0 : fail(s_, ZQESYNTAX, who_); }

 private:
  int32_t append(const char* text) noexcept {
    const auto length = static_cast<int32_t>(std::strlen(text)) + 1;
    if (length > room_ - used_) return fail(s_, ZQESYNTAX, who_);
    std::memcpy(strings_ + used_, text, static_cast<std::size_t>(length));
    used_ += length;
    return 0;
  }

  ZQSESS* s_;
  ZQDTD* table_;
  char* strings_;
  int32_t room_;
  int32_t used_ = 0;
  int32_t filled_ = 0;
  int32_t who_;
};

// ---- the stored text --------------------------------------------------------------

// Opens the catalog volume the DTD lives in: a compound collection's member
// 1, switching to it when another member's is open. A member's volume that
// does not close (a record stream open on it) stays open and marked so.
int32_t open_volume(ZQSESS* s, ZQBH* h) noexcept {
  if ((h->flags & ZQBHFCOMPOUND) != 0 && (h->open_mode & kVolumeOpen) != 0 && h->spare != 1) {
    if (zq::close_catalog_volume(h) != 0) return -1;
  }
  return zqcvopnm(s, h, 1);
}

// Closes a stream that is given up, keeping the error block.
void drop_stream(ZQSESS* s, ZQSTREAM* stream) noexcept {
  const ZQERR kept = s->error;
  (void)zqfclose(stream);
  s->error = kept;
}

// Gives back the hold on a collection that a stream was to keep, keeping
// the error block.
void release_hold(ZQSESS* s, uint16_t collection) noexcept {
  const ZQERR kept = s->error;
  (void)zqfhrel(s, collection);
  s->error = kept;
}

// The header record opened at the DTD text, its write time in *time; null
// with 89 (who) when there is none, or the driver's error.
ZQSTREAM* open_text(ZQSESS* s, ZQBH* h, int32_t lock, uint32_t* time, int32_t who) noexcept {
  if (open_volume(s, h) != 0) {
    (void)fail(s, ZQENODTD, who);
    return nullptr;
  }
  ZQCDESC* d = descriptor_of(h);
  ZQSTREAM* stream = zqcvsw[d->kind].rd(volume_of(h), d, nullptr, nullptr, nullptr, 0, kReadAll, lock);
  if (stream == nullptr) return nullptr;
  uint16_t id = 0;
  bool sound = zqcdgnxt(stream, &id, nullptr, nullptr, 0) == 0 && id == kWriteTimeField;
  uint32_t value = 0;
  for (int32_t i = 0; sound && i < 4; ++i) {
    const int32_t c = ZQFGETC(stream);
    sound = c >= 0;
    value = (value << 8) | static_cast<uint32_t>(c & 0xFF);
  }
  if (!sound || zqcdgnxt(stream, &id, nullptr, nullptr, 0) != 0 || id != kTextField) {
    drop_stream(s, stream);
    (void)fail(s, ZQENODTD, who);
    return nullptr;
  }
  *time = value;
  return stream;
}

// ---- requests to a server -----------------------------------------------------------

// Room for two pointer-sized words in the private area of a server's DTD
// stream, as for a record stream's close hook.
constexpr int32_t kRemotePrivate = 2 * static_cast<int32_t>(sizeof(void*));

std::optional<zq::RequestForm> form_of(ZQSESS* s, ZQBH* h, uint16_t opcode, int32_t who) noexcept {
  std::optional<zq::RequestForm> form = zq::request_form(opcode, zqnver(s, h->connection));
  if (!form) (void)fail(s, ZQEOLDSRV, who);
  return form;
}

// Attaches the server's stream announced after a reply, a read stream when
// reading, else a write stream, holding the collection as a local DTD
// stream does. A reply that announces none, or one of the other kind, is
// 65 with sub-code 39. A connection left out of step is closed.
int32_t attach(ZQSESS* s, ZQBH* h, uint16_t collection, ZQSTREAM** stream, bool reading, int32_t who) noexcept {
  ZQSTREAM* attached = nullptr;
  if (zq::attach_of_kind(s, h->connection, &attached, kRemotePrivate, reading, who) != 0)
    return zq::failed_request(s, h, h->connection);
  if (attached == nullptr) return fail(s, ZQENET, who, ZQEPROTO);
  if (zqfhhold(s, collection) != 0) {
    drop_stream(s, attached);
    return -1;
  }
  attached->owner = collection;
  *stream = attached;
  return 0;
}

int32_t request_read(ZQSESS* s, ZQBH* h, uint16_t collection, int32_t lock, uint32_t* time,
                     ZQSTREAM** stream) noexcept {
  const uint16_t opcode = zq::kRequestDtdRead;
  const std::optional<zq::RequestForm> form = form_of(s, h, opcode, zq::WHO_ZQDTRD);
  if (!form) return -1;
  uint32_t written = 0;
  if (zqnprntf(s, h->connection, form->request[0], &opcode, &h->remote_handle, &lock) != 0 ||
      zqnrdsts(s, h->connection, form->reply[0]) != 0 || zqnscanf(s, h->connection, form->reply[1], &written) != 0)
    return zq::failed_request(s, h, h->connection);
  if (attach(s, h, collection, stream, true, zq::WHO_ZQDTRD) != 0) return -1;
  if (time != nullptr) *time = written;
  return 0;
}

int32_t request_write(ZQSESS* s, ZQBH* h, uint16_t collection, ZQSTREAM** stream) noexcept {
  const uint16_t opcode = zq::kRequestDtdWrite;
  const std::optional<zq::RequestForm> form = form_of(s, h, opcode, zq::WHO_ZQDTWR);
  if (!form) return -1;
  if (zqnprntf(s, h->connection, form->request[0], &opcode, &h->remote_handle) != 0 ||
      zqnrdsts(s, h->connection, form->reply[0]) != 0)
    return zq::failed_request(s, h, h->connection);
  return attach(s, h, collection, stream, false, zq::WHO_ZQDTWR);
}

// ---- the write stream's close ---------------------------------------------------------

// The words the write stream's private area keeps for its close hook: the
// driver's close slot, then the collection handle.
struct HookWords {
  void* words[2];
};

// Installs a new table: into the idle place, freeing the old idle one; a
// table still pinned by another user is error 84 and the new one is freed.
int32_t install(ZQSESS* s, ZQBH* h, ZQDTD* table) noexcept {
  if (h->idle_dtd == nullptr && h->dtd == nullptr) {
    h->idle_dtd = table;
    return 0;
  }
  if (h->dtd_pins != 0) {
    zq::platform::release(table);
    return fail(s, ZQESTATE, zq::WHO_DTD_CLOSE);
  }
  zq::platform::release(h->idle_dtd);
  h->idle_dtd = table;
  return 0;
}

// The close slot of a DTD write stream: the record's commit, then the new
// table parsed and installed. A text that cannot be loaded stays written.
int32_t close_written_text(ZQSTREAM* stream) noexcept {
  ZQSESS* s = stream->session;
  const ZQERR on_entry = s->error;
  auto* hook = static_cast<HookWords*>(stream->priv);
  ZQSCLOSE commit = nullptr;
  std::memcpy(&commit, &hook->words[0], sizeof commit);
  const auto collection = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(hook->words[1]));
  stream->close = commit;
  if (commit != nullptr && commit(stream) != 0) return -1;
  ZQBH* h = zq::pin_collection(s, collection, zq::WHO_DTD_CLOSE);
  if (h == nullptr) return -1;
  ZQDTD* table = nullptr;
  int32_t result = 0;
  if (zqdtdlod(s, h, &table) != 0) {
    result = s->error.zqerrno == ZQENODTD ? 0 : -1;
  } else {
    result = install(s, h, table);
  }
  const ZQERR kept = s->error;
  (void)zqppptoh(s, h, nullptr);
  s->error = result == 0 ? on_entry : kept;
  return result;
}

// Field 26 with the current time, then field 22 begun.
int32_t begin_text(ZQSTREAM* stream, const ZQCDRV& driver) noexcept {
  if (driver.pnxt(stream, kWriteTimeField, 0) != 0) return -1;
  const auto now = static_cast<uint32_t>(zq::platform::now_seconds());
  for (int32_t shift = 24; shift >= 0; shift -= 8) {
    if (ZQFPUTC(static_cast<int32_t>((now >> shift) & 0xFF), stream) < 0) return -1;
  }
  return driver.pnxt(stream, kTextField, 0);
}

ZQBH* pin_quietly(ZQSESS* s, uint16_t collection) noexcept {
  void* object = nullptr;
  return zqpphtop(s, collection, &object) == 0 ? static_cast<ZQBH*>(object) : nullptr;
}

}  // namespace

// ---- internal operations -----------------------------------------------------------

int32_t zq::dtd::load_text(ZQSESS* s, ZQSTREAM* stream, ZQDTD** table, int32_t who) noexcept {
  *table = nullptr;
  ZQSPOS start[kPositionRoom];
  if (zqftsize(stream) > kPositionRoom) return fail(s, ZQETOOBIG, who);
  if (zqftell(stream, start) != 0) return -1;
  char token[kTokenRoom];
  int32_t parameters[kParameters] = {};
  int32_t kind = 0;
  int32_t state = kExpectStart;
  int32_t count = 0;
  int32_t string_bytes = 0;
  for (;;) {
    const int32_t got = zqdtdpar(s, stream, &state, token, kTokenRoom, &kind, parameters);
    if (got < 0) return -1;
    if (got == 0) break;
    if (kind == ZQDTELEMENT) {
      if (count == INT16_MAX) return fail(s, ZQETOOBIG, who);
      ++count;
      ++string_bytes;
    } else if (kind == ZQDTNAME || kind == ZQDTATTR) {
      string_bytes += static_cast<int32_t>(std::strlen(token)) + 1;
    }
  }
  if (count == 0) return fail(s, ZQESYNTAX, who);
  if (zqfseek(stream, start) != 0) return -1;
  auto* built = static_cast<ZQDTD*>(zq::platform::allocate_zeroed(table_size(count, string_bytes)));
  if (built == nullptr) return fail(s, ZQENOMEM, who);
  built->count = static_cast<int16_t>(count);
  built->default_index = -1;
  TableFiller filler(s, built, string_bytes, who);
  state = kExpectStart;
  int32_t result = 0;
  while (result == 0) {
    const int32_t got = zqdtdpar(s, stream, &state, token, kTokenRoom, &kind, parameters);
    if (got <= 0) {
      result = got < 0 ? -1 : filler.finish();
      break;
    }
    switch (kind) {
      case ZQDTELEMENT: result = filler.element(parameters); break;
      case ZQDTNAME: result = filler.name(token); break;
      case ZQDTATTR: result = filler.attribute(token); break;
      case ZQDTENDEL: result = filler.end_of_element(); break;
      default: break;
    }
  }
  if (result != 0) {
    zq::platform::release(built);
    return -1;
  }
  *table = built;
  return 0;
}

int32_t zq::dtd::load_at_open(ZQSESS* s, ZQBH* h) noexcept {
  const ZQERR kept = s->error;
  ZQDTD* table = nullptr;
  if (zqdtdlod(s, h, &table) != 0) {
    if (s->error.zqerrno != ZQENODTD) return -1;
    s->error = kept;
    return 0;
  }
  zq::platform::release(h->idle_dtd);
  h->idle_dtd = table;
  if (zqdtdpin(h) == nullptr) return -1;
  return zqdtdrel(h);
}

void zq::dtd::free_tables(ZQBH* h) noexcept {
  zq::platform::release(h->dtd);
  zq::platform::release(h->idle_dtd);
  h->dtd = nullptr;
  h->idle_dtd = nullptr;
  h->dtd_pins = 0;
}

int32_t zqdtdlod(ZQSESS* s, ZQBH* h, ZQDTD** table) noexcept {
  if (s == nullptr) return -200;
  if (h == nullptr || table == nullptr) return fail(s, ZQEARG, zq::WHO_ZQDTDLOD);
  *table = nullptr;
  uint32_t time = 0;
  ZQSTREAM* stream = open_text(s, h, 0, &time, zq::WHO_ZQDTDLOD);
  if (stream == nullptr) return -1;
  ZQDTD* loaded = nullptr;
  const int32_t result = zq::dtd::load_text(s, stream, &loaded, zq::WHO_ZQDTDLOD);
  if (result != 0) {
    drop_stream(s, stream);
    return -1;
  }
  if (zqfclose(stream) != 0) {
    zq::platform::release(loaded);
    return -1;
  }
  *table = loaded;
  return 0;
}

ZQDTD* zqdtdpin(ZQBH* h) noexcept {
  if (h == nullptr || h->session == nullptr) return nullptr;
  if (h->dtd_pins == 0) {
    if (h->idle_dtd == nullptr) {
      (void)fail(h->session, ZQENODTD, zq::WHO_ZQDTDPIN);
      return nullptr;
    }
    h->dtd = h->idle_dtd;
    h->idle_dtd = nullptr;
    h->dtd_pins = 1;
    return static_cast<ZQDTD*>(h->dtd);
  }
  ++h->dtd_pins;
  return static_cast<ZQDTD*>(h->dtd);
}

int32_t zqdtdrel(ZQBH* h) noexcept {
  if (h == nullptr || h->session == nullptr) return -200;
  if (h->dtd_pins == 0) return fail(h->session, ZQEARG, zq::WHO_ZQDTDREL);
  if (h->dtd_pins > 1) {
    --h->dtd_pins;
    return 0;
  }
  if (h->dtd == nullptr) return fail(h->session, ZQEARG, zq::WHO_ZQDTDREL);
  h->idle_dtd = h->dtd;
  h->dtd = nullptr;
  h->dtd_pins = 0;
  return 0;
}

int32_t zqdtdfnm(ZQSESS* s, const ZQDTD* table, const char* name, int32_t* index) noexcept {
  if (s == nullptr) return -200;
  if (table == nullptr || name == nullptr || index == nullptr) return fail(s, ZQEARG, zq::WHO_ZQDTDFNM);
  const char* strings = strings_of(table);
  for (int32_t i = 0; i < table->count; ++i) {
    if (std::strcmp(strings + table->elements[i].name, name) == 0) {
      *index = i;
      return 0;
    }
  }
  return 1;
}

int32_t zqdtdfid(ZQSESS* s, const ZQDTD* table, int32_t id, int32_t* index) noexcept {
  if (s == nullptr) return -200;
  if (table == nullptr || index == nullptr) return fail(s, ZQEARG, zq::WHO_ZQDTDFID);
  for (int32_t i = 0; i < table->count; ++i) {
    if (table->elements[i].p1 == id) {
      *index = i;
      return 0;
    }
  }
  return 1;
}

// ---- exported operations -----------------------------------------------------------

extern "C" {

ZQAPI int32_t zqdtdpar(ZQSESS* s, ZQSTREAM* stream, int32_t* state, char* token, int32_t size, int32_t* kind,
                       int32_t* parameters) noexcept {
  if (s == nullptr) return -200;
  if (stream == nullptr || state == nullptr || token == nullptr || size < 1 || kind == nullptr ||
      parameters == nullptr || *state < kExpectStart || *state > kAfterEnd) {
    return fail(s, ZQEARG, zq::WHO_ZQDTDPAR);
  }
  ZQSPOS before[kPositionRoom];
  if (*state == kAfterDefinition) {
    if (zqftsize(stream) > kPositionRoom) return fail(s, ZQETOOBIG, zq::WHO_ZQDTDPAR);
    if (zqftell(stream, before) != 0) return -1;
  }
  const int32_t got = read_token(s, stream, token, size, kind, parameters);
  if (got < 0) return -1;
  if (got == 0) return *state == kAfterEnd ? 0 : fail(s, ZQESYNTAX, zq::WHO_ZQDTDPAR);
  const int32_t k = *kind;
  switch (*state) {
    case kExpectStart:
      if (k != ZQDTSTART) return fail(s, ZQESYNTAX, zq::WHO_ZQDTDPAR);
      *state = kBetween;
      return 1;
    case kBetween:
      if (k != ZQDTELEMENT && k != ZQDTEND) return fail(s, ZQESYNTAX, zq::WHO_ZQDTDPAR);
      *state = k == ZQDTELEMENT ? kAfterDefinition : kAfterEnd;
      return 1;
    case kAfterDefinition:
      if (k != ZQDTNAME) {
        // No name: the token is read again after an empty one.
        if (zqfseek(stream, before) != 0) return -1;
        token[0] = '\0';
        *kind = ZQDTNAME;
      }
      *state = kInside;
      return 1;
    case kInside:
      if (k == ZQDTENDEL) {
        *state = kBetween;
      } else if (k != ZQDTATTR) {
        return fail(s, ZQESYNTAX, zq::WHO_ZQDTDPAR);
      }
      return 1;
    default: return fail(s, ZQESYNTAX, zq::WHO_ZQDTDPAR);
  }
}

ZQAPI int32_t zqdtrd(ZQSESS* s, uint16_t collection, ZQSTREAM** stream, uint32_t* write_time, int32_t lock) noexcept {
  if (s == nullptr) return -200;
  if (collection == 0 || stream == nullptr) return fail(s, ZQEARG, zq::WHO_ZQDTRD);
  *stream = nullptr;
  ZQBH* h = zq::pin_collection(s, collection, zq::WHO_ZQDTRD);
  if (h == nullptr) return -1;
  int32_t result = -1;
  if ((h->flags & ZQBHFREMOTE) != 0) {
    result = request_read(s, h, collection, lock, write_time, stream);
  } else {
    uint32_t time = 0;
    ZQSTREAM* opened = open_text(s, h, lock, &time, zq::WHO_ZQDTRD);
    if (opened != nullptr && zqfhhold(s, collection) != 0) {
      drop_stream(s, opened);
    } else if (opened != nullptr) {
      opened->owner = collection;
      (void)zqcdhndl(opened, collection);
      if (write_time != nullptr) *write_time = time;
      *stream = opened;
      result = 0;
    }
  }
  const ZQERR kept = s->error;
  (void)zqppptoh(s, h, nullptr);
  s->error = kept;
  return result;
}

ZQAPI int32_t zqdtwr(ZQSESS* s, uint16_t collection, ZQSTREAM** stream) noexcept {
  if (s == nullptr) return -200;
  if (collection == 0 || stream == nullptr) return fail(s, ZQEARG, zq::WHO_ZQDTWR);
  *stream = nullptr;
  ZQBH* h = zq::pin_collection(s, collection, zq::WHO_ZQDTWR);
  if (h == nullptr) return -1;
  int32_t result = -1;
  if ((h->flags & ZQBHFREMOTE) != 0) {
    result = request_write(s, h, collection, stream);
  } else if ((h->open_mode & kOpenLocked) == 0 &&
             (zqapgopt(s) < kLowestOption || zqapgopt(s) > kHighestOption)) {
    (void)fail(s, ZQEOPTRNG, zq::WHO_ZQDTWR);
  } else if (open_volume(s, h) != 0) {
    (void)fail(s, ZQESTRMOPN, zq::WHO_ZQDTWR);
  } else if (zqfhhold(s, collection) == 0) {
    ZQCDESC* d = descriptor_of(h);
    const ZQCDRV& driver = zqcvsw[d->kind];
    // Into fresh blocks: a write that fails (the record full, the disk
    // full) leaves the old text whole, where one in place would leave a cut
    // text that no open of the collection loads.
    ZQSTREAM* opened = driver.wr(volume_of(h), d, nullptr, nullptr, nullptr, 0, ZQCWHEADER | ZQCWFRESH);
    if (opened != nullptr && begin_text(opened, driver) != 0) {
      drop_stream(s, opened);
      (void)fail(s, ZQESTRMOPN, zq::WHO_ZQDTWR);
    } else if (opened != nullptr) {
      auto* hook = static_cast<HookWords*>(opened->priv);
      std::memcpy(&hook->words[0], &opened->close, sizeof opened->close);
      hook->words[1] = reinterpret_cast<void*>(static_cast<uintptr_t>(collection));
      opened->close = close_written_text;
      opened->owner = collection;
      (void)zqcdhndl(opened, collection);
      *stream = opened;
      result = 0;
    }
    if (result != 0) release_hold(s, collection);
  }
  const ZQERR kept = s->error;
  (void)zqppptoh(s, h, nullptr);
  s->error = kept;
  return result;
}

ZQAPI ZQDTD* zqdtdbhf(ZQSESS* s, uint16_t collection) noexcept {
  if (s == nullptr) return nullptr;
  const ZQERR kept = s->error;
  ZQBH* h = pin_quietly(s, collection);
  s->error = kept;
  if (h == nullptr) return nullptr;
  ZQDTD* table = zqdtdpin(h);
  const ZQERR after = s->error;
  (void)zqppptoh(s, h, nullptr);
  s->error = after;
  return table;
}

ZQAPI int32_t zqdtdbht(ZQSESS* s, uint16_t collection) noexcept {
  if (s == nullptr) return -200;
  const ZQERR kept = s->error;
  ZQBH* h = pin_quietly(s, collection);
  if (h == nullptr) {
    s->error = kept;
    return -1;
  }
  const int32_t result = zqdtdrel(h);
  const ZQERR after = s->error;
  (void)zqppptoh(s, h, nullptr);
  s->error = after;
  return result;
}

ZQAPI ZQDTDEL* zqdtdele(ZQSESS* s, ZQDTD* table) noexcept {
  if (s == nullptr) return nullptr;
  if (table == nullptr) {
    (void)fail(s, ZQEARG, zq::WHO_ZQDTDELE);
    return nullptr;
  }
  return table->elements;
}

ZQAPI int32_t zqdtdefi(ZQSESS* s, const ZQDTD* table, int32_t zone, int32_t* element,
                       int32_t* default_element) noexcept {
  if (s == nullptr) return -200;
  if (table == nullptr || element == nullptr || default_element == nullptr) {
    return fail(s, ZQEARG, zq::WHO_ZQDTDEFI);
  }
  for (int32_t i = 0; i < table->count; ++i) {
    if (i != table->default_index && table->elements[i].p3 == zone) {
      *element = i;
      *default_element = table->default_index;
      return 0;
    }
  }
  *element = table->default_index;
  *default_element = -1;
  return table->default_index >= 0 ? 0 : 1;
}

ZQAPI int32_t zqdtdfat(ZQSESS* s, const ZQDTD* table, int32_t element, int32_t code,
                       const char** attribute) noexcept {
  if (s == nullptr) return -200;
  if (table == nullptr || table->count <= 0 || element < 0 || element >= table->count || attribute == nullptr) {
    return fail(s, ZQEARG, zq::WHO_ZQDTDFAT);
  }
  const char* found = find_attribute(table, element, code);
  if (found == nullptr && table->default_index >= 0 && table->default_index != element) {
    found = find_attribute(table, table->default_index, code);
  }
  *attribute = found;
  return found != nullptr ? 0 : 1;
}

}  // extern "C"
