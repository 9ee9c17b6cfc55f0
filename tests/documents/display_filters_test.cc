// Tests of the display filters "cd", "bm", "ea" and "eb", each through a
// real chain over a file: what they make of their input, the words and
// private areas they declare and start with, a set that cannot be opened, a
// line that must wait for the next buffer, the damaged lengths and counts of
// structured text, and a seek back into the middle of a document.
#include <gtest/gtest.h>

#include <string>

#include "bpi/documents/filter_chain.h"
#include "bpi/documents/translation_sets.h"
#include "bpi/who.h"
#include "tests/support/files.h"
#include "tests/support/filter_fixture.h"
#include "tests/support/rereading.h"
#include "tests/support/session_fixture.h"

namespace {

using Bytes = std::string;

const zq::documents::TableOpenerRow kOpeners[] = {
    {"a", zqtascop}, {"w", zqtebcop}, {nullptr, nullptr},
};

// The filters as the shipped plug-in table names them.
const zq::FilterRow kFilters[] = {
    {"cd", zqfcrop, nullptr}, {"bm", zqfbmop, zqfbmin}, {"ea", zqfeaop, zqfeain},
    {"eb", zqfebop, zqfebin}, {nullptr, nullptr, nullptr},
};

// Internal text the filters write.
const Bytes kCsi = "\x9B";
const Bytes kSoft = kCsi + "$a";
Bytes sgr(const char* parameters) { return kCsi + parameters + "m"; }

// EBCDIC letters and the bytes of "eb"'s fields.
constexpr char kA[] = "\xC1";
constexpr char kB[] = "\xC2";
constexpr char kBold[] = "\x82\x96\x93\x84";  // "bold"
const Bytes kTextBegins("\xE8\x07", 2);

// A field header of "eb": length, type and the byte after them.
Bytes field(int length, int type) {
  return Bytes{static_cast<char>(length >> 8), static_cast<char>(length & 0xFF), static_cast<char>(type >> 8),
               static_cast<char>(type & 0xFF), '\0'};
}
const Bytes kTextField = field(5, 0xE807);

Bytes nul(int n = 1) { return Bytes(static_cast<std::size_t>(n), '\0'); }

class DisplayFilterTest : public zq::test::FilterChainTest {
 protected:
  DisplayFilterTest() : FilterChainTest(kOpeners, kFilters) {}

  struct Case {
    Bytes text;
    Bytes expected;
  };
  template <std::size_t N>
  void expect_reads(const char* spec, const Case (&cases)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      EXPECT_EQ(read_through(spec, cases[i].text), cases[i].expected) << spec << " case " << i;
    }
  }
};

TEST_F(DisplayFilterTest, CaretDisplay) {
  const Case cases[] = {
      {Bytes("\x41\x01\xE9\x0D\x0A", 5), "A^A" + kCsi + "2v" + sgr("7") + "<e9>" + sgr("27") + "\n"},
      // A line feed is added at the end, and only there.
      {"ab", "ab\n"},
      {"ab\n\n", "ab\n\n"},
      {"", ""},
      // A tab is a blank, a form feed kept, a carriage return alone a line feed.
      {"a\tb\fc\rd\r\r\n", "a b\fc\nd\n\n"},
      {"x\r", "x\n"},
      {Bytes("\x7F\x80\x1B\0", 4), sgr("7") + "<7f>" + sgr("27") + sgr("7") + "<80>" + sgr("27") + "^[" + kCsi +
                                       "2v^@" + kCsi + "2v\n"},
      {"~ }", "~ }\n"},
  };
  expect_reads("cd:s", cases);
}

