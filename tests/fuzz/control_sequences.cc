// Fuzz target: control sequences of internal text, any bytes read through
// zqucseq, each parsed sequence applied to a rendition set with zqfusgr and
// the change written back with zqfufrnd.
//
// Input: four leading bytes, then the text, written to a file and read
// through a file stream (which can be stepped back in):
//
//   BYTE  MEANING
//      0  flags: 0x01 ZQSQCOPY, 0x02 ZQSQREREAD, 0x04 ZQSQNEED; 0x08 a
//         rendition capacity of 1 (the readers'), else 2 (the view's)
//      1  the entries' capacity, modulo 81 (0: no entries array)
//      2  the copy's size, modulo 72 (0: no copy buffer)
//      3  the out size of zqfufrnd, modulo 64
//
// Every CSI or ESC "[" of the text starts a sequence. Checked: no entry past
// the capacity and no byte past the copy is written; the result is one the
// reader gives; the copy starts with CSI and ends with a NUL; a sequence put
// back is read again whole, with the same entries; the set keeps at most one
// font, one private attribute and one value per colour channel, and no value
// twice; the written SGR sequence fits its out size and parses back as one
// "m" sequence of positive numbers, and the old set then equals the new.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bpi/documents/control_sequences.h"
#include "bpi/documents/renditions.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr int32_t kCanary = -7;
constexpr int32_t kSlots = 16;
constexpr int32_t kMostEntries = 80;
constexpr int32_t kMostSequences = 100000;

struct Options {
  int32_t flags = 0;
  int32_t capacity = 0;
  int32_t copy_size = 0;
  int32_t out_size = 0;
  int32_t rendition_capacity = 2;
};

// One call of zqucseq over buffers of exactly the sizes given.
struct Call {
  int32_t result = 0;
  std::vector<int32_t> entries;
  std::vector<char> copy;
};

Call read_sequence(ZQSTREAM* stream, const Options& o, int32_t flags) {
  Call c;
  c.entries.assign(static_cast<std::size_t>(o.capacity) + 4, kCanary);
  c.copy.assign(static_cast<std::size_t>(o.copy_size), '#');
  (void)zqesall(stream->session, 0, 0, 0);
  c.result = zqucseq(stream, o.capacity > 0 ? c.entries.data() : nullptr, o.capacity, flags,
                     o.copy_size > 0 ? c.copy.data() : nullptr, o.copy_size);
  for (std::size_t i = static_cast<std::size_t>(o.capacity); i < c.entries.size(); ++i) {
    if (c.entries[i] != kCanary) stop("an entry past the capacity");
  }
  const bool negative_allowed = (flags & ZQSQNEED) != 0;
  if (c.result < -1 && !negative_allowed) stop("a size needed without ZQSQNEED");
  if (c.result > std::max(o.capacity, 1)) stop("a count beyond the capacity");
  if (c.result == 0 && zqegerr(stream->session) != ZQENOMEM && zqegerr(stream->session) != ZQESEEK) {
    stop("a refused read again with another error");
  }
  if (o.capacity >= 2 && c.result != 0) {
    const int32_t final_byte = c.entries[0];
    if (final_byte != -1 && !zq::documents::is_final_byte(final_byte)) stop("entry 0 is no final byte");
    if (c.entries[1] != 0 && !zq::documents::is_intermediate_byte(c.entries[1])) stop("entry 1 is no intermediate");
    for (int32_t i = 2; i < c.result; ++i) {
      if (c.entries[i] < 0 || c.entries[i] > ZQSQSUB) stop("a parameter out of range");
    }
  }
  const bool copied = (flags & ZQSQCOPY) != 0 && o.copy_size > 2;
  if (c.result == 0) {
    // A position not saved, or not restored after the copy was made.
  } else if (copied) {
    if (static_cast<unsigned char>(c.copy[0]) != 0x9B) stop("a copy that does not start with CSI");
    if (std::find(c.copy.begin(), c.copy.end(), '\0') == c.copy.end()) stop("a copy without its NUL");
  } else if (std::any_of(c.copy.begin(), c.copy.end(), [](char b) { return b != '#'; })) {
    stop("a copy written without being asked");
  }
  return c;
}

// At most one font, one private attribute and one value per channel; no
// attribute twice.
void check_set(const ZQRNDSET* set) {
  int32_t fonts = 0;
  int32_t privates = 0;
  int32_t channels[zq::documents::kChannels] = {};
  for (int32_t i = 0; i < kSlots; ++i) {
    const int32_t v = set[i];
    if (v <= 0) continue;
    if (zqfuqrnd(v, set, kSlots) != i) stop("a value twice in the set");
    if (v >= zq::documents::kFirstFont && v <= zq::documents::kLastFont) ++fonts;
    if (v >= zq::documents::kFirstPrivate && v <= zq::documents::kLastPrivate) ++privates;
    if (zq::documents::is_colour(v)) ++channels[zq::documents::channel_of(v)];
  }
  if (fonts > 1 || privates > 1) stop("two fonts or private attributes");
  for (const int32_t n : channels) {
    if (n > 1) stop("two values of a colour channel");
  }
}

