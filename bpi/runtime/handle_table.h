// handle_table.h: internal operations of the session's handle table
// (handle_table.cc); the public ones are declared in bpi/zq.h.
#ifndef ZQ_RUNTIME_HANDLE_TABLE_H
#define ZQ_RUNTIME_HANDLE_TABLE_H

#include <cstdint>

#include "bpi/zq.h"

// Moves *position to the next slot above it whose owner is owner: 0 found,
// -1 none left; -1 with ZQEARG for owner 0, a NULL position or position 0.
int32_t zqppnxtp(ZQSESS* s, uint16_t owner, int32_t* position) noexcept;

// Marks slot 0 reserved with the slot count, the rest free (session start).
void clear_handle_table(ZQSESS* s) noexcept;

// Frees every object still registered and empties the slots (the second stop
// of a session whose first stop failed).
void free_handle_objects(ZQSESS* s) noexcept;

#endif  // ZQ_RUNTIME_HANDLE_TABLE_H
