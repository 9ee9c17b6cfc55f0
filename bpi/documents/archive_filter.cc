// archive_filter.cc: the archive filter "lb" (zqflbin, zqflbop), which reads
// an archive of "A7" members (the form archive_output.cc writes) through the
// chain inside it. Its element text takes one option after a "/":
//   lb/r/POSITION   reads the data of the member whose header stands at
//                   POSITION, the inner chain's position written as 8
//                   hexadecimal digits per position word, word 0 first
//                   (lower case when written here, either case when read);
//   lb/x!TEMPLATE   lists the members as links: everything after the "!" is
//                   the template, so this is the filter text's last element.
// A link is CSI "6s", the template up to its first "@", the member's position
// in the form above, the rest of the template after the "@", a NUL, CSI
// "110s", the member's name, and two NULs.
//
// The layer keeps its state in its two position words, so that the generic
// tell and seek restore it:
//   word 0  data bytes of the current member still to be read
//   word 1  0x100 at a member header, 0x200 reading a member's name, 0x400
//           listing; bits 0-7 are the generic tell's buffer offset
// and its private area holds:
//   OFFSET  SIZE  FIELD
//        0    16  a scratch position of the inner chain (at most 4 words)
//       16     4  offset of the template in the area (24), 0 when reading
//       20     4  length of the template
//       24   T+1  the template and a NUL (listing only)
//
// Every member header is checked as it is read: 11 octal digits of a size
// no larger than 0x7FFFFFFF, a name ended by a NUL before the input ends;
// and a member read ends only with all the data its header claims. Anything
// else is error 43 and ends the layer (ZQSFERR) after the bytes before the
// damage; bytes that stand where a header should and are not "A7" end the
// archive.
//
// The attr slot answers for "lb/r/..." elements: the size (0x80) from the
// member's header, the other bits from the archive file.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bpi/documents/control_sequences.h"
#include "bpi/documents/vocabulary.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"

namespace {

// The two zone marks of a link: CSI "6s" before the link's text and CSI
// "110s" before the member's name.
constexpr char kCsiByte = static_cast<char>(zq::documents::kCsi);
constexpr char kZoneFinal = zq::documents::kZones.final_byte;
constexpr char kLinkZone[] = {kCsiByte, '6', kZoneFinal, '\0'};
constexpr char kNameZone[] = {kCsiByte, '1', '1', '0', kZoneFinal, '\0'};

using zq::fail;

constexpr int32_t kNoSession = -200;

// State bits of position word 1.
constexpr ZQSPOS kAtHeader = 0x100;
constexpr ZQSPOS kInName = 0x200;
constexpr ZQSPOS kListing = 0x400;
constexpr ZQSPOS kStateBits = kAtHeader | kInName | kListing;

constexpr int32_t kOwnWords = 2;
constexpr int32_t kMostInnerWords = 4;
constexpr int32_t kDigitsPerWord = 8;
constexpr int32_t kSizeDigits = 11;
constexpr uint64_t kLargestSize = 0x7FFFFFFF;
constexpr int32_t kBufferReserve = 4;  // a refill stops this many bytes short of the buffer's end
constexpr int32_t kQuerySize = ZQUFSIZE;
constexpr int32_t kDescriptorGiven = 0x1000;  // zqufgatr is handed the descriptor of the file

// The private area's head; the template follows it.
struct ArchivePrivate {
  ZQSPOS scratch[kMostInnerWords];
  uint32_t template_offset;
  uint32_t template_length;
};
static_assert(sizeof(ArchivePrivate) == 24, "the private area's head: scratch vector, template offset and length");

// The bytes of a link apart from the template and the position's digits.
constexpr int32_t kLinkFrame = static_cast<int32_t>(sizeof kLinkZone - 1 + 1 + sizeof kNameZone - 1);

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_options(char c) { return c == '\0' || c == ':' || c == '!'; }

// The option letter of an element: the character after the first "/" of its
// options, or NULL when there is none.
const char* option_of(const char* element) {
  if (element == nullptr) return nullptr;
  const char* p = element;
  while (!ends_options(*p) && *p != '/') ++p;
  if (*p != '/' || ends_options(p[1])) return nullptr;
  return p + 1;
}

// The template of a listing element: the text after the "!" that follows its
// option letter, or NULL when its options end without one.
const char* template_of(const char* option) {
  const char* p = option;
  while (*p != '\0' && *p != ':' && *p != '!') ++p;
  return *p == '!' ? p + 1 : nullptr;
}

int32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// Reads the position after an "r" option: "/" and 8 hexadecimal digits for
// each of words position words. False when another byte comes first.
bool parse_position(const char* option, int32_t words, ZQSPOS* position) {
  const char* p = option + 1;
  if (*p != '/') return false;
  ++p;
  for (int32_t w = 0; w < words; ++w) {
    ZQSPOS value = 0;
    for (int32_t d = 0; d < kDigitsPerWord; ++d, ++p) {
      const int32_t digit = hex_value(*p);
      if (digit < 0) return false;
      value = value << 4 | static_cast<ZQSPOS>(digit);
    }
    position[w] = value;
  }
  return true;
}

// The inner chain's position words, or 0 when it has none or more than the
// scratch vector holds.
int32_t inner_words_of(ZQSTREAM* layer) {
  const int32_t n = zqftsize(layer->next);
  return n >= 1 && n <= kMostInnerWords ? n : 0;
}

// Whether the next two bytes of in are "A7" (consumed either way).
bool at_member(ZQSTREAM* in) {
  const int32_t first = ZQFGETC(in);
  return first == 'A' && ZQFGETC(in) == '7';
}

// Reads a header's size digits: 0 with *size, or -1 with error 43 under who
// for a byte that is no octal digit (the end of input included) or a size
// beyond 0x7FFFFFFF.
int32_t read_size(ZQSESS* s, ZQSTREAM* in, int32_t who, uint32_t* size) {
  uint64_t value = 0;
  for (int32_t i = 0; i < kSizeDigits; ++i) {
    const int32_t c = ZQFGETC(in);
    if (c < '0' || c > '7') return fail(s, ZQEIO, who);
    value = value * 8 + static_cast<uint64_t>(c - '0');
  }
  if (value > kLargestSize) return fail(s, ZQEIO, who);
  *size = static_cast<uint32_t>(value);
  return 0;
}

// Writes the position's words as hexadecimal text, lower case: 8 bytes each.
unsigned char* put_position(unsigned char* out, const ZQSPOS* position, int32_t words) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int32_t w = 0; w < words; ++w) {
    for (int32_t shift = 28; shift >= 0; shift -= 4) {
      *out++ = static_cast<unsigned char>(kDigits[(position[w] >> shift) & 0xF]);
    }
  }
  return out;
}

