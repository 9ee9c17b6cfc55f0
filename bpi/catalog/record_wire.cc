// record_wire.cc: catalog records over a connection (zqnwcinf, zqnrcinf)
// and the session's scratch block that takes a record without areas of its
// own (zqnscrch).
//
// The exchange, in the marshalling codes of marshalling.cc:
//
//   STEP  DIRECTION            FORMAT           CONTENTS
//   1     sender to receiver   "C22i"           record number, entries, fields, value bytes
//   2     receiver to sender   "n2" then ""     status 0: go on
//                              "n2" then "e"    status 1: refused, and why
//   3     sender, per entry    "nT22s" "ns"     time, word, flags, file name; filter list
//   4     sender, per field    "n22b"           length, tag, the bytes ("n22b4": and position)
//   5     sender               "2"              record status ("2T": and write time)
//
// Only fields with a tag and a value count and go. A text goes as its bytes
// without the NUL and counts its length + 1 in the value bytes; a counted
// binary field (tag 24) counts its length. The value bytes go as a 16-bit
// word. The last element ends the sender's message only when asked to, so
// that a request or reply can carry further values after the record.
//
// The receiver trusts none of it: the declared counts must fit its areas
// before it says go on, every name is read into its field's room, and every
// value must fit both what is left of the value area and what is left of the
// declared value bytes. A value that does not fit is neither read nor
// stored; the rest of the record is then unread, so the channel is given up,
// as after any failure once the receiver has said go on. A refusal ends the
// exchange in step, but the connection is not cached for another: either
// way it is closed when its user releases it.
#include "bpi/catalog/record_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "bpi/catalog/catalog_handles.h"
#include "bpi/net/marshalling.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;

constexpr int32_t kNoSession = -200;
constexpr uint16_t kGoOn = 0;
constexpr uint16_t kRefused = 1;
constexpr uint16_t kCountedBinary = 24;  // the one tag whose value keeps no NUL
constexpr int32_t kWireSet = 'z';        // names and filter lists on the wire
constexpr std::size_t kNameRoom = 256;   // a translated name and its NUL
constexpr uint32_t kLargestWord = 0xFFFF;
constexpr int32_t kMostFields = INT16_MAX;  // what the field count of a record buffer holds

// Bytes a value takes in the receiver's value area.
uint32_t stored_size(uint16_t tag, uint32_t length) noexcept { return length + (tag == kCountedBinary ? 0u : 1u); }

bool counted(const ZQCFLD& f) noexcept { return f.tag != 0 && f.value != nullptr; }

