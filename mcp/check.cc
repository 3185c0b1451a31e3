#include "mcp/check.h"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "json/json.h"
#include "mcp/answer.h"
#include "mcp/forward.h"
#include "mcp/message.h"
#include "mcp/options.h"
#include "mcp/replies.h"
#include "mcp/request_metadata.h"
#include "mcp/settings.h"
#include "text/text.h"

namespace mcp {

namespace {

// The revision that each exchange of the session way offers, and the one without
// sessions that server/discover belongs to.
constexpr std::string_view SESSION_REVISION = "2025-11-25";
constexpr std::string_view STATELESS_REVISION = "2026-07-28";

// One answer, read by the bridge's own reader: its status, session id and the response
// to the request of the id it awaits. An event stream is read until that response, as
// the bridge reads it, so a stream that the endpoint keeps open after it holds nothing.
class Answer final : public AnswerReader {
 public:
  explicit Answer(int awaited = 0)
      : AnswerReader(session, [this](std::string_view payload) { take(payload); }),
        awaited(awaited) {}

  bool satisfied() const override { return responded(); }

  // Once the call has ended: reads what it left (a plain body, a stream's last event).
  void ended(http::Outcome outcome) {
    const std::string text = finish(outcome);
    if (!relaying()) take(text);
  }
  // After ended(): the response to the awaited request, when the answer held one; else
  // an error response to none (an "id" of null), which endpoints send for what they
  // can't read.
  std::optional<json::Value> response() const { return found ? found : to_none; }
  // Whether the response came, which ends the reading of a stream.
  bool responded() const { return found.has_value(); }
  // The response came as a payload of its own, not inside an array: as the bridge
  // relays a refusal's error.
  bool responded_alone() const { return alone; }
  std::optional<std::string> session_id() const { return session.get(); }

 private:
  // By the bridge's rules: a well-formed response under the awaited id, alone or in an
  // array, is what the agent would get.
  void take(std::string_view payload) {
    if (found) return;
    const std::optional<Messages> answer = read_messages(payload);
    if (!answer) return;
    const std::string id = std::to_string(awaited);
    for (std::size_t i = 0; i < answer->list.size(); ++i) {
      const Message& message = answer->list[i];
      if (message.response_id == id) {
        found = json::read(message.span.of(answer->text));
        alone = !answer->batch;
        return;
      }
      if (message.response_id == "null" && message.error) {
        to_none = json::read(message.span.of(answer->text));
      }
    }
  }

  LockedString session;
  const int awaited;
  std::optional<json::Value> found, to_none;
  bool alone = false;
};

std::string text_of(const json::Value* value) {
  if (value == nullptr) return "?";
  if (std::optional<std::string_view> text = value->as_string()) return std::string(*text);
  return json::write(*value);
}

// "name 1.0", from an object with "name" and "version".
std::string name_and_version(const json::Value* info) {
  if (info == nullptr || !info->is_object()) return "unnamed";
  std::string text = text_of(info->find("name"));
  if (const json::Value* version = info->find("version")) text += " " + text_of(version);
  return text;
}

std::string milliseconds(std::chrono::microseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(time.count()) / 1000.0);
  return text;
}

// A JSON-RPC error as "-32601 Method not found".
std::string error_text(const json::Value& error) {
  return text_of(error.find("code")) + " " + text_of(error.find("message"));
}

class Check {
 public:
  Check(const CheckSettings& settings, const http::Client& client,
        const std::function<void(std::string_view)>& out)
      : settings(settings), client(client), out(out) {}

