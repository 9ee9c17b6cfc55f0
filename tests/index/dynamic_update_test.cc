// dynamic_update_test.cc: the update of the dynamic index: trees built by
// zqybtupd on new files under the update lock, read back node by node and
// through the scan and the merge's word stream: the entries of one
// document, a removal, a document over several entries, the splits of a
// small-node tree up to a root that splits before a descent, random batches
// checked against a model, the errors of bad batches and damaged nodes,
// two-byte zones, and the word-list items read back.
#include "bpi/index/dynamic_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bpi/index/dynamic_scan.h"
#include "bpi/index/word_stream.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/index/dct_fixture.h"
#include "tests/index/dyx_fixture.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::Bytes;
namespace dyx = zq::dyx;

constexpr const char* kPath = "u.dyx";

// Sort records made by hand, kept for the case's life.
class Records {
 public:
  // A record of value and CID for the word in zone (one-byte zone code, or
  // two bytes with two_byte); key_only gives the key bytes as they are.
  void add(int32_t value, int32_t cid, const std::string& word, int32_t zone = 32, bool two_byte = false) {
    Bytes key(word.begin(), word.end());
    key.push_back(0x01);
    if (two_byte) {
      unsigned char code[2];
      (void)zquztc(zone, code);
      key.insert(key.end(), code, code + 2);
    } else {
      key.push_back(static_cast<unsigned char>(zone));
    }
    add_key(value, cid, key);
  }
  void add_key(int32_t value, int32_t cid, const Bytes& key) {
    std::vector<int32_t> words(2 + (key.size() + 4) / 4, 0);
    words[0] = value;
    words[1] = cid;
    std::memcpy(&words[2], key.data(), key.size());
    storage_.push_back(std::move(words));
  }
  // The pointers, sorted by key, CID and value unless asked not to.
  std::vector<ZQISREC*> sorted(bool sort = true) {
    std::vector<ZQISREC*> out;
    for (auto& words : storage_) out.push_back(reinterpret_cast<ZQISREC*>(words.data()));
    if (sort) {
      std::stable_sort(out.begin(), out.end(), [](const ZQISREC* a, const ZQISREC* b) {
        const int c = std::strcmp(reinterpret_cast<const char*>(a->key), reinterpret_cast<const char*>(b->key));
        if (c != 0) return c < 0;
        return std::tie(a->cid, a->value) < std::tie(b->cid, b->value);
      });
    }
    return out;
  }
  void clear() { storage_.clear(); }

 private:
  std::vector<std::vector<int32_t>> storage_;
};

// A leaf entry as read back.
struct Read {
  Bytes key;
  int32_t cid;
  int32_t part;
  Bytes data;
  int32_t node;
  bool last_of_node;
};

std::string text(const Bytes& key) { return std::string(key.begin(), key.end()); }

Bytes word_key(const std::string& word, int32_t zone = 32) {
  Bytes key(word.begin(), word.end());
  key.push_back(0x01);
  key.push_back(static_cast<unsigned char>(zone));
  return key;
}

class DynamicUpdate : public zq::test::FreshSessionTest {
 protected:
  void TearDown() override {
    if (t_ != nullptr) {
      EXPECT_EQ(zqyunlock(s_, t_, 1), 0);
      EXPECT_EQ(zqyibcls(s_, t_, 1), 0);
    }
    FreshSessionTest::TearDown();
  }

  // A new file, opened and locked for update.
  void create(int32_t node_size = 4096, int32_t flags = 0) {
    ZQBYPARM parameters{node_size, flags};
    ASSERT_EQ(zqbyinit(s_, 1, kPath, &parameters), 0) << zqegerr(s_);
    open();
  }

  // The file as it is, opened and locked for update.
  void open() {
    ASSERT_EQ(zqyiobop(s_, kPath, 14, &t_), 0) << zqegerr(s_);
    ASSERT_EQ(zqylock(s_, t_, 1), 0) << zqegerr(s_);
  }

  int32_t update(Records& records, bool sort = true) {
    std::vector<ZQISREC*> pointers = records.sorted(sort);
    return zqybtupd(pointers.data(), static_cast<int32_t>(pointers.size()), t_);
  }

  ZQYNODE read_node(int32_t offset, unsigned char* bytes) {
    ZQYNODE node{};
    node.bytes = bytes;
    EXPECT_NE(zqyndrd(t_, offset, &node), nullptr) << offset << " " << zqegerr(s_);
    return node;
  }

  // Every leaf entry in tree order: down the first entries to the first
  // leaf, then along the next offsets. Internal entries are checked on the
  // way: data FB and a child one level down.
  std::vector<Read> leaves() {
    std::vector<Read> out;
    Bytes buffer(static_cast<std::size_t>(t_->node_size + 16));
    int32_t offset = dyx::kRoot;
    ZQYNODE node = read_node(offset, buffer.data());
    while (node.level > 0) {
      ZQYHDR h;
      const int32_t length = zqygethd(buffer.data() + 20, &h);
      const unsigned char* data = buffer.data() + 20 + length + h.suffix;
      EXPECT_EQ(h.data_length, 5);
      EXPECT_EQ(data[0], 0xFB);
      offset = data[1] << 24 | data[2] << 16 | data[3] << 8 | data[4];
      node = read_node(offset, buffer.data());
    }
    for (int32_t guard = 0; guard < 100000; ++guard) {
      Bytes key;
      int32_t at = 20;
      for (int32_t i = 0; i < node.entries; ++i) {
        ZQYHDR h;
        const int32_t length = zqygethd(buffer.data() + at, &h);
        key.resize(static_cast<std::size_t>(h.prefix));
        key.insert(key.end(), buffer.data() + at + length, buffer.data() + at + length + h.suffix);
        const unsigned char* data = buffer.data() + at + length + h.suffix;
        out.push_back({key, h.cid, h.part, Bytes(data, data + h.data_length), offset, i + 1 == node.entries});
        at += length + h.suffix + h.data_length;
      }
      EXPECT_EQ(at, node.used);
      if (node.next == 0) break;
      offset = node.next;
      node = read_node(offset, buffer.data());
    }
    return out;
  }

