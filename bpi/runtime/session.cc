// session.cc: the session's start and stop, its mode setter and its stop
// request.
//
// A session has three states:
//   being started  inside zqapiini, which builds it step by step and takes a
//                  partly made session down again when a step fails;
//   live           after zqapiini returned 0 or 100 (a warning: no usable
//                  temporary directory);
//   ended          after a zqapitrm that failed: everything that could be
//                  released was, and only the error block is meant to be
//                  read. A second zqapitrm frees the rest and the block.
// zqapitrm that returns 0 frees the block; the session no longer exists.
//
// The stop releases in a fixed order and never stops early: a failing step
// only decides the result. It keeps one failure, with the error triple of the
// moment it was kept: objects still open (84) win over any other failure,
// otherwise the first failure stays.
#include <cstring>

#include "bpi/net/client_handles.h"
#include "bpi/net/connections.h"
#include "bpi/platform/files.h"
#include "bpi/platform/memory.h"
#include "bpi/runtime/buffer_pool.h"
#include "bpi/runtime/dates.h"
#include "bpi/runtime/debug_log.h"
#include "bpi/runtime/environment.h"
#include "bpi/runtime/handle_table.h"
#include "bpi/runtime/raw_files.h"
#include "bpi/runtime/session.h"
#include "bpi/runtime/stack_pool.h"
#include "bpi/runtime/streams.h"
#include "bpi/who.h"

namespace {

// The session's stack pool: 38192 bytes when they can be had, else 1024 bytes
// less at a time down to the last size not below 23192 (23856).
constexpr uint32_t kStackPoolSize = 38192;
constexpr uint32_t kStackPoolMinimum = 23192;
constexpr uint32_t kStackPoolStep = 1024;

// ZQDELMAX replaces the default only from 2 to 0x3FFF.
constexpr int32_t kSmallestMaxDeleted = 2;
constexpr int32_t kLargestMaxDeleted = 0x3FFF;

// The failure a session stop keeps.
struct KeptFailure {
  int32_t number = 0;
  ZQERR triple{};

  // Objects still open: kept in preference to any other failure.
  void open_objects(ZQSESS* s) {
    if (number == ZQESTATE) return;
    number = ZQESTATE;
    triple = s->error;
  }

  // Any other failure: kept when nothing is kept yet.
  void first(ZQSESS* s, int32_t failure) {
    if (number != 0) return;
    number = failure != 0 ? failure : ZQEFAIL;
    triple = s->error;
  }
};

void apply_start_parameters(ZQSESS* s, const int32_t* params, int32_t count) {
  if (params == nullptr || count < 0) count = 0;
  s->search_cache_slots = count >= 1 && params[0] >= 0 ? params[0] : zq::kDefaultSearchCacheSlots;
  s->connection_table_size = count >= 2 && params[1] >= 0 ? params[1] : -1;
  s->third_parameter = count >= 3 && params[2] != -1 ? params[2] : 0;
}

// The maximum number of deleted documents an update may leave, from ZQDELMAX.
void read_max_deleted(ZQSESS* s) {
  s->max_deleted = zq::kDefaultMaxDeleted;
  const char* text = zqugenv(s, "ZQDELMAX");
  if (text == nullptr || text[0] == '\0') return;
  int32_t value = 0;
  zqusscnl(text, nullptr, &value);
  if (value >= kSmallestMaxDeleted && value <= kLargestMaxDeleted) s->max_deleted = value;
}

// The error number a failed start step left, as the start's result.
int32_t step_failure(ZQSESS* s) { return s->error.zqerrno != 0 ? s->error.zqerrno : ZQEFAIL; }

// Steps 4 to 12 of the start; 0, 100, or the error number of the failed step.
int32_t start_session(ZQSESS* s) {
  if (zqrfinit(s) != 0) return step_failure(s);
  if (zqusdlst(s) != 0) return step_failure(s);

  int32_t result = 0;
  if (zqustdir(s) != 0) {
    if (s->error.zqerrno != ZQEDIR) return step_failure(s);
    result = ZQEDIR;  // a warning: the session works without a temporary directory
  }

  s->case_table = nullptr;
  s->filter_contexts = nullptr;
  read_max_deleted(s);

  s->stack_pool = zqpminit(s, kStackPoolSize, kStackPoolMinimum, kStackPoolStep, 0);
  if (s->stack_pool == nullptr) return step_failure(s);
  clear_handle_table(s);
  if (zqpmbini(s) != 0) return step_failure(s);
  if (zqnctini(s) != 0) return step_failure(s);

  s->message = ZQEMSG{0, nullptr};
  s->message_container = nullptr;
  s->open_message_objects = 0;
  zqdhdini(s);
  s->line_width = zq::kDefaultLineWidth;
  s->stop_request = 0;
  s->engine_messages = nullptr;
  return result;
}

// Closes the raw descriptors from 3 up that are still open (the second stop).
void close_file_descriptors(ZQSESS* s) {
  for (int32_t fd = zq::kFirstFileDescriptor; fd < s->descriptor_count; ++fd) {
    const int32_t handle = s->descriptors[fd].handle;
    if (handle >= 0 || handle == zq::kHandleReserved) zqrfcls(s, fd);
  }
}

// Steps 4 to 15 of the stop: everything that is released whether or not
// objects are still open.
void release_session(ZQSESS* s, KeptFailure& kept) {
  // Streams still parked as handles may stand on anything below: first.
  if (zq::close_parked_streams(s) != 0) kept.first(s, s->error.zqerrno);
  if (s->search_state_frame != 0 && zqsiterm(s) < 0 && s->error.zqerrno != ZQENOACT) {
    kept.first(s, ZQEFAIL);
  }
  if (s->search_store != nullptr && zqsmclse(s) < 0) kept.first(s, ZQEFAIL);
  (void)zqnctrm(s);
  if (zqfcadsp(s, nullptr) < 0) kept.first(s, s->error.zqerrno);
  (void)zqgmclos(s);
  if (s->scratch_fd >= 0 && zqusscrc(s) != 0) kept.first(s, s->error.zqerrno);
  (void)zqpmbtrm(s);
  zq::platform::release(s->net_scratch);  // the record wire form's scratch block (zqnscrch)
  s->net_scratch = nullptr;
  s->net_scratch_size = 0;
  (void)zqfxte(s, 0);  // a document-access block the host left (already counted as open)
  if (s->stack_pool != nullptr) {
    if (zqpmterm(s->stack_pool) != 0) kept.first(s, ZQEFAIL);
    s->stack_pool = nullptr;
  }
  zqdbgend(s);
  if (s->trace_file != nullptr) {
    std::fclose(s->trace_file);
    s->trace_file = nullptr;
  }
  if (s->descriptors != nullptr && zqrfterm(s) != 0) kept.open_objects(s);
  if (zqffterm(s) != 0) kept.first(s, ZQEFAIL);
}

// Frees what is left and the block itself.
void free_session(ZQSESS* s) {
  zqupefre(s);
  zq::platform::release(s->temporary_directory);
  zq::platform::release(s->search_list_block);
  zq::platform::release(s->message.text);
  zq::platform::release(s->stream_handles);
  zq::free_client_handles(s);
  zq::platform::release(s);
}

}  // namespace

