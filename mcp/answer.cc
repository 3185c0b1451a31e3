#include "mcp/answer.h"

#include <cctype>
#include <utility>

#include "text/text.h"

namespace mcp {

namespace {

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

// Whether a Content-Length value is a length over limit (digits past any figure
// included); a value that isn't digits says nothing.
bool longer_than(std::optional<std::string_view> content_length, std::size_t limit) {
  if (!content_length || content_length->empty()) return false;
  std::size_t length = 0;
  for (char c : *content_length) {
    if (c < '0' || c > '9') return false;
    if (length > limit) continue;  // already over: the rest are digits or not
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  return length > limit;
}

}  // namespace

bool is_event_stream(std::optional<std::string_view> content_type) {
  return content_type && usable_header_text(*content_type) &&
         starts_with_any_case(*content_type, EVENT_STREAM);
}

bool is_text_media(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view media = content_type->substr(0, content_type->find(';'));
  return starts_with_any_case(media, "text/");
}

bool is_refusal(int status) { return (status < 200 || status > 299) && status != 401; }

void AnswerReader::head(const http::Head& head) {
  status_code = head.status;
  // Stored before the status counts: error answers hand out session ids too.
  // Only the origin posted to hands out the session: one that a redirect led to
  // would otherwise have its id sent to the endpoint with every later call.
  origin = head.from_origin;
  std::optional<std::string_view> session = head.find("mcp-session-id");
  if (stores_session && head.from_origin && session && usable_header_text(*session)) {
    session_id.set(std::string(*session));
  }
  std::optional<std::string_view> content_type = head.find("content-type");
  text_media = is_text_media(content_type);
  streaming = status_code == 200 && is_event_stream(content_type);
  keep_body = (status_code == 200 && !streaming) || is_refusal(status_code);
  // A body that says it is over the limit is refused at its head, unread.
  if (keep_body && longer_than(head.find("content-length"), BODY_LIMIT)) over_limit = true;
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

}  // namespace mcp