  int32_t header16(int32_t at) {
    const Bytes file = zq::test::read_bytes(kPath);
    return file[static_cast<std::size_t>(at)] << 8 | file[static_cast<std::size_t>(at + 1)];
  }

  const Read* find(const std::vector<Read>& all, const Bytes& key, int32_t cid, int32_t part = 1) {
    for (const Read& r : all) {
      if (r.key == key && r.cid == cid && r.part == part) return &r;
    }
    return nullptr;
  }

  // The documents of word in zone read back through the scan: "CID:" and
  // its positions for each document, however many entries it takes,
  // "removed" for a removal entry, "E<error>" for a failure, "find <r>" when
  // the find is not exact. The zone found goes to *found.
  std::string scanned(const std::string& word, int32_t zone = 32, int32_t* found = nullptr) {
    ZQTERM term{};
    const int32_t result = zqybtfnd(t_, &term, word.c_str(), zone);
    std::string out;
    if (result != 0) return out.append("find ").append(std::to_string(result));
    if (found != nullptr) *found = term.zone;
    int32_t last = -1;
    for (int32_t steps = 0; steps < 1000000; ++steps) {
      const int32_t cid = zqybtcid(t_);
      if (cid == -2) return out;
      if (cid < 0) return out + "E" + std::to_string(zqegerr(s_));
      if (cid != last) out.append(out.empty() ? "" : "; ").append(std::to_string(cid)).append(":");
      last = cid;
      for (;;) {
        const int32_t value = zqybtvcc(t_);
        if (value >= 0) {
          out.append(" ").append(std::to_string(value));
        } else if (value == -1) {
          if (zqegerr(s_) != 0) return out + " E" + std::to_string(zqegerr(s_));
          out += " removed";
        } else {
          break;
        }
      }
    }
    return out + " endless";
  }

  std::vector<std::string> merge_keys() { return zq::test::dyx_merge_keys(s_, t_); }

  ZQYBT* t_ = nullptr;
};

const std::string kSentinelKey("\xFF\x01\x01\xFF");

// Decodes the positions of a key's document from its entries (parts in
// order), checking the control bytes between them.
std::vector<int32_t> positions_of(const std::vector<const Read*>& parts) {
  std::vector<int32_t> out;
  int32_t running = -1;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Bytes& d = parts[i]->data;
    std::size_t at = 0;
    while (at < d.size() && (d[at] < 0xF8 || d[at] == 0xFF)) {
      int32_t v = 0;
      at += static_cast<std::size_t>(zquhsi(d.data() + at, &v));
      running = running < 0 ? v - 1 : running + v;
      out.push_back(running);
    }
    EXPECT_LT(at, d.size());
    if (at < d.size()) {
      EXPECT_EQ(d[at], i + 1 < parts.size() ? 0xFA : 0xFC);
    }
  }
  return out;
}

Records one_document() {
  Records r;
  r.add(3, 7, "alpha");
  r.add(9, 7, "alpha");
  r.add(1, 7, "beta");
  r.add(4, 7, "gamma");
  return r;
}

TEST_F(DynamicUpdate, OneDocument) {
  create();
  Records records = one_document();
  ASSERT_EQ(update(records), 0) << zqegerr(s_);
  EXPECT_EQ(header16(4096 + 16), 5);
  const std::vector<Read> all = leaves();
  ASSERT_EQ(all.size(), 5u);
  const Bytes list_key{0x03, 0x01, 0x02};
  EXPECT_EQ(all[0].key, list_key);
  EXPECT_EQ(all[0].cid, 7);
  EXPECT_EQ(all[0].part, 1);
  Bytes list{23, 0x87};
  for (const char* w : {"alpha", "beta", "gamma"}) {
    if (w[0] != 'a') list.push_back(static_cast<unsigned char>(0x80 + std::strlen(w) + 2));
    const Bytes k = word_key(w);
    list.insert(list.end(), k.begin(), k.end());
  }
  list.push_back(0xFC);  // the key's only entry, so its last
  EXPECT_EQ(all[0].data, list);
  EXPECT_EQ(all[1].key, word_key("alpha"));
  EXPECT_EQ(all[1].data, (Bytes{0x04, 0x06, 0xFC}));
  EXPECT_EQ(all[2].data, (Bytes{0x02, 0xFC}));
  EXPECT_EQ(all[3].key, word_key("gamma"));
  EXPECT_EQ(all[3].data, (Bytes{0x05, 0xFC}));
  EXPECT_EQ(all[4].key, (Bytes{0xFF, 0x01, 0xFF, 0xFF}));

  // The list's items read back.
  unsigned char word[256];
  int32_t length = 0;
  int32_t at = 1;
  for (const char* w : {"alpha", "beta", "gamma"}) {
    const int32_t used = zqywlget(s_, list.data() + at, list[0] + 1 - at, word, &length);
    ASSERT_GT(used, 0);
    EXPECT_EQ(Bytes(word, word + length), word_key(w));
    at += used;
  }
  EXPECT_EQ(at, list[0] + 1);

  // Read back through the scan.
  ZQTERM term{};
  ASSERT_EQ(zqybtfnd(t_, &term, "alpha", 32), 0) << zqegerr(s_);
  EXPECT_EQ(term.zone, 32);
  EXPECT_EQ(term.start_cid, 7);
  EXPECT_EQ(zqybtcid(t_), 7);
  EXPECT_EQ(zqybtvcc(t_), 3);
  EXPECT_EQ(zqybtvcc(t_), 9);
  EXPECT_EQ(zqybtvcc(t_), -4);
  EXPECT_EQ(zqybtcid(t_), -2);
  EXPECT_EQ(scanned("beta"), "7: 1");
  EXPECT_EQ(scanned("gamma"), "7: 4");
  EXPECT_EQ(scanned("delta"), "find 2");
  EXPECT_EQ(merge_keys(), (std::vector<std::string>{text(word_key("alpha")), text(word_key("beta")),
                                                    text(word_key("gamma")), kSentinelKey}));
}

