#include "mcp/http/pool.h"

#include <iterator>
#include <utility>

namespace mcp::http {

Handle Pool::take(const std::string& origin) {
  std::vector<Handle> stale;
  Handle found;
  {
    std::scoped_lock lock(mutex);
    drop_stale(stale);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->origin == origin) {
        found = std::move(it->handle);
        idle.erase(std::next(it).base());
        break;
      }
    }
  }
  // Closing connections happens outside the lock.
  stale.clear();
  if (found) return found;
  return new_handle();
}

void Pool::give(Handle handle, std::string origin) {
  std::vector<Handle> dropped;
  {
    std::scoped_lock lock(mutex);
    drop_stale(dropped);
    const std::size_t same = static_cast<std::size_t>(std::count_if(
        idle.begin(), idle.end(), [&](const Idle& entry) { return entry.origin == origin; }));
    if (same >= MAX_IDLE_PER_HOST) {
      auto oldest = std::find_if(idle.begin(), idle.end(),
                                 [&](const Idle& entry) { return entry.origin == origin; });
      dropped.push_back(std::move(oldest->handle));
      idle.erase(oldest);
    }
    if (idle.size() >= MAX_IDLE) {
      dropped.push_back(std::move(idle.front().handle));
      idle.pop_front();
    }
    idle.push_back({std::move(origin), std::move(handle), Clock::now()});
  }
}

}  // namespace mcp::http
