// Tests of the filter chain opener and the filter lookup: chains are built
// from filters of the tests' own, registered through the lookup's test seam,
// and from the source filter "s" over real files.
#include "bpi/documents/filter_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/runtime/session.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

// What the test filters were asked, in order: "info <element>", "open
// <element>", "close".
std::vector<std::string> calls;

// The bytes the memory source reads.
const char* source_text = "";

std::string own_options(const char* element) {
  const char* end = element;
  while (*end != '\0' && *end != ':' && *end != '!') ++end;
  return std::string(element, end);
}

// The memory source "m" (and, for the reverse lookup, "s"): reads
// source_text through a 4-byte buffer. Its position word holds the offset of
// the next byte in the bits above the low 8, which the generic tell uses;
// with option "z" it has no position word and keeps the offset in its
// private area.
int32_t memory_info(ZQSESS*, const char*, const char* element, ZQFINFO* info) noexcept {
  calls.push_back("info " + std::string(element));
  info->flags = ZQFISRC;
  info->buffer_size = 4;
  if (own_options(element).find('z') != std::string::npos) {
    info->position_words = 0;
    info->private_size = sizeof(std::size_t);
  }
  return 0;
}

int32_t memory_fill(ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  auto* kept = static_cast<std::size_t*>(layer->priv);
  const std::size_t offset = layer->nwords > 0 ? words[0] >> 8 : *kept;
  const std::size_t left = std::strlen(source_text) - std::min(offset, std::strlen(source_text));
  const auto n = static_cast<int16_t>(std::min<std::size_t>(left, static_cast<std::size_t>(layer->bufsize)));
  std::memcpy(layer->base, source_text + offset, static_cast<std::size_t>(n));
  layer->len = n;
  if (layer->nwords > 0) {
    words[0] += static_cast<ZQSPOS>(n) << 8;
  } else {
    *kept += static_cast<std::size_t>(n);
  }
  return zqfbchk(layer);
}

int32_t logged_close(ZQSTREAM*) noexcept {
  calls.emplace_back("close");
  return 0;
}

int32_t memory_open(const char*, const char* element, ZQSTREAM* layer, int32_t) noexcept {
  calls.push_back("open " + std::string(element));
  layer->fill = memory_fill;
  layer->close = logged_close;
  return 0;
}

