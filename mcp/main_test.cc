// The real corvane-mcp against loopback endpoints and proxies: what reaches the
// endpoint, byte for byte, and what the agent reads on standard output.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "json/scan.h"
#include "mcp/forward.h"
#include "mcp/replies.h"
#include "mcp/testing/child.h"
#include "mcp/testing/fake_endpoint.h"
#include "mcp/testing/fake_proxy.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using test::Action;
using test::closed_port;
using test::FakeEndpoint;
using test::Request;

// How a test wants its bridge started. The defaults give blocking pipes, no extra limits and no
// arguments, so a test names just what it changes, as in {.descriptors = 256}. Designated
// initializers must follow the order of declaration, so moving a field can break calls that set
// several of them.
struct Options {
  // Standard input and output as non-blocking pipes, as some agents hand them over.
  bool non_blocking = false;
  // Thread stacks bigger than the address space allows, so no thread can start.
  bool starve_threads = false;
  // A limit on open descriptors, soft and hard, set before the bridge starts.
  std::optional<int> descriptors = std::nullopt;
  // A standard descriptor (0, 1 or 2) the bridge starts with closed.
  std::optional<int> closed = std::nullopt;
  // The program run: corvane-mcp, or its build that works as on libcurl 7.77.
  const char* binary = CORVANE_MCP_BINARY;
  // Its command-line arguments.
  std::vector<std::string> arguments = {};
};

// The real corvane-mcp as a child process in a controlled environment; a failure to
// start it or to write to it fails the running test.
class Child : public test::Child {
 public:
  // spawn() runs while the base class is still to be built, since its result is the base's
  // constructor argument. That is why it is static and takes the options by reference: it can
  // touch no member of this object.
  explicit Child(const std::vector<std::string>& variables, Options options = {})
      : test::Child(spawn(variables, options)) {
    // A constructor can't use the ASSERT macros, which return from the function they stand in, so
    // a failed start is recorded and the test goes on with a Child that has no working process.
    // The test's later checks then fail as well; this first message names the cause.
    if (!failure().empty()) ADD_FAILURE() << failure();
  }

  // Hides the base's send, which reports failure by its return value, so that a test needs no
  // check after each write. errno is read straight after the failed call, before anything else can
  // change it.
  void send(std::string_view bytes) {
    if (!test::Child::send(bytes)) {
      ADD_FAILURE() << "writing to the bridge: " << std::strerror(errno);
    }
  }

  // Every line until output ends (the process exited), bounded by the deadline.
  std::vector<std::string> rest() {
    // line() gives nullopt both at the end of output and when its wait runs out, so this loop ends
    // either way. A caller that must know whether the process has exited checks wait() afterwards,
    // as finish() does.
    std::vector<std::string> lines;
    while (std::optional<std::string> l = line()) lines.push_back(*l);
    // The bridge's output is made of whole lines, so bytes left without a line feed mean a message
    // broken off in the middle. They would not show up in the returned lines, hence the separate
    // check.
    EXPECT_TRUE(unread().empty()) << "a partial line of " << unread().size() << " bytes";
    return lines;
  }

 private:
  // Without limits the program is started directly. With them a shell sets the limits on itself
  // and then replaces itself by the program, which inherits them. Thanks to exec the process id
  // stays the same, so signals sent to process() and the exit status belong to the bridge and not
  // to a shell around it.
  static test::Spawn spawn(const std::vector<std::string>& variables, const Options& options) {
    test::Spawn spawn{.argv = {options.binary},
                      .environment = variables,
                      .non_blocking = options.non_blocking,
                      .closed = options.closed};
    // The limits are a chain of commands joined by &&, ended by the exec. If one can't be set, the
    // chain stops there and the bridge doesn't start, so a test never runs by mistake under looser
    // limits than it asked for.
    std::string limits;
    // ulimit counts both in KiB. A new thread's stack takes its size from the stack limit, here
    // 1,000,000 KiB, while the whole address space is held to 600,000 KiB, so mapping such a stack
    // fails and with it the start of the thread. The main thread is not affected, as its stack
    // grows on demand.
    if (options.starve_threads) limits += "ulimit -s 1000000 && ulimit -v 600000 && ";
    // Without -S or -H, ulimit sets the soft and the hard limit together. The hard one matters
    // because the bridge raises its descriptor limit at the start: with the soft limit alone
    // lowered it could climb back above the number the test counts on.
    if (options.descriptors) limits += "ulimit -n " + std::to_string(*options.descriptors) + " && ";
    if (!limits.empty()) {
      // The first word after the script becomes $0 and the rest become "$@", so the program's path
      // and arguments reach exec as separate words, whatever blanks or quotes they hold. With a
      // limit of 256 the script reads: ulimit -n 256 && exec "$0" "$@".
      spawn.argv = {"/bin/sh", "-c", limits + "exec \"$0\" \"$@\"", options.binary};
    }
    // Added last on purpose: in both shapes of argv the program's path is the final element at
    // this point, so what follows it is the program's own arguments.
    for (const std::string& argument : options.arguments) spawn.argv.push_back(argument);
    return spawn;
  }
};

// The whole environment of the child as far as the bridge's settings go. A test that needs the key
// variable absent, and not just empty, has to write the list itself, since this helper sets both
// variables even for an empty key.
std::vector<std::string> settings(const std::string& url, const std::string& key = "k-1") {
  return {"CORVANE_MCP_URL=" + url, "CORVANE_MCP_KEY=" + key};
}

// The error reply the bridge writes, for an id given as JSON text.
std::string error_line(std::string_view id, std::string_view message) {
  // The id is spliced in as it stands, so the caller passes JSON text: error_line("1", m) is for
  // the number 1 and error_line("\"1\"", m) for the string. That also lets an id of 21 digits
  // through with no digit lost. The message is plain text and is escaped by the JSON writer.
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":-32000,"message":)" +
         json::write(json::Value(message)) + "}}";
}

// Builds the compact form with its members in this fixed order, because tests compare it byte for
// byte with the body the endpoint received. The method is not escaped, so it must be text that
// needs no escaping in JSON.
std::string request(int id, std::string_view method = "ping") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"("})";
}

// The "id" of a forwarded message, as JSON text; "" when it has none.
std::string id_of(const Request& r) {
  // The written form keeps the number 1 and the string "1" apart. A batch, being an array, gives
  // "", and so does a body past the reader's limits, since the reader returns nothing for it.
  // Handlers that must answer such bodies take the id from json::scan.
  std::optional<json::Value> message = json::read(r.body);
  const json::Value* id = message ? message->find("id") : nullptr;
  return id ? json::write(*id) : "";
}

// For a message without an id this yields {"jsonrpc":"2.0","id":,"result":{}}, which is not JSON.
// The bridge writes no line for it, so the echo endpoint can answer notifications this way without
// adding to the output a test counts.
std::string reply_to(const Request& r) {
  return R"({"jsonrpc":"2.0","id":)" + id_of(r) + R"(,"result":{}})";
}

// Answers every request with an empty result for its id.
test::Handler echo() {
  // The actions are computed from the request as it comes, so one handler serves requests that run
  // side by side, each getting the reply for its own id.
  return [](const Request& r) {
    return std::vector<Action>{test::write(test::json_200(reply_to(r)))};
  };
}

// Ends input, then collects every output line and expects exit status 0.
std::vector<std::string> finish(Child& child) {
  // Input must be closed first: the bridge runs until its input ends, and rest() reads until the
  // process has closed its output. Reading to the end before waiting for the exit also keeps the
  // bridge from blocking on a full output pipe while the test waits for it.
  child.close_input();
  std::vector<std::string> lines = child.rest();
  EXPECT_EQ(child.wait(), 0);
  return lines;
}

// What the endpoint was sent but the DELETE that ends a session at the end.
std::vector<Request> posts(const FakeEndpoint& endpoint) {
  // The filter goes by the method alone, so the GET that follows a redirect is kept. Tests index
  // into the result by order of arrival, and a DELETE counted among them would make their numbers
  // depend on whether a session was opened.
  std::vector<Request> seen = endpoint.requests();
  std::erase_if(seen, [](const Request& r) { return r.line().starts_with("DELETE "); });
  return seen;
}

// A multiset and not a set, so that a reply written twice still makes the comparison fail. Used
// where several workers write and the order of the lines is not part of the rule.
std::multiset<std::string> as_set(const std::vector<std::string>& lines) {
  return {lines.begin(), lines.end()};
}

// Its method contains the word "initialize" as a part, so it passes the quick text search in
// holds_later_lines and has to be told apart by the method itself. That makes it a useful line for
// tests about which messages hold back the input.
const std::string NOTIFICATION = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The replies to a request whose 200 answer brought no response to it.
const std::string_view CUT_OFF = no_response_message(Unread::cut_off);
const std::string_view TOO_LARGE = no_response_message(Unread::too_large);
const std::string_view NOT_UTF8 = no_response_message(Unread::not_utf8);
const std::string_view EMPTY = no_response_message(Unread::empty);
const std::string_view NO_REPLY = no_response_message(Unread::none);

std::string raw_200(std::string_view type, std::string_view body) {
  return test::answer(200, {{"Content-Type", std::string(type)}}, body);
}

// A head that promises more body than comes before the connection is reset.
std::vector<Action> reset_mid_body(int status) {
  // The head promises 100 bytes and 7 are sent before the reset, so the body is known to be
  // incomplete. With status 200 the missing body is what counts; with an error status the head
  // alone settles the reply, and one test checks each.
  return {
      test::write("HTTP/1.1 " + std::to_string(status) +
                  " X\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"id\":1"),
      test::reset()};
}

