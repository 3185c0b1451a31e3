#include "mcp/bridge.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "json/scan.h"
#include "mcp/before_blocking.h"
#include "mcp/message.h"

namespace mcp {

void Output::line(std::string text) {
  text.push_back('\n');
  std::unique_lock lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another thread's line is being written, perhaps into a pipe nobody empties.
    BeforeBlocking::now();
    lock.lock();
  }
  if (!closed.load(std::memory_order_acquire)) sink(text);
}

void Output::close(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex, std::defer_lock);
  // A line stuck in a pipe that nobody reads any more is no reason to stay.
  static_cast<void>(lock.try_lock_for(patience));
  closed.store(true, std::memory_order_release);
}

namespace {

// Whether the line goes into the descriptor without waiting: a pipe or socket with room
// takes a line of up to PIPE_BUF bytes whole (and a file or terminal takes any line).
bool takes_at_once(int fd, std::size_t size) {
  pollfd ready{fd, POLLOUT, 0};
  return size <= PIPE_BUF && ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
}

}  // namespace

Output::Sink Output::to_fd(int fd) {
  return [fd](std::string_view line) {
    if (!takes_at_once(fd, line.size())) BeforeBlocking::now();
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

// Writes the messages of the text that the transfer may write: a response only to a
// request it carries, and once.
Relayed relay(Bridge& bridge, Messages& messages, const Awaited& awaited,
              std::optional<ToolPage> tools_page) {
  std::vector<std::string_view> kept;
  std::deque<std::string> learnt;  // lines changed on the way; kept views into them last
  bool responded = false, unchanged = true;
  const std::string_view text = messages.text;
  for (std::size_t i = 0; i < messages.list.size(); ++i) {
    const Message& message = messages.list[i];
    const std::string_view piece = message.span.of(text);
    if (message.response_id && awaited.owed) {
      const auto at = std::find(awaited.owed->begin(), awaited.owed->end(), *message.response_id);
      if (at == awaited.owed->end()) {
        unchanged = false;
        continue;
      }
      awaited.owed->erase(at);
    }
    const bool response = message.response_id && message.response_id == awaited.id;
    responded = responded || response;
    // Learnt before the line goes out, so a call the agent makes after it finds its marks.
    if (response && tools_page) {
      std::string line = bridge.tool_headers.learn(std::string(piece), *tools_page);
      if (line != piece) {
        unchanged = false;
        kept.push_back(learnt.emplace_back(std::move(line)));
        continue;
      }
    }
    kept.push_back(piece);
  }
  if (kept.empty()) return Relayed::nothing;
  const bool array = messages.batch;
  if (array && awaited.owed && !awaited.batch) {
    // A request that was no batch gets no array: each message goes as a line of its own.
    for (std::string_view line : kept) bridge.out.line(std::string(line));
  } else if (unchanged) {
    bridge.out.line(std::move(messages.text));
  } else if (!array) {
    bridge.out.line(std::string(kept.front()));
  } else {
    std::string batch = "[";
    for (std::string_view line : kept) {
      if (batch.size() > 1) batch += ',';
      batch += line;
    }
    bridge.out.line(batch + "]");
  }
  return responded ? Relayed::response : Relayed::message;
}

}  // namespace

bool Bridge::answer_error(std::string_view text, std::string_view awaited_id) {
  // An error response to the awaited request alone, and nothing else.
  std::optional<Messages> answer = read_messages(text);
  if (!answer || answer->batch || answer->list.empty()) return false;
  const Message& message = answer->list[0];
  if (!message.error || message.response_id != awaited_id) return false;
  out.line(std::move(answer->text));
  return true;
}

Relayed Bridge::answer(std::string_view text, const Awaited& awaited,
                       std::optional<ToolPage> tools_page) {
  // Rewritten without building the value, which would cost many times the text.
  std::optional<Messages> answer = read_messages(text);
  if (!answer) {
    // JSON past the reader's limits is still the endpoint's message: it goes compacted.
    if (!json::scan(text).valid) return Relayed::nothing;
    Messages compacted = compacted_messages(json::compact(text));
    return relay(*this, compacted, awaited, tools_page);
  }
  // Standard output carries JSON-RPC messages only.
  if (answer->list.empty()) return Relayed::nothing;
  if (!answer->protocol_version.empty() && awaited.stores_version) {
    const std::optional<json::Value> version =
        json::read(answer->protocol_version.of(answer->text));
    const std::optional<std::string_view> s = version ? version->as_string() : std::nullopt;
    if (s && usable_header_text(*s)) protocol_version.set(std::string(*s));
  }
  return relay(*this, *answer, awaited, tools_page);
}

}  // namespace mcp