TEST_F(DisplayFilterTest, BraceMarkup) {
  const Case cases[] = {
      {"{\\!bold{\\ plain\n", sgr("0;1") + "bold" + sgr("0") + "plain" + sgr("0") + "\n"},
      // Without a last line feed one is added, with the reset before it.
      {"x", "x" + sgr("0") + "\n"},
      {"x\f", "x\f"},
      {"", ""},
      // Braces with "*" or "~" are dropped; before any other byte they stay.
      {"{*a{~b{c{{\n", "ab{c{{" + sgr("0") + "\n"},
      // A brace and a backslash before a byte outside " " to "?": nothing.
      {"{\\@x\n", "x" + sgr("0") + "\n"},
      // The end of input after a brace, or after a brace and a backslash.
      {"a{", "a{\n"},
      {"a{\\", "a{\\\n"},
      // Soft hyphens.
      {"a\x01" "b\xAD", "a" + kSoft + "b" + kSoft + sgr("0") + "\n"},
      // The rows whose parameters are not those of the row 16 codes before.
      {"{\\'{\\7{\\;{\\={\\>{\\/{\\?", sgr("27;1;4;5") + sgr("27;5;1;4") + sgr("25;1;7;4") + sgr("24;5;7;1") +
                                             sgr("0;5;7;4") + sgr("1;5;7;4") + sgr("1;5;7;4") + sgr("0") + "\n"},
      {"{\\\"{\\({\\.", sgr("0;4") + sgr("0;7") + sgr("0;4;5;7") + sgr("0") + "\n"},
      // Alternate characters (the value-16 bit): 0x5F to 0x7E + 128, until a
      // code without it or the line's end.
      {"{\\0_a~^{\\8z{\\ z\nz{\\?z", sgr("0") + "\xDF\xE1\xFE^" + sgr("0;7") + "\xFA" + sgr("0") + "z" + sgr("0") +
                                         "\nz" + sgr("1;5;7;4") + "\xFA" + sgr("0") + "\n"},
      // Bytes the set "a" drops.
      {"\xE9" "a\x19", "a" + sgr("0") + "\n"},
  };
  expect_reads("bm:s", cases);
}

// The rendition code and the line mark of "bm" are kept in word 0 between
// refills, with the set's letter.
TEST_F(DisplayFilterTest, BraceMarkupKeepsItsCodeInWordZero) {
  zq::test::write_file("doc", "{\\=" + Bytes(300, 'z'));
  ZQSTREAM* chain = zqfopn(s_, "doc", "bm:s");
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->words[0], 0x612000u);
  Bytes got = rest(chain);
  EXPECT_EQ(got, sgr("24;5;7;1") + Bytes(300, '\xFA') + sgr("0") + "\n");
  EXPECT_EQ(chain->words[0], 0x612000u);
  EXPECT_EQ(zqfclose(chain), 0);
  zq::test::write_file("doc", "{\\=" + Bytes(300, 'z'));
  chain = zqfopn(s_, "doc", "bm:s");
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(ZQFGETC(chain), 0x9B);
  EXPECT_EQ(chain->words[0], 0x610000u | (27u << 8));
  EXPECT_EQ(zqfclose(chain), 0);
}

