// The session's start values, start failures and stop rules, looking inside
// the session record.
#include "bpi/runtime/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bpi/net/connections.h"
#include "bpi/platform/memory.h"
#include "bpi/platform/os_calls.h"
#include "bpi/runtime/stack_pool.h"
#include "tests/support/os_faults.h"

namespace {

using zq::platform::DirectoryCalls;
using zq::platform::directory_calls;
using zq::platform::MemoryCalls;
using zq::platform::memory_calls;
using zq::test::FailCall;
using zq::test::LimitedHeap;

ZQSESS* start(const int32_t* params = nullptr, int32_t count = 0) {
  ZQSESS* s = nullptr;
  const int32_t result = zqapiini(0, 0, params, count, &s);
  EXPECT_EQ(result, 0);
  return s;
}

TEST(SessionStart, Parameters) {
  struct Case {
    std::vector<int32_t> params;
    int32_t cache_slots, connections, third;
  };
  const Case cases[] = {
      {{}, 3, 127, 0},
      {{7}, 7, 127, 0},
      {{-1}, 3, 127, 0},
      {{0, 0}, 0, 0, 0},
      {{4, -5}, 4, 127, 0},
      {{4, 9}, 4, 9, 0},
      {{4, 9, -1}, 4, 9, 0},
      {{4, 9, -2}, 4, 9, -2},
      {{4, 9, 12}, 4, 9, 12},
  };
  for (const Case& c : cases) {
    ZQSESS* s = start(c.params.data(), static_cast<int32_t>(c.params.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->search_cache_slots, c.cache_slots) << c.params.size();
    EXPECT_EQ(s->connection_table_size, c.connections) << c.params.size();
    EXPECT_EQ(s->third_parameter, c.third) << c.params.size();
    EXPECT_EQ(zqapitrm(s), 0);
  }
}

TEST(SessionStart, StartValues) {
  ZQSESS* s = start();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->option_word, -1);
  EXPECT_EQ(s->immediate_sort_budget, 0x20000);
  EXPECT_EQ(s->scratch_fd, -1);
  EXPECT_EQ(s->max_deleted, 0x4000);
  EXPECT_EQ(s->line_width, 256);
  EXPECT_STREQ(s->month_names, "janfebmaraprmayjunjulaugsepoctnovdec");
  EXPECT_EQ(s->date_separator, '/');
  EXPECT_EQ(s->handle_table_offset, static_cast<int32_t>(sizeof(ZQSESS)));
  const ZQHSLOT* slots = zq::handle_slots(s);
  EXPECT_EQ(slots[0].kind, 5);
  EXPECT_EQ(slots[0].owner, 200);
  for (int i = 1; i < zq::kHandleSlotCount; ++i) ASSERT_EQ(slots[i].kind, 0) << i;
  EXPECT_EQ(s->stack_pool->configured_size, 38192u);
  EXPECT_NE(s->buffer_pool, nullptr);
  EXPECT_NE(s->connections, nullptr);
  EXPECT_EQ(s->descriptor_count, 40);
  ASSERT_NE(s->temporary_directory, nullptr);
  EXPECT_EQ(s->temporary_directory[std::strlen(s->temporary_directory) - 1], '/');
  EXPECT_EQ(zqegerr(s), 0);
  EXPECT_EQ(zqapitrm(s), 0);
}

TEST(SessionStart, MaxDeletedFromEnvironment) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  const Case cases[] = {
      {"", 0x4000},   {"1", 0x4000},   {"16384", 0x4000}, {"2", 2},
      {"16383", 16383}, {"  12x", 12}, {"-5", 0x4000},    {"abc", 0x4000},
      // Beyond the int32 range: out of range, not wrapped to 2 or to 16383.
      {"4294967298", 0x4000}, {"4294983679", 0x4000}, {"-4294967294", 0x4000},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::setenv("ZQDELMAX", c.text, 1), 0);
    ZQSESS* s = start();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->max_deleted, c.expected) << '"' << c.text << '"';
    EXPECT_EQ(zqapitrm(s), 0);
  }
  ::unsetenv("ZQDELMAX");
}

// stat() of every candidate fails: no temporary directory, a working session.
int no_directory(const char*, struct stat*) {
  errno = ENOENT;
  return -1;
}

TEST(SessionStart, NoTemporaryDirectoryIsAWarning) {
  const auto saved = directory_calls.stat;
  directory_calls.stat = no_directory;
  ZQSESS* s = nullptr;
  const int32_t result = zqapiini(0, 0, nullptr, 0, &s);
  directory_calls.stat = saved;
  ASSERT_EQ(result, ZQEDIR);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(zqegerr(s), ZQEDIR);
  EXPECT_EQ(zqegwho(s), 396);
  EXPECT_EQ(s->temporary_directory, nullptr);
  EXPECT_NE(s->stack_pool, nullptr);  // the start went on
  EXPECT_EQ(zqapitrm(s), 0);
}

TEST(SessionStart, StackPoolShrinksWhenMemoryIsShort) {
  ZQSESS* s = nullptr;
  {
    LimitedHeap::Guard heap(30500);
    s = start();
  }
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->stack_pool->actual_size, 30000u);  // 38192 less eight steps of 1024
  EXPECT_EQ(s->stack_pool->configured_size, 38192u);
  EXPECT_EQ(zqapitrm(s), 0);
}

