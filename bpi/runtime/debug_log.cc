// debug_log.cc: the process-wide debug log "zqdbg" (zqdbg, zqdbgend).
//
// One C stdio file shared by every session of the process, opened by the
// first line written to it and closed at the end of any session (zqdbgend,
// from zqapitrm). States:
//   closed -> open    [zqdbg, which writes the start line "------ PID n:
//                      starting -----" first]
//   open   -> closed  [zqdbgend, after the end line "----- PID n: ending -----"]
// The file is "zqdbg" in the working directory or, when that cannot be opened,
// in the session's temporary directory; it is appended to and never truncated,
// so runs of several processes follow one another in it. Lines go through the
// stdio printer (LF as CR LF) and are flushed one by one, so that the log is
// complete up to a crash.
//
// Sessions on different threads share the file: one process-wide mutex is
// held around each open, line and close, so that a session's stop never
// closes the file under another thread's line, and lines never interleave.
#include "bpi/runtime/debug_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bpi/platform/files.h"
#include "bpi/platform/memory.h"
#include "bpi/platform/process.h"
#include "bpi/runtime/formatted_print.h"
#include "bpi/runtime/session.h"

namespace {

namespace platform = zq::platform;

constexpr char kLogName[] = "zqdbg";
constexpr char kStartLine[] = "\n------ PID %d: starting -----\n";
constexpr char kEndLine[] = "----- PID %d: ending -----\n\n";

// zqdbg's answer to a NULL session: positive, unlike the -200 of the engine's
// other operations.
constexpr int32_t kNoSession = 200;

std::mutex debug_log_mutex;      // held around every use of debug_log
std::FILE* debug_log = nullptr;  // the open log, or NULL

// Opens the log in the temporary directory, whose text ends in "/". The
// stream, or NULL when it cannot be opened (or the path not be built).
std::FILE* open_in_temporary_directory(const char* directory) noexcept {
  const std::size_t length = std::strlen(directory);
  auto* path = static_cast<char*>(platform::allocate(length + sizeof kLogName));
  if (path == nullptr) return nullptr;
  std::memcpy(path, directory, length);
  std::memcpy(path + length, kLogName, sizeof kLogName);
  std::FILE* file = nullptr;
  const int opened = platform::open_stdio_for_appending(path, &file);
  platform::release(path);
  return opened == 0 ? file : nullptr;
}

// Opens the log when it is closed and writes one line from words; the
// caller holds debug_log_mutex. The result is zqdbg's.
int32_t write_line(ZQSESS* s, const char* format, const zq::FormatWords& words) noexcept {
  const int saved_errno = errno;
  if (debug_log == nullptr) {
    if (platform::open_stdio_for_appending(kLogName, &debug_log) != 0) {
      if (s->temporary_directory != nullptr) {
        debug_log = open_in_temporary_directory(s->temporary_directory);
        if (debug_log == nullptr) {
          errno = saved_errno;
          return -1;
        }
      }
    }
    if (debug_log != nullptr) {
      const int32_t pid = platform::process_id();
      (void)zqufprnt(s, debug_log, kStartLine, &pid);
    }
    errno = saved_errno;
  }
  const int32_t result = zq::print_words_to_file(s, debug_log, format, words);
  if (debug_log != nullptr) (void)std::fflush(debug_log);
  errno = saved_errno;
  return result;
}

}  // namespace

extern "C" {

// Returns the stdio printer's result (0), -1 when the log cannot be opened,
// 200 for a NULL session. When the working directory refuses the log and the
// session has no temporary directory, the printer is handed no file and sets
// error 8 (WHO_STDIO_PRINTER); a refusal in the temporary directory itself
// returns -1 with the error block untouched. errno is as the caller left it,
// also for a %Fe in the line, whatever the opening did to it.
ZQAPI int32_t zqdbg(ZQSESS* s, const char* format, ...) noexcept {
  if (s == nullptr) return kNoSession;
  zq::FormatWords words;
  std::va_list args;
  va_start(args, format);
  zq::take_format_words(format, &args, &words);
  va_end(args);
  const std::lock_guard<std::mutex> hold(debug_log_mutex);
  return write_line(s, format, words);
}

}  // extern "C"

void zqdbgend(ZQSESS* s) noexcept {
  const std::lock_guard<std::mutex> hold(debug_log_mutex);
  if (debug_log == nullptr) return;
  const int saved_errno = errno;
  const int32_t pid = platform::process_id();
  zq::FormatWords words;
  words.word[0] = &pid;
  words.count = 1;
  (void)write_line(s, kEndLine, words);
  (void)std::fclose(debug_log);
  debug_log = nullptr;
  errno = saved_errno;
}