TEST_F(DynamicUpdate, SummariesOfOneDocument) {
  create(4096, 0x100);
  Records records = one_document();
  ASSERT_EQ(update(records), 0) << zqegerr(s_);
  EXPECT_EQ(header16(4096 + 16), 8);
  const std::vector<Read> all = leaves();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[1].data, (Bytes{0x04, 0x06, 0xFE}));
  EXPECT_EQ(all[2].key, word_key("alpha"));
  EXPECT_EQ(all[2].cid, dyx::kNoCid);
  EXPECT_EQ(all[2].part, 1);
  EXPECT_EQ(all[2].data, (Bytes{0x02, 0x01, 0xFC}));  // max hits 2, 1 document
  ZQTERM term{};
  ASSERT_EQ(zqybtfnd(t_, &term, "alpha", 32), 0) << zqegerr(s_);
  EXPECT_EQ(term.documents, 1);
  EXPECT_EQ(term.max_hits, 2);
  EXPECT_EQ(scanned("alpha"), "7: 3 9");
  EXPECT_EQ(scanned("gamma"), "7: 4");
}

// A removal replaces the document's entry; with summaries it lowers the
// document count unless the counts are to stay.
TEST_F(DynamicUpdate, Removal) {
  const struct {
    int32_t header_flags;
    uint16_t state_flags;
    Bytes summary;  // empty: none
  } rows[] = {{0, 0, {}}, {0x100, 0, {0x01, 0x00, 0xFC}}, {0x100, dyx::kCountsUnchanged, {0x01, 0x01, 0xFC}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.header_flags + row.state_flags);
    if (t_ != nullptr) {
      ASSERT_EQ(zqyunlock(s_, t_, 1), 0);
      ASSERT_EQ(zqyibcls(s_, t_, 1), 0);
      t_ = nullptr;
    }
    create(4096, row.header_flags);
    Records records = one_document();
    ASSERT_EQ(update(records), 0) << zqegerr(s_);
    t_->flags = static_cast<uint16_t>(t_->flags | row.state_flags);
    Records removal;
    removal.add(zq::build::kRemovalRecord, 7, "beta");
    ASSERT_EQ(update(removal), 0) << zqegerr(s_);
    const std::vector<Read> all = leaves();
    const Read* beta = find(all, word_key("beta"), 7);
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(beta->data, (Bytes{0x00, static_cast<unsigned char>(row.summary.empty() ? 0xFC : 0xFE)}));
    const Read* summary = find(all, word_key("beta"), dyx::kNoCid);
    if (row.summary.empty()) {
      EXPECT_EQ(summary, nullptr);
    } else {
      ASSERT_NE(summary, nullptr);
      EXPECT_EQ(summary->data, row.summary);
    }
    ZQTERM term{};
    ASSERT_EQ(zqybtfnd(t_, &term, "beta", 32), 0) << zqegerr(s_);
    EXPECT_EQ(zqybtcid(t_), 7);
    EXPECT_EQ(zqybtvcc(t_), -1);
    EXPECT_EQ(zqegerr(s_), 0);
    EXPECT_EQ(scanned("beta"), "7: removed");
    EXPECT_EQ(scanned("alpha"), "7: 3 9");
  }
}

// A document written again as immediate indexing hands it over: removals
// of its old words and positions of its new ones. A word it keeps (positions
// and a removal) keeps its count of documents; one it lost counts one less,
// one it gained one more.
TEST_F(DynamicUpdate, SummariesOfAChangedDocument) {
  create(4096, 0x100);
  Records records = one_document();
  ASSERT_EQ(update(records), 0) << zqegerr(s_);
  Records changed;
  changed.add(zq::build::kRemovalRecord, 7, "alpha");
  changed.add(2, 7, "beta");
  changed.add(zq::build::kRemovalRecord, 7, "beta");
  changed.add(6, 7, "delta");
  ASSERT_EQ(update(changed), 0) << zqegerr(s_);
  const std::vector<Read> all = leaves();
  const struct {
    const char* word;
    Bytes summary;
  } rows[] = {{"alpha", {0x02, 0x00, 0xFC}}, {"beta", {0x01, 0x01, 0xFC}}, {"delta", {0x01, 0x01, 0xFC}}};
  for (const auto& row : rows) {
    const Read* summary = find(all, word_key(row.word), dyx::kNoCid);
    ASSERT_NE(summary, nullptr) << row.word;
    EXPECT_EQ(summary->data, row.summary) << row.word;
  }
  EXPECT_EQ(scanned("beta"), "7: 2");
  EXPECT_EQ(scanned("alpha"), "7: removed");
}

