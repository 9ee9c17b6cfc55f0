// make_message_file.cc: writes the message container (an object file of
// message objects) from its text source, data/messages.txt.
//
//   make_message_file SOURCE OUTPUT
//
// The engine only reads the container (bpi/runtime/messages.cc). This tool
// writes the blocks itself from the layouts below and shares no code with
// the engine's object file, so the engine's tests, which read what it wrote,
// check the reader against an independent writer. The source format is
// described at the top of data/messages.txt. Any fault in the source stops
// the tool with the line number and no output file.
//
// The file (1024-byte blocks; integers big-endian, magics least significant
// byte first):
//
// Block 0, the only directory block:
//   OFFSET  SIZE  FIELD     MEANING
//        0     2  magic     31 4D
//        2     2  version   5
//        4     2  next      0: no further directory block
//        6    10  zero
//       16  1008  entries   63 entries of 16 bytes; id = entry index
//
// Directory entry:
//   OFFSET  SIZE  FIELD        MEANING
//        0     4  time         seconds (SOURCE_DATE_EPOCH, else 0)
//        4     4  byte_size    content bytes
//        8     2  first_block  first data block; 0 = none
//       10     2  record_size  0 = byte object
//       12     2  flags        0x8000 on the name catalog
//       14     1  type         7 (message objects); 0 = free entry
//       15     1  writers      0
//
// Data block (blocks 1 on, each object's blocks in a row):
//   OFFSET  SIZE  FIELD         MEANING
//        0     2  magic         44 4D
//        2     2  used          bytes used of the data area
//        4     2  next          next block of the object; 0 = last
//        6     2  owner         id of the object
//        8     4  first_record  number of the block's first record (from 1); 0 in byte objects
//       12  1012  data          whole records only; byte objects fill every area
//
// Objects, all of type 7: id 0 is the type's name catalog (84-byte records:
// 2 id, 81 name NUL-padded, 1 pad); each message object NAME then takes two
// ids, the offset object NAME and the text object "NAME:text".
//
// Offset object (4-byte records from 1): FE FE FE 00; the base B = 4; the
// text object's id; then record B + N - 1 holds the byte offset of message N
// in the text object, or FFFFFFFF where the numbering has a gap.
// Text object: NAME, NUL, then each message text followed by a NUL.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlockSize = 1024;
constexpr std::size_t kDataHeaderSize = 12;
constexpr std::size_t kDataAreaSize = kBlockSize - kDataHeaderSize;
constexpr std::size_t kDirectoryHeaderSize = 16;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kEntriesPerDirectory = (kBlockSize - kDirectoryHeaderSize) / kEntrySize;
constexpr std::size_t kMaxBlocks = 65535;
static_assert(kEntriesPerDirectory == 63, "63 entries fill the directory block");

constexpr uint16_t kVersion = 5;
constexpr uint16_t kDirectoryMagic = 0x4D31;
constexpr uint16_t kDataMagic = 0x4D44;
constexpr uint16_t kCatalogFlag = 0x8000;
constexpr uint8_t kMessageType = 7;

constexpr std::size_t kNameRecordSize = 84;
constexpr std::size_t kNameRoom = 81;
constexpr std::size_t kOffsetRecordSize = 4;
constexpr uint32_t kBase = 4;
constexpr uint32_t kNoMessage = 0xFFFFFFFF;
constexpr char kTextSuffix[] = ":text";

// The engine fetches at most 255 characters between escapes and delivers
// texts through 256-byte buffers: a longer stored text is refused here.
constexpr std::size_t kLongestText = 255;
constexpr long kLargestNumber = 65535;

