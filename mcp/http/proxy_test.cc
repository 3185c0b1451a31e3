/*
 * Checks the choice of proxy, the exclusion list and the recognition of this computer, mostly
 * through tables of cases. Variables come from a map wrapped by env, so the real environment plays
 * no part. Each loop names its row with SCOPED_TRACE and compares with EXPECT, so a wrong result
 * is traced to its row and the rows after it still run. The last test takes its hosts from
 * http::target_of instead of writing them out, which ties is_this_computer to the forms the URL
 * parser produces.
 */
#include "mcp/http/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "mcp/http/testing/environment.h"
#include "mcp/http/url.h"

namespace mcp {
namespace {

using test::env;
using test::Variables;

// The "skipped" rows pair a bad value with a good http_proxy: getting the latter shows that the
// search goes on past a bad value instead of ending there.
TEST(HttpProxyChoice, TakesTheFirstUsableVariable) {
  struct Case {
    const char* name;
    Variables variables;
    // The expected with_credentials, or nothing when no variable is usable.
    std::optional<std::string> proxy;
  };
  // Variables is a sorted map, so the order within a row means nothing; precedence comes from
  // proxy_from's own list. Expected URLs end in "/" because libcurl writes that for a cleared
  // path.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"order", {{"http_proxy", "http://h:1"}, {"HTTPS_PROXY", "http://s:2"}}, "http://s:2/"},
      {"all first",
       {{"all_proxy", "socks5h://a:3"}, {"HTTPS_PROXY", "http://s:2"}},
       "socks5h://a:3/"},
      {"upper before lower",
       {{"ALL_PROXY", "http://A:1"}, {"all_proxy", "http://a:1"}},
       "http://A:1/"},
      {"empty skipped", {{"ALL_PROXY", ""}, {"http_proxy", "http://h:1"}}, "http://h:1/"},
      {"bad scheme skipped",
       {{"ALL_PROXY", "ftp://f:1"}, {"http_proxy", "http://h:1"}},
       "http://h:1/"},
      {"unparseable skipped",
       {{"ALL_PROXY", "http://a b"}, {"http_proxy", "http://h:1"}},
       "http://h:1/"},
      {"no host skipped", {{"ALL_PROXY", "http://"}, {"http_proxy", "http://h:1"}}, "http://h:1/"},
      {"no scheme is http", {{"HTTP_PROXY", "proxy.test:3128"}}, "http://proxy.test:3128/"},
      {"socks is socks5", {{"ALL_PROXY", "SOCKS://s:1080"}}, "socks5://s:1080/"},
      {"schemes", {{"ALL_PROXY", "socks4a://s:1"}}, "socks4a://s:1/"},
      {"https proxy", {{"ALL_PROXY", "https://s:1"}}, "https://s:1/"},
      {"credentials kept, path dropped",
       {{"ALL_PROXY", "http://u:p@s:1/x?y#z"}},
       "http://u:p@s:1/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<http::Proxy> proxy = http::proxy_from(env(c.variables));
    // Wrapping the string in an optional lets one comparison cover both a missing proxy and a
    // wrong one.
    EXPECT_EQ(proxy ? std::optional(proxy->with_credentials) : std::nullopt, c.proxy);
  }
}

TEST(HttpProxyChoice, NoProxyFromUpperCaseElseLowerCase) {
  EXPECT_EQ(http::no_proxy_from(env({{"NO_PROXY", "a"}, {"no_proxy", "b"}})), "a");
  // Set but empty differs from unset: the lower-case "b" must not show through.
  EXPECT_EQ(http::no_proxy_from(env({{"NO_PROXY", ""}, {"no_proxy", "b"}})), "");
  EXPECT_EQ(http::no_proxy_from(env({{"no_proxy", "b"}})), "b");
  EXPECT_EQ(http::no_proxy_from(env({})), "");
}

TEST(HttpProxyChoice, NoProxyMatching) {
  struct Case {
    std::string_view list;
    std::string_view host;
    bool excluded;
  };
  // Several rows sit on either side of a rule: "example.com" takes its own name but not a name
  // under it, while a leading dot takes both. In "a,,b" the empty entry must match nothing, though
  // an empty suffix would end every host.
  const Case cases[] = {
      {"", "127.0.0.1", false},
      {"*", "anything.test", true},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", false},
      {"EXAMPLE.com", "example.COM", true},
      {".example.com", "www.example.com", true},
      {".example.com", "example.com", true},  // the rest after "." is what must end it
      {".example.com", "badexample.com", true},
      {"*example.com", "example.com", true},
      {"*.example.com", "a.example.com", true},
      {"10.*", "10.1.2.3", true},
      {"10.*", "110.1.2.3", false},
      {"a, b", "b", false},  // entries are not trimmed
      {"a,b", "b", true},
      {"a,,b", "c", false},
      {"localhost", "127.0.0.1", false},  // names are not resolved
      {"::1", "::1", true},
      {"[::1]", "::1", true},
  };
  for (const Case& c : cases) {
    // Copied into strings because two string_views can't be joined with +.
    SCOPED_TRACE(std::string(c.list) + " / " + std::string(c.host));
    EXPECT_EQ(http::no_proxy_matches(c.list, c.host), c.excluded);
  }
}

TEST(HttpProxyChoice, ThisComputerIsKnownInEveryFormLibcurlWrites) {
  struct Case {
    std::string_view host;
    // Also true for the unspecified addresses, which aren't loopback but reach this computer.
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},        {"LocalHost", true},
      {"localhost.", true},       {"mcp.localhost", true},
      {"a.b.LOCALHOST.", true},   {"localhost.test", false},
      {"notlocalhost", false},    {"127.0.0.1", true},
      {"127.255.255.254", true},  {"127.0.0.1.", false},
      {"128.0.0.1", false},       {"126.255.255.255", false},
      {"10.0.0.1", false},        {"0.0.0.0", true},
      {"0.0.0.1", false},         {"::1", true},
      {"0:0:0:0:0:0:0:1", true},  {"::ffff:127.0.0.2", true},
      {"::ffff:10.0.0.1", false}, {"::", true},
      {"0:0:0:0:0:0:0:0", true},  {"::ffff:0.0.0.0", true},
      {"::ffff:0.0.0.1", false},  {"::2", false},
      {"fe80::1", false},         {"", false},
      {"corvane.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(http::is_this_computer(c.host), c.loopback);
  }
}

// The host as libcurl reads it from a URL, in each of the forms it takes.
TEST(HttpProxyChoice, ThisComputerInEveryFormOfAUrl) {
  // inet_pton refuses short and hexadecimal forms such as "0x0" or "127.1", so these rows hold
  // only if the host has been rewritten in full by the time it is checked.
  for (const char* url :
       {"http://0.0.0.0:1/", "http://0:1/", "http://0x0:1/", "http://0.0:1/", "http://000.0.0.0:1/",
        "http://0x0.0.0x0:1/", "http://[::]:1/", "http://[0::0]:1/", "http://[0:0:0:0:0:0:0:0]:1/",
        "http://[::ffff:0.0.0.0]:1/", "http://[::%25lo]:1/", "http://127.1:1/", "http://[::1]:1/",
        "http://LOCALHOST.:1/"}) {
    SCOPED_TRACE(url);
    const std::optional<http::Target> target = http::target_of(url, false);
    // Stops the test here, since the next line dereferences the target; the remaining URLs are
    // then not tried.
    ASSERT_TRUE(target);
    EXPECT_TRUE(http::is_this_computer(target->host)) << target->host;
  }
  for (const char* url :
       {"http://0.0.0.1:1/", "http://1:1/", "http://[::2]:1/", "http://0.test:1/"}) {
    SCOPED_TRACE(url);
    const std::optional<http::Target> target = http::target_of(url, false);
    ASSERT_TRUE(target);
    EXPECT_FALSE(http::is_this_computer(target->host)) << target->host;
  }
}

}  // namespace
}  // namespace mcp
