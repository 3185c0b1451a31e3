#pragma once
// One message from the agent to the endpoint and back: the rules for an input line,
// the request headers, and the reading of an answer (session header, body limit,
// text decoding, live relay of event-stream data lines). forward() is a worker's
// whole job; everything else here is a pure step that tests call directly.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcp/bridge.h"
#include "mcp/http.h"
#include "text/text.h"

// The input line rules: the line feed, then one carriage return, come off.
std::string_view strip_terminator(std::string_view line);
// A line holding the quoted word "initialize" is forwarded before the next is read.
bool is_synchronous(std::string_view line);

// What the worker knows of the message it forwards.
std::optional<json::Value> request_id(const json::Value& message);  // "id", when present
bool is_request(const json::Value& message);                        // has "id" and "method"

// The bridge's request headers, in the order they are sent.
std::vector<http::Header> request_headers(std::string_view key,
                                          const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& protocol_version);

// A session id is stored only when it is visible ASCII and tab.
bool usable_header_text(std::string_view value);
// The content type that marks an event stream.
bool is_event_stream(std::optional<std::string_view> content_type);
// A "text/..." media type, whose invalid bytes become "?" instead of spoiling the body.
bool is_text_media(std::optional<std::string_view> content_type);

inline constexpr std::size_t BODY_LIMIT = 10'485'760;

inline constexpr std::string_view TRANSPORT_FAILURE =
    "Corvane isn't running on this computer: start Corvane and try again.";
inline constexpr std::string_view REJECTED_KEY =
    "Corvane doesn't know this key any more: connect Claude again in Corvane \u2192 "
    "Settings \u2192 AI agents.";
// "Corvane answered {}." with the status in decimal.
std::string other_status_message(int status);

// Event-stream data lines as the bytes come in: feed chunks of any size, and every
// data line completed so far comes back as its payload, in stream order.
class EventStream {
 public:
  // Payloads of the lines that this chunk completes (empty payloads skipped).
  std::vector<std::string> feed(std::string_view bytes);
  // The payload of a last line without line feed, once the body has ended.
  std::optional<std::string> finish();

 private:
  std::string pending;  // the bytes of the line not yet ended
};
// The payload of one line (its line feed gone), or nullopt when it yields none.
std::optional<std::string> data_payload(std::string_view line);

// Reads one answer for the worker: stores a usable session id from the head, keeps
// the body within BODY_LIMIT, and relays a 200 event stream line by line as it comes.
class AnswerReader : public http::Receiver {
 public:
  AnswerReader(LockedString& session_id, std::function<void(std::string_view)> relay)
      : session_id(session_id), relay(std::move(relay)) {}

  void head(const http::Head& head) override;
  bool body(std::string_view bytes) override;
  // After the call: the answer text of a plain body (empty when it couldn't be read);
  // for a relayed stream, the last unterminated line is relayed here when complete.
  std::string finish(http::Outcome outcome);

  int status() const { return status_code; }
  bool relaying() const { return streaming; }

 private:
  LockedString& session_id;
  std::function<void(std::string_view)> relay;
  int status_code = 0;
  bool streaming = false;  // a 200 event stream, relayed as it arrives
  bool keep_body = false;  // a 200 plain body, read whole
  bool text_media = false;
  std::size_t received = 0;
  bool over_limit = false;
  std::string text;
  EventStream stream;
};

// A worker's whole job: forwards one message text and writes what comes of it.
void forward(std::string message, std::shared_ptr<Bridge> bridge);