  bool run() {
    const std::string from = settings.url_from_environment ? "from CORVANE_MCP_URL" : "the default";
    if (std::optional<std::string> problem = http::url_problem(settings.url)) {
      say("endpoint", "unusable (" + from + "): " + *problem);
      return verdict(bad_url_message(*problem));
    }
    say("endpoint", http::shown_url(settings.url) + " (" + from + ")");
    const std::optional<http::Proxy> proxy = client.proxy_for(settings.url);
    say("proxy", proxy ? proxy->url + " (from " + proxy->variable + ")" : "none, direct");
    if (!usable_key(settings.key)) {
      say("key", "CORVANE_MCP_KEY holds a character that can't go in a header");
      return verdict(std::string(UNUSABLE_KEY));
    }
    say("key", settings.key.empty()
                   ? std::string(settings.key_from_environment ? "empty (CORVANE_MCP_KEY is empty)"
                                                               : "empty (CORVANE_MCP_KEY is unset)")
                   : "set in CORVANE_MCP_KEY");

    const std::string message = exchanges();
    // Whatever happened after it was opened, the session is ended.
    close_session();
    return verdict(message);
  }

 private:
  // initialize, tools/list and server/discover: the message an agent would get, or
  // empty when it will work.
  std::string exchanges() {
    // The session way first, as agents open a session today.
    Answer initialized(1);
    const http::Result result = post(1, "initialize", initialize_params(), initialized);
    connection(result);
    // Even an answer that refuses may hand out a session.
    session = initialized.session_id();
    if (std::optional<std::string> message = unanswered("initialize", result, initialized)) {
      return *message;
    }
    if (initialized.status() == 401) {
      say("initialize", "401: the key was refused");
      return std::string(REJECTED_KEY);
    }
    const std::optional<json::Value> response = initialized.response();
    const json::Value* init = response ? response->find("result") : nullptr;
    if (initialized.status() != 200 || init == nullptr) {
      std::string why = std::to_string(initialized.status());
      if (const json::Value* error = response ? response->find("error") : nullptr) {
        why += ", error " + error_text(*error);
      }
      say("initialize", why + ": no session");
      // An endpoint of the revision without sessions may still serve.
      if (discover()) {
        only_stateless = true;
        return "";
      }
      return initialized.status() == 200 ? std::string(no_response_message(Unread::none))
                                         : other_status_message(initialized.status());
    }
    // Kept as the bridge keeps it: a string that can go back as a header. One that
    // can't is not sent, and the session works without it.
    const json::Value* offered = init->find("protocolVersion");
    const std::optional<std::string_view> offered_text =
        offered ? offered->as_string() : std::nullopt;
    if (offered_text && usable_header_text(*offered_text)) version = std::string(*offered_text);
    say("initialize",
        "200, protocol " + text_of(offered) +
            (version || offered == nullptr ? "" : " (not kept: it can't go in a header)") +
            ", server " + name_and_version(init->find("serverInfo")) + ", key accepted" +
            (session ? ", session opened" : ", no session id"));

    Answer noted;
    post_notification("notifications/initialized", noted);
    const std::optional<std::string> failure = list_tools(2, session_headers());
    discover();
    return failure.value_or("");
  }

  // When an exchange brought no whole answer: says so on its step's line and gives the
  // message an agent would get.
  std::optional<std::string> unanswered(std::string_view step, const http::Result& result,
                                        Answer& answer) {
    answer.ended(result.outcome);
    // Read up to its response, a stream left open after it is no failure.
    if (answer.responded()) return std::nullopt;
    const std::string cause = cause_text(result);
    if (result.outcome == http::Outcome::timed_out) {
      say(step,
          (answer.status() == 0 ? std::string("no answer")
                                : std::to_string(answer.status()) + ", then no whole answer") +
              " within " + std::to_string(CHECK_STEP_LIMIT.count()) + " s: " + cause);
      return std::string(no_response_message(Unread::timed_out));
    }
    if (result.outcome == http::Outcome::no_answer || answer.status() == 0) {
      say(step, "no answer: " + cause);
      return transport_message(result);
    }
    if (result.outcome == http::Outcome::body_failed) {
      const Unread why = answer.unread() == Unread::too_large ? Unread::too_large : Unread::cut_off;
      say(step, std::to_string(answer.status()) + ", " + unread_text(why, cause));
      return std::string(no_response_message(why));
    }
    return std::nullopt;
  }

