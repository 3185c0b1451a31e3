#include "mcp/bridge.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

void Output::line(std::string text) {
  text.push_back('\n');
  std::scoped_lock lock(mutex);
  sink(text);
}

Output::Sink Output::to_fd(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // An agent may hand us a non-blocking pipe: wait until it takes more.
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        return;
      }
      if (n <= 0) return;  // the agent went away: nothing to tell anyone
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

Bridge::Bridge(std::string url, std::string key, std::unique_ptr<http::Client> agent,
               Output::Sink out)
    : url(std::move(url)), key(std::move(key)), agent(std::move(agent)), out(std::move(out)) {}

void Bridge::write(const json::Value& value) { out.line(json::write(value)); }

void Bridge::fail(std::optional<json::Value> id, std::string_view message) {
  json::Object error;
  error.set("code", -32000);
  error.set("message", message);
  json::Object reply;
  reply.set("jsonrpc", "2.0");
  reply.set("id", id ? std::move(*id) : json::Value());
  reply.set("error", std::move(error));
  write(reply);
}

namespace {

// A response to the request whose written id this is, not a request of the endpoint's
// own that happens to share the id.
bool is_response_to(std::string_view message, std::string_view id) {
  bool same_id = false, outcome = false, request = false;
  for (const json::WrittenPart& member : json::written_parts(message)) {
    if (member.key == "\"id\"") same_id = member.value == id;
    if (member.key == "\"result\"" || member.key == "\"error\"") outcome = true;
    if (member.key == "\"method\"") request = true;
  }
  return same_id && outcome && !request;
}

// The written text holds no repeated key, so a member's written value stands for it.
bool responds_to(std::string_view message, std::string_view id) {
  if (message.starts_with('[')) {
    std::vector<json::WrittenPart> batch = json::written_parts(message);
    return std::any_of(batch.begin(), batch.end(), [&](const json::WrittenPart& element) {
      return is_response_to(element.value, id);
    });
  }
  return is_response_to(message, id);
}

// An error response to the request whose written id this is, and nothing else.
bool is_error_response_to(std::string_view message, std::string_view id) {
  if (!message.starts_with('{')) return false;
  bool same_id = false, error = false, other = false;
  for (const json::WrittenPart& member : json::written_parts(message)) {
    if (member.key == "\"id\"") same_id = member.value == id;
    if (member.key == "\"error\"") error = member.value.starts_with('{');
    if (member.key == "\"result\"" || member.key == "\"method\"") other = true;
  }
  return same_id && error && !other;
}

}  // namespace

bool Bridge::answer_error(std::string_view text, const json::Value& awaited) {
  std::optional<json::Rewritten> answer = json::rewrite(text, {});
  if (!answer || !is_error_response_to(answer->text, json::write(awaited))) return false;
  out.line(std::move(answer->text));
  return true;
}

bool Bridge::answer(std::string_view text, const json::Value* awaited,
                    std::optional<ToolPage> tools_page) {
  // Rewritten without building the value, which would cost many times the text.
  static constexpr std::string_view VERSION[] = {"result", "protocolVersion"};
  std::optional<json::Rewritten> answer = json::rewrite(text, VERSION);
  if (!answer) return false;
  if (answer->found) {
    if (const auto s = answer->found->as_string()) protocol_version.set(std::string(*s));
  }
  const bool replied = awaited != nullptr && responds_to(answer->text, json::write(*awaited));
  // Learnt before the line goes out, so a call the agent makes after it finds its marks.
  if (replied && tools_page)
    answer->text = tool_headers.learn(std::move(answer->text), *tools_page);
  out.line(std::move(answer->text));
  return replied;
}
