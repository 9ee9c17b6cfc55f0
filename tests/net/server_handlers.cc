// server_handlers.cc: the test server's answers to requests, one handler
// per opcode of the request catalogue, and what they share.
//
// A handler reads its request with the catalogue row's formats (opcode
// already read), logs what it decoded, does the work with the server's own
// session and writes the reply in the row's reply formats. Requests of the
// later subsystems join the table with their handlers.
#include <cstring>
#include <string>

#include "tests/net/test_server.h"

namespace zq::test {
namespace {

constexpr uint16_t kStatusOk = 0;
constexpr uint16_t kStatusFailure = 1;
constexpr uint16_t kCallBackCode = 0;
constexpr uint16_t kFloodCode = 1;
constexpr int kFloodCount = 200000;
constexpr uint16_t kStray = 0xBEEF;

// Replies the status alone, in the row's first reply format.
int reply_ok(Connection& c, const RequestFormat& request) {
  return zqnprntf(c.s, c.channel, request.reply[0], &kStatusOk) == 0 ? 0 : -1;
}

// Request 49: the client gives up its session store; the server has none
// of its own to keep.
int store_release(Connection& c, const RequestFormat& request) {
  std::fprintf(c.log, "  release the session store\n");
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault > 0 ? 0 : -1;
  return reply_ok(c, request);
}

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

constexpr HandlerRow kHandlers[] = {
    {kRequestStoreRelease, store_release},
    {kRequestDisposeContexts, dispose_contexts},
};

// Writes raw bytes past the marshaller, for packets no engine would make.
int write_raw(Connection& c, const unsigned char* bytes, int32_t length) {
  return zqnwrite(c.s, c.channel, bytes, length);
}

}  // namespace

std::span<const HandlerRow> handlers() { return kHandlers; }

std::string reader_format(const char* writer_format, std::size_t skip) {
  std::string format;
  for (const char* code = writer_format; *code != '\0'; ++code) {
    if (*code == 'n') continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    format += *code;
  }
  return format;
}

int reply_error(Connection& c, int32_t error, int32_t sub, int32_t who, const char* message) {
  (void)zqesall(c.s, error, sub, who);
  (void)zqesmsg(c.s, message);
  return zqnprntf(c.s, c.channel, "2e", &kStatusFailure) == 0 ? 0 : -1;
}

int commit_reply_fault(Connection& c) {
  if (!c.fault_due) return 0;
  c.fault_due = false;
  switch (c.options->fault) {
    case Fault::kShortHeader: {
      static const unsigned char header[] = {2, 0, 2};
      (void)write_raw(c, header, sizeof header);
      return -1;
    }
    case Fault::kLongHeader: {
      static const unsigned char header[] = {2, 0x7F, 0xFF};
      (void)write_raw(c, header, sizeof header);
      return -1;
    }
    case Fault::kTruncated: {
      static const unsigned char part[] = {2, 0, 40, 0, 0};
      (void)write_raw(c, part, sizeof part);
      return -1;
    }
    case Fault::kHangUp: return -1;
    case Fault::kCallBack: return zqnprntf(c.s, c.channel, "a2", &kCallBackCode) == 0 ? 0 : -1;
    case Fault::kCallBackFlood:
      // The client drains them, or hangs up while they come: either ends the loop.
      for (int i = 0; i < kFloodCount; ++i) {
        if (zqnprntf(c.s, c.channel, "a2", &kFloodCode) != 0) return -1;
      }
      return 0;
    case Fault::kBytesAfterReply: return zqnprntf(c.s, c.channel, "22", &kStatusOk, &kStray) == 0 ? 1 : -1;
    case Fault::kZeroError: return reply_error(c, 0, 0, kWhoServer, "") == 0 ? 1 : -1;
    default: return 0;
  }
}

}  // namespace zq::test
