// translation_sets.cc: translation sets ZQTRSET, their lookup (zqtrlk,
// zqtrun), buffer translation (zqnttr) and the eleven exported table openers.
//
// The engine keeps text in one internal character set; a set converts between
// it and one foreign set with two 256-byte tables and a list of sequence
// pairs (layout in translation_sets.h). The tables themselves are constant
// data generated into translation_tables.cc, so an opener only points the
// set's six fields at them: nothing is allocated, nothing is freed, and every
// session shares them.
//
// A set is found from its code: "0" is the built-in MS-DOS set; any other
// letter, or the name when the code is 0, is looked up in the plug-in table
// under kind KITT (zqfff2a), whose entry names the opener to call. Nothing
// is cached here: each zqtrlk asks the plug-in table again, and the loader
// keeps the library and its entry point.
//
// zqnttr walks the source once. Each byte's table value is written as it is,
// dropped (0) or, for 255, taken as the start of the first sequence pair
// whose whole source side matches the source from there. Comparing a pair
// never reads past the end of the source: a pair longer than what is left
// simply does not match.
#include "bpi/documents/translation_sets.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::documents::kIndexEnd;
using zq::documents::kNoCounterpart;
using zq::documents::kStartsSequence;
using zq::documents::TranslationTables;

constexpr int32_t kNullSession = -200;
constexpr std::size_t kNameLimit = 31;  // characters of a set name that count

// One direction of an opened set. The pairs' source side is the foreign
// string inward and the internal string outward.
struct Direction {
  const unsigned char* table;
  const unsigned char* sequences;
  const uint16_t* index;
  int source_side;  // 0: the foreign string of a pair is matched, 1: the internal one
};

Direction direction_of(const ZQTRSET& set, bool outward) {
  if (outward) return {set.outward, set.outward_sequences, set.outward_index, 1};
  return {set.inward, set.inward_sequences, set.inward_index, 0};
}

// Fills the six table fields of set from one built-in table.
int32_t fill_set(ZQSESS* s, ZQTRSET* set, const TranslationTables& tables) {
  if (set == nullptr) return s == nullptr ? kNullSession : zq::fail(s, ZQEARG, zq::WHO_ZQTRLK);
  set->outward = tables.outward;
  set->outward_sequences = tables.sequences;
  set->outward_index = tables.index;
  set->inward = tables.inward;
  set->inward_sequences = tables.sequences;
  set->inward_index = tables.index;
  return 0;
}

const zq::documents::TableOpenerRow* test_openers = nullptr;  // set_table_openers_for_test

// The opener of a set named in the plug-in table (kind KITT), the test rows
// first. Returns 0 with *opener set (NULL for an entry that names no
// opener), or -1 with the error left in the session: 11 for no such entry,
// else what the loader left.
int32_t find_table_opener(ZQSESS* s, const char* name, ZQTTIF* opener) {
  *opener = nullptr;
  for (const zq::documents::TableOpenerRow* row = test_openers; row != nullptr && row->name != nullptr; ++row) {
    if (std::strcmp(row->name, name) == 0) {
      *opener = row->open;
      return 0;
    }
  }
  void* addresses[1] = {nullptr};  // KITT has one entry point, ttopen
  switch (zqfff2a(s, name, ZQPLGKITT, addresses)) {
    case 0:
      *opener = reinterpret_cast<ZQTTIF>(addresses[0]);
      return 0;
    case 1:  // an entry without its opener
      return 0;
    case 2:
      return zq::fail(s, ZQEUNKN, zq::WHO_ZQTRLK);
    default:
      return -1;
  }
}

// A pair whose source side matches source[0 .. available) from its start.
struct Match {
  const unsigned char* replacement;  // the other side, NUL-terminated; NULL: no pair
  std::size_t consumed;              // source bytes the pair covers
};

