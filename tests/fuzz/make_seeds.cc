// make_seeds.cc: writes the binary seeds of the fuzz targets: object files
// (object_file/), archives (archive_member/), catalog volumes
// (catalog_volume/) and catalog records (catalog_records/) made by the engine
// itself, and sequential catalogs (catalog_records/), server bytes
// (replies/) and control sequences (control_sequences/) laid out by hand.
//
//   zqfuzz_make_seeds SOURCE_DIRECTORY_OF_THE_FUZZ_TARGETS
//
// Run by hand after a change of either format; the seeds are kept with the
// targets. Every seed starts with the target's own leading bytes (see the
// target's opening comment).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/build/build_state.h"
#include "bpi/index/dynamic_index.h"
#include "bpi/index/dynamic_update.h"
#include "bpi/zq.h"

namespace {

ZQSESS* s = nullptr;

[[noreturn]] void stop(const char* what) {
  std::fprintf(stderr, "make_seeds: %s (error %d)\n", what, s != nullptr ? zqegerr(s) : 0);
  std::exit(1);
}

std::string read_whole(const char* path) {
  std::string bytes;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) stop("cannot read back");
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) bytes.push_back(static_cast<char>(c));
  std::fclose(f);
  return bytes;
}

void write_seed(const std::string& path, const std::string& prefix, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) stop("cannot write a seed");
  const std::string all = prefix + bytes;
  if (std::fwrite(all.data(), 1, all.size(), f) != all.size() || std::fclose(f) != 0) stop("cannot write a seed");
}

std::string pattern(int n, int seed) {
  std::string bytes;
  for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>('a' + (i * 7 + seed) % 26));
  return bytes;
}

void put_records(ZQMFILE* f, int32_t id, int32_t record_size, int32_t count) {
  const int32_t slot = zqmfropn(s, f, id, ZQRFWRITE);
  if (slot < 0) stop("zqmfropn");
  const std::string records = pattern(record_size * count, id);
  if (zqmfrput(s, f, slot, 1, 1, records.data(), count) != count) stop("zqmfrput");
  if (zqmfrcls(s, f, slot) != 0) stop("zqmfrcls");
}

void put_bytes(ZQMFILE* f, int32_t id, int32_t count) {
  ZQSTREAM* stream = zqmfsopn(s, f, id, ZQRFWRITE, 0);
  if (stream == nullptr) stop("zqmfsopn");
  const std::string bytes = pattern(count, id);
  if (zqfwrite(bytes.data(), 1, count, stream) != count || zqfclose(stream) != 0) stop("byte object");
}

// Object files: a mixed one (records over two blocks, a byte object over
// two, a named type with its catalog, a deleted object's free blocks), the
// same in native order, and a new empty file.
void object_files(const std::string& directory) {
  const int32_t create = ZQRFREAD | ZQRFWRITE | ZQRFTRUNC;
  for (int native = 0; native < 2; ++native) {
    const int32_t order = native != 0 ? ZQMFNATIVE : 0;
    ZQMFILE* f = zqmfinit(s, "seed.zqo", create | order, 0);
    if (f == nullptr) stop("zqmfinit");
    const int32_t records = zqmfocrt(s, f, 5, 0, 20, nullptr);
    put_records(f, records, 20, 60);
    const int32_t bytes = zqmfocrt(s, f, 6, 0, 0, nullptr);
    put_bytes(f, bytes, 1500);
    const int32_t gone = zqmfocrt(s, f, 6, 0, 0, nullptr);
    put_bytes(f, gone, 300);
    for (const char* name : {"first", "second"}) {
      const int32_t id = zqmfocrt(s, f, 7, 0, 4, name);
      put_records(f, id, 4, 5);
    }
    if (zqmfodel(s, f, gone) != 0) stop("zqmfodel");
    if (zqmfterm(s, f) != 0) stop("zqmfterm");
    // The bookmark: block 1, the third record of 20 bytes.
    const std::string bookmark("\0\x01\0\x28", 4);
    write_seed(directory + (native != 0 ? "/native.zqo" : "/mixed.zqo"),
               std::string(1, static_cast<char>(native)) + bookmark, read_whole("seed.zqo"));
  }
  ZQMFILE* f = zqmfinit(s, "seed.zqo", create, 0);
  if (f == nullptr || zqmfterm(s, f) != 0) stop("empty object file");
  write_seed(directory + "/empty.zqo", std::string("\2\0\0\0\0", 5), read_whole("seed.zqo"));
}

