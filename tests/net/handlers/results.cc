// handlers/results.cc: the test server's answers to the requests of the
// session's result stores.
#include "tests/net/test_server.h"

namespace zq::test {
namespace {

// Request 49: the client gives up its session store; the server has none
// of its own to keep.
int store_release(Connection& c, const RequestFormat& request) {
  std::fprintf(c.log, "  release the session store\n");
  const int fault = commit_reply_fault(c);
  if (fault != 0) return fault > 0 ? 0 : -1;
  return reply_ok(c, request);
}

constexpr HandlerRow kHandlers[] = {
    {kRequestStoreRelease, store_release},
};

}  // namespace

std::span<const HandlerRow> results_handlers() { return kHandlers; }

}  // namespace zq::test
