// Tests of the archive filter "lb" and of zqfulatr, over archives written
// with zqfoopen: listings of the members as links (across refills, and over
// an inner chain of four position words), members read by their position,
// their sizes asked through the chain, and the refusals of bad options,
// positions and damaged headers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bpi/documents/filter_chain.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using Bytes = std::string;

constexpr int32_t kNewFile = ZQRFWRITE | ZQRFREAD | ZQRFTRUNC;
constexpr char kArchive[] = "archive";

const zq::FilterRow kFilters[] = {
    {"lb", zqflbop, zqflbin},
    {nullptr, nullptr, nullptr},
};

struct Member {
  Bytes name;
  Bytes data;
};

// One member as it is stored.
Bytes stored(const Member& m) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%011zo", m.data.size());
  return Bytes("A7") + digits + m.name + Bytes(1, '\0') + m.data;
}

// A position of one word as the filter writes it.
Bytes hex(std::size_t offset) {
  char text[16];
  std::snprintf(text, sizeof text, "%08zx", offset);
  return text;
}

// The link the listing writes for a member at offset.
Bytes link(const Bytes& before, std::size_t offset, const Bytes& after, const Bytes& name) {
  return "\x9B" "6s" + before + hex(offset) + after + Bytes(1, '\0') + "\x9B" "110s" + name + Bytes(2, '\0');
}

Bytes rest(ZQSTREAM* chain) {
  Bytes got;
  for (int32_t c = ZQFGETC(chain); c >= 0; c = ZQFGETC(chain)) got.push_back(static_cast<char>(c));
  return got;
}

class ArchiveFilterTest : public zq::test::FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    zq::test::write_file("zelquor.ezq", "KIDF s zq* zqfsop zqfsin\n");
    ASSERT_EQ(zqupenv(s_, ("ZELSEARCH=" + zq::test::current_directory()).c_str()), 0);
    zq::set_test_filters(kFilters);
  }
  void TearDown() override {
    zq::set_test_filters(nullptr);
    FreshSessionTest::TearDown();
  }

  // Writes the members through an archive stream; their header offsets.
  std::vector<std::size_t> write_archive(const std::vector<Member>& members, const char* path = kArchive) {
    std::vector<std::size_t> offsets;
    ZQSTREAM* out = zqfoopen(s_, path, "sa", kNewFile);
    EXPECT_NE(out, nullptr) << zqegerr(s_);
    if (out == nullptr) return offsets;
    std::size_t at = 0;
    for (const Member& m : members) {
      offsets.push_back(at);
      at += stored(m).size();
      EXPECT_EQ(zqfreopn(out, m.name.c_str()), 0);
      EXPECT_EQ(zqfwrite(m.data.data(), 1, static_cast<int32_t>(m.data.size()), out),
                static_cast<int32_t>(m.data.size()));
    }
    EXPECT_EQ(zqfclose(out), 0);
    return offsets;
  }

  // Everything the chain spec reads from the archive.
  Bytes read_through(const Bytes& spec) {
    ZQSTREAM* chain = zqfopn(s_, kArchive, spec.c_str());
    if (chain == nullptr) {
      ADD_FAILURE() << spec << ": " << zqegerr(s_) << " who " << zqegwho(s_);
      return "(no chain)";
    }
    const Bytes got = rest(chain);
    EXPECT_EQ(chain->flags & ZQSFERR, 0) << spec;
    EXPECT_EQ(zqfclose(chain), 0);
    return got;
  }

  void expect_open_failure(const Bytes& spec, int32_t error, int32_t who) {
    EXPECT_EQ(zqfopn(s_, kArchive, spec.c_str()), nullptr) << spec;
    EXPECT_EQ(zqegerr(s_), error) << spec;
    EXPECT_EQ(zqegwho(s_), who) << spec;
  }
};

const std::vector<Member> kTwo = {{"one.txt", "the first member"}, {"two", Bytes(700, 'x') + "end"}};

TEST_F(ArchiveFilterTest, ListsTheMembersAsLinks) {
  const std::vector<std::size_t> at = write_archive(kTwo);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(read_through("lb/x!show @ now"),
            link("show ", at[0], " now", "one.txt") + link("show ", at[1], " now", "two"));
  // Without an "@" the position follows the whole template; an empty one.
  EXPECT_EQ(read_through("lb/X!ref:"), link("ref:", at[0], "", "one.txt") + link("ref:", at[1], "", "two"));
  EXPECT_EQ(read_through("lb/x!"), link("", at[0], "", "one.txt") + link("", at[1], "", "two"));
}

