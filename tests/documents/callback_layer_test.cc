// Tests of the callback layer "f" (zqffop) over file chains, with a scripted
// application callback, and of the small-file cache zqfbop with the
// document-access block it lives in (zqfxin, zqfxte).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bpi/documents/filter_chain.h"
#include "bpi/who.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using Bytes = std::string;

// The markup the layer writes around the text and an insert.
const Bytes kTextStart = "\x9B" "3v";
const Bytes kInsertStart = "\x9B" "4v" "\x9B" "32701m";
const Bytes kInsertEnd = "\x9B" "32721m" "\x9B" "3v" "\x9B" "]";

Bytes rest(ZQSTREAM* stream) {
  Bytes got;
  for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) got.push_back(static_cast<char>(c));
  return got;
}

Bytes take(ZQSTREAM* stream, int count) {
  Bytes got;
  for (int i = 0; i < count; ++i) {
    const int32_t c = ZQFGETC(stream);
    if (c < 0) break;
    got.push_back(static_cast<char>(c));
  }
  return got;
}

// The scripted callback: one word, the offset in the insert, which it hands
// out at most piece bytes a read. It takes a sequence CSI "5[" only, and logs
// every operation.
struct Script {
  Bytes insert = "INSERTED";
  int32_t piece = 3;
  int32_t words = 1;
  int32_t open_result = 42;
  bool fail_first_tell = false;
  bool fail_tells = false;
  bool fail_seeks = false;
  bool overclaim = false;  // a read answers one byte more than the buffer holds
  int32_t offset = 0;
  std::vector<std::string> log;
};
Script* script = nullptr;

int32_t scripted(ZQSESS*, int32_t op, int32_t handle, ZQSTREAM* stream, void* record, int32_t count) {
  Script& sc = *script;
  auto* words = static_cast<ZQSPOS*>(record);
  switch (op) {
    case 0: {
      auto* word = static_cast<int32_t*>(record);
      sc.log.push_back("open " + std::to_string(handle) + " " + std::to_string(*word));
      *word = sc.words;
      return sc.open_result;
    }
    case 1: {
      const auto* entries = static_cast<const int32_t*>(record);
      sc.log.push_back("sequence " + std::to_string(count) + " " + std::to_string(entries[2]));
      EXPECT_NE(stream, nullptr);
      if (count < 3 || entries[2] != 5) return 1;
      sc.offset = 0;
      return 0;
    }
    case 2:
      EXPECT_EQ(handle, 42);
      if (sc.fail_first_tell || sc.fail_tells) return -1;
      if (count > 0) words[0] = static_cast<ZQSPOS>(sc.offset);
      sc.log.push_back("tell " + std::to_string(sc.offset));
      return 0;
    case 3:
      if (sc.fail_seeks) return -1;
      sc.offset = static_cast<int32_t>(words[0]);
      sc.log.push_back("seek " + std::to_string(sc.offset));
      return 0;
    case 4: {
      int32_t n = static_cast<int32_t>(sc.insert.size()) - sc.offset;
      if (n > sc.piece) n = sc.piece;
      if (n > count) n = count;
      if (n <= 0) return 0;
      if (sc.overclaim) return count + 1;
      std::memcpy(record, sc.insert.data() + sc.offset, static_cast<std::size_t>(n));
      sc.offset += n;
      sc.log.push_back("read " + std::to_string(n));
      return n;
    }
    case 5:
      sc.log.push_back("close");
      return 0;
    default:
      ADD_FAILURE() << "operation " << op;
      return -1;
  }
}

