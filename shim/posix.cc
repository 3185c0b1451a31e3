#include "shim/posix.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "shim/fatal.h"

extern char** environ;

namespace shim {

namespace {

using Body = void (*)();

void* start_body(void* boxed) {
  Body body = *std::unique_ptr<Body>(static_cast<Body*>(boxed));
  body();
  return nullptr;
}

timespec to_timespec(std::chrono::nanoseconds duration) {
  const std::chrono::seconds whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return timespec{static_cast<time_t>(whole.count()),
                  static_cast<long>((duration - whole).count())};
}

}  // namespace

void PosixServices::spawn_detached(void (*body)()) {
  // A function pointer does not fit a void* portably, so the thread gets a boxed copy.
  std::unique_ptr<Body> boxed = std::make_unique<Body>(body);
  // Termination signals are left to the main thread: the new thread inherits the mask in
  // force while it is created. Under GNUstep the application catches SIGTERM there and
  // terminates in order, so the browser hears "close". AppKit installs no such handler:
  // on macOS a SIGTERM ends the shim at once, whichever thread it reaches, with no "close".
  sigset_t termination, previous;
  sigemptyset(&termination);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, signal);
  pthread_sigmask(SIG_BLOCK, &termination, &previous);
  pthread_t thread;
  const int error = pthread_create(&thread, nullptr, start_body, boxed.get());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) fatal(std::string("failed to spawn thread: ") + std::strerror(error));
  boxed.release();  // the thread owns it now
  pthread_detach(thread);
}

bool PosixServices::file_exists(const std::string& path) {
  // A path with a NUL inside would name a different, shorter path.
  if (path.find('\0') != std::string::npos) return false;
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

void PosixServices::run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The shim ignores SIGPIPE and its threads may block signals; the child starts with
  // the default disposition of SIGPIPE and an empty signal mask, as any program expects.
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return;
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child;
  const int error =
      posix_spawn(&child, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return;
  while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
  }
}

bool PosixServices::process_alive(std::int32_t pid) { return ::kill(pid, 0) == 0; }

void PosixServices::exit_process() { _exit(0); }

void PosixServices::sleep_for(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  timespec left = to_timespec(duration);
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

Instant PosixServices::now() {
#if defined(__APPLE__)
  constexpr clockid_t CLOCK = CLOCK_UPTIME_RAW;
#else
  constexpr clockid_t CLOCK = CLOCK_MONOTONIC;
#endif
  timespec reading;
  clock_gettime(CLOCK, &reading);
  return std::chrono::seconds(reading.tv_sec) + std::chrono::nanoseconds(reading.tv_nsec);
}

}  // namespace shim
