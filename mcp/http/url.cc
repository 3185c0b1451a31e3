#include "mcp/http/url.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "mcp/http/curl.h"
#include "mcp/http/text.h"
#include "text/text.h"

namespace mcp::http {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// punycode: whether libcurl can be asked for the host name in punycode.
std::optional<Target> target_of(CURLU* url, bool punycode) {
  std::optional<std::string> scheme = part(url, CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  std::optional<std::string> host = part(url, CURLUPART_HOST, punycode ? CURLU_PUNYCODE : 0);
  std::optional<std::string> port = part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port) return std::nullopt;
  // A name outside ASCII that no one converted is refused rather than sent as it
  // is: the Host header and the name resolved would not be what the name means.
  if (!is_ascii(*host)) return std::nullopt;
  // The user name and password are never sent: not as basic auth, not anywhere.
  curl_url_set(url, CURLUPART_USER, nullptr, 0);
  curl_url_set(url, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url, CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(url, CURLUPART_FRAGMENT, nullptr, 0);
  if (curl_url_set(url, CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> text = part(url, CURLUPART_URL);
  if (!text) return std::nullopt;

  Target target;
  target.url = std::move(*text);
  target.host = lower(*host);
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  const std::string default_port = *scheme == "http" ? "80" : "443";
  target.authority = *host;
  if (*port != default_port) target.authority += ":" + *port;
  target.origin = *scheme + "://" + lower(*host) + ":" + *port;
  target.tls = *scheme == "https";
  return target;
}

// "http:///mcp": libcurl would take "mcp" for the host, and go and look it up.
bool empty_authority(std::string_view text) {
  const std::size_t slashes = text.find("://");
  if (slashes == std::string_view::npos) return false;
  const std::string_view rest = text.substr(slashes + 3);
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The scheme as written before "://", when it looks like one (letters, digits, "+-.").
std::optional<std::string> written_scheme(std::string_view text) {
  const std::size_t end = text.find("://");
  if (end == std::string_view::npos || end == 0 || end > 20) return std::nullopt;
  const std::string_view scheme = text.substr(0, end);
  const bool plain = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
  if (!plain) return std::nullopt;
  return lower(scheme);
}

}  // namespace

bool libcurl_has_punycode() {
  static const bool has = curl_version_info(CURLVERSION_NOW)->version_num >= 0x075800;
  return has;
}

std::optional<std::string> url_problem(std::string_view text, bool punycode) {
  if (text.empty()) return "it is empty";
  if (!text::valid_utf8(text)) return "it isn't UTF-8 text";
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const unsigned char byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
      })) {
    return "it holds a space, a line break or another control character";
  }
  if (text.find("://") == std::string_view::npos) {
    return "it has no scheme: it must begin with http:// or https://";
  }
  std::optional<std::string> scheme = written_scheme(text);
  if (!scheme) return "it has no valid scheme: it must begin with http:// or https://";
  if (*scheme != "http" && *scheme != "https") {
    return "its scheme is " + *scheme + ", not http or https";
  }
  if (empty_authority(text)) return "it names no host";
  Url url = new_url();
  switch (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0)) {
    case CURLUE_OK:
      break;
    case CURLUE_NO_HOST:
      return "it names no host";
    case CURLUE_BAD_PORT_NUMBER:
      return "its port is not a number from 1 to 65535";
    default:
      return "it isn't a valid URL";
  }
  std::optional<std::string> host = part(url.get(), CURLUPART_HOST, punycode ? CURLU_PUNYCODE : 0);
  if (!host || host->empty()) return "it names no host";
  if (!is_ascii(*host)) return "its host name is outside ASCII, which this libcurl can't convert";
  if (!target_of(url.get(), punycode)) return "it isn't a valid URL";
  return std::nullopt;
}

std::optional<Target> target_of(std::string_view text, bool punycode) {
  if (text.find('\0') != std::string_view::npos || empty_authority(text) ||
      !text::valid_utf8(text)) {
    return std::nullopt;
  }
  Url url = new_url();
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return target_of(url.get(), punycode);
}

namespace {

// A Location value resolved against the URL that answered with it.
std::optional<Target> redirect_target(const Target& from, std::string_view location,
                                      bool punycode) {
  if (location.empty() || location.find('\0') != std::string_view::npos) return std::nullopt;
  Url url = new_url();
  if (curl_url_set(url.get(), CURLUPART_URL, from.url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return target_of(url.get(), punycode);
}

bool is_redirect(int status) { return status >= 300 && status <= 399 && status != 304; }

}  // namespace

NextHop next_hop(int status, Method method, std::string_view url,
                 std::optional<std::string_view> location, int followed, bool punycode) {
  NextHop next;
  if (!is_redirect(status)) return next;
  next.kind = NextHop::Kind::not_followed;
  // A session's end is said where it was asked for, or not at all.
  if (method == Method::remove) return next;
  // A 307 or 308 asks for the POST again, which would send the message twice.
  if (method == Method::post && (status == 307 || status == 308)) return next;
  if (followed >= MAX_REDIRECTS || !location) return next;
  std::optional<Target> from = target_of(url, punycode);
  if (!from) return next;
  std::optional<Target> to = redirect_target(*from, *location, punycode);
  if (!to) return next;
  next.kind = NextHop::Kind::follow;
  next.url = std::move(to->url);
  return next;
}

std::string shown_url(std::string_view url) {
  std::optional<Target> target = target_of(url, libcurl_has_punycode());
  return target ? target->url : std::string();
}

}  // namespace mcp::http
