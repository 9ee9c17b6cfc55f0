// record_wire_test.cc: records over a scripted connection (zqnwcinf,
// zqnrcinf), the session's scratch block (zqnscrch) and the names of a
// document entry between the stored and the local form (zqcti, zqctncs).
//
// What a sender writes is served, as it is, to a receiver reading into a
// catalog handle of a collection made in the case's directory; the bytes in
// between are checked against the test's own encoding.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/catalog/records.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"
#include "tests/net/scripted_channel.h"
#include "tests/net/wire.h"
#include "tests/support/files.h"
#include "tests/support/os_faults.h"
#include "tests/support/session_fixture.h"

namespace {

using zq::test::be16;
using zq::test::Channel;
using zq::test::Line;
using zq::test::payloads;
using zq::test::be32;
using zq::test::Bytes;
using zq::test::current_directory;
using zq::test::data_packet;
using zq::test::FreshSessionTest;
using zq::test::write_file;

void text(Bytes& b, const std::string& t) {
  b.insert(b.end(), t.begin(), t.end());
  b.push_back(0);
}
void bytes(Bytes& b, const std::string& t) { b.insert(b.end(), t.begin(), t.end()); }

// A record to send: one document entry and the given fields.
struct Outgoing {
  ZQCDOC entry{};
  std::vector<ZQCFLD> fields;
  ZQCREC record{};

  Outgoing(const std::string& name, const std::vector<std::pair<uint16_t, const char*>>& values) {
    entry.time = 0x12345678;
    entry.zone = 32;
    entry.flags = 0x01;
    std::strcpy(entry.file_name, name.c_str());
    std::strcpy(entry.filters, "s");
    for (const auto& [tag, value] : values) {
      ZQCFLD f{};
      f.tag = tag;
      f.value = value;
      f.length = 99;  // recomputed from the text
      f.position = 256;
      fields.push_back(f);
    }
    record.record = 7;
    record.entries = &entry;
    record.entry_count = 1;
    record.fields = fields.data();
    record.field_count = static_cast<int16_t>(fields.size());
    record.status = 0x04;
    record.write_time = 0x01020304;
  }
};

class RecordWire : public FreshSessionTest {
 protected:
  void SetUp() override {
    FreshSessionTest::SetUp();
    const std::string here = current_directory();
    write_file("zelquor.ezq", "KITT z zq* zqtwl1op\nKITT default zq* zqtwl1op\n");
    ASSERT_EQ(::chmod("zelquor.ezq", 0644), 0);
    write_file("c.dct", std::string(8, '\0'));
    write_file("c.ref", std::string(1, '\0'));
    write_file("coll.CFG", "CAT = coll.cat\nCIX = coll.cix\nDCT = c.dct\nREF = c.ref\n");
    ASSERT_EQ(zqcvcrt(s_, (here + "/coll.cat").c_str(), (here + "/coll.cix").c_str(), nullptr, 0), 0);
    char mode[] = "r";
    collection_ = zqbxop(s_, "coll", mode, "r");
    ASSERT_NE(collection_, 0) << zqegerr(s_);
  }
  void TearDown() override {
    for (ZQCH* c : handles_) EXPECT_EQ(zqchcl(s_, c), 0);
    EXPECT_EQ(zqbhcl(s_, collection_), 0);
    FreshSessionTest::TearDown();
  }

  ZQCH* handle(int32_t flags) {
    ZQCH* c = zqchop(s_, collection_, 0, 0, ZQCHFREAD | flags);
    EXPECT_NE(c, nullptr) << zqegerr(s_);
    if (c != nullptr) handles_.push_back(c);
    return c;
  }

  // Sends the record to a peer that says go on: what the sender wrote.
  Bytes send(ZQCREC* record, int32_t full, int32_t as_is = 0) {
    Line line;
    line.incoming = data_packet({0, 0});
    Channel channel(s_, &line);
    EXPECT_EQ(zqnwcinf(s_, channel.block, record, full, 1, as_is), 0) << zqegerr(s_);
    EXPECT_EQ(line.read_at, line.incoming.size());
    return line.written;
  }