// The first pair, in index order, whose whole source side equals the next
// bytes of the source. Never looks at more than available bytes.
Match find_pair(const Direction& d, const unsigned char* source, std::size_t available) {
  if (d.index == nullptr || d.sequences == nullptr) return {nullptr, 0};
  for (const uint16_t* entry = d.index; entry[0] != kIndexEnd && entry[1] != kIndexEnd; entry += 2) {
    const unsigned char* side = d.sequences + entry[d.source_side];
    std::size_t n = 0;
    while (side[n] != 0 && n < available && side[n] == source[n]) ++n;
    if (side[n] == 0) return {d.sequences + entry[1 - d.source_side], n};
  }
  return {nullptr, 0};
}

// The byte that c becomes as one character (0 when it has no single value).
unsigned char single_value(const unsigned char* table, unsigned char c) {
  const unsigned char v = table[c];
  return v == kStartsSequence ? kNoCounterpart : v;
}

// The value of a hexadecimal digit after translation, or -1.
int hex_digit(const unsigned char* table, unsigned char c) {
  unsigned char v = single_value(table, c);
  if ((zqnccls[v + 1] & ZQCCUPPER) != 0) v = static_cast<unsigned char>(v + ('a' - 'A'));
  if (v >= '0' && v <= '9') return v - '0';
  if (v >= 'a' && v <= 'f') return v - 'a' + 10;
  return -1;
}

// The state of one zqnttr pass: the source still to read, the room left.
class BufferTranslation {
 public:
  BufferTranslation(ZQSESS* s, const Direction& d, const unsigned char* source, std::size_t length,
                    unsigned char* out, std::size_t capacity)
      : s_(s), d_(d), source_(source), length_(length), out_(out), capacity_(capacity) {}

  // Translates until the source ends or a failure stops it; true when every
  // source byte was consumed. A failure leaves its error in the session.
  bool run(bool outward, bool escapes) {
    while (position_ < length_) {
      if (written_ >= capacity_) return overflow();
      const unsigned char c = source_[position_];
      if (outward && c == '\n') {
        put(c);
        ++position_;
        continue;
      }
      const unsigned char v = d_.table[c];
      if (v != kNoCounterpart && v != kStartsSequence) {
        if (escapes && v == '\\') {
          if (!take_backslash()) return false;
          continue;
        }
        put(v);
        ++position_;
        continue;
      }
      if (v == kStartsSequence) {
        const Match m = find_pair(d_, source_ + position_, length_ - position_);
        if (m.replacement != nullptr) {
          const std::size_t n = std::strlen(reinterpret_cast<const char*>(m.replacement));
          if (capacity_ - written_ < n) return overflow();
          for (std::size_t i = 0; i < n; ++i) put(m.replacement[i]);
          position_ += m.consumed;
          continue;
        }
      }
      if (escapes && !write_escape(c)) return false;
      ++position_;
    }
    return true;
  }

  std::size_t written() const { return written_; }

 private:
  void put(unsigned char c) { out_[written_++] = c; }

  bool overflow() { return zq::fail(s_, ZQETOOBIG, zq::WHO_ZQNTTR), false; }

  unsigned char value_at(std::size_t at) const {
    return at < length_ ? single_value(d_.table, source_[at]) : kNoCounterpart;
  }

  // A backslash under escape handling, at position_: "\F...x" followed by two
  // hexadecimal digits is one raw byte; "\\F" is a backslash and a literal F;
  // any other backslash stands for itself.
  bool take_backslash() {
    const unsigned char next = value_at(position_ + 1);
    if (next == 'F') {
      std::size_t x = position_ + 2;
      while (x < length_ && value_at(x) != 'x' && value_at(x) != 'X') ++x;
      if (x >= length_) {  // an escape that never comes to its x: the rest is skipped
        position_ = length_;
        return true;
      }
      const int high = x + 1 < length_ ? hex_digit(d_.table, source_[x + 1]) : -1;
      const int low = x + 2 < length_ ? hex_digit(d_.table, source_[x + 2]) : -1;
      if (high < 0 || low < 0) return zq::fail(s_, ZQEARG, zq::WHO_ZQNTTR), false;
      put(static_cast<unsigned char>(high * 16 + low));
      position_ = x + 3;
      return true;
    }
    put('\\');
    position_ += (next == '\\' && value_at(position_ + 2) == 'F') ? 2 : 1;
    return true;
  }

