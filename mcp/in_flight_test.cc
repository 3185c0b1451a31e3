#include "mcp/in_flight.h"

#include <gtest/gtest.h>

#include <optional>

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

}  // namespace
}  // namespace mcp
