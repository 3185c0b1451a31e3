#pragma once
// The text rules of HTTP heads that the client's modules share: names compare without
// regard to case, and values lose the blanks and tabs around them.

#include <cctype>
#include <string>
#include <string_view>

namespace mcp::http {

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace mcp::http
