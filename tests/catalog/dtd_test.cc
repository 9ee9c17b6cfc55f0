// Document type definitions: the texts the parser and the load take or
// refuse, the lookups on a loaded table, a text rewritten between the two
// passes of a load, and the stored text of a collection with its pins.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/catalog/dtd.h"
#include "bpi/catalog/index_driver.h"
#include "bpi/platform/memory.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::current_directory;
using zq::test::FreshSessionTest;
using zq::test::write_file;

// "title" in zone 40 whose "v" attribute clears 0x01 and sets 0x08, and a
// default element with an "s" attribute; CSI both as 0x9B and as ESC "[".
const std::string kExample = "\x1b[$w\n\x9b" "1;0;40 w title \x1b[1;12v \x9b!w\n"
                             "\x1b[0 w \x9b" "3s \x1b[!w\n\x1b[#w\n";

const std::string kTwoZones = "\x1b[$w\x1b[1;0;5 w a\x1b[!w\x1b[2;0;6 w b\x1b[!w\x1b[#w";

// A text of 64 KiB: elements n in zone 10n + 9, named "en", each with an
// "s" attribute; their count in *elements.
std::string long_text(int32_t* elements) {
  std::string text = "\x1b[$w";
  *elements = 0;
  while (text.size() < 65536 - 40) {
    const std::string n = std::to_string(++*elements);
    text.append("\x9b").append(n).append(";0;").append(n).append("9 w e").append(n).append("\x9b" "3s\x9b!w");
  }
  text.append("\x1b[#w");
  text.resize(65536, ' ');
  return text;
}

class DtdTexts : public FreshSessionTest {
 protected:
  // Loads text: 0 and the table, or the error.
  int32_t load(const std::string& text, ZQDTD** table) {
    ZQSTREAM* stream = open_text(text);
    if (stream == nullptr) return -2;
    const int32_t loaded = zq::dtd::load_text(s_, stream, table, zq::WHO_ZQDTDLOD);
    const int32_t error = loaded == 0 ? 0 : zqegerr(s_);
    EXPECT_EQ(zqfclose(stream), 0);
    return error;
  }

  // A file stream over text, which can seek as the parser needs.
  ZQSTREAM* open_text(const std::string& text) {
    write_file("dtd.txt", text);
    ZQSTREAM* stream = zqfsopn(s_, (current_directory() + "/dtd.txt").c_str(), "s");
    EXPECT_NE(stream, nullptr) << zqegerr(s_);
    return stream;
  }

  static const char* name_of(const ZQDTD* table, int32_t i) {
    return reinterpret_cast<const char*>(table->elements + table->count) + table->elements[i].name;
  }
};

constexpr int32_t kParser = zq::WHO_ZQDTDPAR;
constexpr int32_t kLoad = zq::WHO_ZQDTDLOD;

struct TextRow {
  const char* name;
  std::string text;
  int32_t error;  // of the load; 0 loaded
  int32_t who;
  int16_t count;
};

