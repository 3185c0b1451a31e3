#include "mcp/http/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "mcp/http/client.h"

namespace mcp::http {
namespace {

using namespace std::chrono_literals;

// A pool on a clock that moves only when the test moves it.
struct Fixture {
  explicit Fixture(std::size_t descriptors) : pool(descriptors, [this] { return clock; }) {}
  Clock::time_point clock{};
  Pool pool;
};

Clock::time_point later() { return Clock::now() + 60s; }

// Takes n handles for origin at once and keeps them all, newest last; their easy handles.
std::vector<CURL*> keep_many(Pool& pool, const std::string& origin, std::size_t n) {
  std::vector<Lease> leases;
  std::vector<CURL*> easies;
  for (std::size_t i = 0; i < n; ++i) {
    leases.push_back(pool.take(origin, later()));
    easies.push_back(leases.back().get().easy.get());
  }
  for (Lease& lease : leases) lease.keep(origin);
  leases.clear();  // given back in order, the last one newest
  return easies;
}

TEST(HttpPool, ACallTakesTheNewestIdleHandleOfItsOriginAndItsSlot) {
  Fixture f(10);  // two calls' descriptors
  ASSERT_EQ(f.pool.at_once(), 2u);
  const std::vector<CURL*> kept = keep_many(f.pool, "http://a", 2);
  Lease a = f.pool.take("http://a", later());
  EXPECT_EQ(a.get().easy.get(), kept[1]);
  // Both slots are held, one by an idle handle of a: b closes it and takes its slot.
  Lease b = f.pool.take("http://b", later());
  ASSERT_TRUE(b);
  EXPECT_EQ(f.pool.idle_count(), 0u);
  // Nothing idle, no slot free: a third call waits out its deadline.
  EXPECT_FALSE(f.pool.take("http://a", Clock::now()));
}

TEST(HttpPool, EverySlotComesBackWhetherItsHandleIsKeptOrClosed) {
  Fixture f(5);  // one call
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    std::optional<Lease> held(f.pool.take("http://a", later()));
    std::optional<Lease> waited;
    std::thread other([&] { waited.emplace(f.pool.take("http://b", later())); });
    if (keep) held->keep("http://a");
    held.reset();
    other.join();
    ASSERT_TRUE(waited && *waited);
    waited.reset();
    EXPECT_EQ(f.pool.idle_count(), 0u);  // what a kept it gave up to b
  }
  // A call that timed out held no slot.
  {
    Lease held = f.pool.take("http://a", later());
    EXPECT_FALSE(f.pool.take("http://a", Clock::now()));
  }
  EXPECT_TRUE(f.pool.take("http://a", Clock::now()));
}

TEST(HttpPool, IdleHandlesGoPastTheKeepAliveAndBeyondAFewAfterAShortIdle) {
  Fixture f(0);
  keep_many(f.pool, "http://a", KEPT_IDLE + 3);
  const auto idle_after = [&](Clock::duration wait) {
    f.clock += wait;
    static_cast<void>(f.pool.take("http://b", later()));  // a call elsewhere looks at the idle ones
    return f.pool.idle_count();
  };
  EXPECT_EQ(idle_after(SHORT_IDLE), KEPT_IDLE + 3);
  EXPECT_EQ(idle_after(1ms), KEPT_IDLE);
  EXPECT_EQ(idle_after(MAX_IDLE_AGE - SHORT_IDLE - 1ms), KEPT_IDLE);
  EXPECT_EQ(idle_after(1ms), 0u);
}

TEST(HttpPool, ARestClosesAllButTheNewestIdleHandles) {
  Fixture f(0);
  const std::vector<CURL*> kept = keep_many(f.pool, "http://a", KEPT_IDLE + 3);
  f.pool.rest();
  EXPECT_EQ(f.pool.idle_count(), KEPT_AT_REST);
  std::vector<Lease> leases;
  for (std::size_t i = 0; i < KEPT_AT_REST; ++i) {
    leases.push_back(f.pool.take("http://a", later()));
    EXPECT_EQ(leases.back().get().easy.get(), kept[kept.size() - 1 - i]);
  }
}

TEST(HttpPool, CallsWithinCountIdleConnectionsAsCalls) {
  EXPECT_EQ(calls_within(0), 0u);
  EXPECT_EQ(calls_within(4), 1u);
  EXPECT_EQ(calls_within(1024), 204u);
}

}  // namespace
}  // namespace mcp::http