// Archives: "A7" members written by the archive stream, one of them empty,
// then a cpio member behind them.
void archives(const std::string& directory) {
  ZQSTREAM* out = zqfoopen(s, "seed.a7", "sa", ZQRFWRITE | ZQRFREAD | ZQRFTRUNC);
  if (out == nullptr) stop("zqfoopen");
  const std::vector<std::pair<std::string, std::string>> members = {
      {"a", "0123456789"}, {"", ""}, {"longer", pattern(700, 3)}};
  for (const auto& [name, data] : members) {
    if (zqfreopn(out, name.c_str()) != 0) stop("zqfreopn");
    if (zqfwrite(data.data(), 1, static_cast<int32_t>(data.size()), out) != static_cast<int32_t>(data.size())) {
      stop("zqfwrite");
    }
  }
  if (zqfclose(out) != 0) stop("archive close");
  const std::string archive = read_whole("seed.a7");
  const std::string seek_to_start("\0\0", 2);
  write_seed(directory + "/a7.bin", seek_to_start, archive);

  char header[128];
  const std::string data = "cpio member data\n";
  std::snprintf(header, sizeof header, "070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011zo", 1U, 2U, 0100644U, 0U,
                0U, 1U, 0U, 0U, 3U, data.size());
  write_seed(directory + "/cpio.bin", std::string("\0\x10", 2), archive + header + std::string("bc\0", 3) + data);
}

// Server bytes: packets of the protocol (type, 16-bit length, payload).
void be16(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}
std::string packet(char type, const std::string& payload) {
  std::string p(1, type);
  be16(p, static_cast<uint32_t>(payload.size() + 3));
  return p + payload;
}
std::string status(uint32_t value) {
  std::string b;
  be16(b, value);
  return b;
}
std::string text(const std::string& t) { return t + std::string(1, '\0'); }

