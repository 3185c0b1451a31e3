#include "shim/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "shim/app.h"
#include "shim/settings.h"
#include "shim/state.h"
#include "shim/testing/fake_platform.h"

namespace shim {
namespace {

using namespace std::chrono_literals;

const Post SHOW{std::string(BUNDLE_ID) + ".shim", std::string(TEST_PROFILE), "show"};

class ShimWatchdog : public testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    start_on(os);
    os.on_post = [this](const Post&) { post_times.push_back(os.clock); };
  }

  // Ticks until the watchdog decides to end, calling `between` before each tick with the
  // fake time; returns the time of the ending tick. Bounded, should the end never come.
  Instant run_until_end(Watch& watch, const std::function<void(Instant)>& between = {}) {
    for (int i = 0; i < 100000; ++i) {
      if (between) between(os.clock);
      if (watch_tick(os, watch) == Tick::end) return os.clock;
    }
    ADD_FAILURE() << "the watchdog never ended";
    return os.clock;
  }

  FakePlatform os;
  std::vector<Instant> post_times;
};

TEST_F(ShimWatchdog, WithoutReplyShowsEveryTwoSecondsAndGivesUpAfterSixty) {
  Watch watch = start_watch(os);
  EXPECT_EQ(run_until_end(watch), 60500ms);

  std::vector<Instant> expected;
  for (Instant t = 500ms; t < 60s; t += 2s) expected.push_back(t);
  EXPECT_EQ(expected.size(), 30u);
  EXPECT_EQ(post_times, expected);
  EXPECT_EQ(os.posts, std::vector<Post>(expected.size(), SHOW));
  EXPECT_TRUE(os.probed.empty());
}

TEST_F(ShimWatchdog, PidReplyStopsRepeatsThenEndsWhenProcessIsGone) {
  Watch watch = start_watch(os);
  const Instant end = run_until_end(watch, [this](Instant now) {
    if (now == 10s) CORVANE_PID.store(4242);   // the browser's reply
    if (now == 100s) os.probe_answer = false;  // the browser has exited
  });
  EXPECT_EQ(end, 100500ms);
  EXPECT_EQ(post_times, (std::vector<Instant>{500ms, 2500ms, 4500ms, 6500ms, 8500ms}));
  EXPECT_EQ(os.probed.size(), 181u);  // every tick from 10.5 s to 100.5 s
  EXPECT_EQ(os.probed, std::vector<std::int32_t>(os.probed.size(), 4242));
}

TEST_F(ShimWatchdog, FailingProbeEndsAtFirstTickWithoutShow) {
  for (std::int32_t pid : {999999, 1}) {  // gone, or another user's (the probe is refused)
    SCOPED_TRACE(pid);
    FakePlatform fresh;
    fresh.probe_answer = false;
    CORVANE_PID.store(pid);
    Watch watch = start_watch(fresh);
    EXPECT_EQ(watch_tick(fresh, watch), Tick::end);
    EXPECT_EQ(fresh.clock, 500ms);
    EXPECT_EQ(fresh.probed, std::vector<std::int32_t>{pid});
    EXPECT_TRUE(fresh.posts.empty());
  }
}

TEST_F(ShimWatchdog, PidBackToZeroAfterSixtySecondsEndsAtNextTick) {
  Watch watch = start_watch(os);
  const Instant end = run_until_end(watch, [](Instant now) {
    if (now == 1s) CORVANE_PID.store(4242);
    if (now == 70s) CORVANE_PID.store(0);  // a reply "pid" "0"
  });
  EXPECT_EQ(end, 70500ms);
  EXPECT_EQ(post_times, std::vector<Instant>{500ms});
}

TEST_F(ShimWatchdog, PidBackToZeroWithinSixtySecondsResumesShows) {
  Watch watch = start_watch(os);
  run_until_end(watch, [](Instant now) {
    if (now == 1s) CORVANE_PID.store(4242);
    if (now == 20s) CORVANE_PID.store(0);
  });
  // The last "show" was at 0.5 s, long enough ago, so the first tick back posts at once.
  EXPECT_EQ(post_times.size(), 1u + 20u);
  EXPECT_EQ(post_times[1], 20500ms);
  EXPECT_EQ(post_times.back(), 58500ms);
}

