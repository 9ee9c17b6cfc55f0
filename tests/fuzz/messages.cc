// Fuzz target: the message container "zelquor.zqc" as found on the search
// list, and the plug-in table it may carry as its message object
// "zelquor.ezq".
//
// Input: a selector byte, then the container. The target opens the engine's
// message object "zqmess" and reads its first messages plain and with the
// escapes delivered, fetches texts through zqutgm, zqutgn and zqutge, and
// reads the plug-in table from the container (libraries are never loaded).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bpi/runtime/messages.h"
#include "bpi/runtime/plugins.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr int32_t kNumbersRead = 40;

void check_text(const char* text) {
  if (text != nullptr && std::memchr(text, '\0', 4096) == nullptr) stop("a text without its end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const uint8_t selector = input.byte();
  zq::fuzz::write_file("zelquor.zqc", input.data(), input.size());
  zq::messages::forget_cached_texts();

  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  ZQMSGH* handle = nullptr;
  if (zqumopn(s, "zqmess", 0, &handle) == 0) {
    char buffer[300];
    const int32_t room = 1 + selector % static_cast<int32_t>(sizeof buffer);
    for (int32_t number = 0; number <= kNumbersRead; ++number) {
      for (const char* translation : {static_cast<const char*>(nullptr), "0"}) {
        buffer[0] = '\0';
        if (zqumget(s, handle, number, buffer, room, translation) == 0 &&
            std::memchr(buffer, '\0', static_cast<std::size_t>(room)) == nullptr) {
          stop("a message without its end");
        }
      }
    }
    (void)zqumcls(s, handle);
  }
  for (int32_t number : {1, 2, 3, 1, 7, 100, -1}) {
    check_text(zqutgm(s, number));
    check_text(zqutgn(s, number));
  }
  check_text(zqutge(s, ZQENOMEM));
  if (zqfftrd(s) == 0) {
    for (int32_t kind = 0; kind < zq::kPluginKindCount; ++kind) (void)zqfffnd(s, "fuzz", kind);
  }
  return 0;
}
