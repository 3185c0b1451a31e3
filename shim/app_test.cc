/*
 * Drives start-up and the event handlers against a fake platform that records what is asked of it,
 * and checks results and order. Order can often be seen only in the middle of a call, so tests
 * hang functions on the fake's on_spawn, on_post and on_terminate, which read the shared state
 * there or call a handler again from within. PROFILE, CORVANE_PID and TOLD_TO_QUIT belong to the
 * whole process, so the fixtures reset state before a test. Handlers use the platform that run
 * last installed, so a test must start the shim on its own fake before calling one.
 */
#include "shim/app.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shim/launcher.h"
#include "shim/notify.h"
#include "shim/pid.h"
#include "shim/settings.h"
#include "shim/state.h"
#include "shim/testing/fake_platform.h"
#include "shim/watchdog.h"

namespace shim {

// The test binary's "system" platform, for run(argc, argv).
Platform& system_platform() {
  // One object for the whole process and never deleted: a test can prepare it before run(argc,
  // argv) fetches it, and the pointer that run installs stays valid afterwards.
  static FakePlatform& fake = *new FakePlatform;
  return fake;
}

namespace {

const std::string REQUEST = std::string(BUNDLE_ID) + ".shim";
const Post SHOW{REQUEST, std::string(TEST_PROFILE), "show"};
const Post CLOSE{REQUEST, std::string(TEST_PROFILE), "close"};

class ShimRun : public testing::Test {
 protected:
  // Only resets, without starting the shim, because these tests call run themselves with their own
  // bundle values and arguments.
  void SetUp() override { reset_state(); }
  FakePlatform os;
};

TEST_F(ShimRun, StartsWatchdogThenApplicationThenObservesRepliesAndRuns) {
  os.info_values["CorvaneProfile"] = TEST_PROFILE;
  std::string profile_at_spawn;
  // Read inside the spawn because the watchdog may use the profile as soon as its thread starts;
  // after run has returned, a profile set too late would look the same.
  os.on_spawn = [&] { profile_at_spawn = PROFILE.get(); };
  run(os, {});

  const std::vector<std::string> expected = {
      "info CorvaneProfile",
      "spawn_detached",
      "start_application",
      "install_delegate",
      "observe_replies " + std::string(BUNDLE_ID) + ".shim.reply " + std::string(TEST_PROFILE),
      "run_application",
  };
  EXPECT_EQ(os.calls, expected);
  ASSERT_EQ(os.spawned.size(), 1u);
  EXPECT_EQ(os.spawned[0], &watch_corvane);
  EXPECT_EQ(profile_at_spawn, TEST_PROFILE);
  EXPECT_TRUE(os.posts.empty());
}

TEST_F(ShimRun, MissingOrEmptyProfileEndsAtOnceWithNothingStarted) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "empty" : "missing");
    FakePlatform bare;
    if (present) bare.info_values["CorvaneProfile"] = "";
    // An application path and a usable process id are given as well, to show that neither makes up
    // for the profile: run returns before it reads the arguments, so CORVANE_PID stays 0.
    bare.info_values["CorvaneApp"] = "/Applications/Corvane.app";
    run(bare, std::vector<std::string_view>{"--corvane-pid", "4242"});
    EXPECT_EQ(bare.calls, std::vector<std::string>{"info CorvaneProfile"});
    EXPECT_TRUE(bare.spawned.empty());
    EXPECT_TRUE(bare.posts.empty());
    EXPECT_TRUE(bare.commands.empty());
    EXPECT_EQ(CORVANE_PID.load(), 0);
  }
}