// A pass-through filter with three position words of its own: over "s" an
// inner chain of four words.
int32_t wide_fill(ZQSTREAM* layer) noexcept {
  if (zqfbinit(layer) == nullptr) return -1;
  int32_t n = 0;
  for (int32_t c; n < layer->bufsize && (c = ZQFGETC(layer->next)) >= 0;) layer->base[n++] = static_cast<unsigned char>(c);
  layer->len = static_cast<int16_t>(n);
  return zqfbchk(layer);
}
int32_t wide_open(const char*, const char*, ZQSTREAM* layer, int32_t) noexcept {
  layer->fill = wide_fill;
  return 0;
}
int32_t wide_info(ZQSESS*, const char*, const char*, ZQFINFO* info) noexcept {
  info->position_words = 3;
  return 0;
}
const zq::FilterRow kFilters[] = {{"w3", wide_open, wide_info}, {nullptr, nullptr, nullptr}};

class CallbackLayerTest : public zq::test::FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    ASSERT_EQ(zqfxin(s_), 0);
    script = &script_;
    zq::set_test_filters(kFilters);
  }
  void TearDown() override {
    zq::set_test_filters(nullptr);
    script = nullptr;
    EXPECT_EQ(zqfxte(s_, 0), 0);
    FreshSessionTest::TearDown();
  }

  // An "f" layer over a chain reading text.
  ZQSTREAM* open_over(const Bytes& text, ZQFXTCB callback, int32_t flags, const char* spec = "s") {
    zq::test::write_file("doc", text);
    ZQSTREAM* inner = zqfopn(s_, "doc", spec);
    EXPECT_NE(inner, nullptr);
    if (inner == nullptr) return nullptr;
    ZQSTREAM* layer = zqffop(s_, inner, 7, callback, flags);
    EXPECT_NE(layer, nullptr) << zqegerr(s_);
    if (layer == nullptr) zqfclose(inner);
    return layer;
  }

  Bytes read_all(const Bytes& text, ZQFXTCB callback, int32_t flags) {
    ZQSTREAM* layer = open_over(text, callback, flags);
    if (layer == nullptr) return "(no layer)";
    const Bytes got = rest(layer);
    EXPECT_EQ(zqfclose(layer), 0);
    return got;
  }

  Script script_;
};

TEST_F(CallbackLayerTest, ScriptedCallbackInsertsAtItsSequence) {
  ZQSTREAM* layer = open_over("ab<i>c\x9B" "5[rest\x0C" "gone", scripted, 0);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(rest(layer), kTextStart + "abc" + kInsertStart + "INSERTED" + kInsertEnd + "rest");
  EXPECT_EQ(zqfclose(layer), 0);
  const std::vector<std::string> expected = {
      "open 7 0", "tell 0",                            // built: flags in, one word out, first tell
      "sequence 3 5", "tell 0",                        // CSI "5[" taken
      "seek 0", "read 3", "tell 3", "seek 3", "read 3", "tell 6", "seek 6", "read 2", "tell 8",
      "seek 8",                                        // nothing more: the insert ends
      "close",
  };
  EXPECT_EQ(script_.log, expected);
}

TEST_F(CallbackLayerTest, SeekRestoresTheCallbacksState) {
  ZQSTREAM* layer = open_over("x\x9B" "5[tail", scripted, 0);
  ASSERT_NE(layer, nullptr);
  const Bytes head = take(layer, static_cast<int>(kTextStart.size() + 1 + kInsertStart.size()) + 4);
  EXPECT_EQ(head, kTextStart + "x" + kInsertStart + "INSE");
  ZQSPOS position[4] = {};
  ASSERT_EQ(zqftsize(layer), 3);  // the callback's word, the state word, "s"
  ASSERT_EQ(zqftell(layer, position), 0);
  const Bytes tail = rest(layer);
  EXPECT_EQ(tail, "RTED" + kInsertEnd + "tail");
  ASSERT_EQ(zqfseek(layer, position), 0);
  EXPECT_EQ(script_.offset, 6);  // sought back to the piece "SER", then read it again
  EXPECT_EQ(rest(layer), tail);
  EXPECT_EQ(zqfclose(layer), 0);
}

