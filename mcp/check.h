#pragma once
// corvane-mcp --check: the real path once, with the real settings, so that a user can
// try the setup before handing it to an agent. One line a step (the endpoint and its
// proxy, the connection, TLS, initialize, tools/list, server/discover), then one line
// saying whether an agent will work and, if not, the message it would get. The key's
// value is never written; a session that the check opened is closed again (DELETE).

#include <functional>
#include <string>
#include <string_view>

#include "mcp/http.h"

namespace mcp {

struct CheckSettings {
  std::string url;
  std::string key;
  bool url_from_environment = false;  // CORVANE_MCP_URL was set (else the default)
  bool key_from_environment = false;  // CORVANE_MCP_KEY was set
};

// Runs the check through client (made to inspect its connections), writing each line
// (its line feed included) to out. True when an agent will work.
bool run_check(const CheckSettings& settings, const http::Client& client,
               const std::function<void(std::string_view line)>& out);

}  // namespace mcp
