// position_maps.h: the map record behind the opaque ZQCMAP of bpi/zq.h
// (position_maps.cc).
#ifndef ZQ_CATALOG_POSITION_MAPS_H
#define ZQ_CATALOG_POSITION_MAPS_H

#include <cstdint>

#include "bpi/zq.h"

// An open position map: a view of one field of the caller's record buffer,
// nothing copied. Allocated by zqcmop, freed by zqcmcl.
struct ZQCMAP {
  const unsigned char* field;  // the field's value
  int32_t first_count;         // A: values of the first group in every entry
  int32_t second_count;        // B: values of the second group
  int32_t value_size;          // (A + B) * 4, the bytes of an entry's values
  uint16_t length;             // bytes of the field, at least the 5 of its head
};

#endif  // ZQ_CATALOG_POSITION_MAPS_H
