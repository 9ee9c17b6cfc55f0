// document_files.cc: the files of catalogued documents: a record's content
// opened through its filter list (zqbfop), its full path (zqufulfn), the
// attributes of its file (zqbfgi), and a collection's build log (zqblop).
//
// A document is the first document entry of a record buffer: its file name,
// joined to the document directory of the collection (of the member, in a
// compound collection, that the record number names through the member
// mask), read through the entry's filter list. The chain of a document is
// opened as a stored list (no raw descriptors, no writing) and under
// ZQFINTNOSRV, so that a list taken from a catalog cannot make the engine
// log in to a server of its choosing; the innermost layer holds the
// collection (zqfhhold), which zqfclose releases.
//
// On a collection held by a server each operation is one request to the
// server's handle: 16 the attributes, 63 the full path, 37 a build log.
// File names go through the set "z" when the handle was opened with the
// letter "n", else through the catalog's name translation; filter lists
// always through "z". A document of a server comes back as the stream
// request 17 announces (zqnrsatt), which the chain's hold covers as a local
// chain; a build log on a server is read through a remote stream layer of
// two position words: the read offset in the block and the server's word.
#include "bpi/documents/document_files.h"

#include <cstring>
#include <optional>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/catalog/component_paths.h"
#include "bpi/documents/attributes.h"
#include "bpi/documents/filter_chain.h"
#include "bpi/net/connections.h"
#include "bpi/net/marshalling.h"
#include "bpi/net/remote_streams.h"
#include "bpi/net/requests.h"
#include "bpi/runtime/environment.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/source_filter.h"
#include "bpi/who.h"

