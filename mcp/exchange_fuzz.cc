// libFuzzer target of the whole exchange: generated agent lines go through the real
// input loop (one worker, so a run is deterministic) and mcp::forward to a scripted
// endpoint that answers each POST with a generated status, head, framing and body,
// whole, cut short or left open. What must always hold, whatever the endpoint does:
//   - every request (a message with "id" and "method", alone or in a batch) gets
//     exactly one reply, a line that isn't JSON exactly one parse error;
//   - every line on standard output is one compact JSON-RPC message or batch of them,
//     and no message of the endpoint is written twice, nor changed but for white space;
//   - every message written is well-formed: a request or notification has neither
//     "result" nor "error", a response exactly one, and an "error" is an object with an
//     integer "code" and a string "message";
//   - a response of the endpoint is written only to a request of the transfer that
//     carried it (so once), and an array only to a batch;
//   - every line that is JSON is posted once, byte for byte, in input order;
//   - a request settles only once its reply is written;
//   - a 2025 request carries the session id that the origin last handed out to a
//     2025 answer, and never a protocol version from a 2026 answer or another origin;
//   - once every request of a transfer has its reply, the transfer is ended: a
//     stream left open holds nothing;
//   - at the end, the session handed out (if any) is ended once, with its id;
//   - every line on standard error is one line without raw control characters.
// A failure prints the run (lines, answers, output) and aborts. The harness keeps
// only the state of one run; libFuzzer's -rss_limit_mb and -malloc_limit_mb bound it.
//
// Each CORVANE_EXCHANGE_FUZZ_* switch below is a rule the bridge came to keep later
// than the others. A rule that the bridge breaks again can be set to 0 while it is
// mended: the inputs that break it are then left out (or the one check skipped), so
// the target stays green and every other rule checked. CMake's
// CORVANE_EXCHANGE_FUZZ_RULES turns one on from outside: -DCORVANE_EXCHANGE_FUZZ_RULES=LONG_IDS.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/scan.h"
#include "mcp/bridge.h"
#include "mcp/forward.h"
#include "mcp/http/client.h"
#include "mcp/input_line.h"
#include "mcp/request_metadata.h"
#include "mcp/session_end.h"
#include "mcp/workers.h"
#include "text/text.h"

// A transfer ends once every request it carries has its reply.
#ifndef CORVANE_EXCHANGE_FUZZ_STREAMS_END
#define CORVANE_EXCHANGE_FUZZ_STREAMS_END 1
#endif
// A line that isn't UTF-8 gets one reply, and reading goes on.
#ifndef CORVANE_EXCHANGE_FUZZ_NON_UTF8_LINES
#define CORVANE_EXCHANGE_FUZZ_NON_UTF8_LINES 1
#endif
// Request ids beyond 64 bits, and past the reader's limits, come back unchanged.
#ifndef CORVANE_EXCHANGE_FUZZ_LONG_IDS
#define CORVANE_EXCHANGE_FUZZ_LONG_IDS 1
#endif
// A batch whose exchange fails gets one error reply for each request in it.
#ifndef CORVANE_EXCHANGE_FUZZ_BATCH_FAILURES
#define CORVANE_EXCHANGE_FUZZ_BATCH_FAILURES 1
#endif
// A body that is JSON but no JSON-RPC message is not written.
#ifndef CORVANE_EXCHANGE_FUZZ_NON_MESSAGE_BODIES
#define CORVANE_EXCHANGE_FUZZ_NON_MESSAGE_BODIES 1
#endif
// The endpoint's messages reach the agent unchanged but for white space: numbers of any
// length keep their digits.
#ifndef CORVANE_EXCHANGE_FUZZ_RELAYED_UNCHANGED
#define CORVANE_EXCHANGE_FUZZ_RELAYED_UNCHANGED 1
#endif
// A 2026-07-28 answer, or another origin's, never changes the stored session.
#ifndef CORVANE_EXCHANGE_FUZZ_SESSION_KEPT
#define CORVANE_EXCHANGE_FUZZ_SESSION_KEPT 1
#endif
// Standard error's lines hold no raw control or bidirectional formatting character.
#ifndef CORVANE_EXCHANGE_FUZZ_STDERR_ESCAPED
#define CORVANE_EXCHANGE_FUZZ_STDERR_ESCAPED 1
#endif
// A transfer writes only well-formed responses to the requests it carries, each once.
#ifndef CORVANE_EXCHANGE_FUZZ_OWN_RESPONSES
#define CORVANE_EXCHANGE_FUZZ_OWN_RESPONSES 1
#endif

namespace {

namespace http = mcp::http;

constexpr std::string_view URL = "http://127.0.0.1:1/mcp";
constexpr std::string_view VERSION_2026 = "2026-07-28";
constexpr std::string_view VERSION_ELSEWHERE = "1999-elsewhere";

// One line of the agent's input and what the bridge owes it.
struct AgentLine {
  std::string raw;                    // as read, terminator included
  std::vector<std::string> requests;  // the written ids of the requests it holds
  bool batch = false;
  bool posted = false;
};

// What the scripted endpoint did with one POST, for the account of a failed run.
struct Answer {
  std::string head;
  std::string body;
  std::string end;
};

struct Run;
[[noreturn]] void fail(const Run& run, const char* what);

std::string digits(std::uint64_t n) { return std::to_string(n); }

// A marker in every message of the endpoint, so that the output tells its lines from
// the bridge's own and shows a message written twice.
std::string marker(std::uint64_t n) { return "@" + digits(n) + "@"; }

// The JSON text without the white space between its tokens.
std::string without_white_space(std::string_view text) {
  std::string compact;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      continue;
    }
    compact += c;
  }
  return compact;
}

