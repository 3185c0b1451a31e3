/*
 * Turns the outcome of a failed exchange into two kinds of text: advice for the agent's error
 * reply, and technical words for the log. transport_message and cause_text each switch on the same
 * cause, one for either kind, and no_response_message and unread_text do the same for an answer
 * that brought no reply. log_line joins a message's method and id with such a reason and escapes
 * the whole, and the sink from log_to_fd escapes each line once more, which leaves text already
 * escaped as it is. The functions share no state.
 */
#include "mcp/replies.h"

#include <optional>
#include <utility>

#include "text/text.h"

namespace mcp {

namespace {

// The variable of the proxy that the call went through.
std::string proxy_variable(const http::Result& result) {
  return result.proxy.empty() ? "the proxy variables" : result.proxy;
}

// Some text for a log line, cut short where it would run long; never inside a UTF-8
// sequence.
std::string shortened(std::string text, std::size_t most = 120) {
  if (text.size() <= most) return text;
  // text[end] is the first byte to be dropped, and it exists because the size is above most. While
  // it is a continuation byte (10xxxxxx) the cut moves back, until the character's lead byte is
  // dropped too. With most at 120 and a three-byte character at indexes 118 to 120, the cut goes
  // from 120 to 118.
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  // The dots come on top of most, so the result can be most + 3 bytes long; endpoint_words passes
  // 197 to stay within 200.
  return text + "...";
}

}  // namespace

std::string bad_url_message(std::string_view problem) {
  return "CORVANE_MCP_URL isn't a usable address: " + std::string(problem) +
         ". Set it to Corvane's MCP address, by default http://127.0.0.1:50325/mcp.";
}

std::string proxy_message(std::string_view variable) {
  const std::string name(variable);
  return "The proxy set in " + name +
         " can't be reached or refused to carry the request: " + "correct " + name +
         ", or name Corvane's host in NO_PROXY.";
}

std::string transport_message(const http::Result& result) {
  // There is no default label, so a compiler that warns of unhandled enumerators can point here
  // when a cause is added; cause_text needs the new case as well.
  switch (result.cause) {
    case http::Cause::bad_url:
      return bad_url_message(result.detail);
    case http::Cause::bad_header:
      return std::string(UNSENDABLE_VERSION);
    case http::Cause::unknown_host:
      return std::string(UNKNOWN_HOST);
    case http::Cause::proxy:
      return proxy_message(proxy_variable(result));
    case http::Cause::tls:
      return std::string(TLS_FAILURE);
    case http::Cause::head_too_large:
      return std::string(MALFORMED_HEAD);
    case http::Cause::not_http:
      return std::string(NOT_THE_ENDPOINT);
    case http::Cause::request_too_large:
      return std::string(REQUEST_TOO_LARGE);
    case http::Cause::timed_out:
      // Shares its text with an answer that timed out while being read, so the agent is told the
      // same in both cases.
      return std::string(no_response_message(Unread::timed_out));
    case http::Cause::none:
    case http::Cause::unreachable:
    case http::Cause::body:
      break;
  }
  return std::string(TRANSPORT_FAILURE);
}

std::string other_status_message(int status) {
  return "Corvane answered " + std::to_string(status) + ".";
}

// size is the length of the scanned text. error_at counts from 0 and the text shown from 1: in
// {"id":1}} the second closing brace is at index 8 and is told as byte 9. An error_at at or past
// size means that the input ran out, where a byte number would point at nothing.
std::string not_json_message(const json::Scan& scanned, std::size_t size) {
  const std::string at = "byte " + std::to_string(scanned.error_at + 1);
  const std::string why = scanned.control_character ? "a raw control character in a string at " + at
                          : scanned.error_at >= size ? std::string("it ends too soon")
                                                     : "at " + at;
  return "The agent's message isn't JSON (" + why +
         "), so it didn't go to Corvane: send each JSON-RPC message as one line of JSON.";
}

std::string not_utf8_message(std::size_t at) {
  return "The agent's message isn't UTF-8 text (at byte " + std::to_string(at + 1) +
         "), so it didn't go to Corvane: send each JSON-RPC message as one line of UTF-8 JSON.";
}

// Each view returned is of a string literal, so it stays valid for the whole run.
std::string_view no_response_message(Unread why) {
  switch (why) {
    case Unread::cut_off:
      return "Corvane's answer was cut off: try again.";
    case Unread::too_large:
      return "Corvane's answer is larger than 10 MiB: ask for less at a time.";
    case Unread::timed_out:
      return "Corvane took longer than 20 minutes to answer: try a smaller task.";
    case Unread::not_utf8:
      return "Corvane's answer wasn't UTF-8 text: try again.";
    case Unread::empty:
      return "Corvane's answer was empty: try again.";
    case Unread::none:
      break;
  }
  // Unread::none ends here: nothing was wrong with reading the answer, yet it held no reply.
  return "Corvane's answer held no reply to this request: try again.";
}

// cause is used only for an answer cut off or timed out, where the call itself failed; the other
// reasons have fixed words and ignore it.
std::string unread_text(Unread why, const std::string& cause) {
  switch (why) {
    case Unread::cut_off:
    case Unread::timed_out:
      return cause;
    case Unread::too_large:
      return "a body or an event-stream line over 10,485,760 bytes";
    case Unread::not_utf8:
      return "a body that isn't UTF-8";
    case Unread::empty:
      return "an empty answer";
    case Unread::none:
      break;
  }
  return "no response with the request's id in the answer";
}

std::string cause_text(const http::Result& result) {
  std::string name;
  switch (result.cause) {
    case http::Cause::none:
      name = "no failure";
      break;
    case http::Cause::bad_url:
      name = "unusable CORVANE_MCP_URL";
      break;
    case http::Cause::bad_header:
      name = "a header that can't be sent";
      break;
    case http::Cause::unknown_host:
      name = "host not found";
      break;
    case http::Cause::unreachable:
      name = "no connection";
      break;
    case http::Cause::proxy:
      name = "proxy from " + proxy_variable(result);
      break;
    case http::Cause::tls:
      name = "TLS";
      break;
    case http::Cause::head_too_large:
      name = "head over the limits";
      break;
    case http::Cause::not_http:
      name = "an answer that isn't HTTP";
      break;
    case http::Cause::request_too_large:
      name = "request head too large, nothing sent";
      break;
    case http::Cause::timed_out:
      name = "timed out";
      break;
    case http::Cause::body:
      name = "body broke off";
      break;
  }
  // The detail is added as it came, neither escaped nor shortened. Escaping is left to log_line
  // and the log's sink.
  return result.detail.empty() ? name : name + ": " + result.detail;
}

std::string log_line(const json::Value& message, std::string_view why) {
  std::string line = "corvane-mcp: ";
  const json::Value* method = message.find("method");
  const json::Value* id = message.find("id");
  if (method != nullptr) {
    // A string is written with its quotes, so there are at least two characters to strip, even for
    // an empty name. A method of another type, such as 7, stays as its JSON text.
    std::string name = json::write(*method);
    // A method name goes out as it reads, escapes kept, so the line stays one line.
    if (method->as_string()) name = name.substr(1, name.size() - 2);
    line += shortened(std::move(name));
  } else {
    // With no method, an id marks the message as a response; with neither, it is just called a
    // message.
    line += id != nullptr ? "response" : "message";
  }
  // The id keeps its JSON form, so the string "1" and the number 1 look different in the log.
  if (id != nullptr) line += " (id " + shortened(json::write(*id)) + ")";
  line += ": ";
  line += why;
  // Whatever came from the agent or the endpoint can neither break the line nor
  // command the terminal that shows the log.
  return text::terminal_safe(line);
}

std::optional<std::string> endpoint_words(std::string_view body) {
  const std::optional<json::Value> answer = json::read(body);
  const json::Value* error = answer ? answer->find("error") : nullptr;
  if (error == nullptr || !error->is_object()) return std::nullopt;
  // Written as JSON, so that control characters are escaped and the line stays one.
  std::string words;
  // Message alone gives "Parse error" in its quotes, data alone gives data "...", and both are
  // joined by a comma. An error object with neither member gives nullopt.
  if (const json::Value* message = error->find("message")) words = json::write(*message);
  if (const json::Value* data = error->find("data")) {
    words += (words.empty() ? "data " : ", data ") + json::write(*data);
  }
  if (words.empty()) return std::nullopt;
  // At most 200 bytes as the log shows them, escapes and the dots of a cut included.
  return shortened(text::terminal_safe(words), 197);
}

Output::Sink log_to_fd(int fd) {
  return [write = Output::to_fd(fd)](std::string_view line) {
    const bool ended = line.ends_with('\n');
    if (ended) line.remove_suffix(1);
    write(text::terminal_safe(line) + (ended ? "\n" : ""));
  };
}

}  // namespace mcp
