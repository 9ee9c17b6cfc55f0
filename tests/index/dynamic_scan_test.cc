// dynamic_scan_test.cc: the dynamic index read through its cursor, over
// trees laid out by hand (dyx_fixture.h): finds and their results, keys,
// documents and positions with the control bytes between them, summaries,
// removal entries, documents and keys that go on in the next leaf, trees of
// two and three levels, zones of one and two bytes, the merge's word stream,
// and damaged entries, jumps and links, which are format errors and never a
// read past a node or an endless walk.
#include "bpi/index/dynamic_scan.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/index/stop_list.h"
#include "bpi/index/word_stream.h"
#include "bpi/platform/memory.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/index/dyx_fixture.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::DyxEntry;
using zq::test::DyxNode;
using zq::test::dyx_key;
using zq::test::dyx_positions;
using zq::test::dyx_sentinel;
using zq::test::dyx_summary;
using zq::test::kNone;
using zq::test::kNoPart;
namespace dyx = zq::dyx;

constexpr const char* kPath = "t.dyx";
constexpr int32_t kZone = 32;
const std::string kListKey("\x03\x01\x02", 3);
const std::string kDeleteKey("\x02\x01\x02", 3);

// The data of a word-list entry: the length byte, the words front-coded,
// then the control byte.
std::string list_data(const std::vector<std::string>& words, unsigned char control) {
  std::string items;
  std::string previous;
  for (const std::string& w : words) {
    std::size_t j = 0;
    while (j < w.size() && j < previous.size() && w[j] == previous[j]) ++j;
    items.push_back(static_cast<char>(0x80 + 16 * j + (w.size() - j)));
    items += w.substr(j);
    previous = w;
  }
  return static_cast<char>(items.size()) + items + static_cast<char>(control);
}

// Position data of count positions from first, step apart, without the
// control byte.
std::string run_of(int32_t first, int32_t step, int32_t count) {
  std::string data;
  for (int32_t i = 0; i < count; ++i) data.push_back(static_cast<char>(i == 0 ? first + 1 : step));
  return data;
}

class DynamicScan : public zq::test::FreshSessionTest {
 protected:
  void TearDown() override {
    close();
    FreshSessionTest::TearDown();
  }

  void close() {
    if (t_ == nullptr) return;
    t_->tables = nullptr;
    EXPECT_EQ(zqyibcls(s_, t_, 1), 0);
    t_ = nullptr;
  }

  // Writes the leaves as a tree and opens it for reading.
  void write(const std::vector<DyxNode>& leaves, int32_t flags = 0, int32_t node_size = 4096, int32_t fanout = 8) {
    close();
    ASSERT_EQ(zq::test::write_dyx(s_, kPath, node_size, flags, leaves, fanout, &layout_), 0) << zqegerr(s_);
    open();
  }

  void open() {
    close();
    ASSERT_EQ(zqyiobop(s_, kPath, dyx::kRead | dyx::kRecognised, &t_), 0) << zqegerr(s_);
  }

  // Patches the file at offset and opens it again.
  void patch(std::size_t offset, const std::string& bytes) {
    close();
    std::vector<unsigned char> file = zq::test::read_bytes(kPath);
    ASSERT_LE(offset + bytes.size(), file.size());
    std::memcpy(file.data() + offset, bytes.data(), bytes.size());
    zq::test::write_bytes(kPath, file);
    open();
  }

  // The file offset of bytes, searched from from.
  std::size_t offset_of(const std::string& bytes, std::size_t from = dyx::kRoot) {
    const std::vector<unsigned char> file = zq::test::read_bytes(kPath);
    const std::string text(file.begin(), file.end());
    const std::size_t at = text.find(bytes, from);
    EXPECT_NE(at, std::string::npos);
    return at;
  }

  int32_t find(const std::string& word, int32_t zone = kZone, int32_t start_cid = 0) {
    term_ = ZQTERM{};
    term_.start_cid = start_cid;
    return zqybtfnd(t_, &term_, word.c_str(), zone);
  }

  // The next key, passing the rest of the current one.
  int32_t next() {
    term_.start_cid = INT_MAX;
    return zqybtget(t_, &term_);
  }

  std::string term() const { return {reinterpret_cast<const char*>(term_.term), term_.length}; }