bool is_compact(std::string_view text) { return without_white_space(text) == text; }

// The markers in a line, in order.
std::vector<std::uint64_t> markers_in(std::string_view line) {
  std::vector<std::uint64_t> found;
  for (std::size_t at = line.find('@'); at != std::string_view::npos;) {
    std::size_t end = at + 1;
    std::uint64_t n = 0;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9' && end - at < 18) {
      n = n * 10 + static_cast<std::uint64_t>(line[end] - '0');
      ++end;
    }
    if (end > at + 1 && end < line.size() && line[end] == '@') {
      found.push_back(n);
      at = line.find('@', end + 1);
    } else {
      at = line.find('@', at + 1);
    }
  }
  return found;
}

// A raw C0 control, DEL, a C1 control or a bidirectional formatting character.
bool has_raw_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;
    if (c == 0xE2 && next(1) == 0x80 && next(2) >= 0xAA && next(2) <= 0xAE) return true;
    if (c == 0xE2 && next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9) return true;
  }
  return false;
}

// One fuzz run: the generated input, the endpoint's script, and what was observed.
struct Run {
  explicit Run(FuzzedDataProvider& data) : data(data) {}

  FuzzedDataProvider& data;
  std::uint64_t next_id = 1;
  std::uint64_t next_marker = 1;
  std::vector<AgentLine> lines;
  std::set<std::string> request_ids;
  std::size_t parse_errors_due = 0;

  // Observed.
  std::vector<std::string> out, log;
  std::vector<Answer> answers;
  std::map<std::string, int> replies;              // the bridge's and the endpoint's, by written id
  std::size_t null_replies = 0;                    // the bridge's own with id null
  std::set<std::uint64_t> written;                 // markers on the output
  std::map<std::uint64_t, std::string> relayable;  // the endpoint's messages by marker
  std::map<std::uint64_t, std::size_t> sent_for;   // markers by the line whose answer held them
  std::size_t posting = 0;                         // the line being answered
  std::size_t posts = 0;
  std::size_t removes = 0;
  std::optional<std::string> session;  // the one the origin last handed a 2025 answer

  // --- the agent's input -----------------------------------------------------------

  std::string id_text() {
    const std::uint64_t n = next_id++;
    const int kinds = CORVANE_EXCHANGE_FUZZ_LONG_IDS ? 7 : 5;
    switch (data.ConsumeIntegralInRange(0, kinds - 1)) {
      case 0:
        return digits(n);
      case 1:
        return "\"r" + digits(n) + "\"";
      case 2:
        return "-" + digits(n);
      case 3:
        return digits(n) + ".5";
      case 4:
        return json::write(json::Value("id \u00e9\u2028\t" + digits(n)));
      case 5:  // beyond 64 bits
        return "123456789012345678901" + digits(n);
      default:  // beyond a double's range
        return "1" + std::string(400, '0') + digits(n);
    }
  }

