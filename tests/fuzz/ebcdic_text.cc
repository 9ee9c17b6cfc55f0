// Fuzz target: documents read through the display filters.
//
// Input: a document of any bytes. It is read through each of "ea:s", "eb:s",
// "cd:s" and "bm:s" to its end, the position taken before every 61st byte;
// each position is then sought back to and what follows it must be read
// again byte for byte.
#include <cstdint>

#include "bpi/documents/filter_chain.h"
#include "bpi/documents/translation_sets.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/rereading.h"

namespace {

using zq::fuzz::stop;

constexpr const char* kDocument = "document.txt";
constexpr std::size_t kStep = 61;            // bytes read between two positions taken
constexpr std::size_t kReadLimit = 1 << 20;  // an indent writes at most 254 blanks a byte read

const zq::documents::TableOpenerRow kOpeners[] = {
    {"a", zqtascop}, {"w", zqtebcop}, {nullptr, nullptr},
};

const zq::FilterRow kFilters[] = {
    {"cd", zqfcrop, nullptr}, {"bm", zqfbmop, zqfbmin}, {"ea", zqfeaop, zqfeain},
    {"eb", zqfebop, zqfebin}, {nullptr, nullptr, nullptr},
};

}  // namespace

void zq::fuzz::prepare_target() {
  zq::set_test_filters(kFilters);
  zq::documents::set_table_openers_for_test(kOpeners);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::write_file(kDocument, data, size);
  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  for (const char* spec : {"ea:s", "eb:s", "cd:s", "bm:s"}) {
    const zq::test::Reread r = zq::test::reread_file(s, kDocument, spec, kStep, kReadLimit);
    if (!r.fault.empty()) stop(r.fault.c_str());
  }
  return 0;
}
