#pragma once
// The watchdog: the thread that ends the shim once the browser is gone, or never answered.
// It runs as one step per tick, so that a whole timeline runs on a fake clock.

#include <chrono>

#include "shim/platform.h"

namespace shim {

inline constexpr std::chrono::milliseconds TICK{500};
inline constexpr std::chrono::seconds GIVE_UP_AFTER{60};  // while CORVANE_PID is 0
inline constexpr std::chrono::seconds REPEAT_SHOW{2};     // while CORVANE_PID is 0
inline constexpr std::chrono::seconds BACK_DATING{10};    // so the first tick posts "show"

struct Watch {
  Instant started_at;  // when the watchdog began
  Instant last_show;   // when it last posted "show"; back-dated before the first
};
enum class Tick { go_on, end };

[[nodiscard]] Watch start_watch(Platform& os);
// One sleep, then one decision: probe the browser, give up, or post "show" when due.
[[nodiscard]] Tick watch_tick(Platform& os, Watch& watch);

// The thread body: ticks until the watchdog ends, then ends the process.
[[noreturn]] void watch_corvane();

}  // namespace shim