// 150 positions whose deltas take two bytes each: two entries, FA between.
TEST_F(DynamicUpdate, DocumentOverTwoEntries) {
  create();
  Records records;
  std::vector<int32_t> expected;
  for (int32_t i = 0; i < 150; ++i) {
    records.add(i * 200, 5, "long");
    expected.push_back(i * 200);
  }
  ASSERT_EQ(update(records), 0) << zqegerr(s_);
  const std::vector<Read> all = leaves();
  const Read* first = find(all, word_key("long"), 5, 1);
  const Read* second = find(all, word_key("long"), 5, 2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(find(all, word_key("long"), 5, 3), nullptr);
  EXPECT_GE(first->data.size(), 246u);
  EXPECT_LE(first->data.size(), 251u);
  EXPECT_EQ(positions_of({first, second}), expected);
  std::string read = "5:";
  for (const int32_t p : expected) read += " " + std::to_string(p);
  EXPECT_EQ(scanned("long"), read);
}

// Checks the leaf entries of a tree: strictly in order, and each key's
// entries chained by their control bytes: FE or FA before the key's next
// entry, F9 or FB with the offset of the next node's first entry when that
// is where it lies, FC after its last. The number of jumps.
int32_t check_chain(const std::vector<Read>& all) {
  for (std::size_t i = 1; i < all.size(); ++i) {
    const Read& a = all[i - 1];
    const Read& b = all[i];
    EXPECT_TRUE(std::tie(a.key, a.cid, a.part) < std::tie(b.key, b.cid, b.part)) << i;
  }
  int32_t jumps = 0;
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    const Read& a = all[i];
    const Read& b = all[i + 1];
    const bool same = a.key == b.key;
    if (a.last_of_node && same) {
      EXPECT_GE(a.data.size(), 5u);
      if (a.data.size() < 5) continue;
      const unsigned char* j = a.data.data() + a.data.size() - 5;
      EXPECT_EQ(j[0], b.part == 1 ? 0xFB : 0xF9);
      EXPECT_EQ(j[1] << 24 | j[2] << 16 | j[3] << 8 | j[4], b.node + 20);
      ++jumps;
    } else {
      EXPECT_EQ(a.data.back(), same ? (b.part == 1 ? 0xFE : 0xFA) : 0xFC) << text(a.key) << " " << a.cid;
    }
  }
  EXPECT_EQ(all.back().key, (Bytes{0xFF, 0x01, 0xFF, 0xFF}));
  return jumps;
}

std::string word_of(int32_t cid) { return std::string("w").append(std::to_string(100000 + cid)); }

// Node size 512: the root leaf splits into two new nodes, then the internal
// root grows until it lacks room for a descent and splits before it. Then
// one batch gives every document again (each entry replaced in place, those
// that jump to the next node too), and one removes a word from them all.
TEST_F(DynamicUpdate, SplitsUpToThreeLevels) {
  for (const int32_t flags : {0, 0x100}) {
    SCOPED_TRACE(flags);
    if (t_ != nullptr) {
      ASSERT_EQ(zqyunlock(s_, t_, 1), 0);
      ASSERT_EQ(zqyibcls(s_, t_, 1), 0);
      t_ = nullptr;
    }
    create(512, flags);
    bool two_levels_seen = false;
    int32_t cid = 1;
    for (; cid < 2000 && header16(12) < 3; ++cid) {
      Records records;
      records.add(1, cid, word_of(cid));
      records.add(2, cid, "shared");
      ASSERT_EQ(update(records), 0) << cid << " " << zqegerr(s_);
      if (!two_levels_seen && header16(12) == 2) {
        two_levels_seen = true;
        EXPECT_EQ(header16(4) << 16 | header16(6), 4096 + 3 * 512);  // the allocation end
        EXPECT_EQ(header16(4096 + 12), 1);  // the root's level
        EXPECT_EQ(header16(4096 + 16), 2);  // separator and FF
      }
    }
    ASSERT_TRUE(two_levels_seen);
    ASSERT_EQ(header16(12), 3);
    EXPECT_EQ(t_->height, 3);
    EXPECT_EQ(header16(4096 + 12), 2);

    std::vector<Read> all = leaves();
    EXPECT_GT(check_chain(all), 0);
    for (int32_t c = 1; c < cid; ++c) {
      SCOPED_TRACE(c);
      EXPECT_NE(find(all, word_key(word_of(c)), c), nullptr);
      EXPECT_NE(find(all, word_key("shared"), c), nullptr);
      EXPECT_NE(find(all, Bytes{0x03, 0x01, 0x02}, c), nullptr);
    }
    const std::size_t entries = all.size();
    std::string shared;
    std::vector<std::string> words;
    for (int32_t c = 1; c < cid; ++c) {
      EXPECT_EQ(scanned(word_of(c)), std::to_string(c) + ": 1");
      shared += (c == 1 ? "" : "; ") + std::to_string(c) + ": 2";
      words.push_back(text(word_key(word_of(c))));
    }
    EXPECT_EQ(scanned("shared"), shared);
    words.push_back(text(word_key("shared")));
    std::sort(words.begin(), words.end());
    words.push_back(kSentinelKey);
    EXPECT_EQ(merge_keys(), words);

    Records again;
    for (int32_t c = 1; c < cid; ++c) {
      again.add(1, c, word_of(c));
      again.add(2, c, "shared");
    }
    t_->flags = static_cast<uint16_t>(t_->flags | dyx::kCountsUnchanged);
    ASSERT_EQ(update(again), 0) << zqegerr(s_);
    all = leaves();
    (void)check_chain(all);
    EXPECT_EQ(all.size(), entries);

    Records removals;
    for (int32_t c = 1; c < cid; ++c) removals.add(zq::build::kRemovalRecord, c, "shared");
    t_->flags = static_cast<uint16_t>(t_->flags & ~dyx::kCountsUnchanged);
    ASSERT_EQ(update(removals), 0) << zqegerr(s_);
    all = leaves();
    (void)check_chain(all);
    EXPECT_EQ(all.size(), entries);
    for (int32_t c = 1; c < cid; ++c) {
      const Read* r = find(all, word_key("shared"), c);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->data[0], 0x00) << c;
    }
    std::string removed;
    for (int32_t c = 1; c < cid; ++c) removed += (c == 1 ? "" : "; ") + std::to_string(c) + ": removed";
    EXPECT_EQ(scanned("shared"), removed);
    EXPECT_EQ(scanned(word_of(cid - 1)), std::to_string(cid - 1) + ": 1");
    if (flags != 0) {
      const Read* summary = find(all, word_key("shared"), dyx::kNoCid);
      ASSERT_NE(summary, nullptr);
      EXPECT_EQ(summary->data, (Bytes{0x01, 0x00, 0xFC}));
    }
  }
}