unsigned char* put_text(unsigned char* out, const char* text, std::size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

// Writes the link to the member at position; the caller has checked that its
// link_length bytes fit.
unsigned char* put_link(unsigned char* out, const char* pattern, std::size_t length, const ZQSPOS* position,
                        int32_t words) {
  const auto* at = static_cast<const char*>(std::memchr(pattern, '@', length));
  const std::size_t before = at != nullptr ? static_cast<std::size_t>(at - pattern) : length;
  out = put_text(out, kLinkZone, sizeof kLinkZone - 1);
  out = put_text(out, pattern, before);
  out = put_position(out, position, words);
  if (at != nullptr) out = put_text(out, at + 1, length - before - 1);
  *out++ = 0;
  return put_text(out, kNameZone, sizeof kNameZone - 1);
}

// The most bytes a link to a member takes.
int32_t link_length(uint32_t template_length, int32_t words) {
  return kLinkFrame + static_cast<int32_t>(template_length) + kDigitsPerWord * words;
}

std::size_t private_room(const ZQSTREAM* layer) {
  if (layer->priv == nullptr || layer->words == nullptr) return 0;
  const auto* from = static_cast<const unsigned char*>(layer->priv);
  const auto* to = reinterpret_cast<const unsigned char*>(layer->words);
  return to > from ? static_cast<std::size_t>(to - from) : 0;
}

// Puts the inner chain back at kept after a step that gave result: result,
// or -1 when it succeeded and the chain could not go back. The step's error
// is kept over the seek's.
int32_t go_back(ZQSESS* s, ZQSTREAM* in, const ZQSPOS* kept, int32_t result) {
  zq::FirstFailure first(s);
  if (result != 0) first.keep();
  if (zqfseek(in, kept) != 0) first.keep();
  return first.finish() != 0 ? -1 : 0;
}

// A member that the end of the inner layer's input cuts: its error when it
// failed, else error 43.
void cut_by_input(ZQSESS* s, const ZQSTREAM* in) {
  if ((in->flags & ZQSFERR) == 0) fail(s, ZQEIO, zq::WHO_ZQFLBOP);
}

// -------------------------------------------------------------------------
// Slots
// -------------------------------------------------------------------------

// Fill: member data, or in listing mode links and names, until the buffer is
// 4 bytes short of full or the member or archive ends.
int32_t archive_fill(ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  ZQSESS* s = layer->session;
  ZQSTREAM* in = layer->next;
  auto* area = static_cast<ArchivePrivate*>(layer->priv);
  const int32_t inner = inner_words_of(layer);
  unsigned char* const out = layer->base;
  unsigned char* at = out;
  unsigned char* const stop = out + layer->bufsize - kBufferReserve;
  uint32_t remaining = words[0];
  ZQSPOS state = words[1] & kStateBits;
  const bool listing = (state & kListing) != 0;
  const char* pattern = listing ? static_cast<const char*>(layer->priv) + area->template_offset : nullptr;
  bool failed = inner == 0;
  if (failed) fail(s, ZQEARG, zq::WHO_ZQFLBOP);
  while (!failed && at < stop) {
    if ((state & kAtHeader) != 0) {
      if (listing) {
        if (link_length(area->template_length, inner) > out + layer->bufsize - at) break;
        if (zqftell(in, area->scratch) != 0) {
          failed = true;
          break;
        }
      }
      if (!at_member(in)) {
        state &= ~kAtHeader;  // the end of the archive
        break;
      }
      uint32_t size = 0;
      if (read_size(s, in, zq::WHO_ZQFLBOP, &size) != 0) {
        failed = true;
        break;
      }
      if (listing) at = put_link(at, pattern, area->template_length, area->scratch, inner);
      remaining = size;
      state = (state & ~kAtHeader) | kInName;
    } else if ((state & kInName) != 0) {
      const int32_t c = ZQFGETC(in);
      if (c < 0) {
        cut_by_input(s, in);  // a damaged header
        failed = true;
        break;
      }
      if (c != 0) {
        if (listing) *at++ = static_cast<unsigned char>(c);
        continue;
      }
      state &= ~kInName;
      if (!listing) continue;
      // The name's end: the data are passed over to the next header.
      *at++ = 0;
      ZQSPOS* next = area->scratch;
      if (zqftell(in, next) != 0) {
        failed = true;
        break;
      }
      if (next[0] > UINT32_MAX - remaining) {
        fail(s, ZQEIO, zq::WHO_ZQFLBOP);
        failed = true;
        break;
      }
      next[0] += remaining;
      if (zqfseek(in, next) != 0) {
        failed = true;
        break;
      }
      remaining = 0;
      *at++ = 0;
      state |= kAtHeader;
    } else {
      if (remaining == 0) break;
      const int32_t c = ZQFGETC(in);
      if (c < 0) {
        cut_by_input(s, in);  // data its header claims and the archive lacks
        failed = true;
        break;
      }
      *at++ = static_cast<unsigned char>(c);
      --remaining;
    }
  }
  words[0] = remaining;
  words[1] = state;
  layer->len = static_cast<int16_t>(at - out);
  if (failed && at == out) {
    layer->len = 0;
    layer->flags |= ZQSFERR;
    return -1;
  }
  const int32_t first = zqfbchk(layer);
  if (failed) layer->flags |= ZQSFERR;  // what came before the damage is read; then the layer ends
  return first;
}

// Attr slot (who 97) of "lb/r/...": the member's size from its header (0x80),
// the other bits from the archive file through its descriptor. The inner
// chain stands where it stood afterwards.
int32_t archive_attr(ZQSTREAM* layer, const char* file_name, const char* element, int32_t query,
                     ZQUFATTR* attributes) noexcept {
  if (layer == nullptr || layer->session == nullptr) return kNoSession;
  ZQSESS* s = layer->session;
  const char* option = option_of(element);
  const int32_t inner = layer->next != nullptr ? inner_words_of(layer) : 0;
  ZQSPOS position[kMostInnerWords] = {};
  if (attributes == nullptr || option == nullptr || lower(*option) != 'r' || inner == 0 ||
      !parse_position(option, inner, position)) {
    return fail(s, ZQEARG, zq::WHO_LB_ATTR);
  }
  ZQSTREAM* in = layer->next;
  ZQSPOS kept[kMostInnerWords] = {};
  if (zqftell(in, kept) != 0) return -1;
  int32_t result = zqfseek(in, position) != 0 ? -1 : 0;
  if (result == 0 && !at_member(in)) result = fail(s, ZQEIO, zq::WHO_LB_ATTR);

  uint32_t size = 0;
  const bool sized = (query & kQuerySize) != 0;
  if (result == 0 && sized) {
    result = read_size(s, in, zq::WHO_LB_ATTR, &size);
  } else if (result == 0) {
    for (int32_t i = 0; i < kSizeDigits; ++i) (void)ZQFGETC(in);
  }
  const int32_t rest = query & ~kQuerySize;
  if (result == 0 && rest != 0) {
    ZQSTREAM* innermost = in;
    while (innermost->next != nullptr) innermost = innermost->next;
    result = zqufgatr(s, file_name, innermost->fd, rest | kDescriptorGiven, attributes);
  } else if (result == 0) {
    attributes->answered = 0;
  }
  if (result == 0 && sized) {
    attributes->size = size;
    attributes->answered |= kQuerySize;
  }
  return go_back(s, in, kept, result);
}

}  // namespace

