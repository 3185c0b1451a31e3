// The input loop's threads with scripted input and jobs: the bound on threads, lines
// waiting their turn, the reading handed on as a call waits, a thread the system
// refuses, a line that holds later ones, the end of input, and the idle expiry of
// parked threads on a fake clock.

#include "mcp/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace mcp {
namespace {

using namespace std::chrono_literals;

constexpr auto PATIENCE = 30s;

// Waits, bounded, until the condition holds under the lock; false after the patience.
template <typename Predicate>
bool wait_for(std::mutex& mutex, std::condition_variable& changed, Predicate holds) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, PATIENCE, holds);
}

class FakeTime final : public workers::Time {
 public:
  workers::Instant now() override {
    std::scoped_lock lock(mutex);
    return clock;
  }
  void wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                  workers::Instant deadline) override {
    {
      std::scoped_lock own(mutex);
      waiting = {&condition, lock.mutex()};
      if (clock >= deadline) return;
    }
    condition.wait(lock);
  }
  void advance(std::chrono::milliseconds by) {
    std::pair<std::condition_variable*, std::mutex*> waiter;
    {
      std::scoped_lock lock(mutex);
      clock += by;
      waiter = waiting;
    }
    if (waiter.first == nullptr) return;
    std::scoped_lock lock(*waiter.second);
    waiter.first->notify_all();
  }

 private:
  std::mutex mutex;
  workers::Instant clock{};
  std::pair<std::condition_variable*, std::mutex*> waiting{nullptr, nullptr};
};

// Scripted input and jobs: lines the test feeds, jobs that wait (as a call waits for
// its answer) until the test lets them go, and a record of what ran. A line that starts
// with "work" works first, until the test lets it go on to wait; "work only" then
// returns without waiting. One that starts with "watch" tells the loop that input came
// (on the descriptor it watches) once the test says so.
class Script final : public workers::Jobs {
 public:
  std::optional<std::string> read() override {
    std::unique_lock lock(mutex);
    ++reads;
    changed.notify_all();
    changed.wait(lock, [&] { return !input.empty(); });
    std::optional<std::string> line = std::move(input.front());
    input.pop_front();
    if (line) ++read_lines;
    changed.notify_all();
    return line;
  }
  bool holds_later_lines(std::string_view line) override { return line.starts_with("hold"); }
  std::optional<int> watchable_input() override { return watch; }
  void run(std::string line, workers::Instant, workers::Turn& turn) override {
    if (line.starts_with("linger")) {
      // Runs on outside the bound like a listen stream, or is refused at once.
      const bool lingers = turn.linger();
      std::scoped_lock lock(mutex);
      lingered[line] = lingers;
      changed.notify_all();
      if (!lingers) {
        ++finished;
        return;
      }
    }
    std::unique_lock lock(mutex);
    numbers.push_back(turn.number());
    started.push_back(line);
    most_running = std::max(most_running, ++running);
    changed.notify_all();
    if (line.find("settle") != std::string::npos) {
      // Settles first, then goes on like a stream after its response.
      lock.unlock();
      turn.settle();
      lock.lock();
    }
    if (line.starts_with("work")) {
      changed.wait(lock, [&] { return worked.count(line) > 0; });
      if (line.starts_with("work only")) {
        --running;
        ++finished;
        changed.notify_all();
        return;
      }
    }
    lock.unlock();
    const int fd = turn.waiting();
    lock.lock();
    ++waited;
    watched.push_back(fd);
    changed.notify_all();
    if (line.starts_with("watch")) {
      changed.wait(lock, [&] { return came.count(line) > 0 || released.count(line) > 0; });
      if (came.count(line) > 0) {
        lock.unlock();
        turn.input_came();
        lock.lock();
      }
    }
    changed.wait(lock, [&] { return released.count(line) > 0 || all_released; });
    --running;
    ++finished;
    changed.notify_all();
  }
  void rested() override {
    std::scoped_lock lock(mutex);
    ++rests;
    changed.notify_all();
  }
  void end_open() override {
    std::scoped_lock lock(mutex);
    ++ends;
    ends_with_running = running;
    all_released = true;
    changed.notify_all();
  }

