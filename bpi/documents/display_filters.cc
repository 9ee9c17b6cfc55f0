// display_filters.cc: four reading filters that turn a byte stream into
// internal text for display. "cd" (zqfcrop) makes control bytes and bytes
// above 126 visible; "bm" (zqfbmop, zqfbmin) turns the brace codes "{\" + a
// character into renditions; "ea" (zqfeaop, zqfeain) reads word-processor
// text in EBCDIC as a plain stream of text and controls, "eb" (zqfebop,
// zqfebin) the same text wrapped in structured fields. They are reached
// through the plug-in table.
//
// Each is a buffered layer over the generic tell and seek: a refill begins
// with zqfbinit, ends with zqfbchk, and adds output only while at least
// kRoom bytes of the buffer are free. What must survive a refill lives in
// the position words above the buffer offset, so that a seek restores it as
// it was at the start of the buffer:
//
//   FILTER  WORD  BITS    MEANING
//   cd      0     8       0x100 the last byte written ended a line
//   bm      0     8-12    the rendition code 0..31 (1 bold, 2 reverse,
//                         4 underline, 8 blink, 16 alternate characters)
//                 13      0x2000 the last byte read was a line or form feed
//                 16-23   the letter of the translation set ("a")
//   ea      0     0-15    indent mode; 16-31 indent level
//           1     8       0x100 a line just ended
//                 9       0x200 inside text
//                 10      0x400 a control prefix (0x2B) seen
//                 11, 12  0x800 underline on, 0x1000 bold on
//                 13      0x2000 drop the next 0x8A
//                 14      0x4000 drop 0x61 and 0x76
//                 16-23   the letter of the translation set ("w")
//   eb      0     8, 9    0x100 a line just ended, 0x200 inside text
//                 10, 11  0x400 underline on, 0x800 bold on
//                 12      0x1000 indent mode
//                 16-23   the letter of the translation set ("w")
//                 24-31   indent level
//
// The low 8 bits of the last word are the generic tell's buffer offset. The
// private area of "bm", "ea" and "eb" holds the translation set of one
// refill, opened by its letter when the refill first needs it and released
// at its end; "eb" keeps indent mode and level in two 32-bit words after
// it, taken from word 0 at each refill and put back there at its end. A set
// that cannot be opened writes nothing for the bytes it would have
// translated.
//
// The structured text of "eb" outside its text runs:
//
//   OFFSET  SIZE  FIELD   MEANING
//        0     2  length  L, big-endian: the whole field, header included
//        2     2  type    big-endian: 0xE807 text follows, 0xE106 the
//                         refill ends, any other is skipped
//        4     1          not looked at
//        5  L - 5         the field's rest (the text itself after 0xE807)
//
// A length below 5, or a control of the text whose count is below 2, ends
// the document: a line feed unless a line just ended, and the layer reports
// the end of input from then on.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bpi/documents/translation_sets.h"
#include "bpi/documents/vocabulary.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"

namespace {

using zq::fail;
using zq::documents::SequenceKind;

constexpr int32_t kNoSession = -200;
constexpr unsigned char kCsi = 0x9B;
constexpr int32_t kRoom = 13;  // free bytes a refill keeps before each byte it reads
constexpr ZQSPOS kOffsetBits = zq::kGenericOffsetMask;
constexpr int kLetterShift = 16;
constexpr ZQSPOS kLetterBits = ZQSPOS{0xFF} << kLetterShift;

// SGR parameters the filters write besides those of the brace table.
constexpr int32_t kSgrReset = 0;
constexpr int32_t kSgrBold = 1;
constexpr int32_t kSgrUnderline = 4;
constexpr int32_t kSgrNegative = 7;
constexpr int32_t kSgrNotBold = 21;
constexpr int32_t kSgrNotUnderline = 24;
constexpr int32_t kSgrPositive = 27;

constexpr ZQSPOS with_letter(char letter) {
  return static_cast<ZQSPOS>(static_cast<unsigned char>(letter)) << kLetterShift;
}

char letter_of(ZQSPOS word) { return static_cast<char>((word & kLetterBits) >> kLetterShift); }

// 0 when the layer has what the filter's refill uses: a session, words
// position words, a buffer of at least kRoom bytes, an inner layer and
// private_size bytes of private area; else the refusal (error 8 with who).
int32_t check_layer(ZQSTREAM* layer, int32_t who, int32_t words, std::size_t private_size) {
  if (layer == nullptr || layer->session == nullptr) return kNoSession;
  if (layer->words == nullptr || layer->nwords < words || layer->base == nullptr || layer->bufsize < kRoom ||
      layer->next == nullptr) {
    return fail(layer->session, ZQEARG, who);
  }
  if (private_size > 0) {
    const auto* from = static_cast<const unsigned char*>(layer->priv);
    const auto* to = reinterpret_cast<const unsigned char*>(layer->words);
    if (from == nullptr || to < from || static_cast<std::size_t>(to - from) < private_size) {
      return fail(layer->session, ZQEARG, who);
    }
    std::memset(layer->priv, 0, private_size);
  }
  return 0;
}

// The needs an info routine declares: position words and private bytes.
int32_t declare(ZQSESS* s, ZQFINFO* info, int32_t who, int32_t words, std::size_t private_size) {
  if (s == nullptr) return kNoSession;
  if (info == nullptr) return fail(s, ZQEARG, who);
  info->position_words = words;
  info->private_size = static_cast<int32_t>(private_size);
  return 0;
}

// -------------------------------------------------------------------------
// The output of one refill and its translation set
// -------------------------------------------------------------------------

// The bytes one refill writes into its layer's buffer. Nothing is ever
// written past the buffer: a byte without room is dropped.
class Output {
 public:
  explicit Output(ZQSTREAM* layer) : out_(layer->base), size_(layer->bufsize) {}

