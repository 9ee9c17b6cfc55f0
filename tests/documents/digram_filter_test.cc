// Tests of the digram compression filter "dc" through real chains over
// files: the bytes "dcc" writes, what "dcd" reads back, runs of spaces and
// held bytes across buffer boundaries in both directions, positions taken
// and sought back to, and the open's failures.
#include "bpi/documents/digram_filter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bpi/documents/filter_chain.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using Bytes = std::string;

const Bytes kHeader("\xCF\xCF\x00\x00", 4);

// The filter as the shipped plug-in table names it.
const zq::FilterRow kFilters[] = {{"dc*", zqfdcop, zqfdcin}, {nullptr, nullptr, nullptr}};

class DigramFilterTest : public zq::test::FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    zq::set_test_filters(kFilters);
  }
  void TearDown() override {
    zq::set_test_filters(nullptr);
    FreshSessionTest::TearDown();
  }

  // The file "dcc" makes of bytes put one by one.
  Bytes compress(const Bytes& bytes) {
    ZQSTREAM* chain = zqfopn(s_, "packed", "dcc:sw");
    if (chain == nullptr) {
      ADD_FAILURE() << "dcc: " << zqegerr(s_);
      return "(no chain)";
    }
    for (const char c : bytes) EXPECT_GE(ZQFPUTC(static_cast<unsigned char>(c), chain), 0);
    EXPECT_EQ(zqfclose(chain), 0);
    return zq::test::read_file("packed");
  }

  // Everything "dcd" reads from a file holding packed.
  Bytes expand(const Bytes& packed) {
    zq::test::write_file("packed", packed);
    ZQSTREAM* chain = zqfopn(s_, "packed", "dcd:s");
    if (chain == nullptr) {
      ADD_FAILURE() << "dcd: " << zqegerr(s_);
      return "(no chain)";
    }
    const Bytes got = rest(chain);
    EXPECT_EQ(zqfclose(chain), 0);
    return got;
  }

  static Bytes rest(ZQSTREAM* chain) {
    Bytes got;
    for (int32_t c = ZQFGETC(chain); c >= 0; c = ZQFGETC(chain)) got.push_back(static_cast<char>(c));
    return got;
  }

  void expect_open_failure(const char* spec, const Bytes& file, int32_t error) {
    zq::test::write_file("packed", file);
    EXPECT_EQ(zqfopn(s_, "packed", spec), nullptr) << spec;
    EXPECT_EQ(zqegerr(s_), error) << spec;
    EXPECT_EQ(zqegwho(s_), zq::WHO_ZQFDCOP) << spec;
  }
};

// 10 KB of text with every byte value and runs of 300 spaces among it.
Bytes mixed_document() {
  Bytes d;
  for (int round = 0; d.size() < 10240; ++round) {
    d += "The quick brown fox, then -- at last -- the end.\n";
    for (int b = 0; b < 256; ++b) d.push_back(static_cast<char>((b + round) & 0xFF));
    d += Bytes(300, ' ');
    d += "a  b   c ";
  }
  return d;
}

TEST_F(DigramFilterTest, CompressesToTheCodes) {
  struct Case {
    Bytes text;
    Bytes codes;  // after the header
  };
  const Case cases[] = {
      // A pair takes the space; two spaces start a run; the last byte, which
      // could start a digram, is a literal.
      {"a   b", Bytes("\xA0\xFE\x02\xFF\x62", 5)},
      {"ab", "\x9F"},
      // Nothing written: the header alone.
      {"", ""},
      {"the end\n", "\x16\x86\x7F\x8C\xFC"},
      {"Th", "\xA8"},
      {"z", "\xFF" "z"},
      {Bytes(1, '\0'), Bytes("\xFF\x00", 2)},
      {"\x9B\x9B", Bytes("\x00\x00", 2)},
      {" ", "\xFF "},
      {"  ", "\xFE\x02"},
      // A run ends at 255 spaces; the next space begins afresh.
      {"x" + Bytes(300, ' '), "\x04\xFE\xFF\xFE\x2D"},
      {Bytes(256, ' ') + "x", "\xFE\xFF\xFB\x04"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compress(c.text), kHeader + c.codes) << c.text;
    EXPECT_EQ(expand(kHeader + c.codes), c.text) << c.text;
  }
}