  // The current key's documents as zqybtcid and zqybtvcc give them: each
  // CID with a colon, its positions, its control byte in hex and a
  // semicolon; "-2" at the key's end, "removal" for -1 without an error,
  // "E<error>" for a failure.
  std::string documents() {
    std::string out;
    for (int32_t steps = 0; steps < 1000; ++steps) {
      const int32_t cid = zqybtcid(t_);
      if (cid == -2) return out + "-2";
      if (cid < 0) return out + "E" + std::to_string(zqegerr(s_));
      out += std::to_string(cid) + ":";
      for (;;) {
        const int32_t value = zqybtvcc(t_);
        if (value >= 0) {
          out += " " + std::to_string(value);
          continue;
        }
        if (value == -1) {
          if (zqegerr(s_) != 0) return out + " E" + std::to_string(zqegerr(s_));
          out += " removal";
          continue;
        }
        char hex[8];
        (void)std::snprintf(hex, sizeof hex, " %02X", value + 256);
        out += std::string(hex) + "; ";
        break;
      }
    }
    return out + "endless";
  }

  std::vector<std::string> merge_keys() { return zq::test::dyx_merge_keys(s_, t_, 1000); }

  ZQYBT* t_ = nullptr;
  ZQTERM term_{};
  zq::test::DyxLayout layout_;
};

// One document, CID 7: alpha at 3 and 9, beta at 1, gamma at 4, with and
// without summaries. A key's documents end at -2 either way, at the summary
// or at the next key's entry, which the next key then starts from.
TEST_F(DynamicScan, OneDocumentWithAndWithoutSummaries) {
  for (const bool summaries : {false, true}) {
    SCOPED_TRACE(summaries);
    const unsigned char end = summaries ? 0xFE : 0xFC;
    DyxNode root{{kListKey, 7, 1, list_data({"alpha", "beta", "gamma"}, 0xFC)}};
    for (const auto& [word, positions] : std::vector<std::pair<std::string, std::string>>{
             {"alpha", dyx_positions({3, 9}, end)}, {"beta", dyx_positions({1}, end)}, {"gamma", dyx_positions({4}, end)}}) {
      root.push_back({dyx_key(word, kZone), 7, 1, positions});
      if (summaries) root.push_back({dyx_key(word, kZone), kNone, 1, dyx_summary(static_cast<int32_t>(positions.size()) - 1, 1)});
    }
    root.push_back(dyx_sentinel());
    write({root}, summaries ? dyx::kSummaries : 0);

    ASSERT_EQ(find("alpha"), 0);
    EXPECT_EQ(term(), "alpha\x20");
    EXPECT_EQ(term_.zone, kZone);
    EXPECT_EQ(term_.start_cid, 7);
    EXPECT_EQ(term_.hits, 0);
    EXPECT_EQ(term_.documents, summaries ? 1 : 0);
    EXPECT_EQ(term_.max_hits, summaries ? 2 : 0);
    // The entry's file offset: the root, then the word list's entry.
    const int32_t list_entry = 5 + 3 + static_cast<int32_t>(root[0].data.size());
    EXPECT_EQ(term_.postings, dyx::kRoot + dyx::kNodeHeader + list_entry);
    const std::string tail = summaries ? " FE; -2" : " FC; -2";
    EXPECT_EQ(documents(), "7: 3 9" + tail);
    EXPECT_EQ(zqybtcid(t_), -2);

    ASSERT_EQ(next(), 2);
    EXPECT_EQ(term(), "beta\x20");
    EXPECT_EQ(term_.max_hits, summaries ? 1 : 0);
    EXPECT_EQ(documents(), "7: 1" + tail);
    ASSERT_EQ(next(), 2);
    EXPECT_EQ(term(), "gamma\x20");
    EXPECT_EQ(next(), 0);
    EXPECT_EQ(term_.term[0], 0xFF);
    EXPECT_EQ(term_.zone, 64010);
    EXPECT_EQ(next(), 0);
    EXPECT_EQ(zqybtcid(t_), -1);
    expect_error(ZQEEOF, zq::WHO_ZQYBTCID);

    // Start CID INT_MAX: only the key, which with summaries is its summary,
    // whose values the term gets; so does a start CID past the last
    // document.
    EXPECT_EQ(find("beta", kZone, INT_MAX), summaries ? 0 : 2);
    EXPECT_EQ(term(), summaries ? "beta\x20" : "gamma\x20");
    EXPECT_EQ(term_.start_cid, summaries ? INT_MAX : 7);
    EXPECT_EQ(term_.documents, summaries ? 1 : 0);
    EXPECT_EQ(term_.max_hits, summaries ? 1 : 0);
    EXPECT_EQ(documents(), summaries ? "-2" : "7: 4" + tail);
    EXPECT_EQ(find("alpha", kZone, 8), summaries ? 0 : 2);
    EXPECT_EQ(term_.documents, summaries ? 1 : 0);
    EXPECT_EQ(term_.max_hits, summaries ? 2 : 0);
  }
}