  // Whether another input byte may be taken: kRoom bytes free.
  bool roomy() const { return size_ - n_ >= kRoom; }
  int32_t room() const { return size_ - n_; }
  int32_t size() const { return n_; }
  unsigned char* tail() { return out_ + n_; }
  void advance(int32_t n) { n_ += n; }

  void put(unsigned char c) {
    if (n_ < size_) out_[n_++] = c;
  }
  void put(const char* text) {
    for (; *text != '\0'; ++text) put(static_cast<unsigned char>(*text));
  }
  void put_blanks(int32_t count) {
    for (int32_t i = 0; i < count; ++i) put(' ');
  }
  void put_number(int32_t value) {
    char digits[12];
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && k < 11);
    while (k > 0) put(static_cast<unsigned char>(digits[--k]));
  }
  // CSI, the parameter (none when negative), then the kind's bytes.
  void put_sequence(SequenceKind kind, int32_t parameter = -1) {
    put(kCsi);
    if (parameter >= 0) put_number(parameter);
    if (kind.intermediate != 0) put(static_cast<unsigned char>(kind.intermediate));
    put(static_cast<unsigned char>(kind.final_byte));
  }
  void put_rendition(int32_t parameter) { put_sequence(zq::documents::kRendition, parameter); }
  // Takes back the last byte written, when there is one.
  void unput() {
    if (n_ > 0) --n_;
  }

 private:
  unsigned char* out_;
  int32_t size_;
  int32_t n_ = 0;
};

// The translation set of one refill, in the layer's private area: opened
// by its letter on first use, released when the refill ends. A set that
// cannot be opened is not asked again in the same refill.
class RefillSet {
 public:
  RefillSet(ZQSTREAM* layer, char letter)
      : s_(layer->session), set_(static_cast<ZQTRSET*>(layer->priv)), letter_(letter) {}
  RefillSet(const RefillSet&) = delete;
  RefillSet& operator=(const RefillSet&) = delete;
  ~RefillSet() {
    if (state_ == kOpen) (void)zqtrun(s_, set_);
  }

  // c translated inward into out: its single byte, the pair of c alone, or
  // nothing (the set drops c, or there is no set).
  void put(Output& out, unsigned char c) {
    if (!open()) return;
    const int32_t n = zq::documents::translate_one_character(s_, nullptr, set_, false, c, out.tail(), out.room());
    if (n > 0) out.advance(n);
  }
  void put(Output& out, const char* text) {
    for (; *text != '\0'; ++text) put(out, static_cast<unsigned char>(*text));
  }
  // Whether the set maps c to one byte of its own.
  bool single(unsigned char c) {
    if (!open()) return false;
    const unsigned char v = set_->inward[c];
    return v != zq::documents::kNoCounterpart && v != zq::documents::kStartsSequence;
  }

 private:
  enum State { kUntried, kOpen, kFailed };
  bool open() {
    if (state_ == kUntried) {
      std::memset(set_, 0, sizeof *set_);
      set_->code = letter_;
      state_ = zqtrlk(s_, set_) == 0 && set_->inward != nullptr ? kOpen : kFailed;
    }
    return state_ == kOpen;
  }