  // The six-character escape of a byte the set cannot translate, each
  // character of it through the inward table.
  bool write_escape(unsigned char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const unsigned char escape[6] = {'\\', 'F', '0', 'x', static_cast<unsigned char>(kDigits[c >> 4]),
                                     static_cast<unsigned char>(kDigits[c & 0x0F])};
    if (capacity_ - written_ < sizeof escape) return overflow();
    for (const unsigned char e : escape) put(d_.table[e]);
    return true;
  }

  ZQSESS* s_;
  const Direction& d_;
  const unsigned char* source_;
  std::size_t length_;
  std::size_t position_ = 0;
  unsigned char* out_;
  std::size_t capacity_;  // bytes that may be written; the NUL comes after them
  std::size_t written_ = 0;
};

// Puts the code and name that select a set into set, as zqnttr's arguments
// and translate_one_character's names give them.
void select_set(ZQTRSET* set, int32_t code, const char* name) {
  std::memset(set, 0, sizeof *set);
  set->code = static_cast<char>(code);
  if (code == 0 && name != nullptr) {
    const std::size_t n = ::strnlen(name, kNameLimit);
    std::memcpy(set->name, name, n);
  }
}

}  // namespace

namespace zq::documents {

void set_table_openers_for_test(const TableOpenerRow* rows) noexcept { test_openers = rows; }

int32_t translate_one_character(ZQSESS* s, const char* name, const ZQTRSET* record, bool outward,
                                unsigned char c, unsigned char* out, int32_t room) noexcept {
  ZQTRSET opened;
  if (record == nullptr) {
    if (s == nullptr || name == nullptr) return -1;
    const bool letter = name[0] != 0 && name[1] == 0;
    select_set(&opened, letter ? static_cast<unsigned char>(name[0]) : 0, letter ? nullptr : name);
    if (zqtrlk(s, &opened) != 0) return -1;
    record = &opened;
  }
  const Direction d = direction_of(*record, outward);
  if (d.table == nullptr) {  // a record that was never opened
    return s != nullptr ? zq::fail(s, ZQEARG, zq::WHO_ZQNTTR) : -1;
  }
  if (out == nullptr || room < 1) return 0;
  const unsigned char v = d.table[c];
  if (v != kStartsSequence) {
    if (v == kNoCounterpart) return 0;
    out[0] = v;
    return 1;
  }
  const Match m = find_pair(d, &c, 1);
  if (m.replacement == nullptr) return 0;
  const std::size_t n = std::strlen(reinterpret_cast<const char*>(m.replacement));
  if (n > static_cast<std::size_t>(room)) return 0;
  std::memcpy(out, m.replacement, n);
  return static_cast<int32_t>(n);
}

}  // namespace zq::documents

