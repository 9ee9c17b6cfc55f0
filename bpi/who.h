// who.h: the who numbers of the engine's operations.
//
// Every operation that can fail owns one fixed number and passes it with each
// error it sets, so that a host (and a trace line, which prints it in brackets)
// can tell who reported a failure. The numbers only identify; the engine never
// branches on them. One constant per operation, grouped by folder; numbers from
// 1800 up were given to operations that had none of their own.
#ifndef ZQ_WHO_H
#define ZQ_WHO_H

#include <cstdint>

namespace zq {

// runtime: session
constexpr int32_t WHO_ZQAPIMOD = 1679;

// runtime: diagnostics
constexpr int32_t WHO_STDIO_PRINTER = 636;

// runtime: stack pool
constexpr int32_t WHO_ZQPMASTK = 582;
constexpr int32_t WHO_ZQPMSSTK = 583;
constexpr int32_t WHO_ZQPMCSTK = 587;
constexpr int32_t WHO_ZQPMRSTK = 588;
constexpr int32_t WHO_ZQPMINIT = 590;
constexpr int32_t WHO_ZQPNPSTK = 595;
constexpr int32_t WHO_ZQPNTSTK = 596;
constexpr int32_t WHO_ZQPNFSTK = 597;
constexpr int32_t WHO_ZQAPSIZE = 1282;

// runtime: block-buffer pool
constexpr int32_t WHO_ZQPMBINI = 1125;
constexpr int32_t WHO_ZQPMBGET = 1127;

// runtime: handle table
constexpr int32_t WHO_ZQPPALLP = 1181;
constexpr int32_t WHO_ZQPPFREP = 1184;
constexpr int32_t WHO_ZQPPSEQP = 1192;
constexpr int32_t WHO_ZQPPNXTP = 1232;

// runtime: raw file descriptors
constexpr int32_t WHO_ZQRFCLS = 116;
constexpr int32_t WHO_ZQRFIO = 118;
constexpr int32_t WHO_ZQRFLOCK = 119;
constexpr int32_t WHO_ZQRFOPEN = 120;
constexpr int32_t WHO_ZQRFTERM = 121;
constexpr int32_t WHO_ZQRFGROW = 1725;
constexpr int32_t WHO_ZQRFSIZE = 1757;
constexpr int32_t WHO_ZQRFINIT = 1800;

// runtime: environment, search list, temporary directory
constexpr int32_t WHO_ZQUSTDIR = 396;
constexpr int32_t WHO_ZQUSDLST = 1220;

// documents: filter context areas
constexpr int32_t WHO_ZQFCADSP = 1751;

// search: search state
constexpr int32_t WHO_ZQSITERM = 1140;

// results: session search store
constexpr int32_t WHO_ZQSMCLSE = 1172;

// net: connection table
constexpr int32_t WHO_ZQNCTINI = 1340;

}  // namespace zq

#endif  // ZQ_WHO_H