  ZQSESS* s_;
  ZQTRSET* set_;
  char letter_;
  State state_ = kUntried;
};

// Puts c back in front of the inner layer's bytes (nothing for -1).
void put_back(ZQSTREAM* in, int32_t c) {
  if (c >= 0) (void)zqfunget(c, in);
}

// Ends a refill: the words advanced to the state, the buffer handed out.
// ended: the document ends here, and later refills report the end.
int32_t finish(ZQSTREAM* layer, const Output& out, bool ended = false) {
  layer->len = static_cast<int16_t>(out.size());
  const int32_t first = zqfbchk(layer);
  if (ended) layer->flags |= ZQSFEOF;
  return first;
}

// -------------------------------------------------------------------------
// "cd": caret display
// -------------------------------------------------------------------------

constexpr ZQSPOS kCdLineEnded = 0x100;

constexpr char kHexDigits[] = "0123456789abcdef";

int32_t caret_fill(ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  ZQSTREAM* in = layer->next;
  Output out(layer);
  ZQSPOS state = words[0] & ~kOffsetBits;
  while (out.roomy()) {
    int32_t c = ZQFGETC(in);
    if (c < 0) {
      if ((state & kCdLineEnded) == 0) {
        out.put('\n');
        state |= kCdLineEnded;
      }
      break;
    }
    state &= ~kCdLineEnded;
    if (c == '\r') {
      if (zqfpbuf(in) == '\n') continue;
      c = '\n';
    }
    if (c == '\t') {
      out.put(' ');
    } else if (c == '\f') {
      out.put('\f');
    } else if (c == '\n') {
      out.put('\n');
      state |= kCdLineEnded;
    } else if (c < 32) {
      out.put('^');
      out.put(static_cast<unsigned char>(c + 64));
      out.put_sequence(zq::documents::kMode, zq::documents::kModeIndexed);
    } else if (c > 126) {
      out.put_rendition(kSgrNegative);
      out.put('<');
      out.put(static_cast<unsigned char>(kHexDigits[c >> 4]));
      out.put(static_cast<unsigned char>(kHexDigits[c & 0xF]));
      out.put('>');
      out.put_rendition(kSgrPositive);
    } else {
      out.put(static_cast<unsigned char>(c));
    }
  }
  words[0] = state;
  return finish(layer, out);
}

// -------------------------------------------------------------------------
// "bm": brace markup
// -------------------------------------------------------------------------

constexpr int kBmCodeShift = 8;
constexpr ZQSPOS kBmCodeBits = ZQSPOS{0x1F} << kBmCodeShift;
constexpr ZQSPOS kBmLineEnded = 0x2000;
constexpr int32_t kAlternateCharacters = 16;  // the rendition bit of characters written + 128

// The brace codes "{\" + 0x20 .. 0x3F: the rendition code and the SGR
// parameters written for it.
struct BraceCode {
  int32_t rendition;
  const char* parameters;
};
constexpr BraceCode kBraceCodes[32] = {
    {0, "0"},          {1, "0;1"},       {4, "0;4"},        {5, "0;1;4"},      // " " "!" 0x22 "#"
    {8, "0;5"},        {9, "0;1;5"},     {12, "0;4;5"},     {13, "27;1;4;5"},  // "$" "%" "&" "'"
    {2, "0;7"},        {3, "0;1;7"},     {6, "0;4;7"},      {7, "0;1;4;7"},    // "(" ")" "*" "+"
    {10, "0;5;7"},     {11, "0;1;5;7"},  {14, "0;4;5;7"},   {15, "1;5;7;4"},   // "," "-" "." "/"
    {16, "0"},         {17, "0;1"},      {20, "0;4"},       {21, "0;1;4"},     // "0" "1" "2" "3"
    {24, "0;5"},       {25, "0;1;5"},    {28, "0;4;5"},     {29, "27;5;1;4"},  // "4" "5" "6" "7"
    {18, "0;7"},       {19, "0;1;7"},    {22, "0;4;7"},     {23, "25;1;7;4"},  // "8" "9" ":" ";"
    {26, "0;5;7"},     {27, "24;5;7;1"}, {30, "0;5;7;4"},   {31, "1;5;7;4"},   // "<" "=" ">" "?"
};
constexpr int32_t kFirstBraceCode = 0x20;
constexpr int32_t kLastBraceCode = 0x3F;

