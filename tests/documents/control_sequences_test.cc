// control_sequences_test.cc: the control-sequence reader zqucseq: the
// parsed entries and the kinds of the vocabulary, the capacity, the end of
// input, the copy and its sizes, the room entry, and reading a sequence
// again from a file across and at buffer boundaries and through a chain of
// many position words.
#include "bpi/documents/control_sequences.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/documents/vocabulary.h"
#include "bpi/platform/os_calls.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::FailCall;
using zq::test::FreshSessionTest;
using zq::test::write_file;

using V = std::vector<int32_t>;

constexpr int32_t kCanary = -7;
const std::string kCsi = "\x9b";

// What one call gave: the result, the entries (for a count, those up to it
// and one more, the room or a canary; else all capacity + 1), the copy up to
// its NUL and the next byte of the stream.
struct Parsed {
  int32_t result;
  V entries;
  std::string copy;
  int32_t next;
};

class ControlSequences : public FreshSessionTest {
 protected:
  // Parses the sequence at the stream's position. The copy buffer is
  // exactly copy_size bytes, so a write past it is caught.
  Parsed parse(ZQSTREAM* stream, int32_t capacity, int32_t flags = 0, int32_t copy_size = 0) {
    V entries(static_cast<size_t>(capacity) + 1, kCanary);
    std::vector<char> copy(static_cast<size_t>(copy_size), '#');
    Parsed p{};
    p.result = zqucseq(stream, capacity > 0 ? entries.data() : nullptr, capacity, flags,
                       copy_size > 0 ? copy.data() : nullptr, copy_size);
    if (p.result >= 2) entries.resize(std::min(static_cast<size_t>(p.result) + 1, entries.size()));
    p.entries = entries;
    if (copy_size > 0) p.copy.assign(copy.data(), strnlen(copy.data(), copy.size()));
    p.next = zqfgetc(stream);
    return p;
  }

  // Parses text from a memory stream.
  Parsed parse_text(const std::string& text, int32_t capacity, int32_t flags = 0, int32_t copy_size = 0) {
    ZQSTREAM* stream = nullptr;
    EXPECT_EQ(zqfmemo(s_, text.data(), static_cast<int32_t>(text.size()), &stream), 0);
    if (stream == nullptr) return {};
    Parsed p = parse(stream, capacity, flags, copy_size);
    EXPECT_EQ(zqfclose(stream), 0);
    return p;
  }

  // A file of filler bytes, then a CSI and the rest, opened through the
  // source layer (512-byte buffer) and read up to the byte after the CSI.
  ZQSTREAM* file_after_csi(size_t filler, const std::string& rest) {
    write_file("seq.txt", std::string(filler, 'a') + kCsi + rest);
    ZQSTREAM* stream = zqfsopn(s_, "seq.txt", "s");
    EXPECT_NE(stream, nullptr) << zqegerr(s_);
    if (stream == nullptr) return nullptr;
    for (size_t i = 0; i < filler; ++i) zqfgetc(stream);
    EXPECT_EQ(zqfgetc(stream), 0x9B);
    return stream;
  }
};

TEST_F(ControlSequences, ParsedEntries) {
  const struct {
    const char* text;
    int32_t count;
    V entries;
  } cases[] = {
      {"1;;3mX", 5, {'m', 0, 1, 0, 3}},
      {";mX", 3, {'m', 0, 0}},
      {"mX", 2, {'m', 0}},
      {"0mX", 3, {'m', 0, 0}},
      {"99999mX", 3, {'m', 0, 65520}},
      {"000000000000000000001mX", 3, {'m', 0, 1}},
      {"?25hX", 4, {'h', 0, ZQSQQUERY, 25}},
      {"31:128mX", 5, {'m', 0, 31, ZQSQSUB, 128}},
      {"1;:;<=>2mX", 9, {'m', 0, 1, ZQSQSUB, 0, ZQSQLESS, ZQSQEQUAL, ZQSQMORE, 2}},
      {"1;mX", 3, {'m', 0, 1}},
      {";;7 wX", 5, {'w', ' ', 0, 0, 7}},
      {"!wX", 2, {'w', '!', }},
      {"12$%vX", 3, {'v', '$', 12}},       // a second intermediate is read, not kept
      {"5\n*vX", 3, {'v', 0, 5}},          // bytes of no class are read up to the final byte
      {"3\x9b" "4mX", 3, {'m', 0, 3}},     // even a CSI
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse_text(c.text, 16);
    EXPECT_EQ(p.result, c.count);
    V expected = c.entries;
    expected.push_back(kCanary);  // nothing past the count
    EXPECT_EQ(p.entries, expected);
    EXPECT_EQ(p.next, 'X');
  }
}

