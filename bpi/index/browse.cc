// browse.cc: dictionary browse handles: a host lists the words of a
// collection's main dictionary from a starting word (zqxhop), reads them
// forwards or backwards (zqxhrd), walks the zones of the current word with
// their counts (zqxhgf), keeps and restores a position (zqxhtl, zqxhsk),
// asks for the dictionary's facts (zqxstat) and closes the handle (zqxhcl).
// On a server's collection every call is a request (50 to 56) that the
// server answers with its own handle.
//
// A local handle walks the dictionary (dictionary.cc) through one ZQTERM
// with position tracking on, so that steps back work from any entry. The
// terms carry their zone at the end (header flag 0x40): the word is the term
// without its one- or two-byte zone code. Reading moves from word to word;
// the entries of a word's other zones follow it and are met by the zone walk,
// or passed over by the next read:
//
//   state  0 --zqxhrd--> 1 (11 backwards) --zqxhgf--> 2 --> ... --> 3 (13)
//          any read at the end --> 4 (14); mode 0x40's count --> 5 (15)
//          an error --> 6;  the time limit --> 7, resumed by the next read
//
// The time limit is a deadline of the alarms (alarms.cc), tested each time
// the dictionary's descriptor has moved to a further block.
#include "bpi/index/browse.h"

#include <cstring>
#include <optional>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/catalog/component_paths.h"
#include "bpi/index/stop_list.h"
#include "bpi/net/marshalling.h"
#include "bpi/net/requests.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/source_filter.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"

