// text_filters.cc: the filters that sit above a source and turn a
// document's bytes into internal text: "t" translates a foreign character
// set named by its option i, "nt" translates in either direction through
// the set of a table letter, "rc" marks up the comments and strings of
// program source, and "h" turns line-end hyphens into soft hyphens.
//
// All four are buffered layers over the generic tell and seek: each refill
// begins with zqfbinit and ends with zqfbchk (the "nt" write-out with
// zqfbpini and zqfpbchk), and whatever must survive a refill lives in
// position word 0 (layout in text_filters.h). A seek restores that word as it
// was at the start of the buffer and reads the buffer again, so every filter
// comes back into the state it had there. "t" keeps its opened set in the
// private area; "nt" and "rc" open theirs at every refill; "h" keeps the
// inner chain's position of its look-ahead in its private area.
//
// "nt" collects a sequence from the byte whose table value is 255. The
// following byte is taken into it only when a longer pair starts with that
// byte, and the pairs are only ever compared with the bytes collected, never
// with what lies beyond them or past the input's end. A write-out whose
// buffer ends inside a sequence keeps the first byte in word 0 and goes on
// from it at the next write-out.
#include "bpi/documents/text_filters.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bpi/documents/translation_sets.h"
#include "bpi/documents/vocabulary.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/streams.h"
#include "bpi/runtime/token_readers.h"
#include "bpi/who.h"

