#pragma once
// The bridge's HTTP client: one POST per call, headers exactly as given (names sent
// in lower case after the client's own), proxy chosen from the environment, gzip
// decoded by us, redirects followed by us, keep-alive connections shared by all
// workers. Safe for concurrent use: each call works on a connection of its own.
//
// Concurrency: create() once, before any second thread exists (it initialises
// libcurl); after that any number of threads may call post() on the one Client at
// the same time. Each call borrows an idle curl handle (and with it its kept-alive
// connection) from a mutex-guarded pool and gives it back when its answer was read
// to the end, so no handle is ever used by two threads at once and the pool's lock
// is never held during network input and output. The Receiver runs on the calling
// thread. An idle connection is kept while calls may use it again, within the
// descriptor budget (a call that finds none free closes the oldest idle connection),
// never once idle for 15 seconds, and beyond the 4 newest only for a second or until
// rest().
//
// What a call sends and gets back (exchange.h), the URL and redirect rules (url.h)
// and the proxy rules (proxy.h) are modules of their own, included here. Behind the
// client: transfer (the body sent once, the head within its limits, gzip) and pool
// (idle handles and descriptor slots). libcurl's header is in this folder's files
// alone, and zlib's in transfer.cc alone.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/http/exchange.h"
#include "mcp/http/proxy.h"
#include "mcp/http/url.h"

namespace mcp::http {

struct Settings {
  // Bounds one whole call: resolving, connecting, every redirect, the head and the body.
  std::chrono::milliseconds call_limit{std::chrono::seconds(1200)};
  // Looks up an environment variable; the process environment when empty.
  Getenv getenv;
  // How many file descriptors the client may hold at once, 0 for no bound. Calls that
  // would need more wait (within their call limit) for others to end, rather than
  // fail for want of a socket.
  std::size_t descriptors = 0;
  // Works as on libcurl 7.77.0, the oldest the client is built for, whatever this
  // libcurl offers: for the tests of what the client does without the newer options.
  bool as_libcurl_7_77 = false;
  // Records what each call saw of its connection (Result::connection), at the cost of
  // libcurl's verbose text: for a check of the setup, not for the bridge.
  bool inspect = false;
  // Addresses for names, as libcurl's "host:port:address" entries, asked before any
  // resolver: for the tests of names that only they know.
  std::vector<std::string> resolve;
};

class Client {
 public:
  // Reads the proxy variables once. Call before any second thread exists.
  [[nodiscard]] static std::unique_ptr<Client> create(Settings settings = {});
  virtual ~Client() = default;

  // POSTs body to url with these headers after the client's own. The body goes out
  // at most once: when a kept-alive connection dies after taking it, the call fails
  // rather than send it again on a new one. A url the client
  // can't use (only http and https), a header name that isn't a token, or a header
  // value that isn't a valid field value, is no_answer with nothing sent (bad_url,
  // bad_header), and so is a request whose head libcurl can't send, over 1 MiB
  // (request_too_large). A value of blanks only goes out empty, as every recipient
  // reads it anyway. An answer that isn't HTTP (another service's banner, a status
  // line that isn't one) is no_answer (not_http).
  //
  // On the wire: the client's own "accept-encoding: gzip", "content-length",
  // "user-agent" and "host" first, then the given headers in their order, every
  // name in lower case; a user name and password in url are never sent. Redirects
  // (3xx but 304) are followed here, at most 10, each as a GET without body and
  // without "authorization", "cookie" and "content-length", and to another origin
  // also without "mcp-session-id" and "mcp-protocol-version"; a 307 or 308 to the
  // POST, the 11th redirect and one without a usable Location are not followed but
  // come back as the answer. An answer head (status line, header lines and the
  // blank line) over 65,536 bytes or over 128 header lines is no_answer
  // (head_too_large). A body with content encoding "gzip" or "x-gzip", in any case,
  // reaches the receiver decoded; any other encoding passes through. A host
  // name outside ASCII goes out in punycode, or, where libcurl is too old to convert
  // it (before 7.88.0), the call is no_answer with nothing sent.
  //
  // since: when the call began, for a message that waited its turn before it was
  // sent; the call limit counts from there. Now when absent.
  [[nodiscard]] virtual Result post(
      std::string_view url, const std::vector<Header>& headers, std::string_view body,
      Receiver& receiver,
      std::optional<std::chrono::steady_clock::time_point> since = {}) const = 0;

  // A DELETE to url without body (the end of a session), under the rules of post();
  // a redirect is never followed but comes back as the answer. limit, when given,
  // bounds the call in place of the call limit.
  [[nodiscard]] virtual Result remove(
      std::string_view url, const std::vector<Header>& headers, Receiver& receiver,
      std::optional<std::chrono::milliseconds> limit = std::nullopt) const = 0;

  // Closes the idle connections but the newest: the calls have rested, a burst
  // is over, and its memory can go back.
  virtual void rest() const {}

  // The proxy that requests to url go through, or nothing when they go direct (no
  // proxy set, or NO_PROXY excludes the host) or url is unusable. Its credentials stay
  // in the client: with_credentials comes back empty.
  [[nodiscard]] virtual std::optional<Proxy> proxy_for(std::string_view url) const = 0;
};

// How many calls at once fit in this many descriptors, idle connections included
// (see Settings::descriptors); 0 descriptors, no bound, gives 0. Never less than 1 else.
[[nodiscard]] std::size_t calls_within(std::size_t descriptors);

// This libcurl's version and its TLS library: "libcurl/7.88.1 OpenSSL/3.0.11".
[[nodiscard]] std::string library_versions();

}  // namespace mcp::http
