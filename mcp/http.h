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

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// The head of the answer that ends the exchange (not of a redirect that was followed).
struct Head {
  int status = 0;
  std::vector<Header> headers;  // in arrival order, as the server wrote them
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
};

enum class Outcome {
  no_answer,    // transport failure: nothing was sent, or no answer head arrived
  complete,     // the head and the whole body arrived
  body_failed,  // the head arrived, then the body failed or the receiver stopped it
  timed_out,    // the request went out, then the call limit ran out before the body's end
                // (with or without a head: an endpoint that is there but slow)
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
  // value that isn't a valid field value, is no_answer with nothing sent. A value
  // of blanks only goes out empty, as every recipient reads it anyway.
  //
  // On the wire: the client's own "accept-encoding: gzip", "content-length",
  // "user-agent" and "host" first, then the given headers in their order, every
  // name in lower case; a user name and password in url are never sent. Redirects
  // (3xx but 304) are followed here, at most 10, each as a GET without body and
  // without "authorization", "cookie" and "content-length"; a 307 or 308 to the
  // POST, the 11th redirect and one without a usable Location are no_answer. An
  // answer head (status line, header lines and the blank line) over 65,536 bytes
  // or over 128 header lines is no_answer. A body with content encoding "gzip", in
  // any case, reaches the receiver decoded; any other encoding passes through. A host
  // name outside ASCII goes out in punycode, or, where libcurl is too old to convert
  // it (before 7.88.0), the call is no_answer with nothing sent.
  virtual Outcome post(std::string_view url, const std::vector<Header>& headers,
                       std::string_view body, Receiver& receiver) const = 0;
};

// Tab and the bytes 0x20-0x7E and 0x80-0xFF only.
bool valid_field_value(std::string_view value);

// The redirect rule of post(), as one step: what follows an answer head with this
// status (and Location value) to a request by this method at url, when followed
// redirects have been followed before it.
enum class Method { post, get };
struct NextHop {
  enum class Kind {
    answer,  // the answer ends the call: not a redirect (a 304 is an answer)
    follow,  // a GET without body to url
    fail,    // a transport failure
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

}  // namespace http
