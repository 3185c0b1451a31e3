#include "mcp/bridge.h"

#include <poll.h>
#include <unistd.h>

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

void Bridge::answer(std::string_view text) {
  // Rewritten without building the value, which would cost many times the text.
  static constexpr std::string_view VERSION[] = {"result", "protocolVersion"};
  std::optional<json::Rewritten> answer = json::rewrite(text, VERSION);
  if (!answer) return;
  if (answer->found) {
    if (const std::string* s = answer->found->as_string()) protocol_version.set(*s);
  }
  out.line(std::move(answer->text));
}
