// dynamic_index_test.cc: the dynamic index file: the bytes of a new file
// and the node sizes creation takes, files that fail or go unrecognised at
// the open, node reading, writing and allocation, entry headers, the lock
// bytes between two descriptors of this process, the collection's probe at
// open and the open for update that catalog handles make on demand.
#include "bpi/index/dynamic_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using zq::test::read_bytes;
using zq::test::write_bytes;

constexpr const char* kPath = "t.dyx";

class DynamicIndex : public zq::test::FreshSessionTest {
 protected:
  void TearDown() override {
    for (ZQYBT* t : trees_) EXPECT_EQ(zqyibcls(s_, t, 1), 0);
    FreshSessionTest::TearDown();
  }

  // A new file of node size and header flags.
  void create(int32_t node_size = 4096, int32_t flags = 0) {
    ZQBYPARM parameters{node_size, flags};
    ASSERT_EQ(zqbyinit(s_, 1, kPath, &parameters), 0) << zqegerr(s_);
  }

  // Opens kPath with flags; the state is closed at the end of the case.
  ZQYBT* open(int32_t flags = 14) {
    ZQYBT* t = nullptr;
    if (zqyiobop(s_, kPath, flags, &t) != 0) return nullptr;
    trees_.push_back(t);
    return t;
  }

  // Patches the file's bytes at offset.
  void patch(std::size_t offset, const Bytes& bytes) {
    Bytes file = read_bytes(kPath);
    if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size());
    std::memcpy(file.data() + offset, bytes.data(), bytes.size());
    write_bytes(kPath, file);
  }

  std::vector<ZQYBT*> trees_;
};

TEST_F(DynamicIndex, NewFileBytes) {
  create(4096, 0xFFFF);
  const Bytes file = read_bytes(kPath);
  ASSERT_EQ(file.size(), 8192u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 16),
            (Bytes{'Z', 'Q', 'Y', 2, 0x00, 0x00, 0x20, 0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x01, 0x01, 0x80}));
  EXPECT_EQ(std::count(file.begin() + 16, file.begin() + 4096, 0), 4080);
  EXPECT_EQ(Bytes(file.begin() + 4096, file.begin() + 4126),
            (Bytes{0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x01, 0x00, 0x14,
                   0x05, 0x84, 0x01, 0x00, 0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFC}));

  ZQBYPARM parameters{0, 0};
  EXPECT_EQ(zqbyinit(s_, 0, kPath, &parameters), -1);
  expect_error(ZQEEXIST, zq::WHO_ZQBYINIT);
}

TEST_F(DynamicIndex, NodeSizesOfCreation) {
  const struct {
    int32_t asked;
    int32_t used;  // 0: refused with 8
  } rows[] = {{511, 0}, {65281, 0}, {4095, 3840}, {0, 4096}, {-1, 4096}, {512, 512}, {65280, 65280}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.asked);
    (void)::unlink(kPath);
    ZQBYPARM parameters{row.asked, 0};
    if (row.used == 0) {
      EXPECT_EQ(zqbyinit(s_, 1, kPath, &parameters), -1);
      expect_error(ZQEARG, zq::WHO_ZQBYINIT);
      EXPECT_NE(::access(kPath, F_OK), 0);
      continue;
    }
    ASSERT_EQ(zqbyinit(s_, 1, kPath, &parameters), 0);
    EXPECT_EQ(parameters.node_size, row.used);
    EXPECT_EQ(read_bytes(kPath).size(), static_cast<std::size_t>(row.used + 4096));
  }
}

// A creation that cannot write its file, or close it, deletes what it made.
TEST_F(DynamicIndex, FailedCreationLeavesNoFile) {
  using zq::test::FailCall;
  ZQBYPARM parameters{4096, 0};
  {
    auto guard = FailCall<&zq::platform::FileCalls::write>::nth(zq::platform::file_calls, 1, ENOSPC);
    EXPECT_EQ(zqbyinit(s_, 0, kPath, &parameters), -1);
  }
  expect_error(ZQENOSPC, zq::WHO_ZQBYINIT);
  EXPECT_NE(::access(kPath, F_OK), 0);
  {
    auto guard = FailCall<&zq::platform::FileCalls::close>::nth(zq::platform::file_calls, 1, EIO);
    EXPECT_EQ(zqbyinit(s_, 0, kPath, &parameters), -1);
  }
  expect_error(ZQEFAIL, zq::WHO_ZQBYINIT);
  EXPECT_NE(::access(kPath, F_OK), 0);
}