  void feed(std::optional<std::string> line) {
    std::scoped_lock lock(mutex);
    input.push_back(std::move(line));
    changed.notify_all();
  }
  void release(const std::string& line) {
    std::scoped_lock lock(mutex);
    released.insert(line);
    changed.notify_all();
  }
  // Input comes for a "watch" line.
  void input_for(const std::string& line) {
    std::scoped_lock lock(mutex);
    came.insert(line);
    changed.notify_all();
  }
  // Lets a "work" line go on from its work.
  void work_done(const std::string& line) {
    std::scoped_lock lock(mutex);
    worked.insert(line);
    changed.notify_all();
  }
  void release_all() {
    std::scoped_lock lock(mutex);
    all_released = true;
    changed.notify_all();
  }
  template <typename Predicate>
  bool wait_until(Predicate holds) {
    return wait_for(mutex, changed, [&] { return holds(*this); });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::optional<std::string>> input;
  std::optional<int> watch;  // the descriptor input is watched on, when it may be
  std::set<std::string> released, worked, came;
  std::vector<int> watched;  // what each call that waited was given to watch
  bool all_released = false;
  std::vector<std::string> started;
  std::vector<std::uint64_t> numbers;    // of the lines started, in that order
  std::map<std::string, bool> lingered;  // whether each line that asked may linger
  std::size_t read_lines = 0, running = 0, most_running = 0, finished = 0, waited = 0;
  std::size_t reads = 0;  // calls of read(), begun
  std::size_t ends = 0, ends_with_running = 0, rests = 0;
};

// Threads started through the loop's Settings::start, counted while they live, and
// refused by the system (EAGAIN) once `allowed` have been started.
class Threads {
 public:
  explicit Threads(std::size_t allowed = SIZE_MAX) : allowed(allowed) {}

  workers::Settings settings(std::size_t threads) {
    workers::Settings settings;
    settings.threads = threads;
    settings.start = [this](pthread_t* thread, void* (*main)(void*), void* argument) {
      {
        std::scoped_lock lock(mutex);
        if (started == allowed) return EAGAIN;
        ++started;
        ++live;
        changed.notify_all();
      }
      auto* call = new Call{this, main, argument};
      const int failed = ::pthread_create(thread, nullptr, &Threads::trampoline, call);
      if (failed != 0) delete call;
      return failed;
    };
    return settings;
  }

  std::size_t live_now() {
    std::scoped_lock lock(mutex);
    return live;
  }
  std::size_t started_now() {
    std::scoped_lock lock(mutex);
    return started;
  }
  bool wait_for_started(std::size_t at_least, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, [&] { return started >= at_least; });
  }
  bool wait_for_live(std::size_t at_most, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, [&] { return live <= at_most; });
  }

 private:
  struct Call {
    Threads* threads;
    void* (*main)(void*);
    void* argument;
  };
  static void* trampoline(void* raw) {
    std::unique_ptr<Call> call(static_cast<Call*>(raw));
    call->main(call->argument);
    std::scoped_lock lock(call->threads->mutex);
    --call->threads->live;
    call->threads->changed.notify_all();
    return nullptr;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t allowed, started = 0, live = 0;
};

// workers::run on a thread of the test's, standing for the main thread.
class Running {
 public:
  Running(Script& script, workers::Settings settings)
      : settings(std::move(settings)), thread([this, &script] {
          workers::run(script, this->settings);
          done = true;
        }) {}
  ~Running() {
    if (thread.joinable()) thread.join();
  }
  void join() { thread.join(); }
  std::atomic<bool> done{false};

 private:
  workers::Settings settings;
  std::thread thread;
};

