#pragma once
// A mutex that clang's thread-safety analysis knows as a lock (the standard library's
// isn't annotated), and waits on a std::condition_variable with it held.

#include <condition_variable>
#include <mutex>

#include "mcp/thread_safety.h"

namespace mcp {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex.lock(); }
  void unlock() RELEASE() { mutex.unlock(); }

  // Until the condition is notified (or wakes spuriously): releases the mutex while
  // waiting and holds it again on return.
  void wait(std::condition_variable& condition) REQUIRES(this) {
    with_lock([&](std::unique_lock<std::mutex>& lock) { condition.wait(lock); });
  }

  // Hands the held mutex, as the std::unique_lock a wait takes, to `wait`, which must
  // return with it held.
  template <typename Wait>
  void with_lock(Wait&& wait) REQUIRES(this) {
    std::unique_lock<std::mutex> lock(mutex, std::adopt_lock);
    wait(lock);
    lock.release();
  }

 private:
  std::mutex mutex;
};

}  // namespace mcp