// Files the open does not recognise: with 0x08 asked they fail, else the
// state is marked unrecognised. A node size or root the format does not
// have counts as damage (52).
TEST_F(DynamicIndex, UnrecognisedFiles) {
  const struct {
    const char* name;
    std::size_t at;
    Bytes bytes;
    int32_t error;
  } rows[] = {
      {"foreign", 0, {'Z', 'Q', 'X'}, ZQENOTDYX},
      {"newer", 3, {3}, ZQEDYXVER},
      {"node size 256", 10, {0x01, 0x00}, ZQEFORMAT},
      {"node size 65535", 10, {0xFF, 0xFF}, ZQEFORMAT},
      {"node size 1000", 10, {0x03, 0xE8}, ZQEFORMAT},
      {"root 8192", 8, {0x20, 0x00}, ZQEFORMAT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    create();
    patch(row.at, row.bytes);
    EXPECT_EQ(open(14), nullptr);
    expect_error(row.error, zq::WHO_ZQYIOBOP);
    ZQYBT* t = open(4);
    ASSERT_NE(t, nullptr) << zqegerr(s_);
    EXPECT_EQ(t->flags & (zq::dyx::kUnrecognised | zq::dyx::kRecognised), zq::dyx::kUnrecognised);
  }
  // Cut short, missing: the read's and the open's own errors.
  write_bytes(kPath, Bytes{'Z', 'Q', 'Y', 2});
  EXPECT_EQ(open(4), nullptr);
  expect_error(ZQEREAD, zq::WHO_ZQYIOBOP);
  (void)::unlink(kPath);
  EXPECT_EQ(open(4), nullptr);
  expect_error(ZQEDYXRD, zq::WHO_ZQYIOBOP);
  EXPECT_EQ(open(14), nullptr);
  expect_error(ZQEDYXWR, zq::WHO_ZQYIOBOP);
}

TEST_F(DynamicIndex, OpenCloseAndReopen) {
  create(512, 0x100);
  ZQYBT* t = open(14);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->node_size, 512);
  EXPECT_EQ(t->height, 1);
  EXPECT_EQ(t->root, 4096);
  EXPECT_EQ(t->flags, zq::dyx::kWrite | zq::dyx::kRead | zq::dyx::kRecognised | zq::dyx::kSummaries);
  EXPECT_EQ(t->header_reads, 1u);
  ASSERT_EQ(zqyibcls(s_, t, 0), 0);
  EXPECT_EQ(t->fd, -1);
  // A file of larger nodes is opened into the same state.
  create(8192);
  ZQYBT* again = t;
  ASSERT_EQ(zqyiobop(s_, kPath, 4, &again), 0);
  EXPECT_EQ(again, t);
  EXPECT_EQ(t->node_size, 8192);
  ASSERT_NE(zqyndrd(t, 4096, &t->nodes[2]), nullptr) << zqegerr(s_);
  EXPECT_EQ(t->nodes[2].used, 30);
  EXPECT_EQ(zqyibcls(s_, nullptr, 1), -1);
  expect_error(ZQEARG, zq::WHO_ZQYIBCLS);
}