TEST(Workers, LinesBeyondTheBoundAreReadAndWaitInOrder) {
  constexpr std::size_t LINES = 200, THREADS = 8;
  Script script;
  Threads threads;
  {
    Running loop(script, threads.settings(THREADS));
    for (std::size_t i = 0; i < LINES; ++i) script.feed("line " + std::to_string(i));
    // Everything is read while all threads but the reader run a line each.
    ASSERT_TRUE(script.wait_until([&](Script& s) { return s.read_lines == LINES; }));
    ASSERT_TRUE(script.wait_until([&](Script& s) { return s.running == THREADS - 1; }));
    EXPECT_EQ(script.started.size(), THREADS - 1);
    script.release_all();
    script.feed(std::nullopt);
  }
  EXPECT_EQ(script.finished, LINES);
  EXPECT_LE(script.most_running, THREADS);
  EXPECT_EQ(threads.live_now(), 0u);
  EXPECT_EQ(script.ends, 1u);
}

TEST(Workers, WaitingLinesGoInInputOrder) {
  // Two threads: one reads on, so a single one runs lines, and their order shows.
  Script script;
  Threads threads;
  Running loop(script, threads.settings(2));
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) lines.push_back("line " + std::to_string(i));
  for (const std::string& line : lines) script.feed(line);
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.read_lines == lines.size(); }));
  script.release_all();
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.finished == lines.size(); }));
  EXPECT_EQ(script.started, lines);
  script.feed(std::nullopt);
}

TEST(Workers, ReadingPassesOnWhenTheCallWaitsOrReturns) {
  // The main thread reads the first line and runs it: no thread is started (or woken)
  // on its way out, so the next line is read only once the call waits, or returns.
  for (const std::string first : {"work then wait", "work only"}) {
    SCOPED_TRACE(first);
    Script script;
    Threads threads;
    Running loop(script, threads.settings(8));
    script.feed(first);
    script.feed("work next");
    ASSERT_TRUE(script.wait_until([&](Script& s) { return s.running == 1; }));
    EXPECT_EQ(threads.started_now(), 0u);
    EXPECT_EQ(script.read_lines, 1u);
    script.work_done(first);
    ASSERT_TRUE(script.wait_until([&](Script& s) { return s.started.size() == 2; }));
    EXPECT_EQ(script.started[1], "work next");
    // A call that waits hands the reading to a new thread; one that returns reads on.
    EXPECT_EQ(threads.started_now(), first == "work only" ? 0u : 1u);
    script.work_done("work next");
    script.release_all();
    script.feed(std::nullopt);
    loop.join();
    EXPECT_EQ(script.finished, 2u);
  }
}

TEST(Workers, ACallWatchesInputForTheReadingItGaveUp) {
  // With input that can be watched, the waiting call watches it rather than wake a
  // thread: one reads once input comes, or the call's own once it returns.
  for (const bool input_comes : {true, false}) {
    SCOPED_TRACE(input_comes ? "input comes" : "the call returns first");
    Script script;
    script.watch = 7;
    Threads threads;
    Running loop(script, threads.settings(8));
    script.feed("watch");
    ASSERT_TRUE(script.wait_until([&](Script& s) { return s.waited == 1; }));
    EXPECT_EQ(script.watched, std::vector<int>{7});
    EXPECT_EQ(threads.started_now(), 0u);
    script.feed("work next");
    if (input_comes) {
      script.input_for("watch");
    } else {
      script.release("watch");
    }
    ASSERT_TRUE(script.wait_until([&](Script& s) { return s.started.size() == 2; }));
    EXPECT_EQ(threads.started_now(), input_comes ? 1u : 0u);
    script.work_done("work next");
    script.release_all();
    script.feed(std::nullopt);
    loop.join();
    EXPECT_EQ(script.finished, 2u);
  }
}

TEST(Workers, AThreadFreeBeforeTheCallWaitsTakesTheReadingAndNoneIsStarted) {
  Script script;
  Threads threads;
  Running loop(script, threads.settings(8));
  // "first" runs on the main thread and, as it waits, a second thread reads "work".
  script.feed("first");
  script.feed("work");
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.running == 2; }));
  ASSERT_EQ(threads.started_now(), 1u);
  // "first" returns while "work" still works: the main thread takes up the reading.
  script.release("first");
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.reads == 3; }));
  // "work" waits at last, finds the reading taken up, and starts no thread.
  script.work_done("work");
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.waited == 2; }));
  EXPECT_EQ(threads.started_now(), 1u);
  script.release_all();
  script.feed(std::nullopt);
  loop.join();
  EXPECT_EQ(script.finished, 2u);
}

