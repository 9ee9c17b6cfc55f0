// wire.h: the tests' own encoding of protocol packets, for scripted peers:
// big-endian numbers, packets with their 3-byte header and failure replies.
#ifndef ZQ_TESTS_NET_WIRE_H
#define ZQ_TESTS_NET_WIRE_H

#include <cstdint>
#include <string>
#include <vector>

namespace zq::test {

using Bytes = std::vector<unsigned char>;

inline void be16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
inline void be32(Bytes& b, uint32_t v) {
  be16(b, v >> 16);
  be16(b, v);
}
// A packet of the type: header (type, whole length) and payload.
inline Bytes packet(unsigned char type, const Bytes& payload) {
  Bytes p{type};
  be16(p, static_cast<uint32_t>(payload.size() + 3));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}
inline Bytes data_packet(const Bytes& payload) { return packet(2, payload); }

// A failure reply: status 1 and the error record, as servers before version
// 65 send it (no text), or with its text.
inline Bytes refusal(uint32_t error, uint32_t sub, uint32_t who) {
  Bytes b;
  for (const uint32_t v : {1u, error, sub, who}) be16(b, v);
  return data_packet(b);
}
inline Bytes refusal(uint32_t error, uint32_t sub, uint32_t who, const std::string& text) {
  Bytes b;
  for (const uint32_t v : {1u, error, sub, who, static_cast<uint32_t>(text.size())}) be16(b, v);
  b.insert(b.end(), text.begin(), text.end());
  return data_packet(b);
}

}  // namespace zq::test

#endif  // ZQ_TESTS_NET_WIRE_H