// Header fields the open takes as they are: a height of 0 makes every node
// a format error where it is read, flags keep only the header's two bits,
// and an allocation end that cannot grow fails the allocation (26) with
// the header unchanged.
TEST_F(DynamicIndex, HeaderFieldsDamaged) {
  const struct {
    const char* name;
    std::size_t at;
    Bytes bytes;
  } rows[] = {
      {"height 0", 12, {0x00, 0x00}},
      {"flags FFFF", 14, {0xFF, 0xFF}},
      {"allocation end 7FFFF000", 4, {0x7F, 0xFF, 0xF0, 0x00}},
      {"allocation end negative", 4, {0x80, 0x00, 0x00, 0x00}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    create();
    patch(row.at, row.bytes);
    ZQYBT* t = open(14);
    ASSERT_NE(t, nullptr) << zqegerr(s_);
    EXPECT_EQ(t->flags & ~zq::dyx::kHeaderFlags, zq::dyx::kWrite | zq::dyx::kRead | zq::dyx::kRecognised);
    const bool no_levels = row.at == 12;
    EXPECT_EQ(zqyndrd(t, 4096, &t->nodes[0]) == nullptr, no_levels);
    if (no_levels) {
      expect_error(ZQEFORMAT, zq::WHO_ZQYNDRD);
    }
    if (row.at == 14) {
      EXPECT_EQ(t->flags & zq::dyx::kHeaderFlags, zq::dyx::kHeaderFlags);
    }
    if (row.at != 4) continue;
    const Bytes before = read_bytes(kPath);
    EXPECT_EQ(zqyndalc(t, 2), -1);
    expect_error(ZQEFBIG, zq::WHO_ZQYNDALC);
    EXPECT_EQ(read_bytes(kPath), before);
    EXPECT_EQ(t->height, 1);
  }
}

// Node reads check what they take from the file; allocation of two nodes
// grows the tree by a level.
TEST_F(DynamicIndex, NodesReadWrittenAndAllocated) {
  create();
  ZQYBT* t = open();
  ASSERT_NE(t, nullptr);
  ZQYNODE& node = t->nodes[0];
  ASSERT_EQ(zqyndrd(t, 4096, &node), &node) << zqegerr(s_);
  EXPECT_EQ(node.level, 0);
  EXPECT_EQ(node.entries, 1);
  EXPECT_EQ(node.first, 20);
  EXPECT_EQ(t->node_reads[0], 1u);

  EXPECT_EQ(zqyndalc(t, 2), 8192);
  EXPECT_EQ(t->height, 2);
  EXPECT_EQ(zqyndalc(t, 1), 16384);
  EXPECT_EQ(zqyndalc(t, 3), -1);
  expect_error(ZQEARG, zq::WHO_ZQYNDALC);
  Bytes file = read_bytes(kPath);
  EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 14), (Bytes{0x00, 0x00, 0x50, 0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x02}));

  // The root's bytes written at 8192 as level 1: read back there, but not
  // at another offset.
  node.offset = 8192;
  node.level = 1;
  ASSERT_EQ(zqyndwr(t, &node, 0), 0) << zqegerr(s_);
  EXPECT_EQ(t->node_writes[1], 1u);
  ASSERT_EQ(zqyndrd(t, 8192, &t->nodes[1]), &t->nodes[1]);
  EXPECT_EQ(t->nodes[1].level, 1);
  EXPECT_EQ(std::memcmp(t->nodes[1].bytes + 20, node.bytes + 20, 10), 0);
  // A copy of it at 12288 names its own offset 8192; once that is mended,
  // its used bytes go past the 30 bytes there.
  file = read_bytes(kPath);
  patch(12288, Bytes(file.begin() + 8192, file.begin() + 8222));
  EXPECT_EQ(zqyndrd(t, 12288, &t->nodes[1]), nullptr);
  expect_error(ZQEFORMAT, zq::WHO_ZQYNDRD);
  patch(12288, {0x00, 0x00, 0x30, 0x00});
  patch(12288 + 14, {0x00, 0x40});
  EXPECT_EQ(zqyndrd(t, 12288, &t->nodes[1]), nullptr);
  expect_error(ZQEFORMAT, zq::WHO_ZQYNDRD);
  EXPECT_EQ(zqyndrd(t, 100000, &t->nodes[1]), nullptr);
  expect_error(ZQEFORMAT, zq::WHO_ZQYNDRD);

  // A level above the root's.
  patch(8192 + 12, {0x00, 0x02});
  EXPECT_EQ(zqyndrd(t, 8192, &t->nodes[1]), nullptr);
  expect_error(ZQEFORMAT, zq::WHO_ZQYNDRD);

  node.offset = 0;
  EXPECT_EQ(zqyndwr(t, &node, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQYNDWR);
  node.offset = 8192;
  node.used = 4097;
  EXPECT_EQ(zqyndwr(t, &node, 0), -1);
  expect_error(ZQEFORMAT, zq::WHO_ZQYNDWR);
}