// Each code of the table read alone gives one or two bytes; those bytes
// followed by a line feed compress to the code and the line feed's.
TEST_F(DigramFilterTest, EveryCodeComesBackFromItsBytes) {
  for (int code = 0; code < zq::documents::kDigramNul; ++code) {
    const Bytes bytes = expand(kHeader + Bytes(1, static_cast<char>(code)));
    ASSERT_TRUE(bytes.size() == 1 || bytes.size() == 2) << code;
    EXPECT_EQ(compress(bytes + "\n"), kHeader + Bytes(1, static_cast<char>(code)) + "\xFC") << code;
  }
}

TEST_F(DigramFilterTest, ReadsTheCountsAndLiterals) {
  struct Case {
    Bytes codes;
    Bytes text;
  };
  const Case cases[] = {
      {"\xFD", Bytes(1, '\0')},
      {"\xFF\xFF\xFF\xFE", "\xFF\xFE"},
      // A count of 0 makes the next byte the count again.
      {Bytes("\xFE\x00\x00\x03\x04", 5), "   x"},
      {"\xFE\x03\xFE\x02", "     "},
      // The input ends inside a code.
      {"\x04\xFE", "x"},
      {Bytes("\x04\xFE\x00", 3), "x"},
      {"\x04\xFF", "x"},
      // Only the first two header bytes are checked.
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(expand(kHeader + c.codes), c.text);
  EXPECT_EQ(expand("\xCF\xCF\x01\x02\x04"), "x");
  EXPECT_EQ(expand("\xCF\xCF"), "");
}

TEST_F(DigramFilterTest, MixedDocumentRoundTrips) {
  const Bytes document = mixed_document();
  const Bytes packed = compress(document);
  EXPECT_EQ(packed.compare(0, 4, kHeader), 0);
  EXPECT_LT(packed.size(), document.size());
  EXPECT_EQ(expand(packed), document);

  // Written in larger pieces, through the same write-outs.
  ZQSTREAM* chain = zqfopn(s_, "pieces", "dcC:sw");
  ASSERT_NE(chain, nullptr);
  for (std::size_t at = 0; at < document.size(); at += 1000) {
    const Bytes piece = document.substr(at, 1000);
    EXPECT_EQ(zqfwrite(piece.data(), 1, static_cast<int32_t>(piece.size()), chain),
              static_cast<int32_t>(piece.size()));
  }
  EXPECT_EQ(zqfclose(chain), 0);
  EXPECT_EQ(zq::test::read_file("pieces"), packed);
}

// 300 spaces as two counts: the refill that ends inside the second owes the
// rest of it to the next, and a position there restores the count owed.
TEST_F(DigramFilterTest, RunCutByARefill) {
  const Bytes packed = kHeader + Bytes("\x04\xFE\xC8\xFE\x00\x64\x03", 7);
  const Bytes text = "x" + Bytes(300, ' ') + "y";
  EXPECT_EQ(expand(packed), text);

  ZQSTREAM* chain = zqfopn(s_, "packed", "dcd:s");
  ASSERT_NE(chain, nullptr);
  const int32_t words = zqftsize(chain);
  ASSERT_GE(words, 3);
  // The first buffer holds x and 252 spaces; the second begins owing 48.
  std::vector<ZQSPOS> end_of_first(static_cast<std::size_t>(words));
  std::vector<ZQSPOS> in_second(static_cast<std::size_t>(words));
  for (int i = 0; i < 253; ++i) ASSERT_GE(ZQFGETC(chain), 0);
  ASSERT_EQ(zqftell(chain, end_of_first.data()), 0);
  EXPECT_EQ((end_of_first[0] & zq::documents::kDigramRunBits) >> zq::documents::kDigramRunShift, 0u);
  EXPECT_EQ(ZQFGETC(chain), ' ');
  ASSERT_EQ(zqftell(chain, in_second.data()), 0);
  EXPECT_EQ((in_second[0] & zq::documents::kDigramRunBits) >> zq::documents::kDigramRunShift, 48u);
  EXPECT_EQ(in_second[1] & zq::kGenericOffsetMask, 1u);
  EXPECT_EQ(rest(chain), text.substr(254));

  ASSERT_EQ(zqfseek(chain, in_second.data()), 0);
  EXPECT_EQ(rest(chain), text.substr(254));
  ASSERT_EQ(zqfseek(chain, end_of_first.data()), 0);
  EXPECT_EQ(rest(chain), text.substr(253));
  EXPECT_EQ(zqfclose(chain), 0);
}

TEST_F(DigramFilterTest, SeeksBackIntoTheMiddle) {
  const Bytes document = mixed_document();
  zq::test::write_file("packed", compress(document));
  ZQSTREAM* chain = zqfopn(s_, "packed", "dcd:s");
  ASSERT_NE(chain, nullptr);
  const auto words = static_cast<std::size_t>(zqftsize(chain));
  std::vector<std::vector<ZQSPOS>> positions;
  std::vector<std::size_t> offsets;
  Bytes read;
  for (;;) {
    if (read.size() % 97 == 0) {
      positions.emplace_back(words);
      ASSERT_EQ(zqftell(chain, positions.back().data()), 0);
      offsets.push_back(read.size());
    }
    const int32_t c = ZQFGETC(chain);
    if (c < 0) break;
    read.push_back(static_cast<char>(c));
  }
  ASSERT_EQ(read, document);
  for (const std::size_t i : {positions.size() / 2, std::size_t{1}, positions.size() - 1, std::size_t{0}}) {
    ASSERT_EQ(zqfseek(chain, positions[i].data()), 0) << offsets[i];
    EXPECT_EQ(rest(chain), document.substr(offsets[i])) << offsets[i];
  }
  EXPECT_EQ(zqfclose(chain), 0);
}

TEST_F(DigramFilterTest, OpenFailures) {
  // Without the header's first two bytes: error 43.
  expect_open_failure("dcd:s", "ab" + kHeader + "\x9F", ZQEIO);
  expect_open_failure("dcd:s", "", ZQEIO);
  expect_open_failure("dcd:s", "\xCF", ZQEIO);
  expect_open_failure("dcd:s", Bytes("\xCF\x00\x00\x00", 4), ZQEIO);
  // No direction, or another letter: error 8.
  expect_open_failure("dcx:s", kHeader, ZQEARG);
  expect_open_failure("dc:s", kHeader, ZQEARG);
  expect_open_failure("dc!d", kHeader, ZQEARG);
  // The letter in either case.
  EXPECT_EQ(expand(kHeader + "\x9F"), "ab");
  zq::test::write_file("packed", kHeader + "\x9F");
  ZQSTREAM* chain = zqfopn(s_, "packed", "dcD:s");
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(rest(chain), "ab");
  EXPECT_EQ(zqfclose(chain), 0);
}

// Called directly, on a layer it cannot work with, or without its record.
TEST_F(DigramFilterTest, RefusesLayersWithoutWhatItUses) {
  ZQSTREAM* alone = nullptr;  // two words and a buffer, but no inner layer
  ZQSTREAM* one_word = nullptr;
  ASSERT_EQ(zqfbal(s_, 255, 2, 0, 2, &alone), 0);
  ASSERT_EQ(zqfbal(s_, 255, 1, 0, 1, &one_word), 0);
  one_word->next = alone;
  for (ZQSTREAM* layer : {alone, one_word}) {
    EXPECT_EQ(zqfdcop("", "dcc", layer, 0), -1);
    EXPECT_EQ(zqegerr(s_), ZQEARG);
    EXPECT_EQ(zqegwho(s_), zq::WHO_ZQFDCOP);
  }
  zqfbfr(one_word);
  zqfbfr(alone);
  EXPECT_EQ(zqfdcin(s_, "", "dcd", nullptr), -1);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_EQ(zqegwho(s_), zq::WHO_ZQFDCIN);
  EXPECT_EQ(zqfdcin(nullptr, "", "dcd", nullptr), -200);
}

// A write-out the file refuses fails the layer; the close reports the
// write's error.
TEST_F(DigramFilterTest, FailedWriteOutFailsTheClose) {
  ZQSTREAM* chain = zqfopn(s_, "packed", "dcc:sw");
  ASSERT_NE(chain, nullptr);
  {
    auto guard = zq::test::FailCall<&zq::platform::FileCalls::write>::from(zq::platform::file_calls, 1, EIO);
    for (const char c : mixed_document()) (void)ZQFPUTC(static_cast<unsigned char>(c), chain);
    EXPECT_EQ(zqfclose(chain), -1);
  }
  EXPECT_EQ(zqegerr(s_), ZQEWRITE);
  EXPECT_EQ(zqegwho(s_), zq::WHO_ZQRFIO);
}

}  // namespace
