/*
 * Keeps the innermost hand-on per thread, each object remembering the one it replaced.
 */
#include "mcp/before_blocking.h"

#include <utility>

namespace mcp {

namespace {
thread_local BeforeBlocking* current = nullptr;
}  // namespace

BeforeBlocking::BeforeBlocking(std::function<void()> hand_on)
    : hand_on(std::move(hand_on)), previous(std::exchange(current, this)) {}

// Objects must be destroyed in reverse order, on the thread that made them.
BeforeBlocking::~BeforeBlocking() { current = previous; }

void BeforeBlocking::now() {
  if (current != nullptr) current->hand_on();
}

}  // namespace mcp
