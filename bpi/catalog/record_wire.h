// record_wire.h: the record wire form (record_wire.cc), for the receivers
// that place a record somewhere other than a catalog handle's areas.
#ifndef ZQ_CATALOG_RECORD_WIRE_H
#define ZQ_CATALOG_RECORD_WIRE_H

#include <cstdint>

#include "bpi/zq.h"

namespace zq {

// What the sender declares before a record: its number, its entries, its
// fields with a tag and a value, and the bytes their values take in the
// receiver (each text with its NUL).
struct RecordHead {
  uint32_t record = 0;
  uint16_t entries = 0;
  uint16_t fields = 0;
  uint32_t values = 0;
};

// Where a received record goes, with the room of each area. A record with
// fields needs a field table and a value area.
struct RecordAreas {
  ZQCDOC* entries = nullptr;
  int32_t entry_room = 0;
  ZQCFLD* fields = nullptr;
  int32_t field_room = 0;
  char* values = nullptr;
  uint32_t value_room = 0;
};

// Reads the sender's head; the record number goes into the record. 0 or -1.
int32_t receive_record_head(ZQSESS* s, ZQNFB* channel, ZQCREC* record, RecordHead* head) noexcept;

// Answers the head with a refusal: error (13 or 14) with who in the session,
// sent to the sender with its error record. -1.
int32_t refuse_record(ZQSESS* s, ZQNFB* channel, int32_t error, int32_t who) noexcept;

// Accepts the head when the areas hold it (else refuses it with 13) and
// reads the rest of the record into them: 0, or -1 with the channel given
// up when the sender went out of step with it.
int32_t receive_record_body(ZQSESS* s, ZQNFB* channel, const RecordHead& head, const RecordAreas& areas,
                            ZQCREC* record, int32_t full, int32_t as_is) noexcept;

}  // namespace zq

#endif  // ZQ_CATALOG_RECORD_WIRE_H