// Links that do not fit a refill wait for the next one whole; a position
// taken in the middle of the listing is read from again.
TEST_F(ArchiveFilterTest, ListingAcrossRefillsAndSeeks) {
  std::vector<Member> members;
  for (std::size_t i = 0; i < 12; ++i) members.push_back({"member-" + Bytes(i * 9, 'n'), Bytes(i * 37, 'd')});
  const std::vector<std::size_t> at = write_archive(members);
  const Bytes pattern(120, 't');
  Bytes expected;
  for (std::size_t i = 0; i < members.size(); ++i) expected += link(pattern, at[i], "", members[i].name);

  ZQSTREAM* chain = zqfopn(s_, kArchive, ("lb/x!" + pattern).c_str());
  ASSERT_NE(chain, nullptr) << zqegerr(s_);
  Bytes got;
  std::vector<ZQSPOS> middle(static_cast<std::size_t>(zqftsize(chain)));
  for (int32_t c = ZQFGETC(chain); c >= 0; c = ZQFGETC(chain)) {
    got.push_back(static_cast<char>(c));
    if (got.size() == 1000) {
      ASSERT_EQ(zqftell(chain, middle.data()), 0);
    }
  }
  EXPECT_EQ(got, expected);
  ASSERT_EQ(zqfseek(chain, middle.data()), 0);
  EXPECT_EQ(rest(chain), expected.substr(1000));
  EXPECT_EQ(zqfclose(chain), 0);
}

TEST_F(ArchiveFilterTest, ReadsOneMemberByItsPosition) {
  const std::vector<std::size_t> at = write_archive(kTwo);
  for (std::size_t i = 0; i < kTwo.size(); ++i) {
    EXPECT_EQ(read_through("lb/r/" + hex(at[i])), kTwo[i].data);
    ZQUFATTR attributes{};
    ASSERT_EQ(zqfulatr(s_, nullptr, kArchive, ("lb/r/" + hex(at[i])).c_str(), ZQUFSIZE | ZQUFTIME | ZQUFFILE,
                       &attributes),
              0)
        << zqegerr(s_);
    EXPECT_EQ(attributes.size, kTwo[i].data.size());
    EXPECT_EQ(attributes.answered, ZQUFSIZE | ZQUFTIME | ZQUFFILE);
    EXPECT_NE(attributes.mtime, 0u);
  }
  // Upper-case digits, and a spec given in full.
  Bytes upper = hex(at[1]);
  for (char& c : upper) c = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  EXPECT_EQ(read_through("lb/r/" + upper + ":s"), kTwo[1].data);
}

// Asked in the middle of a read, the layer answers and reads on where it was.
TEST_F(ArchiveFilterTest, AttributesOfAnOpenChain) {
  const std::vector<std::size_t> at = write_archive(kTwo);
  const Bytes spec = "lb/r/" + hex(at[1]) + ":s";
  ZQSTREAM* chain = zqfopn(s_, kArchive, spec.c_str());
  ASSERT_NE(chain, nullptr);
  Bytes got;
  for (int i = 0; i < 300; ++i) got.push_back(static_cast<char>(ZQFGETC(chain)));
  ZQUFATTR attributes{};
  ASSERT_EQ(zqfulatr(s_, chain, kArchive, spec.c_str(), ZQUFSIZE, &attributes), 0);
  EXPECT_EQ(attributes.size, kTwo[1].data.size());
  EXPECT_EQ(attributes.answered, ZQUFSIZE);
  EXPECT_EQ(got + rest(chain), kTwo[1].data);
  EXPECT_EQ(zqfclose(chain), 0);
}

TEST_F(ArchiveFilterTest, RefusesBadOptionsAndPositions) {
  const std::vector<std::size_t> at = write_archive(kTwo);
  struct Case {
    Bytes spec;
    int32_t error;
    int32_t who;
  };
  const Case cases[] = {
      {"lb", ZQESYNTAX, zq::WHO_ZQFLBIN},
      {"lb:s", ZQESYNTAX, zq::WHO_ZQFLBIN},
      {"lb/:s", ZQESYNTAX, zq::WHO_ZQFLBIN},
      {"lb/x", ZQESYNTAX, zq::WHO_ZQFLBIN},
      {"lb/x:s!t", ZQESYNTAX, zq::WHO_ZQFLBIN},
      {"lb/q:s", ZQEARG, zq::WHO_ZQFLBOP},
      {"lb/r:s", ZQEARG, zq::WHO_ZQFLBOP},
      {"lb/r/" + hex(at[1]).substr(1) + ":s", ZQEARG, zq::WHO_ZQFLBOP},   // 7 digits
      {"lb/r/0000000g:s", ZQEARG, zq::WHO_ZQFLBOP},
      {"lb/r/0000000!x", ZQEARG, zq::WHO_ZQFLBOP},
      {"lb/r/" + hex(at[1] + 1), ZQEARG, zq::WHO_ZQFLBOP},              // no member there
      {"lb/r/" + hex(at[1] + stored(kTwo[1]).size()), ZQEARG, zq::WHO_ZQFLBOP},  // the end
  };
  for (const Case& c : cases) expect_open_failure(c.spec, c.error, c.who);

  // A listing of an empty file has no member to start at.
  write_archive({});
  expect_open_failure("lb/x!t", ZQEARG, zq::WHO_ZQFLBOP);
}

