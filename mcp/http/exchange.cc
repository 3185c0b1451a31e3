/*
 * Finds an answer's header by name and checks a header value byte by byte.
 */
#include "mcp/http/exchange.h"

#include <algorithm>
#include <cctype>

namespace mcp::http {

std::optional<std::string_view> Head::find(std::string_view name) const {
  for (const Header& header : headers) {
    if (header.name.size() == name.size() &&
        std::equal(name.begin(), name.end(), header.name.begin(), [](char a, char b) {
          // std::tolower is undefined for negative values, which a plain char above 0x7F can be.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      // The view points into this Head's own string.
      return header.value;
    }
  }
  return std::nullopt;
}

bool valid_field_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

}  // namespace mcp::http
