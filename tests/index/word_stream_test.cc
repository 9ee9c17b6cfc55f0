// word_stream_test.cc: the merge's word stream over pairs written by the
// dictionary and postings writer (every term, document and position in the
// three key forms, documents dropped and renumbered by the keep function, the
// empty pair, format errors of the postings, postings cut at every byte and a
// failed read of them), its open over a dynamic index held by another user
// or damaged, the records a dynamic index built by its update gives through
// it, and the check of a pair with its report lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "bpi/build/build_state.h"
#include "bpi/index/dynamic_index.h"
#include "bpi/index/dynamic_scan.h"
#include "bpi/index/dynamic_update.h"
#include "bpi/index/postings_writer.h"
#include "bpi/index/word_stream.h"
#include "bpi/runtime/source_filter.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/index/build_fixture.h"
#include "tests/index/dct_fixture.h"
#include "tests/support/files.h"
#include "tests/support/message_files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::Bytes;

constexpr const char* kDct = "d.dct";
constexpr const char* kRef = "d.ref";
constexpr const char* kDup = "n.dup";
constexpr const char* kRup = "n.rup";
constexpr int32_t kZonesAtEnd = 0x40;
constexpr int32_t kTwoByteZones = 0x80;
constexpr int32_t kOpenFlags = ZQDOFIRST | ZQDOTABL2;  // as the merge opens the old pair

// One record of a pair, and one (term, CID, position) the stream yields; a
// stop word has CID 0 and position 0.
struct Posting {
  std::string key;
  int32_t cid;
  int32_t position;
  bool operator<(const Posting& o) const { return std::tie(key, cid, position) < std::tie(o.key, o.cid, o.position); }
  bool operator==(const Posting& o) const { return std::tie(key, cid, position) == std::tie(o.key, o.cid, o.position); }
};

void PrintTo(const Posting& p, std::ostream* os) { *os << '"' << p.key << "\" " << p.cid << ' ' << p.position; }

// The sort key of word in zone for the collection flags: the zone byte and
// the word, or the word, 0x01 and the zone code of one or two bytes.
std::string sort_key(const std::string& word, int32_t zone, int32_t flags) {
  if ((flags & kZonesAtEnd) == 0) return static_cast<char>(zone) + word;
  std::string key = word + '\x01';
  if ((flags & kTwoByteZones) == 0) return key + static_cast<char>(zone);
  unsigned char code[2];
  (void)zquztc(zone, code);
  return key + static_cast<char>(code[0]) + static_cast<char>(code[1]);
}

// The records of the pairs: three words in zone 5 (gamma also in two higher
// zones, which share their first zone byte as two-byte codes), a stop word,
// a word whose only document is CID 2 and one in the zones whose codes are
// the bytes of the postings' control codes 252 to 254 (64010: FE FE).
std::vector<Posting> records(int32_t flags) {
  struct Row {
    const char* word;
    int32_t zone;
    int32_t cid;
    int32_t position;
  };
  const Row rows[] = {
      {"alpha", 5, 1, 3},   {"alpha", 5, 1, 9},     {"alpha", 5, 2, 4},   {"alpha", 5, 3, 0},
      {"alpha", 5, 3, 300}, {"alpha", 5, 3, 70000}, {"beta", 5, 2, 1},    {"gamma", 5, 1, 2},
      {"gamma", 300, 4, 5}, {"gamma", 301, 4, 6},   {"gamma", 301, 9, 1}, {"the", 5, 0, 0},
      {"zeta", 5, 7, 12},   {"omega", 252, 5, 1},   {"omega", 253, 5, 2}, {"omega", 254, 6, 3},
      {"omega", 64010, 6, 4},
  };
  std::vector<Posting> out;
  for (const Row& r : rows) {
    const int32_t zone = (flags & kTwoByteZones) != 0 || r.zone < 255 ? r.zone : r.zone % 250;
    out.push_back({sort_key(r.word, zone, flags), r.cid, r.position});
  }
  std::sort(out.begin(), out.end());
  return out;
}

