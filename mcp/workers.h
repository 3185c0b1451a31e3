#pragma once
// The input loop's workers: every message is forwarded at once on a thread of its own,
// and nothing waits for a free thread. A thread whose message is done is parked and
// handed a later message instead of a new thread being started for it; the system's
// cost of starting a thread is most of what the bridge adds to a message.
// Only the main thread uses this; a thread that cannot be started is a fatal fault
// ("failed to spawn thread").

#include <memory>
#include <string>

#include "mcp/bridge.h"

class Workers {
 public:
  Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();  // waits for the listed workers, as join_all does, then ends the parked threads

  // Starts forward(line, bridge) on a parked thread, or on a new one when none is parked.
  // A synchronous one is waited for before this returns and never enters the list; the
  // others are listed in start order.
  void run(std::string line, std::shared_ptr<Bridge> bridge, bool synchronous);
  // Parks every finished worker, wherever it stands, keeping the others in order.
  void prune();
  // Waits for every listed worker, one after the other in start order.
  void join_all();

 private:
  struct State;
  std::unique_ptr<State> state;
};