// Gives up a channel that the failure left out of step with its peer.
int32_t out_of_step(ZQNFB* channel) noexcept {
  zq::give_up(channel);
  return -1;
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

// The field count and value bytes of step 1; with full 0 the length of every
// text is taken from the text and stored back. A text or a total beyond what
// the 16-bit words carry is error 13, before anything is sent.
int32_t count_fields(ZQSESS* s, ZQCREC* record, int32_t full, uint16_t* fields, uint16_t* values) noexcept {
  uint32_t count = 0;
  uint32_t total = 0;
  for (int32_t i = 0; i < record->field_count; ++i) {
    ZQCFLD& f = record->fields[i];
    if (!counted(f)) continue;
    if (full == 0 && f.tag != kCountedBinary) {
      const std::size_t length = ::strnlen(static_cast<const char*>(f.value), kLargestWord + 1);
      if (length > kLargestWord) return fail(s, ZQETOOBIG, zq::WHO_ZQNWCINF);
      f.length = static_cast<uint16_t>(length);
    }
    ++count;
    total += stored_size(f.tag, f.length);
  }
  if (total > kLargestWord) return fail(s, ZQETOOBIG, zq::WHO_ZQNWCINF);
  *fields = static_cast<uint16_t>(count);
  *values = static_cast<uint16_t>(total);
  return 0;
}

// Step 3 for one entry: its names translated first, so that a name that
// does not translate fails before the entry's bytes go.
int32_t send_entry(ZQSESS* s, ZQNFB* channel, const ZQCDOC& entry, int32_t as_is) noexcept {
  char name[kNameRoom];
  char filters[kNameRoom];
  const int32_t named =
      as_is != 0 ? zqnttr(s, entry.file_name, static_cast<int32_t>(::strnlen(entry.file_name, sizeof entry.file_name)),
                          name, sizeof name, 0, kWireSet, nullptr)
                 : zqcti(s, entry.file_name, name, sizeof name, 0);
  if (named < 0) return out_of_step(channel);
  if (zqnttr(s, entry.filters, static_cast<int32_t>(::strnlen(entry.filters, sizeof entry.filters)), filters,
             sizeof filters, 0, kWireSet, nullptr) < 0)
    return out_of_step(channel);
  const uint32_t time = entry.time;
  const auto word = static_cast<uint16_t>(entry.zone);
  const uint16_t flags = entry.flags;
  if (zqnprntf(s, channel, "nT22s", &time, &word, &flags, name) != 0) return -1;
  return zqnprntf(s, channel, "ns", filters);
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

// Whether the areas hold what the head declares.
bool fits(const zq::RecordHead& head, const zq::RecordAreas& areas) noexcept {
  if (head.entries > areas.entry_room || (head.entries > 0 && areas.entries == nullptr)) return false;
  if (head.fields == 0) return true;
  return areas.fields != nullptr && areas.values != nullptr && head.fields <= areas.field_room &&
         head.values <= areas.value_room;
}

// Step 4 for one entry, into its room.
int32_t receive_entry(ZQSESS* s, ZQNFB* channel, ZQCDOC* entry) noexcept {
  uint32_t time = 0;
  uint16_t word = 0;
  uint16_t flags = 0;
  const uint16_t name_room = sizeof entry->file_name;
  const uint16_t filter_room = sizeof entry->filters;
  if (zqnscanf(s, channel, "T22ss", &time, &word, &flags, &name_room, entry->file_name, &filter_room,
               entry->filters) != 0)
    return -1;
  entry->time = time;
  entry->zone = static_cast<int16_t>(word);
  entry->flags = flags;
  return 0;
}

// A received entry's names to the local form: through the set "z" as they
// are, else as the catalog's names (the record's first entry).
int32_t local_names(ZQSESS* s, ZQCREC* record, ZQCDOC* entry, int32_t as_is) noexcept {
  if (as_is == 0) return zqctncs(s, record, 0);
  for (const auto& [text, size] : {std::pair{entry->file_name, sizeof entry->file_name},
                                   std::pair{entry->filters, sizeof entry->filters}}) {
    char local[sizeof entry->file_name];
    if (zqnttr(s, text, -1, local, static_cast<int32_t>(size), ZQTROUT, kWireSet, nullptr) < 0) return -1;
    std::memcpy(text, local, std::strlen(local) + 1);
  }
  return 0;
}

// Step 5 for one field: its length and tag, then its bytes when they fit
// what is left of the area and of the declared bytes.
int32_t receive_field(ZQSESS* s, ZQNFB* channel, ZQCFLD* field, char* value, uint32_t room, int32_t full) noexcept {
  uint16_t length = 0;
  uint16_t tag = 0;
  if (zqnscanf(s, channel, "2", &length) != 0 || zqnscanf(s, channel, "2", &tag) != 0) return -1;
  if (stored_size(tag, length) > room) return fail(s, ZQETOOBIG, zq::WHO_ZQNRCINF);
  uint32_t position = 0;
  const int32_t read = full != 0 ? zqnscanf(s, channel, "b4", &length, value, &position)
                                 : zqnscanf(s, channel, "b", &length, value);
  if (read != 0) return -1;
  if (tag != kCountedBinary) value[length] = '\0';
  *field = ZQCFLD{};
  field->position = static_cast<int32_t>(position);
  field->value = value;
  field->length = length;
  field->tag = tag;
  return 0;
}

}  // namespace

namespace zq {

int32_t receive_record_head(ZQSESS* s, ZQNFB* channel, ZQCREC* record, RecordHead* head) noexcept {
  uint32_t number = 0;
  int values = 0;
  if (zqnscanf(s, channel, "C22i", &number, &head->entries, &head->fields, &values) != 0) return -1;
  head->record = number;
  head->values = static_cast<uint16_t>(values);  // a 16-bit word on the wire
  record->record = static_cast<int32_t>(number);
  return 0;
}

int32_t refuse_record(ZQSESS* s, ZQNFB* channel, int32_t error, int32_t who) noexcept {
  (void)fail(s, error, who);
  const ZQERR refusal = s->error;
  if (zqnprntf(s, channel, "n2", &kRefused) == 0) (void)zqnprntf(s, channel, "e");
  s->error = refusal;
  // The exchange ends in step, but the connection is not kept for another.
  channel->flags |= ZQNFNOCACHE;
  return -1;
}

int32_t receive_record_body(ZQSESS* s, ZQNFB* channel, const RecordHead& head, const RecordAreas& areas,
                            ZQCREC* record, int32_t full, int32_t as_is) noexcept {
  if (!fits(head, areas)) return refuse_record(s, channel, ZQETOOBIG, WHO_ZQNRCINF);
  if (zqnprntf(s, channel, "n2", &kGoOn) != 0 || zqnprntf(s, channel, "") != 0) return -1;
  record->entries = areas.entries;
  record->fields = areas.fields;
  record->entry_count = 0;
  record->field_count = 0;
  for (uint16_t i = 0; i < head.entries; ++i) {
    if (receive_entry(s, channel, &areas.entries[i]) != 0) return out_of_step(channel);
    record->entry_count = static_cast<int16_t>(i + 1);
    if (local_names(s, record, &areas.entries[i], as_is) != 0) return out_of_step(channel);
  }
  uint32_t used = 0;
  for (uint16_t i = 0; i < head.fields; ++i) {
    const uint32_t left = areas.value_room - used < head.values - used ? areas.value_room - used : head.values - used;
    ZQCFLD* field = &areas.fields[i];
    if (receive_field(s, channel, field, areas.values + used, left, full) != 0) return out_of_step(channel);
    used += stored_size(field->tag, field->length);
    record->field_count = static_cast<int16_t>(i + 1);
  }
  uint16_t status = 0;
  uint32_t time = 0;
  const int32_t ended = full != 0 ? zqnscanf(s, channel, "2T", &status, &time) : zqnscanf(s, channel, "2", &status);
  if (ended != 0) return out_of_step(channel);
  record->status = status;
  if (full != 0) record->write_time = time;
  return 0;
}

}  // namespace zq

extern "C" {

ZQAPI int32_t zqnwcinf(ZQSESS* s, ZQNFB* connection, ZQCREC* record, int32_t full, int32_t end,
                       int32_t as_is) noexcept {
  if (s == nullptr) return kNoSession;
  if (connection == nullptr || record == nullptr || record->entry_count < 0 || record->field_count < 0 ||
      (record->entry_count > 0 && record->entries == nullptr) ||
      (record->field_count > 0 && record->fields == nullptr))
    return fail(s, ZQEARG, zq::WHO_ZQNWCINF);
  uint16_t fields = 0;
  uint16_t values = 0;
  if (count_fields(s, record, full, &fields, &values) != 0) return -1;
  const auto number = static_cast<uint32_t>(record->record);
  const auto entries = static_cast<uint16_t>(record->entry_count);
  const int total = values;
  if (zqnprntf(s, connection, "C22i", &number, &entries, &fields, &total) != 0) return -1;
  uint16_t status = 0;
  if (zqnscanf(s, connection, "2", &status) != 0) return -1;
  if (status == kRefused) {
    (void)zqnrderr(s, connection);
    return -1;
  }
  for (uint16_t i = 0; i < entries; ++i) {
    if (send_entry(s, connection, record->entries[i], as_is) != 0) return -1;
  }
  for (int32_t i = 0; i < record->field_count; ++i) {
    const ZQCFLD& f = record->fields[i];
    if (!counted(f)) continue;
    const uint32_t position = static_cast<uint32_t>(f.position);
    const int32_t sent = full != 0 ? zqnprntf(s, connection, "n22b4", &f.length, &f.tag, &f.length, f.value, &position)
                                   : zqnprntf(s, connection, "n22b", &f.length, &f.tag, &f.length, f.value);
    if (sent != 0) return -1;
  }
  const uint16_t flags = record->status;
  const uint32_t time = record->write_time;
  const char* last = full != 0 ? (end != 0 ? "2T" : "n2T") : (end != 0 ? "2" : "n2");
  return zqnprntf(s, connection, last, &flags, &time) != 0 ? -1 : 0;
}

ZQAPI int32_t zqnrcinf(ZQNFB* connection, ZQCH* handle, ZQCREC* record, int32_t full, int32_t as_is) noexcept {
  ZQSESS* s = handle != nullptr ? handle->session : connection != nullptr ? connection->session : nullptr;
  if (s == nullptr) return kNoSession;
  if (connection == nullptr || handle == nullptr || record == nullptr) return fail(s, ZQEARG, zq::WHO_ZQNRCINF);
  zq::RecordHead head;
  if (zq::receive_record_head(s, connection, record, &head) != 0) return -1;
  ZQBH* block = nullptr;
  const int32_t pinned = zqchpin(zq::WHO_ZQNRCINF, handle, nullptr, &block, nullptr);
  if (pinned != 0) return zq::refuse_record(s, connection, pinned, zq::WHO_ZQNRCINF);
  const auto* descriptor = reinterpret_cast<const ZQCDESC*>(reinterpret_cast<char*>(block) + block->descriptor_offset);
  // The room of a record of the collection, also when it goes into the
  // scratch block: no more fields than a record holds and its field count
  // can say, no more value bytes than a record holds.
  zq::RecordAreas areas;
  areas.entries = reinterpret_cast<ZQCDOC*>(handle->buffer);
  areas.entry_room = 1;
  areas.field_room = descriptor->max_fields < kMostFields ? descriptor->max_fields : kMostFields;
  areas.value_room = descriptor->value_capacity;
  if ((handle->flags & ZQCHFENTRIES) == 0) {
    areas.fields = handle->fields;
    areas.values = handle->values;
  }
  (void)zqchunpn(zq::WHO_ZQNRCINF, handle, block);
  if ((handle->flags & ZQCHFENTRIES) != 0 && head.fields > 0 && head.fields <= areas.field_room &&
      head.values <= areas.value_room) {
    const uint32_t table = head.fields * static_cast<uint32_t>(sizeof(ZQCFLD));
    void* scratch = nullptr;
    if (zqnscrch(s, zq::WHO_ZQNRCINF, &scratch, static_cast<int32_t>(table + head.values)) != 0)
      return zq::refuse_record(s, connection, ZQENOMEM, zq::WHO_ZQNRCINF);
    areas.fields = static_cast<ZQCFLD*>(scratch);
    areas.field_room = head.fields;
    areas.values = static_cast<char*>(scratch) + table;
    areas.value_room = head.values;
  }
  return zq::receive_record_body(s, connection, head, areas, record, full, as_is);
}

ZQAPI int32_t zqnscrch(ZQSESS* s, int32_t who, void** block, int32_t size) noexcept {
  if (s == nullptr) return kNoSession;
  if (block == nullptr || size < 0) return fail(s, ZQEARG, who);
  if (s->net_scratch == nullptr || s->net_scratch_size < size) {
    zq::platform::release(s->net_scratch);
    s->net_scratch_size = 0;
    s->net_scratch = zq::platform::allocate(size > 0 ? static_cast<std::size_t>(size) : 1u);
    if (s->net_scratch == nullptr) {
      *block = nullptr;
      return fail(s, ZQENOMEM, who);
    }
    s->net_scratch_size = size;
  }
  *block = s->net_scratch;
  return 0;
}

}  // extern "C"