  // Serves bytes to a receiver reading into handle c: its result, with what
  // it answered and whether the channel was given up.
  struct Received {
    int32_t result;
    Bytes answer;
    uint32_t flags;
  };
  Received receive(const Bytes& wire, ZQCH* c, ZQCREC* record, int32_t full, int32_t as_is = 0) {
    Line line;
    line.incoming = wire;
    Channel channel(s_, &line);
    const int32_t result = zqnrcinf(channel.block, c, record, full, as_is);
    return {result, payloads(line.written), channel.block->flags};
  }

  uint16_t collection_ = 0;
  std::vector<ZQCH*> handles_;
};

// A record by hand: its head, then what follows it in one packet.
Bytes head(uint16_t entries, uint16_t fields, uint16_t values) {
  Bytes b;
  be32(b, 7);
  be16(b, entries);
  be16(b, fields);
  be16(b, values);
  return data_packet(b);
}

TEST_F(RecordWire, ATextGoesAsItsBytesAndIsStoredWithItsNul) {
  Outgoing out("doc1.txt", {{40, "hello"}, {0, "zero"}, {41, nullptr}, {42, ""}});
  const Bytes wire = send(&out.record, 0);
  Bytes expected;
  be32(expected, 7);
  for (const uint32_t v : {1u, 2u, 7u}) be16(expected, v);  // one entry, two fields, 6 + 1 value bytes
  be32(expected, 0x12345678);
  be16(expected, 32);
  be16(expected, 1);
  text(expected, "doc1.txt");
  text(expected, "s");
  for (const uint32_t v : {5u, 40u}) be16(expected, v);
  bytes(expected, "hello");
  for (const uint32_t v : {0u, 42u}) be16(expected, v);
  be16(expected, 0x04);
  EXPECT_EQ(payloads(wire), expected);
  EXPECT_EQ(out.fields[0].length, 5) << "the length is taken from the text";
  EXPECT_EQ(out.fields[3].length, 0);

  ZQCH* c = handle(0);
  ASSERT_NE(c, nullptr);
  ZQCREC in{};
  const Received got = receive(wire, c, &in, 0);
  ASSERT_EQ(got.result, 0) << zqegerr(s_);
  EXPECT_EQ(got.answer, Bytes({0, 0}));
  EXPECT_EQ(got.flags & (ZQNFBROKEN | ZQNFNOCACHE), 0u);
  EXPECT_EQ(in.record, 7);
  ASSERT_EQ(in.entry_count, 1);
  EXPECT_EQ(static_cast<void*>(in.entries), static_cast<void*>(c->buffer));
  EXPECT_EQ(in.entries->time, 0x12345678u);
  EXPECT_EQ(in.entries->zone, 32);
  EXPECT_EQ(in.entries->flags, 1);
  EXPECT_STREQ(in.entries->file_name, "doc1.txt");
  EXPECT_STREQ(in.entries->filters, "s");
  ASSERT_EQ(in.field_count, 2);
  EXPECT_EQ(in.fields, c->fields);
  EXPECT_EQ(in.fields[0].tag, 40);
  EXPECT_EQ(in.fields[0].length, 5);
  EXPECT_EQ(in.fields[0].value, c->values);
  EXPECT_EQ(std::memcmp(c->values, "hello\0", 7), 0) << "five bytes and the NUL, then the next value";
  EXPECT_EQ(in.fields[1].value, c->values + 6);
  EXPECT_EQ(in.fields[1].tag, 42);
  EXPECT_EQ(in.status, 0x04);
}

TEST_F(RecordWire, TheFullFormCarriesPositionsAndTheWriteTime) {
  Outgoing out("doc1.txt", {{40, "hello"}, {24, "\1\0\2"}});
  out.fields[0].length = 3;  // as given: "hel"
  out.fields[1].length = 3;
  const Bytes wire = send(&out.record, 1);
  const Bytes sent = payloads(wire);
  Bytes tail;
  for (const uint32_t v : {3u, 40u}) be16(tail, v);
  bytes(tail, "hel");
  be32(tail, 256);
  for (const uint32_t v : {3u, 24u}) be16(tail, v);
  bytes(tail, std::string("\1\0\2", 3));
  be32(tail, 256);
  be16(tail, 0x04);
  be32(tail, 0x01020304);
  ASSERT_GE(sent.size(), tail.size());
  EXPECT_EQ(Bytes(sent.end() - static_cast<long>(tail.size()), sent.end()), tail);
  EXPECT_EQ(sent[9], 7) << "4 + 3 value bytes: the counted binary field keeps no NUL";

  ZQCH* c = handle(0);
  ASSERT_NE(c, nullptr);
  ZQCREC in{};
  ASSERT_EQ(receive(wire, c, &in, 1).result, 0) << zqegerr(s_);
  ASSERT_EQ(in.field_count, 2);
  EXPECT_STREQ(static_cast<const char*>(in.fields[0].value), "hel");
  EXPECT_EQ(in.fields[0].position, 256);
  EXPECT_EQ(in.fields[1].value, c->values + 4);
  EXPECT_EQ(std::memcmp(in.fields[1].value, "\1\0\2", 3), 0);
  EXPECT_EQ(in.write_time, 0x01020304u);
}

// The message stays open for the caller's further values unless it is to
// end with the record.
TEST_F(RecordWire, TheLastElementEndsTheMessageOnlyWhenAsked) {
  Outgoing out("doc1.txt", {{40, "hello"}});
  Line line;
  line.incoming = data_packet({0, 0});
  Channel channel(s_, &line);
  ASSERT_EQ(zqnwcinf(s_, channel.block, &out.record, 0, 0, 0), 0) << zqegerr(s_);
  const std::size_t before = line.written.size();
  const uint16_t more = 0x55AA;
  ASSERT_EQ(zqnprntf(s_, channel.block, "2", &more), 0);
  const Bytes sent = payloads(line.written);
  ASSERT_GT(line.written.size(), before);
  EXPECT_EQ(Bytes(sent.end() - 4, sent.end()), Bytes({0x00, 0x04, 0x55, 0xAA}));
}

TEST_F(RecordWire, ARefusalOfThePeerIsTheSessionsError) {
  Outgoing out("doc1.txt", {{40, "hello"}});
  Line line;
  line.incoming = zq::test::refusal(13, 0, 526, "no room");
  Channel channel(s_, &line);
  EXPECT_EQ(zqnwcinf(s_, channel.block, &out.record, 0, 1, 0), -1);
  expect_error(13, 526);
  EXPECT_STREQ(zqegmsg(s_), "no room");
  EXPECT_EQ(payloads(line.written).size(), 10u) << "nothing after the head";
}

// What the wire cannot carry fails the send: a text beyond a 16-bit length
// before anything goes; a name beyond the stored form's 256 bytes once the
// head went, which leaves the channel out of step.
TEST_F(RecordWire, SendingRefusesWhatTheWireCannotCarry) {
  const std::string long_text(70000, 't');
  Outgoing text_record("doc1.txt", {{40, long_text.c_str()}});
  Outgoing name_record(std::string(260, 'n'), {});
  struct Case {
    const char* what;
    ZQCREC* record;
    int32_t error, who;
    std::size_t written;
    uint32_t flags;
  };
  const Case cases[] = {
      {"a text beyond 65535 bytes", &text_record.record, ZQETOOBIG, 527, 0, 0},
      {"a name beyond 256 bytes", &name_record.record, ZQERECFULL, 67, 13, ZQNFBROKEN},
  };
  for (const Case& k : cases) {
    Line line;
    line.incoming = data_packet({0, 0});
    Channel channel(s_, &line);
    EXPECT_EQ(zqnwcinf(s_, channel.block, k.record, 0, 1, 0), -1) << k.what;
    expect_error(k.error, k.who);
    EXPECT_EQ(line.written.size(), k.written) << k.what;
    EXPECT_EQ(channel.block->flags & ZQNFBROKEN, k.flags) << k.what;
  }
}

TEST_F(RecordWire, NamesTranslateBothWays) {
  ZQCH* c = handle(0);
  ASSERT_NE(c, nullptr);
  const std::string local = "dir\\Caf\xE9.txt";
  char stored[256];
  ASSERT_EQ(zqcti(s_, local.c_str(), stored, sizeof stored, 0), 0) << zqegerr(s_);
  EXPECT_EQ(std::string(stored, 8), "dir/Caf\xC2") << "the internal mark precedes its letter";
  for (const int32_t as_is : {0, 1}) {
    Outgoing out(local, {});
    const Bytes sent = payloads(send(&out.record, 0, as_is));
    const std::string wire(sent.begin() + 18, sent.end());
    const std::string name = as_is != 0 ? "dir\\Caf\xC2" "e.txt" : std::string(stored);
    EXPECT_EQ(wire.substr(0, name.size() + 1), name + '\0') << as_is;

    ZQCREC in{};
    ASSERT_EQ(receive(send(&out.record, 0, as_is), c, &in, 0, as_is).result, 0) << zqegerr(s_);
    EXPECT_STREQ(in.entries->file_name, as_is != 0 ? local.c_str() : "dir/Caf\xE9.txt") << as_is;
  }
}

TEST_F(RecordWire, RecordsThatDoNotFitAreRefused) {
  ZQCH* areas = handle(0);
  ZQCH* caller = handle(ZQCHFCALLER);
  ASSERT_NE(areas, nullptr);
  ASSERT_NE(caller, nullptr);
  struct Case {
    const char* what;
    ZQCH* c;
    uint16_t entries, fields, values;
  };
  const Case cases[] = {
      {"caller areas not installed", caller, 1, 2, 10},
      {"two entries", areas, 2, 0, 0},
      {"more fields than the table", areas, 0, 254, 254},
      {"more bytes than the value area", areas, 0, 1, 0xFFFF},
  };
  for (const Case& k : cases) {
    std::memset(areas->values, 0xEE, 4);
    ZQCREC in{};
    const Received got = receive(head(k.entries, k.fields, k.values), k.c, &in, 0);
    EXPECT_EQ(got.result, -1) << k.what;
    expect_error(13, 526);
    ASSERT_GE(got.answer.size(), 8u) << k.what;
    EXPECT_EQ(Bytes(got.answer.begin(), got.answer.begin() + 8), Bytes({0, 1, 0, 13, 0, 0, 0x02, 0x0E})) << k.what;
    EXPECT_NE(got.flags & ZQNFNOCACHE, 0u) << k.what;
    EXPECT_EQ(in.field_count, 0) << k.what;
    EXPECT_EQ(static_cast<unsigned char>(areas->values[0]), 0xEE) << k.what;
  }
}

// Values are read only into what is left of the value area and of the
// declared bytes; a name only into its field.
TEST_F(RecordWire, ValuesBeyondTheDeclaredBytesAreNotRead) {
  ZQCH* c = handle(0);
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* what;
    uint16_t fields, values;
    std::vector<std::pair<uint16_t, std::string>> sent;
    int16_t stored;
  };
  const Case cases[] = {
      {"a text past the total", 1, 5, {{40, "hello"}}, 0},
      {"the second text past the total", 2, 8, {{40, "ab"}, {41, "hello"}}, 1},
      {"a counted field past the total", 1, 2, {{24, "abc"}}, 0},
  };
  for (const Case& k : cases) {
    std::memset(c->values, 0xEE, 16);
    Bytes rest;
    for (const auto& [tag, value] : k.sent) {
      be16(rest, static_cast<uint32_t>(value.size()));
      be16(rest, tag);
      bytes(rest, value);
    }
    be16(rest, 0);
    Bytes wire = head(0, k.fields, k.values);
    const Bytes body = data_packet(rest);
    wire.insert(wire.end(), body.begin(), body.end());
    ZQCREC in{};
    const Received got = receive(wire, c, &in, 0);
    EXPECT_EQ(got.result, -1) << k.what;
    expect_error(13, 526);
    EXPECT_EQ(got.answer, Bytes({0, 0})) << k.what;
    EXPECT_NE(got.flags & ZQNFBROKEN, 0u) << k.what << ": the rest of the record is unread";
    EXPECT_EQ(in.field_count, k.stored) << k.what;
    const std::size_t first = k.stored > 0 ? 3 : 0;
    EXPECT_EQ(static_cast<unsigned char>(c->values[first]), 0xEE) << k.what;
  }

