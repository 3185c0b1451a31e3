/*
 * Finds the parameters that a tool's input schema marks and turns a call's arguments into the
 * matching HTTP headers. ToolHeaders::learn parses a tools/list answer, has Scan walk each tool's
 * schema, records the marks by tool name and rewrites the answer if a tool had to go. call_headers
 * later looks up the called tool in that record and follows each stored path into the arguments.
 * The two meet in the map under the mutex, so a call gets headers once a list naming its tool has
 * been learnt.
 */
#include "mcp/tool_headers.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "mcp/request_metadata.h"

namespace mcp {

namespace {

constexpr std::string_view MARK = "x-mcp-header";
// The integers a double holds exactly, which is what the endpoint may compare with.
constexpr std::uint64_t MAX_SAFE_INTEGER = (std::uint64_t{1} << 53) - 1;

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The values of these keywords are instances, not schemas, so walk skips them: a mark's name
// inside them is neither collected nor held against the tool.
bool holds_data(std::string_view keyword) {
  return keyword == "const" || keyword == "default" || keyword == "enum" || keyword == "examples";
}

// One walk over a schema; reachable: every step from the root was a "properties" key.
struct Scan {
  ToolParams found;
  // Names met so far in lower case, for the duplicate check, since HTTP header names ignore case.
  std::vector<std::string> lower_names;
  // Property keys from the root to the node in hand; walk pushes and pops around each descent, and
  // mark copies it.
  std::vector<std::string> path;
  bool valid = true;

  void mark(const json::Object& schema, const json::Value& mark, bool reachable) {
    const std::optional<std::string_view> name = mark.as_string();
    const json::Value* type = schema.find("type");
    // A missing type, or a list such as ["string","null"], leaves this empty, which equals none of
    // the three kinds below.
    const std::optional<std::string_view> kind = type ? type->as_string() : std::nullopt;
    if (!reachable || path.empty() || !name || !is_token(*name) ||
        !(kind == "string" || kind == "integer" || kind == "boolean")) {
      valid = false;
      return;
    }
    std::string lower = lower_ascii(*name);
    for (const std::string& seen : lower_names) {
      // "Region" followed by "REGION" both become "region" and make the whole schema invalid.
      if (seen == lower) valid = false;
    }
    lower_names.push_back(std::move(lower));
    found.push_back({path, std::string(*name)});
  }

