// Record streams read, written, read back and positioned on a collection of
// this machine and of a test server, where they are remote streams over
// the server's record streams (requests 18 to 21): one table run on both
// sides; the close at versions 50 and 51; a block of 0 bytes at the end;
// seeks inside the block and across blocks; a server that hangs up in a
// fill and one that refuses the close.
//
// The collection is record_collection.h's, its catalog holding record 1 of
// doc1.txt with the fields 40 "a", 40 "b" and 41, a value of kLongValue
// bytes that takes several blocks of a remote stream.
#include <string>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/who.h"
#include "tests/net/test_server.h"
#include "tests/net/record_collection.h"
#include "tests/net/two_sided.h"
#include "tests/support/catalog_records.h"

namespace {

using zq::test::document;
using zq::test::Server;
using zq::test::Side;
using zq::test::sides;

constexpr std::size_t kLongValue = 1800;  // under the most a record of the default catalog holds
constexpr int32_t kAllFields = 0x02;  // selection: all but the listed tags, none listed
constexpr int32_t kReadBack = 0x02;   // zqcsrwrt: return a read stream on the record

std::string long_value(std::size_t size = kLongValue) {
  std::string value;
  for (std::size_t i = 0; i < size; ++i) value += static_cast<char>('A' + i % 23);
  return value;
}

// A field read from a record stream: its tag and its value.
struct Field {
  uint16_t tag;
  std::string value;
  bool operator==(const Field&) const = default;
};

class RemoteStreamsTwoSided : public zq::test::RecordCollectionTest {
 protected:
  // Makes the catalog anew with record 1, its value 41 of size bytes.
  void reset(std::size_t size = kLongValue) {
    store({{document("doc1.txt", "s", {{40, "a"}, {40, "b"}, {41, long_value(size)}}), 0, "doc1.txts"}});
  }

  // Opens "coll" (on the side's server when it is remote) and a catalog
  // handle on it.
  void open(const Side& side, const char* letters) { open_handle(side.remote ? server_->spec() : "", letters); }

  // A read stream on record 1 with all its user fields.
  ZQSTREAM* read_stream() {
    ZQCREC r{};
    r.record = 1;
    ZQSTREAM* stream = nullptr;
    EXPECT_EQ(zqcsread(s_, c_, &stream, &r, 1, kAllFields, nullptr, 0), 0) << zqegerr(s_);
    return stream;
  }

  // The fields of a read stream to the end of the record, which zqcfget
  // reports with 22.
  std::vector<Field> fields(ZQSTREAM* stream) {
    std::vector<Field> read;
    uint16_t tag = 0;
    while (zqcfget(s_, c_, &tag, nullptr, nullptr) == 0) {
      Field f{tag, ""};
      for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) f.value += static_cast<char>(c);
      read.push_back(f);
    }
    EXPECT_EQ(zqegerr(s_), ZQEEOF);
    return read;
  }

  // Steps the read stream to its field 41.
  void to_long_field() {
    uint16_t tag = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(zqcfget(s_, c_, &tag, nullptr, nullptr), 0) << zqegerr(s_);
    ASSERT_EQ(tag, 41);
  }

  // Request 20 sent by hand to the server's stream id of words position
  // words: the bytes of its block, which must be the last; "" on failure.
  std::string last_block_by_hand(ZQNFB* channel, uint32_t id, uint16_t words) {
    const uint16_t fill = zq::kRequestStreamFill;
    uint16_t status = 9;
    unsigned char position[64];
    auto bytes = static_cast<uint16_t>(4 * words);
    uint16_t count = 0;
    char text[64] = {};
    if (words > 16 || zqnprntf(s_, channel, "24", &fill, &id) != 0 || zqnscanf(s_, channel, "2", &status) != 0 ||
        zqnscanf(s_, channel, "b2", &bytes, position, &count) != 0 || count >= sizeof text ||
        zqnscanf(s_, channel, "b", &count, text) != 0)
      return "";
    EXPECT_EQ(status, zq::kStatusLastBlock);
    return text;
  }

  // Request 18 sent by hand, with the client's error bit clear.
  void close_by_hand(ZQNFB* channel, uint32_t id) {
    const uint16_t close_request = zq::kRequestStreamClose;
    const uint16_t no_error = 0;
    uint16_t status = 9;
    ASSERT_EQ(zqnprntf(s_, channel, "n24", &close_request, &id), 0);
    ASSERT_EQ(zqnprntf(s_, channel, "2", &no_error), 0);
    ASSERT_EQ(zqnscanf(s_, channel, "2", &status), 0);
    EXPECT_EQ(status, 0);
  }

