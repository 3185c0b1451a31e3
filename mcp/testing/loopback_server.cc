/*
 * Runs small TCP servers on the loopback interface inside a test process. Constructing a Server
 * binds a port and starts an accept thread, which gives each accepted socket to a worker thread
 * that wraps it in a Connection and calls the serve function. Before accepting, reading or
 * writing, the code waits in ready(), which also watches the server's wake pipe, so a single byte
 * from the destructor ends those waits together. A Latch lets a test hold its serving threads at a
 * chosen point.
 */
#include "mcp/testing/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace test {

void fatal(const char* what) {
  std::perror(what);
  std::abort();
}

namespace {

using namespace std::chrono_literals;

// Waits until fd is ready for events or the server is stopping; true when ready.
bool ready(int fd, int wake, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int result = ::poll(fds, 2, -1);
    if (result < 0 && errno == EINTR) continue;
    // The stop is tested before the socket, so when both have something the answer is false and
    // pending data stays unread.
    if (result < 0 || fds[1].revents != 0) return false;
    // A hang-up or socket error counts as ready too; the accept, recv or send that follows then
    // reports it.
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

void Latch::open() {
  {
    std::scoped_lock lock(mutex);
    state = true;
  }
  opened.notify_all();
}

bool Latch::is_open() const {
  std::scoped_lock lock(mutex);
  return state;
}

bool Latch::wait(std::chrono::milliseconds timeout, const std::atomic<bool>& stopping) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex);
  while (!state && !stopping.load() && std::chrono::steady_clock::now() < deadline) {
    // Short slices, so a stopping server is noticed without a second signal.
    opened.wait_for(lock, 10ms);
  }
  // Returning the state rather than the reason the loop ended means a gate opened at the last
  // moment still counts as open.
  return state;
}

Connection::Connection(int fd, int wake_fd, std::size_t number, const std::atomic<bool>& stopping)
    : stopping(stopping), socket(fd), wake(wake_fd), ordinal(number) {}

Connection::~Connection() {
  if (socket >= 0) ::close(socket);
}

std::string Connection::read_some() {
  if (!buffered.empty()) return take_buffered();
  if (socket < 0 || !ready(socket, wake, POLLIN)) return {};
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> Connection::read_exactly(std::size_t size) {
  // Emptying the buffer first makes read_some go to the socket in the loop. If the peer closes
  // early, the bytes gathered so far are dropped.
  std::string bytes = take_buffered();
  while (bytes.size() < size) {
    const std::string more = read_some();
    if (more.empty()) return std::nullopt;
    bytes += more;
  }
  // With 10 bytes in hand and a size of 4, the last 6 wait here for the next read.
  buffered = bytes.substr(size);
  bytes.resize(size);
  return bytes;
}

std::string Connection::take_buffered() { return std::exchange(buffered, std::string()); }

bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (socket < 0 || !ready(socket, wake, POLLOUT)) return false;
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), 0);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void Connection::close() {
  if (socket < 0) return;
  ::close(socket);
  // The -1 keeps the destructor from closing a descriptor number that may by then belong to
  // another connection.
  socket = -1;
}

void Connection::reset() {
  if (socket < 0) return;
  const linger abort{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

Server::Server(Serve serve) : serve(std::move(serve)) {
  // A peer that closes while a server writes must fail the write, not end the test
  // process; ignoring the signal is the portable way (macOS has no send flag for it).
  std::signal(SIGPIPE, SIG_IGN);
  if (::pipe(wake) != 0) fatal("pipe");
  listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) fatal("socket");
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fatal("bind");
  if (::listen(listener, SOMAXCONN) != 0) fatal("listen");
  socklen_t size = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    fatal("getsockname");
  }
  // Port 0 had the kernel choose a free port, so the real number has to come from getsockname.
  bound_port = ntohs(address.sin_port);
  acceptor = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  stopping = true;
  // The byte is never read, so every poll on the pipe wakes from now on.
  const char byte = 1;
  while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // The accept thread is joined first, since it alone adds workers; after that the swap below gets
  // every one of them.
  acceptor.join();
  std::vector<std::thread> running;
  {
    std::scoped_lock lock(mutex);
    running.swap(workers);
  }
  // Joined without the lock, because each worker takes it to count itself in ended and would
  // otherwise deadlock here.
  for (std::thread& worker : running) worker.join();
  ::close(listener);
  ::close(wake[0]);
  ::close(wake[1]);
}

void Server::accept_loop() {
  for (;;) {
    if (!ready(listener, wake[0], POLLIN)) return;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::size_t number = ++accepted;
    std::scoped_lock lock(mutex);
    workers.emplace_back([this, fd, number] {
      {
        // The inner scope closes the socket before ended grows, which is what wait_for_ended
        // promises.
        Connection connection(fd, wake[0], number, stopping);
        serve(connection);
      }
      {
        std::scoped_lock lock(mutex);
        ++ended;
      }
      ending.notify_all();
    });
  }
}

bool Server::wait_for_ended(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex);
  return ending.wait_for(lock, timeout, [&] { return ended >= n; });
}

}  // namespace test
