#include "mcp/testing/fake_proxy.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace test {

namespace {

// An outgoing TCP connection to host:port, trying every address in turn.
std::optional<int> dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are wanted; a name such as localhost may have either.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  std::optional<int> connected;
  // The first address that accepts ends the loop; the socket of a failed attempt is closed before
  // the next.
  for (addrinfo* at = found; at != nullptr && !connected; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
      connected = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return connected;
}

// Copies bytes both ways until either side ends or the server stops.
void relay(Connection& client, int upstream, std::string pending) {
  // Bytes the client sent right behind its handshake must reach the upstream before anything read
  // later. From here on relay owns upstream and closes it on every way out.
  if (!pending.empty() && ::send(upstream, pending.data(), pending.size(), 0) < 0) {
    ::close(upstream);
    return;
  }
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{client.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
    // The 20 ms limit lets an idle tunnel notice that the server is stopping.
    const int result = ::poll(fds, 2, 20);
    if (client.stopping.load()) break;
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) break;
    if (result == 0) continue;
    // Any event counts, not just POLLIN: after a hang-up or an error recv returns 0 or less, which
    // ends the relay.
    if (fds[0].revents != 0) {
      const ssize_t got = ::recv(client.fd(), buffer, sizeof buffer, 0);
      if (got <= 0 || ::send(upstream, buffer, static_cast<std::size_t>(got), 0) < 0) {
        break;
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
      if (got <= 0 || !client.write(std::string_view(buffer, static_cast<std::size_t>(got)))) {
        break;
      }
    }
  }
  ::close(upstream);
}

// Where a tunnel really goes.
std::optional<int> dial_for(const std::optional<int>& upstream, const std::string& host,
                            const std::string& port) {
  return upstream ? dial("127.0.0.1", std::to_string(*upstream)) : dial(host, port);
}

}  // namespace

FakeHttpProxy::FakeHttpProxy(std::optional<int> upstream, int refusal)
    : upstream(upstream), refusal(refusal), server([this](Connection& client) { serve(client); }) {}

std::string FakeHttpProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

std::vector<std::string> FakeHttpProxy::connect_heads() const {
  std::scoped_lock lock(mutex);
  return heads;
}

std::vector<std::string> FakeHttpProxy::refused() const {
  std::scoped_lock lock(mutex);
  return others;
}

void FakeHttpProxy::serve(Connection& client) {
  std::string buffer;
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const std::string more = client.read_some();
    if (more.empty()) return;
    buffer += more;
  }
  const std::string head = buffer.substr(0, end + 4);
  const std::string line = head.substr(0, head.find("\r\n"));
  if (!line.starts_with("CONNECT ")) {
    {
      std::scoped_lock lock(mutex);
      // Requests other than CONNECT are kept by their first line only, while tunnels keep the
      // whole head, so tests can look at its headers.
      others.push_back(line);
    }
    client.write("HTTP/1.1 405 Tunnels Only\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  {
    std::scoped_lock lock(mutex);
    heads.push_back(head);
  }
  // The head is recorded before the refusal, so a test can also check what a refused client sent.
  if (refusal != 0) {
    client.write(
        "HTTP/1.1 " + std::to_string(refusal) +
        " Refused\r\nProxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // "CONNECT host:port HTTP/1.1"
  const std::string authority = line.substr(8, line.find(' ', 8) - 8);
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:443"
  // gives "[::1]" and "443", and the brackets are then removed for getaddrinfo.
  const std::size_t colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // A target without a port is not dialled and gets the same 502 as one that can't be reached.
  std::optional<int> tunnel = colon == std::string::npos
                                  ? std::nullopt
                                  : dial_for(upstream, host, authority.substr(colon + 1));
  if (!tunnel) {
    client.write("HTTP/1.1 502 Unreachable\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  client.write("HTTP/1.1 200 Connection established\r\n\r\n");
  // Whatever followed the blank line already belongs to the tunnel.
  relay(client, *tunnel, buffer.substr(end + 4));
}

FakeSocks5Proxy::FakeSocks5Proxy(std::optional<int> upstream)
    : upstream(upstream), server([this](Connection& client) { serve(client); }) {}

std::vector<std::string> FakeSocks5Proxy::targets() const {
  std::scoped_lock lock(mutex);
  return asked;
}

void FakeSocks5Proxy::serve(Connection& client) {
  // Greeting: version 5, the number of methods, the methods; we take "no auth".
  std::optional<std::string> greeting = client.read_exactly(2);
  // Another version gets no reply; the connection just ends.
  if (!greeting || (*greeting)[0] != 5) return;
  // The count is one unsigned byte. Without the cast, a value above 127 could turn negative and
  // become a huge length.
  std::optional<std::string> methods =
      client.read_exactly(static_cast<unsigned char>((*greeting)[1]));
  // Method 0 means no authentication. This looks for that byte among those offered, and answers
  // 0xff, none acceptable, if it is absent.
  if (!methods || methods->find('\0') == std::string::npos) {
    client.write(std::string("\x05\xff", 2));
    return;
  }
  // The length is passed because the reply holds a zero byte, where a plain C string would end.
  if (!client.write(std::string("\x05\x00", 2))) return;

  // Request: version, command, reserved, address type, address, port.
  std::optional<std::string> request = client.read_exactly(4);
  // Command 1 is CONNECT, the only one served.
  if (!request || (*request)[0] != 5 || (*request)[1] != 1) return;
  std::string host;
  // Type 1 is four address bytes, rebuilt as dotted text; type 3 is a length byte and a name.
  // Others, IPv6 included, are answered with code 8, address type not supported.
  const char type = (*request)[3];
  if (type == 1) {
    std::optional<std::string> ip = client.read_exactly(4);
    if (!ip) return;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) host += '.';
      host += std::to_string(static_cast<unsigned char>((*ip)[i]));
    }
  } else if (type == 3) {
    std::optional<std::string> size = client.read_exactly(1);
    if (!size) return;
    std::optional<std::string> name = client.read_exactly(static_cast<unsigned char>((*size)[0]));
    if (!name) return;
    host = *name;
  } else {
    client.write(std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return;
  }
  std::optional<std::string> port_bytes = client.read_exactly(2);
  if (!port_bytes) return;
  // The port comes high byte first: 1 and 187 make 1 * 256 + 187 = 443.
  const unsigned port = static_cast<unsigned char>((*port_bytes)[0]) * 256u +
                        static_cast<unsigned char>((*port_bytes)[1]);
  {
    std::scoped_lock lock(mutex);
    // Holds the target as the client named it, even when upstream sends the tunnel elsewhere. A
    // test can tell from it whether the client resolved the name itself.
    asked.push_back(host + ":" + std::to_string(port));
  }
  std::optional<int> tunnel = dial_for(upstream, host, std::to_string(port));
  if (!tunnel) {
    client.write(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return;
  }
  // The tunnel isn't relay's yet, so if this reply can't be written it has to be closed here.
  if (!client.write(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))) {
    ::close(*tunnel);
    return;
  }
  relay(client, *tunnel, client.take_buffered());
}

}  // namespace test