  int logged(const Side& side, const std::string& text) const {
    return side.remote ? zq::test::occurrences(server_->log(), text) : 0;
  }

};

enum class Op {
  kRead,     // zqcsread of record 1, its fields read to the end
  kWrite,    // zqcswrt of a new record with 40 "hello" and 41 long, closed, then read back
  kRewrite,  // zqcsrwrt of record 1 with 40 "x", its read-back stream read
  kFind,     // zqcssdup of doc1.txt's key, the stream of the record found read
};

struct Row {
  const char* name;
  Op op;
  std::vector<Field> fields;  // read from the stream at the end
};

TEST_F(RemoteStreamsTwoSided, RecordStreams) {
  const Row rows[] = {
      {"read", Op::kRead, {{40, "a"}, {40, "b"}, {41, long_value()}}},
      {"write and flush", Op::kWrite, {{40, "hello"}, {41, long_value()}}},
      // The read-back gives the entry date as field 31 first.
      {"rewrite read back", Op::kRewrite, {{31, "20200704"}, {40, "x"}, {41, long_value()}}},
      {"find", Op::kFind, {{40, "a"}, {40, "b"}, {41, long_value()}}},
  };
  run_table(zq::kRequestStreamClose, rows, sides({67, 51, 50}), [&](const Row& row, const Side& side) {
    reset();
    open(side, "w");
    ZQSTREAM* stream = nullptr;
    if (row.op == Op::kWrite) {
      ZQCDOC entry;
      ZQCREC r = zq::test::key_of(&entry, "doc2.txt", "s");
      entry.zone = 32;
      ASSERT_EQ(zqcswrt(s_, c_, &stream, &r), 0) << zqegerr(s_);
      ASSERT_NE(stream, nullptr);
      EXPECT_EQ(stream, c_->write_stream);
      EXPECT_EQ(r.record, 2) << "the record number of the reply";
      EXPECT_EQ(zqcfput(s_, c_, 40, 0), 0) << zqegerr(s_);
      EXPECT_EQ(zqfputs("hello", stream), 0);
      EXPECT_EQ(zqcfput(s_, c_, 41, 0), 0) << zqegerr(s_);
      EXPECT_EQ(zqfputs(long_value().c_str(), stream), 0);
      EXPECT_EQ(zqfclose(stream), 0) << zqegerr(s_);
      ZQCREC back{};
      back.record = r.record;
      ASSERT_EQ(zqcsread(s_, c_, &stream, &back, 1, kAllFields, nullptr, 0), 0) << zqegerr(s_);
      EXPECT_STREQ(back.entries[0].file_name, "doc2.txt");
    } else if (row.op == Op::kRewrite) {
      ZQCFLD x{};
      x.tag = 40;
      x.value = "x";
      ZQCREC r{};
      r.record = 1;
      r.fields = &x;
      r.field_count = 1;
      ASSERT_EQ(zqcsrwrt(s_, c_, &r, &stream, kReadBack), 0) << zqegerr(s_);
      EXPECT_EQ(stream, c_->read_stream);
      ASSERT_EQ(r.entry_count, 1);
      EXPECT_STREQ(r.entries[0].file_name, "doc1.txt");
    } else if (row.op == Op::kFind) {
      ZQCDOC entry;
      const ZQCREC key = zq::test::key_of(&entry, "doc1.txt", "s");
      ZQCREC r{};
      ASSERT_EQ(zqcssdup(s_, c_, &stream, &key, 1, &r, 0, kAllFields, nullptr, 0), 1) << zqegerr(s_);
      EXPECT_EQ(r.record, 1);
    } else {
      stream = read_stream();
    }
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ((stream->flags & ZQSFREM) != 0, side.remote);
    EXPECT_EQ(fields(stream), row.fields);
    EXPECT_EQ(zqfclose(stream), 0) << zqegerr(s_);
    // From version 51 the close carries the client's error bit.
    const int flagged = logged(side, "error=0\n");
    const int bare = logged(side, "error=none\n");
    if (side.remote) {
      EXPECT_GT(side.agreed >= zq::kVersionStreamCloseError ? flagged : bare, 0) << server_->log();
      EXPECT_EQ(side.agreed >= zq::kVersionStreamCloseError ? bare : flagged, 0) << server_->log();
    }
    close();
  });
}