// A start CID given at the find makes zqybtget step from document to
// document; without one it steps from key to key.
TEST_F(DynamicScan, StartCidStepsDocumentsOrKeys) {
  write({{{dyx_key("alpha", kZone), 2, 1, dyx_positions({1}, 0xFE)},
          {dyx_key("alpha", kZone), 5, 1, dyx_positions({4}, 0xFA)},
          {dyx_key("alpha", kZone), 5, 2, dyx_positions({9}, 0xFE)},
          {dyx_key("alpha", kZone), 8, 1, dyx_positions({2}, 0xFC)},
          {dyx_key("beta", kZone), 3, 1, dyx_positions({0}, 0xFC)},
          dyx_sentinel()}});
  ASSERT_EQ(find("alpha", kZone, 5), 0);
  EXPECT_EQ(term_.start_cid, 5);
  std::vector<int32_t> cids;
  for (int32_t got = 2; got == 2; got = zqybtget(t_, &term_)) cids.push_back(term_.start_cid);
  EXPECT_EQ(cids, (std::vector<int32_t>{5, 8, 3}));

  ASSERT_EQ(find("alpha", kZone, 0), 0);
  EXPECT_EQ(term_.start_cid, 2);
  std::vector<std::string> keys;
  for (int32_t got = 2; got == 2; got = zqybtget(t_, &term_)) keys.push_back(term());
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha\x20", "beta\x20"}));
}

// A removal entry's 0 is -1 with no error, whatever the session held.
TEST_F(DynamicScan, RemovalEntryIsMinusOneWithoutError) {
  write({{{dyx_key("beta", kZone), 4, 1, dyx_positions({2}, 0xFE)},
          {dyx_key("beta", kZone), 7, 1, std::string("\x00\xFC", 2)},
          dyx_sentinel()}});
  ASSERT_EQ(find("beta"), 0);
  EXPECT_EQ(zqybtcid(t_), 4);
  EXPECT_EQ(zqybtvcc(t_), 2);
  EXPECT_EQ(zqybtvcc(t_), -2);
  EXPECT_EQ(zqybtcid(t_), 7);
  (void)zqeserr(s_, ZQEFORMAT, 1);
  EXPECT_EQ(zqybtvcc(t_), -1);
  EXPECT_EQ(zqegerr(s_), 0);
  EXPECT_EQ(zqybtvcc(t_), -4);
  EXPECT_EQ(zqybtvcc(t_), -1);
  expect_error(ZQEEOF, zq::WHO_ZQYBTVCC);
  EXPECT_EQ(zqybtcid(t_), -2);
}

// 150 positions of one document in parts 1 and 2: the CID comes again for
// the continuation and the running position goes on.
TEST_F(DynamicScan, DocumentOverTwoEntriesReadsAsOne) {
  write({{{dyx_key("gamma", kZone), 7, 1, run_of(0, 2, 120) + "\xFA"},
          {dyx_key("gamma", kZone), 7, 2, std::string(30, '\x02') + "\xFC"},
          dyx_sentinel()}});
  ASSERT_EQ(find("gamma"), 0);
  std::vector<int32_t> cids;
  std::vector<int32_t> positions;
  for (int32_t cid = zqybtcid(t_); cid >= 0; cid = zqybtcid(t_)) {
    cids.push_back(cid);
    for (int32_t p = zqybtvcc(t_); p >= 0; p = zqybtvcc(t_)) positions.push_back(p);
  }
  EXPECT_EQ(cids, (std::vector<int32_t>{7, 7}));
  ASSERT_EQ(positions.size(), 150u);
  for (std::size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i], static_cast<int32_t>(2 * i)) << i;
}

