// field_format_test.cc: display columns of a record's fields (zqcffmt) and
// the copy that keeps control sequences and diacritical marks whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::FreshSessionTest;

// Each test describes its record as plain tag and value pairs, and column() turns them into one
// zqcffmt call for a single column. The tests then compare the text left in the buffer, and in the
// last test the position reported.
class FieldFormat : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    zq::test::write_file("zelquor.ezq", "KITT z zq* zqtwl1op\n");
    // chmod sets the mode exactly, whatever umask the tests run under.
    ASSERT_EQ(::chmod("zelquor.ezq", 0644), 0);
  }

  // The column's text (up to its NUL with ZQCFNUL, else all its capacity)
  // after zqcffmt over a record of the given fields.
  std::string column(const std::vector<std::pair<uint16_t, std::string>>& values, uint16_t tag, uint16_t flags,
                     uint16_t capacity, uint16_t width, uint16_t occurrence = 0, int32_t* position = nullptr) {
    std::vector<ZQCFLD> fields;
    for (std::size_t i = 0; i < values.size(); ++i) {
      ZQCFLD f{};
      f.tag = values[i].first;
      // The field points into the caller's string without copying it, so values must stay alive
      // until zqcffmt has returned.
      f.value = values[i].second.c_str();
      // The length leaves out the terminating NUL. The cast keeps 16 bits, so a value must stay
      // under 65536 bytes.
      f.length = static_cast<uint16_t>(values[i].second.size());
      // Each field gets its own position (256, 272, 288, ...), so a position tells which field was
      // chosen.
      f.position = static_cast<int32_t>(256 + 16 * i);
      fields.push_back(f);
    }
    ZQCDOC entry{};
    // The name sits in the document entry and in no field; a column of tag 3 shows it.
    std::strcpy(entry.file_name, "dir/doc1.txt");
    ZQCREC record{};
    // The pointer is taken after the last push_back, because a growing vector moves its elements.
    record.fields = fields.data();
    record.field_count = static_cast<int16_t>(fields.size());
    record.entries = &entry;
    record.entry_count = 1;
    // The filler marks bytes that were never written. Without ZQCFNUL the text ends at the first
    // '#', so a write past the capacity makes the result longer; with it, a missing NUL leaves '#'
    // in the result. No test value may contain '#'.
    std::string buffer(capacity + 8u, '#');
    ZQCFCOL c{};
    c.text = buffer.data();
    c.flags = flags;
    c.capacity = capacity;
    c.width = width;
    c.tag = tag;
    c.occurrence = occurrence;
    // No field has position -1, so a result of 0 must have been stored by the call.
    c.position = -1;
    // ASSERT_EQ cannot be used here, since it returns without a value and this function returns a
    // string.
    EXPECT_EQ(zqcffmt(s_, 0, &record, &c, 1), 0);
    if (position != nullptr) *position = c.position;
    if ((flags & ZQCFNUL) != 0) return std::string(buffer.c_str());
    return buffer.substr(0, buffer.find('#'));
  }
};

