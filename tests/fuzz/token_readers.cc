// Fuzz target: the token readers of the engine's text files (zqufcs, zquscs,
// zqufis, zqufls, zqugstr, zqnxtc, zqfnxtc, zquskws) over a memory stream.
//
// Input: a selector byte (reader and flags), four delimiter bytes for
// zqugstr, then the text. The chosen reader runs until the end of the
// stream; a reader that loops inside a call shows as a timeout.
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
    if (selector % 8 < 2 && result > kTokenRoom - 1) stop("a token longer than its buffer");
    const int32_t next = zqfgetc(stream);
    if (next < 0) break;
    if (stream->cur - 1 != before || stream->len + 1 != before_len) (void)zqfunget(next, stream);
  }
  if (zqfclose(stream) != 0) stop("the memory stream did not close");
  return 0;
}
