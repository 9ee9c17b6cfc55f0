// programs.cc: starting a program without waiting for it (zqutst).
//
// The program never goes through a shell. Its argument vector is built here:
// the program name first, taken whole, then the words of the argument text:
//   - blanks and tabs separate words;
//   - a double quote starts or ends a group in which blanks are ordinary;
//     the quotes themselves are dropped, and "" is an empty word;
//   - every other character, ; | > < $ ` & * and the backslash included, is
//     itself, so no argument can run a command or name other files.
// The program is found as a shell would find it (PATH, unless the name holds
// a "/") and runs on its own (platform/process.h): the host has no child to
// reap, and none of its signal dispositions changes.
#include <cstring>

#include "bpi/platform/memory.h"
#include "bpi/platform/process.h"
#include "bpi/runtime/session.h"
#include "bpi/who.h"
#include "bpi/zq.h"

namespace {

using zq::fail;
namespace platform = zq::platform;

// Start modes this system cannot provide: any of these bits is refused.
constexpr int32_t kUnsupportedFlags = 0x23;

// Results of zqutst besides 0 and -1.
constexpr int32_t kNoMemory = -3;

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// Splits text into words by the rules above. With out and words given, the
// words are written NUL-terminated into out (room: strlen(text) plus one byte
// a word) and words[i] points at the i-th. Returns the number of words.
std::size_t split_words(const char* text, char* out, char** words) noexcept {
  std::size_t count = 0;
  std::size_t at = 0;
  std::size_t written = 0;
  for (;;) {
    while (is_blank(text[at])) ++at;
    if (text[at] == '\0') return count;
    if (words != nullptr) words[count] = out + written;
    bool quoted = false;
    for (; text[at] != '\0' && (quoted || !is_blank(text[at])); ++at) {
      if (text[at] == '"') {
        quoted = !quoted;
      } else {
        if (out != nullptr) out[written] = text[at];
        ++written;
      }
    }
    if (out != nullptr) out[written] = '\0';
    ++written;
    ++count;
  }
}

// The argument vector in one heap block: the pointers (NULL-terminated),
// then the program name, then the words. Released when it goes out of scope.
struct ArgumentVector {
  char** words = nullptr;

  ArgumentVector() = default;
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;
  ~ArgumentVector() { platform::release(words); }
};

// Builds the vector of program and arguments (NULL: none). A program name
// wholly in double quotes loses them, as it would in a command line. false
// when there is no memory for it.
[[nodiscard]] bool build_vector(const char* program, const char* arguments, ArgumentVector* vector) noexcept {
  std::size_t program_length = std::strlen(program);
  if (program_length >= 2 && program[0] == '"' && program[program_length - 1] == '"') {
    ++program;
    program_length -= 2;
  }
  if (arguments == nullptr) arguments = "";
  const std::size_t count = split_words(arguments, nullptr, nullptr);
  const std::size_t pointer_bytes = (count + 2) * sizeof(char*);
  const std::size_t text_bytes = program_length + 1 + std::strlen(arguments) + count;
  auto* block = static_cast<char*>(platform::allocate(pointer_bytes + text_bytes));
  if (block == nullptr) return false;
  auto** words = reinterpret_cast<char**>(block);
  char* text = block + pointer_bytes;
  std::memcpy(text, program, program_length);
  text[program_length] = '\0';
  words[0] = text;
  (void)split_words(arguments, text + program_length + 1, words + 1);
  words[count + 1] = nullptr;
  vector->words = words;
  return true;
}

}  // namespace

extern "C" {

// Starts program with the words of arguments (see above) and returns at once.
// The callback, when given, is called with user first (before the name is
// looked at). Returns 0 once the program runs; otherwise:
//   -1  error 62 (who 394) for flags with any of the bits 0x23, which ask for
//       start modes this system has not got; error 8 (who 394) for a NULL or
//       empty program name; error 47, or 14 for lack of memory, when the
//       system cannot start it (who 383, the errno as sub-code: ENOENT for a
//       program not found, EACCES for one not executable, ...);
//   -3  error 14 (who 394): no memory for the argument vector.
// (The -4 of a command line whose memory cannot be locked does not occur
// here.) Other flag bits are ignored. A NULL session gives -1.
ZQAPI int32_t zqutst(ZQSESS* s, const char* program, const char* arguments, int32_t flags, ZQUTSTCB callback,
                     void* user) noexcept {
  if (s == nullptr) return -1;
  if ((flags & kUnsupportedFlags) != 0) return fail(s, ZQENOTSUP, zq::WHO_ZQUTST);
  if (callback != nullptr) callback(user);
  if (program == nullptr || program[0] == '\0') return fail(s, ZQEARG, zq::WHO_ZQUTST);
  ArgumentVector vector;
  if (!build_vector(program, arguments, &vector)) {
    (void)fail(s, ZQENOMEM, zq::WHO_ZQUTST);
    return kNoMemory;
  }
  const int result = platform::start_detached_program(vector.words[0], vector.words);
  if (result != 0) return fail(s, platform::start_error_number(-result), zq::WHO_ZQUTST_START, -result);
  return 0;
}

}  // extern "C"
