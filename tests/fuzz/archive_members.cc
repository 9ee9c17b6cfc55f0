// Fuzz target: archives read through the archive filter "lb": listed as
// links, each member read by the position its link gives, and asked for
// its attributes through the chain.
//
// Input: four bytes of a position (big-endian), then the archive. The
// listing "lb/x!@" must be a run of whole links, each naming a position
// where the archive holds "A7", and may end early only with the layer in
// error; a position taken in it is sought back to and read on alike. Every
// member so named opens as "lb/r/POSITION", reads no more than the size its
// attributes give (exactly that size when its data lie within the file),
// and reads on alike after its attributes are asked over the open chain.
// The input's own position is tried as a member as well.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bpi/documents/filter_chain.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr const char* kPath = "input.a7";
constexpr std::size_t kMostMembers = 32;
constexpr std::size_t kPositionDigits = 8;
constexpr int32_t kQuery = ZQUFSIZE | ZQUFTIME;

const zq::FilterRow kFilters[] = {
    {"lb", zqflbop, zqflbin},
    {nullptr, nullptr, nullptr},
};

const std::string kLinkStart = "\x9B" "6s";
const std::string kNameStart = std::string(1, '\0') + "\x9B" "110s";

std::string read_rest(ZQSTREAM* chain, std::size_t most) {
  std::string got;
  for (int32_t c = ZQFGETC(chain); c >= 0; c = ZQFGETC(chain)) {
    got.push_back(static_cast<char>(c));
    if (got.size() > most) stop("a layer reads on past its archive");
  }
  return got;
}

std::string spec_of(uint32_t position) {
  char text[32];
  std::snprintf(text, sizeof text, "lb/r/%08x", static_cast<unsigned>(position));
  return text;
}

// The positions of the listing's links; stops the run on a malformed one.
std::vector<uint32_t> parse_listing(const std::string& listing, const std::string& archive, bool failed) {
  std::vector<uint32_t> positions;
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t name = at + kLinkStart.size() + kPositionDigits + kNameStart.size();
    const std::size_t end = name < listing.size() ? listing.find('\0', name) : std::string::npos;
    if (end == std::string::npos || end + 1 >= listing.size()) {
      if (!failed) stop("a listing ends inside a link without an error");
      break;
    }
    if (listing.compare(at, kLinkStart.size(), kLinkStart) != 0 ||
        listing.compare(at + kLinkStart.size() + kPositionDigits, kNameStart.size(), kNameStart) != 0 ||
        listing[end + 1] != '\0') {
      stop("a link of another form");
    }
    const std::string digits = listing.substr(at + kLinkStart.size(), kPositionDigits);
    if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) stop("a position not in lower-case hex");
    const auto position = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
    if (position > archive.size() || archive.compare(position, 2, "A7") != 0) {
      stop("a link to a position without a member");
    }
    positions.push_back(position);
    at = end + 2;
  }
  return positions;
}

std::vector<uint32_t> list(ZQSESS* s, const std::string& archive) {
  ZQSTREAM* chain = zqfopn(s, kPath, "lb/x!@");
  if (chain == nullptr) return {};
  const std::size_t most = 64 * (archive.size() + 1);
  std::vector<ZQSPOS> middle(static_cast<std::size_t>(zqftsize(chain)));
  std::string listing;
  std::size_t taken_at = std::string::npos;
  for (int32_t c = ZQFGETC(chain); c >= 0; c = ZQFGETC(chain)) {
    listing.push_back(static_cast<char>(c));
    if (listing.size() > most) stop("a listing without end");
    if (taken_at == std::string::npos && listing.size() % 97 == 0 && zqftell(chain, middle.data()) == 0) {
      taken_at = listing.size();
    }
  }
  const bool failed = (chain->flags & ZQSFERR) != 0;
  const std::vector<uint32_t> positions = parse_listing(listing, archive, failed);
  if (taken_at != std::string::npos && zqfseek(chain, middle.data()) == 0 &&
      read_rest(chain, most) != listing.substr(taken_at)) {
    stop("a listing reads differently after a seek back");
  }
  (void)zqfclose(chain);
  return positions;
}

// Reads the member at position; its attributes asked halfway, over the
// open chain, leave the read as it was.
void read_member(ZQSESS* s, const std::string& archive, uint32_t position, bool listed) {
  const std::string spec = spec_of(position);
  ZQSTREAM* chain = zqfopn(s, kPath, spec.c_str());
  if (chain == nullptr) {
    if (listed) stop("a listed member does not open");
    return;
  }
  ZQUFATTR attributes{};
  const bool sized = zqfulatr(s, nullptr, kPath, spec.c_str(), kQuery, &attributes) == 0;
  if (sized && (attributes.answered & ZQUFSIZE) == 0) stop("a size asked and not answered");
  std::string got;
  for (std::size_t i = 0; i < 100; ++i) {
    const int32_t c = ZQFGETC(chain);
    if (c < 0) break;
    got.push_back(static_cast<char>(c));
  }
  ZQUFATTR again{};
  const bool asked = zqfulatr(s, chain, kPath, spec.c_str(), kQuery, &again) == 0;
  if (asked != sized || (sized && again.size != attributes.size)) stop("the attributes differ over an open chain");
  got += read_rest(chain, archive.size());
  if (sized) {
    if (got.size() > attributes.size) stop("a member reads past its size");
    const std::size_t name_end = archive.find('\0', position + 13);
    const bool whole = name_end != std::string::npos && name_end + 1 + attributes.size <= archive.size();
    if (whole && (chain->flags & ZQSFERR) == 0 && got.size() != attributes.size) stop("a whole member reads short");
    if (!whole && (chain->flags & ZQSFERR) == 0) stop("a cut member reads as if whole");
    if (whole && got != archive.substr(name_end + 1, attributes.size)) stop("a member reads other bytes");
  }
  (void)zqfclose(chain);
}

}  // namespace

void zq::fuzz::prepare_target() { zq::set_test_filters(kFilters); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const uint32_t position = static_cast<uint32_t>(input.word()) << 16 | input.word();
  const std::string archive = input.rest();
  zq::fuzz::write_file(kPath, reinterpret_cast<const uint8_t*>(archive.data()), archive.size());

  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  const std::vector<uint32_t> positions = list(s, archive);
  for (std::size_t i = 0; i < positions.size() && i < kMostMembers; ++i) read_member(s, archive, positions[i], true);
  read_member(s, archive, position, false);
  return 0;
}
