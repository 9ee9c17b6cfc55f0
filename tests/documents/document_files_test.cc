// The files of catalogued documents on this machine: a record's content
// opened through its filter list, its full path, the attributes of its file,
// and a collection's build log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "bpi/documents/filter_chain.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/catalog_records.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::current_directory;
using zq::test::FreshSessionTest;
using zq::test::write_file;

// "probe": a filter without a layer of its own that keeps the internal
// chain flags its info routine was given.
int32_t probed_flags = -1;
int32_t probe_info(ZQSESS*, const char*, const char*, ZQFINFO* info) noexcept {
  probed_flags = info->unused;
  info->buffer_size = 0;
  info->position_words = 0;
  return 0;
}
int32_t probe_open(const char*, const char*, ZQSTREAM*, int32_t) noexcept { return 0; }

const zq::FilterRow kProbeRows[] = {
    {"probe", probe_open, probe_info},
    {nullptr, nullptr, nullptr},
};

const zq::FilterRow kArchiveRows[] = {
    {"lb", zqflbop, zqflbin},
    {nullptr, nullptr, nullptr},
};

constexpr char kText[] = "the text of the document\n";

// Collections in the case's directory: "coll" with its documents in docs/,
// "comp" of the members m1 (documents in d1/) and m2 (in d2/).
class DocumentFiles : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    here_ = current_directory();
    make("coll", "docs", "LOG = coll.log\n");
    ASSERT_EQ(::mkdir("docs", 0755), 0);
    write_file("docs/a.txt", kText);
    write_file("coll.log", "built\n");
    entry_.flags = 0;
    std::strcpy(entry_.file_name, "a.txt");
    std::strcpy(entry_.filters, "s");
    record_.entries = &entry_;
    record_.entry_count = 1;
    record_.record = 1;
  }
  void TearDown() override {
    zq::set_test_filters(nullptr);
    if (handle_ != 0) {
      EXPECT_EQ(zqbhcl(s_, handle_), 0) << zqegerr(s_);
    }
    FreshSessionTest::TearDown();
  }

  void make(const std::string& name, const std::string& documents, const std::string& extra = "") {
    zq::test::write_collection(s_, here_, name, documents, extra);
  }

  uint16_t open(const char* name) {
    char letters[] = "r";
    handle_ = zqbxop(s_, name, letters, "r");
    EXPECT_NE(handle_, 0) << zqegerr(s_);
    return handle_;
  }

  uint16_t open_compound() {
    make("m1", "d1");
    make("m2", "d2");
    write_file("comp.CFG", "COL1 = m1.CFG\nCOL2 = m2.CFG\n");
    return open("comp");
  }

  static std::string read_all(ZQSTREAM* stream) {
    std::string text;
    for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) text += static_cast<char>(c);
    return text;
  }

  std::string here_;
  uint16_t handle_ = 0;
  ZQCDOC entry_{};
  ZQCREC record_{};
};

// ---- full paths -----------------------------------------------------------

TEST_F(DocumentFiles, FullPathJoinsTheDocumentDirectory) {
  const uint16_t h = open("coll");
  char out[256] = "x";
  ASSERT_EQ(zqufulfn(s_, &record_, h, out), 0) << zqegerr(s_);
  EXPECT_EQ(std::string(out), here_ + "/docs/a.txt");
  std::strcpy(entry_.file_name, "/elsewhere/b.txt");
  ASSERT_EQ(zqufulfn(s_, &record_, h, out), 0);
  EXPECT_EQ(std::string(out), "/elsewhere/b.txt");
  entry_.file_name[0] = '\0';
  std::strcpy(out, "x");
  ASSERT_EQ(zqufulfn(s_, &record_, h, out), 0);
  EXPECT_EQ(std::string(out), "");
}

// The member is the one the record number names through the member mask.
TEST_F(DocumentFiles, FullPathOfACompoundCollectionTakesTheRecordsMember) {
  const uint16_t h = open_compound();
  char out[256];
  record_.record = (5 << 2) | 2;
  ASSERT_EQ(zqufulfn(s_, &record_, h, out), 0) << zqegerr(s_);
  EXPECT_EQ(std::string(out), here_ + "/d2/a.txt");
  record_.record = (5 << 2) | 1;
  ASSERT_EQ(zqufulfn(s_, &record_, h, out), 0) << zqegerr(s_);
  EXPECT_EQ(std::string(out), here_ + "/d1/a.txt");
  record_.record = 3 << 2;
  EXPECT_EQ(zqufulfn(s_, &record_, h, out), -1);
  expect_error(ZQEHANDLE, zq::WHO_ZQUFULFN_CORE);
  EXPECT_EQ(std::string(out), "");
}