// The sequences of internal text as written, each of its own kind only.
TEST_F(ControlSequences, Vocabulary) {
  namespace d = zq::documents;
  const struct {
    const char* text;
    d::SequenceKind kind;
  } cases[] = {
      {"1;32703m", d::kRendition}, {";;7 w", d::kElementStart}, {"!w", d::kElementEnd},
      {"3*v", d::kPageMark},       {"00000!v", d::kSetPosition}, {"+v", d::kAdvancePosition},
      {"12#v", d::kSkipBytes},     {"1v", d::kMode},             {"121s", d::kZones},
      {"$a", d::kSoftHyphen},      {"$H", d::kHardSpace},        {"$I", d::kHardHyphen},
      {"0$K", d::kDocumentBoundary}, {"5$s", d::kSelection},     {"2'v", d::kClassMap},
      {"1;2&v", d::kDocumentMark}, {"5$@", d::kLeftMargin},      {"70$A", d::kRightMargin},
      {"0$F", d::kIndent},         {"1;2 F", d::kJustification}, {"8;16 N", d::kTabStops},
      {"40'C", d::kCentreStart},   {"'E", d::kCentreEnd},        {"6:20#y", d::kCentring},
      {"3 C", d::kCharacterAttribute}, {"11h", d::kSetMode},     {"1[", d::kFieldStart},
      {"]", d::kFieldEnd},         {"p", d::kQueryPhrase},       {"2y", d::kQueryProximity},
      {"}", d::kQueryGroupEnd},    {"u", d::kQueryOr},           {"t", d::kQueryAnd},
      {"x", d::kQueryNot},         {"<z", d::kQueryWordGroup},   {"-w", d::kQueryWildcard},
      {"-~", d::kQueryJoined},     {"1$u", d::kQueryAlternatives},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse_text(c.text, 16);
    ASSERT_GE(p.result, 2);
    for (const auto& other : cases) {
      const bool same = other.kind.final_byte == c.kind.final_byte && other.kind.intermediate == c.kind.intermediate;
      EXPECT_EQ(other.kind.matches(p.entries.data()), same) << other.text;
    }
  }
}

TEST_F(ControlSequences, CapacityAndEndOfInput) {
  // More parameters than the capacity: 1, entries 0 and 1 and what fits
  // stored, nothing beyond.
  Parsed p = parse_text("1;2;3;4mX", 4);
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.entries, (V{'m', 0, 1, 2, kCanary}));
  EXPECT_EQ(p.next, 'X');
  EXPECT_EQ(parse_text("1;2;3;4mX", 6).result, 6);
  EXPECT_EQ(parse_text("1;2;3;4mX", 1).entries, (V{'m', kCanary}));
  // No entries at all: only the copy is of use.
  p = parse_text("1;2mX", 0, ZQSQCOPY, 8);
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.copy, kCsi + "1;2m");

  const struct {
    const char* text;
    V entries;
  } ends[] = {{"", {-1, 0, kCanary}}, {"12", {-1, 0, 12, kCanary}}, {"1 ", {-1, ' ', 1, kCanary}},
              {"1;2", {-1, 0, 1, 2, kCanary}}};
  for (const auto& c : ends) {
    SCOPED_TRACE(c.text);
    p = parse_text(c.text, 8);
    EXPECT_EQ(p.result, -1);
    p.entries.resize(c.entries.size());
    EXPECT_EQ(p.entries, c.entries);
    EXPECT_EQ(p.next, -1);
  }
  EXPECT_EQ(parse_text("12", 8, ZQSQCOPY | ZQSQNEED, 3).result, -1);  // the end wins over the size
  EXPECT_EQ(zqucseq(nullptr, nullptr, 0, 0, nullptr, 0), 0);
}

