/*
 * Plays an HTTP/1.1 server from a script. For each connection, serve cuts requests out of the byte
 * stream, records each under the mutex, wakes the waiting tests, and then carries out the actions
 * that the handler returns. The free functions build those actions and the raw answer bytes they
 * write. An answer goes out exactly as built, so a script can also send malformed or partial ones.
 */
#include "mcp/testing/fake_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace test {

namespace {

using namespace std::chrono_literals;

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The first value of a header in a raw head.
std::optional<std::string> header_in(std::string_view head, std::string_view name) {
  const std::string wanted = lower(name);
  // Starts at the end of the request line, so that line is never taken for a header.
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    // Two line ends in a row are the blank line that closes the head.
    if (end == std::string_view::npos || end == start) break;
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == wanted) {
      return std::string(trim(line.substr(colon + 1)));
    }
    // Stays on this line's CRLF, which the next turn steps over.
    start = end;
  }
  return std::nullopt;
}

}  // namespace

Action write(std::string bytes) {
  Action action;
  action.kind = Action::Kind::write;
  action.bytes = std::move(bytes);
  return action;
}

Action wait_for(const Latch& latch) {
  Action action;
  action.kind = Action::Kind::wait;
  // Only the address is kept, so the latch must outlive every use of the action.
  action.latch = &latch;
  return action;
}

Action pause(std::chrono::milliseconds time) {
  Action action;
  action.kind = Action::Kind::pause;
  action.time = time;
  return action;
}

Action close() {
  Action action;
  action.kind = Action::Kind::close;
  return action;
}

Action reset() {
  Action action;
  action.kind = Action::Kind::reset;
  return action;
}

std::string_view Request::line() const {
  const std::string_view text(head);
  return text.substr(0, text.find("\r\n"));
}

std::optional<std::string> Request::header(std::string_view name) const {
  return header_in(head, name);
}

std::string answer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string_view body) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  bool chunked = false;
  for (const auto& [name, value] : headers) {
    raw += name + ": " + value + "\r\n";
    // Content-Length must not stand beside Transfer-Encoding, so any header of that name, in any
    // case, suppresses it.
    chunked = chunked || lower(name) == "transfer-encoding";
  }
  if (!chunked) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n";
  raw += body;
  return raw;
}

std::string json_200(std::string_view body) {
  return answer(200, {{"Content-Type", "application/json"}}, body);
}

std::string redirect(int status, std::string_view location) {
  return answer(status, {{"Location", std::string(location)}}, "");
}

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    fatal("deflateInit2");
  }
  // deflateBound gives the largest size the packed bytes can need, so one deflate call with
  // Z_FINISH completes the stream; the string is then cut to what was written.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) fatal("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string gzip_200(std::string_view content_type, std::string_view bytes) {
  return answer(200, {{"Content-Type", std::string(content_type)}, {"Content-Encoding", "gzip"}},
                gzip(bytes));
}

std::string chunked_head(int status, std::string_view content_type) {
  return answer(
      status, {{"Content-Type", std::string(content_type)}, {"Transfer-Encoding", "chunked"}}, "");
}

// Pads one last header until the head has the wanted size. For sized_head(100, 4) the first two
// lines take 36 bytes, x-2 and x-3 take 16, and the empty x-fill with the blank line takes 12;
// that makes 64, so 36 fill bytes follow. The status line isn't counted in lines.
std::string sized_head(std::size_t bytes, std::size_t lines) {
  std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n";
  // Starts at 2 because content-length and x-fill are the other two header lines.
  for (std::size_t i = 2; i < lines; ++i) head += "x-" + std::to_string(i) + ": y\r\n";
  const std::size_t fixed = head.size() + std::string_view("x-fill: \r\n\r\n").size();
  if (lines < 2 || bytes < fixed) fatal("sized_head: too small for its lines");
  head += "x-fill: " + std::string(bytes - fixed, 'f') + "\r\n\r\n";
  return head;
}

std::string chunk(std::string_view bytes) {
  char size[32];
  // The size is in hexadecimal: 26 bytes give "1a". No bytes give "0" and an empty line, which
  // ends the body.
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size) + std::string(bytes) + "\r\n";
}

Handler always(std::string raw_answer) {
  return [raw_answer](const Request&) { return std::vector<Action>{write(raw_answer)}; };
}

FakeEndpoint::FakeEndpoint(Handler handler)
    : handler(std::move(handler)), server([this](Connection& connection) { serve(connection); }) {}

std::string FakeEndpoint::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<Request> FakeEndpoint::requests() const {
  std::scoped_lock lock(mutex);
  return seen;
}

bool FakeEndpoint::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex);
  // The condition is tested under the mutex before any wait, so requests that came earlier count
  // too.
  return arrived.wait_for(lock, timeout, [&] { return seen.size() >= n; });
}

// Serves one connection until the peer ends it, a write fails or an action closes it. The buffer
// lives across requests, so bytes of a following request that arrived early are kept for the next
// turn.
void FakeEndpoint::serve(Connection& connection) {
  std::string buffer;
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const std::string more = connection.read_some();
      if (more.empty()) return;
      buffer += more;
    }
    Request request;
    request.head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    request.connection = connection.number();
    // Without a content-length the body is taken as empty. The body of a chunked request is not
    // decoded here.
    const std::size_t length =
        std::strtoul(header_in(request.head, "content-length").value_or("0").c_str(), nullptr, 10);
    // Part of the body may have come with the head; only what is lacking is read.
    if (buffer.size() < length) {
      std::optional<std::string> rest = connection.read_exactly(length - buffer.size());
      if (!rest) return;
      buffer += *rest;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    {
      // Recorded before the handler runs, so a test can see a request whose answer is still held
      // back. The lock is released first, so a handler may itself call requests().
      std::scoped_lock lock(mutex);
      seen.push_back(request);
    }
    arrived.notify_all();

    for (const Action& action : handler(request)) {
      switch (action.kind) {
        case Action::Kind::write:
          if (!connection.write(action.bytes)) return;
          break;
        case Action::Kind::wait:
          // The result isn't looked at: when the 30 seconds run out, the script goes on with its
          // next action.
          action.latch->wait(30s, connection.stopping);
          break;
        case Action::Kind::pause: {
          // Nothing opens this latch, so the wait serves as a sleep that is also given the
          // stopping flag.
          Latch never;
          never.wait(action.time, connection.stopping);
          break;
        }
        case Action::Kind::close:
          connection.close();
          return;
        case Action::Kind::reset:
          connection.reset();
          return;
      }
    }
  }
}

int closed_port() {
  // The sockets stay bound until the process ends.
  struct Held {
    std::mutex mutex;
    std::vector<int> sockets;
    ~Held() {
      for (int fd : sockets) ::close(fd);
    }
  };
  static Held held;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Never inherited by a child the test starts, whose descriptors some tests count.
  if (fd < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is 0, so the system picks a free one, and getsockname reads back which. No
  // listen follows, which is why connections are refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  // Tests may ask for ports from several threads at once, and they share this list.
  std::scoped_lock lock(held.mutex);
  held.sockets.push_back(fd);
  return ntohs(address.sin_port);
}

}  // namespace test