namespace {

using zq::fail;
namespace dct = zq::dct;
namespace browse = zq::browse;

constexpr int32_t kKindBits = 0x07;
constexpr int32_t kFormBits = 0x30;
constexpr int32_t kLongestLimitMs = 65000;
constexpr int32_t kLongestLimitSeconds = 65;
constexpr int32_t kMillisecondsPerSecond = 1000;
constexpr int32_t kLongestStart = 250;        // bytes of a starting word
constexpr uint16_t kDefaultZone = 32;
constexpr uint16_t kLeastZone = 2;
constexpr uint16_t kOneByteLimit = 254;
constexpr uint16_t kTwoByteLimit = 64010;
constexpr uint32_t kLargestZoneNumber = 65529;
constexpr int32_t kStopOffset = INT32_MIN;
constexpr int32_t kOpenFlags = ZQDOTABLE | ZQDOINDEX;
constexpr int32_t kLeastVersion = 4;
constexpr uint16_t kKeepsAccents = ZQBHFAOPT;
constexpr unsigned char kFirstAccent = 0xC0;
constexpr unsigned char kLastAccent = 0xCF;
constexpr int32_t kEndOfList = 0xFC - 256;    // zqihlin's 252: a term's postings end
constexpr int32_t kNextDocument = 0xFD - 256; // 253: a further document follows

// Entry results of the walk.
constexpr int32_t kEnd = 0;
constexpr int32_t kStopEntry = 1;
constexpr int32_t kTerm = 2;

bool backward_state(uint16_t state) { return state > browse::kBackward; }
uint16_t directed(uint16_t state, bool back) { return static_cast<uint16_t>(back ? state + browse::kBackward : state); }
int32_t kind_of(const ZQXH* x) { return x->mode & kKindBits; }

// ---- the entries of the dictionary ------------------------------------------

// Bytes of the current entry's word: the term without its zone code.
int32_t word_length(const ZQXH* x) {
  const int32_t length = x->term.length - x->zone_code_length;
  return length > 0 ? length : 0;
}

bool in_range(const ZQXH* x, uint32_t zone) {
  for (int32_t i = 0; i < x->zone_count; ++i) {
    if (zone >= x->zones[i][0] && zone <= x->zones[i][1]) return true;
  }
  return false;
}

// The entry's word is the current word.
bool same_word(const ZQXH* x) {
  const auto length = static_cast<std::size_t>(word_length(x));
  return x->term.length != 0 && x->current[length] == 0 && std::memcmp(x->current, x->term.term, length) == 0;
}

// Modes 1 and 2 stay on the starting word and on the words beginning with
// it: the entry's word and the current word agree over the starting word's
// length, and in mode 1 over the whole of a word no shorter than it.
bool restriction_holds(const ZQXH* x) {
  const int32_t length = word_length(x);
  if (x->term.length == 0 || length < x->from_length) return false;
  const int32_t n = kind_of(x) == ZQXHEXACT ? length : x->from_length;
  return std::memcmp(x->current, x->term.term, static_cast<std::size_t>(n)) == 0;
}

// A dictionary step's result as an entry result, -1 for an error.
int32_t step(ZQXH* x, bool back) {
  switch (zqdctstp(x->dictionary, &x->term, back ? 1 : 0)) {
    case 0: return kEnd;
    case 1:
    case 2: return kTerm;
    case 3: return kStopEntry;
    default: return -1;
  }
}

// A step that ends the reading outside the word restriction (modes 1 and 2).
int32_t restricted(const ZQXH* x, int32_t result) {
  if ((result == kTerm || result == kStopEntry) && kind_of(x) != ZQXHFROM && !restriction_holds(x)) return kEnd;
  return result;
}

// The first positioning (zqxhfst): the current word looked up in the lowest
// zone, its answer read by the mode. A word of the stop list that the
// dictionary holds no stop entry of counts as not found.
int32_t first_entry(ZQXH* x) {
  const int32_t found = zqdctfnd(x->dictionary, &x->term, reinterpret_cast<const char*>(x->current), x->lowest_zone);
  if (found < 0) return -1;
  const bool stop_entry = x->term.length != 0 && x->term.postings == kStopOffset;
  const int32_t here = stop_entry ? kStopEntry : kTerm;
  const int32_t kind = kind_of(x);
  switch (found) {
    case 0: return kTerm;
    case 1: return kind == ZQXHEXACT ? kEnd : here;
    case 3:
      if (stop_entry && same_word(x)) return kStopEntry;
      break;
    default: break;
  }
  if (kind != ZQXHFROM || x->term.length == 0) return kEnd;
  return here;
}

// The next distinct word in the direction (zqxhnxt): the entry a zone walk
// or count ended on, or the first entry of another word.
int32_t next_word(ZQXH* x, bool back) {
  const uint16_t state = x->state;
  if (state == directed(browse::kWalkEnded, back) || state == directed(browse::kCounted, back))
    return restricted(x, x->saved_result);
  for (;;) {
    const int32_t result = step(x, back);
    if (result <= kEnd) return result;
    if (!same_word(x)) return restricted(x, result);
  }
}

// ---- counts ----------------------------------------------------------------

// The postings of the current term counted (zqxhfrq): documents and
// positions up to the end of its list. A list that is not one is 52.
int32_t count_postings(ZQSESS* s, ZQXH* x, int32_t* documents, int32_t* hits) {
  ZQSTREAM* in = x->postings;
  const auto malformed = [&]() { return (in->flags & ZQSFERR) != 0 ? -1 : fail(s, ZQEFORMAT, zq::WHO_ZQXHFRQ); };
  if (zq::source_seek_to(in, x->term.postings) != 0) return -1;
  if (zqihlin(in) < 1) return malformed();
  int32_t found_documents = 1;
  int32_t positions = 0;
  for (;;) {
    const int32_t value = zqihlin(in);
    if (value == kEndOfList) break;
    if (value == kNextDocument) {
      if (zqihlin(in) < 1) return malformed();
      ++found_documents;
    } else if (value < 1) {
      return malformed();
    } else {
      ++positions;
    }
  }
  *documents = found_documents;
  *hits = positions;
  return 0;
}

int32_t save_position(const ZQXH* x, ZQXHPOS* p) {
  std::memset(p, 0, sizeof *p);
  p->stream_position = zq::source_position(x->dictionary->stream);
  p->postings = x->term.postings;
  p->hits = x->term.hits;
  p->documents = x->term.documents;
  p->last_entry = x->dictionary->last_entry;
  p->saved_result = x->saved_result;
  p->state = x->state;
  p->term_length = x->term.length;
  std::memcpy(p->term, x->term.term, sizeof p->term);
  std::memcpy(p->word, x->current, sizeof p->word);
  return p->stream_position < 0 ? -1 : 0;
}

// A position record as zqxhtl fills it: a state it saves (never the states
// after a count, whose zone walk starts from the handle's own position), a
// saved result, and a term and word ended within their fields.
bool sound_position(const ZQXHPOS* p, uint16_t zone_code_length) {
  const uint16_t state = p->state;
  const uint16_t forward = backward_state(state) ? static_cast<uint16_t>(state - browse::kBackward) : state;
  const bool known = state == browse::kOnZone || state == browse::kInterrupted ||
                     forward == browse::kReadForward || forward == browse::kWalkEnded ||
                     forward == browse::kAtEnd;
  return known && p->saved_result >= kEnd && p->saved_result <= kTerm && p->term_length <= dct::kMaxTerm &&
         p->term[p->term_length] == 0 && (p->term_length == 0 || p->term_length > zone_code_length) &&
         std::memchr(p->word, 0, sizeof p->word) != nullptr;
}

// Restores a position (zqxhrst): the dictionary's stream and its last
// entry, the term with its zone recomputed from its end, the state.
int32_t restore_position(ZQXH* x, const ZQXHPOS* p) {
  ZQDCTH* d = x->dictionary;
  if (zq::source_seek_to(d->stream, p->stream_position) != 0) return -1;
  d->last_entry = p->last_entry;
  d->last_restart = dct::kNoRestart;
  ZQTERM& t = x->term;
  t.postings = p->postings;
  t.hits = p->hits;
  t.max_hits = p->hits;
  t.documents = p->documents;
  t.start_cid = 0;
  t.length = p->term_length;
  std::memcpy(t.term, p->term, sizeof t.term);
  if (t.length == 0) {
    t.zone = dct::kEndZone;
  } else {
    t.zone = x->zone_code_length == 1 ? t.term[t.length - 1] : static_cast<uint16_t>(zquctz(t.term + t.length - 2));
  }
  std::memcpy(x->current, p->word, sizeof x->current);
  x->saved_result = p->saved_result;
  x->state = p->state;
  return 0;
}

// ---- the zone walk ---------------------------------------------------------

// The next zone entry of the current word in range (zqxhzon, zqxhzst): its
// zone with its counts, ZQXHEND after the word's last one (the entry of the
// next word kept as the saved result), 0 after an error (state 6).
uint16_t next_zone(ZQSESS* s, ZQXH* x, bool back, int32_t* documents, int32_t* hits) {
  const auto failed = [&]() -> uint16_t {
    x->state = browse::kFailed;
    return 0;
  };
  const uint16_t state = x->state;
  if (state == browse::kOpened || state == browse::kFailed || state == browse::kInterrupted ||
      state == browse::kAtEnd || state == directed(browse::kAtEnd, true) ||
      state == directed(browse::kWalkEnded, back)) {
    (void)fail(s, ZQEARG, zq::WHO_ZQXHGF);
    return 0;
  }
  if ((state == browse::kCounted || state == directed(browse::kCounted, true)) &&
      restore_position(x, &x->saved) != 0)
    return failed();
  for (;;) {
    int32_t result = x->saved_result;
    if (x->state != directed(browse::kReadForward, back)) {
      result = step(x, back);
      if (result < 0) return failed();
      if (result == kEnd || !same_word(x)) {
        x->saved_result = result;
        x->state = directed(browse::kWalkEnded, back);
        *documents = 0;
        *hits = 0;
        return ZQXHEND;
      }
    }
    x->state = browse::kOnZone;
    if (!in_range(x, x->term.zone)) continue;
    if (result == kStopEntry) {
      *documents = -1;
      *hits = -1;
    } else if ((x->dictionary->flags & dct::kStatistics) != 0) {
      *documents = x->term.documents;
      *hits = x->term.hits;
    } else if (count_postings(s, x, documents, hits) != 0) {
      return failed();
    }
    return x->term.zone;
  }
}

// The word's hits over its zones in range (zqxhcnt, mode 0x40), counted from
// the entry just read; the position is kept for the zone walk to come.
int32_t count_hits(ZQSESS* s, ZQXH* x, bool back, int32_t* total) {
  if (save_position(x, &x->saved) != 0) return -1;
  // Counts of a damaged dictionary may add up past 32 bits: the total
  // stops at the largest count.
  int64_t sum = 0;
  for (;;) {
    int32_t documents = 0;
    int32_t hits = 0;
    const uint16_t zone = next_zone(s, x, back, &documents, &hits);
    if (zone == 0) return -1;
    if (zone == ZQXHEND) break;
    if (hits > 0 && sum < INT32_MAX) sum += hits;
  }
  x->state = directed(browse::kCounted, back);
  *total = sum < INT32_MAX ? static_cast<int32_t>(sum) : INT32_MAX;
  return 0;
}

// ---- reading ---------------------------------------------------------------

int32_t descriptor_offset(const ZQXH* x) {
  const ZQSTREAM* in = x->dictionary->stream;
  return in->words != nullptr ? static_cast<int32_t>(in->words[zq::kSourceOffset]) : 0;
}

// zqxhrd on this machine.
int32_t read_word(ZQSESS* s, ZQXH* x, bool back, char* word, int32_t* count) {
  constexpr int32_t who = zq::WHO_ZQXHRD;
  const uint16_t state = x->state;
  if ((back && state == browse::kOpened) || state == directed(browse::kAtEnd, back) || state == browse::kFailed)
    return fail(s, ZQEARG, who);
  int32_t result = kEnd;
  if (state == browse::kInterrupted) {
    result = x->saved_result;
  } else if (state == browse::kOpened) {
    result = first_entry(x);
  } else {
    result = next_word(x, back);
  }
  const bool timed = x->time_limit != 0;
  if (timed) {
    x->alarm = zqusalrm(s, x->time_limit);
    x->file_offset = descriptor_offset(x);
  }
  for (;;) {
    if (result < 0 || result > kTerm) {
      x->state = browse::kFailed;
      if (s->error.zqerrno == 0) (void)fail(s, ZQEFORMAT, who);
      return -1;
    }
    if (timed && descriptor_offset(x) != x->file_offset) {
      x->file_offset = descriptor_offset(x);
      if (zqutalrm(s, x->alarm) == 0) {
        x->saved_result = result;
        x->state = browse::kInterrupted;
        return fail(s, ZQECANCEL, who);
      }
    }
    if (result == kEnd) {
      x->state = directed(browse::kAtEnd, back);
      return fail(s, ZQEEOF, who);
    }
    if (in_range(x, x->term.zone)) break;
    result = restricted(x, step(x, back));
  }
  const auto length = static_cast<std::size_t>(word_length(x));
  std::memcpy(x->current, x->term.term, length);
  x->current[length] = 0;
  std::memcpy(word, x->current, length + 1);
  x->saved_result = result;
  x->state = directed(browse::kReadForward, back);
  int32_t n = 0;
  if (result == kStopEntry) {
    n = -1;
  } else if ((x->mode & ZQXHCOUNT) != 0 && count_hits(s, x, back, &n) != 0) {
    x->state = browse::kFailed;
    return -1;
  }
  if (count != nullptr) *count = n;
  if (timed) (void)zqucalrm(s, x->alarm);
  return 0;
}

// ---- the zone text ---------------------------------------------------------

// Parses the zone text into ranges (at most 20 kept): ';' separates zones N
// and ranges LOW:HIGH of decimal numbers up to 65529. A high below its low
// is exchanged with it, a high of 0 is 32, a missing low the high; a low
// above the zone limit is refused, one below 2 is 2 and a high above the
// limit the limit. Empty places between separators give nothing; a text
// that gives nothing is zone 32. False for a text of another form.
bool parse_zones(const char* text, uint16_t limit, uint16_t (*ranges)[2], uint16_t* count, uint16_t* lowest) {
  *count = 0;
  const char* at = text;
  while (*at != '\0') {
    uint32_t numbers[2] = {0, 0};
    bool given[2] = {false, false};
    int32_t n = 0;
    for (; *at != '\0' && *at != ';'; ++at) {
      if (*at == ':' && n == 0) {
        n = 1;
      } else if (*at >= '0' && *at <= '9') {
        numbers[n] = numbers[n] * 10 + static_cast<uint32_t>(*at - '0');
        given[n] = true;
        if (numbers[n] > kLargestZoneNumber) return false;
      } else {
        return false;
      }
    }
    if (*at == ';') ++at;
    if (!given[0] && !given[1] && n == 0) continue;
    // A lone number is the high of its range.
    uint32_t low = n == 0 ? 0 : numbers[0];
    bool has_low = n != 0 && given[0];
    uint32_t high = n == 0 ? numbers[0] : numbers[1];
    if (has_low && high < low) {
      const uint32_t kept = high;
      high = low;
      low = kept;
    }
    if (high == 0) high = kDefaultZone;
    if (!has_low) low = high;
    if (low > limit) return false;
    if (low < kLeastZone) low = kLeastZone;
    if (high > limit) high = limit;
    if (*count < browse::kMostRanges) {
      ranges[*count][0] = static_cast<uint16_t>(low);
      ranges[*count][1] = static_cast<uint16_t>(high);
      ++*count;
    }
  }
  if (*count == 0) {
    ranges[0][0] = kDefaultZone;
    ranges[0][1] = kDefaultZone;
    *count = 1;
  }
  *lowest = ranges[0][0];
  for (int32_t i = 1; i < *count; ++i) {
    if (ranges[i][0] < *lowest) *lowest = ranges[i][0];
  }
  return true;
}

// ---- the handle ------------------------------------------------------------

// Opens the collection's dictionary into a new handle: its tables, a format
// of version 4 on with the zones at the term end (else 62), position
// tracking on, and the REF as a stream when the terms carry no statistics.
int32_t open_dictionary(ZQSESS* s, ZQXH* x, ZQBH* h) {
  constexpr int32_t who = zq::WHO_ZQXHOP;
  char dct_path[zq::kComponentPathRoom];
  char ref_path[zq::kComponentPathRoom];
  if (zqbhcpth(h, zq::kDictionaryComponent, dct_path) != 0 || zqbhcpth(h, zq::kPostingsComponent, ref_path) != 0)
    return fail(s, ZQENOIDX, who);
  x->tables = zqdcthrd(s, dct_path, ref_path, 0, kOpenFlags, &x->dictionary);
  if (x->dictionary == nullptr) return -1;
  ZQDCTH* d = x->dictionary;
  if (x->tables == nullptr || d->version < kLeastVersion || (d->flags & dct::kZoneAtEnd) == 0)
    return fail(s, ZQENOTSUP, who);
  d->flags |= dct::kTracking;
  x->case_table = x->tables->case_table;
  x->zone_code_length = (d->flags & dct::kTwoByteZones) != 0 ? 2 : 1;
  if ((d->flags & dct::kStatistics) == 0) {
    x->postings = zqfsopn(s, ref_path, "r");
    if (x->postings == nullptr) return -1;
  }
  return 0;
}

// Frees what a handle holds, then the handle. 0, or -1 with the first
// failing close's error.
int32_t free_handle(ZQSESS* s, ZQXH* x) {
  zq::FirstFailure first(s);
  if (x->postings != nullptr && zqfclose(x->postings) != 0) first.keep();
  zqstpfr(x->tables);
  if (x->dictionary != nullptr && zqdctcls(x->dictionary) != 0) first.keep();
  zq::platform::release(x);
  return first.finish();
}

// Gives the handle's hold on its collection back, once.
void release_hold(ZQXH* x, ZQBH* h) {
  if (!x->holds) return;
  x->holds = false;
  if (h != nullptr && h->dependents > 0) --h->dependents;
}

int32_t unpin(ZQSESS* s, ZQBH* h, int32_t who) {
  const int32_t unpinned = zqppptoh(s, h, nullptr);
  return unpinned == 0 ? 0 : fail(s, unpinned, who);
}

bool remote(const ZQXH* x) { return x->dictionary == nullptr; }

// ---- requests to a server --------------------------------------------------

// After a failed exchange: a reply with a string longer than its room (13)
// is out of step, so its connection is given up; a connection given up is
// closed, not cached, and neither the collection nor the handle holds it.
int32_t failed_exchange(ZQSESS* s, ZQXH* x, ZQBH* h, ZQNFB* channel) {
  if (s->error.zqerrno == ZQETOOBIG) zq::give_up(channel);
  (void)zq::failed_request(s, h, channel);
  if (h->connection != channel) x->connection = nullptr;
  return -1;
}

// One request on the connection the handle shares with its pinned
// collection: exchange(channel, form) writes it and reads the reply. A
// collection that no longer holds the connection is 67.
template <class Exchange>
int32_t exchange_on(ZQSESS* s, ZQXH* x, ZQBH* h, uint16_t opcode, int32_t who, Exchange exchange) {
  ZQNFB* channel = x->connection;
  if (channel == nullptr || h->connection != channel) return fail(s, ZQEHANDLE, who);
  const std::optional<zq::RequestForm> form = zq::form_of(s, channel, opcode, who);
  if (!form) return -1;
  if (exchange(channel, *form) != 0) return failed_exchange(s, x, h, channel);
  return 0;
}

// The same with the collection pinned for the call.
template <class Exchange>
int32_t request(ZQSESS* s, ZQXH* x, uint16_t opcode, int32_t who, Exchange exchange) {
  ZQBH* h = zq::pin_collection(s, x->collection, who);
  if (h == nullptr) return -1;
  zq::FirstFailure first(s);
  if (exchange_on(s, x, h, opcode, who, exchange) != 0) first.keep();
  if (unpin(s, h, who) != 0) first.keep();
  return first.finish();
}

// Request 50: a new handle on the server's collection, or the server's
// handle re-targeted.
int32_t request_open(ZQSESS* s, ZQXH* x, ZQBH* h, const char* word, const char* zones, int32_t mode,
                     uint16_t limit) {
  const uint16_t opcode = zq::kRequestBrowseOpen;
  return exchange_on(s, x, h, opcode, zq::WHO_ZQXHOP, [&](ZQNFB* channel, const zq::RequestForm& form) {
    const int sent_mode = mode;
    uint32_t id = 0;
    if (zqnprntf(s, channel, form.request[0], &opcode, &x->remote_handle, &h->remote_handle, &sent_mode, word, zones,
                 &limit) != 0 ||
        zq::read_status(s, channel, form.reply[0]) != 0 || zqnscanf(s, channel, form.reply[1], &id) != 0)
      return -1;
    x->remote_handle = id;
    return 0;
  });
}

// Requests 51, 52 and 56: the handle and one number.
template <class Reply>
int32_t request_with(ZQSESS* s, ZQXH* x, uint16_t opcode, int32_t who, int32_t number, Reply reply) {
  return request(s, x, opcode, who, [&](ZQNFB* channel, const zq::RequestForm& form) {
    const int sent = number;
    if (zqnprntf(s, channel, form.request[0], &opcode, &x->remote_handle, &sent) != 0 ||
        zq::read_status(s, channel, form.reply[0]) != 0)
      return -1;
    return reply(channel, form.reply[1]);
  });
}

// Request 53's reply and 54's request: the position record, its strings
// read into their fields.
int32_t read_position(ZQSESS* s, ZQNFB* channel, const char* format, ZQXHPOS* p) {
  uint32_t words[5] = {};
  int saved_result = 0;
  const uint16_t term_room = sizeof p->term;
  const uint16_t word_room = sizeof p->word;
  ZQXHPOS got{};
  if (zqnscanf(s, channel, format, &words[0], &words[1], &words[2], &words[3], &words[4], &got.state, &saved_result,
               &got.term_length, &term_room, reinterpret_cast<char*>(got.term), &word_room, got.word) != 0)
    return -1;
  got.stream_position = static_cast<int32_t>(words[0]);
  got.postings = static_cast<int32_t>(words[1]);
  got.hits = static_cast<int32_t>(words[2]);
  got.documents = static_cast<int32_t>(words[3]);
  got.last_entry = static_cast<int32_t>(words[4]);
  got.saved_result = saved_result;
  *p = got;
  return 0;
}

int32_t send_position(ZQSESS* s, ZQNFB* channel, const char* format, uint16_t opcode, uint32_t handle,
                      const ZQXHPOS* p) {
  const uint32_t words[5] = {static_cast<uint32_t>(p->stream_position), static_cast<uint32_t>(p->postings),
                             static_cast<uint32_t>(p->hits), static_cast<uint32_t>(p->documents),
                             static_cast<uint32_t>(p->last_entry)};
  const int saved_result = p->saved_result;
  return zqnprntf(s, channel, format, &opcode, &handle, &words[0], &words[1], &words[2], &words[3], &words[4],
                  &p->state, &saved_result, &p->term_length, reinterpret_cast<const char*>(p->term), p->word);
}

// Request 55: the server closes its handle.
int32_t request_close(ZQSESS* s, ZQXH* x, ZQBH* h) {
  const uint16_t opcode = zq::kRequestBrowseClose;
  return exchange_on(s, x, h, opcode, zq::WHO_ZQXHCL, [&](ZQNFB* channel, const zq::RequestForm& form) {
    if (zqnprntf(s, channel, form.request[0], &opcode, &x->remote_handle) != 0) return -1;
    return zq::read_status(s, channel, form.reply[0]);
  });
}

// The handle of a call, or NULL: a NULL handle is 8, one of another
// session 67.
ZQXH* handle_of(ZQSESS* s, ZQXH* x, int32_t who) {
  if (x == nullptr) {
    (void)fail(s, ZQEARG, who);
    return nullptr;
  }
  if (x->session != s) {
    (void)fail(s, ZQEHANDLE, who);
    return nullptr;
  }
  return x;
}

// zqxhop's checks of the mode: the kind (0 is 1) and the form bits (0 is
// 0x10); -1 for a mode refused.
int32_t checked_mode(int32_t mode) {
  int32_t kind = mode & kKindBits;
  if (kind == 0) kind = ZQXHEXACT;
  if (kind != ZQXHEXACT && kind != ZQXHPREFIX && kind != ZQXHFROM) return -1;
  int32_t form = mode & kFormBits;
  if (form == 0) form = ZQXHFORM;
  if (form != ZQXHFORM) return -1;
  return (mode & ~(kKindBits | kFormBits) & 0xFFFF) | kind | form;
}

// The starting word as the handle keeps it: without the accent bytes 0xC0
// to 0xCF unless the collection keeps accents, through the case table.
void keep_word(ZQXH* x, const char* word, bool accents) {
  std::memset(x->current, 0, sizeof x->current);
  uint16_t n = 0;
  for (const char* at = word; *at != '\0'; ++at) {
    const auto c = static_cast<unsigned char>(*at);
    if (!accents && c >= kFirstAccent && c <= kLastAccent) continue;
    x->current[n++] = x->case_table != nullptr ? x->case_table[c] : c;
  }
  x->from_length = n;
}

}  // namespace

