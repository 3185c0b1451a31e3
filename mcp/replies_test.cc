#include "mcp/replies.h"

#include <gtest/gtest.h>

#include <set>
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

TEST(Replies, MessagesAreExact) {
  EXPECT_EQ(TRANSPORT_FAILURE,
            "Corvane isn't running on this computer: start Corvane and try again.");
  EXPECT_EQ(REJECTED_KEY,
            "Corvane doesn't know this key any more: connect Claude again in Corvane "
            "\xE2\x86\x92 Settings \xE2\x86\x92 AI agents.");
  EXPECT_EQ(other_status_message(204), "Corvane answered 204.");
  // Each cause of a missing response has its own text, none of them the others'.
  std::set<std::string_view> texts = {TRANSPORT_FAILURE, REJECTED_KEY, ACCEPTED_WITHOUT_REPLY};
  for (Unread why : {Unread::none, Unread::empty, Unread::cut_off, Unread::too_large,
                     Unread::timed_out, Unread::not_utf8}) {
    std::string_view text = no_response_message(why);
    EXPECT_TRUE(text.starts_with("Corvane")) << text;
    EXPECT_TRUE(texts.insert(text).second) << text;
  }
  EXPECT_EQ(no_response_message(Unread::too_large),
            "Corvane's answer is larger than 10 MiB: ask for less at a time.");
}

}  // namespace
}  // namespace mcp
