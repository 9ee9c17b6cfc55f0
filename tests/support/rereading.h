// rereading.h: a chain read to its end with its position taken as it goes,
// then sought back to each position and read on, for the tests and fuzz
// targets of filters that keep their state in their position words. It uses
// only the public interface and no test framework.
#ifndef ZQ_TESTS_SUPPORT_REREADING_H
#define ZQ_TESTS_SUPPORT_REREADING_H

#include <cstddef>
#include <string>
#include <vector>

#include "bpi/zq.h"

namespace zq::test {

// What a reading found: its bytes, and the first fault (empty when every
// seek back read the same bytes again).
struct Reread {
  std::string read;
  std::string fault;
};

// Reads chain to its end, taking its position before every step-th byte,
// then seeks back to each position, the last first, and reads to the end
// again. More than limit bytes is a fault: a filter that writes without end.
inline Reread read_and_reread(ZQSTREAM* chain, std::size_t step, std::size_t limit) {
  Reread r;
  const int32_t words = zqftsize(chain);
  if (words <= 0 || words > 16) return {{}, "a chain position of absurd size"};
  std::vector<std::vector<ZQSPOS>> positions;
  std::vector<std::size_t> offsets;
  for (;;) {
    if (r.read.size() % step == 0) {
      std::vector<ZQSPOS> at(static_cast<std::size_t>(words));
      if (zqftell(chain, at.data()) != 0) return {r.read, "a tell failed"};
      positions.push_back(at);
      offsets.push_back(r.read.size());
    }
    const int32_t c = ZQFGETC(chain);
    if (c < 0) break;
    r.read.push_back(static_cast<char>(c));
    if (r.read.size() > limit) return {r.read, "a filter wrote without end"};
  }
  if (ZQFGETC(chain) >= 0) return {r.read, "a filter read on after its end"};
  for (std::size_t i = positions.size(); i-- > 0;) {
    const std::string at = " at byte " + std::to_string(offsets[i]);
    if (zqfseek(chain, positions[i].data()) != 0) return {r.read, "a seek back failed" + at};
    std::string again;
    for (int32_t c = ZQFGETC(chain); c >= 0; c = ZQFGETC(chain)) {
      again.push_back(static_cast<char>(c));
      if (again.size() > limit) return {r.read, "a filter wrote without end" + at};
    }
    if (again != r.read.substr(offsets[i])) return {r.read, "a seek back read other bytes" + at};
  }
  return r;
}

// Opens spec over file_name, rereads it (above) and closes it.
inline Reread reread_file(ZQSESS* s, const char* file_name, const char* spec, std::size_t step, std::size_t limit) {
  ZQSTREAM* chain = zqfopn(s, file_name, spec);
  if (chain == nullptr) return {{}, "the chain did not open"};
  Reread r = read_and_reread(chain, step, limit);
  if (zqfclose(chain) != 0 && r.fault.empty()) r.fault = "a close after reading failed";
  return r;
}

}  // namespace zq::test

#endif  // ZQ_TESTS_SUPPORT_REREADING_H