// The leaves of a key that goes on in the next leaf: its last entry there
// jumps (249 within a document, 251 after one) to the next leaf's first
// entry, and a key's summary is looked up across the leaves.
class KeyOverTwoLeaves : public DynamicScan {
 protected:
  // berry: documents 1 to 5 in the first leaf, document 5 going on (or 6
  // starting) in the second.
  void write_berry(bool within_document, bool summaries) {
    DyxNode first{{kListKey, 1, 1, list_data({"apple", "berry"}, 0xFC)},
                  {dyx_key("apple", kZone), 1, 1, dyx_positions({5}, summaries ? 0xFE : 0xFC)}};
    if (summaries) first.push_back({dyx_key("apple", kZone), kNone, 1, dyx_summary(1, 1)});
    for (int32_t cid = 1; cid <= 5; ++cid) {
      first.push_back({dyx_key("berry", kZone), cid, 1,
                       dyx_positions({cid, 10 * cid}, within_document && cid == 5 ? 0xFA : 0xFE)});
    }
    DyxNode second;
    if (within_document) second.push_back({dyx_key("berry", kZone), 5, 2, "\x05\xFE"});
    second.push_back({dyx_key("berry", kZone), 6, 1, dyx_positions({0}, summaries ? 0xFE : 0xFC)});
    if (summaries) second.push_back({dyx_key("berry", kZone), kNone, 1, dyx_summary(3, 6)});
    second.push_back({dyx_key("cherry", kZone), 2, 1, dyx_positions({7}, summaries ? 0xFE : 0xFC)});
    if (summaries) second.push_back({dyx_key("cherry", kZone), kNone, 1, dyx_summary(1, 1)});
    second.push_back(dyx_sentinel());
    write({first, second}, summaries ? dyx::kSummaries : 0, 512);
  }
};

TEST_F(KeyOverTwoLeaves, DocumentsFollowTheJump) {
  for (const bool within : {true, false}) {
    for (const bool summaries : {false, true}) {
      SCOPED_TRACE(std::string(within ? "249" : "251") + (summaries ? " with summaries" : ""));
      write_berry(within, summaries);
      ASSERT_EQ(layout_.leaves.size(), 2u);
      ASSERT_EQ(find("berry"), 0);
      EXPECT_EQ(term_.documents, summaries ? 6 : 0);
      EXPECT_EQ(term_.max_hits, summaries ? 3 : 0);
      const std::string jump = within ? "F9" : "FB";
      const std::string fifth = within ? "5: 5 50 F9; 5: 55 FE; " : "5: 5 50 FB; ";
      EXPECT_EQ(documents(), "1: 1 10 FE; 2: 2 20 FE; 3: 3 30 FE; 4: 4 40 FE; " + fifth + "6: 0 " +
                                 (summaries ? "FE; -2" : "FC; -2"));
      ASSERT_EQ(next(), 2);
      EXPECT_EQ(term(), "cherry\x20");
      int32_t node = 0;
      int32_t offset = 0;
      ASSERT_EQ(zqybtell(t_, &node, &offset), 0);
      EXPECT_EQ(node, layout_.leaves[1]);
      EXPECT_EQ(term_.postings, node + offset);
      EXPECT_EQ(documents(), std::string("2: 7 ") + (summaries ? "FE; -2" : "FC; -2"));
      EXPECT_EQ(next(), 0);

      // A find of a later document goes straight to the second leaf.
      ASSERT_EQ(find("berry", kZone, 6), 0);
      EXPECT_EQ(documents(), std::string("6: 0 ") + (summaries ? "FE; -2" : "FC; -2"));
      ASSERT_EQ(find("cherry"), 0);
      EXPECT_EQ(term_.postings, node + offset);
      // The merge passes the word list, the documents and the summaries.
      EXPECT_EQ(merge_keys(), (std::vector<std::string>{dyx_key("apple", kZone), dyx_key("berry", kZone),
                                                        dyx_key("cherry", kZone), "\xFF\x01\x01\xFF"}));
    }
  }
}