// A document written again with fewer positions, or removed, over old
// versions of one to many entries, on nodes that hold all of them or spread
// them over several leaves: no part of an old version surfaces as data of
// the new one, the documents beside it stay, and the word list holds the
// new words only.
TEST_F(DynamicUpdate, ReplacedByFewerParts) {
  const struct {
    int32_t node_size;
    int32_t header_flags;
    int32_t old_positions;
    int32_t new_positions;  // 0: a removal
  } rows[] = {{4096, 0, 150, 1},      {4096, 0x100, 150, 0}, {4096, 0, 400, 150},
              {1024, 0, 1000, 1},      {1024, 0x100, 1000, 0}, {1024, 0, 1000, 300},
              {1024, 0x100, 1000, 1000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.node_size) + " " + std::to_string(row.old_positions) + " " +
                 std::to_string(row.new_positions));
    if (t_ != nullptr) {
      ASSERT_EQ(zqyunlock(s_, t_, 1), 0);
      ASSERT_EQ(zqyibcls(s_, t_, 1), 0);
      t_ = nullptr;
    }
    create(row.node_size, row.header_flags);
    Records first;
    for (const int32_t cid : {4, 6}) first.add(1, cid, "long");
    for (int32_t i = 0; i < row.old_positions; ++i) {
      first.add(i * 200, 5, "long");
      if (i < 100) first.add(1, 5, std::string("w").append(std::to_string(1000 + i)));  // a list of several parts
    }
    first.add(1, 5, "zz");
    ASSERT_EQ(update(first), 0) << zqegerr(s_);
    if (row.node_size == 1024) {
      EXPECT_GT(check_chain(leaves()), 1);  // the old version jumps from leaf to leaf
    }
    Records second;
    std::string expected = "4: 1; 5:";
    if (row.new_positions == 0) {
      second.add(zq::build::kRemovalRecord, 5, "long");
      expected += " removed";
    }
    for (int32_t i = 0; i < row.new_positions; ++i) {
      second.add(i * 300 + 7, 5, "long");
      expected += " " + std::to_string(i * 300 + 7);
    }
    second.add(1, 5, "zz");
    ASSERT_EQ(update(second), 0) << zqegerr(s_);
    EXPECT_EQ(scanned("long"), expected + "; 6: 1");
    EXPECT_EQ(scanned("zz"), "5: 1");
    const std::vector<Read> all = leaves();
    (void)check_chain(all);
    std::vector<Bytes> listed;
    Bytes items;
    for (const Read& r : all) {
      if (r.key == Bytes{0x03, 0x01, 0x02} && r.cid == 5)
        items.insert(items.end(), r.data.begin() + 1, r.data.begin() + 1 + r.data[0]);
    }
    unsigned char word[256];
    int32_t length = 0;
    for (std::size_t at = 0; at < items.size();) {
      const int32_t used = zqywlget(s_, items.data() + at, static_cast<int32_t>(items.size() - at), word, &length);
      ASSERT_GT(used, 0);
      listed.emplace_back(word, word + length);
      at += static_cast<std::size_t>(used);
    }
    if (row.new_positions == 0) {
      EXPECT_EQ(listed, (std::vector<Bytes>{word_key("zz")}));
    } else {
      EXPECT_EQ(listed, (std::vector<Bytes>{word_key("long"), word_key("zz")}));
    }
  }
}

// A key new to the tree starts its summary from the main dictionary's
// entry of the word in the key's zone, when the caller gave one.
TEST_F(DynamicUpdate, SummariesSeededFromTheDictionary) {
  create(4096, 0x100);
  zq::test::write_bytes("main.dct", zq::test::small_dictionary().bytes());
  ZQDCTH* dictionary = nullptr;
  ZQSTOPL* tables = zqdcthrd(s_, "main.dct", nullptr, 0, ZQDOTABLE | ZQDOINDEX, &dictionary);
  ASSERT_NE(dictionary, nullptr) << zqegerr(s_);
  ZQTERM term{};
  t_->dictionary = dictionary;
  t_->dictionary_term = &term;
  Records records;
  records.add(1, 4, "ab", 200);  // in the dictionary: 2 documents, max hits 4
  records.add(1, 4, "ab", 5);    // the dictionary has ab only in zone 200
  records.add(1, 4, "zz", 200);  // not there
  const int32_t updated = update(records);
  EXPECT_EQ(updated, 0) << zqegerr(s_);
  const std::vector<Read> all = leaves();
  const struct {
    Bytes key;
    Bytes summary;
  } rows[] = {{word_key("ab", 5), {0x01, 0x01, 0xFC}},
              {word_key("ab", 200), {0x04, 0x03, 0xFC}},
              {word_key("zz", 200), {0x01, 0x01, 0xFC}}};
  for (const auto& row : rows) {
    const Read* summary = find(all, row.key, dyx::kNoCid);
    ASSERT_NE(summary, nullptr) << text(row.key);
    EXPECT_EQ(summary->data, row.summary) << text(row.key);
  }
  EXPECT_EQ(zqdctcls(dictionary), 0);
  zqstpfr(tables);
}

