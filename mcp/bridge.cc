#include "mcp/bridge.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "json/scan.h"

namespace mcp {

void Output::line(std::string text) {
  text.push_back('\n');
  std::scoped_lock lock(mutex);
  if (!closed.load(std::memory_order_acquire)) sink(text);
}

void Output::close(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex, std::defer_lock);
  // A line stuck in a pipe that nobody reads any more is no reason to stay.
  static_cast<void>(lock.try_lock_for(patience));
  closed.store(true, std::memory_order_release);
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
  fail_written(id ? json::write(*id) : "null", message, code);
}

void Bridge::fail_written(std::string_view id, std::string_view message, int code) {
  json::Object error;
  error.set("code", code);
  error.set("message", message);
  // Put together as text: an id past the reader's limits is no value.
  out.line(R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":)" + json::write(error) +
           "}");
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

// What a scan finds of a message past the reader's limits.
constexpr std::string_view MESSAGE_KEYS[] = {"id", "method", "result", "error", "jsonrpc"};

// The written id of a scanned member: as write() gives it, or compacted past the limits.
std::string written_id(std::string_view id) {
  if (const std::optional<json::Value> value = json::read(id)) return json::write(*value);
  return json::compact(id);
}

// Of a text past the reader's limits that the scan found valid: whether it is a message,
// or a batch of nothing else, and whether it responds to the awaited id. The same rules
// as json::rewrite's, read off the top level of each message.
Relayed past_limits_kind(std::string_view text, const std::optional<std::string>& awaited) {
  bool responds = false;
  const auto message = [&](std::string_view part) {
    const json::Scan scanned = json::scan(part, MESSAGE_KEYS);
    if (!scanned.object) return false;
    const std::optional<std::string_view> id = scanned.members[0];
    const bool method = scanned.members[1].has_value();
    const bool outcome = scanned.members[2] || scanned.members[3];
    if (awaited && id && outcome && !method && written_id(*id) == *awaited) responds = true;
    const std::optional<json::Value> version =
        scanned.members[4] ? json::read(*scanned.members[4]) : std::nullopt;
    return version && version->as_string() == "2.0" && (method || (id && outcome));
  };
  bool all = false;
  if (text.starts_with('[')) {
    const std::vector<json::WrittenPart> parts = json::written_parts(text);
    all =
        !parts.empty() && std::all_of(parts.begin(), parts.end(),
                                      [&](const json::WrittenPart& p) { return message(p.value); });
  } else {
    all = message(text);
  }
  if (!all) return Relayed::nothing;
  return responds ? Relayed::response : Relayed::message;
}

// Takes out of owed the ids of the responses in a written (or compacted) text.
void settle_owed(std::string_view text, std::vector<std::string>& owed) {
  const auto settle = [&](std::string_view message) {
    std::optional<std::string_view> id;
    bool outcome = false, method = false;
    for (const json::WrittenPart& member : json::written_parts(message)) {
      if (member.key == R"("id")") id = member.value;
      if (member.key == R"("result")" || member.key == R"("error")") outcome = true;
      if (member.key == R"("method")") method = true;
    }
    if (!id || !outcome || method) return;
    const auto at = std::find(owed.begin(), owed.end(), written_id(*id));
    if (at != owed.end()) owed.erase(at);
  };
  if (!text.starts_with('[')) return settle(text);
  for (const json::WrittenPart& element : json::written_parts(text)) settle(element.value);
}

}  // namespace

bool Bridge::answer_error(std::string_view text, std::string_view awaited_id) {
  std::optional<json::Rewritten> answer = json::rewrite(text, {});
  if (!answer || !answer->message || !is_error_response_to(answer->text, awaited_id)) return false;
  out.line(std::move(answer->text));
  return true;
}

Relayed Bridge::answer(std::string_view text, const Awaited& awaited,
                       std::optional<ToolPage> tools_page) {
  // Rewritten without building the value, which would cost many times the text.
  static constexpr std::string_view VERSION[] = {"result", "protocolVersion"};
  // Whether it answers the awaited request comes from the same pass.
  std::optional<json::Rewritten> answer =
      awaited.id ? json::rewrite(text, VERSION, *awaited.id) : json::rewrite(text, VERSION);
  if (!answer) {
    // JSON past the reader's limits is still the endpoint's message: it goes compacted.
    if (!json::scan(text).valid) return Relayed::nothing;
    std::string compacted = json::compact(text);
    const Relayed kind = past_limits_kind(compacted, awaited.id);
    if (kind == Relayed::nothing) return kind;
    if (awaited.owed) settle_owed(compacted, *awaited.owed);
    out.line(std::move(compacted));
    return kind;
  }
  // Standard output carries JSON-RPC messages only.
  if (!answer->message) return Relayed::nothing;
  if (answer->found && awaited.stores_version) {
    const std::optional<std::string_view> s = answer->found->as_string();
    if (s && usable_header_text(*s)) protocol_version.set(std::string(*s));
  }
  // Learnt before the line goes out, so a call the agent makes after it finds its marks.
  if (answer->responds && tools_page)
    answer->text = tool_headers.learn(std::move(answer->text), *tools_page);
  if (awaited.owed) settle_owed(answer->text, *awaited.owed);
  out.line(std::move(answer->text));
  return answer->responds ? Relayed::response : Relayed::message;
}

}  // namespace mcp
