// collection_create_test.cc: making collections with their configuration,
// catalog and index files, reading their parameters back, removing them,
// and the index commands over the build stand-in (collection_create.cc).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/message_files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::platform::file_calls;
using zq::platform::FileCalls;
using zq::test::current_directory;
using zq::test::FailCall;
using zq::test::FreshSessionTest;
using zq::test::read_file;
using zq::test::write_file;

// Uses lstat, so a symbolic link counts as present even when its target is missing, and a link is
// never mistaken for the file it names.
bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// A missing file gives -1, which keeps it apart from an empty one: the check that coll.LOG has
// size 0 also proves that the file was made.
long size_of(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

// The files a new collection "coll" of the case's directory gets.
const std::vector<std::string> kMade = {"coll.CFG", "coll.CAT", "coll.CIX", "coll.DCT", "coll.REF", "coll.LOG"};

// A collection "coll" to be made in the case's directory, with the shipped
// message lines; the locator is where zqfgsh would create it.
class CollectionCreate : public FreshSessionTest {
 protected:
  // here_ has to be set before locate(), which builds its paths from it. The search path names the
  // case's directory ahead of the test data directory.
  void SetUp() override {
    FreshSessionTest::SetUp();
    here_ = current_directory();
    ASSERT_EQ(zqupenv(s_, ("ZELSEARCH=" + here_ + ";" ZQ_TEST_DATA_DIR).c_str()), 0);
    locate();
  }

  // Starts from an empty block each time. Both 0 and 9 are accepted as results, and in either case
  // the path must come back as coll.CFG in the case's directory, because every later call works
  // through this locator.
  void locate() {
    locator_ = ZQBLOC{};
    const int32_t found = zqfgsh(s_, (here_ + "/coll.CFG").c_str(), &locator_);
    ASSERT_TRUE(found == 0 || found == 9) << found;
    ASSERT_EQ(std::string(locator_.path), here_ + "/coll.CFG");
  }

  // Fills in the usual arguments for zqbhcr: a null directory becomes here_, and an empty value
  // list is passed as a null parameter block with count 0. It can therefore not pass a null
  // directory or a negative count; tests of those call zqbhcr directly.
  int32_t create(const char* letters, std::vector<const char*> strings = {}, std::vector<int32_t> values = {},
                 const char* directory = nullptr, const char* name = "coll") {
    ZQBPARM parameters{};
    if (!values.empty()) {
      // ZQBPARM is filled as a run of 11 int32_t values. The copy stops at 11 so that a longer
      // list cannot overrun the block, while the true count is still passed on: 12 values copy 11
      // and report 12, which zqbhcr must refuse.
      std::memcpy(&parameters, values.data(), sizeof(int32_t) * std::min<std::size_t>(values.size(), 11));
    }
    return zqbhcr(s_, &locator_, directory != nullptr ? directory : here_.c_str(), name, letters,
                  strings.data(), static_cast<int32_t>(strings.size()), values.empty() ? nullptr : &parameters,
                  static_cast<int32_t>(values.size()));
  }

  // Reads the configuration afresh through the locator. A failed read is recorded but does not
  // stop the case, and the caller then gets whatever the zeroed block holds.
  ZQCFG block() {
    ZQCFG read{};
    EXPECT_EQ(zqfgrd(s_, &locator_, &read), 0) << zqegerr(s_);
    return read;
  }

  std::string here_;
  ZQBLOC locator_{};
};

TEST_F(CollectionCreate, NewCollectionWithoutDynamicIndex) {
  // The strings go by position: stop list, stop filter, work directory, message file, document
  // path. The empty second one yields no STF line, and the file's order differs from the
  // arguments': MSG is written before SWK.
  ASSERT_EQ(create("", {"stop.lst", "", "work", "msgs", "/docs"}), 0) << zqegerr(s_);
  const std::string d = here_ + "/";
  EXPECT_EQ(read_file("coll.CFG"), "CAT = " + d + "coll.CAT\r\nCIX = " + d + "coll.CIX\r\nDCT = " + d +
                                       "coll.DCT\r\nREF = " + d + "coll.REF\r\nLOG = " + d + "coll.LOG\r\nDUP = " +
                                       d + "coll.DUP\r\nRUP = " + d + "coll.RUP\r\nSRT = " + d +
                                       "coll.SRT\r\nSTP = stop.lst\r\nMSG = msgs\r\nSWK = work\r\nPTH = /docs\r\n");
  // The length is given because the text contains zero bytes; without it the string would end at
  // the first one.
  EXPECT_EQ(read_file("coll.DCT"), std::string("\x00\x07\x10\x04\x00\x00\x00\x00", 8));
  EXPECT_EQ(read_file("coll.REF"), std::string(1, '\0'));
  EXPECT_EQ(size_of("coll.LOG"), 0);
  EXPECT_FALSE(exists("coll.DYX"));
  const ZQCFG keys = block();
  EXPECT_EQ(zqbhlk(s_, &keys, 3), 0);  // the update lock is clear again

  // Prefilled so that a call which leaves the letters untouched fails the comparison below.
  char letters[4] = "?";
  ZQCFG read{};
  ZQBPARM values{};
  ASSERT_EQ(zqbxgi(s_, &locator_, &read, letters, &values), 0) << zqegerr(s_);
  EXPECT_STREQ(letters, "l");
  EXPECT_EQ(values.flags, 0x50);  // the build flag and the catalog's mark of its creation
  EXPECT_EQ(values.node_size, 0);

  // Again: the collection exists, and nothing of it changes.
  EXPECT_EQ(create(""), -1);
  expect_error(ZQECREATE, zq::WHO_ZQBHCR);
  EXPECT_EQ(read_file("coll.DCT").size(), 8u);
}

TEST_F(CollectionCreate, StopFilterLineAndRelativeDirectory) {
  ASSERT_EQ(::mkdir("sub", 0755), 0);
  // The locator alone decides where the .CFG goes, so it is read from the case's directory
  // although the other files land in sub. The directory is written into the key lines as given,
  // not made absolute.
  ASSERT_EQ(create("x", {nullptr, "filt"}, {}, "sub"), 0) << zqegerr(s_);
  const std::string text = read_file("coll.CFG");
  EXPECT_NE(text.find("CAT = sub/coll.CAT\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("STF : filt\r\n"), std::string::npos) << text;
  EXPECT_TRUE(exists("sub/coll.CAT"));
  EXPECT_TRUE(exists("sub/coll.DCT"));
}

// Results of the form -30n name the refused argument, counted after the session: -301 the locator,
// -302 the directory, -303 the name, -304 the letters, -306 the string count, -308 the value
// count. Other refusals give -1 with the reason in zqegerr. Line breaks are refused in names and
// directories because the .CFG is read by lines, and one inside a value would begin a new key
// line.
TEST_F(CollectionCreate, RefusedArgumentsWriteNothing) {
  const struct {
    const char* letters;
    std::vector<const char*> strings;
    std::vector<int32_t> values;
    const char* directory;
    const char* name;
    int32_t result;
    int32_t error;
  } kCases[] = {
      {"q", {}, {}, nullptr, "coll", -304, ZQEARG},
      {"s", {}, {}, nullptr, "coll", -304, ZQEARG},
      {"hxlihx", {}, {}, nullptr, "coll", -1, ZQETOOBIG},
      {"", std::vector<const char*>(8, "a"), {}, nullptr, "coll", -1, ZQEFULL},
      {"", {}, std::vector<int32_t>(12, -1), nullptr, "coll", -1, ZQEFULL},
      {"", {}, {}, nullptr, "co\nRAW = /etc/passwd", -303, ZQEARG},
      {"", {}, {}, "/tmp\rCAT = x", "coll", -302, ZQEARG},
      {"", {"a", "b", "c\fd"}, {}, nullptr, "coll", -1, ZQEARG},
      {"", {"\x7F"}, {}, nullptr, "coll", -1, ZQEARG},
      {"", {}, {}, nullptr, "", -303, ZQEARG},
      {"", {}, {}, "no-such-directory", "coll", -1, ZQEACCES},
  };
  // The rows share one directory, so a .CFG left by one row would disturb those after it.
  for (const auto& c : kCases) {
    EXPECT_EQ(create(c.letters, c.strings, c.values, c.directory, c.name), c.result) << c.letters << c.name;
    EXPECT_EQ(zqegerr(s_), c.error) << c.letters << c.name;
    EXPECT_FALSE(exists("coll.CFG")) << c.letters << c.name;
  }
  // Called directly, since create() always supplies a locator, a directory and counts that are not
  // negative.
  EXPECT_EQ(zqbhcr(s_, nullptr, "", "coll", "", nullptr, 0, nullptr, 0), -301);
  EXPECT_EQ(zqbhcr(s_, &locator_, "", "coll", "", nullptr, -1, nullptr, 0), -306);
  EXPECT_EQ(zqbhcr(s_, &locator_, "", "coll", "", nullptr, 0, nullptr, -1), -308);
  EXPECT_EQ(zqbhcr(s_, &locator_, nullptr, "coll", "", nullptr, 0, nullptr, 0), -302);
  expect_error(ZQEARG, zq::WHO_ZQBHCR);
}

TEST_F(CollectionCreate, DynamicIndexWithoutFirstBuild) {
  ASSERT_EQ(create("hx"), 0) << zqegerr(s_);
  EXPECT_EQ(size_of("coll.DYX"), 8192);
  EXPECT_NE(read_file("coll.CFG").find("DYX = " + here_ + "/coll.DYX\r\n"), std::string::npos);
  char letters[4] = "?";
  ZQCFG read{};
  ZQBPARM values{};
  ASSERT_EQ(zqbxgi(s_, &locator_, &read, letters, &values), 0) << zqegerr(s_);
  EXPECT_STREQ(letters, "lh");
  // Flags: the build flag, busy, the new dynamic index and the creation mark.
  const std::vector<int32_t> expected = {128, 256, 256, 4096, 128, 4, 16, 0x56, 253, 4096, 1};
  std::vector<int32_t> got(11);
  // Copies the whole block into 11 integers, so a field added to ZQBPARM needs both vectors
  // enlarged, or the copy runs past the end of got.
  std::memcpy(got.data(), &values, sizeof values);
  EXPECT_EQ(got, expected);

  // Here too the last digit is the argument's position. The letters, third in line, have no such
  // case because a null there is accepted, as RecreateKeepsTheParameters relies on.
  EXPECT_EQ(zqbxgi(s_, nullptr, &read, letters, &values), -301);
  EXPECT_EQ(zqbxgi(s_, &locator_, nullptr, letters, &values), -302);
  EXPECT_EQ(zqbxgi(s_, &locator_, &read, letters, nullptr), -304);
  expect_error(ZQEARG, zq::WHO_ZQBXGI);
}

TEST_F(CollectionCreate, FailingFirstBuildKeepsTheFiles) {
  // Without "x" the first build is tried and fails. That gives -2, not -1: the collection itself
  // is complete, so its files stay.
  EXPECT_EQ(create("h"), -2);
  EXPECT_EQ(zqegerr(s_), ZQENOTSUP);
  for (const std::string& file : kMade) EXPECT_TRUE(exists(file)) << file;
  EXPECT_TRUE(exists("coll.DYX"));
}

TEST_F(CollectionCreate, RecreateKeepsTheParameters) {
  // Values go by position: the first is block_size, the sixth entry_size, and the -1 entries only
  // hold the places between.
  ASSERT_EQ(create("x", {}, {256, -1, -1, -1, -1, 8}), 0) << zqegerr(s_);
  write_file("coll.DCT", "stale dictionary");
  write_file("coll.DUP", "work");
  // No values are passed this time, so the 256 and 8 read back below must have been carried over
  // from the existing collection. The 16 bytes of stale text must shrink to the 8 of a new
  // dictionary, and the leftover work file must go.
  ASSERT_EQ(create("rx"), 0) << zqegerr(s_);
  EXPECT_EQ(read_file("coll.DCT").size(), 8u);
  EXPECT_FALSE(exists("coll.DUP"));
  ZQCFG read{};
  ZQBPARM values{};
  ASSERT_EQ(zqbxgi(s_, &locator_, &read, nullptr, &values), 0);
  EXPECT_EQ(values.block_size, 256);
  EXPECT_EQ(values.entry_size, 8);

  // "i" keeps the index files; "rs" works on the block "r" read.
  write_file("coll.DCT", "kept");
  // "s" is accepted here only because "r" comes with it; alone it is refused with -304, as the
  // table of refused arguments shows.
  ASSERT_EQ(create("rsi"), 0) << zqegerr(s_);
  EXPECT_EQ(read_file("coll.DCT"), "kept");

  // A locked catalog is not made again.
  const ZQCFG keys = block();
  // Mode 1 takes the catalog's lock. Mode 2 gives it back, as in the Removal case.
  ASSERT_EQ(zqbhlk(s_, &keys, 1), 0);
  EXPECT_EQ(create("r"), -1);
  expect_error(ZQEBUSY, zq::WHO_ZQBHCR);
}

TEST_F(CollectionCreate, FailureInTheMiddleRemovesEverything) {
  // The file in the way is met after others have been made, so the creation has to undo its own
  // work, yet must not delete a file it did not create.
  write_file("coll.REF", "someone else's");
  EXPECT_EQ(create("hx"), -1);
  expect_error(ZQEEXIST, zq::WHO_ZQBIINIT);
  for (const char* file : {"coll.CFG", "coll.CAT", "coll.CIX", "coll.DCT", "coll.DYX"}) {
    EXPECT_FALSE(exists(file)) << file;
  }
  EXPECT_EQ(read_file("coll.REF"), "someone else's");
}

// Each open, write, close and status query of a creation with "hx" failing in turn: the
// creation either succeeds or leaves none of the collection's files; a
// .CFG it could not read back stays, whole.
TEST_F(CollectionCreate, FailingFileCallsLeaveNothingBehind) {
  // An undisturbed run supplies the full .CFG text against which any survivor is compared.
  ASSERT_EQ(create("hx"), 0) << zqegerr(s_);
  const std::string whole = read_file("coll.CFG");
  // Each round must start without the collection, since files left from the round before would
  // themselves make the creation fail.
  const auto clear = [] {
    for (const std::string& file : kMade) (void)::unlink(file.c_str());
    (void)::unlink("coll.DYX");
  };
  // Fails the nth call of one kind for n = 1, 2, 3 and on, until a run makes fewer than n calls
  // and so never met the fault. If a creation made 5 calls, rounds 1 to 5 would each fail one, and
  // round 6 would count 5, require success and end the sweep.
  const auto sweep = [&]<auto Entry>(const char* what) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(what) + " " + std::to_string(n));
      clear();
      int32_t result = 0;
      int calls = 0;
      {
        // The braces end the fault's lifetime before the checks, and the call count is copied
        // while it still lives.
        auto fault = FailCall<Entry>::nth(file_calls, n, EIO);
        result = create("hx");
        calls = FailCall<Entry>::calls;
      }
      if (calls < n) {
        EXPECT_EQ(result, 0) << zqegerr(s_);
        return;
      }
      // A creation may succeed in spite of a failed call; only a reported failure has to leave the
      // files removed.
      if (result == 0) continue;
      EXPECT_EQ(result, -1);
      EXPECT_NE(zqegerr(s_), 0);
      for (const char* file : {"coll.CAT", "coll.CIX", "coll.DCT", "coll.REF", "coll.LOG", "coll.DYX"}) {
        EXPECT_FALSE(exists(file)) << file;
      }
      if (exists("coll.CFG")) {
        EXPECT_EQ(read_file("coll.CFG"), whole);
      }
    }
  };
  // The entry is a template argument that cannot be deduced from the call's text argument, hence
  // the explicit operator() form.
  sweep.template operator()<&FileCalls::open>("open");
  sweep.template operator()<&FileCalls::write>("write");
  sweep.template operator()<&FileCalls::close>("close");
  sweep.template operator()<&FileCalls::fstat>("fstat");
}

