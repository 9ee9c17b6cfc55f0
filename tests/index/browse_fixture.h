// browse_fixture.h: the collection the browse tests list the words of, on
// this machine and through a test server: a catalog made by the engine, the
// configuration "coll.CFG" and a small hand-made dictionary and postings
// pair: "word" in zones 5 (1 document, 2 hits) and 40 (2 documents, 2 hits)
// and "zebra" in zone 32, with a tables block whose case table maps A to Z
// to a to z.
#ifndef ZQ_TESTS_INDEX_BROWSE_FIXTURE_H
#define ZQ_TESTS_INDEX_BROWSE_FIXTURE_H

#include <cstdio>
#include <string>

#include "bpi/zq.h"
#include "tests/index/dct_fixture.h"
#include "tests/support/files.h"

namespace zq::test {

constexpr const char* kBrowseKeys = "CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\n";

// The postings of the three terms, at 0, 4 and 10.
inline std::string browse_postings() {
  return std::string("\x01\x01\x01\xFC" "\x01\x05\xFD\x01\x02\xFC" "\x03\x01\xFC", 13);
}

// The dictionary: flags 0x52 (statistics with max hits, zones at the term
// end), or 0x40 without statistics, whose counts come from the postings.
inline DctFile browse_dictionary(bool statistics) {
  DctFile f;
  f.flags = statistics ? 0x52 : 0x40;
  f.tables = tables_block(2048, {}, 0, {"", "", "", ""});
  for (int c = 'A'; c <= 'Z'; ++c) f.tables[524 + static_cast<std::size_t>(c)] = static_cast<unsigned char>(c + 32);
  const std::vector<int32_t> five = {1, 1, 2};
  const std::vector<int32_t> forty = {2, 0, 1};
  const std::vector<int32_t> zebra = {1, 0, 1};
  f.entries = {
      {120, std::string("word\x05"), 0, statistics ? five : std::vector<int32_t>{}},
      {4, std::string("\x28"), 4, statistics ? forty : std::vector<int32_t>{}},
      {0, std::string("zebra\x20"), 6, statistics ? zebra : std::vector<int32_t>{}},
  };
  f.spans = {{std::string("zebra\0", 6), static_cast<int32_t>(entries_bytes(f.entries).size())}};
  return f;
}

// Writes the collection into the current directory (keys after the
// standard ones in more) with the dictionary given.
inline bool write_browse_collection(ZQSESS* s, const std::string& directory, const DctFile& dictionary,
                                    const std::string& more = "") {
  write_file("coll.CFG", std::string(kBrowseKeys) + more);
  std::remove("c.cat");
  std::remove("c.cix");
  if (zqcvcrt(s, (directory + "/c.cat").c_str(), (directory + "/c.cix").c_str(), nullptr, 0) != 0) return false;
  write_bytes("c.dct", dictionary.bytes());
  write_file("c.ref", browse_postings());
  return true;
}

}  // namespace zq::test

#endif  // ZQ_TESTS_INDEX_BROWSE_FIXTURE_H
