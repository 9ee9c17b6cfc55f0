// Tests of the test server's handler table: the join of the handler files
// and which requests of the catalogue have a handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/net/test_server.h"

namespace {

using zq::test::Connection;
using zq::test::HandlerRow;

int answer(Connection&, const zq::RequestFormat&) { return 0; }

// Files of their own: joined by rising opcode, or refused with the opcode
// named when one is served twice or has no row in the catalogue.
TEST(ServerHandlers, JoinRefusesDuplicatesAndUnknownOpcodes) {
  const HandlerRow first[] = {{69, answer}, {1, answer}};
  const HandlerRow second[] = {{49, answer}};
  const HandlerRow twice[] = {{1, answer}};
  const HandlerRow unused[] = {{14, answer}};
  const HandlerRow beyond[] = {{250, answer}};
  struct Case {
    std::vector<std::span<const HandlerRow>> files;
    const char* why;  // nullptr: joined
  } cases[] = {
      {{first, second}, nullptr},
      {{first, second, twice}, "request 1 has two handlers"},
      {{second, unused}, "request 14 has a handler but no row in the catalogue"},
      {{beyond}, "request 250 has a handler but no row in the catalogue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why != nullptr ? c.why : "joined");
    std::vector<HandlerRow> joined;
    std::string why;
    EXPECT_EQ(zq::test::join_handlers(c.files, joined, why), c.why == nullptr);
    if (c.why != nullptr) {
      EXPECT_EQ(why, c.why);
      continue;
    }
    std::vector<uint16_t> opcodes;
    for (const HandlerRow& row : joined) opcodes.push_back(row.opcode);
    EXPECT_EQ(opcodes, (std::vector<uint16_t>{1, 49, 69}));
    EXPECT_EQ(zq::test::find_handler(joined, 49), &joined[1]);
    EXPECT_EQ(zq::test::find_handler(joined, 2), nullptr);
    EXPECT_EQ(zq::test::find_handler(joined, 70), nullptr);
  }
}

// The server's own files join, and the catalogue's requests without a
// handler are listed: a handler added or lost changes the list here.
TEST(ServerHandlers, CatalogueRequestsServed) {
  std::vector<HandlerRow> joined;
  std::string why;
  ASSERT_TRUE(zq::test::join_handlers(zq::test::handler_files(), joined, why)) << why;
  std::vector<uint16_t> served;
  std::string gaps;
  for (const zq::RequestFormat& request : zq::requests()) {
    if (request.opcode == zq::kRequestLogin) continue;  // answered by the login exchange
    if (zq::test::find_handler(joined, request.opcode) != nullptr) {
      served.push_back(request.opcode);
    } else {
      if (!gaps.empty()) gaps += ' ';
      gaps += std::to_string(request.opcode);
    }
  }
  RecordProperty("unserved", gaps);
  std::printf("requests without a handler: %s\n", gaps.c_str());
  EXPECT_EQ(served, (std::vector<uint16_t>{zq::kRequestStoreRelease, zq::kRequestDisposeContexts}));
}

}  // namespace
