// renditions_test.cc: the character conventions of internal text, the mode
// word, and rendition sets: entering, finding and switching off attributes,
// SGR sequences applied with zqfusgr (colours, fonts, removals, push and pop)
// and written with zqfufrnd, and its room.
#include "bpi/documents/renditions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bpi/documents/control_sequences.h"
#include "bpi/documents/vocabulary.h"
#include "bpi/zq.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::documents::colour_value;
using zq::test::SessionTest;

using V = std::vector<int32_t>;

constexpr int32_t kSlots = 16;

TEST(InternalText, CountingRule) {
  int32_t counted = 0;
  for (int32_t c = 0; c < 256; ++c) {
    const bool control = c < 0x20 || (c >= 0x80 && c < 0xA0);
    const bool diacritic = c >= 0xC0 && c <= 0xCF;
    EXPECT_EQ(zq::documents::counts_as_character(c), !control && !diacritic) << c;
    counted += zq::documents::counts_as_character(c) ? 1 : 0;
  }
  EXPECT_EQ(counted, 256 - 32 - 32 - 16);
}

TEST(InternalText, SevenBitForms) {
  const struct {
    int32_t after_escape;
    int32_t c1;
  } cases[] = {{'E', 0x85}, {'K', 0x8B}, {'L', 0x8C}, {'N', 0x8E}, {'O', 0x8F}, {'[', 0x9B},
               {'M', -1},   {'D', -1},   {'e', -1},   {0x9B, -1}, {-1, -1}};
  for (const auto& c : cases) EXPECT_EQ(zq::documents::c1_after_escape(c.after_escape), c.c1) << c.after_escape;
}

TEST(InternalText, ModeWord) {
  constexpr uint32_t kAll = ZQMODNIX | ZQMODNPOS | ZQMODHIDE | ZQMODSPOS;
  const struct {
    int32_t parameter;
    uint32_t from_none;
    uint32_t from_all;
  } cases[] = {
      {0, 0, 0},
      {1, ZQMODNIX, kAll},
      {2, 0, ZQMODHIDE | ZQMODSPOS},
      {3, ZQMODNIX | ZQMODNPOS, kAll},
      {4, 0, ZQMODNIX | ZQMODHIDE | ZQMODSPOS},
      {5, ZQMODHIDE, kAll},
      {6, 0, ZQMODNIX | ZQMODNPOS | ZQMODSPOS},
      {7, 0, kAll},
      {8, 0, kAll},
      {10, 0, kAll},
      {11, 0, ZQMODNIX | ZQMODNPOS | ZQMODHIDE},
      {12, ZQMODSPOS, kAll},
      {13, 0, kAll},
      {ZQSQSUB, 0, kAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter);
    EXPECT_EQ(zq::documents::mode_after(0x1000, c.parameter), 0x1000 | c.from_none);  // other bits kept
    EXPECT_EQ(zq::documents::mode_after(0x1000 | kAll, c.parameter), 0x1000 | c.from_all);
  }
}

TEST(Renditions, EnterFindAndFree) {
  V set = {0, 3, -1, 5};
  EXPECT_EQ(zqfuernd(7, set.data(), 4), 1);  // the lowest free slot
  EXPECT_EQ(set, (V{7, 3, -1, 5}));
  EXPECT_EQ(zqfuernd(3, set.data(), 4), 0);  // present
  EXPECT_EQ(zqfunrnd(set.data(), 4), 2);
  EXPECT_EQ(zqfuernd(9, set.data(), 4), 1);
  EXPECT_EQ(zqfuernd(1, set.data(), 4), 0);  // full
  EXPECT_EQ(zqfunrnd(set.data(), 4), -1);
  EXPECT_EQ(set, (V{7, 3, 9, 5}));
  EXPECT_EQ(zqfuernd(0, set.data(), 4), 0);
  EXPECT_EQ(zqfuernd(-1, set.data(), 4), 0);

  set = {4, -1, 4, 0};
  EXPECT_EQ(zqfuqrnd(4, set.data(), 4), 2);  // the highest
  EXPECT_EQ(zqfuqrnd(2, set.data(), 4), -1);
  EXPECT_EQ(zqfuqrnd(0, set.data(), 4), -1);
  EXPECT_EQ(zqfuqrnd(-1, set.data(), 4), -1);
  EXPECT_EQ(zqfunrnd(set.data(), 4), 3);

  V copy(4, 9);
  zqfucrnd(copy.data(), set.data(), 3);
  EXPECT_EQ(copy, (V{4, -1, 4, 9}));
}

