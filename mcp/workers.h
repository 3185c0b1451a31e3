#pragma once
// The input loop and the threads that forward its lines, as leader and followers: one
// thread at a time reads input, and once it has a line it forwards that line itself
// and leaves the reading to whichever thread comes free first. When the line's call
// first has to wait (Turn::waiting), with its request on the wire, and no thread has
// taken the reading up yet, the call watches the input's descriptor while it waits
// (Jobs::watchable_input), and only once input comes does it wake a parked thread (or
// start one) to read; where input can't be watched, it does so at once. So neither a
// wake-up nor a thread's start lies on a message's way out, a call that ends before
// more input comes costs none, and input is read while calls wait. At the latest when
// the call returns, its thread reads on itself. At most Settings::threads threads
// exist; lines beyond what they can take wait in order, read but not yet sent: with
// no thread left to read on, the reader keeps reading and the line waits for a busy
// thread. A thread that cannot be started is no fault: its line waits for a busy
// thread to be free, or, with none, the reader forwards it and reads on afterwards. A
// line that holds later lines (an initialize request) lets none of them go until it
// has settled. A line that goes on for long without holding the agent (a stream that
// only listens) may leave the bound, so that other lines still find a thread; at most
// Settings::lingering lines at once do. Parked threads beyond a few end after a second
// without work; so do the few kept, once they have worked, each with a new thread in its
// place (only a thread's end gives back what the allocator caches for it).
//
// run() is called once, by the main thread, which is one of the workers and the one
// that returns; the Jobs are called from any of the threads, several at once.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mcp::workers {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Time as parked threads see it, so that a test can run their idle expiry on a fake
// clock. Waits are on the loop's own condition variable, under its lock.
class Time {
 public:
  virtual ~Time() = default;
  virtual Instant now() = 0;
  // Until the condition is notified or now() reaches the deadline; may return early.
  virtual void wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                          Instant deadline) = 0;
};
Time& system_time();

// Handed to Jobs::run with each line.
class Turn {
 public:
  virtual ~Turn() = default;
  // The line's number in input, from 1.
  virtual std::uint64_t number() const = 0;
  // The line has what the agent waits for; later calls do nothing.
  virtual void settle() = 0;
  // The line's call is about to wait, after working until now: when its thread read the
  // line and no other thread has taken up the reading since, one is woken (or started)
  // to read on, or, where input can be watched (Jobs::watchable_input), the descriptor
  // to watch is returned: once it is readable, input_came(). -1 when there is nothing
  // to watch; a line that never waits has its thread read on when it returns.
  virtual int waiting() = 0;
  // The descriptor waiting() returned is readable (or closed), or the line's thread is
  // about to block elsewhere (on output), before or after waiting(): a thread is woken
  // (or started) to read, unless one took up the reading meanwhile.
  virtual void input_came() = 0;
  // The line will run on for long without holding the agent: its thread leaves the
  // bound on threads until it returns. False, with nothing changed, when as many lines
  // as Settings::lingering already do, or when no thread would be left to read input
  // and run lines. Called once at most.
  virtual bool linger() = 0;
};

// What the loop does with input, supplied by the program (or a test).
class Jobs {
 public:
  virtual ~Jobs() = default;
  // The next line; nullopt at the end of input. Called by one thread at a time.
  virtual std::optional<std::string> read() = 0;
  // Whether no later line may go out until this one has settled.
  virtual bool holds_later_lines(std::string_view line) = 0;
  // The descriptor read() reads, which turns readable when it has more to give, while
  // nothing read is held back; nullopt when there is none, or read() holds input read
  // already. Called under the loop's lock, while no thread is in read().
  virtual std::optional<int> watchable_input() { return std::nullopt; }
  // Forwards one line; it settles at the latest when this returns.
  virtual void run(std::string line, Instant read_at, Turn& turn) = 0;
  // Called once, when input has ended and every line has settled: whatever still runs
  // (a stream after its response) is to be ended.
  virtual void end_open() = 0;
  // Called when parked threads have ended for want of work, by the last of them.
  virtual void rested() {}
};

struct Settings {
  std::size_t threads = 256;    // at most, the calling thread included, lingering lines' aside
  std::size_t lingering = 0;    // lines that may linger at once
  std::size_t parked_kept = 4;  // parked threads that wait for work however long, once new
  std::chrono::milliseconds idle_limit{1000};  // after which the others end
  // Read ahead at most, before the reader waits for the queue to shrink (one line
  // always fits).
  std::size_t queued_lines = 65536;
  std::size_t queued_bytes = std::size_t{64} << 20;
  Time* time = nullptr;  // the system's when null
  // Starts a thread as pthread_create does (0 or the error); pthread_create when empty.
  std::function<int(pthread_t*, void* (*)(void*), void*)> start;
};

// Reads and forwards until input has ended, every line has settled and every thread
// but the caller's has ended.
void run(Jobs& jobs, const Settings& settings = {});

}  // namespace mcp::workers