// A table of single exchanges: one line in, one scripted answer, the exact output lines in order.
// Every row gets its own endpoint and its own bridge, so nothing a row stores, such as a session
// or a kept connection, reaches the next. A new kind of answer can be covered by adding a row.
TEST(EndToEndAnswers, EveryStatusAndBodyKind) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<Action> actions;
    std::vector<std::string> out;
  };
  const std::string one = request(1);
  const auto send = [](std::string raw) {
    return std::vector<Action>{test::write(std::move(raw))};
  };
  // Answers that stop short of the body and hold the connection (the endpoint's
  // longest wait, 30 s), or close it: each must be replied to at once.
  test::Latch never;
  // The latch is never opened, so after the head the endpoint stays silent with the connection up.
  // A bridge that waited for a body here would not reply until the endpoint gave up.
  const auto held = [&never](std::string raw_head) {
    return std::vector<Action>{test::write(std::move(raw_head)), test::wait_for(never)};
  };
  // This is the status line alone and not yet a complete head. The blank line that ends it comes
  // from the text added to it: it is part of the upgrade headers, or a bare line break in the row
  // without them.
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  // The length is passed as text so that a row can promise more than any integer type holds. The
  // head ends here and the row decides how much body follows, which may be none.
  const auto long_200 = [](std::string_view length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::string(length) + "\r\n\r\n";
  };
  // In the row at the body limit the fixed part of the response is 34 bytes up to the opening
  // quote and 2 after the text, 36 in all, so 10,485,760 - 36 filler bytes make a body of exactly
  // 10,485,760. Rows that send a message without an id expect no error line, whatever the status:
  // there is no request to reply to.
  const Case cases[] = {
      {"101 with Upgrade, held",
       one,
       held(switching + upgrade),
       {error_line("1", "Corvane answered 101.")}},
      {"101 without Upgrade, held",
       one,
       held(switching + "\r\n"),
       {error_line("1", "Corvane answered 101.")}},
      {"101 then closed",
       one,
       {test::write(switching + upgrade), test::close()},
       {error_line("1", "Corvane answered 101.")}},
      {"101 to a notification", NOTIFICATION, held(switching + upgrade), {}},
      {"a header line over libcurl's line limit",
       one,
       send(test::answer(200, {{"X-Big", std::string(200'000, 'a')}}, "{}")),
       {error_line("1", MALFORMED_HEAD)}},
      {"Content-Length over the body limit, held",
       one,
       held(long_200("20000000")),
       {error_line("1", TOO_LARGE)}},
      {"Content-Length past any figure, then closed",
       one,
       {test::write(long_200("99999999999999999999")), test::close()},
       {error_line("1", TOO_LARGE)}},
      {"Content-Length at the body limit is read",
       one,
       send(long_200("10485760") + R"({"jsonrpc":"2.0","id":1,"result":")" +
            std::string(10'485'760 - 36, 'x') + "\"}"),
       {R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(10'485'760 - 36, 'x') + "\"}"}},
      {"200 JSON, canonical form",
       one,
       send(test::json_200(
           " {\"id\":1, \"result\":{\"x\":\"\u2192\\u0041\"}, \"jsonrpc\":\"2.0\"} \n")),
       {"{\"id\":1,\"result\":{\"x\":\"\u2192A\"},\"jsonrpc\":\"2.0\"}"}},
      {"200 without content type",
       one,
       send(test::answer(200, {}, R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":""}})")),
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":""}})"}},
      {"200 chunked",
       one,
       send(test::answer(200, {{"Transfer-Encoding", "chunked"}},
                         test::chunk("{\"jsonrpc\":\"2.0\",\"id\":") +
                             test::chunk("1,\"result\":0}") + test::chunk(""))),
       {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":0}"}},
      {"200 gzip",
       one,
       send(test::answer(200, {{"Content-Encoding", "gzip"}},
                         test::gzip("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":true}"))),
       {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":true}"}},
      {"200 empty body", one, send(test::json_200("")), {error_line("1", EMPTY)}},
      {"200 not JSON",
       one,
       send(test::json_200("{\"jsonrpc\":\"2.0\",\"id\":1")),
       {error_line("1", NO_REPLY)}},
      {"200 JSON that is no message",
       one,
       send(test::answer(200, {}, "[1,2]")),
       {error_line("1", NO_REPLY)}},
      {"200 response to another id",
       one,
       send(test::json_200("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}")),
       {error_line("1", NO_REPLY)}},
      {"200 request of the endpoint's own under the same id",
       one,
       send(test::json_200("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\",\"result\":{}}")),
       {error_line("1", NO_REPLY)}},
      {"200 response inside a batch",
       one,
       send(test::json_200("[{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}]")),
       {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"}},
      {"200 string id answered as a number",
       R"({"jsonrpc":"2.0","id":"1","method":"x"})",
       send(test::json_200("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}")),
       {error_line("\"1\"", NO_REPLY)}},
      {"200 invalid UTF-8 JSON",
       one,
       send(test::json_200("{\"jsonrpc\":\"2.0\",\"id\":1,\"r\":\"\xFF\"}")),
       {error_line("1", NOT_UTF8)}},
      {"200 invalid UTF-8 text/plain",
       one,
       send(raw_200("text/plain; charset=latin1",
                    "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"caf\xE9\"}")),
       {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"caf?\"}"}},
      {"200 event stream",
       one,
       send(raw_200("text/event-stream; charset=utf-8",
                    "event: message\rdata: " + NOTIFICATION +
                        "\r\n\r\n: comment\ndata:\n\ndata: "
                        "[{\"jsonrpc\":\"2.0\",\"method\":\"a\"},\ndata:{\"jsonrpc\":\"2.0\","
                        "\"method\":\"b\"}]\n\n data: 3\nDATA: 4\nid: 5\n\n"
                        "data:{\"jsonrpc\":\"2.0\",\"id\":1,\rdata: \"result\":\"a\xFF"
                        "b\"}")),
       {NOTIFICATION, "{\"jsonrpc\":\"2.0\",\"method\":\"a\"}",
        "{\"jsonrpc\":\"2.0\",\"method\":\"b\"}",
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"a?b\"}"}},
      {"200 event stream that ends before the response",
       one,
       send(raw_200("text/event-stream", "data: " + NOTIFICATION + "\n\n")),
       {NOTIFICATION, error_line("1", NO_REPLY)}},
      {"200 event stream without a data line",
       one,
       send(raw_200("text/event-stream", ": nothing\n\n")),
       {error_line("1", EMPTY)}},
      {"200 event stream in capitals",
       one,
       send(raw_200("Text/Event-Stream",
                    "data: {\"jsonrpc\":\"2.0\",\"id\":1,\n\ndata: \"result\":{}}\n")),
       {error_line("1", NO_REPLY)}},
      {"200 event stream in capitals, one event in two lines",
       one,
       send(raw_200("Text/Event-Stream",
                    "data: {\"jsonrpc\":\"2.0\",\"id\":1,\ndata: \"result\":{}}\n\n")),
       {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"}},
      {"200 gzip in capitals",
       one,
       send(test::answer(200, {{"Content-Encoding", "GZIP"}},
                         test::gzip("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":true}"))),
       {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":true}"}},
      {"200 x-gzip, gzip's old name",
       one,
       send(test::answer(200, {{"Content-Encoding", "x-gzip"}},
                         test::gzip("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":true}"))),
       {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":true}"}},
      {"notification answered with JSON that is no message",
       NOTIFICATION,
       send(test::json_200("{\"ok\":1}")),
       {}},
      {"notification answered with a message",
       NOTIFICATION,
       send(test::json_200("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}")),
       {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}"}},
      {"202 to a request",
       one,
       send(test::answer(202, {}, "{\"jsonrpc\":\"2.0\",\"id\":1}")),
       {error_line("1", ACCEPTED_WITHOUT_REPLY)}},
      {"202 to a notification", NOTIFICATION, send(test::answer(202, {}, "")), {}},
      {"202 to a response",
       R"({"jsonrpc":"2.0","id":9,"result":{}})",
       send(test::answer(202, {}, "")),
       {}},
      {"200 empty body to a notification", NOTIFICATION, send(test::json_200("")), {}},
      {"401 to a request", one, send(test::answer(401, {}, "{}")), {error_line("1", REJECTED_KEY)}},
      {"401 to a notification", NOTIFICATION, send(test::answer(401, {}, "")), {}},
      {"401 to a string id",
       R"({"jsonrpc":"2.0","id":"a-1","method":"x"})",
       send(test::answer(401, {}, "")),
       {error_line("\"a-1\"", REJECTED_KEY)}},
      {"204", one, send(test::answer(204, {}, "")), {error_line("1", "Corvane answered 204.")}},
      {"201", one, send(test::answer(201, {}, "{}")), {error_line("1", "Corvane answered 201.")}},
      {"304 comes back as an answer",
       one,
       send(test::answer(304, {}, "")),
       {error_line("1", "Corvane answered 304.")}},
      {"500 to a null id",
       R"({"jsonrpc":"2.0","id":null,"method":"x"})",
       send(test::answer(500, {}, "oops")),
       {error_line("null", "Corvane answered 500.")}},
      {"404 to a response",
       R"({"jsonrpc":"2.0","id":9,"result":{}})",
       send(test::answer(404, {}, "")),
       {}},
      {"500 to a batch",
       "[" + one + "]",
       send(test::answer(500, {}, "")),
       {error_line("1", "Corvane answered 500.")}},
      {"307 to the POST",
       one,
       send(test::redirect(307, "/elsewhere")),
       {error_line("1", "Corvane answered 307.")}},
      {"oversized head",
       one,
       send(test::answer(200, {{"X-Big", std::string(70'000, 'a')}}, "{}")),
       {error_line("1", MALFORMED_HEAD)}},
      {"reset before the head", one, {test::reset()}, {error_line("1", TRANSPORT_FAILURE)}},
      {"closed before the head", one, {test::close()}, {error_line("1", TRANSPORT_FAILURE)}},
      {"reset before the head, notification", NOTIFICATION, {test::reset()}, {}},
      {"200 reset mid-body", one, reset_mid_body(200), {error_line("1", CUT_OFF)}},
      {"200 gzip that breaks off",
       one,
       send(test::answer(
           200, {{"Content-Encoding", "gzip"}},
           test::gzip("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":true}").substr(0, 12))),
       {error_line("1", CUT_OFF)}},
      {"400 with the endpoint's own error for the request",
       one,
       send(test::answer(400, {{"Content-Type", "application/json"}},
                         R"({"jsonrpc":"2.0", "id":1, "error":{"code":-32022,)"
                         R"("message":"Unsupported protocol version",)"
                         R"("data":{"supported":["2026-07-28"],"requested":"2025-11-25"}}})")),
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol )"
        R"(version","data":{"supported":["2026-07-28"],"requested":"2025-11-25"}}})"}},
      {"404 with the endpoint's own error, no content type",
       R"({"jsonrpc":"2.0","id":"a","method":"x"})",
       send(test::answer(404, {},
                         R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"m"}})")),
       {R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"m"}})"}},
      {"400 error text/plain with a bad byte",
       one,
       send(test::answer(
           400, {{"Content-Type", "text/plain"}},
           "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":1,\"message\":\"\xFF\"}}")),
       {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":1,\"message\":\"?\"}}"}},
      {"400 error JSON with a bad byte",
       one,
       send(test::answer(400, {{"Content-Type", "application/json"}},
                         "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"message\":\"\xFF\"}}")),
       {error_line("1", "Corvane answered 400.")}},
      {"400 error for another id",
       one,
       send(test::answer(400, {}, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32020}})")),
       {error_line("1", "Corvane answered 400.")}},
      {"400 error for the id as a string",
       one,
       send(test::answer(400, {}, R"({"jsonrpc":"2.0","id":"1","error":{"code":-32020}})")),
       {error_line("1", "Corvane answered 400.")}},
      {"400 error without id",
       one,
       send(test::answer(400, {}, R"({"jsonrpc":"2.0","error":{"code":-32020}})")),
       {error_line("1", "Corvane answered 400.")}},
      {"400 result under the id",
       one,
       send(test::answer(400, {}, R"({"jsonrpc":"2.0","id":1,"result":{}})")),
       {error_line("1", "Corvane answered 400.")}},
      {"400 error and result under the id",
       one,
       send(test::answer(400, {}, R"({"jsonrpc":"2.0","id":1,"result":{},"error":{}})")),
       {error_line("1", "Corvane answered 400.")}},
      {"400 error that is no object",
       one,
       send(test::answer(400, {}, R"({"jsonrpc":"2.0","id":1,"error":"bad"})")),
       {error_line("1", "Corvane answered 400.")}},
      {"400 request of the endpoint's own",
       one,
       send(test::answer(400, {}, R"({"jsonrpc":"2.0","id":1,"method":"x","error":{}})")),
       {error_line("1", "Corvane answered 400.")}},
      {"400 error inside a batch",
       one,
       send(test::answer(400, {}, R"([{"jsonrpc":"2.0","id":1,"error":{}}])")),
       {error_line("1", "Corvane answered 400.")}},
      {"400 error as an event stream",
       one,
       send(test::answer(400, {{"Content-Type", "text/event-stream"}},
                         "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{}}\n\n")),
       {error_line("1", "Corvane answered 400.")}},
      {"400 error not JSON",
       one,
       send(test::answer(400, {}, R"({"jsonrpc":"2.0","id":1,"error":{})")),
       {error_line("1", "Corvane answered 400.")}},
      {"400 error to a notification",
       NOTIFICATION,
       send(test::answer(400, {}, R"({"error":{"code":-32020}})")),
       {}},
      {"201 error under the id is no refusal",
       one,
       send(test::answer(201, {}, R"({"jsonrpc":"2.0","id":1,"error":{}})")),
       {error_line("1", "Corvane answered 201.")}},
      {"401 error under the id",
       one,
       send(test::answer(401, {}, R"({"jsonrpc":"2.0","id":1,"error":{}})")),
       {error_line("1", REJECTED_KEY)}},
      {"500 reset mid-body is still an answer",
       one,
       reset_mid_body(500),
       {error_line("1", "Corvane answered 500.")}},
  };
  // Each row's trace names it in a failure. The endpoint is declared before the child, so it is
  // destroyed after it and stays reachable for as long as the bridge may still talk to it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The actions are copied out for each request, so a second request would get the same answer
    // as the first. That is why a message sent twice shows up in the count below and not as a
    // hang.
    FakeEndpoint endpoint([&](const Request&) { return c.actions; });
    Child child(settings(endpoint.url()));
    child.send(c.line + "\n");
    EXPECT_EQ(finish(child), c.out);
    // Taken after finish(), when the bridge has exited and can send no more. Exactly one request
    // also means that no failure in the table, a reset included, made the bridge send the message
    // again. It is an ASSERT because the next check indexes the first element.
    ASSERT_EQ(endpoint.requests().size(), 1u);
    EXPECT_EQ(endpoint.requests()[0].body, c.line);
  }
}

// A batch whose exchange fails gets one error reply for each request in it, under its
// id; its notifications and responses get none.
TEST(EndToEndAnswers, EachRequestOfAFailedBatchGetsItsReply) {
  // Five elements, of which three want a reply: the requests 1, "b" and one whose id has 21
  // digits, more than 64 bits can hold. The notification and the response with id 9 are there to
  // show that they add no reply of their own.
  const std::string batch =
      "[" + request(1) + "," + NOTIFICATION + R"(,{"jsonrpc":"2.0","id":"b","method":"x"},)" +
      R"({"jsonrpc":"2.0","id":9,"result":{}},{"jsonrpc":"2.0","id":123456789012345678901,"method":"y"}])";
  // closed_port() gives a port on which nothing listens, so the connection is refused at once and
  // the test needs no timeout.
  const std::string down = "http://127.0.0.1:" + std::to_string(closed_port()) + "/mcp";
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // nullopt: nothing listens
    std::string message;
  };
  const Case cases[] = {
      {"nothing listening", std::nullopt, std::string(TRANSPORT_FAILURE)},
      {"500", test::answer(500, {}, ""), "Corvane answered 500."},
      {"400 with an error for the batch",
       test::answer(400, {}, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600}})"),
       "Corvane answered 400."},
      {"202", test::answer(202, {}, ""), std::string(ACCEPTED_WITHOUT_REPLY)},
      {"401", test::answer(401, {}, ""), std::string(REJECTED_KEY)},
      {"200 empty", test::json_200(""), std::string(EMPTY)},
      {"200 no message", test::json_200("{}"), std::string(NO_REPLY)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the row without an answer the endpoint still starts but is never asked, because the
    // bridge gets the other URL. The empty string is then just a placeholder for the handler.
    FakeEndpoint endpoint(test::always(c.answer.value_or("")));
    Child child(settings(c.answer ? endpoint.url() : down));
    child.send(batch + "\n");
    // Three replies for three requests, compared as a set: the rule is one error for each request
    // under its own id, in whatever order they are written.
    EXPECT_EQ(as_set(finish(child)),
              as_set({error_line("1", c.message), error_line("\"b\"", c.message),
                      error_line("123456789012345678901", c.message)}));
  }
  // A batch answered in part: the requests left out get theirs.
  {
    // One response out of three wanted. The bridge has to remember which ids of the batch were
    // answered, relay this one and make up errors for the other two.
    const std::string one = R"({"jsonrpc":"2.0","id":"b","result":{}})";
    FakeEndpoint endpoint(test::always(test::json_200(one)));
    Child child(settings(endpoint.url()));
    child.send(batch + "\n");
    EXPECT_EQ(as_set(finish(child)), as_set({one, error_line("1", NO_REPLY),
                                             error_line("123456789012345678901", NO_REPLY)}));
  }
  // A batch answered is relayed as it came, with no error reply beside it.
  const std::string answers =
      R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":"b","result":{}},)"
      R"({"jsonrpc":"2.0","id":123456789012345678901,"error":{"code":1,"message":"m"}}])";
  FakeEndpoint endpoint(test::always(test::json_200(answers)));
  Child child(settings(endpoint.url()));
  child.send(batch + "\n");
  // Compared as one line: the array comes out as an array, with its three responses in their
  // order. The 21 digits of the last id and the well-formed error inside are relayed too, so no
  // request counts as left out.
  EXPECT_EQ(finish(child), std::vector<std::string>{answers});
}

// Every digit of an integer reaches the agent, in answers, in relayed ids and in the
// bridge's own replies; an answer past the reader's limits goes compacted, as it came.
TEST(EndToEndAnswers, NumbersAndDepthsRelayedUnchanged) {
  const std::string big = "123456789012345678901";
  // A double ends near 1.8e308, a number of 309 digits, so 401 digits can't pass through one and
  // come out whole. The minus sign shows that it belongs to the text that is kept.
  const std::string digits_401 = "-" + std::string(401, '7');
  // 130 levels are more than the reader's 127, so the reader refuses the document and the bridge
  // must work from its scan of the text. Such an answer comes out with the blanks between tokens
  // removed and everything else as it was sent.
  const std::string deep_130 = std::string(130, '[') + std::string(130, ']');
  struct Case {
    const char* name;
    std::string line;
    std::string answer;  // the 200 body
    std::vector<std::string> out;
  };
  // The last row shows the other side of the rule: a number that fits a double is rewritten in its
  // shortest form, so 1.50 becomes 1.5, 1E2 becomes 100.0 and 1e-400, too small for a double,
  // becomes 0.0. By contrast 1e400 overflows, which puts the whole answer past the reader's
  // limits, and it is relayed as 1e400.
  const Case cases[] = {
      {"an integer in a result",
       request(1),
       R"({"jsonrpc":"2.0","id":1,"result":{"n":)" + big + "}}",
       {R"({"jsonrpc":"2.0","id":1,"result":{"n":)" + big + "}}"}},
      {"an id beyond 64 bits",
       R"({"jsonrpc":"2.0","id":)" + big + R"(,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":)" + big + R"(,"result":{}})",
       {R"({"jsonrpc":"2.0","id":)" + big + R"(,"result":{}})"}},
      {"the bridge's own reply to that id",
       R"({"jsonrpc":"2.0","id":)" + big + R"(,"method":"ping"})",
       "",
       {error_line(big, EMPTY)}},
      {"an integer of 401 digits",
       request(1),
       R"({"jsonrpc":"2.0","id":1, "result":{"n":)" + digits_401 + "}}",
       {R"({"jsonrpc":"2.0","id":1,"result":{"n":)" + digits_401 + "}}"}},
      {"nested 130 deep",
       request(1),
       R"({"jsonrpc":"2.0","id":1, "result":{"n":)" + deep_130 + "}}",
       {R"({"jsonrpc":"2.0","id":1,"result":{"n":)" + deep_130 + "}}"}},
      {"a number beyond a double",
       request(1),
       "{\"jsonrpc\":\"2.0\",\"id\":1,\n \"result\": {\"n\": 1e400, \"m\": \"a \\\" b\"}}",
       {R"({"jsonrpc":"2.0","id":1,"result":{"n":1e400,"m":"a \" b"}})"}},
      {"past the limits, to another id",
       request(1),
       R"({"jsonrpc":"2.0","id":2,"result":1e400})",
       {error_line("1", NO_REPLY)}},
      {"past the limits and no message", request(1), R"({"x":1e400})", {error_line("1", NO_REPLY)}},
      // An id past the reader's limits: matched by its compacted text, or named in the
      // bridge's own reply.
      {"an id past the limits, answered",
       R"({"jsonrpc":"2.0","id": [ 1e400 ],"method":"ping"})",
       R"({"jsonrpc":"2.0","id":[1e400],"result":{}})",
       {R"({"jsonrpc":"2.0","id":[1e400],"result":{}})"}},
      {"an id past the limits, the bridge's reply",
       R"({"jsonrpc":"2.0","id": [ 1e400 ],"method":"ping"})",
       "",
       {error_line("[1e400]", EMPTY)}},
      {"an id nested past the limits",
       R"({"jsonrpc":"2.0","id":)" + deep_130 + R"(,"method":"ping"})",
       "null",
       {error_line(deep_130, NO_REPLY)}},
      // Doubles keep their shortest form.
      {"doubles",
       request(1),
       R"({"jsonrpc":"2.0","id":1,"result":[1.50,1E2,-0,1e-400]})",
       {R"({"jsonrpc":"2.0","id":1,"result":[1.5,100.0,-0.0,0.0]})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint endpoint(test::always(test::json_200(c.answer)));
    Child child(settings(endpoint.url()));
    child.send(c.line + "\n");
    EXPECT_EQ(finish(child), c.out);
    ASSERT_EQ(endpoint.requests().size(), 1u);
    // On the way out nothing is compacted: the request with blanks around its id reaches the
    // endpoint with them, although the bridge names the same id without them in its own reply.
    EXPECT_EQ(endpoint.requests()[0].body, c.line);
  }
}

// Only JSON-RPC messages reach standard output: other JSON gets the request its error.
TEST(EndToEndAnswers, JsonThatIsNoMessageIsNeverWritten) {
  // The last body mixes a well-formed request with a bare 7. One element that is no message spoils
  // the whole array, so the good element must not come out either.
  const std::string bodies[] = {
      "null", "42", "\"x\"", "[]", "{}", "[{}]", R"({"jsonrpc":"2.0"})", "[" + request(1) + ",7]"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // Each body is tried as a plain JSON answer and as a single event of a stream, since the two
    // are read differently and must hold to the same rule.
    for (const bool stream : {false, true}) {
      FakeEndpoint endpoint(test::always(
          stream ? raw_200("text/event-stream", "data: " + body + "\n\n") : test::json_200(body)));
      Child child(settings(endpoint.url()));
      child.send(request(1) + "\n" + NOTIFICATION + "\n");
      // Two messages went in and one line comes out: the notification met the same useless answer,
      // but nobody waits for a reply to it.
      EXPECT_EQ(finish(child), std::vector<std::string>{error_line("1", NO_REPLY)});
    }
  }
}

// A transfer writes responses only to the requests it carries, each once, and only
// well-formed messages: anything else would give the agent a wrong answer, a duplicate,
// or a line its client rejects, leaving its request waiting. The endpoint's requests and
// notifications go through. Lines are compared as a set where requests run side by side.
TEST(EndToEndAnswers, EachRequestGetsItsOwnResponseOnce) {
  // Both parts are JSON text. The result is mostly a bare number that marks which copy of a
  // response came through, so that a duplicate can be told from the first.
  const auto response = [](std::string_view id, std::string_view result) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)" + std::string(result) +
           "}";
  };
  // The blank line after each data line is what ends an event, so every message in the list
  // becomes an event of its own.
  const auto stream = [](const std::vector<std::string>& events) {
    std::string body;
    for (const std::string& event : events) body += "data: " + event + "\n\n";
    return raw_200("text/event-stream", body);
  };
  const std::string asks = R"({"jsonrpc":"2.0","id":"s","method":"roots/list"})";
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress"})";
  const std::string a = R"({"jsonrpc":"2.0","id":"a","method":"ping"})";
  const std::string b = R"({"jsonrpc":"2.0","id":"b","method":"ping"})";
  // The fixed start gives the right id, so what decides the row is the shape of the tail alone:
  // result, error, or both.
  const auto shaped = [&](std::string_view tail) {
    return test::json_200(R"({"jsonrpc":"2.0","id":1,)" + std::string(tail) + "}");
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::map<std::string, std::vector<Action>> answers;  // by the written id
    std::vector<std::string> out;
  };
  // In the first row "b" is answered 100 ms late, so the false response to it, hidden in the
  // answer to "a", arrives while "b" still waits. If it were written, the agent would take it for
  // the real one. In the batch row the array holds 1, 3, 1 again, the endpoint's request and 2; id
  // 3 was not asked and the second 1 is a repeat, which leaves three elements.
  const Case cases[] = {
      {"another request's response in an answer",
       {b, a},
       {{R"("a")", {test::write(test::json_200(response(R"("b")", R"({"x":"foreign"})")))}},
        {R"("b")",
         {test::pause(100ms), test::write(test::json_200(response(R"("b")", R"({"x":"real"})")))}}},
       {error_line(R"("a")", NO_REPLY), response(R"("b")", R"({"x":"real"})")}},
      {"two responses to one request in a stream",
       {request(1)},
       {{"1", {test::write(stream({progress, response("1", "1"), response("1", "2")}))}}},
       {progress, response("1", "1")}},
      {"an array answering a single request: each message a line, no foreign response",
       {request(1)},
       {{"1",
         {test::write(test::json_200("[" + progress + "," + response("2", "2") + "," +
                                     response("1", "1") + "," + response("1", "3") + "," + asks +
                                     "]"))}}},
       {progress, response("1", "1"), asks}},
      {"a batch's array: its own responses, once each, in one array",
       {"[" + request(1) + "," + request(2) + "]"},
       {{"",
         {test::write(test::json_200("[" + response("1", "1") + "," + response("3", "3") + "," +
                                     response("1", "4") + "," + asks + "," + response("2", "2") +
                                     "]"))}}},
       {"[" + response("1", "1") + "," + asks + "," + response("2", "2") + "]"}},
      {"a batch answered in a stream, one response twice",
       {"[" + request(1) + "," + request(2) + "]"},
       {{"", {test::write(stream({response("1", "1"), response("1", "4"), response("2", "2")}))}}},
       {response("1", "1"), response("2", "2")}},
      {"a notification's answer carries no response",
       {NOTIFICATION},
       {{"", {test::write(stream({response("1", "1"), progress}))}}},
       {progress}},
      // The shape of a response: an error object with an integer code and a string
      // message, exactly one of result and error; a request has neither.
      {"an error that is a string",
       {request(1)},
       {{"1", {test::write(shaped(R"("error":"s")"))}}},
       {error_line("1", NO_REPLY)}},
      {"an empty error",
       {request(1)},
       {{"1", {test::write(shaped(R"("error":{})"))}}},
       {error_line("1", NO_REPLY)}},
      {"a fractional code and a number message",
       {request(1)},
       {{"1", {test::write(shaped(R"("error":{"code":1.5,"message":7})"))}}},
       {error_line("1", NO_REPLY)}},
      {"both result and error",
       {request(1)},
       {{"1", {test::write(shaped(R"("result":{},"error":{"code":1,"message":"m"})"))}}},
       {error_line("1", NO_REPLY)}},
      {"a request with a result",
       {request(3)},
       {{"3",
         {test::write(test::json_200(R"({"id":3,"jsonrpc":"2.0","result":{},"method":"x"})"))}}},
       {error_line("3", NO_REPLY)}},
      {"a well-formed error",
       {request(1)},
       {{"1", {test::write(shaped(R"("error":{"code":-32601,"message":"m","data":[1]})"))}}},
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"m","data":[1]}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A message whose id has no entry gets a 202 without a body. A batch and a notification both
    // have the id "", which is the key their rows use.
    FakeEndpoint endpoint([&](const Request& r) {
      const auto found = c.answers.find(id_of(r));
      return found == c.answers.end() ? std::vector<Action>{test::write(test::answer(202, {}, ""))}
                                      : found->second;
    });
    Child child(settings(endpoint.url()));
    std::string input;
    for (const std::string& line : c.lines) input += line + "\n";
    // All lines go in with one write, so the requests of a row with several lines are under way
    // together.
    child.send(input);
    const std::vector<std::string> out = finish(child);
    // With a single line there is a single transfer, and the order of its messages is part of what
    // is checked. With several, the workers may finish in any order.
    if (c.lines.size() > 1) {
      EXPECT_EQ(as_set(out), as_set(c.out));
    } else {
      EXPECT_EQ(out, c.out);
    }
  }
}

// A response to request 1 of exactly size bytes, in compact form.
std::string response_of_size(std::size_t size) {
  // The envelope takes 36 bytes, so a size of 40 gives four letters of filler. The size must be at
  // least 36, because the subtraction is unsigned. The result is already compact, so the bridge's
  // output can be compared with it byte for byte.
  const std::string open = R"({"jsonrpc":"2.0","id":1,"result":")", close = "\"}";
  return open + std::string(size - open.size() - close.size(), 'a') + close;
}

// Exact sizes on both sides of the limit, for a 200 and for a refusal whose body is read for its
// error. The plain and the gzip rows share their contents, so a difference between them would mean
// that the bytes on the wire were counted.
TEST(EndToEndAnswers, BodyLimitCountsDecodedBytes) {
  const std::string exact = response_of_size(BODY_LIMIT);
  const std::string open = R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":")",
                    close = "\"}}";
  // The same construction as response_of_size, but with an error of a full code and message, since
  // a refusal's body is relayed just when it is a well-formed error for the request.
  const std::string error =
      open + std::string(BODY_LIMIT - open.size() - close.size(), 'a') + close;
  struct Case {
    const char* name;
    std::string answer;
    bool written;
  };
  // The byte too many is a blank or a line feed after the JSON, so the document itself stays valid
  // and the size alone can be the ground for refusing it. In the gzip rows the long run of one
  // letter packs down to a small part of the limit, so they fail unless the unpacked bytes are
  // counted.
  const Case cases[] = {
      {"exactly the limit", test::json_200(exact), true},
      {"one byte more", test::json_200(exact + " "), false},
      {"gzip, exactly the limit",
       test::answer(200, {{"Content-Encoding", "gzip"}}, test::gzip(exact)), true},
      {"gzip, one byte more",
       test::answer(200, {{"Content-Encoding", "gzip"}}, test::gzip(exact + "\n")), false},
      {"a refusal's error, exactly the limit", test::answer(400, {}, error), true},
      {"a refusal's error, one byte more", test::answer(400, {}, error + " "), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint endpoint(test::always(c.answer));
    Child child(settings(endpoint.url()));
    child.send(request(1) + "\n");
    std::vector<std::string> out = finish(child);
    // Whether the row is a refusal is read from its status line. It decides both the text that
    // comes out within the limit and the error that replaces it beyond.
    const bool refusal = c.answer.starts_with("HTTP/1.1 400");
    if (c.written) {
      ASSERT_EQ(out.size(), 1u);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a failure, and
      // these are megabytes long.
      EXPECT_TRUE(out[0] == (refusal ? error : exact));
    } else {
      // Beyond the limit the two kinds differ. A 200 has lost the response, and the reply says
      // that it was too large; a refusal has lost just its details, so the agent still learns the
      // status.
      EXPECT_EQ(out, std::vector<std::string>{
                         error_line("1", refusal ? "Corvane answered 400." : TOO_LARGE)});
    }
  }
}

TEST(EndToEndAnswers, EndpointDownOrUnusableUrl) {
  const std::string down = "http://127.0.0.1:" + std::to_string(closed_port()) + "/mcp";
  struct Case {
    std::string url;
    std::string message;
  };
  // The last URL has no scheme either, but the reply speaks of the space: the check for such
  // characters comes before the one for the scheme, and the agent is told one reason, not a list.
  const Case cases[] = {
      {down, std::string(TRANSPORT_FAILURE)},
      {"", bad_url_message("it is empty")},
      {"ftp://127.0.0.1/mcp", bad_url_message("its scheme is ftp, not http or https")},
      {"not a url", bad_url_message("it holds a space, a line break or another control character")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Child child(settings(c.url));
    child.send(request(1) + "\n" + NOTIFICATION + "\n" + R"({"id":2,"result":{}})" + "\n" +
               request(3, "initialize") + "\n");
    // Four messages go in, and just the two requests get a reply. The notification and the
    // response with id 2 fail in the same way but silently. The initialize request is answered
    // too, so an unusable endpoint doesn't leave the input held.
    EXPECT_EQ(as_set(finish(child)),
              as_set({error_line("1", c.message), error_line("3", c.message)}));
  }
}

// For each way an exchange can fail this fixes both texts: the one for the agent, compared whole,
// and the start of the one on standard error. The endpoint chooses its behaviour by path, so one
// endpoint serves the whole table.
TEST(EndToEndMessages, EachCauseHasItsOwnMessageAndLogLine) {
  FakeEndpoint endpoint([](const Request& r) {
    if (r.line().starts_with("GET /loop "))
      return std::vector<Action>{test::write(test::redirect(302, "/loop"))};
    if (r.line().starts_with("POST /loop "))
      return std::vector<Action>{test::write(test::redirect(302, "/loop"))};
    if (r.line().starts_with("POST /307 "))
      return std::vector<Action>{test::write(test::redirect(307, "/elsewhere"))};
    if (r.line().starts_with("POST /308 "))
      return std::vector<Action>{test::write(test::redirect(308, "/elsewhere"))};
    if (r.line().starts_with("POST /301 "))
      return std::vector<Action>{test::write(test::answer(301, {}, ""))};
    // One header line more than the 128 that the log line names as the limit, while the head as a
    // whole is kept small, so it is the count that is exceeded.
    if (r.line().starts_with("POST /big "))
      return std::vector<Action>{test::write(test::sized_head(4000, 129))};
    if (r.line().starts_with("POST /closed ")) return std::vector<Action>{test::close()};
    if (r.line().starts_with("POST /banner "))
      return std::vector<Action>{test::write("SSH-2.0-OpenSSH_9.2\r\n"), test::close()};
    if (r.line().starts_with("POST /2xx "))
      return std::vector<Action>{test::write("HTTP/1.1 2xx OK\r\nContent-Length: 0\r\n\r\n")};
    if (r.line().starts_with("POST /500 "))
      return std::vector<Action>{test::write(test::answer(500, {}, ""))};
    if (r.line().starts_with("POST /401 "))
      return std::vector<Action>{test::write(test::answer(401, {}, ""))};
    return std::vector<Action>{test::write(test::json_200(reply_to(r)))};
  });
  const std::string port = std::to_string(endpoint.port());
  const std::string down = "127.0.0.1:" + std::to_string(closed_port());
  // A proxy that answers 407 to each CONNECT. The endpoint behind it is never reached, so whatever
  // the agent is told must come from the proxy step.
  test::FakeHttpProxy refusing(std::nullopt, 407);
  // Not loopback, so that the proxy is asked; a refusing or dead proxy resolves nothing.
  const std::string far = "http://corvane.test:" + port + "/mcp";
  // The value has a distinctive word in it so that the searches at the end of the loop can find a
  // leak in the log or in the message. The row with the line break uses a key with the same word.
  const std::string key = "secret-key-1";
  struct Case {
    const char* name;
    std::string url;
    std::string key;
    std::vector<std::string> extra;
    std::string message;
    std::string logged;  // the start of what follows "corvane-mcp: ping (id 1): "
  };
  // The proxy rows set differently spelled variables, and the expected message repeats the
  // spelling used, so the user can find the one to change. Rows whose log text ends in a colon and
  // a blank leave the rest to libcurl, whose wording may differ.
  const Case cases[] = {
      {"url empty",
       "",
       key,
       {},
       bad_url_message("it is empty"),
       "unusable CORVANE_MCP_URL: it is empty"},
      {"url without scheme",
       "127.0.0.1:" + port + "/mcp",
       key,
       {},
       bad_url_message("it has no scheme: it must begin with http:// or https://"),
       "unusable CORVANE_MCP_URL: it has no scheme"},
      {"url with ftp",
       "ftp://127.0.0.1:" + port + "/mcp",
       key,
       {},
       bad_url_message("its scheme is ftp, not http or https"),
       "unusable CORVANE_MCP_URL: its"},
      {"url with file",
       "file:///mcp",
       key,
       {},
       bad_url_message("its scheme is file, not http or https"),
       "unusable CORVANE_MCP_URL: its"},
      {"url with a space",
       "http://127.0.0.1:" + port + "/m cp",
       key,
       {},
       bad_url_message("it holds a space, a line break or another control character"),
       "unusable CORVANE_MCP_URL: it holds a space"},
      {"key with a line break",
       endpoint.url(),
       "secret\nkey",
       {},
       std::string(UNUSABLE_KEY),
       "CORVANE_MCP_KEY holds a control character: nothing sent"},
      {"proxy down",
       far,
       key,
       {"HTTPS_PROXY=http://" + down},
       proxy_message("HTTPS_PROXY"),
       "proxy from HTTPS_PROXY: proxy: Failed to connect"},
      {"proxy refuses",
       far,
       key,
       {"http_proxy=" + refusing.url()},
       proxy_message("http_proxy"),
       "proxy from http_proxy: the proxy answered 407 to CONNECT"},
      {"301 without Location", endpoint.url("/301"), key, {}, "Corvane answered 301.", "HTTP 301"},
      {"307 not followed", endpoint.url("/307"), key, {}, "Corvane answered 307.", "HTTP 307"},
      {"308 not followed", endpoint.url("/308"), key, {}, "Corvane answered 308.", "HTTP 308"},
      {"a redirect loop", endpoint.url("/loop"), key, {}, "Corvane answered 302.", "HTTP 302"},
      {"head over the limits",
       endpoint.url("/big"),
       key,
       {},
       std::string(MALFORMED_HEAD),
       "head over the limits: the answer's head has over 128 header lines"},
      {"nothing listening",
       "http://" + down + "/mcp",
       key,
       {},
       std::string(TRANSPORT_FAILURE),
       "no connection: Failed to connect"},
      {"closed before the head",
       endpoint.url("/closed"),
       key,
       {},
       std::string(TRANSPORT_FAILURE),
       "no connection: "},
      {"another service's banner",
       endpoint.url("/banner"),
       key,
       {},
       std::string(NOT_THE_ENDPOINT),
       "an answer that isn't HTTP: Received HTTP/0.9"},
      {"a status line that isn't one",
       endpoint.url("/2xx"),
       key,
       {},
       std::string(NOT_THE_ENDPOINT),
       "an answer that isn't HTTP: "},
      {"500", endpoint.url("/500"), key, {}, "Corvane answered 500.", "HTTP 500"},
      {"401",
       endpoint.url("/401"),
       key,
       {},
       std::string(REJECTED_KEY),
       "HTTP 401: the key was refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = settings(c.url, c.key);
    env.insert(env.end(), c.extra.begin(), c.extra.end());
    Child child(env);
    child.send(request(1) + "\n");
    EXPECT_EQ(finish(child), std::vector<std::string>{error_line("1", c.message)});
    const std::string log = child.error_text();
    // The log names the message by its method and id and then gives the cause. It is checked as a
    // start, not as a whole, because some causes go on with libcurl's own words.
    const std::string start = "corvane-mcp: ping (id 1): " + c.logged;
    EXPECT_TRUE(log.starts_with(start)) << log;
    // One failed exchange, one line. A line break inside a cause, for instance from a key or from
    // what a server sent, would raise this count.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(log.ends_with("\n")) << log;
    // Neither the reply nor the log shows the key.
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(c.message.find("secret"), std::string::npos);
  }
}

TEST(EndToEndMessages, AHeaderTooLongToSendHasItsOwnMessage) {
  FakeEndpoint endpoint(echo());
  Child child(settings(endpoint.url()));
  // A resources/read of the revision without sessions sends its uri as Mcp-Name.
  const auto read = [](int id, std::size_t length) {
    // The uri begins with 8 bytes of scheme and slashes, so a length of 1100 * 1024 gives a header
    // value of 1,126,408 bytes, the figure the log line shows. That is over 1,048,576. The second
    // request, with 1,024,008, still fits.
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"resources/read","params":{"uri":"file:///)" + std::string(length, 'a') +
           R"(","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  };
  child.send(read(1, 1100 * 1024) + "\n");
  // The reply is awaited before the next request goes in, so the log's single line and the second
  // request's success can't be mixed up.
  ASSERT_EQ(child.line(), error_line("1", REQUEST_TOO_LARGE));
  child.send(read(2, 1000 * 1024) + "\n");
  EXPECT_EQ(finish(child), std::vector<std::string>{R"({"jsonrpc":"2.0","id":2,"result":{}})"});
  EXPECT_EQ(child.error_text(),
            "corvane-mcp: resources/read (id 1): request head too large, nothing sent: the "
            "request's head would be over the 1,048,576 bytes libcurl can send (the header "
            "mcp-name holds 1126408 bytes)\n");
  // The refused request never reached the endpoint: the head is measured before anything is sent.
  // The one request seen is the one that fits.
  ASSERT_EQ(endpoint.requests().size(), 1u);
  EXPECT_EQ(id_of(endpoint.requests()[0]), "2");
}

TEST(EndToEndMessages, TheLogLineShowsNothingATerminalWouldObey) {
  // A failing status is needed here, because an exchange that succeeds writes no log line at all.
  FakeEndpoint endpoint(test::always(test::answer(503, {}, "")));
  Child child(settings(endpoint.url()));
  // ESC and BEL escaped, as JSON has them; DEL, C1 controls (NEL, CSI) and
  // bidirectional formatting characters raw, as JSON allows them.
  child.send(R"({"jsonrpc":"2.0","id":"\u202e7","method":"a\u001b]0;x\u0007)"
             "\x7f\u0085\u009b2J\u202e\u2066b\"}\n");
  EXPECT_EQ(finish(child).size(), 1u);
  EXPECT_EQ(
      child.error_text(),
      R"(corvane-mcp: a\u001b]0;x\u0007\u007f\u0085\u009b2J\u202e\u2066b (id "\u202e7"): HTTP 503)"
      "\n");
}

TEST(EndToEndMessages, OnlyFailedExchangesAreLogged) {
  FakeEndpoint endpoint([](const Request& r) {
    // This test comes first, so a message with the word in its method fails whether or not it has
    // an id. What is left is split into notifications, accepted with 202, and requests, which are
    // echoed.
    if (r.body.find("fails") != std::string::npos)
      return std::vector<Action>{test::write(test::answer(503, {}, ""))};
    if (r.body.find("\"id\"") == std::string::npos)
      return std::vector<Action>{test::write(test::answer(202, {}, ""))};
    return std::vector<Action>{test::write(test::json_200(reply_to(r)))};
  });
  Child child(settings(endpoint.url()));
  child.send(request(1) + "\n" + NOTIFICATION + "\n" +
             R"({"jsonrpc":"2.0","method":"fails\nhere"})" + "\n" +
             R"({"jsonrpc":"2.0","id":"a\"b","method":"fails"})" + "\n");
  // Two requests, two replies: one result and one error. The failed notification is reported in
  // the log only, since the agent can't be given a reply without an id.
  EXPECT_EQ(finish(child).size(), 2u);
  std::vector<std::string> logged;
  std::string log = child.error_text();
  // Takes the log apart at its line feeds. The method "fails\nhere" has a real line break once its
  // JSON is read, so if the log wrote it raw, this loop would find three pieces and not two lines.
  for (std::size_t lf; (lf = log.find('\n')) != std::string::npos; log.erase(0, lf + 1)) {
    logged.push_back(log.substr(0, lf));
  }
  EXPECT_EQ(as_set(logged), as_set({"corvane-mcp: fails\\nhere: HTTP 503",
                                    R"(corvane-mcp: fails (id "a\"b"): HTTP 503)"}));
}

// A refusal whose body is a JSON-RPC error, of any id: the log line gets the endpoint's
// message and data, escaped and cut short, and the agent's reply stays as it was.
TEST(EndToEndMessages, ARefusalsLogLineHasTheEndpointsWords) {
  const std::string relayed =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Bad","data":{"a":[1]}}})";
  // Right-to-left overrides, each three bytes that the log shows as six.
  std::string bidi, shown_bidi;
  // Fifty characters are 150 bytes as sent and 300 as the log shows them. The limit lies between
  // the two figures, so the cut appears only if the length is measured after escaping.
  for (int i = 0; i < 50; ++i) {
    bidi += "\u202E";
    shown_bidi += "\\u202e";
  }
  struct Case {
    const char* name;
    std::string answer;
    std::string reply;
    std::string logged;  // what follows "corvane-mcp: ping (id 1): "
  };
  // A shown text holds 200 characters at most. For the long message that is the opening quote, 196
  // letters and three dots; for the formatting characters it is 197 characters of the quote and
  // the escapes, then the dots. The cut may fall inside an escape, and the closing quote is lost
  // with the rest.
  const Case cases[] = {
      {"a parse error of no id",
       test::answer(400, {{"Content-Type", "application/json"}},
                    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse )"
                    R"(error","data":"ReferenceError: crypto is not defined"}})"),
       error_line("1", "Corvane answered 400."),
       R"(HTTP 400, the endpoint said "Parse error", data "ReferenceError: crypto is not defined")"},
      {"the request's own error, relayed", test::answer(400, {}, relayed), relayed,
       R"(HTTP 400, the endpoint's error relayed: "Bad", data {"a":[1]})"},
      {"control characters",
       test::answer(500, {}, "{\"error\":{\"message\":\"a\\nb\\u001b[31m\",\"data\":\"\\t\"}}"),
       error_line("1", "Corvane answered 500."),
       R"(HTTP 500, the endpoint said "a\nb\u001b[31m", data "\t")"},
      {"data alone", test::answer(503, {}, R"({"error":{"code":1,"data":[1,2]}})"),
       error_line("1", "Corvane answered 503."), "HTTP 503, the endpoint said data [1,2]"},
      {"a message over the limit",
       test::answer(404, {}, R"({"error":{"message":")" + std::string(300, 'm') + R"("}})"),
       error_line("1", "Corvane answered 404."),
       "HTTP 404, the endpoint said \"" + std::string(196, 'm') + "..."},
      {"formatting characters, cut as the log shows them",
       test::answer(404, {}, R"({"error":{"message":")" + bidi + R"("}})"),
       error_line("1", "Corvane answered 404."),
       "HTTP 404, the endpoint said " + ("\"" + shown_bidi).substr(0, 197) + "..."},
      {"an error without message or data", test::answer(400, {}, R"({"error":{"code":-1}})"),
       error_line("1", "Corvane answered 400."), "HTTP 400"},
      {"a result", test::answer(400, {}, R"({"id":1,"result":{"message":"m"}})"),
       error_line("1", "Corvane answered 400."), "HTTP 400"},
      {"plain text", test::answer(502, {{"Content-Type", "text/plain"}}, "Bad gateway"),
       error_line("1", "Corvane answered 502."), "HTTP 502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint endpoint(
        [&](const Request&) { return std::vector<Action>{test::write(c.answer)}; });
    Child child(settings(endpoint.url()));
    child.send(request(1) + "\n");
    EXPECT_EQ(finish(child), std::vector<std::string>{c.reply});
    // The whole of standard error is compared, so a row whose body holds no usable error also
    // proves that nothing is added after the status.
    EXPECT_EQ(child.error_text(), "corvane-mcp: ping (id 1): " + c.logged + "\n");
  }
}

TEST(EndToEndAnswers, RedirectIsFollowedWithGetWithoutTheKey) {
  FakeEndpoint endpoint([](const Request& r) {
    // Only the first address redirects. The target is on the same endpoint, so the test shows that
    // the key is left out of a followed redirect even when the origin doesn't change.
    if (r.line().starts_with("POST /mcp "))
      return std::vector<Action>{test::write(test::redirect(302, "/moved"))};
    return std::vector<Action>{
        test::write(test::json_200("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"moved\"}"))};
  });
  Child child(settings(endpoint.url(), "secret-key"));
  child.send(request(1) + "\n");
  EXPECT_EQ(finish(child),
            std::vector<std::string>{"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"moved\"}"});
  std::vector<Request> seen = posts(endpoint);
  // Two requests for one message: the POST and the GET after the redirect. The GET has no body, as
  // is usual after a 302, yet still says which kinds of answer it takes, so the result can be
  // relayed as the reply to request 1.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].line(), "GET /moved HTTP/1.1");
  EXPECT_EQ(seen[1].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[1].header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(seen[1].body, "");
}

// The parse error reply, for a line that isn't JSON.
std::string parse_error_line(std::string_view why) {
  // The id is null even when the broken line seems to hold one, because a line that isn't JSON has
  // no id that could be relied on. The reason is put in unescaped and must therefore be plain
  // text.
  return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"The agent's message )"
         R"(isn't JSON ()" +
         std::string(why) +
         R"(), so it didn't go to Corvane: send each JSON-RPC message as one line of JSON."}})";
}

TEST(EndToEndAnswers, EveryLineIsForwardedOrGetsTheParseError) {
  // Answers each request by its id as written, which the test's own reader may refuse.
  FakeEndpoint endpoint([](const Request& r) {
    // The scan finds the id as text without building the document, so it also works for bodies the
    // reader refuses. id_of would give "" for those, and the handler would take a request for a
    // notification.
    constexpr std::string_view ID[] = {"id"};
    const std::optional<std::string_view> id = json::scan(r.body, ID).members[0];
    // The first two lines of the test are bare arrays without an id. They are valid JSON, so they
    // are forwarded, and with a 202 they leave no line in the output.
    if (!id) return std::vector<Action>{test::write(test::answer(202, {}, ""))};
    return std::vector<Action>{test::write(
        test::json_200(R"({"jsonrpc":"2.0","id":)" + std::string(*id) + R"(,"result":{}})"))};
  });
  Child child(settings(endpoint.url()));
  const std::string deep_127 = std::string(127, '[') + std::string(127, ']');
  const std::string deep_128 = std::string(128, '[') + std::string(128, ']');
  // The parameters are spliced in as text, which lets the test write nestings and numbers that no
  // JSON writer at hand would produce.
  const auto call = [](int id, std::string_view params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":)" + std::string(params) + "}";
  };
  // JSON past the reader's limits: deeper than 127 levels, a number beyond a double.
  const std::string past_limits[] = {
      deep_128,
      deep_127,
      call(5, "{\"a\":" + deep_128 + "}"),
      call(6, R"({"x":1e400})"),
      call(7, std::string(1'000'000, '[') + std::string(1'000'000, ']')),
  };
  // These lines are valid JSON that the reader can't take in full. They must be forwarded all the
  // same: the limit is the bridge's own and no fault of the agent.
  for (const std::string& line : past_limits) child.send(line + "\n");
  // Positions count from 1. In the first line the first object takes 21 bytes and the blank one
  // more, so the second object opens at byte 23. In the next the stray letter follows the same 21
  // bytes directly, at 22. The fifth broken line ends after an opening brace, so it has no wrong
  // byte, just a missing rest.
  child.send(
      "{\"id\":1,\"method\":\"a\"} {\"id\":2,\"method\":\"b\"}\n"
      "{\"id\":3,\"method\":\"c\"}x\n"
      "not json\n"
      "{\"id\":8,\"method\":\"tools/call\",\"params\":{\"q\":\"a\tb\"}}\n"
      "{\"method\":\"notifications/message\",\"params\":{\"q\":\"a\x01\"}}\n"
      "{\"id\":9,\"method\":\"tools/call\",\"params\":{\n" +
      request(4) + "\n");
  const auto answered = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
  };
  // Ten lines: the four requests with an id that were forwarded, and one parse error for each of
  // the six broken lines. The notification with the raw control character gets one too, because a
  // line that isn't JSON can't be known to be a notification.
  EXPECT_EQ(
      as_set(finish(child)),
      as_set({answered(5), answered(6), answered(7), answered(4), parse_error_line("at byte 23"),
              parse_error_line("at byte 22"), parse_error_line("at byte 1"),
              parse_error_line("a raw control character in a string at byte 47"),
              parse_error_line("a raw control character in a string at byte 51"),
              parse_error_line("it ends too soon")}));
  // What goes out goes byte for byte.
  std::vector<std::string> bodies;
  for (const Request& r : endpoint.requests()) bodies.push_back(r.body);
  // The expected bodies are the five lines past the limits and the one request among the broken
  // lines. Any further body would mean that a broken line had gone out.
  std::vector<std::string> sent(std::begin(past_limits), std::end(past_limits));
  sent.push_back(request(4));
  EXPECT_EQ(as_set(bodies), as_set(sent));
}

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(std::string text) {
  // Takes its own copy of the text and cuts the front off line by line, so what remains at the end
  // is the part after the last line feed. It must be empty, because a program's last line should
  // be ended too.
  std::vector<std::string> lines;
  for (std::size_t lf; (lf = text.find('\n')) != std::string::npos; text.erase(0, lf + 1)) {
    lines.push_back(text.substr(0, lf));
  }
  EXPECT_EQ(text, "") << "a last line without line feed";
  return lines;
}

TEST(EndToEndCommandLine, HelpVersionAndUsage) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out_start, err_start;
  };
  // What was asked for goes to standard output with status 0; a mistake goes to standard error
  // with status 2, followed by the usage. The rows with control characters and a bad byte check
  // that an argument is shown escaped, since it is printed back to a terminal.
  const Case cases[] = {
      {{"--help"}, 0, "usage: corvane-mcp [--check | --help | --version]\n", ""},
      {{"-h"}, 0, "usage: corvane-mcp", ""},
      {{"--version"}, 0, "corvane-mcp 0.", ""},
      {{"--bogus"}, 2, "", "corvane-mcp: unknown argument \"--bogus\"\nusage: corvane-mcp"},
      {{"check"}, 2, "", "corvane-mcp: unknown argument \"check\"\nusage: corvane-mcp"},
      {{"--help", "--version"}, 2, "", "corvane-mcp: one argument at most\nusage: corvane-mcp"},
      // Escaped as stderr's lines are: C0, DEL, C1, bidirectional formatting, bad bytes.
      {{"a\nb"}, 2, "", "corvane-mcp: unknown argument \"a\\u000ab\"\n"},
      {{"--x\x1b[31m\xc2\x9b\xe2\x80\xae\x7f\xff"},
       2,
       "",
       "corvane-mcp: unknown argument \"--x\\u001b[31m\\u009b\\u202e\\u007f\\xff\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    // Input stays open: none of these reads it or waits for it.
    Child child(settings("http://127.0.0.1:1/mcp"), {.arguments = c.arguments});
    // The exit is awaited with the input pipe still open. A command that read its input would wait
    // here for an end that doesn't come.
    EXPECT_EQ(child.wait(), c.status);
    std::string out;
    while (std::optional<std::string> l = child.line()) out += *l + "\n";
    const std::string err = child.error_text();
    EXPECT_TRUE(out.starts_with(c.out_start)) << out;
    EXPECT_TRUE(err.starts_with(c.err_start)) << err;
    // An empty expected start matches any text, so these rows would pass with output on the wrong
    // stream. This line closes that gap: success leaves standard error empty and a mistake leaves
    // standard output empty.
    EXPECT_TRUE(c.status == 0 ? err.empty() : out.empty());
  }
  // The version names the libraries it runs on.
  Child version(settings(""), {.arguments = {"--version"}});
  EXPECT_EQ(version.wait(), 0);
  std::optional<std::string> second;
  version.line();
  // The first line, with the program's own number, was checked above and is dropped here. The
  // second begins with the name of the library.
  second = version.line();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->starts_with("libcurl/")) << *second;
}

// An endpoint of both revisions, scripted: the session way, and server/discover.
test::Handler both_revisions(bool sessions = true) {
  // Answers by looking for words in the body, so the order of the tests counts. The DELETE is
  // asked about first because it has no body to search. The quoted "initialize" doesn't match the
  // notification, whose method has other letters around the word.
  return [sessions](const Request& r) {
    const std::string body = r.body;
    const auto json = [](std::string text) {
      return std::vector<Action>{test::write(test::json_200(text))};
    };
    if (r.line().starts_with("DELETE "))
      return std::vector<Action>{test::write(test::answer(200, {}, ""))};
    if (body.find("\"initialize\"") != std::string::npos) {
      // Without sessions the endpoint refuses initialize with an error of its own under id 1,
      // which is how an endpoint of the newer revision alone looks to the check.
      if (!sessions) {
        return std::vector<Action>{test::write(
            test::answer(400, {{"Content-Type", "application/json"}},
                         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"no"}})"))};
      }
      return std::vector<Action>{test::write(
          test::answer(200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-7"}},
                       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
                       R"("capabilities":{},"serverInfo":{"name":"Corvane","version":"9.1"}}})"))};
    }
    if (body.find("notifications/initialized") != std::string::npos)
      return std::vector<Action>{test::write(test::answer(202, {}, ""))};
    if (body.find("server/discover") != std::string::npos) {
      // The id is fixed at 3, which ties this script to the order in which the check numbers its
      // requests: initialize is 1, the first tools/list is 2 and server/discover is 3.
      return json(R"({"jsonrpc":"2.0","id":3,"result":{"supportedVersions":["2026-07-28"],)"
                  R"("capabilities":{},"_meta":{"io.modelcontextprotocol/serverInfo":)"
                  R"({"name":"Corvane","version":"9.2"}}}})");
    }
    // The check asks for the list once in each revision under different ids, so here the id is
    // taken from the request. The answer is an event stream while the others are plain JSON, so
    // the check has to read both kinds.
    if (body.find("tools/list") != std::string::npos) {
      const std::string id = id_of(r);
      return std::vector<Action>{test::write(
          test::answer(200, {{"Content-Type", "text/event-stream"}},
                       "data: {\"jsonrpc\":\"2.0\",\"id\":" + id +
                           ",\"result\":{\"tools\":[{\"name\":\"a\"},{\"name\":\"b\"}]}}\n\n"))};
    }
    return std::vector<Action>{test::write(test::answer(404, {}, ""))};
  };
}

// Runs corvane-mcp --check; its exit status and its lines, the connection's time blanked.
// Whatever the endpoint does, the check has ended within 20 s.
std::pair<std::optional<int>, std::vector<std::string>> check(std::vector<std::string> env) {
  Child child(env, {.arguments = {"--check"}});
  child.close_input();
  // The exit comes before the output is read. That works because the check prints a few short
  // lines, which fit in the pipe without anyone reading.
  const std::optional<int> status = child.wait(20s);
  std::string out;
  while (std::optional<std::string> l = child.line()) out += *l + "\n";
  EXPECT_EQ(child.error_text(), "");
  std::vector<std::string> lines = lines_of(out);
  for (std::string& l : lines) {
    // The line with the connection's time changes from run to run and is replaced by a fixed text.
    // A connection that was not made has no time in it, so that line is kept and can be compared.
    if (l.starts_with("connection: ") && !l.starts_with("connection: not made"))
      l = "connection: (time)";
  }
  return {status, lines};
}

TEST(EndToEndCheck, AWorkingEndpointOfBothRevisions) {
  FakeEndpoint endpoint(both_revisions());
  auto [status, lines] = check(settings(endpoint.url(), "secret-key"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "endpoint: " + endpoint.url() + " (from CORVANE_MCP_URL)",
                       "proxy: none, direct",
                       "key: set in CORVANE_MCP_KEY",
                       "connection: (time)",
                       "initialize: 200, protocol 2025-06-18, server Corvane 9.1, key accepted, "
                       "session opened",
                       "tools/list: 2 tools",
                       "server/discover: 200, versions 2026-07-28, server Corvane 9.2",
                       "tools/list: 2 tools",
                       "session: closed (DELETE answered 200)",
                       "result: an agent will work",
                   }));
  std::vector<Request> seen = endpoint.requests();
  // Six requests in this order: initialize, the initialized notification, tools/list in the
  // session, server/discover, tools/list without it, and the DELETE. The indexes below rely on
  // that order.
  ASSERT_EQ(seen.size(), 6u);
  // The session it opened is used, then closed.
  EXPECT_EQ(seen[2].header("mcp-session-id"), "s-7");
  EXPECT_EQ(seen[2].header("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(seen[3].header("mcp-method"), "server/discover");
  // The request of the revision without sessions goes out while the session is still open, and
  // must not carry its id. The DELETE afterwards does, since it has to name the session it ends.
  EXPECT_EQ(seen[3].header("mcp-session-id"), std::nullopt);
  EXPECT_EQ(seen[5].line(), "DELETE /mcp HTTP/1.1");
  EXPECT_EQ(seen[5].header("mcp-session-id"), "s-7");
  EXPECT_EQ(seen[5].header("authorization"), "Bearer secret-key");
  for (const std::string& l : lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST(EndToEndCheck, AnEndpointWithoutSessions) {
  // Status 0 although initialize is refused: one of the two ways is enough for an agent that
  // speaks it, and the result line says which one that is.
  FakeEndpoint endpoint(both_revisions(false));
  auto [status, lines] = check(settings(endpoint.url()));
  EXPECT_EQ(status, 0);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{
                "initialize: 400, error -32022 no: no session",
                "server/discover: 200, versions 2026-07-28, server Corvane 9.2",
                "tools/list: 2 tools",
                "result: an agent will work if it speaks MCP 2026-07-28",
            }));
  // No session, nothing to close.
  for (const Request& r : endpoint.requests()) EXPECT_FALSE(r.line().starts_with("DELETE"));
}

TEST(EndToEndCheck, WhatFailsAndTheMessageAnAgentWouldGet) {
  FakeEndpoint endpoint(both_revisions());
  FakeEndpoint refusing_key(test::always(test::answer(401, {}, "")));
  test::FakeHttpProxy refusing(std::nullopt, 407);
  const std::string down = "http://127.0.0.1:" + std::to_string(closed_port()) + "/mcp";
  const std::string far = "http://corvane.test:" + std::to_string(endpoint.port()) + "/mcp";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> last;  // the lines from the first exchange on
  };
  // The address is not a loopback one, because for loopback the proxy would be passed over and the
  // refusal never seen.
  std::vector<std::string> proxied = settings(far);
  proxied.push_back("HTTPS_PROXY=" + refusing.url());
  // Each row lists the last lines of the output, as many as it needs, so the lines before the
  // failure need not be repeated. The port in the first row is cut out of the URL: 17 characters
  // stand before it and 4 after it, hence the length less 21. The message at the end is the one
  // the bridge itself would send.
  const Case cases[] = {
      {"a dead port",
       settings(down),
       {"connection: not made",
        "initialize: no answer: no connection: Failed to connect to 127.0.0.1 port " +
            down.substr(17, down.size() - 21),
        "result: an agent will not work; it would be told: " + std::string(TRANSPORT_FAILURE)}},
      {"a wrong key",
       settings(refusing_key.url(), "wrong"),
       {"connection: (time)", "initialize: 401: the key was refused",
        "result: an agent will not work; it would be told: " + std::string(REJECTED_KEY)}},
      {"a proxy that refuses",
       proxied,
       {"connection: not made, the proxy failed",
        "initialize: no answer: proxy from HTTPS_PROXY: the proxy answered 407 to CONNECT",
        "result: an agent will not work; it would be told: " + proxy_message("HTTPS_PROXY")}},
      {"a key with a line break",
       settings(endpoint.url(), "secret\nkey"),
       {"key: CORVANE_MCP_KEY holds a character that can't go in a header",
        "result: an agent will not work; it would be told: " + std::string(UNUSABLE_KEY)}},
      {"a key that isn't UTF-8",
       settings(endpoint.url(), "secret\xFF"),
       {"key: CORVANE_MCP_KEY holds a character that can't go in a header",
        "result: an agent will not work; it would be told: " + std::string(UNUSABLE_KEY)}},
      {"a url that isn't UTF-8",
       settings(endpoint.url() + "\xFF"),
       {"endpoint: unusable (from CORVANE_MCP_URL): it isn't UTF-8 text",
        "result: an agent will not work; it would be told: " +
            bad_url_message("it isn't UTF-8 text")}},
      {"a url without scheme",
       settings("127.0.0.1:50325/mcp"),
       {"endpoint: unusable (from CORVANE_MCP_URL): it has no scheme: it must begin with "
        "http:// or https://",
        "result: an agent will not work; it would be told: " +
            bad_url_message("it has no scheme: it must begin with http:// or https://")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, lines] = check(c.env);
    EXPECT_EQ(status, 1);
    ASSERT_GE(lines.size(), c.last.size());
    // Takes as many lines from the end as the row has. The size check above keeps the iterator
    // inside the vector.
    std::vector<std::string> last(lines.end() - static_cast<long>(c.last.size()), lines.end());
    // The dead port's line goes on with libcurl's words.
    if (c.last.size() == 3 && c.last[1].find("Failed to connect") != std::string::npos) {
      EXPECT_TRUE(last[1].starts_with(c.last[1])) << last[1];
      // Once its start has been checked the line is replaced by the expected text, so the
      // comparison below can take all the lines together without knowing how libcurl goes on.
      last[1] = c.last[1];
    }
    EXPECT_EQ(last, c.last);
  }
  EXPECT_EQ(check(proxied).second[1], "proxy: " + refusing.url() + "/ (from HTTPS_PROXY)");
  // In every row the check stopped before the working endpoint, the rows with an unusable key or
  // URL included. A key that can't be sent must not lead to a request without one.
  EXPECT_EQ(endpoint.requests().size(), 0u);
}

// What the bridge relays as it is (the endpoint's error, a result without a list) is
// the endpoint's answer to the agent: the check says so, and that alone is no failure.
// A response the bridge doesn't write leaves the request without a reply.
TEST(EndToEndCheck, ToolsListAnsweredAsTheBridgeRelaysIt) {
  struct Case {
    const char* name;
    std::string answer;  // to tools/list, id 2
    std::string said;
    bool works;
  };
  const auto json_answer = [](int status, std::string_view body) {
    return test::answer(status, {{"Content-Type", "application/json"}}, body);
  };
  // The rows fall into two groups. What the bridge would hand to the agent counts as working even
  // if it is an error, because the agent gets its reply. The malformed error and the response with
  // another id would not be written, so the agent would be left without one and the check fails.
  const Case cases[] = {
      {"the endpoint's error",
       json_answer(200, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"no"}})"),
       "tools/list: 200, error -32601 no: relayed to the agent as it is", true},
      {"tools that are no array",
       json_answer(200, R"({"jsonrpc":"2.0","id":2,"result":{"tools":{}}})"),
       "tools/list: 200, no list of tools: relayed to the agent as it is", true},
      {"a refusal with the endpoint's error",
       json_answer(400, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"bad"}})"),
       "tools/list: 400, error -32600 bad: relayed to the agent as it is", true},
      {"an array holding the response",
       json_answer(200, R"([{"jsonrpc":"2.0","id":2,"result":{"tools":[]}}])"),
       "tools/list: 0 tools", true},
      {"a malformed error", json_answer(200, R"({"jsonrpc":"2.0","id":2,"error":{}})"),
       "tools/list: 200, no list of tools", false},
      {"another id", json_answer(200, R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})"),
       "tools/list: 200, no list of tools", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Handler base = both_revisions();
    FakeEndpoint endpoint([&](const Request& r) {
      // Only the tools/list of the session has id 2. The later one, in the other revision, goes to
      // the ordinary script, so the verdict depends on the row's answer alone.
      if (r.body.find("tools/list") != std::string::npos && id_of(r) == "2") {
        return std::vector<Action>{test::write(c.answer)};
      }
      return base(r);
    });
    auto [status, lines] = check(settings(endpoint.url()));
    EXPECT_EQ(status, c.works ? 0 : 1);
    // The line is looked for anywhere in the output, as its place is not the point here. The
    // verdict is checked as the last line.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.said), lines.end());
    EXPECT_EQ(lines.back(), c.works ? "result: an agent will work"
                                    : "result: an agent will not work; it would be told: " +
                                          std::string(NO_REPLY));
  }
}