TEST_F(ControlSequences, CopySizes) {
  const struct {
    int32_t flags;
    int32_t size;
    int32_t result;
    const char* copy;  // NULL: left untouched
  } cases[] = {
      {ZQSQCOPY, 16, 4, "1;4m"},
      {ZQSQCOPY, 6, 4, "1;4m"},            // CSI, four bytes and the NUL: just fits
      {ZQSQCOPY, 5, 4, "m"},               // cut to CSI and the final byte
      {ZQSQCOPY, 3, 4, "m"},
      {ZQSQCOPY, 2, 4, nullptr},           // no copy
      {ZQSQCOPY | ZQSQNEED, 16, 4, "1;4m"},
      {ZQSQCOPY | ZQSQNEED, 5, -4, "m"},   // the bytes after the CSI
      {ZQSQCOPY | ZQSQNEED, 2, -4, nullptr},
      {ZQSQCOPY | ZQSQNEED, 1, -6, nullptr},  // and 2 more below a size of 2
      {ZQSQNEED, 0, -6, nullptr},          // no copy asked: it never fits
      {ZQSQNEED, 16, -4, nullptr},
      {0, 16, 4, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " size " << c.size);
    const Parsed p = parse_text("1;4mX", 8, c.flags, c.size);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.entries[0], 'm');
    if (c.size > 0) {
      EXPECT_EQ(p.copy, c.copy != nullptr ? kCsi + c.copy : std::string(c.size, '#'));
    }
    EXPECT_EQ(p.next, 'X');
  }
}

// A sequence cut at every byte by the end of input: -1, the parameters read
// so far, and the copy of what was read.
TEST_F(ControlSequences, CutAtEveryByte) {
  const std::string whole = "12;0:345 !m";
  const V parameters[] = {{}, {1}, {12}, {12}, {12, 0}, {12, 0, ZQSQSUB}, {12, 0, ZQSQSUB, 3},
                          {12, 0, ZQSQSUB, 34}, {12, 0, ZQSQSUB, 345}, {12, 0, ZQSQSUB, 345},
                          {12, 0, ZQSQSUB, 345}};
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const std::string text = whole.substr(0, cut);
    SCOPED_TRACE(text);
    Parsed p = parse_text(text, 8, ZQSQCOPY, 16);
    EXPECT_EQ(p.result, -1);
    V expected = {-1, cut > 8 ? ' ' : 0};
    expected.insert(expected.end(), parameters[cut].begin(), parameters[cut].end());
    p.entries.resize(expected.size());
    EXPECT_EQ(p.entries, expected);
    EXPECT_EQ(p.copy, kCsi + text);
    EXPECT_EQ(p.next, -1);
  }
}

// Copies of 0 to 3 bytes: a copy needs 3 (CSI, the final byte, the NUL);
// one that does not fit is cut, sized, or put back to be read again.
TEST_F(ControlSequences, SmallCopies) {
  const struct {
    const char* text;
    int32_t flags;
    int32_t size;
    int32_t result;
    const char* copy;  // NULL: left untouched
  } cases[] = {
      {"mX", ZQSQCOPY, 3, 2, "m"},                 // just fits
      {"mX", ZQSQCOPY | ZQSQNEED, 3, 2, "m"},
      {"1mX", ZQSQCOPY, 3, 3, "m"},                // cut to CSI and the final byte
      {"1mX", ZQSQCOPY | ZQSQNEED, 3, -2, "m"},
      {"mX", ZQSQCOPY, 2, 2, nullptr},
      {"mX", ZQSQCOPY | ZQSQNEED, 2, -1, nullptr},
      {"mX", ZQSQCOPY, 1, 2, nullptr},
      {"mX", ZQSQCOPY | ZQSQNEED, 1, -3, nullptr},
      {"mX", ZQSQCOPY, 0, 2, nullptr},
      {"1mX", ZQSQCOPY | ZQSQNEED, 0, -4, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " flags " << c.flags << " size " << c.size);
    const Parsed p = parse_text(c.text, 8, c.flags, c.size);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.entries[0], 'm');
    if (c.size > 0) {
      EXPECT_EQ(p.copy, c.copy != nullptr ? kCsi + c.copy : std::string(c.size, '#'));
    }
    EXPECT_EQ(p.next, 'X');
  }

  // Read again: a copy of 3 takes "m" and leaves no room; "1m" goes back,
  // and so does every sequence with a copy too small to be made.
  for (const int32_t size : {0, 1, 2, 3}) {
    SCOPED_TRACE(size);
    ZQSTREAM* stream = file_after_csi(3, "mX");
    ASSERT_NE(stream, nullptr);
    Parsed p = parse(stream, 8, ZQSQCOPY | ZQSQREREAD, size);
    if (size == 3) {
      EXPECT_EQ(p.result, 2);
      EXPECT_EQ(p.entries, (V{'m', 0, 0}));
      EXPECT_EQ(p.next, 'X');
    } else {
      EXPECT_EQ(p.result, -1);
      EXPECT_EQ(p.next, 0x9B);
    }
    EXPECT_EQ(zqfclose(stream), 0);
  }
  ZQSTREAM* stream = file_after_csi(3, "1mX");
  ASSERT_NE(stream, nullptr);
  Parsed p = parse(stream, 8, ZQSQCOPY | ZQSQREREAD, 3);
  EXPECT_EQ(p.result, -1);
  EXPECT_EQ(p.copy, kCsi + "1");
  EXPECT_EQ(p.next, 0x9B);
  EXPECT_EQ(zqfclose(stream), 0);
}

