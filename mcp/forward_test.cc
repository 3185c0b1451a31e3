#include "mcp/forward.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(InputLine, TerminatorRemoval) {
  struct Case {
    std::string_view read, line;
  };
  const Case cases[] = {
      {"{}\n", "{}"},   {"{}\r\n", "{}"},   {"{}\r\r\n", "{}\r"}, {"a\rb\n", "a\rb"}, {"{}", "{}"},
      {"{}\r", "{}\r"}, {" {} \n", " {} "}, {"\n", ""},           {"\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    EXPECT_EQ(strip_terminator(c.read), c.line);
  }
}

TEST(InputLine, MarkerIsTheQuotedWordExactly) {
  struct Case {
    std::string_view line;
    bool synchronous;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})", true},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false},
      {R"({"method":"tools/call","params":{"q":"\"initialize\""}})", false},
      {R"({"method":"tools/call","params":{"q":["initialize"]}})", true},
      {R"({"method":"initi\u0061lize","id":1})", false},
      {R"({"method":"Initialize","id":1})", false},
      {R"({"method": "initialize" })", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_synchronous(c.line), c.synchronous);
  }
}

TEST(ForwardMessage, IdAndIsRequest) {
  struct Case {
    std::string_view text;
    std::optional<json::Value> id;
    bool request;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", json::Value(std::uint64_t{1}), true},
      {R"({"id":null,"method":"ping"})", json::Value(), true},
      {R"({"id":"a","result":{}})", json::Value("a"), false},
      {R"({"method":"notifications/initialized"})", std::nullopt, false},
      {R"({"ID":1,"method":"x"})", std::nullopt, false},
      {R"([{"id":1,"method":"ping"}])", std::nullopt, false},
      {R"(7)", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<json::Value> message = json::read(c.text);
    ASSERT_TRUE(message);
    EXPECT_EQ(request_id(*message), c.id);
    EXPECT_EQ(is_request(*message), c.request);
  }
}

std::string joined(const std::vector<http::Header>& headers) {
  std::string text;
  for (const http::Header& h : headers) text += h.name + ": " + h.value + "\n";
  return text;
}

TEST(ForwardMessage, HeadersInOrderWithStoredValuesOnly) {
  EXPECT_EQ(joined(request_headers("", std::nullopt, std::nullopt)),
            "Content-Type: application/json\n"
            "Accept: application/json, text/event-stream\n"
            "Authorization: Bearer \n");
  EXPECT_EQ(joined(request_headers("k", "", std::nullopt)),
            "Content-Type: application/json\n"
            "Accept: application/json, text/event-stream\n"
            "Authorization: Bearer k\n"
            "Mcp-Session-Id: \n");
  EXPECT_EQ(joined(request_headers("k", "s1", "2025-06-18")),
            "Content-Type: application/json\n"
            "Accept: application/json, text/event-stream\n"
            "Authorization: Bearer k\n"
            "Mcp-Session-Id: s1\n"
            "MCP-Protocol-Version: 2025-06-18\n");
}

TEST(ForwardMessage, MessagesAreExact) {
  EXPECT_EQ(TRANSPORT_FAILURE,
            "Corvane isn't running on this computer: start Corvane and try again.");
  EXPECT_EQ(REJECTED_KEY,
            "Corvane doesn't know this key any more: connect Claude again in Corvane "
            "\xE2\x86\x92 Settings \xE2\x86\x92 AI agents.");
  EXPECT_EQ(other_status_message(204), "Corvane answered 204.");
}

TEST(ForwardAnswer, ContentTypeRules) {
  struct Case {
    std::optional<std::string_view> type;
    bool stream, text;
  };
  const Case cases[] = {
      {"text/event-stream", true, true},      {"text/event-stream; charset=utf-8", true, true},
      {"text/event-streamx", true, true},     {"Text/Event-Stream", false, false},
      {" text/event-stream", false, false},   {"text/event-strea", false, true},
      {"text/event-stream\x80", false, true}, {"text/plain", false, true},
      {"application/json", false, false},     {"application/json; x=text/", false, false},
      {std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)"));
    EXPECT_EQ(is_event_stream(c.type), c.stream);
    EXPECT_EQ(is_text_media(c.type), c.text);
  }
  EXPECT_TRUE(usable_header_text("abc\t~ "));
  EXPECT_TRUE(usable_header_text(""));
  EXPECT_FALSE(usable_header_text("a\x80"));
  EXPECT_FALSE(usable_header_text("a\x7F"));
  EXPECT_FALSE(usable_header_text("a\r"));
}

// Feeds the stream in chunks of one size and collects every payload, end included.
std::vector<std::string> extract(std::string_view body, std::size_t chunk) {
  EventStream stream;
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    for (std::string& p : stream.feed(body.substr(i, chunk))) payloads.push_back(std::move(p));
  }
  if (std::optional<std::string> last = stream.finish()) payloads.push_back(std::move(*last));
  return payloads;
}

