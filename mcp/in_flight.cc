#include "mcp/in_flight.h"

#include <algorithm>
#include <utility>

namespace mcp {

InFlight::Entry::Entry(InFlight& registry, std::string id, std::uint64_t line)
    : registry(registry), id(std::move(id)) {
  std::scoped_lock lock(registry.mutex);
  bool cancelled = false;
  if (line != 0 && !this->id.empty()) {
    cancelled = std::any_of(
        registry.waiting_cancels.begin(), registry.waiting_cancels.end(),
        [&](const auto& cancel) { return cancel.first == this->id && cancel.second > line; });
  }
  if (registry.ending || cancelled) end.store(true, std::memory_order_release);
  registry.entries.push_back(this);
  if (line != 0) registry.passed_locked(line);
}

InFlight::Entry::~Entry() {
  std::scoped_lock lock(registry.mutex);
  std::vector<Entry*>& entries = registry.entries;
  const auto at = std::find(entries.begin(), entries.end(), this);
  std::swap(*at, entries.back());
  entries.pop_back();
}

void InFlight::Entry::wake_by(http::Alarm* given) {
  std::scoped_lock lock(alarm_mutex);
  alarm = given;
}

void InFlight::ring(Entry& entry) {
  entry.end.store(true, std::memory_order_release);
  // Under the entry's lock: the transfer takes its alarm back under it too, before it goes.
  std::scoped_lock lock(entry.alarm_mutex);
  if (entry.alarm != nullptr) entry.alarm->ring();
}

bool InFlight::cancel(std::string_view id, std::uint64_t line) {
  if (id.empty()) return false;
  std::scoped_lock lock(mutex);
  bool found = false;
  for (Entry* entry : entries) {
    if (entry->id != id) continue;
    ring(*entry);
    found = true;
  }
  // A line before this one that hasn't entered may be the request, on its way in.
  if (line != 0 && passed_through.load(std::memory_order_relaxed) + 1 < line) {
    waiting_cancels.emplace_back(id, line);
  }
  return found;
}

void InFlight::end_all() {
  std::scoped_lock lock(mutex);
  ending = true;
  for (Entry* entry : entries) ring(*entry);
}

void InFlight::passed(std::uint64_t line) {
  // Mostly the line's entry has passed it already, and the lines before it too.
  if (line <= passed_through.load(std::memory_order_relaxed)) return;
  std::scoped_lock lock(mutex);
  passed_locked(line);
}

void InFlight::passed_locked(std::uint64_t line) {
  std::uint64_t through = passed_through.load(std::memory_order_relaxed);
  if (line <= through) return;
  if (line != through + 1) {
    passed_beyond.insert(line);
    return;
  }
  ++through;
  while (!passed_beyond.empty() && *passed_beyond.begin() == through + 1) {
    passed_beyond.erase(passed_beyond.begin());
    ++through;
  }
  passed_through.store(through, std::memory_order_relaxed);
  // A cancellation is done waiting once every line before it has passed.
  std::erase_if(waiting_cancels, [&](const auto& cancel) { return cancel.second <= through + 1; });
}

}  // namespace mcp
