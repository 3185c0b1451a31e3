#pragma once
// Which proxy carries a request: the one chosen from the environment once, for every
// request, unless NO_PROXY excludes the host or the host is this computer, which always
// goes direct. Pure functions of their arguments.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mcp::http {

// Looks up an environment variable: its value, or nothing when it is unset.
using Getenv = std::function<std::optional<std::string>(const char*)>;

// The proxy that carries requests, and where it was set.
struct Proxy {
  std::string variable;  // "HTTPS_PROXY", say
  std::string url;       // as it may be shown: without user name and password
  // The URL handed to libcurl: with the user name and password, the proxy's own.
  std::string with_credentials;
};

// The one proxy for every request: the first of ALL_PROXY, all_proxy, HTTPS_PROXY,
// https_proxy, HTTP_PROXY and http_proxy that holds a usable proxy URL. Usable means:
// it parses as a URL, its scheme is http, https, socks4, socks4a, socks5, socks or
// socks5h (any case; a value without "://" is taken as http, the way these variables
// are commonly written), and it names a host. An unset, empty or unusable variable is
// passed over. "socks" comes back as "socks5"; path, query and fragment are dropped.
[[nodiscard]] std::optional<Proxy> proxy_from(const Getenv& getenv);
// The exclusion list: NO_PROXY, or no_proxy when NO_PROXY is unset.
[[nodiscard]] std::string no_proxy_from(const Getenv& getenv);
// Whether host (without the brackets of an IPv6 address) is excluded by the list:
// entries are separated by commas and not trimmed; "*" excludes every host; an
// entry beginning with "." or "*" matches hosts ending with the rest of it; one
// ending with "*" matches hosts beginning with the part before it; any other entry
// must equal the host. Case is ignored.
[[nodiscard]] bool no_proxy_matches(std::string_view list, std::string_view host);
// Whether host (without the brackets of an IPv6 address) names this computer:
// "localhost" and the names under it, 127.0.0.0/8 and ::1, and the unspecified
// addresses 0.0.0.0 and :: that reach it (each also as ::ffff:a.b.c.d). It always
// goes direct, whatever the proxy variables say.
[[nodiscard]] bool is_this_computer(std::string_view host);

}  // namespace mcp::http