TEST_F(ShimWatchdog, ExactlySixtySecondsGoesOnAndOneNanosecondMoreEnds) {
  for (std::chrono::nanoseconds extra : {0ns, 1ns}) {
    SCOPED_TRACE(extra.count());
    os.clock = 60s - TICK + extra;
    Watch watch{0ns, os.clock};  // a recent "show": none is due
    EXPECT_EQ(watch_tick(os, watch), extra == 0ns ? Tick::go_on : Tick::end);
  }
  EXPECT_TRUE(os.posts.empty());
}

TEST_F(ShimWatchdog, ExactlyTwoSecondsSinceLastShowPosts) {
  for (std::chrono::nanoseconds early : {1ns, 0ns}) {
    SCOPED_TRACE(early.count());
    os.posts.clear();
    os.clock = 10s;
    Watch watch{0ns, 10s + TICK - 2s + early};
    EXPECT_EQ(watch_tick(os, watch), Tick::go_on);
    EXPECT_EQ(os.posts.size(), early == 0ns ? 1u : 0u);
  }
}

TEST_F(ShimWatchdog, ClockBeforeItsReferencesCountsAsNoTimePassed) {
  Watch watch{100s, 100s};
  os.clock = 5s;  // the clock reads earlier than both time points
  for (int i = 0; i < 100; ++i) ASSERT_EQ(watch_tick(os, watch), Tick::go_on);
  EXPECT_TRUE(os.posts.empty());
  EXPECT_EQ(watch.last_show, 100s);
}

// The new last_show is a fresh reading, stored before the post, so a post that runs
// long (or delivers a reply inside) cannot see a stale one.
TEST_F(ShimWatchdog, LastShowIsReadAnewAndSetBeforeThePost) {
  struct DriftingClock : FakePlatform {
    Instant now() override { return clock += 1ms; }  // every reading moves on
  } drifting;
  start_on(drifting);
  Watch watch = start_watch(drifting);  // readings at 1 ms and 2 ms
  EXPECT_EQ(watch.started_at, 1ms);
  EXPECT_EQ(watch.last_show, 2ms - BACK_DATING);

  std::optional<Instant> last_show_at_post;
  drifting.on_post = [&](const Post&) { last_show_at_post = watch.last_show; };
  EXPECT_EQ(watch_tick(drifting, watch), Tick::go_on);
  // Sleep to 502 ms; give-up check reads 503 ms, repeat check 504 ms, then 505 ms.
  EXPECT_EQ(watch.last_show, 505ms);
  EXPECT_EQ(last_show_at_post, 505ms);
}

// The watchdog on its own thread while the main thread handles replies and activations:
// both post, and CORVANE_PID crosses between them (run it under ThreadSanitizer).
TEST_F(ShimWatchdog, RunsBesideTheMainThreadsHandlers) {
  struct LockedPosts : FakePlatform {
    std::mutex mutex;
    void post(std::string_view name, std::string_view object, std::string_view command) override {
      std::scoped_lock lock(mutex);
      FakePlatform::post(name, object, command);
    }
  } shared;
  start_on(shared);
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    Watch watch = start_watch(shared);
    for (int i = 0; i < 1000000 && watch_tick(shared, watch) == Tick::go_on; ++i) {
    }
    ended.store(true);
  });
  for (int i = 0; !ended.load(); ++i) {
    reply(FakeReply(UserInfo{{"pid", i % 2 ? "4242" : "0"}}));
    did_become_active();
  }
  watchdog.join();
  std::scoped_lock lock(shared.mutex);
  EXPECT_FALSE(shared.posts.empty());
  for (const Post& post : shared.posts) ASSERT_EQ(post, SHOW);
}

TEST_F(ShimWatchdog, ThreadBodyEndsTheProcessAfterGivingUp) {
  EXPECT_THROW(watch_corvane(), FakeExit);
  EXPECT_EQ(os.clock, 60500ms);
  EXPECT_EQ(os.posts.size(), 30u);
}

}  // namespace
}  // namespace shim
