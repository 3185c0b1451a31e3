#include "mcp/workers.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>

#include "mcp/mutex.h"
#include "mcp/parking.h"
#include "mcp/thread_safety.h"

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

  void run_on_main() EXCLUDES(mutex) {
    mutex.lock();
    serve(true);
    while (threads != 1) mutex.wait(gone);
    const std::optional<pthread_t> last = std::exchange(last_ended, std::nullopt);
    mutex.unlock();
    if (last) ::pthread_join(*last, nullptr);
  }

 private:
  class LineTurn final : public Turn {
   public:
    LineTurn(Loop& loop, const Line& line, std::optional<std::uint64_t> hands_on)
        : loop(loop), line(line.number), holds(line.holds), hands_on(hands_on) {}
    std::uint64_t number() const override { return line; }
    void settle() override {
      if (!std::exchange(settled, true)) loop.settled(holds);
    }
    int waiting() override {
      if (!hands_on) return -1;
      const int watched = loop.hand_on(*hands_on, true);
      if (watched < 0) hands_on.reset();
      return watched;
    }
    void input_came() override {
      if (hands_on) loop.hand_on(*std::exchange(hands_on, std::nullopt), false);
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
    // While the reading this line's thread gave up may still want a thread (its call
    // watches input for it): the count of readings taken up then.
    std::optional<std::uint64_t> hands_on;
    bool settled = false;
    bool lingered = false;
  };

  static void* thread_main(void* self) {
    Loop& loop = *static_cast<Loop*>(self);
    loop.mutex.lock();
    // The last of the idle threads to end (they end in the order they leave the loop).
    const bool last_to_rest =
        !loop.serve(false) && loop.parking.spare() <= loop.settings.parked_kept;
    // A kept thread that ended hands its place to a new one, which has no cache yet.
    if (last_to_rest && loop.parking.spare() < loop.settings.parked_kept) loop.start_thread();
    // Each thread that ends joins the one that ended before it, and the main thread
    // joins the last: no ended thread keeps its stack for long, and the Jobs outlive
    // every thread.
    const std::optional<pthread_t> previous = std::exchange(loop.last_ended, ::pthread_self());
    if (--loop.threads == 1) loop.gone.notify_all();
    loop.mutex.unlock();
    if (previous) ::pthread_join(*previous, nullptr);
    // Every thread of the wave has ended by now, its memory freed.
    if (last_to_rest) loop.jobs.rested();
    return nullptr;
  }

  // The thread's life: work while there is some, park while there is none. Returns
  // when input is done with (true), or when a parked thread's idle time ran out.
  bool serve(bool is_main) REQUIRES(mutex) {
    bool worked = false;
    while (true) {
      if (can_dispatch()) {
        worked = true;
        dispatch_front();
      } else if (reading_wanted()) {
        worked = true;
        read_on();
      } else if (finished()) {
        return true;
      } else if (!park(is_main, worked)) {
        return false;
      }
    }
  }

  bool can_dispatch() const REQUIRES(mutex) { return !queue.empty() && !held; }
  // Whether offer() would find a thread: a parked one, or one that may be started.
  bool can_offer() const REQUIRES(mutex) {
    return parking.parked() > 0 || (threads - lingering < limit && threads < ceiling);
  }
  bool room_to_read() const REQUIRES(mutex) {
    return queue.empty() ||
           (queue.size() < settings.queued_lines && queued_bytes < settings.queued_bytes);
  }
  bool reading_wanted() const REQUIRES(mutex) { return !reading && !ended && room_to_read(); }
  bool finished() const REQUIRES(mutex) { return ended && queue.empty(); }

  // Waits for work; false when this thread should end. A thread that has worked ends
  // once idle even when it is one of the few kept (and a new one takes its place): only
  // a thread's end gives the blocks its allocator keeps for it back to the heap.
  bool park(bool is_main, bool worked) REQUIRES(mutex) {
    parking.park(is_main);
    const Instant deadline = time.now() + settings.idle_limit;
    while (true) {
      if (parking.take_signal(is_main)) return true;
      if (finished()) {
        parking.leave(is_main);
        return true;
      }
      const bool may_end = !is_main && (worked || parking.spare() > settings.parked_kept);
      if (may_end && time.now() >= deadline) {
        parking.leave(is_main);
        return false;
      }
      if (may_end) {
        mutex.with_lock(
            [&](std::unique_lock<std::mutex>& lock) { time.wait_until(work, lock, deadline); });
      } else {
        mutex.wait(work);
      }
    }
  }

  // Wakes a parked thread for work that has come up, or starts one. False when neither
  // was possible. The wake-up is owed until the lock is released (unlock_waking).
  bool offer() REQUIRES(mutex) {
    if (parking.signal()) return true;
    if (threads - lingering >= limit || threads >= ceiling) return false;
    return start_thread();
  }

  // False when the system refused the thread.
  bool start_thread() REQUIRES(mutex) {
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

  void dispatch_front() REQUIRES(mutex) {
    Line line = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= line.text.size();
    if (line.holds) held = true;
    room.notify_one();
    if (can_dispatch()) offer();
    execute(std::move(line), false);
  }

  void unlock_waking() RELEASE(mutex) {
    const std::size_t wakes = parking.take_owed();
    mutex.unlock();
    for (std::size_t n = 0; n < wakes; ++n) work.notify_one();
  }

  // For a thread that goes on waiting with the lock.
  void wake_owed() REQUIRES(mutex) {
    for (std::size_t n = parking.take_owed(); n > 0; --n) work.notify_one();
  }

  // Runs one line with the lock released; returns with it held. hands_on: this thread
  // gave up the reading to run the line.
  void execute(Line line, bool hands_on) REQUIRES(mutex) {
    ++running;
    const std::optional<std::uint64_t> taken =
        hands_on ? std::optional(readings.load(std::memory_order_relaxed)) : std::nullopt;
    unlock_waking();
    LineTurn turn(*this, line, taken);
    jobs.run(std::move(line.text), line.read_at, turn);
    turn.settle();
    mutex.lock();
    if (turn.lingers()) --lingering;
    // With nothing of the bound running, a thread the system refused may be had again.
    if (--running == lingering) ceiling = SIZE_MAX;
  }

  // A line that runs on for long leaves the bound, as long as a thread of the bound is
  // left (or can be started) to read input and run lines.
  bool linger_line() EXCLUDES(mutex) {
    mutex.lock();
    if (lingering >= settings.lingering) {
      mutex.unlock();
      return false;
    }
    ++lingering;
    const bool alone = threads == lingering;
    if ((alone || can_dispatch()) && !offer() && alone) {
      --lingering;
      mutex.unlock();
      return false;
    }
    unlock_waking();
    return true;
  }

  // A line that holds none settles without the lock, unless it is the last to settle
  // after the end of input.
  void settled(bool holds) EXCLUDES(mutex) {
    if (!holds) {
      if (unsettled.fetch_sub(1) != 1 || !ended.load()) return;
      mutex.lock();
      end_when_done();
      unlock_waking();
      return;
    }
    mutex.lock();
    --unsettled;
    held = false;
    for (std::size_t n = queue.size(); n > 0 && offer(); --n) {
    }
    end_when_done();
    unlock_waking();
  }

  // The reading given up to run a line (taken: the count of readings taken up then),
  // when no thread has taken it up since, is for the call to watch (the descriptor
  // returned) when it may, or else handed on now. -1 when nothing is left to do.
  int hand_on(std::uint64_t taken, bool may_watch) EXCLUDES(mutex) {
    if (readings.load(std::memory_order_relaxed) != taken) return -1;
    mutex.lock();
    std::optional<int> watched;
    if (reading_wanted()) {
      // Nobody reads: the last reader's input is at rest.
      if (may_watch) watched = jobs.watchable_input();
      if (!watched) offer();
    }
    unlock_waking();
    return watched.value_or(-1);
  }

  // Input has ended and every line settled: what still runs is ended, once. Each of the
  // two is set before the other is looked at, so one of their setters finds both.
  void end_when_done() REQUIRES(mutex) {
    if (!ended.load() || unsettled.load() != 0 || ended_open) return;
    ended_open = true;
    mutex.unlock();
    jobs.end_open();
    mutex.lock();
  }

  // This thread reads until it can give up the reading with a line to forward, or input
  // ends.
  void read_on() REQUIRES(mutex) {
    reading = true;
    readings.fetch_add(1, std::memory_order_relaxed);
    while (true) {
      mutex.unlock();
      std::optional<std::string> text = jobs.read();
      const Instant read_at = time.now();
      const bool holds = text && jobs.holds_later_lines(*text);
      mutex.lock();
      if (!text) {
        reading = false;
        ended = true;
        work.notify_all();
        end_when_done();
        return;
      }
      ++unsettled;
      Line line{std::move(*text), read_at, ++lines_read, holds};
      // The line goes now, and the reading to whichever thread comes free first, or is
      // handed on once its call waits. With nobody to read on while others are busy,
      // this thread reads on and the line waits for one of them; with nobody at all, it
      // goes now and input waits.
      if (queue.empty() && !held && (can_offer() || running == lingering)) {
        reading = false;
        if (holds) held = true;
        execute(std::move(line), true);
        return;
      }
      queued_bytes += line.text.size();
      queue.push_back(std::move(line));
      if (can_dispatch()) offer();
      wake_owed();
      while (!room_to_read()) mutex.wait(room);
    }
  }

  // Constant after construction.
  Jobs& jobs;
  const Settings& settings;
  Time& time;
  const std::size_t limit;

  Mutex mutex;
  // Each waited on with mutex held.
  std::condition_variable work;  // parked threads: a signal, or the end
  std::condition_variable room;  // the reader: the queue has room again
  std::condition_variable gone;  // the main thread: the other threads have ended

  // State below is guarded by mutex.

  // Input: read, queued, and its end.
  std::deque<Line> queue GUARDED_BY(mutex);  // read, not yet dispatched, in input order
  std::size_t queued_bytes GUARDED_BY(mutex) = 0;
  std::uint64_t lines_read GUARDED_BY(mutex) = 0;
  bool reading GUARDED_BY(mutex) = false;  // a thread holds the reading
  // Times a thread took up the reading; written under mutex, read without it too.
  std::atomic<std::uint64_t> readings{0};
  std::atomic<bool> ended{false};             // input has ended; written under mutex
  bool ended_open GUARDED_BY(mutex) = false;  // Jobs::end_open was called

  // Lines on their way out.
  bool held GUARDED_BY(mutex) = false;  // a line that holds later lines has not settled
  // Read and not settled, queued ones included; counted up under mutex, down also
  // without it.
  std::atomic<std::size_t> unsettled{0};
  std::size_t running GUARDED_BY(mutex) = 0;    // being forwarded, lingering ones included
  std::size_t lingering GUARDED_BY(mutex) = 0;  // left the bound on threads

  // Threads.
  std::size_t threads GUARDED_BY(mutex) = 1;         // the main thread included
  std::size_t ceiling GUARDED_BY(mutex) = SIZE_MAX;  // lowered when the system refused one
  Parking parking GUARDED_BY(mutex);
  std::optional<pthread_t> last_ended GUARDED_BY(mutex);  // not yet joined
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
