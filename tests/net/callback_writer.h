// callback_writer.h: call-back packets of codes 0 to 2 in their wire form,
// for the test server and for scripted peers. Each packet is of type 1 and
// carries the 16-bit code and then the values its client-side handler reads:
//   0 search progress   "iHi", then "e" (status < 0) or one "C" per
//                       collection and, when finished (status > 0), "eT2"
//   1 index progress    "Hi4Cs" to peers of version 65 on, "HiCs" before;
//                       "e" after it for the statuses 10 and 14
//   2 query completion  "Hi", then "e" (status < 0) or, when finished
//                       (status > 0), chunks "2" size and the bytes, ended
//                       by a size of 0
// An error record carries its text only to peers of version 65 on.
#ifndef ZQ_TESTS_NET_CALLBACK_WRITER_H
#define ZQ_TESTS_NET_CALLBACK_WRITER_H

#include <cstdint>
#include <span>
#include <string>

#include "tests/net/wire.h"

namespace zq::test {

constexpr unsigned char kCallBackPacket = 1;
constexpr uint16_t kTextFromVersion = 65;

struct WireError {
  uint16_t error = 0;
  uint16_t sub = 0;
  uint16_t who = 0;
  std::string text;
};

inline void put_error(Bytes& b, const WireError& e, uint16_t version) {
  for (const uint32_t v : {uint32_t{e.error}, uint32_t{e.sub}, uint32_t{e.who}}) be16(b, v);
  if (version < kTextFromVersion) return;
  be16(b, static_cast<uint32_t>(e.text.size()));
  b.insert(b.end(), e.text.begin(), e.text.end());
}

// The "i" of the wire: the low 16 bits of an int.
inline void put_int(Bytes& b, int32_t v) { be16(b, static_cast<uint32_t>(v) & 0xFFFFu); }

inline Bytes callback_packet(uint16_t code, const Bytes& values) {
  Bytes payload;
  be16(payload, code);
  payload.insert(payload.end(), values.begin(), values.end());
  return packet(kCallBackPacket, payload);
}

// Code 0: progress of search part `source` of the client's search handle.
inline Bytes search_progress(uint16_t version, uint32_t handle, int32_t status, int32_t source,
                             std::span<const uint32_t> hit_counts, const WireError& error = {},
                             uint32_t time = 0, uint16_t order = 0) {
  Bytes v;
  put_int(v, status);
  be32(v, handle);
  put_int(v, source);
  if (status < 0) {
    put_error(v, error, version);
    return callback_packet(0, v);
  }
  for (const uint32_t hits : hit_counts) be32(v, hits);
  if (status > 0) {
    put_error(v, error, version);
    be32(v, time);
    be16(v, order);
  }
  return callback_packet(0, v);
}

// Code 1: progress of the client's build on the server.
inline Bytes index_progress(uint16_t version, uint32_t handle, int32_t status, uint32_t problems, uint32_t cid,
                            const std::string& text, const WireError& error = {}) {
  Bytes v;
  be32(v, handle);
  put_int(v, status);
  if (version >= kTextFromVersion) be32(v, problems);
  be32(v, cid);
  v.insert(v.end(), text.begin(), text.end());
  v.push_back(0);
  if (status == 10 || status == 14) put_error(v, error, version);
  return callback_packet(1, v);
}

// Code 2: completion of the client's query handle, with its output in
// chunks when it finished.
inline Bytes query_completion(uint16_t version, uint32_t handle, int32_t status,
                              std::span<const Bytes> chunks = {}, const WireError& error = {}) {
  Bytes v;
  be32(v, handle);
  put_int(v, status);
  if (status < 0) put_error(v, error, version);
  if (status > 0) {
    for (const Bytes& chunk : chunks) {
      be16(v, static_cast<uint32_t>(chunk.size()));
      v.insert(v.end(), chunk.begin(), chunk.end());
    }
    be16(v, 0);
  }
  return callback_packet(2, v);
}

}  // namespace zq::test

#endif  // ZQ_TESTS_NET_CALLBACK_WRITER_H
