#pragma once
// The end of the agent's session: a session of the 2025-11-25 revision that the
// endpoint handed out (a stored Mcp-Session-Id) is ended with a DELETE when the agent
// is gone, so that it doesn't wait on the endpoint to expire.

#include <chrono>

#include "mcp/bridge.h"

namespace mcp {

// Sends the DELETE that ends the stored session, with its id and protocol version,
// bounded by limit; sends nothing when no session was handed out. Whatever comes of
// it is no one's concern any more.
void end_session(Bridge& bridge, std::chrono::milliseconds limit);

}  // namespace mcp
