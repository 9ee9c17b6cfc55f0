// server_handlers.cc: what the test server's handlers share (replies,
// faults, the connection's handle tables), and the join of the handler
// files (handlers/<subsystem>.cc) into one table.
//
// A handler reads its request with the catalogue row's formats (opcode
// already read), logs what it decoded, does the work with the server's own
// session and writes the reply in the row's reply formats. Each handler
// file exports its rows; a subsystem's requests get a file of their own,
// named in handler_files().
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/net/callback_writer.h"
#include "tests/net/test_server.h"

namespace zq::test {
namespace {

// Gives the test server its replies, its planned faults, its handler table and the handles and
// cookies of a connection. parse_fault_plan turns text into entries, planned_fault picks one by
// opcode and occurrence, and commit_reply_fault takes the fault waiting in the connection's due
// field, clears it and writes the packets that go with it. join_handlers has to succeed before
// find_handler is used, because the lookup is a binary search over the sorted rows.
// ConnectionState relies on order in the same way: handles are given out rising and appended, so
// its entries stay sorted.
constexpr uint16_t kStatusOk = 0;
// The status values are 16-bit objects and not plain literals because zqnprntf is given the
// address of each value that a '2' writes.
constexpr uint16_t kStatusFailure = 1;
constexpr int32_t kSubUnknownRequest = 11;
constexpr uint16_t kFloodCode = 1;
constexpr int kFloodCount = 200000;
constexpr uint16_t kStray = 0xBEEF;
constexpr uint32_t kNoCookie = 1;  // the first cookie a client session gives out
// Only a starting point: foreign_cookie counts up from here past any cookie the client has sent.
constexpr uint32_t kForeignCookies = 0xF0000000u;
constexpr int32_t kBuildRunning = 1;
constexpr int32_t kQueryRunning = 0;
constexpr uint16_t kPlannedError = ZQEARG;
constexpr const char* kPlannedText = "fault planned by the test";

struct FaultName {
  const char* name;
  Fault fault;
};
// The names a fault plan may use. Fault::kNone has no name here, which lets the parser use it to
// mean that nothing matched.
constexpr FaultName kFaultNames[] = {
    {"hangup", Fault::kHangUp},
    {"truncated", Fault::kTruncated},
    {"short-header", Fault::kShortHeader},
    {"long-header", Fault::kLongHeader},
    {"trailing-bytes", Fault::kTrailingBytes},
    {"error-record", Fault::kErrorRecord},
    {"zero-error", Fault::kZeroError},
    {"callback-0", Fault::kCallBack0},
    {"callback-1", Fault::kCallBack1},
    {"callback-2", Fault::kCallBack2},
    {"callback-between", Fault::kCallBackBetween},
    {"stale-cookie", Fault::kStaleCookie},
    {"foreign-cookie", Fault::kForeignCookie},
    {"callback-flood", Fault::kCallBackFlood},
    {"delay", Fault::kDelay},
    {"close-after", Fault::kCloseAfter},
    {"packet-size", Fault::kPacketSize},
    {"long-drive", Fault::kLongDrive},
    {"success-2", Fault::kSuccessTwo},
    {"busy", Fault::kBusy},
};

// Writes raw bytes past the marshaller, for packets no engine would make.
int write_raw(Connection& c, const unsigned char* bytes, int32_t length) {
  return zqnwrite(c.s, c.channel, bytes, length);
}
int write_raw(Connection& c, const Bytes& bytes) {
  return write_raw(c, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// A whole decimal number of at most 32 bits, else false.
bool whole_number(const std::string& text, uint32_t& value) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit conversion below. The
  // digit test also turns away signs and blanks, which strtoull would accept.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
  // Ten digits can still exceed 32 bits: 4294967296 is refused here, and value is left as it was.
  if (n > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(n);
  return true;
}

// The cookies a call-back of the plan names: one the client sent on this
// connection, or one it never sent.
uint32_t known_cookie(const Connection& c) {
  // first_cookie gives 0 when the client has sent none yet, so 0 cannot be used as a cookie here.
  return c.state->first_cookie() != 0 ? c.state->first_cookie() : kNoCookie;
}
uint32_t foreign_cookie(const Connection& c) {
  uint32_t cookie = kForeignCookies;
  while (c.state->knows_cookie(cookie)) ++cookie;
  return cookie;
}

}  // namespace

uint32_t ConnectionState::add(HandleKind kind, void* object, ReleaseObject release) {
  // Returning 0 means the table is full, so 0 is never a valid handle. The object was not taken in
  // that case and its release will not be called from here.
  if (last_ == kMostHandles) return 0;
  // The count only rises, so a removed handle is not given out again, and appending keeps the
  // entries sorted for the binary search in entry.
  entries_.push_back({++last_, kind, object, release});
  return last_;
}

const ConnectionState::Entry* ConnectionState::entry(HandleKind kind, uint32_t handle) const {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), handle,
                                   [](const Entry& e, uint32_t wanted) { return e.handle < wanted; });
  // The search goes by handle alone; the kind is compared afterwards, so a catalog's handle asked
  // for as a collection gives null. The pointer leads into the vector and does not outlast an add
  // or a removal.
  return at != entries_.end() && at->handle == handle && at->kind == kind ? &*at : nullptr;
}

void* ConnectionState::find(HandleKind kind, uint32_t handle) const {
  const Entry* e = entry(kind, handle);
  return e != nullptr ? e->object : nullptr;
}

bool ConnectionState::remove(HandleKind kind, uint32_t handle) {
  const Entry* e = entry(kind, handle);
  if (e == nullptr) return false;
  // Copied because erasing invalidates the pointer. The entry leaves the table before its object
  // is released, so the release function can no longer find it there.
  const Entry gone = *e;
  entries_.erase(entries_.begin() + (e - entries_.data()));
  if (gone.release != nullptr) gone.release(s_, gone.object);
  return true;
}

std::size_t ConnectionState::held(HandleKind kind) const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [kind](const Entry& e) { return e.kind == kind; }));
}