TEST_F(DtdTexts, TableOfTexts) {
  const TextRow rows[] = {
      {"two elements", kExample, 0, 0, 2},
      {"no element", "\x1b[$w \x1b[#w", ZQESYNTAX, kLoad, 0},
      {"element 1 in zone 1", "\x1b[$w\x1b[1;0;1 w\x1b[!w\x1b[#w", ZQESYNTAX, kLoad, 0},
      {"element id twice", "\x1b[$w\x1b[1;0;5 w a\x1b[!w\x1b[1;0;6 w b\x1b[!w\x1b[#w", ZQEFULL, kLoad, 0},
      {"two defaults", "\x1b[$w\x1b[0 w\x1b[!w\x1b[0 w\x1b[!w\x1b[#w", ZQEFULL, kLoad, 0},
      {"name twice", "\x1b[$w\x1b[1;0;5 w a\x1b[!w\x1b[2;0;6 w a\x1b[!w\x1b[#w", ZQEFULL, kLoad, 0},
      {"two nameless elements", "\x1b[$w\x1b[1;0;5 w\x1b[!w\x1b[2;0;6 w\x1b[!w\x1b[#w", 0, 0, 2},
      {"a 250-byte name", "\x1b[$w\x1b[1;0;5 w " + std::string(250, 'n') + "\x1b[!w\x1b[#w", 0, 0, 1},
      {"a 251-byte name", "\x1b[$w\x1b[1;0;5 w " + std::string(251, 'n') + "\x1b[!w\x1b[#w", ZQETOOBIG, kParser, 0},
      {"a 251-byte attribute", "\x1b[$w\x1b[1;0;5 w\x1b[" + std::string(249, '1') + "m\x1b[!w\x1b[#w", ZQETOOBIG,
       kParser, 0},
      {"ESC without [", "\x1b[$w\x1b" "a\x1b[#w", ZQESYNTAX, kParser, 0},
      {"text after the end", "\x1b[$w\x1b[1;0;5 w\x1b[!w\x1b[#w x", ZQESYNTAX, kParser, 0},
      {"a sequence after the end", "\x1b[$w\x1b[1;0;5 w\x1b[!w\x1b[#w\x1b[$w", ZQESYNTAX, kParser, 0},
      {"no start", "\x1b[1;0;5 w\x1b[!w\x1b[#w", ZQESYNTAX, kParser, 0},
      {"no end of element", "\x1b[$w\x1b[1;0;5 w\x1b[#w", ZQESYNTAX, kParser, 0},
      {"a name between elements", "\x1b[$w x \x1b[#w", ZQESYNTAX, kParser, 0},
      {"no end of definition", "\x1b[$w\x1b[1;0;5 w\x1b[!w", ZQESYNTAX, kParser, 0},
      {"cut inside a sequence", "\x1b[$w\x1b[1;0;5", ZQESYNTAX, kParser, 0},
      {"a nameless element with attributes", "\x1b[$w\x1b[3;0;7 w\x1b[2v\x1b[5m\x1b[!w\x1b[#w", 0, 0, 1},
      {"a 249-byte name", "\x1b[$w\x1b[1;0;5 w " + std::string(249, 'n') + "\x1b[!w\x1b[#w", 0, 0, 1},
      {"a 250-byte name against the next CSI", "\x1b[$w\x1b[1;0;5 w " + std::string(250, 'n') + "\x9b!w\x1b[#w", 0, 0,
       1},
      {"seven parameters", "\x1b[$w\x1b[1;2;3;4;5;6;7 w\x1b[!w\x1b[#w", 0, 0, 1},
      {"eight parameters", "\x1b[$w\x1b[1;2;3;4;5;6;7;8 w\x1b[1;2;3;4;5;6;7;8m\x1b[!w\x1b[#w", 0, 0, 1},
      {"p1 of many digits", "\x1b[$w\x1b[" + std::string(300, '9') + ";0;5 w\x1b[!w\x1b[#w", 0, 0, 1},
      // Numbers stop at 65520: 65535 and 65536 are one id.
      {"ids 65535 and 65536", "\x1b[$w\x1b[65535;0;5 w\x1b[!w\x1b[65536;0;6 w\x1b[!w\x1b[#w", ZQEFULL, kLoad, 0},
      {"the default last", "\x1b[$w\x1b[1;0;5 w a\x1b[!w\x1b[0 w\x1b[!w\x1b[#w", 0, 0, 2},
      {"a default in zone 0 between", "\x1b[$w\x1b[1;0;5 w\x1b[!w\x1b[0;0;0 w\x1b[!w\x1b[2;0;2 w\x1b[!w\x1b[#w", 0, 0,
       3},
      {"element 2 in zone 0", "\x1b[$w\x1b[2 w\x1b[!w\x1b[#w", ZQESYNTAX, kLoad, 0},
      {"an attribute before the definition", "\x1b[$w\x1b[3s\x1b[1;0;5 w\x1b[!w\x1b[#w", ZQESYNTAX, kParser, 0},
      {"an end of element first", "\x1b[$w\x1b[!w\x1b[#w", ZQESYNTAX, kParser, 0},
      {"a name after an attribute", "\x1b[$w\x1b[1;0;5 w\x1b[3s a\x1b[!w\x1b[#w", ZQESYNTAX, kParser, 0},
      {"two starts", "\x1b[$w\x1b[$w\x1b[1;0;5 w\x1b[!w\x1b[#w", ZQESYNTAX, kParser, 0},
      {"two ends of definition", "\x1b[$w\x1b[1;0;5 w\x1b[!w\x1b[#w\x1b[#w", ZQESYNTAX, kParser, 0},
      {"ESC at the end", "\x1b[$w\x1b[1;0;5 w\x1b[!w\x1b[#w\x1b", ZQESYNTAX, kParser, 0},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    ZQDTD* table = nullptr;
    EXPECT_EQ(load(row.text, &table), row.error);
    if (row.error != 0) {
      EXPECT_EQ(table, nullptr);
      EXPECT_EQ(zqegwho(s_), row.who);
      continue;
    }
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, row.count);
    zq::platform::release(table);
  }
}

