#include "mcp/workers.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>

namespace mcp::workers {

namespace {

class SystemTime final : public Time {
 public:
  Instant now() override { return Clock::now(); }
  void wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                  Instant deadline) override {
    condition.wait_until(lock, deadline);
  }
};

struct Line {
  std::string text;
  Instant read_at;
  std::uint64_t number = 0;
  bool holds = false;
};

class Loop {
 public:
  Loop(Jobs& jobs, const Settings& settings)
      : jobs(jobs),
        settings(settings),
        time(settings.time != nullptr ? *settings.time : system_time()),
        limit(std::max<std::size_t>(1, settings.threads)) {}

  void run_on_main() {
    std::unique_lock lock(mutex);
    serve(lock, true);
    gone.wait(lock, [&] { return threads == 1; });
    const std::optional<pthread_t> last = std::exchange(last_ended, std::nullopt);
    lock.unlock();
    if (last) ::pthread_join(*last, nullptr);
  }

 private:
  class LineTurn final : public Turn {
   public:
    LineTurn(Loop& loop, const Line& line) : loop(loop), line(line.number), holds(line.holds) {}
    std::uint64_t number() const override { return line; }
    void settle() override {
      if (!std::exchange(settled, true)) loop.settled(holds);
    }
    bool linger() override {
      if (!lingered) lingered = loop.linger_line();
      return lingered;
    }
    bool lingers() const { return lingered; }

   private:
    Loop& loop;
    const std::uint64_t line;
    const bool holds;
    bool settled = false;
    bool lingered = false;
  };

  static void* thread_main(void* self) {
    Loop& loop = *static_cast<Loop*>(self);
    std::unique_lock lock(loop.mutex);
    // The last of the idle threads to end (they end in the order they leave the loop).
    const bool last_to_rest = !loop.serve(lock, false) && loop.spare() <= loop.settings.parked_kept;
    // Each thread that ends joins the one that ended before it, and the main thread
    // joins the last: no ended thread keeps its stack for long, and the Jobs outlive
    // every thread.
    const std::optional<pthread_t> previous = std::exchange(loop.last_ended, ::pthread_self());
    if (--loop.threads == 1) loop.gone.notify_all();
    lock.unlock();
    if (previous) ::pthread_join(*previous, nullptr);
    // Every thread of the wave has ended by now, its memory freed.
    if (last_to_rest) loop.jobs.rested();
    return nullptr;
  }

  // The thread's life: work while there is some, park while there is none. Returns
  // when input is done with (true), or when a parked thread's idle time ran out.
  bool serve(std::unique_lock<std::mutex>& lock, bool is_main) {
    while (true) {
      if (can_dispatch()) {
        dispatch_front(lock);
      } else if (reading_wanted()) {
        read_on(lock);
      } else if (finished()) {
        return true;
      } else if (!park(lock, is_main)) {
        return false;
      }
    }
  }

  bool can_dispatch() const { return !queue.empty() && !held; }
  bool room_to_read() const {
    return queue.empty() ||
           (queue.size() < settings.queued_lines && queued_bytes < settings.queued_bytes);
  }
  bool reading_wanted() const { return !reading && !ended && room_to_read(); }
  bool finished() const { return ended && queue.empty(); }

  // Parked threads that may end: the main thread never does. (Once a signal is owed to
  // the main thread, parked no longer counts it while the flag still does.)
  std::size_t spare() const { return main_parked && parked > 0 ? parked - 1 : parked; }

  // False when this thread should end.
  bool park(std::unique_lock<std::mutex>& lock, bool is_main) {
    ++parked;
    if (is_main) main_parked = true;
    const bool stays = wait_for_work(lock, is_main);
    if (is_main) main_parked = false;
    return stays;
  }

  bool wait_for_work(std::unique_lock<std::mutex>& lock, bool is_main) {
    const Instant deadline = time.now() + settings.idle_limit;
    while (true) {
      if (signals > 0) {
        --signals;
        return true;
      }
      if (finished()) {
        --parked;
        return true;
      }
      const bool may_end = !is_main && spare() > settings.parked_kept;
      if (may_end && time.now() >= deadline) {
        --parked;
        return false;
      }
      if (may_end) {
        time.wait_until(work, lock, deadline);
      } else {
        work.wait(lock);
      }
    }
  }

  // Wakes a parked thread for work that has come up, or starts one. False when neither
  // was possible. The wake-up is owed until the lock is released (unlock_waking), so
  // the woken thread doesn't find the lock still held.
  bool offer() {
    if (parked > 0) {
      --parked;
      ++signals;
      ++owed;
      return true;
    }
    if (threads - lingering >= limit || threads >= ceiling) return false;
    pthread_t thread;
    const int failed = settings.start
                           ? settings.start(&thread, &Loop::thread_main, this)
                           : ::pthread_create(&thread, nullptr, &Loop::thread_main, this);
    if (failed != 0) {
      // The system has no more for now: the threads there are will do, until all rest.
      ceiling = threads;
      return false;
    }
    ++threads;
    return true;
  }

