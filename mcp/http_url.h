#pragma once
// Where a call goes: a URL taken apart the way the client needs it (http and https
// only, a host name in ASCII or in punycode, never a user name or password), what is
// wrong with one that can't be used, and the redirect rule. Pure functions over
// libcurl's URL parser.

#include <optional>
#include <string>
#include <string_view>

#include "mcp/http.h"

namespace mcp::http {

inline constexpr int MAX_REDIRECTS = 10;

// One request target, taken apart the way the client needs it.
struct Target {
  std::string url;        // for libcurl: without user name, password and fragment
  std::string host;       // for no_proxy matching: IPv6 without brackets
  std::string authority;  // for the host header: host, and ":port" unless the default
  std::string origin;     // scheme, host and port: connections to one origin are alike
  bool tls = false;       // an https URL
};

// Whether this libcurl writes a host name in punycode when asked (from 7.88.0).
bool libcurl_has_punycode();
// A usable url taken apart; punycode: whether libcurl can be asked for the host name
// in punycode.
std::optional<Target> target_of(std::string_view text, bool punycode);
// What is wrong with a url that target_of() refuses, in words for its user.
std::optional<std::string> problem_of(std::string_view text, bool punycode);
// next_hop(), with or without libcurl's punycode.
NextHop redirect_step(int status, Method method, std::string_view url,
                      std::optional<std::string_view> location, int followed, bool punycode);

}  // namespace mcp::http
