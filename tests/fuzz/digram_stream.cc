// Fuzz target: the digram compression filter "dc" in both directions.
//
// Input: any bytes. As a compressed file they are read through "dcd:s": the
// open fails only without the header's first two bytes, and then with error
// 43; an open chain is read to its end, the position taken after every 61st
// byte, and each position is sought back to, after which what follows must
// be read again byte for byte. The same bytes are then written through
// "dcc:sw" and the file read back through "dcd:s", which must give exactly
// them.
#include <cstdint>
#include <cstring>
#include <string>

#include "bpi/documents/filter_chain.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/rereading.h"

namespace {

using zq::fuzz::stop;

constexpr const char* kInput = "input.dc";
constexpr const char* kPacked = "packed.dc";
constexpr std::size_t kStep = 61;           // bytes read between two positions taken
constexpr std::size_t kLongestCode = 255;   // the most bytes one code gives (a run)

const zq::FilterRow kFilters[] = {{"dc*", zqfdcop, zqfdcin}, {nullptr, nullptr, nullptr}};

void read_with_seeks(ZQSESS* s, const uint8_t* data, std::size_t size) {
  ZQSTREAM* chain = zqfopn(s, kInput, "dcd:s");
  if (chain == nullptr) {
    if (zqegerr(s) != ZQEIO) stop("an open failed with another error than 43");
    if (size >= 2 && data[0] == 0xCF && data[1] == 0xCF) stop("an open refused a file with the header");
    return;
  }
  if (size < 2 || data[0] != 0xCF || data[1] != 0xCF) stop("an open took a file without the header");
  const int32_t words = zqftsize(chain);
  if (words <= 2 || words > 16) stop("a chain position of absurd size");
  const zq::test::Reread r = zq::test::read_and_reread(chain, kStep, size * kLongestCode);
  if (!r.fault.empty()) stop(r.fault.c_str());
  if (zqfclose(chain) != 0) stop("a close after reading failed");
}

void round_trip(ZQSESS* s, const uint8_t* data, std::size_t size) {
  ZQSTREAM* out = zqfopn(s, kPacked, "dcc:sw");
  if (out == nullptr) stop("the compressing chain did not open");
  for (std::size_t i = 0; i < size; ++i) {
    if (ZQFPUTC(data[i], out) < 0) stop("a write failed");
  }
  if (zqfclose(out) != 0) stop("a close after writing failed");
  ZQSTREAM* in = zqfopn(s, kPacked, "dcd:s");
  if (in == nullptr) stop("what the compressor wrote did not open");
  const std::string back = zq::fuzz::read_to_end(in, size);
  if (back.size() != size || (size != 0 && std::memcmp(back.data(), data, size) != 0)) {
    stop("a round trip changed the bytes");
  }
  if (zqfclose(in) != 0) stop("a close after reading back failed");
}

}  // namespace

void zq::fuzz::prepare_target() { zq::set_test_filters(kFilters); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::write_file(kInput, data, size);
  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  read_with_seeks(s, data, size);
  round_trip(s, data, size);
  return 0;
}