// Writes the change from shown to set; checks what was written.
void write_back(ZQSESS* s, const ZQRNDSET* set, ZQRNDSET* shown, const Options& o) {
  std::vector<char> out(static_cast<std::size_t>(o.out_size), '#');
  const std::vector<ZQRNDSET> before(shown, shown + kSlots);
  const int32_t length = zqfufrnd(set, shown, kSlots, o.out_size > 0 ? out.data() : nullptr, o.out_size);
  if (length < 0 || (length > 0 && length >= o.out_size)) stop("a sequence beyond the out size");
  if (length == 0) {
    if (o.out_size > 3 && out[0] != '\0') stop("no sequence, but out not empty");
    if (o.out_size <= 3 && std::any_of(out.begin(), out.end(), [](char b) { return b != '#'; })) {
      stop("an out size of 3 or less written");
    }
    if (!std::equal(before.begin(), before.end(), shown)) stop("the old set changed without a sequence");
    return;
  }
  if (out[static_cast<std::size_t>(length)] != '\0' || static_cast<unsigned char>(out[0]) != 0x9B ||
      out[static_cast<std::size_t>(length) - 1] != 'm') {
    stop("a written sequence not of CSI ... m and its NUL");
  }
  if (!std::equal(set, set + kSlots, shown)) stop("the old set is not the new after a sequence");
  ZQSTREAM* text = nullptr;
  if (zqfmemo(s, out.data() + 1, length - 1, &text) != 0) stop("no memory stream");
  int32_t entries[kMostEntries];
  const int32_t count = zqucseq(text, entries, kMostEntries, 0, nullptr, 0);
  if (count < 3 || entries[0] != 'm' || entries[1] != 0) stop("the written sequence does not parse back");
  for (int32_t i = 2; i < count; ++i) {
    if (entries[i] <= 0 || entries[i] > zq::documents::kLargestParameter) stop("a written item is no number");
  }
  if (ZQFGETC(text) != -1) stop("bytes after the written sequence");
  if (zqfclose(text) != 0) stop("the memory stream does not close");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  Options o;
  const uint8_t control = input.byte();
  o.flags = ((control & 0x01) != 0 ? ZQSQCOPY : 0) | ((control & 0x02) != 0 ? ZQSQREREAD : 0) |
            ((control & 0x04) != 0 ? ZQSQNEED : 0);
  o.rendition_capacity = (control & 0x08) != 0 ? 1 : 2;
  o.capacity = input.byte() % (kMostEntries + 1);
  o.copy_size = input.byte() % 72;
  o.out_size = input.byte() % 64;
  zq::fuzz::write_file("text.txt", input.data(), input.size());

  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  const std::string path = zq::fuzz::work_directory() + "/text.txt";
  ZQSTREAM* stream = zqfsopn(s, path.c_str(), "s");
  if (stream == nullptr) stop("the text file does not open");

  std::vector<ZQRNDSET> sets(static_cast<std::size_t>(kSlots) * 2, 0);
  std::vector<ZQRNDSET> shown(kSlots, 0);
  int32_t depth = 0;
  int32_t c = ZQFGETC(stream);
  for (int32_t n = 0; c >= 0 && n < kMostSequences; c = ZQFGETC(stream)) {
    if (c == zq::documents::kEsc) {
      c = ZQFGETC(stream);
      if (c != zq::documents::kEscCsi) {
        if (c >= 0 && zqfunget(c, stream) < 0) stop("a byte after ESC does not go back");
        continue;
      }
    } else if (c != zq::documents::kCsi) {
      continue;
    }
    ++n;
    Call call = read_sequence(stream, o, o.flags);
    if (call.result == 0) {
      call = read_sequence(stream, o, o.flags & ~ZQSQREREAD);
    } else if (call.result == -1 && (o.flags & ZQSQREREAD) != 0) {
      // The end of the input, or put back: the CSI comes first, and the same
      // sequence follows.
      const int32_t next = ZQFGETC(stream);
      if (next == -1) break;
      if (next != 0x9B) stop("a sequence put back without its CSI");
      const Call again = read_sequence(stream, o, o.flags & ~ZQSQREREAD);
      for (int32_t i = 0; i < std::min(o.capacity, 2); ++i) {
        if (again.entries[static_cast<std::size_t>(i)] != call.entries[static_cast<std::size_t>(i)]) {
          stop("a sequence read again differs");
        }
      }
      call = again;
    }
    if (call.result < 2 || o.capacity < 2) continue;
    zqfusgr(call.entries.data(), call.result, sets.data(), kSlots, o.rendition_capacity, &depth);
    if (depth < 0 || depth >= o.rendition_capacity) stop("a depth beyond the capacity");
    check_set(sets.data());
    write_back(s, sets.data(), shown.data(), o);
  }
  if (zqfclose(stream) != 0) stop("the text stream does not close");
  return 0;
}
