#include "mcp/forward.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

bool visible_ascii_or_tab(std::string_view value) {
  for (char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

constexpr std::string_view EVENT_STREAM = "text/event-stream";
constexpr std::string_view DATA_PREFIX = "data:";

}  // namespace

std::string_view strip_terminator(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

bool is_synchronous(std::string_view line) {
  return line.find("\"initialize\"") != std::string_view::npos;
}

std::optional<json::Value> request_id(const json::Value& message) {
  if (const json::Value* id = message.find("id")) return *id;
  return std::nullopt;
}

bool is_request(const json::Value& message) {
  return message.find("id") != nullptr && message.find("method") != nullptr;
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

bool usable_header_text(std::string_view value) { return visible_ascii_or_tab(value); }

bool is_event_stream(std::optional<std::string_view> content_type) {
  return content_type && visible_ascii_or_tab(*content_type) &&
         content_type->starts_with(EVENT_STREAM);
}

bool is_text_media(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view media = content_type->substr(0, content_type->find(';'));
  return media.starts_with("text/");
}

std::string other_status_message(int status) {
  return "Corvane answered " + std::to_string(status) + ".";
}

std::optional<std::string> data_payload(std::string_view line) {
  if (!line.starts_with(DATA_PREFIX)) return std::nullopt;
  line.remove_prefix(DATA_PREFIX.size());
  // Only a line with invalid bytes needs a repaired copy.
  std::string repaired;
  if (!text::valid_utf8(line)) line = repaired = text::lossy_utf8(line);
  std::string_view payload = text::trim_white_space(line);
  if (payload.empty()) return std::nullopt;
  return std::string(payload);
}

std::vector<std::string> EventStream::feed(std::string_view bytes) {
  std::vector<std::string> payloads;
  const auto take = [&](std::string_view line) {
    if (std::optional<std::string> payload = data_payload(line)) {
      payloads.push_back(std::move(*payload));
    }
  };
  for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n')) {
    if (pending.empty()) {
      take(bytes.substr(0, lf));
    } else {
      pending.append(bytes.substr(0, lf));
      take(pending);
      pending.clear();
    }
    bytes.remove_prefix(lf + 1);
  }
  pending.append(bytes);
  return payloads;
}

std::optional<std::string> EventStream::finish() {
  std::string last = std::exchange(pending, {});
  return data_payload(last);
}

void AnswerReader::head(const http::Head& head) {
  status_code = head.status;
  // Stored before the status counts: error answers hand out session ids too.
  std::optional<std::string_view> session = head.find("mcp-session-id");
  if (session && usable_header_text(*session)) session_id.set(std::string(*session));
  std::optional<std::string_view> content_type = head.find("content-type");
  text_media = is_text_media(content_type);
  streaming = status_code == 200 && is_event_stream(content_type);
  keep_body = status_code == 200 && !streaming;
}

bool AnswerReader::body(std::string_view bytes) {
  if (over_limit) return false;
  const std::size_t room = BODY_LIMIT - received;
  if (bytes.size() > room) {
    bytes = bytes.substr(0, room);
    over_limit = true;
  }
  received += bytes.size();
  if (streaming) {
    // Each data line goes out as soon as its line feed is in, so the endpoint's
    // notifications and requests reach the agent while the call still runs.
    for (const std::string& payload : stream.feed(bytes)) relay(payload);
  } else if (keep_body) {
    text.append(bytes);
  }
  return !over_limit;
}

std::string AnswerReader::finish(http::Outcome outcome) {
  std::string body = std::exchange(text, {});
  if (outcome != http::Outcome::complete || over_limit) return {};
  if (streaming) {
    if (std::optional<std::string> payload = stream.finish()) relay(*payload);
    return {};
  }
  if (text::valid_utf8(body)) return body;
  if (text_media) return text::lossy_utf8(body);
  return {};
}

void forward(std::string message, std::shared_ptr<Bridge> bridge) {
  const std::optional<json::Value> parsed = json::read(message);
  if (!parsed) return;
  std::optional<json::Value> id = request_id(*parsed);
  const bool request = is_request(*parsed);

  // Each stored value is copied under its own lock, one after the other.
  std::optional<std::string> session = bridge->session_id.get();
  std::optional<std::string> version = bridge->protocol_version.get();
  std::vector<http::Header> headers = request_headers(bridge->key, session, version);

  const auto fail = [&](std::string_view text) {
    if (request) bridge->fail(std::move(id), text);
  };
  // A key that would break the request head is never sent anywhere.
  for (const http::Header& header : headers) {
    if (!http::valid_field_value(header.value)) return fail(TRANSPORT_FAILURE);
  }

  AnswerReader reader(bridge->session_id, [&](std::string_view text) { bridge->answer(text); });
  const http::Outcome outcome = bridge->agent->post(bridge->url, headers, message, reader);
  if (outcome == http::Outcome::no_answer) return fail(TRANSPORT_FAILURE);
  const std::string text = reader.finish(outcome);

  switch (reader.status()) {
    case 200:
      if (!reader.relaying()) bridge->answer(text);
      break;
    case 202:
      break;
    case 401:
      fail(REJECTED_KEY);
      break;
    default:
      fail(other_status_message(reader.status()));
  }
}
