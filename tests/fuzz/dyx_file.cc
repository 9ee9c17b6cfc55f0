// Fuzz target: dynamic index files as they come from disk (a damaged or
// foreign DYX: its header, its nodes and their entry headers).
//
// Input: a control byte, then the file. Bit 0 of the control byte asks the
// open for a recognised file (0x08). The target opens the file for reading,
// reads every node from the root to the allocation end (at most kMostNodes)
// and decodes every entry header of a node read, stepping over the key and
// data bytes each header names while they stay inside the node's used
// bytes; every decoded header must fit the coding's limits. Then it takes
// and releases a search's lock and closes the state.
#include <cstdint>

#include "bpi/index/dynamic_index.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;
namespace dyx = zq::dyx;

constexpr int32_t kMostNodes = 64;

// Decodes the entries of a node read into t's first buffer.
void walk_entries(const ZQYBT* t, const ZQYNODE& node) {
  int32_t at = node.first;
  for (int32_t n = 0; n < node.entries && at >= dyx::kNodeHeader && at < node.used; ++n) {
    if (at + dyx::kMostEntryHeader > t->buffer_size) return;
    ZQYHDR header{};
    const int32_t length = zqygethd(node.bytes + at, &header);
    if (length != header.header_length || length < 5 || length > dyx::kMostEntryHeader) stop("a header length");
    if (header.prefix < 0 || header.prefix > 255 || header.suffix < 0 || header.suffix > 255 ||
        header.data_length < 0 || header.data_length > 255)
      stop("a length outside a byte");
    if (header.cid == 0 || header.part == 0) stop("a coded 0 handed out as a value");
    at += length + header.suffix + header.data_length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const uint8_t control = input.byte();
  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  ZQYBT* t = zq::fuzz::open_dyx(s, input.data(), input.size(), (control & 1) != 0);
  if (t == nullptr) return 0;
  if (t->buffer_size < t->node_size) stop("node buffers smaller than the node size");
  const int64_t end = static_cast<int64_t>(input.size());
  for (int32_t n = 0; n < kMostNodes; ++n) {
    const int64_t offset = static_cast<int64_t>(dyx::kRoot) + static_cast<int64_t>(n) * t->node_size;
    if (offset >= end || t->node_size <= 0) break;
    ZQYNODE* node = zqyndrd(t, static_cast<int32_t>(offset), &t->nodes[0]);
    if (node == nullptr) continue;
    if (node->used > t->node_size || node->level > t->height - 1) stop("a node read that does not fit");
    walk_entries(t, *node);
  }
  if (zqylock(s, t, 0) == 0 && zqyunlock(s, t, 0) != 0) stop("an unlock of a lock held");
  if (zqyibcls(s, t, 1) != 0) stop("the close failed");
  return 0;
}
