// catalog_records.h: catalog records for fixtures, written through the
// indexed driver's write slot as a host program can (bpi/zq.h alone), with
// the document record most cases read back and the key record of a find.
#ifndef ZQ_TESTS_SUPPORT_CATALOG_RECORDS_H
#define ZQ_TESTS_SUPPORT_CATALOG_RECORDS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bpi/zq.h"
#include "tests/support/files.h"

namespace zq::test {

using Fields = std::vector<std::pair<uint16_t, std::string>>;

constexpr uint32_t kWritten = 0x5F5E1000;  // the write time of every record
constexpr uint32_t kEntryTime = 0x5F000000;

inline std::string big_endian(uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A record: its write time, one document entry (zone 32) and the given
// user fields.
inline Fields document(const std::string& name, const std::string& filters, const Fields& users = {{40, "hello"}},
                       uint32_t time = kEntryTime, uint16_t flags = 0x01) {
  Fields f = {{26, big_endian(kWritten, 4)}, {3, name}, {5, big_endian(time, 4)}, {6, filters},
              {7, "\x20"},                   {8, big_endian(flags, 2)}};
  f.insert(f.end(), users.begin(), users.end());
  return f;
}

struct StoredRecord {
  Fields fields;
  int16_t status = 0;
  std::string key;      // the key whose hash the entry holds
  int32_t entries = 1;  // document entries the writer allows
};

// A new catalog (zqcvcrt, with the creation parameters given or the
// defaults) of data and index files holding the records, in order, each
// with its status.
inline void write_catalog(ZQSESS* s, const std::string& data, const std::string& index,
                          const std::vector<StoredRecord>& records, const ZQBPARM* parameters = nullptr) {
  ASSERT_EQ(zqcvcrt(s, data.c_str(), index.c_str(), parameters, 0), 0) << zqegerr(s);
  std::vector<char> memory(static_cast<std::size_t>(zqcvsize()));
  auto* volume = reinterpret_cast<ZQCVOL*>(memory.data());
  ZQCDESC descriptor{};
  ASSERT_EQ(zqcvopen(s, data.c_str(), index.c_str(), volume, &descriptor, ZQRFREAD | ZQRFWRITE), 0);
  for (const StoredRecord& r : records) {
    ZQCPOS position{0, 0};
    ZQSTREAM* stream = zqcvsw[0].wr(volume, &descriptor, nullptr, &position, r.key.c_str(), r.entries, 0);
    ASSERT_NE(stream, nullptr) << zqegerr(s);
    for (const auto& [id, value] : r.fields) {
      const auto size = static_cast<int32_t>(value.size());
      ASSERT_EQ(zqcvsw[0].pnxt(stream, id, size), 0) << zqegerr(s);
      ASSERT_EQ(zqfwrite(value.data(), 1, size, stream), size) << zqegerr(s);
    }
    ASSERT_EQ(zqfclose(stream), 0) << zqegerr(s);
    zqfbfr(stream);
    position.status = r.status;
    ASSERT_EQ(zqcvsw[0].sput(volume, &descriptor, &position), 0) << zqegerr(s);
  }
  ASSERT_EQ(zqcvclse(volume, &descriptor), 0);
}

// The collection name in directory here, without records: its
// configuration (catalog name.cat and name.cix, the dictionary c.dct and
// postings c.ref, written here empty, documents in here/documents/, then
// extra lines) and its empty catalog.
inline void write_collection(ZQSESS* s, const std::string& here, const std::string& name,
                             const std::string& documents, const std::string& extra = "") {
  write_file(here + "/c.dct", std::string(8, '\0'));
  write_file(here + "/c.ref", std::string(1, '\0'));
  write_file(here + "/" + name + ".CFG", "CAT = " + name + ".cat\nCIX = " + name + ".cix\nDCT = c.dct\nREF = c.ref\nPTH = " +
                                             here + "/" + documents + "/\n" + extra);
  write_catalog(s, here + "/" + name + ".cat", here + "/" + name + ".cix", {});
}

inline std::string text_of(const ZQCFLD& f) { return std::string(static_cast<const char*>(f.value), f.length); }

// Checks a read of document("doc1.txt", filters) as record: its write time,
// its entry and the field 40 "hello" at the first value position, with its
// NUL.
inline void expect_hello(const ZQCREC& r, int32_t record, const char* filters) {
  EXPECT_EQ(r.record, record);
  EXPECT_EQ(r.write_time, kWritten);
  ASSERT_EQ(r.entry_count, 1);
  EXPECT_STREQ(r.entries[0].file_name, "doc1.txt");
  EXPECT_STREQ(r.entries[0].filters, filters);
  EXPECT_EQ(r.entries[0].time, kEntryTime);
  EXPECT_EQ(r.entries[0].zone, 32);
  EXPECT_EQ(r.entries[0].flags & 0x01, 0x01);
  ASSERT_EQ(r.field_count, 1);
  EXPECT_EQ(r.fields[0].tag, 40);
  EXPECT_EQ(text_of(r.fields[0]), "hello");
  EXPECT_EQ(static_cast<const char*>(r.fields[0].value)[5], '\0');
  EXPECT_EQ(r.fields[0].length, 5);
  EXPECT_EQ(r.fields[0].position, 256);
}

// A key record naming a document.
inline ZQCREC key_of(ZQCDOC* entry, const char* name, const char* filters, uint16_t status = 0) {
  *entry = ZQCDOC{};
  std::strcpy(entry->file_name, name);
  std::strcpy(entry->filters, filters);
  ZQCREC key{};
  key.entries = entry;
  key.entry_count = 1;
  key.status = status;
  return key;
}

}  // namespace zq::test

#endif  // ZQ_TESTS_SUPPORT_CATALOG_RECORDS_H
