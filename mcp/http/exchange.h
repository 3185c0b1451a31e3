#pragma once
// What one call of the HTTP client sends and gets back: header fields, the head of
// the answer, the receiver that takes the answer as it arrives, and the result that
// says how the call ended and why. Plain values; a Receiver runs on the calling thread.

#include <chrono>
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

// Wakes one call's transfer from any thread, so that it asks its receiver again at
// once (whether the call is abandoned) instead of when the network next stirs.
class Alarm {
 public:
  virtual void ring() = 0;

 protected:
  ~Alarm() = default;
};

// Receives one answer as it arrives, on the calling thread.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Once, when the final answer's head is complete, before any body byte.
  virtual void head(const Head& head) = 0;
  // Decoded body bytes as they arrive; returning false stops reading (a body failure).
  virtual bool body(std::string_view bytes) = 0;
  // Asked before the request goes out and whenever the transfer wakes (as data
  // arrives, or its alarm rings): true ends the call at once, as a body failure after
  // the head or as no_answer before it (nothing sent, when asked first). Set from any
  // thread, which then rings the alarm.
  virtual bool abandoned() const { return false; }
  // Asked as the answer arrives: true when the caller has what it waits for, so the
  // rest may go unread. The transfer is then given a moment to end by itself (its
  // connection is kept), and else ended, as a body failure.
  virtual bool satisfied() const { return false; }
  // The call hands over the alarm of its transfer when the transfer begins, and takes
  // it back (nullptr) before it ends; the receiver rings it only in between.
  virtual void wake_by(Alarm*) {}
  // The call is about to wait for the first time: for the network, its request on its
  // way out, or for a free descriptor. Until then it has only worked. Also once more
  // for each redirect followed. Returns a descriptor for the call to watch while it
  // waits for the network, or -1: once that is readable (or closed), the call says so
  // with readable() and watches it no more; a call that waits for a descriptor says so
  // at once.
  virtual int waiting() { return -1; }
  virtual void readable() {}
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
  none,               // the whole answer arrived
  bad_url,            // the url is no usable http or https URL; nothing was sent
  bad_header,         // a header name or value can't go in a request head; nothing was sent
  unknown_host,       // the url's host name could not be resolved
  unreachable,        // nothing listening, or the connection ended before an answer's head
  proxy,              // the proxy could not be reached, or refused to carry the request
  tls,                // the TLS handshake failed, or the server's certificate was refused
  head_too_large,     // the answer's head was over 65,536 bytes or 128 header lines
  not_http,           // the address answered with something that isn't an HTTP answer
  request_too_large,  // the request's head is over what libcurl can send; nothing was sent
  timed_out,          // the call limit ran out
  body,               // the head arrived, then the body broke off or the receiver stopped it
};

// A limit of the client that a call passed.
enum class Limit {
  none,
  call,          // the call limit (Settings::call_limit, or the limit given to remove())
  head_bytes,    // the answer's head over 65,536 bytes
  head_lines,    // the answer's head over 128 header lines
  request_head,  // the request's head over the 1,048,576 bytes libcurl can send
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
  // What the call involved, so that its failure can be told without asking again.
  std::string proxy;          // the variable that set the proxy it went through; empty when direct
  std::string header;         // bad_header, request_too_large: the header's name, in lower case
  Limit limit = Limit::none;  // timed_out, head_too_large, request_too_large: which one
  // The cause in technical words, for a log: libcurl's error text, the limit that was
  // passed, what is wrong with the url. Never a header's value.
  std::string detail;
  Connection connection;
};

// Tab and the bytes 0x20-0x7E and 0x80-0xFF only.
bool valid_field_value(std::string_view value);

}  // namespace mcp::http
