#pragma once
// The POSIX half of the shim's platform: threads, processes, sleeping, the clock and the
// file test. The application, bundle, notification and running-application operations
// stay pure virtual; the Objective-C layer derives from this class and supplies them.

#include "shim/mac.h"

namespace mac {

class PosixPlatform : public Platform {
 public:
  // A detached, unnamed pthread; "failed to spawn thread" is fatal.
  void spawn_detached(void (*body)()) override;
  // stat of the path, symbolic links followed.
  bool file_exists(const std::string& path) override;
  // posix_spawn of program (no search of PATH) with argv program, args...; the child
  // inherits environment, working directory and the three standard streams, and starts
  // with SIGPIPE at its default and no signal blocked. Waits for it; a failure to start
  // and the exit status are both ignored.
  void run_and_wait(const std::string& program, const std::vector<std::string>& args) override;
  // kill(pid, 0) == 0; process-id text never gives the logic a negative id to pass.
  bool process_alive(std::int32_t pid) override;
  [[noreturn]] void exit_process() override;  // exit(0): the exit handlers run
  // nanosleep, resumed after a signal for the time that remains.
  void sleep_for(std::chrono::nanoseconds duration) override;
  // CLOCK_UPTIME_RAW on macOS (stops while the computer sleeps), CLOCK_MONOTONIC elsewhere.
  Instant now() override;
};

}  // namespace mac
