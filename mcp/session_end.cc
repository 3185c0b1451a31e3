/*
 * Sends one DELETE to the bridge's URL through its agent, carrying the stored session's id and the
 * protocol version. The answer goes to a receiver that drops it and the outcome is discarded, so
 * the caller can't tell a failure from a success.
 */
#include "mcp/session_end.h"

#include <optional>
#include <string>
#include <vector>

#include "mcp/forward.h"

namespace mcp {

namespace {

class Ignored final : public http::Receiver {
 public:
  void head(const http::Head&) override {}
  bool body(std::string_view) override { return true; }
};

}  // namespace

void end_session(Bridge& bridge, std::chrono::milliseconds limit) {
  // Read once into a local, so the id that is checked is also the id that is sent.
  const std::optional<std::string> session = bridge.session_id.get();
  // An empty id names no session.
  if (!session || session->empty()) return;
  const std::vector<http::Header> headers =
      request_headers(bridge.key, session, bridge.protocol_version.get());
  Ignored answer;
  static_cast<void>(bridge.agent->remove(bridge.url, headers, answer, limit));
}

}  // namespace mcp