TEST_F(DisplayFilterTest, EbcdicStreamText) {
  const Case cases[] = {
      // Everything before 0xE8 0x07 is skipped; the end of input ends the line.
      {"\xC1\x15\x3A\xE8\xC1" + kTextBegins + kA + kBold, "Abold\n"},
      {"\xE8" + kTextBegins + kA, "A\n"},
      {Bytes(kA) + kB, ""},
      {"\xE8", ""},
      // 0x06 and 0x00 end the text; 0x06 before another byte does not.
      {kTextBegins + kA + "\x06" + nul() + kB + kTextBegins + kB, "A\nB\n"},
      {kTextBegins + kA + "\x06" + kB, "A\nB\n"},
      // 0x0C ends the text before 0x00, and is dropped before another byte.
      {kTextBegins + kA + "\x0C" + nul() + kB, "A\n"},
      {kTextBegins + kA + "\x0C" + kB, "AB\n"},
      // 0x3A ends the line and the text.
      {kTextBegins + kA + "\x3A" + kB, "A\n"},
      // Blanks, soft hyphens and dropped bytes.
      {kTextBegins + "\x05" + kA + "\x40\x41" + kB + "\x60\xCA" + Bytes("\x00\x09\x51\xFF", 4),
       "     A  B" + kSoft + kSoft + "\n"},
      // Indents: five blanks and a level for each 0x39, until 0x06.
      {kTextBegins + "\x39\x39" + kA + "\x15" + kB + "\x06\x15" + kA, "          A\n          B\n\nA\n"},
      {kTextBegins + "\x23\x39" + kA + "\x15" + kB + "\x23",
       kCsi + "4m     A\n" + kCsi + "24m     " + kCsi + "4mB" + kCsi + "24m\n"},
      {kTextBegins + kA + "\x15" + nul() + kB, "A\n"},
      // Bold after a prefix; 0x02 also drops the next 0x8A (which "w" drops too).
      {kTextBegins + "\x2B\xD1" + nul() + kA + "\x2B\xD1\x02" + kB + "\xD1", sgr("1") + "A" + sgr("21") + "BJ\n"},
      {kTextBegins + "\x2B\xD1\x06\xD1" + kA, "JA\n"},
      {kTextBegins + "\x2B\xD1" + kA, "JA\n"},
      // 0xD4: underline on and off; 0x06 drops "/" until the next 0x02.
      {kTextBegins + "\xD4" + nul() + kA + "\xD4\x02\xD4\x04\xD4\x03\xD4\x08",
       sgr("4") + "A" + sgr("24") + sgr("4") + "\n"},
      {kTextBegins + "\xD4\x06\x61" + kA + "\xD4\x02\x61", "A/\n"},
      {kTextBegins + "\xD4" + kA + "\xD4\x2B\xD1" + nul(), "MAM" + sgr("1") + "\n"},
      // 0xE8 inside text.
      {kTextBegins + kA + "\xE8\x07" + kB + "\xE8" + kA, "ABYA\n"},
      // The end of input inside a control ends the line, unless it just did.
      {kTextBegins + kA + "\xD4", "A\n"},
      {kTextBegins + kA + "\x2B\xD1", "A\n"},
      {kTextBegins + kA + "\xE8", "A\n"},
      {kTextBegins + kA + "\x06\xD4", "A\n"},
      // 0x16 takes back the last byte written, and nothing with none.
      {kTextBegins + kA + kB + "\x16", "A\n"},
      {kTextBegins + "\x16" + kA, "A\n"},
  };
  expect_reads("ea:s", cases);
}

TEST_F(DisplayFilterTest, EbcdicStructuredText) {
  const Case cases[] = {
      // A field of another type is skipped whole; text begins after the
      // header of a text field, and the line ends at the end of input.
      {field(8, 0x1234) + "\xC1\xC1\xC1" + kTextField + kB, "B\n"},
      {field(9, 0xE8FF) + kTextBegins + "\xC1\xC1" + kTextField + kB, "B\n"},
      // 0x0C ends the line and the text; fields follow.
      {kTextField + kA + "\x0C" + field(6, 0x0001) + "\xC1" + kTextField + kB + "\x0C", "A\nB\n"},
      // 0x3A only ends the line.
      {kTextField + kA + "\x3A" + kB, "A\nB\n"},
      // Blanks, indents, soft hyphens and dropped bytes.
      {kTextField + "\x05" + kA + "\x40\x41\xCA" + Bytes("\x00\x0D\x25\xE8\xFF", 5), "     A  " + kSoft + "\n"},
      {kTextField + "\x39" + kA + "\x15" + kB + "\x06\x15" + kA, "     A\n     B\n\nA\n"},
      // Controls: class, count, function and count - 2 bytes skipped.
      {kTextField + "\x2B\xD1\x02\x8A" + kA + "\x2B\xD1\x02\x8E" + kB, sgr("1") + "A" + sgr("21") + "B\n"},
      {kTextField + "\x2B\xD4\x03\x0A" + kA + kB + "\x2B\xD4\x02\x0E", sgr("4") + "B" + sgr("24") + "\n"},
      {kTextField + "\x2B\xD4\x02\x72\x2B\xD4\x02\x76\x2B\xD4\x02\x73", "//\n"},
      {kTextField + "\x2B\xD1\x04\x8A", sgr("1") + "\n"},
      // The end of input inside a field header or a control.
      {kTextField + kA + "\x0C" + Bytes("\x00\x07", 2), "A\n"},
      {kTextField + kA + "\x2B\xD1", "A\n"},
      {kTextField + kA + "\x2B\xD1\x02", "A\n"},
      // 0x16 takes back the last byte written, and nothing with none.
      {kTextField + kA + kB + "\x16", "A\n"},
      {kTextField + "\x16" + kA, "A\n"},
      // A field of type 0xE106 ends the refill; one with nothing then ends
      // the document.
      {field(5, 0xE106) + kTextField + kA, ""},
      {kTextField + kA + "\x0C" + field(7, 0xE106) + "\xC1\xC1" + kTextField + kB, "A\nB\n"},
  };
  expect_reads("eb:s", cases);
}