TEST(Workers, AThreadTheSystemRefusesIsWaitedFor) {
  struct Case {
    const char* name;
    std::size_t allowed;  // threads the system lets the loop start
  };
  const Case cases[] = {{"none at all", 0}, {"two", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    Threads threads(c.allowed);
    {
      Running loop(script, threads.settings(64));
      for (int i = 0; i < 20; ++i) script.feed("line " + std::to_string(i));
      script.feed(std::nullopt);
      // The lines run as threads come free; with none to spare, the reader runs each.
      ASSERT_TRUE(script.wait_until([&](Script& s) { return s.running > 0; }));
      script.release_all();
    }
    EXPECT_EQ(script.finished, 20u);
    EXPECT_LE(script.most_running, c.allowed + 1);
  }
}

TEST(Workers, AHoldingLineLetsNoLaterOneGoUntilItSettles) {
  for (const std::string first : {"hold", "hold settle"}) {
    SCOPED_TRACE(first);
    Script script;
    Threads threads;
    Running loop(script, threads.settings(16));
    script.feed(first);
    script.feed("after");
    ASSERT_TRUE(script.wait_until([&](Script& s) { return s.read_lines == 2; }));
    if (first == "hold") {
      // Not settled while it runs: the next line waits, read.
      ASSERT_TRUE(script.wait_until([&](Script& s) { return s.running == 1; }));
      EXPECT_EQ(script.started, std::vector<std::string>{first});
      script.release(first);
    }
    // Settled, while it may still run: the next line goes.
    ASSERT_TRUE(script.wait_until([&](Script& s) { return s.started.size() == 2; }));
    EXPECT_EQ(script.started[1], "after");
    script.release_all();
    script.feed(std::nullopt);
    loop.join();
    EXPECT_EQ(script.finished, 2u);
  }
}

TEST(Workers, AtTheEndWhatStillRunsIsEndedOnceEveryLineSettled) {
  Script script;
  Threads threads;
  Running loop(script, threads.settings(16));
  script.feed("waits");
  script.feed("settle stream");
  script.feed(std::nullopt);
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.running == 2; }));
  // "waits" has not settled: nothing is ended yet.
  EXPECT_EQ(script.ends, 0u);
  EXPECT_FALSE(loop.done);
  script.release("waits");
  // Now only the settled stream runs, and it is ended.
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.ends == 1; }));
  EXPECT_EQ(script.ends_with_running, 1u);
  loop.join();
  EXPECT_EQ(script.finished, 2u);
}

TEST(Workers, LingeringLinesLeaveTheBoundAndOthersStillFindAThread) {
  Script script;
  Threads threads;
  workers::Settings settings = threads.settings(3);
  settings.lingering = 2;
  {
    Running loop(script, settings);
    for (const char* line : {"linger 1", "linger 2", "linger 3"}) script.feed(line);
    ASSERT_TRUE(script.wait_until([&](Script& s) { return s.lingered.size() == 3; }));
    // Two may linger at once; the third is refused and goes at once.
    EXPECT_EQ(
        script.lingered["linger 1"] + script.lingered["linger 2"] + script.lingered["linger 3"], 2);
    // The two still run, and lines find threads as if they didn't: the bound of three
    // runs two at a time while one reads.
    for (int i = 0; i < 10; ++i) script.feed("line " + std::to_string(i));
    ASSERT_TRUE(script.wait_until([&](Script& s) { return s.running == 4; }));
    script.release_all();
    script.feed(std::nullopt);
  }
  EXPECT_EQ(script.finished, 13u);
  // Lines are numbered in input order, from 1: the ten after the three are 4 to 13.
  std::set<std::uint64_t> numbers(script.numbers.begin(), script.numbers.end());
  EXPECT_EQ(numbers.size(), 12u);
  std::set<std::uint64_t> later(numbers.lower_bound(4), numbers.end());
  EXPECT_EQ(later.size(), 10u);
  EXPECT_EQ(*later.rbegin(), 13u);
}

