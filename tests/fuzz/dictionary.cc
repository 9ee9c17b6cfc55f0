// Fuzz target: dictionary files as they come from disk (a damaged or foreign
// DCT: its header, tables block, block index and term entries).
//
// Input: a control byte, then the DCT. Bit 0 of the control byte makes the
// handle track entry positions, bit 1 asks zqdctopn for the tables (flag 4,
// with a configuration without a stop-list file), else flag 0x10. The target
// opens the file with the block index, reads every entry with zqdctget, looks
// up the words of the first terms it read and a few others in several zones,
// and steps forwards and backwards with zqdctstp; every walk is bounded here,
// and every term handed out must fit its record. Then it closes the handle.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/index/dictionary.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr int32_t kMostEntries = 4096;
constexpr int32_t kMostSteps = 256;
constexpr std::size_t kWordsLookedUp = 8;

void check_term(const ZQTERM& t, int32_t result) {
  if (result < -1 || result > 3) stop("a result outside -1 to 3");
  if (result <= 0) return;
  if (t.length > 252 || t.term[t.length] != 0) stop("a term that does not fit its record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const uint8_t control = input.byte();
  zq::fuzz::write_file("f.dct", input.data(), input.size());

  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  ZQCFG configuration{};
  const int32_t flags = ZQDOINDEX | ((control & 2) != 0 ? ZQDOTABLE : ZQDOTABL2);
  ZQDCTH* h = zqdctopn(s, "f.dct", &configuration, flags, 1, nullptr, "fuzz");
  if (h == nullptr) return 0;
  if ((control & 1) != 0) h->flags |= zq::dct::kTracking;

  ZQTERM t{};
  std::vector<std::string> words = {"", "a", "zz", "\x01", "\xfe\xfe"};
  int32_t result = 1;
  for (int32_t n = 0; n < kMostEntries && result > 0; ++n) {
    result = zqdctget(h, &t);
    check_term(t, result);
    if (result > 0 && words.size() < kWordsLookedUp + 5 && t.length > 1) {
      const auto* bytes = reinterpret_cast<const char*>(t.term);
      words.emplace_back((h->flags & zq::dct::kZoneAtEnd) != 0 ? std::string(bytes, t.length - 1u)
                                                               : std::string(bytes + 1, t.length - 1u));
    }
  }
  for (const std::string& word : words) {
    for (int32_t zone : {0, 1, 5, 200, 0x1FF}) {
      ZQTERM found{};
      const int32_t r = zqdctfnd(h, &found, word.c_str(), zone);
      check_term(found, r);
      if (r == 0 && (h->flags & zq::dct::kZoneAtEnd) != 0 && found.zone < zone) stop("an exact find below the zone");
    }
  }
  for (int32_t n = 0; n < kMostSteps; ++n) {
    const int32_t r = zqdctstp(h, &t, (n / 3) % 2 == 0 ? 0 : 1);
    check_term(t, r);
  }
  if (zqdctcls(h) != 0) stop("the close failed");
  return 0;
}
