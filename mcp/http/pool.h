#pragma once
// What calls hold while they run: idle curl handles, each with at most one kept-alive
// connection, shared by every worker, and the descriptor slots that keep the calls in
// flight within what the process may open. Both are safe for concurrent use; their
// locks are held for a scan or a count only, never across network I/O, and a
// connection is closed outside the lock.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/http/curl.h"

namespace mcp::http {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t MAX_IDLE = 10;
inline constexpr std::size_t MAX_IDLE_PER_HOST = 3;
inline constexpr std::chrono::seconds MAX_IDLE_AGE{15};

// Calls in flight, held within what the descriptors allow. Each needs its socket,
// the wake-up socket pair of the multi handle it is performed on, and a second pair
// while its resolver thread looks up a name; an idle handle in the pool keeps its
// pair and its connection.
class Slots {
 public:
  static constexpr std::size_t PER_CALL = 5;
  static constexpr std::size_t PER_IDLE = 3;

  // 0 descriptors: no bound. Whatever the figure, one call can always go.
  Slots(std::size_t descriptors, std::size_t idle)
      : bounded(descriptors != 0),
        free(std::max<std::size_t>(
            1, (descriptors - std::min(descriptors, idle * PER_IDLE)) / PER_CALL)) {}
  std::size_t at_once() const { return bounded ? free : 0; }  // before any call

  // False when the deadline passed first.
  bool take(Clock::time_point deadline) {
    if (!bounded) return true;
    std::unique_lock lock(mutex);
    if (!freed.wait_until(lock, deadline, [&] { return free > 0; })) return false;
    --free;
    return true;
  }

  void give() {
    if (!bounded) return;
    {
      std::scoped_lock lock(mutex);
      ++free;
    }
    freed.notify_one();
  }

 private:
  bool bounded = false;
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t free = 0;
};

// One slot, given back on every path.
class Slot {
 public:
  explicit Slot(Slots& slots) : slots(slots) {}
  ~Slot() {
    if (held) slots.give();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool take(Clock::time_point deadline) {
    held = slots.take(deadline);
    return held;
  }

 private:
  Slots& slots;
  bool held = false;
};

// Idle curl handles, each holding at most one kept-alive connection to the origin
// it was last used for. Handles leave the pool whole, so one thread owns each.
class Pool {
 public:
  // A handle last used for this origin, the newest such, or a new one.
  Handle take(const std::string& origin);
  // Keeps a handle whose answer was read to its end, within the limits on idle ones.
  void give(Handle handle, std::string origin);

 private:
  struct Idle {
    std::string origin;
    Handle handle;
    Clock::time_point since;
  };

  void drop_stale(std::vector<Handle>& dropped) {
    const Clock::time_point limit = Clock::now() - MAX_IDLE_AGE;
    while (!idle.empty() && idle.front().since < limit) {
      dropped.push_back(std::move(idle.front().handle));
      idle.pop_front();
    }
  }

  std::mutex mutex;
  std::deque<Idle> idle;  // oldest first
};

}  // namespace mcp::http