// The value of the first exact "--corvane-pid", read from the argument after it, is set
// before the watchdog starts and decides whether finishing launching starts the launcher.
TEST_F(ShimRun, CorvanePidOptionIsSetBeforeWatchdogAndDecidesLauncher) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::int32_t pid;
  };
  // The first exact option decides, even when its value is useless. In "--corvane-pid
  // --corvane-pid 5" the first option's value is the text "--corvane-pid", which is no number, so
  // the result is 0 and not 5. "--corvane-pid=1" is not an exact match, so the search goes on to
  // the separate option and gives 2.
  const Case cases[] = {
      {"user started the shim", {}, 0},
      {"other arguments only", {"-psn_0_4242", "4242"}, 0},
      {"browser started the shim", {"--corvane-pid", "4242"}, 4242},
      {"after other arguments", {"-psn_0_1", "--corvane-pid", "77", "x"}, 77},
      {"negative id is as if absent", {"--corvane-pid", "-1"}, 0},
      {"negative zero", {"--corvane-pid", "-0"}, 0},
      {"negative, then a usable one", {"--corvane-pid", "-7", "--corvane-pid", "7"}, 0},
      {"option without value", {"--corvane-pid"}, 0},
      {"unreadable value", {"--corvane-pid", "abc"}, 0},
      {"not an integer", {"--corvane-pid", "4.2"}, 0},
      {"followed by the option", {"--corvane-pid", "--corvane-pid", "5"}, 0},
      {"given twice", {"--corvane-pid", "11", "--corvane-pid", "22"}, 11},
      {"second option ignored", {"--corvane-pid", "7", "--corvane-pid", "8"}, 7},
      {"first value unreadable", {"--corvane-pid", "abc", "--corvane-pid", "5"}, 0},
      {"joined by '='", {"--corvane-pid=4242"}, 0},
      {"joined, then separate", {"--corvane-pid=1", "--corvane-pid", "2"}, 2},
      {"other case", {"--Corvane-pid", "4242"}, 0},
      {"single dash", {"-corvane-pid", "4242"}, 0},
      {"trailing space", {"--corvane-pid ", "4242"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corvane_pid_option(c.args), c.pid);

    reset_state();
    FakePlatform each;
    each.info_values["CorvaneProfile"] = TEST_PROFILE;
    // Empty until the first spawn, so a watchdog that was never started fails the comparison even
    // where the expected id is 0.
    std::optional<std::int32_t> pid_at_watchdog;
    each.on_spawn = [&] {
      if (!pid_at_watchdog) pid_at_watchdog = CORVANE_PID.load();
    };
    run(each, c.args);
    EXPECT_EQ(pid_at_watchdog, c.pid);

    // Drops the watchdog's entry that run recorded, so what is counted next is the launcher alone.
    each.spawned.clear();
    did_finish_launching();
    if (c.pid == 0) {
      ASSERT_EQ(each.spawned.size(), 1u);
      EXPECT_EQ(each.spawned[0], &start_corvane);
    } else {
      EXPECT_TRUE(each.spawned.empty());
    }
  }
}

TEST_F(ShimRun, CommandLineSkipsTheProgramName) {
  FakePlatform& system = static_cast<FakePlatform&>(system_platform());
  system.info_values["CorvaneProfile"] = TEST_PROFILE;
  // The program name is itself the option, to make a missed skip visible: reading would then start
  // at argv[0], take "--corvane-pid" as the value and store 0 instead of 31.
  char program[] = "--corvane-pid";
  char option[] = "--corvane-pid";
  char value[] = "31";
  char* argv[] = {program, option, value, nullptr};
  run(3, argv);
  EXPECT_EQ(CORVANE_PID.load(), 31);
  EXPECT_EQ(system.calls.back(), "run_application");
}