  // Params of a message, of the revision without sessions when declared.
  std::string params(bool declared) {
    std::string inner;
    const auto add = [&](std::string member) {
      if (!inner.empty()) inner += ',';
      inner += member;
    };
    if (declared) {
      add(R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + std::string(VERSION_2026) +
          "\"}");
    }
    switch (data.ConsumeIntegralInRange(0, 6)) {
      case 1:
        add(R"("name":"echo","arguments":{"text":"h\u00e9"})");
        break;
      case 2: {  // nested past the reader's limits
        const std::size_t depth = data.ConsumeIntegralInRange<std::size_t>(100, 3000);
        add("\"deep\":" + std::string(depth, '[') + std::string(depth, ']'));
        break;
      }
      case 3:
        add(R"("n":1e400)");
        break;
      case 4:
        add("\"big\":" + std::string(401, '7'));
        break;
      case 5:
        add("\"text\":\"caf\xE9\"");  // not UTF-8
        break;
      case 6:
        add(R"("uri":"file:///a b","requestId":1)");
        break;
      default:
        break;
    }
    return inner.empty() && !data.ConsumeBool() ? "" : ",\"params\":{" + inner + "}";
  }

  // One message of the agent; its request id, when it is a request, goes to ids.
  std::string agent_message(std::vector<std::string>& ids) {
    static constexpr const char* METHODS[] = {"tools/call",
                                              "ping",
                                              "initialize",
                                              "tools/list",
                                              "resources/read",
                                              "subscriptions/listen",
                                              "prompts/get",
                                              "init\\u0069alize",
                                              "tools/\\u001b[2J\\u0007\\r\\u007f",
                                              "tools/\u0085\u202e\u2066call"};
    static constexpr const char* NOTIFICATIONS[] = {
        "notifications/initialized", "notifications/progress", "notifications/cancelled"};
    const bool declared = data.ConsumeBool();
    switch (data.ConsumeIntegralInRange(0, 3)) {
      case 0:
      case 1: {
        const std::string method =
            METHODS[data.ConsumeIntegralInRange<std::size_t>(0, std::size(METHODS) - 1)];
        const std::string id = id_text();
        ids.push_back(id);
        const std::string head =
            data.ConsumeBool()
                ? R"({"jsonrpc":"2.0","method":")" + method + "\",\"id\":" + id
                : R"({"jsonrpc":"2.0","id":)" + id + ",\"method\":\"" + method + "\"";
        return head + params(declared) + "}";
      }
      case 2:
        return R"({"jsonrpc":"2.0","method":")" +
               std::string(NOTIFICATIONS[data.ConsumeIntegralInRange<std::size_t>(0, 2)]) + "\"" +
               params(declared) + "}";
      default:
        return R"({"jsonrpc":"2.0","id":"a-)" + digits(next_id++) + R"(","result":{}})";
    }
  }

  // Bytes that can't hold a JSON string, so never a message; on one line.
  std::string garbage(std::size_t most) {
    std::string bytes = data.ConsumeRandomLengthString(most);
    for (char& c : bytes) {
      if (c == '"') c = '\'';
      if (c == '\n') c = ' ';
    }
    return bytes;
  }
  // The same from the endpoint, without line breaks of an event stream; unless
  // non-messages are asked for, never JSON at all.
  std::string endpoint_garbage(std::size_t most) {
    std::string bytes = garbage(most);
    for (char& c : bytes) {
      if (c == '\r') c = ' ';
    }
    return CORVANE_EXCHANGE_FUZZ_NON_MESSAGE_BODIES ? bytes : "#" + bytes;
  }

  void generate_input() {
    const std::size_t count = data.ConsumeIntegralInRange<std::size_t>(1, 6);
    for (std::size_t i = 0; i < count; ++i) {
      AgentLine line;
      bool last = false;
      switch (data.ConsumeIntegralInRange(0, 7)) {
        case 0:
        case 1:
        case 2:
          line.raw = agent_message(line.requests);
          break;
        case 3: {
          line.batch = true;
          const std::size_t size = data.ConsumeIntegralInRange<std::size_t>(0, 3);
          line.raw = "[";
          for (std::size_t k = 0; k < size; ++k) {
            if (k > 0) line.raw += ',';
            line.raw += agent_message(line.requests);
          }
          line.raw += "]";
          break;
        }
        case 4: {
          static constexpr const char* NON_MESSAGES[] = {"{}",    "null", "42",
                                                         "\"x\"", "[1]",  R"({"jsonrpc":"2.0"})"};
          line.raw = NON_MESSAGES[data.ConsumeIntegralInRange<std::size_t>(0, 5)];
          break;
        }
        case 5:
          line.raw = garbage(40);
          break;
        case 6: {
          static constexpr const char* BLANKS[] = {"", " ", "\t", "\xC2\xA0", "\r"};
          line.raw = BLANKS[data.ConsumeIntegralInRange<std::size_t>(0, 4)];
          break;
        }
        default:
          line.raw = " " + agent_message(line.requests) + " ";
          break;
      }
      const bool end = i + 1 == count;
      if (!end || data.ConsumeBool()) line.raw += data.ConsumeBool() ? "\r\n" : "\n";
      const std::string_view message = mcp::strip_terminator(line.raw);
      if (!text::valid_utf8(line.raw)) {
        if (CORVANE_EXCHANGE_FUZZ_NON_UTF8_LINES) {
          // Not sent, and answered once: with its id where it is a request, else (a
          // batch too) with id null.
          if (line.batch) line.requests.clear();
          if (line.requests.empty()) ++parse_errors_due;
        } else {
          // Today such a line ends the input unanswered: make it the last, owed nothing.
          line.requests.clear();
          last = true;
        }
      } else if (!text::is_blank(message) && !json::scan(message).valid) {
        if (!line.requests.empty()) fail(*this, "the harness made a request that isn't JSON");
        ++parse_errors_due;
      }
      for (const std::string& id : line.requests) request_ids.insert(id);
      lines.push_back(std::move(line));
      if (last) break;
    }
  }

  std::string input() const {
    std::string all;
    for (const AgentLine& line : lines) all += line.raw;
    return all;
  }

  // --- the output ------------------------------------------------------------------

  // One element of the output: a JSON-RPC message, counted when it is a reply.
  void take_message(std::string_view message) {
    std::map<std::string_view, std::string_view> members;
    if (!message.starts_with('{')) fail(*this, "an output message isn't an object");
    for (const json::WrittenPart& part : json::written_parts(message)) {
      members[part.key] = part.value;
    }
    const auto has = [&](std::string_view key) { return members.count(key) != 0; };
    if (!has("\"jsonrpc\"") || members["\"jsonrpc\""] != "\"2.0\"" ||
        !(has("\"result\"") || has("\"error\"") || has("\"method\""))) {
      fail(*this, "an output line isn't a JSON-RPC message");
    }
    if (CORVANE_EXCHANGE_FUZZ_OWN_RESPONSES) {
      const bool result = has("\"result\""), error = has("\"error\"");
      if (has("\"method\"") ? result || error : !has("\"id\"") || result == error) {
        fail(*this, "an output message with a result and an error, or a method and either");
      }
      if (error && !well_formed_error(members["\"error\""])) {
        fail(*this,
             "an output error that isn't an object with an integer code and a string message");
      }
    }
    const std::vector<std::uint64_t> found = markers_in(message);
    if (CORVANE_EXCHANGE_FUZZ_RELAYED_UNCHANGED && !found.empty()) {
      const auto original = relayable.find(found.front());
      if (original != relayable.end() &&
          message != text::lossy_utf8(without_white_space(original->second))) {
        fail(*this, "a message of the endpoint changed on the way");
      }
    }
    if (!has("\"id\"") || has("\"method\"")) return;
    const std::string id(members["\"id\""]);
    const bool own = found.empty();
    if (CORVANE_EXCHANGE_FUZZ_OWN_RESPONSES && !own) {
      const std::vector<std::string>& carried = lines[sent_for.at(found.front())].requests;
      if (std::find(carried.begin(), carried.end(), id) == carried.end()) {
        fail(*this, "a response to a request its transfer doesn't carry");
      }
    }
    if (own && id == "null") {
      ++null_replies;
      return;
    }
    if (own && request_ids.count(id) == 0) fail(*this, "a reply to an id that no request had");
    if (request_ids.count(id) != 0 && ++replies[id] > 1) {
      fail(*this, "a request got two replies");
    }
  }

  void take_output(std::string_view line) {
    out.emplace_back(line);
    if (!line.ends_with('\n') || line.find('\n') != line.size() - 1) {
      fail(*this, "an output write isn't exactly one line");
    }
    line.remove_suffix(1);
    if (!json::scan(line).valid) fail(*this, "an output line isn't JSON");
    if (!is_compact(line)) fail(*this, "an output line isn't compact");
    const std::vector<std::uint64_t> found = markers_in(line);
    for (std::uint64_t n : std::set<std::uint64_t>(found.begin(), found.end())) {
      if (!written.insert(n).second) fail(*this, "a message of the endpoint written twice");
    }
    if (!line.starts_with('[')) return take_message(line);
    if (CORVANE_EXCHANGE_FUZZ_OWN_RESPONSES && !found.empty()) {
      const std::string_view sent = mcp::strip_terminator(lines[sent_for.at(found.front())].raw);
      const std::size_t start = sent.find_first_not_of(" \t\r");
      if (start == std::string_view::npos || sent[start] != '[') {
        fail(*this, "an array written for a message that was no array");
      }
    }
    const std::vector<json::WrittenPart> elements = json::written_parts(line);
    if (elements.empty()) fail(*this, "an output line is an empty batch");
    for (const json::WrittenPart& element : elements) take_message(element.value);
  }

  // An "error" as written: an object with an integer "code" and a string "message".
  static bool well_formed_error(std::string_view error) {
    if (!error.starts_with('{')) return false;
    bool code = false, message = false;
    for (const json::WrittenPart& part : json::written_parts(error)) {
      if (part.key == "\"code\"") {
        code = !part.value.empty() && part.value.find_first_of(".eE\"[{tfn") == std::string::npos;
      }
      if (part.key == "\"message\"") message = part.value.starts_with('"');
    }
    return code && message;
  }

  void take_log(std::string_view line) {
    log.emplace_back(line);
    if (!line.ends_with('\n') || line.find('\n') != line.size() - 1) {
      fail(*this, "a standard error write isn't exactly one line");
    }
    line.remove_suffix(1);
    if (CORVANE_EXCHANGE_FUZZ_STDERR_ESCAPED && has_raw_control(line)) {
      fail(*this, "a raw control character on standard error");
    }
  }

  bool all_replied(const AgentLine& line) const {
    for (const std::string& id : line.requests) {
      const auto found = replies.find(id);
      if (found == replies.end() || found->second == 0) return false;
    }
    return true;
  }

  // --- the endpoint ----------------------------------------------------------------

  // A JSON value past the reader's limits, or an odd one within them.
  std::string odd_value() {
    switch (data.ConsumeIntegralInRange(0, 5)) {
      case 0: {
        const std::size_t depth = data.ConsumeIntegralInRange<std::size_t>(1, 5000);
        return std::string(depth, '[') + std::string(depth, ']');
      }
      case 1:
        return std::string(data.ConsumeIntegralInRange<std::size_t>(20, 500), '9');
      case 2:
        return "-1e400";
      case 3:
        return "123456789012345678901";
      case 4:
        return "1e-400";
      default:
        return "0.1";
    }
  }

  // One message of the endpoint, answering the next of ids when asked to.
  std::string endpoint_message(std::vector<std::string>& ids, bool revision_2026, bool from_origin,
                               int depth = 0) {
    return sent(endpoint_text(ids, revision_2026, from_origin, depth));
  }

  // Notes a message of the endpoint under its marker, to be compared with what is relayed.
  std::string sent(std::string message) {
    // A number below a double's least is read as zero, rounded as any double is: such
    // a message isn't compared.
    const std::vector<std::uint64_t> found = markers_in(message);
    if (message.starts_with('{') && !found.empty() && message.find("e-400") == std::string::npos) {
      relayable[found.front()] = message;
    }
    for (std::uint64_t n : found) sent_for[n] = posting;
    return message;
  }

  std::string endpoint_text(std::vector<std::string>& ids, bool revision_2026, bool from_origin,
                            int depth) {
    const std::string mark = "\"" + marker(next_marker++) + "\"";
    std::string value = "[" + mark + "]";
    switch (data.ConsumeIntegralInRange(0, 4)) {
      case 1:
        value = "[" + mark + "," + odd_value() + "]";
        break;
      case 2:
        value = "[" + mark + ",\"caf\xE9\"]";  // not UTF-8
        break;
      case 3: {
        const std::string version(!from_origin    ? VERSION_ELSEWHERE
                                  : revision_2026 ? VERSION_2026
                                                  : "2025-11-25");
        value = R"({"protocolVersion":")" + version + "\",\"m\":" + mark + "}";
        break;
      }
      default:
        break;
    }
    const auto response = [&](const std::string& id, bool error) {
      return R"({"jsonrpc":"2.0","id":)" + id +
             (error ? R"(,"error":{"code":-32602,"message":)" + mark + ",\"data\":" + value + "}}"
                    : ",\"result\":" + value + "}");
    };
    if (CORVANE_EXCHANGE_FUZZ_OWN_RESPONSES && data.ConsumeIntegralInRange(0, 5) == 0) {
      return stray_response(ids, mark, response);
    }
    const int kinds = CORVANE_EXCHANGE_FUZZ_NON_MESSAGE_BODIES ? 9 : 7;
    switch (data.ConsumeIntegralInRange(0, kinds - 1)) {
      case 0:
      case 1:
        if (!ids.empty()) {
          const std::string id = ids.front();
          ids.erase(ids.begin());
          return response(id, data.ConsumeBool());
        }
        return response("\"other-" + digits(next_marker) + "\"", false);
      case 2:
        return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"m":)" + value +
               "}}";
      case 3:
        return R"({"jsonrpc":"2.0","id":"srv-)" + digits(next_marker) +
               R"(","method":"sampling/createMessage","params":{"m":)" + value + "}}";
      case 4:
        return response(std::to_string(900000 + next_marker), data.ConsumeBool());
      case 5:
        if (depth == 0) {
          std::string batch = "[" + endpoint_message(ids, revision_2026, from_origin, 1);
          for (std::size_t n = data.ConsumeIntegralInRange<std::size_t>(0, 2); n > 0; --n) {
            batch += "," + endpoint_message(ids, revision_2026, from_origin, 1);
          }
          return batch + "]";
        }
        return endpoint_garbage(20);
      case 6:
        return endpoint_garbage(30);
      case 7: {
        static constexpr const char* NON_MESSAGES[] = {"null", "42", "\"x\"", "[]", "{}", "true"};
        return NON_MESSAGES[data.ConsumeIntegralInRange<std::size_t>(0, 5)];
      }
      default:  // a response but for its version
        if (!ids.empty()) {
          const std::string id = ids.front();
          ids.erase(ids.begin());
          return R"({"id":)" + id + ",\"result\":" + value + "}";
        }
        return R"({"jsonrpc":"1.0","id":7,"result":)" + value + "}";
    }
  }

  // A response the transfer may not write: to any request of the run (another line's,
  // or one this answer may already have answered), or a malformed one to the next id.
  template <typename Response>
  std::string stray_response(std::vector<std::string>& ids, const std::string& mark,
                             const Response& response) {
    const int kind = data.ConsumeIntegralInRange(0, 5);
    if (kind == 0) {
      if (request_ids.empty()) return response("\"other-" + digits(next_marker) + "\"", false);
      auto any = request_ids.begin();
      std::advance(any, data.ConsumeIntegralInRange<std::size_t>(0, request_ids.size() - 1));
      return response(*any, data.ConsumeBool());
    }
    std::string id = "\"other-" + digits(next_marker) + "\"";
    if (!ids.empty()) {
      id = ids.front();
      ids.erase(ids.begin());
    }
    const std::string head = R"({"jsonrpc":"2.0","id":)" + id;
    switch (kind) {
      case 1:
        return head + R"(,"error":)" + mark + "}";
      case 2:
        return head + R"(,"error":{"message":)" + mark + "}}";
      case 3:
        return head + R"(,"error":{"code":1.5,"message":)" + mark + "}}";
      case 4:
        return head + R"(,"result":[)" + mark + R"(],"error":{"code":1,"message":"m"}})";
      default:
        return head + R"(,"method":"x","result":[)" + mark + "]}";
    }
  }

  // The body's messages, framed as a plain body or an event stream.
  std::string body(std::vector<std::string> ids, bool event_stream, bool revision_2026,
                   bool from_origin) {
    std::vector<std::string> messages;
    if (data.ConsumeBool()) {
      for (std::size_t n = data.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n) {
        messages.push_back(endpoint_message(ids, revision_2026, from_origin));
      }
    } else {
      // As a good endpoint answers: every request's response.
      for (const std::string& id : ids) {
        messages.push_back(sent(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":[")" +
                                marker(next_marker++) + "\"]}"));
      }
      if (messages.size() > 1) {
        std::string batch = "[";
        for (const std::string& m : messages) batch += (batch.size() > 1 ? "," : "") + m;
        messages = {batch + "]"};
      }
    }
    // Some white space a pretty printer would write, line breaks included.
    if (data.ConsumeBool()) {
      for (std::string& m : messages) {
        std::string spaced;
        for (char c : m) {
          spaced += c;
          if (c == ',' || c == '{') spaced += data.ConsumeBool() ? "\n  " : " ";
        }
        m = spaced;
      }
    }
    if (!event_stream) {
      std::string text;
      for (const std::string& m : messages) text += (text.empty() ? "" : "\n") + m;
      return text;
    }
    static constexpr const char* ENDS[] = {"\n", "\r\n", "\r"};
    const std::string eol = ENDS[data.ConsumeIntegralInRange<std::size_t>(0, 2)];
    std::string text;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      switch (data.ConsumeIntegralInRange(0, 4)) {
        case 1:
          text += "event: message" + eol;
          break;
        case 2:
          text += ": keep-alive" + eol + "id: " + digits(i) + eol;
          break;
        case 3:
          text += "retry: 10" + eol + "data:" + eol + eol;  // an event without data
          break;
        default:
          break;
      }
      // The message over data lines, split where it has line breaks.
      std::string_view rest = messages[i];
      const char* prefix = data.ConsumeBool() ? "data:" : "data: ";
      while (true) {
        const std::size_t lf = rest.find('\n');
        text += prefix + std::string(rest.substr(0, lf)) + eol;
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
      }
      if (i + 1 < messages.size() || !data.ConsumeBool()) text += eol;
    }
    return text;
  }

  http::Result post(const std::vector<http::Header>& headers, std::string_view sent,
                    http::Receiver& receiver) {
    // The line this must be: the next one that is JSON.
    AgentLine* line = nullptr;
    for (AgentLine& candidate : lines) {
      const std::string_view message = mcp::strip_terminator(candidate.raw);
      if (candidate.posted || !text::valid_utf8(candidate.raw) || text::is_blank(message) ||
          !json::scan(message).valid) {
        continue;
      }
      line = &candidate;
      break;
    }
    if (line == nullptr) fail(*this, "a post beyond the lines that are JSON");
    if (sent != mcp::strip_terminator(line->raw)) {
      fail(*this, "a post that isn't the next line of JSON, byte for byte");
    }
    line->posted = true;
    posting = static_cast<std::size_t>(line - lines.data());
    ++posts;

    // The revision the bridge goes by: the one the message declares.
    const std::optional<json::Value> read = json::read(sent);
    const bool revision_2026 = read && mcp::declared_version(*read).has_value();
    const bool opens = mcp::holds_later_lines(sent);
    std::optional<std::string_view> sent_session, sent_version;
    for (const http::Header& header : headers) {
      if (header.name == "Mcp-Session-Id") sent_session = header.value;
      if (header.name == "MCP-Protocol-Version") sent_version = header.value;
    }
    if (!revision_2026 && !opens && CORVANE_EXCHANGE_FUZZ_SESSION_KEPT &&
        sent_session != std::optional<std::string_view>(session)) {
      fail(*this, "a 2025 request without the session its origin handed out last");
    }
    if (!revision_2026 && (sent_version == VERSION_2026 || sent_version == VERSION_ELSEWHERE) &&
        CORVANE_EXCHANGE_FUZZ_SESSION_KEPT) {
      fail(*this, "a 2025 request with the version of a 2026 answer or another origin");
    }

    Answer& answer = answers.emplace_back();
    answer.end = "not yet";
    http::Result result;
    switch (data.ConsumeIntegralInRange(0, 9)) {
      case 7:
        answer.end = "no answer";
        result.cause = data.ConsumeBool() ? http::Cause::unreachable : http::Cause::proxy;
        result.detail = "scripted";
        return result;
      case 8:
        answer.end = "timed out without a head";
        result.outcome = http::Outcome::timed_out;
        result.cause = http::Cause::timed_out;
        return result;
      default:
        break;
    }
    const int mode = data.ConsumeIntegralInRange(0, 3);  // whole, cut short, left open

    static constexpr int STATUSES[] = {200, 200, 202, 500, 400, 401, 404, 204, 302, 299, 100};
    http::Head head;
    head.status = STATUSES[data.ConsumeIntegralInRange<std::size_t>(0, std::size(STATUSES) - 1)];
    if (data.ConsumeIntegralInRange(0, 15) == 15) head.status = data.ConsumeIntegralInRange(0, 999);
    head.from_origin = !data.ConsumeBool();
    static constexpr const char* TYPES[] = {"application/json",
                                            "text/event-stream",
                                            "Text/Event-Stream; charset=utf-8",
                                            "application/json; charset=utf-8",
                                            "text/plain",
                                            "text/event-stream\x01",
                                            "application/octet-stream",
                                            ""};
    const std::size_t type = data.ConsumeIntegralInRange<std::size_t>(0, std::size(TYPES));
    if (type < std::size(TYPES)) head.headers.push_back({"Content-Type", TYPES[type]});
    const bool stream_type = type == 1 || type == 2 || type == 5;
    switch (data.ConsumeIntegralInRange(0, 4)) {
      case 1:
        head.headers.push_back(
            {"mcp-session-id", (head.from_origin ? "s-" : "elsewhere-") + digits(next_marker++)});
        break;
      case 2:
        head.headers.push_back({"Mcp-Session-Id", ""});
        break;
      case 3:
        head.headers.push_back({"Mcp-Session-Id", "s\x7F" + digits(next_marker++)});
        break;
      case 4:
        head.headers.push_back({"Mcp-Session-Id", "s-" + digits(next_marker++)});
        head.headers.push_back({"Mcp-Session-Id", "s-" + digits(next_marker++)});
        break;
      default:
        break;
    }
    static constexpr const char* ENCODINGS[] = {"gzip", "x-gzip", "identity", "br"};
    if (data.ConsumeBool()) {
      head.headers.push_back(
          {"Content-Encoding", ENCODINGS[data.ConsumeIntegralInRange<std::size_t>(0, 3)]});
    }
    // Mostly framed as the content type says, sometimes the other way.
    const bool framed_as_stream =
        data.ConsumeIntegralInRange(0, 7) == 7 ? !stream_type : stream_type;
    std::string bytes = body(line->requests, framed_as_stream, revision_2026, head.from_origin);
    if (mode == 1) bytes.resize(data.ConsumeIntegralInRange<std::size_t>(0, bytes.size()));

    answer.head = std::to_string(head.status) + (head.from_origin ? "" : " (another origin)");
    for (const http::Header& header : head.headers) {
      answer.head += "\n    " + header.name + ": " + header.value;
    }
    answer.body = bytes;

    // The session a 2025 answer from the origin hands out.
    if (!revision_2026 && head.from_origin) {
      const std::optional<std::string_view> given = head.find("mcp-session-id");
      if (given && mcp::usable_header_text(*given)) session = std::string(*given);
    }
    receiver.head(head);
    const auto ended = [&](const char* how) {
      answer.end = how;
      result.outcome = http::Outcome::body_failed;
      result.cause = http::Cause::body;
      result.detail = "scripted";
      return result;
    };
    // In chunks, as the network may deliver it. Once the receiver has what it waits
    // for, the rest comes within the client's moment of grace, or the client ends it.
    std::string_view rest = bytes;
    bool satisfied = false;
    while (!rest.empty()) {
      const std::size_t size = data.ConsumeIntegralInRange<std::size_t>(1, rest.size());
      const bool taken = receiver.body(rest.substr(0, size));
      rest.remove_prefix(size);
      if (!taken) return ended("stopped by the receiver");
      if (receiver.abandoned()) return ended("abandoned");
      if (!satisfied && receiver.satisfied()) {
        satisfied = true;
        if (data.ConsumeBool()) return ended("ended once satisfied");
      }
    }
    if (mode == 1) return ended("cut short");
    if (mode == 2) {
      // Left open: the client ends it once the receiver has what it waits for, or the
      // call limit runs out.
      if (receiver.satisfied() || receiver.abandoned()) return ended("ended once satisfied");
      if (CORVANE_EXCHANGE_FUZZ_STREAMS_END && !line->requests.empty() && all_replied(*line)) {
        fail(*this, "a transfer left open after every request in it has its reply");
      }
      answer.end = "left open until the call limit";
      result.outcome = http::Outcome::timed_out;
      result.cause = http::Cause::timed_out;
      result.detail = "scripted";
      return result;
    }
    answer.end = "whole";
    result.outcome = http::Outcome::complete;
    return result;
  }

  // The DELETE that ends the session at the end: once, with the session handed out.
  void remove(const std::vector<http::Header>& headers) {
    if (++removes > 1) fail(*this, "the session ended twice");
    std::optional<std::string_view> sent_session;
    for (const http::Header& header : headers) {
      if (header.name == "Mcp-Session-Id") sent_session = header.value;
    }
    if (!sent_session) fail(*this, "a DELETE without a session");
    if (CORVANE_EXCHANGE_FUZZ_SESSION_KEPT &&
        sent_session != std::optional<std::string_view>(session)) {
      fail(*this, "a DELETE of another session than the one handed out");
    }
  }

  // --- after the run ---------------------------------------------------------------

  void check_end() {
    for (const AgentLine& line : lines) {
      const std::string_view message = mcp::strip_terminator(line.raw);
      if (!line.posted && text::valid_utf8(line.raw) && !text::is_blank(message) &&
          json::scan(message).valid) {
        fail(*this, "a line of JSON never posted");
      }
      for (const std::string& id : line.requests) {
        if (replies[id] == 1) continue;
        if (line.batch && !CORVANE_EXCHANGE_FUZZ_BATCH_FAILURES) continue;
        fail(*this, "a request without a reply");
      }
    }
    // A session handed out (and not empty) is ended; none is ended that wasn't.
    if (CORVANE_EXCHANGE_FUZZ_SESSION_KEPT && removes != (session && !session->empty() ? 1 : 0)) {
      fail(*this, "a session handed out not ended, or one ended that wasn't");
    }
    if (null_replies != parse_errors_due) {
      fail(*this, "not one parse error for each line that isn't JSON");
    }
  }
};

