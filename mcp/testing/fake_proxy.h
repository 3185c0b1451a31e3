#pragma once
// Loopback proxies for tests: an HTTP proxy that only tunnels (CONNECT) and a SOCKS5
// proxy (no authentication, CONNECT, IPv4 and domain names). Both listen on
// 127.0.0.1, port 0, relay bytes unchanged and record what they were asked to do.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/testing/loopback_server.h"

namespace test {

class FakeHttpProxy {
 public:
  // With an upstream port every tunnel goes to that loopback port, whatever was
  // asked, so tests can use names and ports that don't exist.
  // With refusal, every CONNECT is answered with that status (407, say), and no tunnel.
  explicit FakeHttpProxy(std::optional<int> upstream = std::nullopt, int refusal = 0);
  std::string url() const;  // "http://127.0.0.1:<port>"
  // The exact head of every CONNECT request (request line through the blank line).
  std::vector<std::string> connect_heads() const;
  // The first line of every request that was not a CONNECT; each got a 405.
  std::vector<std::string> refused() const;
  std::size_t connections() const { return server.connections(); }

 private:
  void serve(Connection& client);

  const std::optional<int> upstream;
  const int refusal;
  mutable std::mutex mutex;
  std::vector<std::string> heads;
  std::vector<std::string> others;
  Server server;
};

class FakeSocks5Proxy {
 public:
  explicit FakeSocks5Proxy(std::optional<int> upstream = std::nullopt);
  int port() const { return server.port(); }
  // "host:port" of every CONNECT, the host as the client sent it (IPv4 or a name).
  std::vector<std::string> targets() const;
  std::size_t connections() const { return server.connections(); }

 private:
  void serve(Connection& client);

  const std::optional<int> upstream;
  mutable std::mutex mutex;
  std::vector<std::string> asked;
  Server server;
};

}  // namespace test