TEST_F(CallbackLayerTest, WithoutCallback) {
  struct Case {
    Bytes text;
    int32_t flags;
    Bytes expected;
  };
  const Case cases[] = {
      // A sequence "[" stays text; tags go, a form feed ends the text.
      {"a\x9B" "5[b<tag x>c\x0C" "d", 0, kTextStart + "a\x9B" "5[bc"},
      // Escapes decoded (an escaped "<" starts no tag), ESC "[" is CSI.
      {"\\<x\\Fx41\x1B[1m\x1Bq", 0, kTextStart + "<xA\x9B" "1m\x1Bq"},
      // Raw: no markup, tags kept.
      {"<b>x\x0C" "y", ZQFFRAW, "<b>x"},
      {"", 0, kTextStart},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all(c.text, nullptr, c.flags), c.expected) << c.text;
}

TEST_F(CallbackLayerTest, RawInsert) {
  // Raw: no markup around the insert, a line feed when the refill would be
  // empty, the tag kept.
  EXPECT_EQ(read_all("<b>\x9B" "5[y", scripted, ZQFFRAW), "<b>INSERTEDy");
  EXPECT_EQ(read_all("\x9B" "5[y", scripted, ZQFFRAW), "\nINSERTEDy");
}

TEST_F(CallbackLayerTest, CallbackThatDeclinesOrCannotTell) {
  // A declined open and a failing first tell both give a layer without the
  // callback, which then sees nothing more; the second is closed at once.
  script_.open_result = -1;
  EXPECT_EQ(read_all("a\x9B" "5[b", scripted, 0), kTextStart + "a\x9B" "5[b");
  EXPECT_EQ(script_.log, std::vector<std::string>{"open 7 0"});

  script_ = Script{};
  script_.fail_first_tell = true;
  EXPECT_EQ(read_all("a\x9B" "5[b", scripted, 0), kTextStart + "a\x9B" "5[b");
  EXPECT_EQ(script_.log, (std::vector<std::string>{"open 7 0", "close"}));
  EXPECT_EQ(zqegerr(s_), 0);

  // A sequence the callback does not take stays in the text.
  script_ = Script{};
  EXPECT_EQ(read_all("\x9B" "4[z", scripted, 0), kTextStart + "\x9B" "4[z");
}

TEST_F(CallbackLayerTest, FailingCallbackOperations) {
  ZQSTREAM* layer = open_over("x\x9B" "5[y", scripted, 0);
  ASSERT_NE(layer, nullptr);
  ZQSPOS position[3] = {};
  ASSERT_EQ(zqftell(layer, position), 0);
  script_.fail_tells = true;
  EXPECT_EQ(zqftell(layer, position), -1);
  expect_error(ZQEIO, zq::WHO_CALLBACK_TELL);
  script_.fail_tells = false;
  script_.fail_seeks = true;
  EXPECT_EQ(zqfseek(layer, position), -1);
  expect_error(ZQEIO, zq::WHO_CALLBACK_SEEK);
  script_.fail_seeks = false;
  // A read that claims more than the buffer is a failed refill.
  EXPECT_EQ(take(layer, static_cast<int>(kTextStart.size() + 1 + kInsertStart.size())),
            kTextStart + "x" + kInsertStart);
  script_.overclaim = true;
  EXPECT_EQ(ZQFGETC(layer), -1);
  EXPECT_NE(layer->flags & ZQSFERR, 0);
  expect_error(ZQEARG, zq::WHO_CALLBACK_FILL);
  EXPECT_EQ(zqfclose(layer), 0);
}

