/*
 * Runs valid_field_value over a table with values on both sides of each edge: 0x1F and space, ~
 * and 0x7F, then 0x80.
 */
#include "mcp/http/exchange.h"

#include <gtest/gtest.h>

#include <string>

namespace mcp {
namespace {

TEST(HttpFieldValue, AllowsTabAndVisibleAndHighBytesOnly) {
  struct Case {
    std::string value;
    bool valid;
  };
  // The explicit length 3 keeps the bytes after the NUL.
  const Case cases[] = {
      {"", true},         {"Bearer ", true}, {"a\tb", true},  {"~ !", true},
      {"\x80\xff", true}, {"a\nb", false},   {"a\rb", false}, {std::string("a\0b", 3), false},
      {"\x7f", false},    {"\x1f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    EXPECT_EQ(http::valid_field_value(c.value), c.valid);
  }
}

}  // namespace
}  // namespace mcp
