// Tests of the translation, table and markup filters "t", "nt", "rc" and
// "h", each through a real chain over a file: what they read and write,
// their open failures, sequences cut by a buffer boundary, and a seek back
// into the middle of a document.
#include "bpi/documents/text_filters.h"

#include <gtest/gtest.h>

#include <cstring>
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

constexpr char kLongName[] = "abcdefghijklmnopqrstuvwxyz01234";  // 31 characters

// The sets by the names and letters the tests use, ahead of the plug-in
// table (the engine is linked into this program, so the loader cannot open
// it for a "zq*" row). "none" is an entry without an opener.
const zq::documents::TableOpenerRow kOpeners[] = {
    {"z", zqtwl1op},      {"default", zqtwl1op}, {"l", zqtla1op}, {"d", zqtmsdop},
    {"m", zqtmacop},      {kLongName, zqtla1op}, {"none", nullptr}, {"eur", zqteurop},
    {nullptr, nullptr},
};

// The filters as the shipped plug-in table names them.
const zq::FilterRow kFilters[] = {
    {"t", zqftopen, zqftin},   {"nt*", zqfntop, nullptr}, {"rc", zqfrcopn, zqfrcinf},
    {"h", zqfhopen, zqfhinfo}, {nullptr, nullptr, nullptr},
};

class TextFilterTest : public zq::test::FilterChainTest {
 protected:
  TextFilterTest() : FilterChainTest(kOpeners, kFilters) {}

  // What the chain spec writes into the file for bytes, put one by one.
  Bytes write_through(const char* spec, const Bytes& bytes) {
    ZQSTREAM* chain = zqfopn(s_, "out", spec);
    if (chain == nullptr) {
      ADD_FAILURE() << spec << ": " << zqegerr(s_) << " " << zqegmsg(s_);
      return "(no chain)";
    }
    for (const char c : bytes) EXPECT_GE(ZQFPUTC(static_cast<unsigned char>(c), chain), 0);
    EXPECT_EQ(zqfclose(chain), 0);
    return zq::test::read_file("out");
  }

  // Opens spec over a file holding text and expects the open to fail.
  void expect_open_failure(const char* spec, int32_t error, int32_t who, const char* message = nullptr) {
    zq::test::write_file("doc", "x");
    EXPECT_EQ(zqfopn(s_, "doc", spec), nullptr) << spec;
    EXPECT_EQ(zqegerr(s_), error) << spec;
    EXPECT_EQ(zqegwho(s_), who) << spec;
    if (message != nullptr) {
      EXPECT_STREQ(zqegmsg(s_), message) << spec;
    }
  }
};

