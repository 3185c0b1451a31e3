#include "shim/watchdog.h"

#include <cstdint>
#include <cstdlib>

#include "shim/notify.h"
#include "shim/state.h"

namespace shim {

namespace {

// Time between two readings of the same clock; a reading before the reference counts as
// no time passed.
std::chrono::nanoseconds elapsed(Instant from, Instant to) {
  return to < from ? std::chrono::nanoseconds::zero() : to - from;
}

}  // namespace

Watch start_watch(Platform& os) {
  Watch watch;
  watch.started_at = os.now();
  watch.last_show = os.now() - BACK_DATING;
  return watch;
}

Tick watch_tick(Platform& os, Watch& watch) {
  os.sleep_for(TICK);
  const std::int32_t pid = CORVANE_PID.load();
  if (pid != 0) return os.process_alive(pid) ? Tick::go_on : Tick::end;
  if (elapsed(watch.started_at, os.now()) > GIVE_UP_AFTER) return Tick::end;
  if (elapsed(watch.last_show, os.now()) >= REPEAT_SHOW) {
    watch.last_show = os.now();
    tell_corvane("show");
  }
  return Tick::go_on;
}

void watch_corvane() {
  Platform& os = platform();
  Watch watch = start_watch(os);
  while (watch_tick(os, watch) == Tick::go_on) {
  }
  os.exit_process();
  std::abort();  // not reached: the compiler cannot see that a virtual call never returns
}

}  // namespace shim