// Random batches of documents and removals over small and large nodes,
// with and without summaries: after each batch every key of a model kept
// here reads back through the scan with its documents and positions, and
// the merge's word stream gives the model's keys.
TEST_F(DynamicUpdate, RandomBatchesReadBack) {
  for (const int32_t node_size : {512, 4096}) {
    for (const int32_t flags : {0, 0x100}) {
      SCOPED_TRACE(std::to_string(node_size) + " " + std::to_string(flags));
      if (t_ != nullptr) {
        ASSERT_EQ(zqyunlock(s_, t_, 1), 0);
        ASSERT_EQ(zqyibcls(s_, t_, 1), 0);
        t_ = nullptr;
      }
      create(node_size, flags);
      std::mt19937 random(1234);
      auto pick = [&random](int32_t low, int32_t high) {
        return std::uniform_int_distribution<int32_t>(low, high)(random);
      };
      // (word, zone) -> CID -> its positions, or "removed".
      std::map<std::pair<std::string, int32_t>, std::map<int32_t, std::string>> model;
      for (int32_t batch = 0; batch < 80; ++batch) {
        SCOPED_TRACE(batch);
        Records records;
        std::set<std::pair<std::pair<std::string, int32_t>, int32_t>> touched;
        const int32_t documents = pick(1, 4);
        for (int32_t d = 0; d < documents; ++d) {
          const int32_t cid = pick(1, 60);
          const int32_t words = pick(1, 6);
          for (int32_t w = 0; w < words; ++w) {
            const std::pair<std::string, int32_t> key{std::string("w").append(std::to_string(pick(0, 29))), pick(0, 3) == 0 ? 40 : 32};
            if (!touched.insert({key, cid}).second) continue;
            std::string positions;
            int32_t position = pick(0, 50);
            const int32_t count = pick(1, 5);
            for (int32_t i = 0; i < count; ++i) {
              records.add(position, cid, key.first, key.second);
              positions.append(" ").append(std::to_string(position));
              position += pick(1, 300);
            }
            model[key][cid] = positions;
          }
        }
        const int32_t removals = pick(0, 3);
        for (int32_t r = 0; r < removals && !model.empty(); ++r) {
          auto key = model.begin();
          std::advance(key, pick(0, static_cast<int32_t>(model.size()) - 1));
          auto document = key->second.begin();
          std::advance(document, pick(0, static_cast<int32_t>(key->second.size()) - 1));
          if (!touched.insert({key->first, document->first}).second) continue;
          records.add(zq::build::kRemovalRecord, document->first, key->first.first, key->first.second);
          document->second = " removed";
        }
        ASSERT_EQ(update(records), 0) << zqegerr(s_);

        std::vector<std::string> keys;
        for (const auto& [key, cids] : model) {
          std::string expected;
          for (const auto& [cid, positions] : cids) {
            expected += (expected.empty() ? "" : "; ") + std::to_string(cid) + ":" + positions;
          }
          int32_t zone = 0;
          ASSERT_EQ(scanned(key.first, key.second, &zone), expected) << key.first << " " << key.second;
          EXPECT_EQ(zone, key.second);
          keys.push_back(text(word_key(key.first, key.second)));
        }
        std::sort(keys.begin(), keys.end());
        keys.push_back(kSentinelKey);
        ASSERT_EQ(merge_keys(), keys);
      }
      if (node_size == 512) {
        EXPECT_GE(t_->height, 3);  // keys and documents over many leaves
      }
    }
  }
}

// Batches the tree cannot take fail before anything is written: the word
// lists of their documents stay as they were.
TEST_F(DynamicUpdate, BadBatches) {
  create();
  Records good = one_document();
  ASSERT_EQ(update(good), 0) << zqegerr(s_);
  const Bytes before = zq::test::read_bytes(kPath);
  const Bytes ff_key{0xFF, 'a', 0x01, 32};
  const Bytes list_key{0x03, 0x01, 0x02};
  const struct {
    const char* name;
    std::vector<std::tuple<int32_t, int32_t, Bytes>> records;  // value, CID, key; in this order
    int32_t error;
    int32_t who;
  } rows[] = {
      {"positions down", {{9, 7, word_key("down")}, {3, 7, word_key("down")}}, ZQEDYXKEY, zq::WHO_ZQYUPENT},
      {"a position after a removal",
       {{zq::build::kRemovalRecord, 7, word_key("down")}, {3, 7, word_key("down")}}, ZQEDYXKEY, zq::WHO_ZQYUPENT},
      {"negative position", {{-1, 7, word_key("down")}}, ZQEDYXKEY, zq::WHO_ZQYUPENT},
      {"keys out of order", {{1, 7, word_key("zz")}, {1, 7, word_key("aa")}}, ZQEDYXKEY, zq::WHO_ZQYUPENT},
      {"CIDs out of order", {{1, 8, word_key("aa")}, {1, 7, word_key("aa")}}, ZQEDYXKEY, zq::WHO_ZQYUPENT},
      {"no separator", {{1, 7, Bytes{'n', 'o', 's', 'e', 'p'}}}, ZQEDYXKEY, zq::WHO_ZQYUPENT},
      {"a key after the sentinel", {{1, 7, word_key("aa")}, {1, 7, ff_key}}, ZQEDYXKEY, zq::WHO_ZQYUPENT},
      {"the word lists' key", {{1, 7, list_key}}, ZQEDYXKEY, zq::WHO_ZQYUPENT},
      {"a key longer than a term record gives back", {{1, 7, word_key(std::string(252, 'k'))}}, ZQEDYXKEY,
       zq::WHO_ZQYUPENT},
      {"CID 0", {{1, 0, word_key("aa")}}, ZQEARG, zq::WHO_ZQYUPST1},
      {"CID INT_MAX", {{1, INT_MAX, word_key("aa")}}, ZQEARG, zq::WHO_ZQYUPST1},
      {"negative CID", {{1, -5, word_key("aa")}}, ZQEARG, zq::WHO_ZQYUPST1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Records records;
    for (const auto& [value, cid, key] : row.records) records.add_key(value, cid, key);
    EXPECT_EQ(update(records, false), -1);
    expect_error(row.error, row.who);
    EXPECT_TRUE(zq::test::read_bytes(kPath) == before);
  }

  // The root patched to claim another offset.
  EXPECT_EQ(zqyunlock(s_, t_, 1), 0);
  Bytes file = zq::test::read_bytes(kPath);
  file[4096 + 2] = 0x20;
  zq::test::write_bytes(kPath, file);
  ASSERT_EQ(zqylock(s_, t_, 1), 0);
  Records records = one_document();
  EXPECT_EQ(update(records), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQYNDRD);
}

// Records at the limits the tree takes: a key of 252 bytes, a word of the
// highest first byte, CIDs 1 and INT_MAX - 1, positions 0 and the highest,
// a removal behind positions, one record alone.
TEST_F(DynamicUpdate, RecordsAtTheLimits) {
  create(4096, 0x100);
  const std::string longest(250, 'k');
  const std::string high("\xFE\x80");
  Records records;
  records.add(0, 1, longest);
  records.add(0x3FFFFFFF, 1, longest);
  records.add(2, INT_MAX - 1, longest);
  records.add(5, 1, "mixed");
  records.add(zq::build::kRemovalRecord, 1, "mixed");
  records.add(4, INT_MAX - 1, high);
  ASSERT_EQ(update(records), 0) << zqegerr(s_);
  Records one;
  one.add(7, 9, "one");
  ASSERT_EQ(update(one), 0) << zqegerr(s_);
  EXPECT_EQ(scanned(longest), "1: 0 1073741823; 2147483646: 2");
  EXPECT_EQ(scanned("mixed"), "1: 5");
  EXPECT_EQ(scanned(high), "2147483646: 4");
  EXPECT_EQ(scanned("one"), "9: 7");
  EXPECT_EQ(merge_keys(), (std::vector<std::string>{text(word_key(longest)), text(word_key("mixed")),
                                                    text(word_key("one")), text(word_key(high)), kSentinelKey}));
  const std::vector<Read> all = leaves();
  (void)check_chain(all);
  const Read* list = find(all, Bytes{0x03, 0x01, 0x02}, INT_MAX - 1, 2);  // the long word takes two parts
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->data.back(), 0xFC);
}