extern "C" {

// Info of "lb" (who 1476): attributes from the chain, two position words and
// a private area of 24 bytes, with the template and its NUL behind them for
// a listing. Error 12 for options without "/" and a letter, or "x" without
// "!"; error 8 for an inner chain of more than 4 position words.
ZQAPI int32_t zqflbin(ZQSESS* s, const char* /*file_name*/, const char* element, ZQFINFO* info) noexcept {
  if (s == nullptr) return kNoSession;
  if (info == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFLBIN);
  const char* option = option_of(element);
  if (option == nullptr) return fail(s, ZQESYNTAX, zq::WHO_ZQFLBIN);
  int32_t private_size = static_cast<int32_t>(sizeof(ArchivePrivate));
  if (lower(*option) == 'x') {
    const char* pattern = template_of(option);
    if (pattern == nullptr) return fail(s, ZQESYNTAX, zq::WHO_ZQFLBIN);
    private_size += static_cast<int32_t>(std::strlen(pattern)) + 1;
  }
  if (info->inner_words > kMostInnerWords) return fail(s, ZQEARG, zq::WHO_ZQFLBIN);
  info->flags = ZQFIATTR;
  info->position_words = kOwnWords;
  info->private_size = private_size;
  return 0;
}

// Open of "lb" (who 104): installs the fill and attr slots; for "r" moves the
// inner chain to the member's position, for "x" keeps the template. The inner
// chain must then stand at an "A7" header, which it is put back in front of.
// 0, or -1: error 8 for another option, a malformed position, or no member
// there; error 13 for a template whose link cannot fit the buffer; the inner
// chain's error when it cannot tell or seek.
ZQAPI int32_t zqflbop(const char* /*file_name*/, const char* element, ZQSTREAM* layer,
                      int32_t /*reserved*/) noexcept {
  if (layer == nullptr || layer->session == nullptr) return kNoSession;
  ZQSESS* s = layer->session;
  if (layer->words == nullptr || layer->nwords < kOwnWords || layer->base == nullptr || layer->next == nullptr ||
      private_room(layer) < sizeof(ArchivePrivate)) {
    return fail(s, ZQEARG, zq::WHO_ZQFLBOP);
  }
  const char* option = option_of(element);
  const int32_t inner = inner_words_of(layer);
  if (option == nullptr || inner == 0) return fail(s, ZQEARG, zq::WHO_ZQFLBOP);
  auto* area = static_cast<ArchivePrivate*>(layer->priv);
  std::memset(area, 0, sizeof *area);
  layer->fill = archive_fill;
  layer->attr = archive_attr;
  layer->words[0] = 0;
  layer->words[1] = 0;

  ZQSTREAM* in = layer->next;
  ZQSPOS state = kAtHeader;
  switch (lower(*option)) {
    case 'x': {
      const char* pattern = template_of(option);
      const std::size_t length = pattern != nullptr ? std::strlen(pattern) : 0;
      if (pattern == nullptr || private_room(layer) < sizeof *area + length + 1) {
        return fail(s, ZQEARG, zq::WHO_ZQFLBOP);
      }
      if (link_length(static_cast<uint32_t>(length), inner) > layer->bufsize - kBufferReserve) {
        return fail(s, ZQETOOBIG, zq::WHO_ZQFLBOP);
      }
      area->template_offset = sizeof *area;
      area->template_length = static_cast<uint32_t>(length);
      std::memcpy(static_cast<char*>(layer->priv) + sizeof *area, pattern, length + 1);
      state |= kListing;
      break;
    }
    case 'r': {
      ZQSPOS position[kMostInnerWords] = {};
      if (!parse_position(option, inner, position)) return fail(s, ZQEARG, zq::WHO_ZQFLBOP);
      if (zqfseek(in, position) != 0) return -1;
      break;
    }
    default:
      return fail(s, ZQEARG, zq::WHO_ZQFLBOP);
  }
  if (zqftell(in, area->scratch) != 0) return -1;
  const int32_t checked = at_member(in) ? 0 : fail(s, ZQEARG, zq::WHO_ZQFLBOP);
  if (go_back(s, in, area->scratch, checked) != 0) return -1;
  layer->words[1] = state;
  return 0;
}

}  // extern "C"