  // A file name longer than its 261 bytes.
  Bytes entry;
  be32(entry, 1);
  be16(entry, 0);
  be16(entry, 0);
  text(entry, std::string(300, 'n'));
  text(entry, "s");
  Bytes wire = head(1, 0, 0);
  Bytes body = data_packet(Bytes(entry.begin(), entry.begin() + 60));
  wire.insert(wire.end(), body.begin(), body.end());
  for (std::size_t at = 60; at < entry.size(); at += 60) {
    body = data_packet(Bytes(entry.begin() + static_cast<long>(at),
                             entry.begin() + static_cast<long>(std::min(entry.size(), at + 60))));
    wire.insert(wire.end(), body.begin(), body.end());
  }
  ZQCREC in{};
  const Received got = receive(wire, c, &in, 0);
  EXPECT_EQ(got.result, -1);
  EXPECT_EQ(zqegerr(s_), ZQETOOBIG);
  EXPECT_NE(got.flags & ZQNFBROKEN, 0u);
  EXPECT_EQ(std::strlen(reinterpret_cast<ZQCDOC*>(c->buffer)->file_name), 260u);
}

constexpr int32_t kMaxFields = 512;  // the information code of the fields a record holds

// A record's bytes after its head, in packets the test channel takes, cut
// between numbers when those take 4 bytes.
Bytes in_packets(const Bytes& payload) {
  Bytes wire;
  for (std::size_t at = 0; at < payload.size(); at += 60) {
    const auto end = payload.begin() + static_cast<long>(std::min(payload.size(), at + 60));
    const Bytes packet = data_packet(Bytes(payload.begin() + static_cast<long>(at), end));
    wire.insert(wire.end(), packet.begin(), packet.end());
  }
  return wire;
}