// A name of 256 characters would overflow the path it becomes (8); a path
// of 256 or more is too long for out (13), which stays empty.
TEST_F(DocumentFiles, FullPathLimits) {
  const uint16_t h = open("coll");
  char out[256] = "x";
  std::memset(entry_.file_name, 'n', 256);
  entry_.file_name[256] = '\0';
  EXPECT_EQ(zqufulfn(s_, &record_, h, out), -1);
  expect_error(ZQEARG, zq::WHO_ZQUFULFN_CORE);
  const std::size_t directory = here_.size() + std::strlen("/docs/");
  ASSERT_LT(directory, 200u);
  const std::size_t fits = 255 - directory;
  entry_.file_name[fits] = '\0';
  ASSERT_EQ(zqufulfn(s_, &record_, h, out), 0) << zqegerr(s_);
  EXPECT_EQ(std::strlen(out), 255u);
  entry_.file_name[fits] = 'n';
  entry_.file_name[fits + 1] = '\0';
  std::strcpy(out, "x");
  EXPECT_EQ(zqufulfn(s_, &record_, h, out), -1);
  expect_error(ZQETOOBIG, zq::WHO_ZQUFULFN_CORE);
  EXPECT_EQ(std::string(out), "");
}

TEST_F(DocumentFiles, ArgumentsAreChecked) {
  const uint16_t h = open("coll");
  char out[256];
  ZQUFATTR info{};
  ZQCREC empty{};
  EXPECT_EQ(zqufulfn(s_, &record_, 0, out), -1);
  expect_error(ZQEARG, zq::WHO_ZQUFULFN);
  EXPECT_EQ(zqufulfn(s_, &record_, h, nullptr), -1);
  EXPECT_EQ(zqufulfn(s_, nullptr, h, out), -1);
  EXPECT_EQ(zqbfgi(s_, h, &empty, nullptr, ZQUFSIZE, &info), -1);
  expect_error(ZQEARG, zq::WHO_ZQBFGI);
  EXPECT_EQ(zqbfgi(s_, h, &record_, nullptr, ZQUFSIZE, nullptr), -1);
  EXPECT_EQ(zqbfop(s_, h, &empty, 0, 348), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQBFOP);
  EXPECT_EQ(zqbfop(s_, 0, &record_, 0, 348), nullptr);
  EXPECT_EQ(zqblop(s_, nullptr, nullptr), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQBLOP);
  EXPECT_EQ(zqufulfn(nullptr, &record_, h, out), -200);
  EXPECT_EQ(zqbfgi(nullptr, h, &record_, nullptr, 0, &info), -200);
}

// ---- opening documents ----------------------------------------------------

// The chain holds the collection until it is closed.
TEST_F(DocumentFiles, OpenReadsTheDocumentAndHoldsTheCollection) {
  const uint16_t h = open("coll");
  ZQSTREAM* stream = zqbfop(s_, h, &record_, 0, 348);
  ASSERT_NE(stream, nullptr) << zqegerr(s_);
  EXPECT_EQ(read_all(stream), kText);
  EXPECT_EQ(zqbhcl(s_, h), -1);
  EXPECT_EQ(zqegerr(s_), ZQESTATE);
  EXPECT_EQ(zqfclose(stream), 0) << zqegerr(s_);
  EXPECT_EQ(zqbhcl(s_, h), 0) << zqegerr(s_);
  handle_ = 0;
}

