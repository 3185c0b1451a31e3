#pragma once
// The reading of an answer, for the bridge's worker and for --check alike: the
// media-type rules, the body limit, which statuses keep their body, and the reader
// that keeps a plain body within the limit and hands a 200 event stream on event by
// event as it comes. Runs on the calling thread of the HTTP client.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/bridge.h"
#include "mcp/event_stream.h"
#include "mcp/http/exchange.h"

namespace mcp {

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

// What kept a 200 answer from bringing the response to a request.
enum class Unread {
  none,       // read whole, and it held no response to the request
  empty,      // read whole, and empty (a stream without one event with data)
  cut_off,    // the connection failed, or a gzip body broke off
  too_large,  // a plain body, or an event-stream line or event, over the body limit
  timed_out,  // the call limit ran out while the body came in
  not_utf8,   // a plain body of no text media type that isn't UTF-8
};

// Reads one answer: stores a usable session id from the head of the origin posted to
// (unless told not to: a message of the revision without sessions), keeps a plain body
// within BODY_LIMIT, and relays a 200 event stream event by event as it comes, each
// line and each event within BODY_LIMIT.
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
  // The head says the body is over BODY_LIMIT: it is not read.
  bool refused_at_head() const { return over_limit && received == 0; }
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

}  // namespace mcp
