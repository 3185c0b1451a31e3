#pragma once
// What a thread hands on before it blocks outside its call's own wait. The thread that
// forwards a line gave up the reading, and watches input for it only while its call
// waits for the endpoint: before it blocks on standard output (a pipe the agent doesn't
// empty, or another thread's line), it has another thread take up the reading, so that
// input is still read, and cancellations applied, while the agent isn't reading.

#include <functional>

namespace mcp {

class BeforeBlocking {
 public:
  // Until destroyed, this thread's hand-on is `hand_on`; it may run any number of times.
  explicit BeforeBlocking(std::function<void()> hand_on);
  ~BeforeBlocking();
  BeforeBlocking(const BeforeBlocking&) = delete;
  BeforeBlocking& operator=(const BeforeBlocking&) = delete;

  // Runs this thread's hand-on, when one is set.
  static void now();

 private:
  const std::function<void()> hand_on;
  BeforeBlocking* const previous;
};

}  // namespace mcp