// count counted binary fields without bytes, then the record status.
Bytes empty_fields(uint32_t count) {
  Bytes body;
  for (uint32_t i = 0; i < count; ++i) {
    be16(body, 0);
    be16(body, 24);
  }
  be16(body, 0);
  return in_packets(body);
}

// Counts at the rooms are taken; a peer that stops inside a value, or whose
// length word says more than follows, leaves the channel given up with the
// fields before it, and nothing written past the bytes that were checked.
TEST_F(RecordWire, AHostilePeerIsReadOnlyIntoTheRoom) {
  ZQCH* c = handle(0);
  ASSERT_NE(c, nullptr);
  void* areas[2] = {};
  void* values[2] = {};
  int32_t capacity = 0;
  ASSERT_EQ(zqchin(s_, c, areas, values, &capacity), 0);
  ASSERT_GT(capacity, 8);
  int32_t max_fields = 0;
  ASSERT_EQ(zqbhgi(s_, collection_, kMaxFields, &max_fields), 0);

  // As many fields as the table holds.
  Bytes wire = head(0, static_cast<uint16_t>(max_fields), 0);
  Bytes body = empty_fields(static_cast<uint32_t>(max_fields));
  wire.insert(wire.end(), body.begin(), body.end());
  ZQCREC in{};
  ASSERT_EQ(receive(wire, c, &in, 0).result, 0) << zqegerr(s_);
  EXPECT_EQ(in.field_count, max_fields);

  // A text that takes the whole value area with its NUL.
  const std::string text(static_cast<std::size_t>(capacity - 1), 'v');
  Bytes rest;
  be16(rest, static_cast<uint32_t>(text.size()));
  be16(rest, 40);
  bytes(rest, text);
  wire = head(0, 1, static_cast<uint16_t>(capacity));
  body = in_packets(rest);
  wire.insert(wire.end(), body.begin(), body.end());
  body = data_packet({0, 0x04});
  wire.insert(wire.end(), body.begin(), body.end());
  in = ZQCREC{};
  ASSERT_EQ(receive(wire, c, &in, 0).result, 0) << zqegerr(s_);
  ASSERT_EQ(in.field_count, 1);
  EXPECT_EQ(in.fields[0].length, capacity - 1);
  EXPECT_EQ(c->values[capacity - 1], '\0');

  struct Case {
    const char* what;
    Bytes rest;  // after a head of two fields and 12 value bytes
    int16_t stored;
  };
  Bytes first;
  be16(first, 3);
  be16(first, 40);
  bytes(first, "abc");
  auto then = [&first](uint32_t length, const std::string& sent) {
    Bytes b = first;
    be16(b, length);
    be16(b, 41);
    bytes(b, sent);
    return b;
  };
  const Case cases[] = {
      {"a hang-up inside the first value", Bytes(first.begin(), first.end() - 1), 0},
      {"a hang-up before the second tag", first, 1},
      {"a length word beyond the bytes that follow", then(7, "defg"), 1},
      {"a hang-up before the status", then(7, "defghij"), 2},
  };
  for (const Case& k : cases) {
    std::memset(c->values, 0xEE, 16);
    wire = head(0, 2, 12);
    body = in_packets(k.rest);
    wire.insert(wire.end(), body.begin(), body.end());
    in = ZQCREC{};
    const Received got = receive(wire, c, &in, 0);
    EXPECT_EQ(got.result, -1) << k.what;
    EXPECT_EQ(got.answer, Bytes({0, 0})) << k.what;
    EXPECT_NE(got.flags & ZQNFBROKEN, 0u) << k.what;
    EXPECT_EQ(in.field_count, k.stored) << k.what;
    EXPECT_EQ(static_cast<unsigned char>(c->values[12]), 0xEE) << k.what << ": past the declared bytes";
  }
}

