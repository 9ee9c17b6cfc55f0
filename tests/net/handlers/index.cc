// handlers/index.cc: the test server's answers to the requests of the word
// index files.
#include <cstring>
#include <string>

#include "tests/net/test_server.h"

namespace zq::test {
namespace {

constexpr uint16_t kStatusOk = 0;

// Request 68: the statistics of the dynamic index of the server's own
// collection, the status then one value per value asked.
int btree_statistics(Connection& c, const RequestFormat& request) {
  uint16_t remote = 0;
  int count = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &remote, &count) != 0) return -1;
  std::fprintf(c.log, "  btree statistics %u count=%d\n", remote, count);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault > 0 ? 0 : -1;
  const auto* handle = static_cast<const uint16_t*>(c.state->find(HandleKind::kCollection, remote));
  if (handle == nullptr || *handle == 0) return reply_bad_handle(c, ZQEHANDLE, remote);
  int32_t values[ZQBYSTATMAX] = {};
  if (zqbystat(c.s, *handle, values, count) != 0)
    return reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), "");
  // The message stays open ("n") until its last value.
  std::string status = "n";
  status += request.reply[0];
  std::string value_format = "n";
  value_format += request.reply[1];
  if (zqnprntf(c.s, c.channel, status.c_str(), &kStatusOk) != 0) return -1;
  for (int i = 0; i < count; ++i) {
    const auto value = static_cast<uint32_t>(values[i]);
    const char* format = i + 1 < count ? value_format.c_str() : request.reply[1];
    if (zqnprntf(c.s, c.channel, format, &value) != 0) return -1;
  }
  if (count == 0) return zqnprntf(c.s, c.channel, "") == 0 ? 0 : -1;
  return 0;
}

// ---- dictionary browse handles ------------------------------------------------

// The table's object of a browse handle: the server's own, none once
// request 55 closed it. Browse handles come after the collection they were
// opened on, so a closing connection closes them first.
struct HeldBrowse {
  ZQXH* handle;
};

void close_browse(ZQSESS* s, void* object) {
  auto* held = static_cast<HeldBrowse*>(object);
  if (held->handle != nullptr) (void)zqxhcl(s, held->handle);
  delete held;
}

HeldBrowse* held_browse(Connection& c, uint32_t remote) {
  return static_cast<HeldBrowse*>(c.state->find(HandleKind::kBrowse, remote));
}

std::string kept_open(const char* format) { return std::string("n") + format; }

int reply_session_error(Connection& c) { return reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), ""); }

// The status, then the rest of the reply in the row's second format.
template <class... Values>
int reply_values(Connection& c, const RequestFormat& request, Values... values) {
  return zqnprntf(c.s, c.channel, kept_open(request.reply[0]).c_str(), &kStatusOk) == 0 &&
                 zqnprntf(c.s, c.channel, request.reply[1], values...) == 0
             ? 0
             : -1;
}

// Request 50: a browse handle on the server's collection, new or re-targeted.
int browse_open(Connection& c, const RequestFormat& request) {
  uint32_t remote = 0;
  uint16_t collection = 0;
  int mode = 0;
  char word[256];
  char zones[1024];
  const uint16_t word_room = sizeof word;
  const uint16_t zones_room = sizeof zones;
  uint16_t limit = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &remote, &collection, &mode, &word_room,
               word, &zones_room, zones, &limit) != 0)
    return -1;
  std::fprintf(c.log, "  browse open %u on %u mode=%d word=\"%s\" zones=\"%s\" limit=%u\n", remote, collection,
               mode, word, zones, limit);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault > 0 ? 0 : -1;
  const auto* handle = static_cast<const uint16_t*>(c.state->find(HandleKind::kCollection, collection));
  if (handle == nullptr || *handle == 0) return reply_bad_handle(c, ZQEHANDLE, collection);
  if (remote != 0) {
    HeldBrowse* held = held_browse(c, remote);
    if (held == nullptr) return reply_bad_handle(c, ZQEHANDLE, remote);
    if (zqxhop(c.s, *handle, &held->handle, word, zones, mode, limit) == nullptr) return reply_session_error(c);
    return reply_values(c, request, &remote);
  }
  ZQXH* opened = nullptr;
  if (zqxhop(c.s, *handle, &opened, word, zones, mode, limit) == nullptr) return reply_session_error(c);
  auto* held = new HeldBrowse{opened};
  const uint32_t id = c.state->add(HandleKind::kBrowse, held, close_browse);
  if (id == 0) {
    close_browse(c.s, held);
    return reply_error(c, ZQENOMEM, 0, kWhoServer, "the connection's handles are used up");
  }
  return reply_values(c, request, &id);
}

// The browse handle a request names, with its number and, when the format
// reads one, the direction or code; nullptr after a reply or failure
// (replied tells which).
HeldBrowse* browse_request(Connection& c, const RequestFormat& request, const char* what, int* number, int* replied) {
  uint32_t remote = 0;
  const std::string format = reader_format(request.request[0], 1);
  const int32_t read = number != nullptr ? zqnscanf(c.s, c.channel, format.c_str(), &remote, number)
                                         : zqnscanf(c.s, c.channel, format.c_str(), &remote);
  *replied = -1;
  if (read != 0) return nullptr;
  std::fprintf(c.log, "  browse %s %u %d\n", what, remote, number != nullptr ? *number : 0);
  const bool long_word = c.due == Fault::kLongDrive;
  const int fault = long_word ? 0 : commit_reply_fault(c);
  if (fault != 0) {
    *replied = fault > 0 ? 0 : -1;
    return nullptr;
  }
  HeldBrowse* held = held_browse(c, remote);
  if (held == nullptr) {
    *replied = reply_bad_handle(c, ZQEHANDLE, remote);
    return nullptr;
  }
  return held;
}

