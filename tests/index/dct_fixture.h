// dct_fixture.h: dictionary files written byte by byte for the dictionary
// tests and the seeds of its fuzz target: the header, a tables block with
// its stop words, an index area of spans and the term entries, as the
// dictionary's format lays them out.
#ifndef ZQ_TESTS_INDEX_DCT_FIXTURE_H
#define ZQ_TESTS_INDEX_DCT_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "bpi/documents/translation_sets.h"
#include "bpi/runtime/messages.h"
#include "bpi/zq.h"

namespace zq::test {

// In a test program the engine is no library the plug-in loader can open, so
// the message set "default" is reached through the translation test seam
// while this lives; texts cached by earlier cases are forgotten.
class DefaultMessageSet {
 public:
  DefaultMessageSet() {
    zq::messages::forget_cached_texts();
    zq::documents::set_table_openers_for_test(kRows);
  }
  DefaultMessageSet(const DefaultMessageSet&) = delete;
  DefaultMessageSet& operator=(const DefaultMessageSet&) = delete;
  ~DefaultMessageSet() {
    zq::documents::set_table_openers_for_test(nullptr);
    zq::messages::forget_cached_texts();
  }

 private:
  static constexpr zq::documents::TableOpenerRow kRows[] = {{"default", zqtwl1op}, {nullptr, nullptr}};
};

using Bytes = std::vector<unsigned char>;

inline void put_be(Bytes& out, std::size_t at, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value);
}