namespace {

// The markup "rc" and "h" write: control sequences of internal text, each
// opened by CSI.
namespace voc = zq::documents;
constexpr int32_t kEscapedCharacter = 9;  // the mode parameter after an escaped character of a string
constexpr voc::WrittenSequence kCommentZoneText = voc::written(voc::kZones, voc::kCommentZone);  // "121s"
constexpr voc::WrittenSequence kStringZoneText = voc::written(voc::kZones, voc::kStringZone);    // "119s"
constexpr voc::WrittenSequence kZoneEndText = voc::written(voc::kZones);                          // "s": the zone ends
constexpr voc::WrittenSequence kDelimiterModeText = voc::written(voc::kMode, voc::kModeNotIndexed);  // "1v"
constexpr voc::WrittenSequence kModeEndText = voc::written(voc::kMode);  // "v": back to the index mode before
constexpr voc::WrittenSequence kEscapedModeText = voc::written(voc::kMode, kEscapedCharacter);  // "9v"
constexpr voc::WrittenSequence kSoftHyphenText = voc::written(voc::kSoftHyphen);  // "$a": a line-end hyphen

using zq::fail;
using zq::documents::kNoCounterpart;
using zq::documents::kStartsSequence;

constexpr int32_t kNoSession = -200;
constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kCsi = 0x9B;
constexpr std::size_t kNameLimit = 31;       // characters of a set name
constexpr char kDefaultSet[] = "default";    // the set "t" reads through without option i
constexpr char kNoTranslation[] = "0";       // "t" copies bytes as they are
constexpr char kWireSet = 'z';               // the set of names, and of "nt" without a letter
constexpr int32_t kTranslatedRoom = 4;       // buffer room "t" asks before each character
constexpr int32_t kMarkupRoom = 18;          // room "rc" asks before each byte
constexpr int32_t kHyphenRoom = 5;           // room "h" asks before each byte
constexpr ZQSPOS kOffsetBits = zq::kGenericOffsetMask;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where a filter's own options end: the next element or the chain text.
bool ends_options(char c) { return c == '\0' || c == ':' || c == '!'; }

// 0 when the layer has what every filter here uses: a session, position
// word 0, a buffer and an inner layer; else the refusal (error 8 with who).
int32_t check_layer(ZQSTREAM* layer, int32_t who) {
  if (layer == nullptr || layer->session == nullptr) return kNoSession;
  if (layer->words == nullptr || layer->nwords < 1 || layer->base == nullptr || layer->bufsize < 1 ||
      layer->next == nullptr) {
    return fail(layer->session, ZQEARG, who);
  }
  return 0;
}

// Bytes of the layer's private area as zqfbin lays it out: from priv up to
// the position words that follow it.
std::size_t private_room(const ZQSTREAM* layer) {
  if (layer->priv == nullptr || layer->words == nullptr) return 0;
  const auto* from = static_cast<const unsigned char*>(layer->priv);
  const auto* to = reinterpret_cast<const unsigned char*>(layer->words);
  return to > from ? static_cast<std::size_t>(to - from) : 0;
}

// Opens the set of a code letter into set; 0, or -1 with zqtrlk's error.
int32_t open_letter(ZQSESS* s, ZQTRSET* set, char letter) {
  std::memset(set, 0, sizeof *set);
  set->code = letter;
  return zqtrlk(s, set);
}

// Ends a refill that cannot read: an empty buffer, the layer failed.
int32_t refill_failed(ZQSTREAM* layer) {
  layer->len = 0;
  layer->flags |= ZQSFERR;
  return -1;
}

// -------------------------------------------------------------------------
// "t"
// -------------------------------------------------------------------------

// Opens a named set, with the message that says why it could not be.
int32_t open_named(ZQSESS* s, ZQTRSET* set) {
  if (zqtrlk(s, set) == 0) return 0;
  const int32_t error = s->error.zqerrno;
  (void)zqesmsg(s, error == ZQEUNKN    ? "t filter[2]: Invalid translation table name"
                   : error == ZQENOPLG ? "t filter[3]: No open function for translation tbl"
                                       : "t filter[4]: Error openeing translation tbl");
  return -1;
}

// -------------------------------------------------------------------------
// "nt"
// -------------------------------------------------------------------------

// One direction of a set: its table and the pairs with their source side
// (the foreign string inward, the internal one outward).
struct Direction {
  const unsigned char* table;
  const unsigned char* sequences;
  const uint16_t* index;
  int source_side;  // 0 or 1: the offset of a pair's source string in its index entry
};

Direction direction_of(const ZQTRSET& set, bool outward) {
  if (outward) return {set.outward, set.outward_sequences, set.outward_index, 1};
  return {set.inward, set.inward_sequences, set.inward_index, 0};
}

bool has_pairs(const Direction& d) { return d.sequences != nullptr && d.index != nullptr; }

// The longest string a pair of the direction writes (at least 1 byte).
int32_t longest_target(const Direction& d) {
  std::size_t longest = 1;
  if (!has_pairs(d)) return 1;
  for (const uint16_t* entry = d.index; entry[0] != zq::documents::kIndexEnd && entry[1] != zq::documents::kIndexEnd;
       entry += 2) {
    const std::size_t n = std::strlen(reinterpret_cast<const char*>(d.sequences + entry[1 - d.source_side]));
    if (n > longest) longest = n;
  }
  return static_cast<int32_t>(longest);
}

// Whether the NUL-terminated side is exactly bytes[0 .. n).
bool side_is(const unsigned char* side, const unsigned char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (side[i] == 0 || side[i] != bytes[i]) return false;
  }
  return side[n] == 0;
}

constexpr int32_t kNotYet = -2;  // the following byte is not there yet (a write-out goes on later)

// What a sequence resolved to.
struct Resolution {
  const unsigned char* target;  // the matched pair's other side, NUL-terminated; NULL: none
  int32_t second;               // the following byte taken into the collection, or -1
  bool second_used;             // it belongs to the sequence (matched, or written as it is)
  bool waiting;                 // the following byte is needed and not there yet
};