// A tree of three levels (two children to an internal node): every word is
// found, with every document, and the merge reads every word once, in key
// order, from after the keys 02 and 03 to the sentinel.
TEST_F(DynamicScan, ThreeLevelsAndTheMergeStream) {
  std::vector<DyxNode> leaves;
  std::vector<std::string> words;
  DyxNode leaf{{kDeleteKey, 3, 1, "\xFC"}, {kListKey, 3, 1, list_data({"a"}, 0xFC)}};
  for (int32_t i = 0; i < 40; ++i) {
    char text[8];
    (void)std::snprintf(text, sizeof text, "w%d", 100 + i);
    const std::string word(text);
    words.push_back(word);
    for (int32_t cid = 1; cid <= 3; ++cid) {
      leaf.push_back({dyx_key(word, kZone), cid, 1, dyx_positions({i, i + cid}, cid == 3 ? 0xFC : 0xFE)});
    }
    if (leaf.size() >= 12) {
      leaves.push_back(leaf);
      leaf.clear();
    }
  }
  leaf.push_back(dyx_sentinel());
  leaves.push_back(leaf);
  write(leaves, 0, 512, 4);
  ASSERT_EQ(layout_.internal.size(), 2u);
  ASSERT_EQ(t_->height, 3);

  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    const auto n = static_cast<int32_t>(i);
    ASSERT_EQ(find(words[i]), 0);
    EXPECT_EQ(documents(), "1: " + std::to_string(n) + " " + std::to_string(n + 1) + " FE; 2: " +
                               std::to_string(n) + " " + std::to_string(n + 2) + " FE; 3: " + std::to_string(n) +
                               " " + std::to_string(n + 3) + " FC; -2");
  }
  std::vector<std::string> expected;
  for (const std::string& w : words) expected.push_back(dyx_key(w, kZone));
  expected.emplace_back("\xFF\x01\x01\xFF");
  EXPECT_EQ(merge_keys(), expected);
}

// zqyxwrd over an empty tree gives the sentinel at once, and again; without
// a stream or tree it fails with 8.
TEST_F(DynamicScan, MergeStreamEdges) {
  write({{{kListKey, 1, 1, list_data({"x"}, 0xFC)}, dyx_sentinel()}});
  EXPECT_EQ(merge_keys(), (std::vector<std::string>{"\xFF\x01\x01\xFF"}));
  ZQIWS stream{};
  stream.tree = t_;
  stream.key = stream.term.term;
  ASSERT_NE(zqyxwrd(s_, &stream), nullptr);
  EXPECT_EQ(zqyxwrd(s_, &stream), stream.key);
  EXPECT_EQ(stream.key[0], 0xFF);
  stream.tree = nullptr;
  EXPECT_EQ(zqyxwrd(s_, &stream), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQYXWRD);
  EXPECT_EQ(zqyxwrd(s_, nullptr), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQYXWRD);
}

