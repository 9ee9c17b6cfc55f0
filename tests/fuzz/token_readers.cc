// Fuzz target: the token readers of the engine's text files (zqufcs, zquscs,
// zqufis, zqufls, zqugstr, zqnxtc, zqfnxtc, zquskws) over a memory stream.
//
// Input: a selector byte (reader and flags), four delimiter bytes for
// zqugstr, then the text. The chosen reader runs until the end of the
// stream; a reader that loops inside a call shows as a timeout. A token or
// text delivered holds no NUL (a NUL byte read into one refuses it with
// ZQESYNTAX), and an integer is what its digits stand for, held at the
// int32 range.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bpi/runtime/token_readers.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr int32_t kTokenRoom = 256;  // 255 characters and the NUL

// The length of the NUL-terminated text of buffer, which must end within room.
std::size_t text_length(const char* buffer, int32_t room) {
  const void* nul = std::memchr(buffer, '\0', static_cast<std::size_t>(room));
  if (nul == nullptr) stop("a text without its NUL");
  return static_cast<std::size_t>(static_cast<const char*>(nul) - buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const uint8_t selector = input.byte();
  std::string delimiters = input.take(4);
  delimiters.resize(std::strlen(delimiters.c_str()));
  if (delimiters.empty()) delimiters = ":";
  const std::string text = input.rest();

  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  ZQSTREAM* stream = nullptr;
  if (zqfmemo(s, text.data(), static_cast<int32_t>(text.size()), &stream) != 0) stop("no memory stream");

  // The chosen reader runs over the whole text. A call that stops at a byte
  // it leaves in the stream (a delimiter, a non-digit) is followed by a step
  // over one byte, so that every round moves on.
  char token[kTokenRoom + 16];
  int32_t lines = 0;
  for (;;) {
    const unsigned char* before = stream->cur;
    const int16_t before_len = stream->len;
    int32_t result = 0;
    switch (selector % 8) {
      case 0: result = zqufcs(stream, token, &lines); break;
      case 1: result = zquscs(stream, token, &lines); break;
      case 2: result = zqufis(stream, &lines); break;
      case 3: result = zqufls(stream, &lines); break;
      case 4: {
        int32_t count = 0;
        const int32_t room = 1 + (selector >> 3) % kTokenRoom;
        result = zqugstr(stream, token, room, delimiters.c_str(), &count, (selector >> 3) & 3);
        if (count < 0 || count >= room) stop("zqugstr stored past its buffer");
        if (text_length(token, room) != static_cast<std::size_t>(count)) stop("zqugstr stored a NUL");
        break;
      }
      case 5: result = zqnxtc(stream, 0, (selector >> 3) & zq::kNextCharInternal); break;
      case 6: result = zqfnxtc(stream, 0, 0); break;
      default: {
        int32_t skipped = 0;
        result = zquskws(stream, &skipped, &lines);
        break;
      }
    }
    // What the call read: the memory stream's buffer from before to cur.
    const char* read = reinterpret_cast<const char*>(before);
    const auto read_length = static_cast<std::size_t>(stream->cur - before);
    if (selector % 8 < 2) {
      if (result > kTokenRoom - 1) stop("a token longer than its buffer");
      const bool nul_read = read_length > 0 && std::memchr(read, '\0', read_length) != nullptr;
      if (result >= 0 && (nul_read || text_length(token, kTokenRoom) != static_cast<std::size_t>(result))) {
        stop("a token holding a NUL");
      }
      if (result == -2) (void)text_length(token, kTokenRoom);
      if (result == -2 && nul_read && zqegerr(s) != ZQESYNTAX) stop("a NUL refused without ZQESYNTAX");
    }
    if ((selector % 8 == 2 || selector % 8 == 3) && result != zq::fuzz::held_decimal(read, read_length)) {
      stop("an integer not held at the int32 range");
    }
    const int32_t next = zqfgetc(stream);
    if (next < 0) break;
    if (stream->cur - 1 != before || stream->len + 1 != before_len) (void)zqfunget(next, stream);
  }
  if (zqfclose(stream) != 0) stop("the memory stream did not close");
  return 0;
}