extern "C" {

ZQAPI ZQXH* zqxhop(ZQSESS* s, uint16_t collection, ZQXH** handle, const char* word, const char* zones, int32_t mode,
                   int32_t time_limit) noexcept {
  constexpr int32_t who = zq::WHO_ZQXHOP;
  if (s == nullptr) return nullptr;
  (void)zqecall(s);
  ZQXH* old = handle != nullptr ? *handle : nullptr;
  if (collection == 0 || (old != nullptr && old->collection != collection)) {
    (void)fail(s, ZQEARG, who);
    return nullptr;
  }
  if (old != nullptr && old->session != s) {
    (void)fail(s, ZQEHANDLE, who);
    return nullptr;
  }
  const int32_t most = (mode & ZQXHMSEC) != 0 ? kLongestLimitMs : kLongestLimitSeconds;
  const auto limit = static_cast<uint16_t>(time_limit < 0 ? 0 : time_limit > most ? most : time_limit);
  ZQBH* h = zq::pin_collection(s, collection, who);
  if (h == nullptr) return nullptr;
  const auto refuse = [&](int32_t error) -> ZQXH* {
    if (error != 0) (void)fail(s, error, who);
    const ZQERR kept = s->error;
    (void)zqppptoh(s, h, nullptr);
    s->error = kept;
    return nullptr;
  };
  if ((h->flags & ZQBHFCOMPOUND) != 0) return refuse(ZQECMPND);
  if ((h->flags & ZQBHFINDEX) == 0) return refuse(ZQENOIDX);
  const int32_t full_mode = checked_mode(mode);
  if (full_mode < 0) return refuse(ZQEARG);
  if (word == nullptr) word = "";
  if (zones == nullptr) zones = "";
  const std::size_t given = std::strlen(word);
  if (given > kLongestStart || (given == 0 && (full_mode & kKindBits) != ZQXHFROM)) return refuse(ZQEARG);
  const bool is_remote = (h->flags & ZQBHFREMOTE) != 0;

  ZQXH* x = old;
  if (x == nullptr) {
    x = static_cast<ZQXH*>(zq::platform::allocate_zeroed(sizeof(ZQXH)));
    if (x == nullptr) return refuse(ZQENOMEM);
    x->session = s;
    x->collection = collection;
    x->zone_code_length = 1;
    if (h->dependents == UINT8_MAX) {
      zq::platform::release(x);
      return refuse(ZQEFULL);
    }
    ++h->dependents;
    x->holds = true;
    x->connection = is_remote ? h->connection : nullptr;
  }
  // A handle made here goes again after a failure; a handle given keeps its
  // hold and is left as the failure found it.
  const auto abandon = [&](int32_t error) -> ZQXH* {
    if (error != 0) (void)fail(s, error, who);
    if (x == old) {
      if (is_remote) x->state = browse::kFailed;
      return refuse(0);
    }
    const ZQERR kept = s->error;
    if (is_remote && x->remote_handle != 0 && x->connection != nullptr) (void)request_close(s, x, h);
    release_hold(x, h);
    (void)free_handle(s, x);
    s->error = kept;
    return refuse(0);
  };
  if (!is_remote && x != old && open_dictionary(s, x, h) != 0) return abandon(0);

  uint16_t ranges[browse::kMostRanges][2] = {};
  uint16_t count = 0;
  uint16_t lowest = 0;
  if (is_remote) {
    if (request_open(s, x, h, word, zones, full_mode, limit) != 0) return abandon(0);
  } else if (!parse_zones(zones, x->zone_code_length == 2 ? kTwoByteLimit : kOneByteLimit, ranges, &count,
                          &lowest)) {
    return abandon(ZQEARG);
  }
  std::memcpy(x->zones, ranges, sizeof ranges);
  x->zone_count = count;
  x->lowest_zone = lowest;
  x->state = browse::kOpened;
  x->saved_result = kEnd;
  x->mode = static_cast<uint16_t>(full_mode);
  x->time_limit = static_cast<uint16_t>((mode & ZQXHMSEC) != 0 ? limit : limit * kMillisecondsPerSecond);
  keep_word(x, word, (h->flags & kKeepsAccents) != 0);
  if (unpin(s, h, who) != 0) {
    if (x == old) return nullptr;
    // The pin is gone: the handle's hold is given back through its close.
    const ZQERR kept = s->error;
    (void)zqxhcl(s, x);
    s->error = kept;
    return nullptr;
  }
  if (handle != nullptr) *handle = x;
  return x;
}

ZQAPI int32_t zqxhrd(ZQSESS* s, ZQXH* handle, int32_t direction, char* word, int32_t* count) noexcept {
  constexpr int32_t who = zq::WHO_ZQXHRD;
  if (s == nullptr) return -200;
  (void)zqecall(s);
  ZQXH* x = handle_of(s, handle, who);
  if (x == nullptr) return -1;
  if (word == nullptr) return fail(s, ZQEARG, who);
  const bool back = direction != 0;
  if (!remote(x)) return read_word(s, x, back, word, count);
  char got[ZQXHWORD];
  uint32_t n = 0;
  const int32_t result = request_with(s, x, zq::kRequestBrowseRead, who, back ? 1 : 0,
                                      [&](ZQNFB* channel, const char* format) {
                                        const uint16_t room = sizeof got;
                                        return zqnscanf(s, channel, format, &room, got, &n);
                                      });
  if (result != 0) return -1;
  std::memcpy(word, got, std::strlen(got) + 1);
  if (count != nullptr) *count = static_cast<int32_t>(n);
  return 0;
}

ZQAPI uint16_t zqxhgf(ZQSESS* s, ZQXH* handle, int32_t direction, int32_t* documents, int32_t* hits) noexcept {
  constexpr int32_t who = zq::WHO_ZQXHGF;
  if (s == nullptr) return 0;
  (void)zqecall(s);
  ZQXH* x = handle_of(s, handle, who);
  if (x == nullptr) return 0;
  int32_t ignored_documents = 0;
  int32_t ignored_hits = 0;
  int32_t* to_documents = documents != nullptr ? documents : &ignored_documents;
  int32_t* to_hits = hits != nullptr ? hits : &ignored_hits;
  const bool back = direction != 0;
  if (!remote(x)) return next_zone(s, x, back, to_documents, to_hits);
  uint32_t got_documents = 0;
  uint32_t got_hits = 0;
  uint16_t zone = 0;
  if (request_with(s, x, zq::kRequestBrowseGetField, who, back ? 1 : 0, [&](ZQNFB* channel, const char* format) {
        return zqnscanf(s, channel, format, &got_documents, &got_hits, &zone);
      }) != 0)
    return 0;
  // Zone 0 is no zone: a server's success cannot name it.
  if (zone == 0) {
    (void)fail(s, ZQENET, who, ZQEPROTO);
    return 0;
  }
  *to_documents = static_cast<int32_t>(got_documents);
  *to_hits = static_cast<int32_t>(got_hits);
  return zone;
}

ZQAPI int32_t zqxhtl(ZQSESS* s, ZQXH* handle, ZQXHPOS* position) noexcept {
  constexpr int32_t who = zq::WHO_ZQXHTL;
  if (s == nullptr) return -200;
  (void)zqecall(s);
  ZQXH* x = handle_of(s, handle, who);
  if (x == nullptr) return -1;
  if (position == nullptr) return fail(s, ZQEARG, who);
  if (remote(x)) {
    const uint16_t opcode = zq::kRequestBrowseTell;
    return request(s, x, opcode, who, [&](ZQNFB* channel, const zq::RequestForm& form) {
      if (zqnprntf(s, channel, form.request[0], &opcode, &x->remote_handle) != 0 ||
          zq::read_status(s, channel, form.reply[0]) != 0)
        return -1;
      return read_position(s, channel, form.reply[1], position);
    });
  }
  if (x->state == browse::kOpened || x->state == browse::kFailed) return fail(s, ZQEARG, who);
  // After a count the handle stands past the word, and its zone walk starts
  // from the position the count kept, which a seek cannot bring back: the
  // record is that position, the word just read.
  if (x->state == browse::kCounted || x->state == directed(browse::kCounted, true)) {
    *position = x->saved;
    return 0;
  }
  if (save_position(x, position) != 0) return -1;
  return 0;
}

ZQAPI int32_t zqxhsk(ZQSESS* s, ZQXH* handle, const ZQXHPOS* position) noexcept {
  constexpr int32_t who = zq::WHO_ZQXHSK;
  if (s == nullptr) return -200;
  (void)zqecall(s);
  ZQXH* x = handle_of(s, handle, who);
  if (x == nullptr) return -1;
  if (position == nullptr || !sound_position(position, x->zone_code_length)) return fail(s, ZQEARG, who);
  if (remote(x)) {
    const uint16_t opcode = zq::kRequestBrowseSeek;
    return request(s, x, opcode, who, [&](ZQNFB* channel, const zq::RequestForm& form) {
      uint32_t unused = 0;
      if (send_position(s, channel, form.request[0], opcode, x->remote_handle, position) != 0 ||
          zq::read_status(s, channel, form.reply[0]) != 0)
        return -1;
      return zqnscanf(s, channel, form.reply[1], &unused);
    });
  }
  if (restore_position(x, position) != 0) {
    x->state = browse::kFailed;
    return -1;
  }
  return 0;
}

ZQAPI int32_t zqxstat(ZQSESS* s, ZQXH* handle, int32_t code, int32_t* value) noexcept {
  constexpr int32_t who = zq::WHO_ZQXSTAT;
  if (s == nullptr) return -200;
  (void)zqecall(s);
  ZQXH* x = handle_of(s, handle, who);
  if (x == nullptr) return -1;
  if (value == nullptr) return fail(s, ZQEARG, who);
  if (remote(x)) {
    int got = 0;
    if (request_with(s, x, zq::kRequestIndexStatus, who, code, [&](ZQNFB* channel, const char* format) {
          return zqnscanf(s, channel, format, &got);
        }) != 0)
      return -1;
    *value = got;
    return 0;
  }
  switch (code) {
    case ZQXSVER: *value = x->dictionary->version; return 0;
    case ZQXSFLAG: *value = x->dictionary->flags & ~dct::kTracking; return 0;
    default: return fail(s, ZQEARG, who);
  }
}

ZQAPI int32_t zqxhcl(ZQSESS* s, ZQXH* handle) noexcept {
  constexpr int32_t who = zq::WHO_ZQXHCL;
  if (s == nullptr) return -200;
  (void)zqecall(s);
  ZQXH* x = handle_of(s, handle, who);
  if (x == nullptr) return -1;
  ZQBH* h = zq::pin_collection(s, x->collection, who);
  // A server's handle is closed there first; a refusal keeps the handle.
  // A connection lost on the way took the server's handles with it: the
  // handle is closed all the same.
  if (h != nullptr && remote(x) && x->connection != nullptr && request_close(s, x, h) != 0) {
    release_hold(x, h);
    if (x->connection != nullptr) {
      const ZQERR kept = s->error;
      (void)zqppptoh(s, h, nullptr);
      s->error = kept;
      return -1;
    }
    (void)zqecall(s);
  }
  zq::FirstFailure first(s);
  if (h == nullptr) first.keep();
  release_hold(x, h);
  if (free_handle(s, x) != 0) first.keep();
  if (h != nullptr && unpin(s, h, who) != 0) first.keep();
  return first.finish();
}

}  // extern "C"