int32_t keep_all_but_two(ZQBUILD* /*build*/, int32_t cid) { return cid == 2 ? 0 : cid + 100; }

int32_t drop_all(ZQBUILD* /*build*/, int32_t /*cid*/) { return 0; }

int32_t dropped_cid = 0;
int32_t keep_all_but_dropped(ZQBUILD* /*build*/, int32_t cid) { return cid == dropped_cid ? 0 : cid; }

class WordStream : public zq::test::BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    start_build(
        "@object zqmess\n17 R %s %s\\n\n30 F %s\\n\n166 L %s\\n\n317 A %s %s\\n\n318 B %s %s\\n\n319 E %s\\n\n");
  }
  void TearDown() override {
    if (stream_ != nullptr) {
      EXPECT_EQ(zqiwsfr(s_, stream_), 0);
    }
    close_log();
    BuildTest::TearDown();
  }

  // The log emptied.
  void fresh_log() {
    close_log();
    open_log();
  }

  // Writes the new pair DUP/RUP of the records through the writer.
  void write_pair(const std::vector<Posting>& postings, int32_t flags) {
    ASSERT_EQ(zqbiinit(s_, 1, kDct, kRef), 0);
    ZQCFG empty{};
    ZQDCTH* old = zqdctopn(s_, kDct, &empty, ZQDOTABLE, 1, nullptr, "old");
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(zqidnew(s_, nullptr, kDup, flags, kRef, old), 0) << zqegerr(s_);
    EXPECT_EQ(zqdctcls(old), 0);
    ASSERT_EQ(zqidopen(&build_, kDup, kRup, flags, kDct), 0) << zqegerr(s_);
    for (const Posting& p : postings) {
      ASSERT_GE(zqidput(&build_, reinterpret_cast<const unsigned char*>(p.key.c_str()), p.cid, p.position), 0);
    }
    ASSERT_EQ(zqidclos(&build_), 0);
    ZQSTREAM* rup = zqfsopn(s_, kRup, "r");
    ASSERT_NE(rup, nullptr);
    EXPECT_EQ(zqidndx(s_, "ndx", kDup, log_, rup), 0);
    EXPECT_EQ(zqfclose(rup), 0);
  }

  // Opens the word stream over a pair into the source record.
  void open(const char* dct, const char* ref, int32_t flags, ZQBKEEP keep = nullptr) {
    stream_ = zqiitows(s_, dct, ref, nullptr, nullptr, kOpenFlags);
    ASSERT_NE(stream_, nullptr) << zqegerr(s_);
    source_ = ZQMSREC{stream_, keep, 0, (flags & kTwoByteZones) != 0 ? 1 : 0, (flags & kZonesAtEnd) != 0 ? 1 : 0};
  }

  // Everything the stream yields up to the end of the dictionary, as the
  // merge reads it: a document's positions straight from the postings, up
  // to the control byte that becomes the next code. A call returns 1 exactly
  // when the term changes.
  std::vector<Posting> walk() {
    std::vector<Posting> out;
    int32_t code = -4;
    std::string previous;
    for (int n = 0; n < 1000; ++n) {
      const int32_t result = zqixgref(&build_, code, &source_);
      if (result < 0) {
        ADD_FAILURE() << "zqixgref failed with " << zqegerr(s_);
        break;
      }
      const std::string key(reinterpret_cast<const char*>(stream_->key));
      EXPECT_EQ(result == 1, key != previous) << key;
      previous = key;
      if (key == "\xFF\xFF\xFF") {
        EXPECT_EQ(stream_->cid, INT_MAX);
        EXPECT_EQ(stream_->position, INT_MAX);
        break;
      }
      int32_t position = stream_->position;
      out.push_back({key, stream_->cid, position});
      code = -4;
      if (stream_->cid == 0) continue;  // a stop word
      int32_t value = zqihlin(stream_->postings);
      for (; value >= 0; value = zqihlin(stream_->postings)) {
        position += value;
        out.push_back({key, stream_->cid, position});
      }
      code = value;
    }
    return out;
  }

  ZQIWS* stream_ = nullptr;
  ZQMSREC source_{};
  const zq::test::DefaultMessageSet messages_;
};