TEST_F(TextFilterTest, TranslationFilterReads) {
  struct Case {
    const char* spec;
    Bytes text;
    Bytes expected;
  };
  const Case cases[] = {
      // "0": escapes decoded, CR dropped, every other byte as it is.
      {"t/i=0:s", "a\\Cb\r\nc\\Fx82\xE9", "a\x9B" "b\nc\x82\xE9"},
      {"t/I=0/x:s", "^A\r", "\x01"},
      // A one-letter name is looked up like any other: Latin-1 e-acute.
      {"t/i=l:s", "\xE9\r\n", "\xC2" "e\n"},
      {"t/i=abcdefghijklmnopqrstuvwxyz01234:s", "\xE9", "\xC2" "e"},
      // Without option i the set "default".
      {"t:s", "caf\xE9", "caf\xC2" "e"},
      {"t/q=1:s", "x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_through(c.spec, c.text), c.expected) << c.spec;
}

TEST_F(TextFilterTest, TranslationFilterOpenFailures) {
  expect_open_failure("t/i=abcdefghijklmnopqrstuvwxyz012345:s", ZQEARG, zq::WHO_ZQFTOPT,
                      "t filter[1]: parameter error");
  expect_open_failure("t/i=nosuch:s", ZQEUNKN, zq::WHO_ZQTRLK, "t filter[2]: Invalid translation table name");
  expect_open_failure("t/i=none:s", ZQENOPLG, zq::WHO_ZQTRLK, "t filter[3]: No open function for translation tbl");
  expect_open_failure("t/i=eur:s", ZQEUNKN, zq::WHO_ZQTEUROP, "t filter[2]: Invalid translation table name");
  // A set that fails after a good one: the last i counts, and it is opened.
  expect_open_failure("t/i=l/i=nosuch:s", ZQEUNKN, zq::WHO_ZQTRLK);
  // Names of odd bytes at the length limit and one past it; an empty name.
  const std::string odd(31, '\xFF');
  expect_open_failure(("t/i=" + odd + ":s").c_str(), ZQEUNKN, zq::WHO_ZQTRLK,
                      "t filter[2]: Invalid translation table name");
  expect_open_failure(("t/i=" + odd + "\x80:s").c_str(), ZQEARG, zq::WHO_ZQFTOPT, "t filter[1]: parameter error");
  expect_open_failure("t/i=:s", ZQEUNKN, zq::WHO_ZQTRLK, "t filter[2]: Invalid translation table name");
}

TEST_F(TextFilterTest, TableFilterReads) {
  EXPECT_EQ(read_through("ntid:s", "\x82"), "\xC2" "e");
  EXPECT_EQ(read_through("ntid:s", "a\r\nb"), "a\nb");
  EXPECT_EQ(read_through("ntID:s", "\x82\x82x"), "\xC2" "e\xC2" "ex");
  // No letter: the wire set.
  EXPECT_EQ(read_through("nti:s", "caf\xE9"), "caf\xC2" "e");
  // A document of sequences longer than a buffer.
  Bytes text(600, '\x82');
  Bytes expected;
  for (int i = 0; i < 600; ++i) expected += "\xC2" "e";
  EXPECT_EQ(read_through("ntid:s", text), expected);
}

TEST_F(TextFilterTest, TableFilterOpenTakesDirectionAndLetter) {
  struct Case {
    const char* spec;
    char letter;
    bool reads;
  };
  const Case cases[] = {{"nti:s", 'z', true}, {"ntiD:s", 'd', true}, {"ntol:sw", 'l', false},
                        {"ntOd:sw", 'd', false}, {"ntm:sw", 'm', false}, {"nt:sw", 'z', false}};
  for (const Case& c : cases) {
    zq::test::write_file("doc", "");
    ZQSTREAM* chain = zqfopn(s_, "doc", c.spec);
    ASSERT_NE(chain, nullptr) << c.spec << " " << zqegerr(s_);
    EXPECT_EQ(chain->words[0], static_cast<ZQSPOS>(c.letter) << zq::documents::kNtLetterShift) << c.spec;
    EXPECT_EQ(chain->fill == zqfntfil, c.reads) << c.spec;
    EXPECT_EQ(chain->flush == zqfntflu, !c.reads) << c.spec;
    EXPECT_EQ(zqfclose(chain), 0);
  }
  // "ntx" writes through a set "x", which there is not.
  expect_open_failure("ntx:sw", ZQEUNKN, zq::WHO_ZQTRLK);
  expect_open_failure("ntiq:s", ZQEUNKN, zq::WHO_ZQTRLK);
}

TEST_F(TextFilterTest, TableFilterWrites) {
  // LF is looked up like every other byte: CR LF in MS-DOS, CR on a Macintosh.
  EXPECT_EQ(write_through("ntod:sw", "\xC2" "e\n"), "\x82\r\n");
  EXPECT_EQ(write_through("ntom:sw", "a\nb"), "a\rb");
  // A diacritic the foreign set has no letter for is dropped, the letter kept.
  EXPECT_EQ(write_through("ntol:sw", "\xC2" "e\xC2" "q"), "\xE9q");
}

TEST_F(TextFilterTest, TableFilterWriteResumesASequenceCutByTheBuffer) {
  // The buffer of 255 bytes ends after the C2; the 65 comes with the next one.
  const Bytes head(254, 'a');
  EXPECT_EQ(write_through("ntod:sw", head + "\xC2" "e"), head + "\x82");
  // Cut again: the "e" and 253 more bytes fill the next buffer up to its C2.
  const Bytes more(253, 'b');
  EXPECT_EQ(write_through("ntod:sw", head + "\xC2" "e" + more + "\xC2" "e"), head + "\x82" + more + "\x82");
}

TEST_F(TextFilterTest, TableFilterComparesOnlyTheBytesCollected) {
  // The last write-out holds the C2 alone; the buffer behind it still holds
  // the "e" bytes of the write-out before, which are not the sequence's.
  const Bytes es(255, 'e');
  const Bytes alone = write_through("ntol:sw", "\xC2");
  EXPECT_EQ(write_through("ntol:sw", es + "\xC2"), es + alone);
  EXPECT_EQ(alone.find('\xE9'), Bytes::npos);
}

TEST_F(TextFilterTest, MarkupFilterMarksCommentsAndStrings) {
  struct Case {
    Bytes text;
    Bytes expected;
  };
  const Case cases[] = {
      {"/*c*/\"s\"",
       "\x9B" "121s\x9B" "1v/*\x9B" "vc\x9B" "s\x9B" "1v*/\x9B" "v\x9B" "119s\"s\x9B" "s\""},
      // A quote in a comment gets no markup.
      {"/*\"*/", "\x9B" "121s\x9B" "1v/*\x9B" "v\"\x9B" "s\x9B" "1v*/\x9B" "v"},
      // A "#" line: its quotes open no string; only a "#" after blanks starts one.
      {"  #include \"x\"\n\"y\"", "  #include \"x\"\n\x9B" "119s\"y\x9B" "s\""},
      {"a #\"x\"", "a #\x9B" "119s\"x\x9B" "s\""},
      // A line end closes a string; an escape in a string is marked.
      {"\"a\\n\nb", "\x9B" "119s\"a\\n\x9B" "9v\x9B" "s\nb"},
      // Character literals of a quote and a slash.
      {"'\"' '/' x", "'\"' '/' x"},
      // ESC, CSI and NUL of the source; a backslash at the end.
      {Bytes("\x1B\x9B" "a\0b\\", 6), "\\E\\Cab\\"},
      {"a*/b/c", "a*/b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_through("rc:s", c.text), c.expected) << c.text;
}

TEST_F(TextFilterTest, MarkupFilterKeepsACommentAcrossRefills) {
  const Bytes inside(600, 'c');
  const Bytes got = read_through("rc:s", "/*" + inside + "*/\"q\"");
  EXPECT_EQ(got, "\x9B" "121s\x9B" "1v/*\x9B" "v" + inside + "\x9B" "s\x9B" "1v*/\x9B" "v\x9B" "119s\"q\x9B" "s\"");
}

TEST_F(TextFilterTest, MarkupFilterKeepsViInItsExtraArea) {
  zq::test::write_file("doc", "x");
  ZQSTREAM* chain = zqfopn(s_, "doc", "rc:s");
  ASSERT_NE(chain, nullptr);
  ASSERT_NE(chain->extra, nullptr);
  EXPECT_STREQ(static_cast<const char*>(chain->extra), "vi");
  EXPECT_EQ(chain->words[0], zq::documents::kRcLineStart);
  EXPECT_EQ(zqfclose(chain), 0);
}

TEST_F(TextFilterTest, HyphenFilter) {
  struct Case {
    Bytes text;
    Bytes expected;
  };
  const Case cases[] = {
      {"data-\nbase", "data\x9B$a\nbase"},
      {"data- \t\r\n  base", "data\x9B$a \t\r\n  base"},
      {"data- 1", "data- 1"},
      {"data-\n1", "data-\n1"},
      {"data- base", "data- base"},
      {"data-\n", "data-\n"},
      {"end-", "end-"},
      {"a--b", "a--b"},
      {"x-\n\xE9t\xE9", "x\x9B$a\n\xE9t\xE9"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_through("h:s", c.text), c.expected) << c.text;
  // Over inner layers of their own: the look-ahead keeps every inner word.
  EXPECT_EQ(read_through("h:rc:ntid:s", "a-\r\nb /*-\nx*/"),
            "a\x9B$a\nb \x9B" "121s\x9B" "1v/*\x9B" "v\x9B$a\nx\x9B" "s\x9B" "1v*/\x9B" "v");
}

TEST_F(TextFilterTest, HyphenFilterSizesItsPositionFromTheInnerChain) {
  zq::test::write_file("doc", "a-\nb");
  ZQSTREAM* inner = zqfopn(s_, "doc", "t/i=0:ntid:s");
  ASSERT_NE(inner, nullptr);
  const int32_t words = zqftsize(inner);
  ASSERT_EQ(words, 3);
  for (const int32_t private_size : {8, 12}) {
    ZQSTREAM* layer = nullptr;
    ASSERT_EQ(zqfbal(s_, 255, 1, private_size, 1 + words, &layer), 0);
    layer->next = inner;
    const int32_t opened = zqfhopen("doc", "h", layer, 0);
    if (private_size < words * 4) {
      EXPECT_EQ(opened, -1);
      expect_error(ZQENOTSUP, zq::WHO_ZQFHOPEN);
    } else {
      ASSERT_EQ(opened, 0);
      EXPECT_EQ(rest(layer), "a\x9B$a\nb");
    }
    layer->next = nullptr;
    zqfbfr(layer);
  }
  EXPECT_EQ(zqfclose(inner), 0);
  // The info routine asks four bytes for each inner word.
  ZQFINFO info{0, 255, 1, 0, 0, 3, 0, 0, 348};
  EXPECT_EQ(zqfhinfo(s_, "doc", "h", &info), 0);
  EXPECT_EQ(info.private_size, 12);
}

// "nt" and "rc" open their set at every refill and write-out; one that is
// gone by then fails the transfer with the lookup's error, and the close
// reports it.
TEST_F(TextFilterTest, TransfersThatCannotOpenTheirSetFail) {
  const zq::documents::TableOpenerRow none[] = {{nullptr, nullptr}};
  for (const char* spec : {"ntid:s", "rc:s"}) {
    zq::test::write_file("doc", "abc");
    ZQSTREAM* chain = zqfopn(s_, "doc", spec);
    ASSERT_NE(chain, nullptr) << spec;
    zq::documents::set_table_openers_for_test(none);
    EXPECT_EQ(ZQFGETC(chain), -1) << spec;
    expect_error(ZQEUNKN, zq::WHO_ZQTRLK);
    EXPECT_NE(chain->flags & ZQSFERR, 0) << spec;
    zq::documents::set_table_openers_for_test(kOpeners);
    EXPECT_EQ(zqfclose(chain), -1) << spec;
    expect_error(ZQEUNKN, zq::WHO_ZQTRLK);
  }
  ZQSTREAM* chain = zqfopn(s_, "out", "ntod:sw");
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(ZQFPUTC('a', chain), 'a');
  zq::documents::set_table_openers_for_test(none);
  EXPECT_EQ(zqfclose(chain), -1);
  expect_error(ZQEUNKN, zq::WHO_ZQTRLK);
  zq::documents::set_table_openers_for_test(kOpeners);
}

TEST_F(TextFilterTest, SeekBackRereadsTheSameBytes) {
  Bytes text;
  for (int i = 0; i < 40; ++i) {
    text += "line-\n";
    text += i % 3 == 0 ? "/* com-\nment \"q\" */ " : "\"str\\\"ing\" ";
    text += "\x82\xE9\r\n";
    text += "# \"x\" 'y' - \\Cz\n";
  }
  const char* specs[] = {"t/i=0:s", "t/i=l:s", "ntid:s", "rc:s", "h:s", "h:rc:ntid:s"};
  for (const char* spec : specs) {
    zq::test::write_file("doc", text);
    const zq::test::Reread r = zq::test::reread_file(s_, "doc", spec, 97, 1 << 20);
    EXPECT_EQ(r.fault, "") << spec;
    EXPECT_GT(r.read.size(), 600u) << spec;
  }
}

// Positions taken at every byte of a document whose hyphens, comments,
// strings, escapes and sequences fall on every split of the buffers, above
// and below: each seek back reads the same bytes again.
TEST_F(TextFilterTest, SeekBackToEveryByte) {
  const Bytes unit = "a-\n b/*c-\n*/\"d\\\"e\" '\"' #\"\r\n\x82\xE9\\C^A\\x";  // 40 bytes
  Bytes text;
  while (text.size() < 800) text += unit.substr(0, text.size() % unit.size() + 1) + unit;
  const char* specs[] = {"t/i=0:s", "t/i=l:s", "ntid:s", "rc:s", "h:s", "h:rc:ntid:s", "rc:h:t/i=0:s"};
  for (const char* spec : specs) {
    SCOPED_TRACE(spec);
    zq::test::write_file("doc", text);
    ZQSTREAM* chain = zqfopn(s_, "doc", spec);
    ASSERT_NE(chain, nullptr);
    const auto words = static_cast<std::size_t>(zqftsize(chain));
    std::vector<ZQSPOS> positions;
    Bytes read;
    for (;;) {
      positions.resize(positions.size() + words);
      ASSERT_EQ(zqftell(chain, positions.data() + positions.size() - words), 0);
      const int32_t c = ZQFGETC(chain);
      if (c < 0) break;
      read.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(read_through(spec, text), read);
    // What follows each position, past the next refill of the 255-byte buffer.
    constexpr std::size_t kWindow = 300;
    for (std::size_t at = read.size() + 1; at-- > 0;) {
      ASSERT_EQ(zqfseek(chain, positions.data() + at * words), 0) << at;
      Bytes again;
      for (int32_t c = 0; again.size() < kWindow && (c = ZQFGETC(chain)) >= 0;) again.push_back(static_cast<char>(c));
      ASSERT_EQ(again, read.substr(at, kWindow)) << at;
    }
    EXPECT_EQ(zqfclose(chain), 0);
  }
}

// Written one byte at a time, the pairs and line ends of "ntod" are cut by
// the write-out at every byte of the buffer.
TEST_F(TextFilterTest, TableFilterWritesAcrossEveryBufferSplit) {
  const Bytes unit = "\xC2" "e\nx\xC2" "a\xC2" "q";
  Bytes text;
  Bytes expected;
  for (int i = 0; i < 90; ++i) {
    text += unit;
    expected += "\x82\r\nx\xA0q";  // MS-DOS a-acute; a C2 that starts no pair is dropped
  }
  EXPECT_EQ(write_through("ntod:sw", text), expected);
  for (std::size_t cut = 250; cut < 258; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(write_through("ntod:sw", Bytes(cut, 'q') + "\xC2" "e\n"), Bytes(cut, 'q') + "\x82\r\n");
  }
}

}  // namespace