// Attributes of every length the token buffer takes (CSI and 1 to 249
// bytes), kept whole; and a text of 64 KiB of elements.
TEST_F(DtdTexts, AttributesUpToTheirRoomAndALongText) {
  for (int32_t length = 1; length < zq::dtd::kTokenRoom - 1; ++length) {
    const std::string attribute = std::string(static_cast<std::size_t>(length - 1), '1') + "m";
    ZQDTD* table = nullptr;
    ASSERT_EQ(load("\x1b[$w\x1b[1;0;5 w a\x9b" + attribute + "\x1b[!w\x1b[#w", &table), 0) << length;
    const char* found = nullptr;
    ASSERT_EQ(zqdtdfat(s_, table, 0, 'm', &found), 0) << length;
    EXPECT_EQ(found, "\x9b" + attribute) << length;
    zq::platform::release(table);
  }

  int32_t elements = 0;
  const std::string text = long_text(&elements);
  ZQDTD* table = nullptr;
  ASSERT_EQ(load(text, &table), 0);
  ASSERT_EQ(table->count, elements);
  int32_t index = -1;
  EXPECT_EQ(zqdtdfnm(s_, table, ("e" + std::to_string(elements)).c_str(), &index), 0);
  EXPECT_EQ(index, elements - 1);
  int32_t fallback = 0;
  EXPECT_EQ(zqdtdefi(s_, table, elements * 10 + 9, &index, &fallback), 0);
  EXPECT_EQ(index, elements - 1);
  zq::platform::release(table);
}

// The example's table: its elements, strings, mode words and lookups.
TEST_F(DtdTexts, ExampleAndLookups) {
  ZQDTD* table = nullptr;
  ASSERT_EQ(load(kExample, &table), 0);
  ASSERT_EQ(table->count, 2);
  EXPECT_EQ(table->default_index, 1);
  const ZQDTDEL* e = zqdtdele(s_, table);
  ASSERT_EQ(e, table->elements);
  EXPECT_EQ(e[0].p1, 1);
  EXPECT_EQ(e[0].p3, 40);
  EXPECT_STREQ(name_of(table, 0), "title");
  EXPECT_EQ(e[0].mode_set, 0x08);
  EXPECT_EQ(e[0].mode_cleared, 0x01);
  EXPECT_STREQ(name_of(table, 1), "");
  EXPECT_EQ(e[1].mode_set | e[1].mode_cleared, 0);
  static_assert(sizeof(ZQDTDEL) == 20, "the element layout hosts see");

  int32_t element = -5;
  int32_t fallback = -5;
  EXPECT_EQ(zqdtdefi(s_, table, 40, &element, &fallback), 0);
  EXPECT_EQ(element, 0);
  EXPECT_EQ(fallback, 1);
  EXPECT_EQ(zqdtdefi(s_, table, 50, &element, &fallback), 0);
  EXPECT_EQ(element, 1);
  EXPECT_EQ(fallback, -1);

  const char* attribute = nullptr;
  EXPECT_EQ(zqdtdfat(s_, table, 0, 'v', &attribute), 0);
  EXPECT_STREQ(attribute, "\x9b" "1;12v");
  EXPECT_EQ(zqdtdfat(s_, table, 0, 's', &attribute), 0);  // from the default element
  EXPECT_STREQ(attribute, "\x9b" "3s");
  EXPECT_EQ(zqdtdfat(s_, table, 0, 'm', &attribute), 1);

  int32_t index = -5;
  EXPECT_EQ(zqdtdfnm(s_, table, "title", &index), 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(zqdtdfnm(s_, table, "titl", &index), 1);
  EXPECT_EQ(zqdtdfid(s_, table, 0, &index), 0);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(zqdtdfid(s_, table, 7, &index), 1);
  zq::platform::release(table);

  EXPECT_EQ(zqdtdele(s_, nullptr), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQDTDELE);
  EXPECT_EQ(zqdtdefi(s_, nullptr, 40, &element, &fallback), -1);
  EXPECT_EQ(zqdtdfat(s_, nullptr, 0, 's', &attribute), -1);
  expect_error(ZQEARG, zq::WHO_ZQDTDFAT);
}

// Without a default element a zone of no element finds none; a two-byte
// attribute code takes its intermediate byte.
TEST_F(DtdTexts, NoDefaultAndTwoByteCodes) {
  ZQDTD* table = nullptr;
  ASSERT_EQ(load("\x1b[$w\x1b[1;0;5 w a\x1b[1 q\x1b[!w\x1b[#w", &table), 0);
  int32_t element = -5;
  int32_t fallback = -5;
  EXPECT_EQ(zqdtdefi(s_, table, 6, &element, &fallback), 1);
  const char* attribute = nullptr;
  EXPECT_EQ(zqdtdfat(s_, table, 0, 'q', &attribute), 1);
  EXPECT_EQ(zqdtdfat(s_, table, 0, 'q' + 256 * ' ', &attribute), 0);
  EXPECT_STREQ(attribute, "\x9b" "1 q");
  zq::platform::release(table);
}

// The index-mode numbers, each alone on an element.
TEST_F(DtdTexts, IndexModes) {
  struct Row {
    const char* numbers;
    uint16_t set;
    uint16_t cleared;
  };
  const Row rows[] = {
      {"0", 0x01, 0x0C}, {"1", 0, 0x01}, {"2", 0x01, 0}, {"3", 0, 0x01}, {"7", 0, 0x04}, {"8", 0x04, 0},
      {"11", 0, 0x08},   {"12", 0x08, 0}, {"5;13;99", 0, 0}, {"0;8;12", 0x0D, 0}, {"2;1", 0, 0x01},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.numbers);
    ZQDTD* table = nullptr;
    ASSERT_EQ(load(std::string("\x1b[$w\x1b[1;0;5 w\x1b[") + row.numbers + "v\x1b[!w\x1b[#w", &table), 0);
    EXPECT_EQ(table->elements[0].mode_set, row.set);
    EXPECT_EQ(table->elements[0].mode_cleared, row.cleared);
    zq::platform::release(table);
  }
}

