// Fuzz target: the message container "zelquor.zqc" as found on the search
// list, and the plug-in table it may carry as its message object
// "zelquor.ezq".
//
// Input: a selector byte, then the container as it is on disk (selector bit
// 0 clear), or (bit 0 set) the content of one message object, which the
// target writes into a new container through the object file: a record
// count k, k 4-byte records of the offset object, the bytes of the text
// object. The records' magic and text id are put right unless bits 1 and 2
// ask to keep them as given; bit 3 names the object "zelquor.ezq" in place
// of "zqmess". The target opens "zqmess" and reads its first messages plain
// and with the escapes delivered, fetches texts through zqutgm, zqutgn and
// zqutge (zqutgn leaving zqutgm's text as it was), and reads the plug-in
// table from the container (libraries are never loaded).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bpi/runtime/messages.h"
#include "bpi/runtime/plugins.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr int32_t kNumbersRead = 40;
constexpr const char* kContainer = "zelquor.zqc";
constexpr int32_t kFreeType = 6;
// Where block 0 of an object file holds the directory entries, and the type
// byte of an entry.
constexpr long kEntriesStart = 16;
constexpr long kEntrySize = 16;
constexpr long kEntryType = 14;

// Writes the container of one message object; false when the object file
// refused (then the target has nothing to read).
bool write_container(ZQSESS* s, uint8_t selector, zq::fuzz::Input& input) {
  const char* name = (selector & 8) != 0 ? "zelquor.ezq" : "zqmess";
  std::string records = input.take(4u * input.byte());
  const std::string text = input.rest();
  ZQMFILE* f = zqmfinit(s, kContainer, ZQRFREAD | ZQRFWRITE | ZQRFTRUNC, 0);
  if (f == nullptr) return false;
  const int32_t offsets = zqmfocrt(s, f, ZQMFTMSG, 0, 4, name);
  // The object file makes no byte objects of the message type: the text
  // object is made as an unnamed byte object of a free type and given the
  // message type in its directory entry afterwards.
  const int32_t texts = zqmfocrt(s, f, kFreeType, 0, 0, nullptr);
  bool written = offsets >= 0 && texts >= 0;
  if (written && (selector & 2) == 0 && records.size() >= 4) records.replace(0, 4, "\xFE\xFE\xFE\0", 4);
  if (written && (selector & 4) == 0 && records.size() >= 12) {
    const char id[4] = {0, 0, static_cast<char>(texts >> 8), static_cast<char>(texts)};
    records.replace(8, 4, id, 4);
  }
  const int32_t count = static_cast<int32_t>(records.size() / 4);
  if (written && count > 0) {
    const int32_t slot = zqmfropn(s, f, offsets, ZQRFWRITE);
    written = slot >= 0 && zqmfrput(s, f, slot, 1, 1, records.data(), count) == count;
    if (slot >= 0 && zqmfrcls(s, f, slot) != 0) written = false;
  }
  if (written) {
    ZQSTREAM* stream = zqmfsopn(s, f, texts, ZQRFWRITE, 0);
    written = stream != nullptr;
    if (written && !text.empty()) {
      written = zqfwrite(text.data(), 1, static_cast<int32_t>(text.size()), stream) ==
                static_cast<int32_t>(text.size());
    }
    if (stream != nullptr && zqfclose(stream) != 0) written = false;
  }
  if (zqmfterm(s, f) != 0 || !written) return false;
  std::FILE* file = std::fopen(kContainer, "r+b");
  if (file == nullptr) return false;
  written = std::fseek(file, kEntriesStart + texts * kEntrySize + kEntryType, SEEK_SET) == 0 &&
            std::fputc(ZQMFTMSG, file) == ZQMFTMSG;
  return std::fclose(file) == 0 && written;
}

void check_text(const char* text) {
  if (text != nullptr && std::memchr(text, '\0', 4096) == nullptr) stop("a text without its end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const uint8_t selector = input.byte();
  zq::messages::forget_cached_texts();
  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  if ((selector & 1) == 0) {
    zq::fuzz::write_file(kContainer, input.data(), input.size());
  } else if (!write_container(s, selector, input)) {
    stop("a message object could not be written");
  }
  ZQMSGH* handle = nullptr;
  if (zqumopn(s, "zqmess", 0, &handle) == 0) {
    char buffer[300];
    const int32_t room = 1 + selector % static_cast<int32_t>(sizeof buffer);
    for (int32_t number = 0; number <= kNumbersRead; ++number) {
      for (const char* translation : {static_cast<const char*>(nullptr), "0"}) {
        buffer[0] = '\0';
        if (zqumget(s, handle, number, buffer, room, translation) == 0 &&
            std::memchr(buffer, '\0', static_cast<std::size_t>(room)) == nullptr) {
          stop("a message without its end");
        }
      }
    }
    (void)zqumcls(s, handle);
  }
  // zqutgn gives a text of its own: what zqutgm gives stays as it was.
  for (int32_t number : {1, 2, 3, 1, 7, 100, -1}) {
    const char* text = zqutgm(s, number);
    check_text(text);
    const std::string kept = text != nullptr ? text : "";
    check_text(zqutgn(s, number));
    text = zqutgm(s, number);
    if (kept != (text != nullptr ? text : "")) stop("zqutgn changed the text of zqutgm");
  }
  check_text(zqutge(s, ZQENOMEM));
  if (zqfftrd(s) == 0) {
    for (int32_t kind = 0; kind < zq::kPluginKindCount; ++kind) (void)zqfffnd(s, "fuzz", kind);
  }
  return 0;
}