  void walk(const json::Value& node, bool reachable) {
    if (!valid) return;
    if (const json::Array* array = node.as_array()) {
      // Subschemas in arrays, such as those of anyOf, are still walked, so that a mark there
      // rejects the tool instead of going unnoticed.
      for (const json::Value& element : *array) walk(element, false);
      return;
    }
    const json::Object* schema = node.as_object();
    if (schema == nullptr) return;
    if (const json::Value* found_mark = schema->find(MARK)) mark(*schema, *found_mark, reachable);
    for (const json::Object::Member& member : schema->members()) {
      if (member.key() == MARK || holds_data(member.key())) continue;
      const json::Object* properties =
          member.key() == "properties" ? member.value().as_object() : nullptr;
      if (properties == nullptr) {
        walk(member.value(), false);
        continue;
      }
      // The keys here are parameter names, not keywords, so a property called "default" or
      // "x-mcp-header" is walked as an ordinary schema.
      for (const json::Object::Member& property : properties->members()) {
        path.emplace_back(property.key());
        // Passing reachable on, rather than true, keeps "properties" under oneOf unreachable.
        walk(property.value(), reachable);
        path.pop_back();
      }
    }
  }
};

std::optional<std::string> param_text(const json::Value& value) {
  if (const std::optional<std::string_view> text = value.as_string()) return std::string(*text);
  if (const bool* b = value.as_bool()) return *b ? "true" : "false";
  // Beyond 64 bits the value holds the digits the agent wrote, which the body carries too.
  if (const std::optional<std::string_view> digits = value.as_big_integer()) {
    return std::string(*digits);
  }
  if (const std::uint64_t* n = value.as_u64()) {
    if (*n <= MAX_SAFE_INTEGER) return std::to_string(*n);
  }
  if (const std::int64_t* n = value.as_i64()) {
    if (*n >= -static_cast<std::int64_t>(MAX_SAFE_INTEGER)) return std::to_string(*n);
  }
  if (const double* d = value.as_double()) {
    // 42.0 becomes "42", while 3.5 fails the trunc test. The range test also has to precede the
    // cast, which is undefined for a double that int64_t can't hold.
    if (std::isfinite(*d) && std::trunc(*d) == *d &&
        std::fabs(*d) <= static_cast<double>(MAX_SAFE_INTEGER)) {
      return std::to_string(static_cast<std::int64_t>(*d));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ToolParams> param_headers(const json::Value& input_schema) {
  Scan scan;
  scan.walk(input_schema, true);
  if (!scan.valid) return std::nullopt;
  // The move is explicit because returning a member of a local would otherwise copy it.
  return std::move(scan.found);
}

std::vector<http::Header> param_header_values(const ToolParams& params,
                                              const json::Value* arguments) {
  std::vector<http::Header> headers;
  for (const ParamHeader& param : params) {
    const json::Value* value = arguments;
    for (const std::string& key : param.path) {
      if (value == nullptr) break;
      value = value->find(key);
    }
    if (value == nullptr || value->is_null()) continue;
    if (std::optional<std::string> text = param_text(*value)) {
      headers.push_back({"Mcp-Param-" + param.name, header_value(*text)});
    }
  }
  return headers;
}

std::optional<ToolPage> tool_page(const json::Value& message) {
  if (message.find("id") == nullptr || method_of(message) != "tools/list") return std::nullopt;
  return string_param(message, "cursor") ? ToolPage::next : ToolPage::first;
}

std::string ToolHeaders::learn(std::string written, ToolPage page) {
  std::optional<json::Value> answer = json::read(written);
  const json::Value* result = answer ? answer->find("result") : nullptr;
  const json::Value* listed = result ? result->find("tools") : nullptr;
  const json::Array* list = listed ? listed->as_array() : nullptr;
  // Leaving before the lock means an error answer to a first page doesn't clear the record.
  if (list == nullptr) return written;

  std::vector<std::pair<std::string, ToolParams>> named;  // in list order, marks or none
  json::Array kept;
  bool dropped = false;
  for (const json::Value& tool : *list) {
    const json::Value* schema = tool.find("inputSchema");
    // A tool without an inputSchema counts as having no marks and is kept.
    std::optional<ToolParams> params = schema ? param_headers(*schema) : ToolParams{};
    if (!params) {
      dropped = true;
      continue;
    }
    kept.push_back(tool);
    const json::Value* name = tool.find("name");
    if (const std::optional<std::string_view> text = name ? name->as_string() : std::nullopt) {
      named.emplace_back(std::string(*text), std::move(*params));
    }
  }
  {
    // Parsing is done by now, and the whole page goes in under one lock, so a concurrent call sees
    // the record before or after it, not halfway.
    std::scoped_lock lock(mutex);
    if (page == ToolPage::first) tools.clear();
    for (auto& [name, params] : named) {
      if (params.empty()) {
        // A tool listed again without marks must lose its old ones, or its calls would still carry
        // headers.
        tools.erase(name);
      } else if (tools.size() < MAX_TOOLS || tools.count(name) > 0) {
        // At the limit a new name is passed over, but a tool already recorded still gets its new
        // marks.
        tools[name] = std::move(params);
      }
    }
  }
  // With nothing dropped the original text goes out byte for byte, not a rewritten equivalent.
  if (!dropped) return written;
  json::Object without = *result->as_object();
  without.set("tools", std::move(kept));
  json::Object relayed = *answer->as_object();
  relayed.set("result", std::move(without));
  return json::write(relayed);
}

std::vector<http::Header> ToolHeaders::call_headers(const json::Value& message) const {
  if (method_of(message) != "tools/call") return {};
  const std::optional<std::string_view> tool = string_param(message, "name");
  if (!tool) return {};
  ToolParams params;
  {
    std::scoped_lock lock(mutex);
    auto found = tools.find(std::string(*tool));
    if (found == tools.end()) return {};
    // Copied so that the header values are built after the lock is released.
    params = found->second;
  }
  const json::Value* call = message.find("params");
  return param_header_values(params, call->find("arguments"));
}

}  // namespace mcp