// The results of a find, with a stop list: a word in a higher zone is
// found there; a longer word is 1; past the last word the sentinel.
TEST_F(DynamicScan, FindResults) {
  write({{{dyx_key("apple", kZone), 1, 1, "\x01\xFC"},
          {dyx_key("berry", kZone), 1, 1, "\x01\xFC"},
          {dyx_key("berrybush", kZone), 1, 1, "\x01\xFC"},
          {dyx_key("delta", 40), 1, 1, "\x01\xFC"},
          dyx_sentinel()}});
  ZQSTOPL tables{};
  std::string words("the\0", 4);
  tables.words = words.data();
  tables.text_length = static_cast<uint16_t>(words.size());
  tables.word_count = 1;
  ASSERT_GT(zqstpbld(s_, &tables, nullptr, nullptr, 1), 0);
  t_->tables = &tables;
  const struct {
    const char* word;
    int32_t zone;
    int32_t result;
    const char* term;  // of the entry delivered
    int32_t term_zone;
  } rows[] = {
      {"berry", kZone, 0, "berry\x20", kZone},         {"berry", 2, 0, "berry\x20", kZone},
      {"berr", kZone, 1, "berry\x20", kZone},          {"berry", 33, 1, "berrybush\x20", kZone},
      {"bz", kZone, 2, "delta\x28", 40},               {"the", kZone, 3, "\xFF\x01\xFF", 64010},
      {"delta", kZone, 0, "delta\x28", 40},            {"delta", 41, 2, "\xFF\x01\xFF", 64010},
      {"", kZone, 1, "apple\x20", kZone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    SCOPED_TRACE(row.zone);
    EXPECT_EQ(find(row.word, row.zone), row.result);
    EXPECT_EQ(term(), row.term);
    EXPECT_EQ(term_.zone, row.term_zone);
  }
  t_->tables = nullptr;
  zq::platform::release(tables.hash_index);

  write({{dyx_sentinel()}});
  EXPECT_EQ(find(""), 2);
  EXPECT_EQ(find("alpha"), 2);
  EXPECT_EQ(term_.term[0], 0xFF);
  EXPECT_EQ(next(), 0);
  EXPECT_EQ(find(std::string("\xFF", 1)), -1);
  expect_error(ZQEARG, zq::WHO_ZQYBTFND);
  EXPECT_EQ(find(std::string(254, 'a')), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQYBTFND);
}

// Two-byte zone codes: zone 300, and the word lists under 03 01 02 02.
TEST_F(DynamicScan, TwoByteZones) {
  write({{{kListKey + '\x02', 9, 1, list_data({"word"}, 0xFC)},
          {dyx_key("word", 300, true), 9, 1, dyx_positions({6}, 0xFC)},
          {dyx_key("zeta", 2, true), 9, 1, dyx_positions({1}, 0xFC)},
          dyx_sentinel()}},
        dyx::kTwoByteZones);
  ASSERT_EQ(find("word", 300), 0);
  EXPECT_EQ(term_.zone, 300);
  EXPECT_EQ(term().size(), 6u);
  EXPECT_EQ(documents(), "9: 6 FC; -2");
  ASSERT_EQ(find("word", 299), 0);
  EXPECT_EQ(term_.zone, 300);
  ASSERT_EQ(find(std::string("\x03", 1), 2, 1), 0);
  EXPECT_EQ(documents().substr(0, 2), "9:");
  EXPECT_EQ(merge_keys(), (std::vector<std::string>{dyx_key("word", 300, true), dyx_key("zeta", 2, true),
                                                    "\xFF\x01\xFF\xFF"}));
}

// Where the cursor stands: the entry found, then the read position in its
// data.
TEST_F(DynamicScan, TellFollowsTheCursor) {
  write({{{dyx_key("alpha", kZone), 7, 1, dyx_positions({3, 9}, 0xFC)}, dyx_sentinel()}});
  int32_t node = -1;
  int32_t offset = -1;
  ASSERT_EQ(zqybtell(t_, &node, &offset), 0);
  EXPECT_EQ(node, 0);
  EXPECT_EQ(offset, 0);
  ASSERT_EQ(find("alpha"), 0);
  ASSERT_EQ(zqybtell(t_, &node, &offset), 0);
  EXPECT_EQ(node, dyx::kRoot);
  EXPECT_EQ(offset, dyx::kNodeHeader);
  ASSERT_EQ(zqybtcid(t_), 7);
  ASSERT_EQ(zqybtell(t_, &node, &offset), 0);
  EXPECT_EQ(offset, dyx::kNodeHeader + 5 + 7);  // past the header and the key
  ASSERT_EQ(zqybtvcc(t_), 3);
  ASSERT_EQ(zqybtell(t_, &node, &offset), 0);
  EXPECT_EQ(offset, dyx::kNodeHeader + 5 + 7 + 1);
  EXPECT_EQ(zqybtell(t_, nullptr, &offset), -1);
  expect_error(ZQEARG, zq::WHO_ZQYBTELL);
}

// Calls without a find, or without what they need.
TEST_F(DynamicScan, CallsWithoutACursor) {
  write({{dyx_sentinel()}});
  EXPECT_EQ(zqybtget(t_, &term_), -1);
  expect_error(ZQEARG, zq::WHO_ZQYBTGET);
  EXPECT_EQ(zqybtcid(t_), -1);
  expect_error(ZQEARG, zq::WHO_ZQYBTCID);
  EXPECT_EQ(zqybtvcc(t_), -1);
  expect_error(ZQEARG, zq::WHO_ZQYBTVCC);
  EXPECT_EQ(zqybtfnd(t_, nullptr, "a", kZone), -1);
  expect_error(ZQEARG, zq::WHO_ZQYBTFND);
  EXPECT_EQ(zqybtfnd(t_, &term_, nullptr, kZone), -1);
  expect_error(ZQEARG, zq::WHO_ZQYBTFND);
  ASSERT_EQ(find("a"), 2);
  EXPECT_EQ(zqybtget(t_, nullptr), -1);
  expect_error(ZQEARG, zq::WHO_ZQYBTGET);
  EXPECT_EQ(zqybtvcc(t_), -1);
  expect_error(ZQEEOF, zq::WHO_ZQYBTVCC);
  EXPECT_EQ(zqybtcid(nullptr), -1);
  EXPECT_EQ(zqybtvcc(nullptr), -1);
  EXPECT_EQ(zqybtget(nullptr, &term_), -1);
  EXPECT_EQ(zqybtfnd(nullptr, &term_, "a", kZone), -1);
}

// Damaged entries of a leaf: lengths that pass the node's used bytes, keys
// that share more than the key before them holds, entries out of order.
// Each is 52 from the walk (468), and the cursor is gone after it.
TEST_F(DynamicScan, DamagedEntriesAreFormatErrors) {
  const DyxNode leaf{{kListKey, 7, 1, list_data({"alpha", "beta"}, 0xFC)},
                     {dyx_key("alpha", kZone), 7, 1, dyx_positions({3, 9}, 0xFC)},
                     {dyx_key("beta", kZone), 7, 1, dyx_positions({1}, 0xFC)},
                     dyx_sentinel()};
  const struct {
    const char* name;
    const char* after;  // the damage starts this many bytes before what follows
    int32_t back;
    std::string bytes;
  } rows[] = {
      {"data past the used bytes", "\xFF\x01\xFF\xFF", 3, "\x7F"},  // the sentinel's data length
      {"suffix past the used bytes", "\xFF\x01\xFF\xFF", 4, "\x8E"},  // its lengths: s = 14
      {"header length byte", "beta\x01", 5, "\x06"},                 // h of its 5-byte header
      {"prefix beyond the previous key", "alpha\x01", 4, "\xC7"},    // p = 4 after a 3-byte key
      {"first entry with a prefix", "\x03\x01\x02", 4, "\x93"},      // p = 1 on the first entry
      {"out of order", "beta\x01", 0, "a"},                          // "aeta" after alpha
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write({leaf});
    patch(offset_of(row.after) - static_cast<std::size_t>(row.back), row.bytes);
    EXPECT_EQ(find("zzz"), -1);
    expect_error(ZQEFORMAT, zq::WHO_ZQYNDWLK);
    EXPECT_EQ(zqybtcid(t_), -1);
    expect_error(ZQEARG, zq::WHO_ZQYBTCID);
  }
  // The used bytes cut inside the sentinel, and inside its header.
  for (const int32_t cut : {2, 8}) {
    SCOPED_TRACE(cut);
    write({leaf});
    const std::vector<unsigned char> file = zq::test::read_bytes(kPath);
    const int32_t used = file[dyx::kRoot + 14] << 8 | file[dyx::kRoot + 15];
    patch(dyx::kRoot + 14, zq::test::big_endian(used - cut).substr(2));
    EXPECT_EQ(find("zzz"), -1);
    expect_error(ZQEFORMAT, zq::WHO_ZQYNDWLK);
  }
}

// The entries a walk leaves to zqybtcid: one whose lengths leave the node
// is 52 under the walk's who number (468) there as well, one out of order
// under zqybtcid's.
TEST_F(DynamicScan, DamagedEntryMetByTheDocuments) {
  write({{{dyx_key("alpha", kZone), 7, 1, dyx_positions({3, 9}, 0xFE)},
          {dyx_key("alpha", kZone), 9, 1, dyx_positions({5}, 0xFC)},
          dyx_sentinel()}});
  // The second entry's header, 05 F0 02 09 01: its data length past the used
  // bytes, then its CID below the first one's.
  const std::size_t header = offset_of("\x05\xF0\x02\x09\x01");
  const struct {
    std::size_t at;
    const char* bytes;
    int32_t who;
  } rows[] = {{2, "\x7F", zq::WHO_ZQYNDWLK}, {3, "\x05", zq::WHO_ZQYBTCID}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at);
    patch(header + row.at, row.bytes);
    ASSERT_EQ(find("alpha"), 0);
    EXPECT_EQ(documents(), "7: 3 9 FE; E52");
    EXPECT_EQ(zqegwho(s_), row.who);
    // The cursor is gone: no call reads the node the failure left behind.
    int32_t node = -1;
    int32_t offset = -1;
    ASSERT_EQ(zqybtell(t_, &node, &offset), 0);
    EXPECT_EQ(node + offset, 0);
    EXPECT_EQ(zqybtvcc(t_), -1);
    expect_error(ZQEARG, zq::WHO_ZQYBTVCC);
    patch(header, "\x05\xF0\x02\x09\x01");
  }
}