// A key line whose message cannot be read stops the creation, and the
// .CFG begun is deleted: no file is left as if whole.
TEST_F(CollectionCreate, MissingKeyLineLeavesNoConfiguration) {
  // Only the CAT and CIX lines exist, so the creation starts writing the .CFG and then lacks the
  // next key line.
  ASSERT_TRUE(zq::test::make_container("@object zqmess\n95 CAT = %s%s.CAT\\n\n96 CIX = %s%s.CIX\\n\n"));
  // The message file is closed and the search path cut down to the case's directory, so that the
  // next message is looked up in the new container and not in the shipped one.
  ASSERT_EQ(zqgmclos(s_), 0);
  ASSERT_EQ(zqupenv(s_, ("ZELSEARCH=" + here_).c_str()), 0);
  EXPECT_EQ(create("x"), -1);
  EXPECT_NE(zqegerr(s_), 0);
  EXPECT_FALSE(exists("coll.CFG"));
  EXPECT_FALSE(exists("coll.CAT"));
}

// Messages 168 and 148 give the default lines of a new .CFG when they are
// usable: 168 in place of the stop filter's line, 148 after it.
TEST_F(CollectionCreate, DefaultLines) {
  std::string source = "@object zqmess\n";
  for (const char* line : {"95 CAT = %s%s.cat", "96 CIX = %s%s.cix", "98 DCT = %s%s.dct", "99 REF = %s%s.ref",
                           "100 LOG = %s%s.log", "101 DUP = %s%s.dup", "102 RUP = %s%s.rup",
                           "103 SRT = %s%s.srt"}) {
    source += std::string(line) + "\\n\n";
  }
  // These two lack the line end that the key lines above carry, yet they must still be written as
  // complete lines. The templates' lower-case extensions likewise come out in upper case.
  source += "148 OPT : a\n168 STF : deflt\n";
  ASSERT_TRUE(zq::test::make_container(source));
  ASSERT_EQ(zqgmclos(s_), 0);
  ASSERT_EQ(zqupenv(s_, ("ZELSEARCH=" + here_).c_str()), 0);
  // Only the stop list is passed, which leaves the stop filter's place free for message 168.
  ASSERT_EQ(create("x", {"stop.lst"}), 0) << zqegerr(s_);
  const std::string text = read_file("coll.CFG");
  EXPECT_EQ(text.substr(text.find("SRT")), "SRT = " + here_ + "/coll.SRT\r\nSTP = stop.lst\r\nSTF : deflt\r\n"
                                           "OPT : a\r\n") << text;
}

