// Fuzz target: a collection's configuration file read into its block.
//
// Input: the text of the .CFG. The target reads it with zqfgrd and again
// with zqfgrdo, whose member lines it then takes with zqfgrm until the end,
// looks a few keys up with zqfgrk, and builds the component path area of a
// block that was read. A block read is well formed: its pairs end within
// ZQCFGSIZE bytes, its last key is PTH holding a directory that ends in
// "/", and every value holds at most 256 characters; a block that was not
// read is empty. Both reads agree, the member lines that zqfgrdo checked
// read to their end without an error, and every path rebuilt from the area
// is the value of its key.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/catalog/component_paths.h"
#include "bpi/catalog/config_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr std::size_t kLongestValue = 256;  // 255 characters, or a directory and its "/"
constexpr int kMemberBound = 100000;        // more member lines than an input can hold

// Checks the pairs of a block that was read and returns the bytes they take
// with the empty key.
std::size_t check_block(const ZQCFG& block) {
  std::size_t at = 0;
  const char* last_key = nullptr;
  const char* last_value = nullptr;
  const std::size_t size = sizeof block.bytes;
  while (block.bytes[at] != '\0') {
    const std::size_t key_length = strnlen(block.bytes + at, size - at);
    if (at + key_length + 1 >= size) stop("a key without its end");
    last_key = block.bytes + at;
    at += key_length + 1;
    const std::size_t value_length = strnlen(block.bytes + at, size - at);
    if (at + value_length + 1 >= size) stop("a value without its end");
    if (value_length > kLongestValue) stop("a value longer than a value may be");
    last_value = block.bytes + at;
    at += value_length + 1;
  }
  if (last_key == nullptr || std::strcmp(last_key, "PTH") != 0) stop("a block whose last key is not PTH");
  const std::size_t length = std::strlen(last_value);
  if (length == 0 || last_value[length - 1] != '/') stop("a document directory without its \"/\"");
  return at + 1;
}

void check_paths(ZQSESS* s, const ZQCFG& block) {
  const int32_t size = zqbhpset(s, nullptr, &block);
  if (size < static_cast<int32_t>(sizeof(zq::ComponentPathArea)) || size % 4 != 0) stop("a wrong area size");
  std::vector<uint32_t> words(static_cast<std::size_t>(size) / 4);
  if (zqbhpset(s, words.data(), &block) != size) stop("the area filled differs from its size");
  const char* keys[zq::kComponentCount] = {nullptr, nullptr, "DCT", "REF", "DYX", "STP", "PTH"};
  for (int32_t n = 0; n < zq::kComponentCount; ++n) {
    char out[zq::kComponentPathRoom];
    const int32_t result = zq::rebuild_component_path(words.data(), n, out);
    if (std::memchr(out, '\0', sizeof out) == nullptr) stop("a rebuilt path without its end");
    if (keys[n] == nullptr) continue;
    const char* value = zq::find_config_value(&block, keys[n]);
    if ((value == nullptr) != (result != 0)) stop("a component present in one and absent in the other");
    if (value != nullptr && std::strcmp(value, out) != 0) stop("a rebuilt path that is not its value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  zq::fuzz::write_file("C.CFG", data, size);
  ZQBLOC locator{};
  const std::string directory = zq::fuzz::work_directory() + "/";
  std::strcpy(locator.path, (directory + "C.CFG").c_str());
  std::strcpy(locator.directory, directory.c_str());

  ZQCFG block;
  const int32_t read = zqfgrd(s, &locator, &block);
  if (read != 0 && read != -1) stop("zqfgrd gave neither 0 nor -1");
  if (read != 0 && (block.bytes[0] != '\0' || block.bytes[1] != '\0')) stop("a failed read left a block");
  std::size_t used = read == 0 ? check_block(block) : 2;

  ZQCFG again;
  ZQSTREAM* members = nullptr;
  if (zqfgrdo(s, &locator, &again, &members) != read) stop("zqfgrd and zqfgrdo disagree");
  if (std::memcmp(block.bytes, again.bytes, used) != 0) stop("zqfgrd and zqfgrdo read different blocks");
  if (members != nullptr) {
    if (zq::find_config_value(&block, "PTH") == nullptr) stop("members of a block that was not read");
    char buffer[zq::kMemberRoom];
    int lines = 0;
    while (zqfgrm(s, &locator, buffer, members) == buffer) {
      if (std::memchr(buffer, '\0', sizeof buffer) == nullptr) stop("a member without its end");
      if (++lines > kMemberBound) stop("member lines without an end");
    }
    if (zqegerr(s) != 0) stop("zqfgrm failed on member lines that zqfgrdo had checked");
  }

  for (const char* key : {"CAT", "PTH", "COL1", "OPT", ""}) {
    const char* value = zqfgrk(s, key, &block);
    if (value == nullptr) continue;
    if (value < block.bytes || value >= block.bytes + used) stop("a value outside its block");
  }
  if (read == 0) check_paths(s, block);
  return 0;
}