extern "C" {

// Opens a set from its code or name: "0" is the built-in MS-DOS set, any
// other code letter or the name (code 0) is looked up in the plug-in table.
// Returns 0 with the table fields filled and the error block cleared, or -1:
// error 8 for a NULL set, 11 for an unknown name, 85 for an entry without an
// opener, or what the loader or the opener left.
ZQAPI int32_t zqtrlk(ZQSESS* s, ZQTRSET* set) noexcept {
  if (s == nullptr) return kNullSession;
  if (set == nullptr) return zq::fail(s, ZQEARG, zq::WHO_ZQTRLK);
  if (set->code == '0') return zqtmsdop(s, set);
  char name[kNameLimit + 1] = {};
  if (set->code != 0) {
    name[0] = set->code;
  } else {
    std::memcpy(name, set->name, ::strnlen(set->name, kNameLimit));
  }
  ZQTTIF opener = nullptr;
  if (find_table_opener(s, name, &opener) != 0) return -1;
  if (opener == nullptr) return zq::fail(s, ZQENOPLG, zq::WHO_ZQTRLK);
  if (opener(s, set) != 0) return -1;
  (void)zqecall(s);
  return 0;
}

// Releases a set; the tables are constant data, so there is nothing to free.
ZQAPI int32_t zqtrun(ZQSESS* s, ZQTRSET* set) noexcept {
  if (s == nullptr) return kNullSession;
  if (set == nullptr) return zq::fail(s, ZQEARG, zq::WHO_ZQTRUN);
  return 0;
}

// Translates source (source_length bytes, -1 for its string length) into
// destination through the set that code and name select, outward with
// ZQTROUT, else inward, with escape handling under ZQTRESC (inward only).
// The destination is always NUL-terminated. Returns the bytes written, or -1:
// error 8 for a bad argument or a malformed escape, 13 when the destination
// is full, or the lookup's error; what was translated before stays written.
ZQAPI int32_t zqnttr(ZQSESS* s, const char* source, int32_t source_length, char* destination,
                     int32_t destination_size, int32_t flags, int32_t code, const char* name) noexcept {
  if (s == nullptr) return kNullSession;
  if (source == nullptr || destination == nullptr || source == destination || destination_size < 1 ||
      source_length < -1) {
    return zq::fail(s, ZQEARG, zq::WHO_ZQNTTR);
  }
  const std::size_t length = source_length == -1 ? std::strlen(source) : static_cast<std::size_t>(source_length);
  ZQTRSET set;
  select_set(&set, code, name);
  if (zqtrlk(s, &set) != 0) {
    destination[0] = 0;
    return -1;
  }
  const bool outward = (flags & ZQTROUT) != 0;
  const Direction d = direction_of(set, outward);
  if (d.table == nullptr) {
    destination[0] = 0;
    return zq::fail(s, ZQEARG, zq::WHO_ZQNTTR);
  }
  BufferTranslation pass(s, d, reinterpret_cast<const unsigned char*>(source), length,
                         reinterpret_cast<unsigned char*>(destination),
                         static_cast<std::size_t>(destination_size) - 1);
  const bool whole = pass.run(outward, !outward && (flags & ZQTRESC) != 0);
  (void)zqtrun(s, &set);
  destination[pass.written()] = 0;
  return whole ? static_cast<int32_t>(pass.written()) : -1;
}

// The openers: each points the set at its built-in tables and returns 0.
ZQAPI int32_t zqtascop(ZQSESS* s, ZQTRSET* set) noexcept { return fill_set(s, set, zq::documents::kAsciiTables); }
ZQAPI int32_t zqtmacop(ZQSESS* s, ZQTRSET* set) noexcept {
  return fill_set(s, set, zq::documents::kMacintoshTables);
}
ZQAPI int32_t zqtmsdop(ZQSESS* s, ZQTRSET* set) noexcept { return fill_set(s, set, zq::documents::kMsdosTables); }
ZQAPI int32_t zqtebcop(ZQSESS* s, ZQTRSET* set) noexcept { return fill_set(s, set, zq::documents::kEbcdicTables); }
ZQAPI int32_t zqtwl1op(ZQSESS* s, ZQTRSET* set) noexcept {
  return fill_set(s, set, zq::documents::kWindowsLatin1Tables);
}
ZQAPI int32_t zqtla1op(ZQSESS* s, ZQTRSET* set) noexcept { return fill_set(s, set, zq::documents::kLatin1Tables); }
ZQAPI int32_t zqtwl2op(ZQSESS* s, ZQTRSET* set) noexcept {
  return fill_set(s, set, zq::documents::kWindowsLatin2Tables);
}
ZQAPI int32_t zqtla2op(ZQSESS* s, ZQTRSET* set) noexcept { return fill_set(s, set, zq::documents::kLatin2Tables); }
ZQAPI int32_t zqteu3op(ZQSESS* s, ZQTRSET* set) noexcept {
  return fill_set(s, set, zq::documents::kEuropean3Tables);
}
ZQAPI int32_t zqtvmsop(ZQSESS* s, ZQTRSET* set) noexcept { return fill_set(s, set, zq::documents::kVmsTables); }

// The European set has no tables of its own: opening it always fails.
ZQAPI int32_t zqteurop(ZQSESS* s, ZQTRSET* /*set*/) noexcept {
  if (s == nullptr) return kNullSession;
  return zq::fail(s, ZQEUNKN, zq::WHO_ZQTEUROP);
}

}  // extern "C"
