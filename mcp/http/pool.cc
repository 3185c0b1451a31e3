/*
 * Lends out curl handles, with the idle queue and the free count guarded by one mutex. take()
 * tries an idle handle of the same origin, then a free slot, then the oldest idle handle, and
 * otherwise waits on changed. A Lease's destructor ends the loan, through give() after keep() and
 * through end() without it.
 */
#include "mcp/http/pool.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace mcp::http {

Lease::Lease(Lease&& other) noexcept
    : pool(std::exchange(other.pool, nullptr)),
      handle(std::move(other.handle)),
      kept(std::move(other.kept)) {}

Lease::~Lease() {
  if (pool == nullptr || !handle) return;
  if (kept) {
    pool->give(std::move(handle), std::move(*kept));
    return;
  }
  // The connection closes before its slot is free for another.
  handle = {};
  pool->end();
}

void Lease::keep(std::string origin) { kept = std::move(origin); }

// The division rounds down: 1024 descriptors give 204 slots, and 4 would give none, hence the
// floor of one.
Pool::Pool(std::size_t descriptors, Now now)
    : bounded(descriptors != 0),
      slots(std::max<std::size_t>(1, descriptors / PER_CALL)),
      now(std::move(now)),
      free(slots) {}

Lease Pool::take(const std::string& origin, Clock::time_point deadline) {
  std::vector<Handle> closing;
  Handle found;
  bool fresh = false;
  bool others_freed = false;  // stale handles freed slots this call did not take
  {
    std::unique_lock lock(mutex);
    while (true) {
      drop_stale(closing);
      others_freed = others_freed || !closing.empty();
      auto same = std::find_if(idle.rbegin(), idle.rend(),
                               [&](const Idle& entry) { return entry.origin == origin; });
      if (same != idle.rend()) {
        found = std::move(same->handle);
        // base() of a reverse iterator refers to the element after it, so stepping once further
        // gives the found entry itself.
        idle.erase(std::next(same).base());
        break;
      }
      if (!bounded || free > 0) {
        if (bounded) --free;
        fresh = true;
        break;
      }
      if (!idle.empty()) {
        // Its slot passes to this call.
        closing.push_back(std::move(idle.front().handle));
        idle.pop_front();
        fresh = true;
        break;
      }
      // A timeout that finds a slot or an idle handle goes round once more and takes it.
      if (changed.wait_until(lock, deadline) == std::cv_status::timeout && free == 0 &&
          idle.empty()) {
        break;
      }
    }
  }
  if (others_freed) changed.notify_all();
  // The old connections close before new_handle() opens descriptors of its own.
  closing.clear();
  if (fresh) found = new_handle();
  return Lease(this, std::move(found));
}

void Pool::give(Handle handle, std::string origin) {
  std::vector<Handle> closing;
  {
    std::scoped_lock lock(mutex);
    idle.push_back({std::move(origin), std::move(handle), now()});
    drop_stale(closing);
  }
  // One idle handle serves one waiter, but stale ones freed further slots, so then all are woken.
  if (closing.empty()) {
    changed.notify_one();
  } else {
    changed.notify_all();
  }
}

void Pool::end() {
  if (!bounded) return;
  {
    std::scoped_lock lock(mutex);
    ++free;
  }
  changed.notify_one();
}

void Pool::rest() {
  std::vector<Handle> closing;
  {
    std::scoped_lock lock(mutex);
    while (idle.size() > KEPT_AT_REST) {
      closing.push_back(std::move(idle.front().handle));
      idle.pop_front();
      if (bounded) ++free;
    }
  }
  if (!closing.empty()) changed.notify_all();
}

std::size_t Pool::idle_count() const {
  std::scoped_lock lock(mutex);
  return idle.size();
}

void Pool::drop_stale(std::vector<Handle>& closing) {
  const Clock::time_point at = now();
  // Entries are oldest first, so the scan stops at the first one to stay. With seven idle for just
  // over a second, three go and four stay.
  while (!idle.empty() && (idle.front().since + MAX_IDLE_AGE < at ||
                           (idle.size() > KEPT_IDLE && idle.front().since + SHORT_IDLE < at))) {
    closing.push_back(std::move(idle.front().handle));
    idle.pop_front();
    if (bounded) ++free;
  }
}

}  // namespace mcp::http
