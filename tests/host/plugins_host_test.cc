// Host tests of the plug-in loader: a table file names the test plug-in
// library (by absolute path or by bare name on PATH) or the engine itself;
// zqfff2a loads, resolves and caches; the session's end releases the library;
// refused, unloadable and incomplete libraries fail as they should.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bpi/zq.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::FreshSessionTest;

// Who numbers seen by a host (the engine's who list is internal).
constexpr int32_t kWhoResolve = 1481;       // an entry point missing from its library
constexpr int32_t kWhoFailedBefore = 1661;  // an entry that failed to resolve before
constexpr int32_t kWhoLookup = 1502;

bool copy_file(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  return in.good() && out.good() && ::chmod(to.c_str(), mode) == 0;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  return out.good() && ::chmod(path.c_str(), 0644) == 0;
}

// Whether the library file is loaded in this process now.
bool is_loaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

// The address of a symbol in an already loaded library.
void* symbol_in(const std::string& path, const char* name) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* address = ::dlsym(handle, name);
  ::dlclose(handle);
  return address;
}

using FilterOpen = int32_t (*)(const char*, const char*, ZQSTREAM*, int32_t);
using FilterInfo = int32_t (*)(ZQSESS*, const char*, const char*, ZQFINFO*);
using FilterIdent = int32_t (*)(ZQSESS*, const char*, const unsigned char*, int32_t, int32_t);
using TableOpen = int32_t (*)();

// Each case has a copy of the test plug-in of its own under lib/ (mode 0755,
// so the build directory's umask does not matter) and a table in its
// directory, which is the session's search list.
class PluginLoader : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    here_ = zq::test::current_directory();
    ASSERT_EQ(::mkdir("lib", 0755), 0);
    library_ = here_ + "/lib/libzqtp.so";
    ASSERT_TRUE(copy_file(std::string(ZQ_TEST_PLUGIN_DIR) + "/libzqtestplugin.so", library_, 0755));
    ASSERT_EQ(zqupenv(s_, ("ZELSEARCH=" + here_).c_str()), 0);
  }
  void write_table(const std::string& text) { ASSERT_TRUE(write_text("zelquor.ezq", text)); }
  void expect_block(int32_t error, int32_t sub, int32_t who) {
    EXPECT_EQ(zqegerr(s_), error);
    EXPECT_EQ(zqegsub(s_), sub);
    EXPECT_EQ(zqegwho(s_), who);
  }

  std::string here_;
  std::string library_;
  void* cells_[4] = {};
};

TEST_F(PluginLoader, LoadsByAbsolutePathResolvesAndCaches) {
  write_table("KIDF tflt* " + library_ + " zqtp_filter_open zqtp_filter_info zqtp_filter_ident\n" +
              "KITT tt " + library_ + " zqtp_table_open\n");
  ASSERT_EQ(zqfff2a(s_, "tflt!rest", ZQPLGKIDF, cells_), 0) << zqegerr(s_) << " " << zqegmsg(s_);
  ASSERT_TRUE(is_loaded(library_));
  EXPECT_EQ(cells_[0], symbol_in(library_, "zqtp_filter_open"));
  EXPECT_EQ(cells_[1], symbol_in(library_, "zqtp_filter_info"));
  EXPECT_EQ(cells_[2], symbol_in(library_, "zqtp_filter_ident"));
  EXPECT_EQ(reinterpret_cast<FilterOpen>(cells_[0])("f", "tflt", nullptr, 0), 41);
  ZQFINFO info{};
  EXPECT_EQ(reinterpret_cast<FilterInfo>(cells_[1])(s_, "f", "tflt", &info), 42);
  const unsigned char first[] = {'Z'};
  EXPECT_EQ(reinterpret_cast<FilterIdent>(cells_[2])(s_, "f", first, 0, 1), 0);

  // From here a fresh load of the file would be refused: what follows comes
  // from the cache and from the session's one load of the library.
  ASSERT_EQ(::chmod(library_.c_str(), 0777), 0);
  void* first_cells[3] = {cells_[0], cells_[1], cells_[2]};
  ASSERT_EQ(zqfff2a(s_, "tflt", ZQPLGKIDF, cells_), 0);
  EXPECT_EQ(std::memcmp(first_cells, cells_, sizeof first_cells), 0);
  ASSERT_EQ(zqfff2a(s_, "tt", ZQPLGKITT, cells_), 0);
  EXPECT_EQ(reinterpret_cast<TableOpen>(cells_[0])(), 43);
}

