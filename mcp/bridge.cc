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

// A response, not a request of the endpoint's own that happens to share the id.
bool is_response_to(const json::Value& message, const json::Value& id) {
  const json::Value* its_id = message.find("id");
  return its_id != nullptr && *its_id == id && message.find("method") == nullptr &&
         (message.find("result") != nullptr || message.find("error") != nullptr);
}

bool responds_to(const json::Value& message, const json::Value& id) {
  if (const json::Array* batch = message.as_array()) {
    return std::any_of(batch->begin(), batch->end(),
                       [&](const json::Value& member) { return is_response_to(member, id); });
  }
  return is_response_to(message, id);
}

}  // namespace

bool Bridge::answer(std::string_view text, const json::Value* awaited) {
  std::optional<json::Value> value = json::read(text);
  if (!value) return false;
  if (const json::Value* result = value->find("result")) {
    if (const json::Value* version = result->find("protocolVersion")) {
      if (const std::string* s = version->as_string()) protocol_version.set(*s);
    }
  }
  write(*value);
  return awaited != nullptr && responds_to(*value, *awaited);
}