// Leading bytes: mode, request index (opcode order, 14 missing), peer
// version, most bytes per read; mode 1 logs in first.
void replies(const std::string& directory) {
  const std::string direct48("\x08", 1);
  write_seed(directory + "/locate.bin", direct48 + std::string("\0\x46\x07", 3),
             packet(2, status(0) + text("/c/one.cfg") + text("server") + text("tcp")));
  std::string login = status(0);
  be16(login, 600);
  be16(login, 70);
  std::string run(256, 'r');
  write_seed(directory + "/login_stream_fill.bin", std::string("\x01\x13\x46\xff", 4),
             packet(2, login) + packet(2, status(0) + run + status(2)) + packet(2, run));
  std::string error = status(1) + status(22) + status(0xFFFE) + status(951);
  be16(error, 3);
  write_seed(directory + "/callback_then_error.bin", direct48 + std::string("\x09\x46\x03", 3),
             packet(1, status(1) + text("progress")) + packet(2, status(0) + error + "why"));

  // Mode 9: the engine's own requests after the login, each reply in a
  // packet: 1 (handle 1, flags open, 253 fields of a 1984-byte value area,
  // format 6, the 32 charset bytes, then ntab), 3 with code 214, 40, then a
  // catalog handle's 5 (id 7), 7 (record 1), 9 (an empty error record),
  // 6, and 2.
  std::string values = text("/c/coll.CFG") + status(0);
  for (const uint32_t v : {1, 128, 16, 1, 0, 0, 1984, 256, 4096, 128, 253}) be16(values, v);
  values += std::string("\x06\x06", 2) + std::string(32, '\xFF') + status(1);
  const std::string id = status(0) + status(7);
  const std::string step = status(0) + status(1) + status(0) + status(0);
  const std::string seek = status(0) + status(0) + status(0) + status(0) + status(0);
  // The second seed's request 40 answers success with a negative result.
  for (const uint32_t relative : {1u, 0xFFFFu}) {
    write_seed(directory + (relative == 1 ? "/collection_catalog.bin" : "/negative_relative.bin"),
               std::string("\x09\x00\x46\xff", 4),
               packet(2, login) + packet(2, values) + packet(2, status(0) + text("6.1D31") + text("")) +
                   packet(2, status(0) + text("x") + status(relative)) + packet(2, status(0) + id) +
                   packet(2, step) + packet(2, seek) + packet(2, status(0)) + packet(2, status(0)));
  }
  // The same, with a record read (8: record 1, then the record of one entry
  // and the field 40 "hello" in the full form) and a find (11: found, the
  // same record) after the seek.
  const std::string head = status(0) + status(1) + status(1) + status(1) + status(6);
  const std::string body = status(0x5F00) + status(0) + status(32) + status(1) + text("doc1.txt") + text("s") +
                           status(5) + status(40) + "hello" + status(0) + status(256) + status(0) + status(0x5F5E) +
                           status(0x1000);
  write_seed(directory + "/collection_records.bin", std::string("\x09\x00\x46\xff", 4),
             packet(2, login) + packet(2, values) + packet(2, status(0) + text("6.1D31") + text("")) +
                 packet(2, status(0) + text("x") + status(1)) + packet(2, status(0) + id) + packet(2, step) +
                 packet(2, seek) + packet(2, status(0) + status(1) + status(0) + status(0) + head) + packet(2, body) +
                 packet(2, status(0) + status(1) + head) + packet(2, body) + packet(2, status(0)) +
                 packet(2, status(0)));
  // The same, with the writes after the find: 12 (go on, then success and
  // record 2) and 47 with the read-back (go on, then success and the same
  // record).
  write_seed(directory + "/collection_writes.bin", std::string("\x09\x00\x46\xff", 4),
             packet(2, login) + packet(2, values) + packet(2, status(0) + text("6.1D31") + text("")) +
                 packet(2, status(0) + text("x") + status(1)) + packet(2, status(0) + id) + packet(2, step) +
                 packet(2, seek) + packet(2, status(0) + status(1) + status(0) + status(0) + head) + packet(2, body) +
                 packet(2, status(0) + status(1) + head) + packet(2, body) + packet(2, status(0)) +
                 packet(2, status(0) + status(0) + status(2)) + packet(2, status(0)) + packet(2, status(0) + head) +
                 packet(2, body) + packet(2, status(0)) + packet(2, status(0)));

  // Mode 0x41: a collection made on the server (34: success) and removed
  // (35: a failure with the server's error record).
  write_seed(directory + "/create_remove.bin", std::string("\x41\x00\x46\xff", 4),
             packet(2, login) + packet(2, status(0)) + packet(2, error + "why"));
  // Mode 17: a browse handle after the open (flags open with index data):
  // 50 (handle 5), 51 ("word", count 0), 52 (1 document, 2 hits, zone 5),
  // 53 (the position of that zone), 54, 56 (0x52), 55, then 2.
  std::string browsed = text("/c/coll.CFG") + status(0);
  for (const uint32_t v : {1, 128, 16, 3, 0, 0, 1984, 256, 4096, 128, 253}) be16(browsed, v);
  browsed += std::string("\x06\x06", 2) + std::string(32, '\xFF') + status(1);
  const auto word32 = [](uint32_t v) { return status(v >> 16) + status(v & 0xFFFF); };
  const std::string position = word32(2100) + word32(0) + word32(2) + word32(1) + word32(2090) + status(2) +
                               status(2) + status(5) + text("word\x05") + text("word");
  write_seed(directory + "/browse.bin", std::string("\x11\x00\x46\xff", 4),
             packet(2, login) + packet(2, browsed) + packet(2, status(0) + word32(5)) +
                 packet(2, status(0) + text("word") + word32(0)) +
                 packet(2, status(0) + word32(1) + word32(2) + status(5)) + packet(2, status(0) + position) +
                 packet(2, status(0) + word32(0)) + packet(2, status(0) + status(0x52)) + packet(2, status(0)) +
                 packet(2, status(0)));
}