TEST(EndToEndCheck, AnEndpointThatTakesTheRequestAndSaysNothingIsGivenUpOn) {
  test::Latch never;
  FakeEndpoint silent([&](const Request&) { return std::vector<Action>{test::wait_for(never)}; });
  auto [status, lines] = check(settings(silent.url()));
  EXPECT_EQ(status, 1);
  // Six lines: endpoint, proxy, key, connection, initialize and result. After an initialize that
  // timed out nothing more is tried, so the silent endpoint costs one step's limit and not
  // several.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "connection: (time)");
  // The check gives up after 3 s, much sooner than the bridge would. The result line therefore
  // names the bridge's own wait of 20 minutes, so that the short limit isn't taken for what an
  // agent would see.
  EXPECT_TRUE(lines[4].starts_with("initialize: no answer within 3 s: timed out: ")) << lines[4];
  EXPECT_EQ(lines[5], "result: an agent will not work; it would wait 20 minutes, then be told: " +
                          std::string(no_response_message(Unread::timed_out)));
}

// An endpoint that opens a session with initialize and holds the rest to a script.
test::Handler session_then(std::string init_result, test::Handler rest,
                           std::vector<std::pair<std::string, std::string>> headers = {
                               {"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-9"}}) {
  // The three arguments are copied into the handler, which outlives this call. The result is JSON
  // text placed under id 1. The fixed steps are taken out first, so the handler passed in sees
  // tools/list, server/discover and whatever else comes, but not the opening or the closing of the
  // session.
  return [init_result, rest, headers](const Request& r) {
    if (r.body.find("\"initialize\"") != std::string::npos) {
      return std::vector<Action>{test::write(
          test::answer(200, headers, R"({"jsonrpc":"2.0","id":1,"result":)" + init_result + "}"))};
    }
    if (r.line().starts_with("DELETE "))
      return std::vector<Action>{test::write(test::answer(200, {}, ""))};
    if (r.body.find("notifications/initialized") != std::string::npos)
      return std::vector<Action>{test::write(test::answer(202, {}, ""))};
    return rest(r);
  };
}

