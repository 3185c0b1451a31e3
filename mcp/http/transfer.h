#pragma once
// One transfer of a call, one hop of its redirects: the request's body goes out at
// most once; the answer's head is read within its limits (65,536 bytes, 128 header
// lines) and held to the redirect rule; a gzip body is decoded on its way to the
// receiver; a transfer is ended at once when the receiver abandons it, and soon after
// the receiver has what it waits for; and a transfer that brought no head says why. A
// Hop belongs to the thread that performs its handle.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/http/curl.h"
#include "mcp/http/exchange.h"
#include "mcp/http/url.h"

namespace mcp::http {

// One request's body on its way out: it goes out once. libcurl makes a second
// request of one transfer when a kept-alive connection died after taking the first,
// to send it again on a new connection; the endpoint may well have read the message
// already (a tool call would run twice), so the transfer ends there as a transport
// failure. From libcurl 7.80.0 a pre-request callback refuses that second request,
// and the body leaves with the head in one send. Before, the body is read out by a
// callback, and libcurl's wish to rewind it, once any of it was taken, is refused;
// it costs some 30 microseconds a call, and a GET after a redirect, which carries no
// message, may then go out again.
struct Sending {
  std::string_view body;
  int requests = 0;
  std::size_t taken = 0;
};

// Hands libcurl the body of a POST (or asks for a GET or a DELETE) the way that sends
// it once.
void send_once(CURL* easy, Method method, Sending& sending, bool as_libcurl_7_77);

class Gunzip;

// What one curl transfer (one hop of a call) has seen so far.
struct Hop {
  Hop(Receiver& receiver, bool from_origin, Method method, const std::string& url, int followed,
      bool punycode);
  ~Hop();
  Receiver& receiver;
  const bool from_origin;  // this hop goes to the origin of the url posted to
  // The request, for the redirect rule.
  const Method method;
  const std::string& url;
  const int followed;
  const bool punycode;
  Head head;  // of the answer being read
  std::size_t head_bytes = 0;
  std::size_t head_lines = 0;
  Limit head_too_big = Limit::none;  // which limit the head passed
  bool redirect = false;     // the head ended and is a redirect to follow: its body is dropped
  std::string next_url;      // where the redirect goes
  bool delivered = false;    // the head ended and went to the receiver
  bool body_failed = false;  // corrupt gzip or the receiver stopped
  std::unique_ptr<Gunzip> gunzip;  // a gzip body's decoder
  std::string tls_session;         // libcurl's line on the TLS session, when inspecting

  // A gzip body that stopped inside its stream, after the transfer ended well.
  bool gzip_cut_short() const;
};

// Reads the answer of the easy handle into hop: its head, its body, and, inspecting,
// libcurl's line on the TLS session.
void read_into(CURL* easy, Hop& hop, bool inspect);

// The failure of a request with these headers (after the client's own) that can't go
// to url (request_too_large, with its longest header), or nothing when it can: libcurl writes a
// request's head, and a body under 64 KiB with it, into one buffer of 1 MiB, and a longer head
// fails there as if memory ran out. Counted generously, so that whatever passes fits.
[[nodiscard]] std::optional<Result> unsendable_head(std::string_view url,
                                                    const std::vector<Header>& headers,
                                                    std::size_t body_size);

// Once the receiver has what it waits for, how long the rest of the answer may take
// to end by itself, which keeps the connection, before the transfer is ended.
inline constexpr std::chrono::milliseconds SATISFIED_GRACE{20};

// Performs the transfer of handle until it ends, and says how: whole, failed, ended
// because the receiver abandoned the call (CURLE_ABORTED_BY_CALLBACK, and nothing is
// sent when it had before it began), or ended once the receiver was satisfied and the
// grace ran out (CURLE_WRITE_ERROR). Both ends after the head mark the hop's body as
// failed. Between transfers' wake-ups nothing but the network and the alarm, which the
// receiver holds while the transfer runs, wakes it.
CURLcode perform(Handle& handle, Hop& hop);

// A call that ended without its whole answer, for this reason.
[[nodiscard]] Result failed(Outcome outcome, Cause cause, std::string detail);
// Why a transfer brought no answer head. proxied: it went through the proxy; tls_proxy:
// one spoken to over TLS.
[[nodiscard]] Result no_head(CURL* easy, CURLcode code, const char* error, bool proxied,
                             bool tls_proxy);
// Whether this transfer sent a request (to the endpoint, or a proxy's CONNECT).
bool request_went_out(CURL* easy);
// What the transfer saw of its connection, for a client made to inspect.
Connection inspected(CURL* easy, const Hop& hop);

}  // namespace mcp::http
