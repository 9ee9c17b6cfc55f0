// control_sequences.cc: the reader of one control sequence of internal text,
// zqucseq, which every reader of internal text calls after it has consumed
// a CSI (0x9B, or ESC "[").
//
// The parsed sequence, an array of signed 32-bit entries:
//
//   ENTRY  MEANING
//       0  the final byte 0x40-0x7E, or -1 when the input ended first
//       1  the first intermediate byte 0x20-0x2F, or 0 (later ones are read,
//          not kept)
//     2..  the parameters in order: a run of digits is a number (at most
//          65520); a ";" only separates after a number and is a parameter 0
//          anywhere else; ":" "<" "=" ">" "?" are the markers ZQSQSUB,
//          ZQSQLESS, ZQSQEQUAL, ZQSQMORE, ZQSQQUERY
//   count  under ZQSQREREAD with a copy that fitted: the room the copy left
//          (stored when the capacity has it, not counted)
//
// The count is 2 + the parameters; parameters beyond the capacity are
// counted, not stored.
//
// The copy (ZQSQCOPY, copy_size above 2) starts with CSI and takes every byte
// read while copy_size - 2 bytes of room last; the room counts on below 0,
// and a room below 0 at the end means the copy did not fit. No copy at all
// counts as a copy that did not fit, so ZQSQREREAD without ZQSQCOPY always
// leaves the sequence to be read again.
//
// Reading the sequence again: the position of the byte the caller has just
// consumed (the CSI, or the "[" of ESC "[") is saved first (zqftell with cur
// stepped back over it, and the byte taken again), and when the copy did not
// fit it is restored (zqfseek), that byte read once more and a CSI pushed
// back over it (zqfunget), so the next get sees the whole sequence. A byte
// read is always there to take the CSI, also when the buffer that holds it
// begins right there. A stream whose cur has no byte before it (the caller
// came to the sequence without reading) is saved at cur instead; a restore
// that then finds no byte before cur fails with error 32.
#include "bpi/documents/control_sequences.h"

#include <cstddef>
#include <cstdint>

#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;
using zq::documents::is_final_byte;
using zq::documents::is_intermediate_byte;
using zq::documents::is_parameter_byte;
using zq::documents::kCsi;
using zq::documents::kLargestParameter;

// Position words kept on the stack; a deeper chain takes a heap block.
constexpr int32_t kLocalWords = 16;

// The chain's position saved by take and put back by restore.
class SavedPosition {
 public:
  SavedPosition() = default;
  SavedPosition(const SavedPosition&) = delete;
  SavedPosition& operator=(const SavedPosition&) = delete;
  ~SavedPosition() {
    if (words_ != local_) zq::platform::release(words_);
  }

  // False with error 14 when no room for the words can be had, or with the
  // stream layer's error when the chain cannot tell.
  bool take(ZQSTREAM* stream) noexcept {
    const int32_t n = zqftsize(stream);
    if (n > kLocalWords) {
      words_ = static_cast<ZQSPOS*>(zq::platform::allocate(static_cast<std::size_t>(n) * sizeof(ZQSPOS)));
      if (words_ == nullptr) {
        words_ = local_;
        (void)fail(stream->session, ZQENOMEM, zq::WHO_ZQUCSEQ);
        return false;
      }
    }
    if (n < 0) return false;
    // The byte before cur is in the buffer as the source has it: stepping
    // back over it and taking it again leaves the buffer as it was.
    before_ = stream->cur != nullptr && stream->base != nullptr && stream->cur > stream->base && stream->len >= 0;
    if (!before_) return zqftell(stream, words_) == 0;
    --stream->cur;
    ++stream->len;
    const int32_t told = zqftell(stream, words_);
    (void)ZQFGETC(stream);
    return told == 0;
  }

  // Seeks back and puts a CSI in front of the sequence.
  bool restore(ZQSTREAM* stream) noexcept {
    if (zqfseek(stream, words_) != 0) return false;
    if ((before_ && ZQFGETC(stream) < 0) || zqfunget(kCsi, stream) < 0) {
      (void)fail(stream->session, ZQESEEK, zq::WHO_ZQUCSEQ);
      return false;
    }
    return true;
  }