// A handle of document entries only still holds no more fields and value
// bytes than the collection's records have.
TEST_F(RecordWire, AHandleOfEntriesOnlyRefusesMoreThanARecordHolds) {
  ZQCH* c = handle(ZQCHFENTRIES);
  ASSERT_NE(c, nullptr);
  int32_t max_fields = 0;
  ASSERT_EQ(zqbhgi(s_, collection_, kMaxFields, &max_fields), 0);
  void* areas[2] = {};
  void* values[2] = {};
  int32_t capacity = 0;
  ZQCH* other = handle(0);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(zqchin(s_, other, areas, values, &capacity), 0);
  struct Case {
    const char* what;
    uint32_t fields, values;
  };
  const Case cases[] = {
      {"one field more than a record holds", static_cast<uint32_t>(max_fields) + 1, 0},
      {"one value byte more than a record holds", 1, static_cast<uint32_t>(capacity) + 1},
  };
  for (const Case& k : cases) {
    Bytes wire = head(0, static_cast<uint16_t>(k.fields), static_cast<uint16_t>(k.values));
    const Bytes body = empty_fields(k.fields);
    wire.insert(wire.end(), body.begin(), body.end());
    ZQCREC in{};
    const Received got = receive(wire, c, &in, 0);
    EXPECT_EQ(got.result, -1) << k.what;
    expect_error(ZQETOOBIG, 526);
    ASSERT_GE(got.answer.size(), 4u) << k.what;
    EXPECT_EQ(Bytes(got.answer.begin(), got.answer.begin() + 4), Bytes({0, 1, 0, ZQETOOBIG})) << k.what;
    EXPECT_EQ(in.field_count, 0) << k.what;
  }
}