// A stored filter list is opened as one: it cannot name a raw descriptor,
// and its filters are told that they may not reach a server.
TEST_F(DocumentFiles, OpenTreatsTheFilterListAsStored) {
  zq::set_test_filters(kProbeRows);
  const uint16_t h = open("coll");
  std::strcpy(entry_.filters, "s#");
  EXPECT_EQ(zqbfop(s_, h, &record_, 0, 348), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  std::strcpy(entry_.filters, "probe:s");
  ZQSTREAM* stream = zqbfop(s_, h, &record_, 0, 348);
  ASSERT_NE(stream, nullptr) << zqegerr(s_);
  EXPECT_EQ(probed_flags, zq::ZQFINTNOSRV);
  EXPECT_EQ(zqfclose(stream), 0);
  // The caller's chains carry no such flag.
  ZQSTREAM* own = nullptr;
  ASSERT_EQ(zqfhop(s_, (here_ + "/docs/a.txt").c_str(), "probe:s", nullptr, 0, &own), 0) << zqegerr(s_);
  EXPECT_EQ(probed_flags, 0);
  EXPECT_EQ(zqfclose(own), 0);
}

TEST_F(DocumentFiles, OpenOfAMissingDocumentFails) {
  const uint16_t h = open("coll");
  std::strcpy(entry_.file_name, "missing.txt");
  EXPECT_EQ(zqbfop(s_, h, &record_, 0, 348), nullptr);
  EXPECT_NE(zqegerr(s_), 0);
  EXPECT_EQ(zqbhcl(s_, h), 0) << "no hold is left behind";
  handle_ = 0;
}

// ---- file information -----------------------------------------------------

TEST_F(DocumentFiles, InformationComesFromTheFileSystem) {
  const uint16_t h = open("coll");
  ZQUFATTR info{};
  ASSERT_EQ(zqbfgi(s_, h, &record_, nullptr, ZQUFSIZE | ZQUFTIME | ZQUFFILE, &info), 0) << zqegerr(s_);
  EXPECT_EQ(info.size, sizeof kText - 1);
  EXPECT_EQ(info.answered, ZQUFSIZE | ZQUFTIME | ZQUFFILE);
  EXPECT_NE(info.mtime, 0u);
  std::strcpy(entry_.filters, "identify");
  ASSERT_EQ(zqbfgi(s_, h, &record_, nullptr, ZQUFSIZE, &info), 0) << zqegerr(s_);
  EXPECT_EQ(info.size, sizeof kText - 1);
  EXPECT_STREQ(entry_.file_name, "a.txt");
  std::strcpy(entry_.file_name, "missing.txt");
  EXPECT_EQ(zqbfgi(s_, h, &record_, nullptr, ZQUFSIZE, &info), -1);
  EXPECT_EQ(zqegerr(s_), ZQENOENT);
}

// 0x800: the full path takes the entry name's place, marked in its flags.
TEST_F(DocumentFiles, InformationCanGiveTheFullPathBack) {
  const uint16_t h = open("coll");
  ZQUFATTR info{};
  ASSERT_EQ(zqbfgi(s_, h, &record_, nullptr, ZQUFSIZE | 0x800, &info), 0) << zqegerr(s_);
  EXPECT_EQ(std::string(entry_.file_name), here_ + "/docs/a.txt");
  EXPECT_EQ(entry_.flags & 0x20, 0x20);
  EXPECT_EQ(info.answered, ZQUFSIZE | 0x800);
}

// With the document's stream, the size is that of the archive member the
// stream reads; a whole file's stream gives no size.
TEST_F(DocumentFiles, SizeThroughAStreamOfAWholeFileIsNotAnswered) {
  const uint16_t h = open("coll");
  ZQSTREAM* stream = zqbfop(s_, h, &record_, 0, 348);
  ASSERT_NE(stream, nullptr) << zqegerr(s_);
  ZQUFATTR info{};
  ASSERT_EQ(zqbfgi(s_, h, &record_, stream, ZQUFSIZE | ZQUFTIME, &info), 0) << zqegerr(s_);
  EXPECT_EQ(info.answered, ZQUFTIME);
  EXPECT_EQ(zqfclose(stream), 0);
}

// A stream confined to an archive member answers with the member's size.
TEST_F(DocumentFiles, SizeThroughAStreamOfAnArchiveMember) {
  const uint16_t h = open("coll");
  write_file("docs/arc.a7", std::string("A7") + "00000000005" + "m.txt" + std::string(1, '\0') + "12345tail");
  std::strcpy(entry_.file_name, "arc.a7");
  std::strcpy(entry_.filters, "s0");
  ZQSTREAM* stream = zqbfop(s_, h, &record_, 0, 348);
  ASSERT_NE(stream, nullptr) << zqegerr(s_);
  EXPECT_EQ(read_all(stream), "12345");
  ZQUFATTR info{};
  ASSERT_EQ(zqbfgi(s_, h, &record_, stream, ZQUFSIZE, &info), 0) << zqegerr(s_);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.answered & ZQUFSIZE, ZQUFSIZE);
  EXPECT_EQ(zqfclose(stream), 0);
}