TEST_F(ArchiveFilterTest, AttributesRefused) {
  const std::vector<std::size_t> at = write_archive(kTwo);
  struct Case {
    const char* file;
    Bytes spec;
    int32_t error;
    int32_t who;
  };
  const Case cases[] = {
      {kArchive, "lb/x!t", ZQEARG, zq::WHO_LB_ATTR},
      {kArchive, "s", ZQEARG, zq::WHO_ZQFULATR},  // no layer answers
      {"missing", "lb/r/00000000", ZQENOENT, zq::WHO_ZQRFOPEN},
  };
  for (const Case& c : cases) {
    ZQUFATTR attributes{};
    EXPECT_EQ(zqfulatr(s_, nullptr, c.file, c.spec.c_str(), ZQUFSIZE, &attributes), -1) << c.spec;
    EXPECT_EQ(zqegerr(s_), c.error) << c.spec;
    EXPECT_EQ(zqegwho(s_), c.who) << c.spec;
  }
  ZQUFATTR attributes{};
  EXPECT_EQ(zqfulatr(s_, nullptr, kArchive, nullptr, ZQUFSIZE, &attributes), -1);
  EXPECT_EQ(zqegwho(s_), zq::WHO_ZQFULATR);

  // Over an open chain, an element whose position holds no member; the
  // chain reads on as before.
  ZQSTREAM* chain = zqfopn(s_, kArchive, ("lb/r/" + hex(at[0])).c_str());
  ASSERT_NE(chain, nullptr);
  const int32_t first = ZQFGETC(chain);
  EXPECT_EQ(zqfulatr(s_, chain, kArchive, ("lb/r/" + hex(at[0] + 2)).c_str(), ZQUFSIZE, &attributes), -1);
  expect_error(ZQEIO, zq::WHO_LB_ATTR);
  EXPECT_EQ(Bytes(1, static_cast<char>(first)) + rest(chain), kTwo[0].data);
  EXPECT_EQ(zqfclose(chain), 0);
}

// A size digit that is no octal digit, or a size beyond 31 bits, ends the
// layer with error 43 after what came before it.
TEST_F(ArchiveFilterTest, DamagedSizeDigits) {
  const Bytes good = stored({"a", "aaaa"});
  for (const Bytes& header : {Bytes("A70000000000g"), Bytes("A7000000000-4"), Bytes("A720000000000")}) {
    SCOPED_TRACE(header);
    zq::test::write_file(kArchive, good + header + "b" + Bytes(1, '\0') + "bbbb");
    ZQSTREAM* chain = zqfopn(s_, kArchive, ("lb/r/" + hex(good.size())).c_str());
    ASSERT_NE(chain, nullptr) << zqegerr(s_);
    EXPECT_EQ(ZQFGETC(chain), -1);
    EXPECT_NE(chain->flags & ZQSFERR, 0);
    EXPECT_EQ(zqegerr(s_), ZQEIO);
    EXPECT_EQ(zqegwho(s_), zq::WHO_ZQFLBOP);
    EXPECT_EQ(zqfclose(chain), -1);  // the layer failed, and its error stands
    expect_error(ZQEIO, zq::WHO_ZQFLBOP);

    chain = zqfopn(s_, kArchive, "lb/x!");
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(rest(chain), link("", 0, "", "a"));
    EXPECT_NE(chain->flags & ZQSFERR, 0);
    EXPECT_EQ(zqegerr(s_), ZQEIO);
    EXPECT_EQ(zqfclose(chain), -1);

    ZQUFATTR attributes{};
    EXPECT_EQ(zqfulatr(s_, nullptr, kArchive, ("lb/r/" + hex(good.size())).c_str(), ZQUFSIZE, &attributes), -1);
    EXPECT_EQ(zqegerr(s_), ZQEIO);
    EXPECT_EQ(zqegwho(s_), zq::WHO_LB_ATTR);
  }
  // A name that the archive's end cuts is a damaged header as well.
  zq::test::write_file(kArchive, good + "A700000000004bb");
  ZQSTREAM* chain = zqfopn(s_, kArchive, "lb/x!");
  ASSERT_NE(chain, nullptr);
  const Bytes cut = link("", good.size(), "", "bb");
  EXPECT_EQ(rest(chain), link("", 0, "", "a") + cut.substr(0, cut.size() - 2));
  expect_error(ZQEIO, zq::WHO_ZQFLBOP);
  EXPECT_EQ(zqfclose(chain), -1);
}

