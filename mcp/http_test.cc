/*
 * Posts through a real client to a fake endpoint on this computer, then compares what the endpoint
 * received and what the receiver was handed. The client's environment comes from a map, so proxy
 * variables set where the tests run don't reach it through getenv.
 */
#include "mcp/http.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "mcp/fake_endpoint.h"
#include "mcp/fake_proxy.h"

namespace {

using namespace std::chrono_literals;

// Collects what the client hands over.
struct Collector : http::Receiver {
  // Counted, not just flagged, so that a head delivered twice fails the test.
  int heads = 0;
  http::Head got_head;
  std::string got_body;
  void head(const http::Head& head) override {
    ++heads;
    got_head = head;
  }
  bool body(std::string_view bytes) override {
    // Appended, since a body may arrive in several pieces; returning true lets the transfer go on.
    got_body += bytes;
    return true;
  }
};

http::Getenv env(std::map<std::string, std::string> values) {
  // Captures the map by value: the function outlives this call's parameter.
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::unique_ptr<http::Client> client(std::map<std::string, std::string> variables = {}) {
  http::Settings settings;
  settings.getenv = env(std::move(variables));
  return http::Client::create(std::move(settings));
}

const std::vector<http::Header> BRIDGE_HEADERS = {
    {"Content-Type", "application/json"},
    {"Accept", "application/json, text/event-stream"},
    {"Authorization", "Bearer k"},
};

TEST(HttpPost, SendsExactlyTheHeadAndBody) {
  test::FakeEndpoint endpoint(test::always(test::json_200("{\"ok\":1}")));
  Collector got;
  EXPECT_EQ(client()->post(endpoint.url(), BRIDGE_HEADERS, "{\"id\":1}", got),
            http::Outcome::complete);
  // An assertion that stops the test, because the next line indexes the first request.
  ASSERT_EQ(endpoint.requests().size(), 1u);
  const test::Request request = endpoint.requests()[0];
  // Compared as one string, so a header added, reordered or spelled in another case fails. The
  // client's own headers come first, then the caller's with names in lower case; the length 8 is
  // that of {"id":1}.
  EXPECT_EQ(request.head, "POST /mcp HTTP/1.1\r\n"
                          "accept-encoding: gzip\r\n"
                          "content-length: 8\r\n"
                          "user-agent: corvane-mcp/0.1.0\r\n"
                          "host: 127.0.0.1:" + std::to_string(endpoint.port()) + "\r\n"
                          "content-type: application/json\r\n"
                          "accept: application/json, text/event-stream\r\n"
                          "authorization: Bearer k\r\n"
                          "\r\n");
  EXPECT_EQ(request.body, "{\"id\":1}");
  EXPECT_EQ(got.heads, 1);
  EXPECT_EQ(got.got_head.status, 200);
  EXPECT_EQ(got.got_head.find("CONTENT-type"), "application/json");
  EXPECT_EQ(got.got_body, "{\"ok\":1}");
}

}  // namespace