// Catalog volumes: new ones of entry sizes 4 and 8, the first with record
// chains, the header record's block and a free chain added by hand, and a
// sequential one. Each seed is the control byte, the data file's length in
// 2 bytes and the two files.
void catalog_volumes(const std::string& directory) {
  struct Trailer {
    uint32_t owner;
    uint32_t next;
  };
  const auto volume = [](int32_t entry_size, int32_t block_size, const std::vector<Trailer>& trailers,
                         std::string* data, std::string* index) {
    ZQBPARM parameters = {block_size, -1, -1, -1, -1, entry_size, -1, -1, -1, -1, -1};
    std::remove("seed.dat");
    std::remove("seed.cix");
    if (zqcvcrt(s, "seed.dat", "seed.cix", &parameters, 0) != 0) stop("zqcvcrt");
    *data = read_whole("seed.dat");
    *index = read_whole("seed.cix");
    const int32_t width = entry_size / 2;
    for (const Trailer& t : trailers) {
      std::string block = pattern(block_size - 2 * width, static_cast<int>(data->size()));
      for (uint32_t value : {t.owner, t.next}) {
        for (int32_t i = width - 1; i >= 0; --i) block.push_back(static_cast<char>(value >> (8 * i)));
      }
      *data += block;
    }
  };
  const auto seed = [&](const std::string& name, char control, const std::string& data, const std::string& index) {
    std::string prefix(1, control);
    prefix.push_back(static_cast<char>(data.size() >> 8));
    prefix.push_back(static_cast<char>(data.size()));
    write_seed(directory + "/" + name, prefix, data + index);
  };
  std::string data;
  std::string index;
  volume(4, 128, {}, &data, &index);
  seed("new.bin", 0, data, index);
  // Record 1 in blocks 1-2, record 2 in 3-5, the header record in 6, blocks
  // 7 and 8 free; the index holds both records.
  volume(4, 128, {{1, 2}, {1, 0}, {2, 4}, {2, 5}, {2, 0}, {65535, 0}, {0, 8}, {0, 0}}, &data, &index);
  data[15] = 7;  // the free head
  data[77] = 6;  // the header record
  index += std::string("\0\1\0\0\0\3\0\0", 8);
  seed("chains.bin", 0, data, index);
  volume(8, 64, {{1, 2}, {1, 3}, {1, 0}}, &data, &index);
  index += std::string("\0\0\0\1\0\0\0\0", 8);
  seed("wide.bin", 0, data, index);
  // Sequential: magic EF, 3 records of one block each.
  volume(4, 128, {}, &data, &index);
  data[1] = static_cast<char>(0xEF);
  data[19] = 3;
  for (int record = 0; record < 3; ++record) data += std::string("\xff\0\1\0", 4) + pattern(124, record);
  seed("sequential.bin", 1, data, "");
  std::remove("seed.dat");
  std::remove("seed.cix");
}