TEST_F(DynamicIndex, EntryHeaders) {
  constexpr int32_t kNone = zq::dyx::kNoCid;
  constexpr int32_t kNoPart = zq::dyx::kNoPart;
  const struct {
    ZQYHDR header;
    Bytes bytes;
  } rows[] = {
      {{0, 4, 1, kNone, kNoPart, 5}, {0x05, 0x84, 0x01, 0x00, 0x00}},
      {{7, 14, 255, 1, 1, 5}, {0x05, 0xFE, 0xFF, 0x01, 0x01}},
      {{8, 3, 0, 127, 128, 7}, {0x07, 0x08, 0x03, 0x00, 0x7F, 0x80, 0x80}},
      {{2, 15, 5, 0x3FFF, 0x4000, 9}, {0x09, 0x02, 0x0F, 0x05, 0xBF, 0xFF, 0xC0, 0x40, 0x00}},
      {{128, 0, 0, 0x380000, 0x7FFE, 13},
       {0x0D, 0xFF, 0x80, 0x00, 0x00, 0xFF, 0x00, 0x38, 0x00, 0x00, 0xC0, 0x7F, 0xFE}},
      {{127, 200, 9, INT_MAX - 1, kNoPart, 10}, {0x0A, 0x7F, 0xC8, 0x09, 0xFF, 0x7F, 0xFF, 0xFF, 0xFE, 0x00}},
      {{0, 0, 0, 0x37FFFF, 0x7FFE, 9}, {0x09, 0x80, 0x00, 0xF7, 0xFF, 0xFF, 0xC0, 0x7F, 0xFE}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.header.header_length);
    unsigned char buffer[zq::dyx::kMostEntryHeader] = {};
    const int32_t length = zqyputhd(buffer, &row.header);
    ASSERT_EQ(length, row.header.header_length);
    EXPECT_EQ(Bytes(buffer, buffer + length), row.bytes);
    ZQYHDR read{};
    EXPECT_EQ(zqygethd(buffer, &read), length);
    EXPECT_EQ(std::memcmp(&read, &row.header, sizeof read), 0);
  }
}

// Locks taken through two descriptors of this process (the locks are the
// descriptors'), checked from a third.
class DynamicIndexLocks : public DynamicIndex {
 protected:
  // Whether another descriptor could not take byte exclusively.
  static bool held(int32_t byte) {
    const int fd = ::open(kPath, O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    const bool taken = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return taken;
  }
};

TEST_F(DynamicIndexLocks, UpdatesMeetMergesAndSearches) {
  create(512);
  ZQYBT* merge = open();
  ZQYBT* update = open();
  ASSERT_NE(merge, nullptr);
  ASSERT_NE(update, nullptr);

  ASSERT_EQ(zqylock(s_, merge, 3), 0);
  EXPECT_TRUE(held(511));
  EXPECT_EQ(zqylock(s_, update, 1), 1);
  expect_error(ZQEDYXBUSY, zq::WHO_ZQYLOCK);
  EXPECT_FALSE(held(510));
  ASSERT_EQ(zqyunlock(s_, merge, 3), 0);

  ASSERT_EQ(zqylock(s_, merge, 0), 0);
  EXPECT_EQ(zqylock(s_, update, 1), -1);
  expect_error(ZQELOCKED, zq::WHO_ZQYLOCK);
  EXPECT_EQ(zqylock(s_, update, 4), -1);
  expect_error(ZQELOCKED, zq::WHO_ZQYLOCK);
  EXPECT_EQ(zqylock(s_, update, 0), 0);  // readers share L1
  ASSERT_EQ(zqyunlock(s_, update, 0), 0);
  ASSERT_EQ(zqyunlock(s_, merge, 0), 0);

  ASSERT_EQ(zqylock(s_, update, 1), 0);
  EXPECT_TRUE(held(510));
  EXPECT_TRUE(held(511));
  EXPECT_EQ(zqylock(s_, merge, 3), -1);
  expect_error(ZQELOCKED, zq::WHO_ZQYLOCK);
  ASSERT_EQ(zqyunlock(s_, update, 1), 0);
  EXPECT_FALSE(held(510));
  EXPECT_FALSE(held(511));

  EXPECT_EQ(zqylock(s_, update, 5), -1);
  expect_error(ZQEARG, zq::WHO_ZQYLOCK);
  EXPECT_EQ(zqyunlock(s_, update, -1), -1);
  expect_error(ZQEARG, zq::WHO_ZQYUNLOCK);
}

// Lock bytes exist only on an open state of a node size the format has:
// else 8, and nothing is locked (for a node size of 0 the bytes would fall
// at -2 and -1, where the raw layer takes the descriptor's offset, 16 after
// the header read).
TEST_F(DynamicIndexLocks, NoLockBytesNoLocks) {
  create(512);
  patch(10, {0x00, 0x00});
  ZQYBT* t = open(6);
  ASSERT_NE(t, nullptr) << zqegerr(s_);
  for (int32_t type : {0, 1, 3, 4}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(zqylock(s_, t, type), -1);
    expect_error(ZQEARG, zq::WHO_ZQYLOCK);
    EXPECT_FALSE(held(16));
    EXPECT_FALSE(held(0));
  }
  create(512);
  t = open();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(zqylock(s_, t, 1), 0);
  ASSERT_EQ(zqyibcls(s_, t, 0), 0);
  EXPECT_FALSE(held(510));
  EXPECT_EQ(zqylock(s_, t, 0), -1);
  expect_error(ZQEARG, zq::WHO_ZQYLOCK);
  EXPECT_EQ(zqyunlock(s_, t, 1), -1);
  expect_error(ZQEARG, zq::WHO_ZQYUNLOCK);
}

// A collection with a dynamic index: the probe at open, and the open for
// update that catalog handles make when the collection indexes at once.
class DynamicIndexCollection : public DynamicIndex {
 protected:
  void SetUp() override {
    DynamicIndex::SetUp();
    here_ = zq::test::current_directory();
    zq::test::write_file("coll.CFG", "CAT = c.cat\nCIX = c.cix\nDCT = c.dct\nREF = c.ref\nDYX = t.dyx\n");
    ASSERT_EQ(zqcvcrt(s_, (here_ + "/c.cat").c_str(), (here_ + "/c.cix").c_str(), nullptr, 0), 0);
    zq::test::write_file("c.dct", std::string(8, '\0'));
    zq::test::write_file("c.ref", std::string(1, '\0'));
  }

