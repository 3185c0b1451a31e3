#pragma once
// The bridge's one shared record: the endpoint settings, the HTTP client, the two
// values the endpoint hands out, and standard output. Safe for concurrent use from
// any number of threads; each lock is held for one copy or one output line only,
// so no thread ever holds two of them or one across network I/O.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcp/http/client.h"
#include "mcp/in_flight.h"
#include "mcp/tool_headers.h"

namespace mcp {

class LockedString {  // empty or one string; replaced whole, never cleared
 public:
  std::optional<std::string> get() const {
    std::scoped_lock lock(mutex);
    return value;
  }
  void set(std::string text) {
    std::scoped_lock lock(mutex);
    value = std::move(text);
  }

 private:
  mutable std::mutex mutex;
  std::optional<std::string> value;
};

// Standard output, or whatever sink stands for it: one whole line per call.
class Output {
 public:
  // Takes one complete line (line feed included) and delivers it or fails silently.
  using Sink = std::function<void(std::string_view line)>;

  explicit Output(Sink sink) : sink(std::move(sink)) {}
  // Writes the text and a line feed, flushed, while holding the lock; nothing once
  // closed.
  void line(std::string text);
  // Closes the output once the line being written (if any) is out, waiting for it at
  // most this long: no line is left half-written, and later lines go nowhere.
  void close(std::chrono::milliseconds patience);

  // A sink over a file descriptor, unbuffered; write errors (a closed pipe) are ignored.
  static Sink to_fd(int fd);

 private:
  std::timed_mutex mutex;
  std::atomic<bool> closed{false};  // also set without the lock, when a line is stuck
  Sink sink;
};

// A value that the bridge keeps to send back as a header (a session id, a protocol
// version) only when it is visible ASCII and tab, so it can never break a request.
bool usable_header_text(std::string_view value);

// The JSON-RPC error codes of the bridge's replies.
inline constexpr int SERVER_ERROR = -32000;  // the exchange with Corvane failed
inline constexpr int PARSE_ERROR = -32700;   // the agent's line isn't JSON

// The request an answer is read for, and what the answer may change.
struct Awaited {
  // The request's id as written: by write() when it is within the reader's limits,
  // compacted when past them; nullopt when nothing awaits a response.
  std::optional<std::string> id;
  // The answer came from the origin posted to, for a message of the revision with
  // sessions: its "protocolVersion" may be stored.
  bool stores_version = true;
  // When set, the written ids of the requests the transfer carries that are still owed
  // a response: a response under any other id is not written, and each one written
  // takes its id out. Unset, every response goes.
  std::vector<std::string>* owed = nullptr;
  // The agent's message was a batch: an array that answers it goes as one line. An array
  // answering anything else (with owed set) goes as a line for each message.
  bool batch = false;
};

// What answer() did with a text.
enum class Relayed {
  nothing,   // not written: not JSON, or JSON that is no JSON-RPC message
  message,   // written, and no response to the awaited request
  response,  // written, and the response to it
};

struct Bridge {
  // log takes the lines on failed exchanges (standard error); by default they go nowhere.
  Bridge(
      std::string url, std::string key, std::unique_ptr<http::Client> agent, Output::Sink out,
      Output::Sink log = [](std::string_view) {});

  const std::string url;
  const std::string key;
  const std::unique_ptr<http::Client> agent;
  LockedString session_id;
  LockedString protocol_version;
  InFlight in_flight;
  ToolHeaders tool_headers;
  Output out;
  // One line per failed exchange, in technical words, for the agent's log of our
  // standard error; never the key.
  Output log;

  // One compact JSON line on the output.
  void write(const json::Value& value);
  // A JSON-RPC error reply with this code for this id (null when absent).
  void fail(std::optional<json::Value> id, std::string_view message, int code = SERVER_ERROR);
  // The same for an id given as its written (or compacted) text.
  void fail_written(std::string_view id, std::string_view message, int code = SERVER_ERROR);
  // Relays one JSON text from the endpoint, when it is a JSON-RPC 2.0 message (its
  // "jsonrpc" is "2.0") or a batch of them; anything else (not JSON, or JSON such as
  // null, 42, {} or a message of another version) is dropped. It goes in
  // compact form: written by json::write's rules, or, past the reader's limits (nested
  // deeper than 127 levels, a number beyond a double), compacted as it stands. Notes the
  // "protocolVersion" of a "result" within the limits, when it is usable header text and
  // awaited allows it, before the line goes out. A message is a request or notification
  // (a "method", neither "result" nor "error") or a response (an "id" and exactly one of
  // a "result" and an "error" object with an integer "code" and a string "message");
  // the response to the awaited request is one under its "id". Responses go as
  // awaited.owed allows. When the request was a
  // tools/list of the revision without sessions (tools_page), its response teaches
  // tool_headers first and goes out without the tools it drops.
  Relayed answer(std::string_view text, const Awaited& awaited = {},
                 std::optional<ToolPage> tools_page = std::nullopt);
  // Relays the text of a refused request only when it is a JSON-RPC 2.0 error response
  // to it: an "error" object under the request's written id, without "result" or "method".
  // True when it did; otherwise nothing is written.
  bool answer_error(std::string_view text, std::string_view awaited_id);
};

}  // namespace mcp
