// The request catalogue: one row per opcode, found by its opcode, and formats
// the marshaller can write and read.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "bpi/net/requests.h"

namespace {

// Codes zqnprntf and zqnscanf accept (marshalling.cc).
constexpr const char* kWriterCodes = "124iCTHsbena";
constexpr const char* kReaderCodes = "124iCTHsbBeaA";

TEST(Requests, OpcodesAreUniqueAndEachIsFound) {
  std::set<uint16_t> seen;
  std::set<std::string> names;
  for (const zq::RequestFormat& r : zq::requests()) {
    EXPECT_TRUE(seen.insert(r.opcode).second) << "opcode " << r.opcode << " twice";
    EXPECT_TRUE(names.insert(r.name).second) << r.name << " twice";
    EXPECT_EQ(zq::find_request(r.opcode), &r) << r.name;
  }
  EXPECT_EQ(seen.size(), 70u);  // 0 .. 69 without 14, and login
}

TEST(Requests, UnknownOpcodesAreRefused) {
  for (uint16_t opcode : {14, 70, 248, 250, 253, 0xFFFF}) {
    EXPECT_EQ(zq::find_request(opcode), nullptr) << opcode;
  }
}

TEST(Requests, NamedOpcodesMatchTheirRows) {
  const struct {
    uint16_t opcode;
    const char* name;
  } cases[] = {
      {zq::kRequestLocate, "ZQRQLOC"},
      {zq::kRequestCatalogUnlock, "ZQRQCUN"},  // the first after the gap at 14
      {zq::kRequestStoreRelease, "ZQRQSREL"},
      {zq::kRequestDisposeContexts, "ZQRQFCAD"},
      {zq::kRequestLogin, "ZQRQLOGN"},
  };
  for (const auto& c : cases) {
    const zq::RequestFormat* r = zq::find_request(c.opcode);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_STREQ(r->name, c.name);
  }
}

TEST(Requests, FormatsUseOnlyMarshallerCodes) {
  for (const zq::RequestFormat& r : zq::requests()) {
    ASSERT_NE(r.request[0], nullptr) << r.name;
    // The opcode is the first value of every request.
    const char* first = r.request[0];
    EXPECT_EQ(first[first[0] == 'n' ? 1 : 0], '2') << r.name;
    for (const char* format : r.request) {
      if (format == nullptr) break;
      for (const char* p = format; *p != '\0'; ++p) {
        EXPECT_NE(std::strchr(kWriterCodes, *p), nullptr) << r.name << " writes '" << *p << "'";
        if (*p == 'n' || *p == 'a') {
          EXPECT_EQ(p, format) << r.name << ": '" << *p << "' only first";
        }
      }
    }
    for (const char* format : r.reply) {
      if (format == nullptr) break;
      EXPECT_NE(format[0], '\0') << r.name << ": an empty read";
      for (const char* p = format; *p != '\0'; ++p) {
        EXPECT_NE(std::strchr(kReaderCodes, *p), nullptr) << r.name << " reads '" << *p << "'";
      }
    }
  }
}

TEST(Requests, GatedRequestsNameTheirLowestPeer) {
  EXPECT_EQ(zq::find_request(zq::kRequestBtreeStatistics)->lowest_peer_version, 61);
  EXPECT_EQ(zq::find_request(zq::kRequestSelectionSave)->lowest_peer_version, 63);
  EXPECT_EQ(zq::find_request(zq::kRequestEntriesUsed)->lowest_peer_version, 63);
  EXPECT_EQ(zq::find_request(zq::kRequestLogin)->lowest_peer_version, 0);  // the fallback to 13 logs in too
}

}  // namespace
