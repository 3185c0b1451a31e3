#include "mcp/message.h"

#include <utility>

namespace mcp {

std::optional<json::Value> request_id(const json::Value& message) {
  if (const json::Value* id = message.find("id")) return *id;
  return std::nullopt;
}

bool is_request(const json::Value& message) {
  return message.find("id") != nullptr && message.find("method") != nullptr;
}

bool opens_session(const json::Value& message) {
  // A notification answers nothing, so one named "initialize" opens no session.
  if (!is_request(message)) return false;
  const json::Value* method = message.find("method");
  const std::optional<std::string_view> name =
      method ? method->as_string() : std::optional<std::string_view>();
  return name == "initialize";
}

Outline outline_of(const json::Scan& scanned) {
  Outline outline;
  const std::optional<std::string_view> id = scanned.members[0];
  const std::optional<std::string_view> method = scanned.members[1];
  if (id) {
    outline.id = json::read(*id);
    outline.written_id = outline.id ? json::write(*outline.id) : json::compact(*id);
  }
  outline.request = id && method;
  if (method) outline.method = json::read(*method);
  outline.opens_session =
      outline.request && outline.method && outline.method->as_string() == "initialize";
  return outline;
}

namespace {

// What rewrite() is asked of each value of an endpoint's text.
constexpr std::string_view JSONRPC[] = {"jsonrpc"};
constexpr std::string_view ID[] = {"id"};
constexpr std::string_view METHOD[] = {"method"};
constexpr std::string_view RESULT[] = {"result"};
constexpr std::string_view ERROR_MEMBER[] = {"error"};
constexpr std::string_view ERROR_CODE[] = {"error", "code"};
constexpr std::string_view ERROR_MESSAGE[] = {"error", "message"};
constexpr std::string_view PROTOCOL_VERSION[] = {"result", "protocolVersion"};
constexpr json::Path PATHS[] = {JSONRPC,      ID,         METHOD,        RESULT,
                                ERROR_MEMBER, ERROR_CODE, ERROR_MESSAGE, PROTOCOL_VERSION};
enum At : std::size_t {
  at_jsonrpc,
  at_id,
  at_method,
  at_result,
  at_error,
  at_error_code,
  at_error_message,
  at_protocol_version
};

// What the rule reads of one value, from either way of finding it.
struct Members {
  bool object = false;
  bool version = false;                // "jsonrpc" is "2.0"
  std::optional<std::string_view> id;  // written, or compacted past the limits
  bool method = false, result = false, error = false;
  bool error_shaped = false;  // "error" is an object with an integer "code" and a string "message"
};

// The text of an integer: one without a fraction or an exponent, of any length.
bool integer_text(std::string_view text) {
  return !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')) &&
         text.find_first_of(".eE") == std::string_view::npos;
}

bool is_response(const Members& m) {
  return m.object && !m.method && m.id && m.result != m.error && (!m.error || m.error_shaped);
}

bool is_message(const Members& m) {
  return m.object && m.version && (m.method ? !m.result && !m.error : is_response(m));
}

// Of what rewrite() found, in the written text.
Members written_members(std::string_view written, const json::Found& found) {
  const auto at = [&](At i) -> std::optional<std::string_view> {
    const json::Span span = found.members[i];
    if (span.empty()) return std::nullopt;
    return span.of(written);
  };
  Members m;
  m.object = written[found.value.begin] == '{';
  m.version = at(at_jsonrpc) == R"("2.0")";
  m.id = at(at_id);
  m.method = at(at_method).has_value();
  m.result = at(at_result).has_value();
  m.error = at(at_error).has_value();
  const std::optional<std::string_view> code = at(at_error_code), message = at(at_error_message);
  m.error_shaped = code && integer_text(*code) && message && message->starts_with('"');
  return m;
}

// Of a value past the reader's limits, from scans of its top level and its "error".
Members scanned_members(std::string_view value) {
  static constexpr std::string_view KEYS[] = {"jsonrpc", "id", "method", "result", "error"};
  static constexpr std::string_view ERROR_KEYS[] = {"code", "message"};
  const json::Scan scanned = json::scan(value, KEYS);
  Members m;
  m.object = scanned.object;
  const std::optional<json::Value> version =
      scanned.members[0] ? json::read(*scanned.members[0]) : std::nullopt;
  m.version = version && version->as_string() == "2.0";
  m.id = scanned.members[1];
  m.method = scanned.members[2].has_value();
  m.result = scanned.members[3].has_value();
  m.error = scanned.members[4].has_value();
  if (m.error) {
    const json::Scan error = json::scan(*scanned.members[4], ERROR_KEYS);
    m.error_shaped = error.object && error.members[0] && integer_text(*error.members[0]) &&
                     error.members[1] && error.members[1]->starts_with('"');
  }
  return m;
}

// The message a value is, given its members and its id as write() writes it.
Message message_of(json::Span span, const Members& m, std::string_view written_id) {
  Message message;
  message.span = span;
  if (!m.method) {
    message.response_id = std::string(written_id);
    message.error = m.error;
  }
  return message;
}

// Gathers the messages rewrite() finds, until a value is none.
class MessageFinder final : public json::Finder {
 public:
  explicit MessageFinder(Messages& messages) : messages(messages) {}

  bool found(std::string_view written, const json::Found& found) override {
    const Members m = written_members(written, found);
    if (!is_message(m)) {
      none = true;
      messages.list.clear();
      return false;
    }
    messages.list.push_back(message_of(found.value, m, m.id.value_or("")));
    if (!written.starts_with('[')) messages.protocol_version = found.members[at_protocol_version];
    return true;
  }
  void start_over() override {
    none = false;
    messages.list.clear();
    messages.protocol_version = {};
  }

  bool none = false;  // a value is no message

 private:
  Messages& messages;
};

// The written id of a scanned member: as write() gives it, or compacted past the limits.
std::string written_id(std::string_view id) {
  if (const std::optional<json::Value> value = json::read(id)) return json::write(*value);
  return json::compact(id);
}

}  // namespace

void Messages::List::push_back(Message message) {
  if (count++ == 0) {
    first = std::move(message);
  } else {
    rest.push_back(std::move(message));
  }
}

void Messages::List::clear() {
  count = 0;
  rest.clear();
}

std::optional<Messages> read_messages(std::string_view text) {
  Messages messages;
  MessageFinder finder(messages);
  std::optional<std::string> written = json::rewrite(text, PATHS, &finder);
  if (!written) return std::nullopt;
  messages.text = std::move(*written);
  messages.batch = messages.text.starts_with('[');
  if (finder.none) messages.protocol_version = {};
  return messages;
}

Messages compacted_messages(std::string compacted) {
  Messages messages;
  messages.text = std::move(compacted);
  messages.batch = messages.text.starts_with('[');
  const std::string_view text = messages.text;
  const auto take = [&](json::Span span) {
    const Members m = scanned_members(span.of(text));
    if (!is_message(m)) return false;
    messages.list.push_back(message_of(span, m, m.method ? "" : written_id(*m.id)));
    return true;
  };
  if (!messages.batch) {
    if (!take({0, text.size()})) messages.list.clear();
    return messages;
  }
  for (const json::WrittenPart& part : json::written_parts(text)) {
    const std::size_t begin = static_cast<std::size_t>(part.value.data() - text.data());
    if (!take({begin, begin + part.value.size()})) {
      messages.list.clear();
      break;
    }
  }
  return messages;
}

}  // namespace mcp
