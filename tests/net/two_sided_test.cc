// The requests of today through both branches, one table each: the local
// operation, and the same operation told to test servers of several
// versions, including servers before 14 that take only the older login.
#include "tests/net/two_sided.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zq::test::Side;
using zq::test::sides;
using zq::test::TwoSidedTest;

int32_t dispose_nothing(ZQSESS*, void*) { return 0; }

// Disposal of filter context areas (request 69): the areas made here, the
// name disposed (nullptr: all of them), and what is left.
struct DisposeRow {
  const char* name;
  std::vector<const char*> made;
  const char* disposed;
  int32_t result;
  int32_t error;
  std::vector<const char*> left;
};

const DisposeRow kDisposeRows[] = {
    {"all of none", {}, nullptr, 0, 0, {}},
    {"all of two", {"a", "b"}, nullptr, 0, 0, {}},
    {"a name held nowhere", {"a"}, "none", -1, ZQENOCTX, {"a"}},
};

// The server holds no areas of its own, so a name held here alone fails on
// the remote side only and has no row.
TEST_F(TwoSidedTest, ContextDisposal) {
  run_table(zq::kRequestDisposeContexts, kDisposeRows, sides({67, 64, 13}),
            [&](const DisposeRow& row, const Side&) {
              for (const char* name : row.made) ASSERT_NE(zqfcanew(s_, name, 8, dispose_nothing), nullptr);
              EXPECT_EQ(zqfcadsp(s_, row.disposed), row.result);
              if (row.result != 0) {
                EXPECT_EQ(zqegerr(s_), row.error);
              }
              for (const char* name : row.made) {
                const bool kept = std::find(row.left.begin(), row.left.end(), std::string_view(name)) != row.left.end();
                EXPECT_EQ(zqfcaget(s_, name) != nullptr, kept) << name;
              }
              (void)zqfcadsp(s_, nullptr);
            });
}

// The store release (request 49) as a connection's last release sends it,
// in the catalogue's form for the peer's version, which has none before
// 14. The engine sends it only for a connection that registered a search
// store, which nothing outside the engine can do yet, so the row sends it
// as the engine does. Locally there is no store to release.
int32_t release_store(ZQSESS* s, ZQNFB* channel) {
  const uint16_t opcode = zq::kRequestStoreRelease;
  const std::optional<zq::RequestForm> form =
      channel != nullptr ? zq::request_form(opcode, zqnver(s, channel)) : std::nullopt;
  if (!form) return 0;
  uint16_t status = 0;
  if (zqnprntf(s, channel, form->request[0], &opcode) != 0 || zqnscanf(s, channel, form->reply[0], &status) != 0)
    return -1;
  return status == 0 ? 0 : -1;
}

struct ReleaseRow {
  const char* name;
  int32_t result;
};

const ReleaseRow kReleaseRows[] = {
    {"release", 0},
};

TEST_F(TwoSidedTest, StoreRelease) {
  run_table(zq::kRequestStoreRelease, kReleaseRows, sides({67, 14, 13}),
            [&](const ReleaseRow& row, const Side&) { EXPECT_EQ(release_store(s_, channel_), row.result); });
}

}  // namespace
