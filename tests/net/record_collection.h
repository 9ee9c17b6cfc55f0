// record_collection.h: the collection of the record tables run on both
// sides (records_two_sided_test.cc, remote_streams_two_sided_test.cc): it
// lives in the case's directory, its catalog made by zqcvcrt and its records
// written with the driver's write slot; its documents are in docs/, which
// holds doc1.txt.
#ifndef ZQ_TESTS_NET_RECORD_COLLECTION_H
#define ZQ_TESTS_NET_RECORD_COLLECTION_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/net/two_sided.h"
#include "tests/support/catalog_records.h"

namespace zq::test {

class RecordCollectionTest : public TwoSidedTest {
 protected:
  void SetUp() override {
    TwoSidedTest::SetUp();
    here_ = current_directory();
    write_file("c.dct", std::string(8, '\0'));
    write_file("c.ref", std::string(1, '\0'));
    ASSERT_EQ(::mkdir("docs", 0755), 0);
    write_file("docs/doc1.txt", "one");
    write_file("coll.CFG", "CAT = coll.cat\nCIX = coll.cix\nDCT = c.dct\nREF = c.ref\nPTH = docs\n");
  }

  // Makes the catalog anew, holding the records.
  void store(const std::vector<StoredRecord>& stored) {
    (void)zqcvdel(s_, (here_ + "/coll.cat").c_str(), (here_ + "/coll.cix").c_str());
    write_catalog(s_, here_ + "/coll.cat", here_ + "/coll.cix", stored);
  }

  // "coll" opened with letters, on the server of the driver spec when it
  // is not empty.
  uint16_t open_at(const std::string& spec, const char* letters) {
    ZQBLOC loc = collection_locator(here_, spec);
    return zqbhcom(s_, &loc, letters, "r", 0, 0);
  }

  // "coll" opened with letters as above, and a catalog handle on it; both
  // closed again.
  void open_handle(const std::string& spec, const char* letters) {
    h_ = open_at(spec, letters);
    ASSERT_NE(h_, 0) << zqegerr(s_);
    c_ = zqchop(s_, h_, 0, 0, 0);
    ASSERT_NE(c_, nullptr) << zqegerr(s_);
  }
  void close() {
    EXPECT_EQ(zqchcl(s_, c_), 0) << zqegerr(s_);
    EXPECT_EQ(zqbhcl(s_, h_), 0) << zqegerr(s_);
  }

  std::string here_;
  uint16_t h_ = 0;
  ZQCH* c_ = nullptr;
};

}  // namespace zq::test

#endif  // ZQ_TESTS_NET_RECORD_COLLECTION_H