// The upper-casing filter "u": default needs, reads its inner layer.
int32_t upper_fill(ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  int16_t n = 0;
  while (n < layer->bufsize) {
    const int32_t c = ZQFGETC(layer->next);
    if (c < 0) break;
    layer->base[n++] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  layer->len = n;
  words[0] += static_cast<ZQSPOS>(n) << 8;
  return zqfbchk(layer);
}

// With option "4" it has a 4-byte buffer.
int32_t logged_info(ZQSESS*, const char*, const char* element, ZQFINFO* info) noexcept {
  calls.push_back("info " + std::string(element));
  if (own_options(element).find('4') != std::string::npos) info->buffer_size = 4;
  return 0;
}

int32_t upper_open(const char*, const char* element, ZQSTREAM* layer, int32_t) noexcept {
  calls.push_back("open " + std::string(element));
  layer->fill = upper_fill;
  layer->close = logged_close;
  return 0;
}

// "wide": a 300-byte buffer; with option "o" a 255-byte buffer and
// ZQFIOWNP instead. With option "t" its open installs tell and seek of its
// own.
int32_t own_tell(ZQSTREAM*, ZQSPOS* words) noexcept {
  words[0] = 0;
  return 0;
}
int32_t own_seek(ZQSTREAM*, const ZQSPOS*) noexcept { return 0; }

int32_t wide_info(ZQSESS*, const char*, const char* element, ZQFINFO* info) noexcept {
  const std::string options = own_options(element);
  if (options.find('o') != std::string::npos) {
    info->flags = ZQFIOWNP;
  } else {
    info->buffer_size = 300;
  }
  return 0;
}

int32_t wide_open(const char*, const char* element, ZQSTREAM* layer, int32_t) noexcept {
  layer->fill = upper_fill;
  if (own_options(element).find('t') != std::string::npos) {
    layer->tell = own_tell;
    layer->seek = own_seek;
  }
  return 0;
}

// "inv" + a letter: an info record with one invalid word.
int32_t invalid_info(ZQSESS*, const char*, const char* element, ZQFINFO* info) noexcept {
  switch (element[3]) {
    case 'f': info->flags = 64; break;
    case 'n': info->flags = -1; break;
    case 'w': info->position_words = 65536; break;
    case 'v': info->position_words = -1; break;
    case 'b': info->buffer_size = -1; break;
    case 'p': info->private_size = -1; break;
    case 'e': info->extra_size = -1; break;
    case 'x': info->extra_size = 1 << 20; break;  // valid, but a large block
    default: break;
  }
  return 0;
}

int32_t plain_open(const char*, const char*, ZQSTREAM*, int32_t) noexcept { return 0; }

// "failopen": its open fails with an error of its own.
constexpr int32_t kFilterError = 77;
constexpr int32_t kFilterWho = 4242;
int32_t failing_open(const char*, const char*, ZQSTREAM* layer, int32_t) noexcept {
  zq::fail(layer->session, kFilterError, kFilterWho);
  return -9;
}

// "failinfo": its info routine fails.
int32_t failing_info(ZQSESS* s, const char*, const char*, ZQFINFO*) noexcept {
  zq::fail(s, kFilterError, kFilterWho);
  return 5;
}

// "bare": needs no bytes at all, so it gets no layer of its own.
int32_t bare_info(ZQSESS*, const char*, const char* element, ZQFINFO* info) noexcept {
  calls.push_back("info " + std::string(element));
  info->buffer_size = 0;
  info->position_words = 0;
  return 0;
}

int32_t bare_open(const char*, const char* element, ZQSTREAM*, int32_t) noexcept {
  calls.push_back("open " + std::string(element));
  return 0;
}

// "attr": wants the document's attributes; records the mode words it saw.
int32_t attr_info(ZQSESS*, const char*, const char*, ZQFINFO* info) noexcept {
  calls.push_back("modes " + std::to_string(info->mode0) + " " + std::to_string(info->mode1));
  info->flags |= ZQFIATTR;
  return 0;
}

const zq::FilterRow kTestRows[] = {
    {"m*", memory_open, memory_info},
    {"s*", memory_open, memory_info},  // reached only through the reverse lookup
    {"u*", upper_open, logged_info},
    {"wide*", wide_open, wide_info},
    {"inv*", plain_open, invalid_info},
    {"failopen", failing_open, logged_info},
    {"failinfo", plain_open, failing_info},
    {"bare", bare_open, bare_info},
    {"attr", plain_open, attr_info},
    {"noinfo", memory_open, nullptr},
    {"noopen", nullptr, nullptr},
    {nullptr, nullptr, nullptr},
};

// Mode word 0 with the reverse-lookup bit: the test "s" replaces the real one.
const int32_t kReverse[] = {349, 7};

class FilterChainTest : public zq::test::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    zq::set_test_filters(kTestRows);
    calls.clear();
    source_text = "hello, filter chain";
  }
  void TearDown() override {
    zq::set_test_filters(nullptr);
    SessionTest::TearDown();
  }

  // Opens spec; returns the result and leaves the chain in chain_.
  int32_t open_spec(const char* spec, const int32_t* modes = nullptr, int32_t count = 0) {
    chain_ = reinterpret_cast<ZQSTREAM*>(this);  // zqfhop must clear it
    return zqfhop(s_, "doc", spec, modes, count, &chain_);
  }

  static std::string read_all(ZQSTREAM* chain) {
    std::string text;
    for (int32_t c = ZQFGETC(chain); c >= 0; c = ZQFGETC(chain)) text += static_cast<char>(c);
    return text;
  }

  ZQSTREAM* chain_ = nullptr;
};

