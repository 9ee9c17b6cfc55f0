// Tests of the test server's handler table (the join of the handler files
// and which requests of the catalogue have a handler) and of the handle
// tables a connection keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/net/test_server.h"

namespace {

using zq::test::Connection;
using zq::test::ConnectionState;
using zq::test::HandleKind;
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
  EXPECT_EQ(served, (std::vector<uint16_t>{zq::kRequestLocate, zq::kRequestCollectionOpen, zq::kRequestCollectionClose,
                                           zq::kRequestCollectionGetInfo, zq::kRequestCollectionSetInfo,
                                           zq::kRequestCatalogOpen, zq::kRequestCatalogClose,
                                           zq::kRequestCatalogGetInfo, zq::kRequestRecordRead,
                                           zq::kRequestCatalogSeek, zq::kRequestCatalogReopen,
                                           zq::kRequestCatalogFind, zq::kRequestRecordWrite, zq::kRequestCatalogSetInfo,
                                           zq::kRequestCatalogUnlock, zq::kRequestDocumentFileInfo,
                                           zq::kRequestDocumentOpen, zq::kRequestStreamClose, zq::kRequestStreamSeek,
                                           zq::kRequestStreamFill, zq::kRequestStreamFlush, zq::kRequestCollectionList,
                                           zq::kRequestCollectionCreate, zq::kRequestCollectionRemove, zq::kRequestLogOpen,
                                           zq::kRequestRelativePath, zq::kRequestFieldGet, zq::kRequestFieldPut,
                                           zq::kRequestCatalogFree, zq::kRequestRecordBlock,
                                           zq::kRequestRecordRewrite, zq::kRequestStoreRelease,
                                           zq::kRequestBrowseOpen, zq::kRequestBrowseRead,
                                           zq::kRequestBrowseGetField, zq::kRequestBrowseTell,
                                           zq::kRequestBrowseSeek, zq::kRequestBrowseClose,
                                           zq::kRequestIndexStatus, zq::kRequestDtdRead, zq::kRequestDtdWrite, zq::kRequestFullPath,
                                           zq::kRequestBtreeStatistics, zq::kRequestDisposeContexts}));
}

// The objects released, in order; each object is an int naming itself.
std::vector<int> g_released;
void release(ZQSESS*, void* object) { g_released.push_back(*static_cast<int*>(object)); }

// Handles across kinds come from one count; a handle is found under its own
// kind only, and once removed it names nothing and is not given out again.
TEST(ConnectionState, HandlesAreTypedAndNeverReused) {
  g_released.clear();
  int objects[] = {10, 11, 12, 13};
  ConnectionState state(nullptr);
  EXPECT_EQ(state.add(HandleKind::kCollection, &objects[0], release), 1u);
  EXPECT_EQ(state.add(HandleKind::kCatalog, &objects[1], release), 2u);
  EXPECT_EQ(state.add(HandleKind::kCatalog, &objects[2], release), 3u);
  EXPECT_EQ(state.find(HandleKind::kCatalog, 2), &objects[1]);
  EXPECT_EQ(state.find(HandleKind::kCollection, 1), &objects[0]);
  struct Miss {
    HandleKind kind;
    uint32_t handle;
  } misses[] = {
      {HandleKind::kCollection, 2}, {HandleKind::kStream, 1}, {HandleKind::kCatalog, 0}, {HandleKind::kCatalog, 4},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(m.handle);
    EXPECT_EQ(state.find(m.kind, m.handle), nullptr);
    EXPECT_FALSE(state.remove(m.kind, m.handle));
  }
  EXPECT_TRUE(g_released.empty());

  EXPECT_TRUE(state.remove(HandleKind::kCatalog, 2));
  EXPECT_EQ(g_released, std::vector<int>{11});
  EXPECT_EQ(state.find(HandleKind::kCatalog, 2), nullptr);
  EXPECT_FALSE(state.remove(HandleKind::kCatalog, 2));
  EXPECT_EQ(state.find(HandleKind::kCatalog, 3), &objects[2]);
  EXPECT_EQ(state.add(HandleKind::kCatalog, &objects[3], release), 4u);
  EXPECT_EQ(state.held(HandleKind::kCatalog), 2u);
  EXPECT_EQ(state.held(HandleKind::kCollection), 1u);
  EXPECT_EQ(state.held(HandleKind::kQuery), 0u);
}

// When the client goes, what is still held is released newest first, once;
// the cookies go with it.
TEST(ConnectionState, ClientGoneReleasesEverything) {
  g_released.clear();
  int objects[] = {1, 2, 3};
  {
    ConnectionState state(nullptr);
    (void)state.add(HandleKind::kCollection, &objects[0], release);
    (void)state.add(HandleKind::kSearch, &objects[1], release);
    (void)state.add(HandleKind::kBrowse, &objects[2], release);
    EXPECT_TRUE(state.remove(HandleKind::kSearch, 2));
    state.keep_cookie(0xC00C1E);
    EXPECT_TRUE(state.knows_cookie(0xC00C1E));
    EXPECT_FALSE(state.knows_cookie(0xC00C1F));
    state.release_all();
    EXPECT_EQ(g_released, (std::vector<int>{2, 3, 1}));
    EXPECT_FALSE(state.knows_cookie(0xC00C1E));
    EXPECT_EQ(state.find(HandleKind::kCollection, 1), nullptr);
    (void)state.add(HandleKind::kQuery, &objects[0], release);
  }
  EXPECT_EQ(g_released, (std::vector<int>{2, 3, 1, 1}));  // the destructor's release
}

// The count stops at the narrowest wire handle: no handle is given out
// twice, not even by wrapping round.
TEST(ConnectionState, HandlesRunOutRatherThanWrap) {
  ConnectionState state(nullptr);
  int object = 0;
  uint32_t last = 0;
  for (uint32_t i = 0; i < ConnectionState::kMostHandles; ++i) last = state.add(HandleKind::kStream, &object, nullptr);
  EXPECT_EQ(last, ConnectionState::kMostHandles);
  EXPECT_EQ(state.add(HandleKind::kStream, &object, nullptr), 0u);
  EXPECT_EQ(state.held(HandleKind::kStream), ConnectionState::kMostHandles);
}

}  // namespace