// A member read by its position ends with all the data its header claims:
// data that the archive's end cuts are delivered, then the layer fails with
// 43, so that a cut member never reads as if whole. A listing that skips
// past the archive's end fails with the inner chain's error.
TEST_F(ArchiveFilterTest, MemberCutByTheArchivesEnd) {
  const Bytes first = stored({"a", "aaaa"});
  const Bytes whole = first + stored({"b", "the data of b"});
  const Bytes position = "lb/r/" + hex(first.size());
  const std::size_t data = first.size() + stored({"b", ""}).size();
  for (std::size_t cut = data; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    zq::test::write_file(kArchive, whole.substr(0, cut));
    ZQSTREAM* chain = zqfopn(s_, kArchive, position.c_str());
    ASSERT_NE(chain, nullptr) << zqegerr(s_);
    EXPECT_EQ(rest(chain), whole.substr(data, cut - data));
    EXPECT_NE(chain->flags & ZQSFERR, 0);
    expect_error(ZQEIO, zq::WHO_ZQFLBOP);
    EXPECT_EQ(zqfclose(chain), -1);

    chain = zqfopn(s_, kArchive, "lb/x!");
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(rest(chain), link("", 0, "", "a") + link("", first.size(), "", "b"));
    EXPECT_NE(chain->flags & ZQSFERR, 0);
    EXPECT_EQ(zqfclose(chain), -1);
  }
  zq::test::write_file(kArchive, whole);
  zqecall(s_);  // a refill that ends reads the error block: no read error may be left in it
  EXPECT_EQ(read_through(position), "the data of b");
}

// The info routine takes at most four inner position words, and a listing
// over four writes a link only where the whole of it fits: here a layer laid
// out by hand over a member of an outer archive (a source of four words),
// whose buffer ends the block, so that a link written past it shows.
TEST_F(ArchiveFilterTest, FourInnerPositionWords) {
  ZQFINFO info{};
  info.inner_words = 5;
  EXPECT_EQ(zqflbin(s_, kArchive, "lb/x!t", &info), -1);
  expect_error(ZQEARG, zq::WHO_ZQFLBIN);
  info.inner_words = 4;
  ASSERT_EQ(zqflbin(s_, kArchive, "lb/x!0123456789", &info), 0);
  EXPECT_EQ(info.flags, ZQFIATTR);
  EXPECT_EQ(info.position_words, 2);
  EXPECT_EQ(info.private_size, 24 + 11);

  // Entries of 51 + 16 + 2 bytes: the fourth would start at 207 of 255.
  std::vector<Member> members;
  for (int i = 0; i < 6; ++i) members.push_back({"name-of-16-bytes", Bytes(static_cast<std::size_t>(i), 'd')});
  const std::vector<std::size_t> at = write_archive(members, "inner");
  const Bytes inner = zq::test::read_file("inner");
  write_archive({{"nested", inner}});
  const std::size_t data_start = stored({"nested", ""}).size();

  ZQSTREAM* source = zqfsopn(s_, kArchive, "0");
  ASSERT_NE(source, nullptr) << zqegerr(s_);
  ASSERT_EQ(zqftsize(source), 4);
  ZQSTREAM* layer = nullptr;
  ASSERT_EQ(zqfbal(s_, 255, info.position_words, info.private_size, 2 + 4, &layer), 0);
  layer->next = source;
  ASSERT_EQ(zqflbop(kArchive, "lb/x!0123456789", layer, 0), 0) << zqegerr(s_);
  Bytes expected;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ZQSPOS words[4] = {static_cast<ZQSPOS>(data_start + at[i]), 0, 0, 0};
    Bytes position;
    for (const ZQSPOS w : words) position += hex(w);
    expected += "\x9B" "6s0123456789" + position + Bytes(1, '\0') + "\x9B" "110s" + members[i].name + Bytes(2, '\0');
  }
  EXPECT_EQ(rest(layer), expected);
  EXPECT_EQ(zqfclose(layer), 0);
  zqfbfr(source);

  // A template whose link cannot fit the buffer at all is refused.
  source = zqfsopn(s_, kArchive, "0");
  ASSERT_NE(source, nullptr);
  const Bytes long_element = "lb/x!" + Bytes(211, 't');
  ASSERT_EQ(zqflbin(s_, kArchive, long_element.c_str(), &info), 0);
  ASSERT_EQ(zqfbal(s_, 255, info.position_words, info.private_size, 2 + 4, &layer), 0);
  layer->next = source;
  EXPECT_EQ(zqflbop(kArchive, long_element.c_str(), layer, 0), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQFLBOP);
  EXPECT_EQ(zqfclose(layer), 0);
  zqfbfr(source);
}

}  // namespace