int32_t brace_fill(ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  ZQSTREAM* in = layer->next;
  Output out(layer);
  RefillSet set(layer, letter_of(words[0]));
  bool line_ended = (words[0] & kBmLineEnded) != 0;
  int32_t code = static_cast<int32_t>((words[0] & kBmCodeBits) >> kBmCodeShift);
  // The input's end after a brace, or after a brace and a backslash: the
  // line ends unless it just did.
  auto end_after_brace = [&] {
    if (!line_ended) out.put('\n');
    line_ended = true;
  };
  while (out.roomy()) {
    int32_t c = ZQFGETC(in);
    const bool at_end = c < 0;
    if (at_end) {
      if (line_ended) break;
      c = '\n';  // a line feed of its own ends the last line
    }
    line_ended = false;
    if (c == 0x01 || c == 0xAD) {
      out.put_sequence(zq::documents::kSoftHyphen);
    } else if (c == '\n') {
      out.put_rendition(kSgrReset);
      out.put('\n');
      code = 0;
      line_ended = true;
    } else if (c == '{') {
      const int32_t d = ZQFGETC(in);
      if (d == '*' || d == '~') continue;
      if (d < 0) {
        set.put(out, '{');
        end_after_brace();
        break;
      }
      if (d != '\\') {
        set.put(out, '{');
        set.put(out, static_cast<unsigned char>(d));
        line_ended = d == '\n' || d == '\f';
        continue;
      }
      const int32_t e = ZQFGETC(in);
      if (e < 0) {
        set.put(out, '{');
        set.put(out, '\\');
        end_after_brace();
        break;
      }
      if (e < kFirstBraceCode || e > kLastBraceCode) {
        code = 0;
        continue;
      }
      const BraceCode& row = kBraceCodes[e - kFirstBraceCode];
      out.put(kCsi);
      set.put(out, row.parameters);
      set.put(out, static_cast<unsigned char>(zq::documents::kRendition.final_byte));
      code = row.rendition;
    } else {
      if ((code & kAlternateCharacters) != 0 && c >= 0x5F && c <= 0x7E && set.single(static_cast<unsigned char>(c))) {
        out.put(static_cast<unsigned char>(c + 128));
      } else {
        set.put(out, static_cast<unsigned char>(c));
      }
      line_ended = c == '\f';
    }
    if (at_end) break;
  }
  words[0] = (words[0] & kLetterBits) | (static_cast<ZQSPOS>(code) << kBmCodeShift) | (line_ended ? kBmLineEnded : 0);
  return finish(layer, out);
}

// -------------------------------------------------------------------------
// What "ea" and "eb" share
// -------------------------------------------------------------------------

constexpr ZQSPOS kLineEnded = 0x100;  // in the flags word of both: a line just ended
constexpr ZQSPOS kInText = 0x200;     // and inside text
constexpr int32_t kEbcdicPrefix = 0x2B;
constexpr int32_t kSpacesOfATab = 5;  // the blanks of 0x05, 0x39 and each indent level
constexpr uint32_t kDeepestIndent = 0xFFFF;

// One refill of EBCDIC text: the flags word, the output and the set, and
// the reading of the text byte by byte, which each filter completes with
// its own handling of what lies outside the text and of the text's bytes.
//
// The mark of a line just ended is set by a byte of the text that writes a
// line feed and cleared by any other; it changes once the byte's work is
// done, so a control cut off by the end of input asks it as the byte before
// the control left it.
class EbcdicRefill {
 public:
  // Reads and writes until the buffer is full, the input or the document
  // ends, or the filter ends the refill early.
  void run() {
    while (out_.roomy() && !ended_) {
      if (!is(kInText)) {
        if (!outside_text()) return;
        continue;
      }
      const int32_t c = ZQFGETC(in_);
      if (c < 0) {
        input_ended();
        return;
      }
      wrote_line_ = false;
      if (!dropped(c) && !text_byte(c)) {
        put_back(in_, c);
        return;
      }
      set(kLineEnded, wrote_line_);
    }
  }

  const Output& output() const { return out_; }
  // Whether the document ended in this refill, so that none follows.
  bool ended() const { return ended_; }

 protected:
  EbcdicRefill(ZQSTREAM* layer, ZQSPOS flags)
      : in_(layer->next), out_(layer), flags_(flags), table_(layer, letter_of(flags)) {}
  ~EbcdicRefill() = default;

  // Outside text: reads on towards the text. false when the refill ends.
  virtual bool outside_text() = 0;
  // The input ended inside text.
  virtual void input_ended() = 0;
  virtual bool dropped(int32_t c) const = 0;
  // One byte of the text that is not dropped. false, with nothing done,
  // when it must wait for the next refill.
  virtual bool text_byte(int32_t c) = 0;