TEST(EndToEndCheck, TheSessionItOpenedIsEndedWhateverFollows) {
  test::Latch never;
  const std::string init =
      R"({"protocolVersion":"2025-11-25","serverInfo":{"name":"C","version":"1"}})";
  // Returns a copy, because requests() may give a new list at each call and a reference into it
  // would not last.
  const auto delete_of = [](const FakeEndpoint& endpoint) -> std::optional<Request> {
    for (const Request& r : endpoint.requests())
      if (r.line().starts_with("DELETE ")) return r;
    return std::nullopt;
  };
  {
    SCOPED_TRACE("tools/list never answered");
    FakeEndpoint endpoint(session_then(init, [&](const Request& r) {
      if (r.body.find("tools/list") != std::string::npos)
        return std::vector<Action>{test::wait_for(never)};
      return std::vector<Action>{test::write(test::answer(404, {}, ""))};
    }));
    auto [status, lines] = check(settings(endpoint.url()));
    EXPECT_EQ(status, 1);
    // Nine lines mean that the check went on after the timeout: server/discover was asked, the
    // session was closed and the verdict came last. The verdict is still that of the failed
    // tools/list.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_TRUE(lines[5].starts_with("tools/list: no answer within 3 s: timed out: ")) << lines[5];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
              (std::vector<std::string>{
                  "server/discover: 404: not served (a revision before 2026-07-28)",
                  "session: closed (DELETE answered 200)",
                  "result: an agent will not work; it would wait 20 minutes, then be told: " +
                      std::string(no_response_message(Unread::timed_out))}));
    ASSERT_TRUE(delete_of(endpoint));
    EXPECT_EQ(delete_of(endpoint)->header("mcp-session-id"), "s-9");
  }
  {
    SCOPED_TRACE("initialize refused, with a session id");
    FakeEndpoint endpoint([](const Request& r) {
      if (r.line().starts_with("DELETE "))
        return std::vector<Action>{test::write(test::answer(204, {}, ""))};
      return std::vector<Action>{test::write(test::answer(500, {{"Mcp-Session-Id", "s-5"}}, ""))};
    });
    auto [status, lines] = check(settings(endpoint.url()));
    EXPECT_EQ(status, 1);
    ASSERT_GE(lines.size(), 2u);
    // The line before the last. A refused initialize that carries a session id has opened
    // something at the endpoint all the same, so the check ends it and reports the status of the
    // DELETE, here 204.
    EXPECT_EQ(lines[lines.size() - 2], "session: closed (DELETE answered 204)");
    ASSERT_TRUE(delete_of(endpoint));
    EXPECT_EQ(delete_of(endpoint)->header("mcp-session-id"), "s-5");
  }
}

TEST(EndToEndCheck, AVersionThatCantGoBackAsAHeaderWorksAsInTheBridge) {
  // The bridge keeps no such version and sends none: the session works without it.
  FakeEndpoint endpoint(
      session_then(R"({"protocolVersion":"2025-11-25\n","serverInfo":{"name":"C","version":"1"}})",
                   both_revisions()));
  auto [status, lines] = check(settings(endpoint.url()));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 10u);
  // The version is printed with its line break escaped and marked as not kept. The rest of the
  // session goes on, and the two list lines that follow are the same as for a version that can be
  // sent.
  EXPECT_EQ(lines[4],
            "initialize: 200, protocol 2025-11-25\\u000a (not kept: it can't go in a header), "
            "server C 1, key accepted, session opened");
  EXPECT_EQ(lines[5], "tools/list: 2 tools");
  EXPECT_EQ(lines[8], "session: closed (DELETE answered 200)");
  EXPECT_EQ(lines[9], "result: an agent will work");
  for (const Request& r : endpoint.requests()) {
    SCOPED_TRACE(r.line());
    // Compares two absences: a request has both headers or neither. The messages of the revision
    // without sessions carry the version and the method; those of the session, the DELETE
    // included, carry no version because none was kept.
    EXPECT_EQ(r.header("mcp-protocol-version") == std::nullopt,
              r.header("mcp-method") == std::nullopt);
  }
}

