#pragma once
// Loopback servers for tests. A Server listens on 127.0.0.1, port 0, serves every
// connection on a thread of its own and, in its destructor, wakes and joins all of
// them. FakeEndpoint is a scripted HTTP/1.1 endpoint on top: it records the exact
// bytes of every request and answers each with the actions its handler returns.
// Handlers run on the connection threads, so they must be safe to call at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test {

using namespace std::chrono_literals;

// A gate that the test opens; server threads waiting on it go on once it is open.
class Latch {
 public:
  void open();
  bool is_open() const;
  // Until open, until stopping is set, or until the timeout; true when open.
  bool wait(std::chrono::milliseconds timeout, const std::atomic<bool>& stopping) const;

 private:
  mutable std::mutex mutex;
  mutable std::condition_variable opened;
  bool state = false;
};

// One accepted socket, used by one server thread only.
class Connection {
 public:
  Connection(int fd, int wake_fd, std::size_t number, const std::atomic<bool>& stopping);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Some bytes; empty when the peer closed, on an error, or when the server stops.
  std::string read_some();
  // Reads exactly size bytes, keeping what came beyond them for the next read;
  // nothing unless all of them came.
  std::optional<std::string> read_exactly(std::size_t size);
  // What read_exactly kept and nobody has read yet.
  std::string take_buffered();
  // False when not all of bytes could be written.
  bool write(std::string_view bytes);
  // The peer sees an orderly end.
  void close();
  // The peer sees a reset (SO_LINGER 0).
  void reset();
  int fd() const { return socket; }
  std::size_t number() const { return ordinal; }  // 1 for the server's first connection
  const std::atomic<bool>& stopping;

 private:
  int socket;
  int wake;
  std::size_t ordinal;
  std::string buffered;
};

class Server {
 public:
  using Serve = std::function<void(Connection&)>;
  explicit Server(Serve serve);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return bound_port; }
  std::size_t connections() const { return accepted.load(); }

 private:
  void accept_loop();

  Serve serve;
  int listener = -1;
  int wake[2] = {-1, -1};  // becomes readable when the server stops
  int bound_port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> accepted{0};
  std::mutex mutex;
  std::vector<std::thread> workers;
  std::thread acceptor;
};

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
  // Until n requests have come; false after the timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = 20s) const;

 private:
  void serve(Connection& connection);

  Handler handler;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Request> seen;
  Server server;  // last: it starts after, and stops before, everything above
};

}  // namespace test
