#pragma once
// The POSIX services of the shim's platform: threads, processes, sleeping, the clock and
// the file test. The system platform holds one and hands these operations to it; nothing
// here knows the application or its notifications. Every operation may be called from any
// thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "shim/platform.h"

namespace shim {

class PosixServices {
 public:
  // A detached, unnamed pthread; "failed to spawn thread" is fatal.
  void spawn_detached(void (*body)());
  // stat of the path, symbolic links followed.
  [[nodiscard]] bool file_exists(const std::string& path);
  // posix_spawn of program (no search of PATH) with argv program, args...; the child
  // inherits environment, working directory and the three standard streams, and starts
  // with SIGPIPE at its default and no signal blocked. Waits for it; a failure to start
  // and the exit status are both ignored.
  void run_and_wait(const std::string& program, const std::vector<std::string>& args);
  // kill(pid, 0) == 0; process-id text never gives the logic a negative id to pass.
  [[nodiscard]] bool process_alive(std::int32_t pid);
  // _exit(0): the process ends at once with status 0 and no exit handler runs, so none can
  // take apart what the main thread is using (the shim has nothing to flush).
  [[noreturn]] void exit_process();
  // nanosleep, resumed after a signal for the time that remains.
  void sleep_for(std::chrono::nanoseconds duration);
  // CLOCK_UPTIME_RAW on macOS (stops while the computer sleeps), CLOCK_MONOTONIC elsewhere.
  [[nodiscard]] Instant now();
};

}  // namespace shim