TEST_F(WordStream, YieldsEveryPostingInEachKeyForm) {
  for (const int32_t flags : {0, kZonesAtEnd, kZonesAtEnd | kTwoByteZones}) {
    SCOPED_TRACE(flags);
    const std::vector<Posting> all = records(flags);
    write_pair(all, flags);
    open(kDup, kRup, flags);
    EXPECT_EQ(walk(), all);
    EXPECT_EQ(zqiwsfr(s_, stream_), 0);
    stream_ = nullptr;
  }
}

TEST_F(WordStream, KeepFunctionDropsAndRenumbersDocuments) {
  const std::vector<Posting> all = records(kZonesAtEnd);
  write_pair(all, kZonesAtEnd);
  open(kDup, kRup, kZonesAtEnd, keep_all_but_two);
  std::vector<Posting> expected;
  for (Posting p : all) {
    if (p.cid == 2) continue;
    if (p.cid != 0) p.cid += 100;
    expected.push_back(p);
  }
  const std::vector<Posting> got = walk();
  EXPECT_EQ(got, expected);
  // beta's only document was CID 2: the term is gone.
  EXPECT_TRUE(std::none_of(got.begin(), got.end(), [](const Posting& p) { return p.key.rfind("beta", 0) == 0; }));
  EXPECT_EQ(zqiwsfr(s_, stream_), 0);

  // Every document dropped: the stop word alone is left before the end.
  open(kDup, kRup, kZonesAtEnd, drop_all);
  EXPECT_EQ(walk(), (std::vector<Posting>{{sort_key("the", 5, kZonesAtEnd), 0, 0}}));
}

// Code 0: the merge drops the current document, whether or not the keep
// function would keep it; its positions are skipped and the next document
// is asked about as usual.
TEST_F(WordStream, CodeZeroDropsTheCurrentDocument) {
  write_pair(records(kZonesAtEnd), kZonesAtEnd);
  for (const int32_t dropped : {1, 0}) {
    SCOPED_TRACE(dropped);
    dropped_cid = 0;
    open(kDup, kRup, kZonesAtEnd, keep_all_but_dropped);
    ASSERT_EQ(zqixgref(&build_, -4, &source_), 1);
    ASSERT_EQ(stream_->cid, 1);
    dropped_cid = dropped;  // 0: the keep function would keep CID 1
    EXPECT_EQ(zqixgref(&build_, 0, &source_), 0);
    EXPECT_EQ(stream_->cid, 2);
    EXPECT_EQ(stream_->position, 4);
    EXPECT_EQ(zqiwsfr(s_, stream_), 0);
    stream_ = nullptr;
  }
  dropped_cid = 0;
}

TEST_F(WordStream, EmptyPairEndsAtOnce) {
  ASSERT_EQ(zqbiinit(s_, 1, kDct, kRef), 0);
  open(kDct, kRef, kZonesAtEnd);
  // Asked again, the end stays the end.
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(zqixgref(&build_, -4, &source_), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream_->key)), "\xFF\xFF\xFF");
    EXPECT_EQ(stream_->cid, INT_MAX);
    EXPECT_EQ(stream_->position, INT_MAX);
    EXPECT_EQ(source_.cid, INT_MAX);
  }
}

