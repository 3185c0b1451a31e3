#pragma once
// One message from the agent to the endpoint and back: the request headers, and the
// call whose answer an AnswerReader (answer.h) reads. forward() is a worker's whole
// job; request_headers() is a pure step that tests call directly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/answer.h"
#include "mcp/bridge.h"
#include "mcp/http/client.h"
#include "mcp/replies.h"

namespace mcp {

// The bridge's request headers, in the order they are sent.
std::vector<http::Header> request_headers(std::string_view key,
                                          const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& protocol_version);

// What the input loop hands a worker beside the message, and hears back from it.
struct Call {
  // When the line was read: a line that waited its turn has that much less time.
  std::chrono::steady_clock::time_point read_at = std::chrono::steady_clock::now();
  // Called once, when the agent has what it waits for: for a request, when its reply
  // is written (a stream may go on after it); for anything else, when its answer
  // turned out to be a stream, or the exchange ended. At the latest when forward
  // returns.
  std::function<void()> settled;
  // The message's number in input (from 1), which a cancellation read after it finds
  // it by, also before it entered the registry; 0 when it has none.
  std::uint64_t line = 0;
  // Asked before a listen stream opens: whether it may run on for long outside the
  // bound on workers (false refuses the request); always when empty.
  std::function<bool()> linger;
  // False when the process's descriptor limit leaves room for no listen stream at all,
  // so that a refusal says so rather than ask for one to end.
  bool may_listen = true;
  // Called when the exchange first has to wait (for the network or for a descriptor),
  // so that the input loop hands reading on then, perhaps more than once: it returns a
  // descriptor to watch while the exchange waits, or -1, as http::Receiver::waiting.
  std::function<int()> waiting;
  // The descriptor waiting() gave is readable: input came while no thread reads it.
  std::function<void()> readable;
};

// A worker's whole job: forwards one message text and writes what comes of it.
void forward(std::string message, std::shared_ptr<Bridge> bridge, const Call& call = {});

}  // namespace mcp