// Resolves the sequence that first starts. following() gives the byte after
// it without consuming it: the byte, -1 at the end of input, or kNotYet. The
// pairs are tried in index order against the bytes collected; the first pair
// longer than them that starts with first takes the following byte in, once.
// Without a match, a pair of first alone is taken; without one, first is
// dropped and a byte taken in is written as it is.
template <typename Following>
Resolution resolve(const Direction& d, unsigned char first, Following following) {
  unsigned char collected[2] = {first, 0};
  std::size_t n = 1;
  bool asked = false;
  if (!has_pairs(d)) return {nullptr, -1, false, false};
  const uint16_t* entry = d.index;
  for (; entry[0] != zq::documents::kIndexEnd && entry[1] != zq::documents::kIndexEnd; entry += 2) {
    const unsigned char* side = d.sequences + entry[d.source_side];
    const unsigned char* target = d.sequences + entry[1 - d.source_side];
    if (side_is(side, collected, n)) return {target, n == 2 ? collected[1] : -1, n == 2, false};
    if (asked || side[0] != first || side[1] == 0) continue;
    asked = true;
    const int32_t next = following();
    if (next == kNotYet) return {nullptr, -1, false, true};
    if (next < 0) continue;  // the input ended: only pairs of first alone are left
    collected[1] = static_cast<unsigned char>(next);
    n = 2;
    if (side_is(side, collected, 2)) return {target, next, true, false};
  }
  if (n == 2) {
    for (entry = d.index; entry[0] != zq::documents::kIndexEnd && entry[1] != zq::documents::kIndexEnd; entry += 2) {
      if (side_is(d.sequences + entry[d.source_side], collected, 1)) {
        return {d.sequences + entry[1 - d.source_side], collected[1], false, false};
      }
    }
  }
  return {nullptr, n == 2 ? collected[1] : -1, n == 2, false};
}

constexpr ZQSPOS kPendingBits = zq::documents::kNtCollecting | zq::documents::kNtSecondTaken |
                                (ZQSPOS{0xFF} << zq::documents::kNtFirstShift);

char letter_of(ZQSPOS word) { return static_cast<char>((word >> zq::documents::kNtLetterShift) & 0xFF); }

// The first byte of a sequence that word 0 keeps, or -1.
int32_t pending_first(ZQSPOS word) {
  if ((word & zq::documents::kNtCollecting) == 0) return -1;
  return static_cast<int32_t>((word >> zq::documents::kNtFirstShift) & 0xFF);
}

ZQSPOS with_pending(ZQSPOS word, int32_t first) {
  word &= ~kPendingBits;
  if (first < 0) return word;
  return word | zq::documents::kNtCollecting | (static_cast<ZQSPOS>(first) << zq::documents::kNtFirstShift);
}

// -------------------------------------------------------------------------
// "rc"
// -------------------------------------------------------------------------

// The bytes one refill of "rc" writes into its buffer.
class Markup {
 public:
  Markup(ZQSESS* s, const ZQTRSET& set, unsigned char* out) : s_(s), set_(set), out_(out) {}

  void put(unsigned char c) { out_[n_++] = c; }
  void put(const char* text) {
    for (; *text != '\0'; ++text) put(static_cast<unsigned char>(*text));
  }
  // A comment's delimiter after the zone control, marked as index mode 1.
  void put_delimiter(const char* zone, const char* delimiter) {
    put(zone);
    put(kDelimiterModeText.text);
    put(delimiter);
    put(kModeEndText.text);
  }
  // c through the inward table of the set, "~" where it has no single byte.
  void put_table(int32_t c) {
    const unsigned char v = set_.inward[c & 0xFF];
    put(v == kNoCounterpart || v == kStartsSequence ? '~' : v);
  }
  // c translated inward: its single byte or the pair of c alone (2 bytes at
  // most), nothing when the set drops it.
  void put_translated(int32_t c) {
    const int32_t n = zq::documents::translate_one_character(s_, nullptr, &set_, false, static_cast<unsigned char>(c),
                                                             out_ + n_, 2);
    if (n > 0) n_ += n;
  }
  int32_t size() const { return n_; }

 private:
  ZQSESS* s_;
  const ZQTRSET& set_;
  unsigned char* out_;
  int32_t n_ = 0;
};

// Takes the next byte of in when it is want; false (nothing taken) otherwise.
bool take_if(ZQSTREAM* in, int32_t want) {
  const int32_t c = ZQFGETC(in);
  if (c == want) return true;
  if (c >= 0) (void)zqfunget(c, in);
  return false;
}

// -------------------------------------------------------------------------
// "h"
// -------------------------------------------------------------------------

bool is_break(int32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool starts_word(int32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE); }

