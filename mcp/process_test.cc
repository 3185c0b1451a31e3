#include "mcp/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace mcp {
namespace {

TEST(ProcessLimit, SoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 128)
    GTEST_SKIP() << "hard limit too low";
  const rlimit low{64, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::size_t raised = raise_descriptor_limit();
  rlimit after;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_GT(after.rlim_cur, 64u);
  EXPECT_EQ(static_cast<rlim_t>(raised), after.rlim_cur);
  // Where the hard limit is a figure the system takes as it is, it is reached.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
  // Already at the top, nothing changes.
  EXPECT_EQ(raise_descriptor_limit(), raised);
}

}  // namespace
}  // namespace mcp
