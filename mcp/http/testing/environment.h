#pragma once
// A scripted environment for the HTTP client's tests: the variables given, and no
// other, so that no proxy of the machine running the tests gets in.

#include <map>
#include <optional>
#include <string>

#include "mcp/http/proxy.h"

namespace test {

using Variables = std::map<std::string, std::string>;

inline mcp::http::Getenv env(Variables values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace test
