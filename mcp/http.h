#pragma once
// The bridge's HTTP client: one POST per call, headers exactly as given (names sent
// in lower case after the client's own), proxy chosen from the environment, gzip
// decoded by us, redirects followed by us, keep-alive connections shared by all
// workers. Safe for concurrent use: each call works on a connection of its own.

#include <chrono>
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
};

struct Settings {
  // Bounds one whole call: resolving, connecting, every redirect, the head and the body.
  std::chrono::milliseconds call_limit{std::chrono::seconds(1200)};
  // Looks up an environment variable; the process environment when empty.
  std::function<std::optional<std::string>(const char*)> getenv;
};

class Client {
 public:
  // Reads the proxy variables once. Call before any second thread exists.
  static std::unique_ptr<Client> create(Settings settings = {});
  virtual ~Client() = default;

  // POSTs body to url with these headers after the client's own. A url the client
  // can't use, or a header value that isn't a valid field value, is no_answer.
  virtual Outcome post(std::string_view url, const std::vector<Header>& headers,
                       std::string_view body, Receiver& receiver) const = 0;
};

// Tab and the bytes 0x20-0x7E and 0x80-0xFF only.
bool valid_field_value(std::string_view value);

}  // namespace http