// A collection whose records may hold more fields than a record buffer's
// 16-bit count says still takes no more than that count from a peer.
TEST_F(RecordWire, NoMoreFieldsThanTheFieldCountSays) {
  const std::string here = current_directory();
  write_file("wide.CFG", "CAT = wide.cat\nCIX = wide.cix\nDCT = c.dct\nREF = c.ref\n");
  ZQBPARM wide{-1, -1, -1, -1, -1, -1, -1, -1, 40000, -1, -1};
  ASSERT_EQ(zqcvcrt(s_, (here + "/wide.cat").c_str(), (here + "/wide.cix").c_str(), &wide, 0), 0) << zqegerr(s_);
  char mode[] = "r";
  const uint16_t collection = zqbxop(s_, "wide", mode, "r");
  ASSERT_NE(collection, 0) << zqegerr(s_);
  ZQCH* c = zqchop(s_, collection, 0, 0, ZQCHFREAD);
  ASSERT_NE(c, nullptr) << zqegerr(s_);
  for (const uint32_t fields : {32767u, 32768u}) {
    Bytes wire = head(0, static_cast<uint16_t>(fields), 0);
    const Bytes body = empty_fields(fields);
    wire.insert(wire.end(), body.begin(), body.end());
    ZQCREC in{};
    const Received got = receive(wire, c, &in, 0);
    if (fields <= INT16_MAX) {
      EXPECT_EQ(got.result, 0) << zqegerr(s_);
      EXPECT_EQ(in.field_count, INT16_MAX);
    } else {
      EXPECT_EQ(got.result, -1);
      expect_error(ZQETOOBIG, 526);
      EXPECT_EQ(in.field_count, 0);
    }
  }
  EXPECT_EQ(zqchcl(s_, c), 0);
  EXPECT_EQ(zqbhcl(s_, collection), 0);
}

