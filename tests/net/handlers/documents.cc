// handlers/documents.cc: the test server's answers to the requests of
// documents and their filters.
#include <cstring>
#include <string>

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

void close_stream(ZQSESS*, void* object) { (void)zqfclose(static_cast<ZQSTREAM*>(object)); }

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
  const uint32_t id = c.state->add(HandleKind::kStream, log, close_stream);
  if (id == 0) {
    (void)zqfclose(log);
    return reply_error(c, ZQEFULL, 0, kWhoServer, "no stream handle left");
  }
  if (reply_ok_open(c, request) != 0) return -1;
  const uint16_t position_bytes = sizeof words[0];
  const std::string announcement = std::string("n") + request.reply[1];
  if (zqnprntf(c.s, c.channel, announcement.c_str(), &id) != 0) return -1;
  return zqnprntf(c.s, c.channel, request.reply[2], &position_bytes, &words[0]) == 0 ? 0 : -1;
}

constexpr HandlerRow kHandlers[] = {
    {kRequestDocumentFileInfo, document_file_info},
    {kRequestLogOpen, log_open},
    {kRequestFullPath, full_path},
    {kRequestDisposeContexts, dispose_contexts},
};

}  // namespace

std::span<const HandlerRow> documents_handlers() { return kHandlers; }

}  // namespace zq::test
