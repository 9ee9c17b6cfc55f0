// archive_output.cc: the output side of the archive member format (zqfoopen,
// zqfreopn, the archive stream's close) and zqfdper, how far the source layer
// of a chain has read. An archive stream is a source layer (source_filter.cc)
// with four position words; its members are written back to back, each one's
// header patched in once its length is known. The source filter reads the
// members back with a member offset in its element text.
//
// One member (ZQARMAG; numbers are octal ASCII digits, most significant first):
//   OFFSET  SIZE    FIELD   MEANING
//        0     2    magic   "A7"
//        2    11    length  data length, zero-padded
//       13    n+1   name    member name and its NUL
//     14+n  length  data    the member's bytes; the next header follows
//
// Member states of an archive stream, kept in its position words:
//   none -> open [zqfreopn]: word 2 = the header's offset, word 3 = the data
//           start, and 13 zero bytes stand where the header goes;
//   open -> open [zqfreopn], open -> none [the archive close]: the header is
//           written over the zero bytes, and the stream goes back to the end.
// Word 3 is 0 exactly when no member is open (a data start is at least 14),
// so a stream appended to an existing archive starts its first member without
// touching the headers already there.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bpi/runtime/session.h"
#include "bpi/runtime/source_filter.h"
#include "bpi/who.h"

namespace {

using zq::fail;

constexpr int32_t kHeaderSize = 13;
constexpr int32_t kLengthDigits = 11;

// Memory of an archive stream's layer, head and words included.
constexpr int32_t kArchiveLayerBytes = 512;

int32_t word(const ZQSTREAM* layer, int32_t index) { return static_cast<int32_t>(layer->words[index]); }
void set_word(ZQSTREAM* layer, int32_t index, int32_t value) { layer->words[index] = static_cast<ZQSPOS>(value); }

bool member_capable(const ZQSTREAM* layer) {
  return zq::source_is_live(layer) && layer->nwords >= zq::kMemberPositionWords;
}

// Puts count bytes on the layer: 0, or -1 when a put failed.
int32_t put_bytes(ZQSTREAM* layer, const unsigned char* bytes, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (ZQFPUTC(bytes[i], layer) < 0) return -1;
  }
  return 0;
}

// Completes the open member: writes its header over the zero bytes at word 2
// and goes back to the end, where the next header will go. 0 or -1.
int32_t complete_member(ZQSTREAM* layer) {
  const int32_t end = zq::source_position(layer);
  if (end < 0) return -1;
  const int32_t length = end - word(layer, zq::kMemberData);
  char header[kHeaderSize + 1];
  std::snprintf(header, sizeof header, "A7%0*o", kLengthDigits, static_cast<unsigned>(length));
  if (zq::source_seek_to(layer, word(layer, zq::kMemberHeader)) != 0) return -1;
  if (put_bytes(layer, reinterpret_cast<const unsigned char*>(header), kHeaderSize) != 0) return -1;
  if (zq::source_seek_to(layer, end) != 0) return -1;
  set_word(layer, zq::kMemberData, 0);
  return 0;
}

// Close slot of an archive stream (who 106): completes the open member,
// writes the buffer back and closes the descriptor. The first failure is the
// one reported.
int32_t archive_close(ZQSTREAM* layer) noexcept {
  if (!member_capable(layer)) {
    return layer != nullptr && layer->session != nullptr ? fail(layer->session, ZQEARG, zq::WHO_ARCHIVE_CLOSE) : -1;
  }
  ZQSESS* s = layer->session;
  int32_t result = 0;
  if (word(layer, zq::kMemberData) != 0) result = complete_member(layer);
  if (zq::source_write_back(layer) != 0) result = -1;
  ZQERR kept{};
  (void)zqegsav(s, &kept);
  const int32_t closed = zq::close_descriptor(s, layer->fd, zq::WHO_ARCHIVE_CLOSE);
  if (result != 0) {
    (void)zqessav(s, &kept);
  } else {
    result = closed;
  }
  layer->state = 0;
  return result;
}

}  // namespace

