// Fuzz target: the number scanners and the number-list and mask readers
// built on them (zqufscnl, zqusscnl, zqurngst, zqicmatb, zquhstob).
//
// Input: a selector byte, a separator set of up to 4 bytes ended by NUL,
// then the text. The two scanners read the same texts alike, never consume
// past the text's end, and give what the consumed text stands for, held at
// the int32 range (never a wrapped value).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_support.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) zq::fuzz::stop(what);
}

const ZQKWTAB kMaskNames[] = {{0x1, "read"}, {0x2, "write"}, {0x4, "create"}, {INT32_MIN, "top"}, {0, nullptr}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const uint8_t selector = input.byte();
  std::string separators;
  for (int i = 0; i < 4 && input.size() > 0; ++i) {
    const char c = static_cast<char>(input.byte());
    if (c == '\0') break;
    separators.push_back(c);
  }
  const std::string text = input.rest();
  const char* chars = text.c_str();
  const std::size_t length = std::strlen(chars);
  const char* set = (selector & 1) != 0 ? separators.c_str() : nullptr;

  int32_t by_code = 0, by_class = 0;
  const int32_t used_by_code = zqufscnl(chars, set, &by_code);
  const int32_t used_by_class = zqusscnl(chars, set, &by_class);
  check(used_by_code >= 0 && static_cast<std::size_t>(used_by_code) <= length, "consumed past the text");
  check(used_by_code == used_by_class && by_code == by_class, "the two scanners differ");
  check(by_code == zq::fuzz::held_decimal(chars, static_cast<std::size_t>(used_by_code)),
        "a number not held at the int32 range");

  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  unsigned char table[256] = {};
  (void)zqurngst(s, chars, table);

  uint32_t words[8];
  int32_t count = (selector >> 1) & 7;
  const int32_t separator = separators.empty() ? ',' : static_cast<unsigned char>(separators[0]);
  const int32_t used = zqicmatb(s, chars, reinterpret_cast<unsigned char*>(words), separator, &count);
  check(used < 0 || static_cast<std::size_t>(used) <= length, "number list consumed past the text");

  int32_t mask = 0;
  (void)zquhstob(s, chars, kMaskNames, &mask);
  char names[256];
  (void)zqubtos(s, mask, kMaskNames, names);
  return 0;
}