// Postings cut at any byte: the stream fails with a format error before the
// end of the dictionary, kept documents or dropped ones, and the check
// refuses the pair.
TEST_F(WordStream, PostingsCutAtEveryByte) {
  const std::vector<Posting> all = records(kZonesAtEnd);
  write_pair(all, kZonesAtEnd);
  const Bytes ref = zq::test::read_bytes(kRup);
  for (std::size_t length = 0; length < ref.size(); ++length) {
    SCOPED_TRACE(length);
    zq::test::write_bytes(kRup, Bytes(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(length)));
    for (const ZQBKEEP keep : {static_cast<ZQBKEEP>(nullptr), static_cast<ZQBKEEP>(keep_all_but_two)}) {
      open(kDup, kRup, kZonesAtEnd, keep);
      int32_t result = 0;
      int32_t code = -4;
      for (int32_t n = 0; n < 100 && result >= 0 && stream_->key[0] != 0xFF; ++n) {
        result = zqixgref(&build_, code, &source_);
        code = -4;
        if (result < 0 || stream_->cid == 0) continue;
        do {
          code = zqihlin(stream_->postings);
        } while (code >= 0);
      }
      EXPECT_EQ(result, -1);
      expect_error(ZQEFORMAT, zq::WHO_ZQIXGREF);
      EXPECT_EQ(zqiwsfr(s_, stream_), 0);
      stream_ = nullptr;
    }
    fresh_log();
    EXPECT_EQ(zqidreck(s_, "bld", "coll", log_, "DUP", kDup, "RUP", kRup, nullptr), -1);
    EXPECT_NE(log().find("E bld\r\n"), std::string::npos);
  }
}

TEST_F(WordStream, FormatErrorsOfThePostings) {
  // alpha: CID 1 at 3, CID 2 at 7; then cherry: CID 2 at 1.
  //   01 04 FD 01 08 FC 02 02 FC
  struct Case {
    const char* name;
    std::size_t at;
    Bytes patched;     // the bytes written in place of the one at at; none cuts the file there
    int32_t calls;     // zqixgref calls that succeed first
    ZQBKEEP keep;
    const char* line;
  };
  const Case cases[] = {
      {"a CID delta 0", 3, {0x00}, 1, nullptr, "[200]: bad doc dif 0 at refoff 4 term \"alpha\\Fx01\\Fx05\" prev doc 1"},
      {"a CID delta past INT_MAX", 0, {0xFF, 0x7F, 0xFF, 0xFF, 0xFF}, 1, nullptr,
       "[200]: bad doc dif 1 at refoff 8 term \"alpha\\Fx01\\Fx05\" prev doc 2147483647"},
      {"a first CID 0", 0, {0x00}, 0, nullptr, "bld: bad CID 0 at refoff 1 term \"alpha\\Fx01\\Fx05\""},
      {"another control byte", 2, {0xFB}, 1, nullptr, "bld: (zqixgref) byte -5 term \"alpha\\Fx01\\Fx05\" CID 1 VCC 4 offset 3"},
      {"the end in a dropped document", 8, {}, 1, keep_all_but_two, "bld: (zqixgref) byte -1 term \"cherry\\Fx01\\Fx05\" CID 2 VCC 0 offset 8"},
  };
  const std::vector<Posting> pair = {{sort_key("alpha", 5, kZonesAtEnd), 1, 3},
                                     {sort_key("alpha", 5, kZonesAtEnd), 2, 7},
                                     {sort_key("cherry", 5, kZonesAtEnd), 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_pair(pair, kZonesAtEnd);
    Bytes ref = zq::test::read_bytes(kRup);
    ASSERT_EQ(ref, (Bytes{0x01, 0x04, 0xFD, 0x01, 0x08, 0xFC, 0x02, 0x02, 0xFC}));
    if (c.patched.empty()) {
      ref.resize(c.at);
    } else {
      ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(c.at));
      ref.insert(ref.begin() + static_cast<std::ptrdiff_t>(c.at), c.patched.begin(), c.patched.end());
    }
    zq::test::write_bytes(kRup, ref);
    open(kDup, kRup, kZonesAtEnd, c.keep);
    fresh_log();
    int32_t code = -4;
    for (int32_t i = 0; i < c.calls; ++i) {
      ASSERT_GE(zqixgref(&build_, code, &source_), 0);
      code = zqihlin(stream_->postings);
    }
    EXPECT_EQ(zqixgref(&build_, code, &source_), -1);
    expect_error(ZQEFORMAT, zq::WHO_ZQIXGREF);
    EXPECT_EQ(log(), std::string("F bld\r\n") + c.line + "\r\n");
    EXPECT_EQ(zqixgref(&build_, -4, &source_), -1);
    expect_error(ZQEARG, zq::WHO_ZQIXGREF);
    EXPECT_EQ(zqiwsfr(s_, stream_), 0);
    stream_ = nullptr;
  }
}

