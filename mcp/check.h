#pragma once
// corvane-mcp --check: the real path once, with the real settings, so that a user can
// try the setup before handing it to an agent. One line a step (the endpoint and its
// proxy, the connection, TLS, initialize, tools/list, server/discover), then one line
// saying whether an agent will work and, if not, the message it would get. The key's
// value is never written; a session that the check opened is closed again (DELETE),
// whatever happened after it was opened. What the endpoint sends is shown with its
// control characters escaped (text::terminal_safe), so it can't forge a line.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "mcp/http/client.h"

namespace mcp {

// The call limit of the check's client: each exchange ends within it, and with six at
// most (initialize, its notification, two tools/list, server/discover, the DELETE)
// the whole check ends within 18 s, also against an endpoint that never answers.
inline constexpr std::chrono::seconds CHECK_STEP_LIMIT{3};

struct CheckSettings {
  std::string url;
  std::string key;
  bool url_from_environment = false;  // CORVANE_MCP_URL was set (else the default)
  bool key_from_environment = false;  // CORVANE_MCP_KEY was set
};

// Runs the check through client (made to inspect its connections, with the call limit
// CHECK_STEP_LIMIT), writing each line
// (its line feed included) to out. True when an agent will work.
bool run_check(const CheckSettings& settings, const http::Client& client,
               const std::function<void(std::string_view line)>& out);

}  // namespace mcp