void put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
void put_magic(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

struct MessageObject {
  std::string name;
  std::map<long, std::string> texts;  // number -> stored text
};

// One object's content on its way into blocks.
struct Content {
  std::vector<unsigned char> bytes;
  std::size_t record_size;  // 0 = byte object
  uint16_t flags;
};

[[noreturn]] void stop(const std::string& where, const std::string& why) {
  std::cerr << "make_message_file: " << where << ": " << why << "\n";
  std::exit(1);
}

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

std::vector<MessageObject> read_source(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) stop(path, "cannot be read");
  std::vector<MessageObject> objects;
  std::string line;
  long line_number = 0;
  std::string* continued = nullptr;  // the text a trailing backslash continues
  long continued_from = 0;
  while (std::getline(in, line)) {
    ++line_number;
    const std::string where = std::string(path) + ":" + std::to_string(line_number);
    for (unsigned char c : line) {
      if (!printable(c)) stop(where, "only printable ASCII characters are allowed");
    }
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      stop(where, "blank at the end of the line (write a trailing blank as \"\\ \")");
    }
    std::string* target = nullptr;
    std::string piece;
    if (continued != nullptr) {
      target = continued;
      piece = "\n" + line;
    } else if (line.empty() || line[0] == '#') {
      continue;
    } else if (line.rfind("@object ", 0) == 0) {
      const std::string name = line.substr(8);
      if (name.empty() || name.size() + sizeof kTextSuffix - 1 >= kNameRoom) {
        stop(where, "an object name has 1 to 75 characters");
      }
      for (const MessageObject& o : objects) {
        if (o.name == name) stop(where, "object " + name + " given twice");
      }
      objects.push_back(MessageObject{name, {}});
      continue;
    } else {
      std::size_t digits = 0;
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
      if (digits == 0 || digits > 5 || (digits < line.size() && line[digits] != ' ')) {
        stop(where, "expected \"NUMBER TEXT\", \"@object NAME\" or a comment");
      }
      if (objects.empty()) stop(where, "a message before the first @object line");
      const long number = std::strtol(line.substr(0, digits).c_str(), nullptr, 10);
      if (number < 1 || number > kLargestNumber) stop(where, "message numbers run from 1 to 65535");
      MessageObject& object = objects.back();
      if (!object.texts.empty() && object.texts.rbegin()->first >= number) {
        stop(where, "message numbers must rise within an object");
      }
      target = &object.texts[number];
      piece = digits < line.size() ? line.substr(digits + 1) : std::string();
      continued_from = line_number;
    }
    *target += piece;
    if (target->size() > kLongestText) {
      stop(std::string(path) + ":" + std::to_string(continued_from), "text longer than 255 characters");
    }
    // An odd number of trailing backslashes: the last one escapes the line end.
    std::size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    continued = backslashes % 2 == 1 ? target : nullptr;
  }
  if (continued != nullptr) stop(path, "the last line ends in a backslash");
  if (objects.empty()) stop(path, "no @object line");
  return objects;
}

Content offset_object(const MessageObject& object, uint16_t text_id, Content* text) {
  text->bytes.assign(object.name.begin(), object.name.end());
  text->bytes.push_back(0);
  const long last = object.texts.empty() ? 0 : object.texts.rbegin()->first;
  std::vector<uint32_t> records(kBase - 1 + static_cast<std::size_t>(last), kNoMessage);
  records[0] = 0xFEFEFE00;
  records[1] = kBase;
  records[2] = text_id;
  for (const auto& [number, stored] : object.texts) {
    records[kBase - 1 + static_cast<std::size_t>(number) - 1] = static_cast<uint32_t>(text->bytes.size());
    text->bytes.insert(text->bytes.end(), stored.begin(), stored.end());
    text->bytes.push_back(0);
  }
  Content offsets{{}, kOffsetRecordSize, 0};
  offsets.bytes.resize(records.size() * kOffsetRecordSize);
  for (std::size_t i = 0; i < records.size(); ++i) put32(&offsets.bytes[i * kOffsetRecordSize], records[i]);
  return offsets;
}