// -------------------------------------------------------------------------
// Name comparison and lookup
// -------------------------------------------------------------------------

TEST_F(FilterChainTest, NameComparisonFollowsThePatternRules) {
  struct Case {
    const char* pattern;
    const char* element;
    int32_t expected;
  } const cases[] = {
      {"nt*", "nti", 0},      {"nt*", "nto:s", 0},  {"nt*", "nt", 0},         {"nt*", "n", 1},
      {"rl", "rl", 0},        {"rl", "rl/name", 0}, {"rl", "rl!x", 0},        {"rl", "rl:s", 0},
      {"rl", "rlx", -1},      {"rl", "r", 1},       {"rl", "ra", 1},          {"rl", "rz", -1},
      {"s*", "", 1},          {"s", "S", 1},        {"s\xff", "s\x01", 1},    {"*", "anything", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zqfhmtch(s_, c.pattern, c.element), c.expected) << c.pattern << " vs " << c.element;
  }
}

TEST_F(FilterChainTest, LookupFindsBuiltInFirstUnlessReversed) {
  ZQFLTOPEN open = nullptr;
  ZQFLTINFO info = nullptr;
  ASSERT_EQ(zqfbifnd(s_, "s#3", &open, &info), 0);
  EXPECT_EQ(open, zqfsop);
  EXPECT_EQ(info, zqfsin);
  EXPECT_EQ(zqfbifnd(s_, "u", &open, &info), 2);  // the test rows are not built in

  ASSERT_EQ(zqfhfind(s_, "s", &open, &info, 0), 0);
  EXPECT_EQ(open, zqfsop);
  ASSERT_EQ(zqfhfind(s_, "s", &open, &info, 1), 0);
  EXPECT_EQ(open, memory_open);
  ASSERT_EQ(zqfhfind(s_, "u/i=latin", &open, &info, 0), 0);
  EXPECT_EQ(open, upper_open);
}

TEST_F(FilterChainTest, LookupOfAnUnknownFilterFails) {
  ZQFLTOPEN open = upper_open;
  ZQFLTINFO info = logged_info;
  EXPECT_EQ(zqfhfind(s_, "zz", &open, &info, 0), 2);
  expect_error(ZQENOFILT, zq::WHO_ZQFHFIND);
  EXPECT_EQ(open, nullptr);
  EXPECT_EQ(zqfhfind(s_, "noopen", &open, &info, 1), 1);
  expect_error(ZQENOFILT, zq::WHO_ZQFHFIND);

  EXPECT_EQ(open_spec("u:zz:m"), -1);
  expect_error(ZQENOFILT, zq::WHO_ZQFHFIND);
  EXPECT_EQ(chain_, nullptr);
}

// -------------------------------------------------------------------------
// Arguments and the filter spec
// -------------------------------------------------------------------------

TEST_F(FilterChainTest, ArgumentChecksLastFailingOneDecides) {
  const int32_t modes[] = {348};
  struct Case {
    const char* file_name;
    const char* spec;
    bool with_out;
    const int32_t* modes;
    int32_t count;
    int32_t expected;
  } const cases[] = {
      {nullptr, "m", true, modes, 1, -302},
      {"doc", nullptr, true, modes, 1, -303},
      {nullptr, nullptr, false, modes, 1, -304},
      {nullptr, nullptr, false, nullptr, 1, -305},
      {"doc", "m", true, nullptr, 2, -305},
  };
  for (const Case& c : cases) {
    ZQSTREAM* out = reinterpret_cast<ZQSTREAM*>(this);
    EXPECT_EQ(zqfhop(s_, c.file_name, c.spec, c.modes, c.count, c.with_out ? &out : nullptr), c.expected);
    expect_error(ZQEARG, zq::WHO_ZQFHOP);
    if (c.with_out) {
      EXPECT_EQ(out, nullptr);
    }
  }
  ZQSTREAM* out = reinterpret_cast<ZQSTREAM*>(this);
  EXPECT_EQ(zqfhop(nullptr, "doc", "m", nullptr, 0, &out), -200);
  EXPECT_EQ(out, reinterpret_cast<ZQSTREAM*>(this));
  EXPECT_TRUE(calls.empty());
}

