/*
 * Hands the stop signals to one thread: the constructor blocks them and starts the thread, which
 * sleeps in sigwait until one arrives, runs the ending and dies by that signal. The destructor
 * uses the same wait to stop the thread, setting a flag and then sending it a signal.
 */
#include "mcp/stop_signals.h"

#include <unistd.h>

#include <utility>

namespace mcp {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> ending) : ending(std::move(ending)) {
  const sigset_t set = stop_set();
  // Blocked before the thread is created, because a new thread inherits the mask and sigwait needs
  // its signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, &before);
  watching = pthread_create(&thread, nullptr, &StopSignals::watch, this) == 0;
  // Without a thread to take them, the signals keep their default action.
  if (!watching) pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

StopSignals::~StopSignals() {
  if (!watching) return;
  stopping.store(true, std::memory_order_release);
  // Only wakes sigwait; stopping must already be set, or the thread would take this for a real
  // SIGHUP.
  pthread_kill(thread, SIGHUP);
  pthread_join(thread, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void* StopSignals::watch(void* self) {
  StopSignals& signals = *static_cast<StopSignals*>(self);
  const sigset_t set = stop_set();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  if (signals.stopping.load(std::memory_order_acquire)) return nullptr;
  signals.ending();
  die_by(signal);
}

void die_by(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // The signal is still blocked in the watching thread, so without this raise would leave it
  // pending.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  // Reached only if raise did not end the process; SIGTERM (15) would then give 143.
  _exit(128 + signal);
}

}  // namespace mcp
