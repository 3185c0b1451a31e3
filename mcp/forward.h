#pragma once
// One message from the agent to the endpoint and back: the request headers, and the
// reading of an answer (session header, body limit, text decoding, live relay of
// event-stream data lines). forward() is a worker's whole job; everything else here is
// a pure step that tests call directly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/bridge.h"
#include "mcp/event_stream.h"
#include "mcp/http/client.h"
#include "mcp/replies.h"

namespace mcp {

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

// A status that refuses the request (not 2xx, not 401): its body is read within
// BODY_LIMIT, as it may be the endpoint's own JSON-RPC error, which says more.
bool is_refusal(int status);

// Reads one answer for the worker: stores a usable session id from the head of the
// origin posted to (unless told not to: a message of the revision without sessions),
// keeps a plain body within BODY_LIMIT, and relays a 200 event stream event by event as
// it comes, each line and each event within BODY_LIMIT.
class AnswerReader : public http::Receiver {
 public:
  AnswerReader(LockedString& session_id, std::function<void(std::string_view)> relay,
               bool stores_session = true)
      : session_id(session_id), relay(std::move(relay)), stores_session(stores_session) {}

  void head(const http::Head& head) override;
  bool body(std::string_view bytes) override;
  // After the call: the answer text of a plain body or a refusal's (empty when it
  // couldn't be read); for a relayed stream, a last event without blank line is
  // relayed here when the body came whole.
  std::string finish(http::Outcome outcome);

  int status() const { return status_code; }
  bool relaying() const { return streaming; }
  // The head came from the origin posted to, not from one a redirect led to.
  bool from_origin() const { return origin; }
  // After finish: what, if anything, kept the body from being read whole.
  Unread unread() const { return why_unread; }

 private:
  LockedString& session_id;
  std::function<void(std::string_view)> relay;
  const bool stores_session;
  bool origin = true;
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
  // The message's number in input (from 1), which a cancellation read after it finds
  // it by, also before it entered the registry; 0 when it has none.
  std::uint64_t line = 0;
  // Asked before a listen stream opens: whether it may run on for long outside the
  // bound on workers (false refuses the request); always when empty.
  std::function<bool()> linger;
};

// A worker's whole job: forwards one message text and writes what comes of it.
void forward(std::string message, std::shared_ptr<Bridge> bridge, const Call& call = {});

}  // namespace mcp