// Catalog records written through the driver table: a document record with
// user fields and dates, a record of three blocks with a counted value, a
// gap, a deleted record and the header record; then the same with two-byte
// ids. Seeds as for catalog volumes.
void catalog_records(const std::string& directory) {
  const ZQCDRV& driver = zqcvsw[0];
  const auto field = [](ZQSTREAM* stream, uint16_t id, const std::string& value, int32_t length = 0) {
    if (driver.pnxt(stream, id, length) != 0) stop("pnxt");
    for (char c : value) {
      if (ZQFPUTC(static_cast<unsigned char>(c), stream) < 0) stop("a field value");
    }
  };
  bool wide = false;
  const auto record = [&](ZQCVOL* v, ZQCDESC* d, int32_t number, int32_t flags, bool long_one) {
    ZQCPOS position{number, 0};
    ZQSTREAM* stream = driver.wr(v, d, nullptr, &position, "doc1.txts", 1, flags);
    if (stream == nullptr) stop("wr");
    if ((flags & ZQCWHEADER) != 0) {
      field(stream, 22, "<!DOCTYPE x [<!ELEMENT x ANY>]>");
    } else {
      field(stream, 26, std::string("\0\0\0\1", 4));
      field(stream, 3, "doc1.txt");
      field(stream, 5, std::string("\x12\x34\x56\x78", 4));
      field(stream, 6, "s");
      field(stream, 7, wide ? std::string("\0\x20", 2) : std::string("\x20", 1));
      field(stream, 8, std::string("\0\0", 2));
      field(stream, 31, "2026-01-05");
      field(stream, 31, "later");
      field(stream, 40, "hello");
      if (long_one) field(stream, 24, pattern(300, 1), 300);
      field(stream, wide ? 300 : 41, pattern(long_one ? 120 : 5, 2));
    }
    const bool caller_memory = (stream->flags & ZQSFNOFR) != 0;
    if (zqfclose(stream) != 0) stop("the close of a write stream");
    if (caller_memory) zqfbfr(stream);
  };
  for (const int32_t flags : {0x40, 0x40 | 0x80}) {
    wide = (flags & 0x80) != 0;
    ZQBPARM parameters = {-1, -1, -1, -1, -1, -1, -1, flags, -1, -1, -1};
    std::remove("seed.dat");
    std::remove("seed.cix");
    if (zqcvcrt(s, "seed.dat", "seed.cix", &parameters, 0) != 0) stop("zqcvcrt");
    ZQCVOL* v = static_cast<ZQCVOL*>(std::calloc(1, static_cast<std::size_t>(zqcvsize())));
    ZQCDESC d{};
    if (v == nullptr || zqcvopen(s, "seed.dat", "seed.cix", v, &d, ZQRFREAD | ZQRFWRITE | ZQRFSHARED) != 0) {
      stop("zqcvopen");
    }
    record(v, &d, 0, 0, false);
    record(v, &d, 0, 0, true);
    record(v, &d, 4, 0, false);
    record(v, &d, 0, ZQCWHEADER, false);
    if (driver.del(v, &d, 3, 3) != 0 || driver.del(v, &d, 4, 3) != 0) stop("del");
    record(v, &d, 0, 0, false);
    if (zqcvclse(v, &d) != 0) stop("zqcvclse");
    std::free(v);
    const std::string data = read_whole("seed.dat");
    std::string prefix(1, '\0');
    prefix.push_back(static_cast<char>(data.size() >> 8));
    prefix.push_back(static_cast<char>(data.size()));
    write_seed(directory + ((flags & 0x80) != 0 ? "/wide_ids.bin" : "/records.bin"), prefix,
               data + read_whole("seed.cix"));
  }
  std::remove("seed.dat");
  std::remove("seed.cix");
}

// Sequential catalogs laid out by hand: a record with a doubled 0xFF, one of
// three blocks, one of ten whose text holds a pair of 0xFF cut by the end of
// its first run of 8 blocks, and a last one; then the same with at most 2
// blocks a record. Seeds as for catalog volumes, the data file alone.
void sequential_records(const std::string& directory) {
  ZQBPARM parameters = {128, -1, -1, -1, -1, 4, -1, -1, -1, -1, -1};
  std::remove("seed.dat");
  std::remove("seed.cix");
  if (zqcvcrt(s, "seed.dat", "seed.cix", &parameters, 0) != 0) stop("zqcvcrt");
  const std::string header = read_whole("seed.dat").substr(0, 256);
  struct Record {
    std::string body;
    int blocks;
    char status;
  };
  const std::string cut = pattern(1023 - 5, 3) + "\xff\xff" + pattern(200, 4);
  const std::vector<Record> records = {
      {std::string("\x29t\0\x28" "a\xff" "b\0", 7), 1, 0},
      {std::string("\x28", 1) + pattern(300, 1) + std::string("\0", 1), 3, static_cast<char>(0x85)},
      {std::string("\x28", 1) + cut + std::string("\0\x29", 2) + pattern(20, 5) + std::string("\0", 1), 10, 0},
      {std::string("\x29last", 5), 1, 0}};
  for (const int max_blocks : {16, 2}) {
    std::string data = header;
    data[1] = static_cast<char>(0xEF);
    data[11] = static_cast<char>(max_blocks);
    int block = 1;
    int previous = 0;
    for (const Record& r : records) {
      std::string raw = std::string("\xff\0", 2) + static_cast<char>(block - previous) + r.status;
      for (char c : r.body) {
        raw.push_back(c);
        if (c == '\xff') raw.push_back(c);
      }
      raw.resize(static_cast<std::size_t>(r.blocks) * 128, '\0');
      data += raw;
      previous = block;
      block += r.blocks;
    }
    data[19] = static_cast<char>(previous);
    std::string prefix(1, '\1');
    prefix.push_back(static_cast<char>(data.size() >> 8));
    prefix.push_back(static_cast<char>(data.size()));
    write_seed(directory + (max_blocks == 2 ? "/sequential_limit.bin" : "/sequential_records.bin"), prefix, data);
  }
  std::remove("seed.dat");
  std::remove("seed.cix");
}

}  // namespace

