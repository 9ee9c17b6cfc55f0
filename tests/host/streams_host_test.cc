// streams_host_test.cc: buffered streams as a C-like host uses them through
// bpi/zq.h alone: a memory stream read with the inline get, copied with the
// inline put into a layer of the host's own from zqfbal, whose flush slot
// writes out through zqfbpini and zqfpbchk, parked as a handle between uses.
#include <gtest/gtest.h>

#include <string>

#include "bpi/zq.h"
#include "tests/support/session_fixture.h"

namespace {

using StreamsHost = zq::test::SessionTest;

// The host's sink: its private area points at a string.
typedef struct HostSink {
  std::string* out;
} HostSink;

int32_t host_flush(int32_t c, ZQSTREAM* layer) {
  ZQSPOS* words = zqfbpini(layer);
  if (words == NULL) return -1;
  const int32_t n = (int32_t)(layer->cur - layer->base);
  ((HostSink*)layer->priv)->out->append((const char*)layer->base, (size_t)n);
  words[0] += (ZQSPOS)n;
  zqfpbchk(c, layer, n);
  return c;
}

TEST_F(StreamsHost, ReadsAMemoryStreamByteByByte) {
  ZQSTREAM* m = NULL;
  ASSERT_EQ(zqfstro(s_, "one two", &m), 0);
  std::string text;
  int32_t c;
  while ((c = ZQFGETC(m)) != -1) text += (char)c;
  EXPECT_EQ(text, "one two");
  EXPECT_NE(m->flags & ZQSFEOF, 0);
  EXPECT_EQ(ZQFGETC(m), -1);
  EXPECT_EQ(zqfclose(m), 0);
}

TEST_F(StreamsHost, CopiesIntoItsOwnLayer) {
  std::string out;
  ZQSTREAM* w = NULL;
  ASSERT_EQ(zqfbal(s_, 8, 1, sizeof(HostSink), 1, &w), 0);
  ((HostSink*)w->priv)->out = &out;
  w->flush = host_flush;
  w->len = w->bufsize;

  uint32_t handle = 0;
  ASSERT_EQ(zqfhun(s_, w, &handle), 0);
  w = NULL;
  ASSERT_EQ(zqfhlk(s_, handle, &w), 0);
  ASSERT_NE(w, nullptr);

  const char text[] = "a line longer than the buffer, with \xff in it\n";
  ZQSTREAM* m = NULL;
  ASSERT_EQ(zqfstro(s_, text, &m), 0);
  int32_t c;
  while ((c = ZQFGETC(m)) != -1) ASSERT_EQ(ZQFPUTC(c, w), c);
  EXPECT_EQ(zqfputs("end\n", w), 0);
  EXPECT_EQ(zqfclose(m), 0);
  EXPECT_EQ(zqfclose(w), 0);
  EXPECT_EQ(out, std::string(text) + "end\n");
}

}  // namespace