  void dispatch_front(std::unique_lock<std::mutex>& lock) {
    Line line = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= line.text.size();
    if (line.holds) held = true;
    room.notify_one();
    if (can_dispatch()) offer();
    execute(lock, std::move(line));
  }

  void unlock_waking(std::unique_lock<std::mutex>& lock) {
    const std::size_t wakes = std::exchange(owed, 0);
    lock.unlock();
    for (std::size_t n = 0; n < wakes; ++n) work.notify_one();
  }

  // Under the lock, for a thread that goes on waiting.
  void wake_owed() {
    for (; owed > 0; --owed) work.notify_one();
  }

  // Runs one line with the lock released; returns with it held.
  void execute(std::unique_lock<std::mutex>& lock, Line line) {
    ++running;
    unlock_waking(lock);
    LineTurn turn(*this, line);
    jobs.run(std::move(line.text), line.read_at, turn);
    turn.settle();
    lock.lock();
    if (turn.lingers()) --lingering;
    // With nothing of the bound running, a thread the system refused may be had again.
    if (--running == lingering) ceiling = SIZE_MAX;
  }

  // A line that runs on for long leaves the bound, as long as a thread of the bound is
  // left (or can be started) to read input and run lines.
  bool linger_line() {
    std::unique_lock lock(mutex);
    if (lingering >= settings.lingering) return false;
    ++lingering;
    const bool alone = threads == lingering;
    if ((alone || can_dispatch()) && !offer() && alone) {
      --lingering;
      return false;
    }
    unlock_waking(lock);
    return true;
  }

  void settled(bool holds) {
    std::unique_lock lock(mutex);
    --unsettled;
    if (holds) {
      held = false;
      for (std::size_t n = queue.size(); n > 0 && offer(); --n) {
      }
    }
    end_when_done(lock);
    unlock_waking(lock);
  }

  // Input has ended and every line settled: what still runs is ended, once.
  void end_when_done(std::unique_lock<std::mutex>& lock) {
    if (!ended || unsettled != 0 || ended_open) return;
    ended_open = true;
    lock.unlock();
    jobs.end_open();
    lock.lock();
  }

  // This thread reads until it can hand reading on with a line to forward, or input ends.
  void read_on(std::unique_lock<std::mutex>& lock) {
    reading = true;
    while (true) {
      lock.unlock();
      std::optional<std::string> text = jobs.read();
      const Instant read_at = time.now();
      const bool holds = text && jobs.holds_later_lines(*text);
      lock.lock();
      if (!text) {
        reading = false;
        ended = true;
        work.notify_all();
        end_when_done(lock);
        return;
      }
      ++unsettled;
      Line line{std::move(*text), read_at, ++lines_read, holds};
      if (queue.empty() && !held) {
        reading = false;
        // With nobody to read on while others are busy, this thread reads on and the
        // line waits for one of them; with nobody at all, it goes now and input waits.
        if (offer() || running == lingering) {
          if (holds) held = true;
          execute(lock, std::move(line));
          return;
        }
        reading = true;
      }
      queued_bytes += line.text.size();
      queue.push_back(std::move(line));
      if (can_dispatch()) offer();
      wake_owed();
      room.wait(lock, [&] { return room_to_read(); });
    }
  }

  Jobs& jobs;
  const Settings& settings;
  Time& time;
  const std::size_t limit;

  std::mutex mutex;
  std::condition_variable work;  // parked threads: a signal, or the end
  std::condition_variable room;  // the reader: the queue has room again
  std::condition_variable gone;  // the main thread: the other threads have ended
  std::deque<Line> queue;        // read, not yet dispatched, in input order
  std::size_t queued_bytes = 0;
  bool reading = false;       // a thread holds the reading
  bool ended = false;         // input has ended
  bool held = false;          // a line that holds later lines has not settled
  bool ended_open = false;    // Jobs::end_open was called
  std::size_t unsettled = 0;  // lines read and not settled, queued ones included
  std::size_t running = 0;    // lines being forwarded, lingering ones included
  std::size_t lingering = 0;  // lines that left the bound on threads
  std::uint64_t lines_read = 0;
  std::size_t threads = 1;              // the main thread included
  std::size_t parked = 0;               // parked and not yet signalled
  bool main_parked = false;             // the main thread is parked (or just signalled)
  std::size_t owed = 0;                 // wake-ups of those signals not yet sent
  std::size_t signals = 0;              // wake-ups not yet taken by a parked thread
  std::size_t ceiling = SIZE_MAX;       // lowered when the system refused a thread
  std::optional<pthread_t> last_ended;  // not yet joined
};

}  // namespace

Time& system_time() {
  static SystemTime time;
  return time;
}

void run(Jobs& jobs, const Settings& settings) {
  Loop loop(jobs, settings);
  loop.run_on_main();
}

}  // namespace mcp::workers