// Sort records for the dynamic index's update: value, CID, then the key
// (word, 0x01, zone code) with its NUL.
class SortRecords {
 public:
  void add(int32_t value, int32_t cid, const std::string& word, int32_t zone) {
    std::string key = word + '\x01';
    if (zone < 255) {
      key.push_back(static_cast<char>(zone));
    } else {
      unsigned char code[2];
      (void)zquztc(zone, code);
      key.append(reinterpret_cast<const char*>(code), 2);
    }
    std::vector<int32_t> words(2 + (key.size() + 4) / 4, 0);
    words[0] = value;
    words[1] = cid;
    std::memcpy(&words[2], key.data(), key.size());
    storage_.push_back(std::move(words));
  }
  // The pointers, in the order added (by key, CID and value).
  std::vector<ZQISREC*> pointers() {
    std::vector<ZQISREC*> out;
    for (auto& words : storage_) out.push_back(reinterpret_cast<ZQISREC*>(words.data()));
    return out;
  }

 private:
  std::vector<std::vector<int32_t>> storage_;
};

void update(ZQYBT* t, SortRecords& records) {
  std::vector<ZQISREC*> pointers = records.pointers();
  if (zqybtupd(pointers.data(), static_cast<int32_t>(pointers.size()), t) != 0) stop("zqybtupd");
}

// Trees built by the update, each with the scan target's leading bytes:
// control 01 (a recognised file, start CID 0), then the word to find.
void dynamic_indexes(const std::string& directory) {
  const struct {
    const char* name;
    int32_t node_size;
    int32_t flags;  // header: 0x80 two-byte zones, 0x100 summaries
    const char* word;
  } trees[] = {{"update_one_document", 4096, 0x100, "alpha"},
               {"update_removal", 4096, 0x100, "beta"},
               {"update_long_document", 4096, 0, "long"},
               {"update_three_levels", 512, 0x100, "shared"},
               {"update_two_byte_zones", 4096, 0x80, "high"}};
  for (const auto& tree : trees) {
    ZQBYPARM parameters{tree.node_size, tree.flags};
    if (zqbyinit(s, 1, "seed.dyx", &parameters) != 0) stop("zqbyinit");
    ZQYBT* t = nullptr;
    if (zqyiobop(s, "seed.dyx", 14, &t) != 0 || zqylock(s, t, 1) != 0) stop("zqyiobop");
    const std::string name = tree.name;
    SortRecords records;
    if (name == "update_one_document" || name == "update_removal") {
      records.add(3, 7, "alpha", 32);
      records.add(9, 7, "alpha", 32);
      records.add(1, 7, "beta", 32);
      records.add(4, 7, "gamma", 32);
      update(t, records);
      if (name == "update_removal") {
        SortRecords removal;
        removal.add(0x40000001, 7, "beta", 32);
        update(t, removal);
      }
    } else if (name == "update_long_document") {
      for (int32_t i = 0; i < 150; ++i) records.add(i * 200, 5, "long", 32);
      update(t, records);
    } else if (name == "update_three_levels") {
      for (int32_t cid = 1; t->height < 3 && cid < 2000; ++cid) {
        SortRecords batch;
        batch.add(2, cid, "shared", 32);
        batch.add(1, cid, "w" + std::to_string(100000 + cid), 32);
        update(t, batch);
      }
      if (t->height < 3) stop("no third level");
    } else {
      records.add(5, 2, "high", 300);
      update(t, records);
    }
    if (zqyunlock(s, t, 1) != 0 || zqyibcls(s, t, 1) != 0) stop("zqyibcls");
    const std::string word = tree.word;
    write_seed(directory + "/" + name + ".bin", std::string("\x01") + static_cast<char>(word.size()) + word,
               read_whole("seed.dyx"));
  }
  std::remove("seed.dyx");
}