TEST(Workers, ALineMayNotLingerWhenNoThreadWouldBeLeftToRead) {
  Script script;
  Threads threads(0);  // the system refuses every thread: the reader runs each line
  workers::Settings settings = threads.settings(64);
  settings.lingering = 8;
  Running loop(script, settings);
  script.feed("linger 1");
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.lingered.size() == 1; }));
  EXPECT_FALSE(script.lingered["linger 1"]);
  // Input is still read, and lines run.
  script.feed("after");
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.started.size() == 1; }));
  script.release_all();
  script.feed(std::nullopt);
  loop.join();
  EXPECT_EQ(script.finished, 2u);
}

TEST(Workers, ParkedThreadsBeyondAFewEndAfterASecondIdle) {
  constexpr std::size_t BURST = 20;
  Script script;
  Threads threads;
  FakeTime time;
  workers::Settings settings = threads.settings(64);
  settings.time = &time;
  Running loop(script, settings);
  for (std::size_t i = 0; i < BURST; ++i) script.feed("line " + std::to_string(i));
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.running == BURST; }));
  const std::size_t burst_threads = threads.live_now();
  EXPECT_GE(burst_threads, BURST - 1);  // the main thread runs one of them
  script.release_all();
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.finished == BURST; }));
  // Without a second passing no thread ends, however long the test takes.
  time.advance(900ms);
  EXPECT_EQ(threads.live_now(), burst_threads);
  // Seconds on, all but the few kept (and the one reading) end, and the last of them
  // says the loop rests. A thread may park only after a step of the clock, so the
  // clock goes on until it has.
  const auto rested = [&] {
    std::scoped_lock lock(script.mutex);
    return script.rests > 0;
  };
  const std::size_t kept = settings.parked_kept + 1;  // and the reader
  for (int step = 0; step < 3000 && !(rested() && threads.live_now() <= kept); ++step) {
    time.advance(1s);
    threads.wait_for_live(kept, 10ms);
  }
  EXPECT_TRUE(rested());
  EXPECT_LE(threads.live_now(), kept);
  // And the loop still works, with the threads left or new ones.
  script.feed("later");
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.finished == BURST + 1; }));
  script.feed(std::nullopt);
  loop.join();
  EXPECT_EQ(threads.live_now(), 0u);
}

TEST(Workers, KeptThreadsThatWorkedMakeWayForNewOnesOnceIdle) {
  // Only a thread's end gives back what its allocator holds for it: a kept thread that
  // has worked ends once idle, and a new one parks in its place, for good.
  Script script;
  Threads threads;
  FakeTime time;
  workers::Settings settings = threads.settings(64);
  settings.time = &time;
  settings.parked_kept = 2;
  Running loop(script, settings);
  for (int i = 0; i < 3; ++i) script.feed("line " + std::to_string(i));
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.running == 3; }));
  script.release_all();
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.finished == 3; }));
  const std::size_t burst = threads.started_now();
  const std::size_t kept = settings.parked_kept + 1;  // and the reader
  // A thread may park only after a step of the clock, so the clock goes on until it has.
  for (int step = 0; step < 3000 && !(threads.started_now() > burst && threads.live_now() <= kept);
       ++step) {
    time.advance(1s);
    if (threads.started_now() == burst) {
      threads.wait_for_started(burst + 1, 10ms);
    } else {
      threads.wait_for_live(kept, 10ms);
    }
  }
  EXPECT_GT(threads.started_now(), burst);
  EXPECT_LE(threads.live_now(), kept);
  // The new ones have not worked: later seconds replace none of them.
  const std::size_t replaced = threads.started_now();
  for (int step = 0; step < 5; ++step) time.advance(1s);
  script.feed("later");
  ASSERT_TRUE(script.wait_until([&](Script& s) { return s.finished == 4; }));
  EXPECT_LE(threads.started_now(), replaced + 1);  // for the line, if none had parked yet
  script.feed(std::nullopt);
  loop.join();
  EXPECT_EQ(threads.live_now(), 0u);
}

}  // namespace
}  // namespace mcp
