#pragma once
// What the bridge reads of an agent's message before it goes out: its id, whether it
// is a request, and whether it opens a session. A line that is JSON but past the
// reader's limits still has these, from a scan of its top level. Pure functions of
// their arguments.

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/scan.h"

namespace mcp {

std::optional<json::Value> request_id(const json::Value& message);  // "id", when present
bool is_request(const json::Value& message);                        // has "id" and "method"
// A request whose "method" is "initialize": it opens a session, so it goes without the
// stored one.
bool opens_session(const json::Value& message);

// A line that is JSON but past the reader's limits (nested deeper than 127 levels, a
// number beyond a double's range) still goes out as it is: what the worker needs of
// it comes from a scan of its top level, which has no limits.
inline constexpr std::string_view OUTLINE_KEYS[] = {"id", "method"};
struct Outline {
  std::optional<json::Value> id;  // "id", when present and within the reader's limits
  // "id" when present, as write() gives it, or compacted when it is past the limits.
  std::optional<std::string> written_id;
  std::optional<json::Value> method;  // "method", the same way
  bool request = false;               // has "id" and "method"
  bool opens_session = false;         // a request whose "method" is "initialize"
};
// Of a valid scan for OUTLINE_KEYS.
Outline outline_of(const json::Scan& scanned);

}  // namespace mcp
