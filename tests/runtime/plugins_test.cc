// Tests of the plug-in table: the text's syntax and its errors, the lookup by
// kind and name, the read on first use, the library-name checks that fail
// before anything is loaded, and the cache. Nothing here loads a library
// (the host tests do).
#include "bpi/runtime/plugins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bpi/platform/memory.h"
#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/message_files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::FreshSessionTest;
using zq::test::SessionTest;

class PluginTableText : public SessionTest {
 protected:
  // Parses text; the entry count, or the negated line of a syntax error.
  int32_t parse(const std::string& text) {
    ZQPLGENT* entries = nullptr;
    int32_t count = -1;
    if (zq::parse_plugin_table(s_, text.data(), text.size(), &entries, &count) != 0) {
      EXPECT_EQ(s_->error.zqerrno, ZQEPLGTAB) << text;
      EXPECT_EQ(s_->error.zqerrwho, zq::WHO_ZQFFTRD);
      return s_->error.zqerrsub;
    }
    EXPECT_NE(entries, nullptr);
    zq::platform::release(entries);
    return count;
  }
};

TEST_F(PluginTableText, AcceptsAndRefusesLines) {
  const std::string name31(31, 'n');
  const std::string lib256(256, 'l');
  struct Case {
    std::string text;
    int32_t expected;  // entries, or -line of the error
  };
  const Case cases[] = {
      {"", 0},
      {"# comment\n\n \t \nKITT t lib ttopen\n", 1},
      {"KIDF abc lib.dll open\n", -1},                 // a filter needs two names
      {"KIDF abc lib.dll open info\n", 1},
      {"KIDF abc lib.dll open info ident\n", 1},
      {"KIDF abc lib.dll a b c d\n", -1},              // one name too many
      {"KINF n l a\n", -1},
      {"KINF n l a b\nKINF n l a b c\nKINF n l a b c d\n", 3},
      {"ELP e l a\n", -1},
      {"ELP e l a b\n", 1},
      {"KITT t l a b\n", -1},
      {"KICS c l a\n", 1},
      {"KIDF abc\nKIDF\n", 0},                         // stops before its library: skipped
      {"XYZ a b c\n", -1},                             // unknown kind
      {"KIDFX a b c d\n", -1},                         // keyword longer than 4
      {"# one\nKIDF abc lib.dll open info", -2},      // last line cut off
      {"# comment cut off", -1},
      {"KITT t l ttopen \t\n", 1},                     // blanks before the line end
      {"KITT " + name31 + " l t\n", 1},
      {"KITT " + name31 + "x l t\n", -1},
      {"KITT t " + lib256 + " t\n", 1},
      {"KITT t " + lib256 + "x t\n", -1},
      {"KITT t l " + name31 + "x\n", -1},
      {"# ok\nKITT t\x01x l t\n", -2},                 // a control character
      {"KITT t\xc3\xa9 l t\n", -1},                    // a byte outside the C classes
      {"# a\r\n# b\rKITT t l t\r\nKIDF a b c\n", -4},  // CR LF is one line end, CR one too
  };
  for (const Case& c : cases) {
    s_->error = ZQERR{};
    EXPECT_EQ(parse(c.text), c.expected) << c.text;
  }
}

