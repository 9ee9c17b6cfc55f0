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

// Faults the server can be told to commit, each at one point of the
// exchange (option --fault).
enum class Fault {
  kNone,
  kLoginPacketSize,  // the login reply names a packet size of 8
  kShortHeader,      // the first reply is a packet header of length 2
  kLongHeader,       // the first reply's header claims more than the packet size
  kTruncated,        // the first reply claims 40 bytes, sends 5 and hangs up
  kHangUp,           // the first request is answered by closing the connection
  kCallBack,         // a call-back of code 0 comes ahead of the first reply
  kCloseWhenIdle,    // the connection is closed after the first reply
  kBytesAfterReply,  // the first reply's packet holds two bytes after the reply
  kCallBackFlood,    // 200,000 call-backs of code 1 without values precede the first reply
  kZeroError,        // the first reply is a failure whose error number is 0
};

struct ServerOptions {
  uint16_t version = 67;      // the protocol version the server reports
  bool refuse_first = false;  // refuse the version-67 login as servers before 14 do
  std::string user;           // required user name and password, when user is not empty
  std::string password;
  int32_t packet_size = 1024;  // largest packet the server accepts
  Fault fault = Fault::kNone;
};

// One served connection.
struct Connection {
  ZQSESS* s;
  ZQNFB* channel;
  std::FILE* log;  // one line per decoded request; never a password
  const ServerOptions* options;
  bool fault_due;  // the fault of a first reply is still to be committed
};

// Reads the rest of a request (after its opcode) and writes its reply.
// 0 to go on serving, -1 to end the connection.
using Handler = int (*)(Connection& c, const RequestFormat& request);

struct HandlerRow {
  uint16_t opcode;
  Handler handler;
};

// The handler files, each the rows of one subsystem's requests.
std::span<const HandlerRow> documents_handlers();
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

// Writes status 1 and the session's error record, set here from the triple
// and message. -1 when the reply could not be sent.
int reply_error(Connection& c, int32_t error, int32_t sub, int32_t who, const char* message);

// Replies the status alone, in the row's first reply format.
int reply_ok(Connection& c, const RequestFormat& request);

// Answers a request the server does not take with an error record whose
// text is given, dropping the rest of its packet unread; always -1, since
// the request's form is not known and the connection is to end.
int refuse_request(Connection& c, const char* text);

// Commits the fault due at a first reply: 0 when none was committed or the
// reply is still to be written, 1 when the fault was the reply and serving
// goes on, -1 when the connection is to end (the handler writes nothing more).
int commit_reply_fault(Connection& c);

}  // namespace zq::test

#endif  // ZQ_TESTS_NET_TEST_SERVER_H
