#pragma once
// Where a call goes: a URL taken apart the way the client needs it (http and https
// only, a host name in ASCII or in punycode, never a user name or password), what is
// wrong with one that can't be used, and the redirect rule. Pure functions over
// libcurl's URL parser; punycode says whether libcurl may be asked for a host name in
// punycode, which this libcurl can do unless the client works as on an older one.

#include <optional>
#include <string>
#include <string_view>

namespace mcp::http {

inline constexpr int MAX_REDIRECTS = 10;

// Whether this libcurl writes a host name in punycode when asked (from 7.88.0).
[[nodiscard]] bool libcurl_has_punycode();

// What is wrong with a url that the client can't use, in words for its user ("it has no
// scheme"); nothing when it is usable.
[[nodiscard]] std::optional<std::string> url_problem(std::string_view url,
                                                     bool punycode = libcurl_has_punycode());

// A usable url as it may be shown: without user name and password.
[[nodiscard]] std::string shown_url(std::string_view url);

// The redirect rule of post(), as one step: what follows an answer head with this
// status (and Location value) to a request by this method at url, when followed
// redirects have been followed before it. A DELETE (remove) follows none.
enum class Method { post, get, remove };
struct NextHop {
  enum class Kind {
    answer,        // the answer ends the call: not a redirect (a 304 is an answer)
    follow,        // a GET without body to url
    not_followed,  // a redirect the client won't follow: it ends the call as the answer
  };
  Kind kind = Kind::answer;
  std::string url;  // follow: absolute, without user name, password and fragment
};
[[nodiscard]] NextHop next_hop(int status, Method method, std::string_view url,
                               std::optional<std::string_view> location, int followed,
                               bool punycode = libcurl_has_punycode());

// One request target, taken apart the way the client needs it.
struct Target {
  std::string url;        // for libcurl: without user name, password and fragment
  std::string host;       // for no_proxy matching: IPv6 without brackets
  std::string authority;  // for the host header: host, and ":port" unless the default
  std::string origin;     // scheme, host and port: connections to one origin are alike
  bool tls = false;       // an https URL
};

// A usable url taken apart; url_problem() says what is wrong with one it refuses.
[[nodiscard]] std::optional<Target> target_of(std::string_view text, bool punycode);

}  // namespace mcp::http
