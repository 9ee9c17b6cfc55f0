// test_plugin.cc: a plug-in library for the host tests. It holds a filter
// behind the filter plug-in interface (open, info, identify) and a
// translation-table opener, which the loader's tests find through a
// plug-in table and call to see that the addresses handed out are the
// library's own; and a network driver whose locate and listing entry
// points answer as the session's variables tell them:
//
//   ZQTP_FIND  found    the collection is at /scripted/NAME.CFG
//              missing  error 9; cannot (or unset): error 65, sub-code 62
//   ZQTP_LIST  cannot (or unset): error 65, sub-code 62; broken: error 14
//              else the server addresses to call back, parted by ","
//
// The driver's channels are stacked ("scripted:tcpN"): they pass every
// byte through to the channel of the lower spec.
#include <cstdint>
#include <cstring>
#include <string>

#include "bpi/zq.h"

namespace {

constexpr int32_t kWho = 4100;
constexpr int32_t kSubCannot = 62;

// How many times the library was brought into the process (not counting
// repeated loads of an already loaded library, which run no constructor).
int32_t load_count = 0;

// Servers called back by the listing since the library was loaded.
int32_t listed_count = 0;

__attribute__((constructor)) void count_load() { ++load_count; }

int32_t failure(ZQSESS* s, int32_t error, int32_t sub) {
  (void)zqesall(s, error, sub, kWho);
  return -1;
}

std::string variable(ZQSESS* s, const char* name) {
  const char* value = zqugenv(s, name);
  return value != nullptr ? value : "";
}

int32_t pass_read(ZQNFB* channel, void* buffer, int32_t length) {
  return zqnread(channel->session, channel->lower, buffer, length);
}
int32_t pass_write(ZQNFB* channel, const void* data, int32_t length) {
  return zqnwrite(channel->session, channel->lower, data, length);
}
int32_t pass_close(ZQNFB* channel) { return zqnfnfb(channel); }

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

// The scripted driver's open: a channel stacked on the lower spec's.
__attribute__((visibility("default"))) ZQNFB* zqtp_driver_open(ZQSESS* s, const char* host, const char* spec) {
  return zqngnfb(s, host, spec, pass_read, pass_write, pass_close, 0, ZQNGCLIENT);
}

// The scripted driver's locate entry point (ZQTP_FIND).
__attribute__((visibility("default"))) int32_t zqtp_driver_find(ZQSESS* s, const char*, const char* name,
                                                                ZQBLOC* locator) {
  const std::string script = variable(s, "ZQTP_FIND");
  if (script == "missing") return failure(s, ZQENOCOLL, 0);
  if (script != "found") return failure(s, ZQENET, kSubCannot);
  const std::string path = std::string("/scripted/") + name + ".CFG";
  if (path.size() >= sizeof locator->path) return failure(s, ZQETOOBIG, 0);
  std::memcpy(locator->path, path.c_str(), path.size() + 1);
  std::memcpy(locator->directory, "/scripted/", sizeof "/scripted/");
  locator->drive[0] = '\0';
  return 0;
}

// The scripted driver's listing of servers (ZQTP_LIST).
__attribute__((visibility("default"))) int32_t zqtp_driver_list(ZQSESS* s, const char*, ZQNDRLISTCB callback,
                                                                void* context, int32_t mode) {
  const std::string script = variable(s, "ZQTP_LIST");
  if (script == "broken") return failure(s, ZQENOMEM, 0);
  if (script.empty() || script == "cannot" || mode != ZQNDRSERVERS) return failure(s, ZQENET, kSubCannot);
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = script.find(',', from);
    const std::string server = script.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    ++listed_count;
    if (callback(nullptr, server.c_str(), context) == 1 || comma == std::string::npos) return 0;
    from = comma + 1;
  }
}

// Servers the scripted listing has called back so far.
__attribute__((visibility("default"))) int32_t zqtp_listed_count() { return listed_count; }

}  // extern "C"
