// fuzz_support.h: what every fuzz target shares.
//
// A target works in a temporary directory of its own, made at its start and
// removed at its exit, with the engine's directory variables (ZELSEARCH,
// ZELCREATE, ZELTEMP, HOME) pointing there and PATH empty, so that no file of
// the machine (an installed plug-in table, a message container in the home
// directory) takes part in a run. The library loader is pointed at nothing
// loadable: a library named by the input is never opened; only the program
// itself can be (the engine's own "zq*" rows). Each input gets a session of
// its own, and the session's stop must succeed.
#ifndef ZQ_TESTS_FUZZ_FUZZ_SUPPORT_H
#define ZQ_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "bpi/zq.h"

struct ZQYBT;

namespace zq::fuzz {

// The fuzzer's initialisation (LLVMFuzzerInitialize, in fuzz_support.cc)
// enters the working directory and then runs prepare_target, which a target
// defines when it has more to set up once. The fuzzer reads its flags after
// that call, so relative corpus and file paths among them are made absolute
// there, and without an -artifact_prefix the inputs that fail go to the
// directory the run started in (not into the working directory, which is
// removed at exit).
void prepare_target();

// Reports a broken expectation of a target and aborts, which the fuzzer
// records as a crash with the input.
[[noreturn]] void stop(const char* what);

// The run's working directory, an absolute path.
const std::string& work_directory();

// Writes bytes into the file name of the working directory.
void write_file(const char* name, const uint8_t* data, std::size_t size);

// The value a decimal text of length bytes stands for, worked out apart from
// the engine's scanners: leading blanks and control bytes, then a "-", then
// every digit of the rest (the separators between them counting for nothing),
// held at the int32 range, so that a scanner's wrapped value shows.
int32_t held_decimal(const char* text, std::size_t length);

// A session for one input; aborts when it cannot start or stop.
class Session {
 public:
  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();
  ZQSESS* get() const { return s_; }

 private:
  ZQSESS* s_ = nullptr;
};

// Reads input from the front: a byte, or 0 once it is used up.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : at_(data), left_(size) {}
  uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *at_++;
  }
  uint16_t word() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  // The next count bytes (fewer at the end) as a string.
  std::string take(std::size_t count);
  // Everything left.
  std::string rest() { return take(left_); }
  const uint8_t* data() const { return at_; }
  std::size_t size() const { return left_; }

 private:
  const uint8_t* at_;
  std::size_t left_;
};

// What an open chain gives up to its end; the run stops when more than limit
// bytes come.
std::string read_to_end(ZQSTREAM* chain, std::size_t limit);

// Writes bytes as the file f.dyx and opens it as a dynamic index for
// reading, with 0x08 (a recognised file) when asked: the state, or NULL when
// the open fails.
ZQYBT* open_dyx(ZQSESS* s, const uint8_t* data, std::size_t size, bool recognised);

// The input of the catalog targets: a control byte (bit 0: the data file
// alone, a sequential volume), the data file's length (2 bytes, big-endian),
// the data file, then the index file (the rest). open_catalog writes both
// files and opens them for reading, shared: 0, or -1 after an open that
// failed (with an error, else the run stops).
struct CatalogInput {
  bool sequential;
  std::string data;
  std::string index;
};
CatalogInput catalog_input(const uint8_t* data, std::size_t size);
int32_t open_catalog(ZQSESS* s, const CatalogInput& input, ZQCVOL* volume, ZQCDESC* descriptor);

// What a scripted peer sends, and how much of it one read hands out.
struct Script {
  const uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  std::size_t chunk = 1;
};

// The script's next bytes as a channel's read slot hands them out (length 0
// polls); a read past its end fails with 65.
int32_t read_script(Script* script, ZQNFB* channel, void* buffer, int32_t length);

// A channel laid out by hand over the slots, with the caller's packet buffer
// of size bytes and the peer's version; NULL when there is no memory. The
// caller frees it with std::free.
ZQNFB* hand_channel(ZQSESS* s, ZQNFBREAD read, ZQNFBWRITE write, ZQNFBCLOSE close, uint16_t version,
                    unsigned char* buffer, int32_t size);

}  // namespace zq::fuzz

#endif  // ZQ_TESTS_FUZZ_FUZZ_SUPPORT_H