// The handles come in rising order and as a copy, so a caller can remove entries while walking the
// list.
std::vector<uint32_t> ConnectionState::handles(HandleKind kind) const {
  std::vector<uint32_t> found;
  for (const Entry& e : entries_) {
    if (e.kind == kind) found.push_back(e.handle);
  }
  return found;
}

void ConnectionState::release_all() {
  while (!entries_.empty()) {
    // Taken off before the release, as in remove, and from the back, so that an object made later
    // goes before the older ones it may depend on. The handle count is not reset.
    const Entry gone = entries_.back();
    entries_.pop_back();
    if (gone.release != nullptr) gone.release(s_, gone.object);
  }
  cookies_.clear();
}

void ConnectionState::keep_cookie(uint32_t cookie) {
  // Each cookie is kept once and in order of arrival, which makes the front one the first the
  // client sent.
  if (!knows_cookie(cookie)) cookies_.push_back(cookie);
}

bool ConnectionState::knows_cookie(uint32_t cookie) const {
  return std::find(cookies_.begin(), cookies_.end(), cookie) != cookies_.end();
}

uint32_t ConnectionState::first_cookie() const { return cookies_.empty() ? 0 : cookies_.front(); }

// Entries are appended to plan, which is not cleared first, so those before a bad entry stay in it
// when false is returned. Empty text and a trailing comma both produce an empty entry, which is
// refused.
bool parse_fault_plan(const std::string& text, std::vector<PlannedFault>& plan, std::string& why) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    const std::string entry = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const std::size_t first = entry.find(':');
    // For "1:2:busy" the colons are at 1 and 3, giving opcode 1, occurrence 2 and kind "busy".
    // Without a first colon the second is npos too, and the test below stops before any substr
    // uses it.
    const std::size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
    why = "fault plan entry \"" + entry + "\": ";
    uint32_t opcode = 0;
    PlannedFault planned{0, 0, Fault::kNone};
    if (second == std::string::npos || !whole_number(entry.substr(0, first), opcode) ||
        !whole_number(entry.substr(first + 1, second - first - 1), planned.occurrence)) {
      why += "not of the form opcode:occurrence:kind";
      return false;
    }
    // The range is checked before the cast: 65536 would otherwise become 0, which is a request of
    // the catalogue.
    if (opcode > 0xFFFF || find_request(static_cast<uint16_t>(opcode)) == nullptr) {
      why += "no request " + std::to_string(opcode) + " in the catalogue";
      return false;
    }
    if (planned.occurrence == 0) {
      why += "occurrences count from 1";
      return false;
    }
    // Everything after the second colon is the kind, so a third colon ends up in the name and
    // makes it unknown.
    const std::string kind = entry.substr(second + 1);
    for (const FaultName& f : kFaultNames) {
      if (kind == f.name) planned.fault = f.fault;
    }
    if (planned.fault == Fault::kNone) {
      why += "unknown kind \"" + kind + "\"";
      return false;
    }
    planned.opcode = static_cast<uint16_t>(opcode);
    // The two conditions must agree. The test refuses the login with another fault as well as
    // packet-size on another request.
    if ((planned.opcode == kRequestLogin) != (planned.fault == Fault::kPacketSize)) {
      why += "the login takes packet-size alone, and packet-size is the login's";
      return false;
    }
    if (planned.fault == Fault::kLongDrive && planned.opcode != kRequestLocate &&
        planned.opcode != kRequestCollectionOpen && planned.opcode != kRequestCollectionGetInfo &&
        planned.opcode != kRequestBrowseRead && planned.opcode != kRequestFullPath) {
      why += kind + " is request 0's, 1's, 3's, 51's and 63's";
      return false;
    }
    if (planned.fault == Fault::kSuccessTwo && planned.opcode != kRequestLocate) {
      why += kind + " is request 0's";
      return false;
    }
    plan.push_back(planned);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  why.clear();
  return true;
}