  bool is(ZQSPOS bit) const { return (flags_ & bit) != 0; }
  void set(ZQSPOS bit, bool on) { flags_ = on ? flags_ | bit : flags_ & ~bit; }

  void line_feed() {
    out_.put('\n');
    wrote_line_ = true;
    set(kLineEnded, true);
  }
  // The end of input: the line ends, unless it just did.
  void end_of_input() {
    if (!is(kLineEnded)) out_.put('\n');
    wrote_line_ = true;
    set(kLineEnded, true);
  }
  // A damaged length or count: the document ends here.
  void end_document() {
    end_of_input();
    ended_ = true;
  }
  void toggle(ZQSPOS bit, int32_t on, int32_t off) {
    set(bit, !is(bit));
    out_.put_rendition(is(bit) ? on : off);
  }
  void translate(int32_t c) { table_.put(out_, static_cast<unsigned char>(c)); }

  // The bytes of the text that both filters treat alike: 0x05 five blanks,
  // 0x16 takes back the last byte written (nothing when the buffer holds
  // none), 0x40 and 0x41 a blank, 0xCA a soft hyphen; every byte that
  // neither names is translated.
  void common_byte(int32_t c) {
    switch (c) {
      case 0x05:
        out_.put_blanks(kSpacesOfATab);
        break;
      case 0x16:
        out_.unput();
        break;
      case 0x40:
      case 0x41:
        out_.put(' ');
        break;
      case 0xCA:
        out_.put_sequence(zq::documents::kSoftHyphen);
        break;
      default:
        translate(c);
        break;
    }
  }

  // A line feed, then, in indent mode, level x 5 blanks (CSI 24m before and
  // CSI 4m after them while underline is on). false, with nothing written,
  // when that does not fit into what is left of a buffer that holds bytes
  // already: the refill ends before the byte and the next one begins with
  // it. A line too wide even for an empty buffer gets the blanks that fit.
  bool indented_line_feed(bool indenting, uint32_t level, bool underline) {
    constexpr int32_t kBefore = 4;  // CSI 24m
    constexpr int32_t kAfter = 3;   // CSI 4m
    const int32_t marks = indenting && underline ? kBefore + kAfter : 0;
    const int64_t blanks = indenting ? int64_t{level} * kSpacesOfATab : 0;
    if (1 + marks + blanks > out_.room() && out_.size() > 0) return false;
    line_feed();
    if (!indenting) return true;
    if (underline) out_.put_rendition(kSgrNotUnderline);
    const int64_t fits = out_.room() - (underline ? kAfter : 0);
    out_.put_blanks(static_cast<int32_t>(blanks < fits ? blanks : fits));
    if (underline) out_.put_rendition(kSgrUnderline);
    return true;
  }

  ZQSTREAM* in_;
  Output out_;
  ZQSPOS flags_;

 private:
  RefillSet table_;
  bool wrote_line_ = false;
  bool ended_ = false;
};

// -------------------------------------------------------------------------
// "ea": EBCDIC stream text
// -------------------------------------------------------------------------

constexpr ZQSPOS kEaPrefix = 0x400;
constexpr ZQSPOS kEaUnderline = 0x800;
constexpr ZQSPOS kEaBold = 0x1000;
constexpr ZQSPOS kEaDrop8A = 0x2000;
constexpr ZQSPOS kEaDropSlashes = 0x4000;  // 0x61 and 0x76 dropped

constexpr int32_t kEbcdicTextMark = 0xE8;  // with 0x07 after it: text begins
constexpr int32_t kEbcdicTextBegins = 0x07;

// Bytes "ea" drops inside text.
bool ea_drops(int32_t c) {
  switch (c) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04:
    case 0x07: case 0x08: case 0x09: case 0x0A: case 0x0B:
    case 0x0E: case 0x0F: case 0x2F: case 0x38: case 0x51: case 0x54:
    case 0x63: case 0x72: case 0x8E: case 0xFF:
      return true;
    default:
      return false;
  }
}

// One refill of "ea", its two words unpacked.
class StreamText final : public EbcdicRefill {
 public:
  explicit StreamText(ZQSTREAM* layer)
      : EbcdicRefill(layer, layer->words[1] & ~kOffsetBits),
        indenting_((layer->words[0] & 0xFFFF) != 0),
        level_(layer->words[0] >> 16) {}

  void store(ZQSPOS* words) const {
    words[0] = (indenting_ ? 1 : 0) | (level_ << 16);
    words[1] = flags_;
  }