TEST_F(FilterChainTest, SpecLengthLimits) {
  // "u/" padded with options to n characters, then ":m" (a source) or not.
  auto spec_of = [](std::size_t length, bool source) {
    std::string spec = "u/";
    spec.append(length - spec.size() - (source ? 2 : 0), 'x');
    if (source) spec += ":m";
    return spec;
  };
  struct Case {
    std::size_t length;
    bool source;
    int32_t expected;
  } const cases[] = {
      {255, true, 0}, {256, true, -1}, {300, true, -1}, {252, false, 0},
      {253, false, -1}, {255, false, -1},
  };
  for (const Case& c : cases) {
    const std::string spec = spec_of(c.length, c.source);
    ASSERT_EQ(spec.size(), c.length);
    // Without a source the reverse lookup makes the appended "s" the test one.
    EXPECT_EQ(open_spec(spec.c_str(), kReverse, 1), c.expected) << c.length << (c.source ? " with source" : "");
    if (c.expected == 0) {
      EXPECT_EQ(zqfclose(chain_), 0);
    } else {
      expect_error(ZQETOOBIG, zq::WHO_ZQFHOP);
      EXPECT_EQ(chain_, nullptr);
    }
  }
}

TEST_F(FilterChainTest, OpeningClearsTheErrorMessage) {
  ASSERT_EQ(zqesmsg(s_, "left from before"), 0);
  ASSERT_EQ(open_spec("m"), 0);
  ASSERT_NE(zqegmsg(s_), nullptr);
  EXPECT_STREQ(zqegmsg(s_), "");
  EXPECT_EQ(zqfclose(chain_), 0);
}

// -------------------------------------------------------------------------
// Building and reading chains
// -------------------------------------------------------------------------

TEST_F(FilterChainTest, LayersAreAskedInnermostFirstAndReadAsOne) {
  ASSERT_EQ(open_spec("u:bare:mz!chain text"), 0);
  ASSERT_NE(chain_, nullptr);
  // Each filter sees the rest of the filter spec behind its element; "bare" (no
  // bytes, nothing positioned inside it) has no layer of its own and is
  // handed that of "mz".
  const std::vector<std::string> expected = {
      "info mz!chain text",      "info bare:mz!chain text", "info u:bare:mz!chain text",
      "open mz!chain text",      "open bare:mz!chain text", "open u:bare:mz!chain text",
  };
  EXPECT_EQ(calls, expected);
  ASSERT_NE(chain_->next, nullptr);
  EXPECT_EQ(chain_->next->next, nullptr);
  EXPECT_EQ(chain_->bufsize, 255);
  EXPECT_EQ(chain_->next->bufsize, 4);
  EXPECT_EQ(chain_->allocsize, chain_->next->allocsize);
  EXPECT_EQ(chain_->mode[0], 348);
  EXPECT_EQ(chain_->mode[1], 0);

  EXPECT_EQ(read_all(chain_), "HELLO, FILTER CHAIN");
  calls.clear();
  // One block: freeing the outermost layer frees it all (ASan checks), after
  // every layer's close ran.
  EXPECT_EQ(zqfclose(chain_), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"close", "close"}));
}