extern "C" {

// Opens path with the raw open flags as a source layer with four position
// words in 512 bytes of memory. kind must start with "s"; a longer kind makes
// it an archive stream, written member by member with zqfreopn. NULL with the
// error set (8 for a bad kind, 14 for no memory, else the open's).
ZQAPI ZQSTREAM* zqfoopen(ZQSESS* s, const char* path, const char* kind, int32_t flags) noexcept {
  if (s == nullptr) return nullptr;
  if (path == nullptr || kind == nullptr || (kind[0] != 's' && kind[0] != 'S')) {
    fail(s, ZQEARG, zq::WHO_ZQFOOPEN);
    return nullptr;
  }
  const int32_t fd = zqrfopen(s, path, flags, 0);
  if (fd < 0) return nullptr;
  ZQSTREAM* layer = zqfsdopn(s, fd, kArchiveLayerBytes, nullptr, 1);
  if (layer == nullptr) {
    (void)zqrfcls(s, fd);
    fail(s, ZQENOMEM, zq::WHO_ZQFOOPEN);
    return nullptr;
  }
  if (kind[1] != '\0') layer->close = archive_close;
  return layer;
}

// Starts a member named name at the current position, completing the open
// one first: 13 zero bytes hold the header's place until the member is
// complete. 0, or -1 (error 8 for a stream that is not a live source layer
// with member words, or no name).
ZQAPI int32_t zqfreopn(ZQSTREAM* stream, const char* name) noexcept {
  if (stream == nullptr || stream->session == nullptr) return -1;
  ZQSESS* s = stream->session;
  if (!member_capable(stream) || name == nullptr) return fail(s, ZQEARG, zq::WHO_ZQFREOPN);
  if (word(stream, zq::kMemberData) != 0 && complete_member(stream) != 0) return -1;
  const int32_t header = zq::source_position(stream);
  if (header < 0) return -1;
  const unsigned char zeros[kHeaderSize] = {};
  if (put_bytes(stream, zeros, kHeaderSize) != 0) return -1;
  const auto length = static_cast<int32_t>(std::strlen(name)) + 1;
  if (put_bytes(stream, reinterpret_cast<const unsigned char*>(name), length) != 0) return -1;
  set_word(stream, zq::kMemberHeader, header);
  set_word(stream, zq::kMemberData, zq::source_position(stream));
  return 0;
}

// How far the chain's source layer has read, as scale x 100 x the share of
// its range passed: the member's data for a member layer, else the whole
// file. 0 when it is writing, cannot tell, or the range is empty. The size
// query leaves the error block as it was.
ZQAPI int32_t zqfdper(ZQSTREAM* stream, int32_t scale) noexcept {
  if (stream == nullptr) return 0;
  ZQSTREAM* layer = stream;
  while (layer->next != nullptr) layer = layer->next;
  if (!zq::source_is_live(layer) || (layer->flags & (ZQSFWPOS | ZQSFDIRT)) != 0) return 0;
  const int32_t position = zq::source_position(layer);
  if (position < 0) return 0;

  int64_t start = 0;
  int64_t end = 0;
  if ((layer->flags & (ZQSFCHD | ZQSFMEMB)) == (ZQSFCHD | ZQSFMEMB) && layer->nwords >= zq::kMemberPositionWords) {
    start = word(layer, zq::kMemberData);
    end = word(layer, zq::kMemberEnd);
  } else {
    ZQSESS* s = layer->session;
    ZQERR kept{};
    (void)zqegsav(s, &kept);
    end = zqrfsize(s, layer->fd);
    (void)zqrfio(s, layer->fd, word(layer, zq::kSourceOffset), 0, nullptr, 0);
    (void)zqessav(s, &kept);
  }
  if (end <= start) return 0;
  return static_cast<int32_t>(static_cast<int64_t>(scale) * 100 * (position - start) / (end - start));
}

}  // extern "C"