// The control_sequences target: its four leading bytes (flags, capacity,
// copy size, out size) and texts of sequences.
void control_sequences(const std::string& directory) {
  const std::string csi = "\x9b";
  const struct {
    const char* name;
    char control;
    char capacity;
    char copy_size;
    char out_size;
    std::string text;
  } seeds[] = {
      {"parsed", 0, 16, 0, 32,
       csi + "1;;3mX" + csi + ";mX" + csi + "mX" + csi + "99999mX" + csi + "?25hX" + csi + "31:128mX" + csi +
           ";;7 wX" + csi + "!wX" + csi + "1;:;<=>2mX"},
      {"capacity", 0, 4, 0, 32, csi + "1;2;3;4mX" + csi + "1;2m"},
      {"end", 0x01, 8, 16, 32, csi + "12;0:345 !"},
      {"read_again", 0x03, 8, 4, 32, "aaa" + csi + "123mX" + csi + "7vX"},
      {"room_entry", 0x03, 3, 8, 32, "aaa" + csi + "12mX"},
      {"size_needed", 0x05, 8, 5, 32, csi + "1;4mX" + csi + "mX"},
      {"size_below_2", 0x05, 8, 1, 32, csi + "1;4mX"},
      {"sgr", 0, 80, 0, 32,
       csi + "31:128m" + csi + "32m" + csi + "0m" + csi + "11;28673;32703m" + csi + "22m" + csi + "1m" + csi +
           "32701m" + csi + "22m" + csi + "32721m" + csi + "47:300;30m" + csi + "31:m"},
      {"sgr_readers", 0x08, 80, 0, 32, csi + "1;4m" + csi + "32701m" + csi + "24m" + csi + "32721m"},
      {"room", 0, 16, 0, 7, csi + "32703m" + csi + "32723m" + csi + "1;4m" + csi + "4;7m"},
      {"escape", 0x01, 16, 16, 16, "\x1b[1;4m\x1b" "E\x1b[0m\x1b"},
      {"boundary", 0x03, 16, 4, 32, std::string(511, 'a') + csi + "123mX"},
      {"next_buffer", 0x03, 16, 4, 32, std::string(500, 'a') + csi + "1;2;3;4;5;6;7;8;9mX"},
  };
  for (const auto& seed : seeds) {
    write_seed(directory + "/" + seed.name + ".bin",
               std::string{seed.control, seed.capacity, seed.copy_size, seed.out_size}, seed.text);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zqfuzz_make_seeds SOURCE_DIRECTORY_OF_THE_FUZZ_TARGETS\n");
    return 2;
  }
  char* targets = ::realpath(argv[1], nullptr);
  if (targets == nullptr) stop("no such directory");
  const std::string directory = targets;
  std::free(targets);
  char work[] = "/tmp/zqseeds-XXXXXX";
  if (::mkdtemp(work) == nullptr || ::chdir(work) != 0) stop("no working directory");
  const int32_t started = zqapiini(0, 0, nullptr, 0, &s);
  if (s == nullptr || (started != 0 && started != ZQEDIR)) stop("session");
  object_files(directory + "/object_file");
  archives(directory + "/archive_member");
  replies(directory + "/replies");
  catalog_volumes(directory + "/catalog_volume");
  catalog_records(directory + "/catalog_records");
  sequential_records(directory + "/catalog_records");
  dynamic_indexes(directory + "/dyx_scan");
  control_sequences(directory + "/control_sequences");
  if (zqapitrm(s) != 0) stop("session stop");
  std::remove("seed.zqo");
  std::remove("seed.a7");
  (void)::chdir("/");
  (void)::rmdir(work);
  return 0;
}
