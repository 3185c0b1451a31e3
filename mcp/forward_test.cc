/*
 * Checks one message's way through forward() without a network: a scripted http::Client takes the
 * place of the real one, hands its head and body to the receiver and returns the outcome a case
 * asks for. The bridge's output and log sinks append to local strings, which are compared with the
 * lines the agent and stderr should get. Since forward() runs on the calling thread and returns
 * only when everything is written, no test waits or locks. Each case builds its own bridge, so no
 * stored session or version passes from one to the next. Stream limits are also checked one level
 * lower, on the answer reader alone.
 */
#include "mcp/forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mcp/replies.h"
#include "mcp/testing/answer_reading.h"

namespace mcp {
namespace {

using namespace std::string_literals;
using test::head_of;
using test::Read;
using test::read_answer;

// Keeps the order and ends every header with a newline, so a single comparison catches one that is
// missing, extra or out of place.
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
  // An empty session id isn't an absent one: request_headers() asks only whether the optional
  // holds a value, so "" still sends the header, with nothing after the colon.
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

// A client that hands over a scripted head and body, then the outcome it was given.
class ScriptedClient : public http::Client {
 public:
  // For answers that have begun: a head given here makes the receiver's status non-zero, so
  // forward() judges by status and body. With nullopt and timed_out it plays an endpoint that
  // never said anything.
  ScriptedClient(std::optional<http::Head> head, std::string body, http::Outcome outcome)
      : answer_head(std::move(head)), answer_body(std::move(body)), outcome(outcome) {}
  // A call that brings no head, for this reason.
  explicit ScriptedClient(http::Result failure, std::optional<http::Proxy> proxy = std::nullopt)
      : outcome(failure.outcome), failure(std::move(failure)), proxy(std::move(proxy)) {}
  // Looks at none of the request's parts and never waits: the read time is ignored too, so a
  // timed_out outcome comes back at once.
  http::Result post(std::string_view, const std::vector<http::Header>&, std::string_view,
                    http::Receiver& receiver,
                    std::optional<std::chrono::steady_clock::time_point>) const override {
    // The head has to come first, as in a real exchange: from it the receiver learns whether the
    // body is an event stream to relay or a plain answer to collect. The body follows in one call,
    // also when it is empty.
    if (answer_head) {
      receiver.head(*answer_head);
      receiver.body(answer_body);
    }
    // A given failure is returned whole, since transport_message() and the log need its cause,
    // detail and proxy, not the outcome alone.
    if (failure) return *failure;
    http::Result result;
    result.outcome = outcome;
    // Past a head, forward() picks the reply by the outcome and uses the cause for the log line,
    // so only a timeout needs one here.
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
  // Has to stay declared before failure: members are initialised in this order, and the second
  // constructor reads the outcome from its argument before moving that argument into failure.
  http::Outcome outcome;
  std::optional<http::Result> failure;
  std::optional<http::Proxy> proxy;
};

// A response to request 1 of exactly size bytes, in compact form.
std::string response_of_size(std::size_t size) {
  // The frame takes 34 + 2 = 36 bytes, so a size of 100 gives 64 letters. A size below 36 would
  // wrap the unsigned subtraction and make the string constructor throw.
  const std::string open = R"({"jsonrpc":"2.0","id":1,"result":")", close = "\"}";
  return open + std::string(size - open.size() - close.size(), 'a') + close;
}

// The error reply to request 1 with this message.
std::string error_line(std::string_view message) {
  // json::write() adds the quotes around the message and escapes it, so the literal stops right
  // before them. There is no newline at the end: agent_lines() strips it, and other callers have
  // to add it.
  return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":)" +
         json::write(json::Value(message)) + "}}";
}

// The lines the worker writes for request 1 when the endpoint answers with this 200
// event stream.
std::vector<std::string> agent_lines(const std::string& stream_body) {
  // Declared before the bridge, whose output sink holds a reference to it.
  std::string out;
  auto bridge = std::make_shared<Bridge>(
      "http://127.0.0.1:1/mcp", "k",
      std::make_unique<ScriptedClient>(head_of(200, {{"Content-Type", "text/event-stream"}}),
                                       stream_body, http::Outcome::complete),
      [&](std::string_view line) { out.append(line); });
  forward(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", bridge);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    // Without a final newline, end is npos and the count npos - at is larger than what remains, so
    // substr() takes the rest and the loop ends.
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
  // "data: " is 6 bytes, so the line has exactly BODY_LIMIT bytes without its newline; one more
  // digit puts it over.
  const std::string exact_ones = "data: " + std::string(BODY_LIMIT - 6, '1');
  // Each line has BODY_LIMIT / 2 + 5 bytes, well within the limit. Two of them in one event are
  // joined by a newline into BODY_LIMIT + 1 bytes, so only the check on the joined data can refuse
  // them.
  const std::string half = "data:" + std::string(BODY_LIMIT / 2, '1') + "\n";

  const std::string progress =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  const std::string response = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string event = "data: " + progress + "\n\n";
  // More progress events than fit in the limit all together.
  const std::size_t many = BODY_LIMIT / event.size() + 2;
  // The division rounds down, so the added 2 takes the total past the limit: with a limit of 1000
  // and events of 100 bytes, 12 events make 1200.
  std::string many_events;
  for (std::size_t i = 0; i < many; ++i) many_events += event;
  // Here the field name has no space after it and takes 5 bytes, so the line is exactly at the
  // limit. The cases below add a single space to put it one byte over, which leaves the JSON
  // itself valid.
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
  // Several streams end after one newline, without the blank line that closes an event: that last
  // event still counts as relayed. In the last case the first data line lacks only the closing
  // brace, which the second brings after BODY_LIMIT / 2 spaces; joined they would be a valid
  // response of BODY_LIMIT + 1 bytes. A line that was dropped leaves too_large behind even when
  // the response arrives later, and then no error reply may follow.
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
    // Reads the answer without a bridge, in the chunks of the case, so this is where lines split
    // across deliveries are tried.
    const Read read = read_answer(stream, c.chunks);
    EXPECT_EQ(read.relayed.size(), c.relayed);
    EXPECT_EQ(read.unread, c.unread);
    if (!c.progress_lines) continue;
    // ScriptedClient delivers its body in one piece, so the chunks are joined first; the agent
    // must get the same lines however they were cut.
    std::string body;
    for (const std::string& chunk : c.chunks) body += chunk;
    const std::vector<std::string> out = agent_lines(body);
    // Stops the test on a wrong count, as the iterator arithmetic below needs at least
    // c.end.size() lines. Together with the count of progress lines and the match at the end, it
    // also proves the order: all progress first, then the reply.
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
    // The outcome keeps its default, which has to be no_answer: only then does forward() take the
    // message from the cause.
    http::Result failure;
    failure.cause = c.cause;
    failure.detail = c.detail;
    // Set for every cause, to show that only a proxy failure names the variable in its reply and
    // log line.
    failure.proxy = "ALL_PROXY";
    std::string out, log;
    auto bridge = std::make_shared<Bridge>(
        "http://127.0.0.1:1/mcp", "k", std::make_unique<ScriptedClient>(failure),
        [&](std::string_view line) { out.append(line); },
        [&](std::string_view line) { log.append(line); });
    forward(R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})", bridge);
    // Compared whole, so a second reply to the same request would fail the test as well.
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
  // The response to id 5 is well-formed but answers another request than id 4, so the reason is
  // none and the request still gets an error. The oversized body is only spaces, one byte past the
  // limit: size is judged before content.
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
    // The bridge takes its client over for good, so it gets a copy of the case's one.
    auto bridge = std::make_shared<Bridge>("http://127.0.0.1:1/mcp", "k",
                                           std::make_unique<ScriptedClient>(*c.client),
                                           [&](std::string_view line) { out.append(line); });
    forward(R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})", bridge);
    // The reply is the last line: a 200 answer's own lines go out before it.
    const std::size_t last = out.rfind('\n', out.size() - std::min<std::size_t>(out.size(), 2));
    // The search starts two bytes before the end, to skip the newline that closes the reply
    // itself. "a\nb\n" starts at 2, finds the newline at 1 and leaves "b\n"; a single line finds
    // none and is read whole. The min() keeps an empty output from wrapping below zero, so it
    // fails at the assertion instead.
    const std::optional<json::Value> reply =
        json::read(last == std::string::npos ? out : out.substr(last + 1));
    ASSERT_TRUE(reply.has_value()) << out;
    const json::Value* error = reply->find("error");
    const json::Value* message = error ? error->find("message") : nullptr;
    ASSERT_NE(message, nullptr) << out;
    const std::string text(message->as_string().value_or(""));
    EXPECT_TRUE(text.starts_with("Corvane")) << text;
    // insert() reports false for a text already seen, which is how two causes sharing one message
    // show up.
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
  // The cases reach the timeout by different ways: with no head the status is 0 and forward()
  // replies before looking at any body; a cut plain body or an unfinished stream goes through the
  // 200 branch. Once the response has been relayed, the timeout adds nothing.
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
  // The base gets no head or body, as post() is replaced here and sends its own.
  explicit StreamHeldOpen(std::vector<std::string> events)
      : ScriptedClient(std::nullopt, "", http::Outcome::timed_out), events(std::move(events)) {}
  http::Result post(std::string_view, const std::vector<http::Header>&, std::string_view,
                    http::Receiver& receiver,
                    std::optional<std::chrono::steady_clock::time_point>) const override {
    receiver.head(head_of(200, {{"Content-Type", "text/event-stream"}}));
    // Only noted, not obeyed: the events go on after a true, so a case can also show that the
    // answer doesn't turn back to false.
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
  // Mutable because post() is const. Holds one entry more than there are events, the first being
  // for the head.
  mutable std::vector<bool> satisfied;

 private:
  std::vector<std::string> events;
};

TEST(ForwardWorker, AStreamMayEndOnceEveryRequestItCarriesHasItsReply) {
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress"})";
  const auto response = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
  };
  // The version in _meta puts the request in the revision without sessions, which forward()
  // requires before it treats the method as a listen stream.
  const std::string listen =
      R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{"_meta":)"
      R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> events;
    std::vector<bool> satisfied;  // after the head, then after each event
  };
  // In the first case the response to id 2 changes nothing, as only id 1 is owed. In the batch
  // both are: id 2 leaves the list at the first event, and the third empties it. A notification is
  // owed nothing, so the head of its stream is enough.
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
    // Taken before the pointer moves into the bridge, which then owns the client and keeps it
    // alive until the results are read below.
    const StreamHeldOpen& endpoint = *client;
    auto bridge = std::make_shared<Bridge>("http://127.0.0.1:1/mcp", "k", std::move(client),
                                           [](std::string_view) {});
    // Runs with a default Call: no linger callback is set and may_listen is true, so the listen
    // cases aren't refused before they are sent.
    forward(c.message, bridge);
    EXPECT_EQ(endpoint.satisfied, c.satisfied);
  }
}

}  // namespace
}  // namespace mcp