// A length below 5 or a count below 2 ends the document: a line feed unless
// a line just ended, and nothing more is read.
TEST_F(DisplayFilterTest, EbcdicStructuredTextEndsAtADamagedLengthOrCount) {
  const Case cases[] = {
      {kTextField + kA + "\x0C" + field(4, 0x0001) + kTextField + kB, "A\n"},
      {kTextField + kA + "\x0C" + field(0, 0xE807) + kB, "A\n"},
      {field(3, 0x1111) + kTextField + kB, ""},
      {kTextField + kA + "\x2B\xD1\x01" + kB + kTextField + kB, "A\n"},
      {kTextField + kA + "\x2B\xD1" + nul() + kB, "A\n"},
      {kTextField + kA + "\x06\x2B\xD1\x01\x8A" + kB, "A\n"},
      {kTextField + kA + "\x3A\x2B\xD4" + nul(), "A\n"},
  };
  expect_reads("eb:s", cases);
  // Later refills report the end as well, also when the line feed was in the
  // buffer before.
  zq::test::write_file("doc", kTextField + Bytes(300, '\xC1') + "\x2B\xD1\x01" + kB);
  ZQSTREAM* chain = zqfopn(s_, "doc", "eb:s");
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(rest(chain), Bytes(300, 'A') + "\n");
  EXPECT_EQ(ZQFGETC(chain), -1);
  EXPECT_EQ(zqfclose(chain), 0);
}

// A 0x16 at the start of a buffer has nothing to take back: the byte before
// it is in the buffer handed out before.
TEST_F(DisplayFilterTest, TakeBackAtTheStartOfABufferIsIgnored) {
  // A buffer takes bytes while 13 are free: 243 letters fill the first.
  const Bytes letters(243, '\xC1');
  EXPECT_EQ(read_through("ea:s", kTextBegins + letters + "\x16" + kB), Bytes(243, 'A') + "B\n");
  EXPECT_EQ(read_through("eb:s", kTextField + letters + "\x16" + kB), Bytes(243, 'A') + "B\n");
  EXPECT_EQ(read_through("ea:s", kTextBegins + letters + kB + "\x16" + kA), Bytes(243, 'A') + "A\n");
}

// An indented line that does not fit into the rest of a buffer begins the
// next one; one wider than a whole buffer gets the blanks that fit.
TEST_F(DisplayFilterTest, IndentedLinesAreNeverCutByABuffer) {
  const Bytes levels(10, '\x39');
  const Bytes letters(190, '\xC1');
  const Bytes expected = Bytes(50, ' ') + Bytes(190, 'A') + "\n" + Bytes(50, ' ') + "B\n";
  EXPECT_EQ(read_through("ea:s", kTextBegins + levels + letters + "\x15" + kB), expected);
  EXPECT_EQ(read_through("eb:s", kTextField + levels + letters + "\x15" + kB), expected);
  // Underlined: the marks stay around the blanks.
  EXPECT_EQ(read_through("ea:s", kTextBegins + "\x23" + levels + letters + "\x15" + kB),
            sgr("4") + Bytes(50, ' ') + Bytes(190, 'A') + "\n" + sgr("24") + Bytes(50, ' ') + sgr("4") + "B\n");
  // 60 levels are 300 blanks: an empty buffer of 255 bytes holds 254 of them.
  const Bytes deep(60, '\x39');
  for (const char* spec : {"ea:s", "eb:s"}) {
    const bool stream = spec[1] == 'a';
    const Bytes start = stream ? kTextBegins : kTextField;
    const Bytes underline = stream ? "\x23" : "\x2B\xD4\x02\x0A";
    EXPECT_EQ(read_through(spec, start + deep + "\x15" + kB), Bytes(300, ' ') + "\n" + Bytes(254, ' ') + "B\n")
        << spec;
    EXPECT_EQ(read_through(spec, start + underline + deep + "\x15" + kB),
              sgr("4") + Bytes(300, ' ') + "\n" + sgr("24") + Bytes(247, ' ') + sgr("4") + "B\n")
        << spec;
  }
}