 private:
  void end_line_and_indent() {
    line_feed();
    indenting_ = false;
    level_ = 0;
  }
  // After a line feed: a following 0x00 ends the text, another byte waits.
  void end_text_on_nul() {
    const int32_t d = ZQFGETC(in_);
    if (d == 0x00) {
      set(kInText, false);
    } else {
      put_back(in_, d);
    }
  }

  void input_ended() override {
    if (!is(kLineEnded)) end_line_and_indent();  // as if 0x06 followed
  }
  bool dropped(int32_t c) const override { return ea_drops(c); }

  // Outside text: skips to 0xE8 0x07. false at the end of input.
  bool outside_text() override {
    const int32_t c = ZQFGETC(in_);
    if (c < 0) {
      end_of_input();
      return false;
    }
    if (c != kEbcdicTextMark) return true;
    const int32_t d = ZQFGETC(in_);
    if (d < 0) {
      end_of_input();
      return false;
    }
    if (d == kEbcdicTextBegins) {
      set(kInText, true);
      set(kLineEnded, false);  // the 0x07 is the text's first byte, which the text drops
    } else {
      put_back(in_, d);
    }
    return true;
  }

  bool text_byte(int32_t c) override {
    switch (c) {
      case 0x06:
        end_line_and_indent();
        end_text_on_nul();
        break;
      case 0x0C: {
        const int32_t d = ZQFGETC(in_);
        if (d == 0x00) {
          line_feed();
          set(kInText, false);
        } else {
          put_back(in_, d);
        }
        break;
      }
      case 0x15:
        if (!indented_line_feed(indenting_, level_, is(kEaUnderline))) return false;
        end_text_on_nul();
        break;
      case 0x23:
        toggle(kEaUnderline, kSgrUnderline, kSgrNotUnderline);
        break;
      case kEbcdicPrefix:
        set(kEaPrefix, true);
        break;
      case 0x39:
        out_.put_blanks(kSpacesOfATab);
        indenting_ = true;
        if (level_ < kDeepestIndent) ++level_;
        break;
      case 0x3A:
        line_feed();
        set(kInText, false);
        break;
      case 0x60:
        out_.put_sequence(zq::documents::kSoftHyphen);
        break;
      case 0x61:
      case 0x76:
        if (!is(kEaDropSlashes)) translate(c);
        break;
      case 0x8A:
        if (is(kEaDrop8A)) {
          set(kEaDrop8A, false);
        } else {
          translate(c);
        }
        break;
      case 0xD1:
        if (is(kEaPrefix)) {
          bold_control();
        } else {
          translate(c);
        }
        break;
      case 0xD4:
        underline_control();
        break;
      case kEbcdicTextMark: {
        const int32_t d = ZQFGETC(in_);
        if (d == kEbcdicTextBegins) break;
        if (d < 0) {
          end_of_input();
          break;
        }
        put_back(in_, d);
        translate(c);
        break;
      }
      default:
        common_byte(c);
        break;
    }
    return true;
  }

  // 0xD1 after a prefix: 0x00 toggles bold, 0x02 too and drops the next
  // 0x8A, 0x06 keeps it; each ends the prefix. Any other byte ends the
  // prefix as well: the 0xD1 is translated and the byte read again.
  void bold_control() {
    const int32_t d = ZQFGETC(in_);
    if (d < 0) {
      end_of_input();
      return;
    }
    set(kEaPrefix, false);
    switch (d) {
      case 0x00:
        toggle(kEaBold, kSgrBold, kSgrNotBold);
        break;
      case 0x02:
        toggle(kEaBold, kSgrBold, kSgrNotBold);
        set(kEaDrop8A, true);
        break;
      case 0x06:
        set(kEaDrop8A, false);
        break;
      default:
        translate(0xD1);
        put_back(in_, d);
        break;
    }
  }

  // 0xD4 and the byte after it.
  void underline_control() {
    const int32_t d = ZQFGETC(in_);
    if (d < 0) {
      set(kEaPrefix, false);
      end_of_input();
      return;
    }
    switch (d) {
      case 0x00:
      case 0x04:
        set(kEaUnderline, true);
        out_.put_rendition(kSgrUnderline);
        break;
      case 0x02:
        if (is(kEaDropSlashes)) {
          set(kEaDropSlashes, false);
        } else {
          set(kEaUnderline, false);
          out_.put_rendition(kSgrNotUnderline);
        }
        break;
      case 0x03:
      case 0x08:
        break;
      case 0x06:
        set(kEaDropSlashes, true);
        break;
      default:
        translate(0xD4);
        if (d == kEbcdicPrefix) {
          set(kEaPrefix, true);
          return;
        }
        translate(d);
        break;
    }
    set(kEaPrefix, false);
  }

