// environment.h: the session's environment list ZQENV and the internal
// operations of the environment, the search list, the temporary directory and
// temporary files (environment.cc, temporary_files.cc, scratch_file.cc).
#ifndef ZQ_RUNTIME_ENVIRONMENT_H
#define ZQ_RUNTIME_ENVIRONMENT_H

#include <cstddef>
#include <cstdint>

#include "bpi/zq.h"

// The session's own variables: one heap block, this header followed by the
// entry array. Entries 0 to last are heap texts NAME=value with a non-empty
// value (setting an empty value removes the variable); names compare
// case-sensitively. The block grows by kEnvironmentGrowth entries at a time.
struct ZQENV {
  int32_t capacity;  // entries the block has room for
  int32_t last;      // index of the last entry in use; -1 when the list is empty
  char** entries;    // the entry array, inline right after this header
};

namespace zq {

constexpr int32_t kEnvironmentGrowth = 10;

// Room of every full path name the engine writes for a caller: 260 characters
// and the NUL. A longer name is error ZQETOOBIG, never cut.
constexpr std::size_t kFullNameSize = 261;

// Where installed data lives (ZQ_DATA_DIRECTORY of the build): read-only, a
// candidate of the search list only.
extern const char kDataDirectory[];

}  // namespace zq

// Index of the entry of name in the session's list, or -1 (also without a
// list). name is the bare name, without "=".
int32_t zqupefnd(ZQSESS* s, const char* name) noexcept;

// The value of name in the session's list only, or NULL.
const char* zqupeget(ZQSESS* s, const char* name) noexcept;

// Frees the session's environment list (session end); running it twice is
// harmless.
void zqupefre(ZQSESS* s) noexcept;

// Takes the process's variable name into the session's list as zqupenv
// would, checks included. With rebuild false the search list or temporary
// directory is not rebuilt afterwards: that is how the rebuilds themselves
// import the variables they read, which must not start a rebuild inside a
// rebuild. The value now in the list, or NULL when the process has no such
// variable (or an empty one) or its value was refused. The error block is
// left as it was unless a rebuild failed.
const char* zqugpenv(ZQSESS* s, const char* name, bool rebuild) noexcept;

// Whether directory is, by exact text, one of the elements of a ";" list.
bool zqulstin(const char* list, const char* directory) noexcept;

namespace zq {

// Whether directory is one the engine may keep files in: zqufgatr answers
// directory, read, write and execute, and the system lets this process read,
// write and search it. The error block is left as it was.
bool is_work_directory(ZQSESS* s, const char* directory) noexcept;

// Creates a new, empty temporary file "<directory>TMPxxxxxx" (directory ends
// with "/") and enters it into the session's descriptor table, open for
// reading and writing. Writes the name into name_out (room kFullNameSize).
// The raw descriptor, or -1 with who: 13 when the name would not fit, 10
// (errno as sub-code) when the file cannot be created, 8 without a
// descriptor table, 14 when the table cannot grow (who of zqrfgrow; the new
// file is then deleted again). An existing file is never opened or replaced.
int32_t create_temporary_file(ZQSESS* s, const char* directory, char* name_out,
                              int32_t who) noexcept;

}  // namespace zq

#endif  // ZQ_RUNTIME_ENVIRONMENT_H