// Each filter's routines, what it declares and the words it starts with.
struct FilterNeeds {
  const char* spec;
  ZQFLTOPEN open;
  int32_t open_who;
  ZQFLTINFO info;  // NULL: the defaults
  int32_t info_who;
  int32_t words;
  int32_t private_size;
  ZQSPOS first;
  ZQSPOS second;
};
constexpr int32_t kSetSize = static_cast<int32_t>(sizeof(ZQTRSET));
const FilterNeeds kNeeds[] = {
    {"cd:s", zqfcrop, zq::WHO_ZQFCROP, nullptr, 0, 1, 0, 0x100, 0},
    {"bm:s", zqfbmop, zq::WHO_ZQFBMOP, zqfbmin, zq::WHO_ZQFBMIN, 1, kSetSize, 0x2000 + 0x610000, 0},
    {"ea:s", zqfeaop, zq::WHO_ZQFEAOP, zqfeain, zq::WHO_ZQFEAIN, 2, kSetSize, 0, 0x100 + 0x770000},
    {"eb:s", zqfebop, zq::WHO_ZQFEBOP, zqfebin, zq::WHO_ZQFEBIN, 1, kSetSize + 8, 0x100 + 0x770000, 0},
};

TEST_F(DisplayFilterTest, WordsAndPrivateAreas) {
  for (const FilterNeeds& r : kNeeds) {
    if (r.info != nullptr) {
      ZQFINFO info{0, 255, 1, 0, 0, 1, 0, 0, 348};
      ASSERT_EQ(r.info(s_, "doc", r.spec, &info), 0) << r.spec;
      EXPECT_EQ(info.position_words, r.words) << r.spec;
      EXPECT_EQ(info.private_size, r.private_size) << r.spec;
      EXPECT_EQ(info.flags, 0) << r.spec;
      EXPECT_EQ(info.buffer_size, 255) << r.spec;
      EXPECT_EQ(info.extra_size, 0) << r.spec;
    }
    zq::test::write_file("doc", "");
    ZQSTREAM* chain = zqfopn(s_, "doc", r.spec);
    ASSERT_NE(chain, nullptr) << r.spec;
    ASSERT_EQ(chain->nwords, r.words) << r.spec;
    EXPECT_EQ(chain->words[0], r.first) << r.spec;
    if (r.words > 1) {
      EXPECT_EQ(chain->words[1], r.second) << r.spec;
    }
    EXPECT_EQ(ZQFGETC(chain), -1) << r.spec;
    EXPECT_EQ(zqfclose(chain), 0) << r.spec;
  }
}