// A handle of document entries only takes the record into the session's
// scratch block; a block that cannot be had refuses the record with 14.
TEST_F(RecordWire, AHandleOfEntriesOnlyUsesTheScratchBlock) {
  ZQCH* c = handle(ZQCHFENTRIES);
  ASSERT_NE(c, nullptr);
  Outgoing out("doc1.txt", {{40, "hello"}, {41, "world"}});
  const Bytes wire = send(&out.record, 0);
  ZQCREC in{};
  ASSERT_EQ(receive(wire, c, &in, 0).result, 0) << zqegerr(s_);
  ASSERT_EQ(in.field_count, 2);
  EXPECT_EQ(static_cast<void*>(in.fields), s_->net_scratch);
  EXPECT_EQ(in.fields[1].value, static_cast<char*>(s_->net_scratch) + 2 * sizeof(ZQCFLD) + 6);
  EXPECT_STREQ(static_cast<const char*>(in.fields[1].value), "world");
  EXPECT_GE(s_->net_scratch_size, static_cast<int32_t>(2 * sizeof(ZQCFLD) + 12));

  zq::test::LimitedHeap::Guard heap(500);
  const Received got = receive(head(0, 1, 1000), c, &in, 0);
  EXPECT_EQ(got.result, -1);
  expect_error(ZQENOMEM, 526);
  ASSERT_GE(got.answer.size(), 4u);
  EXPECT_EQ(Bytes(got.answer.begin(), got.answer.begin() + 4), Bytes({0, 1, 0, ZQENOMEM}));
}