TEST(EndToEndCheck, AStreamLeftOpenAfterItsResponseHoldsNothing) {
  // Each response comes in an event stream that the endpoint then keeps open, which
  // the bridge ends once the response is in.
  test::Latch never;
  // The answer is chunked and its last chunk is never sent, so the end of the response can be
  // known only from the message itself, not from the end of the body.
  const auto open_stream = [&](std::string response) {
    return std::vector<Action>{test::write(test::chunked_head(200, "text/event-stream") +
                                           test::chunk("data: " + response + "\n\n")),
                               test::wait_for(never)};
  };
  FakeEndpoint endpoint([&](const Request& r) {
    if (r.line().starts_with("DELETE "))
      return std::vector<Action>{test::write(test::answer(200, {}, ""))};
    if (r.body.find("notifications/initialized") != std::string::npos)
      return std::vector<Action>{test::write(test::answer(202, {}, ""))};
    if (r.body.find("\"initialize\"") != std::string::npos) {
      // Written out in full because this answer also needs the session header, which the helper
      // for the other streams doesn't set.
      return std::vector<Action>{
          test::write(test::answer(200,
                                   {{"Content-Type", "text/event-stream"},
                                    {"Mcp-Session-Id", "s-3"},
                                    {"Transfer-Encoding", "chunked"}},
                                   "") +
                      test::chunk(R"(data: {"jsonrpc":"2.0","id":1,"result":)"
                                  R"({"protocolVersion":"2025-11-25"}})"
                                  "\n\n")),
          test::wait_for(never)};
    }
    if (r.body.find("tools/list") != std::string::npos)
      return open_stream(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})");
    return open_stream(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"no"}})");
  });
  auto [status, lines] = check(settings(endpoint.url()));
  // None of the three streams ends by itself. Reading each to its end would run into the step's
  // time limit and turn these answers into failures, so success here means that each was left as
  // soon as its response was in.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 4, lines.end()),
      (std::vector<std::string>{
          "initialize: 200, protocol 2025-11-25, server unnamed, key accepted, session opened",
          "tools/list: 0 tools",
          "server/discover: 200, error -32601 no: not served (a revision before 2026-07-28)",
          "session: closed (DELETE answered 200)",
          "result: an agent will work",
      }));
}

TEST(EndToEndCheck, WhatTheEndpointSaysCantForgeALine) {
  // A server name that would retitle the terminal, clear it and print a verdict.
  const std::string forged =
      R"("x\u001b]0;pwned\u0007\u001b[2J\rresult: an agent will work\n\u009b1m\u202e")";
  // The same text is used as name and as version, and again as the message of each later error, so
  // every place where the check prints words of the endpoint is covered.
  FakeEndpoint endpoint(session_then(R"({"protocolVersion":"2025-11-25","serverInfo":{"name":)" +
                                         forged + R"(,"version":)" + forged + "}}",
                                     [&](const Request& r) {
                                       return std::vector<Action>{test::write(test::json_200(
                                           R"({"jsonrpc":"2.0","id":)" + id_of(r) +
                                           R"(,"error":{"code":-1,"message":)" + forged + "}}"))};
                                     }));
  auto [status, lines] = check(settings(endpoint.url()));
  // The endpoint's error to tools/list reaches the agent as it is: no failure of the bridge.
  EXPECT_EQ(status, 0);
  const std::string shown =
      R"(x\u001b]0;pwned\u0007\u001b[2J\u000dresult: an agent will work\u000a\u009b1m\u202e)";
  // Still nine lines: the line feeds inside the texts made no line of their own. With one let
  // through raw, the false verdict would stand on a separate line and look like the real one.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[4], "initialize: 200, protocol 2025-11-25, server " + shown + " " + shown +
                          ", key accepted, session opened");
  EXPECT_EQ(lines[5], "tools/list: 200, error -1 " + shown + ": relayed to the agent as it is");
  EXPECT_EQ(lines[6], "server/discover: 200, error -1 " + shown +
                          ": not served (a revision before 2026-07-28)");
  EXPECT_EQ(lines[8], "result: an agent will work");
}

// The client's own header lines, then exactly the bridge's, all names in lower case.
void expect_bridge_headers(const Request& r, const std::vector<std::string>& ours) {
  // Splits the head at its line breaks. The head ends with an empty line, so the last element must
  // be "", which shows that the head is complete. As a helper with ASSERT inside, it returns early
  // on a failure while the test that called it goes on.
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = r.head.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    lines.push_back(r.head.substr(start, end - start));
  }
  // Two lines beyond the bridge's own are certain: the request line and the empty one at the end.
  // The check also keeps the subtraction for the tail within the vector.
  ASSERT_GE(lines.size(), ours.size() + 2) << r.head;
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  // The expected headers must be the last ones, in exactly this order. The client's own headers
  // stand before them and are not compared, so a header added by the bridge by mistake is noticed
  // but one from the client is not.
  std::vector<std::string> tail(lines.end() - static_cast<long>(ours.size()), lines.end());
  EXPECT_EQ(tail, ours) << r.head;
  // Starts at 1 to leave out the request line, where the method is in capitals. The names are cut
  // at the first colon, so capitals in a value, such as in the key's, are allowed.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string name = lines[i].substr(0, lines[i].find(':'));
    EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        << lines[i];
  }
  // This is the Accept header libcurl adds by itself when it isn't given one. Its absence shows
  // that the bridge's header took its place and didn't come on top of it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "accept: */*"), 0);
}

// The tests of what reaches the endpoint, run on corvane-mcp and on its build that
// works as on libcurl 7.77.0, without the options that came later.
class EndToEndOnEachLibcurl : public ::testing::TestWithParam<bool> {
 protected:
  // Picks the program by the test's parameter, so a test of this class runs its same steps on both
  // builds. The other options stay at their defaults; a test that needs one has to set it on the
  // result.
  static Options on_this_libcurl() {
    return {.binary = GetParam() ? CORVANE_MCP_AS_LIBCURL_7_77_BINARY : CORVANE_MCP_BINARY};
  }
};

// Bool() gives the parameters false and true, so each test of the class appears twice. The
// function at the end names them, which makes the failing build readable in the test's name.
INSTANTIATE_TEST_SUITE_P(Libcurl, EndToEndOnEachLibcurl, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "As7_77" : "ThisOne";
                         });

TEST_P(EndToEndOnEachLibcurl, HeadersInOrderAndBodyByteForByte) {
  FakeEndpoint endpoint(echo());
  // Everything a rewrite would change is in this line: blanks around the tokens, a tab at the end,
  // and one arrow written as itself and once as an escape. Of what is sent, only the line break at
  // the end is to be missing in the body.
  const std::string line =
      "  { \"jsonrpc\" : \"2.0\", \"id\" : 1 , \"method\":\"ping\", \"x\":\"\u2192\\u2192\" }\t";
  struct Case {
    const char* name;
    std::vector<std::string> variables;
    std::string key_header;
  };
  // An empty key and a missing one both give the header with nothing after the blank. The key with
  // blanks inside shows that the value is passed on whole.
  const Case cases[] = {
      {"key", settings(endpoint.url(), "k-1 with blanks"), "authorization: Bearer k-1 with blanks"},
      {"empty key", settings(endpoint.url(), ""), "authorization: Bearer "},
      {"unset key", {"CORVANE_MCP_URL=" + endpoint.url()}, "authorization: Bearer "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.variables, on_this_libcurl());
    child.send(line + "\r\n");
    EXPECT_EQ(finish(child).size(), 1u);
  }
  std::vector<Request> seen = posts(endpoint);
  // The bridges ran one after the other and each was finished before the next began, so the
  // request at index i belongs to row i.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(seen[i].line(), "POST /mcp HTTP/1.1");
    EXPECT_EQ(seen[i].body, line);
    expect_bridge_headers(
        seen[i], {"content-type: application/json", "accept: application/json, text/event-stream",
                  cases[i].key_header});
  }
}

TEST(EndToEndRequest, KeyThatIsNoHeaderValueIsNeverSent) {
  FakeEndpoint endpoint(echo());
  // A key that isn't UTF-8 is no key copied from Corvane: refused, never sent empty.
  for (std::string key : {"k\n1", "k\r1", "k\x7F", "k\xFF", "\xC3"}) {
    SCOPED_TRACE(key);
    Child child(settings(endpoint.url(), key));
    child.send(request(1) + "\n" + NOTIFICATION + "\n");
    std::vector<std::string> out = finish(child);
    // The request gets the message and the notification nothing. Both are refused before a
    // connection is made, which the empty list of requests at the end of the test confirms.
    EXPECT_EQ(out, std::vector<std::string>{error_line("1", UNUSABLE_KEY)});
    // The key appears nowhere in what the agent can see, nor in the log.
    for (const std::string& l : out) EXPECT_EQ(l.find(key), std::string::npos);
    const std::string log = child.error_text();
    EXPECT_EQ(log.find(key), std::string::npos);
    // Two log lines, one for each message: a notification has no reply, so the log is the only
    // place where its loss shows.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  }
  EXPECT_EQ(endpoint.requests().size(), 0u);
}

// Answers by the id of the request: each step of a session scripted in advance.
test::Handler by_id(std::map<std::string, std::string> answers) {
  // The raw answer is looked up by the written id, and an id that isn't listed gets the ordinary
  // empty result. The DELETE has no id and gets that answer as well, of which the bridge needs no
  // more than that it came.
  return [answers = std::move(answers)](const Request& r) {
    auto found = answers.find(id_of(r));
    std::string raw = found != answers.end() ? found->second : test::json_200(reply_to(r));
    return std::vector<Action>{test::write(raw)};
  };
}

TEST(EndToEndSession, IdAndVersionCarriedOnLaterRequests) {
  // What the answers do to the stored values: a session id is taken from a 500 and a 401 as well,
  // in any letter case and with a tab inside. The one in answer 7, outside ASCII, is not taken,
  // nor is a version that is a number. The 404 clears nothing. Answer 9, to a ping in a stream,
  // changes both.
  FakeEndpoint endpoint(by_id({
      {"1", test::answer(200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}},
                         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})")},
      {"3", test::answer(500, {{"mcp-session-id", "s-2"}}, "")},
      {"5", test::answer(401, {{"MCP-SESSION-ID", "s\t3"}}, "")},
      {"7",
       test::answer(200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s\xC3\xA9"}},
                    R"({"jsonrpc":"2.0","id":7,"result":{"protocolVersion":8}})")},
      {"8", test::answer(404, {}, "")},
      {"9", test::answer(
                200, {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", ""}},
                "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{\"protocolVersion\":\"v2\"}}\n")},
  }));
  Child child(settings(endpoint.url()));
  // Each step waits for its output line, so the next request sees what it stored.
  const auto step = [&](int id, std::string_view method = "ping") {
    // Without the wait two requests could be under way together, and the later one might go out
    // before the earlier one's answer had stored anything.
    child.send(request(id, method) + "\n");
    EXPECT_TRUE(child.line()) << "no answer to " << id;
  };
  step(1, "initialize");
  step(2);
  step(3);
  step(4);
  step(5);
  step(6);
  step(7);
  step(8);
  step(9);
  step(10);
  EXPECT_EQ(finish(child), std::vector<std::string>{});

  struct Expected {
    std::optional<std::string> session, version;
  };
  // Row n is what request n carried, so the effect of an answer shows one row later: the answer to
  // 3 brings s-2, which is first seen in row 4. In the last row the session is an empty string,
  // which is not the same as having none.
  const Expected expected[] = {
      {std::nullopt, std::nullopt}, {"s-1", "2025-06-18"},
      {"s-1", "2025-06-18"},        {"s-2", "2025-06-18"},
      {"s-2", "2025-06-18"},        {"s\t3", "2025-06-18"},
      {"s\t3", "2025-06-18"},       {"s\t3", "2025-06-18"},
      {"s\t3", "2025-06-18"},       {"", "v2"},
  };
  std::vector<Request> seen = posts(endpoint);
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    std::vector<std::string> ours = {"content-type: application/json",
                                     "accept: application/json, text/event-stream",
                                     "authorization: Bearer k-1"};
    // An empty value goes out as the bare name and colon.
    if (expected[i].session) {
      // An empty value has no blank after the colon, while the key's empty value does, as the
      // header test shows. The two must not be built in the same way.
      ours.push_back("mcp-session-id:" +
                     (expected[i].session->empty() ? "" : " " + *expected[i].session));
    }
    if (expected[i].version) ours.push_back("mcp-protocol-version: " + *expected[i].version);
    expect_bridge_headers(seen[i], ours);
  }
}

TEST(EndToEndSession, TheSessionStaysWithItsOrigin) {
  // Another origin hands out a session and a version of its own to whatever reaches it.
  FakeEndpoint other([](const Request&) {
    // Its answer is a proper response to request 2, so the agent gets its reply, while the session
    // id and version in it are there to be ignored.
    return std::vector<Action>{test::write(
        test::answer(200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "theirs"}},
                     R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"theirs"}})"))};
  });
  // Request 2 is sent away with a 303, which is followed by a GET. Requests 1 and 3 stay at home,
  // so request 3 shows what the bridge has kept after the visit.
  FakeEndpoint home(by_id({
      {"1", test::answer(200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}},
                         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25"}})")},
      {"2", test::redirect(303, other.url("/elsewhere?id=2"))},
  }));
  Child child(settings(home.url()));
  for (int id = 1; id <= 3; ++id) {
    child.send(request(id, id == 1 ? "initialize" : "ping") + "\n");
    EXPECT_TRUE(child.line()) << "no answer to " << id;
  }
  EXPECT_EQ(finish(child), std::vector<std::string>{});
  // The redirect's GET carries neither the key nor the session.
  ASSERT_EQ(other.requests().size(), 1u);
  const Request away = other.requests()[0];
  EXPECT_EQ(away.line(), "GET /elsewhere?id=2 HTTP/1.1");
  // All three headers belong to the home origin: the key, and the session with its version. Sent
  // along, they would hand another server the means to act in that session.
  for (const char* name : {"authorization", "mcp-session-id", "mcp-protocol-version"}) {
    EXPECT_EQ(away.header(name), std::nullopt) << name;
  }
  // Nor is the session that the other origin handed out taken home.
  const std::vector<Request> seen = posts(home);
  ASSERT_EQ(seen.size(), 3u);
  // Still s-1 and the version from initialize, although the last answer the bridge read came with
  // others.
  EXPECT_EQ(seen[2].header("mcp-session-id"), "s-1");
  EXPECT_EQ(seen[2].header("mcp-protocol-version"), "2025-11-25");
}

// An answer to a message of the revision without sessions leaves the 2025 session as
// initialize stored it, whatever its head and result say.
TEST(EndToEndSession, AnAnswerOfTheRevisionWithoutSessionsChangesNothingStored) {
  const std::string changes =
      test::answer(200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-2"}},
                   R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2026-07-28"}})");
  FakeEndpoint endpoint(by_id({
      {"1", test::answer(200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}},
                         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25"}})")},
      {"2", changes},
      {"3",
       test::answer(
           200, {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", "s-3"}},
           "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"protocolVersion\":\"v3\"}}\n\n")},
  }));
  Child child(settings(endpoint.url()));
  // The second and third lines declare their version in their own parameters, and their answers,
  // one in JSON and one in a stream, try to change both stored values. The last line goes the
  // session way and shows what is stored.
  const std::string lines[] = {
      request(1, "initialize"),
      R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{"_meta":)"
      R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":)"
      R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
      request(4),
  };
  for (const std::string& line : lines) {
    child.send(line + "\n");
    EXPECT_TRUE(child.line()) << "no answer to " << line;
  }
  EXPECT_EQ(finish(child), std::vector<std::string>{});
  const std::vector<Request> seen = posts(endpoint);
  ASSERT_EQ(seen.size(), 4u);
  // Had either answer been taken over, this request would carry s-2 or s-3, which a session
  // endpoint wouldn't know.
  EXPECT_EQ(seen[3].header("mcp-session-id"), "s-1");
  EXPECT_EQ(seen[3].header("mcp-protocol-version"), "2025-11-25");
}

TEST(EndToEndSession, AVersionThatCannotBeAHeaderIsNotKept) {
  // The second answer's version holds a line break once its JSON is read. Placed in a header, it
  // would end the line early, so it is passed over and the one from initialize stays in use.
  FakeEndpoint endpoint(by_id({
      {"1",
       test::json_200(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25"}})")},
      {"2", test::json_200(R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"a\nb"}})")},
  }));
  Child child(settings(endpoint.url()));
  for (int id = 1; id <= 3; ++id) {
    child.send(request(id, id == 1 ? "initialize" : "ping") + "\n");
    EXPECT_TRUE(child.line()) << "no answer to " << id;
  }
  EXPECT_EQ(finish(child), std::vector<std::string>{});
  // The next request goes out, with the version kept before.
  const std::vector<Request> seen = posts(endpoint);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].header("mcp-protocol-version"), "2025-11-25");
}

TEST(EndToEndSession, InitializeGoesWithoutTheStoredSession) {
  // The endpoint restarts after the first session: from then on it knows only s-2.
  FakeEndpoint endpoint([](const Request& r) {
    const std::optional<std::string> session = r.header("mcp-session-id");
    std::string raw;
    if (session == "s-1" && id_of(r) != "1") {
      raw = test::answer(404, {}, "");
    } else if (r.body.find("\"initialize\"") != std::string::npos) {
      // Each session has its own version, v- and the session's name, so the table below shows that
      // the two values are replaced together.
      const std::string next = id_of(r) == "1" ? "s-1" : "s-2";
      raw = test::answer(200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", next}},
                         R"({"jsonrpc":"2.0","id":)" + id_of(r) +
                             R"(,"result":{"protocolVersion":"v-)" + next + "\"}}");
    } else {
      raw = test::json_200(reply_to(r));
    }
    return std::vector<Action>{test::write(raw)};
  });
  Child child(settings(endpoint.url()));
  const auto step = [&](const std::string& line) {
    child.send(line + "\n");
    EXPECT_TRUE(child.line()) << "no answer to " << line;
  };
  step(request(1, "initialize"));
  step(request(2));  // the old session, still alive
  step(request(3));  // 404: the endpoint restarted
  step(request(4, "initialize"));
  step(request(5));
  finish(child);
  std::vector<Request> seen = posts(endpoint);
  ASSERT_EQ(seen.size(), 5u);
  struct Expected {
    std::optional<std::string> session, version;
  };
  // Both initialize requests go out bare. If request 4 still carried s-1, this endpoint would
  // answer it with 404 and never hand out s-2, so an agent could not recover from a restart of the
  // endpoint. Request 5 then carries the new pair.
  const Expected expected[] = {
      {std::nullopt, std::nullopt}, {"s-1", "v-s-1"}, {"s-1", "v-s-1"},
      {std::nullopt, std::nullopt}, {"s-2", "v-s-2"},
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    EXPECT_EQ(seen[i].header("mcp-session-id"), expected[i].session);
    EXPECT_EQ(seen[i].header("mcp-protocol-version"), expected[i].version);
  }
}

TEST(EndToEndSession, ANotificationNamedInitializeKeepsTheSession) {
  FakeEndpoint endpoint([](const Request& r) {
    // The notification is told apart by its missing id. Only request 1 is given a session, so the
    // others have nothing to store.
    if (id_of(r).empty()) return std::vector<Action>{test::write(test::answer(202, {}, ""))};
    if (id_of(r) != "1") return std::vector<Action>{test::write(test::json_200(reply_to(r)))};
    return std::vector<Action>{test::write(
        test::answer(200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}},
                     R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"v-1"}})"))};
  });
  Child child(settings(endpoint.url()));
  child.send(request(1, "initialize") + "\n");
  EXPECT_TRUE(child.line());
  // Forwarded before the next line is read: its line holds the quoted word.
  child.send(R"({"jsonrpc":"2.0","method":"initialize","params":{}})"
             "\n" +
             request(2) + "\n");
  EXPECT_TRUE(child.line());
  finish(child);
  std::vector<Request> seen = posts(endpoint);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("mcp-session-id"), std::nullopt);
  // The notification and request 2 may arrive in either order, since a notification doesn't hold
  // later lines back. The check is the same for both: a message without an id opens no session,
  // whatever its method is called, so it carries the stored one and leaves it in place.
  for (std::size_t i : {1, 2}) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    EXPECT_EQ(seen[i].header("mcp-session-id"), "s-1");
    EXPECT_EQ(seen[i].header("mcp-protocol-version"), "v-1");
  }
}

// A message of the revision without sessions: params._meta declares its version.
std::string stateless(std::string_view head, std::string_view params,
                      std::string_view version = "\"2026-07-28\"") {
  // The head is the text of the members before params, without the opening brace. The comma after
  // the given parameters is added only if there are any. The version is JSON text, quotes
  // included, so a caller can also pass a bare number to make one that isn't a string.
  return "{" + std::string(head) + R"(,"params":{)" + std::string(params) +
         (params.empty() ? "" : ",") + R"("_meta":{"io.modelcontextprotocol/protocolVersion":)" +
         std::string(version) + "}}}";
}

