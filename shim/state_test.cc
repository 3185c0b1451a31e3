#include "shim/state.h"

#include <gtest/gtest.h>

namespace shim {
namespace {

TEST(ShimProfile, KeepsTheFirstTextSet) {
  static SetOnceText profile;  // static: its text is never freed, by design
  EXPECT_EQ(profile.get(), "");
  EXPECT_TRUE(profile.set("Work \xe2\x80\x94 Caf\xc3\xa9"));
  EXPECT_FALSE(profile.set("Home"));
  EXPECT_EQ(profile.get(), "Work \xe2\x80\x94 Caf\xc3\xa9");
}

}  // namespace
}  // namespace shim
