// diagnostics.cc: the diagnostic line (zqpanic) and the hex dump (zqbufdmp).
//
// Both write to a C stdio file through the stdio printer (formatted_print.cc),
// so their line ends are CR LF and errno is left as it was. The third
// diagnostic, the debug log, is in debug_log.cc.
//
// A line of the hex dump, for the 16 bytes from offset 0x10 (a short last
// group pads each missing byte with three blanks):
//
//   000010: 48 65 6c 6c 6f 09 ... 21 *Hello.!...*
//   |       |                     |
//   |       |                     printable bytes as themselves, others as "."
//   |       16 groups "xx " of two lower-case hex digits and a blank
//   offset, hexadecimal, right-aligned and zero-filled in six characters
#include <climits>
#include <cstdio>
#include <cstring>

#include "bpi/runtime/formatted_print.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr int32_t kBytesPerLine = 16;
constexpr int32_t kOffsetWidth = 6;

// A byte prints as itself when it is 7-bit and a letter, digit, punctuation
// or blank; control characters and white space other than the blank would
// break the line, and bytes from 0x80 up mean nothing outside a character set.
constexpr unsigned char kPrintableClasses = ZQCCUPPER | ZQCCLOWER | ZQCCDIGIT | ZQCCPUNCT | ZQCCBLANK;
static_assert(kPrintableClasses == 0xC7);

// The longest dump whose result, a multiple of 16, fits an int32.
constexpr int32_t kLargestDumpLength = INT32_MAX & ~(kBytesPerLine - 1);

// The offset (up to 8 hex digits), ": ", 16 groups of 3, two stars, 16 bytes.
constexpr int32_t kDumpLineSize = 8 + 2 + 3 * kBytesPerLine + 2 + kBytesPerLine + 1;

bool is_printable(unsigned char byte) noexcept {
  return byte < 0x80 && (zqnccls[byte + 1] & kPrintableClasses) != 0;
}

// Builds the dump line of the count bytes (1 to 16) at offset into line.
void build_dump_line(int32_t offset, const unsigned char* bytes, int32_t count, char* line) noexcept {
  // The formatter's hexadecimal form has an even number of digits; it is
  // filled up to six, and an offset from 16 MiB up takes eight.
  char digits[12];
  const void* const words[] = {&offset};
  (void)zqvsprnt(nullptr, digits, sizeof digits, 0, "%x", words);
  const auto digit_count = static_cast<int32_t>(std::strlen(digits));
  char* out = line;
  for (int32_t i = digit_count; i < kOffsetWidth; ++i) *out++ = '0';
  std::memcpy(out, digits, static_cast<std::size_t>(digit_count));
  out += digit_count;
  *out++ = ':';
  *out++ = ' ';
  for (int32_t i = 0; i < kBytesPerLine; ++i) {
    if (i < count) {
      *out++ = kHexDigits[bytes[i] >> 4];
      *out++ = kHexDigits[bytes[i] & 0xF];
    } else {
      *out++ = ' ';
      *out++ = ' ';
    }
    *out++ = ' ';
  }
  *out++ = '*';
  for (int32_t i = 0; i < count; ++i) *out++ = is_printable(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
  *out++ = '*';
  *out = '\0';
}

}  // namespace

extern "C" {

// Prints "subject: ", "operation failed " when there is an operation, and the
// session's error triple with errno. A NULL file is reported by the printer
// (error 8, WHO_STDIO_PRINTER) and ends the line there.
ZQAPI void zqpanic(ZQSESS* s, FILE* file, const char* subject, const char* operation) noexcept {
  if (zqufprnt(s, file, "%s: ", subject) != 0) return;
  if (operation != nullptr && operation[0] != '\0') (void)zqufprnt(s, file, "%s failed ", operation);
  (void)zqufprnt(s, file, "zqerrno %Fn/%Fs (%Fw) errno %Fe\n");
}

// Dumps length bytes of data, 16 a line, each line flushed. Returns the offset
// reached: the first multiple of 16 not below the length, 0 for a length of 0
// or less (and for NULL data, which has nothing to dump). A NULL file reaches
// the same offset with every line refused: error 8 (WHO_STDIO_PRINTER), as the
// printer reports it, and nothing written.
//
// The six offset characters hold dumps below 16 MiB; longer ones get wider
// offsets. A length within 15 of INT32_MAX has no multiple of 16 to return in
// 32 bits and is dumped only up to its last whole line.
ZQAPI int32_t zqbufdmp(ZQSESS* s, FILE* file, const void* data, int32_t length) noexcept {
  if (length <= 0 || data == nullptr) return 0;
  if (length > kLargestDumpLength) length = kLargestDumpLength;
  if (file == nullptr) {
    if (s != nullptr) (void)zq::fail(s, ZQEARG, zq::WHO_STDIO_PRINTER);
    return (length + kBytesPerLine - 1) & ~(kBytesPerLine - 1);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  int32_t offset = 0;
  for (; offset < length; offset += kBytesPerLine) {
    const int32_t count = length - offset < kBytesPerLine ? length - offset : kBytesPerLine;
    char line[kDumpLineSize];
    build_dump_line(offset, bytes + offset, count, line);
    (void)zqufprnt(s, file, "%s\n", line);
    (void)std::fflush(file);
  }
  return offset;
}

}  // extern "C"
