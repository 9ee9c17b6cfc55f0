// Fuzz target: catalog volume files as they come from disk (a damaged or
// foreign data file and index file).
//
// Input: a control byte, the data file's length (2 bytes, big-endian), the
// data file, then the index file (the rest). Bit 0 of the control byte opens
// the data file alone, as a sequential volume. The target opens the volume
// for reading, shared, reads every attribute code, and on an indexed volume
// follows the chain from every block (as many as code 129 counts) with the
// owner its trailer names, checking each step against the trailer bytes of
// the input; then it closes the volume. The walks are bounded here: a chain
// may run into itself, and following it is the caller's loop.
#include <cstdint>
#include <cstring>

#include "bpi/catalog/volume.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr int32_t kMostSteps = 4096;

const int32_t kCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 32, 64, 128, 129, 130, 131,
                          201, 211, 212, 213, 256, 512, 1024, 4096, -1};

// The W-byte big-endian number at offset of the input's data file, or -1
// when the file ends before it.
int64_t number_at(const uint8_t* data, std::size_t size, uint64_t offset, int32_t width) {
  if (offset + static_cast<uint64_t>(width) > size) return -1;
  uint64_t value = 0;
  for (int32_t i = 0; i < width; ++i) value = value << 8 | data[offset + static_cast<uint64_t>(i)];
  return static_cast<int64_t>(value);
}

void walk_chains(ZQCVOL* v, ZQCDESC* d, const uint8_t* data, std::size_t size, int32_t blocks) {
  const int32_t width = v->width;
  const auto trailer_of = [&](uint64_t block) {
    return v->header_size + (block - 1) * d->block_size + d->block_size - 2u * static_cast<uint32_t>(width);
  };
  int32_t steps = 0;
  for (int32_t first = 1; first <= blocks && steps < kMostSteps; ++first) {
    const int64_t owner = number_at(data, size, trailer_of(static_cast<uint64_t>(first)), width);
    if (owner < 0) stop("a block counted by code 129 ends beyond the file");
    uint64_t block = static_cast<uint64_t>(first);
    while (block != 0 && steps++ < kMostSteps) {
      const int64_t next = zqcvnxtb(v, d, static_cast<uint32_t>(block), static_cast<uint32_t>(owner));
      const uint64_t at = trailer_of(block);
      const int64_t held = number_at(data, size, at, width);
      const int64_t expected = number_at(data, size, at + static_cast<uint64_t>(width), width);
      if (next < 0) {
        if (zqegerr(v->session) != ZQEBADCAT) stop("a chain step failed with another error than 28");
        if (held == owner) stop("a step over a block of its owner failed");
        break;
      }
      if (held != owner || next != expected) stop("a chain step does not match the trailer");
      block = static_cast<uint64_t>(next);
    }
  }
  // A block that is not the owner's is refused.
  if (blocks > 0) {
    const int64_t owner = number_at(data, size, trailer_of(1), width);
    if (zqcvnxtb(v, d, 1, static_cast<uint32_t>(owner) ^ 1u) >= 0) stop("a step with the wrong owner went on");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zq::fuzz::CatalogInput input = zq::fuzz::catalog_input(data, size);
  const std::string& data_file = input.data;
  const auto* data_bytes = reinterpret_cast<const uint8_t*>(data_file.data());
  const bool is_sequential = input.sequential;

  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  ZQCVOL volume{};
  ZQCDESC descriptor{};
  if (zq::fuzz::open_catalog(s, input, &volume, &descriptor) != 0) return 0;
  if (descriptor.block_size < 4 * volume.entry_size) stop("an open accepted a block smaller than its trailer");
  if (is_sequential && descriptor.block_size > 128) stop("a sequential open accepted a block over 128 bytes");
  int32_t blocks = 0;
  for (int32_t code : kCodes) {
    unsigned char out[4] = {};
    if (zqcvstat(&volume, &descriptor, code, out) != 0) continue;
    if (code == 129) std::memcpy(&blocks, out, sizeof blocks);
  }
  if (blocks < 0 || static_cast<std::size_t>(blocks) * descriptor.block_size > data_file.size()) {
    stop("code 129 counts blocks the file does not hold");
  }
  if (!is_sequential) {
    (void)zqcvfree(&volume, &descriptor);
    walk_chains(&volume, &descriptor, data_bytes, data_file.size(), blocks);
  }
  if (zqcvclse(&volume, &descriptor) != 0) stop("the close failed");
  return 0;
}