// Whether the blanks after a hyphen hold a line end and a word goes on
// after them. Reads the inner chain ahead and puts it back; false with
// *lost when it could not be put back.
bool breaks_a_word(ZQSTREAM* in, ZQSPOS* kept, bool* lost) {
  if (zqftell(in, kept) != 0) {
    *lost = true;
    return false;
  }
  bool line_end = false;
  int32_t c = ZQFGETC(in);
  for (; c == ' ' || c == '\t' || c == '\r' || c == '\n'; c = ZQFGETC(in)) {
    if (c == '\r' || c == '\n') line_end = true;
  }
  if (zqfseek(in, kept) != 0) {
    *lost = true;
    return false;
  }
  return line_end && starts_word(c);
}

}  // namespace

extern "C" {

// -------------------------------------------------------------------------
// "t": translation by the name of a set
// -------------------------------------------------------------------------

// Reads the options of "t" (the element text after its name) into set: a
// "/" is passed over, i (in either case, "=" optional) names the set up to
// the next "/" or the end of the options, and every other letter is passed
// over. A name other than "0" is opened at once, and *opened set. 0, or -1:
// error 8 and the message "t filter[1]: parameter error" for a name of 32
// characters or more, or the error and message of the failed opening.
ZQAPI int32_t zqftopt(ZQSESS* s, const char* options, ZQTRSET* set, int32_t* opened) noexcept {
  if (s == nullptr) return kNoSession;
  if (options == nullptr || set == nullptr || opened == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFTOPT);
  const char* p = options;
  while (!ends_options(*p)) {
    const char letter = lower(*p++);
    if (letter != 'i') continue;
    if (*p == '=') ++p;
    const char* name = p;
    while (!ends_options(*p) && *p != '/') ++p;
    const auto length = static_cast<std::size_t>(p - name);
    if (length > kNameLimit) {
      fail(s, ZQEARG, zq::WHO_ZQFTOPT);
      (void)zqesmsg(s, "t filter[1]: parameter error");
      return -1;
    }
    std::memset(set->name, 0, sizeof set->name);
    std::memcpy(set->name, name, length);
    set->code = 0;
    *opened = 0;
    if (std::strcmp(set->name, kNoTranslation) != 0) {
      if (open_named(s, set) != 0) return -1;
      *opened = 1;
    }
  }
  return 0;
}

// Info of "t": its private area holds one translation set.
ZQAPI int32_t zqftin(ZQSESS* s, const char* /*file_name*/, const char* /*element*/, ZQFINFO* info) noexcept {
  if (s == nullptr) return kNoSession;
  if (info == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFTIN);
  info->private_size = static_cast<int32_t>(sizeof(ZQTRSET));
  return 0;
}

// Open of "t": the set its options name, by default "default", opened into
// the private area. 0, or -1 with the error and message of zqftopt or of the
// opening; error 8 for a layer without room for the set.
ZQAPI int32_t zqftopen(const char* /*file_name*/, const char* element, ZQSTREAM* layer,
                       int32_t /*reserved*/) noexcept {
  if (const int32_t bad = check_layer(layer, zq::WHO_ZQFTOPEN); bad != 0) return bad;
  ZQSESS* s = layer->session;
  if (private_room(layer) < sizeof(ZQTRSET)) return fail(s, ZQEARG, zq::WHO_ZQFTOPEN);
  auto* set = static_cast<ZQTRSET*>(layer->priv);
  std::memset(set, 0, sizeof *set);
  std::memcpy(set->name, kDefaultSet, sizeof kDefaultSet);
  int32_t opened = 0;
  const char* options = element != nullptr && element[0] != '\0' ? element + 1 : "";
  if (zqftopt(s, options, set, &opened) != 0) return -1;
  if (opened == 0 && std::strcmp(set->name, kNoTranslation) != 0 && open_named(s, set) != 0) return -1;
  layer->fill = zqftfill;
  layer->words[0] = 0;
  return 0;
}

// Fill of "t": characters of the inner layer with their escapes decoded,
// carriage returns dropped and the rest translated inward through the set.
ZQAPI int32_t zqftfill(ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  auto* set = static_cast<ZQTRSET*>(layer->priv);
  int32_t n = 0;
  while (layer->bufsize - n >= kTranslatedRoom) {
    const int32_t got = zqnxtcm(layer->next, 0, set->name, layer->base + n, layer->bufsize - n, set,
                                zq::kNextCharBytesInward);
    if (got < 1) break;
    n += got;
  }
  layer->len = static_cast<int16_t>(n);
  return zqfbchk(layer);
}

// -------------------------------------------------------------------------
// "nt": translation by a table letter
// -------------------------------------------------------------------------

// Open of "nt": "nti" + letter reads, "nto" + letter or "nt" + letter
// writes; no letter means "z". The set is opened once to check it. 0, or -1
// with zqtrlk's error.
ZQAPI int32_t zqfntop(const char* /*file_name*/, const char* element, ZQSTREAM* layer,
                      int32_t /*reserved*/) noexcept {
  if (const int32_t bad = check_layer(layer, zq::WHO_ZQFNTOP); bad != 0) return bad;
  ZQSESS* s = layer->session;
  const char* e = element != nullptr ? element : "";
  // Character i of the element folded, or 0 where its options have ended.
  auto at = [e](int i) -> char {
    for (int k = 0; k <= i; ++k) {
      if (ends_options(e[k])) return '\0';
    }
    return lower(e[i]);
  };
  const char third = at(2);
  const bool reading = third == 'i';
  char letter = reading || third == 'o' ? at(3) : third;
  if (letter == '\0') letter = kWireSet;
  ZQTRSET set;
  if (open_letter(s, &set, letter) != 0) return -1;
  (void)zqtrun(s, &set);
  layer->words[0] = static_cast<ZQSPOS>(static_cast<unsigned char>(letter)) << zq::documents::kNtLetterShift;
  if (reading) {
    layer->fill = zqfntfil;
  } else {
    layer->flush = zqfntflu;
  }
  return 0;
}

// Fill of "nt": inner bytes translated inward one by one, the sequences of
// the set's pairs collected as they come.
ZQAPI int32_t zqfntfil(ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  ZQTRSET set;
  if (open_letter(layer->session, &set, letter_of(words[0])) != 0) return refill_failed(layer);
  const Direction d = direction_of(set, false);
  const int32_t room = longest_target(d);
  ZQSTREAM* in = layer->next;
  unsigned char* out = layer->base;
  int32_t n = 0;
  int32_t first = pending_first(words[0]);
  while (layer->bufsize - n >= room) {
    if (first < 0) {
      const int32_t c = ZQFGETC(in);
      if (c < 0) break;
      const unsigned char v = d.table[c];
      if (v != kNoCounterpart && v != kStartsSequence) out[n++] = v;
      if (v != kStartsSequence) continue;
      first = c;
    }
    const Resolution r = resolve(d, static_cast<unsigned char>(first), [in] { return ZQFGETC(in); });
    first = -1;
    if (r.second >= 0 && !r.second_used) (void)zqfunget(r.second, in);
    if (r.target != nullptr) {
      for (const unsigned char* t = r.target; *t != 0; ++t) out[n++] = *t;
    } else if (r.second_used) {
      out[n++] = static_cast<unsigned char>(r.second);
    }
  }
  words[0] = with_pending(words[0], first) & ~kOffsetBits;
  (void)zqtrun(layer->session, &set);
  layer->len = static_cast<int16_t>(n);
  return zqfbchk(layer);
}

// Flush of "nt": the buffer's bytes translated outward into the inner
// layer, then c (unless -1) kept as the first byte of the next buffer. A
// sequence the buffer cuts waits in word 0 for the bytes after it; the last
// write-out (c -1) resolves it with what there is. c, or -1 when the set
// cannot be opened or the inner layer fails (ZQSFERR).
ZQAPI int32_t zqfntflu(int32_t c, ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbpini(layer);
  if (words == nullptr) return -1;
  ZQSESS* s = layer->session;
  ZQTRSET set;
  if (open_letter(s, &set, letter_of(words[0])) != 0) {
    layer->flags |= ZQSFERR;
    return -1;
  }
  const Direction d = direction_of(set, true);
  ZQSTREAM* in = layer->next;
  const unsigned char* p = layer->base;
  const unsigned char* end = layer->cur;
  const bool last = c == -1;
  bool failed = false;
  auto put = [&failed, in](unsigned char b) {
    if (!failed && ZQFPUTC(b, in) < 0) failed = true;
  };
  int32_t first = pending_first(words[0]);
  while (!failed) {
    if (first < 0) {
      if (p == end) break;
      const unsigned char b = *p++;
      const unsigned char v = d.table[b];
      if (v != kNoCounterpart && v != kStartsSequence) put(v);
      if (v != kStartsSequence) continue;
      first = b;
    }
    const Resolution r = resolve(d, static_cast<unsigned char>(first), [p, end, last]() -> int32_t {
      if (p < end) return *p;
      return last ? -1 : kNotYet;
    });
    if (r.waiting) break;
    first = -1;
    if (r.second_used) ++p;
    if (r.target != nullptr) {
      for (const unsigned char* t = r.target; *t != 0; ++t) put(*t);
    } else if (r.second_used) {
      put(static_cast<unsigned char>(r.second));
    }
  }
  (void)zqtrun(s, &set);
  words[0] = with_pending(words[0], failed ? -1 : first) & ~kOffsetBits;
  zqfpbchk(failed ? -1 : c, layer, static_cast<int32_t>(layer->cur - layer->base));
  if (failed) {
    layer->flags |= ZQSFERR;
    return -1;
  }
  return c;
}

// -------------------------------------------------------------------------
// "rc": markup of program source
// -------------------------------------------------------------------------

// Info of "rc": the extra area holds "vi".
ZQAPI int32_t zqfrcinf(ZQSESS* s, const char* /*file_name*/, const char* /*element*/, ZQFINFO* info) noexcept {
  if (s == nullptr) return kNoSession;
  if (info == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFRCINF);
  info->extra_size = zq::documents::kRcExtraSize;
  return 0;
}

ZQAPI int32_t zqfrcopn(const char* /*file_name*/, const char* /*element*/, ZQSTREAM* layer,
                       int32_t /*reserved*/) noexcept {
  if (const int32_t bad = check_layer(layer, zq::WHO_ZQFRCOPN); bad != 0) return bad;
  layer->fill = zqfrcfil;
  layer->words[0] = zq::documents::kRcLineStart;
  if (layer->extra != nullptr) std::memcpy(layer->extra, "vi", zq::documents::kRcExtraSize);
  return 0;
}

// Fill of "rc": comments become zone 121 and strings zone 119, their
// delimiters in index mode 1; ESC and CSI of the source are written as the
// escapes \E and \C, and every other byte goes through the set "z".
ZQAPI int32_t zqfrcfil(ZQSTREAM* layer) noexcept {
  using namespace zq::documents;
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  ZQSESS* s = layer->session;
  ZQTRSET set;
  if (open_letter(s, &set, kWireSet) != 0) return refill_failed(layer);
  ZQSTREAM* in = layer->next;
  Markup m(s, set, layer->base);
  ZQSPOS state = words[0];
  while (layer->bufsize - m.size() >= kMarkupRoom) {
    const int32_t c = ZQFGETC(in);
    if (c < 0) break;
    switch (c) {
      case '\0':
        continue;
      case '\n':
        if ((state & kRcString) != 0) {
          m.put(kZoneEndText.text);
          state &= ~kRcString;
        }
        state = (state | kRcLineStart) & ~(kRcHashLine | kRcCharacter);
        m.put('\n');
        continue;
      case kEsc:
        m.put("\\E");
        break;
      case kCsi:
        m.put("\\C");
        break;
      case '"':
        if ((state & (kRcComment | kRcHashLine)) == 0) {
          m.put((state & kRcString) != 0 ? kZoneEndText.text : kStringZoneText.text);
          state ^= kRcString;
        }
        m.put('"');
        break;
      case '#':
        m.put('#');
        if ((state & kRcLineStart) != 0) state |= kRcHashLine;
        break;
      case '\'':
        if ((state & (kRcComment | kRcString)) == 0) {
          state ^= kRcCharacter;
          if ((state & kRcCharacter) != 0) {
            const int32_t next = ZQFGETC(in);
            if (next == '"' || next == '/') {
              m.put('\'');
              m.put_table(next);
              break;
            }
            if (next >= 0) (void)zqfunget(next, in);
          }
        }
        m.put_table('\'');
        break;
      case '/':
        if ((state & kRcString) == 0 && take_if(in, '*')) {
          state |= kRcComment;
          m.put_delimiter(kCommentZoneText.text, "/*");
        } else {
          m.put_translated(c);
        }
        break;
      case '*':
        if ((state & (kRcComment | kRcString)) == kRcComment && take_if(in, '/')) {
          state &= ~kRcComment;
          m.put_delimiter(kZoneEndText.text, "*/");
        } else {
          m.put_translated(c);
        }
        break;
      case '\\': {
        m.put('\\');
        const int32_t next = ZQFGETC(in);
        if (next >= 0) {
          m.put_table(next);
          if ((state & kRcString) != 0) m.put(kEscapedModeText.text);
        }
        break;
      }
      default:
        m.put_translated(c);
        break;
    }
    // Only blanks and tabs keep a line at its start.
    if (c != ' ' && c != '\t') state &= ~kRcLineStart;
  }
  words[0] = (words[0] & kOffsetBits) | (state & ~kOffsetBits);
  (void)zqtrun(s, &set);
  layer->len = static_cast<int16_t>(m.size());
  return zqfbchk(layer);
}

// -------------------------------------------------------------------------
// "h": soft hyphens at line ends
// -------------------------------------------------------------------------

// Info of "h": its private area holds one position of the inner chain.
ZQAPI int32_t zqfhinfo(ZQSESS* s, const char* /*file_name*/, const char* /*element*/, ZQFINFO* info) noexcept {
  if (s == nullptr) return kNoSession;
  if (info == nullptr || info->inner_words < 0 ||
      info->inner_words > INT32_MAX / static_cast<int32_t>(sizeof(ZQSPOS))) {
    return fail(s, ZQEARG, zq::WHO_ZQFHINFO);
  }
  info->private_size = info->inner_words * static_cast<int32_t>(sizeof(ZQSPOS));
  return 0;
}

// Open of "h". The inner chain must tell its position, and the private area
// hold it: 0, or -1 with error 62 where the look-ahead could not be undone
// or would not fit.
ZQAPI int32_t zqfhopen(const char* /*file_name*/, const char* /*element*/, ZQSTREAM* layer,
                       int32_t /*reserved*/) noexcept {
  if (const int32_t bad = check_layer(layer, zq::WHO_ZQFHOPEN); bad != 0) return bad;
  const int32_t inner = zqftsize(layer->next);
  if (inner <= 0 || private_room(layer) < static_cast<std::size_t>(inner) * sizeof(ZQSPOS)) {
    return fail(layer->session, ZQENOTSUP, zq::WHO_ZQFHOPEN);
  }
  layer->fill = zqfhyfil;
  layer->words[0] &= kOffsetBits;
  return 0;
}

// Fill of "h": bytes copied from the inner layer; a "-" followed by blanks
// with a line end among them and then a letter becomes a soft hyphen. The
// blanks and the letter are read again afterwards and copied as they are.
ZQAPI int32_t zqfhyfil(ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  ZQSTREAM* in = layer->next;
  auto* kept = static_cast<ZQSPOS*>(layer->priv);
  unsigned char* out = layer->base;
  int32_t n = 0;
  bool lost = false;
  while (!lost && layer->bufsize - n >= kHyphenRoom) {
    const int32_t c = ZQFGETC(in);
    if (c < 0) break;
    if (c == '-' && is_break(zqfpbuf(in)) && breaks_a_word(in, kept, &lost)) {
      std::memcpy(out + n, kSoftHyphenText.text, kSoftHyphenText.size);
      n += static_cast<int32_t>(kSoftHyphenText.size);
      continue;
    }
    out[n++] = static_cast<unsigned char>(c);
  }
  words[0] &= kOffsetBits;
  layer->len = static_cast<int16_t>(n);
  const int32_t first = zqfbchk(layer);
  if (lost) layer->flags |= ZQSFERR;  // the inner chain's position is gone: no more refills
  return first;
}

}  // extern "C"