TEST_F(PluginTableText, KeepsFieldsInTableOrder) {
  const std::string text = "KIDF ab* /x/libf.so open info\n# c\nKINF net* drv.dll o s x y\n";
  ZQPLGENT* entries = nullptr;
  int32_t count = 0;
  ASSERT_EQ(zq::parse_plugin_table(s_, text.data(), text.size(), &entries, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(entries[0].kind, ZQPLGKIDF);
  EXPECT_STREQ(entries[0].name, "ab*");
  EXPECT_STREQ(entries[0].library, "/x/libf.so");
  EXPECT_STREQ(entries[0].entry_points[1].name, "info");
  EXPECT_STREQ(entries[0].entry_points[2].name, "-");
  EXPECT_EQ(entries[0].entry_points[0].address, nullptr);
  EXPECT_EQ(entries[1].kind, ZQPLGKINF);
  EXPECT_STREQ(entries[1].entry_points[3].name, "y");
  EXPECT_EQ(entries[1].flags, 0);
  zq::platform::release(entries);
}

// Sessions whose search list is the case's own directory, holding the table.
class PluginLookup : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(zqupenv(s_, (std::string("ZELSEARCH=") + here).c_str()), 0);
  }
  void write_table(const std::string& text, mode_t mode = 0644) {
    std::FILE* f = std::fopen("zelquor.ezq", "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    ASSERT_EQ(::chmod("zelquor.ezq", mode), 0);
  }
  void expect_block(int32_t error, int32_t sub, int32_t who) {
    EXPECT_EQ(s_->error.zqerrno, error);
    EXPECT_EQ(s_->error.zqerrsub, sub);
    EXPECT_EQ(s_->error.zqerrwho, who);
  }
  void* cells_[4] = {};
};

TEST_F(PluginLookup, NoTableAnywhereIsTheSearchError) {
  EXPECT_EQ(zqfff2a(s_, "abc", ZQPLGKIDF, cells_), -1);
  EXPECT_EQ(s_->error.zqerrno, ZQENOENT);
  EXPECT_EQ(s_->error.zqerrwho, zq::WHO_ZQUSFSCH);
}

TEST_F(PluginLookup, FailedReadIsRetriedOnTheNextCall) {
  write_table("KITT t /none/libx.so ttopen");  // no line end
  EXPECT_EQ(zqfff2a(s_, "t", ZQPLGKITT, cells_), -1);
  expect_block(ZQEPLGTAB, -1, zq::WHO_ZQFFTRD);
  EXPECT_EQ(s_->plugin_table, nullptr);
  write_table("KITT t /none/libx.so ttopen\n");
  EXPECT_EQ(zqfff2a(s_, "u", ZQPLGKITT, cells_), 2);
  EXPECT_EQ(s_->plugin_entry_count, 1);
}

// A read that fails part-way through the table file: what came before it is
// not taken for the whole table (here: one without its last entry).
TEST_F(PluginLookup, ReadFailingPartWayGivesNoTable) {
  std::string text;
  for (int line = 0; line < 1024; ++line) text += "# a comment line\n";
  write_table(text + "KITT t /none/libx.so ttopen\n");
  {
    auto failing = zq::test::FailCall<&zq::platform::FileCalls::read>::nth(zq::platform::file_calls, 2, EIO);
    EXPECT_EQ(zqfff2a(s_, "t", ZQPLGKITT, cells_), -1);
  }
  EXPECT_EQ(s_->error.zqerrno, ZQEREAD);
  EXPECT_EQ(s_->error.zqerrsub, EIO);
  EXPECT_EQ(s_->plugin_table, nullptr);
  EXPECT_EQ(zqfff2a(s_, "u", ZQPLGKITT, cells_), 2);
  EXPECT_EQ(s_->plugin_entry_count, 1);
}

TEST_F(PluginLookup, RefusesATableOthersMayWrite) {
  write_table("KITT t /none/libx.so ttopen\n", 0666);
  EXPECT_EQ(zqfff2a(s_, "t", ZQPLGKITT, cells_), -1);
  EXPECT_EQ(s_->error.zqerrno, ZQEACCES);
  EXPECT_EQ(s_->plugin_table, nullptr);
}

TEST_F(PluginLookup, ChecksTheTableFileItReads) {
  // The name is answered for another file, one that passes, as when the file
  // is swapped between a check of its name and the open.
  write_table("KITT t /none/libx.so ttopen\n", 0666);
  zq::test::write_file("decoy", "");
  ASSERT_EQ(::chmod("decoy", 0644), 0);
  auto& calls = zq::platform::library_calls;
  const auto real_stat = calls.stat;
  calls.stat = [](const char*, struct stat* status) { return ::stat("decoy", status); };
  const int32_t refused = zqfff2a(s_, "t", ZQPLGKITT, cells_);
  calls.stat = real_stat;
  EXPECT_EQ(refused, -1);
  expect_block(ZQEACCES, -EPERM, zq::WHO_ZQFFTRD);
  EXPECT_EQ(s_->plugin_table, nullptr);

  // A descriptor that cannot be asked about is refused too.
  ASSERT_EQ(::chmod("zelquor.ezq", 0644), 0);
  {
    auto failing = zq::test::FailCall<&zq::platform::LibraryCalls::fstat>::nth(calls, 1, EIO);
    EXPECT_EQ(zqfff2a(s_, "t", ZQPLGKITT, cells_), -1);
    expect_block(ZQEACCES, -EIO, zq::WHO_ZQFFTRD);
  }
  EXPECT_EQ(zqfff2a(s_, "u", ZQPLGKITT, cells_), 2);
}

TEST_F(PluginLookup, ReadsTheTableObjectOfAContainerThatPassesTheCheck) {
  // The source format has no line ends inside a text: "|" becomes one.
  ASSERT_TRUE(zq::test::make_container("@object zelquor.ezq\n1 KITT t /none/libx.so ttopen|\n2 KIDF f l a b|\n"));
  ASSERT_TRUE(zq::test::patch_container("|", "\n"));
  ASSERT_TRUE(zq::test::patch_container("|", "\n"));
  write_table("KITT file /none/libx.so ttopen\n");  // passed over while the container has the table
  ASSERT_EQ(::chmod(zq::test::kContainer, 0644), 0);
  ZQPLGENT* table = nullptr;
  ASSERT_EQ(zqfftab(s_, &table), 0) << s_->error.zqerrno;
  ASSERT_EQ(s_->plugin_entry_count, 2);
  EXPECT_STREQ(table[0].name, "t");
  EXPECT_STREQ(table[1].name, "f");
  ASSERT_EQ(zqffterm(s_), 0);
  ASSERT_EQ(zqgmclos(s_), 0);

  // A container that others may write could name any code: refused, and not
  // passed over for the table file.
  ASSERT_EQ(::chmod(zq::test::kContainer, 0666), 0);
  EXPECT_EQ(zqfff2a(s_, "file", ZQPLGKITT, cells_), -1);
  expect_block(ZQEACCES, -EPERM, zq::WHO_ZQFFTRD);
  EXPECT_EQ(s_->plugin_table, nullptr);
}

TEST_F(PluginLookup, MatchesByKindAndNameInTableOrder) {
  write_table("KIDF abc l1 a b\nKIDF ab* l2 a b\nKITT abc l3 t\n");
  ZQPLGENT* table = nullptr;
  ASSERT_EQ(zqfftab(s_, &table), 0);
  EXPECT_EQ(zqfffnd(s_, "abc", ZQPLGKIDF), 0);
  EXPECT_EQ(zqfffnd(s_, "abc!x", ZQPLGKIDF), 0);  // the rest is the caller's
  EXPECT_EQ(zqfffnd(s_, "abc:s", ZQPLGKIDF), 0);
  EXPECT_EQ(zqfffnd(s_, "abd", ZQPLGKIDF), 1);
  EXPECT_EQ(zqfffnd(s_, "ab", ZQPLGKIDF), 1);
  EXPECT_EQ(zqfffnd(s_, "abc", ZQPLGKITT), 2);
  EXPECT_EQ(zqfffnd(s_, "abcd", ZQPLGKITT), -1);
  EXPECT_EQ(zqfffnd(s_, "xyz", ZQPLGKIDF), -1);

  s_->error = ZQERR{ZQEARG, 5, 7};
  EXPECT_EQ(zqfff2a(s_, "xyz", ZQPLGKIDF, cells_), 2);
  expect_block(0, 0, zq::WHO_ZQFFF2A);
}

TEST_F(PluginLookup, ClearsTheKindsCountOfCells) {
  write_table("# none\n");
  int marker = 0;
  struct Case {
    int32_t kind;
    int cleared;
  };
  for (const Case c : {Case{ZQPLGKIDF, 3}, Case{ZQPLGELP, 2}, Case{ZQPLGKINF, 4}, Case{ZQPLGKITT, 1},
                       Case{ZQPLGKICS, 1}, Case{7, 2}, Case{-1, 2}}) {
    for (void*& cell : cells_) cell = &marker;
    EXPECT_EQ(zqfff2a(s_, "a", c.kind, cells_), 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cells_[i] == nullptr, i < c.cleared) << c.kind << " " << i;
  }
}

TEST_F(PluginLookup, CachedEntryDoesNotTouchItsLibrary) {
  write_table("KIDF f /no/such/libf.so open info ident\n");
  ZQPLGENT* table = nullptr;
  ASSERT_EQ(zqfftab(s_, &table), 0);
  int a = 0, b = 0, c = 0;
  table[0].entry_points[0].address = &a;
  table[0].entry_points[1].address = &b;
  table[0].entry_points[2].address = &c;
  table[0].flags = zq::kEntryResolved;
  EXPECT_EQ(zqfff2a(s_, "f", ZQPLGKIDF, cells_), 0);
  EXPECT_EQ(cells_[0], &a);
  EXPECT_EQ(cells_[1], &b);
  EXPECT_EQ(cells_[2], &c);
  EXPECT_EQ(s_->plugin_library_count, 0);
}

TEST_F(PluginLookup, LibraryNamesThatCannotBeLoaded) {
  // Each row's index gives its sub-code: -(index + 1).
  write_table(
      "KITT rel sub/libx.so t\n"
      "KITT abs /no/such/dir/libx.so t\n"
      "KITT bare zqnosuchlibrary.DLL t\n"
      "KITT back no\\such\\libx.so t\n");
  const char* names[] = {"rel", "abs", "bare", "back"};
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(zqfff2a(s_, names[i], ZQPLGKITT, cells_), -1) << names[i];
    expect_block(ZQENOLIB, -(i + 1), zq::WHO_ZQFFPATH);
    EXPECT_NE(zqegmsg(s_), nullptr);
  }
  EXPECT_EQ(s_->plugin_library_count, 0);
}

