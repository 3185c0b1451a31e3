/*
 * Runs read_pid over a table of accepted and refused texts, comparing each result with the
 * expected id or nullopt.
 */
#include "shim/pid.h"

#include <gtest/gtest.h>

namespace shim {
namespace {

TEST(ShimPidText, ReadsSignedDecimalWithinInt32) {
  struct Case {
    // A view carries its own length, so the "42\0" case keeps its NUL; a bare literal would end
    // before it and read as 42.
    std::string_view text;
    std::optional<std::int32_t> pid;
  };
  // 2147483648 passes INT32_MAX only on its last digit, while leading zeros leave the magnitude at
  // 0 however many there are.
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
    // The quotes make empty text and outer spaces visible in a failure message.
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    EXPECT_EQ(read_pid(c.text), c.pid);
  }
}

}  // namespace
}  // namespace shim