// A read of the postings that fails is no format error: message 17 for the
// REF, the read's error kept.
TEST_F(WordStream, FailedReadOfThePostingsKeepsItsError) {
  std::vector<Posting> pair;
  for (int32_t position = 0; position < 600; ++position) pair.push_back({sort_key("alpha", 5, kZonesAtEnd), 1, position});
  pair.push_back({sort_key("alpha", 5, kZonesAtEnd), 2, 4});
  write_pair(pair, kZonesAtEnd);
  dropped_cid = 0;
  open(kDup, kRup, kZonesAtEnd, keep_all_but_dropped);
  ASSERT_EQ(zqixgref(&build_, -4, &source_), 1);
  fresh_log();
  // Dropped, the document's positions run past the postings' buffer.
  dropped_cid = 1;
  {
    auto fault = zq::test::FailCall<&zq::platform::FileCalls::read>::nth(zq::platform::file_calls, 1, EIO);
    EXPECT_EQ(zqixgref(&build_, 0, &source_), -1);
  }
  dropped_cid = 0;
  EXPECT_EQ(zqegerr(s_), ZQEREAD);
  EXPECT_EQ(log(), "R bld REF\r\n");
}

TEST_F(WordStream, FaultsOfTheDictionary) {
  // An entry the dictionary refuses: messages 17 and 30, its error kept.
  write_pair({{sort_key("alpha", 5, kZonesAtEnd), 1, 3}}, kZonesAtEnd);
  Bytes dct = zq::test::read_bytes(kDup);
  const std::size_t first = dct[6] * 256u + dct[2] * 256u;
  dct[first + 1] = 0;  // no suffix
  zq::test::write_bytes(kDup, dct);
  open(kDup, kRup, kZonesAtEnd);
  fresh_log();
  EXPECT_EQ(zqixgref(&build_, -4, &source_), -1);
  EXPECT_EQ(zqegerr(s_), ZQEFORMAT);
  EXPECT_EQ(log(), "R bld DCT\r\nF bld\r\n");
  EXPECT_EQ(zqiwsfr(s_, stream_), 0);
  stream_ = nullptr;

  // A term of 252 bytes has no room for the separator of its sort key.
  write_pair({{sort_key(std::string(250, 'w'), 5, kZonesAtEnd), 1, 3},
              {sort_key(std::string(251, 'w'), 5, kZonesAtEnd), 1, 3},
              {sort_key("x", 5, kZonesAtEnd), 5, 3}},
             kZonesAtEnd);
  open(kDup, kRup, kZonesAtEnd);
  fresh_log();
  ASSERT_EQ(zqixgref(&build_, -4, &source_), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream_->key)), sort_key(std::string(250, 'w'), 5, kZonesAtEnd));
  ASSERT_EQ(zqihlin(stream_->postings), -4);
  EXPECT_EQ(zqixgref(&build_, -4, &source_), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQIXGREF);
  EXPECT_EQ(log(), "L bld\r\n");
  // The failed step left the postings at the long term's list: the stream
  // gives nothing more, not x with that list.
  EXPECT_EQ(zqixgref(&build_, -4, &source_), -1);
  expect_error(ZQEARG, zq::WHO_ZQIXGREF);
}

