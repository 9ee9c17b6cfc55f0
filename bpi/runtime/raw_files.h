// raw_files.h: the session's descriptor table ZQRFDESC (raw_files.cc).
#ifndef ZQ_RUNTIME_RAW_FILES_H
#define ZQ_RUNTIME_RAW_FILES_H

#include <cstdint>

#include "bpi/zq.h"

// One entry of the descriptor table.
struct ZQRFDESC {
  int32_t offset;  // where the layer believes the system file position stands
  int32_t handle;  // system descriptor; kHandleFree, kHandleReserved, kHandleAbsent
  uint16_t flags;  // the ZQRFOPN bits it was opened with; 0 after close
};

namespace zq {
constexpr int32_t kHandleFree = -1;
constexpr int32_t kHandleReserved = -2;  // while zqrfopen runs
constexpr int32_t kHandleAbsent = -3;    // a standard descriptor the process does not have
constexpr int32_t kInitialDescriptors = 40;
constexpr int32_t kDescriptorGrowth = 10;
constexpr int32_t kFirstFileDescriptor = 3;  // 0 to 2 are the standard streams

// Finds the first free entry from 3 up (growing the table when all are
// taken) and marks it reserved; the caller then stores a system descriptor
// in it, or frees it. The index, or -1 with the error of zqrfgrow.
int32_t reserve_descriptor(ZQSESS* s) noexcept;

}  // namespace zq

#endif  // ZQ_RUNTIME_RAW_FILES_H
