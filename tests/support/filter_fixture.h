// filter_fixture.h: the fixture of the tests of filters that the engine
// reaches through its plug-in table. Each case runs in a fresh directory,
// the session's search list, whose plug-in table knows only the source
// filter; the case's filters and translation sets are put ahead of it
// through the test seams (the engine is linked into the test program, so
// the loader cannot open it for a "zq*" row), and every other name is
// unknown. Internal tests only.
#ifndef ZQ_TESTS_SUPPORT_FILTER_FIXTURE_H
#define ZQ_TESTS_SUPPORT_FILTER_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "bpi/documents/filter_chain.h"
#include "bpi/documents/translation_sets.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/session_fixture.h"

namespace zq::test {

class FilterChainTest : public FreshSessionTest {
 protected:
  // Both tables must outlive the case.
  FilterChainTest(const documents::TableOpenerRow* openers, const FilterRow* filters)
      : openers_(openers), filters_(filters) {}

  void SetUp() override {
    FreshSessionTest::SetUp();
    write_file("zelquor.ezq", "KIDF s zq* zqfsop zqfsin\n");
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(zqupenv(s_, (std::string("ZELSEARCH=") + here).c_str()), 0);
    documents::set_table_openers_for_test(openers_);
    set_test_filters(filters_);
  }
  void TearDown() override {
    set_test_filters(nullptr);
    documents::set_table_openers_for_test(nullptr);
    FreshSessionTest::TearDown();
  }

  // Everything the chain spec reads from a file "doc" holding text.
  std::string read_through(const char* spec, const std::string& text) {
    write_file("doc", text);
    ZQSTREAM* chain = zqfopn(s_, "doc", spec);
    if (chain == nullptr) {
      ADD_FAILURE() << spec << ": " << zqegerr(s_) << " " << zqegmsg(s_);
      return "(no chain)";
    }
    const std::string got = rest(chain);
    EXPECT_EQ(zqfclose(chain), 0);
    return got;
  }

  // The rest of what chain reads.
  static std::string rest(ZQSTREAM* chain) {
    std::string got;
    for (int32_t c = ZQFGETC(chain); c >= 0; c = ZQFGETC(chain)) got.push_back(static_cast<char>(c));
    return got;
  }

 private:
  const documents::TableOpenerRow* openers_;
  const FilterRow* filters_;
};

}  // namespace zq::test

#endif  // ZQ_TESTS_SUPPORT_FILTER_FIXTURE_H