TEST_F(WordStream, OpenNeedsPathsAndTheMergeLock) {
  EXPECT_EQ(zqiitows(s_, kDct, nullptr, nullptr, nullptr, kOpenFlags), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQIITOWS);
  // A file that cannot be opened: the open's own error.
  ASSERT_EQ(zqbiinit(s_, 1, kDct, kRef), 0);
  EXPECT_EQ(zqiitows(s_, kDct, "none.ref", nullptr, nullptr, kOpenFlags), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQENOENT);
  EXPECT_EQ(zqiitows(s_, "none.dct", kRef, nullptr, nullptr, kOpenFlags), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQENOENT);

  ZQBYPARM parameters{512, 0};
  ASSERT_EQ(zqbyinit(s_, 1, "d.dyx", &parameters), 0);
  ZQYBT* update = nullptr;
  ASSERT_EQ(zqyiobop(s_, "d.dyx", zq::dyx::kRead | zq::dyx::kWrite, &update), 0);
  ASSERT_EQ(zqylock(s_, update, 1), 0);
  EXPECT_EQ(zqiitows(s_, nullptr, nullptr, "d.dyx", nullptr, zq::dyx::kWrite), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQELOCKED);
  ASSERT_EQ(zqyunlock(s_, update, 1), 0);

  // Open, the merge lock keeps an update out; closed, it is free again.
  stream_ = zqiitows(s_, nullptr, nullptr, "d.dyx", nullptr, zq::dyx::kWrite);
  ASSERT_NE(stream_, nullptr) << zqegerr(s_);
  EXPECT_NE(stream_->tree, nullptr);
  EXPECT_EQ(stream_->dictionary, nullptr);
  EXPECT_EQ(zqylock(s_, update, 1), 1);
  // ... and a second merge.
  EXPECT_EQ(zqiitows(s_, nullptr, nullptr, "d.dyx", nullptr, zq::dyx::kWrite), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQELOCKED);
  EXPECT_EQ(zqiwsfr(s_, stream_), 0);
  stream_ = nullptr;
  EXPECT_EQ(zqylock(s_, update, 1), 0);
  EXPECT_EQ(zqyunlock(s_, update, 1), 0);
  EXPECT_EQ(zqyibcls(s_, update, 1), 0);
}

// A file that is no dynamic index is not opened; one whose root is damaged
// opens, its first word fails, and the close still frees the merge lock.
TEST_F(WordStream, DamagedDynamicIndex) {
  zq::test::write_bytes("d.dyx", Bytes(8192, 0x41));
  EXPECT_EQ(zqiitows(s_, nullptr, nullptr, "d.dyx", nullptr, zq::dyx::kWrite), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQENOTDYX);

  ZQBYPARM parameters{512, 0};
  ASSERT_EQ(zqbyinit(s_, 1, "d.dyx", &parameters), 0);
  Bytes file = zq::test::read_bytes("d.dyx");
  file[4096 + 3] = 0x01;  // the root names another offset
  zq::test::write_bytes("d.dyx", file);
  stream_ = zqiitows(s_, nullptr, nullptr, "d.dyx", nullptr, zq::dyx::kWrite);
  ASSERT_NE(stream_, nullptr) << zqegerr(s_);
  EXPECT_EQ(zqyxwrd(s_, stream_), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQEFORMAT);
  EXPECT_EQ(zqiwsfr(s_, stream_), 0);
  stream_ = nullptr;
  ZQYBT* update = nullptr;
  ASSERT_EQ(zqyiobop(s_, "d.dyx", zq::dyx::kRead | zq::dyx::kWrite, &update), 0);
  EXPECT_EQ(zqylock(s_, update, 1), 0);
  EXPECT_EQ(zqyunlock(s_, update, 1), 0);
  EXPECT_EQ(zqyibcls(s_, update, 1), 0);
}

