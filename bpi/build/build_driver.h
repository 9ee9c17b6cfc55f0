// build_driver.h: the start and the steps of an index build (zqbistrt,
// zqbiresm) and its failure report (zqbierpt), as the collection commands
// call them. The build driver itself is not here yet: a start fails with 62
// (ZQENOTSUP), and the failure report prints the general line of a failed
// operation.
#ifndef ZQ_BUILD_BUILD_DRIVER_H
#define ZQ_BUILD_BUILD_DRIVER_H

#include <cstdint>
#include <cstdio>

#include "bpi/build/build_state.h"
#include "bpi/zq.h"

// Starts a build of a collection (its name or .CFG path) under a build name.
// 0 with *build set, or negative with the error set.
int32_t zqbistrt(ZQSESS* s, const char* collection, const char* build_name, int32_t pass_limit,
                 int32_t sort_size, int32_t flags, int32_t progress_mode, ZQBUILD** build) noexcept;

// Runs one step of a build, waiting at most wait milliseconds: 0 call
// again, 1 finished, -1 ended with an error, -2 failed. progress may be NULL.
int32_t zqbiresm(ZQSESS* s, ZQBUILD* build, int32_t wait, int32_t stop, void* progress) noexcept;

// The report of a failed operation of a build on log: the line chosen by the
// session's error number, with the build name, the operation and the
// collection name.
int32_t zqbierpt(ZQSESS* s, std::FILE* log, const char* operation, const char* build_name,
                 const char* collection) noexcept;

#endif  // ZQ_BUILD_BUILD_DRIVER_H