// A two-level tree whose root entry is damaged: a child mark that is not
// FB, a child that is the root itself (which would descend for ever), a
// child past the file's end or between nodes; or whose header's height is
// below the root's level.
TEST_F(DynamicUpdate, DamagedInternalEntries) {
  create(512);
  for (int32_t cid = 1; header16(12) < 2; ++cid) {
    Records records;
    records.add(1, cid, word_of(cid));
    ASSERT_EQ(update(records), 0) << zqegerr(s_);
  }
  const Bytes good = zq::test::read_bytes(kPath);
  ZQYHDR h;
  const std::size_t entry = 4096 + 20;
  const int32_t length = zqygethd(good.data() + entry, &h);
  const std::size_t data = entry + static_cast<std::size_t>(length + h.suffix);
  ASSERT_EQ(good[data], 0xFB);
  const struct {
    std::size_t at;
    Bytes bytes;
    int32_t who;
  } rows[] = {{data, {0xFA}, zq::WHO_ZQYUPNOD},
              {data + 1, {0x00, 0x00, 0x10, 0x00}, zq::WHO_ZQYUPNOD},
              {data + 1, {0x00, 0x00, 0x30, 0x00}, zq::WHO_ZQYNDRD},
              {data + 1, {0x00, 0x00, 0x12, 0x10}, zq::WHO_ZQYNDRD},
              {12, {0x00, 0x01}, zq::WHO_ZQYNDRD}};
  for (const auto& row : rows) {
    Bytes bad = good;
    std::copy(row.bytes.begin(), row.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(row.at));
    // Closing a descriptor of the file drops this process's locks on it.
    ASSERT_EQ(zqyunlock(s_, t_, 1), 0);
    zq::test::write_bytes(kPath, bad);
    ASSERT_EQ(zqylock(s_, t_, 1), 0);
    Records records;
    records.add(1, 1, "a");
    EXPECT_EQ(update(records), -1);
    expect_error(ZQEFORMAT, row.who);
    EXPECT_TRUE(zq::test::read_bytes(kPath) == bad);
  }
}

// A two-leaf tree laid out by hand, damaged in one place: the update that
// would rewrite the damaged leaf fails with 52 and writes nothing. A leaf
// that holds entries beyond its parent entry is found when its split would
// put a separator out of order into the root.
TEST_F(DynamicUpdate, DamagedLeaves) {
  using zq::test::dyx_key;
  std::string data;  // 100 positions 200 apart: the two words fill most of a leaf
  for (int32_t i = 0; i < 100; ++i) {
    unsigned char code[5];
    data.append(reinterpret_cast<const char*>(code), static_cast<std::size_t>(zquhso(code, i == 0 ? 1 : 200)));
  }
  data.push_back('\xFC');
  const struct {
    const char* name;
    bool swapped;     // the first leaf's entries out of order
    int32_t at;       // a byte of the first leaf's header to patch (-1: none; -2: the root entry's first key byte)
    unsigned char value;
  } rows[] = {{"sound", false, -1, 0},        {"entries out of order", true, -1, 0},
              {"used cut into an entry", false, 15, 0x10}, {"no entries", false, 15, 20},
              {"first entry not at 20", false, 19, 21},  {"count of entries", false, 17, 3},
              {"entries beyond the parent entry", false, -2, 'a'}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (t_ != nullptr) {
      ASSERT_EQ(zqyunlock(s_, t_, 1), 0);
      ASSERT_EQ(zqyibcls(s_, t_, 1), 0);
      t_ = nullptr;
    }
    zq::test::DyxEntry alpha{dyx_key("alpha", 32), 1, 1, data};
    zq::test::DyxEntry beta{dyx_key("beta", 32), 1, 1, data};
    zq::test::DyxLayout layout;
    ASSERT_EQ(zq::test::write_dyx(s_, kPath, 512, 0,
                                  {row.swapped ? zq::test::DyxNode{beta, alpha} : zq::test::DyxNode{alpha, beta},
                                   {{dyx_key("gamma", 32), 1, 1, "\x02\xFC"}, zq::test::dyx_sentinel()}},
                                  8, &layout),
              0)
        << zqegerr(s_);
    Bytes file = zq::test::read_bytes(kPath);
    const auto leaf = static_cast<std::size_t>(layout.leaves[0]);
    if (row.at >= 0) {
      file[leaf + static_cast<std::size_t>(row.at)] = row.value;
    } else if (row.at == -2) {
      file[4096 + 20 + file[4096 + 20]] = row.value;  // "beta" becomes "aeta"
    }
    zq::test::write_bytes(kPath, file);
    open();
    Records records;
    for (int32_t i = 0; i < 30; ++i) records.add(i * 200, 2, "ab");
    if (row.at == -1 && !row.swapped) {
      EXPECT_EQ(update(records), 0) << zqegerr(s_);
      EXPECT_EQ(scanned("ab").substr(0, 7), "2: 0 20");
      continue;
    }
    EXPECT_EQ(update(records), -1);
    expect_error(ZQEFORMAT, zq::WHO_ZQYUPNOD);
    EXPECT_TRUE(zq::test::read_bytes(kPath) == file);
  }
}

