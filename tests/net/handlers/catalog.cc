// handlers/catalog.cc: the test server's answers to the requests of
// collections and their catalogs.
#include <string>

#include "tests/net/test_server.h"

namespace zq::test {
namespace {

constexpr uint16_t kStatusOk = 0;
constexpr uint16_t kStatusTwo = 2;
constexpr int kNamedServer = 1;
constexpr uint16_t kStray = 0xBEEF;
constexpr char kLongDrive[] = "ABCDE";

// The reply's strings: path, directory and drive, shaped by request 0's
// own faults: long-drive sends a drive longer than the client's room,
// trailing-bytes two stray bytes after the strings, in their packet.
int reply_strings(Connection& c, const RequestFormat& request, const ZQBLOC& locator, Fault fault) {
  const char* drive = fault == Fault::kLongDrive ? kLongDrive : locator.drive;
  if (fault != Fault::kTrailingBytes) {
    return zqnprntf(c.s, c.channel, request.reply[1], locator.path, locator.directory, drive) == 0 ? 0 : -1;
  }
  const std::string format = std::string(request.reply[1]) + "2";
  return zqnprntf(c.s, c.channel, format.c_str(), locator.path, locator.directory, drive, &kStray) == 0 ? 0 : -1;
}

// The reply's status; with more to follow, the message stays open.
int reply_status(Connection& c, const RequestFormat& request, uint16_t status, bool more) {
  std::string format = more ? "n" : "";
  format += request.reply[0];
  return zqnprntf(c.s, c.channel, format.c_str(), &status) == 0 ? 0 : -1;
}

// Request 0: looks a collection up in the server's own session (zqfgsl).
// Found: status 0 and the locator's strings (status 2 alone under
// success-2, the strings following only when the client named this
// server); else the error record, then the strings when the client named
// this server. A failure that another fault writes in place of the reply
// is followed by empty strings when the client named the server, since it
// waits for them.
int locate(Connection& c, const RequestFormat& request) {
  char name[261];
  uint16_t room = sizeof name;
  int flag = 0;
  if (zqnscanf(c.s, c.channel, reader_format(request.request[0], 1).c_str(), &room, name, &flag) != 0) return -1;
  std::fprintf(c.log, "  locate name=\"%s\" named=%d\n", name, flag);
  const bool shapes_reply =
      c.due == Fault::kTrailingBytes || c.due == Fault::kLongDrive || c.due == Fault::kSuccessTwo;
  const Fault own = shapes_reply ? c.due : Fault::kNone;
  if (own != Fault::kNone) c.due = Fault::kNone;
  const int fault = commit_reply_fault(c);
  if (fault < 0) return -1;
  if (fault > 0) return flag == kNamedServer ? reply_strings(c, request, ZQBLOC{}, Fault::kNone) : 0;

  ZQBLOC locator{};
  if (zqfgsl(c.s, name, &locator) != 0) {
    const std::string text = std::string("no collection \"") + name + "\" on the server";
    if (reply_error(c, zqegerr(c.s), zqegsub(c.s), zqegwho(c.s), text.c_str()) != 0) return -1;
    return flag == kNamedServer ? reply_strings(c, request, locator, Fault::kNone) : 0;
  }
  std::fprintf(c.log, "  found \"%s\"\n", locator.path);
  if (own == Fault::kSuccessTwo && flag != kNamedServer) return reply_status(c, request, kStatusTwo, false);
  if (reply_status(c, request, own == Fault::kSuccessTwo ? kStatusTwo : kStatusOk, true) != 0) return -1;
  return reply_strings(c, request, locator, own);
}

constexpr HandlerRow kHandlers[] = {
    {kRequestLocate, locate},
};

}  // namespace

std::span<const HandlerRow> catalog_handlers() { return kHandlers; }

}  // namespace zq::test