// Without a stream, a record whose filters read an archive member asks the
// archive filter for the member's size, over a chain opened as the stored
// list it is.
TEST_F(DocumentFiles, SizeOfAnArchiveMemberFromItsChain) {
  zq::set_test_filters(kArchiveRows);
  const uint16_t h = open("coll");
  const std::string first = std::string("A7") + "00000000003" + "m.txt" + std::string(1, '\0') + "abc";
  write_file("docs/arc.a7", first + "A7" + "00000000005" + "n.txt" + std::string(1, '\0') + "12345");
  std::strcpy(entry_.file_name, "arc.a7");
  std::snprintf(entry_.filters, sizeof entry_.filters, "lb/r/%08zx:s", first.size());
  ZQUFATTR info{};
  ASSERT_EQ(zqbfgi(s_, h, &record_, nullptr, ZQUFSIZE, &info), 0) << zqegerr(s_);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.answered & ZQUFSIZE, ZQUFSIZE);
  // The same list opening its file for update: refused for the record (8),
  // answered for the engine's own question.
  std::snprintf(entry_.filters, sizeof entry_.filters, "lb/r/%08zx:s+", first.size());
  info = ZQUFATTR{};
  EXPECT_EQ(zqbfgi(s_, h, &record_, nullptr, ZQUFSIZE, &info), -1);
  expect_error(ZQEARG, zq::WHO_ZQFHOP);
  ASSERT_EQ(zqfulatr(s_, nullptr, (here_ + "/docs/arc.a7").c_str(), entry_.filters, ZQUFSIZE, &info), 0)
      << zqegerr(s_) << "/" << zqegwho(s_);
  EXPECT_EQ(info.size, 5u);
}

// The filters asked whether they want the file's attributes are told, as
// a stored list's chain is, that they may not reach a server.
TEST_F(DocumentFiles, InformationAsksTheFiltersAsAStoredList) {
  zq::set_test_filters(kProbeRows);
  const uint16_t h = open("coll");
  std::strcpy(entry_.filters, "probe:s");
  ZQUFATTR info{};
  ASSERT_EQ(zqbfgi(s_, h, &record_, nullptr, ZQUFSIZE, &info), 0) << zqegerr(s_);
  EXPECT_EQ(info.size, sizeof kText - 1);
  EXPECT_EQ(probed_flags, zq::ZQFINTNOSRV);
  probed_flags = -1;
  EXPECT_EQ(zqfhcatr(s_, "a.txt", "probe:s"), 0);
  EXPECT_EQ(probed_flags, 0) << "the engine's own question carries no such flag";
}

// ---- build logs -----------------------------------------------------------

TEST_F(DocumentFiles, BuildLogOfACollection) {
  ZQBLOC locator{};
  ASSERT_EQ(zqfgsl(s_, "coll", &locator), 0) << zqegerr(s_);
  ZQSTREAM* log = zqblop(s_, &locator, nullptr);
  ASSERT_NE(log, nullptr) << zqegerr(s_);
  EXPECT_EQ(read_all(log), "built\n");
  EXPECT_EQ(zqfclose(log), 0);

  make("nolog", "docs");
  ASSERT_EQ(zqfgsl(s_, "nolog", &locator), 0) << zqegerr(s_);
  EXPECT_EQ(zqblop(s_, &locator, nullptr), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQEUNKN);

  make("m1", "d1");
  write_file("comp.CFG", "COL1 = m1.CFG\n");
  ASSERT_EQ(zqfgsl(s_, "comp", &locator), 0) << zqegerr(s_);
  EXPECT_EQ(zqblop(s_, &locator, nullptr), nullptr);
  expect_error(ZQECMPND, zq::WHO_ZQBLOP);
}

// ---- damaged entries --------------------------------------------------------

// An entry whose name or filter list fills its field without an end is
// refused without reading past the field, which the heap copy ends.
TEST_F(DocumentFiles, UnendedEntriesAreRefused) {
  const uint16_t h = open("coll");
  struct Case {
    bool name_unended;
    bool filters_unended;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << c.name_unended << c.filters_unended);
    auto* entry = new ZQCDOC(entry_);
    if (c.name_unended) std::memset(entry->file_name, 'n', sizeof entry->file_name);
    if (c.filters_unended) std::memset(entry->filters, 's', sizeof entry->filters);
    ZQCREC record = record_;
    record.entries = entry;
    char out[256];
    ZQUFATTR info{};
    EXPECT_EQ(zqbfop(s_, h, &record, 0, 348), nullptr);
    expect_error(ZQEARG, zq::WHO_ZQBFOP);
    EXPECT_EQ(zqbfgi(s_, h, &record, nullptr, ZQUFSIZE, &info), -1);
    expect_error(ZQEARG, zq::WHO_ZQBFGI);
    // The full path reads only the name.
    EXPECT_EQ(zqufulfn(s_, &record, h, out), c.filters_unended ? 0 : -1);
    delete entry;
  }
}

}  // namespace
