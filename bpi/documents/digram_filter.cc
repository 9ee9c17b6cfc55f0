// digram_filter.cc: the digram compression filter "dc". "dcc" compresses
// what is written through it with a fixed code of single bytes and pairs of
// bytes (digrams), "dcd" reads such a file back; the stored form is in
// digram_filter.h.
//
// Both directions are buffered layers over the generic tell and seek, with
// all their state in position word 0, so that a seek restores it with the
// words of a buffer's start. Reading, a run of spaces longer than the room
// left in the buffer is carried to the next refill as a count of spaces
// still owed. Writing, a byte that may start a digram is held until the next
// byte decides, and a run of spaces is counted until it ends; both survive
// from one write-out to the next, and the last write-out writes a byte still
// held as a literal and the run still counted.
#include "bpi/documents/digram_filter.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "bpi/runtime/session.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"

namespace {

using zq::fail;
using namespace zq::documents;

constexpr int32_t kNoSession = -200;
constexpr int32_t kCodeRoom = 2;  // the most bytes one code writes
constexpr unsigned char kSpace = ' ';
constexpr int32_t kLongestRun = 255;

// The strings of the codes 0x00 to 0xFC, by code. Counting down from 0xFC,
// each byte that has a code comes just before the digrams that start with
// it, in ascending order of their second byte.
constexpr const char* kCodeStrings[] = {
    "\x9B", "ys", "y ", "y",  "x",  "wi", "wa", "w",  "vi", "ve", "v",  "ut", "us", "ur", "un", "ul",    // 00
    "uc",   "u",  "ts", "tr", "to", "ti", "th", "te", "ta", "t ", "t",  "sy", "st", "ss", "so", "si",    // 10
    "se",   "s.", "s,", "s ", "s",  "rt", "rs", "ro", "rk", "ri", "re", "ra", "r ", "r",  "q",  "pu",    // 20
    "pr",   "po", "pl", "pe", "pa", "p",  "ow", "ou", "ot", "or", "op", "on", "om", "ol", "of", "od",    // 30
    "oc",   "o ", "o",  "nt", "ns", "no", "ni", "ng", "ne", "nd", "nc", "na", "n ", "n",  "ms", "mp",    // 40
    "mi",   "me", "ma", "m ", "m",  "ly", "lo", "ll", "li", "le", "la", "l ", "l",  "ke", "k",  "j",     // 50
    "iv",   "it", "is", "ir", "io", "in", "il", "ig", "ie", "id", "ic", "ia", "i",  "ho", "hi", "he",    // 60
    "ha",   "h ", "h",  "ge", "g ", "g",  "fo", "fi", "f ", "f",  "ex", "ev", "et", "es", "er", "en",    // 70
    "em",   "el", "ee", "ed", "ec", "ea", "e ", "e",  "du", "di", "de", "d ", "d",  "ct", "co", "ci",    // 80
    "ch",   "ce", "ca", "c",  "be", "b",  "at", "as", "ar", "ap", "an", "al", "ag", "ad", "ac", "ab",    // 90
    "a ",   "a",  "Z",  "Y",  "X",  "W",  "V",  "U",  "Th", "T",  "S",  "R",  "Q",  "P",  "O",  "N",     // A0
    "M",    "L",  "K",  "J",  "I",  "H",  "G",  "F",  "E",  "D",  "C",  "B",  "A",  ";",  ":",  "9",     // B0
    "8",    "7",  "6",  "5",  "4",  "3",  "2",  "1",  "0",  "/",  ". ", ".",  "--", "- ", "-",  ", ",    // C0
    ",",    "*",  ")",  "(",  "'",  "&",  "%",  "$",  "#",  "\"", " y", " w", " v", " u", " t", " s",   // D0
    " r",   " q", " p", " o", " n", " m", " l", " k", " j", " i", " h", " g", " f", " e", " d", " c",   // E0
    " b",   " a", " T", " S", " P", " M", " I", " D", " C", " A", " -", " ",  "\n",                     // F0
};
constexpr std::size_t kCodeCount = sizeof kCodeStrings / sizeof kCodeStrings[0];
static_assert(kCodeCount == kDigramNul, "the table's codes end where the NUL code begins");

constexpr std::size_t length_of(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// How many bytes start digrams.
constexpr std::size_t count_first_bytes() {
  std::array<bool, 256> seen{};
  std::size_t n = 0;
  for (const char* text : kCodeStrings) {
    const auto first = static_cast<unsigned char>(text[0]);
    if (length_of(text) == 2 && !seen[first]) {
      seen[first] = true;
      ++n;
    }
  }
  return n;
}
constexpr std::size_t kFirstByteCount = count_first_bytes();

constexpr uint8_t kNoPair = 0xFF;  // not a code of the table
constexpr int16_t kNoCode = -1;

// The table both ways: the bytes of each code, and for the compressor the
// code of each byte alone and, for each byte that starts digrams, the code of
// each pair by its second byte.
struct CodeIndex {
  struct Code {
    uint8_t length;
    unsigned char bytes[kCodeRoom];
  };
  std::array<Code, kCodeCount> codes{};
  std::array<int16_t, 256> single{};
  std::array<uint8_t, 256> pair_row{};  // 1 + the row of pairs starting with the byte; 0: none
  std::array<std::array<uint8_t, 256>, kFirstByteCount> pairs{};
};

constexpr CodeIndex build_index() {
  CodeIndex x{};
  for (auto& code : x.single) code = kNoCode;
  for (auto& row : x.pairs) {
    for (auto& code : row) code = kNoPair;
  }
  std::size_t rows = 0;
  for (std::size_t code = 0; code < kCodeCount; ++code) {
    const char* text = kCodeStrings[code];
    const std::size_t n = length_of(text);
    const auto first = static_cast<unsigned char>(text[0]);
    x.codes[code].length = static_cast<uint8_t>(n);
    x.codes[code].bytes[0] = first;
    if (n == 1) {
      x.single[first] = static_cast<int16_t>(code);
      continue;
    }
    const auto second = static_cast<unsigned char>(text[1]);
    x.codes[code].bytes[1] = second;
    if (x.pair_row[first] == 0) x.pair_row[first] = static_cast<uint8_t>(++rows);
    x.pairs[x.pair_row[first] - 1][second] = static_cast<uint8_t>(code);
  }
  return x;
}
constexpr CodeIndex kIndex = build_index();

constexpr bool every_first_byte_has_a_code() {
  for (std::size_t b = 0; b < 256; ++b) {
    if (kIndex.pair_row[b] != 0 && kIndex.single[b] == kNoCode) return false;
  }
  return true;
}
// A held byte that the next byte does not pair with is written as its code.
static_assert(every_first_byte_has_a_code(), "a byte that starts digrams has a code of its own");

// The code of the pair first, second, or kNoPair.
uint8_t pair_code(unsigned char first, unsigned char second) {
  const uint8_t row = kIndex.pair_row[first];
  return row == 0 ? kNoPair : kIndex.pairs[row - 1][second];
}

// The compressor over one write-out: bytes taken one by one, codes put into
// the inner layer, the held byte, the run and the header pending kept as in
// word 0.
class Packer {
 public:
  Packer(ZQSPOS word, ZQSTREAM* out)
      : word_(word),
        out_(out),
        header_(word & kDigramHeaderPending),
        holding_(word & kDigramHolding),
        held_(static_cast<unsigned char>((word & kDigramHeldBits) >> kDigramHeldShift)),
        run_(static_cast<int32_t>((word & kDigramRunBits) >> kDigramRunShift)) {}

  // The header, before the first code.
  void begin() {
    if (!header_) return;
    for (const unsigned char m : kDigramMagic) put(m);
    header_ = false;
  }

  void take(unsigned char b) {
    if (run_ > 0) {
      if (b == kSpace) {
        if (++run_ == kLongestRun) end_run();
        return;
      }
      end_run();
    } else if (holding_) {
      holding_ = false;
      if (held_ == kSpace && b == kSpace) {
        run_ = 2;
        return;
      }
      if (const uint8_t code = pair_code(held_, b); code != kNoPair) {
        put(code);
        return;
      }
      put(static_cast<unsigned char>(kIndex.single[held_]));
    }
    if (kIndex.single[b] == kNoCode) {
      put(kDigramLiteral);
      put(b);
    } else if (kIndex.pair_row[b] != 0) {
      holding_ = true;
      held_ = b;
    } else {
      put(static_cast<unsigned char>(kIndex.single[b]));
    }
  }

  // The last write-out: the header of a stream with nothing in it, the byte
  // still held as a literal (no byte follows it) and the run still counted.
  void finish() {
    begin();
    if (holding_) {
      put(kDigramLiteral);
      put(held_);
      holding_ = false;
    }
    if (run_ > 0) end_run();
  }

  [[nodiscard]] bool failed() const { return failed_; }

  ZQSPOS word() const {
    ZQSPOS w = word_ & ~(kDigramHeaderPending | kDigramRunBits | kDigramHeldBits | kDigramHolding);
    if (header_) w |= kDigramHeaderPending;
    w |= static_cast<ZQSPOS>(run_) << kDigramRunShift;
    if (holding_) w |= kDigramHolding | static_cast<ZQSPOS>(held_) << kDigramHeldShift;
    return w;
  }

 private:
  void put(unsigned char b) {
    if (!failed_ && ZQFPUTC(b, out_) < 0) failed_ = true;
  }
  void end_run() {
    put(kDigramSpaces);
    put(static_cast<unsigned char>(run_));
    run_ = 0;
  }

  ZQSPOS word_;
  ZQSTREAM* out_;
  bool header_;
  bool holding_;
  unsigned char held_;
  int32_t run_;
  bool failed_ = false;
};

constexpr ZQSPOS kPendingBits = kDigramHeaderPending | kDigramRunBits | kDigramHolding;

// Flush of "dcc": the buffer's bytes compressed into the inner layer; with c
// -1 the last write-out (see Packer::finish). c, or -1 with ZQSFERR when the
// inner layer fails.
int32_t pack_flush(int32_t c, ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbpini(layer);
  if (words == nullptr) return -1;
  Packer packer(words[0], layer->next);
  if (layer->cur > layer->base) packer.begin();
  for (const unsigned char* p = layer->base; p < layer->cur && !packer.failed(); ++p) packer.take(*p);
  if (c == -1) packer.finish();
  words[0] = packer.word();
  zqfpbchk(packer.failed() ? -1 : c, layer, static_cast<int32_t>(layer->cur - layer->base));
  if (packer.failed()) {
    layer->flags |= ZQSFERR;
    return -1;
  }
  return c;
}

// Close of "dcc": the last write-out also when nothing is left in the
// buffer, so that a byte held, a run or the header of an empty stream is
// written. -1 when a write-out failed.
int32_t pack_close(ZQSTREAM* layer) noexcept {
  if ((layer->flags & ZQSFERR) == 0 &&
      ((layer->flags & ZQSFDIRT) != 0 || (layer->words[0] & kPendingBits) != 0)) {
    (void)pack_flush(-1, layer);
  }
  return (layer->flags & ZQSFERR) != 0 ? -1 : 0;
}

// Fill of "dcd": codes of the inner layer decoded while the buffer has room
// for the longest; spaces of a run that do not fit stay owed in word 0. The
// end of the input ends the refill, inside a code too.
int32_t unpack_fill(ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  ZQSTREAM* in = layer->next;
  unsigned char* out = layer->base;
  const int32_t limit = layer->bufsize - kCodeRoom;
  ZQSPOS owed = (words[0] & kDigramRunBits) >> kDigramRunShift;
  int32_t n = 0;
  while (n < limit) {
    if (owed > 0) {
      out[n++] = kSpace;
      --owed;
      continue;
    }
    const int32_t code = ZQFGETC(in);
    if (code < 0) break;
    if (code == kDigramSpaces) {
      int32_t count = ZQFGETC(in);
      while (count == 0) count = ZQFGETC(in);
      if (count < 0) break;
      owed = static_cast<ZQSPOS>(count);
    } else if (code == kDigramLiteral) {
      const int32_t b = ZQFGETC(in);
      if (b < 0) break;
      out[n++] = static_cast<unsigned char>(b);
    } else if (code == kDigramNul) {
      out[n++] = 0;
    } else {
      const CodeIndex::Code& c = kIndex.codes[static_cast<std::size_t>(code)];
      out[n++] = c.bytes[0];
      if (c.length == kCodeRoom) out[n++] = c.bytes[1];
    }
  }
  words[0] = (words[0] & ~kDigramRunBits) | owed << kDigramRunShift;
  layer->len = static_cast<int16_t>(n);
  return zqfbchk(layer);
}

// The direction letter: the third character of the element, folded, or 0
// where the element's options end before it.
char direction_of(const char* element) {
  if (element == nullptr) return '\0';
  for (int i = 0; i < 3; ++i) {
    const char c = element[i];
    if (c == '\0' || c == ':' || c == '!') return '\0';
  }
  const char c = element[2];
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

extern "C" {

// Info of "dc": two position words, the state and the buffer offset.
ZQAPI int32_t zqfdcin(ZQSESS* s, const char* /*file_name*/, const char* /*element*/, ZQFINFO* info) noexcept {
  if (s == nullptr) return kNoSession;
  if (info == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFDCIN);
  info->position_words = 2;
  return 0;
}

// Open of "dc": "dcc" compresses what is written, "dcd" reads a compressed
// file, whose first two bytes must be 0xCF (the two after them are passed
// over). 0; -1 with error 8 for another letter or a layer without two
// position words, a buffer and an inner layer, error 43 for a file without
// the header.
ZQAPI int32_t zqfdcop(const char* /*file_name*/, const char* element, ZQSTREAM* layer,
                      int32_t /*reserved*/) noexcept {
  if (layer == nullptr || layer->session == nullptr) return kNoSession;
  ZQSESS* s = layer->session;
  if (layer->words == nullptr || layer->nwords < 2 || layer->base == nullptr || layer->bufsize <= kCodeRoom ||
      layer->next == nullptr) {
    return fail(s, ZQEARG, zq::WHO_ZQFDCOP);
  }
  switch (direction_of(element)) {
    case 'd': {
      ZQSTREAM* in = layer->next;
      if (ZQFGETC(in) != kDigramMagic[0] || ZQFGETC(in) != kDigramMagic[1]) return fail(s, ZQEIO, zq::WHO_ZQFDCOP);
      (void)ZQFGETC(in);
      (void)ZQFGETC(in);
      layer->fill = unpack_fill;
      break;
    }
    case 'c':
      layer->flush = pack_flush;
      layer->close = pack_close;
      break;
    default:
      return fail(s, ZQEARG, zq::WHO_ZQFDCOP);
  }
  layer->words[0] = kDigramHeaderPending;
  layer->words[1] = 0;
  return 0;
}

}  // extern "C"