TEST_F(FieldFormat, Columns) {
  // Tag 40 occurs twice for the occurrence cases. The literals are split after a hex escape
  // because a following 1 or e would be read as part of it.
  const std::vector<std::pair<uint16_t, std::string>> record = {
      {40, "hello"}, {40, "two"}, {31, "19960105"}, {41, "ab\x9B" "1;2mcd"}, {42, "ab\x1B[7mcd"},
      {43, "ab\xC2" "e"}, {44, "\xC2" "e\xC3" "o!"}};
  struct Case {
    const char* what;
    // Capacity counts bytes, including the NUL under ZQCFNUL: 3 keeps "he" of "hello". Width
    // counts shown characters, so marks and sequences are free. Occurrences 0 and 1 both pick the
    // first field.
    uint16_t tag, flags, capacity, width, occurrence;
    std::string text;
  };
  // A date falls back to a shorter form when the width is too small: "05/01/1996" fills 10
  // exactly, while 9 gives "05/01/96".
  const Case cases[] = {
      {"a text", 40, ZQCFNUL, 16, 10, 0, "hello"},
      {"cut to the width", 40, ZQCFNUL, 16, 3, 0, "hel"},
      {"cut to the capacity less the NUL", 40, ZQCFNUL, 3, 10, 0, "he"},
      {"padded to the width", 40, ZQCFNUL | ZQCFPAD, 16, 8, 0, "hello   "},
      {"padded no further than the capacity", 40, ZQCFNUL | ZQCFPAD, 7, 8, 0, "hello "},
      {"without a NUL", 40, ZQCFPAD, 6, 6, 0, "hello "},
      {"occurrence 1 is the first", 40, ZQCFNUL, 16, 10, 1, "hello"},
      {"occurrence 2", 40, ZQCFNUL, 16, 10, 2, "two"},
      {"no such occurrence", 40, ZQCFNUL | ZQCFPAD, 16, 4, 3, "    "},
      {"no such field", 50, ZQCFNUL, 16, 4, 0, ""},
      {"the file name", 3, ZQCFNUL, 32, 20, 0, "dir/doc1.txt"},
      {"a date", 31, ZQCFNUL, 16, 12, 0, " 5 Jan 96"},
      {"a date with four digits", 31, ZQCFNUL | 0x20, 16, 11, 0, " 5 Jan 1996"},
      {"four digits need 12 month first", 31, ZQCFNUL | 0x10 | 0x20, 16, 10, 0, "Jan  5, 96"},
      {"month first in 12", 31, ZQCFNUL | 0x10 | 0x20, 16, 12, 0, "Jan  5, 1996"},
      {"numeric in 10", 31, ZQCFNUL | 0x40 | 0x20, 16, 10, 0, "05/01/1996"},
      {"numeric in 9", 31, ZQCFNUL | 0x40 | 0x20, 16, 9, 0, "05/01/96"},
      {"day number", 31, ZQCFNUL | ZQCFDAYS, 16, 12, 0, "    19960105"},
      {"a date column narrower than 8", 31, ZQCFNUL | ZQCFPAD, 16, 7, 0, "       "},
      {"a sequence counts no width", 41, ZQCFNUL, 16, 4, 0, "ab\x9B" "1;2mcd"},
      {"a sequence cut by the capacity", 41, ZQCFNUL, 6, 10, 0, "ab"},
      {"an ESC sequence cut by the capacity", 42, ZQCFNUL, 5, 10, 0, "ab"},
      {"an ESC sequence whole", 42, ZQCFNUL, 9, 4, 0, "ab\x1B[7mcd"},
      {"a mark cut from its letter", 43, ZQCFNUL, 4, 10, 0, "ab"},
      {"a mark with its letter", 43, ZQCFNUL, 5, 10, 0, "ab\xC2" "e"},
      {"marks count no width", 44, ZQCFNUL, 16, 2, 0, "\xC2" "e\xC3" "o"},
      {"a mark stopped by the width", 44, ZQCFNUL, 16, 1, 0, "\xC2" "e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(column(record, c.tag, c.flags, c.capacity, c.width, c.occurrence), c.text) << c.what;
  }
}

// The capacity ending at every byte of a control sequence in either form,
// of two marks before their letter, and of a mark before a sequence: the
// column keeps neither half a sequence nor a mark without what follows it.
TEST_F(FieldFormat, CutsAtEveryByte) {
  const struct {
    std::string text;
    // In the first text the sequence takes bytes 2 to 6, so rooms 2 to 6 all keep "ab" and room 7
    // is the first to hold it whole.
    std::vector<std::string> kept;  // by room 0, 1, ... up to the whole text
  } cases[] = {
      {"ab\x9B" "1;2mcd", {"", "a", "ab", "ab", "ab", "ab", "ab", "ab\x9B" "1;2m", "ab\x9B" "1;2mc"}},
      {"ab\x1B[7mcd", {"", "a", "ab", "ab", "ab", "ab", "ab\x1B[7m", "ab\x1B[7mc"}},
      {"ab\xC2\xC3" "e!", {"", "a", "ab", "ab", "ab", "ab\xC2\xC3" "e"}},
      {"a\xC2\x9B" "1me", {"", "a", "a", "a", "a", "a\xC2\x9B" "1m"}},
  };
  for (const auto& c : cases) {
    for (std::size_t room = 0; room <= c.text.size(); ++room) {
      // Each list stops one short of the text's size, so the last room expects the whole text.
      const std::string expected = room < c.kept.size() ? c.kept[room] : c.text;
      // One byte more than the room holds the NUL, and width 20 exceeds every text here, so the
      // capacity alone cuts.
      EXPECT_EQ(column({{40, c.text}}, 40, ZQCFNUL, static_cast<uint16_t>(room + 1), 20), expected)
          << "room " << room << " of " << c.text;
    }
  }
}

// Widths of 0 and 1: nothing at all, or one character with the sequences
// and marks before it.
TEST_F(FieldFormat, WidthsZeroAndOne) {
  const struct {
    const char* what;
    uint16_t tag;
    std::string text;
    uint16_t flags, width;
    std::string shown;
  } cases[] = {
      {"width 0", 40, "abc", ZQCFNUL | ZQCFPAD, 0, ""},
      {"width 0 before a sequence", 40, "\x9B" "1mab", ZQCFNUL, 0, ""},
      {"width 1", 40, "abc", ZQCFNUL | ZQCFPAD, 1, "a"},
      {"width 1 after a sequence", 40, "\x9B" "1mab", ZQCFNUL, 1, "\x9B" "1ma"},
      {"width 1 after two marks", 40, "\xC2\xC3" "eb", ZQCFNUL, 1, "\xC2\xC3" "e"},
      {"width 1 padded", 40, "", ZQCFNUL | ZQCFPAD, 1, " "},
      {"a date in width 1", 31, "19960105", ZQCFNUL | ZQCFPAD, 1, " "},
  };
  for (const auto& c : cases) {
    // The capacity of 16 holds every text with its NUL, which leaves the width as the only limit.
    EXPECT_EQ(column({{c.tag, c.text}}, c.tag, c.flags, 16, c.width), c.shown) << c.what;
  }
}

TEST_F(FieldFormat, ThePositionIsTheFieldsOrNone) {
  const std::vector<std::pair<uint16_t, std::string>> record = {{40, "a"}, {41, "b"}, {41, "c"}};
  int32_t position = -1;
  (void)column(record, 41, ZQCFNUL, 8, 8, 2, &position);
  // The second field of tag 41 has index 2 in the record, hence 256 + 16 * 2.
  EXPECT_EQ(position, 256 + 32);
  (void)column(record, 42, ZQCFNUL, 8, 8, 0, &position);
  // No field has tag 42, so the -1 set before the call gives way to 0.
  EXPECT_EQ(position, 0);
  (void)column(record, 3, ZQCFNUL, 8, 8, 0, &position);
  // The file name comes from the entry, so it has text but no field position.
  EXPECT_EQ(position, 0);
  // With a count of 0, a null record and null columns are accepted; one column with a null record
  // is an error.
  EXPECT_EQ(zqcffmt(s_, 0, nullptr, nullptr, 0), 0);
  ZQCFCOL none{};
  EXPECT_EQ(zqcffmt(s_, 0, nullptr, &none, 1), -1);
  expect_error(ZQEARG, 2196);
}

}  // namespace
