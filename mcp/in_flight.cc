#include "mcp/in_flight.h"

#include <algorithm>
#include <utility>

namespace mcp {

InFlight::Entry::Entry(InFlight& registry, std::string id) : registry(registry), id(std::move(id)) {
  std::scoped_lock lock(registry.mutex);
  if (registry.ending) end.store(true, std::memory_order_release);
  registry.entries.push_back(this);
}

InFlight::Entry::~Entry() {
  std::scoped_lock lock(registry.mutex);
  std::vector<Entry*>& entries = registry.entries;
  const auto at = std::find(entries.begin(), entries.end(), this);
  std::swap(*at, entries.back());
  entries.pop_back();
}

bool InFlight::cancel(std::string_view id) {
  if (id.empty()) return false;
  std::scoped_lock lock(mutex);
  bool found = false;
  for (Entry* entry : entries) {
    if (entry->id != id) continue;
    entry->end.store(true, std::memory_order_release);
    found = true;
  }
  return found;
}

void InFlight::end_all() {
  std::scoped_lock lock(mutex);
  ending = true;
  for (Entry* entry : entries) entry->end.store(true, std::memory_order_release);
}

}  // namespace mcp