// Node size 512: an entry of a 250-byte word and 245 bytes of positions
// fits no node.
TEST_F(DynamicUpdate, EntryThatFitsNoNode) {
  create(512);
  Records records;
  const std::string word(250, 'k');
  for (int32_t i = 0; i < 130; ++i) records.add(i * 200, 1, word);
  EXPECT_EQ(update(records), -1);
  expect_error(ZQEUNKN, zq::WHO_ZQYUPNOD);
  (void)check_chain(leaves());  // the word list placed before it stays whole
}

// Node size 512: a root over the separator of a 240-byte word has less room
// than a descent needs, and so would the root a split of it makes. The
// update fails with 38 and leaves the file as it was, instead of splitting
// the root again before every descent.
TEST_F(DynamicUpdate, RootThatNoSplitGivesRoom) {
  const std::string word(240, 'a');
  ASSERT_EQ(zq::test::write_dyx(s_, kPath, 512, 0,
                                {{{zq::test::dyx_key(word, 32), 1, 1, zq::test::dyx_positions({1}, 0xFC)}},
                                 {zq::test::dyx_sentinel()}},
                                8, nullptr),
            0)
      << zqegerr(s_);
  open();
  ASSERT_EQ(t_->height, 2);
  const Bytes before = zq::test::read_bytes(kPath);
  Records records;
  records.add(1, 2, "zz");
  EXPECT_EQ(update(records), -1);
  expect_error(ZQEDYXUPD, zq::WHO_ZQYUPNOD);
  EXPECT_TRUE(zq::test::read_bytes(kPath) == before);
  EXPECT_EQ(scanned(word), "1: 1");
}

// One document whose word list would take more than 32766 entries.
TEST_F(DynamicUpdate, TooManyWordListParts) {
  create(65280);
  Records records;
  const std::string filler(240, 'x');
  for (int32_t i = 0; i < 33000; ++i) {
    std::string word = std::to_string(1000000 + i) + filler;
    records.add(1, 3, word);
  }
  EXPECT_EQ(update(records), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQYWLENT);
}

TEST_F(DynamicUpdate, TwoByteZones) {
  create(4096, 0x80);
  Records records;
  records.add(5, 2, "high", 300, true);
  ASSERT_EQ(update(records), 0) << zqegerr(s_);
  const std::vector<Read> all = leaves();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].key, (Bytes{0x03, 0x01, 0x02, 0x02}));
  EXPECT_EQ(all[1].key, (Bytes{'h', 'i', 'g', 'h', 0x01, 0x03, 0x2F}));
  EXPECT_EQ(all[1].data, (Bytes{0x06, 0xFC}));
  int32_t zone = 0;
  EXPECT_EQ(scanned("high", 300, &zone), "2: 5");
  EXPECT_EQ(zone, 300);
  EXPECT_EQ(scanned("high", 32, &zone), "2: 5");  // only in the higher zone
  EXPECT_EQ(zone, 300);
  EXPECT_EQ(scanned("high", 301), "find 2");
}

TEST_F(DynamicUpdate, WordListItemsReadBack) {
  unsigned char word[256] = {'a', 'b', 'c'};
  const struct {
    Bytes item;
    int32_t previous;
    int32_t result;  // -1: 52
  } rows[] = {
      {{0x92, 'x', 'y'}, 3, 3},        // j 1, n 2
      {{0xC1, 'x'}, 3, -1},            // j 4 over a word of 3
      {{0x83, 'x', 'y'}, 3, -1},       // the rest runs past the data
      {{0x02, 0x01, 'z'}, 3, 3},       // two-byte form
      {{0xFF, 0x80}, 3, -1},           // three-byte form cut short
  };
  for (const auto& row : rows) {
    int32_t length = row.previous;
    const int32_t got = zqywlget(s_, row.item.data(), static_cast<int32_t>(row.item.size()), word, &length);
    EXPECT_EQ(got, row.result);
    if (row.result < 0) expect_error(ZQEFORMAT, zq::WHO_ZQYWLGET);
  }
  // zqywlput's three forms read back.
  const Bytes previous(200, 'p');
  for (const int32_t shared : {0, 7, 100, 150}) {
    Bytes w(previous.begin(), previous.begin() + shared);
    w.insert(w.end(), 20, 'q');
    unsigned char item[260];
    const int32_t put = zqywlput(previous.data(), 200, w.data(), static_cast<int32_t>(w.size()), item);
    std::memcpy(word, previous.data(), previous.size());
    int32_t length = 200;
    EXPECT_EQ(zqywlget(s_, item, put, word, &length), put);
    EXPECT_EQ(Bytes(word, word + length), w);
  }
}

}  // namespace

