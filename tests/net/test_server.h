// test_server.h: what the test server's request handlers share with its
// main program (test_server.cc).
//
// The server answers one client connection per process with its own
// session. After the login, its loop reads each request's opcode, finds the
// request in the engine's catalogue, refuses it when the catalogue says the
// server's version does not take it, and hands it to the handler of that
// opcode (handlers/<subsystem>.cc), which reads the rest of the request and
// writes the reply. Handlers take their formats from the catalogue row, so
// that server and client cannot drift apart.
#ifndef ZQ_TESTS_NET_TEST_SERVER_H
#define ZQ_TESTS_NET_TEST_SERVER_H

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "bpi/net/requests.h"
#include "bpi/zq.h"

namespace zq::test {

// The who number of the errors the server itself reports.
constexpr int32_t kWhoServer = 249;

// Faults the server can be told to commit (option --fault). A plan entry
// "opcode:occurrence:kind" commits the kind at that occurrence of the
// request on a connection (1 the first), in place of the reply or around
// it; the login's opcode takes the kind packet-size alone.
enum class Fault {
  kNone,
  kHangUp,           // hangup: the request is answered by closing the connection
  kTruncated,        // truncated: a reply claiming 40 bytes sends 5 and hangs up
  kShortHeader,      // short-header: the reply is a packet header of length 2
  kLongHeader,       // long-header: the reply's header claims more than the packet size
  kTrailingBytes,    // trailing-bytes: the reply's packet holds two bytes after the reply
  kErrorRecord,      // error-record: the reply is a failure with the server's error record
  kZeroError,        // zero-error: the reply is a failure whose error number is 0
  kCallBack0,        // callback-0 .. callback-2: a call-back of that code (with a cookie
  kCallBack1,        //   the client sent, else 1) comes ahead of the reply
  kCallBack2,
  kCallBackBetween,  // callback-between: a failure reply with a call-back between its
                     //   status and its error record
  kStaleCookie,      // stale-cookie: a query completion naming the first cookie the
                     //   client sent (else 1), which the client may have released
  kForeignCookie,    // foreign-cookie: a query completion naming a cookie never sent
  kCallBackFlood,    // callback-flood: 200,000 call-backs of code 1 without values
  kDelay,            // delay: the reply comes after kFaultDelayMs
  kCloseAfter,       // close-after: the connection is closed after the reply
  kPacketSize,       // packet-size (login only): the login reply names a packet size of 8
  kLongDrive,        // long-drive (requests 0, 1, 3, 51 and 63): the reply names a drive of 5
                     //   characters, a path of 300, code 214's version fields of 11, or a
                     //   word of 300
  kSuccessTwo,       // success-2 (request 0 only): the reply is status 2, a success that
                     //   sends no strings unless the client named the server
  kBusy,             // busy: the reply is a failure with error 84, the object in use
};

constexpr int kFaultDelayMs = 300;

struct PlannedFault {
  uint16_t opcode;
  uint32_t occurrence;
  Fault fault;
};

// Adds the entries of a plan text (entries parted by commas) to plan.
// False, with why set, for an entry of another form, an opcode the
// catalogue does not hold, an unknown kind or one the opcode cannot take.
bool parse_fault_plan(const std::string& text, std::vector<PlannedFault>& plan, std::string& why);

// The fault planned for that occurrence of the request, or kNone.
Fault planned_fault(std::span<const PlannedFault> plan, uint16_t opcode, uint32_t occurrence);

struct ServerOptions {
  uint16_t version = 67;      // the protocol version the server reports
  bool refuse_first = false;  // refuse the version-67 login as servers before 14 do
  std::string user;           // required user name and password, when user is not empty
  std::string password;
  int32_t packet_size = 1024;  // largest packet the server accepts
  uint16_t record_area = 0;    // request 1 names this record area size when not 0
  std::vector<PlannedFault> plan;
};

// The kinds of object a client names by handle.
enum class HandleKind : uint8_t { kCollection, kCatalog, kStream, kSearch, kBrowse, kQuery };

// Gives up an object of the server's session when its handle goes.
using ReleaseObject = void (*)(ZQSESS* s, void* object);

// What the server holds for one client: the objects it named by handle, of
// every kind, and the cookies the client sent ("H") to be echoed in
// call-backs. Handles come from one count per connection, 1 up to
// kMostHandles, and are never given out twice, so that a stale handle, or
// one of another kind, names nothing. What is still held when the client
// goes is released, newest first.
class ConnectionState {
 public:
  static constexpr uint32_t kMostHandles = 0xFFFF;  // fits the narrowest handle on the wire

  explicit ConnectionState(ZQSESS* s) : s_(s) {}
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  ~ConnectionState() { release_all(); }

