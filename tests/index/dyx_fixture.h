// dyx_fixture.h: dynamic index trees laid out by hand for the scan's tests:
// entries front-coded into nodes with zqyputhd and written with zqyndwr over
// a file of zqbyinit, leaves linked along their level, internal levels above
// them up to the root at 4096, and the jump bytes of a key that goes on in
// the next leaf.
#ifndef ZQ_TESTS_INDEX_DYX_FIXTURE_H
#define ZQ_TESTS_INDEX_DYX_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bpi/index/dynamic_index.h"
#include "bpi/index/word_stream.h"
#include "bpi/zq.h"
#include "tests/support/files.h"

namespace zq::test {

constexpr int32_t kNone = 0x7FFFFFFF;  // no CID (and, as a part, kNoPart below)
constexpr int32_t kNoPart = 0x7FFF;

// An entry: its key bytes, CID and part, and data bytes.
struct DyxEntry {
  std::string key;
  int32_t cid;
  int32_t part;
  std::string data;
};
using DyxNode = std::vector<DyxEntry>;

// The key of word in zone: one zone byte, or with two the field code.
inline std::string dyx_key(const std::string& word, int32_t zone, bool two_byte_zones = false) {
  std::string key = word + '\x01';
  if (two_byte_zones) {
    unsigned char code[2];
    (void)zquztc(zone, code);
    key.append(reinterpret_cast<const char*>(code), 2);
  } else {
    key.push_back(static_cast<char>(zone));
  }
  return key;
}

// The data of a position entry: the first position + 1, the deltas, then
// the control byte.
inline std::string dyx_positions(std::initializer_list<int32_t> positions, unsigned char control) {
  std::string data;
  int32_t previous = -1;
  for (int32_t p : positions) {
    unsigned char code[5];
    data.append(reinterpret_cast<const char*>(code), static_cast<std::size_t>(zquhso(code, p - previous)));
    previous = p;
  }
  data.push_back(static_cast<char>(control));
  return data;
}

// The data of a summary entry.
inline std::string dyx_summary(int32_t max_hits, int32_t documents, unsigned char control = 0xFC) {
  std::string data;
  unsigned char code[5];
  data.append(reinterpret_cast<const char*>(code), static_cast<std::size_t>(zquhso(code, max_hits)));
  data.append(reinterpret_cast<const char*>(code), static_cast<std::size_t>(zquhso(code, documents)));
  data.push_back(static_cast<char>(control));
  return data;
}

// The sentinel, the last entry of the last leaf.
inline DyxEntry dyx_sentinel() { return {std::string("\xFF\x01\xFF\xFF", 4), kNone, kNoPart, "\xFC"}; }

inline std::string big_endian(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Front-codes entries into node->bytes from offset 20; sets the used bytes
// and the count.
inline void dyx_lay_out(ZQYNODE* node, const DyxNode& entries) {
  int32_t at = zq::dyx::kNodeHeader;
  const std::string* previous = nullptr;
  for (const DyxEntry& e : entries) {
    int32_t prefix = 0;
    if (previous != nullptr) {
      while (prefix < static_cast<int32_t>(e.key.size()) && prefix < static_cast<int32_t>(previous->size()) &&
             e.key[prefix] == (*previous)[prefix])
        ++prefix;
    }
    ZQYHDR h{prefix, static_cast<int32_t>(e.key.size()) - prefix, static_cast<int32_t>(e.data.size()), e.cid, e.part, 0};
    at += zqyputhd(node->bytes + at, &h);
    std::memcpy(node->bytes + at, e.key.data() + prefix, e.key.size() - prefix);
    at += h.suffix;
    std::memcpy(node->bytes + at, e.data.data(), e.data.size());
    at += h.data_length;
    previous = &e.key;
  }
  node->used = static_cast<uint16_t>(at);
  node->entries = static_cast<uint16_t>(entries.size());
  node->first = zq::dyx::kNodeHeader;
}

// Where write_dyx put the nodes: the leaves' offsets in order, and each
// internal level's from the bottom up (the root, at 4096, last).
struct DyxLayout {
  std::vector<int32_t> leaves;
  std::vector<std::vector<int32_t>> internal;
};

// Writes leaves into the file at path, made by zqbyinit with node_size and
// header flags, with internal levels of at most fanout children each: 0 and
// the layout, or -1. A leaf's last entry whose key goes on in the next leaf
// has its control byte 250 or 254 turned into 249 or 251 and the offset of
// the next leaf's first entry. The file is left closed.
inline int32_t write_dyx(ZQSESS* s, const char* path, int32_t node_size, int32_t flags, std::vector<DyxNode> leaves,
                         int32_t fanout, DyxLayout* layout) {
  ZQBYPARM parameters{node_size, flags};
  if (zqbyinit(s, 1, path, &parameters) != 0) return -1;
  // The offsets: a single leaf is the root; else the leaves follow the root,
  // then the internal levels but the root.
  std::vector<std::vector<int32_t>> levels{{}};
  const auto count = static_cast<int32_t>(leaves.size());
  int32_t next = zq::dyx::kRoot + node_size;
  for (int32_t i = 0; i < count; ++i) levels[0].push_back(count == 1 ? zq::dyx::kRoot : next + i * node_size);
  if (count > 1) next += count * node_size;
  std::vector<std::vector<DyxNode>> contents{leaves};
  while (levels.back().size() > 1) {
    const std::vector<int32_t>& below = levels.back();
    const std::vector<DyxNode>& children = contents.back();
    std::vector<int32_t> offsets;
    std::vector<DyxNode> nodes;
    for (std::size_t i = 0; i < below.size(); i += static_cast<std::size_t>(fanout)) {
      DyxNode node;
      for (std::size_t j = i; j < below.size() && j < i + static_cast<std::size_t>(fanout); ++j) {
        const DyxEntry& last = children[j].back();
        std::string data(1, '\xFB');
        data += big_endian(below[j]);
        if (j + 1 == below.size()) {
          node.push_back({"\xFF", kNone, kNoPart, data});
        } else {
          node.push_back({last.key, last.cid, last.part, data});
        }
      }
      nodes.push_back(node);
    }
    const bool top = nodes.size() == 1;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      offsets.push_back(top ? zq::dyx::kRoot : next);
      if (!top) next += node_size;
    }
    levels.push_back(offsets);
    contents.push_back(nodes);
  }
  // A key that goes on in the next leaf jumps to its first entry.
  for (int32_t i = 0; i + 1 < count; ++i) {
    DyxEntry& last = contents[0][static_cast<std::size_t>(i)].back();
    const DyxEntry& first = contents[0][static_cast<std::size_t>(i) + 1].front();
    if (last.key != first.key || last.data.empty()) continue;
    const auto control = static_cast<unsigned char>(last.data.back());
    if (control != 0xFA && control != 0xFE) continue;
    last.data.back() = static_cast<char>(control == 0xFA ? 0xF9 : 0xFB);
    last.data += big_endian(levels[0][static_cast<std::size_t>(i) + 1] + zq::dyx::kNodeHeader);
  }
  // The header: the allocation end and the height.
  std::vector<unsigned char> file = read_bytes(path);
  const std::string end = big_endian(next);
  std::memcpy(file.data() + 4, end.data(), 4);
  file[12] = 0;
  file[13] = static_cast<unsigned char>(levels.size());
  write_bytes(path, file);
  ZQYBT* t = nullptr;
  if (zqyiobop(s, path, zq::dyx::kRead | zq::dyx::kWrite, &t) != 0) return -1;
  int32_t result = 0;
  for (std::size_t level = 0; level < levels.size() && result == 0; ++level) {
    for (std::size_t i = 0; i < levels[level].size() && result == 0; ++i) {
      ZQYNODE* node = &t->nodes[0];
      dyx_lay_out(node, contents[level][i]);
      node->offset = levels[level][i];
      node->next = i + 1 < levels[level].size() ? levels[level][i + 1] : 0;
      node->level = static_cast<uint16_t>(level);
      result = zqyndwr(t, node, 0);
    }
  }
  if (zqyibcls(s, t, 1) != 0) result = -1;
  if (layout != nullptr) *layout = DyxLayout{levels[0], {levels.begin() + 1, levels.end()}};
  return result;
}

// The keys a merge reads from the tree through its word stream, in
// sort-key form, up to and with the sentinel; "E<error>" for a failure.
inline std::vector<std::string> dyx_merge_keys(ZQSESS* s, ZQYBT* tree, int32_t most = 1000000) {
  ZQIWS stream{};
  stream.tree = tree;
  stream.key = stream.term.term;
  std::vector<std::string> keys;
  for (int32_t n = 0; n < most; ++n) {
    const unsigned char* key = zqyxwrd(s, &stream);
    if (key == nullptr) {
      keys.push_back("E" + std::to_string(zqegerr(s)));
      break;
    }
    keys.emplace_back(reinterpret_cast<const char*>(key));
    if (key[0] == 0xFF) break;
  }
  return keys;
}

}  // namespace zq::test

#endif  // ZQ_TESTS_INDEX_DYX_FIXTURE_H
