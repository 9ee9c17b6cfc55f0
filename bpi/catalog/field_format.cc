// field_format.cc: a record's fields laid out as fixed-width text columns
// for display (zqcffmt), with the copy that keeps control sequences and
// diacritical marks whole (zqcffcpy).
//
// Each column names a tag and which of its fields to show: tag 3 is the
// document entry's file name in internal text, tags 27 to 31 are dates
// shown in the column's date form, every other tag is copied as it is.
// Widths count characters, not bytes: the markup and the marks that precede
// their letter take no place on the screen.
#include "bpi/catalog/field_format.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::ColumnFill;

constexpr int32_t kNoSession = -200;
constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kIntroducer = 0x9B;  // CSI in one byte
constexpr uint16_t kFileName = 3;
constexpr uint16_t kFirstDate = 27;
constexpr uint16_t kLastDate = 31;
constexpr uint16_t kCountedBinary = 24;
constexpr int32_t kNarrowestDate = 8;
constexpr int32_t kPackedDate = 2;          // the kind of zqdhntos and zqdhnjss, and the parse mode
constexpr int32_t kColumnBits = 0x000F;     // not date format flags
constexpr int32_t kFourDigits = 0x20;
constexpr int32_t kMonthFirst = 0x10;
constexpr int32_t kNumeric = 0x40;
constexpr int32_t kYearFirst = 0x80;
constexpr std::size_t kNameRoom = 256;
constexpr std::size_t kDateTextRoom = 64;

static_assert(sizeof(ZQCFCOL) == sizeof(ZQCFLD) && offsetof(ZQCFCOL, tag) == offsetof(ZQCFLD, tag),
              "a column is laid out like a field entry");

bool mark(unsigned char c) noexcept { return c >= 0xC0 && c <= 0xCF; }
bool final_byte(unsigned char c) noexcept { return c >= 0x40 && c <= 0x7E; }

// The characters a date text of these format flags takes with a four-digit
// year.
int32_t four_digit_width(int32_t flags) noexcept {
  if ((flags & kNumeric) != 0) return 10;
  if ((flags & kYearFirst) != 0) return 8;
  if ((flags & kMonthFirst) != 0) return 12;
  return 11;
}

// The occurrence-th field with the tag (0 and 1 the first), or none.
const ZQCFLD* find_field(const ZQCREC* record, uint16_t tag, uint16_t occurrence) noexcept {
  uint32_t wanted = occurrence > 1 ? occurrence : 1u;
  if (record->fields == nullptr) return nullptr;
  for (int32_t i = 0; i < record->field_count; ++i) {
    const ZQCFLD& f = record->fields[i];
    if (f.tag == tag && f.value != nullptr && --wanted == 0) return &f;
  }
  return nullptr;
}

// Adds count blanks, as the width and room allow.
void blanks(ColumnFill* fill, int32_t count) noexcept {
  for (; count > 0 && fill->characters < fill->column->width && fill->used < fill->room; --count) {
    fill->column->text[fill->used++] = ' ';
    ++fill->characters;
  }
}

// A date field in the column's form; a column narrower than a date stays
// blank.
void copy_date(ZQSESS* s, ColumnFill* fill, const ZQCFLD& field) noexcept {
  const ZQCFCOL& column = *fill->column;
  if (column.width < kNarrowestDate) return;
  char parsed[kDateTextRoom];
  const std::size_t length = ::strnlen(static_cast<const char*>(field.value), field.length);
  const std::size_t kept = length < sizeof parsed - 1 ? length : sizeof parsed - 1;
  std::memcpy(parsed, field.value, kept);
  parsed[kept] = '\0';
  const int32_t date = zqdhston(s, parsed, kPackedDate | (column.flags & ZQCFSTRICT));
  char text[kDateTextRoom];
  if ((column.flags & ZQCFDAYS) != 0) {
    // Blank-filled on the left to the width, as zqdhnjss writes it, for
    // columns of any width.
    const int32_t digits = zqdhnjss(s, date, kPackedDate, text, 0);
    blanks(fill, column.width - digits);
    zqcffcpy(fill, text, static_cast<std::size_t>(digits));
    return;
  }
  int32_t flags = (column.flags & ~(kColumnBits | ZQCFSTRICT)) | kPackedDate;
  if ((flags & kFourDigits) != 0 && column.width < four_digit_width(flags)) flags &= ~kFourDigits;
  const int32_t written = zqdhntos(s, date, flags, text);
  zqcffcpy(fill, text, static_cast<std::size_t>(written));
}

