// fuzz_support.cc: the working directory, the environment and the session of
// the fuzz targets (fuzz_support.h).
#include "tests/fuzz/fuzz_support.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bpi/platform/os_calls.h"

namespace zq::fuzz {

namespace {

std::string work;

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

void fail_hard(const char* what) {
  std::fprintf(stderr, "fuzz support: %s\n", what);
  std::abort();
}

}  // namespace

void enter_work_directory() {
  if (!work.empty()) return;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/zqfuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) fail_hard("no working directory");
  work = pattern;
  std::atexit(remove_work_directory);
  for (const char* name : {"ZELSEARCH", "ZELCREATE", "ZELTEMP", "HOME"}) ::setenv(name, work.c_str(), 1);
  for (const char* name : {"ZELPATH", "TEMP"}) ::unsetenv(name);
  ::setenv("PATH", "", 1);
  platform::library_calls.dlopen = open_program_only;
  platform::library_calls.dlerror = no_loading_message;
}

const std::string& work_directory() { return work; }

void write_file(const char* name, const uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr) fail_hard("cannot write an input file");
  if (size > 0 && std::fwrite(data, 1, size, f) != size) fail_hard("cannot write an input file");
  if (std::fclose(f) != 0) fail_hard("cannot write an input file");
}

Session::Session() {
  const int32_t started = zqapiini(0, 0, nullptr, 0, &s_);
  if (s_ == nullptr || (started != 0 && started != ZQEDIR)) fail_hard("the session did not start");
}

Session::~Session() {
  if (zqapitrm(s_) != 0) fail_hard("the session did not stop cleanly");
}

std::string Input::take(std::size_t count) {
  if (count > left_) count = left_;
  std::string bytes(reinterpret_cast<const char*>(at_), count);
  at_ += count;
  left_ -= count;
  return bytes;
}

}  // namespace zq::fuzz
