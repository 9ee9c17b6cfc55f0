// Fuzz target: a remote stream layer over a scripted server whose bytes
// are the input: the announcement the attach reads (zqnrsatt), then the
// replies of the layer's fills, seeks, write-outs and its close.
//
// Input: a mode byte, a peer-version byte, a chunk byte (the most bytes one
// read hands out), a packet-size byte (packets of 16 + 4n bytes), then what
// the server sends. Mode bit 0 gives the attach a layer of its own to lay
// out anew, of a buffer of 4 x the mode's upper nibble bytes; bit 1 asks for
// a private area. A read stream is read to its end, with a tell after the
// first byte and a seek back to it once, and then after a seek to a block
// the server did not announce; a write stream gets 300 bytes and a
// write-out. Whatever the peer sent, the layer's buffer and block are
// never overrun (the sanitizers watch), a failure leaves an error number
// above 0, and the close frees the layer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bpi/net/remote_streams.h"
#include "bpi/runtime/session.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using zq::fuzz::stop;

constexpr int32_t kMostGets = 4096;
constexpr int32_t kWritten = 300;
constexpr int32_t kPositionRoom = 64;

zq::fuzz::Script script;

int32_t script_read(ZQNFB* channel, void* buffer, int32_t length) {
  return zq::fuzz::read_script(&script, channel, buffer, length);
}
int32_t script_write(ZQNFB*, const void*, int32_t length) { return length; }
int32_t script_close(ZQNFB*) { return 0; }

void expect_error(ZQSESS* s, int32_t result) {
  if (result < 0 && zqegerr(s) <= 0) stop("a failure without an error number");
}

void read_through(ZQSESS* s, ZQSTREAM* layer) {
  ZQSPOS at[kPositionRoom] = {};
  const bool told = zqftsize(layer) <= kPositionRoom && ZQFGETC(layer) >= 0 && zqftell(layer, at) == 0;
  bool sought = false;
  for (int32_t i = 0; i < kMostGets; ++i) {
    if (ZQFGETC(layer) >= 0) continue;
    expect_error(s, (layer->flags & ZQSFERR) != 0 ? -1 : 0);
    if (!told || sought) break;
    sought = true;
    expect_error(s, zqfseek(layer, at));
  }
  if (told) {
    at[1] ^= 1;  // a block the server never announced
    expect_error(s, zqfseek(layer, at));
    (void)ZQFGETC(layer);
  }
}

void write_through(ZQSESS* s, ZQSTREAM* layer) {
  for (int32_t i = 0; i < kWritten; ++i) {
    if (ZQFPUTC(i, layer) < 0) break;
  }
  expect_error(s, zqnrsflu(-1, layer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const uint8_t mode = data[0];
  const uint16_t version = data[1];
  const int32_t packet = 16 + 4 * data[3];
  script = zq::fuzz::Script{data + 4, size - 4, 0, static_cast<std::size_t>(data[2] % 16 + 1)};
  zq::fuzz::Session session;
  ZQSESS* s = session.get();
  auto* buffer = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(packet)));
  ZQNFB* channel = zq::fuzz::hand_channel(s, script_read, script_write, script_close, version, buffer, packet);
  if (buffer == nullptr || channel == nullptr) stop("no memory for the channel");
  ZQSTREAM* layer = nullptr;
  const int32_t private_size = (mode & 2) != 0 ? 16 : 0;
  if ((mode & 1) != 0 && zqfbal(s, 4 * (mode >> 4), 3, private_size, 0, &layer) != 0) stop("no given layer");
  ZQSTREAM* given = layer;
  const int32_t attached = zqnrsatt(s, channel, &layer, private_size);
  expect_error(s, attached);
  if (attached == 0 && layer != nullptr && (layer->flags & ZQSFREM) != 0) {
    if (given != nullptr && layer != given) stop("a given layer was replaced");
    layer->flags |= ZQSFNOFR;  // freed below, given or not
    if (layer->fill == zqnrsfil) {
      read_through(s, layer);
    } else {
      write_through(s, layer);
    }
    expect_error(s, zqfclose(layer));
    if ((layer->flags & ZQSFOPEN) != 0) stop("the close left the layer open");
  }
  zqfbfr(layer);
  std::free(channel);
  std::free(buffer);
  return 0;
}
