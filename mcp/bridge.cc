#include "mcp/bridge.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace mcp {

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

bool usable_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

Bridge::Bridge(std::string url, std::string key, std::unique_ptr<http::Client> agent,
               Output::Sink out, Output::Sink log)
    : url(std::move(url)),
      key(std::move(key)),
      agent(std::move(agent)),
      out(std::move(out)),
      log(std::move(log)) {}

void Bridge::write(const json::Value& value) { out.line(json::write(value)); }

void Bridge::fail(std::optional<json::Value> id, std::string_view message, int code) {
  json::Object error;
  error.set("code", code);
  error.set("message", message);
  json::Object reply;
  reply.set("jsonrpc", "2.0");
  reply.set("id", id ? std::move(*id) : json::Value());
  reply.set("error", std::move(error));
  write(reply);
}

namespace {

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
  // Whether it answers the awaited request comes from the same pass.
  std::optional<json::Rewritten> answer = json::rewrite(text, VERSION, awaited);
  if (!answer) return false;
  if (answer->found) {
    const std::optional<std::string_view> s = answer->found->as_string();
    if (s && usable_header_text(*s)) protocol_version.set(std::string(*s));
  }
  // Learnt before the line goes out, so a call the agent makes after it finds its marks.
  if (answer->responds && tools_page)
    answer->text = tool_headers.learn(std::move(answer->text), *tools_page);
  out.line(std::move(answer->text));
  return answer->responds;
}

}  // namespace mcp
