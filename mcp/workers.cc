#include "mcp/workers.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "mcp/fatal.h"
#include "mcp/forward.h"

namespace {

// The memory of one worker's stack, with an inaccessible guard page at its low end.
// Pages are committed only as they are touched.
class Stack {
 public:
  // nullopt when the address space has no room left.
  static std::optional<Stack> map(std::size_t size) {
    const std::size_t guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size = (size + guard - 1) / guard * guard + guard;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return std::nullopt;
    Stack stack(base, size, guard);
    if (::mprotect(base, guard, PROT_NONE) != 0) return std::nullopt;
    return stack;
  }

  Stack(Stack&& other) noexcept
      : base(std::exchange(other.base, nullptr)), size(other.size), guard(other.guard) {}
  Stack& operator=(Stack&& other) noexcept {
    std::swap(base, other.base);
    std::swap(size, other.size);
    std::swap(guard, other.guard);
    return *this;
  }
  ~Stack() {
    if (base != nullptr) ::munmap(base, size);
  }

  void* usable() const { return static_cast<char*>(base) + guard; }
  std::size_t usable_size() const { return size - guard; }

 private:
  Stack(void* base, std::size_t size, std::size_t guard) : base(base), size(size), guard(guard) {}
  void* base;
  std::size_t size;
  std::size_t guard;
};

// Stacks of joined workers, handed to the next ones. Every message still gets a
// thread of its own; only the memory under it is used again. The C library keeps
// few stacks of the default size, so under load most threads mapped a fresh one
// and unmapped it at exit; and a stack it does reuse has its pages given back at
// thread exit (a madvise with a TLB shootdown on every CPU the process runs on),
// only to be faulted in again by the next worker.
class StackCache {
 public:
  // The C library's own choice of size: the stack limit, as for any thread.
  StackCache() {
    pthread_attr_t defaults;
    if (::pthread_getattr_default_np(&defaults) != 0) fatal("no default thread attributes");
    if (::pthread_attr_getstacksize(&defaults, &size) != 0) fatal("no default stack size");
    ::pthread_attr_destroy(&defaults);
  }

  std::optional<Stack> take() {
    if (kept.empty()) return Stack::map(size);
    Stack stack = std::move(kept.back());
    kept.pop_back();
    return stack;
  }

  // The thread that ran on the stack has been joined.
  void give(Stack stack) {
    if (kept.size() < MAX_KEPT) kept.push_back(std::move(stack));
  }

 private:
  // Enough for a burst of concurrent messages; only the pages workers touched stay.
  static constexpr std::size_t MAX_KEPT = 64;
  std::size_t size = 0;
  std::vector<Stack> kept;
};

struct Task {
  std::string line;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<std::atomic<bool>> finished;
  std::optional<cpu_set_t> spread;  // the CPUs to go back to when started held to one
};

void* run_task(void* raw) {
  std::unique_ptr<Task> task(static_cast<Task*>(raw));
  // Started where it was placed; from here on the scheduler moves it as it likes.
  if (task->spread)
    ::pthread_setaffinity_np(::pthread_self(), sizeof *task->spread, &*task->spread);
  forward(std::move(task->line), std::move(task->bridge));
  task->finished->store(true, std::memory_order_release);
  return nullptr;
}

// One worker thread; joined exactly once, after which its stack may be used again.
class Worker {
 public:
  Worker(pthread_t thread, Stack stack, std::shared_ptr<std::atomic<bool>> finished)
      : thread(thread), stack(std::move(stack)), finished(std::move(finished)) {}

  bool done() const { return finished->load(std::memory_order_acquire); }

  void join(StackCache& stacks) {
    if (::pthread_join(thread, nullptr) != 0) fatal("could not join a worker");
    stacks.give(std::move(stack));
  }

 private:
  pthread_t thread;
  Stack stack;
  std::shared_ptr<std::atomic<bool>> finished;
};

// Holds the calling thread to the CPU it runs on; gives the CPUs it could use
// before, or nullopt when it was left as it was.
std::optional<cpu_set_t> hold_to_this_cpu() {
  cpu_set_t spread;
  if (::sched_getaffinity(0, sizeof spread, &spread) != 0) return std::nullopt;
  const int cpu = ::sched_getcpu();
  if (cpu < 0) return std::nullopt;
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(cpu, &here);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof here, &here) != 0) return std::nullopt;
  return spread;
}

// near: start the thread on this CPU. The main thread holds itself to the CPU while
// it starts the thread, which inherits that and lets go of it as its first act.
Worker start_worker(std::string line, std::shared_ptr<Bridge> bridge, StackCache& stacks,
                    bool near) {
  std::optional<Stack> stack = stacks.take();
  // No room for a stack is what the C library itself reports as EAGAIN.
  if (!stack) fatal(std::string("failed to spawn thread: ") + std::strerror(EAGAIN));
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0 ||
      ::pthread_attr_setstack(&attributes, stack->usable(), stack->usable_size()) != 0) {
    fatal("could not set a worker's stack");
  }
  std::optional<cpu_set_t> spread;
  if (near) spread = hold_to_this_cpu();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto task = std::make_unique<Task>(Task{std::move(line), std::move(bridge), finished, spread});
  pthread_t thread;
  const int failed = ::pthread_create(&thread, &attributes, run_task, task.get());
  ::pthread_attr_destroy(&attributes);
  if (spread) ::pthread_setaffinity_np(::pthread_self(), sizeof *spread, &*spread);
  if (failed != 0) fatal(std::string("failed to spawn thread: ") + std::strerror(failed));
  static_cast<void>(task.release());  // the thread owns it now
  return Worker(thread, std::move(*stack), std::move(finished));
}

}  // namespace

struct Workers::State {
  StackCache stacks;
  std::deque<Worker> listed;

  void join(Worker& worker) { worker.join(stacks); }
};

Workers::Workers() : state(std::make_unique<State>()) {}

Workers::~Workers() { join_all(); }

void Workers::run(std::string line, std::shared_ptr<Bridge> bridge, bool synchronous) {
  // With no other worker running, this CPU is about to idle while the main thread
  // waits for the next line, and it is warm: placed elsewhere, the new thread would
  // first have to wake an idle CPU, which costs more than the rest of the bridge.
  // Under load the scheduler spreads the workers as it likes.
  const bool idle = std::all_of(state->listed.begin(), state->listed.end(),
                                [](const Worker& w) { return w.done(); });
  Worker worker = start_worker(std::move(line), std::move(bridge), state->stacks, idle);
  if (synchronous) {
    state->join(worker);
  } else {
    state->listed.push_back(std::move(worker));
  }
}

void Workers::prune() {
  // Finished threads keep their stacks until they are joined.
  std::erase_if(state->listed, [&](Worker& w) {
    if (!w.done()) return false;
    state->join(w);
    return true;
  });
}

void Workers::join_all() {
  for (Worker& worker : state->listed) state->join(worker);
  state->listed.clear();
}