TEST_F(CallbackLayerTest, CallbackSlotsAndArguments) {
  // All ten slots taken: the eleventh layer works without a callback.
  std::vector<ZQSTREAM*> layers;
  for (int i = 0; i < 10; ++i) layers.push_back(open_over("x", scripted, 0));
  script_.log.clear();
  ZQSTREAM* eleventh = open_over("x\x9B" "5[", scripted, 0);
  ASSERT_NE(eleventh, nullptr);
  EXPECT_TRUE(script_.log.empty());
  EXPECT_EQ(rest(eleventh), kTextStart + "x\x9B" "5[");
  EXPECT_EQ(zqfclose(eleventh), 0);
  for (ZQSTREAM* layer : layers) EXPECT_EQ(zqfclose(layer), 0);

  ZQSTREAM* inner = nullptr;
  ASSERT_EQ(zqfstro(s_, "x", &inner), 0);
  EXPECT_EQ(zqffop(s_, nullptr, 0, nullptr, 0), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQFFOP);
  script_.words = -1;
  EXPECT_EQ(zqffop(s_, inner, 0, scripted, 0), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQFFOP);
  ASSERT_EQ(zqfxte(s_, 0), 0);
  EXPECT_EQ(zqffop(s_, inner, 0, scripted, 0), nullptr);
  expect_error(ZQENOACT, zq::WHO_ZQFFOP);
  ASSERT_EQ(zqfxin(s_), 0);
  EXPECT_EQ(zqfclose(inner), 0);
}

TEST_F(CallbackLayerTest, KeepsTheInnerStreamOpen) {
  zq::test::write_file("doc", "first\x0C" "second");
  ZQSTREAM* inner = zqfopn(s_, "doc", "s");
  ASSERT_NE(inner, nullptr);
  ZQSTREAM* layer = zqffop(s_, inner, 0, nullptr, ZQFFRAW | ZQFFKEEP);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(rest(layer), "first");
  EXPECT_EQ(zqfclose(layer), 0);
  EXPECT_EQ(rest(inner), "second");
  EXPECT_EQ(zqfclose(inner), 0);
}

TEST_F(CallbackLayerTest, FourWordInnerChain) {
  // The saved area holds the layer's words and all four of the chain's.
  Bytes text;
  for (int i = 0; i < 1000; ++i) text.push_back(static_cast<char>('a' + i % 26));
  ZQSTREAM* layer = open_over(text, nullptr, ZQFFRAW, "w3:s");
  ASSERT_NE(layer, nullptr);
  ASSERT_EQ(zqftsize(layer), 5);
  EXPECT_EQ(take(layer, 400), text.substr(0, 400));
  ZQSPOS position[5] = {};
  ASSERT_EQ(zqftell(layer, position), 0);
  EXPECT_EQ(rest(layer), text.substr(400));
  ASSERT_EQ(zqfseek(layer, position), 0);
  EXPECT_EQ(rest(layer), text.substr(400));
  EXPECT_EQ(zqfclose(layer), 0);
}

