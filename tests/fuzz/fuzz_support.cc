// fuzz_support.cc: the working directory, the environment and the session of
// the fuzz targets (fuzz_support.h).
#include "tests/fuzz/fuzz_support.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bpi/index/dynamic_index.h"
#include "bpi/platform/os_calls.h"
#include "bpi/runtime/session.h"

namespace zq::fuzz {

namespace {

std::string work;

// nftw calls this for each entry; remove takes files and empty directories alike, and a failure's
// non-zero result ends the walk. FTW_DEPTH brings a directory's contents before the directory
// itself.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void remove_work_directory() {
  if (work.empty() || ::chdir("/") != 0) return;
  (void)::nftw(work.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The loader opens the program itself and nothing else.
void* open_program_only(const char* path, int flags) { return path == nullptr ? ::dlopen(nullptr, flags) : nullptr; }
char* no_loading_message() {
  static char text[] = "libraries are not loaded by the fuzz targets";
  return text;
}

// The fuzzer's arguments with relative paths made absolute against start.
std::vector<std::string> arguments;
// Points into the strings of arguments. Both vectors live at namespace scope because argv keeps
// using them after the initialisation returns.
std::vector<char*> argument_words;

void make_paths_absolute(int* argc, char*** argv, const std::string& start) {
  bool artifact_prefix = false;
  for (int i = 0; i < *argc; ++i) {
    std::string argument = (*argv)[i];
    // The program's name and the options stay as they are: started in /home/u, "corpus" becomes
    // "/home/u/corpus".
    if (i > 0 && !argument.empty() && argument[0] != '-' && argument[0] != '/') argument = start + "/" + argument;
    for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict=", "-seed_inputs="}) {
      const std::size_t length = std::strlen(flag);
      // An empty value is left alone: "-dict=" stays, while "-dict=x.dict" becomes
      // "-dict=/home/u/x.dict".
      if (argument.compare(0, length, flag) == 0 && argument.size() > length && argument[length] != '/') {
        argument.insert(length, start + "/");
      }
    }
    if (argument.rfind("-artifact_prefix=", 0) == 0) artifact_prefix = true;
    arguments.push_back(argument);
  }
  // The fuzzer puts the prefix directly before the file name, so the closing slash is what makes
  // it a directory.
  if (!artifact_prefix) arguments.push_back("-artifact_prefix=" + start + "/");
  // Taken only once arguments has its last element: a later push_back could move the strings and
  // leave these pointers dangling.
  for (std::string& argument : arguments) argument_words.push_back(argument.data());
  argument_words.push_back(nullptr);
  *argc = static_cast<int>(arguments.size());
  *argv = argument_words.data();
}

void enter_work_directory(int* argc, char*** argv) {
  char start[4096];
  // Must come before the chdir below, after which the starting directory can no longer be asked
  // for.
  if (::getcwd(start, sizeof start) == nullptr) stop("no current directory");
  make_paths_absolute(argc, argv, start);
  const char* base = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over, since the path must still hold after remove_work_directory
  // has moved to "/".
  std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/zqfuzz-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then names the directory made.
  if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) stop("no working directory");
  work = pattern;
  std::atexit(remove_work_directory);
  for (const char* name : {"ZELSEARCH", "ZELCREATE", "ZELTEMP", "HOME"}) ::setenv(name, work.c_str(), 1);
  for (const char* name : {"ZELPATH", "TEMP"}) ::unsetenv(name);
  ::setenv("PATH", "", 1);
  // Both slots change together: a refused open never reaches the real loader, whose dlerror would
  // then have no message for it.
  platform::library_calls.dlopen = open_program_only;
  platform::library_calls.dlerror = no_loading_message;
}

}  // namespace

void stop(const char* what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::abort();
}

// Weak, so that a target's own definition wins at link time and targets without one still link.
__attribute__((weak)) void prepare_target() {}

const std::string& work_directory() { return work; }

void write_file(const char* name, const uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr) stop("cannot write an input file");
  // An empty input skips the write but still leaves an empty file, replacing the previous input's.
  if (size > 0 && std::fwrite(data, 1, size, f) != size) stop("cannot write an input file");
  // Buffered bytes may reach the file only here, so a late write error shows in this result.
  if (std::fclose(f) != 0) stop("cannot write an input file");
}

Session::Session() {
  const int32_t started = zqapiini(0, 0, nullptr, 0, &s_);
  // ZQEDIR is accepted as long as a session was handed out; any other non-zero result stops the
  // run.
  if (s_ == nullptr || (started != 0 && started != ZQEDIR)) stop("the session did not start");
}

Session::~Session() {
  if (zqapitrm(s_) != 0) stop("the session did not stop cleanly");
}

