#include "mcp/event_stream.h"

#include <utility>

#include "text/text.h"

namespace mcp {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Where the first CR or LF lies, or npos. Two scans for one byte each, rather than
// find_first_of, which looks each byte up in the set: a 5 MB data line is common (a
// screenshot), and that lookup cost more than the rest of its way through the bridge.
std::size_t line_end(std::string_view bytes) {
  const std::size_t lf = bytes.find('\n');
  const std::size_t cr = bytes.substr(0, lf).find('\r');
  return cr != std::string_view::npos ? cr : lf;
}

// The start of a line, enough to tell its field: a "data" field with or without value.
bool is_data_line(std::string_view start) { return start.starts_with("data:") || start == "data"; }

// An event's data as the agent gets it, or nullopt when nothing is left of it.
std::optional<std::string> payload_of(std::string data) {
  if (!text::valid_utf8(data)) data = text::lossy_utf8(data);
  const std::string_view trimmed = text::trim_white_space(data);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.size() == data.size()) return data;
  return std::string(trimmed);
}

}  // namespace

std::vector<std::string> EventStream::feed(std::string_view bytes) {
  std::vector<std::string> payloads;
  while (!bytes.empty()) {
    if (std::exchange(after_cr, false) && bytes.front() == '\n') {
      bytes.remove_prefix(1);
      continue;
    }
    const std::size_t end = line_end(bytes);
    const std::string_view part = bytes.substr(0, end);
    if (!skipping && pending.size() + part.size() > limit) {
      // Only this line goes; the stream goes on after its end.
      std::string start = pending.substr(0, 8);
      start.append(part.substr(0, 8));
      if (first_line && start.starts_with(BYTE_ORDER_MARK)) start.erase(0, 3);
      skipping = true;
      skipping_data = is_data_line(start);
      std::string().swap(pending);
    }
    if (end == std::string_view::npos) {
      if (!skipping) pending.append(part);
      break;
    }
    if (skipping) {
      dropped_any = true;
      if (skipping_data) take_data_too_large();
      first_line = false;
    } else if (pending.empty()) {
      take_line(part, payloads);
    } else {
      pending.append(part);
      take_line(pending, payloads);
    }
    pending.clear();
    skipping = skipping_data = false;
    after_cr = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
  }
  return payloads;
}

std::optional<std::string> EventStream::finish() {
  // The body ended whole: what it ended in is a last line, and its event the last.
  std::vector<std::string> payloads;
  if (skipping) {
    dropped_any = true;
    if (skipping_data) take_data_too_large();
  } else if (!pending.empty()) {
    take_line(pending, payloads);
  }
  std::string().swap(pending);
  skipping = skipping_data = after_cr = false;
  end_event(payloads);
  if (payloads.empty()) return std::nullopt;
  return std::move(payloads.front());
}

void EventStream::take_line(std::string_view line, std::vector<std::string>& payloads) {
  if (std::exchange(first_line, false) && line.starts_with(BYTE_ORDER_MARK)) {
    line.remove_prefix(BYTE_ORDER_MARK.size());
  }
  if (line.empty()) return end_event(payloads);
  if (line.front() == ':') return;  // a comment
  const std::size_t colon = line.find(':');
  // "event", "id", "retry" and unknown fields carry no message.
  if (line.substr(0, colon) != "data") return;
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  take_data(value);
}

void EventStream::take_data(std::string_view value) {
  if (event_too_large) return;
  const std::size_t joined = data.size() + (has_data ? 1 : 0) + value.size();
  if (joined > limit) return take_data_too_large();
  if (has_data) data.push_back('\n');
  data.append(value);
  has_data = true;
}

void EventStream::take_data_too_large() {
  event_too_large = true;
  dropped_any = true;
  std::string().swap(data);
}

void EventStream::end_event(std::vector<std::string>& payloads) {
  const bool too_large = std::exchange(event_too_large, false);
  const bool had_data = std::exchange(has_data, false);
  std::string joined = std::exchange(data, {});
  if (too_large || !had_data) return;
  if (std::optional<std::string> payload = payload_of(std::move(joined))) {
    payloads.push_back(std::move(*payload));
  }
}

}  // namespace mcp