void add_name(Content* catalog, uint16_t id, const std::string& name) {
  std::vector<unsigned char> record(kNameRecordSize, 0);
  put16(record.data(), id);
  for (std::size_t i = 0; i < name.size(); ++i) record[2 + i] = static_cast<unsigned char>(name[i]);
  catalog->bytes.insert(catalog->bytes.end(), record.begin(), record.end());
}

// Lays the objects into blocks: block 0 the directory, each object's data
// blocks after it in id order.
std::vector<unsigned char> lay_out(const std::vector<Content>& contents, uint32_t time) {
  std::vector<unsigned char> file(kBlockSize, 0);
  put_magic(&file[0], kDirectoryMagic);
  put16(&file[2], kVersion);
  for (std::size_t id = 0; id < contents.size(); ++id) {
    const Content& c = contents[id];
    const std::size_t per_block = c.record_size == 0 ? kDataAreaSize : kDataAreaSize / c.record_size * c.record_size;
    const std::size_t first_block = file.size() / kBlockSize;
    std::size_t records_before = 0;
    for (std::size_t at = 0; at < c.bytes.size(); at += per_block) {
      const std::size_t used = c.bytes.size() - at < per_block ? c.bytes.size() - at : per_block;
      const std::size_t number = file.size() / kBlockSize;
      const bool last = at + used >= c.bytes.size();
      std::vector<unsigned char> block(kBlockSize, 0);
      put_magic(&block[0], kDataMagic);
      put16(&block[2], static_cast<uint32_t>(used));
      put16(&block[4], last ? 0 : static_cast<uint32_t>(number + 1));
      put16(&block[6], static_cast<uint32_t>(id));
      put32(&block[8], c.record_size == 0 ? 0 : static_cast<uint32_t>(records_before + 1));
      std::copy(c.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                c.bytes.begin() + static_cast<std::ptrdiff_t>(at + used), block.begin() + kDataHeaderSize);
      if (c.record_size != 0) records_before += used / c.record_size;
      file.insert(file.end(), block.begin(), block.end());
    }
    if (file.size() / kBlockSize > kMaxBlocks) stop("output", "more blocks than an object file holds");
    unsigned char* entry = &file[kDirectoryHeaderSize + id * kEntrySize];
    put32(entry + 0, time);
    put32(entry + 4, static_cast<uint32_t>(c.bytes.size()));
    put16(entry + 8, c.bytes.empty() ? 0 : static_cast<uint32_t>(first_block));
    put16(entry + 10, static_cast<uint32_t>(c.record_size));
    put16(entry + 12, c.flags);
    entry[14] = kMessageType;
    entry[15] = 0;
  }
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_message_file SOURCE OUTPUT\n";
    return 2;
  }
  const std::vector<MessageObject> objects = read_source(argv[1]);
  if (1 + 2 * objects.size() > kEntriesPerDirectory) {
    stop(argv[1], "more message objects than one directory block holds");
  }

  std::vector<Content> contents(1, Content{{}, kNameRecordSize, kCatalogFlag});
  for (const MessageObject& object : objects) {
    const auto offset_id = static_cast<uint16_t>(contents.size());
    const auto text_id = static_cast<uint16_t>(offset_id + 1);
    Content text{{}, 0, 0};
    contents.push_back(offset_object(object, text_id, &text));
    contents.push_back(text);
    add_name(&contents[0], offset_id, object.name);
    add_name(&contents[0], text_id, object.name + kTextSuffix);
  }
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  const auto time = static_cast<uint32_t>(epoch != nullptr ? std::strtoul(epoch, nullptr, 10) : 0);
  const std::vector<unsigned char> file = lay_out(contents, time);

  // Written beside the target and renamed, so that a failed run leaves no
  // half-written container for the tests to find.
  const std::string temporary = std::string(argv[2]) + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out.flush()) stop(temporary, "cannot be written");
  }
  if (std::rename(temporary.c_str(), argv[2]) != 0) stop(argv[2], "cannot be replaced");
  return 0;
}
