// Fuzz target: object files as they come from disk (a damaged message file
// or search store).
//
// Input: a control byte, a 4-byte bookmark, then the file. Bit 0 of the
// control byte opens the file in native byte order; the rest picks the
// object deleted. The target opens the file, walks its directory, reads
// every object to its end through records or bytes, returns to the bookmark
// in the first record object and writes and reads a record there, deletes
// one object, creates one, writes into it and closes the file; then it opens
// the file again and walks it once more.
// Every walk is bounded by what the file can hold, so a loop that the engine
// does not stop shows as a hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bpi/runtime/object_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr const char* kPath = "input.zqo";
constexpr int32_t kReadWrite = ZQRFREAD | ZQRFWRITE;

struct Object {
  int32_t id;
  ZQMFATTR attributes;
};

std::vector<Object> walk_directory(ZQSESS* s, ZQMFILE* f) {
  std::vector<Object> objects;
  const int32_t ids = f->chain_length * zq::mf::kEntriesPerDirectory;
  for (int32_t id = 0; id < ids; ++id) {
    ZQMFATTR attributes{};
    if (zqmfoatr(s, f, id, &attributes) != 0) continue;
    if (std::memchr(attributes.name, 0, sizeof attributes.name) == nullptr) stop("a name without its NUL");
    objects.push_back({id, attributes});
  }
  // The typed walk and the name lookup over the types seen.
  for (const Object& object : objects) {
    int32_t from = -1;
    for (int32_t steps = 0; steps <= ids; ++steps) {
      const int32_t next = zqmfoget(s, f, from, object.attributes.type, 0, 1);
      if (next < 0 || next == 0xFFFF) break;
      if (next <= from) stop("the typed walk went backward");
      from = next;
    }
    if (object.attributes.name[0] != '\0') (void)zqmfosch(s, f, object.attributes.name, object.attributes.type);
  }
  return objects;
}

// Reads one object to its end; a read that goes on past the file's bytes is
// a loop the engine did not stop, and a record object whose records do not
// fit a block must not open.
void read_object(ZQSESS* s, ZQMFILE* f, const Object& object, std::size_t file_size) {
  const std::size_t most = file_size + 16;
  if (object.attributes.record_size == 0) {
    ZQSTREAM* stream = zqmfsopn(s, f, object.id, ZQRFREAD, 0);
    if (stream == nullptr) return;
    std::size_t bytes = 0;
    while (zqfgetc(stream) >= 0) {
      if (++bytes > most) stop("a byte object reads on past the file");
    }
    (void)zqfclose(stream);
    return;
  }
  const int32_t slot = zqmfropn(s, f, object.id, ZQRFREAD);
  if (slot < 0) return;
  if (object.attributes.record_size > zq::mf::kDataAreaSize) stop("a record larger than a block opened");
  std::vector<unsigned char> record(object.attributes.record_size + 16u);
  std::size_t records = 0;
  for (int32_t got = zqmfrget(s, f, slot, 1, 1, record.data(), 1); got > 0;
       got = zqmfrget(s, f, slot, 0, 1, record.data(), 1)) {
    if (++records * object.attributes.record_size > most) stop("a record object reads on past the file");
  }
  (void)zqmfrcls(s, f, slot);
}

// Writes and reads one record at a bookmark of the input.
void use_bookmark(ZQSESS* s, ZQMFILE* f, const Object& object, uint32_t bookmark) {
  const int32_t slot = zqmfropn(s, f, object.id, ZQRFREAD | ZQRFWRITE);
  if (slot < 0) return;
  std::vector<unsigned char> record(object.attributes.record_size + 16u, 0x5A);
  if (zqmfrsek(s, f, slot, bookmark) == 0) {
    (void)zqmfrput(s, f, slot, 0, 0, record.data(), 1);
    if (zqmfrsek(s, f, slot, bookmark) == 0) (void)zqmfrget(s, f, slot, 0, 0, record.data(), 1);
  }
  (void)zqmfrcls(s, f, slot);
}

void exercise(ZQSESS* s, uint8_t control, uint32_t bookmark, std::size_t file_size, bool change) {
  const int32_t order = (control & 1) != 0 ? ZQMFNATIVE : 0;
  ZQMFILE* f = zqmfinit(s, kPath, (change ? kReadWrite : ZQRFREAD) | order, 0);
  if (f == nullptr) return;
  const std::vector<Object> objects = walk_directory(s, f);
  for (const Object& object : objects) read_object(s, f, object, file_size);
  if (change) {
    for (const Object& object : objects) {
      if (object.attributes.record_size == 0 || (object.attributes.flags & zq::mf::kCatalogFlag) != 0) continue;
      use_bookmark(s, f, object, bookmark);
      break;
    }
    if (!objects.empty()) (void)zqmfodel(s, f, objects[(control >> 1) % objects.size()].id);
    const int32_t id = zqmfocrt(s, f, 5, 0, 20, nullptr);
    if (id >= 0) {
      const int32_t slot = zqmfropn(s, f, id, ZQRFWRITE);
      if (slot >= 0) {
        const char records[3 * 20 + 1] = "first record........second record.......third record........";
        (void)zqmfrput(s, f, slot, 1, 1, records, 3);
        (void)zqmfrcls(s, f, slot);
      }
    }
  }
  (void)zqmfterm(s, f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const uint8_t control = input.byte();
  const uint32_t bookmark = static_cast<uint32_t>(input.word()) << 16 | input.word();
  zq::fuzz::write_file(kPath, input.data(), input.size());
  zq::fuzz::Session session;
  exercise(session.get(), control, bookmark, input.size(), true);
  // What the changes left must open and read as well; deleting and creating
  // can grow the file by a few blocks at most.
  exercise(session.get(), control, bookmark, input.size() + 8 * zq::mf::kBlockSize, false);
  return 0;
}
