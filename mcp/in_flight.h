#pragma once
// The exchanges under way, so that another thread can end one: a request the agent
// cancelled, or whatever still runs once input has ended and every request has its
// reply. Ending one raises its flag and rings its transfer's alarm, so the transfer
// ends at once. A cancellation finds its request also while the request is between
// the input queue and the registry: lines are numbered in input order, and a request
// read before its cancellation enters already ended. Safe for concurrent use; the
// lock is held for a scan of the entries only, never across network I/O.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/http/exchange.h"

namespace mcp {

class InFlight {
 public:
  // One exchange, entered for as long as its worker runs it.
  class Entry {
   public:
    // id: the written form of the request's id, or empty when it can't be cancelled
    // by id (not a request, or one of a revision that isn't cancelled this way).
    // line: the message's number in input (from 1), or 0 for one that has none.
    Entry(InFlight& registry, std::string id, std::uint64_t line = 0);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Whether the exchange is to end now. Read from the transfer's thread.
    bool ended() const { return end.load(std::memory_order_acquire); }
    // The alarm that wakes the exchange's transfer, or nullptr once it has ended.
    void wake_by(http::Alarm* alarm);

   private:
    friend class InFlight;
    InFlight& registry;
    const std::string id;
    std::atomic<bool> end{false};
    // Its own lock, so that the transfer hands its alarm over without the registry's.
    std::mutex alarm_mutex;
    http::Alarm* alarm = nullptr;
  };

  // Ends the exchange entered under this id, and, when line (the cancellation's own
  // number) is given, the request of that id read before it that has yet to enter.
  // False when none has entered.
  bool cancel(std::string_view id, std::uint64_t line = 0);
  // Ends every exchange under way, and every one entered from now on.
  void end_all();
  // Line number `line` will enter no entry (it went nowhere), or has entered one.
  void passed(std::uint64_t line);

 private:
  void ring(Entry& entry);
  void passed_locked(std::uint64_t line);

  std::mutex mutex;
  std::vector<Entry*> entries;
  bool ending = false;
  // Every line up to this number has entered or gone nowhere (written under the lock,
  // read without it to skip a line known to have passed); beyond it, those that have.
  std::atomic<std::uint64_t> passed_through{0};
  std::set<std::uint64_t> passed_beyond;
  // Cancellations (the request's id, the cancellation's line) of requests that may
  // be on their way in: kept until every line before the cancellation has passed.
  std::vector<std::pair<std::string, std::uint64_t>> waiting_cancels;
};

}  // namespace mcp