void print_text(std::string_view label, std::string_view text) {
  std::fprintf(stderr, "  %.*s", static_cast<int>(label.size()), label.data());
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == '\\') {
      std::fputs("\\\\", stderr);
    } else if (u < 0x20 || u >= 0x7F) {
      std::fprintf(stderr, "\\x%02X", u);
    } else {
      std::fputc(c, stderr);
    }
  }
  std::fputc('\n', stderr);
}

[[noreturn]] void fail(const Run& run, const char* what) {
  std::fprintf(stderr, "exchange_fuzz: %s\nagent lines:\n", what);
  for (const AgentLine& line : run.lines) print_text("> ", line.raw);
  std::fprintf(stderr, "endpoint answers:\n");
  for (const Answer& answer : run.answers) {
    print_text("status ", answer.head);
    print_text("body ", answer.body);
    print_text("ended ", answer.end);
  }
  std::fprintf(stderr, "standard output:\n");
  for (const std::string& line : run.out) print_text("< ", line);
  std::fprintf(stderr, "standard error:\n");
  for (const std::string& line : run.log) print_text("! ", line);
  std::abort();
}

// A transfer's alarm, which nothing here waits on: each step of the script is at once.
class Bell final : public mcp::http::Alarm {
 public:
  void ring() override {}
};