// A position kept inside the long field is restored from the block the
// stream holds (no request) and, once the stream has read past that
// block, through a seek of the server's stream (request 19).
TEST_F(RemoteStreamsTwoSided, Seeks) {
  struct Position {
    const char* name;
  };
  const Position rows[] = {{"inside the block, then across blocks"}};
  run_table(zq::kRequestStreamSeek, rows, sides({67}), [&](const Position&, const Side& side) {
    reset();
    open(side, "w");
    ZQSTREAM* stream = read_stream();
    ASSERT_NE(stream, nullptr);
    to_long_field();
    char skipped[10];
    ASSERT_EQ(zqfread(skipped, 1, sizeof skipped, stream), 10);
    ZQSPOS at[16] = {};
    ASSERT_LE(zqftsize(stream), 16);
    ASSERT_EQ(zqftell(stream, at), 0) << zqegerr(s_);
    const std::string expected = long_value().substr(10, 20);
    std::string got(20, '\0');
    ASSERT_EQ(zqfread(got.data(), 1, 20, stream), 20);
    EXPECT_EQ(got, expected);
    ASSERT_EQ(zqfseek(stream, at), 0) << zqegerr(s_);
    ASSERT_EQ(zqfread(got.data(), 1, 20, stream), 20);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(logged(side, "stream seek"), 0);
    std::string far(1500, '\0');
    ASSERT_EQ(zqfread(far.data(), 1, 1500, stream), 1500);
    EXPECT_EQ(far, long_value().substr(30, 1500));
    ASSERT_EQ(zqfseek(stream, at), 0) << zqegerr(s_);
    ASSERT_EQ(zqfread(got.data(), 1, 20, stream), 20);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(zqfclose(stream), 0) << zqegerr(s_);
    close();
  });
}

// A value that fills its last block exactly: the next block has 0 bytes
// and ends the field, and a read after that sends nothing.
TEST_F(RemoteStreamsTwoSided, ABlockOfNoBytesEndsTheValue) {
  struct Case {
    const char* name;
  };
  const Case rows[] = {{"a value of one whole block"}};
  run_table(zq::kRequestStreamFill, rows, sides({67}), [&](const Case&, const Side& side) {
    // The block a remote read stream of this record takes, as a first read shows.
    reset(1);
    open(side, "w");
    ZQSTREAM* probe = read_stream();
    ASSERT_NE(probe, nullptr);
    const auto block = static_cast<std::size_t>(side.remote ? probe->bufsize : 100);
    EXPECT_EQ(zqfclose(probe), 0);
    close();
    reset(block);
    open(side, "w");
    ZQSTREAM* stream = read_stream();
    ASSERT_NE(stream, nullptr);
    to_long_field();
    const int before = logged(side, "stream fill");
    std::string value;
    for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) value += static_cast<char>(c);
    EXPECT_EQ(value, long_value(block));
    EXPECT_EQ(ZQFGETC(stream), -1);
    if (side.remote) {
      EXPECT_NE(stream->flags & ZQSFEOF, 0);
      EXPECT_EQ(logged(side, "stream fill") - before, 2) << server_->log();
      EXPECT_EQ(logged(side, "block 0 bytes last"), 1) << server_->log();
    }
    EXPECT_EQ(zqfclose(stream), 0) << zqegerr(s_);
    close();
  });
}

// Request 17 as the server answers it, sent by hand: the document's chain
// announced as a read stream, read with 20 and closed with 18.
TEST_F(RemoteStreamsTwoSided, TheServerOpensADocument) {
  server_ = std::make_unique<Server>(std::vector<std::string>{});
  ASSERT_TRUE(server_->started());
  reset();
  Side side;
  side.remote = true;
  open(side, "w");
  void* object = nullptr;
  ASSERT_EQ(zqpphtop(s_, h_, &object), 0);
  const auto* block = static_cast<const ZQBH*>(object);
  ZQNFB* channel = block->connection;
  const uint16_t remote = block->remote_handle;
  ASSERT_EQ(zqppptoh(s_, object, nullptr), 0);
  const uint16_t open_request = zq::kRequestDocumentOpen;
  const uint16_t flags = 0;
  const uint32_t record = 1;
  ASSERT_EQ(zqnprntf(s_, channel, "n22s2C", &open_request, &remote, "doc1.txt", &flags, &record), 0);
  ASSERT_EQ(zqnprntf(s_, channel, "s", "s"), 0);
  uint16_t status = 9;
  uint32_t id = 0;
  uint16_t stream_flags = 0;
  uint16_t words = 0;
  ASSERT_EQ(zqnscanf(s_, channel, "2", &status), 0);
  ASSERT_EQ(status, 0) << server_->log();
  ASSERT_EQ(zqnscanf(s_, channel, "4222", &id, &stream_flags, &status, &words), 0);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(stream_flags, 0x0001) << "a read stream";
  ASSERT_GT(words, 0);
  ASSERT_LE(words, 16);
  unsigned char position[64];
  uint16_t bytes = static_cast<uint16_t>(4 * words);
  ASSERT_EQ(zqnscanf(s_, channel, "b", &bytes, position), 0);
  EXPECT_EQ(last_block_by_hand(channel, id, words), "one");
  close_by_hand(channel, id);
  close();
}