// Under ZQSQREREAD a sequence whose copy does not fit is put back whole,
// CSI first; one that fits leaves its room after the count.
TEST_F(ControlSequences, ReadAgain) {
  ZQSTREAM* stream = file_after_csi(3, "123mX");
  ASSERT_NE(stream, nullptr);
  Parsed p = parse(stream, 8, ZQSQCOPY | ZQSQREREAD, 4);
  EXPECT_EQ(p.result, -1);
  EXPECT_EQ(p.next, 0x9B);
  EXPECT_NE(stream->flags & ZQSFPBK, 0);
  p = parse(stream, 8, ZQSQCOPY | ZQSQREREAD, 8);
  EXPECT_EQ(p.result, 3);
  EXPECT_EQ(p.entries, (V{'m', 0, 123, 2}));  // 6 bytes of room, 4 taken
  EXPECT_EQ(p.copy, kCsi + "123m");
  EXPECT_EQ(p.next, 'X');
  EXPECT_EQ(zqfclose(stream), 0);

  // Without a copy the sequence always goes back.
  stream = file_after_csi(0, "7vX");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(parse(stream, 8, ZQSQREREAD).next, 0x9B);
  EXPECT_EQ(parse(stream, 8).entries, (V{'v', 0, 7, kCanary}));
  EXPECT_EQ(zqfclose(stream), 0);

  // A sequence that runs into the next buffer: the seek back leaves a skip
  // pending, which is taken before the CSI goes back.
  const std::string longer = "1;2;3;4;5;6;7;8;9m";
  stream = file_after_csi(500, longer + "X");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(parse(stream, 16, ZQSQCOPY | ZQSQREREAD, 4).next, 0x9B);
  p = parse(stream, 16, ZQSQCOPY | ZQSQREREAD, 64);
  EXPECT_EQ(p.result, 11);
  EXPECT_EQ(p.entries.back(), 62 - static_cast<int32_t>(longer.size()));
  EXPECT_EQ(p.copy, kCsi + longer);
  EXPECT_EQ(p.next, 'X');
  EXPECT_EQ(zqfclose(stream), 0);

  // The end of input right after a CSI of the buffer's last byte.
  stream = file_after_csi(511, "");
  ASSERT_NE(stream, nullptr);
  p = parse(stream, 8, ZQSQREREAD);
  EXPECT_EQ(p.result, -1);
  EXPECT_EQ(p.next, 0x9B);
  EXPECT_EQ(zqfgetc(stream), -1);
  EXPECT_EQ(zqfclose(stream), 0);
}

