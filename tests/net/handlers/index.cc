// handlers/index.cc: the test server's answers to the requests of the word
// index files.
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

constexpr HandlerRow kHandlers[] = {
    {kRequestBtreeStatistics, btree_statistics},
};

}  // namespace

std::span<const HandlerRow> index_handlers() { return kHandlers; }

}  // namespace zq::test