TEST_F(PluginLookup, LibraryNameOfTheEngineEndsInZqStar) {
  char path[4096];
  bool engine = false;
  ASSERT_EQ(zqffpath(s_, "zq*", path, sizeof path, &engine), 0);
  EXPECT_TRUE(engine);
  EXPECT_EQ(path[0], '/');
  ASSERT_EQ(zqffpath(s_, "any/zq*", path, sizeof path, &engine), 0);
  EXPECT_TRUE(engine);
  EXPECT_EQ(zqffpath(s_, "", path, sizeof path, &engine), -1);
  EXPECT_EQ(s_->error.zqerrno, ZQENOLIB);
}

TEST_F(PluginLookup, BareNameIsNeverLookedForInTheWorkingDirectory) {
  std::FILE* f = std::fopen("libhere.so", "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  char path[4096];
  bool engine = false;
  ASSERT_EQ(zqupenv(s_, "PATH=.:/nonexistent-dir"), 0);
  EXPECT_EQ(zqffpath(s_, "here", path, sizeof path, &engine), -1);
  EXPECT_EQ(s_->error.zqerrno, ZQENOLIB);
}

// A directory of PATH that this user may not search holds nothing for the
// loader: the search goes on past it.
TEST_F(PluginLookup, SearchGoesOnPastADirectoryThatCannotBeSearched) {
  zq::test::write_file("libhere.so", "");
  ASSERT_EQ(::chmod("libhere.so", 0644), 0);
  const std::string here = zq::test::current_directory();
  ASSERT_EQ(zqupenv(s_, ("PATH=/closed:" + here).c_str()), 0);
  char path[4096];
  bool engine = true;
  {
    auto closed = zq::test::FailCall<&zq::platform::LibraryCalls::stat>::nth(zq::platform::library_calls, 1, EACCES);
    ASSERT_EQ(zqffpath(s_, "here", path, sizeof path, &engine), 0) << s_->error.zqerrno;
  }
  EXPECT_EQ(std::string(path), here + "/libhere.so");
  EXPECT_FALSE(engine);
}

}  // namespace