// Request 51: the next word; long-drive sends a word of 300 characters.
int browse_read(Connection& c, const RequestFormat& request) {
  int direction = 0;
  int replied = 0;
  HeldBrowse* held = browse_request(c, request, "read", &direction, &replied);
  if (held == nullptr) return replied;
  char word[ZQXHWORD];
  int32_t count = 0;
  if (c.due == Fault::kLongDrive) {
    c.due = Fault::kNone;
    const std::string longer(300, 'w');
    const uint32_t none = 0;
    return reply_values(c, request, longer.c_str(), &none);
  }
  if (zqxhrd(c.s, held->handle, direction, word, &count) != 0) return reply_session_error(c);
  const auto sent = static_cast<uint32_t>(count);
  return reply_values(c, request, word, &sent);
}

// Request 52: the next zone of the current word with its counts.
int browse_zone(Connection& c, const RequestFormat& request) {
  int direction = 0;
  int replied = 0;
  HeldBrowse* held = browse_request(c, request, "zone", &direction, &replied);
  if (held == nullptr) return replied;
  int32_t documents = 0;
  int32_t hits = 0;
  const uint16_t zone = zqxhgf(c.s, held->handle, direction, &documents, &hits);
  if (zone == 0) return reply_session_error(c);
  const auto sent_documents = static_cast<uint32_t>(documents);
  const auto sent_hits = static_cast<uint32_t>(hits);
  return reply_values(c, request, &sent_documents, &sent_hits, &zone);
}

// Request 53: the handle's position record.
int browse_tell(Connection& c, const RequestFormat& request) {
  int replied = 0;
  HeldBrowse* held = browse_request(c, request, "tell", nullptr, &replied);
  if (held == nullptr) return replied;
  ZQXHPOS p{};
  if (zqxhtl(c.s, held->handle, &p) != 0) return reply_session_error(c);
  const uint32_t words[5] = {static_cast<uint32_t>(p.stream_position), static_cast<uint32_t>(p.postings),
                             static_cast<uint32_t>(p.hits), static_cast<uint32_t>(p.documents),
                             static_cast<uint32_t>(p.last_entry)};
  const int saved_result = p.saved_result;
  return reply_values(c, request, &words[0], &words[1], &words[2], &words[3], &words[4], &p.state, &saved_result,
                      &p.term_length, reinterpret_cast<const char*>(p.term), p.word);
}

// Request 54: the handle restored to a position record.
int browse_seek(Connection& c, const RequestFormat& request) {
  uint32_t remote = 0;
  uint32_t words[5] = {};
  int saved_result = 0;
  ZQXHPOS p{};
  const uint16_t term_room = sizeof p.term;
  const uint16_t word_room = sizeof p.word;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &remote, &words[0], &words[1],
               &words[2], &words[3], &words[4], &p.state, &saved_result, &p.term_length, &term_room,
               reinterpret_cast<char*>(p.term), &word_room, p.word) != 0)
    return -1;
  std::fprintf(c.log, "  browse seek %u state=%u word=\"%s\"\n", remote, p.state, p.word);
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault > 0 ? 0 : -1;
  HeldBrowse* held = held_browse(c, remote);
  if (held == nullptr) return reply_bad_handle(c, ZQEHANDLE, remote);
  p.stream_position = static_cast<int32_t>(words[0]);
  p.postings = static_cast<int32_t>(words[1]);
  p.hits = static_cast<int32_t>(words[2]);
  p.documents = static_cast<int32_t>(words[3]);
  p.last_entry = static_cast<int32_t>(words[4]);
  p.saved_result = saved_result;
  if (zqxhsk(c.s, held->handle, &p) != 0) return reply_session_error(c);
  const uint32_t unused = 0;
  return reply_values(c, request, &unused);
}

// Request 55: closes the handle. The close runs before a planned fault
// takes the reply's place, so that the collection can close after it.
int browse_close(Connection& c, const RequestFormat& request) {
  uint32_t remote = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &remote) != 0) return -1;
  std::fprintf(c.log, "  browse close %u\n", remote);
  HeldBrowse* held = held_browse(c, remote);
  const int32_t closed = held != nullptr ? zqxhcl(c.s, held->handle) : -1;
  if (held != nullptr && closed == 0) {
    held->handle = nullptr;
    (void)c.state->remove(HandleKind::kBrowse, remote);
  }
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault > 0 ? 0 : -1;
  if (held == nullptr) return reply_bad_handle(c, ZQEHANDLE, remote);
  if (closed != 0) return reply_session_error(c);
  return reply_ok(c, request);
}

// Request 56: a fact of the handle's dictionary.
int browse_status(Connection& c, const RequestFormat& request) {
  int code = 0;
  int replied = 0;
  HeldBrowse* held = browse_request(c, request, "status", &code, &replied);
  if (held == nullptr) return replied;
  int32_t value = 0;
  if (zqxstat(c.s, held->handle, code, &value) != 0) return reply_session_error(c);
  const int sent = value;
  return reply_values(c, request, &sent);
}

constexpr HandlerRow kHandlers[] = {
    {kRequestBrowseOpen, browse_open},
    {kRequestBrowseRead, browse_read},
    {kRequestBrowseGetField, browse_zone},
    {kRequestBrowseTell, browse_tell},
    {kRequestBrowseSeek, browse_seek},
    {kRequestBrowseClose, browse_close},
    {kRequestIndexStatus, browse_status},
    {kRequestBtreeStatistics, btree_statistics},
};

}  // namespace

std::span<const HandlerRow> index_handlers() { return kHandlers; }

}  // namespace zq::test