TEST(ForwardEventStream, DataLinesInAnyChunking) {
  struct Case {
    std::string body;
    std::vector<std::string> payloads;
  };
  const Case cases[] = {
      {"event: message\ndata: {\"a\":1}\n\n", {"{\"a\":1}"}},
      {"data:{}\r\n", {"{}"}},
      {"data: 1\ndata: 2\n\ndata: 3", {"1", "2", "3"}},
      {"data: 3\r", {"3"}},
      {"data:\ndata:  \t\ndata:\u00a0\u3000\n", {}},
      {" data: 1\nData: 2\nDATA: 3\n: data: 4\nid: 5\nretry: 6\n", {}},
      {"data: \u2028{\"x\":\"\u2192\"}\u2029\n", {"{\"x\":\"\u2192\"}"}},
      {"data: \"\xFF\xE2\x86\"\n", {"\"???\""}},
      {"data: \"\xE2\x86\x92\"\n", {"\"\u2192\""}},
      {"", {}},
      {"\n\n\n", {}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1, 2, 3, 7, 4096}) {
      SCOPED_TRACE(c.body + " in chunks of " + std::to_string(chunk));
      EXPECT_EQ(extract(c.body, chunk), c.payloads);
    }
  }
}

TEST(ForwardEventStream, LinesComeOutAsTheirLineFeedArrives) {
  EventStream stream;
  EXPECT_EQ(stream.feed("data: 1"), std::vector<std::string>{});
  EXPECT_EQ(stream.feed("\ndata: 2"), std::vector<std::string>{"1"});
  EXPECT_EQ(stream.feed("\r"), std::vector<std::string>{});
  EXPECT_EQ(stream.feed("\n"), std::vector<std::string>{"2"});
  EXPECT_EQ(stream.finish(), std::nullopt);
}

// An answer read as the client would deliver it.
struct Read {
  std::string text;
  std::vector<std::string> relayed;
  std::optional<std::string> session;
};

Read read_answer(http::Head head, const std::vector<std::string>& chunks,
                 http::Outcome outcome = http::Outcome::complete,
                 std::optional<std::string> session_before = std::nullopt) {
  LockedString session_id;
  if (session_before) session_id.set(*session_before);
  Read read;
  AnswerReader reader(session_id, [&](std::string_view p) { read.relayed.emplace_back(p); });
  reader.head(head);
  bool going = true;
  for (const std::string& chunk : chunks) {
    going = reader.body(chunk);
    if (!going) break;
  }
  if (!going) outcome = http::Outcome::body_failed;
  read.text = reader.finish(outcome);
  read.session = session_id.get();
  return read;
}

http::Head head_of(int status, std::vector<http::Header> headers) {
  http::Head head;
  head.status = status;
  head.headers = std::move(headers);
  return head;
}

