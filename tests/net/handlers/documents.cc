// handlers/documents.cc: the test server's answers to the requests of
// documents and their filters, and the streams it holds for its client.
#include <cstring>
#include <string>
#include <vector>

#include "tests/net/test_server.h"

namespace zq::test {
namespace {

// Request 69: dispose of the server's filter context areas of a name, or of
// all of them. A named area the server does not hold is an error, whose
// record and text go back to the client.
int dispose_contexts(Connection& c, const RequestFormat& request) {
  uint16_t all = 0;
  char name[16];
  uint16_t room = sizeof name;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &all, &room, name) != 0) return -1;
  std::fprintf(c.log, "  dispose contexts all=%u name=\"%s\"\n", all, name);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault > 0 ? 0 : -1;
  if (zqfcadsp(c.s, all != 0 ? nullptr : name) != 0) {
    const std::string text = std::string("no context area \"") + name + "\" on the server";
    return reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), text.c_str());
  }
  return reply_ok(c, request);
}

// ---- document files and build logs (16, 37, 63) ----------------------------

constexpr uint16_t kStatusOk = 0;

// The server's own handle behind a client's collection handle, or 0.
uint16_t served_collection(Connection& c, uint16_t remote) {
  const auto* handle = static_cast<const uint16_t*>(c.state->find(HandleKind::kCollection, remote));
  return handle != nullptr ? *handle : 0;
}

int reply_session_failure(Connection& c) { return reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), ""); }

// The reply's status 0, the message kept open for the rest.
int reply_ok_open(Connection& c, const RequestFormat& request) {
  const std::string format = std::string("n") + request.reply[0];
  return zqnprntf(c.s, c.channel, format.c_str(), &kStatusOk) == 0 ? 0 : -1;
}

// A record of one document entry, as the client named it.
struct NamedDocument {
  ZQCDOC entry{};
  ZQCREC record{};
  NamedDocument() {
    record.entries = &entry;
    record.entry_count = 1;
  }
};

// Request 16: the attributes of a document file, through the stream the
// client names when it names one (a stream of the connection's table).
int document_file_info(Connection& c, const RequestFormat& request) {
  uint16_t remote = 0;
  NamedDocument d;
  const uint16_t name_room = sizeof d.entry.file_name;
  const uint16_t filters_room = sizeof d.entry.filters;
  uint32_t number = 0;
  uint32_t id = 0;
  int query = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &remote, &d.record.status, &name_room,
               d.entry.file_name, &number) != 0 ||
      zqnscanf(c.s, c.channel, reader_format(request.request[1], 0).c_str(), &filters_room, d.entry.filters, &id,
               &query) != 0)
    return -1;
  d.record.record = static_cast<int32_t>(number);
  std::fprintf(c.log, "  file info %u \"%s\" filters=\"%s\" stream=%u query=0x%x\n", remote, d.entry.file_name,
               d.entry.filters, id, query);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  const uint16_t handle = served_collection(c, remote);
  if (handle == 0) return reply_bad_handle(c, ZQEHANDLE, remote);
  ZQSTREAM* stream = nullptr;
  if (id != 0) {
    stream = static_cast<ZQSTREAM*>(c.state->find(HandleKind::kStream, id));
    if (stream == nullptr) return reply_bad_handle(c, ZQEARG, id);
  }
  ZQUFATTR info{};
  if (zqbfgi(c.s, handle, &d.record, stream, query, &info) != 0) return reply_session_failure(c);
  if (reply_ok_open(c, request) != 0) return -1;
  return zqnprntf(c.s, c.channel, request.reply[1], &info.size, &info.mtime, &info.word3, &info.answered) == 0 ? 0
                                                                                                             : -1;
}

// Request 63: the full path of a document file. long-drive answers with a
// path of 300 characters, longer than the client's room.
int full_path(Connection& c, const RequestFormat& request) {
  uint16_t remote = 0;
  NamedDocument d;
  const uint16_t name_room = sizeof d.entry.file_name;
  int flag = 0;
  uint32_t number = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &remote, &name_room, d.entry.file_name,
               &flag, &number) != 0)
    return -1;
  d.record.record = static_cast<int32_t>(number);
  std::fprintf(c.log, "  full path %u \"%s\" flag=%d record=%u\n", remote, d.entry.file_name, flag, number);
  const bool long_path = c.due == Fault::kLongDrive;
  if (long_path) c.due = Fault::kNone;
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  const uint16_t handle = served_collection(c, remote);
  if (handle == 0) return reply_bad_handle(c, ZQEHANDLE, remote);
  char out[256];
  if (zqufulfn(c.s, &d.record, handle, out) != 0) return reply_session_failure(c);
  if (reply_ok_open(c, request) != 0) return -1;
  const std::string path = long_path ? std::string(300, 'p') : std::string(out);
  return zqnprntf(c.s, c.channel, request.reply[1], path.c_str()) == 0 ? 0 : -1;
}