TEST_F(PluginLoader, FindsABareNameOnPath) {
  write_table("KIDF plain zqtp.DLL zqtp_filter_open zqtp_filter_info\n");
  ASSERT_EQ(zqupenv(s_, ("PATH=/nonexistent-dir:" + here_ + "/lib").c_str()), 0);
  ASSERT_EQ(zqfff2a(s_, "plain", ZQPLGKIDF, cells_), 0) << zqegerr(s_) << " " << zqegmsg(s_);
  EXPECT_EQ(cells_[0], symbol_in(library_, "zqtp_filter_open"));
  EXPECT_EQ(cells_[2], nullptr);  // no identify entry named
}

TEST_F(PluginLoader, ReleasesTheLibraryAtSessionEnd) {
  write_table("KITT tt " + library_ + " zqtp_table_open\n");
  ZQSESS* other = nullptr;
  const int32_t started = zqapiini(0, 0, nullptr, 0, &other);
  ASSERT_TRUE(started == 0 || started == ZQEDIR);
  ASSERT_EQ(zqupenv(other, ("ZELSEARCH=" + here_).c_str()), 0);
  ASSERT_EQ(zqfff2a(other, "tt", ZQPLGKITT, cells_), 0);
  ASSERT_EQ(zqfff2a(s_, "tt", ZQPLGKITT, cells_), 0);  // each session loads for itself
  EXPECT_EQ(zqapitrm(other), 0);
  EXPECT_TRUE(is_loaded(library_));  // still the fixture session's
  EXPECT_EQ(reinterpret_cast<TableOpen>(cells_[0])(), 43);
  EXPECT_EQ(zqapitrm(s_), 0);
  EXPECT_FALSE(is_loaded(library_));
  const int32_t restarted = zqapiini(0, 0, nullptr, 0, &s_);  // for the fixture's stop
  ASSERT_TRUE(restarted == 0 || restarted == ZQEDIR);
}

TEST_F(PluginLoader, ResolvesTheEnginesOwnEntryPoints) {
  write_table("KIDF s zq* zqfsop zqfsin\nKITT own libZQZQ010N/zq* zqfhmtch\n");
  ASSERT_EQ(zqfff2a(s_, "s", ZQPLGKIDF, cells_), 0) << zqegerr(s_) << " " << zqegmsg(s_);
  EXPECT_EQ(cells_[0], ::dlsym(RTLD_DEFAULT, "zqfsop"));
  EXPECT_EQ(cells_[1], ::dlsym(RTLD_DEFAULT, "zqfsin"));
  ASSERT_EQ(zqfff2a(s_, "own", ZQPLGKITT, cells_), 0);
  EXPECT_EQ(cells_[0], ::dlsym(RTLD_DEFAULT, "zqfhmtch"));
}

// Every row of the table the build ships resolves.
TEST_F(PluginLoader, ShippedTableReadsAndEveryRowResolves) {
  const std::string shipped = std::string(ZQ_TEST_DATA_DIR) + "/zelquor.ezq";
  std::ifstream in(shipped);
  ASSERT_TRUE(in.good()) << shipped;
  ASSERT_EQ(zqupenv(s_, "ZELSEARCH=" ZQ_TEST_DATA_DIR), 0);
  EXPECT_EQ(zqfff2a(s_, "no-such-plug-in", ZQPLGKITT, cells_), 2) << zqegerr(s_) << " " << zqegsub(s_);
  const char* keywords[] = {"KIDF", "ELP", "KINF", "KITT", "KICS"};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, name, library;
    if (line.empty() || line[0] == '#' || !(words >> keyword >> name >> library)) continue;
    int32_t kind = -1;
    for (int32_t k = 0; k < 5; ++k) {
      if (keyword == keywords[k]) kind = k;
    }
    name = name.substr(0, name.find('*'));
    void* cells[4] = {};
    EXPECT_GE(zqfff2a(s_, name.c_str(), kind, cells), 0) << line << ": " << zqegerr(s_) << " " << zqegmsg(s_);
  }
}

