#include "mcp/event_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mcp {
namespace {

struct Extracted {
  std::vector<std::string> payloads;
  bool dropped = false;
};

// Feeds the stream in chunks of one size and collects every payload, end included.
Extracted extract(std::string_view body, std::size_t chunk, std::size_t limit) {
  EventStream stream(limit);
  Extracted out;
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    for (std::string& p : stream.feed(body.substr(i, chunk))) out.payloads.push_back(std::move(p));
  }
  if (std::optional<std::string> last = stream.finish()) out.payloads.push_back(std::move(*last));
  out.dropped = stream.dropped();
  return out;
}

TEST(EventStream, EventsAsTheFormatReadsThemInAnyChunking) {
  struct Case {
    std::string body;
    std::vector<std::string> payloads;
  };
  const Case cases[] = {
      {"event: message\ndata: {\"a\":1}\n\n", {"{\"a\":1}"}},
      {"data:{}\r\n", {"{}"}},
      // One event's data lines are joined with a line feed; a blank line ends it.
      {"data: {\"a\":\ndata: 1}\n\n", {"{\"a\":\n1}"}},
      {"data: 1\ndata: 2\n\ndata: 3", {"1\n2", "3"}},
      {"data: 1\n\n\n\ndata: 2\n\n", {"1", "2"}},
      // CR, LF and CRLF each end a line, also mixed and split across chunks.
      {"data: 1\r\rdata: 2\r\n\r\ndata: 3\n\n", {"1", "2", "3"}},
      {"data: {\"a\":\rdata: 1}\r\r", {"{\"a\":\n1}"}},
      {"data: 3\r", {"3"}},
      // One blank after the colon goes, the rest is data; "data" alone is empty data.
      {"data:  x\n\n", {"x"}},
      {"data\ndata: [1]\n\n", {"[1]"}},
      {"data: \"a\ndata:  b\"\n\n", {"\"a\n b\""}},
      {"data:\ndata:  \t\ndata:\u00a0\u3000\n", {}},
      {" data: 1\nData: 2\nDATA: 3\n: data: 4\nid: 5\nretry: 6\nevent: data\ndata : 7\n\n", {}},
      {"id: 1\ndata: [1]\nevent: x\ndata: ,2]\nretry: 5\n\n", {"[1]\n,2]"}},
      {"data: \u2028{\"x\":\"\u2192\"}\u2029\n", {"{\"x\":\"\u2192\"}"}},
      {"data: \"\xFF\xE2\x86\"\n", {"\"???\""}},
      {"data: \"\xE2\x86\x92\"\n", {"\"\u2192\""}},
      // A byte order mark may open the stream, and only the stream.
      {"\xEF\xBB\xBF"
       "data: 1\n\n\xEF\xBB\xBF"
       "data: 2\n\n",
       {"1"}},
      {"", {}},
      {"\n\n\n", {}},
      {"\r\n\r\n", {}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1, 2, 3, 7, 4096}) {
      SCOPED_TRACE(testing::PrintToString(c.body) + " in chunks of " + std::to_string(chunk));
      const Extracted got = extract(c.body, chunk, 1 << 20);
      EXPECT_EQ(got.payloads, c.payloads);
      EXPECT_FALSE(got.dropped);
    }
  }
}

TEST(EventStream, ALineOrAnEventOverTheLimitIsDroppedAndTheStreamGoesOn) {
  struct Case {
    std::string body;
    std::vector<std::string> payloads;
    bool dropped;
  };
  // Lines and events of 10 bytes are within a limit of 10, of 11 over it.
  const Case cases[] = {
      {"data: 1234\n\ndata: 5\n\n", {"1234", "5"}, false},
      {"data: 12345\n\ndata: 6\n\n", {"6"}, true},
      {"data: 1234\r\n\r\n", {"1234"}, false},  // the line end doesn't count
      {"data: 1\n\n: a long comment\ndata: 2", {"1", "2"}, true},
      {"data: 1\n\ndata: 12345", {"1"}, true},
      {"data: 1\n\ndata: 1234", {"1", "1234"}, false},
      {"data: 1\n\n" + std::string(100, ':') + "\n\ndata: 2\n\n", {"1", "2"}, true},
      // The joined data counts: "12345\n1234" is 10 bytes, "12345\n12345" 11.
      {"data:12345\ndata:1234\n\ndata: 1\n\n", {"12345\n1234", "1"}, false},
      {"data:12345\ndata:12345\n\ndata: 1\n\n", {"1"}, true},
      // A long data line spoils its whole event, not just itself.
      {"data: 1\ndata: 123456789\ndata: 2\n\ndata: 3\n\n", {"3"}, true},
      {"data: 1\nid: 123456789\ndata: 2\n\n", {"1\n2"}, true},
      {"\xEF\xBB\xBF"
       "data: 12345678\n\ndata: 1\n\n",
       {"1"},
       true},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1, 3, 11, 4096}) {
      SCOPED_TRACE(testing::PrintToString(c.body) + " in chunks of " + std::to_string(chunk));
      const Extracted got = extract(c.body, chunk, 10);
      EXPECT_EQ(got.payloads, c.payloads);
      EXPECT_EQ(got.dropped, c.dropped);
    }
  }
}

TEST(EventStream, EventsComeOutAsTheirBlankLineArrives) {
  EventStream stream(1 << 20);
  EXPECT_EQ(stream.feed("data: 1"), std::vector<std::string>{});
  EXPECT_EQ(stream.feed("\n"), std::vector<std::string>{});
  EXPECT_EQ(stream.feed("\ndata: 2\r"), std::vector<std::string>{"1"});
  // The CR ended the line; a blank line may still be a CRLF split across chunks.
  EXPECT_EQ(stream.feed("\n"), std::vector<std::string>{});
  EXPECT_EQ(stream.feed("\r"), std::vector<std::string>{"2"});
  EXPECT_EQ(stream.feed("\n"), std::vector<std::string>{});
  EXPECT_EQ(stream.finish(), std::nullopt);
}

}  // namespace
}  // namespace mcp
