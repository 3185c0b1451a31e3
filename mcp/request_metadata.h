#pragma once
// The request head of a message that declares its own protocol version in
// params._meta (the revision without sessions, 2026-07-28): the endpoint checks that
// the version, the method and the name the method acts on, mirrored into headers,
// agree with the body. A text that can't travel as a plain header value goes as
// "=?base64?...?=" of its UTF-8 bytes, so nothing in a message can end or split a
// header line. Pure functions of their arguments.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "mcp/http/client.h"

namespace mcp {

// The key under params._meta that carries a message's own protocol version.
inline constexpr std::string_view PROTOCOL_VERSION_META = "io.modelcontextprotocol/protocolVersion";

// The version a request or notification (a message with a string "method") declares
// under params._meta, when it is a string. A message without one goes the session way.
std::optional<std::string_view> declared_version(const json::Value& message);

// The text as a header value: as it is when it is plain (tab and 0x20-0x7E only, not
// empty, no blank or tab at either end, not itself of the encoded form), otherwise
// "=?base64?" followed by the base64 of its bytes (with padding) and "?=".
std::string header_value(std::string_view text);

// "Mcp-Method" with the method, and "Mcp-Name" with params.name on tools/call and
// prompts/get and with params.uri on resources/read, when that is a string; both
// values as header_value gives them. The message must have a string "method".
std::vector<http::Header> metadata_headers(const json::Value& message);

// The string member of params, when the message has one.
std::optional<std::string_view> string_param(const json::Value& message, std::string_view key);
// The message's "method", when it is a string.
std::optional<std::string_view> method_of(const json::Value& message);

}  // namespace mcp
