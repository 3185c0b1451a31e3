#pragma once
// Loopback servers for tests: a Server listens on 127.0.0.1, port 0, serves every
// connection on a thread of its own and, in its destructor, wakes and joins all of
// them, so a serve function must return once its Connection reports the stop.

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
#include <vector>

namespace test {

// A test server that cannot even start has nothing sensible left to do: the system's
// reason for what failed, then abort.
[[noreturn]] void fatal(const char* what);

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
  // Until n connections have been served to their end and closed; false after the timeout.
  bool wait_for_ended(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void accept_loop();

  Serve serve;
  int listener = -1;
  int wake[2] = {-1, -1};  // becomes readable when the server stops
  int bound_port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> accepted{0};
  mutable std::mutex mutex;
  mutable std::condition_variable ending;
  std::size_t ended = 0;
  std::vector<std::thread> workers;
  std::thread acceptor;
};

}  // namespace test