TEST(ForwardAnswer, BodyLimitCountsEveryByte) {
  const std::string exact(BODY_LIMIT, ' ');
  const http::Head json = head_of(200, {{"Content-Type", "application/json"}});
  // Split so that a chunk crosses the limit, as the network would deliver it.
  EXPECT_EQ(read_answer(json, {"{}", exact.substr(2)}).text.size(), BODY_LIMIT);
  EXPECT_EQ(read_answer(json, {"{}", exact.substr(2), " "}).text, "");
  EXPECT_EQ(read_answer(json, {"{}" + exact}).text, "");

  const http::Head stream = head_of(200, {{"content-type", "text/event-stream"}});
  const std::string line = "data: {}\n";
  std::string filled = line + std::string(BODY_LIMIT - 2 * line.size() - 1, ':') + "\n" + line;
  ASSERT_EQ(filled.size(), BODY_LIMIT);
  EXPECT_EQ(read_answer(stream, {filled}).relayed.size(), 2u);
  // One byte over: reading stops at the limit, and what came before it stays relayed.
  EXPECT_EQ(read_answer(stream, {filled + "data: 1\n"}).relayed.size(), 2u);
  std::string over = line + std::string(BODY_LIMIT - line.size() - 8, ':') + "\ndata: 1";
  ASSERT_EQ(over.size(), BODY_LIMIT);
  EXPECT_EQ(read_answer(stream, {over}).relayed.size(), 2u);
  EXPECT_EQ(read_answer(stream, {over + "2"}).relayed.size(), 1u);
}

TEST(ForwardAnswer, BodyDecodingByMediaType) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::string body, text;
  };
  const Case cases[] = {
      {"json, valid", "application/json", "{\"a\":\"\u2192\"}\n", "{\"a\":\"\u2192\"}\n"},
      {"json, invalid", "application/json", "{\"a\":\"\xFF\"}", ""},
      {"none, invalid", std::nullopt, "{\"a\":\"\xFF\"}", ""},
      {"none, valid", std::nullopt, "{}", "{}"},
      {"text, invalid", "text/plain;charset=latin1", "{\"a\":\"\xE9\"}", "{\"a\":\"?\"}"},
      {"capital text", "Text/plain", "\xFF", ""},
      {"empty", "application/json", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<http::Header> headers;
    if (c.type) headers.push_back({"Content-Type", *c.type});
    EXPECT_EQ(read_answer(head_of(200, headers), {c.body}).text, c.text);
  }
}

TEST(ForwardAnswer, BodyFailureEmptiesTheTextButKeepsRelayedLines) {
  const http::Head json = head_of(200, {{"Content-Type", "application/json"}});
  EXPECT_EQ(read_answer(json, {"{}"}, http::Outcome::body_failed).text, "");
  const http::Head stream = head_of(200, {{"Content-Type", "text/event-stream"}});
  Read read = read_answer(stream, {"data: 1\ndata: 2"}, http::Outcome::body_failed);
  EXPECT_EQ(read.relayed, std::vector<std::string>{"1"});
}

TEST(ForwardAnswer, OnlyA200StreamIsRelayedAndOnly200KeepsItsBody) {
  for (int status : {201, 202, 401, 500}) {
    SCOPED_TRACE(status);
    Read read =
        read_answer(head_of(status, {{"Content-Type", "text/event-stream"}}), {"data: {}\n"});
    EXPECT_EQ(read.relayed, std::vector<std::string>{});
    EXPECT_EQ(read.text, "");
  }
}

TEST(ForwardAnswer, SessionHeaderRule) {
  struct Case {
    const char* name;
    int status;
    std::vector<http::Header> headers;
    std::optional<std::string> session;  // stored afterwards; "old" was stored before
  };
  const Case cases[] = {
      {"stored", 200, {{"Mcp-Session-Id", "s-1"}}, "s-1"},
      {"any case, any status", 500, {{"mcp-session-id", "s\t2"}}, "s\t2"},
      {"401 too", 401, {{"MCP-SESSION-ID", "s3"}}, "s3"},
      {"first value", 200, {{"mcp-session-id", "a"}, {"mcp-session-id", "b"}}, "a"},
      {"empty", 200, {{"mcp-session-id", ""}}, ""},
      {"high byte", 200, {{"mcp-session-id", "s\x80"}}, "old"},
      {"control byte", 200, {{"mcp-session-id", "s\x7F"}}, "old"},
      {"absent", 404, {}, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_answer(head_of(c.status, c.headers), {}, http::Outcome::complete, "old").session,
              c.session);
  }
}

}  // namespace