  // One line of the report; whatever came from the endpoint can neither add a line
  // nor command the terminal.
  void line(std::string_view text) { out(text::terminal_safe(text) + "\n"); }

  void say(std::string_view step, std::string_view what) {
    line(std::string(step) + ": " + std::string(what));
  }

  // The last line; an empty message means an agent will work.
  bool verdict(const std::string& message) {
    if (message.empty()) {
      line(only_stateless
               ? "result: an agent will work if it speaks MCP " + std::string(STATELESS_REVISION)
               : std::string("result: an agent will work"));
      return true;
    }
    // Against an endpoint that says nothing, the bridge waits out its call limit.
    const bool waits = message == no_response_message(Unread::timed_out);
    line("result: an agent will not work; it would " +
         std::string(waits ? "wait 20 minutes, then be told: " : "be told: ") + message);
    return false;
  }

  void connection(const http::Result& result) {
    const http::Connection& seen = result.connection;
    if (result.outcome == http::Outcome::no_answer && seen.connect.count() == 0) {
      say("connection",
          result.cause == http::Cause::proxy ? "not made, the proxy failed" : "not made");
      return;
    }
    say("connection", milliseconds(seen.connect) + (seen.reused ? ", kept alive" : ""));
    if (http::shown_url(settings.url).starts_with("https:")) {
      say("tls", (seen.tls_session.empty() ? std::string("done") : seen.tls_session) + ", " +
                     milliseconds(seen.tls) +
                     (seen.subject.empty() ? "" : ", certificate " + seen.subject));
    }
  }

  json::Value initialize_params() const {
    json::Object client_info;
    client_info.set("name", "corvane-mcp --check");
    client_info.set("version", CORVANE_VERSION);
    json::Object params;
    params.set("protocolVersion", SESSION_REVISION);
    params.set("capabilities", json::Object());
    params.set("clientInfo", std::move(client_info));
    return params;
  }

  std::vector<http::Header> session_headers() const {
    return request_headers(settings.key, session, version);
  }

  http::Result post(int id, std::string_view method, json::Value params, Answer& answer) const {
    json::Object message;
    message.set("jsonrpc", "2.0");
    message.set("id", id);
    message.set("method", method);
    message.set("params", std::move(params));
    const std::vector<http::Header> headers = request_headers(settings.key, {}, {});
    return client.post(settings.url, headers, json::write(message), answer);
  }

  void post_notification(std::string_view method, Answer& answer) const {
    json::Object message;
    message.set("jsonrpc", "2.0");
    message.set("method", method);
    // What it comes back with tells nothing that the next step won't show.
    static_cast<void>(client.post(settings.url, session_headers(), json::write(message), answer));
  }

  // The message that an agent would get, or nothing when the list came.
  std::optional<std::string> list_tools(int id, std::vector<http::Header> headers,
                                        json::Value params = json::Object()) {
    json::Object message;
    message.set("jsonrpc", "2.0");
    message.set("id", id);
    message.set("method", "tools/list");
    message.set("params", std::move(params));
    const json::Value request(std::move(message));
    Answer answer(id);
    if (declared_version(request)) {
      for (http::Header& header : metadata_headers(request)) headers.push_back(std::move(header));
    }
    const http::Result result = client.post(settings.url, headers, json::write(request), answer);
    if (std::optional<std::string> message = unanswered("tools/list", result, answer)) {
      return message;
    }
    if (answer.status() == 401) {
      say("tools/list", "401: the key was refused");
      return std::string(REJECTED_KEY);
    }
    const std::optional<json::Value> response = answer.response();
    const json::Value* list = response ? response->find("result") : nullptr;
    const json::Value* tools = list ? list->find("tools") : nullptr;
    const json::Value* error = response ? response->find("error") : nullptr;
    // The bridge relays the endpoint's response as it is: its error, or a result without
    // a list, is the endpoint's answer to the agent, not the bridge's failure.
    const bool relayed =
        answer.responded() && (answer.status() == 200 ||
                               (is_refusal(answer.status()) && error && answer.responded_alone()));
    if (relayed && (error || tools == nullptr || !tools->is_array())) {
      say("tools/list", std::to_string(answer.status()) + ", " +
                            (error ? "error " + error_text(*error) : "no list of tools") +
                            ": relayed to the agent as it is");
      return std::nullopt;
    }
    if (answer.status() != 200 || tools == nullptr || !tools->is_array()) {
      std::string why = std::to_string(answer.status());
      why += error ? ", error " + error_text(*error) : ", no list of tools";
      say("tools/list", why);
      return answer.status() == 200 ? std::string(no_response_message(Unread::none))
                                    : other_status_message(answer.status());
    }
    const std::size_t count = tools->as_array()->size();
    say("tools/list", std::to_string(count) + (count == 1 ? " tool" : " tools"));
    return std::nullopt;
  }