Fault planned_fault(std::span<const PlannedFault> plan, uint16_t opcode, uint32_t occurrence) {
  // The first match wins when a plan names the same opcode and occurrence twice.
  for (const PlannedFault& p : plan) {
    if (p.opcode == opcode && p.occurrence == occurrence) return p.fault;
  }
  return Fault::kNone;
}

std::span<const std::span<const HandlerRow>> handler_files() {
  // Static, because the returned span refers to this array after the call has ended. The order of
  // the files does not matter, since join_handlers sorts the rows.
  static const std::span<const HandlerRow> files[] = {
      catalog_handlers(),
      documents_handlers(),
      index_handlers(),
      results_handlers(),
  };
  return files;
}

bool join_handlers(std::span<const std::span<const HandlerRow>> files, std::vector<HandlerRow>& joined,
                   std::string& why) {
  joined.clear();
  for (std::span<const HandlerRow> file : files) joined.insert(joined.end(), file.begin(), file.end());
  // Sorting puts rows with the same opcode side by side, so comparing neighbours finds each
  // duplicate, and it gives find_handler the order it needs.
  std::sort(joined.begin(), joined.end(),
            [](const HandlerRow& a, const HandlerRow& b) { return a.opcode < b.opcode; });
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const uint16_t opcode = joined[i].opcode;
    // With opcodes 1, 1, 49 the second row equals its neighbour and is refused. On failure joined
    // keeps its rows, so callers must go by the result.
    if (i > 0 && joined[i - 1].opcode == opcode) {
      why = "request " + std::to_string(opcode) + " has two handlers";
      return false;
    }
    if (find_request(opcode) == nullptr) {
      why = "request " + std::to_string(opcode) + " has a handler but no row in the catalogue";
      return false;
    }
  }
  return true;
}

// The rows must be sorted by opcode, as join_handlers leaves them. The pointer leads into the
// caller's rows and is valid only as long as they are.
const HandlerRow* find_handler(std::span<const HandlerRow> joined, uint16_t opcode) {
  const auto at = std::lower_bound(joined.begin(), joined.end(), opcode,
                                   [](const HandlerRow& row, uint16_t wanted) { return row.opcode < wanted; });
  return at != joined.end() && at->opcode == opcode ? &*at : nullptr;
}

int reply_ok(Connection& c, const RequestFormat& request) {
  // Passes a single 16-bit value, so this suits only requests whose first reply format is "2",
  // such as request 13, and not request 1, whose reply begins with "s".
  return zqnprntf(c.s, c.channel, request.reply[0], &kStatusOk) == 0 ? 0 : -1;
}

int reply_bad_handle(Connection& c, int32_t error, uint32_t handle) {
  const std::string text = "no such handle " + std::to_string(handle) + " on the server";
  return reply_error(c, error, 0, kWhoServer, text.c_str());
}

int refuse_request(Connection& c, const char* text) {
  // The request's unread bytes are dropped (the channel made idle), since
  // nothing is written while a loaded packet holds any.
  c.channel->end = -1;
  c.channel->count = 0;
  (void)reply_error(c, ZQENET, kSubUnknownRequest, kWhoServer, text);
  // The result is -1 even when the error record was written.
  return -1;
}

std::string reader_format(const char* writer_format, std::size_t skip) {
  std::string format;
  for (const char* code = writer_format; *code != '\0'; ++code) {
    // An 'n' is for the writer alone and does not count towards skip: "n2sssss" with a skip of 1
    // becomes "sssss".
    if (*code == 'n') continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    format += *code;
  }
  return format;
}

int read_locator(Connection& c, const RequestFormat& request, ZQBLOC& locator) {
  // Each string is read with the size of its array in front of it. The request's first format must
  // therefore be the opcode and exactly three strings, in the order path, directory, drive.
  const uint16_t path_room = sizeof locator.path;
  const uint16_t directory_room = sizeof locator.directory;
  const uint16_t drive_room = sizeof locator.drive;
  return zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &path_room, locator.path,
                  &directory_room, locator.directory, &drive_room, locator.drive) == 0
             ? 0
             : -1;
}

