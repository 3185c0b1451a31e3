/*
 * Turns two nullable C strings into Settings and tests whether a key can be sent as a header
 * value. A variable set to an empty string counts as set, so the URL is then empty and not
 * DEFAULT_URL.
 */
#include "mcp/settings.h"

#include "mcp/http/client.h"
#include "text/text.h"

namespace mcp {

Settings settings_of(const char* url, const char* key) {
  Settings settings;
  settings.url_from_environment = url != nullptr;
  settings.key_from_environment = key != nullptr;
  settings.url = url != nullptr ? std::string(url) : std::string(DEFAULT_URL);
  if (key != nullptr) settings.key = key;
  return settings;
}

bool usable_key(std::string_view key) {
  return http::valid_field_value(key) && text::valid_utf8(key);
}

}  // namespace mcp
