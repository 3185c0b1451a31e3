/*
 * Checks the reply texts that depend on a position or on escaping. Tables of messages go through
 * not_json_message and log_line, and a pipe stands in for standard error to show the bytes that
 * the sink from log_to_fd really writes.
 */
#include "mcp/replies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace mcp {
namespace {

TEST(Replies, TheParseErrorSaysWhereTheLineStopsBeingJson) {
  struct Case {
    std::string_view text;
    std::string_view why;
  };
  // The first text ends after 7 bytes with its object still open. In the third the raw line feed
  // is at index 6, hence byte 7.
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

TEST(Replies, TheLogLineIsOneLineWithNothingATerminalWouldObey) {
  struct Case {
    std::string message;
    std::string why;
    std::string line;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"a\u001b]0;x\u0007\r\nb"})", "HTTP 500",
       R"(corvane-mcp: a\u001b]0;x\u0007\r\nb (id 1): HTTP 500)"},
      {R"({"id":"\u202e1","method":"x\u007f\u0085\u009b\u2066"})", "HTTP 500",
       R"(corvane-mcp: x\u007f\u0085\u009b\u2066 (id "\u202e1"): HTTP 500)"},
      {R"({"method":"m"})", "no connection: \x1b[2J\n\xc2\x9b\xe2\x80\x8f\xff",
       R"(corvane-mcp: m: no connection: \u001b[2J\u000a\u009b\u200f\xff)"},
      {R"({"id":2,"result":{}})", "caf\u00e9 \u2192",
       "corvane-mcp: response (id 2): caf\u00e9 \u2192"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::optional<json::Value> message = json::read(c.message);
    ASSERT_TRUE(message);
    EXPECT_EQ(log_line(*message, c.why), c.line);
  }
}

TEST(Replies, TheLogsSinkEscapesEveryLineWhoeverMadeIt) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Both short lines fit in the pipe's buffer, so one thread can write them all before it reads.
  const Output::Sink sink = log_to_fd(ends[1]);
  sink("corvane-mcp: a\x1b[2J\r\x7f\u009b\u202eb\n");
  sink(log_line(json::Value(json::Object()), "\x07") + "\n");
  ::close(ends[1]);
  std::string written;
  char buffer[256];
  // read gives 0, which ends the loop, only once the write end is closed; with it open the test
  // would hang.
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  ::close(ends[0]);
  // Escaped once: what log_line escaped already stays as it is.
  EXPECT_EQ(written,
            "corvane-mcp: a\\u001b[2J\\u000d\\u007f\\u009b\\u202eb\n"
            "corvane-mcp: message: \\u0007\n");
}

}  // namespace
}  // namespace mcp
