#include <gtest/gtest.h>

#include "shim/mac.h"

namespace mac {
namespace {

TEST(ShimPidText, ReadsSignedDecimalWithinInt32) {
  struct Case {
    std::string_view text;
    std::optional<std::int32_t> pid;
  };
  const Case cases[] = {
      {"4242", 4242},
      {"+4242", 4242},
      {"007", 7},
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"-000", 0},
      {"2147483647", 2147483647},
      // A negative value is never a process id (kill(-1, 0) would always succeed).
      {"-1", std::nullopt},
      {"-5", std::nullopt},
      {"-0042", std::nullopt},
      {"-2147483648", std::nullopt},
      {"00000000000000000000042", 42},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4.2", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {std::string_view("42\0", 3), std::nullopt},
      {"\xd9\xa4", std::nullopt},  // ARABIC-INDIC DIGIT FOUR is no ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    EXPECT_EQ(read_pid(c.text), c.pid);
  }
}

TEST(ShimArgs, FirstExactOptionTakesTheNextArgument) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::int32_t pid;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"other arguments only", {"-psn_0_4242", "4242"}, 0},
      {"option and value", {"--corvane-pid", "4242"}, 4242},
      {"after other arguments", {"-psn_0_1", "--corvane-pid", "77", "x"}, 77},
      {"negative value", {"--corvane-pid", "-1"}, 0},
      {"negative zero", {"--corvane-pid", "-0"}, 0},
      {"negative, then a usable one", {"--corvane-pid", "-7", "--corvane-pid", "7"}, 0},
      {"last argument", {"--corvane-pid"}, 0},
      {"not a number", {"--corvane-pid", "abc"}, 0},
      {"not an integer", {"--corvane-pid", "4.2"}, 0},
      {"followed by the option", {"--corvane-pid", "--corvane-pid", "5"}, 0},
      {"given twice", {"--corvane-pid", "11", "--corvane-pid", "22"}, 11},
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
  }
}

TEST(ShimProfile, KeepsTheFirstTextSet) {
  static SetOnceText profile;  // static: its text is never freed, by design
  EXPECT_EQ(profile.get(), "");
  EXPECT_TRUE(profile.set("Work \xe2\x80\x94 Caf\xc3\xa9"));
  EXPECT_FALSE(profile.set("Home"));
  EXPECT_EQ(profile.get(), "Work \xe2\x80\x94 Caf\xc3\xa9");
}

// The values shim_tests is built with, passed through corvane_shim_settings().
TEST(ShimSettings, AreCompiledIn) {
  EXPECT_EQ(BUNDLE_ID, "org.corvane.test-browser");
  EXPECT_EQ(OPENER, "/opt/corvane-test/bin/open");
}

}  // namespace
}  // namespace mac