TEST_F(RecordWire, TheScratchBlockIsReusedWhileLargeEnough) {
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(zqnscrch(s_, 9, &first, 100), 0);
  ASSERT_EQ(zqnscrch(s_, 9, &second, 50), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(s_->net_scratch_size, 100);
  ASSERT_EQ(zqnscrch(s_, 9, &second, 5000), 0);
  EXPECT_EQ(s_->net_scratch_size, 5000);
  static_cast<char*>(second)[4999] = 1;
  {
    zq::test::LimitedHeap::Guard heap(6000);
    EXPECT_EQ(zqnscrch(s_, 9, &second, 7000), -1);
    expect_error(ZQENOMEM, 9);
    EXPECT_EQ(second, nullptr);
  }
  EXPECT_EQ(zqnscrch(s_, 9, nullptr, 10), -1);
  expect_error(ZQEARG, 9);
  ASSERT_EQ(zqnscrch(s_, 9, &first, 10), 0);  // freed with the session
}

TEST_F(RecordWire, StoredNames) {
  char out[256];
  ASSERT_EQ(zqcti(s_, "a\\b.txt", out, sizeof out, 1), 0);
  EXPECT_STREQ(out, "A/B.TXT");
  ASSERT_EQ(zqcti(s_, "a\\b.txt", out, sizeof out, 0), 0);
  EXPECT_STREQ(out, "a/b.txt");
  EXPECT_EQ(zqcti(s_, std::string(300, 'x').c_str(), out, sizeof out, 0), -1);
  expect_error(ZQERECFULL, 67);

  ZQCDOC entry{};
  std::strcpy(entry.file_name, "dir/Caf\xC2" "e\\x");
  std::strcpy(entry.filters, "s");
  ZQCREC record{};
  record.entries = &entry;
  EXPECT_EQ(zqctncs(s_, &record, 0), 0) << "no entry: nothing to do";
  EXPECT_STREQ(entry.file_name, "dir/Caf\xC2" "e\\x");
  record.entry_count = 1;
  ASSERT_EQ(zqctncs(s_, &record, 0), 0);
  EXPECT_STREQ(entry.file_name, "dir/Caf\xE9\\x") << "no separator changes";
  std::strcpy(entry.file_name, "dir/Caf\xC2" "e\\x");
  ASSERT_EQ(zqctncs(s_, &record, 1), 0);
  EXPECT_STREQ(entry.file_name, "dir/Caf\xE9/x");
}

// A stream read of a server's record (request 8, mode 1): the record of
// the reply is read, then the read fails with 62, since the server's stream
// cannot be attached; the rest of the reply is not read, so the connection
// is given up and the collection no longer holds it.
// A stream read of a server's record: the record, then the server's read
// stream announced after it becomes the handle's read stream, which the
// handle keeps after its close; the close tells the server.
TEST_F(RecordWire, AStreamReadOfAServerAttachesItsStream) {
  ZQCH* c = handle(0);
  ASSERT_NE(c, nullptr);
  Bytes first;
  be32(first, 1);  // "C2": the record read and its status
  be16(first, 0);
  be16(first, 0);  // "2": success
  be32(first, 1);  // the record's head: record 1, one entry, no fields, no value bytes
  for (const uint32_t v : {1u, 0u, 0u}) be16(first, v);
  Bytes rest;
  be32(rest, 0x12345678);
  be16(rest, 32);
  be16(rest, 1);
  text(rest, "doc1.txt");
  text(rest, "s");
  be16(rest, 0x04);
  be32(rest, 0x01020304);
  Bytes announcement;
  be32(announcement, 9);  // the stream id, a read stream, status 0, one position word
  for (const uint32_t v : {1u, 0u, 1u}) be16(announcement, v);
  be32(announcement, 0xA1B2C3D4);
  Line line;
  for (const Bytes& p : {data_packet(first), data_packet(rest), data_packet(announcement), data_packet({0, 0})}) {
    line.incoming.insert(line.incoming.end(), p.begin(), p.end());
  }
  Channel channel(s_, &line);
  void* object = nullptr;
  ASSERT_EQ(zqpphtop(s_, collection_, &object), 0);
  auto* h = static_cast<ZQBH*>(object);
  auto* v = reinterpret_cast<ZQCVOL*>(reinterpret_cast<char*>(h) + h->volume_offset);
  h->flags |= ZQBHFREMOTE;
  h->connection = channel.block;
  c->connection = channel.block;
  c->remote_id = 3;
  ZQCREC r{};
  r.record = 1;
  EXPECT_EQ(zqcrread(c, h, v, &r, 1, 3, nullptr, 0, ZQCRSTREAM), 0) << zqegerr(s_);
  EXPECT_EQ(r.record, 1);
  ASSERT_EQ(r.entry_count, 1);
  EXPECT_STREQ(r.entries[0].file_name, "doc1.txt");
  EXPECT_EQ(r.write_time, 0x01020304u);
  ZQSTREAM* stream = c->read_stream;
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->flags, ZQSFOPEN | ZQSFREM | ZQSFNOFR);
  EXPECT_EQ(stream->remote_id, 9);
  EXPECT_EQ(stream->connection, channel.block);
  EXPECT_EQ(stream->nwords, 2);
  EXPECT_EQ(stream->bufsize, Channel::kPacketSize - 4 - 8);
  ZQSPOS at[2] = {};
  ASSERT_EQ(zqftell(stream, at), 0);
  EXPECT_EQ(at[0], 0u);
  const unsigned char raw[] = {0xA1, 0xB2, 0xC3, 0xD4};  // the server's word, as it sent it
  ZQSPOS word = 0;
  std::memcpy(&word, raw, sizeof word);
  EXPECT_EQ(at[1], word);
  EXPECT_EQ(zqfclose(stream), 0) << zqegerr(s_);
  EXPECT_EQ(c->read_stream, stream);  // kept for the handle's next read
  EXPECT_EQ(stream->flags, 0);
  EXPECT_EQ(line.read_at, line.incoming.size());
  EXPECT_EQ(channel.block->flags & ZQNFBROKEN, 0u);
  EXPECT_EQ(h->connection, channel.block);
  // The request: opcode, catalog id, record, how, no letter "n", mode 1,
  // then selection 3 and no ids; then the go-on of the record; then the
  // close of stream 9 with no error bit.
  Bytes request;
  be16(request, 8);
  be32(request, 3);
  be32(request, 1);
  for (const uint32_t w : {1u, 0u, 1u, 3u, 0u, 0u}) be16(request, w);
  be16(request, 18);
  be32(request, 9);
  be16(request, 0);
  EXPECT_EQ(payloads(line.written), request);
  h->flags &= static_cast<uint16_t>(~ZQBHFREMOTE);
  c->connection = nullptr;
  EXPECT_EQ(zqppptoh(s_, h, nullptr), 0);
}

}  // namespace