namespace {

using zq::kReleaseCache;
using zq::kReleaseClose;
using zq::fail;
using zq::form_of;

constexpr int32_t kPathRoom = 256;            // a translated name, a full path, and its NUL
constexpr int32_t kWireSet = 'z';             // file names of "n" handles and filter lists on the wire
constexpr int32_t kNamedFlag = 128;           // 63: the handle was opened with "n"
constexpr int32_t kLogPositionWords = 2;      // a remote log layer: block offset, server word
constexpr int32_t kLogBufferShortfall = 2;    // a remote log block: packet size minus this
constexpr uint16_t kLogPositionBytes = 4;     // 37: the server word of the first block

// Record flags read here.
constexpr uint16_t kRecordChainAttributes = 0x08;  // the chain answers for the file ...
constexpr uint16_t kRecordDirectory = 0x20;        // ... unless it names a directory
// Entry flag set when its name became the full path.
constexpr uint16_t kEntryFullPath = 0x20;

// Query bits of zqbfgi beside those of zqufgatr.
constexpr int32_t kQueryFullPath = 0x800;     // the full path replaces the entry's name
constexpr int32_t kQueryDescriptor = 0x1000;  // zqufgatr: a descriptor is passed
constexpr int32_t kQueryNoDescriptor = 0x8000;
constexpr uint16_t kNeverRemote = ZQUFGROUP | ZQUFDRIVE;  // answered bits no server answer carries

constexpr const char* kIdentify = "identify";
constexpr const char* kLogKey = "LOG";
constexpr const char* kCompoundKey = "COL1";

// The block of a collection handle, pinned for one operation, or none with
// the pin's error (who).
ZQBH* pin(ZQSESS* s, uint16_t handle, int32_t who) noexcept { return zq::pin_collection(s, handle, who); }

// Unpins after the core's result (a failing unpin turns a success into its
// error).
constexpr auto unpin = zq::unpin_collection;

bool has_entry(const ZQCREC* record) noexcept {
  return record != nullptr && record->entries != nullptr && record->entry_count > 0;
}

// Whether the entry's name and filter list each end inside their fields: a
// caller's buffer may fill a field to its last byte.
bool ended(const ZQCDOC& entry) noexcept {
  return std::memchr(entry.file_name, '\0', sizeof entry.file_name) != nullptr &&
         std::memchr(entry.filters, '\0', sizeof entry.filters) != nullptr;
}

bool remote(const ZQBH* h) noexcept { return (h->flags & ZQBHFREMOTE) != 0; }
bool named(const ZQBH* h) noexcept { return (h->flags & ZQBHFNLETTER) != 0; }

// The full path of the record's entry on this machine: the document
// directory of the collection, or of the record's member, joined with the
// name. 0, or -1: 67 (who) for a member that cannot be pinned, 11 (who)
// without a document directory, 13 (who) for a path of kPathRoom or more,
// the join's error. out (kPathRoom bytes) is empty on every failure.
int32_t local_full_path(ZQSESS* s, ZQBH* h, const ZQCREC* record, char* out, int32_t who) noexcept {
  out[0] = '\0';
  ZQBH* block = h;
  if ((h->flags & ZQBHFCOMPOUND) != 0) {
    block = zq::pin_member(s, h, record->record & h->member_mask);
    if (block == nullptr) return fail(s, ZQEHANDLE, who);
  }
  char directory[zq::kFullNameSize];
  char full[zq::kFullNameSize] = {};
  int32_t result = 0;
  if (zqbhcpth(block, zq::kDocumentDirectoryComponent, directory) != 0) {
    result = fail(s, ZQEUNKN, who);
  } else if (zquffrpd(s, record->entries[0].file_name, directory, full) < 0) {
    result = -1;
  } else if (std::strlen(full) >= static_cast<std::size_t>(kPathRoom)) {
    result = fail(s, ZQETOOBIG, who);
  } else {
    std::memcpy(out, full, std::strlen(full) + 1);
  }
  if (block != h) (void)zqppptoh(s, block, nullptr);
  return result;
}

// The entry's file name in its wire form, into kPathRoom bytes. 0 or -1.
int32_t wire_name(ZQSESS* s, const ZQBH* h, const ZQCDOC& entry, char* out) noexcept {
  if (named(h)) return zqnttr(s, entry.file_name, -1, out, kPathRoom, 0, kWireSet, nullptr) < 0 ? -1 : 0;
  return zqcti(s, entry.file_name, out, kPathRoom, 0) != 0 ? -1 : 0;
}

// The entry's filter list in its wire form, into kPathRoom bytes. 0 or -1.
int32_t wire_filters(ZQSESS* s, const ZQCDOC& entry, char* out) noexcept {
  return zqnttr(s, entry.filters, -1, out, kPathRoom, 0, kWireSet, nullptr) < 0 ? -1 : 0;
}

// What requests 16 and 17 send of the record's entry: its name and filter
// list in their wire forms, the record's flags and number, on the
// collection's connection in the request's form at its version.
struct DocumentRequest {
  ZQNFB* channel = nullptr;
  zq::RequestForm form{};
  char name[kPathRoom];
  char filters[kPathRoom];
  uint16_t flags = 0;
  uint32_t number = 0;
};

// false with the error set (83, who, for a server without the request).
bool start_document_request(ZQSESS* s, const ZQBH* h, const ZQCREC* record, uint16_t opcode, int32_t who,
                            DocumentRequest* q) noexcept {
  q->channel = h->connection;
  const std::optional<zq::RequestForm> form = form_of(s, q->channel, opcode, who);
  if (!form) return false;
  q->form = *form;
  const ZQCDOC& entry = record->entries[0];
  if (wire_name(s, h, entry, q->name) != 0 || wire_filters(s, entry, q->filters) != 0) return false;
  q->flags = record->status;
  q->number = static_cast<uint32_t>(record->record);
  return true;
}

// Request 63: the server joins the name to its document directory. The
// path comes back in kPathRoom bytes (longer is 13, the rest of the reply
// read) and is made local into out.
int32_t remote_full_path(ZQSESS* s, ZQBH* h, const ZQCREC* record, char* out) noexcept {
  ZQNFB* channel = h->connection;
  const uint16_t version = zqnver(s, channel);
  if (version < zq::kVersionFullPath || version == zq::kVersionWithoutFullPath) return fail(s, ZQEOLDSRV, zq::WHO_ZQUFULFN_CORE);
  const uint16_t opcode = zq::kRequestFullPath;
  const std::optional<zq::RequestForm> form = form_of(s, channel, opcode, zq::WHO_ZQUFULFN_CORE);
  if (!form) return -1;
  char name[kPathRoom];
  if (wire_name(s, h, record->entries[0], name) != 0) return -1;
  const int flag = named(h) ? kNamedFlag : 0;
  const auto number = static_cast<uint32_t>(record->record);
  if (zqnprntf(s, channel, form->request[0], &opcode, &h->remote_handle, name, &flag, &number) != 0) {
    return zq::failed_request(s, h, channel);
  }
  if (zq::read_status(s, channel, form->reply[0]) != 0) return zq::failed_request(s, h, channel);
  char path[kPathRoom];
  const uint16_t room = sizeof path;
  if (zqnscanf(s, channel, form->reply[1], &room, path) != 0) return zq::failed_request(s, h, channel);
  if (named(h)) return zqnttr(s, path, -1, out, kPathRoom, ZQTROUT, kWireSet, nullptr) < 0 ? -1 : 0;
  // The catalog's translation works on a record's entry: the answer is put
  // in an entry of its own, so that the caller's name and filter list are
  // neither changed nor translated.
  ZQCDOC answer{};
  std::memcpy(answer.file_name, path, std::strlen(path) + 1);
  ZQCREC translated = *record;
  translated.entries = &answer;
  translated.entry_count = 1;
  if (zqctncs(s, &translated, 0) != 0) return -1;
  if (std::strlen(answer.file_name) >= static_cast<std::size_t>(kPathRoom)) {
    return fail(s, ZQETOOBIG, zq::WHO_ZQUFULFN_CORE);
  }
  std::memcpy(out, answer.file_name, std::strlen(answer.file_name) + 1);
  return 0;
}

// The full path of the record's entry, here or on the server.
int32_t full_path(ZQSESS* s, ZQBH* h, ZQCREC* record, char* out) noexcept {
  out[0] = '\0';
  const int32_t result =
      remote(h) ? remote_full_path(s, h, record, out) : local_full_path(s, h, record, out, zq::WHO_ZQUFULFN_CORE);
  if (result != 0) out[0] = '\0';
  return result;
}

// Request 16: the server's answer for its own file (and stream, when the
// stream's id is sent). The size, both times and the answered bits come
// back; the group and device bits never do.
int32_t remote_file_info(ZQSESS* s, ZQBH* h, ZQCREC* record, ZQSTREAM* stream, int32_t query,
                         ZQUFATTR* info) noexcept {
  if (stream != nullptr && stream->remote_id == 0) return fail(s, ZQEARG, zq::WHO_ZQBFGI_CORE);
  const uint16_t opcode = zq::kRequestDocumentFileInfo;
  DocumentRequest q;
  if (!start_document_request(s, h, record, opcode, zq::WHO_ZQBFGI_CORE, &q)) return -1;
  const uint32_t id = stream != nullptr ? static_cast<uint32_t>(stream->remote_id) : 0;
  const int asked = query;
  if (zqnprntf(s, q.channel, q.form.request[0], &opcode, &h->remote_handle, &q.flags, q.name, &q.number) != 0 ||
      zqnprntf(s, q.channel, q.form.request[1], q.filters, &id, &asked) != 0) {
    return zq::failed_request(s, h, q.channel);
  }
  if (zq::read_status(s, q.channel, q.form.reply[0]) != 0) return zq::failed_request(s, h, q.channel);
  uint32_t size = 0;
  uint32_t time = 0;
  uint32_t word3 = 0;
  uint16_t answered = 0;
  if (zqnscanf(s, q.channel, q.form.reply[1], &size, &time, &word3, &answered) != 0) {
    return zq::failed_request(s, h, q.channel);
  }
  info->size = size;
  info->mtime = time;
  info->word3 = word3;
  info->answered = static_cast<uint16_t>(answered & ~kNeverRemote);
  // The server cannot give its path back in the caller's entry.
  if ((query & kQueryFullPath) != 0) return fail(s, ZQENOTSUP, zq::WHO_ZQBFGI_CORE);
  return 0;
}

// Request 17: the server opens the document through the entry's filter
// list and announces the chain as a read stream, attached here to a new
// layer. 0 with *stream set; -1, and 65 (sub-code 39) when the server
// announced no stream.
int32_t remote_open(ZQSESS* s, ZQBH* h, const ZQCREC* record, ZQSTREAM** stream) noexcept {
  const uint16_t opcode = zq::kRequestDocumentOpen;
  DocumentRequest q;
  if (!start_document_request(s, h, record, opcode, zq::WHO_ZQBFOP, &q)) return -1;
  if (zqnprntf(s, q.channel, q.form.request[0], &opcode, &h->remote_handle, q.name, &q.flags, &q.number) != 0 ||
      zqnprntf(s, q.channel, q.form.request[1], q.filters) != 0 ||
      zq::read_status(s, q.channel, q.form.reply[0]) != 0 || zqnrsatt(s, q.channel, stream, 0) != 0) {
    return zq::failed_request(s, h, q.channel);
  }
  if (*stream == nullptr) return fail(s, ZQENET, zq::WHO_ZQBFOP, ZQEPROTO);
  return 0;
}

// Closes a stream that is not handed out, keeping the error block.
void drop(ZQSESS* s, ZQSTREAM* stream) noexcept {
  const ZQERR error = s->error;
  (void)zqfclose(stream);
  s->error = error;
}

ZQSTREAM* innermost(ZQSTREAM* stream) noexcept {
  while (stream->next != nullptr) stream = stream->next;
  return stream;
}

// Whether the chain answers for the file: for "identify" never; else as
// the filters say (1), or for a record marked so that is not a directory.
// The record's filter list is asked as a stored list is opened. 1, 0, or
// -1 with the probe's error.
int32_t from_chain(ZQSESS* s, const ZQCREC* record, const char* full) noexcept {
  const ZQCDOC& entry = record->entries[0];
  if (std::strcmp(entry.filters, kIdentify) == 0) return 0;
  const int32_t probe = zq::chain_wants_attributes(s, full, entry.filters, true);
  if (probe < 0) return -1;
  if (probe == 1) return 1;
  return (record->status & (kRecordChainAttributes | kRecordDirectory)) == kRecordChainAttributes ? 1 : 0;
}

// The attributes of the file on this machine, from its chain or from the
// file system; with the size asked and a stream of a file read as it is
// stored, the size of the archive member the stream reads, or no size.
int32_t local_file_info(ZQSESS* s, ZQBH* h, ZQCREC* record, ZQSTREAM* stream, int32_t query,
                        ZQUFATTR* info) noexcept {
  char full[kPathRoom];
  if (local_full_path(s, h, record, full, zq::WHO_ZQBFGI_CORE) != 0) return -1;
  ZQCDOC& entry = record->entries[0];
  if ((query & kQueryFullPath) != 0) {
    std::memcpy(entry.file_name, full, std::strlen(full) + 1);
    entry.flags = static_cast<uint16_t>(entry.flags | kEntryFullPath);
  }
  const int32_t chain = from_chain(s, record, full);
  if (chain < 0) return -1;
  int32_t result = 0;
  if (chain == 1) {
    // The filter list is the record's: a chain opened for it is opened as
    // a stored list is.
    result = zq::chain_attributes(s, stream, full, entry.filters, query, info, true);
  } else if (stream != nullptr) {
    result = zqufgatr(s, full, innermost(stream)->fd, query | kQueryDescriptor, info);
  } else {
    result = zqufgatr(s, full, -1, query | kQueryNoDescriptor, info);
  }
  if (result != 0) return result;
  if ((query & kQueryFullPath) != 0) info->answered = static_cast<uint16_t>(info->answered | kQueryFullPath);
  if ((query & ZQUFSIZE) == 0 || stream == nullptr || (record->status & kRecordChainAttributes) != 0) return 0;
  const ZQSTREAM* source = innermost(stream);
  if ((source->flags & ZQSFMEMB) != 0 && source->words != nullptr && source->nwords > zq::kMemberData) {
    info->size = static_cast<uint32_t>(source->words[zq::kMemberEnd] - source->words[zq::kMemberData]);
  } else {
    info->answered = static_cast<uint16_t>(info->answered & ~ZQUFSIZE);
  }
  return 0;
}

// ---- the build log ----------------------------------------------------------

// Closes the server-side stream of an announcement no layer was made for:
// request 18 in its short form. 0, or -1 with the error set.
int32_t close_server_stream(ZQSESS* s, ZQNFB* channel, uint32_t id) noexcept {
  const uint16_t opcode = zq::kRequestStreamClose;
  if (zqnprntf(s, channel, "24", &opcode, &id) != 0) return -1;
  return zq::read_status(s, channel, "2");
}

// Request 37: the server opens the log; its stream is read through layer
// (of two position words at least, else 8), or through a layer made here.
// NULL on failure, the connection released: kept (mode 0) unless the
// exchange left it out of step.
ZQSTREAM* remote_log(ZQSESS* s, const ZQBLOC* locator, ZQSTREAM* layer) noexcept {
  // The slots keep the server's word in the layer's second position word.
  if (layer != nullptr && (layer->words == nullptr || layer->nwords < kLogPositionWords)) {
    fail(s, ZQEARG, zq::WHO_ZQBLOP);
    return nullptr;
  }
  ZQNFB* channel = zqnconn(s, locator->server, locator->driver);
  if (channel == nullptr) return nullptr;
  ZQSTREAM* made = nullptr;
  const uint16_t opcode = zq::kRequestLogOpen;
  const std::optional<zq::RequestForm> form = form_of(s, channel, opcode, zq::WHO_ZQBLOP);
  uint32_t id = 0;
  if (form && zqnprntf(s, channel, form->request[0], &opcode, locator->path, locator->directory, locator->drive) == 0 &&
      zq::read_status(s, channel, form->reply[0]) == 0 && zqnscanf(s, channel, form->reply[1], &id) == 0) {
    if (layer == nullptr &&
        zqfbal(s, zqnpacksz(s, channel) - kLogBufferShortfall, kLogPositionWords, 0, 0, &made) != 0) {
      // No layer: the position is skipped and the server's stream closed;
      // the error of the layer stays.
      const ZQERR error = s->error;
      if (zqnscanf(s, channel, "B", &kLogPositionBytes) == 0) (void)close_server_stream(s, channel, id);
      s->error = error;
    } else {
      ZQSTREAM* l = layer != nullptr ? layer : made;
      ZQSPOS word = 0;
      if (zqnscanf(s, channel, form->reply[2], &kLogPositionBytes, &word) == 0) {
        l->remote_id = static_cast<int32_t>(id);
        l->connection = channel;
        l->flags = static_cast<uint16_t>(l->flags | ZQSFOPEN | ZQSFREM);
        l->state = zq::kRemoteHoldsConnection;
        l->next = nullptr;
        l->words[1] = word;
        l->close = zqnrscl0;
        l->fill = zqnrsfil;
        l->tell = zqnrstel;
        l->seek = zqnrssek;
        return l;
      }
    }
  }
  const ZQERR error = s->error;
  if (made != nullptr) zqfbfr(made);
  (void)zqnucon(s, channel, zq::broken(channel) ? kReleaseClose : kReleaseCache);
  s->error = error;
  return nullptr;
}

// The log of a collection of this machine: the file its configuration names
// under LOG, read through "s". A compound collection has none (79).
ZQSTREAM* local_log(ZQSESS* s, const ZQBLOC* locator, ZQSTREAM* layer) noexcept {
  ZQCFG block;
  if (zqfgrd(s, locator, &block) != 0) return nullptr;
  if (zqfgrk(s, kCompoundKey, &block) != nullptr) {
    fail(s, ZQECMPND, zq::WHO_ZQBLOP);
    return nullptr;
  }
  const char* log = zqfgrk(s, kLogKey, &block);
  if (log == nullptr) return nullptr;
  if (layer == nullptr) return zqfsopn(s, log, "s");
  return zqfsop(log, "s", layer, 0) == 0 ? layer : nullptr;
}

}  // namespace

