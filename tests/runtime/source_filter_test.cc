// source_filter_test.cc: the source layer "s": the open flags its mode letters
// give, descriptors taken as given ("#n", "-"), its own tell and seek with a
// pending skip, writing over what was read, archive members in both header
// forms, the session's descriptor cache, and the standalone layers
// (zqfsopn, zqfsdopn).
#include "bpi/runtime/source_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "bpi/platform/os_calls.h"
#include "bpi/runtime/raw_files.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::read_file;
using zq::test::write_file;
using zq::test::FreshSessionTest;

// n bytes whose value at offset i is i mod 251, so that any offset shows.
std::string pattern(int n) {
  std::string bytes;
  for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i % 251));
  return bytes;
}

int byte_at(int offset) { return offset % 251; }

std::string get_all(ZQSTREAM* stream) {
  std::string bytes;
  for (int32_t c = zqfgetc(stream); c >= 0; c = zqfgetc(stream)) bytes.push_back(static_cast<char>(c));
  return bytes;
}

std::string get_n(ZQSTREAM* stream, int n) {
  std::string bytes;
  for (int i = 0; i < n; ++i) {
    const int32_t c = zqfgetc(stream);
    if (c < 0) break;
    bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

int32_t tell(ZQSTREAM* stream) {
  ZQSPOS words[4] = {};
  EXPECT_EQ(zqftell(stream, words), 0);
  return static_cast<int32_t>(words[0]);
}

int32_t seek(ZQSTREAM* stream, int32_t offset) {
  ZQSPOS words[4] = {static_cast<ZQSPOS>(offset), 0, 0, 0};
  return zqfseek(stream, words);
}

std::string a7_header(const std::string& name, size_t length) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%011zo", length);
  return std::string("A7") + digits + name + std::string(1, '\0');
}

// A portable ASCII cpio ("odc") header: magic, six-digit fields, the 11-digit
// mtime, the name size, the 11-digit file size, then the name with its NUL.
std::string cpio_header(const std::string& name, size_t length) {
  char text[128];
  std::snprintf(text, sizeof text, "070707%06o%06o%06o%06o%06o%06o%06o%011o%06zo%011zo", 1U, 2U, 0100644U, 0U, 0U, 1U,
                0U, 12345U, name.size() + 1, length);
  return std::string(text) + name + std::string(1, '\0');
}

class SourceFilterTest : public FreshSessionTest {
 protected:
  uint16_t raw_flags(const ZQSTREAM* layer) { return s_->descriptors[layer->fd].flags; }
};

// -------------------------------------------------------------------------
// Modes and descriptors
// -------------------------------------------------------------------------

TEST_F(SourceFilterTest, ModeLettersGiveTheRawOpenFlags) {
  struct Case {
    const char* element;
    int32_t flags;
  };
  const Case cases[] = {
      {"s", 0x0005},     {"", 0x0005},      {"sr", 0x0005},    {"SR", 0x0005},   {"r", 0x0005},
      {"sw", 0x4003},    {"sa", 0x2023},    {"s+", 0x0007},    {"sb", 0x1005},   {"sr+", 0x0007},
      {"srb", 0x1005},   {"sr+b", 0x1007},  {"sw+", 0x4007},   {"swb", 0x5003},  {"sa+", 0x2027},
      {"s+b", 0x1007},   {"sbb", 0x1005},   {"w", 0x4003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    write_file("f.txt", "abc");
    ZQSTREAM* layer = zqfsopn(s_, "f.txt", c.element);
    ASSERT_NE(layer, nullptr) << zqegerr(s_);
    EXPECT_EQ(raw_flags(layer), c.flags);
    EXPECT_EQ(layer->state, ZQSKFILE);
    EXPECT_EQ(layer->nwords, 1);
    EXPECT_EQ(zqfclose(layer), 0);
  }
}

TEST_F(SourceFilterTest, WriteTruncatesAppendAppendsPlusUpdates) {
  struct Case {
    const char* element;
    const char* put;
    const char* expected;
  };
  const Case cases[] = {
      {"sw", "xy", "xy"},
      {"sa", "xy", "0123456789xy"},
      {"sr+", "xy", "xy23456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    write_file("f.txt", "0123456789");
    ZQSTREAM* layer = zqfsopn(s_, "f.txt", c.element);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(zqfputs(c.put, layer), 0);
    EXPECT_EQ(zqfclose(layer), 0);
    EXPECT_EQ(read_file("f.txt"), c.expected);
  }
  // sw and sa create the file; s alone needs it.
  for (const char* element : {"sw", "sa"}) {
    std::remove("new.txt");
    ZQSTREAM* layer = zqfsopn(s_, "new.txt", element);
    ASSERT_NE(layer, nullptr) << element;
    EXPECT_EQ(zqfclose(layer), 0);
    EXPECT_EQ(read_file("new.txt"), "");
  }
  // A read-only layer cannot write its bytes out.
  ZQSTREAM* reader = zqfsopn(s_, "f.txt", "s");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(zqfputc('z', reader), 'z');
  EXPECT_EQ(zqfclose(reader), -1);
  EXPECT_EQ(read_file("f.txt"), "xy23456789");
}

TEST_F(SourceFilterTest, MissingFileSetsTheMessageAndTheOpensError) {
  EXPECT_EQ(zqfsopn(s_, "missing.txt", "s"), nullptr);
  expect_error(ZQENOENT, zq::WHO_ZQRFOPEN);
  EXPECT_STREQ(zqegmsg(s_), "s-filter[1]: failed to open missing.txt");
  // An unusable "#" number opens nothing either.
  EXPECT_EQ(zqfsopn(s_, "x", "s#"), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_STREQ(zqegmsg(s_), "s-filter[1]: failed to open x");
}

TEST_F(SourceFilterTest, HashNumberUsesAnOpenDescriptorAndClosesIt) {
  write_file("f.txt", "hello");
  const int32_t fd = zqrfopen(s_, "f.txt", ZQRFREAD, 0);
  ASSERT_GE(fd, 3);
  for (const char* form : {"s#%d", "s# %d", "sr#%d"}) {
    char element[32];
    std::snprintf(element, sizeof element, form, fd);
    SCOPED_TRACE(element);
    ZQSTREAM* layer = zqfsopn(s_, "not-a-file", element);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->fd, fd);
    EXPECT_EQ(get_all(layer), "hello");
    EXPECT_EQ(zqfclose(layer), 0);
    EXPECT_EQ(zqrftofd(s_, fd), -1);  // the layer closed it
    ASSERT_EQ(zqrfopen(s_, "f.txt", ZQRFREAD, 0), fd);
  }
  EXPECT_EQ(zqrfcls(s_, fd), 0);
}

// The standard descriptors are borrowed: closing the layer leaves them open.
TEST_F(SourceFilterTest, DashReadsStandardInputAndWritesStandardOutput) {
  int pipe_in[2];
  int pipe_out[2];
  ASSERT_EQ(::pipe(pipe_in), 0);
  ASSERT_EQ(::pipe(pipe_out), 0);
  const int saved_in = ::dup(0);
  const int saved_out = ::dup(1);
  ASSERT_EQ(::write(pipe_in[1], "piped", 5), 5);
  ::close(pipe_in[1]);
  ::fflush(stdout);
  ASSERT_EQ(::dup2(pipe_in[0], 0), 0);
  ASSERT_EQ(::dup2(pipe_out[1], 1), 1);

  ZQSTREAM* in = zqfsopn(s_, "-", "s");
  ZQSTREAM* out = zqfsopn(s_, "-", "sw");
  std::string got;
  int32_t in_fd = -1;
  int32_t out_fd = -1;
  int32_t in_closed = -1;
  int32_t out_closed = -1;
  if (in != nullptr) {
    in_fd = in->fd;
    got = get_all(in);
    in_closed = zqfclose(in);
  }
  if (out != nullptr) {
    out_fd = out->fd;
    zqfputs("written", out);
    out_closed = zqfclose(out);
  }
  const bool in_open = zqrftofd(s_, 0) >= 0;
  const bool out_open = zqrftofd(s_, 1) >= 0;

  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::close(saved_in);
  ::close(saved_out);
  ::close(pipe_in[0]);
  ::close(pipe_out[1]);
  char text[16] = {};
  const ssize_t n = ::read(pipe_out[0], text, sizeof text - 1);
  ::close(pipe_out[0]);

  EXPECT_EQ(in_fd, 0);
  EXPECT_EQ(got, "piped");
  EXPECT_EQ(in_closed, 0);
  EXPECT_EQ(out_fd, 1);
  EXPECT_EQ(out_closed, 0);
  EXPECT_EQ(std::string(text, n > 0 ? static_cast<size_t>(n) : 0), "written");
  EXPECT_TRUE(in_open);
  EXPECT_TRUE(out_open);
}

// -------------------------------------------------------------------------
// Positioning
// -------------------------------------------------------------------------

TEST_F(SourceFilterTest, SeeksBackRefillOrMoveInsideTheBuffer) {
  write_file("f.bin", pattern(1500));
  ZQSTREAM* layer = zqfsopn(s_, "f.bin", "s");
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(get_n(layer, 700), pattern(700));
  EXPECT_EQ(tell(layer), 700);

  // 600 lies in the buffer that holds 512 .. 1023: no refill.
  ASSERT_EQ(seek(layer, 600), 0);
  EXPECT_EQ(layer->words[0], 1024U);
  EXPECT_EQ(layer->flags & ZQSFPBK, 0);
  EXPECT_EQ(tell(layer), 600);
  EXPECT_EQ(zqfgetc(layer), byte_at(600));

  // 100 does not: the next get refills from 0 and skips 100 bytes, and the
  // position counts the pending skip before anything is read.
  ASSERT_EQ(seek(layer, 100), 0);
  EXPECT_EQ(layer->words[0], 0U);
  EXPECT_EQ(layer->len, -100);
  EXPECT_EQ(tell(layer), 100);
  EXPECT_EQ(zqfgetc(layer), byte_at(100));
  EXPECT_EQ(tell(layer), 101);

  // Past a buffer boundary, then to the end.
  ASSERT_EQ(seek(layer, 1030), 0);
  EXPECT_EQ(tell(layer), 1030);
  EXPECT_EQ(get_all(layer), pattern(1500).substr(1030));
  EXPECT_EQ(tell(layer), 1500);

  // Beyond the end already met, and before 0: refused, position kept.
  EXPECT_EQ(seek(layer, 1501), -1);
  expect_error(ZQEEOF, zq::WHO_SOURCE_SEEK);
  EXPECT_EQ(seek(layer, -1), -1);
  EXPECT_EQ(tell(layer), 1500);
  ASSERT_EQ(seek(layer, 1499), 0);
  EXPECT_EQ(zqfgetc(layer), byte_at(1499));
  // Back to the end itself: the refill meets the end where its skip ends.
  ASSERT_EQ(seek(layer, 1500), 0);
  EXPECT_EQ(zqfgetc(layer), -1);
  EXPECT_EQ(layer->flags & ZQSFERR, 0);
  EXPECT_EQ(zqfclose(layer), 0);
}

// A byte pushed back after a seek that left a skip pending comes before the
// bytes at the position: the buffer is loaded first, the skip taken.
TEST_F(SourceFilterTest, PushBackAfterASeekThatLeftASkip) {
  write_file("f.bin", pattern(1500));
  ZQSTREAM* layer = zqfsopn(s_, "f.bin", "s");
  ASSERT_NE(layer, nullptr);
  for (const int32_t offset : {1, 100, 511, 1024, 1030, 1499}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(get_n(layer, 700).size(), 700u);
    ASSERT_EQ(seek(layer, offset), 0);
    EXPECT_EQ(zqfunget('Z', layer), 'Z');
    EXPECT_EQ(zqfgetc(layer), 'Z');
    EXPECT_EQ(get_n(layer, 2), pattern(1500).substr(static_cast<std::size_t>(offset), 2));
    ASSERT_EQ(seek(layer, 0), 0);
  }
  // At the end, where the skip ends.
  ASSERT_EQ(seek(layer, 1200), 0);
  EXPECT_EQ(get_all(layer).size(), 300u);
  ASSERT_EQ(seek(layer, 1500), 0);
  EXPECT_EQ(zqfunget('Z', layer), 'Z');
  EXPECT_EQ(zqfgetc(layer), 'Z');
  EXPECT_EQ(zqfgetc(layer), -1);
  EXPECT_EQ(layer->flags & ZQSFERR, 0);
  EXPECT_EQ(zqfclose(layer), 0);
}

TEST_F(SourceFilterTest, WritesReadBackAcrossBuffers) {
  const std::string bytes = pattern(1300);
  ZQSTREAM* out = zqfsopn(s_, "f.bin", "sw");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(zqfwrite(bytes.data(), 1, 1300, out), 1300);
  EXPECT_EQ(tell(out), 1300);
  EXPECT_EQ(zqfclose(out), 0);
  EXPECT_EQ(read_file("f.bin"), bytes);

  ZQSTREAM* in = zqfsopn(s_, "f.bin", "sb");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(get_all(in), bytes);
  EXPECT_EQ(zqfclose(in), 0);
}

// Bytes put over a read buffer replace exactly their own offsets: the bytes
// read before them go back unchanged and those never read are not touched,
// even on a descriptor that cannot read them back.
TEST_F(SourceFilterTest, PutsOverwriteOnlyTheirOwnOffsets) {
  struct Case {
    const char* element;
    int read_first;  // bytes got before the seek (-1: no seek)
    int at;          // where the bytes go
  };
  const Case cases[] = {
      {"sr+", 10, -1},   // put straight after reading 10 bytes
      {"sr+", 700, 300},  // seek back out of the buffer, then put
      {"sr+", 700, 600},  // seek inside the buffer, then put
      {"sr+", 0, 1030},   // seek forward with nothing read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.element) + " " + std::to_string(c.at));
    write_file("f.bin", pattern(1500));
    ZQSTREAM* layer = zqfsopn(s_, "f.bin", c.element);
    ASSERT_NE(layer, nullptr);
    get_n(layer, c.read_first);
    const int at = c.at < 0 ? c.read_first : c.at;
    if (c.at >= 0) {
      ASSERT_EQ(seek(layer, at), 0);
    }
    EXPECT_EQ(zqfputs("XYZ", layer), 0);
    EXPECT_EQ(tell(layer), at + 3);
    EXPECT_EQ(zqfclose(layer), 0);
    std::string expected = pattern(1500);
    expected.replace(static_cast<size_t>(at), 3, "XYZ");
    EXPECT_EQ(read_file("f.bin"), expected);
  }

  // Write only: written 1000 bytes, back to 300, one byte over it.
  ZQSTREAM* out = zqfsopn(s_, "w.bin", "sw");
  ASSERT_NE(out, nullptr);
  const std::string bytes = pattern(1000);
  EXPECT_EQ(zqfwrite(bytes.data(), 1, 1000, out), 1000);
  ASSERT_EQ(seek(out, 300), 0);
  EXPECT_EQ(zqfputc('Z', out), 'Z');
  EXPECT_EQ(zqfclose(out), 0);
  std::string expected = bytes;
  expected[300] = 'Z';
  EXPECT_EQ(read_file("w.bin"), expected);
}

TEST_F(SourceFilterTest, ReadFaultSetsTheErrorFlag) {
  write_file("f.bin", pattern(100));
  ZQSTREAM* layer = zqfsopn(s_, "f.bin", "s");
  ASSERT_NE(layer, nullptr);
  {
    auto guard = zq::test::FailCall<&zq::platform::FileCalls::read>::nth(zq::platform::file_calls, 1, EIO);
    EXPECT_EQ(zqfgetc(layer), -1);
  }
  EXPECT_NE(layer->flags & ZQSFERR, 0);
  expect_error(ZQEREAD, zq::WHO_SOURCE_FILL);
  EXPECT_EQ(layer->len, 0);
  // A seek clears the fault and reading goes on.
  ASSERT_EQ(seek(layer, 5), 0);
  EXPECT_EQ(zqfgetc(layer), byte_at(5));
  EXPECT_EQ(zqfclose(layer), 0);
}

// -------------------------------------------------------------------------
// Archive members
// -------------------------------------------------------------------------

class SourceMemberTest : public SourceFilterTest {
 protected:
  // filler, an "A7" member "a" of 10 bytes, a cpio member "bc" of 600 bytes,
  // then trailing bytes that belong to neither.
  void SetUp() override {
    SourceFilterTest::SetUp();
    archive_ = pattern(1024);
    first_ = static_cast<int>(archive_.size());
    archive_ += a7_header("a", 10) + "0123456789";
    second_ = static_cast<int>(archive_.size());
    second_data_ = second_ + static_cast<int>(cpio_header("bc", 600).size());
    archive_ += cpio_header("bc", 600) + pattern(600);
    archive_ += "TRAILER";
    write_file("arch.a7", archive_);
  }

  ZQSTREAM* open_member(const char* path, int offset) {
    const std::string mode = std::to_string(offset);
    return zqfsopn(s_, path, mode.c_str());
  }

  std::string archive_;
  int first_ = 0;
  int second_ = 0;
  int second_data_ = 0;
};

TEST_F(SourceMemberTest, ReadsExactlyTheMemberInEitherHeaderForm) {
  ZQSTREAM* a = open_member("arch.a7", first_);
  ASSERT_NE(a, nullptr) << zqegerr(s_);
  EXPECT_EQ(a->nwords, 4);
  EXPECT_EQ(a->words[2], static_cast<ZQSPOS>(first_));
  EXPECT_EQ(a->words[3], static_cast<ZQSPOS>(first_ + 15));
  EXPECT_EQ(a->words[1], static_cast<ZQSPOS>(first_ + 25));
  EXPECT_EQ(get_n(a, 3), "012");
  EXPECT_EQ(tell(a), first_ + 15 + 3);
  EXPECT_EQ(get_all(a), "3456789");
  EXPECT_EQ(zqfgetc(a), -1);
  // Inside the member, seeks work; past its end, and before its data (into
  // its header or the archive's other bytes), they are refused.
  ASSERT_EQ(seek(a, first_ + 15 + 8), 0);
  EXPECT_EQ(get_all(a), "89");
  for (const int outside : {first_ + 26, first_ + 14, first_, 0}) {
    EXPECT_EQ(seek(a, outside), -1) << outside;
    expect_error(ZQEEOF, zq::WHO_SOURCE_SEEK);
  }
  EXPECT_EQ(tell(a), first_ + 25);
  ASSERT_EQ(seek(a, first_ + 15), 0);
  EXPECT_EQ(get_all(a), "0123456789");
  EXPECT_EQ(zqfclose(a), 0);

  // The cpio member's data spans a buffer boundary.
  ZQSTREAM* bc = open_member("arch.a7", second_);
  ASSERT_NE(bc, nullptr) << zqegerr(s_);
  EXPECT_EQ(bc->words[3], static_cast<ZQSPOS>(second_data_));
  EXPECT_EQ(get_all(bc), pattern(600));
  EXPECT_EQ(tell(bc), second_data_ + 600);
  ASSERT_EQ(seek(bc, second_data_ + 300), 0);
  EXPECT_EQ(zqfdper(bc, 1), 50);  // halfway through the member's data
  EXPECT_EQ(zqfdper(bc, 10), 500);
  EXPECT_EQ(zqfgetc(bc), byte_at(300));
  EXPECT_EQ(zqfclose(bc), 0);
}

TEST_F(SourceMemberTest, TheChainReadsAMemberThroughElementS) {
  std::string spec = std::to_string(first_);
  spec.insert(0, 1, 's');
  ZQSTREAM* chain = zqfopn(s_, "arch.a7", spec.c_str());
  ASSERT_NE(chain, nullptr) << zqegerr(s_) << " " << zqegwho(s_);
  EXPECT_EQ(get_all(chain), "0123456789");
  EXPECT_EQ(zqfclose(chain), 0);
}

TEST_F(SourceMemberTest, TheCachedDescriptorServesTheNextMember) {
  ZQSTREAM* a = open_member("arch.a7", first_);
  ASSERT_NE(a, nullptr);
  const int32_t fd = a->fd;
  EXPECT_NE(a->flags & ZQSFCHD, 0);
  EXPECT_EQ(zqfclose(a), 0);
  EXPECT_GE(zqrftofd(s_, fd), 0);  // handed back, still open
  EXPECT_EQ(zqrftell(s_, fd), 0);

  ZQSTREAM* bc = open_member("arch.a7", second_);
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->fd, fd);
  // While the cached descriptor is in use, another member of the same file
  // gets a descriptor of its own, which its close really closes.
  ZQSTREAM* again = open_member("arch.a7", first_);
  ASSERT_NE(again, nullptr);
  const int32_t other = again->fd;
  EXPECT_NE(other, fd);
  EXPECT_EQ(get_all(again), "0123456789");
  EXPECT_EQ(zqfclose(bc), 0);
  EXPECT_EQ(zqrftofd(s_, fd), -1);  // forgotten by the cache: bc closed its own
  EXPECT_EQ(zqfclose(again), 0);
  EXPECT_GE(zqrftofd(s_, other), 0);  // the cache's descriptor now

  // A member of another archive closes the free cached descriptor.
  write_file("other.a7", a7_header("x", 1) + "x");
  ZQSTREAM* x = open_member("other.a7", 0);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(zqrftofd(s_, other), -1);
  EXPECT_EQ(get_all(x), "x");
  EXPECT_EQ(zqfclose(x), 0);
}

// A free cached descriptor is taken again only while its name still leads to
// the file it has open: an archive replaced under the name is opened afresh,
// and one removed is not found.
TEST_F(SourceMemberTest, TheCacheNoticesAnArchiveReplacedUnderItsName) {
  ZQSTREAM* a = open_member("arch.a7", first_);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(get_all(a), "0123456789");
  EXPECT_EQ(zqfclose(a), 0);

  std::string replaced = archive_;
  replaced.replace(static_cast<size_t>(first_ + 15), 10, "ABCDEFGHIJ");
  write_file("new.a7", replaced);
  ASSERT_EQ(std::rename("new.a7", "arch.a7"), 0);
  ZQSTREAM* again = open_member("arch.a7", first_);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(get_all(again), "ABCDEFGHIJ");
  const int system_fd = zqrftofd(s_, again->fd);
  EXPECT_EQ(zqfclose(again), 0);

  ASSERT_EQ(std::remove("arch.a7"), 0);
  EXPECT_EQ(open_member("arch.a7", first_), nullptr);
  expect_error(ZQENOENT, zq::WHO_ZQRFOPEN);
  EXPECT_EQ(::fcntl(system_fd, F_GETFD), -1);  // the stale descriptor was closed
}

// The cache records names of up to 255 characters. A longer one is never
// recorded, so that an archive named by its first 255 characters does not get
// its descriptor; its layer closes its own, and the cache keeps what it has.
TEST_F(SourceMemberTest, AnArchiveNameTooLongForTheCacheIsNotCached) {
  std::string directory;
  for (int i = 0; i < 4; ++i) {
    directory += std::string(49, static_cast<char>('p' + i)) + "/";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  }
  const std::string fits = directory + std::string(255 - directory.size(), 'f');
  const std::string longer = fits + "+";
  ASSERT_EQ(fits.size(), 255U);
  write_file(fits, a7_header("f", 3) + "fit");
  write_file(longer, a7_header("l", 4) + "long");

  ZQSTREAM* cached = open_member("arch.a7", first_);
  ASSERT_NE(cached, nullptr);
  const int32_t cached_fd = cached->fd;
  EXPECT_EQ(zqfclose(cached), 0);

  ZQSTREAM* l = open_member(longer.c_str(), 0);
  ASSERT_NE(l, nullptr) << zqegerr(s_);
  const int32_t long_fd = l->fd;
  EXPECT_NE(long_fd, cached_fd);
  EXPECT_NE(l->flags & ZQSFCHD, 0);  // still an archive member to its callers
  EXPECT_EQ(zqfdper(l, 1), 0);
  EXPECT_EQ(get_all(l), "long");
  EXPECT_EQ(zqfclose(l), 0);
  EXPECT_EQ(zqrftofd(s_, long_fd), -1);     // closed by its layer
  EXPECT_GE(zqrftofd(s_, cached_fd), 0);   // the cache still holds arch.a7

  ZQSTREAM* f = open_member(fits.c_str(), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(get_all(f), "fit");
  EXPECT_EQ(zqfclose(f), 0);
}

TEST_F(SourceMemberTest, SessionEndClosesTheCachedArchive) {
  ZQSESS* s = nullptr;
  const int32_t started = zqapiini(0, 0, nullptr, 0, &s);
  ASSERT_TRUE(started == 0 || started == ZQEDIR);
  ZQSTREAM* a = zqfsopn(s, "arch.a7", std::to_string(first_).c_str());
  ASSERT_NE(a, nullptr);
  const int system_fd = zqrftofd(s, a->fd);
  EXPECT_EQ(zqfclose(a), 0);
  EXPECT_GE(::fcntl(system_fd, F_GETFD), 0);
  EXPECT_EQ(zqapitrm(s), 0);  // no descriptor left open (error 90 otherwise)
  EXPECT_EQ(::fcntl(system_fd, F_GETFD), -1);
}

TEST_F(SourceMemberTest, DamagedHeadersFailWithIoError) {
  struct Case {
    const char* what;
    std::string header;
  };
  std::string bad_cpio = cpio_header("n", 1);
  bad_cpio[20] = '9';
  const Case cases[] = {
      {"first byte", "X7" + a7_header("n", 1).substr(2)},
      {"second byte", "A8" + a7_header("n", 1).substr(2)},
      {"cpio field not octal", bad_cpio},
      {"name without NUL", "A700000000001nam"},
      {"nothing at the offset", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("bad.a7", "pad" + c.header);
    EXPECT_EQ(open_member("bad.a7", 3), nullptr);
    expect_error(ZQEIO, zq::WHO_ZQFSOP);
    EXPECT_STREQ(zqegmsg(s_), "s-filter[2]: I/O failed file bad.a7");
  }
  // The failed opens left the cache's descriptor free for the next one.
  ZQSTREAM* a = open_member("arch.a7", first_);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(get_all(a), "0123456789");
  EXPECT_EQ(zqfclose(a), 0);
}

// A mode letter before a member offset is refused before anything is opened:
// a write mode would truncate the archive.
TEST_F(SourceMemberTest, ModeLettersBeforeAnOffsetAreRefused) {
  for (const char* element : {"sr1024", "s+1024", "sw1024", "sa1024", "srb1024", "sW1024"}) {
    SCOPED_TRACE(element);
    ZQSTREAM* layer = nullptr;
    ASSERT_EQ(zqfbal(s_, 512, 4, 0, 0, &layer), 0);
    EXPECT_EQ(zqfsop("arch.a7", element, layer, 0), -1);
    expect_error(ZQEARG, zq::WHO_ZQFSOP);
    EXPECT_NE(layer->state, ZQSKFILE);
    EXPECT_EQ(zqfsop("fresh.a7", element, layer, 0), -1);
    zqfbfr(layer);
  }
  EXPECT_EQ(read_file("arch.a7"), archive_);
  EXPECT_NE(::access("fresh.a7", F_OK), 0);
  // A layer with one position word cannot hold a member either.
  EXPECT_EQ(zqfsopn(s_, "arch.a7", "s1024"), nullptr);
  expect_error(ZQEARG, zq::WHO_ZQFSOP);
}

// -------------------------------------------------------------------------
// Standalone layers and the filter's info
// -------------------------------------------------------------------------

TEST_F(SourceFilterTest, InfoAsksForASourceWithItsOwnPositions) {
  for (const auto& [element, words] : {std::pair{"s", 1}, std::pair{"s1024", 4}, std::pair{"sr", 1},
                                       std::pair{"s#3", 1}}) {
    ZQFINFO info{0, 255, 1, 7, 0, 0, 0, 0, 0};
    ASSERT_EQ(zqfsin(s_, "f", element, &info), 0);
    EXPECT_EQ(info.flags, ZQFISRC | ZQFIOWNP);
    EXPECT_EQ(info.buffer_size, 512);
    EXPECT_EQ(info.position_words, words) << element;
    EXPECT_EQ(info.private_size, 0);
  }
  EXPECT_EQ(zqfbfsz(0), 512);
}

TEST_F(SourceFilterTest, DescriptorLayerInCallersMemory) {
  // The head, one 8-aligned word and the buffer rounded to 8.
  EXPECT_EQ(zqflsize(100), static_cast<int32_t>(sizeof(ZQSTREAM) + 8 + 104));
  EXPECT_EQ(zqflsize(512), static_cast<int32_t>(sizeof(ZQSTREAM) + 8 + 512));

  write_file("f.bin", pattern(300));
  const int32_t fd = zqrfopen(s_, "f.bin", ZQRFREAD, 0);
  ASSERT_GE(fd, 3);
  ASSERT_EQ(zqrfio(s_, fd, 7, 0, nullptr, 0), 0);  // starts where the descriptor stands
  alignas(8) unsigned char memory[1024];
  const int32_t size = zqflsize(100);
  ZQSTREAM* layer = zqfsdopn(s_, fd, size, memory, 0);
  ASSERT_EQ(layer, reinterpret_cast<ZQSTREAM*>(memory));
  EXPECT_GE(layer->bufsize, 100);
  EXPECT_LE(static_cast<int32_t>(layer->base + layer->bufsize - memory), size);
  EXPECT_NE(layer->flags & ZQSFNOFR, 0);
  EXPECT_EQ(tell(layer), 7);
  EXPECT_EQ(get_all(layer), pattern(300).substr(7));
  EXPECT_EQ(zqfclose(layer), 0);
  EXPECT_EQ(zqrftofd(s_, fd), -1);

  // Memory of its own, with member words; too little memory for any buffer.
  const int32_t fd2 = zqrfopen(s_, "f.bin", ZQRFREAD, 0);
  ZQSTREAM* own = zqfsdopn(s_, fd2, 512, nullptr, 1);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->nwords, 4);
  EXPECT_EQ(own->flags, ZQSFOPEN);
  EXPECT_EQ(own->allocsize, 512);
  EXPECT_EQ(get_n(own, 3), pattern(3));
  EXPECT_EQ(zqfclose(own), 0);
  EXPECT_EQ(zqfsdopn(s_, 5, static_cast<int32_t>(sizeof(ZQSTREAM)), nullptr, 0), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
}

TEST_F(SourceFilterTest, ClosedLayerRefusesItsSlots) {
  write_file("f.bin", "abc");
  alignas(8) unsigned char memory[1024];
  const int32_t fd = zqrfopen(s_, "f.bin", ZQRFREAD, 0);
  ZQSTREAM* layer = zqfsdopn(s_, fd, 1024, memory, 0);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(zqfclose(layer), 0);
  EXPECT_EQ(layer->state, 0);
  ZQSPOS words[1] = {0};
  EXPECT_EQ(layer->close(layer), -1);
  expect_error(ZQEARG, zq::WHO_SOURCE_CLOSE);
  EXPECT_EQ(layer->fill(layer), -1);
  EXPECT_EQ(layer->flush('x', layer), -1);
  EXPECT_EQ(layer->tell(layer, words), -1);
  EXPECT_EQ(layer->seek(layer, words), -1);
  expect_error(ZQEARG, zq::WHO_SOURCE_SEEK);
}

}  // namespace