// The parser's tokens one by one: kinds, parameters and the empty name of
// an element without one.
TEST_F(DtdTexts, Tokens) {
  ZQSTREAM* stream = open_text("\x1b[$w \x1b[4;5;6;7;8;9 w\x1b[3s\x1b[!w \x1b[#w  ");
  ASSERT_NE(stream, nullptr);
  int32_t state = 0;
  char token[32];
  int32_t kind = -1;
  int32_t p[7] = {};
  const int32_t kinds[] = {ZQDTSTART, ZQDTELEMENT, ZQDTNAME, ZQDTATTR, ZQDTENDEL, ZQDTEND};
  for (const int32_t expected : kinds) {
    ASSERT_EQ(zqdtdpar(s_, stream, &state, token, sizeof token, &kind, p), 1) << zqegerr(s_);
    EXPECT_EQ(kind, expected);
    if (kind == ZQDTELEMENT) {
      EXPECT_EQ(p[0], 'w');
      EXPECT_EQ(p[1], ' ');
      EXPECT_EQ(p[2], 4);
      EXPECT_EQ(p[6], 8);
    }
    if (kind == ZQDTNAME) {
      EXPECT_STREQ(token, "");
    }
    if (kind == ZQDTATTR) {
      EXPECT_STREQ(token, "\x9b" "3s");
    }
  }
  EXPECT_EQ(zqdtdpar(s_, stream, &state, token, sizeof token, &kind, p), 0);
  EXPECT_EQ(zqfclose(stream), 0);
}

// A text rewritten between the passes of a load (another process writing
// the header record): the second pass meets more than the first counted and
// the load is refused, leaving no table.
const char* g_replacement = nullptr;
ZQSFILL g_fill = nullptr;

// The first pass's end: the file and the bytes buffered from it take the
// second text.
int32_t fill_then_rewrite(ZQSTREAM* stream) {
  const int32_t c = g_fill(stream);
  if (c < 0 && g_replacement != nullptr) {
    write_file("dtd.txt", g_replacement);
    std::memcpy(stream->base, g_replacement, std::strlen(g_replacement));
    g_replacement = nullptr;
  }
  return c;
}

TEST_F(DtdTexts, TextRewrittenBetweenPasses) {
  struct Row {
    const char* name;
    std::string first;
    std::string second;
  };
  const std::string one = "\x1b[$w\x1b[2;0;5 w\x1b[!w\x1b[#w";
  const std::string two = "\x1b[$w\x1b[2;0;5 w\x1b[!w\x1b[3;0;6 w\x1b[!w\x1b[#w";
  const std::string longer = "\x1b[$w\x1b[2;0;5 w abcdefghijklmnopq\x1b[!w\x1b[#w";
  const Row rows[] = {
      {"an element more", one + std::string(two.size() - one.size(), ' '), two},
      {"a longer name", "\x1b[$w\x1b[2;0;5 w a\x1b[!w\x1b[#w" + std::string(16, ' '), longer},
      {"an element less", two, one + std::string(two.size() - one.size(), ' ')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.first.size(), row.second.size());
    ZQSTREAM* stream = open_text(row.first);
    ASSERT_NE(stream, nullptr);
    g_fill = stream->fill;
    g_replacement = row.second.c_str();
    stream->fill = fill_then_rewrite;
    ZQDTD* table = nullptr;
    EXPECT_EQ(zq::dtd::load_text(s_, stream, &table, kLoad), -1);
    expect_error(ZQESYNTAX, kLoad);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(zqfclose(stream), 0);
  }
}

