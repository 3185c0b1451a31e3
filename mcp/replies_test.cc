#include "mcp/replies.h"

#include <gtest/gtest.h>

#include <string>

namespace mcp {
namespace {

TEST(Replies, TheParseErrorSaysWhereTheLineStopsBeingJson) {
  struct Case {
    std::string_view text;
    std::string_view why;
  };
  const Case cases[] = {
      {"{\"id\":1", "it ends too soon"},
      {"{\"id\":1}}", "at byte 9"},
      {"{\"q\":\"\n\"}", "a raw control character in a string at byte 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(not_json_message(json::scan(c.text), c.text.size()),
              "The agent's message isn't JSON (" + std::string(c.why) +
                  "), so it didn't go to Corvane: send each JSON-RPC message as one line of "
                  "JSON.");
  }
}

}  // namespace
}  // namespace mcp