TEST(EndToEndRevisions, AMessageThatDeclaresItsVersionGoesWithItsOwnHeadersOnly) {
  FakeEndpoint endpoint(by_id({
      {"1", test::answer(200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}},
                         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25"}})")},
  }));
  const std::string key = "authorization: Bearer k-1";
  const std::vector<std::string> plain = {"content-type: application/json",
                                          "accept: application/json, text/event-stream", key};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = plain;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> headers;  // nothing: the message never reaches the endpoint
  };
  // A message with a version of its own gets that version, its method and, where it names a tool
  // or a resource, that name, but no session. A name outside ASCII is sent in base64 between
  // markers. The session's values return in the rows that go the session way, which shows that the
  // messages in between left them alone.
  const Case cases[] = {
      {"a session opened the 2025 way", request(1, "initialize"), plain},
      {"tools/call, a name outside ASCII",
       stateless(R"("jsonrpc":"2.0","id":2,"method":"tools/call")",
                 R"("name":"Z\u00fcrich","arguments":{})"),
       with({"mcp-protocol-version: 2026-07-28", "mcp-method: tools/call",
             "mcp-name: =?base64?WsO8cmljaA==?="})},
      {"resources/read",
       stateless(R"("id":3,"method":"resources/read")", R"("uri":"file:///a.txt")"),
       with({"mcp-protocol-version: 2026-07-28", "mcp-method: resources/read",
             "mcp-name: file:///a.txt"})},
      {"another version, never the stored one",
       stateless(R"("id":4,"method":"server/discover")", "", "\"2027-01-01\""),
       with({"mcp-protocol-version: 2027-01-01", "mcp-method: server/discover"})},
      {"a notification", stateless(R"("method":"notifications/cancelled")", R"("requestId":2)"),
       with({"mcp-protocol-version: 2026-07-28", "mcp-method: notifications/cancelled"})},
      {"a version that is no string goes the session way",
       stateless(R"("id":5,"method":"tools/list")", "", "20260728"),
       with({"mcp-session-id: s-1", "mcp-protocol-version: 2025-11-25"})},
      {"the stored session is still there for the 2025 way", request(6),
       with({"mcp-session-id: s-1", "mcp-protocol-version: 2025-11-25"})},
      {"a version that would break the head",
       stateless(R"("id":7,"method":"ping")", "", "\"v\\n1\""),
       {}},
  };
  Child child(settings(endpoint.url()));
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    child.send(c.line + "\n");
    // Each waits for its line; a notification has none.
    if (c.line.find("\"id\"") != std::string::npos) lines.push_back(child.line().value_or(""));
  }
  EXPECT_EQ(finish(child), std::vector<std::string>{});
  // The last row's reply is the bridge's own: its version holds a line break, so the message can't
  // be sent, and the agent is told why under its id.
  EXPECT_EQ(lines.back(), error_line("7", UNSENDABLE_VERSION));
  // The notification, which no line waits for, may reach the endpoint in any order.
  std::map<std::string, Request> seen;
  for (const Request& r : posts(endpoint)) seen.emplace(r.body, r);
  // One less than the rows, for the message that was refused. The requests are keyed by their
  // body, which differs in every row, so the order of arrival doesn't matter.
  EXPECT_EQ(seen.size(), std::size(cases) - 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = seen.find(c.line);
    if (c.headers.empty()) {
      EXPECT_EQ(found, seen.end());
    } else if (found == seen.end()) {
      ADD_FAILURE() << "never sent";
    } else {
      expect_bridge_headers(found->second, c.headers);
    }
  }
}

TEST(EndToEndRevisions, ToolParametersMarkedInTheListGoAsHeadersOfTheCall) {
  // Two parameters are marked to go as headers and the third is not, so the call below must show
  // the first two and leave the third in the body alone.
  const std::string weather =
      R"({"name":"weather","inputSchema":{"type":"object","properties":{)"
      R"("city":{"type":"string","x-mcp-header":"City"},"days":{"type":"integer","x-mcp-header":"Days"},)"
      R"("note":{"type":"string"}}}})";
  // The mark stands on a parameter of type number. In the lists of the revision without sessions
  // such a tool is taken out, while the rest of the list is kept.
  const std::string bad =
      R"({"name":"bad","inputSchema":{"properties":{"s":{"type":"number","x-mcp-header":"S"}}}})";
  // Joins the tools with commas in the order given, in compact form, so the bridge's output can be
  // compared with the same call made for the shorter list.
  const auto tools = [](std::string_view id, std::vector<std::string> listed) {
    std::string text = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"tools":[)";
    for (std::size_t i = 0; i < listed.size(); ++i) text += (i ? "," : "") + listed[i];
    return text + "]}}";
  };
  // A notification whose parameters look like a tool list, the unusable tool included. It must
  // come out unchanged: being in the same stream as the list doesn't make it one.
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress",)"
                               R"("params":{"tools":[)" +
                               bad + "]}}";
  // Lists 1 and 3 have the same contents. What differs is how they were asked for, and that
  // decides whether the bridge reads them.
  FakeEndpoint endpoint(by_id({
      {"1", test::json_200(tools("1", {bad, weather}))},
      {"3", test::json_200(tools("3", {bad, weather}))},
      {"5", raw_200("text/event-stream",
                    "data: " + progress + "\n\ndata: " + tools("5", {weather, bad}) + "\n\n")},
  }));
  const std::string call_2026 =
      stateless(R"("jsonrpc":"2.0","id":2,"method":"tools/call")",
                R"("name":"weather","arguments":{"city":"Z\u00fcrich","days":3,"note":"n"})");
  const std::string call_2025 =
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"weather",)"
      R"("arguments":{"city":"Bern","days":3}}})";
  Child child(settings(endpoint.url()));
  child.send(stateless(R"("jsonrpc":"2.0","id":1,"method":"tools/list")", "") + "\n");
  // The line is awaited before the call is sent, because the marks have to be learnt from this
  // list before they can be used.
  EXPECT_EQ(child.line(), tools("1", {weather}));
  child.send(call_2026 + "\n");
  EXPECT_TRUE(child.line());
  // The 2025 rules: the list goes as it came and teaches nothing, the call gets no marks.
  child.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
             "\n");
  // Asked for the session way, the list comes through with both tools, although the bridge now
  // knows the marks of one of them.
  EXPECT_EQ(child.line(), tools("3", {bad, weather}));
  child.send(call_2025 + "\n");
  EXPECT_TRUE(child.line());
  // In a stream only the response is the list; what comes before it goes as it is.
  child.send(stateless(R"("id":5,"method":"tools/list")", R"("cursor":"c")") + "\n");
  EXPECT_EQ(child.line(), progress);
  EXPECT_EQ(child.line(), tools("5", {weather}));
  EXPECT_EQ(finish(child), std::vector<std::string>{});

  std::vector<Request> seen = posts(endpoint);
  ASSERT_EQ(seen.size(), 5u);
  // The marked parameters follow the tool's name, with the mark's own name in lower case. The text
  // outside ASCII is wrapped in base64 like the tool name would be, and the integer is written in
  // digits.
  expect_bridge_headers(
      seen[1],
      {"content-type: application/json", "accept: application/json, text/event-stream",
       "authorization: Bearer k-1", "mcp-protocol-version: 2026-07-28", "mcp-method: tools/call",
       "mcp-name: weather", "mcp-param-city: =?base64?WsO8cmljaA==?=", "mcp-param-days: 3"});
  EXPECT_EQ(seen[3].body, call_2025);
  // The same tool with the same marked parameters, called the session way, goes without their
  // headers, though the bridge learnt them two messages before.
  EXPECT_EQ(seen[3].head.find("mcp-param-"), std::string::npos) << seen[3].head;
}

TEST_P(EndToEndOnEachLibcurl, AMessageGoesOutOnceWhenAKeptConnectionDiesUnderIt) {
  // The endpoint reads the call on the kept connection and closes it without a word.
  FakeEndpoint endpoint([](const Request& r) {
    // The request is read in full before the connection is closed, so the endpoint may have acted
    // on it. That is the case in which a second sending could run a tool twice.
    if (id_of(r) == "2") return std::vector<Action>{test::close()};
    return std::vector<Action>{test::write(test::json_200(reply_to(r)))};
  });
  Child child(settings(endpoint.url()), on_this_libcurl());
  child.send(request(1) + "\n");
  EXPECT_EQ(child.line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  child.send(request(2, "tools/call") + "\n");
  // The agent gets an error and decides for itself. HTTP clients often repeat a request when a
  // kept connection turns out to be dead, which this rules out.
  EXPECT_EQ(child.line(), error_line("2", TRANSPORT_FAILURE));
  child.send(request(3) + "\n");
  EXPECT_EQ(child.line(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  finish(child);
  std::vector<std::string> ids;
  for (const Request& r : endpoint.requests()) ids.push_back(id_of(r));
  // A repeat would show as a second "2". Request 3 goes through on a new connection, so the dead
  // one was dropped without harm to later messages.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  // Without this the test could pass for the wrong reason: had request 2 opened a fresh
  // connection, the dying of a kept one would never have been tried.
  EXPECT_EQ(endpoint.requests()[1].connection, endpoint.requests()[0].connection);
}

// Where the system shows it (/proc), what descriptor fd of the process names.
std::optional<std::string> descriptor_target(pid_t pid, int fd) {
  // readlink doesn't end the text with a zero byte, so the string is built from the length it
  // returns. Where there is no /proc the call fails, and the test leaves this check out.
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[256];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n < 0) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

TEST(EndToEndInput, ClosedStandardDescriptorsBreakNothing) {
  const std::string big = response_of_size(1 << 20);
  FakeEndpoint endpoint([&](const Request& r) {
    return std::vector<Action>{test::write(test::json_200(id_of(r) == "1" ? big : reply_to(r)))};
  });
  {
    SCOPED_TRACE("standard input closed: input has ended");
    // With descriptor 0 closed the bridge puts something readable in its place that ends at once,
    // so it exits as it would on empty input, with status 0 and no request sent.
    Child child(settings(endpoint.url()), {.closed = 0});
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.rest(), std::vector<std::string>{});
    EXPECT_EQ(endpoint.requests().size(), 0u);
  }
  for (int fd : {1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
    // The endpoint is shared by all the blocks, so the wait below has to count from what earlier
    // bridges sent.
    const std::size_t before = endpoint.requests().size();
    Child child(settings(endpoint.url()), {.closed = fd});
    // Answers far bigger than a socket buffer holds, so one written into a socket
    // that took descriptor 1 would stall the bridge for good.
    for (int id = 1; id <= 4; ++id) child.send(request(id) + "\n");
    // Sends that came after the first answers prove that the bridge isn't stuck on writing one, as
    // it would be if an answer went into a socket that nobody reads.
    ASSERT_TRUE(endpoint.wait_for_requests(before + 4));
    if (std::optional<std::string> target = descriptor_target(child.process(), fd)) {
      // The place of the closed descriptor is filled before the first socket is opened. A
      // descriptor is given the lowest free number, so an unfilled 1 or 2 would go to a
      // connection.
      EXPECT_EQ(*target, "/dev/null");
    }
    child.close_input();
    const std::vector<std::string> out = child.rest();
    // With standard output closed the four answers are lost without an error, and with standard
    // error closed all four still come out.
    EXPECT_EQ(out.size(), fd == 1 ? 0u : 4u);
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST(EndToEndInput, LineRules) {
  FakeEndpoint endpoint(echo());
  Child child(settings(endpoint.url()));
  const std::string long_line =
      R"({"id":1,"method":"long","params":")" + std::string(3 << 20, 'x') + "\"}";
  // The blank lines hold more than ASCII blanks: a no-break space, a wide space, a line separator,
  // a vertical tab and a form feed. A line ended by two carriage returns and a line feed loses
  // just the last of the two.
  child.send(long_line + "\n" + "\n \t\r\n\u00a0\u3000\u2028\r\n\r\n\v\f\n" +  // blank lines
             request(2) + "\r\r\n" +                                           // one CR stays
             "  " + request(3) + " \r\n" +                                     // blanks stay
             "{\"id\":4,\r\"method\":\"a\"}\n" +                               // a CR inside stays
             NOTIFICATION + "\n" +                                             // not the marker
             request(5));               // no line feed at the end
  EXPECT_EQ(finish(child).size(), 5u);  // the echo to the notification has no id: not JSON
  std::set<std::string> bodies;
  for (const Request& r : endpoint.requests()) {
    // The line of three megabytes is replaced by a short name, so that a failing comparison can
    // still be printed and read.
    if (r.body == long_line) {
      bodies.insert("the long line");
    } else {
      bodies.insert(r.body);
    }
  }
  EXPECT_EQ(bodies,
            (std::set<std::string>{"the long line", request(2) + "\r", "  " + request(3) + " ",
                                   "{\"id\":4,\r\"method\":\"a\"}", NOTIFICATION, request(5)}));
}

TEST(EndToEndInput, BlankOrEmptyInputExitsQuietly) {
  // The second input ends in a carriage return without a line feed: a last line that isn't ended
  // is still a line, and this one is blank.
  for (std::string input : {std::string(), std::string("\n\n \r\n\t\n\u00a0\n\r")}) {
    SCOPED_TRACE(input);
    FakeEndpoint endpoint(echo());
    Child child(settings(endpoint.url()));
    child.send(input);
    EXPECT_EQ(finish(child), std::vector<std::string>{});
    EXPECT_EQ(child.error_text(), "");
    EXPECT_EQ(endpoint.requests().size(), 0u);
  }
}

// The parse error for a line that isn't UTF-8, under the id given as JSON text.
std::string not_utf8_line(std::string_view id, std::size_t at) {
  // The position is counted from 0, unlike the one in the message for a line that isn't JSON: a
  // line that is a bad byte and nothing else has it at 0.
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":-32700,"message":)" +
         json::write(json::Value(not_utf8_message(at))) + "}}";
}

TEST(EndToEndInput, ALineThatIsNotUtf8GetsTheParseErrorAndReadingGoesOn) {
  struct Case {
    std::string line;
    std::string reply;
  };
  // The id is used when the line would be a request but for the bad bytes. In the second row the
  // text up to the opening quote is 48 bytes long with "caf" included, so the bad byte is at 48.
  // The fourth holds an encoded surrogate, which has the form of a character but isn't allowed in
  // UTF-8. In the last row the object isn't closed, so no id can be taken from it.
  const Case cases[] = {
      {"\xFF", not_utf8_line("null", 0)},
      {"{\"id\":3,\"method\":\"tools/call\",\"params\":{\"q\":\"caf\xE9\"}}",
       not_utf8_line("3", 48)},
      {"{\"id\":\"a\",\"method\":\"\xC3\"}", not_utf8_line("\"a\"", 20)},
      {"{\"id\":3,\"method\":\"\xED\xA0\x80\"}", not_utf8_line("3", 18)},
      {"{\"id\":123456789012345678901,\"method\":\"\xFF\"}",
       not_utf8_line("123456789012345678901", 38)},
      {"{\"id\" : [ 1e400 ],\"method\":\"\xFF\"}", not_utf8_line("[1e400]", 28)},
      // An id that holds the bad byte isn't the agent's id as sent; nor is a response's.
      {"{\"id\":\"\xFF\",\"method\":\"x\"}", not_utf8_line("null", 7)},
      {"{\"id\":3,\"result\":\"\xFF\"}", not_utf8_line("null", 18)},
      {"{\"method\":\"notifications/message\",\"params\":\"\xFF\"}", not_utf8_line("null", 44)},
      {"{\"id\":3,\"method\":\"\xFF\"", not_utf8_line("null", 18)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    FakeEndpoint endpoint(echo());
    Child child(settings(endpoint.url()));
    // The bad line stands between two good ones, which are both answered. That covers the reading
    // after it as well as the requests already under way.
    child.send(request(1) + "\n" + c.line + "\r\n" + request(2) + "\n");
    EXPECT_EQ(as_set(finish(child)), as_set({R"({"jsonrpc":"2.0","id":1,"result":{}})", c.reply,
                                             R"({"jsonrpc":"2.0","id":2,"result":{}})"}));
    ASSERT_EQ(endpoint.requests().size(), 2u);
    EXPECT_EQ(as_set({endpoint.requests()[0].body, endpoint.requests()[1].body}),
              as_set({request(1), request(2)}));
    const std::string log = child.error_text();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("not UTF-8 at byte"), std::string::npos) << log;
  }
}

TEST(EndToEndInput, NonBlockingStreamsAreWaitedOn) {
  const std::string big = response_of_size(1 << 20);
  FakeEndpoint endpoint(test::always(test::json_200(big)));
  Child child(settings(endpoint.url()), {.non_blocking = true});
  // Nothing to read yet: the bridge must wait rather than take it for the end.
  EXPECT_EQ(child.wait(200ms), std::nullopt);
  // Sent after the pause in which the bridge found nothing to read. An answer to it shows that the
  // bridge waited for input and didn't take the empty pipe for its end.
  child.send(request(1) + "\n");
  // The answer is far bigger than a pipe holds, so writing it must wait too.
  std::optional<std::string> line = child.line();
  ASSERT_TRUE(line);
  // The size alone is printed on a failure, as the line is a megabyte long. A write that stopped
  // at a full pipe would give a shorter line or a broken one.
  EXPECT_TRUE(*line == big) << line->size();
  EXPECT_EQ(finish(child), std::vector<std::string>{});
}

// An agent that writes its lines before it reads any answer: while an answer waits
// for standard output's pipe (full, as the agent reads nothing yet), and lines behind it
// wait for the lock on output, input is still read, so the agent's writes never wait
// on its own reading.
TEST(EndToEndInput, InputIsReadWhileAnswersWaitForTheAgentToRead) {
  const std::string big = response_of_size(300'000);  // far more than a pipe holds
  // Only request 1 gets the long answer. The replies that pile up behind it are short, so it is
  // this one write that blocks the output.
  FakeEndpoint endpoint([&](const Request& r) {
    return std::vector<Action>{test::write(test::json_200(id_of(r) == "1" ? big : reply_to(r)))};
  });
  Child child(settings(endpoint.url()));
  child.send(request(1) + "\n");
  // The answer fills the pipe: the bridge waits in the middle of writing it.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Polls until half of a usual pipe is filled, which no short reply could do, or until 15 s are
  // over. From then on the writing of the long answer is known to be under way.
  while (child.output_in_pipe() < 32'768 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(child.output_in_pipe(), 32'768u);
  // A parse error waits for the lock on output before any call, then pings, far more
  // than the input pipe holds.
  constexpr int PINGS = 3000;
  std::string lines = "not json\n";
  // The pings take a little over 40 bytes each, so 3000 of them come to more than 120,000 bytes.
  // The writing can't finish unless the bridge goes on reading while its output is stuck.
  for (int id = 2; id < 2 + PINGS; ++id) lines += request(id) + "\n";
  // On a thread of its own, because send() blocks when the input pipe is full. If the bridge
  // stopped reading, the test would otherwise hang here and not report it.
  std::future<void> sent = std::async(std::launch::async, [&] { child.send(lines); });
  const bool in_time = sent.wait_for(15s) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "input stopped while an answer waited for the agent";
  std::size_t answered = 0;
  bool big_seen = false;
  // Reading starts even when the check above has failed, since it is what frees the bridge and
  // with it the blocked writer. The total is 3002: the long answer, the parse error and 3000
  // pings.
  while (const std::optional<std::string> line = child.line(15s)) {
    big_seen = big_seen || *line == big;
    if (++answered == 2 + PINGS) break;
  }
  // Waits for the writer to end before child is used again, so no two threads write to the pipe
  // together.
  sent.get();
  EXPECT_TRUE(big_seen);
  EXPECT_EQ(answered, std::size_t{2 + PINGS});
  EXPECT_EQ(finish(child), std::vector<std::string>{});
}

// A listener on the default endpoint's port, for as long as it lives; none when
// something else holds the port.
class DefaultPort {
 public:
  DefaultPort() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(50325);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Stays false if any step fails, most often because another program holds the port. The test
    // then skips itself and doesn't blame the bridge.
    listening = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 8) == 0;
  }
  ~DefaultPort() { ::close(fd); }
  DefaultPort(const DefaultPort&) = delete;
  DefaultPort& operator=(const DefaultPort&) = delete;

  // The request line of the next connection's request; empty when none comes in time.
  std::string request_line() {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) != 1) return {};
    const int connection = ::accept(fd, nullptr, nullptr);
    if (connection < 0) return {};
    std::string head;
    char chunk[4096];
    while (head.find("\r\n") == std::string::npos) {
      pollfd more{connection, POLLIN, 0};
      if (::poll(&more, 1, 30'000) != 1) break;
      const ssize_t n = ::read(connection, chunk, sizeof chunk);
      if (n <= 0) break;
      head.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(connection);
    return head.substr(0, head.find("\r\n"));
  }

  const int fd;
  bool listening = false;
};

TEST(EndToEndSettings, ASettingThatIsNotUtf8IsRefusedByNameNeverReplaced) {
  DefaultPort default_port;
  // A test that can't watch the default port can't show that nothing was sent there, so it is
  // skipped instead of passing without proof.
  if (!default_port.listening) GTEST_SKIP() << "the default endpoint's port 50325 is taken";
  FakeEndpoint endpoint(echo());
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string message;
  };
  // Each row has a value with a bad byte. Treated as missing, it would give the bridge its default
  // address or an empty key, and the messages would go to a place, or with a key, that nobody
  // chose.
  const Case cases[] = {
      {"url",
       {"CORVANE_MCP_URL=http://\xFF/", "CORVANE_MCP_KEY=k-1"},
       bad_url_message("it isn't UTF-8 text")},
      {"url beside a good host", settings(endpoint.url() + "/\xC3"),
       bad_url_message("it isn't UTF-8 text")},
      {"key", settings(endpoint.url(), "k-\xFF"), std::string(UNUSABLE_KEY)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.env);
    child.send(request(1) + "\n" + NOTIFICATION + "\n" + request(2) + "\n");
    EXPECT_EQ(as_set(finish(child)),
              as_set({error_line("1", c.message), error_line("2", c.message)}));
  }
  EXPECT_EQ(endpoint.requests().size(), 0u);
  // Nothing went to the default address: no connection waits there, now that every
  // bridge has exited.
  pollfd ready{default_port.fd, POLLIN, 0};
  // A listening socket becomes readable when a connection waits to be accepted. With a timeout of
  // 0 this looks once, and 0 means that none waits.
  EXPECT_EQ(::poll(&ready, 1, 0), 0);
}

TEST(EndToEndConcurrency, SlowRequestsOverlap) {
  constexpr std::size_t N = 4;
  test::Latch all_in;
  FakeEndpoint endpoint([&](const Request& r) {
    // Each answer is held by the same latch, so a bridge that sent one request at a time would
    // never get the second one out, and the count below would not be reached.
    return std::vector<Action>{test::wait_for(all_in), test::write(test::json_200(reply_to(r)))};
  });
  Child child(settings(endpoint.url()));
  for (int id = 1; id <= static_cast<int>(N); ++id) child.send(request(id) + "\n");
  // Every request is at the endpoint while none has been answered.
  EXPECT_TRUE(endpoint.wait_for_requests(N));
  // Ten milliseconds without a line confirm that the four requests overlap while unanswered, and
  // that no reply was made up in the meantime.
  EXPECT_EQ(child.line(10ms), std::nullopt);
  all_in.open();
  EXPECT_EQ(finish(child).size(), N);
}

TEST(EndToEndConcurrency, BurstsAfterFinishedWorkersAllStartAtOnce) {
  // Workers whose messages are done take later ones; a burst larger than the number of
  // them must still have every request at the endpoint while none is answered.
  constexpr int BURSTS[] = {1, 4, 8};
  // One latch for each burst, so that opening one releases exactly the requests of that burst and
  // leaves the later ones held.
  test::Latch open[std::size(BURSTS)];
  // Finds the burst an id belongs to by adding up the sizes: the last ids are 1, 5 and 13, so id 5
  // is in the second burst and id 6 in the third.
  auto burst_of = [&](int id) {
    int last = 0;
    for (std::size_t b = 0; b < std::size(BURSTS); ++b) {
      last += BURSTS[b];
      if (id <= last) return b;
    }
    return std::size(BURSTS) - 1;
  };
  FakeEndpoint endpoint([&](const Request& r) {
    return std::vector<Action>{test::wait_for(open[burst_of(std::stoi(id_of(r)))]),
                               test::write(test::json_200(reply_to(r)))};
  });
  Child child(settings(endpoint.url()));
  int id = 0;
  for (std::size_t b = 0; b < std::size(BURSTS); ++b) {
    SCOPED_TRACE(BURSTS[b]);
    for (int i = 0; i < BURSTS[b]; ++i) child.send(request(++id) + "\n");
    // Counts from the start of the test, so after the second burst it waits for 5 and after the
    // third for 13. The latch of the burst is opened afterwards, which means that its requests
    // were all at the endpoint together.
    ASSERT_TRUE(endpoint.wait_for_requests(static_cast<std::size_t>(id)));
    open[b].open();
    // Each burst is read to its end before the next is sent. The workers that served it are then
    // done or idle, which is the state the next burst has to start from.
    for (int i = 0; i < BURSTS[b]; ++i) EXPECT_TRUE(child.line());
  }
  EXPECT_EQ(finish(child), std::vector<std::string>{});
}

TEST(EndToEndConcurrency, InitializeIsWaitedForBeforeTheNextLine) {
  struct Case {
    const char* name;
    std::string first;
    bool synchronous;
  };
  // The first two rows are the request itself, once with a letter escaped, which a search for the
  // plain word would miss. In the third the word is an argument, and in the last it is part of a
  // longer method name with an id beside it; neither may hold the input.
  const Case cases[] = {
      {"initialize request", request(1, "initialize"), true},
      {"escaped method name", R"({"jsonrpc":"2.0","id":1,"method":"initi\u0061lize"})", true},
      {"the word inside arguments",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"a":["initialize"]}})", false},
      {"initialized notification",
       R"({"jsonrpc":"2.0","method":"notifications/initialized","id":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Latch first_done;
    // Request 1 is held and brings the session. Whether request 2 carries that session therefore
    // tells if it was sent after the first answer or before it.
    FakeEndpoint endpoint([&](const Request& r) {
      if (id_of(r) != "1") return std::vector<Action>{test::write(test::json_200(reply_to(r)))};
      return std::vector<Action>{
          test::wait_for(first_done),
          test::write(
              test::answer(200, {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s-1"}},
                           R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"v1"}})"))};
    });
    Child child(settings(endpoint.url()));
    child.send(c.first + "\n" + request(2) + "\n");
    ASSERT_TRUE(endpoint.wait_for_requests(1));
    if (c.synchronous) {
      // A slow endpoint: the second line may only be read after the first is answered.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(endpoint.requests().size(), 1u);
      first_done.open();
    } else {
      // The second request overtakes the first, which is still held.
      EXPECT_TRUE(endpoint.wait_for_requests(2));
      // The reply to request 2 is read while request 1 is still held, so the second line really
      // did overtake the first and wasn't just sent early.
      EXPECT_TRUE(child.line());
      first_done.open();
    }
    finish(child);
    std::vector<Request> seen = posts(endpoint);
    ASSERT_EQ(seen.size(), 2u);
    // Concurrent workers may reach the endpoint in either order.
    const Request& second = id_of(seen[0]) == "2" ? seen[0] : seen[1];
    EXPECT_EQ(id_of(second), "2");
    // The headers are there exactly when the second request had to wait for the first. Without the
    // wait it would go out before there was a session to name.
    EXPECT_EQ(second.header("mcp-session-id").has_value(), c.synchronous);
    EXPECT_EQ(second.header("mcp-protocol-version").has_value(), c.synchronous);
  }
}

TEST(EndToEndConcurrency, InitializeHoldsLaterLinesOnlyUntilItsResponse) {
  // The response comes first in a stream that then stays open.
  test::Latch stream_end;
  FakeEndpoint endpoint([&](const Request& r) {
    // Request 1 gets its response in the first event of a stream whose last chunk is held back, so
    // the end of the reply and the end of the transfer lie far apart.
    if (id_of(r) != "1") return std::vector<Action>{test::write(test::json_200(reply_to(r)))};
    return std::vector<Action>{
        test::write(
            test::answer(200,
                         {{"Content-Type", "text/event-stream"},
                          {"Mcp-Session-Id", "s-1"},
                          {"Transfer-Encoding", "chunked"}},
                         "") +
            test::chunk(R"(data: {"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"v1"}})"
                        "\n\n")),
        test::wait_for(stream_end), test::write(test::chunk(""))};
  });
  Child child(settings(endpoint.url()));
  child.send(request(1, "initialize") + "\n" + request(2) + "\n");
  EXPECT_EQ(child.line(), R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"v1"}})");
  // The second request goes while the stream is still open, with the session.
  EXPECT_EQ(child.line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // Two requests while the stream's end is still held: later lines were released by the response
  // and not by the end of the transfer. The session headers show that they were not released too
  // early either.
  ASSERT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(endpoint.requests()[1].header("mcp-session-id"), "s-1");
  EXPECT_EQ(endpoint.requests()[1].header("mcp-protocol-version"), "v1");
  stream_end.open();
  EXPECT_EQ(finish(child), std::vector<std::string>{});
}

