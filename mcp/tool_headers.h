#pragma once
// Tool arguments mirrored into headers (the revision without sessions): a tool's
// inputSchema may mark a parameter with "x-mcp-header": "Name", and every tools/call of
// that tool then carries the argument as "Mcp-Param-Name". The marks are learnt from
// each tools/list answer relayed to such an agent; a tool whose mark breaks the rules
// is dropped from the answer, as the revision has a client do, so the agent never
// calls it. ToolHeaders is safe for concurrent use: its lock is held for one copy or
// one replacement of the record, never across I/O or while another lock is held.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "mcp/http/client.h"

namespace mcp {

struct ParamHeader {
  std::vector<std::string> path;  // the "properties" keys from the arguments down to it
  std::string name;               // the {Name} of Mcp-Param-{Name}, as the tool wrote it
  bool operator==(const ParamHeader&) const = default;
};
using ToolParams = std::vector<ParamHeader>;

// The marks of one inputSchema in the order written, or nullopt when one is invalid:
// it must be a non-empty token (RFC 9110 tchar only), unique without regard to case,
// on a schema whose "type" is "string", "integer" or "boolean", reached from the
// root through "properties" keys alone (not the root itself, nor anything under
// items, anyOf, $defs or any other keyword). Inside const, default, enum and examples
// a key of that name is data, not a mark.
std::optional<ToolParams> param_headers(const json::Value& input_schema);

// The Mcp-Param headers for a call's arguments: one for each mark whose argument is
// present and not null, a string as header_value gives it, an integer in decimal
// (within +-(2^53 - 1), a double of an integral value too, or beyond 64 bits with the
// digits it holds), a boolean as "true" or "false". Any other argument gets no header.
std::vector<http::Header> param_header_values(const ToolParams& params,
                                              const json::Value* arguments);

// The page of tools/list a request asks for: the first starts the list afresh, a page
// asked for with a cursor adds to it.
enum class ToolPage { first, next };
// The page, when the message is a tools/list request.
std::optional<ToolPage> tool_page(const json::Value& message);

class ToolHeaders {
 public:
  // Tools with marks kept at most, so that endless pages cannot grow the record.
  static constexpr std::size_t MAX_TOOLS = 10'000;

  // From the written text of the response to a tools/list request: keeps the marks of
  // its tools by name and gives back the text to relay, without the tools whose marks
  // are invalid. A text with no array under result.tools comes back as it is and
  // changes nothing.
  std::string learn(std::string written, ToolPage page);
  // The Mcp-Param headers of a tools/call message, by the marks kept for its tool;
  // none for any other message.
  std::vector<http::Header> call_headers(const json::Value& message) const;

 private:
  mutable std::mutex mutex;
  std::unordered_map<std::string, ToolParams> tools;  // tools with at least one mark
};

}  // namespace mcp
