// files.h: whole files read and written in one call, for fixtures that set
// files up and for checks of what the engine wrote. Bytes go as they are
// (binary mode); a file that cannot be read reads as empty.
#ifndef ZQ_TESTS_SUPPORT_FILES_H
#define ZQ_TESTS_SUPPORT_FILES_H

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zq::test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file and writes bytes into it.
inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zq::test

#endif  // ZQ_TESTS_SUPPORT_FILES_H