  // The request metadata of the revision without sessions.
  json::Value stateless_params() const {
    json::Object client_info;
    client_info.set("name", "corvane-mcp --check");
    client_info.set("version", CORVANE_VERSION);
    json::Object meta;
    meta.set(PROTOCOL_VERSION_META, STATELESS_REVISION);
    meta.set("io.modelcontextprotocol/clientInfo", std::move(client_info));
    meta.set("io.modelcontextprotocol/clientCapabilities", json::Object());
    json::Object params;
    params.set("_meta", std::move(meta));
    return params;
  }

  // What server/discover says; true when the endpoint serves the revision without
  // sessions, tools included.
  bool discover() {
    json::Object message;
    message.set("jsonrpc", "2.0");
    message.set("id", 3);
    message.set("method", "server/discover");
    message.set("params", stateless_params());
    const json::Value request(std::move(message));
    std::vector<http::Header> headers =
        request_headers(settings.key, {}, std::string(STATELESS_REVISION));
    for (http::Header& header : metadata_headers(request)) headers.push_back(std::move(header));
    Answer answer(3);
    const http::Result result = client.post(settings.url, headers, json::write(request), answer);
    if (unanswered("server/discover", result, answer)) return false;
    const std::optional<json::Value> response = answer.response();
    const json::Value* found = response ? response->find("result") : nullptr;
    if (answer.status() != 200 || found == nullptr) {
      std::string why = std::to_string(answer.status());
      if (const json::Value* error = response ? response->find("error") : nullptr) {
        why += ", error " + error_text(*error);
      }
      say("server/discover",
          why + ": not served (a revision before " + std::string(STATELESS_REVISION) + ")");
      return false;
    }
    std::string versions;
    if (const json::Value* supported = found->find("supportedVersions");
        supported && supported->is_array()) {
      for (const json::Value& one : *supported->as_array()) {
        versions += (versions.empty() ? "" : ", ") + text_of(&one);
      }
    }
    const json::Value* meta = found->find("_meta");
    const json::Value* info = meta ? meta->find("io.modelcontextprotocol/serverInfo") : nullptr;
    say("server/discover", "200, versions " + (versions.empty() ? "none" : versions) + ", server " +
                               name_and_version(info));
    return !list_tools(4, request_headers(settings.key, {}, std::string(STATELESS_REVISION)),
                       stateless_params());
  }

  void close_session() {
    if (!session) return;
    Answer answer;
    const http::Result result = client.remove(settings.url, session_headers(), answer);
    if (result.outcome == http::Outcome::no_answer || answer.status() == 0) {
      say("session", "not closed: " + cause_text(result));
    } else {
      say("session", "closed (DELETE answered " + std::to_string(answer.status()) + ")");
    }
  }

  const CheckSettings& settings;
  const http::Client& client;
  const std::function<void(std::string_view)>& out;
  std::optional<std::string> session;
  std::optional<std::string> version;
  bool only_stateless = false;  // only the revision without sessions is served
};

}  // namespace

bool run_check(const CheckSettings& settings, const http::Client& client,
               const std::function<void(std::string_view line)>& out) {
  return Check(settings, client, out).run();
}

}  // namespace mcp