  uint16_t open_collection(const char* mode, const char* share) {
    char letters[8] = {};
    std::strcpy(letters, mode);
    return zqbxop(s_, "coll", letters, share);
  }

  ZQBH* pin(uint16_t handle) {
    void* object = nullptr;
    EXPECT_EQ(zqpphtop(s_, handle, &object), 0);
    return static_cast<ZQBH*>(object);
  }
  void unpin(ZQBH* h) { EXPECT_EQ(zqppptoh(s_, h, nullptr), 0); }

  int32_t info(uint16_t handle, int32_t code) {
    int32_t value = -1;
    EXPECT_EQ(zqbhgi(s_, handle, code, &value), 0);
    return value;
  }

  std::string here_;
};

TEST_F(DynamicIndexCollection, ProbeAtOpen) {
  create();
  uint16_t handle = open_collection("r", "r");
  ASSERT_NE(handle, 0) << zqegerr(s_);
  EXPECT_EQ(info(handle, ZQBHDYX), ZQBHFDYX);
  EXPECT_EQ(zqbhcl(s_, handle), 0);

  patch(0, {'Z', 'Q', 'X'});
  EXPECT_EQ(open_collection("r", "r"), 0);
  expect_error(ZQENOTDYX, zq::WHO_ZQYIOBOP);
  handle = open_collection("r", "ri");
  ASSERT_NE(handle, 0) << zqegerr(s_);
  EXPECT_EQ(info(handle, ZQBHDYX), 0);
  EXPECT_EQ(zqbhcl(s_, handle), 0);

  // Damage is no foreign file: "i" does not drop it.
  create();
  patch(10, {0x03, 0xE8});
  EXPECT_EQ(open_collection("r", "ri"), 0);
  expect_error(ZQEFORMAT, zq::WHO_ZQYIOBOP);
}

// The collection open clears share bit 0x10 while nothing indexes at once:
// here it is set by hand. A catalog handle opens the index for update and
// records its node size in the catalog the first time; its close closes
// the index again.
TEST_F(DynamicIndexCollection, CatalogHandlesOpenItOnDemand) {
  create(1024);
  const uint16_t handle = open_collection("w", "r");
  ASSERT_NE(handle, 0) << zqegerr(s_);
  ZQCH* plain = zqchop(s_, handle, 0, 0, 0);
  ASSERT_NE(plain, nullptr);
  ZQBH* h = pin(handle);
  EXPECT_EQ(h->work, nullptr);
  h->share_mode |= 0x10;
  unpin(h);
  EXPECT_EQ(zqchcl(s_, plain), 0);

  for (int round = 0; round < 2; ++round) {
    ZQCH* c = zqchop(s_, handle, 0, 0, 0);
    ASSERT_NE(c, nullptr) << zqegerr(s_);
    h = pin(handle);
    auto* t = static_cast<ZQYBT*>(h->work);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->flags & (zq::dyx::kWrite | zq::dyx::kRecognised), zq::dyx::kWrite | zq::dyx::kRecognised);
    unpin(h);
    EXPECT_EQ(info(handle, ZQBYNDSZ), 1024);
    EXPECT_EQ(zqchcl(s_, c), 0);
    h = pin(handle);
    EXPECT_EQ(h->work, nullptr);
    unpin(h);
  }
  EXPECT_EQ(zqbhcl(s_, handle), 0);

