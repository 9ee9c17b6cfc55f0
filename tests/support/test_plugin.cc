// test_plugin.cc: a plug-in library for the loader's host tests. It holds a
// filter behind the filter plug-in interface (open, info, identify) and a
// translation-table opener; the tests find them through a plug-in table and
// call them to see that the addresses handed out are the library's own.
#include <cstdint>

#include "bpi/zq.h"

namespace {

// How many times the library was brought into the process (not counting
// repeated loads of an already loaded library, which run no constructor).
int32_t load_count = 0;

__attribute__((constructor)) void count_load() { ++load_count; }

}  // namespace

extern "C" {

// The filter's open: installs nothing and answers a value the tests know.
__attribute__((visibility("default"))) int32_t zqtp_filter_open(const char*, const char*, ZQSTREAM*, int32_t) {
  return 41;
}

// The filter's info: asks for nothing beyond the defaults.
__attribute__((visibility("default"))) int32_t zqtp_filter_info(ZQSESS*, const char*, const char*, ZQFINFO* info) {
  if (info != nullptr) info->flags = 0;
  return 42;
}

// The filter's identify: recognises a file whose first byte is 'Z'.
__attribute__((visibility("default"))) int32_t zqtp_filter_ident(ZQSESS*, const char*, const unsigned char* buffer,
                                                                 int32_t, int32_t count) {
  return count > 0 && buffer[0] == 'Z' ? 0 : 1;
}

// A translation-table opener: the tests only resolve and call it.
__attribute__((visibility("default"))) int32_t zqtp_table_open() { return 43; }

// Loads seen by this copy of the library.
__attribute__((visibility("default"))) int32_t zqtp_load_count() { return load_count; }

}  // extern "C"