// A leaf entry's CID: a negative one is a format error wherever it is
// decoded, and an entry without one that is not the key's summary (part 1)
// is never handed out as a document.
TEST_F(DynamicScan, EntriesWithoutAValidCid) {
  write({{{dyx_key("alpha", kZone), -2, 1, dyx_positions({3}, 0xFC)}, dyx_sentinel()}});
  EXPECT_EQ(find("alpha"), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQYNDWLK);
  write({{{dyx_key("alpha", kZone), 3, 1, dyx_positions({3}, 0xFC)},
          {dyx_key("beta", kZone), -5, 1, dyx_positions({1}, 0xFC)},
          dyx_sentinel()}});
  ASSERT_EQ(find("alpha"), 0);
  EXPECT_EQ(documents(), "3: 3 FC; E52");
  expect_error(ZQEFORMAT, zq::WHO_ZQYNDWLK);

  for (const int32_t part : {2, kNoPart}) {
    SCOPED_TRACE(part);
    write({{{dyx_key("alpha", kZone), 3, 1, dyx_positions({3}, 0xFE)},
            {dyx_key("alpha", kZone), kNone, part, dyx_positions({7}, 0xFC)},
            dyx_sentinel()}});
    ASSERT_EQ(find("alpha"), 0);
    EXPECT_EQ(documents(), "3: 3 FE; E52");
    EXPECT_EQ(zqegwho(s_), zq::WHO_ZQYBTCID);
    // The same entry as the first of its key, which the find delivers.
    write({{{dyx_key("alpha", kZone), kNone, part, dyx_positions({7}, 0xFC)}, dyx_sentinel()}});
    ASSERT_EQ(find("alpha"), 0);
    EXPECT_EQ(documents(), "E52");
  }
}