// shim_tests is built with the bundle identifier "org.corvane.test-browser" and the
// opener "/opt/corvane-test/bin/open" (see shim/CMakeLists.txt): both notification names
// and the launcher's command come from these build settings.
TEST_F(ShimRun, BuildSettingsNameTheNotificationsAndTheLauncher) {
  os.info_values["CorvaneProfile"] = TEST_PROFILE;
  run(os, {});
  // The names are written out here rather than built from BUNDLE_ID, because an expectation built
  // from the setting would change along with a wrong setting and still match.
  const std::string observed =
      "observe_replies org.corvane.test-browser.shim.reply " + std::string(TEST_PROFILE);
  EXPECT_NE(std::find(os.calls.begin(), os.calls.end(), observed), os.calls.end());

  tell_corvane("show");
  const Post show{"org.corvane.test-browser.shim", std::string(TEST_PROFILE), "show"};
  EXPECT_EQ(os.posts, std::vector<Post>{show});

  // Start-up has already recorded calls; without this, front() would be the profile lookup and not
  // the launcher's first call.
  os.calls.clear();
  start_corvane();
  EXPECT_EQ(os.calls.front(), "application_running org.corvane.test-browser");
  const std::vector<Command> launched = {
      {"/opt/corvane-test/bin/open", {"-b", "org.corvane.test-browser"}}};
  EXPECT_EQ(os.commands, launched);
}

class ShimEvents : public testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    // Installs os for the handlers. The tests below compare whole lists of calls, spawns and
    // posts, so they rely on nothing from start-up being left in them.
    start_on(os);
  }
  FakePlatform os;
};

TEST_F(ShimEvents, LaunchingStartsLauncherOnlyWhileNoPidIsKnown) {
  CORVANE_PID.store(4242);
  did_finish_launching();
  EXPECT_TRUE(os.spawned.empty());

  CORVANE_PID.store(0);
  did_finish_launching();
  ASSERT_EQ(os.spawned.size(), 1u);
  EXPECT_EQ(os.spawned[0], &start_corvane);
  EXPECT_TRUE(os.posts.empty());
}

TEST_F(ShimEvents, EachActivationAndReopenPostsOneShow) {
  did_become_active();
  EXPECT_FALSE(should_handle_reopen());
  did_become_active();
  EXPECT_EQ(os.posts, (std::vector<Post>{SHOW, SHOW, SHOW}));
  EXPECT_TRUE(os.spawned.empty());
}

TEST_F(ShimEvents, TerminationPostsOneCloseUnlessToldToQuit) {
  EXPECT_EQ(should_terminate(), 1u);
  EXPECT_EQ(os.posts, std::vector<Post>{CLOSE});

  os.posts.clear();
  // The flag decides only whether "close" is posted; the answer is 1 either way.
  TOLD_TO_QUIT.store(true);
  EXPECT_EQ(should_terminate(), 1u);
  EXPECT_TRUE(os.posts.empty());
}

// GNUstep reports activation before launching has finished and may deliver a waiting
// reply inside the shim's own post: the id learnt there still keeps the launcher off.
TEST_F(ShimEvents, PidReplyInsideActivationPostKeepsLauncherOff) {
  os.on_post = [](const Post&) { reply(FakeReply(UserInfo{{"pid", "4242"}})); };
  did_become_active();
  did_finish_launching();
  EXPECT_EQ(CORVANE_PID.load(), 4242);
  EXPECT_TRUE(os.spawned.empty());
  EXPECT_EQ(os.posts, std::vector<Post>{SHOW});
}

// A "quit" delivered inside the shim's "close" post terminates again from within; the
// nested termination posts nothing more.
TEST_F(ShimEvents, QuitReplyInsideClosePostPostsNoSecondClose) {
  std::vector<std::uint64_t> nested_answers;
  os.on_post = [](const Post& post) {
    if (post.command == "close") reply(FakeReply(UserInfo{{"do", "quit"}}));
  };
  // The chain is should_terminate, "close" post, reply, terminate_application, then
  // should_terminate again. The flag must be set before termination is asked for: otherwise the
  // nested call would post "close", get another "quit" and never come to an end.
  os.on_terminate = [&] { nested_answers.push_back(should_terminate()); };
  EXPECT_EQ(should_terminate(), 1u);
  EXPECT_EQ(os.posts, std::vector<Post>{CLOSE});
  EXPECT_EQ(nested_answers, std::vector<std::uint64_t>{1});
}

class ShimReply : public ShimEvents {};

