/*
 * Reads a few string members out of a JSON-RPC message and turns them into request headers.
 * metadata_headers gets the method from method_of and the name from string_param, and passes both
 * through header_value, which keeps plain text and wraps the rest in base64. declared_version is a
 * separate lookup that also relies on method_of.
 */
#include "mcp/request_metadata.h"

namespace mcp {

namespace {

constexpr std::string_view ENCODED_PREFIX = "=?base64?";
// Prefix and suffix take 9 + 2 = 11 bytes. The 10-byte text =?base64?= matches both only by
// sharing a question mark, so the size test below lets it stay plain.
constexpr std::string_view ENCODED_SUFFIX = "?=";

bool plain_header_text(std::string_view text) {
  if (text.empty()) return false;
  // Field parsing strips blanks at the ends, so a value with them would arrive changed.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(text.front()) || blank(text.back())) return false;
  for (char c : text) {
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they are
    // below 0x20, as positive ones above 0x7E.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  // A plain text of the encoded form would be read back as the text it encodes.
  return !(text.starts_with(ENCODED_PREFIX) && text.ends_with(ENCODED_SUFFIX) &&
           text.size() >= ENCODED_PREFIX.size() + ENCODED_SUFFIX.size());
}

std::string base64(std::string_view bytes) {
  static constexpr char DIGITS[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four digits for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep a byte from 0x80 up from being sign-extended over the other bits of n.
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(DIGITS[(n >> shift) & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // One byte left gives two digits and two padding signs, two bytes give three digits and one:
    // C3 A9 becomes w6k=.
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(DIGITS[(n >> 18) & 63]);
    out.push_back(DIGITS[(n >> 12) & 63]);
    out.push_back(left == 2 ? DIGITS[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

std::optional<std::string_view> method_of(const json::Value& message) {
  const json::Value* method = message.find("method");
  return method ? method->as_string() : std::nullopt;
}

std::optional<std::string_view> string_param(const json::Value& message, std::string_view key) {
  const json::Value* params = message.find("params");
  const json::Value* member = params ? params->find(key) : nullptr;
  return member ? member->as_string() : std::nullopt;
}

std::optional<std::string_view> declared_version(const json::Value& message) {
  // A response may hold the same members under params, but without a string method they declare
  // nothing.
  if (!method_of(message)) return std::nullopt;
  const json::Value* params = message.find("params");
  const json::Value* meta = params ? params->find("_meta") : nullptr;
  const json::Value* version = meta ? meta->find(PROTOCOL_VERSION_META) : nullptr;
  return version ? version->as_string() : std::nullopt;
}

std::string header_value(std::string_view text) {
  if (plain_header_text(text)) return std::string(text);
  return std::string(ENCODED_PREFIX) + base64(text) + std::string(ENCODED_SUFFIX);
}

std::vector<http::Header> metadata_headers(const json::Value& message) {
  const std::string_view method = method_of(message).value_or("");
  std::vector<http::Header> headers = {{"Mcp-Method", header_value(method)}};
  std::optional<std::string_view> name;
  // Method names are compared exactly, so Tools/Call gets no Mcp-Name.
  if (method == "tools/call" || method == "prompts/get") name = string_param(message, "name");
  if (method == "resources/read") name = string_param(message, "uri");
  // An empty name is still sent, in encoded form; a missing one or one that isn't a string leaves
  // the header out.
  if (name) headers.push_back({"Mcp-Name", header_value(*name)});
  return headers;
}

}  // namespace mcp
