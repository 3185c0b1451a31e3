#pragma once
// One message from the agent to the endpoint and back: the rules for an input line,
// the request headers, and the reading of an answer (session header, body limit,
// text decoding, live relay of event-stream data lines). forward() is a worker's
// whole job; everything else here is a pure step that tests call directly.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/scan.h"
#include "mcp/bridge.h"
#include "mcp/event_stream.h"
#include "mcp/http.h"
#include "text/text.h"

// The input line rules: the line feed, then one carriage return, come off.
std::string_view strip_terminator(std::string_view line);
// An initialize request (a message with an "id" whose "method" is "initialize", as
// read): no later line goes out before its reply is written, so that every later
// message carries the session it opens.
bool holds_later_lines(std::string_view line);

// What the worker knows of the message it forwards.
std::optional<json::Value> request_id(const json::Value& message);  // "id", when present
bool is_request(const json::Value& message);                        // has "id" and "method"
// A request whose "method" is "initialize": it opens a session, so it goes without the
// stored one.
bool opens_session(const json::Value& message);

// A line that is JSON but past the reader's limits (nested deeper than 127 levels, a
// number beyond a double's range) still goes out as it is: what the worker needs of
// it comes from a scan of its top level, which has no limits.
inline constexpr std::string_view OUTLINE_KEYS[] = {"id", "method"};
struct Outline {
  std::optional<json::Value> id;      // "id", when present and within the reader's limits
  std::optional<json::Value> method;  // "method", the same way
  bool request = false;               // has "id" and "method"
  bool opens_session = false;         // a request whose "method" is "initialize"
};
// Of a valid scan for OUTLINE_KEYS.
Outline outline_of(const json::Scan& scanned);
// The parse error's text for a line that isn't JSON, saying where it stops being JSON.
std::string not_json_message(const json::Scan& scanned, std::size_t size);

// The bridge's request headers, in the order they are sent.
std::vector<http::Header> request_headers(std::string_view key,
                                          const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& protocol_version);

// The content type that marks an event stream: "text/event-stream" in any case, and
// whatever follows it (a charset parameter, say).
bool is_event_stream(std::optional<std::string_view> content_type);
// A "text/..." media type in any case, whose invalid bytes become "?" instead of
// spoiling the body.
bool is_text_media(std::optional<std::string_view> content_type);

inline constexpr std::size_t BODY_LIMIT = 10'485'760;

inline constexpr std::string_view TRANSPORT_FAILURE =
    "Corvane isn't running on this computer: start Corvane and try again.";
inline constexpr std::string_view UNUSABLE_KEY =
    "CORVANE_MCP_KEY holds a character that can't be sent (a line break, say): copy the key "
    "again from Corvane \u2192 Settings \u2192 AI agents.";
inline constexpr std::string_view UNKNOWN_HOST =
    "CORVANE_MCP_URL names a host that can't be found: check the address in CORVANE_MCP_URL.";
inline constexpr std::string_view TLS_FAILURE =
    "The secure connection to Corvane failed, its certificate wasn't accepted: check that "
    "CORVANE_MCP_URL is Corvane's address.";
inline constexpr std::string_view MALFORMED_HEAD =
    "Corvane's answer was malformed (its head was too large): restart Corvane and try again.";
// The protocol version, the stored one or the message's own, can't go in a header.
inline constexpr std::string_view UNSENDABLE_VERSION =
    "The protocol version for this request holds a character that can't be sent: restart the "
    "connection to Corvane and try again.";
// "CORVANE_MCP_URL isn't a usable address: {problem}. ..." (problem from http::url_problem).
std::string bad_url_message(std::string_view problem);
// Names the variable that set the proxy.
std::string proxy_message(std::string_view variable);
// The error reply's text for a call that brought no answer head.
std::string transport_message(const http::Result& result, const http::Client& client,
                              std::string_view url);
inline constexpr std::string_view REJECTED_KEY =
    "Corvane doesn't know this key any more: connect Claude again in Corvane \u2192 "
    "Settings \u2192 AI agents.";
// "Corvane answered {}." with the status in decimal.
std::string other_status_message(int status);
// A status that refuses the request (not 2xx, not 401): its body is read within
// BODY_LIMIT, as it may be the endpoint's own JSON-RPC error, which says more.
bool is_refusal(int status);

// What kept a 200 answer from bringing the response to a request.
enum class Unread {
  none,       // read whole, and it held no response to the request
  empty,      // read whole, and empty (a stream without one event with data)
  cut_off,    // the connection failed, or a gzip body broke off
  too_large,  // a plain body, or an event-stream line or event, over BODY_LIMIT
  timed_out,  // the call limit ran out while the body came in
  not_utf8,   // a plain body of no text media type that isn't UTF-8
};
// The error reply's text for a request whose 202 or 200 answer brought no response.
inline constexpr std::string_view ACCEPTED_WITHOUT_REPLY =
    "Corvane accepted the request without replying: check whether it was done before trying "
    "again.";
std::string_view no_response_message(Unread why);

// The line on standard error for a failed exchange of this message: its method and
// id, then why, in technical words.
std::string log_line(const json::Value& message, std::string_view why);
// A call's cause in technical words: "no connection: Failed to connect to ...".
std::string cause_text(const http::Result& result, const http::Client& client,
                       std::string_view url);

// Reads one answer for the worker: stores a usable session id from the head, keeps
// a plain body within BODY_LIMIT, and relays a 200 event stream event by event as it
// comes, each line and each event within BODY_LIMIT.
class AnswerReader : public http::Receiver {
 public:
  AnswerReader(LockedString& session_id, std::function<void(std::string_view)> relay)
      : session_id(session_id), relay(std::move(relay)) {}

  void head(const http::Head& head) override;
  bool body(std::string_view bytes) override;
  // After the call: the answer text of a plain body or a refusal's (empty when it
  // couldn't be read); for a relayed stream, a last event without blank line is
  // relayed here when the body came whole.
  std::string finish(http::Outcome outcome);

  int status() const { return status_code; }
  bool relaying() const { return streaming; }
  // After finish: what, if anything, kept the body from being read whole.
  Unread unread() const { return why_unread; }

 private:
  LockedString& session_id;
  std::function<void(std::string_view)> relay;
  int status_code = 0;
  bool streaming = false;  // a 200 event stream, relayed as it arrives
  bool keep_body = false;  // a 200 plain body, or a refusal's, read whole
  bool text_media = false;
  std::size_t received = 0;
  bool over_limit = false;
  bool relayed_any = false;
  Unread why_unread = Unread::none;
  std::string text;
  EventStream stream{BODY_LIMIT};
};

// What the input loop hands a worker beside the message, and hears back from it.
struct Call {
  // When the line was read: a line that waited its turn has that much less time.
  std::chrono::steady_clock::time_point read_at = std::chrono::steady_clock::now();
  // Called once, when the agent has what it waits for: for a request, when its reply
  // is written (a stream may go on after it); for anything else, when its answer
  // turned out to be a stream, or the exchange ended. At the latest when forward
  // returns.
  std::function<void()> settled;
};

// A worker's whole job: forwards one message text and writes what comes of it.
void forward(std::string message, std::shared_ptr<Bridge> bridge, const Call& call = {});
