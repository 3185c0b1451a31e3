#pragma once
// A scripted HTTP/1.1 endpoint for tests, on a loopback Server: it records the exact
// bytes of every request and answers each with the actions its handler returns.
// Handlers run on the connection threads, so they must be safe to call at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/testing/loopback_server.h"

namespace test {

// What the endpoint does for one request, in order.
struct Action {
  enum class Kind { write, wait, pause, close, reset };
  Kind kind = Kind::write;
  std::string bytes;                 // write
  const Latch* latch = nullptr;      // wait: bounded by 30 s
  std::chrono::milliseconds time{};  // pause
};
Action write(std::string bytes);
Action wait_for(const Latch& latch);
Action pause(std::chrono::milliseconds time);
Action close();
Action reset();

struct Request {
  std::string head;            // request line and header lines through the blank line, as sent
  std::string body;            // the content-length bytes after the head
  std::size_t connection = 0;  // number of the connection it came on, from 1
  // The first line, without its line end.
  std::string_view line() const;
  // The first value of a header, name compared without regard to case, blanks trimmed.
  std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<std::vector<Action>(const Request&)>;

// Raw answers for scripts. answer() adds content-length unless headers name
// transfer-encoding.
std::string answer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string_view body);
std::string json_200(std::string_view body);
std::string redirect(int status, std::string_view location);
std::string gzip(std::string_view bytes);
// A 200 answer whose body is bytes packed with gzip.
std::string gzip_200(std::string_view content_type, std::string_view bytes);
// The head of a chunked answer, for bodies sent in parts with chunk().
std::string chunked_head(int status, std::string_view content_type);
// One chunk of a chunked body; an empty text is the last chunk.
std::string chunk(std::string_view bytes);
// A 200 head with no body of exactly bytes bytes (status line, header lines and
// the blank line) and lines header lines; bytes must leave room for them.
std::string sized_head(std::size_t bytes, std::size_t lines);
// The whole handler for a fixed answer.
Handler always(std::string raw_answer);

class FakeEndpoint {
 public:
  explicit FakeEndpoint(Handler handler);

  int port() const { return server.port(); }
  std::string url(std::string_view path = "/mcp") const;
  std::vector<Request> requests() const;
  std::size_t connections() const { return server.connections(); }
  // Until n connections have ended; false after the timeout.
  bool wait_for_ended(std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return server.wait_for_ended(n, timeout);
  }
  // Until n requests have come; false after the timeout.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void serve(Connection& connection);

  Handler handler;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Request> seen;
  Server server;  // last: it starts after, and stops before, everything above
};

// A loopback port on which nothing listens: bound but never listening, so a connection
// to it is refused, and held for the rest of the process, so that no other server,
// of this test or of one running beside it, can take the port meanwhile.
int closed_port();

}  // namespace test
