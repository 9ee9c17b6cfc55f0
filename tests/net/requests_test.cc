// The request catalogue: one row per opcode, found by its opcode, formats
// the marshaller can write and read, and the form each peer version takes.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bpi/net/requests.h"

namespace {

// Codes zqnprntf and zqnscanf accept (marshalling.cc).
constexpr const char* kWriterCodes = "124iCTHsbena";
// The reader has no 'n', which only the writer takes, and adds 'B' and 'A', so a format that is
// good in one direction can be wrong in the other.
constexpr const char* kReaderCodes = "124iCTHsbBeaA";

// A set's insert reports false in second when the value is already there, so a repeated opcode or
// name fails at the row that repeats it.
TEST(Requests, OpcodesAreUniqueAndEachIsFound) {
  std::set<uint16_t> seen;
  std::set<std::string> names;
  for (const zq::RequestFormat& r : zq::requests()) {
    EXPECT_TRUE(seen.insert(r.opcode).second) << "opcode " << r.opcode << " twice";
    EXPECT_TRUE(names.insert(r.name).second) << r.name << " twice";
    // Addresses are compared, not contents: the lookup has to hand back the catalogue's own row,
    // not a copy or another row with the same opcode.
    EXPECT_EQ(zq::find_request(r.opcode), &r) << r.name;
  }
  // Opcodes 0 to 69 make 70 values, less 14 makes 69, and the login brings the count back to 70.
  // Adding a request means changing this number.
  EXPECT_EQ(seen.size(), 70u);  // 0 .. 69 without 14, and login
}

TEST(Requests, UnknownOpcodesAreRefused) {
  // These are the gap at 14, the first value past the run, both neighbours of the login's 249, one
  // more unused value and the largest a uint16_t holds.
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
    // The assertion leaves the test on a null row, because the next line reads through the
    // pointer.
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_STREQ(r->name, c.name);
  }
}

// Checks the formats of one form of a request against the marshaller's codes.
void expect_marshaller_codes(const char* name, const zq::Formats& request, const zq::Formats& reply) {
  // A failed ASSERT returns from this helper alone, so the calling loop still goes on to the other
  // rows and forms.
  ASSERT_NE(request[0], nullptr) << name;
  // The opcode is the first value of every request.
  const char* first = request[0];
  // A leading 'n' is stepped over before the opcode is looked for: in "n2sssss" the '2' is at
  // index 1, in "24i" at index 0.
  EXPECT_EQ(first[first[0] == 'n' ? 1 : 0], '2') << name;
  for (const char* format : request) {
    // A null pointer ends the list. An empty string does not: it is a request format like the
    // others and merely gives the inner loop nothing to check.
    if (format == nullptr) break;
    for (const char* p = format; *p != '\0'; ++p) {
      EXPECT_NE(std::strchr(kWriterCodes, *p), nullptr) << name << " writes '" << *p << "'";
      if (*p == 'n' || *p == 'a') {
        // The pointer equals format at index 0 alone, so "n22" passes while an 'n' or 'a' further
        // along fails.
        EXPECT_EQ(p, format) << name << ": '" << *p << "' only first";
      }
    }
  }
  for (const char* format : reply) {
    if (format == nullptr) break;
    // Replies are stricter than requests here: "" may stand in a request's list but not in a
    // reply's.
    EXPECT_NE(format[0], '\0') << name << ": an empty read";
    for (const char* p = format; *p != '\0'; ++p) {
      EXPECT_NE(std::strchr(kReaderCodes, *p), nullptr) << name << " reads '" << *p << "'";
    }
  }
}

TEST(Requests, FormatsUseOnlyMarshallerCodes) {
  for (const zq::RequestFormat& r : zq::requests()) {
    expect_marshaller_codes(r.name, r.request, r.reply);
    for (const zq::RequestForm& older : r.older) {
      // A null first request format marks a slot of older that holds no form. It must be skipped,
      // or the helper would report it as a broken request.
      if (older.request[0] != nullptr) expect_marshaller_codes(r.name, older.request, older.reply);
    }
  }
}