inline void append(Bytes& out, const std::string& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

inline void append_code(Bytes& out, int32_t value) {
  unsigned char code[5];
  const int32_t n = zquhso(code, value);
  out.insert(out.end(), code, code + n);
}

// One term entry: its prefix byte (shared bytes, or 120 and up for a
// restart), suffix, postings delta (-1: the stop marker 253) and, when the
// dictionary has statistics, its counts.
struct DctEntry {
  int prefix;
  std::string suffix;
  int32_t delta;
  std::vector<int32_t> counts;
};

inline Bytes entries_bytes(const std::vector<DctEntry>& entries) {
  Bytes out;
  for (const DctEntry& e : entries) {
    out.push_back(static_cast<unsigned char>(e.prefix));
    out.push_back(static_cast<unsigned char>(e.suffix.size()));
    append(out, e.suffix);
    if (e.delta < 0) {
      out.push_back(253);
      continue;
    }
    append_code(out, e.delta);
    for (int32_t c : e.counts) append_code(out, c);
  }
  return out;
}

// The tables block of size bytes (header filled in by the caller): stop
// words, class strings and the four strings.
inline Bytes tables_block(std::size_t size, const std::vector<std::string>& words, uint32_t time,
                          const std::vector<std::string>& strings) {
  Bytes out(size, 0);
  put_be(out, 8, time, 4);
  for (int c = 0; c < 256; ++c) out[524 + static_cast<std::size_t>(c)] = static_cast<unsigned char>(c);
  Bytes text;
  for (const std::string& w : words) {
    append(text, w);
    text.push_back(0);
  }
  const std::string classes("7\0" "8\0" "9\0" "10\0" "11\0", 13);
  put_be(out, 1036, static_cast<uint32_t>(words.size()), 2);
  put_be(out, 1038, static_cast<uint32_t>(text.size()), 2);
  put_be(out, 1040, static_cast<uint32_t>(classes.size()), 2);
  std::size_t at = 1042;
  for (unsigned char b : text) out[at++] = b;
  for (char c : classes) out[at++] = static_cast<unsigned char>(c);
  for (const std::string& s : strings) {
    for (char c : s) out[at++] = static_cast<unsigned char>(c);
    out[at++] = 0;
  }
  return out;
}

// A whole DCT: header bytes 1 to 6 as given, a tables block (empty for
// none), an index area of index_units x 256 bytes with A, B and the spans
// (6-byte keys, lengths), then the entries.
struct DctFile {
  uint8_t version = 7;
  uint8_t index_units = 1;
  uint8_t block_units = 4;
  uint8_t flags = 0;
  Bytes tables;
  int32_t a = 0;
  int32_t b = 0;
  std::vector<std::pair<std::string, int32_t>> spans;
  std::vector<DctEntry> entries;

  Bytes bytes() const {
    Bytes out = tables.empty() ? Bytes(8, 0) : tables;
    out[0] = 0;
    out[1] = version;
    out[2] = index_units;
    out[3] = block_units;
    out[4] = flags;
    out[5] = 1;
    out[6] = static_cast<unsigned char>(tables.size() / 256);
    out[7] = 0;
    if (tables.empty()) out.clear();
    Bytes index(static_cast<std::size_t>(index_units) * 256, 0xFF);
    put_be(index, 0, static_cast<uint32_t>(a), 4);
    put_be(index, 4, static_cast<uint32_t>(b), 4);
    std::size_t at = 8;
    for (const auto& [key, span] : spans) {
      for (std::size_t i = 0; i < 6; ++i) index[at + i] = i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
      put_be(index, at + 6, static_cast<uint32_t>(span), 2);
      at += 8;
    }
    if (tables.empty()) {
      // Without a tables block the index area starts at 0, over the header.
      for (std::size_t i = 0; i < 8; ++i) index[i] = 0;
      index[1] = version;
      index[2] = index_units;
      index[3] = block_units;
      index[4] = flags;
    }
    out.insert(out.end(), index.begin(), index.end());
    const Bytes terms = entries_bytes(entries);
    out.insert(out.end(), terms.begin(), terms.end());
    return out;
  }
};

// The small dictionary: zones at the term end (one byte), statistics with
// max hits (version 7), a tables block with the stop words "ab" and "ba",
// one span; a stop entry and the restart after it.
inline DctFile small_dictionary() {
  DctFile f;
  f.flags = 0x50;
  f.tables = tables_block(2048, {"ab", "ba"}, 0x01020304, {"cell", "opt", "stop.stp", "s"});
  f.a = 3;
  f.b = 9;
  f.entries = {
      {120, std::string("ab\xC8"), 100, {2, 3, 4}},    // ab in zone 200
      {2, std::string("c\x05"), 20, {1, 0, 1}},        // abc in zone 5
      {0, std::string("cd\x02"), 30, {1, 1, 2}},       // cd in zone 2
      {2, std::string("\x05"), 40, {2, 2, 3}},         // cd in zone 5
      {0, std::string("the\x03"), -1, {}},             // the, a stop entry in zone 3
      {120, std::string("xy\x04"), 500, {1, 0, 1}},    // xy in zone 4, a restart
  };
  int32_t total = static_cast<int32_t>(entries_bytes(f.entries).size());
  f.spans = {{std::string("xy"), total}};
  return f;
}

// Three spans, zones at the term end, no statistics: a word equal to the
// first index key continues into the second span, and the third span starts
// with a restart byte above 120 that takes its prefix from the second key.
inline DctFile spanned_dictionary() {
  DctFile f;
  f.flags = 0x40;
  f.version = 6;
  const std::vector<DctEntry> one = {{120, std::string("abcdef\x02"), 10, {}}};
  const std::vector<DctEntry> two = {
      {120, std::string("abcdef\x05"), 20, {}},
      {0, std::string("apple\x05"), 5, {}},
      {4, std::string("y\x05"), 5, {}},
  };
  const std::vector<DctEntry> three = {{123, std::string("s\x07"), 70, {}}, {0, std::string("b\x01"), 1, {}}};
  f.entries = one;
  f.entries.insert(f.entries.end(), two.begin(), two.end());
  f.entries.insert(f.entries.end(), three.begin(), three.end());
  f.spans = {{std::string("abcdef"), static_cast<int32_t>(entries_bytes(one).size())},
             {std::string("apply\0", 6), static_cast<int32_t>(entries_bytes(two).size())},
             {std::string("b\0", 2), static_cast<int32_t>(entries_bytes(three).size())}};
  f.tables = tables_block(1536, {}, 0, {"", "", "", ""});
  return f;
}

}  // namespace zq::test

#endif  // ZQ_TESTS_INDEX_DCT_FIXTURE_H