TEST_F(ShimReply, PidIsStoredOnlyWhenItIsProcessIdText) {
  struct Case {
    std::string_view text;
    std::int32_t stored;
  };
  // Not 0, so that a rejected text, which leaves 1234, differs from "0" and "-0", which do store
  // 0. Unlike the command-line option, an unusable id here keeps the old one: 2147483647 is the
  // largest 32-bit value and is stored, 2147483648 does not fit and is ignored.
  constexpr std::int32_t BEFORE = 1234;
  const Case cases[] = {
      {"4242", 4242},
      {"+4242", 4242},
      {"007", 7},
      {"0", 0},
      {"-0", 0},
      {"-1", BEFORE},
      {"-5", BEFORE},
      {"-2147483648", BEFORE},
      {"2147483647", 2147483647},
      {"2147483648", BEFORE},
      {"", BEFORE},
      {"+", BEFORE},
      {"-", BEFORE},
      {" 42", BEFORE},
      {"42 ", BEFORE},
      {"4.2", BEFORE},
      {"0x10", BEFORE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    CORVANE_PID.store(BEFORE);
    reply(FakeReply(UserInfo{{"pid", std::string(c.text)}}));
    EXPECT_EQ(CORVANE_PID.load(), c.stored);
  }
  EXPECT_TRUE(os.calls.empty());
  EXPECT_TRUE(os.posts.empty());
  EXPECT_FALSE(TOLD_TO_QUIT.load());
}

TEST_F(ShimReply, OnlyExactQuitTerminatesAndSetsTheFlagFirst) {
  // The comparison neither folds case nor trims, and both a shorter and a longer word fail it.
  const std::string_view ignored[] = {"Quit",   "QUIT", "quiT",  " quit", "quit ", "\nquit",
                                      "quit\n", "qui",  "quits", "",      "show",  "close"};
  for (std::string_view text : ignored) {
    SCOPED_TRACE(testing::Message() << '"' << text << '"');
    reply(FakeReply(UserInfo{{"do", std::string(text)}}));
    EXPECT_TRUE(os.calls.empty());
    EXPECT_FALSE(TOLD_TO_QUIT.load());
  }

  bool flag_at_terminate = false;
  // Sampled during termination, since after reply returns the flag is true whichever step came
  // first.
  os.on_terminate = [&] { flag_at_terminate = TOLD_TO_QUIT.load(); };
  reply(FakeReply(UserInfo{{"do", "quit"}}));
  EXPECT_EQ(os.calls, std::vector<std::string>{"terminate_application"});
  EXPECT_TRUE(flag_at_terminate);
  EXPECT_TRUE(os.posts.empty());
}

TEST_F(ShimReply, PidIsStoredBeforeQuitIsActedOn) {
  std::int32_t pid_at_terminate = 0;
  // Both entries come in one note. Were "do" handled first, the id seen here would still be 0.
  os.on_terminate = [&] {
    pid_at_terminate = CORVANE_PID.load();
    (void)should_terminate();  // what the application layer would ask next
  };
  reply(FakeReply(UserInfo{{"pid", "77"}, {"do", "quit"}}));
  EXPECT_EQ(pid_at_terminate, 77);
  EXPECT_TRUE(TOLD_TO_QUIT.load());
  EXPECT_TRUE(os.posts.empty());  // no "close" after the browser's "quit"
}

TEST_F(ShimReply, NoUserInfoOrNeitherKeyChangesNothing) {
  // A known id shows that nothing was overwritten. The last note has keys that differ only in case
  // and a "quit" under another key, so keys must match exactly and the value alone is no command.
  CORVANE_PID.store(99);
  reply(FakeReply());
  reply(FakeReply(UserInfo{}));
  reply(FakeReply(UserInfo{{"Pid", "5"}, {"DO", "quit"}, {"other", "quit"}}));
  EXPECT_EQ(CORVANE_PID.load(), 99);
  EXPECT_FALSE(TOLD_TO_QUIT.load());
  EXPECT_TRUE(os.calls.empty());
  EXPECT_TRUE(os.posts.empty());
}

}  // namespace
}  // namespace shim