TEST_F(DisplayFilterTest, OpenAndInfoRefusals) {
  ZQSTREAM* inner = nullptr;
  ASSERT_EQ(zqfstro(s_, "x", &inner), 0);
  for (const FilterNeeds& r : kNeeds) {
    if (r.info != nullptr) {
      EXPECT_EQ(r.info(nullptr, "doc", "", nullptr), -200);
      EXPECT_EQ(r.info(s_, "doc", "", nullptr), -1);
      expect_error(ZQEARG, r.info_who);
    }
    // A layer without an inner one, with too few words, a private area too
    // small or a buffer below 13 bytes is refused.
    struct Layout {
      int32_t buffer;
      int32_t words;
      int32_t private_size;
      bool inner;
    };
    const Layout bad[] = {
        {255, r.words, r.private_size, false},
        {255, r.words - 1, r.private_size, true},
        {12, r.words, r.private_size, true},
        {255, r.words, r.private_size - 8, true},
    };
    for (const Layout& l : bad) {
      if (l.private_size < 0) continue;
      ZQSTREAM* layer = nullptr;
      ASSERT_EQ(zqfbal(s_, l.buffer, l.words, l.private_size, l.words + 1, &layer), 0);
      layer->next = l.inner ? inner : nullptr;
      EXPECT_EQ(r.open("doc", "", layer, 0), -1) << r.spec << " " << l.buffer << " " << l.words;
      expect_error(ZQEARG, r.open_who);
      layer->next = nullptr;
      zqfbfr(layer);
    }
    ZQSTREAM* bare = nullptr;
    ASSERT_EQ(zqfbal(s_, 255, r.words, r.private_size, r.words + 1, &bare), 0);
    bare->session = nullptr;
    EXPECT_EQ(r.open("doc", "", bare, 0), -200);
    bare->session = s_;
    zqfbfr(bare);
    EXPECT_EQ(r.open("doc", "", nullptr, 0), -200);
  }
  EXPECT_EQ(zqfclose(inner), 0);
}

// A set that cannot be opened writes nothing for the bytes it would have
// translated; everything else is written, and the reading goes on.
TEST_F(DisplayFilterTest, WithoutTheirSetTranslatedBytesAreDropped) {
  const zq::documents::TableOpenerRow none[] = {{nullptr, nullptr}};
  zq::documents::set_table_openers_for_test(none);
  EXPECT_EQ(read_through("bm:s", "{\\!ab\n"), kCsi + sgr("0") + "\n");
  EXPECT_EQ(read_through("ea:s", kTextBegins + "\x05" + kA + "\x23" + kB), "     " + sgr("4") + "\n");
  EXPECT_EQ(read_through("eb:s", kTextField + kA + "\x40\x2B\xD4\x02\x72"), " /\n");
  EXPECT_EQ(read_through("cd:s", "a\x01"), "a^A" + kCsi + "2v\n");
}

TEST_F(DisplayFilterTest, SeekBackRereadsTheSameBytes) {
  Bytes plain;
  Bytes braces;
  Bytes stream = "\x01\x02" + kTextBegins;
  Bytes structured = field(7, 0x0101) + "ab" + kTextField;
  for (int i = 0; i < 40; ++i) {
    plain += "line\t\x01\xE9\r\n\x7F text ";
    braces += "{\\!bold{\\ {\\0_~x\n{*{a\x01{\\(z";
    stream += Bytes("\x23\xC1\x39\x15\xC2\x2B\xD1\x00\xD4\x06\x61\xD4\x02\x61\x05\x16\xE8\xC1\x06\x83", 20);
    stream += i % 7 == 0 ? Bytes("\x3A\xC1\xC1") + kTextBegins : Bytes("\x40");
    structured += "\xC1\x2B\xD1\x02\x8A\x2B\xD4\x03\x0A\xC1\x39\x15\x16\xC2\x05\xCA\x3A";
    structured += i % 3 == 0 ? "\x06" : "\x39\x39\x15";
    structured += i % 5 == 0 ? Bytes("\x0C") + field(9, 0x2222) + "abcd" + kTextField : Bytes("\x40");
  }
  struct Document {
    const char* spec;
    const Bytes& text;
  };
  const Document documents[] = {{"cd:s", plain}, {"bm:s", braces}, {"ea:s", stream}, {"eb:s", structured}};
  for (const Document& d : documents) {
    zq::test::write_file("doc", d.text);
    const zq::test::Reread r = zq::test::reread_file(s_, "doc", d.spec, 97, 1 << 20);
    EXPECT_EQ(r.fault, "") << d.spec;
    EXPECT_GT(r.read.size(), 600u) << d.spec;
  }
}

}  // namespace