// Over a dynamic index built by its update, the stream's words with each
// key's documents and positions are the records the tree was given; the
// postings steps are not for it.
TEST_F(WordStream, DynamicIndexGivesTheRecordsItHolds) {
  std::vector<Posting> all;
  for (const Posting& p : records(kZonesAtEnd)) {
    if (p.cid != 0) all.push_back(p);  // no stop words in a dynamic index
  }
  std::vector<std::vector<int32_t>> storage;
  std::vector<ZQISREC*> pointers;
  for (const Posting& p : all) {
    std::vector<int32_t> words(2 + (p.key.size() + 4) / 4, 0);
    words[0] = p.position;
    words[1] = p.cid;
    std::memcpy(&words[2], p.key.data(), p.key.size());
    storage.push_back(std::move(words));
  }
  for (auto& words : storage) pointers.push_back(reinterpret_cast<ZQISREC*>(words.data()));
  ZQBYPARM parameters{512, 0};
  ASSERT_EQ(zqbyinit(s_, 1, "d.dyx", &parameters), 0);
  ZQYBT* update = nullptr;
  ASSERT_EQ(zqyiobop(s_, "d.dyx", zq::dyx::kRead | zq::dyx::kWrite, &update), 0);
  ASSERT_EQ(zqylock(s_, update, 1), 0);
  ASSERT_EQ(zqybtupd(pointers.data(), static_cast<int32_t>(pointers.size()), update), 0) << zqegerr(s_);
  ASSERT_EQ(zqyunlock(s_, update, 1), 0);
  ASSERT_EQ(zqyibcls(s_, update, 1), 0);

  stream_ = zqiitows(s_, nullptr, nullptr, "d.dyx", nullptr, 0);
  ASSERT_NE(stream_, nullptr) << zqegerr(s_);
  std::vector<Posting> got;
  for (int32_t n = 0; n < 1000; ++n) {
    const unsigned char* key = zqyxwrd(s_, stream_);
    ASSERT_NE(key, nullptr) << zqegerr(s_);
    if (key[0] == 0xFF) break;
    const std::string word(reinterpret_cast<const char*>(key));
    for (int32_t cid = zqybtcid(stream_->tree); cid != -2; cid = zqybtcid(stream_->tree)) {
      ASSERT_GT(cid, 0) << zqegerr(s_);
      int32_t value = zqybtvcc(stream_->tree);
      for (; value >= 0; value = zqybtvcc(stream_->tree)) got.push_back({word, cid, value});
      ASSERT_LT(value, -1) << zqegerr(s_);
    }
  }
  EXPECT_EQ(got, all);
  source_ = ZQMSREC{stream_, nullptr, 0, 0, 1};
  EXPECT_EQ(zqixgref(&build_, -4, &source_), -1);
  expect_error(ZQEARG, zq::WHO_ZQIXGREF);
}