  // Stored in the catalog: the collection opened again reads it back.
  const uint16_t again = open_collection("r", "r");
  ASSERT_NE(again, 0);
  EXPECT_EQ(info(again, ZQBYNDSZ), 1024);
  EXPECT_EQ(zqbhcl(s_, again), 0);
}

// A collection open for reading and shared for writing keeps the node size
// in memory only.
TEST_F(DynamicIndexCollection, NodeSizeOfAReadOnlyOpenStaysInMemory) {
  create(2048);
  const uint16_t handle = open_collection("r", "w");
  ASSERT_NE(handle, 0) << zqegerr(s_);
  ZQBH* h = pin(handle);
  h->share_mode |= 0x10;
  unpin(h);
  ZQCH* c = zqchop(s_, handle, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr) << zqegerr(s_);
  EXPECT_EQ(info(handle, ZQBYNDSZ), 2048);
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, handle), 0);
  const uint16_t again = open_collection("r", "r");
  ASSERT_NE(again, 0);
  EXPECT_EQ(info(again, ZQBYNDSZ), 0);
  EXPECT_EQ(zqbhcl(s_, again), 0);
}

// zqbystat on this machine reads the open state's counters when the
// collection holds the index open.
TEST_F(DynamicIndexCollection, StatisticsOfTheOpenIndex) {
  create(2048, 0x80);
  const uint16_t handle = open_collection("w", "r");
  ASSERT_NE(handle, 0);
  int32_t values[ZQBYSTATMAX];
  ASSERT_EQ(zqbystat(s_, handle, values, ZQBYSTATMAX), 0) << zqegerr(s_);
  EXPECT_EQ(std::vector<int32_t>(values, values + 8), (std::vector<int32_t>{6144, 2048, 1, 0x80, 2, 0, 2, 0}));

  ZQBH* h = pin(handle);
  h->share_mode |= 0x10;
  unpin(h);
  ZQCH* c = zqchop(s_, handle, 0, 0, 0);
  ASSERT_NE(c, nullptr);
  h = pin(handle);
  auto* t = static_cast<ZQYBT*>(h->work);
  unpin(h);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(zqyndrd(t, 4096, &t->nodes[0]), nullptr);
  ASSERT_EQ(zqyndwr(t, &t->nodes[0], 0), 0);
  ASSERT_EQ(zqbystat(s_, handle, values, ZQBYSTATMAX), 0);
  EXPECT_EQ(std::vector<int32_t>(values + 4, values + 16),
            (std::vector<int32_t>{3, 1, 2, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbystat(s_, handle, nullptr, 0), 0) << zqegerr(s_);
  EXPECT_EQ(zqbystat(s_, handle, values, 17), -1);
  expect_error(ZQEARG, zq::WHO_ZQBYSTAT);
  EXPECT_EQ(zqbhcl(s_, handle), 0);
}

// A compound collection has no dynamic index of its own for zqbystat to
// read, though its member names one.
TEST_F(DynamicIndexCollection, NoStatisticsOfACompoundCollection) {
  create();
  ASSERT_EQ(zqcvcrt(s_, (here_ + "/m1.cat").c_str(), (here_ + "/m1.cix").c_str(), nullptr, 0), 0);
  zq::test::write_file("m1.CFG", "CAT = m1.cat\nCIX = m1.cix\nDCT = c.dct\nREF = c.ref\nDYX = t.dyx\n");
  zq::test::write_file("coll.CFG", "COL1 = m1.CFG\n");
  const uint16_t handle = open_collection("r", "r");
  ASSERT_NE(handle, 0) << zqegerr(s_);
  int32_t values[4] = {};
  EXPECT_EQ(zqbystat(s_, handle, values, 4), -1);
  expect_error(ZQENOTSUP, zq::WHO_ZQBYSTAT);
  EXPECT_EQ(zqbhcl(s_, handle), 0);
}

}  // namespace