// ---- the stored text of a collection ------------------------------------------------

constexpr uint16_t kOption = 5;

class DtdCollection : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    here_ = current_directory();
    write_file("coll.CFG", "CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\n");
    ASSERT_EQ(zqcvcrt(s_, (here_ + "/c.cat").c_str(), (here_ + "/c.cix").c_str(), nullptr, 0), 0) << zqegerr(s_);
    write_file("c.dct", std::string(8, '\0'));
    write_file("c.ref", std::string(1, '\0'));
    ASSERT_EQ(zqapimod(s_, ZQAPOPT, &kOption), 0);
  }

  uint16_t open(const char* mode = "w") {
    char letters[8] = {};
    std::strcpy(letters, mode);
    const uint16_t handle = zqbxop(s_, "coll", letters, "r");
    EXPECT_NE(handle, 0) << zqegerr(s_);
    return handle;
  }

  // Writes text as the collection's DTD: the result of the close.
  int32_t write_dtd(uint16_t handle, const std::string& text) {
    ZQSTREAM* stream = nullptr;
    EXPECT_EQ(zqdtwr(s_, handle, &stream), 0) << zqegerr(s_);
    if (stream == nullptr) return -2;
    EXPECT_EQ(zqfwrite(text.data(), 1, static_cast<int32_t>(text.size()), stream), static_cast<int32_t>(text.size()));
    return zqfclose(stream);
  }

  std::string read_dtd(uint16_t handle, uint32_t* time) {
    ZQSTREAM* stream = nullptr;
    EXPECT_EQ(zqdtrd(s_, handle, &stream, time, 0), 0) << zqegerr(s_);
    if (stream == nullptr) return "";
    std::string text;
    for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) text += static_cast<char>(c);
    EXPECT_EQ(zqfclose(stream), 0);
    return text;
  }

  // Writes the header record of the catalog directly, field by field.
  void write_header(const std::vector<std::pair<uint16_t, std::string>>& fields) {
    std::vector<char> memory(static_cast<std::size_t>(zqcvsize()));
    auto* volume = reinterpret_cast<ZQCVOL*>(memory.data());
    ZQCDESC descriptor{};
    const std::string data = here_ + "/c.cat";
    const std::string index = here_ + "/c.cix";
    ASSERT_EQ(zqcvopen(s_, data.c_str(), index.c_str(), volume, &descriptor, ZQRFREAD | ZQRFWRITE), 0);
    ZQSTREAM* stream = zqcvsw[0].wr(volume, &descriptor, nullptr, nullptr, nullptr, 0, ZQCWHEADER);
    ASSERT_NE(stream, nullptr) << zqegerr(s_);
    for (const auto& [id, value] : fields) {
      ASSERT_EQ(zqcvsw[0].pnxt(stream, id, 0), 0) << zqegerr(s_);
      ASSERT_EQ(zqcwfstr(stream, value.data(), static_cast<int32_t>(value.size())), 0) << zqegerr(s_);
    }
    ASSERT_EQ(zqfclose(stream), 0) << zqegerr(s_);
    ASSERT_EQ(zqcvclse(volume, &descriptor), 0);
  }

  int16_t pinned_count(uint16_t handle) {
    const ZQDTD* table = zqdtdbhf(s_, handle);
    if (table == nullptr) return -1;
    const int16_t count = table->count;
    EXPECT_EQ(zqdtdbht(s_, handle), 0);
    return count;
  }

  std::string here_;
};