TEST_F(WordStream, CheckOfAPair) {
  // alpha: CID 1 at 3, CID 2 at 7; then cherry: CID 2 at 1.
  //   01 04 FD 01 08 FC 02 02 FC
  // The dictionary's entries, both restarts with their postings offset in
  // full, from its first term on:
  //   78 06 "alpha" 05 00 02 00 01  78 07 "cherry" 05 06 01 00 01
  constexpr std::size_t kAlphaOffset = 8;
  constexpr std::size_t kCherrySuffix = 13;
  constexpr std::size_t kCherryOffset = 21;
  const std::vector<Posting> pair = {{sort_key("alpha", 5, kZonesAtEnd), 1, 3},
                                     {sort_key("alpha", 5, kZonesAtEnd), 2, 7},
                                     {sort_key("cherry", 5, kZonesAtEnd), 2, 1}};
  const std::string head = "A bld coll\r\n\tDUP = n.dup\r\n\tRUP = n.rup\r\n";
  struct Case {
    const char* name;
    Bytes appended;        // to the postings
    std::size_t cut;       // the postings cut to this length, 0 for none
    std::size_t at;        // a dictionary byte set (from the first entry on), 0 for none
    int value;             // ... to this value
    bool clean;
    const char* lines;     // after the head
  };
  const Case cases[] = {
      {"a clean pair", {}, 0, 0, 0, true, "B bld coll\r\n"},
      {"one byte more", {0xFC}, 0, 0, 0, true, "B bld coll\r\n"},
      {"two bytes more", {0xFC, 0xFC}, 0, 0, 0, false, "bld: DUP not at EOF\r\nE bld\r\n"},
      {"a first offset not 0", {}, 0, kAlphaOffset, 1, false,
       "bld: zqfseek() failed term \"alpha\\Fx05\" DUP offset 1 RUP offset 0 zqerrno 0\r\nE bld\r\n"},
      {"an offset backwards", {}, 0, kCherryOffset, 5, false,
       "bld: zqfseek() failed term \"cherry\\Fx05\" DUP offset 5 RUP offset 6 zqerrno 0\r\nE bld\r\n"},
      {"an offset past the postings", {}, 0, kCherryOffset, 100, false,
       "bld: zqfseek() failed term \"cherry\\Fx05\" DUP offset 100 RUP offset 6 zqerrno 0\r\nE bld\r\n"},
      {"no FC at the end", {}, 8, 0, 0, false, "bld: bad flag at RUP offset 8\r\nE bld\r\n"},
      {"no VCC", {}, 1, 0, 0, false, "bld: expected VCC at RUP offset 1\r\nE bld\r\n"},
      {"a dictionary entry without its suffix", {}, 0, kCherrySuffix, 0, false,
       "bld: DUP format error 52\r\nbld: term \"alpha\\Fx05\" zqfstell 6158\r\nE bld\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_pair(pair, kZonesAtEnd);
    Bytes ref = zq::test::read_bytes(kRup);
    ref.insert(ref.end(), c.appended.begin(), c.appended.end());
    if (c.cut != 0) ref.resize(c.cut);
    zq::test::write_bytes(kRup, ref);
    if (c.at != 0) {
      Bytes dct = zq::test::read_bytes(kDup);
      const std::size_t first = dct[6] * 256u + dct[2] * 256u;
      dct[first + c.at] = static_cast<unsigned char>(c.value);
      zq::test::write_bytes(kDup, dct);
    }
    fresh_log();
    const int32_t result = zqidreck(s_, "bld", "coll", log_, "DUP", kDup, "RUP", kRup, nullptr);
    EXPECT_EQ(result == 0, c.clean) << result;
    if (!c.clean) {
      EXPECT_NE(zqegerr(s_), 0);
    }
    EXPECT_EQ(log(), head + c.lines);
  }
}

TEST_F(WordStream, CheckWritesItsOwnReport) {
  write_pair({{sort_key("alpha", 5, kZonesAtEnd), 1, 3}}, kZonesAtEnd);
  EXPECT_EQ(zqidreck(s_, "bld", "coll", nullptr, "DUP", kDup, "RUP", kRup, "check.txt"), 0);
  EXPECT_EQ(zq::test::read_file("check.txt"), "A bld coll\r\n\tDUP = n.dup\r\n\tRUP = n.rup\r\nB bld coll\r\n");
  // A dictionary that cannot be opened fails the check with its line.
  EXPECT_NE(zqidreck(s_, "bld", "coll", nullptr, "DUP", "none.dup", "RUP", kRup, "check.txt"), 0);
  const std::string report = zq::test::read_file("check.txt");
  EXPECT_NE(report.find("bld: zqdctopn() failed DUP none.dup zqerrno 10\r\nE bld\r\n"), std::string::npos) << report;
  EXPECT_EQ(zqidreck(s_, "bld", "coll", nullptr, "DUP", kDup, "RUP", kRup, "no/such/dir/check.txt"), -1);
  expect_error(ZQEOPWR, zq::WHO_ZQIDRECK);
  // A report of its own that cannot be written fails the check with the
  // write's error.
  {
    auto fault = zq::test::FailCall<&zq::platform::FileCalls::write>::from(zq::platform::file_calls, 1, ENOSPC);
    EXPECT_EQ(zqidreck(s_, "bld", "coll", nullptr, "DUP", kDup, "RUP", kRup, "check.txt"), -1);
  }
  EXPECT_EQ(zqegerr(s_), ZQENOSPC);
}

}  // namespace