constexpr uint16_t kReadStream = 0x0001;  // server stream flag: a read stream
constexpr uint16_t kNoStream = 0;
constexpr int32_t kBlockRoom = 8;        // a fill reply's status, count and header, rounded up
constexpr int32_t kPositionBytes = 4;    // bytes of one position word
constexpr int kMostWords = 64;           // position words of a stream this server keeps
constexpr int32_t kLogWords = 1;         // a build log's words: its source's one, sent as 4 bytes

struct ServedStream {
  ZQSTREAM* stream;
  int32_t words;       // the stream's position words, w
  const ZQCH* owner;   // the catalog handle of a record stream, or nullptr
};

void close_served(ZQSESS*, void* object) {
  auto* served = static_cast<ServedStream*>(object);
  if (served->stream != nullptr) (void)zqfclose(served->stream);
  delete served;
}

// Request 37: opens a collection's build log as a stream of the
// connection's table; the reply names it and the server's word of its
// first block.
int log_open(Connection& c, const RequestFormat& request) {
  ZQBLOC locator{};
  if (read_locator(c, request, locator) != 0) return -1;
  std::fprintf(c.log, "  log open \"%s\"\n", locator.path);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  ZQSTREAM* log = zqblop(c.s, &locator, nullptr);
  if (log == nullptr) return reply_session_failure(c);
  ZQSPOS words[16] = {};
  (void)zqftell(log, words);
  // A stream of the table like the others, with the one word of a source.
  auto* served = new ServedStream{log, kLogWords, nullptr};
  const uint32_t id = c.state->add(HandleKind::kStream, served, close_served);
  if (id == 0) {
    close_served(c.s, served);
    return reply_error(c, ZQEFULL, 0, kWhoServer, "no stream handle left");
  }
  if (reply_ok_open(c, request) != 0) return -1;
  const uint16_t position_bytes = sizeof words[0];
  const std::string announcement = std::string("n") + request.reply[1];
  if (zqnprntf(c.s, c.channel, announcement.c_str(), &id) != 0) return -1;
  return zqnprntf(c.s, c.channel, request.reply[2], &position_bytes, &words[0]) == 0 ? 0 : -1;
}

// ---- remote streams ---------------------------------------------------------------
//
// A stream the server announced lives in the connection's table under its
// id (a kStream handle) until request 18 closes it, or the connection goes.
// Its blocks hold at most the packet size - 4w - 8 bytes, w being its
// position words, so that a fill's reply fits one packet.

ServedStream* served_stream(Connection& c, uint32_t id) {
  return static_cast<ServedStream*>(c.state->find(HandleKind::kStream, id));
}

int32_t block_size(const Connection& c, const ServedStream& served) {
  return c.channel->packet_size - kPositionBytes * served.words - kBlockRoom;
}

// A reply format that keeps the message open for the next call.
std::string open_format(const char* format) { return std::string("n") + format; }

// A request for a stream the table does not hold: the rest of its packet
// is dropped, since its length depends on the stream, and the client hears
// of the unknown id.
int unknown_stream(Connection& c, uint32_t id) {
  c.channel->end = -1;
  c.channel->count = 0;
  return reply_bad_handle(c, ZQEARG, id);
}

// The stream's id and the fault due, read and committed: 0 with *served
// set, 1 when the reply was written (serving goes on), -1 to end.
int stream_request(Connection& c, const char* format, const char* what, ServedStream** served) {
  uint32_t id = 0;
  if (zqnscanf(c.s, c.channel, format, &id) != 0) return -1;
  std::fprintf(c.log, "  stream %s %u\n", what, id);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 1;
  *served = served_stream(c, id);
  if (*served == nullptr) return unknown_stream(c, id) == 0 ? 1 : -1;
  return 0;
}