// The scripted endpoint behind the bridge's client.
class Endpoint final : public mcp::http::Client {
 public:
  explicit Endpoint(Run& run) : run(run) {}
  mcp::http::Result post(std::string_view url, const std::vector<mcp::http::Header>& headers,
                         std::string_view body, mcp::http::Receiver& receiver,
                         std::optional<std::chrono::steady_clock::time_point>) const override {
    if (url != URL) fail(run, "a post to another address");
    // Asked first, an abandoned call sends nothing.
    if (receiver.abandoned()) return {};
    Bell bell;
    receiver.wake_by(&bell);
    mcp::http::Result result = run.post(headers, body, receiver);
    receiver.wake_by(nullptr);
    return result;
  }
  mcp::http::Result remove(std::string_view url, const std::vector<mcp::http::Header>& headers,
                           mcp::http::Receiver&,
                           std::optional<std::chrono::milliseconds>) const override {
    if (url != URL) fail(run, "a DELETE to another address");
    run.remove(headers);
    return {};
  }
  std::optional<mcp::http::Proxy> proxy_for(std::string_view) const override {
    return std::nullopt;
  }

 private:
  Run& run;
};

// The program's input loop over a file of the agent's lines.
class Input final : public mcp::workers::Jobs {
 public:
  Input(Run& fuzz_run, std::shared_ptr<mcp::Bridge> bridge, int fd)
      : fuzz_run(fuzz_run), bridge(std::move(bridge)), lines(fd) {}

