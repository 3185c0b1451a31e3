/*
 * Runs start_corvane against a fake platform through a table of cases that vary whether the
 * browser runs, what CorvaneApp holds and whether that path exists. Each pass rewrites the fake's
 * inputs, makes the call, then compares the recorded opener commands.
 */
#include "shim/launcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shim/settings.h"
#include "shim/testing/fake_platform.h"

namespace shim {
namespace {

class ShimLauncher : public testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    start_on(os);
  }
  FakePlatform os;
};

TEST_F(ShimLauncher, OpensByPathWhenItExistsAndByIdentifierOtherwise) {
  const std::string by_id = std::string(BUNDLE_ID);
  struct Case {
    const char* name;
    bool running;
    std::optional<std::string> app;
    bool exists;
    std::vector<Command> commands;
  };
  const std::string path = "/Applications/Corvane Beta.app";
  const Case cases[] = {
      {"browser already running", true, path, true, {}},
      {"path present and existing", false, path, true, {{std::string(OPENER), {"-a", path}}}},
      {"path present, nothing there", false, path, false, {{std::string(OPENER), {"-b", by_id}}}},
      {"no path", false, std::nullopt, false, {{std::string(OPENER), {"-b", by_id}}}},
      {"empty path", false, "", true, {{std::string(OPENER), {"-b", by_id}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fake, so calls left from an earlier case would spoil front() and the
    // command comparison.
    os.commands.clear();
    os.calls.clear();
    os.browser_running = c.running;
    os.info_values.erase("CorvaneApp");
    if (c.app) os.info_values["CorvaneApp"] = *c.app;
    os.files.clear();
    // The "empty path" case lists "" as an existing file, so its fallback to -b must come from the
    // emptiness check.
    if (c.exists && c.app) os.files.insert(*c.app);

    start_corvane();
    EXPECT_EQ(os.calls.front(), "application_running " + by_id);
    EXPECT_EQ(os.commands, c.commands);
    EXPECT_TRUE(os.posts.empty());
  }
}

}  // namespace
}  // namespace shim