// zqfurrnd looks in the depth pushed sets only, never past the capacity.
TEST(Renditions, SwitchOffRefusedWhilePushed) {
  // The current set, pushed set 1, pushed set 2.
  const V sets = {1, 2, 0, /**/ 1, 0, 0, /**/ 0, 2, 0};
  EXPECT_EQ(zqfurrnd(1, sets.data(), 3, 3, 0), 0);
  EXPECT_EQ(zqfurrnd(1, sets.data(), 3, 3, 1), -1);
  EXPECT_EQ(zqfurrnd(2, sets.data(), 3, 3, 1), 1);
  EXPECT_EQ(zqfurrnd(2, sets.data(), 3, 3, 2), -1);
  EXPECT_EQ(zqfurrnd(2, sets.data(), 3, 2, 2), 1);  // depth beyond the capacity
  EXPECT_EQ(zqfurrnd(3, sets.data(), 3, 3, 2), -1);
}

class Sgr : public SessionTest {
 protected:
  // Parses CSI text (after the CSI) and applies it to set_.
  int32_t apply(const std::string& text) {
    ZQSTREAM* stream = nullptr;
    EXPECT_EQ(zqfmemo(s_, text.data(), static_cast<int32_t>(text.size()), &stream), 0);
    if (stream == nullptr) return -1;
    int32_t entries[80];
    const int32_t count = zqucseq(stream, entries, 80, 0, nullptr, 0);
    EXPECT_EQ(zqfclose(stream), 0);
    EXPECT_GE(count, 2) << text;
    return zqfusgr(entries, count, set_.data(), kSlots, capacity_, &depth_);
  }

  // The current set's attributes, in slot order.
  V held() const {
    V values;
    for (int32_t i = 0; i < kSlots; ++i) {
      if (set_[i] > 0) values.push_back(set_[i]);
    }
    return values;
  }

  int32_t capacity_ = 2;
  int32_t depth_ = 0;
  V set_ = V(static_cast<size_t>(kSlots) * 2, 0);
};