int32_t held_decimal(const char* text, std::size_t length) {
  std::size_t at = 0;
  while (at < length && text[at] != '\0' && static_cast<unsigned char>(text[at]) <= ' ') ++at;
  const bool negative = at < length && text[at] == '-';
  // Holding the magnitude here keeps the next step, times 10 plus a digit, well inside int64,
  // however many digits follow.
  constexpr int64_t kBeyond = int64_t{1} << 40;  // past the range either way
  int64_t magnitude = 0;
  for (; at < length; ++at) {
    // Other characters are skipped, not taken as the end: "-1,234" gives -1234, and a text without
    // digits gives 0.
    if (text[at] >= '0' && text[at] <= '9') magnitude = std::min(magnitude * 10 + (text[at] - '0'), kBeyond);
  }
  return static_cast<int32_t>(std::clamp<int64_t>(negative ? -magnitude : magnitude, INT32_MIN, INT32_MAX));
}

std::string Input::take(std::size_t count) {
  if (count > left_) count = left_;
  std::string bytes(reinterpret_cast<const char*>(at_), count);
  at_ += count;
  left_ -= count;
  return bytes;
}

std::string read_to_end(ZQSTREAM* chain, std::size_t limit) {
  std::string got;
  for (int32_t c = ZQFGETC(chain); c >= 0; c = ZQFGETC(chain)) {
    got.push_back(static_cast<char>(c));
    // Checked after the byte is added: exactly limit bytes pass, one more stops the run, so an
    // endless chain cannot hang it.
    if (got.size() > limit) stop("a chain read more bytes than its input stands for");
  }
  return got;
}

CatalogInput catalog_input(const uint8_t* data, std::size_t size) {
  Input input(data, size);
  CatalogInput catalog;
  catalog.sequential = (input.byte() & 1) != 0;
  // With 7 bytes left after the length, a length of 5 gives 5 data and 2 index bytes; a length of
  // 300 gives all 7 to data and leaves index empty.
  const std::size_t data_size = input.word();
  catalog.data = input.take(data_size);
  catalog.index = input.rest();
  return catalog;
}

ZQYBT* open_dyx(ZQSESS* s, const uint8_t* data, std::size_t size, bool recognised) {
  write_file("f.dyx", data, size);
  ZQYBT* t = nullptr;
  const int32_t flags = zq::dyx::kRead | (recognised ? zq::dyx::kRecognised : 0);
  return zqyiobop(s, "f.dyx", flags, &t) == 0 ? t : nullptr;
}

int32_t open_catalog(ZQSESS* s, const CatalogInput& input, ZQCVOL* volume, ZQCDESC* descriptor) {
  constexpr const char* kDataPath = "input.dat";
  constexpr const char* kIndexPath = "input.cix";
  write_file(kDataPath, reinterpret_cast<const uint8_t*>(input.data.data()), input.data.size());
  write_file(kIndexPath, reinterpret_cast<const uint8_t*>(input.index.data()), input.index.size());
  if (zqcvopen(s, kDataPath, input.sequential ? nullptr : kIndexPath, volume, descriptor, ZQRFREAD | ZQRFSHARED) ==
      0) {
    return 0;
  }
  if (zqegerr(s) == 0) stop("a failed open without an error");
  return -1;
}

int32_t read_script(Script* script, ZQNFB* channel, void* buffer, int32_t length) {
  const std::size_t left = script->size - script->at;
  // A poll consumes nothing.
  if (length == 0) return left > 0 ? 1 : 0;
  if (left == 0) return zq::fail(channel->session, ZQENET, 9999, 1);
  std::size_t n = left < static_cast<std::size_t>(length) ? left : static_cast<std::size_t>(length);
  // The smallest of three wins: 40 bytes left, length 100 and chunk 7 hand out 7. A chunk of 0
  // would return 0 without ever advancing.
  if (n > script->chunk) n = script->chunk;
  std::memcpy(buffer, script->bytes + script->at, n);
  script->at += n;
  return static_cast<int32_t>(n);
}

ZQNFB* hand_channel(ZQSESS* s, ZQNFBREAD read, ZQNFBWRITE write, ZQNFBCLOSE close, uint16_t version,
                    unsigned char* buffer, int32_t size) {
  // calloc leaves the fields not set below at zero.
  auto* channel = static_cast<ZQNFB*>(std::calloc(1, sizeof(ZQNFB)));
  if (channel == nullptr) return nullptr;
  channel->chclose = close;
  channel->chread = read;
  channel->chwrite = write;
  channel->end = -1;
  channel->session = s;
  channel->peer_version = version;
  channel->packet_size = size;
  // Kept as a pointer, not copied, so the buffer must stay valid while the channel is used.
  channel->owned_buffer = buffer;
  channel->flags = ZQNFOWNBUF;
  return channel;
}

}  // namespace zq::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  zq::fuzz::enter_work_directory(argc, argv);
  zq::fuzz::prepare_target();
  return 0;
}