TEST(EndToEndConcurrency, WithoutThreadsTheReaderForwardsEachLineItself) {
#ifdef CORVANE_SANITIZED
  GTEST_SKIP() << "sanitizers need more address space than this test leaves";
#endif
  FakeEndpoint endpoint(echo());
  Child child(settings(endpoint.url(), "secret-key"), {.starve_threads = true});
  for (int id = 1; id <= 5; ++id) child.send(request(id) + "\n");
  // The lines come in input order and are compared as they are. With one thread each message is
  // answered before the next line is read, so there is nothing that could change the order.
  std::vector<std::string> out = finish(child);
  std::vector<std::string> expected;
  for (int id = 1; id <= 5; ++id)
    expected.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})");
  // One after the other, in input order, by the one thread there is.
  EXPECT_EQ(out, expected);
  // Running without threads is a way the bridge is meant to work, so it writes no complaint about
  // it.
  EXPECT_EQ(child.error_text(), "");
}

TEST(EndToEndConcurrency, BurstsBeyondTheDescriptorsAreAllAnsweredWithinTheBound) {
  // 256 descriptors leave room for 44 calls at once (five each, after the standard
  // streams and the libraries' own; an idle connection holds a call's).
  constexpr std::size_t BOUND = 44;
  struct Case {
    const char* name;
    int messages;
    bool calls;  // requests held a while, or notifications answered at once
  };
  // The two rows load the bridge differently: 200 held calls pile up at the bound, and 10,000
  // quick notifications make workers take line after line, with a chance to lose one or to leave a
  // descriptor open.
  const Case cases[] = {{"calls", 200, true}, {"notifications", 10'000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    // The current number of requests in the handler and its highest value. The endpoint runs
    // handlers on several threads, so both are read and changed under the mutex.
    std::size_t in_flight = 0, most = 0;
    FakeEndpoint endpoint([&](const Request& r) {
      {
        std::scoped_lock lock(mutex);
        most = std::max(most, ++in_flight);
      }
      // Holding calls lets them pile up; the endpoint's own threads are real time.
      if (c.calls) std::this_thread::sleep_for(20ms);
      {
        std::scoped_lock lock(mutex);
        --in_flight;
      }
      return std::vector<Action>{
          test::write(c.calls ? test::json_200(reply_to(r)) : test::answer(202, {}, ""))};
    });
    // Of 256 descriptors an eighth, 32, is kept aside, which leaves 224 for the client. At five
    // for each call that makes 44 whole calls.
    Child child(settings(endpoint.url()), {.descriptors = 256});
    std::string burst;
    for (int id = 1; id <= c.messages; ++id) {
      burst += c.calls ? request(id, "tools/call")
                       : R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"n":)" +
                             std::to_string(id) + "}}";
      burst += '\n';
    }
    child.send(burst);
    const std::vector<std::string> out = finish(child);
    // Each call has its answer and the notifications leave no line. Together with the count at the
    // endpoint this shows that nothing was dropped to stay within the bound: the messages beyond
    // it waited for their turn.
    EXPECT_EQ(out.size(), c.calls ? static_cast<std::size_t>(c.messages) : 0u);
    for (const std::string& line : out) EXPECT_EQ(line.find("error"), std::string::npos) << line;
    EXPECT_EQ(endpoint.requests().size(), static_cast<std::size_t>(c.messages));
    {
      std::scoped_lock lock(mutex);
      EXPECT_LE(most, BOUND);
    }
    EXPECT_EQ(child.error_text(), "");
  }
}

TEST(EndToEndConcurrency, EndOfInputWaitsForTheWorkers) {
  test::Latch answer_now;
  FakeEndpoint endpoint([&](const Request& r) {
    return std::vector<Action>{test::wait_for(answer_now),
                               test::write(test::json_200(reply_to(r)))};
  });
  Child child(settings(endpoint.url()));
  // The second request has no line feed and is completed by the end of input. So the bridge
  // already knows that its input is over while both requests are unanswered.
  child.send(request(1) + "\n" + request(2));
  child.close_input();
  ASSERT_TRUE(endpoint.wait_for_requests(2));
  // No exit within 200 ms although the input has ended. Both answers are read after the latch is
  // opened, so the end of input cost neither request its reply.
  EXPECT_EQ(child.wait(200ms), std::nullopt) << "exited before its workers ended";
  answer_now.open();
  EXPECT_EQ(child.rest().size(), 2u);
  EXPECT_EQ(child.wait(), 0);
}

// A request of the revision that names itself in every message's _meta.
std::string request_2026(int id, std::string_view method) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
}

std::string cancel_of(int id) {
  // Built without a declared version, so the cancellation itself goes the session way. Which
  // request may be ended by it depends on how that request was sent, not on this line.
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + "}}";
}

// The head of a 200 event stream that is sent in chunks.
std::string stream_head() {
  // The head with nothing after it. Chunks are added by the caller, and as long as the empty last
  // chunk isn't sent the stream counts as open.
  return test::answer(
      200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}}, "");
}

// Longer than the bridge may take to end an exchange, shorter than the endpoint's hold.
constexpr auto PROMPTLY = 15s;

