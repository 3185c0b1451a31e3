#pragma once
// The input loop's count of threads parked for want of work and of the wake-ups
// promised them, kept under the loop's lock. A signal goes to whichever parked thread
// wakes first; its wake-up is owed until the lock is about to be released, so the woken
// thread doesn't find the lock still held. Every thread that parks leaves by taking a
// signal or, when none is there, on its own: so parked() plus the signals not yet taken
// is the number of threads waiting, and no count runs below zero.

#include <cstddef>
#include <utility>

namespace mcp::workers {

class Parking {
 public:
  // A thread begins to wait for work; the main thread is never spare.
  void park(bool main) {
    ++waiting;
    if (main) main_waits = true;
  }

  // Promises one parked thread work; false, with nothing changed, when none is parked
  // without a signal.
  bool signal() {
    if (waiting == 0) return false;
    --waiting;
    ++signals;
    ++owed;
    return true;
  }

  // A parked thread takes a signal, if one is there, and stops waiting.
  bool take_signal(bool main) {
    if (signals == 0) return false;
    --signals;
    if (main) main_waits = false;
    return true;
  }

  // A parked thread stops waiting with no signal there: input has ended, or its idle
  // time ran out.
  void leave(bool main) {
    --waiting;
    if (main) main_waits = false;
  }

  // The wake-ups to send now, each once.
  std::size_t take_owed() { return std::exchange(owed, 0); }

  // Parked threads without a signal.
  std::size_t parked() const { return waiting; }

  // Parked threads that may end for want of work: the main thread never does. Once a
  // signal is owed to it, parked() no longer counts it while it still waits.
  std::size_t spare() const { return main_waits && waiting > 0 ? waiting - 1 : waiting; }

 private:
  std::size_t waiting = 0;  // parked and not yet signalled
  std::size_t signals = 0;  // not yet taken by a parked thread
  std::size_t owed = 0;     // wake-ups of those signals not yet sent
  bool main_waits = false;  // the main thread is parked, signalled or not
};

}  // namespace mcp::workers
