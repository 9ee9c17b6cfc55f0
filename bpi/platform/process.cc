// process.cc: process services over POSIX: the process id, and starting a
// program that the engine does not wait for.
//
// A program is started in two steps:
//
//   host --fork--> intermediate child --posix_spawnp--> program
//
// The intermediate child exits as soon as posix_spawnp has answered, and the
// host waits for that child alone. The program, orphaned at once, is adopted
// by init (or the nearest subreaper), which reaps it when it ends: the host is
// left with no zombie, and its SIGCHLD disposition is never touched. (Setting
// SIGCHLD to SIG_IGN is the other way to be rid of zombies; it would break a
// host that waits for children of its own.)
//
// posix_spawnp answers only after the program's exec has succeeded or failed
// (glibc 2.24 and later start it with CLONE_VFORK and pass the exec error
// back), so its result tells whether the program runs. The intermediate child
// hands that result to the host through a pipe opened close-on-exec: the
// program never holds the write end, and the host's read ends when the child
// exits. Nothing goes through a shell, so no character of an argument has a
// meaning beyond itself.
//
// In the intermediate child only the forking thread survives; it calls
// nothing but posix_spawnp, write and _exit, which take no lock another
// thread of the host could have held at the fork. Everything they need (the
// argument vector, the spawn attributes) is built before the fork.
#include "bpi/platform/process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "bpi/platform/os_calls.h"
#include "bpi/zq.h"

namespace zq::platform {

ProcessCalls process_calls = {::getpid, ::fork, ::pipe2, ::waitpid, ::posix_spawnp,
                              ::read,   ::write, ::close, ::_exit};

std::int32_t process_id() noexcept { return static_cast<std::int32_t>(process_calls.getpid()); }

namespace {

// Exit statuses of the intermediate child.
constexpr int kChildStarted = 0;
constexpr int kChildFailed = 1;

// Signals blocked in the calling thread and signals the host ignores (SIGPIPE
// most often) would pass through fork and exec to the program; it gets an
// empty mask and every signal at its default action instead.
[[nodiscard]] int prepare_attributes(posix_spawnattr_t* attributes) noexcept {
  int error = posix_spawnattr_init(attributes);
  if (error != 0) return error;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  error = posix_spawnattr_setsigmask(attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(attributes, &all);
  if (error == 0) {
    error = posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (error != 0) posix_spawnattr_destroy(attributes);
  return error;
}

// The intermediate child: starts the program, writes posix_spawnp's error (if
// any) into the pipe and ends without running the host's exit handlers or
// flushing its stdio buffers, which belong to the host.
[[noreturn]] void run_intermediate_child(int report_fd, const char* file, char* const* arguments,
                                         const posix_spawnattr_t* attributes) noexcept {
  pid_t program = 0;
  const int error = process_calls.posix_spawnp(&program, file, nullptr, attributes, arguments, environ);
  if (error != 0) (void)process_calls.write(report_fd, &error, sizeof error);
  process_calls._exit(error == 0 ? kChildStarted : kChildFailed);
  __builtin_unreachable();  // a replaced _exit that returns would be a test's fault
}

// Reads the child's report: the error of a failed start, or 0 when the pipe
// closed with nothing in it. EINTR is retried; a failed read counts as no
// report, and the child's exit status decides.
int read_report(int report_fd) noexcept {
  int error = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&error);
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = process_calls.read(report_fd, bytes + got, sizeof error - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return got == sizeof error ? error : 0;
}

// Waits for the intermediate child. Returns its exit status, or -1 when it
// cannot be had: when the host ignores SIGCHLD the system reaps the child
// itself, and a host's SIGCHLD handler may reap it with wait(); waitpid then
// says ECHILD, which only means the child is gone.
int wait_for_child(pid_t child) noexcept {
  int status = 0;
  for (;;) {
    if (process_calls.waitpid(child, &status, 0) == child) break;
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return kChildFailed;  // killed before it could report
}

}  // namespace

int start_detached_program(const char* file, char* const* arguments) noexcept {
  if (file == nullptr || arguments == nullptr || arguments[0] == nullptr) return -EINVAL;
  posix_spawnattr_t attributes;
  const int prepared = prepare_attributes(&attributes);
  if (prepared != 0) return -prepared;

  int report[2];
  if (process_calls.pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    posix_spawnattr_destroy(&attributes);
    return -error;
  }
  const pid_t child = process_calls.fork();
  if (child == 0) {
    (void)process_calls.close(report[0]);
    run_intermediate_child(report[1], file, arguments, &attributes);
  }
  const int fork_error = errno;
  (void)process_calls.close(report[1]);
  posix_spawnattr_destroy(&attributes);
  if (child < 0) {
    (void)process_calls.close(report[0]);
    return -fork_error;
  }

  const int reported = read_report(report[0]);
  (void)process_calls.close(report[0]);
  const int status = wait_for_child(child);
  if (reported != 0) return -reported;
  // No report and a child that did not end cleanly: it may have died before
  // posix_spawnp answered, so the start cannot be taken as made.
  if (status != -1 && status != kChildStarted) return -ECHILD;
  return 0;
}

std::int32_t start_error_number(int error) noexcept { return error == ENOMEM ? ZQENOMEM : ZQEEXEC; }

}  // namespace zq::platform
