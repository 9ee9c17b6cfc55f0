// wire.h: the tests' own encoding of protocol packets, for scripted peers:
// big-endian numbers and packets with their 3-byte header.
#ifndef ZQ_TESTS_NET_WIRE_H
#define ZQ_TESTS_NET_WIRE_H

#include <cstdint>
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

}  // namespace zq::test

#endif  // ZQ_TESTS_NET_WIRE_H
