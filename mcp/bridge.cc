#include "mcp/bridge.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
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
constexpr std::string_view ERROR_KEYS[] = {"code", "message"};

// The written id of a scanned member: as write() gives it, or compacted past the limits.
std::string written_id(std::string_view id) {
  if (const std::optional<json::Value> value = json::read(id)) return json::write(*value);
  return json::compact(id);
}

// An "error" as the scan found it: an object with an integer "code" and a string "message".
bool error_shaped(std::string_view error) {
  const json::Scan scanned = json::scan(error, ERROR_KEYS);
  if (!scanned.object || !scanned.members[0] || !scanned.members[1]) return false;
  const std::string_view code = *scanned.members[0];
  return !code.empty() && (code[0] == '-' || (code[0] >= '0' && code[0] <= '9')) &&
         code.find_first_of(".eE") == std::string_view::npos &&
         scanned.members[1]->starts_with('"');
}

// One message of an answer: its text, and a response's written id.
struct Piece {
  std::string_view text;
  std::optional<std::string> response_id;
};

// Of a text past the reader's limits that the scan found valid: its messages, when it is
// a message or a batch of nothing else. The same rules as json::rewrite's, read off the
// top level of each message.
std::optional<std::vector<Piece>> past_limits_pieces(std::string_view text) {
  std::vector<Piece> pieces;
  const auto message = [&](std::string_view part) {
    const json::Scan scanned = json::scan(part, MESSAGE_KEYS);
    if (!scanned.object) return false;
    const std::optional<std::string_view> id = scanned.members[0];
    const bool method = scanned.members[1].has_value();
    const bool result = scanned.members[2].has_value(), error = scanned.members[3].has_value();
    const std::optional<json::Value> version =
        scanned.members[4] ? json::read(*scanned.members[4]) : std::nullopt;
    if (!version || version->as_string() != "2.0") return false;
    if (method) {
      if (result || error) return false;
      pieces.push_back({part, std::nullopt});
      return true;
    }
    if (!id || result == error || (error && !error_shaped(*scanned.members[3]))) return false;
    pieces.push_back({part, written_id(*id)});
    return true;
  };
  if (!text.starts_with('[')) {
    if (!message(text)) return std::nullopt;
    return pieces;
  }
  const std::vector<json::WrittenPart> parts = json::written_parts(text);
  if (parts.empty()) return std::nullopt;
  for (const json::WrittenPart& part : parts) {
    if (!message(part.value)) return std::nullopt;
  }
  return pieces;
}

// Writes the messages of text (pieces, which lie in it) that the transfer may write: a
// response only to a request it carries, and once.
Relayed relay(Bridge& bridge, std::string& text, const std::vector<Piece>& pieces,
              const Awaited& awaited, std::optional<ToolPage> tools_page) {
  std::vector<std::string_view> kept;
  std::deque<std::string> learnt;  // lines changed on the way; kept views into them last
  bool responded = false, unchanged = true;
  for (const Piece& piece : pieces) {
    if (piece.response_id && awaited.owed) {
      const auto at = std::find(awaited.owed->begin(), awaited.owed->end(), *piece.response_id);
      if (at == awaited.owed->end()) {
        unchanged = false;
        continue;
      }
      awaited.owed->erase(at);
    }
    const bool response = piece.response_id && piece.response_id == awaited.id;
    responded = responded || response;
    // Learnt before the line goes out, so a call the agent makes after it finds its marks.
    if (response && tools_page) {
      std::string line = bridge.tool_headers.learn(std::string(piece.text), *tools_page);
      if (line != piece.text) {
        unchanged = false;
        kept.push_back(learnt.emplace_back(std::move(line)));
        continue;
      }
    }
    kept.push_back(piece.text);
  }
  if (kept.empty()) return Relayed::nothing;
  const bool array = text.starts_with('[');
  if (array && awaited.owed && !awaited.batch) {
    // A request that was no batch gets no array: each message goes as a line of its own.
    for (std::string_view line : kept) bridge.out.line(std::string(line));
  } else if (unchanged) {
    bridge.out.line(std::move(text));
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
  std::optional<json::Rewritten> answer = json::rewrite(text, {});
  if (!answer || !answer->message || !is_error_response_to(answer->text, awaited_id)) return false;
  out.line(std::move(answer->text));
  return true;
}

Relayed Bridge::answer(std::string_view text, const Awaited& awaited,
                       std::optional<ToolPage> tools_page) {
  // Rewritten without building the value, which would cost many times the text.
  static constexpr std::string_view VERSION[] = {"result", "protocolVersion"};
  std::optional<json::Rewritten> answer = json::rewrite(text, VERSION);
  if (!answer) {
    // JSON past the reader's limits is still the endpoint's message: it goes compacted.
    if (!json::scan(text).valid) return Relayed::nothing;
    std::string compacted = json::compact(text);
    const std::optional<std::vector<Piece>> pieces = past_limits_pieces(compacted);
    if (!pieces) return Relayed::nothing;
    return relay(*this, compacted, *pieces, awaited, tools_page);
  }
  // Standard output carries JSON-RPC messages only.
  if (!answer->message) return Relayed::nothing;
  if (answer->found && awaited.stores_version) {
    const std::optional<std::string_view> s = answer->found->as_string();
    if (s && usable_header_text(*s)) protocol_version.set(std::string(*s));
  }
  // Where the single pass found each message.
  const std::string_view written = answer->text;
  std::vector<Piece> pieces;
  pieces.reserve(answer->parts.size());
  for (std::size_t i = 0; i < answer->parts.size(); ++i) {
    const json::Rewritten::Part& part = answer->parts[i];
    Piece piece{written.substr(part.begin, part.end - part.begin), std::nullopt};
    if (part.response)
      piece.response_id = written.substr(part.id_begin, part.id_end - part.id_begin);
    pieces.push_back(std::move(piece));
  }
  return relay(*this, answer->text, pieces, awaited, tools_page);
}

}  // namespace mcp