  std::optional<std::string> read() override { return mcp::next_message_line(lines); }
  bool holds_later_lines(std::string_view line) override { return mcp::holds_later_lines(line); }
  void run(std::string line, mcp::workers::Instant read_at, mcp::workers::Turn& turn) override {
    // The requests of a single message have their replies when it settles, but for a
    // listening one, which settles when its stream begins.
    std::vector<std::string> due;
    const std::optional<json::Value> read = json::read(line);
    const bool listens =
        read && mcp::declared_version(*read) && mcp::method_of(*read) == "subscriptions/listen";
    for (const AgentLine& agent : fuzz_run.lines) {
      if (!agent.batch && !listens && mcp::strip_terminator(agent.raw) == line) {
        due = agent.requests;
      }
    }
    const auto settled = [&] {
      for (const std::string& id : due) {
        if (fuzz_run.replies[id] != 1)
          fail(fuzz_run, "a request settled before a reply with its id was written");
      }
      turn.settle();
    };
    // One worker: a listen stream runs on it, as where the bound on threads allows one.
    mcp::forward(std::move(line), bridge, {read_at, settled, turn.number(), {}});
    bridge->in_flight.passed(turn.number());
  }
  void end_open() override { bridge->in_flight.end_all(); }

 private:
  Run& fuzz_run;
  std::shared_ptr<mcp::Bridge> bridge;
  mcp::LineReader lines;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  Run run(provider);
  run.generate_input();

  std::FILE* file = std::tmpfile();
  if (file == nullptr) return 0;
  const std::string input = run.input();
  std::fwrite(input.data(), 1, input.size(), file);
  std::fflush(file);
  std::rewind(file);
  {
    auto bridge = std::make_shared<mcp::Bridge>(
        std::string(URL), "k", std::make_unique<Endpoint>(run),
        [&](std::string_view line) { run.take_output(line); },
        [&](std::string_view line) { run.take_log(line); });
    Input jobs(run, bridge, fileno(file));
    mcp::workers::Settings one_worker;
    one_worker.threads = 1;
    mcp::workers::run(jobs, one_worker);
    mcp::end_session(*bridge, std::chrono::seconds(1));
  }
  std::fclose(file);
  run.check_end();
  return 0;
}