// Request 37 as the server answers it, sent by hand: the log is a stream
// of the connection's table like the others, filled with 20 (its word and
// its first block) and closed with 18.
TEST_F(RemoteStreamsTwoSided, TheServerOpensABuildLog) {
  server_ = std::make_unique<Server>(std::vector<std::string>{});
  ASSERT_TRUE(server_->started());
  zq::test::write_file("logged.log", "built\n");
  zq::test::write_file("logged.CFG", "LOG = " + here_ + "/logged.log\n");
  ZQBLOC loc = zq::test::collection_locator(here_, server_->spec());
  std::snprintf(loc.path, sizeof loc.path, "%s/logged.CFG", here_.c_str());
  ZQNFB* channel = zqnconn(s_, loc.server, loc.driver);
  ASSERT_NE(channel, nullptr) << zqegerr(s_);
  const uint16_t open_request = zq::kRequestLogOpen;
  ASSERT_EQ(zqnprntf(s_, channel, "2sss", &open_request, loc.path, loc.directory, loc.drive), 0);
  uint16_t status = 9;
  uint32_t id = 0;
  unsigned char word[4];
  uint16_t bytes = sizeof word;
  ASSERT_EQ(zqnscanf(s_, channel, "24b", &status, &id, &bytes, word), 0);
  ASSERT_EQ(status, 0) << server_->log();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(last_block_by_hand(channel, id, 1), "built\n");
  close_by_hand(channel, id);
  EXPECT_EQ(zqnucon(s_, channel, 1), 0);
}

// Faults of the server: a hang-up at the second fill fails the stream
// (ZQSFERR) and its close keeps that first error; a refused close gives
// -1 with the server's error.
class FaultyRemoteStreams : public RemoteStreamsTwoSided {
 protected:
  void start(const std::string& plan) {
    server_ = std::make_unique<Server>(std::vector<std::string>{"--fault", plan});
    ASSERT_TRUE(server_->started());
    reset();
    Side side;
    side.remote = true;
    open(side, "w");
  }
};

TEST_F(FaultyRemoteStreams, AHangUpInAFill) {
  start("20:2:hangup");
  ZQSTREAM* stream = read_stream();
  ASSERT_NE(stream, nullptr);
  to_long_field();
  std::string value;
  for (int32_t c = ZQFGETC(stream); c >= 0; c = ZQFGETC(stream)) value += static_cast<char>(c);
  EXPECT_LT(value.size(), kLongValue);
  EXPECT_NE(stream->flags & ZQSFERR, 0);
  const int32_t error = zqegerr(s_);
  const int32_t sub = zqegsub(s_);
  const int32_t who = zqegwho(s_);
  EXPECT_NE(error, 0);
  EXPECT_EQ(zqfclose(stream), -1);
  EXPECT_EQ(zqegerr(s_), error);
  EXPECT_EQ(zqegsub(s_), sub);
  EXPECT_EQ(zqegwho(s_), who);
  EXPECT_EQ(zqchcl(s_, c_), -1);
  EXPECT_EQ(zqbhcl(s_, h_), -1);
  expect_fresh_login(*server_);
}

// A stream open while another request on its collection loses the
// connection: the collection gives the connection up, the stream still
// holds it, and the stream's close, which can send nothing, gives it back.
TEST_F(FaultyRemoteStreams, AConnectionLostUnderAnOpenStream) {
  start("5:2:hangup");
  ZQSTREAM* stream = read_stream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(zqchop(s_, h_, 0, 0, 0), nullptr);
  EXPECT_EQ(zqegerr(s_), ZQENET);
  EXPECT_EQ(ZQFGETC(stream), -1) << "the fill finds the connection broken";
  EXPECT_EQ(zqfclose(stream), -1);
  EXPECT_EQ(zqegerr(s_), ZQENET);
  EXPECT_EQ(zqchcl(s_, c_), -1);
  EXPECT_EQ(zqbhcl(s_, h_), -1);
  expect_fresh_login(*server_);
}

TEST_F(FaultyRemoteStreams, ARefusedClose) {
  start("18:1:error-record");
  ZQSTREAM* stream = read_stream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(zqfclose(stream), -1);
  EXPECT_EQ(zqegerr(s_), ZQEARG);
  EXPECT_EQ(zqegwho(s_), zq::test::kWhoServer);
  close();
}

}  // namespace