 private:
  ZQSPOS local_[kLocalWords] = {};
  ZQSPOS* words_ = local_;
  bool before_ = false;  // the words are those of the byte before the sequence
};

// The entries being filled: everything is counted, what fits is stored.
struct Entries {
  int32_t* at;
  int32_t capacity;
  int32_t count = 2;

  void put(int32_t index, int32_t value) const noexcept {
    if (index < capacity) at[index] = value;
  }
  void append(int32_t value) noexcept { put(count++, value); }
};

// The copy of the sequence's text.
struct Copy {
  char* out = nullptr;   // the next byte to write; NULL when there is no copy
  int32_t room = 0;      // bytes that may still be written; counts on below 0
  char* start = nullptr;

  bool fitted() const noexcept { return out != nullptr && room >= 0; }
  void take(int32_t c) noexcept {
    if (out == nullptr) return;
    if (room > 0) *out++ = static_cast<char>(c);
    --room;
  }
};

int32_t marker_of(int32_t c) noexcept {
  switch (c) {
    case ':': return ZQSQSUB;
    case '<': return ZQSQLESS;
    case '=': return ZQSQEQUAL;
    case '>': return ZQSQMORE;
    default: return ZQSQQUERY;  // '?'
  }
}

}  // namespace

extern "C" {

// Reads the rest of one control sequence from stream (see above). Returns the
// count; 1 when the parameters did not all fit; -1 at the end of input or
// when the sequence was left to be read again; under ZQSQNEED with a copy
// that did not fit, minus the bytes read after the CSI (minus 2 more when
// copy_size is below 2); 0 when the position could not be saved or restored
// (error 14 or 32 with who 1602, or the stream layer's error) or for a
// stream that is NULL or has no session.
ZQAPI int32_t zqucseq(ZQSTREAM* stream, int32_t* entries, int32_t capacity, int32_t flags, char* copy,
                      int32_t copy_size) noexcept {
  if (stream == nullptr || stream->session == nullptr) return 0;
  SavedPosition saved;
  if ((flags & ZQSQREREAD) != 0 && !saved.take(stream)) return 0;

  Entries e{entries, entries != nullptr && capacity > 0 ? capacity : 0};
  Copy text;
  if ((flags & ZQSQCOPY) != 0 && copy != nullptr && copy_size > 2) {
    text.start = copy;
    text.out = copy;
    *text.out++ = static_cast<char>(kCsi);
    text.room = copy_size - 2;
  }
  int32_t read = 0;  // bytes read after the CSI
  auto get = [&]() noexcept {
    const int32_t c = ZQFGETC(stream);
    if (c >= 0) {
      ++read;
      text.take(c);
    }
    return c;
  };

  int32_t c = get();
  int32_t number = 0;
  bool have_number = false;
  for (; is_parameter_byte(c); c = get()) {
    if (c <= '9') {
      number = number * 10 + (c - '0');
      if (number > kLargestParameter) number = kLargestParameter;
      have_number = true;
      continue;
    }
    if (have_number) {
      e.append(number);
    } else if (c == ';') {
      e.append(0);
    }
    if (c != ';') e.append(marker_of(c));
    number = 0;
    have_number = false;
  }
  if (have_number) e.append(number);
  e.put(1, is_intermediate_byte(c) ? c : 0);
  while (c >= 0 && !is_final_byte(c)) c = get();
  e.put(0, c);

  const bool fitted = text.fitted();
  if (!fitted && (flags & ZQSQREREAD) != 0) {
    if (text.out != nullptr) *text.out = '\0';
    return saved.restore(stream) ? -1 : 0;
  }
  if (text.out != nullptr) {
    if (!fitted) {
      text.out = text.start + 1;  // cut to CSI and the final byte
      if (c >= 0) *text.out++ = static_cast<char>(c);
    }
    *text.out = '\0';
  }
  if (fitted && (flags & ZQSQREREAD) != 0) e.put(e.count, text.room);

  if (c < 0) return -1;
  if (!fitted && (flags & ZQSQNEED) != 0) return copy_size < 2 ? -read - 2 : -read;
  return e.count > e.capacity ? 1 : e.count;
}

}  // extern "C"
