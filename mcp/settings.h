#pragma once
// corvane-mcp's two settings, CORVANE_MCP_URL and CORVANE_MCP_KEY, as the environment
// holds them. A value is taken as it stands, never replaced: one that can't be used (not
// UTF-8, a control character) is refused by its name on every request, and nothing goes
// to the default address instead. Pure functions of their arguments.

#include <string>
#include <string_view>

namespace mcp {

inline constexpr std::string_view DEFAULT_URL = "http://127.0.0.1:50325/mcp";

struct Settings {
  std::string url;                    // CORVANE_MCP_URL's bytes, or DEFAULT_URL when it is unset
  std::string key;                    // CORVANE_MCP_KEY's bytes, or empty when it is unset
  bool url_from_environment = false;  // CORVANE_MCP_URL is set, whatever it holds
  bool key_from_environment = false;
};

// The settings from the two variables' values, as getenv gives them (nullptr: unset).
Settings settings_of(const char* url, const char* key);

// A key that can be sent as it is: UTF-8, without a control character.
bool usable_key(std::string_view key);

}  // namespace mcp
