// Fuzz target: archive members ("A7" and cpio headers) read through the
// source filter "s" with member offsets.
//
// Input: two bytes of a position word for a seek, then the archive. The
// target walks the members from offset 0, each at the end of the one before
// (the first through a filter chain, the others through standalone source
// layers, so that the descriptor cache serves them), reads each to its end,
// rewinds it and reads it again, which must give the same bytes, seeks to
// the input's position and reads on, and tries the input's position as a
// member offset as well. A member layer reads nothing before or after its
// data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bpi/runtime/source_filter.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr const char* kPath = "input.a7";
constexpr int kMostMembers = 64;

std::string read_all(ZQSTREAM* layer, std::size_t most) {
  std::string bytes;
  for (int32_t c = zqfgetc(layer); c >= 0; c = zqfgetc(layer)) {
    bytes.push_back(static_cast<char>(c));
    if (bytes.size() > most) stop("a member reads on past its archive");
  }
  return bytes;
}

// Reads the open member layer; returns the offset of the next member, or -1.
int64_t exercise(ZQSTREAM* layer, std::size_t file_size, uint16_t seek_word) {
  const int32_t words = zqftsize(layer);
  if (words <= 0 || words > 64) stop("a member position of absurd size");
  std::vector<ZQSPOS> start(static_cast<std::size_t>(words)), elsewhere(static_cast<std::size_t>(words));
  // A member layer reads its own data and nothing else of the archive.
  const bool member = zq::source_is_live(layer) && (layer->flags & ZQSFMEMB) != 0 && layer->words != nullptr &&
                      layer->nwords >= zq::kMemberPositionWords;
  const int64_t data = member ? layer->words[zq::kMemberData] : 0;
  const int64_t end = member ? layer->words[zq::kMemberEnd] : INT64_MAX;
  const auto reads_within = [&](const std::string& bytes, int64_t from) {
    if (static_cast<int64_t>(bytes.size()) > end - from) stop("a member reads past its data");
  };
  const bool told = zqftell(layer, start.data()) == 0;
  const std::string first = read_all(layer, file_size);
  if (told) reads_within(first, start[0]);
  if (told && zqfseek(layer, start.data()) == 0 && read_all(layer, file_size) != first) {
    stop("a member reads differently after a rewind");
  }
  elsewhere = start;
  elsewhere[0] = seek_word;
  if (zqfseek(layer, elsewhere.data()) == 0) reads_within(read_all(layer, file_size), seek_word);
  if (member && data > 0) {
    elsewhere[0] = static_cast<ZQSPOS>(data - 1);
    if (zqfseek(layer, elsewhere.data()) == 0) stop("a member seeks before its data");
  }
  int64_t next = -1;
  if (zq::source_is_live(layer) && layer->words != nullptr && layer->nwords >= zq::kMemberPositionWords) {
    next = layer->words[zq::kMemberEnd];
  }
  (void)zqfclose(layer);
  return next;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const uint16_t seek_word = input.word();
  zq::fuzz::write_file(kPath, input.data(), input.size());
  const std::size_t file_size = input.size();

  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  int64_t offset = 0;
  for (int member = 0; member < kMostMembers && offset >= 0 && static_cast<std::size_t>(offset) < file_size;
       ++member) {
    ZQSTREAM* layer = member == 0 ? zqfopn(s, kPath, ("s" + std::to_string(offset)).c_str())
                                  : zqfsopn(s, kPath, std::to_string(offset).c_str());
    if (layer == nullptr) break;
    const int64_t next = exercise(layer, file_size, seek_word);
    if (next >= 0 && next <= offset) stop("a member ends before it starts");
    offset = next;
  }
  if (ZQSTREAM* layer = zqfsopn(s, kPath, std::to_string(seek_word).c_str()); layer != nullptr) {
    (void)exercise(layer, file_size, 0);
  }
  return 0;
}
