// attributes.cc: a document's attributes asked from its filter chain
// (zqfulatr): the first layer, from the outermost inward, that has an attr
// slot answers them for its own element of the filter spec, over the chain
// given or over one opened on the file for the question alone.
#include "bpi/documents/attributes.h"

#include <cstdint>

#include "bpi/documents/filter_chain.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"

namespace {

using zq::fail;

constexpr int32_t kNoSession = -200;

// Mode words of a chain opened only to be asked.
constexpr int32_t kAskMode0 = 32;
constexpr int32_t kAskMode1 = 2;

// The element after the one at element: past its next ":", or the end of the filter text.
const char* next_element(const char* element) {
  while (*element != '\0' && *element != ':') ++element;
  return *element == ':' ? element + 1 : element;
}

// Asks the first layer of chain with an attr slot, handing it its element of
// spec. 0, or -1 with the slot's error, or error 8 when no layer has one.
int32_t ask_chain(ZQSESS* s, ZQSTREAM* chain, const char* file_name, const char* spec, int32_t query,
                  ZQUFATTR* attributes) {
  const char* element = spec;
  for (ZQSTREAM* layer = chain; layer != nullptr; layer = layer->next) {
    if (layer->attr == nullptr) {
      element = next_element(element);
      continue;
    }
    if (layer->attr(layer, file_name, element, query, attributes) != 0) return -1;
    if ((query & ZQUFFILE) != 0) attributes->answered |= ZQUFFILE;
    return 0;
  }
  return fail(s, ZQEARG, zq::WHO_ZQFULATR);
}

}  // namespace

namespace zq {

int32_t chain_attributes(ZQSESS* s, ZQSTREAM* stream, const char* file_name, const char* spec, int32_t query,
                         ZQUFATTR* attributes, bool untrusted) noexcept {
  if (s == nullptr) return kNoSession;
  if (file_name == nullptr || spec == nullptr || attributes == nullptr) return fail(s, ZQEARG, WHO_ZQFULATR);
  if (stream != nullptr) return ask_chain(s, stream, file_name, spec, query, attributes);

  const int32_t modes[2] = {kAskMode0, kAskMode1};
  ZQSTREAM* chain = nullptr;
  if (open_chain(s, file_name, spec, modes, 2, untrusted, &chain) != 0) return -1;
  FirstFailure first(s);
  if (ask_chain(s, chain, file_name, spec, query, attributes) != 0) first.keep();
  if (zqfclose(chain) != 0) first.keep();
  return first.finish();
}

}  // namespace zq

extern "C" {

// The attributes of file_name through the chain of spec (who 134): over
// stream, the chain already open on it, or over a chain opened here and
// closed again. The first layer with an attr slot answers; 0x20 is answered
// whenever it is asked. 0, or -1 with the error of the slot, of the chain's
// open or close, or 8 when no layer answers.
ZQAPI int32_t zqfulatr(ZQSESS* s, ZQSTREAM* stream, const char* file_name, const char* spec, int32_t query,
                       ZQUFATTR* attributes) noexcept {
  return zq::chain_attributes(s, stream, file_name, spec, query, attributes, false);
}

}  // extern "C"