TEST(EndToEndEnd, OnceEveryRequestIsAnsweredOpenStreamsEndWithInput) {
  const std::string response = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string change = R"({"jsonrpc":"2.0","method":"notifications/resources/updated"})";
  test::Latch never;  // held for the endpoint's longest wait, 30 s
  test::Latch answer_two;
  // Four kinds of exchange that stay open in different ways: a stream after its response, a
  // request without an answer so far, a listen stream, and the stream that answers a notification.
  // Just the second still owes the agent a reply that can come.
  FakeEndpoint endpoint([&](const Request& r) {
    const std::string id = id_of(r);
    if (id == "1") {  // the response, then the stream stays open
      return std::vector<Action>{
          test::write(stream_head() + test::chunk("data: " + response + "\n\n")),
          test::wait_for(never)};
    }
    if (id == "2")
      return std::vector<Action>{test::wait_for(answer_two),
                                 test::write(test::json_200(reply_to(r)))};
    if (id == "3") {  // listening: a stream with no final response
      return std::vector<Action>{
          test::write(stream_head() + test::chunk("data: " + change + "\n\n")),
          test::wait_for(never)};
    }
    // The notification's answer is a stream that stays open too.
    return std::vector<Action>{test::write(stream_head()), test::wait_for(never)};
  });
  Child child(settings(endpoint.url()));
  child.send(request(1, "tools/call") + "\n" + request(2) + "\n" +
             request_2026(3, "subscriptions/listen") + "\n" + NOTIFICATION + "\n");
  ASSERT_TRUE(endpoint.wait_for_requests(4));
  // The two lines come from different transfers and may arrive in either order. Both are read
  // before the input is closed, so what follows is about the ending alone.
  EXPECT_EQ(as_set({*child.line(), *child.line()}), as_set({response, change}));
  child.close_input();
  // Request 2 has no reply yet: the bridge waits for it.
  EXPECT_EQ(child.wait(300ms), std::nullopt);
  answer_two.open();
  EXPECT_EQ(child.line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // Once request 2 has its reply, the three open streams are ended from the bridge's side. The
  // endpoint holds them for 30 s, so an exit within 15 s can't come from them.
  EXPECT_EQ(child.wait(PROMPTLY), 0) << "open streams kept the bridge";
  EXPECT_EQ(child.rest(), std::vector<std::string>{});
}

TEST(EndToEndCancel, ACancelledRequestOfTheNewRevisionEndsAndGetsNoReply) {
  struct Case {
    const char* name;
    std::vector<Action> held;  // what the endpoint does with the request to cancel
    std::vector<std::string> relayed;
  };
  const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress"})";
  test::Latch never;
  // The two moments in which a cancellation can find its request: with no byte of the answer
  // received, and in the middle of a stream that has already relayed a notification.
  const Case cases[] = {
      {"before the head", {test::wait_for(never)}, {}},
      {"in its stream",
       {test::write(stream_head() + test::chunk("data: " + progress + "\n\n")),
        test::wait_for(never)},
       {progress}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Latch answer_two;
    FakeEndpoint endpoint([&](const Request& r) {
      if (id_of(r) == "1") return c.held;
      if (id_of(r) == "2") {
        return std::vector<Action>{test::wait_for(answer_two),
                                   test::write(test::json_200(reply_to(r)))};
      }
      return std::vector<Action>{test::write(test::answer(202, {}, ""))};
    });
    Child child(settings(endpoint.url()));
    // Request 2 is of the earlier revision: its cancellation is the endpoint's affair.
    child.send(request_2026(1, "tools/call") + "\n" + request(2, "tools/call") + "\n");
    ASSERT_TRUE(endpoint.wait_for_requests(2));
    // In the second row the relayed line is awaited first, so the cancellation is certain to
    // arrive when the stream has begun.
    for (const std::string& line : c.relayed) EXPECT_EQ(child.line(), line);
    child.send(cancel_of(1) + "\n" + cancel_of(2) + "\n");
    // Four messages at the endpoint: two calls and two cancellations. The latch for request 2 is
    // opened after that, so its cancellation had passed through the bridge while the request was
    // still unanswered.
    ASSERT_TRUE(endpoint.wait_for_requests(4));
    answer_two.open();
    EXPECT_EQ(child.line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
    child.close_input();
    // Request 1 ended without a reply, so nothing keeps the bridge.
    EXPECT_EQ(child.wait(PROMPTLY), 0);
    // No error reply for request 1 either: the agent that cancelled it no longer waits for one.
    EXPECT_EQ(child.rest(), std::vector<std::string>{});
    std::multiset<std::string> bodies;
    for (const Request& r : endpoint.requests()) bodies.insert(r.body);
    // The cancellation is forwarded as well as applied, and once only. The endpoint has to learn
    // of it even though the bridge has ended its own side.
    EXPECT_EQ(bodies.count(cancel_of(1)), 1u);
    EXPECT_EQ(bodies.count(cancel_of(2)), 1u);
  }
}

TEST(EndToEndCancel, ACancellationRightAfterItsRequestEndsItWhereverItIs) {
  // Each cancellation follows its request at once: it may find the request queued, on
  // its way to the registry, or sent. The requests are held for 30 s, so one that the
  // cancellation missed would keep the bridge past the bound.
  constexpr int PAIRS = 40;
  test::Latch never;
  FakeEndpoint endpoint([&](const Request& r) {
    // Messages without an id here are the cancellations, which are accepted at once. The calls are
    // held, so any that got out and was not ended would show as a delay at the exit.
    if (id_of(r).empty()) return std::vector<Action>{test::write(test::answer(202, {}, ""))};
    return std::vector<Action>{test::wait_for(never), test::close()};
  });
  Child child(settings(endpoint.url()));
  std::string pairs;
  for (int id = 1; id <= PAIRS; ++id)
    pairs += request_2026(id, "tools/call") + "\n" + cancel_of(id) + "\n";
  // All 80 lines in one write, so that many of them are read before a worker has taken up the
  // requests they name. Forty pairs make it likely that each of the possible places is met.
  child.send(pairs);
  ASSERT_TRUE(endpoint.wait_for_requests(PAIRS));  // the cancellations at least
  child.close_input();
  EXPECT_EQ(child.wait(PROMPTLY), 0) << "a cancelled request kept the bridge";
  EXPECT_EQ(child.rest(), std::vector<std::string>{});
  std::size_t cancellations = 0;
  // The comparison gives 0 or 1, so this adds up the messages without an id. The number of calls
  // that arrived is left open, as one that was cancelled in time never goes out.
  for (const Request& r : endpoint.requests()) cancellations += id_of(r).empty();
  EXPECT_EQ(cancellations, static_cast<std::size_t>(PAIRS));
}

TEST(EndToEndCancel, ACancellationBehindBusyWorkersIsAppliedAsItIsRead) {
  // 256 descriptors: 44 threads, of which 43 forward while one reads on, all kept busy
  // by held calls, request 1 among them.
  // Behind them wait request 50, its cancellation, request 1's, and a ping: the
  // cancellations, read while no worker is free, end request 1's transfer at once
  // (which frees a worker for the rest), and request 50 never goes out.
  constexpr int WORKERS = 43;
  test::Latch never, release;
  // Request 1 is held for good and the others until the latch opens, so there is exactly one way
  // for a worker to come free early: the end of request 1's transfer.
  FakeEndpoint endpoint([&](const Request& r) {
    const std::string id = id_of(r);
    if (id.empty()) return std::vector<Action>{test::write(test::answer(202, {}, ""))};
    if (id == "1") return std::vector<Action>{test::wait_for(never), test::close()};
    if (r.body.find("\"ping\"") != std::string::npos) {
      return std::vector<Action>{test::write(test::json_200(reply_to(r)))};
    }
    return std::vector<Action>{test::wait_for(release), test::write(test::json_200(reply_to(r)))};
  });
  Child child(settings(endpoint.url()), {.descriptors = 256});
  std::string calls;
  for (int id = 1; id <= WORKERS; ++id) calls += request_2026(id, "tools/call") + "\n";
  child.send(calls);
  // Each of the 43 forwarding workers is now known to hold a call. Without this wait the lines
  // below might find a free worker, and the test would prove nothing.
  ASSERT_TRUE(endpoint.wait_for_requests(WORKERS));
  // The order matters. The cancellation of 50 comes while that request is still queued, the one of
  // 1 while it is in flight, and the ping stands last, so it is reached after all of them.
  child.send(request_2026(50, "tools/call") + "\n" + cancel_of(50) + "\n" + cancel_of(1) + "\n" +
             request(60) + "\n");
  EXPECT_EQ(child.line(PROMPTLY), R"({"jsonrpc":"2.0","id":60,"result":{}})")
      << "the cancellation waited behind busy workers";
  release.open();
  std::set<std::string> answered;
  // Starts at 2, since request 1 was cancelled and has no answer to wait for. That leaves 42
  // replies for the 43 calls.
  for (int n = 2; n <= WORKERS; ++n) {
    if (const std::optional<std::string> line = child.line(PROMPTLY)) answered.insert(*line);
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(WORKERS - 1));
  child.close_input();
  EXPECT_EQ(child.wait(PROMPTLY), 0);
  EXPECT_EQ(child.rest(), std::vector<std::string>{});
  for (const Request& r : endpoint.requests()) {
    // Request 50 reached a worker after its cancellation had been read, so it entered already
    // ended. It had no reply either, which the empty rest of the output shows.
    EXPECT_NE(id_of(r), "50") << "a request cancelled in the queue went out";
  }
}

// The endpoint of the low-limit tests: a ping answered, every other request's stream
// held open.
std::vector<Action> ping_answered_else_held(const Request& r, const test::Latch& never) {
  // The latch belongs to the test and is passed on by reference into the actions, so it has to be
  // declared before the endpoint that uses it.
  if (r.body.find("\"ping\"") != std::string::npos) {
    return {test::write(test::json_200(reply_to(r)))};
  }
  return {test::write(stream_head()), test::wait_for(never), test::close()};
}

TEST(EndToEndStreams, ALowDescriptorLimitStillCarriesSeveralCallsAndAListen) {
  // At 64 descriptors, several calls held at once and a listen stream open, and a ping
  // still answered.
  constexpr int HELD = 6;
  test::Latch never;
  FakeEndpoint endpoint([&](const Request& r) { return ping_answered_else_held(r, never); });
  // Of 64 descriptors 8 are kept aside and 56 are left, which at five for each call is room for 11
  // calls, and for half as many listen streams, 5. Six held calls, one listen stream and the ping
  // fit.
  Child child(settings(endpoint.url()), {.descriptors = 64});
  std::string lines;
  for (int id = 1; id <= HELD; ++id) lines += request(id, "tools/call") + "\n";
  child.send(lines + request_2026(HELD + 1, "subscriptions/listen") + "\n" + request(HELD + 2) +
             "\n");
  // Id 8 is the ping, sent last. Its reply is the only line that can come, because the other
  // streams are opened without a message in them.
  EXPECT_EQ(child.line(PROMPTLY), R"({"jsonrpc":"2.0","id":8,"result":{}})");
  EXPECT_TRUE(endpoint.wait_for_requests(HELD + 2));
  // The calls wait for their responses; a signal ends them.
  ::kill(child.process(), SIGTERM);
  // Checks that the process ended within the bound and leaves the status open. How a signal shows
  // in the status is the subject of a test of its own.
  EXPECT_NE(child.wait(PROMPTLY), std::nullopt);
}

TEST(EndToEndStreams, ALimitWithRoomForNoListenStreamSaysSo) {
#ifdef CORVANE_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime opens files of its own, which this limit has no "
                  "room for";
#endif
  // At 16 descriptors there is room for one call only: a listen is refused in words
  // that say why, not that one should be ended, and requests still go.
  test::Latch never;
  FakeEndpoint endpoint([&](const Request& r) { return ping_answered_else_held(r, never); });
  // An eighth of 16 would be 2, but at least 8 are kept aside. The 8 left hold one call of five,
  // and half of one call, rounded down, is no listen stream at all.
  Child child(settings(endpoint.url()), {.descriptors = 16});
  child.send(request_2026(9, "subscriptions/listen") + "\n" + request(10) + "\n");
  // The refusal is written before the ping's reply, and the listen never takes the one place there
  // is. If it did, the ping behind it would wait for as long as the stream was open.
  EXPECT_EQ(child.line(PROMPTLY), error_line("9", NO_STREAM_WITHIN_LIMIT));
  EXPECT_EQ(child.line(PROMPTLY), R"({"jsonrpc":"2.0","id":10,"result":{}})");
  child.close_input();
  EXPECT_EQ(child.wait(PROMPTLY), 0) << child.error_text();
}

// The answer of an endpoint that keeps each call's stream open after its response,
// and answers a ping at once.
std::vector<Action> response_then_held(const Request& r, const test::Latch& never) {
  if (r.body.find("\"ping\"") != std::string::npos) {
    return {test::write(test::json_200(reply_to(r)))};
  }
  // The chunk with the response is not followed by a last chunk. The connection stays in use from
  // the endpoint's side until the latch opens or its own wait ends.
  return {test::write(stream_head() + test::chunk("data: " + reply_to(r) + "\n\n")),
          test::wait_for(never), test::close()};
}

TEST(EndToEndStreams, AStreamLeftOpenAfterItsResponseHoldsNothing) {
  // 256 descriptors leave room for 44 calls at once: many more calls than that, each
  // of whose streams stays open after its response, and then a ping, all answered.
  constexpr int CALLS = 60;
  for (const bool revision_2026 : {false, true}) {
    // Run for both kinds of call, because each is matched to its response in its own setting and
    // both must give up the stream once the response is in.
    SCOPED_TRACE(revision_2026 ? "2026-07-28" : "2025-11-25");
    test::Latch never;
    FakeEndpoint endpoint([&](const Request& r) { return response_then_held(r, never); });
    Child child(settings(endpoint.url()), {.descriptors = 256});
    std::string calls;
    for (int id = 1; id <= CALLS; ++id) {
      calls += (revision_2026 ? request_2026(id, "tools/call") : request(id, "tools/call")) + "\n";
    }
    child.send(calls + request(CALLS + 1) + "\n");
    std::set<std::string> answered;
    // One line more than there are calls, for the ping. The loop stops at the first wait that
    // brings nothing, so a stuck bridge costs one timeout and not one for each line.
    for (int n = 0; n <= CALLS; ++n) {
      const std::optional<std::string> line = child.line(PROMPTLY);
      if (!line) break;
      answered.insert(*line);
    }
    // Sixty calls are 16 more than the 44 that can run together. The 45th can only start when an
    // earlier one has let go of its connection, although the endpoint still holds every stream
    // open.
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(CALLS + 1));
    EXPECT_EQ(answered.count(R"({"jsonrpc":"2.0","id":61,"result":{}})"), 1u);
    child.close_input();
    EXPECT_EQ(child.wait(PROMPTLY), 0);
    EXPECT_EQ(child.rest(), std::vector<std::string>{});
    EXPECT_EQ(child.error_text(), "");
  }
}

TEST(EndToEndStreams, ListenStreamsBeyondTheirShareAreRefusedAtOnceAndRequestsStillGo) {
  // 256 descriptors: 44 calls at once, half of them for listen streams.
  constexpr int SHARE = 22, LISTENS = 25, CALLS = 40;
  test::Latch never;
  FakeEndpoint endpoint([&](const Request& r) {
    // Listen streams are opened and held without a message; anything else is answered at once. So
    // a reply to a listen can come from the bridge alone.
    if (r.body.find("subscriptions/listen") != std::string::npos) {
      return std::vector<Action>{test::write(stream_head()), test::wait_for(never), test::close()};
    }
    return std::vector<Action>{test::write(test::json_200(reply_to(r)))};
  });
  Child child(settings(endpoint.url()), {.descriptors = 256});
  std::string listens;
  for (int id = 1; id <= LISTENS; ++id) listens += request_2026(id, "subscriptions/listen") + "\n";
  child.send(listens);
  // Those beyond the share get their reply at once, and only they.
  std::set<std::string> refused;
  // Three refusals for 25 listens and 22 places. Which of them are refused depends on the order in
  // which the workers start, so the id is read from each line and not expected.
  for (int n = 0; n < LISTENS - SHARE; ++n) {
    const std::optional<std::string> line = child.line(PROMPTLY);
    ASSERT_TRUE(line) << "a listen stream beyond the share was left waiting";
    const std::optional<json::Value> reply = json::read(*line);
    const json::Value* id = reply ? reply->find("id") : nullptr;
    ASSERT_TRUE(id) << *line;
    // The text differs from the one for a limit without room for any stream: here the agent can
    // make room by ending a stream it has open.
    EXPECT_EQ(*line, error_line(json::write(*id), NO_ROOM_TO_LISTEN));
    refused.insert(json::write(*id));
  }
  EXPECT_EQ(refused.size(), static_cast<std::size_t>(LISTENS - SHARE));
  ASSERT_TRUE(endpoint.wait_for_requests(SHARE));
  // With the others open, every request still goes out and is answered.
  std::string calls;
  for (int id = 100; id < 100 + CALLS; ++id) calls += request(id, "tools/call") + "\n";
  // Forty calls for the 22 places that are left when the listen streams hold their half. They wait
  // for each other but not for a stream, so all are answered.
  child.send(calls);
  std::set<std::string> answered;
  for (int n = 0; n < CALLS; ++n) {
    const std::optional<std::string> line = child.line(PROMPTLY);
    if (!line) break;
    answered.insert(*line);
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(CALLS));
  for (const std::string& line : answered) EXPECT_EQ(line.find("error"), std::string::npos) << line;
  child.close_input();
  EXPECT_EQ(child.wait(PROMPTLY), 0) << "open listen streams kept the bridge";
  EXPECT_EQ(child.rest(), std::vector<std::string>{});
  std::size_t listens_sent = 0;
  for (const Request& r : endpoint.requests()) {
    listens_sent += r.body.find("subscriptions/listen") != std::string::npos;
  }
  // The refused ones were turned down before they were sent: the endpoint saw the share and no
  // more.
  EXPECT_EQ(listens_sent, static_cast<std::size_t>(SHARE));
}

// An endpoint that opens a 2025 session on initialize, answers other requests at once,
// holds every listen stream and tools/call open, and holds the DELETE when told to.
test::Handler session_endpoint(const test::Latch& never, bool hold_delete = false,
                               bool hand_out_session = true) {
  // The latch is held by reference, so it must outlive the endpoint built with this handler; the
  // two flags are copied. The DELETE comes first because it has no body to look into, and the
  // quoted "initialize" keeps the initialized notification out of that branch.
  return [&never, hold_delete, hand_out_session](const Request& r) {
    if (r.line().starts_with("DELETE ")) {
      if (hold_delete) return std::vector<Action>{test::wait_for(never), test::close()};
      return std::vector<Action>{test::write(test::answer(200, {}, ""))};
    }
    if (r.body.find("\"initialize\"") != std::string::npos) {
      std::vector<std::pair<std::string, std::string>> headers = {
          {"Content-Type", "application/json"}};
      // Without the header the agent still gets its answer and a version, but there is no session
      // that the bridge would have to end.
      if (hand_out_session) headers.push_back({"Mcp-Session-Id", "s-1"});
      return std::vector<Action>{test::write(test::answer(
          200, headers, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25"}})"))};
    }
    if (r.body.find("subscriptions/listen") != std::string::npos ||
        r.body.find("tools/call") != std::string::npos) {
      return std::vector<Action>{test::write(stream_head()), test::wait_for(never), test::close()};
    }
    return std::vector<Action>{test::write(test::json_200(reply_to(r)))};
  };
}

TEST(EndToEndEnd, TheSessionEndsWithTheAgent) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool session = true;       // the endpoint hands out a session id
    bool hold_delete = false;  // and never answers its DELETE
    bool deleted = true;
  };
  // In the row where the endpoint doesn't answer the DELETE, it is still sent and counted; the
  // bridge just stops waiting for it after a second. The last two rows have no session to end, one
  // because none was handed out and one because no message asked for one.
  const Case cases[] = {
      {"a 2025 session", {request(1, "initialize"), request(2)}},
      {"the endpoint holds the DELETE: it is bounded",
       {request(1, "initialize"), request(2)},
       true,
       true},
      {"no session handed out", {request(1, "initialize"), request(2)}, false, false, false},
      {"the 2026 revision only", {request_2026(1, "ping")}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Latch never;
    FakeEndpoint endpoint(session_endpoint(never, c.hold_delete, c.session));
    Child child(settings(endpoint.url()));
    for (const std::string& line : c.lines) {
      child.send(line + "\n");
      EXPECT_TRUE(child.line());
    }
    child.close_input();
    EXPECT_EQ(child.wait(PROMPTLY), 0);
    EXPECT_EQ(child.rest(), std::vector<std::string>{});
    const std::vector<Request> seen = endpoint.requests();
    // The flag counts as 1 or 0, so a row with two lines and a session expects three requests. A
    // DELETE that was sent without need would be one too many.
    ASSERT_EQ(seen.size(), c.lines.size() + c.deleted);
    if (!c.deleted) continue;
    // Last, once every reply was written, with the session and its version.
    const Request& last = seen.back();
    // Being the last request seen, it came after the messages whose replies were read above. It
    // carries the same key, session and version as a message would, but no body.
    EXPECT_EQ(last.line(), "DELETE /mcp HTTP/1.1");
    EXPECT_EQ(last.header("mcp-session-id"), "s-1");
    EXPECT_EQ(last.header("mcp-protocol-version"), "2025-11-25");
    EXPECT_EQ(last.header("authorization"), "Bearer k-1");
    EXPECT_EQ(last.body, "");
  }
}

TEST(EndToEndEnd, EachStopSignalEndsTheBridgeAndThenTheProcessByIt) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    test::Latch never;
    FakeEndpoint endpoint(session_endpoint(never));
    Child child(settings(endpoint.url()));
    child.send(request(1, "initialize") + "\n");
    EXPECT_TRUE(child.line());
    // A listen stream and a call in flight, neither of which ends by itself.
    child.send(request_2026(2, "subscriptions/listen") + "\n" + request(3, "tools/call") + "\n");
    // All three are at the endpoint before the signal is sent, so it finds a listen stream and a
    // call in flight, not lines that are still queued.
    ASSERT_TRUE(endpoint.wait_for_requests(3));
    ::kill(child.process(), signal);
    // wait() reports a death by signal as 128 plus its number, 143 for SIGTERM. The process cleans
    // up and then ends by the signal itself, so whoever started it can tell a stop from an
    // ordinary exit.
    EXPECT_EQ(child.wait(PROMPTLY), 128 + signal);
    // Nothing half-written; the session ended on the way.
    EXPECT_EQ(child.rest(), std::vector<std::string>{});
    const std::vector<Request> seen = endpoint.requests();
    // Four requests: initialize, the listen, the call and the DELETE. The DELETE goes out even
    // though the two streams were broken off and not answered.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back().line(), "DELETE /mcp HTTP/1.1");
    EXPECT_EQ(seen.back().header("mcp-session-id"), "s-1");
  }
}

TEST(EndToEndConcurrency, ClosedStandardOutputKeepsTheBridgeGoing) {
  FakeEndpoint endpoint(echo());
  Child child(settings(endpoint.url()));
  child.close_output();
  // The initialize answer is written, and fails, before the next line is read.
  child.send(request(1, "initialize") + "\n" + request(2) + "\n");
  ASSERT_TRUE(endpoint.wait_for_requests(2));
  child.send(request(3) + "\n");
  // This request is sent when writing is already known to fail. The bridge goes on forwarding,
  // because the endpoint may have to act on a message whether or not anyone reads the reply.
  ASSERT_TRUE(endpoint.wait_for_requests(3));
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
  // SIGPIPE is ignored by the bridge, which would otherwise end it at the first write. The lost
  // lines are not reported either.
  EXPECT_EQ(child.error_text(), "");
}

TEST(EndToEndStream, DataLinesAreRelayedAsTheyArrive) {
  test::Latch response_now;
  const std::string progress =
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  const std::string response = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  FakeEndpoint endpoint([&](const Request&) {
    // The notification is split after 20 bytes into two chunks, so its data line has to be put
    // together from two reads. The event is complete with the blank line at the end of the second
    // chunk.
    return std::vector<Action>{
        test::write(
            test::answer(200,
                         {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}},
                         "") +
            test::chunk("event: message\ndata: " + progress.substr(0, 20))),
        test::write(test::chunk(progress.substr(20) + "\r\n\r\n")),
        test::wait_for(response_now),
        test::write(test::chunk("data: " + response + "\n\n") + test::chunk("")),
    };
  });
  Child child(settings(endpoint.url()));
  child.send(request(1, "tools/call") + "\n");
  // The notification must come out while the endpoint still holds the response back.
  EXPECT_EQ(child.line(10s), progress);
  response_now.open();
  EXPECT_EQ(child.line(), response);
  EXPECT_EQ(finish(child), std::vector<std::string>{});
}

TEST(EndToEndStream, ResetMidStreamKeepsWhatWasRelayed) {
  FakeEndpoint endpoint([](const Request&) {
    // Of the two events only the first is closed by a blank line. The second looks complete as
    // JSON, but its event isn't finished when the connection is reset, so it must not be written.
    // The pause gives the bridge time to read both before the reset, which may discard what is
    // still unread.
    return std::vector<Action>{
        test::write(
            test::answer(200,
                         {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}},
                         "") +
            test::chunk("data: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\ndata: "
                        "{\"jsonrpc\":\"2.0\",\"method\":\"m\"}")),
        test::pause(50ms), test::reset()};
  });
  Child child(settings(endpoint.url()));
  child.send(request(1) + "\n");
  // The notification that was relayed stays, and the request still gets its one reply, which says
  // that the answer was cut off.
  EXPECT_EQ(finish(child), (std::vector<std::string>{"{\"jsonrpc\":\"2.0\",\"method\":\"n\"}",
                                                     error_line("1", CUT_OFF)}));
}

TEST(EndToEndProxy, ProxiesFromTheEnvironment) {
  FakeEndpoint endpoint(echo());
  // A name that is not loopback, which only the proxies know: they send its tunnels
  // to the endpoint.
  const std::string authority = "corvane.test:" + std::to_string(endpoint.port());
  // The host exists for the proxies alone, so a request that went past them could not reach the
  // endpoint. Each success below therefore proves that the proxy was used.
  const std::string url = "http://" + authority + "/mcp";
  {
    SCOPED_TRACE("HTTP proxy, tunnelled");
    test::FakeHttpProxy proxy(endpoint.port());
    std::vector<std::string> env = settings(url);
    env.push_back("http_proxy=" + proxy.url());
    Child child(env);
    child.send(request(1) + "\n");
    EXPECT_EQ(finish(child).size(), 1u);
    ASSERT_EQ(proxy.connect_heads().size(), 1u);
    // The proxy is asked for a tunnel even though the URL is plain http, so it sees the host and
    // port but not the message with the key in it.
    EXPECT_TRUE(proxy.connect_heads()[0].starts_with("CONNECT " + authority + " "));
  }
  {
    SCOPED_TRACE("SOCKS5 before an HTTP proxy");
    test::FakeSocks5Proxy socks(endpoint.port());
    test::FakeHttpProxy unused;
    std::vector<std::string> env = settings(url);
    env.push_back("HTTP_PROXY=" + unused.url());
    // Both variables are set and the SOCKS proxy must win over the HTTP one. With socks5h the name
    // is left for the proxy to resolve.
    env.push_back("ALL_PROXY=socks5h://127.0.0.1:" + std::to_string(socks.port()));
    Child child(env);
    child.send(request(2) + "\n");
    EXPECT_EQ(finish(child).size(), 1u);
    // The proxy was given the name and not an address, so the bridge didn't try to look it up
    // itself. The other proxy wasn't even connected to.
    EXPECT_EQ(socks.targets(), std::vector<std::string>{authority});
    EXPECT_EQ(unused.connections(), 0u);
  }
  {
    SCOPED_TRACE("a proxy that is down is named");
    std::vector<std::string> env = settings(url);
    env.push_back("all_proxy=http://127.0.0.1:" + std::to_string(closed_port()));
    Child child(env);
    child.send(request(4) + "\n");
    EXPECT_EQ(finish(child), std::vector<std::string>{error_line("4", proxy_message("all_proxy"))});
  }
  // The first two blocks reached the endpoint once each. The third didn't: when the proxy is down
  // the bridge reports it and doesn't fall back to a direct connection.
  EXPECT_EQ(endpoint.requests().size(), 2u);
}

TEST(EndToEndProxy, LoopbackNeverGoesThroughAProxy) {
  FakeEndpoint endpoint(echo());
  test::FakeHttpProxy tunnel(endpoint.port());
  test::FakeSocks5Proxy socks(endpoint.port());
  const std::string port = std::to_string(endpoint.port());
  int id = 0;
  // Six ways to write the local machine, among them a name, shortened numbers, an IPv6 form that
  // wraps an IPv4 address and the all-zero one. A plain comparison with the usual spelling would
  // miss most of them.
  for (const std::string host :
       {"127.0.0.1", "localhost", "127.1", "[::ffff:127.0.0.1]", "0.0.0.0", "0"}) {
    SCOPED_TRACE(host);
    // Proxies that work are set in three variables, and the exception list names another host. So
    // nothing but the bridge's own rule for loopback keeps the request from going through one of
    // them.
    std::vector<std::string> env = settings("http://" + host + ":" + port + "/mcp");
    env.push_back("HTTP_PROXY=" + tunnel.url());
    env.push_back("https_proxy=" + tunnel.url());
    env.push_back("ALL_PROXY=socks5h://127.0.0.1:" + std::to_string(socks.port()));
    env.push_back("NO_PROXY=example.com");
    Child child(env);
    child.send(request(++id) + "\n");
    EXPECT_EQ(finish(child), std::vector<std::string>{R"({"jsonrpc":"2.0","id":)" +
                                                      std::to_string(id) + R"(,"result":{}})"});
  }
  // The key never reached a proxy.
  EXPECT_EQ(tunnel.connections(), 0u);
  EXPECT_EQ(socks.connections(), 0u);
  // One direct request for each of the six spellings, which together with the two zeros above
  // leaves no other way they could have come.
  EXPECT_EQ(endpoint.requests().size(), 6u);
}

}  // namespace
}  // namespace mcp
