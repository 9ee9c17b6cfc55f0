// Fuzz target: an old dictionary and postings pair as a merge reads it (a
// damaged or foreign DCT and REF) through the word stream, then the check of
// the same pair.
//
// Input: a control byte, the DCT's length (2 bytes, big-endian), the DCT,
// then the REF (the rest). Bit 0 of the control byte: zone codes at the term
// end; bit 1: two-byte zone codes; bit 2: a keep function that drops the
// documents of even CIDs and renumbers the others; bit 3: the check writes a
// report file of its own instead of into a stream. The target steps the
// stream as the merge does (each document's positions read up to the control
// byte that becomes the next code) until the end of the dictionary or an
// error; every walk is bounded here, every key must fit its record, every
// failure must leave its error and the stream refusing further steps, and the
// end must stay the end when asked for again.
#include <climits>
#include <cstdint>
#include <cstring>

#include "bpi/index/word_stream.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

int32_t drop_even(ZQBUILD* /*build*/, int32_t cid) { return cid % 2 == 0 ? 0 : cid / 2 + 1; }

void walk(ZQSESS* s, uint8_t control, std::size_t size) {
  ZQIWS* w = zqiitows(s, "f.dct", "f.ref", nullptr, nullptr, ZQDOFIRST | ZQDOTABL2);
  if (w == nullptr) {
    if (zqegerr(s) == 0) stop("an open that failed without an error");
    return;
  }
  ZQBUILD build{};
  build.session = s;
  std::strcpy(build.name, "fuzz");
  build.log = zqfsopn(s, "log.txt", "w");
  ZQMSREC source{w, (control & 4) != 0 ? drop_even : nullptr, 0, (control & 2) != 0 ? 1 : 0, control & 1};
  // Each call that returns consumes a dictionary entry or postings bytes.
  const std::size_t most_calls = size + 16;
  int32_t code = -4;
  for (std::size_t n = 0;; ++n) {
    if (n > most_calls) stop("an endless walk");
    const int32_t result = zqixgref(&build, code, &source);
    if (result < -1 || result > 1) stop("a result outside -1 to 1");
    if (result < 0) {
      if (zqegerr(s) == 0) stop("a failure without an error");
      if (zqixgref(&build, -4, &source) != -1) stop("a step after a failure");
      break;
    }
    if (std::memchr(w->key, 0, sizeof w->term.term) == nullptr) stop("a key that does not fit its record");
    if (w->key[0] == 0xFF && w->key[1] == 0xFF && w->key[2] == 0xFF && w->key[3] == 0) {
      if (w->cid != INT_MAX || result != 1) stop("an end without its CID");
      if (zqixgref(&build, -4, &source) != 1 || w->key[0] != 0xFF || w->cid != INT_MAX) stop("an end not kept");
      break;
    }
    code = -4;
    if (w->cid == 0) continue;  // a stop word
    int32_t value = zqihlin(w->postings);
    while (value >= 0) value = zqihlin(w->postings);
    code = value;
  }
  if (build.log != nullptr && zqfclose(build.log) != 0) stop("the log's close failed");
  if (zqiwsfr(s, w) != 0) stop("the close failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const uint8_t control = input.byte();
  const std::size_t dct_length = input.word();
  const std::string dct = input.take(dct_length);
  zq::fuzz::write_file("f.dct", reinterpret_cast<const uint8_t*>(dct.data()), dct.size());
  zq::fuzz::write_file("f.ref", input.data(), input.size());

  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  walk(s, control, size);

  ZQSTREAM* report = (control & 8) != 0 ? nullptr : zqfsopn(s, "report.txt", "w");
  const int32_t checked = zqidreck(s, "fuzz", "coll", report, "DCT", "f.dct", "REF", "f.ref", "own.txt");
  if (checked != 0 && (checked != -1 || zqegerr(s) == 0)) stop("a failed check without its error");
  if (report != nullptr && zqfclose(report) != 0) stop("the report's close failed");
  return 0;
}