TEST_F(DtdCollection, WriteReadAndLoad) {
  const uint16_t h = open();
  ZQSTREAM* stream = nullptr;
  uint32_t time = 0;
  EXPECT_EQ(zqdtrd(s_, h, &stream, &time, 0), -1);
  expect_error(ZQENODTD, zq::WHO_ZQCDRD);  // the driver finds no header record
  EXPECT_EQ(zqdtdbhf(s_, h), nullptr);
  expect_error(ZQENODTD, zq::WHO_ZQDTDPIN);
  EXPECT_EQ(zqdtdbht(s_, h), -1);
  expect_error(ZQEARG, zq::WHO_ZQDTDREL);

  const auto before = static_cast<uint32_t>(::time(nullptr));
  ASSERT_EQ(write_dtd(h, kExample), 0) << zqegerr(s_);
  EXPECT_EQ(read_dtd(h, &time), kExample);
  EXPECT_GE(time, before);
  EXPECT_LE(time, before + 5);
  EXPECT_EQ(pinned_count(h), 2);  // installed by the close

  // Pins nest; the table goes back to the idle place with the last release.
  ZQDTD* first = zqdtdbhf(s_, h);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(zqdtdbhf(s_, h), first);
  EXPECT_EQ(zqdtdbht(s_, h), 0);
  EXPECT_EQ(zqdtdbht(s_, h), 0);
  EXPECT_EQ(zqdtdbht(s_, h), -1);
  EXPECT_EQ(zqbhcl(s_, h), 0);

  // The next open loads it.
  const uint16_t again = open("r");
  EXPECT_EQ(pinned_count(again), 2);
  EXPECT_EQ(zqbhcl(s_, again), 0);
  // A stale handle resolves to nothing: no table and no error.
  zqecall(s_);
  EXPECT_EQ(zqdtdbhf(s_, again), nullptr);
  EXPECT_EQ(zqdtdbht(s_, again), -1);
  EXPECT_EQ(zqegerr(s_), 0);
}

// A write while a pin is held stores the text but cannot install it: the
// close fails with 84, the old table stays, and the next open loads the new.
TEST_F(DtdCollection, WriteWhilePinned) {
  const uint16_t h = open();
  ASSERT_EQ(write_dtd(h, kTwoZones), 0) << zqegerr(s_);
  ZQDTD* held = zqdtdbhf(s_, h);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(write_dtd(h, "\x1b[$w\x1b[7;0;9 w\x1b[!w\x1b[#w"), -1);
  expect_error(ZQESTATE, zq::WHO_DTD_CLOSE);
  EXPECT_EQ(held->count, 2);
  EXPECT_EQ(zqdtdbht(s_, h), 0);
  EXPECT_EQ(pinned_count(h), 2);
  EXPECT_EQ(zqbhcl(s_, h), 0);
  const uint16_t again = open("r");
  EXPECT_EQ(pinned_count(again), 1);
  EXPECT_EQ(zqbhcl(s_, again), 0);
}

// A write without the session option is 95, unless the catalog is not
// shared for writing (letter "l"). A text the load refuses stays written:
// its close fails with the load's error and keeps the old table, and the
// collection no longer opens.
TEST_F(DtdCollection, RefusedWrites) {
  const uint16_t none = 0;
  ASSERT_EQ(zqapimod(s_, ZQAPOPT, &none), 0);
  const uint16_t locked = open("wl");
  ASSERT_EQ(write_dtd(locked, kTwoZones), 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, locked), 0);
  const uint16_t h = open();
  ZQSTREAM* stream = nullptr;
  EXPECT_EQ(zqdtwr(s_, h, &stream), -1);
  expect_error(ZQEOPTRNG, zq::WHO_ZQDTWR);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(zqdtwr(s_, 0, &stream), -1);
  expect_error(ZQEARG, zq::WHO_ZQDTWR);

  ASSERT_EQ(zqapimod(s_, ZQAPOPT, &kOption), 0);
  EXPECT_EQ(write_dtd(h, "\x1b[$w\x1b[#w"), -1);
  expect_error(ZQESYNTAX, zq::WHO_ZQDTDLOD);
  EXPECT_EQ(pinned_count(h), 2);
  uint32_t time = 0;
  EXPECT_EQ(read_dtd(h, &time), "\x1b[$w\x1b[#w");
  EXPECT_EQ(zqbhcl(s_, h), 0);
  char letters[] = "r";
  EXPECT_EQ(zqbxop(s_, "coll", letters, "r"), 0);
  expect_error(ZQESYNTAX, zq::WHO_ZQDTDLOD);
}

