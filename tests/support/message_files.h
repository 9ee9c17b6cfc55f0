// message_files.h: message containers of a case's own, written into the
// working directory by the build's own tool from a source text (the format
// of data/messages.txt), and patched byte by byte where a case needs bytes
// the source format cannot hold or a damaged file.
#ifndef ZQ_TESTS_SUPPORT_MESSAGE_FILES_H
#define ZQ_TESTS_SUPPORT_MESSAGE_FILES_H

#include <cstdlib>
#include <string>

#include "tests/support/files.h"

namespace zq::test {

inline constexpr char kContainer[] = "zelquor.zqc";

// Writes source as messages.txt and the container made from it.
inline bool make_container(const std::string& source) {
  write_file("messages.txt", source);
  const std::string tool = std::string(ZQ_TEST_DATA_DIR) + "/../../tools/zqmake_message_file";
  return std::system((tool + " messages.txt " + kContainer).c_str()) == 0;
}

// Replaces the first occurrence of from with to (same length) in the container.
inline bool patch_container(const std::string& from, const std::string& to) {
  std::string bytes = read_file(kContainer);
  const std::size_t at = bytes.find(from);
  if (at == std::string::npos || from.size() != to.size()) return false;
  bytes.replace(at, from.size(), to);
  write_file(kContainer, bytes);
  return true;
}

}  // namespace zq::test

#endif  // ZQ_TESTS_SUPPORT_MESSAGE_FILES_H
