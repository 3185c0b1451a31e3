#pragma once
// The exchanges under way, so that another thread can end one: a request the agent
// cancelled, or whatever still runs once input has ended and every request has its
// reply. Ending one only raises its flag; its worker's HTTP call sees the flag and
// ends the transfer. Safe for concurrent use; the lock is held for a scan of the
// entries only, never across network I/O.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

class InFlight {
 public:
  // One exchange, entered for as long as its worker runs it.
  class Entry {
   public:
    // id: the written form of the request's id, or empty when it can't be cancelled
    // by id (not a request, or one of a revision that isn't cancelled this way).
    Entry(InFlight& registry, std::string id);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Whether the exchange is to end now. Read from the transfer's thread.
    bool ended() const { return end.load(std::memory_order_acquire); }

   private:
    friend class InFlight;
    InFlight& registry;
    const std::string id;
    std::atomic<bool> end{false};
  };

  // Ends the exchange entered under this id; false when there is none.
  bool cancel(std::string_view id);
  // Ends every exchange under way, and every one entered from now on.
  void end_all();

 private:
  std::mutex mutex;
  std::vector<Entry*> entries;
  bool ending = false;
};

}  // namespace mcp