// Request 17: opens a document of the server's collection, its entry's
// file name completed with the collection's document directory and read
// through the filter spec sent (both in the wire form), as the engine's
// callers open documents (mode words 348 and 0); the reply announces the
// chain as a read stream.
int open_document(Connection& c, const RequestFormat& request) {
  constexpr int32_t kWireSet = 'z';
  constexpr int32_t kDocumentDirectory = 6;
  constexpr uint16_t kLetterN = 0x80;  // collection flag: opened with the letter "n"
  uint16_t remote = 0;
  ZQCDOC entry{};
  uint16_t name_room = sizeof entry.file_name;
  uint16_t flags = 0;
  uint32_t record = 0;
  char spec[sizeof entry.filters];
  uint16_t spec_room = sizeof spec;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &remote, &name_room, entry.file_name,
               &flags, &record) != 0 ||
      zqnscanf(c.s, c.channel, reader_format(request.request[1], 0).c_str(), &spec_room, spec) != 0)
    return -1;
  std::fprintf(c.log, "  document open %u \"%s\" \"%s\" flags=%u record=%u\n", remote, entry.file_name, spec, flags,
               record);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  const auto* handle = static_cast<const uint16_t*>(c.state->find(HandleKind::kCollection, remote));
  if (handle == nullptr || *handle == 0) return reply_bad_handle(c, ZQEHANDLE, remote);
  void* object = nullptr;
  if (zqpphtop(c.s, *handle, &object) != 0) return reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), "");
  const auto* block = static_cast<const ZQBH*>(object);
  char directory[261];
  const bool named = zqbhcpth(block, kDocumentDirectory, directory) == 0;
  const int letter = (block->flags & kLetterN) != 0 ? 1 : 0;
  (void)zqppptoh(c.s, object, nullptr);
  char path[261];
  if (!named) return reply_error(c, ZQENOENT, 0, kWhoServer, "the collection has no document directory");
  if (!local_name(c, &entry, letter) ||
      zqnttr(c.s, spec, -1, entry.filters, sizeof entry.filters, ZQTROUT, kWireSet, nullptr) < 0 ||
      zquffrpd(c.s, entry.file_name, directory, path) < 0)
    return reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), "");
  std::fprintf(c.log, "  path \"%s\" spec \"%s\"\n", path, entry.filters);
  const int32_t modes[2] = {348, 0};
  ZQSTREAM* stream = nullptr;
  if (zqfhop(c.s, path, entry.filters, modes, 2, &stream) != 0)
    return reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), "");
  if (reply_ok(c, request) != 0) {
    (void)zqfclose(stream);
    return -1;
  }
  return announce_stream(c, stream, true);
}

// Request 18: closes the stream; from version 51 a "2" follows, the
// client's error bit, which fails the stream before its close (a written
// record is then not committed). Failure paths of the client send no such
// word, so it is read only when the packet holds two more bytes.
int close_stream(Connection& c, const RequestFormat& request) {
  uint32_t id = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &id) != 0) return -1;
  uint16_t failed = 0;
  const bool flagged = c.channel->end >= 0 && c.channel->end - c.channel->count + 1 >= 2;
  if (flagged && zqnscanf(c.s, c.channel, request.request[1], &failed) != 0) return -1;
  std::fprintf(c.log, "  stream close %u error=%s\n", id, flagged ? std::to_string(failed).c_str() : "none");
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  ServedStream* served = served_stream(c, id);
  if (served == nullptr) return reply_bad_handle(c, ZQEARG, id);
  ZQSTREAM* stream = served->stream;
  served->stream = nullptr;
  (void)c.state->remove(HandleKind::kStream, id);
  if ((failed & ZQSFERR) != 0) stream->flags |= ZQSFERR;
  if (zqfclose(stream) != 0) return reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), "");
  return reply_ok(c, request);
}

// Request 19: positions the stream at the start of a block the client
// names by the stream's position words.
int seek_stream(Connection& c, const RequestFormat& request) {
  const std::string format = reader_format(request.request[0], 1);
  ServedStream* served = nullptr;
  const int asked = stream_request(c, format.substr(0, 1).c_str(), "seek", &served);
  if (asked != 0) return asked < 0 ? -1 : 0;
  std::vector<ZQSPOS> words(static_cast<std::size_t>(served->words));
  uint16_t bytes = static_cast<uint16_t>(served->words * kPositionBytes);
  if (zqnscanf(c.s, c.channel, format.substr(1).c_str(), &bytes, words.data()) != 0) return -1;
  if (zqfseek(served->stream, words.data()) != 0) return reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), "");
  return reply_ok(c, request);
}