// A start step that fails takes the session down again and stores nothing.
TEST(SessionStart, FailedStepGivesItsErrorNumber) {
  ZQSESS* s = reinterpret_cast<ZQSESS*>(0x1);
  {
    LimitedHeap::Guard heap(0);  // even the session block
    EXPECT_EQ(zqapiini(0, 0, nullptr, 0, &s), ZQENOMEM);
  }
  {
    LimitedHeap::Guard heap(20000);  // the session and small blocks, but no stack pool
    EXPECT_EQ(zqapiini(0, 0, nullptr, 0, &s), ZQENOMEM);
  }
  EXPECT_EQ(s, reinterpret_cast<ZQSESS*>(0x1));

  // Each allocation of the start in turn: whichever fails, the start reports
  // no memory and leaks nothing (ASan checks the latter).
  for (int n = 1; n <= 12; ++n) {
    auto guard = FailCall<&MemoryCalls::calloc>::nth(memory_calls, n, ENOMEM);
    auto guard2 = FailCall<&MemoryCalls::malloc>::nth(memory_calls, n, ENOMEM);
    ZQSESS* t = nullptr;
    const int32_t result = zqapiini(0, 0, nullptr, 0, &t);
    if (result == 0) {
      EXPECT_EQ(zqapitrm(t), 0);
    } else {
      EXPECT_EQ(result, ZQENOMEM) << n;
      EXPECT_EQ(t, nullptr) << n;
    }
  }
}

TEST(SessionStop, OpenObjectsWinAndBlockStaysEnded) {
  ZQSESS* s = start();
  ASSERT_NE(s, nullptr);
  void* object = nullptr;
  ASSERT_EQ(zqppallp(s, 1, 16, 0, 0, &object), 0);
  const int32_t fd = zqrfopen(s, "open.dat", 0x26, 0);
  ASSERT_EQ(fd, 3);
  zqesall(s, 1, 2, 3);

  EXPECT_EQ(zqapitrm(s), ZQESTATE);
  EXPECT_TRUE(s->ended);
  // The triple is the one held when the first open object was found, not the
  // descriptor table's error 90 that came later.
  EXPECT_EQ(s->error.zqerrno, 1);
  EXPECT_EQ(s->error.zqerrsub, 2);
  EXPECT_EQ(s->error.zqerrwho, 3);
  // Released on the way all the same.
  EXPECT_EQ(s->stack_pool, nullptr);
  EXPECT_EQ(s->buffer_pool, nullptr);
  EXPECT_EQ(s->connections, nullptr);
  EXPECT_NE(s->descriptors, nullptr);  // kept: descriptor 3 is open

  EXPECT_EQ(zqapitrm(s), 0);  // the second stop frees the object, the descriptor and the block
}

// A channel whose close slot counts its calls and frees the block.
int closes = 0;
int32_t counting_close(ZQNFB* channel) {
  ++closes;
  std::free(channel);
  return 0;
}

TEST(SessionStop, ClosesConnectionsAndTheirOwnedBuffers) {
  ZQSESS* s = start();
  ASSERT_NE(s, nullptr);
  auto* channel = static_cast<ZQNFB*>(std::calloc(1, sizeof(ZQNFB)));
  channel->chclose = counting_close;
  channel->owned_buffer = zq::platform::allocate(256);  // freed by the stop, not by the driver
  channel->flags = ZQNFOWNBUF;
  s->connections[5].channel = channel;
  closes = 0;
  EXPECT_EQ(zqapitrm(s), 0);
  EXPECT_EQ(closes, 1);
}

TEST(SessionMode, Values) {
  ZQSESS* s = start();
  ASSERT_NE(s, nullptr);
  struct Case {
    int32_t mode;
    int32_t value;
    int32_t ZQSESS::*field;
    int32_t expected;
  };
  const Case cases[] = {
      {ZQAPFLAGS, 77, &ZQSESS::option_word, 77},
      {ZQAPMEM, 1000, &ZQSESS::immediate_sort_budget, 131072},
      {ZQAPMEM, 500000, &ZQSESS::immediate_sort_budget, 500000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zqapimod(s, c.mode, &c.value), 0);
    EXPECT_EQ(s->*c.field, c.expected) << c.mode << ' ' << c.value;
  }
  const uint16_t option = 0xFFFF;
  EXPECT_EQ(zqapimod(s, ZQAPOPT, &option), 0);
  EXPECT_EQ(zqapgopt(s), 0xFFFF);  // zero-extended
  EXPECT_EQ(zqapimod(s, ZQAPMEM, nullptr), -1);
  EXPECT_EQ(zqegerr(s), ZQEARG);

  // A trace file that cannot be opened keeps the one that is open.
  ASSERT_EQ(zqapimod(s, ZQAPTRACE, "first.trc"), 0);
  std::FILE* first = s->trace_file;
  EXPECT_EQ(zqapimod(s, ZQAPTRACE, "missing/dir/second.trc"), -1);
  EXPECT_EQ(s->trace_file, first);
  EXPECT_EQ(zqapitrm(s), 0);  // closes it
}

}  // namespace