TEST_F(CollectionCreate, PlantedLinkIsNotWrittenThrough) {
  // The link's target does not exist, so an open that followed the link would create target.txt;
  // its absence shows that this did not happen.
  ASSERT_EQ(::symlink("target.txt", "coll.CFG"), 0);
  EXPECT_EQ(create("x"), -1);
  expect_error(ZQECREATE, zq::WHO_CFG_WRITER);
  EXPECT_FALSE(exists("target.txt"));
  EXPECT_FALSE(exists("coll.CAT"));
}

TEST_F(CollectionCreate, Removal) {
  ASSERT_EQ(create("hx"), 0) << zqegerr(s_);
  // A work file named in the .CFG but not made by the creation; removal has to take it as well.
  write_file("coll.SRT", "sort");

  // Locked: nothing is deleted.
  const ZQCFG keys = block();
  ASSERT_EQ(zqbhlk(s_, &keys, 1), 0);
  EXPECT_EQ(zqbhrm(s_, &locator_), -1);
  EXPECT_EQ(zqegerr(s_), ZQEBUSY);
  for (const std::string& file : kMade) EXPECT_TRUE(exists(file)) << file;
  ASSERT_EQ(zqbhlk(s_, &keys, 2), 0);

  EXPECT_EQ(zqbhrm(s_, &locator_), 0) << zqegerr(s_);
  for (const std::string& file : kMade) EXPECT_FALSE(exists(file)) << file;
  EXPECT_FALSE(exists("coll.DYX"));
  EXPECT_FALSE(exists("coll.SRT"));
  EXPECT_EQ(zqbhrm(s_, nullptr), -301);
}

