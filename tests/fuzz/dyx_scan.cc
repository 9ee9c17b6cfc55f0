// Fuzz target: any file read as a dynamic index through its cursor: a find,
// then every key after it with its documents and positions, then the
// merge's word stream from the first word to the sentinel.
//
// Input: a control byte, a word length byte n, n bytes of the word, then the
// file. Bit 0 of the control byte asks the open for a recognised file
// (0x08), bits 1 and 2 choose the find's start CID (0, 1, 5, INT_MAX). Every
// call may fail, but only with an error of its own set (the session's error
// is cleared before it; a removal's -1 excepted), a document's CID is
// positive and never INT_MAX (no CID), and the cursor must stay inside the
// node it reports. Each entry a walk
// decodes comes after the one before it, so the calls of one scan are
// bounded by the file's bytes: a scan that goes on longer is an endless
// walk.
#include <climits>
#include <cstdint>
#include <string>

#include "bpi/index/dynamic_scan.h"
#include "bpi/index/word_stream.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;
namespace dyx = zq::dyx;

constexpr int32_t kStartCids[] = {0, 1, 5, INT_MAX};

void expect_error(ZQSESS* s, const char* what) {
  if (zqegerr(s) == 0) stop(what);
}

void check_term(const ZQTERM& t) {
  if (t.length > 252 || t.term[t.length] != 0) stop("a term that does not fit its record");
}

// The positions of the current document up to its control byte: false
// when the scan has ended.
bool read_positions(ZQSESS* s, ZQYBT* t, int64_t* budget) {
  for (;;) {
    if (--*budget < 0) stop("an endless walk");
    (void)zqecall(s);
    const int32_t value = zqybtvcc(t);
    if (value >= 0) continue;
    if (value == -1) {
      if (zqegerr(s) == 0) continue;  // a removal
      return zqegerr(s) == ZQEEOF;
    }
    if (value < -8) stop("a marker outside -8 to -2");
    return true;
  }
}

// The current key's documents: false when the scan has ended.
bool read_documents(ZQSESS* s, ZQYBT* t, int64_t* budget) {
  for (;;) {
    if (--*budget < 0) stop("an endless walk");
    (void)zqecall(s);
    const int32_t cid = zqybtcid(t);
    if (cid == -2) return true;
    if (cid < 0) {
      if (cid != -1) stop("a document result below -2");
      expect_error(s, "a document refused without an error");
      return false;
    }
    if (cid == 0 || cid == INT_MAX) stop("a document without a CID");
    int32_t node = 0;
    int32_t offset = 0;
    if (zqybtell(t, &node, &offset) != 0) stop("a tell refused");
    if (offset < dyx::kNodeHeader || offset > t->node_size) stop("a cursor outside its node");
    if (!read_positions(s, t, budget)) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const uint8_t control = input.byte();
  const std::string word = input.take(input.byte());
  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  ZQYBT* t = zq::fuzz::open_dyx(s, input.data(), input.size(), (control & 1) != 0);
  if (t == nullptr) return 0;
  // Every successful step decodes a new entry: at most one a byte.
  const int64_t bound = 4 * (static_cast<int64_t>(input.size()) + 16) * 256;
  int64_t budget = bound;
  ZQTERM term{};
  term.start_cid = kStartCids[(control >> 1) & 3];
  (void)zqecall(s);
  const int32_t found = zqybtfnd(t, &term, word.c_str(), 2 + (control >> 3));
  if (found < -1 || found > 3) stop("a find result outside -1 to 3");
  if (found == -1) {
    expect_error(s, "a find refused without an error");
  } else {
    check_term(term);
    for (int32_t got = 2; got == 2;) {
      if (!read_documents(s, t, &budget)) break;
      term.start_cid = INT_MAX;
      (void)zqecall(s);
      got = zqybtget(t, &term);
      if (got == -1) expect_error(s, "a key refused without an error");
      if (got != -1 && got != 0 && got != 2) stop("a key result outside -1, 0 and 2");
      if (got >= 0) check_term(term);
    }
  }
  ZQIWS stream{};
  stream.tree = t;
  stream.key = stream.term.term;
  budget = bound;
  for (;;) {
    if (--budget < 0) stop("an endless merge stream");
    (void)zqecall(s);
    const unsigned char* key = zqyxwrd(s, &stream);
    if (key == nullptr) {
      expect_error(s, "a merge key refused without an error");
      break;
    }
    if (key[0] == 0xFF) break;
  }
  if (zqyibcls(s, t, 1) != 0) stop("the close failed");
  return 0;
}