int reply_error(Connection& c, int32_t error, int32_t sub, int32_t who, const char* message) {
  (void)zqesall(c.s, error, sub, who);
  (void)zqesmsg(c.s, message);
  // The 'e' is given no argument here, so the error has to be set in the session before this call.
  return zqnprntf(c.s, c.channel, "2e", &kStatusFailure) == 0 ? 0 : -1;
}

// A result of 0 means no reply has been written yet, though call-backs may have been; 1 means a
// reply has already gone out in place of the normal one; -1 means the exchange was broken off on
// purpose or a write failed.
int commit_reply_fault(Connection& c) {
  const Fault fault = c.due;
  // Cleared before anything is written, so a planned fault strikes once.
  c.due = Fault::kNone;
  const uint16_t version = zqnver(c.s, c.channel);
  switch (fault) {
    case Fault::kShortHeader: {
      // The last two bytes are the packet's length, high byte first and counting the three header
      // bytes, so a length of 2 is less than the header itself.
      static const unsigned char header[] = {2, 0, 2};
      (void)write_raw(c, header, sizeof header);
      return -1;
    }
    case Fault::kLongHeader: {
      // Announces 0x7FFF, or 32767 bytes, and sends nothing after the header.
      static const unsigned char header[] = {2, 0x7F, 0xFF};
      (void)write_raw(c, header, sizeof header);
      return -1;
    }
    case Fault::kTruncated: {
      // Announces 40 bytes, 37 of them payload, but only two payload bytes follow.
      static const unsigned char part[] = {2, 0, 40, 0, 0};
      (void)write_raw(c, part, sizeof part);
      return -1;
    }
    case Fault::kHangUp: return -1;
    case Fault::kCallBack0: {
      const uint32_t hits[] = {0};
      return write_raw(c, search_progress(version, known_cookie(c), 0, 0, hits)) == 0 ? 0 : -1;
    }
    case Fault::kCallBack1:
      return write_raw(c, index_progress(version, known_cookie(c), kBuildRunning, 0, 0, "")) == 0 ? 0 : -1;
    case Fault::kCallBack2:
    case Fault::kStaleCookie:
      // Both kinds write the same packet, so a change here affects the two of them.
      return write_raw(c, query_completion(version, known_cookie(c), kQueryRunning)) == 0 ? 0 : -1;
    case Fault::kForeignCookie:
      return write_raw(c, query_completion(version, foreign_cookie(c), kQueryRunning)) == 0 ? 0 : -1;
    case Fault::kCallBackBetween: {
      // One failure reply is split into two data packets, the status and then the error record,
      // with a call-back packet between them. It is written raw to fix where each packet ends.
      Bytes status;
      be16(status, kStatusFailure);
      Bytes record;
      put_error(record, {kPlannedError, 0, kWhoServer, kPlannedText}, version);
      const bool sent = write_raw(c, data_packet(status)) == 0 &&
                        write_raw(c, query_completion(version, known_cookie(c), kQueryRunning)) == 0 &&
                        write_raw(c, data_packet(record)) == 0;
      return sent ? 1 : -1;
    }
    case Fault::kCallBackFlood:
      // The client drains them, or hangs up while they come: either ends the loop.
      for (int i = 0; i < kFloodCount; ++i) {
        if (zqnprntf(c.s, c.channel, "a2", &kFloodCode) != 0) return -1;
      }
      return 0;
    // The second '2' puts a stray value behind a good status, two bytes more than a reply of "2"
    // has.
    case Fault::kTrailingBytes: return zqnprntf(c.s, c.channel, "22", &kStatusOk, &kStray) == 0 ? 1 : -1;
    case Fault::kErrorRecord:
      return reply_error(c, kPlannedError, 0, kWhoServer, kPlannedText) == 0 ? 1 : -1;
    // A failure status together with error number 0, two statements that contradict each other.
    case Fault::kZeroError: return reply_error(c, 0, 0, kWhoServer, "") == 0 ? 1 : -1;
    case Fault::kBusy: return reply_error(c, ZQESTATE, 0, kWhoServer, "the object is in use") == 0 ? 1 : -1;
    // usleep counts microseconds, hence the factor of 1000. The result is 0, so the normal reply
    // can still follow, only later.
    case Fault::kDelay: (void)::usleep(kFaultDelayMs * 1000); return 0;
    // Kinds without a case, such as kPacketSize and kLongDrive, write nothing here, but they have
    // been cleared from due all the same.
    default: return 0;
  }
}

}  // namespace zq::test
