// TLS against a loopback server of the tests' own, with a client build whose only
// built-in root is a throwaway authority made at build time: a certificate it
// signed is accepted for its host, over TLS 1.2 and 1.3 and through a tunnel; a
// certificate for another host or from another issuer is refused.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mcp/http/client.h"
#include "mcp/testing/fake_endpoint.h"
#include "mcp/testing/fake_proxy.h"

namespace mcp {
namespace {

using http::Outcome;

const std::string PKI = CORVANE_TEST_PKI;

struct Collector : http::Receiver {
  int status = 0;
  std::string text;
  void head(const http::Head& head) override { status = head.status; }
  bool body(std::string_view bytes) override {
    text += bytes;
    return true;
  }
};

std::unique_ptr<http::Client> client(std::optional<std::string> proxy = std::nullopt) {
  http::Settings settings;
  settings.getenv = [proxy](const char* name) -> std::optional<std::string> {
    if (proxy && std::string_view(name) == "ALL_PROXY") return proxy;
    return std::nullopt;
  };
  return http::Client::create(std::move(settings));
}

struct FreeContext {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct FreeSsl {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Answers every request over TLS with the certificate <name>.pem, then closes.
class TlsEndpoint {
 public:
  // version: a TLS1_x_VERSION to speak only that, or 0 for any.
  explicit TlsEndpoint(const std::string& name, int version = 0)
      : context(SSL_CTX_new(TLS_server_method())) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL; a refusing client closes early.
    std::signal(SIGPIPE, SIG_IGN);
    ready = context &&
            SSL_CTX_use_certificate_chain_file(context.get(),
                                               (PKI + "/" + name + ".pem").c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(context.get(), (PKI + "/" + name + ".key").c_str(),
                                        SSL_FILETYPE_PEM) == 1;
    if (ready && version != 0) {
      SSL_CTX_set_min_proto_version(context.get(), version);
      SSL_CTX_set_max_proto_version(context.get(), version);
    }
    server = std::make_unique<test::Server>([this](test::Connection& c) { serve(c); });
  }
  ~TlsEndpoint() { server.reset(); }

  bool ready = false;
  std::atomic<int> handshakes{0};
  std::string port() const { return std::to_string(server->port()); }

 private:
  void serve(test::Connection& connection) {
    // Blocking reads inside OpenSSL end by this, so the server can always stop.
    const timeval limit{10, 0};
    ::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, FreeSsl> ssl(SSL_new(context.get()));
    SSL_set_fd(ssl.get(), connection.fd());
    if (SSL_accept(ssl.get()) != 1) return;
    ++handshakes;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
    SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(ssl.get());
  }

  std::unique_ptr<SSL_CTX, FreeContext> context;
  std::unique_ptr<test::Server> server;
};

TEST(HttpTlsRoots, AcceptsACertificateFromTheBuiltInRootsForItsHost) {
  struct Case {
    const char* name;
    int version;
  };
  const Case cases[] = {{"any", 0}, {"TLS 1.2", TLS1_2_VERSION}, {"TLS 1.3", TLS1_3_VERSION}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsEndpoint endpoint("server", c.version);
    ASSERT_TRUE(endpoint.ready);
    Collector got;
    EXPECT_EQ(
        client()->post("https://localhost:" + endpoint.port() + "/mcp", {}, "{}", got).outcome,
        Outcome::complete);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.text, "secure");
  }
}

TEST(HttpTlsRoots, AClientMadeToInspectTellsTheSessionAndTheCertificate) {
  TlsEndpoint endpoint("server", TLS1_3_VERSION);
  ASSERT_TRUE(endpoint.ready);
  http::Settings settings;
  settings.getenv = [](const char*) { return std::nullopt; };
  settings.inspect = true;
  std::unique_ptr<http::Client> agent = http::Client::create(std::move(settings));
  Collector got;
  const http::Result result =
      agent->post("https://localhost:" + endpoint.port() + "/mcp", {}, "{}", got);
  EXPECT_EQ(result.outcome, Outcome::complete);
  // libcurl's own words on the session, as its TLS library puts them.
  EXPECT_NE(result.connection.tls_session.find("1.3"), std::string::npos)
      << result.connection.tls_session;
  EXPECT_NE(result.connection.subject.find("localhost"), std::string::npos)
      << result.connection.subject;
  EXPECT_GT(result.connection.tls.count(), 0);
  EXPECT_FALSE(result.connection.reused);
  // A client that doesn't inspect records nothing.
  EXPECT_EQ(client()
                ->post("https://localhost:" + endpoint.port() + "/mcp", {}, "{}", got)
                .connection.tls_session,
            "");
}

TEST(HttpTlsRoots, AcceptsItThroughAConnectTunnel) {
  TlsEndpoint endpoint("server");
  ASSERT_TRUE(endpoint.ready);
  // A name that is not loopback, which only the proxy knows: loopback never goes
  // through a proxy.
  test::FakeHttpProxy proxy(std::stoi(endpoint.port()));
  Collector got;
  EXPECT_EQ(client(proxy.url())
                ->post("https://corvane.test:" + endpoint.port() + "/mcp", {}, "{}", got)
                .outcome,
            Outcome::complete);
  EXPECT_EQ(got.text, "secure");
  EXPECT_EQ(proxy.connect_heads().size(), 1u);
}

TEST(HttpTlsRoots, RefusesAnotherHostAndAnotherIssuer) {
  // OpenSSL's own variables name the other issuer: the system's store is never read.
  ::setenv("SSL_CERT_FILE", (PKI + "/other.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", PKI.c_str(), 1);
  struct Case {
    const char* name;
    std::string certificate;
    std::string host;
  };
  const Case cases[] = {
      {"certificate for localhost only", "server", "127.0.0.1"},
      {"issuer outside the built-in roots", "other", "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsEndpoint endpoint(c.certificate);
    ASSERT_TRUE(endpoint.ready);
    Collector got;
    const http::Result result =
        client()->post("https://" + c.host + ":" + endpoint.port() + "/mcp", {}, "{}", got);
    EXPECT_EQ(result.outcome, Outcome::no_answer);
    EXPECT_EQ(result.cause, http::Cause::tls) << result.detail;
    EXPECT_EQ(got.status, 0);
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace mcp
