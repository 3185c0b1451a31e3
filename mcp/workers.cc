#include "mcp/workers.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "mcp/fatal.h"
#include "mcp/forward.h"

namespace {

// One thread that forwards one message at a time and is parked between messages.
class Worker {
 public:
  // pthread_create rather than std::thread: its failure is a value, with the
  // system's reason, instead of an exception.
  static std::unique_ptr<Worker> start() {
    std::unique_ptr<Worker> worker(new Worker);
    const int failed = ::pthread_create(&worker->thread, nullptr, &Worker::main, worker.get());
    if (failed != 0) fatal(std::string("failed to spawn thread: ") + std::strerror(failed));
    return worker;
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Only ever destroyed while parked: the thread ends at once.
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      quit = true;
    }
    wake.notify_one();
    if (::pthread_join(thread, nullptr) != 0) fatal("could not join a worker");
  }

  // The worker must be parked.
  void hand(std::string message, std::shared_ptr<Bridge> record) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      line = std::move(message);
      bridge = std::move(record);
      busy.store(true, std::memory_order_relaxed);
    }
    wake.notify_one();
  }

  // Whether forward has returned, which it has only after dropping its Bridge reference.
  bool done() const { return !busy.load(std::memory_order_acquire); }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    ended.wait(lock, [&] { return done(); });
  }

 private:
  Worker() = default;

  static void* main(void* self) {
    static_cast<Worker*>(self)->serve();
    return nullptr;
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return bridge != nullptr || quit; });
      if (bridge == nullptr) return;
      std::string message = std::move(line);
      std::shared_ptr<Bridge> record = std::move(bridge);
      bridge = nullptr;
      lock.unlock();
      forward(std::move(message), std::move(record));
      lock.lock();
      busy.store(false, std::memory_order_release);
      ended.notify_one();
    }
  }

  pthread_t thread{};
  std::mutex mutex;
  std::condition_variable wake;   // a message or the end for the parked thread
  std::condition_variable ended;  // forward has returned
  std::string line;
  std::shared_ptr<Bridge> bridge;  // set while a message waits to be taken
  std::atomic<bool> busy{false};   // from hand until forward has returned
  bool quit = false;
};

}  // namespace

struct Workers::State {
  // Enough for a burst of concurrent messages; past that, finished threads end.
  static constexpr std::size_t MAX_PARKED = 64;

  std::deque<std::unique_ptr<Worker>> listed;   // in start order
  std::vector<std::unique_ptr<Worker>> parked;  // the most recently parked last

  std::unique_ptr<Worker> take() {
    if (parked.empty()) return Worker::start();
    std::unique_ptr<Worker> worker = std::move(parked.back());
    parked.pop_back();
    return worker;
  }

  // The worker's forward has returned.
  void park(std::unique_ptr<Worker> worker) {
    if (parked.size() < MAX_PARKED) parked.push_back(std::move(worker));
  }
};

Workers::Workers() : state(std::make_unique<State>()) {}

Workers::~Workers() {
  join_all();
  state->parked.clear();
}

void Workers::run(std::string line, std::shared_ptr<Bridge> bridge, bool synchronous) {
  std::unique_ptr<Worker> worker = state->take();
  worker->hand(std::move(line), std::move(bridge));
  if (synchronous) {
    worker->wait();
    state->park(std::move(worker));
  } else {
    state->listed.push_back(std::move(worker));
  }
}

void Workers::prune() {
  auto kept = state->listed.begin();
  for (std::unique_ptr<Worker>& worker : state->listed) {
    if (worker->done()) {
      state->park(std::move(worker));
    } else {
      if (&*kept != &worker) *kept = std::move(worker);
      ++kept;
    }
  }
  state->listed.erase(kept, state->listed.end());
}

void Workers::join_all() {
  for (std::unique_ptr<Worker>& worker : state->listed) {
    worker->wait();
    state->park(std::move(worker));
  }
  state->listed.clear();
}