  // The new handle of object, or 0 once kMostHandles were given out.
  uint32_t add(HandleKind kind, void* object, ReleaseObject release);
  // The object of a handle of that kind, or nullptr.
  void* find(HandleKind kind, uint32_t handle) const;
  // Releases the object of a handle of that kind; false when none is held.
  bool remove(HandleKind kind, uint32_t handle);
  // How many handles of a kind are held, and which.
  std::size_t held(HandleKind kind) const;
  std::vector<uint32_t> handles(HandleKind kind) const;
  void release_all();

  void keep_cookie(uint32_t cookie);
  bool knows_cookie(uint32_t cookie) const;
  // The first cookie the client sent, or 0.
  uint32_t first_cookie() const;

 private:
  struct Entry {
    uint32_t handle;
    HandleKind kind;
    void* object;
    ReleaseObject release;
  };
  const Entry* entry(HandleKind kind, uint32_t handle) const;

  ZQSESS* s_;
  uint32_t last_ = 0;
  std::vector<Entry> entries_;  // by rising handle
  std::vector<uint32_t> cookies_;
};

// One served connection.
struct Connection {
  ZQSESS* s;
  ZQNFB* channel;
  std::FILE* log;  // one line per decoded request; never a password
  const ServerOptions* options;
  Fault due;  // the fault planned for the request being served, until committed
  ConnectionState* state;
};

// Reads the rest of a request (after its opcode) and writes its reply.
// 0 to go on serving, -1 to end the connection.
using Handler = int (*)(Connection& c, const RequestFormat& request);

struct HandlerRow {
  uint16_t opcode;
  Handler handler;
};

// The handler files, each the rows of one subsystem's requests.
std::span<const HandlerRow> catalog_handlers();
std::span<const HandlerRow> documents_handlers();
std::span<const HandlerRow> index_handlers();
std::span<const HandlerRow> results_handlers();

// Every handler file the server joins at start.
std::span<const std::span<const HandlerRow>> handler_files();

// Joins handler files into one table by rising opcode. False, with why
// set, when an opcode has two handlers or no row in the catalogue.
bool join_handlers(std::span<const std::span<const HandlerRow>> files, std::vector<HandlerRow>& joined,
                   std::string& why);

// The row of an opcode in a joined table, or nullptr.
const HandlerRow* find_handler(std::span<const HandlerRow> joined, uint16_t opcode);

// The reader's form of the catalogue's writer format: `n` (keep the message
// open) is the writer's alone and is dropped; skip removes leading codes
// (the opcode, already read by the dispatcher).
std::string reader_format(const char* writer_format, std::size_t skip);

// Reads the rest of a request that is a locator's strings alone (path,
// directory and drive). 0, or -1 when it could not be read.
int read_locator(Connection& c, const RequestFormat& request, ZQBLOC& locator);

// Writes status 1 and the session's error record, set here from the triple
// and message. -1 when the reply could not be sent.
int reply_error(Connection& c, int32_t error, int32_t sub, int32_t who, const char* message);

// Answers a request naming a handle that the connection's tables do not
// hold (or of another kind) with error (ZQEARG, or ZQEHANDLE where the
// request's reference names it). -1 when the reply could not be sent.
int reply_bad_handle(Connection& c, int32_t error, uint32_t handle);

// Replies the status alone, in the row's first reply format.
int reply_ok(Connection& c, const RequestFormat& request);

// Answers a request the server does not take with an error record whose
// text is given, dropping the rest of its packet unread; always -1, since
// the request's form is not known and the connection is to end.
int refuse_request(Connection& c, const char* text);

// Commits the fault due at the reply of the request being served: 0 when none was committed or the
// reply is still to be written, 1 when the fault was the reply and serving
// goes on, -1 when the connection is to end (the handler writes nothing more).
int commit_reply_fault(Connection& c);

// A document entry's file name as a client sent it, turned into the local
// form: through the set "z" for a collection opened with the letter "n"
// (letter not 0), else as a catalog's stored name (zqctncs); false when it
// does not translate (handlers/catalog.cc).
bool local_name(Connection& c, ZQCDOC* entry, int letter);

// ---- streams the server holds for its client (handlers/documents.cc) ----

// Keeps a stream of the server's session in the connection's table (its
// handle is the stream id, from 1) and writes its announcement after a
// reply: "4" the id, "2" the server stream flags, for a read stream "2"
// status 0 and "2" w = zqftsize, then "b" the stream's 4w position bytes.
// Requests 18 to 21 then work on it; the table closes what the client left
// open when the connection goes. A stream the table cannot keep is closed
// and announced as none. 0, or -1 when the announcement could not be sent.
// A stream of a catalog handle names it as its owner: the handle's close
// closes its streams, after which the table forgets them (forget_streams).
int announce_stream(Connection& c, ZQSTREAM* stream, bool reading, const ZQCH* owner = nullptr);
void forget_streams(Connection& c, const ZQCH* owner);

// The announcement of no stream: the id 0.
int announce_no_stream(Connection& c);

}  // namespace zq::test

#endif  // ZQ_TESTS_NET_TEST_SERVER_H