TEST_F(CollectionCreate, RemovalWithTheCatalogGone) {
  ASSERT_EQ(create("x"), 0) << zqegerr(s_);
  // With catalog and index gone, removal must still find the remaining files and must not fail
  // over the two already missing.
  ASSERT_EQ(::unlink("coll.CAT"), 0);
  ASSERT_EQ(::unlink("coll.CIX"), 0);
  EXPECT_EQ(zqbhrm(s_, &locator_), 0) << zqegerr(s_);
  for (const std::string& file : kMade) EXPECT_FALSE(exists(file)) << file;
}

TEST_F(CollectionCreate, IndexCommandsOverTheStandIn) {
  ASSERT_EQ(create("x"), 0) << zqegerr(s_);
  EXPECT_EQ(zqbhix(s_, &locator_, 0, 0, 0), -1);
  EXPECT_EQ(zqegerr(s_), ZQENOTSUP);

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // A failed build returns 1, with the status line on standard output and the report on standard
  // error, so both are captured.
  EXPECT_EQ(zqbxix(s_, "coll", "anv", "cap", 0, 0), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "cap: zqbindex failed\r\ncoll\r\n\r\n");
  // The times vary, so only the shape is checked: 7 characters for "FAILED" and its tab, then
  // twice five and a tab, make 19, and "/coll.CFG" with its line end adds 10.
  ASSERT_EQ(out.size(), std::string("FAILED\t00:00\t00:00\t").size() + here_.size() + 10) << out;
  EXPECT_EQ(out.substr(0, 7), "FAILED\t");
  EXPECT_EQ(out[9], ':');
  EXPECT_EQ(out[12], '\t');
  EXPECT_EQ(out.substr(19), here_ + "/coll.CFG\n");
  // The failure was reported by the command itself, and no error is left standing in the session.
  EXPECT_EQ(zqegerr(s_), 0);

  // The report follows the error: a name too long to resolve (13), one
  // found nowhere (the general line).
  const std::string long_name(300, 'n');
  const struct {
    std::string name;
    std::string report;
  } kReports[] = {
      {long_name, "cap: a name in the configuration of  is too long\r\n"},
      {"nosuch", "cap: zqbindex failed\r\n"},
  };
  for (const auto& r : kReports) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(zqbxix(s_, r.name.c_str(), "", "cap", 0, 0), 1);
    (void)testing::internal::GetCapturedStdout();
    // A line is cut at the printer's 255 characters; the name line follows.
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.substr(0, r.report.size()), r.report);
    EXPECT_EQ(report.find(r.name.substr(0, 200)), r.report.size()) << report;
  }

  // The walk builds the files of the extension and walks into directories.
  ASSERT_EQ(::mkdir("deeper", 0755), 0);
  write_file("deeper/other.txt", "");
  ZQWNDXCTX context{0, 0, "walk", ".CFG", ""};
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // The walk hands what it finds to zqwndx, with the context carrying the wanted extension; the
  // direct call after it shows the result 1 for a directory.
  EXPECT_EQ(zquttw(s_, here_.c_str(), 0, zqwndx, &context), 0);
  EXPECT_EQ(zqwndx(s_, "deeper", &context, nullptr), 1);
  const std::string walked = testing::internal::GetCapturedStdout();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(walked.find("FAILED\t"), 0u) << walked;
  // The only line end is the last character, so exactly one status line was printed: coll.CFG was
  // tried once and the other files were passed over.
  EXPECT_EQ(walked.find('\n'), walked.size() - 1) << walked;
}

}  // namespace
