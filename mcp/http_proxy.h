#pragma once
// Which proxy carries a request: the one chosen from the environment once, for every
// request, unless NO_PROXY excludes the host or the host is this computer's loopback,
// which always goes direct. Pure functions of their arguments.

#include <optional>
#include <string>

#include "mcp/http.h"

namespace mcp::http {

// The proxy for every request, the variable that set it, and its URL as it may be
// shown: without the user name and password that are the proxy's own.
struct ChosenProxy {
  std::string variable;
  std::string url;
  std::string shown;
};

// The first usable of the proxy variables (see proxy_from()), or none.
std::optional<ChosenProxy> chosen_proxy(const Getenv& getenv);

}  // namespace mcp::http
