/*
 * Picks the proxy for requests out of environment variables and decides by comparing text, without
 * any name lookup, which hosts bypass it. proxy_from passes each value it finds to usable_proxy,
 * which checks and rewrites it with libcurl's URL API, then derives a second form for display. The
 * host checks lowercase their input first, so callers may pass any case.
 */
#include "mcp/http/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "mcp/http/curl.h"
#include "mcp/http/text.h"

namespace mcp::http {

namespace {

std::optional<std::string> usable_proxy(const std::string& value) {
  // c_str() below ends at the first NUL, so a value holding one would be judged by its front part
  // alone.
  if (value.empty() || value.find('\0') != std::string::npos) return std::nullopt;
  const std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  Url url = new_url();
  // The flag lets through schemes libcurl has no URL handler for, such as socks5. It lets unknown
  // ones through as well, so the list below decides.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = part(url.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  static constexpr std::string_view SCHEMES[] = {"http",   "https",   "socks4", "socks4a",
                                                 "socks5", "socks5h", "socks"};
  const std::string name = lower(*scheme);
  if (std::find(std::begin(SCHEMES), std::end(SCHEMES), name) == std::end(SCHEMES)) {
    return std::nullopt;
  }
  curl_url_set(url.get(), CURLUPART_SCHEME, name == "socks" ? "socks5" : name.c_str(),
               CURLU_NON_SUPPORT_SCHEME);
  curl_url_set(url.get(), CURLUPART_PATH, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return part(url.get(), CURLUPART_URL);
}

}  // namespace

std::optional<Proxy> proxy_from(const Getenv& getenv) {
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    std::optional<std::string> value = getenv(name);
    std::optional<std::string> proxy = value ? usable_proxy(*value) : std::nullopt;
    if (!proxy) continue;
    // Parsed again into its own handle, so that removing the credentials leaves *proxy whole for
    // the transfer.
    Url url = new_url();
    curl_url_set(url.get(), CURLUPART_URL, proxy->c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    std::string shown = part(url.get(), CURLUPART_URL).value_or("");
    return Proxy{name, std::move(shown), std::move(*proxy)};
  }
  return std::nullopt;
}

std::string no_proxy_from(const Getenv& getenv) {
  // A NO_PROXY that is set but empty still wins and excludes nothing; no_proxy is then not read.
  if (std::optional<std::string> list = getenv("NO_PROXY")) return *list;
  return getenv("no_proxy").value_or("");
}

bool is_this_computer(std::string_view host) {
  const std::string name = lower(host);
  // RFC 6761's localhost names, which libcurl itself resolves to loopback (from 7.78.0
  // "localhost", from 7.85.0 the names under it, and later also with a final dot).
  std::string_view domain = name;
  // Only the view loses its dot. name keeps it for the address checks, so "127.0.0.1." is no
  // address.
  if (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain == "localhost" || domain.ends_with(".localhost")) return true;
  // libcurl writes an IPv4 address in any of its numeric forms as four decimal parts.
  // A connection to the unspecified address, 0.0.0.0 or ::, reaches this computer.
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    const std::uint32_t address = ntohl(v4.s_addr);
    return (address >> 24) == 127 || address == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  // An IPv4-mapped address reaches the IPv4 address it holds.
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
  // The IPv4 address is the last four of the sixteen bytes.
  const unsigned char* v4_part = v6.s6_addr + 12;
  return v4_part[0] == 127 ||
         (v4_part[0] == 0 && v4_part[1] == 0 && v4_part[2] == 0 && v4_part[3] == 0);
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  const std::string name = lower(host);
  std::size_t start = 0;
  // start may equal the size, after a final comma or with an empty list: that yields one empty
  // entry, and start then passes the end.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = lower(list.substr(start, comma - start));
    start = comma + 1;
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    // front() and back() below need a character; "[]" also ends up empty here.
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Tested before a final "*", so in "*a*" the second star is an ordinary character.
    if (entry.front() == '.' || entry.front() == '*') {
      if (std::string_view(name).ends_with(std::string_view(entry).substr(1))) return true;
    } else if (entry.back() == '*') {
      if (std::string_view(name).starts_with(std::string_view(entry).substr(0, entry.size() - 1))) {
        return true;
      }
    } else if (entry == name) {
      return true;
    }
  }
  return false;
}

}  // namespace mcp::http