// The text filters and the one-letter sets of the shipped table, read
// through real chains.
TEST_F(PluginLoader, ShippedTableReadsThroughTheTextFilters) {
  ASSERT_EQ(zqupenv(s_, "ZELSEARCH=" ZQ_TEST_DATA_DIR), 0);
  const std::string document = here_ + "/doc";
  struct Case {
    const char* spec;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {{"ntid:s", "\x82\r\n", "\xC2" "e\n"},
                        {"t/i=l:s", "\xE9", "\xC2" "e"},
                        {"rc:s", "/*c*/", "\x9B" "121s\x9B" "1v/*\x9B" "vc\x9B" "s\x9B" "1v*/\x9B" "v"},
                        {"h:s", "a-\nb", "a\x9B$a\nb"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(write_text(document, c.text));
    ZQSTREAM* chain = zqfopn(s_, document.c_str(), c.spec);
    ASSERT_NE(chain, nullptr) << c.spec << ": " << zqegerr(s_) << " " << zqegmsg(s_);
    std::string got;
    for (int32_t b = zqfgetc(chain); b >= 0; b = zqfgetc(chain)) got.push_back(static_cast<char>(b));
    EXPECT_EQ(got, c.expected) << c.spec;
    EXPECT_EQ(zqfclose(chain), 0);
  }
}

TEST_F(PluginLoader, RefusesLibrariesOthersMayWriteAndReportsLoaderText) {
  const std::string group_writable = here_ + "/lib/libgroup.so";
  const std::string world_writable = here_ + "/lib/libworld.so";
  const std::string not_a_library = here_ + "/lib/libtext.so";
  ASSERT_TRUE(copy_file(library_, group_writable, 0775));
  ASSERT_TRUE(copy_file(library_, world_writable, 0757));
  ASSERT_TRUE(write_text(not_a_library, "not a library\n"));
  write_table("KITT g " + group_writable + " zqtp_table_open\n" + "KITT w " + world_writable +
              " zqtp_table_open\n" + "KITT t " + not_a_library + " zqtp_table_open\n");
  struct Case {
    const char* name;
    int32_t error;
  };
  const Case cases[] = {{"g", ZQEACCES}, {"w", ZQEACCES}, {"t", ZQENOLIB}};
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(zqfff2a(s_, cases[i].name, ZQPLGKITT, cells_), -1) << cases[i].name;
    EXPECT_EQ(zqegerr(s_), cases[i].error) << cases[i].name;
    EXPECT_EQ(zqegsub(s_), -(i + 1));
    EXPECT_NE(std::strlen(zqegmsg(s_)), 0u);
    EXPECT_EQ(cells_[0], nullptr);
  }
  EXPECT_FALSE(is_loaded(group_writable));
  EXPECT_FALSE(is_loaded(world_writable));
}

TEST_F(PluginLoader, MissingEntryPointKeepsFailing) {
  write_table("KITT tt " + library_ + " zqtp_table_open\n" + "KIDF miss " + library_ +
              " zqtp_filter_open zqtp_no_such_entry\n");
  ASSERT_EQ(zqfff2a(s_, "miss", ZQPLGKIDF, cells_), -1);
  expect_block(ZQENOPLG, -2, kWhoResolve);
  EXPECT_NE(std::strstr(zqegmsg(s_), "zqtp_no_such_entry"), nullptr) << zqegmsg(s_);
  EXPECT_EQ(cells_[0], nullptr);  // no part of a failed entry is handed out
  ASSERT_EQ(zqfff2a(s_, "miss", ZQPLGKIDF, cells_), -1);
  expect_block(ZQENOPLG, -2, kWhoFailedBefore);
  EXPECT_EQ(cells_[0], nullptr);
  EXPECT_EQ(zqfff2a(s_, "tt", ZQPLGKITT, cells_), 0);  // the library itself is fine
}

TEST_F(PluginLoader, EntryWithoutItsFirstEntryPoint) {
  write_table("KITT tt " + library_ + " zqtp_table_open\nKIDF dash " + library_ + " - -\n");
  EXPECT_EQ(zqfff2a(s_, "dash", ZQPLGKIDF, cells_), 1);
  expect_block(0, -2, kWhoLookup);
  EXPECT_TRUE(is_loaded(library_));
}

}  // namespace