namespace zq {

int32_t document_file_info(ZQSESS* s, ZQBH* h, ZQCREC* record, ZQSTREAM* stream, int32_t query,
                           ZQUFATTR* info) noexcept {
  return remote(h) ? remote_file_info(s, h, record, stream, query, info)
                   : local_file_info(s, h, record, stream, query, info);
}

}  // namespace zq

ZQAPI ZQSTREAM* zqbfop(ZQSESS* s, uint16_t handle, ZQCREC* record, int32_t mode1, int32_t mode0) noexcept {
  if (s == nullptr) return nullptr;
  if (handle == 0 || !has_entry(record) || !ended(record->entries[0])) {
    fail(s, ZQEARG, zq::WHO_ZQBFOP);
    return nullptr;
  }
  ZQBH* h = pin(s, handle, zq::WHO_ZQBFOP);
  if (h == nullptr) return nullptr;
  char full[kPathRoom];
  ZQSTREAM* stream = nullptr;
  const int32_t result = remote(h) ? remote_open(s, h, record, &stream) : full_path(s, h, record, full);
  if (unpin(s, h, result, zq::WHO_ZQBFOP) != 0) {
    if (stream != nullptr) drop(s, stream);
    return nullptr;
  }
  const int32_t modes[2] = {mode0, mode1};
  if (stream == nullptr && zq::open_chain(s, full, record->entries[0].filters, modes, 2, true, &stream) != 0) {
    return nullptr;
  }
  if (zqfhhold(s, handle) != 0) {
    drop(s, stream);
    return nullptr;
  }
  innermost(stream)->owner = handle;
  return stream;
}