// The header record in other forms than the write leaves: the two fields in
// the other order, or one of them alone, read as no DTD (89), and the
// collection opens without a table. (The driver refuses a repeated field
// and a time of another length than 4 bytes.)
TEST_F(DtdCollection, HeaderRecordForms) {
  const std::string time = std::string("\x00\x00\x01\x00", 4);
  struct Row {
    const char* name;
    std::vector<std::pair<uint16_t, std::string>> fields;
    bool read;
  };
  const Row rows[] = {
      {"text then time", {{22, kTwoZones}, {26, time}}, false},
      {"text alone", {{22, kTwoZones}}, false},
      {"time alone", {{26, time}}, false},
      {"time and text", {{26, time}, {22, kTwoZones}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_header(row.fields);
    const uint16_t h = open("r");
    ZQSTREAM* stream = nullptr;
    uint32_t written = 0;
    if (row.read) {
      EXPECT_EQ(read_dtd(h, &written), kTwoZones);
      EXPECT_EQ(written, 256u);
      EXPECT_EQ(pinned_count(h), 2);
    } else {
      EXPECT_EQ(zqdtrd(s_, h, &stream, &written, 0), -1);
      expect_error(ZQENODTD, zq::WHO_ZQDTRD);
      EXPECT_EQ(stream, nullptr);
      EXPECT_EQ(zqdtdbhf(s_, h), nullptr);
    }
    EXPECT_EQ(zqbhcl(s_, h), 0);
  }
}

// A write that meets a full disk at any of the writes of its blocks and
// index entry fails with 42 and keeps the old text whole: the collection
// reads, loads and opens it.
TEST_F(DtdCollection, WriteOnAFullDisk) {
  const std::string old_text = kTwoZones + std::string(1200, ' ');
  const std::string new_text = "\x1b[$w\x1b[7;0;9 w\x1b[!w\x1b[#w" + std::string(1200, ' ');
  const uint16_t h = open();
  ASSERT_EQ(write_dtd(h, old_text), 0) << zqegerr(s_);
  for (int32_t nth = 1; nth <= 10; ++nth) {
    SCOPED_TRACE(nth);
    ZQSTREAM* stream = nullptr;
    ASSERT_EQ(zqdtwr(s_, h, &stream), 0) << zqegerr(s_);
    {
      auto full = zq::test::FailCall<&zq::platform::FileCalls::write>::from(zq::platform::file_calls, nth, ENOSPC);
      (void)zqfwrite(new_text.data(), 1, static_cast<int32_t>(new_text.size()), stream);
      EXPECT_EQ(zqfclose(stream), -1);
      EXPECT_EQ(zqegerr(s_), ZQENOSPC);
    }
    EXPECT_EQ(pinned_count(h), 2);
    uint32_t time = 0;
    EXPECT_EQ(read_dtd(h, &time), old_text);
  }
  EXPECT_EQ(zqbhcl(s_, h), 0);
  const uint16_t again = open("r");
  EXPECT_EQ(pinned_count(again), 2);
  EXPECT_EQ(zqbhcl(s_, again), 0);
}

// A text of 64 KiB: past what a record of the default catalog takes, its
// write fails with 36 and leaves the old text and table; in a catalog of
// larger blocks it goes through the header record whole and loads.
TEST_F(DtdCollection, ALongText) {
  int32_t elements = 0;
  const std::string text = long_text(&elements);
  const auto size = static_cast<int32_t>(text.size());

  uint16_t h = open();
  ASSERT_EQ(write_dtd(h, kTwoZones), 0) << zqegerr(s_);
  ZQSTREAM* stream = nullptr;
  ASSERT_EQ(zqdtwr(s_, h, &stream), 0) << zqegerr(s_);
  EXPECT_LT(zqfwrite(text.data(), 1, size, stream), size);
  EXPECT_EQ(zqfclose(stream), -1);
  EXPECT_EQ(zqegerr(s_), ZQERECFULL);
  uint32_t time = 0;
  EXPECT_EQ(read_dtd(h, &time), kTwoZones);
  EXPECT_EQ(pinned_count(h), 2);
  ASSERT_EQ(zqbhcl(s_, h), 0);

  const std::string data = here_ + "/c.cat";
  const std::string index = here_ + "/c.cix";
  ASSERT_EQ(zqcvdel(s_, data.c_str(), index.c_str()), 0);
  ZQBPARM large{4096, -1, -1, -1, -1, -1, 32, -1, -1, -1, -1};
  ASSERT_EQ(zqcvcrt(s_, data.c_str(), index.c_str(), &large, 0), 0) << zqegerr(s_);
  h = open();
  ASSERT_EQ(write_dtd(h, text), 0) << zqegerr(s_);
  EXPECT_EQ(read_dtd(h, &time), text);
  EXPECT_EQ(pinned_count(h), elements);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

// A pin held across the close of its collection: the close frees the table
// all the same, and the late release finds no handle (-1, no error).
TEST_F(DtdCollection, PinHeldAcrossTheClose) {
  const uint16_t h = open();
  ASSERT_EQ(write_dtd(h, kTwoZones), 0) << zqegerr(s_);
  ASSERT_NE(zqdtdbhf(s_, h), nullptr);
  ASSERT_NE(zqdtdbhf(s_, h), nullptr);
  EXPECT_EQ(zqbhcl(s_, h), 0);
  zqecall(s_);
  EXPECT_EQ(zqdtdbht(s_, h), -1);
  EXPECT_EQ(zqegerr(s_), 0);
}

// A DTD stream handed out holds its collection: the close of the
// collection is refused (84) while a read or a write stream is open, and
// the write's close still finds the collection to install its table.
TEST_F(DtdCollection, StreamsHoldTheirCollection) {
  const uint16_t h = open();
  ZQSTREAM* writing = nullptr;
  ASSERT_EQ(zqdtwr(s_, h, &writing), 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, h), -1);
  expect_error(ZQESTATE, zq::WHO_ZQBHCL);
  EXPECT_EQ(zqfputs(kTwoZones.c_str(), writing), 0);
  ASSERT_EQ(zqfclose(writing), 0) << zqegerr(s_);
  EXPECT_EQ(pinned_count(h), 2);

  ZQSTREAM* reading = nullptr;
  uint32_t time = 0;
  ASSERT_EQ(zqdtrd(s_, h, &reading, &time, 0), 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, h), -1);
  expect_error(ZQESTATE, zq::WHO_ZQBHCL);
  EXPECT_EQ(ZQFGETC(reading), 0x1b);
  EXPECT_EQ(zqfclose(reading), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

// A compound collection keeps its DTD in member 1's catalog. A read while a
// record stream is open on member 2's volume cannot switch: it fails with
// 89 each time and leaves member 2's volume open and marked so under the
// stream; once that is closed the read switches.
TEST_F(DtdCollection, CompoundSwitchRefusedByAnOpenStream) {
  for (const std::string m : {"m1", "m2"}) {
    write_file(m + ".CFG", "CAT = " + m + ".cat\nCIX = " + m + ".cix\nDCT = c.dct\nREF = c.ref\n");
    ASSERT_EQ(zqcvcrt(s_, (here_ + "/" + m + ".cat").c_str(), (here_ + "/" + m + ".cix").c_str(), nullptr, 0), 0);
    char letters[] = "w";
    const uint16_t member = zqbxop(s_, m.c_str(), letters, "r");
    ASSERT_NE(member, 0) << zqegerr(s_);
    ASSERT_EQ(write_dtd(member, m == "m1" ? kTwoZones : kExample), 0) << zqegerr(s_);
    ASSERT_EQ(zqbhcl(s_, member), 0);
  }
  write_file("comp.CFG", "COL1 = m1.CFG\nCOL2 = m2.CFG\n");
  char letters[] = "r";
  const uint16_t h = zqbxop(s_, "comp", letters, "r");
  ASSERT_NE(h, 0) << zqegerr(s_);
  EXPECT_EQ(pinned_count(h), 2);
  void* object = nullptr;
  ASSERT_EQ(zqpphtop(s_, h, &object), 0);
  auto* b = static_cast<ZQBH*>(object);
  ZQCH* c = zqchop(s_, h, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr) << zqegerr(s_);
  ASSERT_EQ(zqchvol(s_, 0, c, b, 2), 0) << zqegerr(s_);
  auto* v = reinterpret_cast<ZQCVOL*>(reinterpret_cast<char*>(b) + b->volume_offset);
  auto* d = reinterpret_cast<ZQCDESC*>(reinterpret_cast<char*>(b) + b->descriptor_offset);
  ZQSTREAM* on_member_2 = zqcvsw[d->kind].rd(v, d, nullptr, nullptr, nullptr, 0, ZQCRALL | ZQCRHEADER, 0);
  ASSERT_NE(on_member_2, nullptr) << zqegerr(s_);
  for (int32_t attempt = 0; attempt < 2; ++attempt) {
    ZQSTREAM* stream = nullptr;
    uint32_t time = 0;
    EXPECT_EQ(zqdtrd(s_, h, &stream, &time, 0), -1);
    expect_error(ZQENODTD, zq::WHO_ZQDTRD);
    EXPECT_NE(b->open_mode & 0x04, 0);
    EXPECT_EQ(b->spare, 2);
  }
  EXPECT_EQ(zqfclose(on_member_2), 0) << zqegerr(s_);
  uint32_t time = 0;
  EXPECT_EQ(read_dtd(h, &time), kTwoZones);
  EXPECT_EQ(b->spare, 1);
  EXPECT_EQ(zqppptoh(s_, object, nullptr), 0);
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0);
}

}  // namespace