// The room goes after the count only into an entry the capacity has; a
// capacity that the parameters fill exactly keeps everything past it.
TEST_F(ControlSequences, RoomEntryOnlyWhenFree) {
  for (const int32_t capacity : {3, 4}) {
    SCOPED_TRACE(capacity);
    ZQSTREAM* stream = file_after_csi(3, "12mX");
    ASSERT_NE(stream, nullptr);
    const Parsed p = parse(stream, capacity, ZQSQCOPY | ZQSQREREAD, 8);
    EXPECT_EQ(p.result, 3);
    EXPECT_EQ(p.entries, (capacity == 3 ? V{'m', 0, 12, kCanary} : V{'m', 0, 12, 3}));
    EXPECT_EQ(p.copy, kCsi + "12m");
    EXPECT_EQ(p.next, 'X');
    EXPECT_EQ(zqfclose(stream), 0);
  }
}

TEST_F(ControlSequences, ReadAgainRefused) {
  // A memory stream cannot tell its position: 0 with the stream's error.
  Parsed p = parse_text("1mX", 8, ZQSQREREAD);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(zqegerr(s_), ZQENOTSUP);
  EXPECT_EQ(p.next, '1');
}

// A sequence put back and read again wherever the source's buffer of 512
// bytes cuts it, the CSI its last byte included.
TEST_F(ControlSequences, ReadAgainAtEveryBufferSplit) {
  const std::string sequence = "12;345mX";
  for (size_t filler = 500; filler <= 512; ++filler) {
    SCOPED_TRACE(filler);
    ZQSTREAM* stream = file_after_csi(filler, sequence);
    ASSERT_NE(stream, nullptr);
    Parsed p = parse(stream, 8, ZQSQCOPY | ZQSQREREAD, 4);
    EXPECT_EQ(p.result, -1) << zqegerr(s_);
    EXPECT_EQ(p.next, 0x9B);
    p = parse(stream, 8, ZQSQREREAD);
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.next, 0x9B);
    p = parse(stream, 8, ZQSQCOPY | ZQSQREREAD, 16);
    EXPECT_EQ(p.result, 4);
    EXPECT_EQ(p.entries, (V{'m', 0, 12, 345, 7}));
    EXPECT_EQ(p.copy, kCsi + "12;345m");
    EXPECT_EQ(p.next, 'X');
    EXPECT_EQ(zqfgetc(stream), -1);
    EXPECT_EQ(zqfclose(stream), 0);
  }
}

// A layer of more position words than the reader keeps on its stack: one
// buffer of text handed out once, then the end.
class DeepChain : public ControlSequences {
 protected:
  static constexpr int32_t kWords = 20;

  static int32_t fill_once(ZQSTREAM* layer) noexcept {
    ZQSPOS* words = zqfbinit(layer);
    if (words == nullptr) return -1;
    layer->len = 0;
    if (words[kWords - 1] == 0) {
      static const char kText[] = "\x9b" "123mX";
      std::memcpy(layer->base, kText, sizeof kText - 1);
      layer->len = sizeof kText - 1;
      words[kWords - 1] = 0x100;
    }
    return zqfbchk(layer);
  }

  void SetUp() override {
    ControlSequences::SetUp();
    ASSERT_EQ(zqfbal(s_, 16, kWords, 0, kWords, &layer_), 0);
    layer_->fill = fill_once;
    ASSERT_EQ(zqfgetc(layer_), 0x9B);
  }
  void TearDown() override {
    EXPECT_EQ(zqfclose(layer_), 0);
    ControlSequences::TearDown();
  }

  ZQSTREAM* layer_ = nullptr;
};

TEST_F(DeepChain, PositionOnTheHeap) {
  {
    auto guard = FailCall<&zq::platform::MemoryCalls::malloc>::nth(zq::platform::memory_calls, 1, ENOMEM);
    EXPECT_EQ(parse(layer_, 8, ZQSQCOPY | ZQSQREREAD, 4).result, 0);
    expect_error(ZQENOMEM, zq::WHO_ZQUCSEQ);
  }
  EXPECT_EQ(zqfunget('1', layer_), '1');
  EXPECT_EQ(parse(layer_, 8, ZQSQCOPY | ZQSQREREAD, 4).next, 0x9B);
  const Parsed p = parse(layer_, 8, ZQSQCOPY | ZQSQREREAD, 16);
  EXPECT_EQ(p.entries, (V{'m', 0, 123, 10}));
  EXPECT_EQ(p.next, 'X');
}

}  // namespace
