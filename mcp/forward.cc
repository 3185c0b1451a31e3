#include "mcp/forward.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>

#include "mcp/request_metadata.h"

namespace {

bool visible_ascii_or_tab(std::string_view value) {
  for (char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

constexpr std::string_view EVENT_STREAM = "text/event-stream";

// Media types are compared without regard to case.
bool starts_with_any_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const unsigned char a = static_cast<unsigned char>(text[i]);
    if (std::tolower(a) != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view strip_terminator(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

bool holds_later_lines(std::string_view line) {
  // Most lines can't name the method, escaped or not: they go without being read.
  if (line.find("initialize") == std::string_view::npos &&
      line.find('\\') == std::string_view::npos) {
    return false;
  }
  const std::optional<json::Value> message = json::read(line);
  return message && opens_session(*message);
}

std::optional<json::Value> request_id(const json::Value& message) {
  if (const json::Value* id = message.find("id")) return *id;
  return std::nullopt;
}

bool is_request(const json::Value& message) {
  return message.find("id") != nullptr && message.find("method") != nullptr;
}

bool opens_session(const json::Value& message) {
  // A notification answers nothing, so one named "initialize" opens no session.
  if (!is_request(message)) return false;
  const json::Value* method = message.find("method");
  const std::optional<std::string_view> name =
      method ? method->as_string() : std::optional<std::string_view>();
  return name == "initialize";
}

Outline outline_of(const json::Scan& scanned) {
  Outline outline;
  const std::optional<std::string_view> id = scanned.members[0];
  const std::optional<std::string_view> method = scanned.members[1];
  if (id) outline.id = json::read(*id);
  outline.request = id && method;
  if (method) outline.method = json::read(*method);
  outline.opens_session =
      outline.request && outline.method && outline.method->as_string() == "initialize";
  return outline;
}

std::string not_json_message(const json::Scan& scanned, std::size_t size) {
  const std::string at = "byte " + std::to_string(scanned.error_at + 1);
  const std::string why = scanned.control_character ? "a raw control character in a string at " + at
                          : scanned.error_at >= size ? std::string("it ends too soon")
                                                     : "at " + at;
  return "The agent's message isn't JSON (" + why +
         "), so it didn't go to Corvane: send each JSON-RPC message as one line of JSON.";
}

std::vector<http::Header> request_headers(std::string_view key,
                                          const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& protocol_version) {
  std::vector<http::Header> headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json, text/event-stream"},
      {"Authorization", "Bearer " + std::string(key)},
  };
  if (session_id) headers.push_back({"Mcp-Session-Id", *session_id});
  if (protocol_version) headers.push_back({"MCP-Protocol-Version", *protocol_version});
  return headers;
}

bool is_event_stream(std::optional<std::string_view> content_type) {
  return content_type && visible_ascii_or_tab(*content_type) &&
         starts_with_any_case(*content_type, EVENT_STREAM);
}

bool is_text_media(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view media = content_type->substr(0, content_type->find(';'));
  return starts_with_any_case(media, "text/");
}

std::string other_status_message(int status) {
  return "Corvane answered " + std::to_string(status) + ".";
}

bool is_refusal(int status) { return (status < 200 || status > 299) && status != 401; }

std::string_view no_response_message(Unread why) {
  switch (why) {
    case Unread::cut_off:
      return "Corvane's answer was cut off: try again.";
    case Unread::too_large:
      return "Corvane's answer is larger than 10 MiB: ask for less at a time.";
    case Unread::timed_out:
      return "Corvane took longer than 20 minutes to answer: try a smaller task.";
    case Unread::not_utf8:
      return "Corvane's answer wasn't UTF-8 text: try again.";
    case Unread::empty:
      return "Corvane's answer was empty: try again.";
    case Unread::none:
      break;
  }
  return "Corvane's answer held no reply to this request: try again.";
}

std::string bad_url_message(std::string_view problem) {
  return "CORVANE_MCP_URL isn't a usable address: " + std::string(problem) +
         ". Set it to Corvane's MCP address, by default http://127.0.0.1:50325/mcp.";
}

std::string proxy_message(std::string_view variable) {
  const std::string name(variable);
  return "The proxy set in " + name +
         " can't be reached or refused to carry the request: " + "correct " + name +
         ", or name Corvane's host in NO_PROXY.";
}

namespace {

// The variable of the proxy that requests to url go through.
std::string proxy_variable(const http::Client& client, std::string_view url) {
  std::optional<http::Proxy> proxy = client.proxy_for(url);
  return proxy ? proxy->variable : "the proxy variables";
}

// Some text for a log line, cut short where it would run long; never inside a UTF-8
// sequence.
std::string shortened(std::string text) {
  constexpr std::size_t MOST = 120;
  if (text.size() <= MOST) return text;
  std::size_t end = MOST;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

// What kept a 200 answer from bringing the response, for a log line.
std::string unread_text(Unread why, const std::string& cause) {
  switch (why) {
    case Unread::cut_off:
    case Unread::timed_out:
      return cause;
    case Unread::too_large:
      return "a body or an event-stream line over 10,485,760 bytes";
    case Unread::not_utf8:
      return "a body that isn't UTF-8";
    case Unread::empty:
      return "an empty answer";
    case Unread::none:
      break;
  }
  return "no response with the request's id in the answer";
}

}  // namespace

std::string transport_message(const http::Result& result, const http::Client& client,
                              std::string_view url) {
  switch (result.cause) {
    case http::Cause::bad_url:
      return bad_url_message(result.detail);
    case http::Cause::bad_header:
      return std::string(UNSENDABLE_VERSION);
    case http::Cause::unknown_host:
      return std::string(UNKNOWN_HOST);
    case http::Cause::proxy:
      return proxy_message(proxy_variable(client, url));
    case http::Cause::tls:
      return std::string(TLS_FAILURE);
    case http::Cause::head_too_large:
      return std::string(MALFORMED_HEAD);
    case http::Cause::timed_out:
      return std::string(no_response_message(Unread::timed_out));
    case http::Cause::none:
    case http::Cause::unreachable:
    case http::Cause::body:
      break;
  }
  return std::string(TRANSPORT_FAILURE);
}

std::string cause_text(const http::Result& result, const http::Client& client,
                       std::string_view url) {
  std::string name;
  switch (result.cause) {
    case http::Cause::none:
      name = "no failure";
      break;
    case http::Cause::bad_url:
      name = "unusable CORVANE_MCP_URL";
      break;
    case http::Cause::bad_header:
      name = "a header that can't be sent";
      break;
    case http::Cause::unknown_host:
      name = "host not found";
      break;
    case http::Cause::unreachable:
      name = "no connection";
      break;
    case http::Cause::proxy:
      name = "proxy from " + proxy_variable(client, url);
      break;
    case http::Cause::tls:
      name = "TLS";
      break;
    case http::Cause::head_too_large:
      name = "head over the limits";
      break;
    case http::Cause::timed_out:
      name = "timed out";
      break;
    case http::Cause::body:
      name = "body broke off";
      break;
  }
  return result.detail.empty() ? name : name + ": " + result.detail;
}

std::string log_line(const json::Value& message, std::string_view why) {
  std::string line = "corvane-mcp: ";
  const json::Value* method = message.find("method");
  const json::Value* id = message.find("id");
  if (method != nullptr) {
    std::string name = json::write(*method);
    // A method name goes out as it reads, escapes kept, so the line stays one line.
    if (method->as_string()) name = name.substr(1, name.size() - 2);
    line += shortened(std::move(name));
  } else {
    line += id != nullptr ? "response" : "message";
  }
  if (id != nullptr) line += " (id " + shortened(json::write(*id)) + ")";
  line += ": ";
  line += why;
  return line;
}

void AnswerReader::head(const http::Head& head) {
  status_code = head.status;
  // Stored before the status counts: error answers hand out session ids too.
  // Only the origin posted to hands out the session: one that a redirect led to
  // would otherwise have its id sent to the endpoint with every later call.
  std::optional<std::string_view> session = head.find("mcp-session-id");
  if (head.from_origin && session && usable_header_text(*session)) {
    session_id.set(std::string(*session));
  }
  std::optional<std::string_view> content_type = head.find("content-type");
  text_media = is_text_media(content_type);
  streaming = status_code == 200 && is_event_stream(content_type);
  keep_body = (status_code == 200 && !streaming) || is_refusal(status_code);
}

bool AnswerReader::body(std::string_view bytes) {
  if (streaming) {
    // Each event goes out as soon as its blank line is in, so the endpoint's
    // notifications and requests reach the agent while the call still runs. With
    // nothing kept but the event and the line not yet ended, the limit bounds each.
    for (const std::string& payload : stream.feed(bytes)) {
      relayed_any = true;
      relay(payload);
    }
    return true;
  }
  if (over_limit) return false;
  const std::size_t room = BODY_LIMIT - received;
  if (bytes.size() > room) {
    bytes = bytes.substr(0, room);
    over_limit = true;
  }
  received += bytes.size();
  if (keep_body) text.append(bytes);
  return !over_limit;
}

std::string AnswerReader::finish(http::Outcome outcome) {
  std::string body = std::exchange(text, {});
  if (over_limit) {
    why_unread = Unread::too_large;
  } else if (outcome == http::Outcome::timed_out) {
    why_unread = Unread::timed_out;
  } else if (outcome != http::Outcome::complete) {
    why_unread = Unread::cut_off;
  }
  if (streaming) {
    // An event that the end of the body cut short is no event.
    if (outcome == http::Outcome::complete) {
      if (std::optional<std::string> payload = stream.finish()) {
        relayed_any = true;
        relay(*payload);
      }
    }
    if (stream.dropped() && why_unread != Unread::timed_out) why_unread = Unread::too_large;
    if (why_unread == Unread::none && !relayed_any) why_unread = Unread::empty;
    return {};
  }
  if (why_unread != Unread::none) return {};
  if (body.empty()) why_unread = Unread::empty;
  if (text::valid_utf8(body)) return body;
  if (text_media) return text::lossy_utf8(body);
  why_unread = Unread::not_utf8;
  return {};
}

namespace {

// Tells the input loop once that the message is settled, at the latest on return.
class Settlement {
 public:
  explicit Settlement(const std::function<void()>& settled) : settled(settled) {}
  ~Settlement() { now(); }
  Settlement(const Settlement&) = delete;
  Settlement& operator=(const Settlement&) = delete;
  void now() {
    if (std::exchange(done, true) || !settled) return;
    settled();
  }

 private:
  const std::function<void()>& settled;
  bool done = false;
};

// The answer reader that also says when the answer's head is in (and whether a
// stream follows), and ends the call when the exchange is ended from elsewhere.
class Exchange final : public AnswerReader {
 public:
  Exchange(LockedString& session_id, std::function<void(std::string_view)> relay,
           std::function<void(bool streaming)> headed, const InFlight::Entry& entry)
      : AnswerReader(session_id, std::move(relay)), headed(std::move(headed)), entry(entry) {}
  void head(const http::Head& head) override {
    AnswerReader::head(head);
    headed(relaying());
  }
  bool abandoned() const override { return entry.ended(); }

 private:
  std::function<void(bool streaming)> headed;
  const InFlight::Entry& entry;
};

// The written id of the request that a notifications/cancelled names.
std::optional<std::string> cancelled_request(const json::Value& message) {
  if (message.find("id") != nullptr || method_of(message) != "notifications/cancelled") {
    return std::nullopt;
  }
  const json::Value* params = message.find("params");
  const json::Value* id = params ? params->find("requestId") : nullptr;
  if (id == nullptr) return std::nullopt;
  return json::write(*id);
}

}  // namespace

void forward(std::string message, std::shared_ptr<Bridge> bridge, const Call& call) {
  Settlement settlement(call.settled);
  const std::optional<json::Value> parsed = json::read(message);
  std::optional<json::Value> id;
  bool request = false, opens = false;
  json::Value digest;
  if (parsed) {
    id = request_id(*parsed);
    request = is_request(*parsed);
    opens = opens_session(*parsed);
  } else {
    // The reader also refuses JSON past its limits: only a line that isn't JSON by the
    // grammar gets the parse error; every other one goes out as it is, and is answered.
    const json::Scan scanned = json::scan(message, OUTLINE_KEYS);
    if (!scanned.valid) {
      const std::string reply = not_json_message(scanned, message.size());
      bridge->log.line("corvane-mcp: " + reply);
      return bridge->fail(std::nullopt, reply, PARSE_ERROR);
    }
    Outline outline = outline_of(scanned);
    json::Object known;
    if (outline.method) known.set("method", std::move(*outline.method));
    if (outline.id) known.set("id", *outline.id);
    digest = json::Value(std::move(known));
    id = std::move(outline.id);
    request = outline.request;
    opens = outline.opens_session;
  }
  // What the log tells of the message: the value read, or what the scan found of it.
  const json::Value& described = parsed ? *parsed : digest;

  // A message that declares its own version belongs to the revision without sessions:
  // it goes with that version and what it says of itself, never with stored values.
  const std::optional<std::string_view> declared =
      parsed ? declared_version(*parsed) : std::nullopt;
  // The agent's cancellation ends the transfer of a request that is cancelled so, and
  // still goes to the endpoint, like any notification.
  if (const std::optional<std::string> cancelled =
          parsed ? cancelled_request(*parsed) : std::nullopt) {
    bridge->in_flight.cancel(*cancelled);
  }
  // In that revision closing a request's answer stream cancels the request.
  const bool cancellable = request && id && declared;
  // A listening request's stream has no final response: it settles when it begins.
  const bool listens = cancellable && method_of(*parsed) == "subscriptions/listen";
  const InFlight::Entry entry(bridge->in_flight, cancellable ? json::write(*id) : std::string());
  // Each stored value is copied under its own lock, one after the other. A new
  // session starts clean: after the endpoint restarted, the stored id is dead.
  std::optional<std::string> session, version;
  if (declared) {
    version = std::string(*declared);
  } else if (!opens) {
    session = bridge->session_id.get();
    version = bridge->protocol_version.get();
  }
  std::vector<http::Header> headers = request_headers(bridge->key, session, version);
  std::optional<ToolPage> tools_page;
  if (declared) {
    for (http::Header& header : metadata_headers(*parsed)) headers.push_back(std::move(header));
    for (http::Header& header : bridge->tool_headers.call_headers(*parsed)) {
      headers.push_back(std::move(header));
    }
    tools_page = tool_page(*parsed);
  }

  const auto fail = [&](std::string_view reply, std::string_view why) {
    bridge->log.line(log_line(described, why));
    if (request) bridge->fail(std::move(id), reply);
    settlement.now();
  };
  // A key that would break the request head is never sent anywhere.
  if (!http::valid_field_value(bridge->key)) {
    return fail(UNUSABLE_KEY, "CORVANE_MCP_KEY holds a control character: nothing sent");
  }

  // Whether a line on the output already answers the request.
  bool replied = false;
  // An id past the reader's limits can't be matched: the request gets its reply anyway.
  const json::Value* awaited = request && id ? &*id : nullptr;
  Exchange reader(
      bridge->session_id,
      [&](std::string_view text) {
        replied = bridge->answer(text, awaited, tools_page) || replied;
        if (replied) settlement.now();
      },
      // What awaits no reply settles once its stream has begun; a plain body is read.
      [&](bool streaming) {
        if ((!request || listens) && streaming) settlement.now();
      },
      entry);
  const http::Result result =
      bridge->agent->post(bridge->url, headers, message, reader, call.read_at);
  // Cancelled by the agent, or ended with input once the reply was written: nothing
  // more is due.
  if (entry.ended()) return;
  const auto cause = [&] { return cause_text(result, *bridge->agent, bridge->url); };
  if (result.outcome == http::Outcome::no_answer) {
    return fail(transport_message(result, *bridge->agent, bridge->url), cause());
  }
  // No head: the endpoint took the request and then said nothing within the call limit.
  if (reader.status() == 0) {
    return fail(result.outcome == http::Outcome::timed_out ? no_response_message(Unread::timed_out)
                                                           : TRANSPORT_FAILURE,
                cause());
  }
  const std::string text = reader.finish(result.outcome);

  const std::string status = "HTTP " + std::to_string(reader.status());
  switch (reader.status()) {
    case 200:
      if (!reader.relaying()) replied = bridge->answer(text, awaited, tools_page);
      if (replied) settlement.now();
      // Every request gets its one reply, or the agent would wait for ever.
      if (request && !replied) {
        fail(no_response_message(reader.unread()),
             status + ", " + unread_text(reader.unread(), cause()));
      }
      break;
    case 202:
      if (request) fail(ACCEPTED_WITHOUT_REPLY, status + " to a request, without a reply");
      break;
    case 401:
      fail(REJECTED_KEY, status + ": the key was refused");
      break;
    default:
      // The endpoint's own error tells the agent more than a status: an unsupported
      // version comes with the versions it supports, a header mismatch can be retried.
      if (awaited && is_refusal(reader.status()) && bridge->answer_error(text, *awaited)) {
        bridge->log.line(log_line(described, status + ", the endpoint's error relayed"));
        break;
      }
      fail(other_status_message(reader.status()), status);
  }
}