  bool indenting_;
  uint32_t level_;
};

int32_t stream_text_fill(ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  StreamText text(layer);
  text.run();
  text.store(words);
  return finish(layer, text.output());
}

// -------------------------------------------------------------------------
// "eb": EBCDIC structured text
// -------------------------------------------------------------------------

constexpr ZQSPOS kEbUnderline = 0x400;
constexpr ZQSPOS kEbBold = 0x800;
constexpr ZQSPOS kEbIndenting = 0x1000;  // the indent, kept for a seek (see StructuredText)
constexpr int kEbLevelShift = 24;
constexpr uint32_t kEbDeepestIndent = 0xFF;

constexpr int32_t kFieldHeader = 5;       // length, type and one byte
constexpr uint32_t kTextField = 0xE807;   // the text follows the header
constexpr uint32_t kEndField = 0xE106;    // the refill ends after the field
constexpr int32_t kShortestControl = 2;   // a control's count covers itself and its function

// The private area of "eb": the refill's set, then the indent.
struct StructuredPrivate {
  ZQTRSET set;
  int32_t indenting;
  int32_t level;
};
static_assert(offsetof(StructuredPrivate, indenting) == sizeof(ZQTRSET));
constexpr std::size_t kStructuredPrivateSize = sizeof(ZQTRSET) + 2 * sizeof(int32_t);
static_assert(sizeof(StructuredPrivate) == kStructuredPrivateSize);

// Bytes "eb" drops inside text.
bool eb_drops(int32_t c) {
  switch (c) {
    case 0x00: case 0x07: case 0x09: case 0x0D: case 0x1A: case 0x1E:
    case 0x25: case 0x2F: case 0x33: case 0x36: case 0x38: case 0x3F:
    case 0xE1: case 0xE8: case 0xFF:
      return true;
    default:
      return false;
  }
}

// One refill of "eb". The indent lives in the private area, and word 0
// keeps a copy of it (mode in bit 12, level in bits 24 to 31) from which each
// refill takes it back, so that a seek restores the indent of the buffer's
// start as well. Levels stop at 255: 51 already make a line wider than a
// buffer.
class StructuredText final : public EbcdicRefill {
 public:
  explicit StructuredText(ZQSTREAM* layer)
      : EbcdicRefill(layer, layer->words[0] & ~kOffsetBits), private_(static_cast<StructuredPrivate*>(layer->priv)) {
    private_->indenting = is(kEbIndenting) ? 1 : 0;
    private_->level = static_cast<int32_t>(flags_ >> kEbLevelShift);
  }

  void store(ZQSPOS* words) const {
    const ZQSPOS indent = (private_->indenting != 0 ? kEbIndenting : 0) |
                          (static_cast<ZQSPOS>(private_->level) << kEbLevelShift);
    words[0] = (flags_ & ~(kEbIndenting | ~ZQSPOS{0} << kEbLevelShift)) | indent;
  }

 private:
  void input_ended() override { end_of_input(); }
  bool dropped(int32_t c) const override { return eb_drops(c); }

  // Outside text: reads one field's header and skips the field, or begins
  // the text of a text field. false when the refill ends here.
  bool outside_text() override {
    unsigned char header[kFieldHeader];
    for (unsigned char& b : header) {
      const int32_t c = ZQFGETC(in_);
      if (c < 0) {
        end_of_input();
        return false;
      }
      b = static_cast<unsigned char>(c);
    }
    const int32_t length = (header[0] << 8) | header[1];
    const uint32_t type = (uint32_t{header[2]} << 8) | header[3];
    if (length < kFieldHeader) {
      end_document();
      return false;
    }
    if (type == kTextField) {
      set(kInText, true);
      return true;
    }
    for (int32_t i = kFieldHeader; i < length; ++i) {
      if (ZQFGETC(in_) < 0) {
        end_of_input();
        return false;
      }
    }
    return type != kEndField;
  }

  bool text_byte(int32_t c) override {
    switch (c) {
      case 0x06:
        line_feed();
        private_->indenting = 0;
        private_->level = 0;
        break;
      case 0x0C:
        line_feed();
        set(kInText, false);
        break;
      case 0x15:
        if (!indented_line_feed(private_->indenting != 0, static_cast<uint32_t>(private_->level),
                                is(kEbUnderline))) {
          return false;
        }
        break;
      case kEbcdicPrefix:
        control();
        break;
      case 0x39:
        out_.put_blanks(kSpacesOfATab);
        private_->indenting = 1;
        if (static_cast<uint32_t>(private_->level) < kEbDeepestIndent) ++private_->level;
        break;
      case 0x3A:
        line_feed();
        break;
      default:
        common_byte(c);
        break;
    }
    return true;
  }