extern "C" {

// Starts a session with up to three parameters: the number of index-file
// cache slots of the search state (default 3), the size of the connection
// table (default 127) and a third word that is stored only (default 0).
ZQAPI int32_t zqapiini(int32_t /*reserved1*/, int32_t /*reserved2*/, const int32_t* params, int32_t count,
                       ZQSESS** out) noexcept {
  if (out == nullptr) return ZQEARG;
  const std::size_t bytes = sizeof(ZQSESS) + zq::kHandleSlotCount * sizeof(ZQHSLOT);
  auto* s = static_cast<ZQSESS*>(zq::platform::allocate_zeroed(bytes));
  if (s == nullptr) return ZQENOMEM;

  s->option_word = -1;
  s->handle_table_offset = static_cast<int32_t>(sizeof(ZQSESS));
  s->scratch_fd = -1;
  apply_start_parameters(s, params, count);
  s->immediate_sort_budget = zq::kDefaultImmediateSortBudget;

  const int32_t result = start_session(s);
  if (result == 0 || result == ZQEDIR) {
    *out = s;
    return result;
  }
  // A stop of a partly made session keeps nothing open; should it fail all
  // the same, the second stop frees the rest.
  if (zqapitrm(s) != 0) (void)zqapitrm(s);
  return result;
}

// Stops a session: 0 when everything was released and the session freed;
// 8 for a NULL session; otherwise the kept failure (84, 2 or the error number
// of a step), with the session left ended and its error block holding the
// triple saved with that failure.
ZQAPI int32_t zqapitrm(ZQSESS* s) noexcept {
  if (s == nullptr) return ZQEARG;
  KeptFailure kept;
  if (s->ended) {
    // The first stop released all it could; free what it had to leave.
    if (s->descriptors != nullptr) close_file_descriptors(s);
    free_handle_objects(s);
    release_session(s, kept);
    free_session(s);
    return 0;
  }

  if (zqppbusy(s) != 0) kept.open_objects(s);
  if (s->document_access != nullptr) kept.open_objects(s);
  release_session(s, kept);
  if (kept.number == 0) {
    free_session(s);
    return 0;
  }
  s->error = kept.triple;
  s->ended = true;
  return kept.number;
}

// Sets a mode of the session (ZQAPFLAGS, ZQAPTRACE, ZQAPMEM, ZQAPOPT).
ZQAPI int32_t zqapimod(ZQSESS* s, int32_t mode, const void* value) noexcept {
  if (s == nullptr) return -200;
  if (mode == ZQAPTRACE) {
    if (value == nullptr) {
      if (s->trace_file != nullptr) std::fclose(s->trace_file);
      s->trace_file = nullptr;
      return 0;
    }
    // The new file is opened first, so a failure keeps the old one.
    std::FILE* file = nullptr;
    if (zq::platform::open_stdio_for_writing(static_cast<const char*>(value), &file) != 0) return -1;
    if (s->trace_file != nullptr) std::fclose(s->trace_file);
    s->trace_file = file;
    return 0;
  }
  if (value == nullptr || mode < ZQAPFLAGS || mode > ZQAPOPT) return zq::fail(s, ZQEARG, zq::WHO_ZQAPIMOD);
  switch (mode) {
    case ZQAPFLAGS:
      std::memcpy(&s->option_word, value, sizeof s->option_word);
      break;
    case ZQAPMEM: {
      int32_t budget;
      std::memcpy(&budget, value, sizeof budget);
      s->immediate_sort_budget = budget < zq::kDefaultImmediateSortBudget ? zq::kDefaultImmediateSortBudget : budget;
      break;
    }
    case ZQAPOPT: {
      uint16_t option;
      std::memcpy(&option, value, sizeof option);
      s->session_option = option;
      break;
    }
  }
  return 0;
}

// Asks a running index build to stop at its next check.
ZQAPI int32_t zqutstpidx(ZQSESS* s) noexcept {
  if (s == nullptr) return -200;
  s->stop_request = 1;
  return 0;
}

ZQAPI int32_t zqubc(ZQSESS* s) noexcept { return s != nullptr && s->stop_request != 0 ? 1 : 0; }

}  // extern "C"
