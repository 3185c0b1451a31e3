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
// thread. The pool keeps at most 10 idle connections in all and 3 for one origin
// (scheme, host and port), and none that has been idle for 15 seconds.
//
// The client joins rooms of its own, each with its rule: http_url (a URL taken apart,
// its problems, the redirect rule), http_proxy (which proxy, NO_PROXY, loopback),
// http_transfer (the body sent once, the head within its limits, gzip), http_pool (idle
// handles and descriptor slots). libcurl's header is theirs and http_curl's; zlib's is
// http_transfer's alone.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp::http {

struct Header {
  std::string name;
  std::string value;
};

// The head of the answer that ends the exchange (not of a redirect that was followed).
struct Head {
  int status = 0;
  std::vector<Header> headers;  // in arrival order, as the server wrote them
  // Whether it came from the origin (scheme, host and port) of the url posted to, and
  // not from another one that a redirect led to.
  bool from_origin = true;
  // First value of the named header, compared without regard to case; raw bytes.
  std::optional<std::string_view> find(std::string_view name) const;
};

// Receives one answer as it arrives, on the calling thread.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Once, when the final answer's head is complete, before any body byte.
  virtual void head(const Head& head) = 0;
  // Decoded body bytes as they arrive; returning false stops reading (a body failure).
  virtual bool body(std::string_view bytes) = 0;
  // Asked from time to time, also while nothing arrives: true ends the call at once,
  // as a body failure after the head or as no_answer before it. Set from any thread.
  virtual bool abandoned() const { return false; }
};

enum class Outcome {
  no_answer,    // transport failure: nothing was sent, or no answer head arrived
  complete,     // the head and the whole body arrived
  body_failed,  // the head arrived, then the body failed or the receiver stopped it
  timed_out,    // the request went out, then the call limit ran out before the body's end
                // (with or without a head: an endpoint that is there but slow)
};

// Why a call ended without its whole answer.
enum class Cause {
  none,            // the whole answer arrived
  bad_url,         // the url is no usable http or https URL; nothing was sent
  bad_header,      // a header name or value can't go in a request head; nothing was sent
  unknown_host,    // the url's host name could not be resolved
  unreachable,     // nothing listening, or the connection ended before an answer's head
  proxy,           // the proxy could not be reached, or refused to carry the request
  tls,             // the TLS handshake failed, or the server's certificate was refused
  head_too_large,  // the answer's head was over 65,536 bytes or 128 header lines
  timed_out,       // the call limit ran out
  body,            // the head arrived, then the body broke off or the receiver stopped it
};

// What one call saw of its connection; filled only for a client made to inspect.
struct Connection {
  std::chrono::microseconds connect{0};  // until TCP was up (to the proxy, with one)
  std::chrono::microseconds tls{0};      // until the TLS handshake was done, 0 without
  bool reused = false;                   // on a kept-alive connection
  std::string tls_session;               // libcurl's words on it ("TLSv1.3 / ..."), or empty
  std::string subject;                   // the server certificate's subject, or empty
};

struct Result {
  Outcome outcome = Outcome::no_answer;
  Cause cause = Cause::none;
  // The cause in technical words, for a log: libcurl's error text, the limit that was
  // passed, what is wrong with the url. Never a header's value.
  std::string detail;
  Connection connection;
};

// The proxy that carries requests to a URL, and where it was set.
struct Proxy {
  std::string variable;  // "HTTPS_PROXY", say
  std::string url;       // without user name and password
};

// Looks up an environment variable: its value, or nothing when it is unset.
using Getenv = std::function<std::optional<std::string>(const char*)>;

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
  static std::unique_ptr<Client> create(Settings settings = {});
  virtual ~Client() = default;

  // POSTs body to url with these headers after the client's own. The body goes out
  // at most once: when a kept-alive connection dies after taking it, the call fails
  // rather than send it again on a new one. A url the client
  // can't use (only http and https), a header name that isn't a token, or a header
  // value that isn't a valid field value, is no_answer with nothing sent (bad_url,
  // bad_header). A value of blanks only goes out empty, as every recipient reads it
  // anyway.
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
  // (head_too_large). A body with content encoding "gzip", in any case, reaches the
  // receiver decoded; any other encoding passes through. A host
  // name outside ASCII goes out in punycode, or, where libcurl is too old to convert
  // it (before 7.88.0), the call is no_answer with nothing sent.
  //
  // since: when the call began, for a message that waited its turn before it was
  // sent; the call limit counts from there. Now when absent.
  virtual Result post(std::string_view url, const std::vector<Header>& headers,
                      std::string_view body, Receiver& receiver,
                      std::optional<std::chrono::steady_clock::time_point> since = {}) const = 0;

  // A DELETE to url without body (the end of a session), under the rules of post();
  // a redirect is never followed but comes back as the answer.
  virtual Result remove(std::string_view url, const std::vector<Header>& headers,
                        Receiver& receiver) const = 0;

  // The proxy that requests to url go through, or nothing when they go direct (no
  // proxy set, or NO_PROXY excludes the host) or url is unusable.
  virtual std::optional<Proxy> proxy_for(std::string_view url) const = 0;
};

// How many calls at once fit in this many descriptors, after the idle connections
// (see Settings::descriptors); 0 descriptors, no bound, gives 0. Never less than 1 else.
std::size_t calls_within(std::size_t descriptors);

// What is wrong with a url that post() can't use, in words for its user ("it has no
// scheme"); nothing when it is usable.
std::optional<std::string> url_problem(std::string_view url);

// A usable url as it may be shown: without user name and password.
std::string shown_url(std::string_view url);

// This libcurl's version and its TLS library: "libcurl/7.88.1 OpenSSL/3.0.11".
std::string library_versions();

// Tab and the bytes 0x20-0x7E and 0x80-0xFF only.
bool valid_field_value(std::string_view value);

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
NextHop next_hop(int status, Method method, std::string_view url,
                 std::optional<std::string_view> location, int followed);

// The pure steps of the proxy choice, which create() makes once.
//
// The one proxy for every request: the first of ALL_PROXY, all_proxy, HTTPS_PROXY,
// https_proxy, HTTP_PROXY and http_proxy that holds a usable proxy URL, as the URL
// handed to libcurl. Usable means: it parses as a URL, its scheme is http, https,
// socks4, socks4a, socks5, socks or socks5h (any case; a value without "://" is
// taken as http, the way these variables are commonly written), and it names a
// host. An unset, empty or unusable variable is passed over. "socks" comes back as
// "socks5"; user name and password stay, since they are the proxy's own.
std::optional<std::string> proxy_from(const Getenv& getenv);
// The exclusion list: NO_PROXY, or no_proxy when NO_PROXY is unset.
std::string no_proxy_from(const Getenv& getenv);
// Whether host (without the brackets of an IPv6 address) is excluded by the list:
// entries are separated by commas and not trimmed; "*" excludes every host; an
// entry beginning with "." or "*" matches hosts ending with the rest of it; one
// ending with "*" matches hosts beginning with the part before it; any other entry
// must equal the host. Case is ignored.
bool no_proxy_matches(std::string_view list, std::string_view host);
// Whether host (without the brackets of an IPv6 address) is this computer's
// loopback: "localhost" and the names under it, 127.0.0.0/8 and ::1 (also as
// ::ffff:127.x.x.x). It always goes direct, whatever the proxy variables say.
bool is_loopback(std::string_view host);

}  // namespace mcp::http