// Copies the formats up to the null into strings, so that lists compare by text and not by
// pointer. Empty formats are kept: "n244", "" gives two elements, not one.
std::vector<std::string> listed(const zq::Formats& formats) {
  std::vector<std::string> out;
  for (const char* format : formats) {
    if (format == nullptr) break;
    out.emplace_back(format);
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST(Requests, PeerVersionChoosesTheForm) {
  const struct {
    uint16_t opcode;
    uint16_t version;
    uint16_t lowest, highest;  // the chosen form's range
    Strings request, reply;
  } cases[] = {
      {0, 0, 0, zq::kHighestVersion, {"2si"}, {"2", "sss"}},
      {0, zq::kHighestVersion, 0, zq::kHighestVersion, {"2si"}, {"2", "sss"}},
      // Entry sizes from 67, the reply's trailer from 65.
      {1, 13, 0, 64, {"n2sssss", ""}, {"s", "2", "2222222222211b"}},
      {1, 64, 0, 64, {"n2sssss", ""}, {"s", "2", "2222222222211b"}},
      {1, 65, 65, 66, {"n2sssss", ""}, {"s", "2", "2222222222211b", "2"}},
      {1, 66, 65, 66, {"n2sssss", ""}, {"s", "2", "2222222222211b", "2"}},
      {1, 67, 67, zq::kHighestVersion, {"n2sssss", "n22", ""}, {"s", "2", "2222222222211b", "2"}},
      {13, 13, 0, 65, {"24i"}, {"2"}},
      {13, 65, 0, 65, {"24i"}, {"2"}},
      {13, 66, 66, zq::kHighestVersion, {"24ii"}, {"2"}},
      {22, 60, 0, 60, {"n2i", "n2", "nCi4Hi2", ""}, {"2", "4"}},
      {22, 61, 61, zq::kHighestVersion, {"n2i", "n2", "nCi4Hi2", "ii4"}, {"2", "4"}},
      {24, 13, 0, 13, {"n244", ""}, {"2", "C"}},
      {24, 14, 14, 55, {"n244", "n2", ""}, {"2", "C"}},
      {24, 55, 14, 55, {"n244", "n2", ""}, {"2", "C"}},
      {24, 56, 56, zq::kHighestVersion, {"n244", "n2", ""}, {"2", "C", "2"}},
      {29, 50, 0, 50, {"224C4ssTiiiiii"}, {"2", "i", "i"}},
      {29, 51, 51, zq::kHighestVersion, {"224C4ssTiiiiii"}, {"2", "i"}},
      // The older form of 38 has no known version: never chosen.
      {38, 13, 0, zq::kHighestVersion, {"24Ciii2224", "n22", "22"}, {"2", "2", "222"}},
      {49, 14, 14, zq::kHighestVersion, {"2"}, {"2"}},
      {68, 61, 61, zq::kHighestVersion, {"22i"}, {"2", "4"}},
      {249, 13, 0, 66, {"22isss"}, {"2", "i"}},
      {249, 67, 67, zq::kHighestVersion, {"22isss", "2"}, {"2", "i", "2"}},
  };
  // The rows sit on both sides of each change of form. Request 13 at version 65 must give "24i"
  // with the range 0 to 65, and at 66 "24ii" with the range from 66 up.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.opcode) + " at " + std::to_string(c.version));
    const std::optional<zq::RequestForm> form = zq::request_form(c.opcode, c.version);
    // The form is read through the optional below, so a version without one has to end the test
    // here.
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(form->lowest, c.lowest);
    EXPECT_EQ(form->highest, c.highest);
    EXPECT_EQ(listed(form->request), c.request);
    EXPECT_EQ(listed(form->reply), c.reply);
  }
}

TEST(Requests, FormsCarryWhatTheirFormatsCannotSay) {
  // The search-result value of 29 and 66, and 34's limit on option numbers.
  for (uint16_t opcode : {zq::kRequestReaderOpen, zq::kRequestRecordReaderOpen}) {
    // Versions 50 and 51 are the same boundary at which the table above drops the second "i" from
    // the reply of 29.
    EXPECT_FALSE(zq::request_form(opcode, 50)->result_value) << opcode;
    EXPECT_TRUE(zq::request_form(opcode, 51)->result_value) << opcode;
  }
  EXPECT_EQ(zq::request_form(zq::kRequestCollectionCreate, 13)->most_repeats, zq::kOldOptionNumbers);
  EXPECT_EQ(zq::request_form(zq::kRequestCollectionCreate, 64)->most_repeats, zq::kOldOptionNumbers);
  EXPECT_EQ(zq::request_form(zq::kRequestCollectionCreate, 65)->most_repeats, 0);
  // The request formats are equal on both sides of the boundary, so a caller that looks at them
  // alone cannot tell that most_repeats has changed.
  EXPECT_EQ(listed(zq::request_form(zq::kRequestCollectionCreate, 64)->request),
            listed(zq::request_form(zq::kRequestCollectionCreate, 65)->request));
}

TEST(Requests, PeersBelowAGateTakeNoForm) {
  const struct {
    uint16_t opcode;
    uint16_t below;
  } cases[] = {{zq::kRequestStoreRelease, 13}, {zq::kRequestBtreeStatistics, 60},
               {zq::kRequestSelectionSave, 62}, {zq::kRequestEntriesUsed, 62}};
  // The below field is the last version refused, so one more must be accepted: 60 is refused for
  // kRequestBtreeStatistics and 61 taken. Version 0 is tried as well, since for ungated requests
  // it does get a form.
  for (const auto& c : cases) {
    EXPECT_FALSE(zq::request_form(c.opcode, c.below).has_value()) << c.opcode;
    EXPECT_FALSE(zq::request_form(c.opcode, 0).has_value()) << c.opcode;
    EXPECT_TRUE(zq::request_form(c.opcode, c.below + 1).has_value()) << c.opcode;
  }
  EXPECT_FALSE(zq::request_form(14, 67).has_value());  // no request
}

TEST(Requests, OnlyResultFieldsHasAnOlderFormOfUnknownVersion) {
  for (const zq::RequestFormat& r : zq::requests()) {
    for (const zq::RequestForm& older : r.older) {
      // Unused slots and forms with known versions are passed over; whatever is left must belong
      // to the one request named here.
      if (older.request[0] == nullptr || older.versions_known) continue;
      EXPECT_EQ(r.opcode, zq::kRequestResultFields) << r.name;
      // This differs from the form chosen for 38 above by the last '4' of the first format alone.
      EXPECT_EQ(listed(older.request), (Strings{"24Ciii222", "n22", "22"}));
    }
  }
}

TEST(Requests, GatedRequestsNameTheirLowestPeer) {
  // Each gate is one above the version refused in PeersBelowAGateTakeNoForm, so the two tests have
  // to change together.
  EXPECT_EQ(zq::find_request(zq::kRequestBtreeStatistics)->lowest_peer_version, 61);
  EXPECT_EQ(zq::find_request(zq::kRequestSelectionSave)->lowest_peer_version, 63);
  EXPECT_EQ(zq::find_request(zq::kRequestEntriesUsed)->lowest_peer_version, 63);
  EXPECT_EQ(zq::find_request(zq::kRequestStoreRelease)->lowest_peer_version, 14);
  EXPECT_EQ(zq::find_request(zq::kRequestLogin)->lowest_peer_version, 0);  // the fallback to 13 logs in too
}

}  // namespace