  // 0x2B: class, count, function, then count - 2 bytes skipped.
  void control() {
    const int32_t kind = ZQFGETC(in_);
    const int32_t count = kind < 0 ? -1 : ZQFGETC(in_);
    if (count >= 0 && count < kShortestControl) {
      end_document();
      return;
    }
    const int32_t function = count < 0 ? -1 : ZQFGETC(in_);
    if (function < 0) {
      end_of_input();
      return;
    }
    if (kind == 0xD1 && (function == 0x8A || function == 0x8E)) {
      toggle(kEbBold, kSgrBold, kSgrNotBold);
    } else if (kind == 0xD4 && (function == 0x0A || function == 0x0E)) {
      toggle(kEbUnderline, kSgrUnderline, kSgrNotUnderline);
    } else if (kind == 0xD4 && (function == 0x72 || function == 0x76)) {
      out_.put('/');
    }
    for (int32_t i = kShortestControl; i < count; ++i) {
      if (ZQFGETC(in_) < 0) return;
    }
  }

  StructuredPrivate* private_;  // indent mode and level, behind the set
};

int32_t structured_text_fill(ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  StructuredText text(layer);
  text.run();
  text.store(words);
  return finish(layer, text.output(), text.ended());
}

}  // namespace

extern "C" {

// Open of "cd": one position word, its mark of a line just ended set.
ZQAPI int32_t zqfcrop(const char* /*file_name*/, const char* /*element*/, ZQSTREAM* layer,
                      int32_t /*reserved*/) noexcept {
  if (const int32_t bad = check_layer(layer, zq::WHO_ZQFCROP, 1, 0); bad != 0) return bad;
  layer->fill = caret_fill;
  layer->words[0] = kCdLineEnded;
  return 0;
}

// Info of "bm": one position word, the refill's set in the private area.
ZQAPI int32_t zqfbmin(ZQSESS* s, const char* /*file_name*/, const char* /*element*/, ZQFINFO* info) noexcept {
  return declare(s, info, zq::WHO_ZQFBMIN, 1, sizeof(ZQTRSET));
}

ZQAPI int32_t zqfbmop(const char* /*file_name*/, const char* /*element*/, ZQSTREAM* layer,
                      int32_t /*reserved*/) noexcept {
  if (const int32_t bad = check_layer(layer, zq::WHO_ZQFBMOP, 1, sizeof(ZQTRSET)); bad != 0) return bad;
  layer->fill = brace_fill;
  layer->words[0] = kBmLineEnded | with_letter('a');
  return 0;
}

// Info of "ea": two position words, the refill's set in the private area.
ZQAPI int32_t zqfeain(ZQSESS* s, const char* /*file_name*/, const char* /*element*/, ZQFINFO* info) noexcept {
  return declare(s, info, zq::WHO_ZQFEAIN, 2, sizeof(ZQTRSET));
}

ZQAPI int32_t zqfeaop(const char* /*file_name*/, const char* /*element*/, ZQSTREAM* layer,
                      int32_t /*reserved*/) noexcept {
  if (const int32_t bad = check_layer(layer, zq::WHO_ZQFEAOP, 2, sizeof(ZQTRSET)); bad != 0) return bad;
  layer->fill = stream_text_fill;
  layer->words[0] = 0;
  layer->words[1] = kLineEnded | with_letter('w');
  return 0;
}

// Info of "eb": one position word, the refill's set and the indent in the
// private area.
ZQAPI int32_t zqfebin(ZQSESS* s, const char* /*file_name*/, const char* /*element*/, ZQFINFO* info) noexcept {
  return declare(s, info, zq::WHO_ZQFEBIN, 1, kStructuredPrivateSize);
}

ZQAPI int32_t zqfebop(const char* /*file_name*/, const char* /*element*/, ZQSTREAM* layer,
                      int32_t /*reserved*/) noexcept {
  if (const int32_t bad = check_layer(layer, zq::WHO_ZQFEBOP, 1, kStructuredPrivateSize); bad != 0) return bad;
  layer->fill = structured_text_fill;
  layer->words[0] = kLineEnded | with_letter('w');
  return 0;
}

}  // extern "C"
