#pragma once
// The JSON-RPC message, both ways. Of an agent's message, before it goes out: its id,
// whether it is a request, and whether it opens a session. Of an endpoint's text: which
// parts of it are messages, which of them are responses and under which id, and
// whether the whole is a message or a batch of nothing else, the one rule that
// answer(), answer_error() and --check all read by. A text that is JSON but past the
// reader's limits still has all of these, from a scan. Pure functions of their arguments.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/scan.h"

namespace mcp {

std::optional<json::Value> request_id(const json::Value& message);  // "id", when present
bool is_request(const json::Value& message);                        // has "id" and "method"
// A request whose "method" is "initialize": it opens a session, so it goes without the
// stored one.
bool opens_session(const json::Value& message);

// A line that is JSON but past the reader's limits (nested deeper than 127 levels, a
// number beyond a double's range) still goes out as it is: what the worker needs of
// it comes from a scan of its top level, which has no limits.
inline constexpr std::string_view OUTLINE_KEYS[] = {"id", "method"};
struct Outline {
  std::optional<json::Value> id;  // "id", when present and within the reader's limits
  // "id" when present, as write() gives it, or compacted when it is past the limits.
  std::optional<std::string> written_id;
  std::optional<json::Value> method;  // "method", the same way
  bool request = false;               // has "id" and "method"
  bool opens_session = false;         // a request whose "method" is "initialize"
};
// Of a valid scan for OUTLINE_KEYS.
Outline outline_of(const json::Scan& scanned);

// One message of an endpoint's text. A JSON-RPC 2.0 message is an object whose
// "jsonrpc" is "2.0" that is a request or a notification (a "method", and neither
// "result" nor "error") or a response (an "id" and exactly one of "result" and an
// "error" that is an object with an integer "code" and a string "message").
struct Message {
  json::Span span;                         // where it lies in the text
  std::optional<std::string> response_id;  // a response's "id", as write() writes it
  bool error = false;                      // a response that carries an "error"
};

// An endpoint's text and the messages in it.
struct Messages {
  std::string text;    // as write() writes it, or compacted when past the reader's limits
  bool batch = false;  // the text is an array
  // "result"."protocolVersion" of a message that is the whole text, within the limits.
  json::Span protocol_version;
  // In order; empty unless the text is a message, or a non-empty array of them and
  // nothing else. The first is held inline: a single message allocates nothing.
  class List {
   public:
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const Message& operator[](std::size_t i) const { return i == 0 ? first : rest[i - 1]; }
    void push_back(Message message);
    void clear();

   private:
    std::size_t count = 0;
    Message first;
    std::vector<Message> rest;
  };
  List list;
};

// The messages of a text in the pass that writes it; nullopt when read() can't read it.
[[nodiscard]] std::optional<Messages> read_messages(std::string_view text);
// The same of a text past the reader's limits, compacted: one that json::scan() finds
// valid, without the white space between its tokens.
[[nodiscard]] Messages compacted_messages(std::string compacted);

}  // namespace mcp
