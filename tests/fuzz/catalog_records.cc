// Fuzz target: catalog records as they come from disk (a damaged or foreign
// data file and index file), read through the driver table.
//
// Input: that of every catalog target (zq::fuzz::catalog_input): a control
// byte, the data file's length (2 bytes, big-endian), the data file, then the
// index file; bit 0 of the control byte opens the data file alone, as a
// sequential volume. An input without it is read both ways: as given, and
// its data file alone, with the magic of a sequential volume, as one.
// The target opens the volume for reading, shared, steps from the first
// record to the last, reads each record's status and every field of it with
// read flags 3 to the end of its value, steps a sequential volume back from
// the last record to the first, then reads the header record the same way,
// and closes the volume. Every failure must leave an error. The
// walks are bounded here (records, fields, bytes of a value), and the
// driver's own bounds (blocks per record) must stop every damaged chain
// before them.
#include <cstdint>
#include <cstring>

#include "bpi/catalog/volume.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr int32_t kMostRecords = 2048;
constexpr int32_t kDayTextLength = 8;
constexpr unsigned char kSequentialMagic = 0xEF;

void expect_error(ZQSESS* s, const char* what) {
  if (zqegerr(s) == 0) stop(what);
}

// Reads every field of an open read stream; the stream is closed and freed.
void read_fields(ZQSESS* s, ZQSTREAM* stream, const ZQCDESC* d) {
  uint16_t id = 0;
  int32_t position = 0;
  int32_t length = 0;
  int64_t fields = 0;
  // What the blocks a record may have can hold at most.
  const int64_t most_bytes = int64_t{d->block_size} * d->max_blocks;
  while (zqcdgnxt(stream, &id, &position, &length, 1) == 0) {
    if (++fields > most_bytes) stop("a record with more fields than its blocks can hold");
    if (id == 0) stop("a field with id 0");
    int64_t bytes = 0;
    while (ZQFGETC(stream) >= 0) {
      if (++bytes > most_bytes + kDayTextLength) stop("a value longer than its record");
    }
  }
  if (zqegerr(s) == 0) stop("the end of a record without an error");
  const bool caller_memory = (stream->flags & ZQSFNOFR) != 0;
  if (zqfclose(stream) != 0) expect_error(s, "a failed close without an error");
  if (caller_memory) zqfbfr(stream);
}

// Steps a sequential volume back from its last record: every step goes before
// the block it began at, unless it stands at a block that cannot be read,
// which the status read there reports.
void walk_back(ZQSESS* s, ZQCVOL* v, ZQCDESC* d) {
  const ZQCDRV& driver = zqcvsw[1];
  ZQCPOS position{0, 0};
  int32_t stepped = driver.step(v, d, &position, ZQCSLAST);
  for (int32_t records = 0; stepped == 0 && records < kMostRecords; ++records) {
    const int32_t before = position.record;
    stepped = driver.step(v, d, &position, ZQCSPREV);
    if (stepped == 0 && position.record >= before) {
      ZQCPOS status = position;
      if (driver.sget(v, d, &status, ZQCSPREV) == 0) stop("a step backward that does not move backward");
      expect_error(s, "a failed status read without an error");
      break;
    }
  }
  if (stepped < 0) expect_error(s, "a failed step without an error");
}

// Opens the input's volume and walks it (see the opening comment).
void walk(ZQSESS* s, const zq::fuzz::CatalogInput& input) {
  ZQCVOL volume{};
  ZQCDESC descriptor{};
  if (zq::fuzz::open_catalog(s, input, &volume, &descriptor) != 0) return;
  const ZQCDRV& driver = zqcvsw[descriptor.kind];
  ZQCPOS position{0, 0};
  int32_t stepped = driver.step(&volume, &descriptor, &position, ZQCSFIRST);
  for (int32_t records = 0; stepped == 0 && records < kMostRecords; ++records) {
    ZQCPOS status = position;
    const bool has_status = driver.sget(&volume, &descriptor, &status, 0) == 0;
    if (!has_status) expect_error(s, "a failed status read without an error");
    ZQCPOS at = position;
    ZQSTREAM* stream = driver.rd(&volume, &descriptor, nullptr, &at, nullptr, 0, 3, 0);
    if (stream == nullptr) {
      expect_error(s, "a failed record read without an error");
    } else {
      read_fields(s, stream, &descriptor);
    }
    const int32_t before = position.record;
    stepped = driver.step(&volume, &descriptor, &position, ZQCSNEXT);
    if (stepped == 0 && position.record <= before) {
      // A sequential step stands at a block it cannot read, which the status
      // read has reported.
      if (descriptor.kind == 0 || has_status) stop("a step forward that does not move forward");
      break;
    }
  }
  if (stepped < 0) expect_error(s, "a failed step without an error");
  if (descriptor.kind == 1) walk_back(s, &volume, &descriptor);
  ZQSTREAM* header = driver.rd(&volume, &descriptor, nullptr, nullptr, nullptr, 0, 3 | ZQCRHEADER, 0);
  if (header == nullptr) {
    expect_error(s, "a failed header record read without an error");
  } else {
    read_fields(s, header, &descriptor);
  }
  if (volume.stream_state != 0 || volume.read_streams != 0) stop("a stream count left after every close");
  if (zqcvclse(&volume, &descriptor) != 0) stop("the close failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  zq::fuzz::CatalogInput input = zq::fuzz::catalog_input(data, size);
  walk(s, input);
  if (!input.sequential && input.data.size() > 1) {
    input.sequential = true;
    input.data[1] = static_cast<char>(kSequentialMagic);
    walk(s, input);
  }
  return 0;
}