ZQAPI int32_t zqbfgi(ZQSESS* s, uint16_t handle, ZQCREC* record, ZQSTREAM* stream, int32_t query,
                     ZQUFATTR* info) noexcept {
  if (s == nullptr) return -200;
  if (handle == 0 || info == nullptr || !has_entry(record) || !ended(record->entries[0])) {
    return fail(s, ZQEARG, zq::WHO_ZQBFGI);
  }
  ZQBH* h = pin(s, handle, zq::WHO_ZQBFGI);
  if (h == nullptr) return -1;
  return unpin(s, h, zq::document_file_info(s, h, record, stream, query, info), zq::WHO_ZQBFGI);
}

ZQAPI int32_t zqufulfn(ZQSESS* s, ZQCREC* record, uint16_t handle, char* out) noexcept {
  if (s == nullptr) return -200;
  if (handle == 0 || out == nullptr || !has_entry(record)) return fail(s, ZQEARG, zq::WHO_ZQUFULFN);
  out[0] = '\0';
  const char* name = record->entries[0].file_name;
  if (name[0] == '\0') return 0;
  if (::strnlen(name, sizeof record->entries[0].file_name) >= static_cast<std::size_t>(kPathRoom)) {
    return fail(s, ZQEARG, zq::WHO_ZQUFULFN_CORE);
  }
  ZQBH* h = pin(s, handle, zq::WHO_ZQUFULFN);
  if (h == nullptr) return -1;
  const int32_t result = unpin(s, h, full_path(s, h, record, out), zq::WHO_ZQUFULFN);
  if (result != 0) out[0] = '\0';
  return result;
}

ZQAPI ZQSTREAM* zqblop(ZQSESS* s, const ZQBLOC* locator, ZQSTREAM* layer) noexcept {
  if (s == nullptr) return nullptr;
  if (locator == nullptr) {
    fail(s, ZQEARG, zq::WHO_ZQBLOP);
    return nullptr;
  }
  return locator->server[0] != '\0' ? remote_log(s, locator, layer) : local_log(s, locator, layer);
}
