// handlers/documents.cc: the test server's answers to the requests of
// documents and their filters.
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

constexpr HandlerRow kHandlers[] = {
    {kRequestDisposeContexts, dispose_contexts},
};

}  // namespace

std::span<const HandlerRow> documents_handlers() { return kHandlers; }

}  // namespace zq::test
