#include "mcp/in_flight.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace mcp {
namespace {

TEST(InFlight, CancelEndsTheEntryOfItsIdOnly) {
  InFlight registry;
  InFlight::Entry one(registry, "1"), other(registry, "\"1\""), unnamed(registry, "");
  EXPECT_FALSE(registry.cancel("2"));
  EXPECT_FALSE(registry.cancel(""));  // an entry without id can't be cancelled by id
  EXPECT_TRUE(registry.cancel("1"));
  EXPECT_TRUE(one.ended());
  EXPECT_FALSE(other.ended());  // the string "1" is another id
  EXPECT_FALSE(unnamed.ended());
}

TEST(InFlight, EndAllEndsEveryEntryAndEveryLaterOne) {
  InFlight registry;
  std::optional<InFlight::Entry> before(std::in_place, registry, "");
  registry.end_all();
  EXPECT_TRUE(before->ended());
  before.reset();  // leaving takes it out of the registry
  const InFlight::Entry later(registry, "7");
  EXPECT_TRUE(later.ended());
  // Gone entries are never touched.
  EXPECT_TRUE(registry.cancel("7"));
  EXPECT_FALSE(registry.cancel("8"));
}

TEST(InFlight, ACancellationEndsItsRequestStillOnItsWayIn) {
  struct Case {
    const char* name;
    std::uint64_t request_line;                // the request's number in input
    std::vector<std::uint64_t> passed_before;  // lines that passed before it entered
    bool ended;
  };
  // The cancellation is line 5; lines 1 to 4 were read before it.
  const Case cases[] = {
      {"read before the cancellation, not yet entered", 3, {1, 2}, true},
      {"the lines before passed out of order", 2, {4, 1, 3}, true},
      {"read after the cancellation: the id used again", 6, {1, 2, 3, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InFlight registry;
    EXPECT_FALSE(registry.cancel("1", 5));
    for (std::uint64_t line : c.passed_before) registry.passed(line);
    const InFlight::Entry entry(registry, "1", c.request_line);
    EXPECT_EQ(entry.ended(), c.ended);
  }
  // Another id is not ended, nor an entry without an id or a number.
  InFlight registry;
  registry.cancel("1", 3);
  const InFlight::Entry other(registry, "2", 1), unnamed(registry, "", 2),
      unnumbered(registry, "1");
  EXPECT_FALSE(other.ended());
  EXPECT_FALSE(unnamed.ended());
  EXPECT_FALSE(unnumbered.ended());
}

// Counts its rings.
struct CountedAlarm final : http::Alarm {
  int rings = 0;
  void ring() override { ++rings; }
};

TEST(InFlight, EndingRingsTheAlarmOfTheTransferOnlyWhileItHoldsIt) {
  InFlight registry;
  CountedAlarm alarm;
  InFlight::Entry cancelled(registry, "1"), ending(registry, "");
  cancelled.wake_by(&alarm);
  ASSERT_TRUE(registry.cancel("1"));
  EXPECT_EQ(alarm.rings, 1);
  cancelled.wake_by(nullptr);  // the transfer ended: its alarm is gone
  ending.wake_by(&alarm);
  registry.end_all();
  EXPECT_EQ(alarm.rings, 2);
  EXPECT_TRUE(ending.ended());
}

}  // namespace
}  // namespace mcp
