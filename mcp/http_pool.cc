/*
 * Keeps idle easy handles for reuse by origin, oldest at the front. take() removes the newest one
 * of the origin or makes a new handle; give() puts one back, evicting at its limits. Both work on
 * the list under the mutex and move handles into locals that outlive the lock.
 */
#include "mcp/http_pool.h"

#include <iterator>
#include <utility>

#include "mcp/fatal.h"

namespace mcp::http {

Easy Pool::take(const std::string& origin) {
  std::vector<Easy> stale;
  Easy found;
  {
    std::scoped_lock lock(mutex);
    drop_stale(stale);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->origin == origin) {
        found = std::move(it->easy);
        // A reverse iterator's base() is one element further on, so next(it).base() points at the
        // match itself.
        idle.erase(std::next(it).base());
        break;
      }
    }
  }
  // Closing connections happens outside the lock.
  stale.clear();
  if (found) return found;
  Easy easy(curl_easy_init());
  if (!easy) fatal("out of memory");
  return easy;
}

void Pool::give(Easy easy, std::string origin) {
  std::vector<Easy> dropped;
  {
    std::scoped_lock lock(mutex);
    drop_stale(dropped);
    const std::size_t same = static_cast<std::size_t>(std::count_if(
        idle.begin(), idle.end(), [&](const Idle& entry) { return entry.origin == origin; }));
    if (same >= MAX_IDLE_PER_HOST) {
      auto oldest = std::find_if(idle.begin(), idle.end(),
                                 [&](const Idle& entry) { return entry.origin == origin; });
      dropped.push_back(std::move(oldest->easy));
      idle.erase(oldest);
    }
    // Counted after the eviction above, which may already have made room.
    if (idle.size() >= MAX_IDLE) {
      dropped.push_back(std::move(idle.front().easy));
      idle.pop_front();
    }
    idle.push_back({std::move(origin), std::move(easy), Clock::now()});
  }
}

}  // namespace mcp::http