TEST_F(FilterChainTest, PositionsOfAChainOfSeveralLayersCanBeRestored) {
  source_text = "abcdefghijklmnopqrstuvwxyz";
  // 4-byte buffers throughout, so that every layer refills many times.
  ASSERT_EQ(open_spec("u4:u4:m"), 0);
  ASSERT_EQ(zqftsize(chain_), 3);
  ZQSPOS start[3] = {};
  ASSERT_EQ(zqftell(chain_, start), 0);
  std::string head;
  for (int i = 0; i < 10; ++i) head += static_cast<char>(ZQFGETC(chain_));
  EXPECT_EQ(head, "ABCDEFGHIJ");
  ZQSPOS middle[3] = {};
  ASSERT_EQ(zqftell(chain_, middle), 0);
  EXPECT_EQ(read_all(chain_), "KLMNOPQRSTUVWXYZ");
  ASSERT_EQ(zqfseek(chain_, middle), 0);
  EXPECT_EQ(read_all(chain_), "KLMNOPQRSTUVWXYZ");
  // The chain's start, saved by the opener, is a valid place to return to.
  ASSERT_EQ(zqfseek(chain_, start), 0);
  EXPECT_EQ(read_all(chain_), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(zqfclose(chain_), 0);
}

TEST_F(FilterChainTest, ModeWordsReachEveryLayerAndInfoRecord) {
  const int32_t modes[] = {184, 1};
  ASSERT_EQ(open_spec("attr:u:m", modes, 2), 0);
  EXPECT_EQ(calls.front(), "info m");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "modes 184 1"), calls.end());
  for (ZQSTREAM* layer = chain_; layer != nullptr; layer = layer->next) {
    EXPECT_EQ(layer->mode[0], 184);
    EXPECT_EQ(layer->mode[1], 1);
  }
  EXPECT_EQ(zqfclose(chain_), 0);

  calls.clear();
  ASSERT_EQ(open_spec("attr:m", modes, 1), 0);  // word 1 keeps its default
  EXPECT_NE(std::find(calls.begin(), calls.end(), "modes 184 0"), calls.end());
  EXPECT_EQ(zqfclose(chain_), 0);
}

TEST_F(FilterChainTest, ASpecWithoutASourceGetsSAppended) {
  // Reverse lookup: the appended "s" is the test memory source.
  ASSERT_EQ(open_spec("u/i=latin", kReverse, 2), 0);
  const std::vector<std::string> expected = {
      "info u/i=latin", "info s", "info u/i=latin", "open s", "open u/i=latin",
  };
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(read_all(chain_), "HELLO, FILTER CHAIN");
  EXPECT_EQ(zqfclose(chain_), 0);

  // So does the empty spec, which is "s" alone.
  calls.clear();
  ASSERT_EQ(open_spec("", kReverse, 1), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"info s", "open s"}));
  EXPECT_EQ(read_all(chain_), "hello, filter chain");
  EXPECT_EQ(zqfclose(chain_), 0);
}

TEST_F(FilterChainTest, ASourceMustBeInnermost) {
  EXPECT_EQ(open_spec("m:u", kReverse, 1), -1);  // the appended "s" is the test source
  expect_error(ZQEFULL, zq::WHO_ZQFHOP);
  EXPECT_EQ(chain_, nullptr);
  EXPECT_EQ(open_spec("m:m", kReverse, 1), -1);
  expect_error(ZQEFULL, zq::WHO_ZQFHOP);
  // Nothing was opened: the refusal comes in the info pass.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("open", 0) == 0; }),
            0);
}

TEST_F(FilterChainTest, InvalidInfoRecordsAreRefused) {
  for (const char* spec : {"invf:m", "invn:m", "invw:m", "invv:m", "invb:m", "invp:m", "inve:m"}) {
    EXPECT_EQ(open_spec(spec), -400) << spec;
    expect_error(ZQEARG, zq::WHO_ZQFHOP);
    EXPECT_EQ(chain_, nullptr);
  }
  // The limits themselves are accepted.
  ASSERT_EQ(open_spec("inv:m"), 0);
  EXPECT_EQ(zqfclose(chain_), 0);
}

