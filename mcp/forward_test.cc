#include "mcp/forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mcp/replies.h"

namespace mcp {
namespace {

using namespace std::string_literals;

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

TEST(ForwardAnswer, ContentTypeRules) {
  struct Case {
    std::optional<std::string_view> type;
    bool stream, text;
  };
  const Case cases[] = {
      {"text/event-stream", true, true},
      {"text/event-stream; charset=utf-8", true, true},
      {"text/event-streamx", true, true},
      {"Text/Event-Stream", true, true},
      {" text/event-stream", false, false},
      {"text/event-strea", false, true},
      {"text/event-stream\x80", false, true},
      {"text/plain", false, true},
      {"application/json", false, false},
      {"application/json; x=text/", false, false},
      {"TEXT/EVENT-STREAM;Charset=UTF-8", true, true},
      {"Text/Plain", false, true},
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

// An answer read as the client would deliver it.
struct Read {
  std::string text;
  std::vector<std::string> relayed;
  std::optional<std::string> session;
  Unread unread = Unread::none;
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
  read.unread = reader.unread();
  return read;
}

http::Head head_of(int status, std::vector<http::Header> headers) {
  http::Head head;
  head.status = status;
  head.headers = std::move(headers);
  return head;
}

TEST(ForwardAnswer, BodyLimitCountsEveryByteOfAPlainBody) {
  const std::string exact(BODY_LIMIT, ' ');
  const http::Head json = head_of(200, {{"Content-Type", "application/json"}});
  // Split so that a chunk crosses the limit, as the network would deliver it.
  EXPECT_EQ(read_answer(json, {"{}", exact.substr(2)}).text.size(), BODY_LIMIT);
  for (const std::vector<std::string>& chunks :
       {std::vector<std::string>{"{}", exact.substr(2), " "}, {"{}" + exact}}) {
    Read read = read_answer(json, chunks);
    EXPECT_EQ(read.text, "");
    EXPECT_EQ(read.unread, Unread::too_large);
  }
}

TEST(ForwardAnswer, WhyABodyWasNotReadWhole) {
  const http::Head json = head_of(200, {{"Content-Type", "application/json"}});
  const http::Head stream = head_of(200, {{"Content-Type", "text/event-stream"}});
  const http::Head text = head_of(200, {{"Content-Type", "text/plain"}});
  using http::Outcome;
  struct Case {
    const char* name;
    http::Head head;
    std::string body;
    Outcome outcome;
    Unread unread;
  };
  const Case cases[] = {
      {"json, whole", json, "{}", Outcome::complete, Unread::none},
      {"json, empty", json, "", Outcome::complete, Unread::empty},
      {"json, cut off", json, "{", Outcome::body_failed, Unread::cut_off},
      {"json, out of time", json, "{", Outcome::timed_out, Unread::timed_out},
      {"json, not UTF-8", json, "\"\xFF\"", Outcome::complete, Unread::not_utf8},
      {"text, not UTF-8", text, "\"\xFF\"", Outcome::complete, Unread::none},
      {"stream, whole", stream, "data: 1\n", Outcome::complete, Unread::none},
      {"stream, no data line", stream, ": x\n\n", Outcome::complete, Unread::empty},
      {"stream, cut off", stream, "data: 1\n", Outcome::body_failed, Unread::cut_off},
      {"stream, out of time", stream, "data: 1\n", Outcome::timed_out, Unread::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_answer(c.head, {c.body}, c.outcome).unread, c.unread);
  }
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
      {"capital text", "Text/plain", "\xFF", "?"},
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
  Read read = read_answer(stream, {"data: 1\n\ndata: 2"}, http::Outcome::body_failed);
  EXPECT_EQ(read.relayed, std::vector<std::string>{"1"});
}

TEST(ForwardAnswer, OnlyA200StreamIsRelayedAndOnly200AndRefusalsKeepTheirBody) {
  struct Case {
    int status;
    bool kept;
  };
  const Case cases[] = {{201, false}, {202, false}, {204, false}, {299, false}, {401, false},
                        {304, true},  {400, true},  {404, true},  {500, true},  {199, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(is_refusal(c.status), c.kept);
    Read read =
        read_answer(head_of(c.status, {{"Content-Type", "text/event-stream"}}), {"data: {}\n"});
    EXPECT_EQ(read.relayed, std::vector<std::string>{});
    EXPECT_EQ(read.text, c.kept ? "data: {}\n" : "");
  }
  // A refusal's body keeps the limit and the text rules of a 200 body.
  const http::Head json = head_of(400, {{"Content-Type", "application/json"}});
  EXPECT_EQ(read_answer(json, {std::string(BODY_LIMIT, ' '), " "}).text, "");
  EXPECT_EQ(read_answer(json, {"{\"a\":\"\xFF\"}"}).text, "");
  EXPECT_EQ(read_answer(head_of(500, {{"Content-Type", "text/plain"}}), {"\xFF"}).text, "?");
}

TEST(ForwardAnswer, SessionHeaderRule) {
  struct Case {
    const char* name;
    int status;
    std::vector<http::Header> headers;
    std::optional<std::string> session;  // stored afterwards; "old" was stored before
    bool from_origin = true;
  };
  const Case cases[] = {
      {"from another origin", 200, {{"Mcp-Session-Id", "theirs"}}, "old", false},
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
    http::Head head = head_of(c.status, c.headers);
    head.from_origin = c.from_origin;
    EXPECT_EQ(read_answer(head, {}, http::Outcome::complete, "old").session, c.session);
  }
}

// A client that hands over a scripted head and body, then the outcome it was given.
class ScriptedClient : public http::Client {
 public:
  ScriptedClient(std::optional<http::Head> head, std::string body, http::Outcome outcome)
      : answer_head(std::move(head)), answer_body(std::move(body)), outcome(outcome) {}
  // A call that brings no head, for this reason.
  explicit ScriptedClient(http::Result failure, std::optional<http::Proxy> proxy = std::nullopt)
      : outcome(failure.outcome), failure(std::move(failure)), proxy(std::move(proxy)) {}
  http::Result post(std::string_view, const std::vector<http::Header>&, std::string_view,
                    http::Receiver& receiver,
                    std::optional<std::chrono::steady_clock::time_point>) const override {
    if (answer_head) {
      receiver.head(*answer_head);
      receiver.body(answer_body);
    }
    if (failure) return *failure;
    http::Result result;
    result.outcome = outcome;
    result.cause = outcome == http::Outcome::timed_out ? http::Cause::timed_out : http::Cause::none;
    return result;
  }
  http::Result remove(std::string_view, const std::vector<http::Header>&, http::Receiver&,
                      std::optional<std::chrono::milliseconds>) const override {
    return {};
  }
  std::optional<http::Proxy> proxy_for(std::string_view) const override { return proxy; }

 private:
  std::optional<http::Head> answer_head;
  std::string answer_body;
  http::Outcome outcome;
  std::optional<http::Result> failure;
  std::optional<http::Proxy> proxy;
};

// A response to request 1 of exactly size bytes, in compact form.
std::string response_of_size(std::size_t size) {
  const std::string open = R"({"jsonrpc":"2.0","id":1,"result":")", close = "\"}";
  return open + std::string(size - open.size() - close.size(), 'a') + close;
}

// The error reply to request 1 with this message.
std::string error_line(std::string_view message) {
  return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":)" +
         json::write(json::Value(message)) + "}}";
}

// The lines the worker writes for request 1 when the endpoint answers with this 200
// event stream.
std::vector<std::string> agent_lines(const std::string& stream_body) {
  std::string out;
  auto bridge = std::make_shared<Bridge>(
      "http://127.0.0.1:1/mcp", "k",
      std::make_unique<ScriptedClient>(head_of(200, {{"Content-Type", "text/event-stream"}}),
                                       stream_body, http::Outcome::complete),
      [&](std::string_view line) { out.append(line); });
  forward(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", bridge);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

TEST(ForwardAnswer, EachLineAndEachEventOfAStreamIsHeldToTheBodyLimit) {
  const http::Head stream = head_of(200, {{"content-type", "text/event-stream"}});
  const std::string small = "data: {}\n\n";
  // Twice the limit in all, in events well within it.
  std::string many_small;
  while (many_small.size() <= 2 * BODY_LIMIT) many_small += small;
  const std::string exact_ones = "data: " + std::string(BODY_LIMIT - 6, '1');
  const std::string half = "data:" + std::string(BODY_LIMIT / 2, '1') + "\n";

  const std::string progress =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  const std::string response = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string event = "data: " + progress + "\n\n";
  // More progress events than fit in the limit all together.
  const std::size_t many = BODY_LIMIT / event.size() + 2;
  std::string many_events;
  for (std::size_t i = 0; i < many; ++i) many_events += event;
  const std::string exact = "data:" + response_of_size(BODY_LIMIT - 5);
  const std::string too_large(no_response_message(Unread::too_large));

  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // as the network delivers them
    std::size_t relayed;              // payloads relayed
    Unread unread;
    // Where the case shows it, what the agent reads: this many progress notifications,
    // then these lines.
    std::optional<std::size_t> progress_lines;
    std::vector<std::string> end = {};
  };
  const Case cases[] = {
      {"small events beyond twice the limit in all",
       {many_small, "data: 1\n"},
       many_small.size() / small.size() + 1,
       Unread::none,
       std::nullopt},
      {"a line of exactly the limit, split across chunks",
       {small, exact_ones.substr(0, 100), exact_ones.substr(100) + "\n\n", small},
       3,
       Unread::none,
       std::nullopt},
      {"a line one byte over the limit",
       {small, exact_ones + "1\n\n", small},
       2,
       Unread::too_large,
       std::nullopt},
      {"data lines within the limit, joined over it",
       {small, half, half + "\n", small},
       2,
       Unread::too_large,
       std::nullopt},
      {"progress events beyond the limit in all",
       {many_events + "data: " + response + "\n"},
       many + 1,
       Unread::none,
       many,
       {response}},
      {"the response in a line of exactly the limit",
       {event + exact + "\n"},
       2,
       Unread::none,
       1,
       {response_of_size(BODY_LIMIT - 5)}},
      {"a line over the limit is dropped, the stream goes on",
       {event + exact + " \n\n" + event + "data: " + response + "\n"},
       3,
       Unread::too_large,
       2,
       {response}},
      {"the response over the limit",
       {event + exact + " \n\n" + event},
       2,
       Unread::too_large,
       2,
       {error_line(too_large)}},
      {"the response over the limit in two lines within it",
       {event + "data:" + response_of_size(BODY_LIMIT / 2).substr(0, BODY_LIMIT / 2 - 1) +
        "\ndata: " + std::string(BODY_LIMIT / 2, ' ') + "}\n\n" + event},
       2,
       Unread::too_large,
       2,
       {error_line(too_large)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = read_answer(stream, c.chunks);
    EXPECT_EQ(read.relayed.size(), c.relayed);
    EXPECT_EQ(read.unread, c.unread);
    if (!c.progress_lines) continue;
    std::string body;
    for (const std::string& chunk : c.chunks) body += chunk;
    const std::vector<std::string> out = agent_lines(body);
    ASSERT_EQ(out.size(), *c.progress_lines + c.end.size());
    EXPECT_EQ(std::count(out.begin(), out.end(), progress), static_cast<long>(*c.progress_lines));
    EXPECT_TRUE(
        std::equal(c.end.begin(), c.end.end(), out.end() - static_cast<long>(c.end.size())));
  }
}

TEST(ForwardWorker, EachTransportCauseGetsItsMessageAndLogLine) {
  using http::Cause;
  struct Case {
    Cause cause;
    std::string detail;
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {Cause::unknown_host, "Could not resolve host: corvane.example", std::string(UNKNOWN_HOST),
       "host not found: Could not resolve host: corvane.example"},
      {Cause::tls, "SSL certificate problem", std::string(TLS_FAILURE),
       "TLS: SSL certificate problem"},
      {Cause::bad_header, "the value of the header MCP-Protocol-Version holds a control character",
       std::string(UNSENDABLE_VERSION),
       "a header that can't be sent: the value of the header MCP-Protocol-Version holds a control "
       "character"},
      {Cause::timed_out, "the call limit ran out while waiting for a free descriptor",
       std::string(no_response_message(Unread::timed_out)),
       "timed out: the call limit ran out while waiting for a free descriptor"},
      {Cause::proxy, "the proxy answered 403 to CONNECT", proxy_message("ALL_PROXY"),
       "proxy from ALL_PROXY: the proxy answered 403 to CONNECT"},
      {Cause::unreachable, "Failed to connect", std::string(TRANSPORT_FAILURE),
       "no connection: Failed to connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    http::Result failure;
    failure.cause = c.cause;
    failure.detail = c.detail;
    failure.proxy = "ALL_PROXY";
    std::string out, log;
    auto bridge = std::make_shared<Bridge>(
        "http://127.0.0.1:1/mcp", "k", std::make_unique<ScriptedClient>(failure),
        [&](std::string_view line) { out.append(line); },
        [&](std::string_view line) { log.append(line); });
    forward(R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})", bridge);
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":)" +
                       json::write(json::Value(c.message)) + "}}\n");
    EXPECT_EQ(log, "corvane-mcp: tools/call (id 4): " + c.logged + "\n");
  }
}

TEST(ForwardWorker, EachAnswerWithoutAResponseGetsItsOwnText) {
  const http::Head json = head_of(200, {{"Content-Type", "application/json"}});
  http::Result unreachable;
  unreachable.cause = http::Cause::unreachable;
  unreachable.detail = "Failed to connect";
  struct Case {
    const char* name;
    std::shared_ptr<ScriptedClient> client;
    std::optional<Unread> told_as;    // a 200 answer's reason, where it is one
    std::optional<std::string> text;  // where the text itself is checked
  };
  const auto answering = [](http::Head head, std::string body,
                            http::Outcome outcome = http::Outcome::complete) {
    return std::make_shared<ScriptedClient>(std::move(head), std::move(body), outcome);
  };
  const Case cases[] = {
      {"nothing listens", std::make_shared<ScriptedClient>(unreachable), std::nullopt,
       "Corvane isn't running on this computer: start Corvane and try again."},
      {"401", answering(head_of(401, {}), ""), std::nullopt,
       "Corvane doesn't know this key any more: connect Claude again in Corvane "
       "\xE2\x86\x92 Settings \xE2\x86\x92 AI agents."},
      {"204", answering(head_of(204, {}), ""), std::nullopt, "Corvane answered 204."},
      {"202", answering(head_of(202, {}), ""), std::nullopt, std::nullopt},
      {"200, no response to the request",
       answering(json, R"({"jsonrpc":"2.0","id":5,"result":{}})"), Unread::none, std::nullopt},
      {"200, empty", answering(json, ""), Unread::empty, std::nullopt},
      {"200, cut off", answering(json, "{", http::Outcome::body_failed), Unread::cut_off,
       std::nullopt},
      {"200, too large", answering(json, std::string(BODY_LIMIT + 1, ' ')), Unread::too_large,
       "Corvane's answer is larger than 10 MiB: ask for less at a time."},
      {"200, out of time", answering(json, "{", http::Outcome::timed_out), Unread::timed_out,
       std::nullopt},
      {"200, not UTF-8", answering(json, "\"\xFF\""), Unread::not_utf8, std::nullopt},
  };
  // Each cause of a missing response has its own text, none of them the others'.
  std::set<std::string> texts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    auto bridge = std::make_shared<Bridge>("http://127.0.0.1:1/mcp", "k",
                                           std::make_unique<ScriptedClient>(*c.client),
                                           [&](std::string_view line) { out.append(line); });
    forward(R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})", bridge);
    // The reply is the last line: a 200 answer's own lines go out before it.
    const std::size_t last = out.rfind('\n', out.size() - std::min<std::size_t>(out.size(), 2));
    const std::optional<json::Value> reply =
        json::read(last == std::string::npos ? out : out.substr(last + 1));
    ASSERT_TRUE(reply.has_value()) << out;
    const json::Value* error = reply->find("error");
    const json::Value* message = error ? error->find("message") : nullptr;
    ASSERT_NE(message, nullptr) << out;
    const std::string text(message->as_string().value_or(""));
    EXPECT_TRUE(text.starts_with("Corvane")) << text;
    EXPECT_TRUE(texts.insert(text).second) << text;
    if (c.told_as) {
      EXPECT_EQ(text, no_response_message(*c.told_as));
    }
    if (c.text) {
      EXPECT_EQ(text, *c.text);
    }
  }
}

TEST(ForwardWorker, TheCallLimitGetsItsOwnReply) {
  // The real client's 20 minutes are too long for a test of the real binary.
  struct Case {
    const char* name;
    std::optional<http::Head> head;
    std::string body;
    std::string out;
  };
  const std::string timed_out =
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"Corvane took longer than 20 )"
      R"(minutes to answer: try a smaller task."}})"
      "\n";
  const Case cases[] = {
      // A plain JSON answer's head comes only with its body: a slow task has none yet.
      {"before the head", std::nullopt, "", timed_out},
      {"plain body", head_of(200, {{"Content-Type", "application/json"}}),
       "{\"jsonrpc\":\"2.0\",\"id\":4", timed_out},
      {"stream", head_of(200, {{"Content-Type", "text/event-stream"}}),
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\n",
       "{\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n" + timed_out},
      {"stream after the response", head_of(200, {{"Content-Type", "text/event-stream"}}),
       "data: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n\n",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    auto bridge = std::make_shared<Bridge>(
        "http://127.0.0.1:1/mcp", "k",
        std::make_unique<ScriptedClient>(c.head, c.body, http::Outcome::timed_out),
        [&](std::string_view line) { out.append(line); });
    forward(R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})", bridge);
    EXPECT_EQ(out, c.out);
  }
}

// A client that hands over a 200 event stream an event at a time and notes after each
// (and after the head) whether the receiver has all it waits for; the stream then
// stays open until the call limit.
class StreamHeldOpen : public ScriptedClient {
 public:
  explicit StreamHeldOpen(std::vector<std::string> events)
      : ScriptedClient(std::nullopt, "", http::Outcome::timed_out), events(std::move(events)) {}
  http::Result post(std::string_view, const std::vector<http::Header>&, std::string_view,
                    http::Receiver& receiver,
                    std::optional<std::chrono::steady_clock::time_point>) const override {
    receiver.head(head_of(200, {{"Content-Type", "text/event-stream"}}));
    satisfied.push_back(receiver.satisfied());
    for (const std::string& event : events) {
      receiver.body("data: " + event + "\n\n");
      satisfied.push_back(receiver.satisfied());
    }
    http::Result result;
    result.outcome = http::Outcome::timed_out;
    result.cause = http::Cause::timed_out;
    return result;
  }
  mutable std::vector<bool> satisfied;

 private:
  std::vector<std::string> events;
};

TEST(ForwardWorker, AStreamMayEndOnceEveryRequestItCarriesHasItsReply) {
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress"})";
  const auto response = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
  };
  const std::string listen =
      R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{"_meta":)"
      R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> events;
    std::vector<bool> satisfied;  // after the head, then after each event
  };
  const Case cases[] = {
      {"a request, after its response",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
       {progress, response(2), response(1), progress},
       {false, false, false, true, true}},
      {"a batch, once each request has its reply",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       {response(2), progress, response(1)},
       {false, false, false, true}},
      {"a notification, once its stream has begun",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {progress},
       {true, true}},
      {"a listen stream, never while it listens",
       listen,
       {progress, progress},
       {false, false, false}},
      {"a listen stream the endpoint answers after all",
       listen,
       {progress, response(1)},
       {false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_unique<StreamHeldOpen>(c.events);
    const StreamHeldOpen& endpoint = *client;
    auto bridge = std::make_shared<Bridge>("http://127.0.0.1:1/mcp", "k", std::move(client),
                                           [](std::string_view) {});
    forward(c.message, bridge);
    EXPECT_EQ(endpoint.satisfied, c.satisfied);
  }
}

}  // namespace
}  // namespace mcp