// Request 20: the next block of the stream, with the position words of
// its start; a block shorter than the most is the last (status 2).
int fill_stream(Connection& c, const RequestFormat& request) {
  ServedStream* served = nullptr;
  const int asked = stream_request(c, reader_format(request.request[0], 1).c_str(), "fill", &served);
  if (asked != 0) return asked < 0 ? -1 : 0;
  std::vector<ZQSPOS> words(static_cast<std::size_t>(served->words) + 1);
  std::vector<unsigned char> block(static_cast<std::size_t>(block_size(c, *served)));
  if (served->words > 0 && zqftell(served->stream, words.data()) != 0)
    return reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), "");
  const int32_t got = zqfread(block.data(), 1, static_cast<int32_t>(block.size()), served->stream);
  if (got < static_cast<int32_t>(block.size()) && (served->stream->flags & ZQSFERR) != 0)
    return reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), "");
  const uint16_t status = got < static_cast<int32_t>(block.size()) ? kStatusLastBlock : kStatusOk;
  const uint16_t word_bytes = static_cast<uint16_t>(served->words * kPositionBytes);
  const uint16_t count = static_cast<uint16_t>(got);
  std::fprintf(c.log, "  block %u bytes%s\n", count, status == kStatusLastBlock ? " last" : "");
  return zqnprntf(c.s, c.channel, open_format(request.reply[0]).c_str(), &status) == 0 &&
                 zqnprntf(c.s, c.channel, open_format(request.reply[1]).c_str(), &word_bytes, words.data(),
                          &count) == 0 &&
                 zqnprntf(c.s, c.channel, request.reply[2], &count, block.data()) == 0
             ? 0
             : -1;
}

// Request 21: bytes the client wrote, into the stream.
int flush_stream(Connection& c, const RequestFormat& request) {
  const std::string format = reader_format(request.request[0], 1);
  uint32_t id = 0;
  uint16_t count = 0;
  if (zqnscanf(c.s, c.channel, format.substr(0, 2).c_str(), &id, &count) != 0) return -1;
  std::vector<unsigned char> bytes(count);
  if (zqnscanf(c.s, c.channel, format.substr(2).c_str(), &count, bytes.data()) != 0) return -1;
  std::fprintf(c.log, "  stream write %u bytes=%u\n", id, count);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault < 0 ? -1 : 0;
  ServedStream* served = served_stream(c, id);
  if (served == nullptr) return reply_bad_handle(c, ZQEARG, id);
  if (zqfwrite(bytes.data(), 1, count, served->stream) != count)
    return reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), "");
  return reply_ok(c, request);
}

constexpr HandlerRow kHandlers[] = {
    {kRequestDocumentFileInfo, document_file_info},
    {kRequestLogOpen, log_open},
    {kRequestFullPath, full_path},
    {kRequestDocumentOpen, open_document},
    {kRequestStreamClose, close_stream},
    {kRequestStreamSeek, seek_stream},
    {kRequestStreamFill, fill_stream},
    {kRequestStreamFlush, flush_stream},
    {kRequestDisposeContexts, dispose_contexts},
};

}  // namespace

std::span<const HandlerRow> documents_handlers() { return kHandlers; }

int announce_no_stream(Connection& c) { return zqnprntf(c.s, c.channel, "4", &kNoStream) == 0 ? 0 : -1; }

void forget_streams(Connection& c, const ZQCH* owner) {
  for (const uint32_t id : c.state->handles(HandleKind::kStream)) {
    ServedStream* served = served_stream(c, id);
    if (served->owner != owner) continue;
    served->stream = nullptr;
    (void)c.state->remove(HandleKind::kStream, id);
  }
}

int announce_stream(Connection& c, ZQSTREAM* stream, bool reading, const ZQCH* owner) {
  const int32_t words = reading ? zqftsize(stream) : 0;
  auto* served = new ServedStream{stream, words, owner};
  const uint32_t id = words >= 0 && words <= kMostWords ? c.state->add(HandleKind::kStream, served, close_served) : 0;
  if (id == 0) {
    close_served(c.s, served);
    return announce_no_stream(c);
  }
  std::fprintf(c.log, "  stream %u %s words=%d\n", id, reading ? "read" : "write", words);
  const uint16_t flags = reading ? kReadStream : 0;
  if (!reading) return zqnprntf(c.s, c.channel, "42", &id, &flags) == 0 ? 0 : -1;
  std::vector<ZQSPOS> position(static_cast<std::size_t>(words) + 1);
  if (words > 0 && zqftell(stream, position.data()) != 0) {
    (void)c.state->remove(HandleKind::kStream, id);
    return announce_no_stream(c);
  }
  const uint16_t bytes = static_cast<uint16_t>(words * kPositionBytes);
  const uint16_t count = static_cast<uint16_t>(words);
  return zqnprntf(c.s, c.channel, "4222b", &id, &flags, &kStatusOk, &count, &bytes, position.data()) == 0 ? 0 : -1;
}

}  // namespace zq::test