TEST_F(FilterChainTest, NoMemoryForTheTableOrTheBlock) {
  {
    zq::test::LimitedHeap::Guard heap(300);  // below the working table
    EXPECT_EQ(open_spec("m"), -1);
    expect_error(ZQENOMEM, zq::WHO_ZQFHOP);
    EXPECT_EQ(chain_, nullptr);
  }
  {
    zq::test::LimitedHeap::Guard heap(100000);  // below the chain's block
    EXPECT_EQ(open_spec("invx:m"), -1);
    expect_error(ZQENOMEM, zq::WHO_ZQFHOP);
    EXPECT_EQ(chain_, nullptr);
  }
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open m"), 0);
}

TEST_F(FilterChainTest, AFailingInfoRoutineEndsTheBuild) {
  EXPECT_EQ(open_spec("failinfo:m"), -1);
  expect_error(kFilterError, kFilterWho);
  EXPECT_EQ(chain_, nullptr);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open m"), 0);
}

TEST_F(FilterChainTest, AFailingOpenClosesTheChainAndKeepsItsError) {
  EXPECT_EQ(open_spec("u:failopen:m"), -9);
  expect_error(kFilterError, kFilterWho);
  EXPECT_EQ(chain_, nullptr);
  // "m" was opened and closed; "u" was never opened (its default close ran).
  EXPECT_EQ(calls.back(), "close");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open m"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open u:failopen:m"), 0);
}

TEST_F(FilterChainTest, LargeBuffersAndOwnPositionsNeedTheirOwnTellAndSeek) {
  struct Case {
    const char* spec;
    int32_t expected;
  } const cases[] = {
      {"wide:m", -1},    // 300 bytes with the generic tell and seek
      {"wideo:m", -1},   // ZQFIOWNP with the generic tell and seek
      {"widet:m", 0},    // 300 bytes, its own tell and seek
      {"wideot:m", 0},   // ZQFIOWNP, its own tell and seek
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_spec(c.spec), c.expected) << c.spec;
    if (c.expected == 0) {
      EXPECT_EQ(zqfclose(chain_), 0);
    } else {
      expect_error(ZQENOTSUP, zq::WHO_ZQFHOP);
      EXPECT_EQ(chain_, nullptr);
      EXPECT_EQ(calls.back(), "close");  // the source opened below it was closed
    }
  }
}

TEST_F(FilterChainTest, AFilterWithoutAnInfoRoutineGetsTheDefaults) {
  // "noinfo" is not a source, so "s" (the test one) is appended below it.
  ASSERT_EQ(open_spec("noinfo", kReverse, 1), 0);
  EXPECT_EQ(chain_->bufsize, 255);
  EXPECT_EQ(chain_->nwords, 1);
  EXPECT_EQ(zqfclose(chain_), 0);
}

TEST_F(FilterChainTest, ReverseLookupComesFromModeWordZero) {
  // Without the bit the built-in "s" is found, which the test rows cannot
  // stand in for; with it, the test source is.
  const int32_t forward[] = {348};
  ASSERT_EQ(open_spec("s", kReverse, 1), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"info s", "open s"}));
  EXPECT_EQ(zqfclose(chain_), 0);
  calls.clear();
  (void)open_spec("s", forward, 1);
  EXPECT_TRUE(calls.empty());
  if (chain_ != nullptr) {
    EXPECT_EQ(zqfclose(chain_), 0);
  }
}

// -------------------------------------------------------------------------
// Untrusted specs
// -------------------------------------------------------------------------

TEST_F(FilterChainTest, UntrustedSpecsMayNotNameDescriptorsOrWrite) {
  for (const char* spec : {"s#3", "sr#0", "sw", "sa", "s+", "sW", "sA", "sr+", "sb+", "u:sw", "u:s#3!x"}) {
    ZQSTREAM* chain = reinterpret_cast<ZQSTREAM*>(this);
    EXPECT_EQ(zq::open_chain(s_, "doc", spec, nullptr, 0, true, &chain), -1) << spec;
    expect_error(ZQEARG, zq::WHO_ZQFHOP);
    EXPECT_EQ(chain, nullptr);
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(FilterChainTest, ZqfhcatrAsksEveryFilterUpToTheChainText) {
  struct Case {
    const char* spec;
    int32_t expected;
  } const cases[] = {
      {"", 0}, {"u:m", 0}, {"attr:m", 1}, {"u:attr", 1}, {"attr!x", 0}, {"u:attr!x", 0}, {"u:zz", -1},
      {"failinfo:attr", -1},
  };
  for (const Case& c : cases) {
    calls.clear();
    EXPECT_EQ(zqfhcatr(s_, "doc", c.spec), c.expected) << c.spec;
  }
  calls.clear();
  ASSERT_EQ(zqfhcatr(s_, "doc", "attr"), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"modes 64 3"}));
}

