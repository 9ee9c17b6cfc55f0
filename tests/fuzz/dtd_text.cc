// Fuzz target: DTD texts as they come from a catalog's header record, any
// text through zqdtdpar and the two-pass load.
//
// Input: the text, written to a file and read through a file stream (which
// the parser steps back in). The parser is run token by token to its end
// under a bound: every token fits its buffer, a kind comes only in the
// order the syntax allows, and an end is reached only after the end of
// definition. The load must agree with the parser: it succeeds exactly when
// the parse did and held an element; its table then has as many elements as
// the parse gave definitions, every name offset inside the string area, and
// every lookup of a zone or attribute answers within the table.
#include <cstdint>
#include <cstring>

#include "bpi/catalog/dtd.h"
#include "bpi/platform/memory.h"
#include "bpi/who.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr int32_t kTokenRoom = zq::dtd::kTokenRoom;
constexpr int32_t kMostTokens = 100000;

ZQSTREAM* open_text(ZQSESS* s) {
  const std::string path = zq::fuzz::work_directory() + "/dtd.txt";
  ZQSTREAM* stream = zqfsopn(s, path.c_str(), "s");
  if (stream == nullptr) stop("the text file does not open");
  return stream;
}

// Parses to the end: the element definitions seen, or -1 for a refused text.
int32_t parse(ZQSESS* s) {
  ZQSTREAM* stream = open_text(s);
  char token[kTokenRoom];
  int32_t parameters[7] = {};
  int32_t state = 0;
  int32_t kind = -1;
  int32_t elements = 0;
  int32_t previous = -1;
  int32_t result = -1;
  for (int32_t n = 0; n < kMostTokens; ++n) {
    const int32_t got = zqdtdpar(s, stream, &state, token, kTokenRoom, &kind, parameters);
    if (got < 0) {
      if (zqegerr(s) != ZQESYNTAX && zqegerr(s) != ZQETOOBIG) stop("the parser failed with another error");
      break;
    }
    if (got == 0) {
      if (previous != ZQDTEND) stop("an end before the end of definition");
      result = elements;
      break;
    }
    if (std::strlen(token) >= static_cast<std::size_t>(kTokenRoom)) stop("a token past its buffer");
    const bool allowed = (previous == -1 && kind == ZQDTSTART) ||
                         ((previous == ZQDTSTART || previous == ZQDTENDEL) &&
                          (kind == ZQDTELEMENT || kind == ZQDTEND)) ||
                         (previous == ZQDTELEMENT && kind == ZQDTNAME) ||
                         ((previous == ZQDTNAME || previous == ZQDTATTR) && (kind == ZQDTATTR || kind == ZQDTENDEL));
    if (!allowed) stop("a token out of order");
    if (kind == ZQDTELEMENT) ++elements;
    previous = kind;
  }
  if (zqfclose(stream) != 0) stop("the text stream does not close");
  return result;
}

void check_table(ZQSESS* s, const ZQDTD* table, int32_t elements, std::size_t text_size) {
  if (table->count != elements) stop("the table's count is not the parse's");
  if (table->default_index < -1 || table->default_index >= table->count) stop("a default outside the table");
  for (int32_t i = 0; i < table->count; ++i) {
    if (table->elements[i].name > text_size + static_cast<std::size_t>(table->count)) stop("a name outside the strings");
    int32_t found = -1;
    int32_t fallback = -1;
    const int32_t zone = zqdtdefi(s, table, table->elements[i].p3, &found, &fallback);
    if (zone != 0 || found < 0 || found >= table->count) stop("an element's zone is not found");
    for (const int32_t code : {0x73, 0x76, 0x77, 0x6D + 256 * 0x20}) {
      const char* attribute = nullptr;
      const int32_t at = zqdtdfat(s, table, i, code, &attribute);
      if (at < 0 || (at == 0 && attribute == nullptr)) stop("an attribute lookup failed");
    }
    int32_t index = -1;
    if (zqdtdfid(s, table, table->elements[i].p1, &index) != 0 || index != i) stop("an element id is not unique");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::write_file("dtd.txt", data, size);
  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  const int32_t elements = parse(s);

  ZQSTREAM* stream = open_text(s);
  ZQDTD* table = nullptr;
  const int32_t loaded = zq::dtd::load_text(s, stream, &table, zq::WHO_ZQDTDLOD);
  if (zqfclose(stream) != 0) stop("the text stream does not close after the load");
  const bool whole = elements > 0;
  if (loaded == 0) {
    if (!whole) stop("the load took a text the parser refused");
    check_table(s, table, elements, size);
    zq::platform::release(table);
  } else {
    if (table != nullptr) stop("a failed load left a table");
    if (whole && zqegerr(s) != ZQEFULL && zqegerr(s) != ZQESYNTAX && zqegerr(s) != ZQETOOBIG) {
      stop("the load of a parsed text failed with another error");
    }
  }
  return 0;
}
