// Fuzz target: filter specs, as a catalog record or a peer hands them in.
//
// Input: a flags byte, then the filter spec. The chain is built over a small
// document of the working directory as a stored spec is (untrusted), and,
// when the filter spec names no raw descriptor, also as the engine's own; an
// opened chain is read to its end, rewound to its start and closed. Beside the
// source "s", the lookup finds a filter "c" of the target's own whose layer
// needs follow its options: digits give the buffer size, "o" keeps its own
// position, "b" asks for no bytes at all, "p" a private area.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bpi/documents/filter_chain.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr const char* kDocument = "document.txt";
constexpr char kDocumentText[] = "The quick brown fox\njumps over the lazy dog.\n";

// The element's own options: up to the next ":" or "!".
std::string own_options(const char* element) {
  const char* end = element;
  while (*end != '\0' && *end != ':' && *end != '!') ++end;
  return std::string(element, end);
}

// The copying filter "c": its buffer is filled from the inner layer in one
// read.
int32_t copy_fill(ZQSTREAM* layer) noexcept {
  ZQSPOS* words = zqfbinit(layer);
  if (words == nullptr) return -1;
  const int32_t got = zqfread(layer->base, 1, layer->bufsize, layer->next);
  if (got < 0) return -1;
  layer->len = static_cast<int16_t>(got);
  if (layer->nwords > 0) words[0] += static_cast<ZQSPOS>(got) << 8;
  return zqfbchk(layer);
}

int32_t own_tell(ZQSTREAM* layer, ZQSPOS* words) noexcept { return layer->next->tell(layer->next, words); }
int32_t own_seek(ZQSTREAM* layer, const ZQSPOS* words) noexcept {
  layer->len = 0;
  return layer->next->seek(layer->next, words);
}

int32_t copy_info(ZQSESS*, const char*, const char* element, ZQFINFO* info) noexcept {
  const std::string options = own_options(element);
  int32_t digits = -1;
  for (const char c : options) {
    if (c >= '0' && c <= '9') digits = (digits < 0 ? 0 : digits * 10 % 1000) + (c - '0');
  }
  if (digits > 0) info->buffer_size = digits;
  if (options.find('o') != std::string::npos) {
    info->flags |= ZQFIOWNP;
    info->position_words = 0;
  }
  if (options.find('p') != std::string::npos) info->private_size = 24;
  if (options.find('b') != std::string::npos) {
    info->buffer_size = 0;
    info->position_words = 0;
  }
  return 0;
}

int32_t copy_open(const char*, const char* element, ZQSTREAM* layer, int32_t) noexcept {
  if (layer->bufsize <= 0) return 0;  // no layer of its own: reads pass through
  layer->fill = copy_fill;
  if (own_options(element).find('o') != std::string::npos) {
    layer->tell = own_tell;
    layer->seek = own_seek;
  }
  return 0;
}

const zq::FilterRow kRows[] = {
    {"c*", copy_open, copy_info},
    {nullptr, nullptr, nullptr},
};

// Opens, reads to the end, rewinds, reads again and closes one chain.
void exercise(ZQSESS* s, const std::string& spec, bool untrusted, uint8_t flags) {
  const int32_t modes[2] = {(flags & 1) != 0 ? ZQRFREAD | ZQRFWRITE : ZQRFREAD, 0};
  ZQSTREAM* chain = nullptr;
  if (zq::open_chain(s, kDocument, spec.c_str(), modes, 2, untrusted, &chain) != 0) {
    if (chain != nullptr) stop("a failed open handed out a chain");
    return;
  }
  if (chain == nullptr) stop("an open without a chain");
  const int32_t words = zqftsize(chain);
  if (words < 0 || words > 4096) stop("a chain position of absurd size");
  ZQSPOS* start = static_cast<ZQSPOS*>(std::calloc(static_cast<std::size_t>(words) + 1, sizeof(ZQSPOS)));
  const bool told = zqftell(chain, start) == 0;
  for (int32_t i = 0; i < (1 << 16) && zqfgetc(chain) >= 0; ++i) {
  }
  if (told && zqfseek(chain, start) == 0) {
    for (int32_t i = 0; i < (1 << 16) && zqfgetc(chain) >= 0; ++i) {
    }
  }
  std::free(start);
  (void)zqfclose(chain);
}

}  // namespace

void zq::fuzz::prepare_target() {
  zq::set_test_filters(kRows);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::fuzz::Input input(data, size);
  const uint8_t flags = input.byte();
  std::string spec = input.rest();
  spec.resize(std::strlen(spec.c_str()));
  zq::fuzz::write_file(kDocument, reinterpret_cast<const uint8_t*>(kDocumentText), sizeof kDocumentText - 1);

  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  exercise(s, spec, true, flags);
  // The engine's own chains may name descriptors; those of this process are
  // not the input's to read, write or close.
  if (spec.find('#') == std::string::npos) exercise(s, spec, false, flags);
  (void)zqfhcatr(s, kDocument, spec.c_str());
  return 0;
}