// -------------------------------------------------------------------------
// Chains over files, through the source filter "s"
// -------------------------------------------------------------------------

class SourceChainTest : public zq::test::FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    std::FILE* f = std::fopen("doc.txt", "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("text of the document", f);
    std::fclose(f);
    zq::set_test_filters(kTestRows);
    calls.clear();
  }
  void TearDown() override {
    zq::set_test_filters(nullptr);
    FreshSessionTest::TearDown();
  }
};

TEST_F(SourceChainTest, FiltersWithoutASourceReadTheFileThroughAnAppendedS) {
  ZQSTREAM* chain = zqfopn(s_, "doc.txt", "u/i=latin:u4");
  ASSERT_NE(chain, nullptr) << zqegerr(s_) << " " << zqegwho(s_);
  ASSERT_NE(chain->next, nullptr);
  ASSERT_NE(chain->next->next, nullptr);
  EXPECT_EQ(chain->next->next->next, nullptr);
  EXPECT_EQ(calls.back(), "open u/i=latin:u4");
  std::string text;
  for (int32_t c = ZQFGETC(chain); c >= 0; c = ZQFGETC(chain)) text += static_cast<char>(c);
  EXPECT_EQ(text, "TEXT OF THE DOCUMENT");
  EXPECT_EQ(zqfclose(chain), 0);
}

TEST_F(SourceChainTest, AnEmptySpecReadsTheFileThroughS) {
  ZQSTREAM* chain = zqfopn(s_, "doc.txt", "");
  ASSERT_NE(chain, nullptr) << zqegerr(s_) << " " << zqegwho(s_);
  EXPECT_EQ(chain->next, nullptr);
  std::string text;
  for (int32_t c = ZQFGETC(chain); c >= 0; c = ZQFGETC(chain)) text += static_cast<char>(c);
  EXPECT_EQ(text, "text of the document");
  EXPECT_EQ(zqfclose(chain), 0);

  EXPECT_EQ(zqfopn(s_, "missing.txt", "s"), nullptr);
}

TEST_F(SourceChainTest, UntrustedSpecsMayStillRead) {
  for (const char* spec : {"s", "sr", "srb", ""}) {
    ZQSTREAM* chain = nullptr;
    ASSERT_EQ(zq::open_chain(s_, "doc.txt", spec, nullptr, 0, true, &chain), 0) << spec;
    EXPECT_EQ(ZQFGETC(chain), 't');
    EXPECT_EQ(zqfclose(chain), 0);
  }
}

TEST_F(SourceChainTest, ADescriptorChainReadsTheOpenDescriptor) {
  const int32_t fd = zqrfopen(s_, "doc.txt", ZQRFREAD, 0);
  ASSERT_GE(fd, 0);
  ZQSTREAM* chain = zqfdopen(s_, fd, "s");
  ASSERT_NE(chain, nullptr) << zqegerr(s_) << " " << zqegwho(s_);
  EXPECT_EQ(ZQFGETC(chain), 't');
  EXPECT_EQ(zqfclose(chain), 0);  // closes the descriptor too

  EXPECT_EQ(zqfdopen(s_, -1, "s"), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQFHOP);
  EXPECT_EQ(zqfdopen(s_, 100000, "s"), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQFHOP);
}

}  // namespace
