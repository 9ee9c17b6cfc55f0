// Fuzz target: documents read through the translation, table and markup
// filters, and written through the table filter.
//
// Input: a document of any bytes. It is read through each of "t/i=0:s",
// "t/i=l:s", "ntid:s", "rc:s" and "h:s" to its end, the position taken
// after every 61st byte; each position is then sought back to and what
// follows it must be read again byte for byte. The document is also written
// through "ntod:sw" and the chain closed.
#include <cstdint>

#include "bpi/documents/filter_chain.h"
#include "bpi/documents/translation_sets.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/rereading.h"

namespace {

using zq::fuzz::stop;

constexpr const char* kDocument = "document.txt";
constexpr const char* kWritten = "written.txt";
constexpr std::size_t kStep = 61;        // bytes read between two positions taken
constexpr std::size_t kReadLimit = 1 << 18;  // the filters write at most 12 bytes a byte read

const zq::documents::TableOpenerRow kOpeners[] = {
    {"z", zqtwl1op}, {"default", zqtwl1op}, {"l", zqtla1op}, {"d", zqtmsdop}, {nullptr, nullptr},
};

const zq::FilterRow kFilters[] = {
    {"t", zqftopen, zqftin},   {"nt*", zqfntop, nullptr}, {"rc", zqfrcopn, zqfrcinf},
    {"h", zqfhopen, zqfhinfo}, {nullptr, nullptr, nullptr},
};

void write_through(ZQSESS* s, const uint8_t* data, std::size_t size) {
  ZQSTREAM* chain = zqfopn(s, kWritten, "ntod:sw");
  if (chain == nullptr) stop("the writing chain did not open");
  for (std::size_t i = 0; i < size; ++i) {
    if (ZQFPUTC(data[i], chain) < 0) stop("a write failed");
  }
  if (zqfclose(chain) != 0) stop("a close after writing failed");
}

}  // namespace

void zq::fuzz::prepare_target() {
  zq::set_test_filters(kFilters);
  zq::documents::set_table_openers_for_test(kOpeners);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::write_file(kDocument, data, size);
  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  for (const char* spec : {"t/i=0:s", "t/i=l:s", "ntid:s", "rc:s", "h:s"}) {
    const zq::test::Reread r = zq::test::reread_file(s, kDocument, spec, kStep, kReadLimit);
    if (!r.fault.empty()) stop(r.fault.c_str());
  }
  write_through(s, data, size);
  return 0;
}