// A jump must name the first entry of a node of the same level that comes
// after the jumping one; a next offset must lead on through the level.
// Anything else is 52: never a read of another level, a read inside a
// node's entries, or an endless walk.
TEST_F(KeyOverTwoLeaves, DamagedJumpsAndLinksAreFormatErrors) {
  const struct {
    const char* name;
    int32_t target;  // 0 the first leaf, 1 the second, 2 the root
    int32_t plus;
    int32_t who;
  } rows[] = {
      {"inside the next leaf's entries", 1, 21, zq::WHO_ZQYNDRD},
      {"the root", 2, 20, zq::WHO_ZQYBTCID},
      {"back to the jumping leaf", 0, 20, zq::WHO_ZQYBTCID},
      {"before the nodes", -1, 0, zq::WHO_ZQYBTCID},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_berry(true, false);
    const std::string jump = "\xF9" + zq::test::big_endian(layout_.leaves[1] + dyx::kNodeHeader);
    const int32_t target = row.target < 0 ? 0 : row.target == 2 ? dyx::kRoot : layout_.leaves[row.target];
    patch(offset_of(jump) + 1, zq::test::big_endian(target + row.plus));
    ASSERT_EQ(find("berry"), 0);
    EXPECT_EQ(documents(), "1: 1 10 FE; 2: 2 20 FE; 3: 3 30 FE; 4: 4 40 FE; 5: 5 50 F9; E52");
    EXPECT_EQ(zqegwho(s_), row.who);
  }
  // The second leaf without its sentinel and linked back to the first:
  // a walk past its last key meets the first leaf's entries again.
  write_berry(true, false);
  const int32_t second = layout_.leaves[1];
  const std::size_t sentinel = offset_of(std::string("\xFF\x01\xFF\xFF", 4), static_cast<std::size_t>(second));
  const int32_t used = static_cast<int32_t>(sentinel) - 5 - second;
  patch(static_cast<std::size_t>(second) + 8,
        zq::test::big_endian(layout_.leaves[0]) + zq::test::big_endian(0).substr(0, 2) +
            zq::test::big_endian(used).substr(2));
  EXPECT_EQ(find("zzz"), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQYNDWLK);
  ASSERT_EQ(find("cherry"), 0);
  EXPECT_EQ(next(), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQYNDWLK);
  // A next offset to a node with no entries.
  patch(static_cast<std::size_t>(layout_.leaves[0]) + 14, zq::test::big_endian(20).substr(2));
  patch(static_cast<std::size_t>(second) + 8, zq::test::big_endian(layout_.leaves[0]));
  EXPECT_EQ(find("zzz"), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQYBTFND);
}

// Damaged internal entries: a child mark other than 251, a child that is
// not a level down.
TEST_F(KeyOverTwoLeaves, DamagedInternalEntriesAreFormatErrors) {
  write_berry(false, false);
  const std::string child = "\xFB" + zq::test::big_endian(layout_.leaves[0]);
  const std::size_t at = offset_of(child);
  patch(at, "\xFA");
  EXPECT_EQ(find("apple"), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQYBTFND);
  patch(at, "\xFB" + zq::test::big_endian(dyx::kRoot));
  EXPECT_EQ(find("apple"), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQYBTFND);
}

}  // namespace
