#pragma once
// SIGTERM, SIGINT and SIGHUP, which ask the bridge to stop: blocked in every thread
// and taken by one thread of their own, which runs the program's ending for the first
// of them and then ends the process by that signal, as its default action would
// have, so the exit status shows it. POSIX only: sigwait, no signal handler.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>

namespace mcp {

class StopSignals {
 public:
  // Starts watching. Call before any other thread exists, so that every thread
  // started later has the signals blocked too. ending runs on the watching thread.
  explicit StopSignals(std::function<void()> ending);
  // Stops watching, for an end without a signal; a signal being handled ends the
  // process while this waits for it.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static void* watch(void* self);

  std::function<void()> ending;
  sigset_t before;  // the mask of the thread that started watching
  pthread_t thread;
  bool watching = false;
  std::atomic<bool> stopping{false};
};

// Ends the process by this signal, its default action restored and the signal let
// through to the calling thread.
[[noreturn]] void die_by(int signal);

}  // namespace mcp