void fill_column(ZQSESS* s, const ZQCREC* record, ZQCFCOL* column) noexcept {
  column->position = 0;
  ColumnFill fill{column, column->capacity - ((column->flags & ZQCFNUL) != 0 ? 1 : 0)};
  if (column->text == nullptr || fill.room < 0) return;
  if (column->tag == kFileName) {
    if (record->entry_count > 0 && record->entries != nullptr) {
      const ZQCDOC& entry = record->entries[0];
      char name[kNameRoom];
      const ZQERR kept = s->error;
      if (zqnttr(s, entry.file_name, static_cast<int32_t>(::strnlen(entry.file_name, sizeof entry.file_name)), name,
                 sizeof name, 0, 'z', nullptr) >= 0)
        zqcffcpy(&fill, name, std::strlen(name));
      s->error = kept;
    }
  } else if (const ZQCFLD* field = find_field(record, column->tag, column->occurrence); field != nullptr) {
    column->position = field->position;
    if (column->tag >= kFirstDate && column->tag <= kLastDate) {
      copy_date(s, &fill, *field);
    } else {
      const auto* bytes = static_cast<const char*>(field->value);
      const std::size_t length = column->tag == kCountedBinary ? field->length : ::strnlen(bytes, field->length);
      zqcffcpy(&fill, bytes, length);
    }
  }
  if ((column->flags & (ZQCFPAD | ZQCFDAYS)) != 0) blanks(&fill, column->width);
  if ((column->flags & ZQCFNUL) != 0) column->text[fill.used] = '\0';
}

}  // namespace

void zqcffcpy(ColumnFill* fill, const char* text, std::size_t length) noexcept {
  enum class State { kText, kOpening, kSequence };
  char* out = fill->column->text;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const int32_t begin = fill->used;
  State state = State::kText;
  int32_t start = 0;  // where the open sequence began
  std::size_t i = 0;
  for (; i < length && fill->characters < fill->column->width && fill->used < fill->room; ++i) {
    const unsigned char c = in[i];
    out[fill->used] = static_cast<char>(c);
    if (state == State::kOpening) {
      state = State::kSequence;  // the "[" after ESC
    } else if (state == State::kSequence) {
      if (final_byte(c)) state = State::kText;
    } else if (c == kIntroducer || (c == kEscape && i + 1 < length && in[i + 1] == '[')) {
      start = fill->used;
      state = c == kIntroducer ? State::kSequence : State::kOpening;
    } else if (!mark(c)) {
      ++fill->characters;
    }
    ++fill->used;
  }
  if (i == length || fill->used < fill->room) return;
  // Cut by the room: nothing half of a sequence, no mark without its letter.
  if (state != State::kText) fill->used = start;
  while (fill->used > begin && mark(static_cast<unsigned char>(out[fill->used - 1]))) --fill->used;
}

extern "C" {

ZQAPI int32_t zqcffmt(ZQSESS* s, int32_t /*reserved*/, const ZQCREC* record, ZQCFCOL* columns,
                      int32_t count) noexcept {
  if (s == nullptr) return kNoSession;
  if (count <= 0) return 0;
  if (record == nullptr || columns == nullptr) return zq::fail(s, ZQEARG, zq::WHO_ZQCFFMT);
  for (int32_t i = 0; i < count; ++i) fill_column(s, record, &columns[i]);
  return 0;
}

}  // extern "C"
