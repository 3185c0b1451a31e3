#pragma once
// What calls hold while they run: curl handles, each with at most one kept-alive
// connection, and the descriptor slots that keep the calls in flight within what the
// process may open. A handle that goes idle keeps its connection and its call's slot,
// so the next call reuses both; a call that finds no free slot closes the oldest idle
// handle to take its slot, so idle connections never keep a call waiting. Safe for
// concurrent use: the lock is held for a scan or a count only, never across network
// I/O, and connections are closed outside it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/http/curl.h"

namespace mcp::http {

using Clock = std::chrono::steady_clock;

// No idle connection is kept past the endpoint's keep-alive.
inline constexpr std::chrono::seconds MAX_IDLE_AGE{15};
// After a burst, the idle connections beyond these few go once idle this long.
inline constexpr std::size_t KEPT_IDLE = 4;
inline constexpr std::chrono::seconds SHORT_IDLE{1};
// Once the calls have rested, only one: each idle connection holds tens of KiB of the
// library's (its handles, buffers and tables).
inline constexpr std::size_t KEPT_AT_REST = 1;

class Pool;

// A call's handle and its slot, given back on every path: kept idle after keep(),
// else closed with its connection.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  explicit operator bool() const { return static_cast<bool>(handle); }  // false: timed out
  Handle& get() { return handle; }
  // The answer was read to its end: the connection, now to origin, is worth keeping.
  void keep(std::string origin);

 private:
  friend class Pool;
  Lease(Pool* pool, Handle handle) : pool(pool), handle(std::move(handle)) {}
  Pool* pool;
  Handle handle;
  std::optional<std::string> kept;  // the origin, when kept
};

class Pool {
 public:
  using Now = std::function<Clock::time_point()>;
  // A call needs its socket, the wake-up socket pair of the multi handle it is
  // performed on, and a second pair while its resolver thread looks up a name; an
  // idle handle holds less.
  static constexpr std::size_t PER_CALL = 5;

  // 0 descriptors: no bound. Whatever the figure, one call can always go. now: the
  // clock that idle times are read on.
  explicit Pool(std::size_t descriptors, Now now = Clock::now);
  // Calls at once within the descriptors; 0 when unbounded.
  std::size_t at_once() const { return bounded ? slots : 0; }

  // A handle last used for origin, the newest such; else a new one in a free slot or
  // in the slot of the oldest idle handle, which closes; else, once one of those
  // comes, before deadline. Empty when the deadline passed first.
  [[nodiscard]] Lease take(const std::string& origin, Clock::time_point deadline);

  // Closes the idle handles but the newest KEPT_AT_REST, whatever their idle time: the
  // calls have rested.
  void rest();

  std::size_t idle_count() const;  // for the tests of these rules

 private:
  friend class Lease;
  struct Idle {
    std::string origin;
    Handle handle;
    Clock::time_point since;
  };

  void give(Handle handle, std::string origin);
  void end();  // a call's slot freed, its handle already closed
  // Moves the handles idle for too long into closing, each freeing its slot.
  void drop_stale(std::vector<Handle>& closing);

  const bool bounded;
  const std::size_t slots;
  const Now now;
  mutable std::mutex mutex;
  std::condition_variable changed;  // a slot freed or a handle went idle
  std::size_t free;                 // slots held by neither a call nor an idle handle
  std::deque<Idle> idle;            // oldest first
};

}  // namespace mcp::http