// A position from elsewhere (another layer's, or damaged) changes neither
// the layer's raw mode nor whether its close leaves the inner stream open,
// and starts no insert on a layer without a callback.
TEST_F(CallbackLayerTest, PositionsFromElsewhere) {
  constexpr ZQSPOS kInsert = 0x1000, kKeep = 0x800, kRaw = 0x400;
  const Bytes text = "ab<t>cd" + Bytes(400, 'e');
  struct Case {
    int32_t flags;
    ZQSPOS set, clear;
    Bytes after;  // what follows the position taken after 2 bytes
  };
  const Case cases[] = {
      {0, kInsert | kRaw | kKeep, 0, "cd" + Bytes(400, 'e')},
      {ZQFFRAW | ZQFFKEEP, 0, kRaw | kKeep, "<t>cd" + Bytes(400, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    zq::test::write_file("doc", text);
    ZQSTREAM* inner = zqfopn(s_, "doc", "s");
    ASSERT_NE(inner, nullptr);
    ZQSTREAM* layer = zqffop(s_, inner, 0, nullptr, c.flags);
    ASSERT_NE(layer, nullptr);
    const int32_t skip = (c.flags & ZQFFRAW) != 0 ? 2 : static_cast<int32_t>(kTextStart.size()) + 2;
    EXPECT_EQ(take(layer, skip).substr(static_cast<std::size_t>(skip - 2)), "ab");
    ZQSPOS position[2] = {};
    ASSERT_EQ(zqftsize(layer), 2);
    ASSERT_EQ(zqftell(layer, position), 0);
    position[0] = (position[0] | c.set) & ~c.clear;
    ASSERT_EQ(zqfseek(layer, position), 0);
    EXPECT_EQ(rest(layer), c.after);
    EXPECT_EQ(zqfclose(layer), 0);
    if ((c.flags & ZQFFKEEP) != 0) {
      EXPECT_EQ(zqfclose(inner), 0);  // still open, and closed once
    }
  }
}

// A callback whose open runs the engine again: it lays a layer of its own
// with the scripted callback, or ends the document-access block. Its other
// operations answer as the scripted callback does.
enum class Reentry { kNestedLayer, kEndTheBlock };
Reentry reentry = Reentry::kNestedLayer;
ZQSTREAM* nested = nullptr;

int32_t reentering(ZQSESS* s, int32_t op, int32_t handle, ZQSTREAM* stream, void* record, int32_t count) {
  if (op != 0) return scripted(s, op, 42, stream, record, count);
  *static_cast<int32_t*>(record) = 1;
  if (reentry == Reentry::kEndTheBlock) {
    EXPECT_EQ(zqfxte(s, 0), 0);
    return 42;
  }
  ZQSTREAM* inner = nullptr;
  EXPECT_EQ(zqfstro(s, "n", &inner), 0);
  nested = zqffop(s, inner, handle, scripted, 0);
  EXPECT_NE(nested, nullptr);
  return 42;
}

// The slot is taken before the callback's open, which may lay layers of its
// own (each then holds a slot of its own) or end the block that holds the
// slots (the layer then comes back without its callback).
TEST_F(CallbackLayerTest, OpenThatRunsTheEngineAgain) {
  reentry = Reentry::kNestedLayer;
  ZQSTREAM* outer = open_over("x", reentering, 0);
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(nested, nullptr);
  EXPECT_NE(outer->state, 0);
  EXPECT_NE(nested->state, 0);
  EXPECT_NE(outer->state, nested->state);
  EXPECT_EQ(zqfclose(nested), 0);
  // Nine more layers fill the ten slots with the outer one; the next works
  // without its callback.
  std::vector<ZQSTREAM*> layers;
  for (int i = 0; i < 10; ++i) layers.push_back(open_over("y", scripted, 0));
  for (int i = 0; i < 9; ++i) EXPECT_NE(layers[static_cast<std::size_t>(i)]->state, 0) << i;
  EXPECT_EQ(layers[9]->state, 0);
  for (ZQSTREAM* layer : layers) EXPECT_EQ(zqfclose(layer), 0);
  EXPECT_EQ(zqfclose(outer), 0);

  reentry = Reentry::kEndTheBlock;
  script_.log.clear();
  ZQSTREAM* layer = open_over("a\x9B" "5[b", reentering, 0);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->state, 0);
  EXPECT_EQ(rest(layer), kTextStart + "a\x9B" "5[b");
  EXPECT_EQ(zqfclose(layer), 0);
  EXPECT_EQ(script_.log, std::vector<std::string>{"close"});
  ASSERT_EQ(zqfxin(s_), 0);
}

// ---------------------------------------------------------------------------
// The small-file cache
// ---------------------------------------------------------------------------

class SmallFileCacheTest : public zq::test::FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    ASSERT_EQ(zqfxin(s_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(zqfxte(s_, 0), 0);
    FreshSessionTest::TearDown();
  }

  // A key record: two bytes the cache passes over, then the text.
  static std::string key(const std::string& text) {
    std::string record(2, '\x01');
    record += text;
    return record;
  }
};

TEST_F(SmallFileCacheTest, ReadsAndPositionsA2048ByteFile) {
  Bytes content;
  for (int i = 0; i < 2048; ++i) content.push_back(static_cast<char>(i * 7));
  zq::test::write_file("big", content);
  ZQSTREAM* stream = zqfbop(s_, "big", key("7").c_str());
  ASSERT_NE(stream, nullptr) << zqegerr(s_);
  EXPECT_EQ(take(stream, 100), content.substr(0, 100));
  ZQSPOS at = 0;
  ASSERT_EQ(zqftell(stream, &at), 0);
  EXPECT_EQ(at & 0xFFFF, 100u);
  EXPECT_EQ(rest(stream), content.substr(100));
  ZQSPOS end = 0;
  ASSERT_EQ(zqftell(stream, &end), 0);
  EXPECT_EQ(end, (at & 0xFFFF0000u) | 2048u);
  ASSERT_EQ(zqfseek(stream, &at), 0);
  EXPECT_EQ(rest(stream), content.substr(100));
  EXPECT_EQ(zqfclose(stream), 0);

  // Closed: the slot is empty again.
  EXPECT_EQ(zqfseek(stream, &at), -1);
  expect_error(ZQEARG, zq::WHO_MEMORY_STREAM_SEEK);
  EXPECT_EQ(zqfclose(stream), -1);
  expect_error(ZQEARG, zq::WHO_MEMORY_STREAM_CLOSE);
}

TEST_F(SmallFileCacheTest, SameKeyAfterTheFileWasDeleted) {
  zq::test::write_file("small", "cached text");
  ZQSTREAM* first = zqfbop(s_, "small", key("12:s").c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(rest(first), "cached text");
  ASSERT_EQ(::unlink("small"), 0);
  ZQSTREAM* second = zqfbop(s_, "small", key("12").c_str());
  ASSERT_EQ(second, first);  // the session's one memory stream
  EXPECT_EQ(rest(second), "cached text");
  EXPECT_EQ(zqfclose(second), 0);
  EXPECT_EQ(zqfclose(first), 0);  // the second reference
  EXPECT_EQ(zqfbop(s_, "small", key("12").c_str()), nullptr);  // gone with its last reference
}

TEST_F(SmallFileCacheTest, Refusals) {
  zq::test::write_file("over", Bytes(2049, 'x'));
  zq::test::write_file("doc", "x");
  struct Case {
    const char* file;
    std::string record;
    int32_t error;
  };
  const Case cases[] = {
      {"over", key("1"), ZQETOOBIG}, {"doc", key("2:ubs"), ZQENOTSUP}, {"doc", key(""), ZQEARG},
      {"doc", key(":s"), ZQEARG},    {"doc", key("65536"), ZQEARG},    {"doc", key("3x"), ZQEARG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zqfbop(s_, c.file, c.record.c_str()), nullptr) << c.record.substr(2);
    expect_error(c.error, zq::WHO_ZQFBOP);
  }
  EXPECT_EQ(zqfbop(s_, "missing", key("4").c_str()), nullptr);
  EXPECT_NE(zqegerr(s_), 0);
  EXPECT_EQ(zqfbop(s_, nullptr, key("4").c_str()), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQFBOP);

  // A failed read leaves no frame behind: the pool holds none.
  EXPECT_EQ(zqpmnstk(zqpigph(s_)), 0);
}

// Keys 0 and 65535 are keys like any other; an entry takes at most 65535
// references, so that its count never wraps and a close never frees data
// still held.
TEST_F(SmallFileCacheTest, KeysAtTheirLimitsAndTheMostReferences) {
  zq::test::write_file("zero", "key 0");
  zq::test::write_file("top", "key 65535");
  ZQSTREAM* top = zqfbop(s_, "top", key("65535").c_str());
  ASSERT_NE(top, nullptr) << zqegerr(s_);
  EXPECT_EQ(rest(top), "key 65535");
  ASSERT_NE(zqfbop(s_, "zero", key("0").c_str()), nullptr);
  for (int i = 1; i < 65535; ++i) ASSERT_NE(zqfbop(s_, "zero", key("00").c_str()), nullptr) << i;
  EXPECT_EQ(zqfbop(s_, "zero", key("0").c_str()), nullptr);
  expect_error(ZQEFULL, zq::WHO_ZQFBOP);
  // The session's one memory stream stands on key 0: 65534 closes leave
  // one reference, and the data with it.
  ASSERT_EQ(::unlink("zero"), 0);
  for (int i = 1; i < 65535; ++i) ASSERT_EQ(zqfclose(top), 0) << i;
  ZQSTREAM* again = zqfbop(s_, "zero", key("0").c_str());
  ASSERT_EQ(again, top);
  EXPECT_EQ(rest(again), "key 0");
  EXPECT_EQ(zqfclose(again), 0);
  EXPECT_EQ(zqfclose(again), 0);
  EXPECT_EQ(zqfbop(s_, "zero", key("0").c_str()), nullptr);  // gone with its last reference
  ASSERT_NE(zqfbop(s_, "top", key("65535").c_str()), nullptr);
  EXPECT_EQ(zqfclose(top), 0);
  EXPECT_EQ(zqfclose(top), 0);
}

TEST_F(SmallFileCacheTest, TheTwentySixthEntryIsRefused) {
  std::vector<ZQSTREAM*> open;
  for (int i = 0; i < 25; ++i) {
    const std::string name = std::string("f").append(std::to_string(i));
    zq::test::write_file(name, name);
    ZQSTREAM* stream = zqfbop(s_, name.c_str(), key(std::to_string(100 + i)).c_str());
    ASSERT_NE(stream, nullptr) << i;
    EXPECT_EQ(rest(stream), name);
    open.push_back(stream);
  }
  zq::test::write_file("f25", "f25");
  EXPECT_EQ(zqfbop(s_, "f25", key("125").c_str()), nullptr);
  expect_error(ZQEFULL, zq::WHO_ZQFBOP);
  // A cached key is still served, and a seek goes from entry to entry.
  ZQSTREAM* again = zqfbop(s_, "f3", key("103").c_str());
  ASSERT_NE(again, nullptr);
  ZQSPOS third = 0;
  ASSERT_EQ(zqftell(again, &third), 0);
  EXPECT_EQ(zqfclose(again), 0);
  ZQSTREAM* other = zqfbop(s_, "f4", key("104").c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(zqfseek(other, &third), 0);
  EXPECT_EQ(rest(other), "f3");
  // Every entry closed through a seek to it.
  for (int i = 0; i < 25; ++i) {
    const ZQSPOS at = third + ((static_cast<ZQSPOS>(i) - 3u) << 16);
    ASSERT_EQ(zqfseek(other, &at), 0) << i;
    EXPECT_EQ(zqfclose(other), 0) << i;
  }
  const ZQSPOS fourth = third + (1u << 16);  // its second reference
  ASSERT_EQ(zqfseek(other, &fourth), 0);
  EXPECT_EQ(zqfclose(other), 0);
  EXPECT_EQ(zqfclose(other), -1);
  EXPECT_EQ(zqpmnstk(zqpigph(s_)), 0);
}

TEST_F(SmallFileCacheTest, TheBlock) {
  EXPECT_EQ(zqfxin(s_), -1);
  expect_error(ZQEFULL, zq::WHO_ZQFXIN);
  ASSERT_EQ(zqfxte(s_, 0), 0);
  EXPECT_EQ(zqfxte(s_, 0), 0);
  zq::test::write_file("doc", "x");
  EXPECT_EQ(zqfbop(s_, "doc", key("1").c_str()), nullptr);
  expect_error(ZQENOACT, zq::WHO_ZQFBOP);
  ASSERT_EQ(zqfxin(s_), 0);
}

TEST(DocumentAccessBlock, SessionEndFreesTheBlockTheHostLeft) {
  ZQSESS* s = nullptr;
  const int32_t started = zqapiini(0, 0, nullptr, 0, &s);
  ASSERT_TRUE(started == 0 || started == ZQEDIR);
  ASSERT_EQ(zqfxin(s), 0);
  zq::test::write_file("access-block-doc", "x");
  ASSERT_NE(zqfbop(s, "access-block-doc", "..1"), nullptr);
  ::unlink("access-block-doc");
  EXPECT_EQ(zqapitrm(s), ZQESTATE);  // left open, and freed all the same
  EXPECT_EQ(zqapitrm(s), 0);
}

}  // namespace