TEST_F(Sgr, Colours) {
  EXPECT_EQ(apply("31:128m"), 1);  // red only, at level 128
  EXPECT_EQ(held(), (V{0x6A80}));
  EXPECT_EQ(set_[kSlots - 1], 0x6A80);  // the highest free slot
  EXPECT_EQ(apply("32m"), 1);
  EXPECT_EQ(held(), (V{0x6BFF, 0x6A80}));
  EXPECT_EQ(apply("32m"), 0);
  EXPECT_EQ(apply("33:64m"), 1);  // red and green overwritten in their slots
  EXPECT_EQ(held(), (V{colour_value(1, 64), colour_value(0, 64)}));
  EXPECT_EQ(apply("30m"), 1);  // black: all three at 0
  EXPECT_EQ(held(), (V{colour_value(2, 0), colour_value(1, 0), colour_value(0, 0)}));

  const struct {
    const char* text;
    V held;
  } cases[] = {
      {"44m", {colour_value(5, 255)}},
      {"47:300m", {colour_value(5, 255), colour_value(4, 255), colour_value(3, 255)}},  // above 255: 255
      {"35:0m", {colour_value(2, 0), colour_value(0, 0)}},
      {"31:m", {colour_value(0, 255)}},          // a trailing ":": no level
      {"31:?m", {colour_value(0, 255)}},         // a marker is no number
      {"31:7;1m", {1, colour_value(0, 7)}},
      {"31:7:8m", {colour_value(0, 7)}},         // the second ":" and 8 ignored
      {"27264m", {0x6A80}},                      // a channel value, stored directly
      {"27264;27265m", {0x6A81}},
      {"28671m", {0x6FFF}},
      {"36;42m", {colour_value(4, 255), colour_value(2, 255), colour_value(1, 255)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    set_.assign(set_.size(), 0);
    apply(c.text);
    EXPECT_EQ(held(), c.held);
  }

  // A full set takes no new channel, but still overwrites a channel it has.
  set_.assign(set_.size(), 0);
  for (int32_t i = 0; i < kSlots - 1; ++i) set_[i] = 100 + i;
  set_[kSlots - 1] = 0x6A01;
  EXPECT_EQ(apply("37m"), 1);
  EXPECT_EQ(set_[kSlots - 1], 0x6AFF);
  EXPECT_EQ(zqfuqrnd(0x6BFF, set_.data(), kSlots), -1);
}

TEST_F(Sgr, AttributesFontsAndRemovals) {
  EXPECT_EQ(apply("1;2;3;4;5;6;7;9;32703m"), 1);
  EXPECT_EQ(held(), (V{1, 2, 3, 4, 5, 6, 7, 9, 32703}));
  EXPECT_EQ(apply("1;32703m"), 0);  // present
  EXPECT_EQ(apply("8;28;20;38;48;100;32700;32702m"), 0);  // ignored
  EXPECT_EQ(apply("11m"), 1);
  EXPECT_EQ(apply("12m"), 1);  // replaces the font
  EXPECT_EQ(apply("28673m"), 1);
  EXPECT_EQ(apply("28674m"), 1);  // and the private attribute
  EXPECT_EQ(apply("31m"), 1);
  EXPECT_EQ(held(), (V{1, 2, 3, 4, 5, 6, 7, 9, 32703, 12, 0x7002, 0x6AFF}));
  EXPECT_EQ(apply("0m"), 1);  // fonts, colours and hits stay
  EXPECT_EQ(held(), (V{32703, 12, 0x7002, 0x6AFF}));
  EXPECT_EQ(apply("0m"), 0);
  EXPECT_EQ(apply("32723m"), 1);
  EXPECT_EQ(held(), (V{12, 0x7002, 0x6AFF}));

  const struct {
    const char* off;
    V held;
  } removals[] = {
      {"m", {32703}},  // no parameter: 0
      {"21m", {3, 4, 5, 6, 7, 9, 32703}},
      {"22m", {3, 4, 5, 6, 7, 9, 32703}},
      {"23m", {1, 2, 4, 5, 6, 7, 9, 32703}},
      {"24m", {1, 2, 3, 5, 6, 7, 9, 32703}},
      {"25m", {1, 2, 3, 4, 7, 9, 32703}},
      {"26m", {1, 2, 3, 4, 7, 9, 32703}},
      {"27m", {1, 2, 3, 4, 5, 6, 9, 32703}},
      {"29m", {1, 2, 3, 4, 5, 6, 7, 32703}},
      {"32723m", {1, 2, 3, 4, 5, 6, 7, 9}},
      {"22;1m", {1, 3, 4, 5, 6, 7, 9, 32703}},  // removed, then entered in the lowest free slot
  };
  for (const auto& c : removals) {
    SCOPED_TRACE(c.off);
    set_.assign(set_.size(), 0);
    apply("1;2;3;4;5;6;7;9;32703m");
    EXPECT_EQ(apply(c.off), 1);
    EXPECT_EQ(held(), c.held);
  }

  // A full set takes no new attribute; a removal writes -1.
  set_.assign(set_.size(), 0);
  for (int32_t i = 0; i < kSlots; ++i) set_[i] = 100 + i;
  EXPECT_EQ(apply("1;11;28673m"), 0);
  set_[3] = 4;
  EXPECT_EQ(apply("24m"), 1);
  EXPECT_EQ(set_[3], -1);
}

TEST_F(Sgr, PushAndPop) {
  apply("1m");
  EXPECT_EQ(apply("32701m"), 0);  // the current set is as it was
  EXPECT_EQ(depth_, 1);
  EXPECT_EQ(apply("22m"), 0);  // bold is held by the pushed set
  EXPECT_EQ(apply("4;31m"), 1);
  EXPECT_EQ(held(), (V{1, 4, 0x6AFF}));
  EXPECT_EQ(apply("32701m"), 0);  // no room for a second push
  EXPECT_EQ(depth_, 1);
  EXPECT_EQ(apply("32721m"), 1);  // back to the pushed set
  EXPECT_EQ(depth_, 0);
  EXPECT_EQ(held(), (V{1}));
  EXPECT_EQ(apply("32721m"), 0);
  EXPECT_EQ(depth_, 0);
  EXPECT_EQ(apply("22m"), 1);
  EXPECT_EQ(held(), V{});

  // Within one sequence the channel slots follow the popped set: the slot
  // green took before the pop goes to blue, and green finds no room after.
  for (int32_t i = 0; i < kSlots - 2; ++i) set_[i] = 100 + i;
  set_[kSlots - 2] = 0;
  set_[kSlots - 1] = 0x6AFF;
  EXPECT_EQ(apply("32701;32;32721;44;32m"), 1);
  EXPECT_EQ(set_[kSlots - 2], colour_value(5, 255));
  EXPECT_EQ(zqfuqrnd(0x6BFF, set_.data(), kSlots), -1);

  // A capacity of 1 never pushes; a depth beyond the capacity is cut to it.
  capacity_ = 1;
  EXPECT_EQ(apply("32701m"), 0);
  EXPECT_EQ(depth_, 0);
  capacity_ = 2;
  depth_ = 5;
  apply("32721m");
  EXPECT_EQ(depth_, 0);
}

TEST_F(Sgr, Counts) {
  apply("1m");
  const int32_t cut[] = {'m', 0, 0};
  EXPECT_EQ(zqfusgr(cut, 1, set_.data(), kSlots, 1, nullptr), 0);  // the parameters did not fit
  EXPECT_EQ(zqfusgr(cut, -1, set_.data(), kSlots, 1, nullptr), 0);
  EXPECT_EQ(held(), (V{1}));
  EXPECT_EQ(zqfusgr(cut, 2, set_.data(), kSlots, 1, nullptr), 1);
  EXPECT_EQ(held(), V{});

  // A level is read only from within the count: ":" and 128 stand past it.
  const int32_t colour[] = {'m', 0, 31, ZQSQSUB, 128};
  EXPECT_EQ(zqfusgr(colour, 4, set_.data(), kSlots, 1, nullptr), 1);
  EXPECT_EQ(held(), (V{colour_value(0, 255)}));
  EXPECT_EQ(zqfusgr(colour, 3, set_.data(), kSlots, 1, nullptr), 0);
  EXPECT_EQ(zqfusgr(colour, 5, set_.data(), kSlots, 1, nullptr), 1);
  EXPECT_EQ(held(), (V{colour_value(0, 128)}));
}

// What zqfufrnd wrote into an out buffer of exactly out_size bytes.
struct Written {
  int32_t result;
  std::string out;
};

Written emit(const V& to, V& from, int32_t out_size) {
  std::vector<char> out(static_cast<size_t>(out_size), '#');
  Written w{zqfufrnd(to.data(), from.data(), static_cast<int32_t>(to.size()), out.data(), out_size), ""};
  w.out.assign(out.begin(), out.end());
  return w;
}

TEST(Emitting, Sequences) {
  const std::string csi = "\x9b";
  const struct {
    V to;
    V from;
    std::string sequence;
  } cases[] = {
      {{4, 7}, {1, 4}, "21;7m"},
      {{0, 0}, {1, 32703}, "21;32723m"},
      {{2, 8}, {8, 9}, "2;29m"},
      {{12, 0x6A80, 0x7001}, {0, 0, 0}, "12;27264;28673m"},
      {{32703, -1}, {-1, 11}, "32703m"},  // no off value for a font
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    V from = c.from;
    const Written w = emit(c.to, from, 32);
    EXPECT_EQ(w.result, static_cast<int32_t>(c.sequence.size()) + 1);
    EXPECT_EQ(w.out.substr(0, w.out.find('\0') + 1), csi + c.sequence + '\0');
    EXPECT_EQ(from, c.to);
  }

  // Nothing to write: empty, and old keeps what differs only in free slots
  // or in values that have no off value.
  V from = {-1, 11};
  Written w = emit({0, 0}, from, 8);
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(w.out[0], '\0');
  EXPECT_EQ(from, (V{-1, 11}));

  // An out size of 3 or less: nothing written at all.
  for (const int32_t size : {1, 2, 3}) {
    from = {1};
    w = emit({0}, from, size);
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(w.out, std::string(static_cast<size_t>(size), '#'));
    EXPECT_EQ(from, V{1});
  }
}

// An item is written only when it, its ";" and the NUL fit.
TEST(Emitting, Room) {
  const struct {
    V to;
    V from;
    int32_t size;
    int32_t result;
  } cases[] = {
      {{}, {32703}, 6, 0},   // CSI "32723" fits, not its ";"
      {{}, {32703}, 7, 0},   // nor the NUL
      {{}, {32703}, 8, 7},
      {{7}, {}, 4, 3},       // CSI "7m" and the NUL
      {{0, 7}, {1, 0}, 6, 0},
      {{0, 7}, {1, 0}, 7, 6},
      {{27391}, {}, 7, 0},   // a colour value of 5 digits
      {{27391}, {}, 8, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    V to = c.to;
    V from = c.from;
    to.resize(std::max(to.size(), from.size()), 0);
    from.resize(to.size(), 0);
    const V was = from;
    const Written w = emit(to, from, c.size);
    EXPECT_EQ(w.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(w.out[0], '\0');
      EXPECT_EQ(from, was);
    } else {
      EXPECT_EQ(w.out[static_cast<size_t>(c.result)], '\0');
      EXPECT_EQ(from, to);
    }
  }
}

// Every out size from none to more than enough: below the size of the
// sequence and its NUL nothing is written and old stays; from it on the
// whole sequence, and never a byte past the buffer.
TEST(Emitting, EveryOutSize) {
  const struct {
    V to;
    V from;
    std::string sequence;
  } cases[] = {
      {{0, 7, 27391, 32703}, {1, 0, 0, 0}, "21;7;27391;32703m"},
      {{0, 0, 0}, {32703, 9, 2}, "32723;29;22m"},
      {{28672, 0}, {0, 3}, "28672;23m"},
  };
  for (const auto& c : cases) {
    const auto whole = static_cast<int32_t>(c.sequence.size()) + 1;
    for (int32_t size = 0; size <= whole + 2; ++size) {
      SCOPED_TRACE(testing::Message() << c.sequence << " size " << size);
      V from = c.from;
      const Written w = emit(c.to, from, size);
      if (size <= 3) {
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(w.out, std::string(static_cast<size_t>(size), '#'));
        EXPECT_EQ(from, c.from);
      } else if (size <= whole) {
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(w.out[0], '\0');
        EXPECT_EQ(from, c.from);
      } else {
        EXPECT_EQ(w.result, whole);
        EXPECT_EQ(w.out.substr(0, static_cast<size_t>(whole) + 1), "\x9b" + c.sequence + '\0');
        EXPECT_EQ(from, c.to);
      }
    }
  }
}

// A written sequence applied to the old set gives the new set's attributes.
TEST_F(Sgr, EmittedSequenceReappliesToTheNewSet) {
  const V to = {3, 12, 0x6A10, 32703, 0x7005, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  V from = {1, 2, 3, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  set_.assign(from.begin(), from.end());
  set_.resize(static_cast<size_t>(kSlots) * 2, 0);
  char out[80];
  const int32_t length = zqfufrnd(to.data(), from.data(), kSlots, out, sizeof out);
  ASSERT_GT(length, 1);
  EXPECT_EQ(apply(std::string(out + 1, static_cast<size_t>(length - 1))), 1);
  V expected;
  for (const int32_t v : to) {
    if (v > 0) expected.push_back(v);
  }
  V got = held();
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

}  // namespace
