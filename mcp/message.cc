#include "mcp/message.h"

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

}  // namespace mcp
