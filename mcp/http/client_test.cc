#include "mcp/http/client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mcp/http/pool.h"
#include "mcp/http/testing/environment.h"
#include "mcp/http/text.h"
#include "mcp/testing/fake_endpoint.h"
#include "mcp/testing/fake_proxy.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using http::Outcome;
using test::closed_port;
using test::env;
using test::Variables;

// Collects what the client hands over, each body piece on its own.
struct Collector : http::Receiver {
  int heads = 0;
  http::Head got_head;
  std::vector<std::string> pieces;
  void head(const http::Head& head) override {
    ++heads;
    got_head = head;
  }
  bool body(std::string_view bytes) override {
    pieces.emplace_back(bytes);
    return true;
  }
  std::string whole() const {
    std::string text;
    for (const std::string& piece : pieces) text += piece;
    return text;
  }
};

std::unique_ptr<http::Client> client(Variables variables = {},
                                     std::chrono::milliseconds call_limit = 1200s,
                                     bool as_libcurl_7_77 = false,
                                     std::vector<std::string> resolve = {}) {
  http::Settings settings;
  settings.getenv = env(std::move(variables));
  settings.call_limit = call_limit;
  settings.as_libcurl_7_77 = as_libcurl_7_77;
  settings.resolve = std::move(resolve);
  return http::Client::create(std::move(settings));
}

// A name that is not loopback and that no resolver knows: the tests' proxies send
// its tunnels to their endpoint, and a client that goes direct is told its address.
const std::string ELSEWHERE = "corvane.test";

std::vector<std::string> elsewhere_is(const test::FakeEndpoint& endpoint) {
  return {ELSEWHERE + ":" + std::to_string(endpoint.port()) + ":127.0.0.1"};
}

// The tests of what the client sends, run with this libcurl's options and as on
// libcurl 7.77.0 without those that came later: the body then goes out through a read
// callback, the protocols are limited by the bitmask and no host name is converted.
class HttpOnEachLibcurl : public ::testing::TestWithParam<bool> {
 protected:
  bool as_7_77() const { return GetParam(); }
  std::unique_ptr<http::Client> client(Variables variables = {}) const {
    return mcp::client(std::move(variables), 1200s, as_7_77());
  }
};

INSTANTIATE_TEST_SUITE_P(Libcurl, HttpOnEachLibcurl, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "As7_77" : "ThisOne";
                         });

const std::vector<http::Header> BRIDGE_HEADERS = {
    {"Content-Type", "application/json"},
    {"Accept", "application/json, text/event-stream"},
    {"Authorization", "Bearer k"},
};

const std::string OWN_HEAD = "user-agent: corvane-mcp/0.1.0\r\n";

std::string post_head(std::string_view target, std::string_view host, std::size_t length,
                      std::string_view rest) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\naccept-encoding: gzip\r\ncontent-length: " + std::to_string(length) +
         "\r\n" + OWN_HEAD + "host: " + std::string(host) + "\r\n" + std::string(rest) + "\r\n";
}

std::string local(const test::FakeEndpoint& endpoint) {
  return "127.0.0.1:" + std::to_string(endpoint.port());
}

TEST_P(HttpOnEachLibcurl, SendsExactlyTheClientsHeadThenTheCallersAndTheBody) {
  test::FakeEndpoint endpoint(test::always(test::json_200("{\"ok\":1}")));
  struct Case {
    const char* name;
    std::string url;
    std::vector<http::Header> headers;
    std::string body;
    std::string head;
  };
  const std::string host = local(endpoint);
  const Case cases[] = {
      {"bridge headers", endpoint.url(), BRIDGE_HEADERS, "{\"id\":1}",
       post_head("/mcp", host, 8,
                 "content-type: application/json\r\n"
                 "accept: application/json, text/event-stream\r\n"
                 "authorization: Bearer k\r\n")},
      {"names lowered, empty values, blanks kept",
       endpoint.url("/a?b=c"),
       {{"Authorization", "Bearer "}, {"Mcp-Session-Id", ""}, {"MCP-Protocol-Version", "2025"}},
       "",
       post_head("/a?b=c", host, 0,
                 "authorization: Bearer \r\nmcp-session-id:\r\nmcp-protocol-version: 2025\r\n")},
      {"no accept or content type of libcurl's own",
       endpoint.url(),
       {},
       "x",
       post_head("/mcp", host, 1, "")},
      {"user and password in the url never sent",
       "http://user:secret@" + host + "/mcp#frag",
       {},
       "",
       post_head("/mcp", host, 0, "")},
      {"a large body goes without expect",
       endpoint.url(),
       {},
       std::string(2 << 20, 'x'),
       post_head("/mcp", host, 2 << 20, "")},
  };
  std::unique_ptr<http::Client> agent = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = endpoint.requests().size();
    Collector got;
    EXPECT_EQ(agent->post(c.url, c.headers, c.body, got).outcome, Outcome::complete);
    ASSERT_EQ(endpoint.requests().size(), before + 1);
    const test::Request request = endpoint.requests().back();
    EXPECT_EQ(request.head, c.head);
    EXPECT_TRUE(request.body == c.body);
    EXPECT_EQ(got.heads, 1);
    EXPECT_EQ(got.got_head.status, 200);
    EXPECT_EQ(got.got_head.find("CONTENT-type"), "application/json");
    EXPECT_EQ(got.whole(), "{\"ok\":1}");
  }
}

TEST(HttpPost, HostCarriesThePortOnlyWhenNotTheDefault) {
  // The proxy resolves the name and sends every tunnel to the endpoint.
  test::FakeEndpoint endpoint(test::always(test::json_200("{}")));
  test::FakeSocks5Proxy proxy(endpoint.port());
  std::unique_ptr<http::Client> agent =
      client({{"ALL_PROXY", "socks5h://127.0.0.1:" + std::to_string(proxy.port())}});
  struct Case {
    std::string url;
    std::string host;
    std::string asked;
  };
  const Case cases[] = {
      {"http://corvane.test/mcp", "corvane.test", "corvane.test:80"},
      {"http://corvane.test:80/mcp", "corvane.test", "corvane.test:80"},
      {"http://Corvane.TEST:8080/mcp", "Corvane.TEST:8080", "Corvane.TEST:8080"},
      {"http://corvane.test:443/mcp", "corvane.test:443", "corvane.test:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Collector got;
    ASSERT_EQ(agent->post(c.url, {}, "", got).outcome, Outcome::complete);
    EXPECT_EQ(endpoint.requests().back().head, post_head("/mcp", c.host, 0, ""));
    EXPECT_EQ(proxy.targets().back(), c.asked);
  }
}

// The character type locale of the process for a while. libcurl converts host names
// with libidn2, which reads them in this locale's encoding ("C" has no such names).
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) : before(std::setlocale(LC_CTYPE, nullptr)) {
    std::setlocale(LC_CTYPE, name);
  }
  ~ScopedLocale() { std::setlocale(LC_CTYPE, before.c_str()); }

 private:
  const std::string before;
};

const std::string BUECHER =
    "b\xC3\xBC"
    "cher.test";

// Whether libcurl, asked to, gives the host name of a URL back in punycode.
bool libcurl_converts_names() {
  CURLU* url = curl_url();
  char* host = nullptr;
  const bool converts =
      curl_url_set(url, CURLUPART_URL, ("http://" + BUECHER).c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, CURLU_PUNYCODE) == CURLUE_OK &&
      std::string_view(host) == "xn--bcher-kva.test";
  curl_free(host);
  curl_url_cleanup(url);
  return converts;
}

TEST_P(HttpOnEachLibcurl, AHostNameOutsideAsciiGoesInPunycodeOrNotAtAll) {
  // Set before any thread starts, put back after all have ended.
  const ScopedLocale utf8("C.UTF-8");
  // The proxy resolves the name and sends every tunnel to the endpoint.
  test::FakeEndpoint endpoint([](const test::Request& request) {
    if (request.line().starts_with("POST /away "))
      return std::vector<test::Action>{test::write(test::redirect(303, "http://" + BUECHER))};
    return std::vector<test::Action>{test::write(test::json_200("{}"))};
  });
  test::FakeSocks5Proxy proxy(endpoint.port());
  std::unique_ptr<http::Client> agent =
      client({{"ALL_PROXY", "socks5h://127.0.0.1:" + std::to_string(proxy.port())}});
  // Where libcurl can't convert the name (before 7.88.0, without libidn2, or in a
  // locale that isn't UTF-8), it is refused as on libcurl 7.77.
  const bool converts = !as_7_77() && libcurl_converts_names();
  struct Case {
    const char* name;
    std::string url;
    std::size_t ascii_requests;  // the requests before the name outside ASCII
    Outcome refused;             // where it can't be converted: the redirect is the answer
  };
  const Case cases[] = {
      {"in the url", "http://" + BUECHER + "/mcp", 0, Outcome::no_answer},
      {"in a redirect", "http://corvane.test/away", 1, Outcome::complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = endpoint.requests().size();
    Collector got;
    const Outcome outcome = agent->post(c.url, {}, "{}", got).outcome;
    if (converts) {
      EXPECT_EQ(outcome, Outcome::complete);
      ASSERT_EQ(endpoint.requests().size(), before + c.ascii_requests + 1);
      EXPECT_EQ(endpoint.requests().back().header("host"), "xn--bcher-kva.test");
      EXPECT_EQ(proxy.targets().back(), "xn--bcher-kva.test:80");
    } else {
      EXPECT_EQ(outcome, c.refused);
      EXPECT_EQ(endpoint.requests().size(), before + c.ascii_requests);
      EXPECT_EQ(proxy.targets().size(), before + c.ascii_requests);
    }
  }
}

TEST_P(HttpOnEachLibcurl, RefusesUnusableUrlsAndHeadersWithoutSending) {
  test::FakeEndpoint endpoint(test::always(test::json_200("{}")));
  struct Case {
    const char* name;
    std::string url;
    std::vector<http::Header> headers;
    http::Cause cause;
    std::string detail;
  };
  using http::Cause;
  const std::string bad_value = "the value of the header Authorization holds a control character";
  const Case cases[] = {
      {"empty url", "", {}, Cause::bad_url, "it is empty"},
      {"not a url",
       "127.0.0.1 mcp",
       {},
       Cause::bad_url,
       "it holds a space, a line break or another control character"},
      {"no scheme",
       local(endpoint) + "/mcp",
       {},
       Cause::bad_url,
       "it has no scheme: it must begin with http:// or https://"},
      {"other scheme",
       "FTP://" + local(endpoint) + "/mcp",
       {},
       Cause::bad_url,
       "its scheme is ftp, not http or https"},
      {"file scheme", "file:///mcp", {}, Cause::bad_url, "its scheme is file, not http or https"},
      {"no host", "http:///mcp", {}, Cause::bad_url, "it names no host"},
      {"bad port",
       "http://127.0.0.1:99999/mcp",
       {},
       Cause::bad_url,
       "its port is not a number from 1 to 65535"},
      {"line feed in a value",
       endpoint.url(),
       {{"Authorization", "Bearer a\nb"}},
       Cause::bad_header,
       bad_value},
      {"delete in a value",
       endpoint.url(),
       {{"Authorization", "Bearer \x7f"}},
       Cause::bad_header,
       bad_value},
      {"zero byte in a value",
       endpoint.url(),
       {{"X", std::string("a\0b", 3)}},
       Cause::bad_header,
       "the value of the header X holds a control character"},
      {"colon in a name",
       endpoint.url(),
       {{"X: y", "z"}},
       Cause::bad_header,
       "the header name X: y isn't a token"},
  };
  std::unique_ptr<http::Client> agent = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector got;
    const http::Result result = agent->post(c.url, c.headers, "{}", got);
    EXPECT_EQ(result.outcome, Outcome::no_answer);
    EXPECT_EQ(result.cause, c.cause);
    EXPECT_EQ(result.detail, c.detail);
    // The header's value is named nowhere.
    EXPECT_EQ(result.detail.find("Bearer"), std::string::npos);
    if (c.cause == Cause::bad_url) {
      EXPECT_EQ(http::url_problem(c.url), c.detail);
    }
    // The header involved, by its name in lower case.
    EXPECT_EQ(result.header,
              c.cause == Cause::bad_header ? http::lower(c.headers.front().name) : "");
    EXPECT_EQ(got.heads, 0);
  }
  EXPECT_EQ(http::url_problem(endpoint.url()), std::nullopt);
  EXPECT_EQ(endpoint.connections(), 0u);
}

TEST_P(HttpOnEachLibcurl, AHeadLongerThanLibcurlSendsIsRefusedWithoutSending) {
  test::FakeEndpoint endpoint(test::always(test::json_200("{}")));
  struct Case {
    const char* name;
    std::size_t value;  // the length of one header's value
    std::size_t body;
    bool sent;
  };
  const Case cases[] = {
      {"within", 1040000, 2, true},
      {"1 MiB", 1048576, 2, false},
      {"within, but not with the body under 64 KiB that goes with it", 1000000, 60000, false},
      {"within, with a body that goes on its own", 1000000, 70000, true},
  };
  std::unique_ptr<http::Client> agent = client();
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector got;
    const std::string body = "\"" + std::string(c.body - 2, 'b') + "\"";
    const http::Result result =
        agent->post(endpoint.url(), {{"Mcp-Name", std::string(c.value, 'n')}}, body, got);
    sent += c.sent;
    ASSERT_EQ(endpoint.requests().size(), sent);
    if (c.sent) {
      EXPECT_EQ(result.outcome, Outcome::complete);
      EXPECT_EQ(endpoint.requests().back().header("mcp-name")->size(), c.value);
      EXPECT_EQ(endpoint.requests().back().body, body);
      continue;
    }
    EXPECT_EQ(result.outcome, Outcome::no_answer);
    EXPECT_EQ(result.cause, http::Cause::request_too_large);
    EXPECT_EQ(result.limit, http::Limit::request_head);
    EXPECT_EQ(result.header, "mcp-name");
    EXPECT_EQ(result.detail,
              "the request's head would be over the 1,048,576 bytes libcurl can send (the header "
              "mcp-name holds " +
                  std::to_string(c.value) + " bytes)");
    EXPECT_EQ(got.heads, 0);
  }
}

TEST(HttpPost, ReusesOneConnectionAcrossCallsAndThreads) {
  test::FakeEndpoint endpoint(test::always(test::json_200("{}")));
  std::unique_ptr<http::Client> agent = client();
  for (int i = 0; i < 2; ++i) {
    Collector got;
    ASSERT_EQ(agent->post(endpoint.url(), {}, "{}", got).outcome, Outcome::complete);
  }
  for (int i = 0; i < 2; ++i) {
    std::thread worker([&] {
      Collector got;
      EXPECT_EQ(agent->post(endpoint.url(), {}, "{}", got).outcome, Outcome::complete);
    });
    worker.join();
  }
  EXPECT_EQ(endpoint.requests().size(), 4u);
  EXPECT_EQ(endpoint.connections(), 1u);
}

TEST_P(HttpOnEachLibcurl, AKeptConnectionThatTheEndpointClosedIsReplaced) {
  // The endpoint ends each connection after its answer without saying so.
  test::FakeEndpoint endpoint([](const test::Request&) {
    return std::vector<test::Action>{test::write(test::json_200("{}")), test::close()};
  });
  std::unique_ptr<http::Client> agent = client();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Collector got;
    EXPECT_EQ(agent->post(endpoint.url(), {}, "{}", got).outcome, Outcome::complete);
    // Closed before the next call starts: a close that crosses the next request on
    // the wire is the case of a message that may have been read, which fails.
    ASSERT_TRUE(endpoint.wait_for_ended(i + 1));
  }
  EXPECT_EQ(endpoint.connections(), 3u);
}

TEST_P(HttpOnEachLibcurl, ABodyTakenByAConnectionThatDiedIsNeverSentAgain) {
  // The first request is answered and its connection kept; the endpoint reads the
  // second one on that connection and closes it without a word.
  test::FakeEndpoint endpoint([](const test::Request& request) {
    if (request.body == "first")
      return std::vector<test::Action>{test::write(test::json_200("{}"))};
    return std::vector<test::Action>{test::close()};
  });
  std::unique_ptr<http::Client> agent = client();
  Collector first, second;
  ASSERT_EQ(agent->post(endpoint.url(), {}, "first", first).outcome, Outcome::complete);
  EXPECT_EQ(agent->post(endpoint.url(), {}, "second", second).outcome, Outcome::no_answer);
  // libcurl may open a fresh connection to try again, but the body never goes on it.
  ASSERT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(endpoint.requests()[1].body, "second");
  EXPECT_EQ(endpoint.requests()[1].connection, endpoint.requests()[0].connection);
  // The next call goes out as usual.
  Collector third;
  EXPECT_EQ(agent->post(endpoint.url(), {}, "first", third).outcome, Outcome::complete);
  EXPECT_EQ(endpoint.requests().size(), 3u);
}

// Opens a latch when the call says it waits, and gives it a descriptor to watch.
struct WaitingCollector : Collector {
  test::Latch waits, readable_seen;
  int watched = -1;
  int readables = 0;
  int waiting() override {
    waits.open();
    return watched;
  }
  void readable() override {
    ++readables;
    readable_seen.open();
  }
};

TEST(HttpPost, AWaitingCallWatchesTheReceiversDescriptorUntilItIsReadable) {
  // The answer is held until the descriptor turned readable: by a byte, or by the
  // other end closing.
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closed" : "a byte");
    const std::atomic<bool> never{false};
    test::Latch release;
    test::FakeEndpoint endpoint([&](const test::Request&) {
      return std::vector<test::Action>{test::wait_for(release), test::write(test::json_200("1"))};
    });
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::unique_ptr<http::Client> agent = client();
    WaitingCollector got;
    got.watched = ends[0];
    Outcome outcome = Outcome::no_answer;
    std::thread call([&] { outcome = agent->post(endpoint.url(), {}, "held", got).outcome; });
    ASSERT_TRUE(got.waits.wait(30s, never));
    if (closing) {
      ::close(ends[1]);
    } else {
      ASSERT_EQ(::write(ends[1], "x", 1), 1);
    }
    EXPECT_TRUE(got.readable_seen.wait(30s, never));
    release.open();
    call.join();
    EXPECT_EQ(outcome, Outcome::complete);
    EXPECT_EQ(got.readables, 1);  // said once, then no longer watched
    ::close(ends[0]);
    if (!closing) ::close(ends[1]);
  }
}

TEST(HttpPost, CallsBeyondTheDescriptorBudgetWaitForOneToEnd) {
  const std::atomic<bool> never{false};
  test::Latch release;
  test::FakeEndpoint endpoint([&](const test::Request& request) {
    if (request.body == "held")
      return std::vector<test::Action>{test::wait_for(release), test::write(test::json_200("1"))};
    return std::vector<test::Action>{test::write(test::json_200("2"))};
  });
  http::Settings settings;
  settings.getenv = env({});
  settings.descriptors = 9;  // one call's five, not two calls' ten
  std::unique_ptr<http::Client> agent = http::Client::create(std::move(settings));
  Outcome held = Outcome::no_answer;
  WaitingCollector first_got, second_got;
  std::thread first([&] { held = agent->post(endpoint.url(), {}, "held", first_got).outcome; });
  ASSERT_TRUE(endpoint.wait_for_requests(1));
  // Each call says it waits before it does: the first for its answer, the second for
  // a descriptor.
  EXPECT_TRUE(first_got.waits.wait(30s, never));
  Outcome waited = Outcome::no_answer;
  std::thread second([&] { waited = agent->post(endpoint.url(), {}, "next", second_got).outcome; });
  EXPECT_TRUE(second_got.waits.wait(30s, never));
  // The second call cannot start while the first holds the only slot.
  EXPECT_FALSE(endpoint.wait_for_requests(2, 200ms));
  release.open();
  first.join();
  second.join();
  EXPECT_EQ(held, Outcome::complete);
  EXPECT_EQ(waited, Outcome::complete);
  EXPECT_EQ(endpoint.requests().size(), 2u);
}

TEST(HttpPost, KeepsEveryConnectionWhileCallsUseThemAndAFewAfterARest) {
  // Four hosts with four calls each in flight at once: sixteen connections, all of
  // them reused by the second round; after a rest only the newest stays, so the third
  // round opens fifteen again.
  constexpr int HOSTS = 4;
  constexpr int EACH = 4;
  test::Latch rounds[3];
  std::atomic<int> arrived{0};
  const test::Handler held = [&](const test::Request&) {
    const int round = arrived++ / (EACH * HOSTS);
    return std::vector<test::Action>{test::wait_for(rounds[round]),
                                     test::write(test::json_200("{}"))};
  };
  std::vector<std::unique_ptr<test::FakeEndpoint>> endpoints;
  for (int i = 0; i < HOSTS; ++i) endpoints.push_back(std::make_unique<test::FakeEndpoint>(held));
  std::unique_ptr<http::Client> agent = client();
  const auto connections = [&] {
    std::size_t all = 0;
    for (const auto& endpoint : endpoints) all += endpoint->connections();
    return all;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) agent->rest();
    std::vector<std::thread> workers;
    for (int i = 0; i < EACH * HOSTS; ++i) {
      workers.emplace_back([&, i] {
        Collector got;
        EXPECT_EQ(agent->post(endpoints[i % HOSTS]->url(), {}, "{}", got).outcome,
                  Outcome::complete);
      });
    }
    for (const auto& endpoint : endpoints)
      EXPECT_TRUE(endpoint->wait_for_requests(EACH * (round + 1)));
    rounds[round].open();
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(connections(),
              round == 2 ? 2u * EACH * HOSTS - http::KEPT_AT_REST : 1u * EACH * HOSTS);
  }
}

TEST(HttpPost, DecodesExactlyGzipAndPassesOtherEncodingsThrough) {
  const std::string text(100000, 'z');
  const std::string packed = test::gzip(text);
  struct Case {
    const char* name;
    std::string encoding;
    std::string body;
    Outcome outcome;
    std::string decoded;
  };
  const Case cases[] = {
      {"gzip", "gzip", packed, Outcome::complete, text},
      {"two gzip members", "gzip", test::gzip("ab") + test::gzip("cd"), Outcome::complete, "abcd"},
      {"empty gzip body", "gzip", "", Outcome::complete, ""},
      {"any case", "GZIP", packed, Outcome::complete, text},
      {"any case", "GZip", packed, Outcome::complete, text},
      {"gzip's old name", "x-gzip", packed, Outcome::complete, text},
      {"gzip's old name in any case", "X-GZip", packed, Outcome::complete, text},
      {"gzip's old name cut short", "x-gzip", packed.substr(0, 40), Outcome::body_failed, ""},
      {"list passes through", "gzip, identity", packed, Outcome::complete, packed},
      {"deflate passes through", "deflate", "raw", Outcome::complete, "raw"},
      {"br passes through", "br", "raw", Outcome::complete, "raw"},
      {"corrupt gzip", "gzip", "\x1f\x8b not gzip at all", Outcome::body_failed, ""},
      {"cut short", "gzip", packed.substr(0, packed.size() / 2), Outcome::body_failed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeEndpoint endpoint(test::always(test::answer(
        200, {{"Content-Type", "text/plain"}, {"Content-Encoding", c.encoding}}, c.body)));
    Collector got;
    EXPECT_EQ(client()->post(endpoint.url(), {}, "{}", got).outcome, c.outcome);
    EXPECT_EQ(got.heads, 1);
    if (c.outcome == Outcome::complete) {
      EXPECT_TRUE(got.whole() == c.decoded);
    }
  }
}

TEST(HttpPost, DecodesAChunkedGzipStreamAsItArrives) {
  const std::string packed = test::gzip("data: one\n\ndata: two\n\n");
  // Two parts with a pause between them.
  test::FakeEndpoint endpoint([&](const test::Request&) {
    return std::vector<test::Action>{
        test::write(test::answer(200,
                                 {{"Content-Type", "text/event-stream"},
                                  {"Content-Encoding", "gzip"},
                                  {"Transfer-Encoding", "chunked"}},
                                 test::chunk(packed.substr(0, 10)))),
        test::pause(20ms), test::write(test::chunk(packed.substr(10)) + test::chunk(""))};
  });
  Collector got;
  EXPECT_EQ(client()->post(endpoint.url(), {}, "{}", got).outcome, Outcome::complete);
  EXPECT_EQ(got.whole(), "data: one\n\ndata: two\n\n");
}

// "/hop/N" redirects with status to "/hop/N-1"; "/hop/0" answers 200.
test::Handler hops(int status) {
  return [status](const test::Request& request) {
    const std::string_view line = request.line();
    const std::size_t at = line.find("/hop/");
    const int left = at == std::string_view::npos ? 0 : std::atoi(line.data() + at + 5);
    if (left == 0) return std::vector<test::Action>{test::write(test::json_200("{\"end\":1}"))};
    return std::vector<test::Action>{
        test::write(test::redirect(status, "/hop/" + std::to_string(left - 1)))};
  };
}

TEST_P(HttpOnEachLibcurl, RedirectsAreFollowedAsGetWithTheCallersHeadersButCredentials) {
  test::FakeEndpoint endpoint([](const test::Request& request) {
    if (request.line().starts_with("POST")) {
      return std::vector<test::Action>{
          test::write(test::answer(303, {{"Location", "next?x=1"}}, "a body that is dropped"))};
    }
    return std::vector<test::Action>{test::write(test::json_200("{\"after\":1}"))};
  });
  const std::vector<http::Header> headers = {{"Content-Type", "application/json"},
                                             {"Authorization", "Bearer k"},
                                             {"Cookie", "c=1"},
                                             {"Content-Length", "2"},
                                             {"Mcp-Session-Id", "s"}};
  Collector got;
  EXPECT_EQ(client()->post(endpoint.url("/a/mcp"), headers, "{}", got).outcome, Outcome::complete);
  ASSERT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(endpoint.requests()[1].head,
            "GET /a/next?x=1 HTTP/1.1\r\naccept-encoding: gzip\r\n" + OWN_HEAD +
                "host: " + local(endpoint) +
                "\r\ncontent-type: application/json\r\nmcp-session-id: s\r\n\r\n");
  EXPECT_EQ(endpoint.requests()[1].body, "");
  EXPECT_EQ(got.heads, 1);
  EXPECT_EQ(got.got_head.status, 200);
  EXPECT_TRUE(got.got_head.from_origin);
  EXPECT_EQ(got.whole(), "{\"after\":1}");
  EXPECT_EQ(endpoint.connections(), 1u);
}

TEST(HttpRedirect, TheSessionHeadersStayWithTheirOrigin) {
  // "home" redirects each POST to the place its query names.
  test::FakeEndpoint home([](const test::Request& request) {
    const std::string_view line = request.line();
    const std::size_t from = line.find("?to=") + 4;
    const std::string to(line.substr(from, line.find(' ', from) - from));
    if (line.starts_with("POST ")) {
      return std::vector<test::Action>{test::write(test::redirect(303, to))};
    }
    return std::vector<test::Action>{test::write(test::json_200("{}"))};
  });
  // "other" sends "/back" home; every other request it answers with a session of its own.
  test::FakeEndpoint other([home_url = home.url("")](const test::Request& request) {
    if (request.line().starts_with("GET /back ")) {
      return std::vector<test::Action>{test::write(test::redirect(302, home_url + "/end"))};
    }
    return std::vector<test::Action>{
        test::write(test::answer(200, {{"Mcp-Session-Id", "theirs"}}, "{}"))};
  });
  const std::string other_port = std::to_string(other.port());
  const std::vector<http::Header> headers = {{"Accept", "application/json"},
                                             {"Mcp-Session-Id", "ours"},
                                             {"MCP-Protocol-Version", "2025-11-25"}};
  struct Case {
    const char* name;
    std::string location;
    const test::FakeEndpoint& last;  // where the final GET goes
    bool kept;                       // it carries the session headers
    bool from_origin;                // the answer counts as the origin's
  };
  const Case cases[] = {
      {"same origin", "/next", home, true, true},
      {"another port", "http://127.0.0.1:" + other_port + "/x", other, false, false},
      {"another name for the same address",
       "http://localhost:" + std::to_string(home.port()) + "/x", home, false, false},
      {"away and back", "http://127.0.0.1:" + other_port + "/back", home, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector got;
    ASSERT_EQ(client()->post(home.url("/mcp?to=" + c.location), headers, "{}", got).outcome,
              Outcome::complete);
    const test::Request last = c.last.requests().back();
    EXPECT_TRUE(last.line().starts_with("GET ")) << last.line();
    EXPECT_EQ(last.header("accept"), "application/json");
    EXPECT_EQ(last.header("mcp-session-id"),
              c.kept ? std::optional<std::string>("ours") : std::nullopt);
    EXPECT_EQ(last.header("mcp-protocol-version"),
              c.kept ? std::optional<std::string>("2025-11-25") : std::nullopt);
    EXPECT_EQ(got.got_head.from_origin, c.from_origin);
  }
}

TEST(HttpRedirect, FollowsTenAndHandsBackTheEleventhAnd307Or308ToThePost) {
  struct Case {
    int status;
    int hops;
    int answer;  // the status of the answer that ends the call
    std::size_t requests;
  };
  const Case cases[] = {
      {302, 10, 200, 11}, {301, 11, 301, 11}, {303, 1, 200, 2},
      {300, 1, 200, 2},   {307, 1, 307, 1},   {308, 1, 308, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.hops));
    test::FakeEndpoint endpoint(hops(c.status));
    Collector got;
    EXPECT_EQ(client()->post(endpoint.url("/hop/" + std::to_string(c.hops)), {}, "{}", got).outcome,
              Outcome::complete);
    EXPECT_EQ(endpoint.requests().size(), c.requests);
    EXPECT_EQ(got.heads, 1);
    EXPECT_EQ(got.got_head.status, c.answer);
  }
}

TEST(HttpRedirect, A307AfterTheFirstHopIsFollowedAsGet) {
  test::FakeEndpoint endpoint([](const test::Request& request) {
    const std::string_view line = request.line();
    if (line.starts_with("POST"))
      return std::vector<test::Action>{test::write(test::redirect(303, "/b"))};
    if (line.starts_with("GET /b "))
      return std::vector<test::Action>{test::write(test::redirect(307, "/c"))};
    return std::vector<test::Action>{test::write(test::json_200("{}"))};
  });
  Collector got;
  EXPECT_EQ(client()->post(endpoint.url(), {}, "{}", got).outcome, Outcome::complete);
  ASSERT_EQ(endpoint.requests().size(), 3u);
  EXPECT_EQ(endpoint.requests()[2].line(), "GET /c HTTP/1.1");
}

TEST(HttpRedirect, NotModifiedAndAMissingOrBadLocationAreTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    Outcome outcome;
    int status;
  };
  const Case cases[] = {
      {"304", test::answer(304, {{"Location", "/x"}}, ""), Outcome::complete, 304},
      {"no location", test::answer(302, {}, ""), Outcome::complete, 302},
      {"empty location", test::redirect(302, ""), Outcome::complete, 302},
      {"other scheme", test::redirect(301, "ftp://127.0.0.1/x"), Outcome::complete, 301},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeEndpoint endpoint(test::always(c.answer));
    Collector got;
    EXPECT_EQ(client()->post(endpoint.url(), {}, "{}", got).outcome, c.outcome);
    EXPECT_EQ(got.got_head.status, c.status);
    EXPECT_EQ(endpoint.requests().size(), 1u);
  }
}

TEST(HttpPost, AHeadOverTheLimitsIsATransportFailure) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t lines;
    Outcome outcome;
    std::string detail;  // which limit
    http::Limit limit;
  };
  using http::Limit;
  const Case cases[] = {
      {"65536 bytes", 65536, 2, Outcome::complete, "", Limit::none},
      {"65537 bytes", 65537, 2, Outcome::no_answer, "the answer's head is over 65,536 bytes",
       Limit::head_bytes},
      {"128 lines", 4000, 128, Outcome::complete, "", Limit::none},
      {"129 lines", 4000, 129, Outcome::no_answer, "the answer's head has over 128 header lines",
       Limit::head_lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeEndpoint endpoint(test::always(test::sized_head(c.bytes, c.lines)));
    Collector got;
    const http::Result result = client()->post(endpoint.url(), {}, "{}", got);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.cause,
              c.outcome == Outcome::complete ? http::Cause::none : http::Cause::head_too_large);
    EXPECT_EQ(result.detail, c.detail);
    EXPECT_EQ(result.limit, c.limit);
    EXPECT_EQ(got.heads, c.outcome == Outcome::complete ? 1 : 0);
  }
}

TEST(HttpPost, AnInterimHeadIsNotTheAnswer) {
  test::FakeEndpoint endpoint(
      test::always("HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" + test::json_200("{}")));
  Collector got;
  EXPECT_EQ(client()->post(endpoint.url(), {}, "{}", got).outcome, Outcome::complete);
  EXPECT_EQ(got.heads, 1);
  EXPECT_EQ(got.got_head.status, 200);
  EXPECT_EQ(got.got_head.find("link"), std::nullopt);
  EXPECT_EQ(got.whole(), "{}");
}

TEST(HttpPost, AResetMidBodyIsABodyFailureAfterTheHead) {
  test::FakeEndpoint endpoint([](const test::Request&) {
    return std::vector<test::Action>{
        test::write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nMcp-Session-Id: s\r\n\r\nhalf"),
        test::pause(50ms), test::reset()};
  });
  Collector got;
  EXPECT_EQ(client()->post(endpoint.url(), {}, "{}", got).outcome, Outcome::body_failed);
  EXPECT_EQ(got.heads, 1);
  EXPECT_EQ(got.got_head.find("mcp-session-id"), "s");
  EXPECT_EQ(got.whole(), "half");
}

TEST(HttpPost, EachTransportFailureSaysWhy) {
  using http::Cause;
  test::FakeEndpoint closing([](const test::Request&) {
    return std::vector<test::Action>{test::write("HTTP/1.1 200 OK\r\nContent-"), test::close()};
  });
  test::FakeEndpoint endpoint(test::always(test::json_200("{}")));
  test::FakeHttpProxy refusing(std::nullopt, 407);
  // Answers that aren't HTTP: another service on the port, or something like HTTP.
  test::FakeEndpoint banner(test::always("SSH-2.0-OpenSSH_9.2\r\n"));
  test::FakeEndpoint no_status(test::always("HTTP/1.1 2xx OK\r\nContent-Length: 0\r\n\r\n"));
  test::FakeEndpoint no_colon(test::always("HTTP/1.1 200 OK\r\nno colon\r\n\r\n"));
  const std::string down = "127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    const char* name;
    std::string url;
    Variables variables;
    Cause cause;
    std::string detail;  // what the detail begins with
  };
  const Case cases[] = {
      {"closed before the head", closing.url(), {}, Cause::unreachable, ""},
      {"nothing listening", "http://" + down + "/mcp", {}, Cause::unreachable, "Failed to connect"},
      {"a proxy that is down",
       "http://corvane.test/mcp",
       {{"HTTPS_PROXY", "http://" + down}},
       Cause::proxy,
       "proxy: Failed to connect"},
      {"a proxy that refuses",
       "http://corvane.test/mcp",
       {{"http_proxy", refusing.url()}},
       Cause::proxy,
       "the proxy answered 407 to CONNECT"},
      {"a SOCKS proxy that is down",
       "http://corvane.test/mcp",
       {{"ALL_PROXY", "socks5h://" + down}},
       Cause::proxy,
       "proxy: "},
      {"another service's banner", banner.url(), {}, Cause::not_http, "Received HTTP/0.9"},
      {"a status line that isn't one", no_status.url(), {}, Cause::not_http, "Unsupported"},
      {"a header line without a colon", no_colon.url(), {}, Cause::not_http, "Header without"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector got;
    const http::Result result = client(c.variables)->post(c.url, {}, "{}", got);
    EXPECT_EQ(result.outcome, Outcome::no_answer);
    EXPECT_EQ(result.cause, c.cause);
    EXPECT_TRUE(result.detail.starts_with(c.detail)) << result.detail;
    EXPECT_FALSE(result.detail.empty());
    // The variable of the proxy the call went through, with the failure.
    EXPECT_EQ(result.proxy, c.variables.empty() ? "" : c.variables.begin()->first);
    EXPECT_EQ(got.heads, 0);
  }
  EXPECT_EQ(endpoint.requests().size(), 0u);
}

TEST(HttpPost, TellsWhichProxyCarriesAUrl) {
  std::unique_ptr<http::Client> agent =
      client({{"https_proxy", "http://user:secret@proxy.test:3128"}, {"NO_PROXY", "direct.test"}});
  const std::optional<http::Proxy> proxy = agent->proxy_for("http://corvane.test/mcp");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->variable, "https_proxy");
  EXPECT_EQ(proxy->url, "http://proxy.test:3128/");
  EXPECT_EQ(agent->proxy_for("http://direct.test/mcp"), std::nullopt);
  EXPECT_EQ(agent->proxy_for("not a url"), std::nullopt);
  EXPECT_EQ(client()->proxy_for("http://corvane.test/mcp"), std::nullopt);
}

TEST(HttpRemove, SendsADeleteWithoutBodyAndFollowsNoRedirect) {
  test::FakeEndpoint endpoint([](const test::Request& request) {
    if (request.line().starts_with("DELETE /gone "))
      return std::vector<test::Action>{test::write(test::redirect(302, "/elsewhere"))};
    return std::vector<test::Action>{test::write(test::answer(204, {}, ""))};
  });
  const std::vector<http::Header> headers = {{"Authorization", "Bearer k"},
                                             {"Mcp-Session-Id", "s-1"}};
  Collector got;
  EXPECT_EQ(client()->remove(endpoint.url(), headers, got).outcome, Outcome::complete);
  EXPECT_EQ(got.got_head.status, 204);
  EXPECT_EQ(client()->remove(endpoint.url("/gone"), headers, got).outcome, Outcome::complete);
  EXPECT_EQ(got.got_head.status, 302);
  std::vector<test::Request> seen = endpoint.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].line(), "DELETE /mcp HTTP/1.1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
  EXPECT_EQ(seen[0].header("mcp-session-id"), "s-1");
  EXPECT_EQ(seen[0].header("content-length"), std::nullopt);
  EXPECT_EQ(seen[0].body, "");
}

TEST(HttpPost, AReceiverThatStopsEndsTheCallAsABodyFailure) {
  struct Stopper : Collector {
    bool body(std::string_view bytes) override {
      Collector::body(bytes);
      return false;
    }
  };
  test::FakeEndpoint endpoint(test::always(test::json_200(std::string(100000, 'x'))));
  Stopper got;
  EXPECT_EQ(client()->post(endpoint.url(), {}, "{}", got).outcome, Outcome::body_failed);
  EXPECT_EQ(got.pieces.size(), 1u);
}

// A receiver that another thread ends through the alarm its call hands over, and
// that is satisfied, when asked to be, once a body piece has come.
class Ended final : public http::Receiver {
 public:
  explicit Ended(bool satisfied_by_a_piece = false) : satisfied_by_a_piece(satisfied_by_a_piece) {}
  void head(const http::Head&) override {}
  bool body(std::string_view) override {
    std::scoped_lock lock(mutex);
    ++pieces;
    changed.notify_all();
    return true;
  }
  bool abandoned() const override {
    std::scoped_lock lock(mutex);
    return ended;
  }
  bool satisfied() const override {
    std::scoped_lock lock(mutex);
    return satisfied_by_a_piece && pieces > 0;
  }
  void wake_by(http::Alarm* given) override {
    std::scoped_lock lock(mutex);
    alarm = given;
  }
  // Ends the call, as the registry of exchanges does.
  void end() {
    std::scoped_lock lock(mutex);
    ended = true;
    if (alarm != nullptr) alarm->ring();
  }
  bool wait_for_a_piece() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return pieces > 0; });
  }
  bool holds_alarm() {
    std::scoped_lock lock(mutex);
    return alarm != nullptr;
  }

 private:
  const bool satisfied_by_a_piece;
  mutable std::mutex mutex;
  std::condition_variable changed;
  int pieces = 0;
  bool ended = false;
  http::Alarm* alarm = nullptr;
};

// A call on a thread of its own, whose end the test waits for, bounded.
class CallInBackground {
 public:
  explicit CallInBackground(std::function<http::Result()> call)
      : thread([this, call = std::move(call)] {
          http::Result got = call();
          std::scoped_lock lock(mutex);
          result = std::move(got);
          changed.notify_all();
        }) {}
  ~CallInBackground() { thread.join(); }
  // The call's result, or nothing when it still runs after the patience.
  std::optional<http::Result> ended(std::chrono::milliseconds patience = 15s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, patience, [&] { return result.has_value(); });
    return result;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<http::Result> result;
  std::thread thread;
};

TEST_P(HttpOnEachLibcurl, AnAbandonedCallEndsAtOnceWhenItsAlarmRings) {
  // The endpoint holds the stream open for 30 s after one event, sending nothing; only
  // the alarm can wake the transfer before that (its call limit is 20 minutes). The
  // call goes on a kept connection, so that no timer of a connection's making is left.
  test::Latch never;
  test::FakeEndpoint endpoint([&](const test::Request& request) {
    if (request.body == "first")
      return std::vector<test::Action>{test::write(test::json_200("{}"))};
    return std::vector<test::Action>{
        test::write(test::chunked_head(200, "text/event-stream") + test::chunk("data: 1\n\n")),
        test::wait_for(never), test::close()};
  });
  const std::unique_ptr<http::Client> agent = client();
  Collector first;
  ASSERT_EQ(agent->post(endpoint.url(), {}, "first", first).outcome, Outcome::complete);
  Ended got;
  CallInBackground call([&] { return agent->post(endpoint.url(), {}, "{}", got); });
  ASSERT_TRUE(got.wait_for_a_piece());
  got.end();
  const std::optional<http::Result> result = call.ended();
  ASSERT_TRUE(result) << "the call went on after it was ended";
  EXPECT_EQ(result->outcome, Outcome::body_failed);
  EXPECT_FALSE(got.holds_alarm());  // taken back before the call returned

  // Ended before it begins, a call sends nothing.
  Ended early;
  early.end();
  EXPECT_EQ(agent->post(endpoint.url(), {}, "{}", early).outcome, Outcome::no_answer);
  EXPECT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(endpoint.connections(), 1u);
}

TEST_P(HttpOnEachLibcurl, ASatisfiedReceiversStreamEndsAndKeepsItsConnectionWhenItEndsToo) {
  test::Latch never;
  const std::string event =
      test::chunked_head(200, "text/event-stream") + test::chunk("data: 1\n\n");
  test::FakeEndpoint held([&](const test::Request&) {
    return std::vector<test::Action>{test::write(event), test::wait_for(never), test::close()};
  });
  test::FakeEndpoint ending([&](const test::Request&) {
    return std::vector<test::Action>{test::write(event + test::chunk(""))};
  });
  const std::unique_ptr<http::Client> agent = client();
  {
    // Left open after what the receiver waits for, the stream is ended, and only then.
    Ended got(true);
    CallInBackground call([&] { return agent->post(held.url(), {}, "{}", got); });
    const std::optional<http::Result> result = call.ended();
    ASSERT_TRUE(result) << "a stream held the call after the receiver had what it waited for";
    EXPECT_EQ(result->outcome, Outcome::body_failed);
  }
  // Ended by the endpoint in time, the answer is whole and its connection kept.
  for (int i = 0; i < 3; ++i) {
    Ended got(true);
    EXPECT_EQ(agent->post(ending.url(), {}, "{}", got).outcome, Outcome::complete);
  }
  EXPECT_EQ(ending.connections(), 1u);
}

TEST(HttpPost, StreamsTheBodyAsItArrives) {
  // The endpoint sends its second part only once the receiver has seen the first.
  test::Latch first_seen;
  test::FakeEndpoint endpoint([&](const test::Request&) {
    return std::vector<test::Action>{
        test::write(test::chunked_head(200, "text/event-stream") + test::chunk("data: first\n\n")),
        test::wait_for(first_seen), test::write(test::chunk("data: second\n\n") + test::chunk(""))};
  });
  struct Watcher : Collector {
    test::Latch* latch = nullptr;
    bool before_second = false;
    bool body(std::string_view bytes) override {
      if (pieces.empty()) {
        before_second = bytes == "data: first\n\n";
        latch->open();
      }
      return Collector::body(bytes);
    }
  };
  Watcher got;
  got.latch = &first_seen;
  // Were the body held back, the endpoint would wait for a latch that never opens.
  EXPECT_EQ(client({}, 10s)->post(endpoint.url(), {}, "{}", got).outcome, Outcome::complete);
  EXPECT_TRUE(got.before_second);
  EXPECT_EQ(got.whole(), "data: first\n\ndata: second\n\n");
}

TEST(HttpPost, TheCallLimitEndsTheWholeCall) {
  test::Latch never;
  struct Case {
    const char* name;
    std::vector<test::Action> actions;
    Outcome outcome;
  };
  const Case cases[] = {
      {"before the head, the request taken", {test::wait_for(never)}, Outcome::timed_out},
      {"in the body",
       {test::write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), test::wait_for(never)},
       Outcome::timed_out},
      {"across redirects",
       {test::pause(150ms), test::write(test::redirect(302, "/mcp"))},
       Outcome::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeEndpoint endpoint([&](const test::Request&) { return c.actions; });
    Collector got;
    const auto start = std::chrono::steady_clock::now();
    const http::Result result = client({}, 400ms)->post(endpoint.url(), {}, "{}", got);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.limit, http::Limit::call);
    // Bounded by the limit, not by the endpoint's 30-second wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // Each hop takes 150 ms, so the limit ends the chain long before its 11th redirect.
    EXPECT_LE(endpoint.requests().size(), 3u);
  }
}

TEST(HttpProxy, TunnelsThroughAnHttpProxyWithConnect) {
  test::FakeEndpoint endpoint(test::always(test::json_200("{}")));
  test::FakeHttpProxy proxy(endpoint.port());
  std::unique_ptr<http::Client> agent = client({{"HTTPS_PROXY", proxy.url()}});
  Collector got;
  const std::string host = ELSEWHERE + ":" + std::to_string(endpoint.port());
  ASSERT_EQ(agent->post("http://user:secret@" + host + "/mcp", BRIDGE_HEADERS, "{}", got).outcome,
            Outcome::complete);
  ASSERT_EQ(proxy.connect_heads().size(), 1u);
  // The proxy sees no header of the request: no key, no credentials of the url, no
  // proxy-connection.
  EXPECT_EQ(proxy.connect_heads()[0],
            "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n" + OWN_HEAD + "\r\n");
  EXPECT_TRUE(proxy.refused().empty());
  EXPECT_EQ(endpoint.requests().back().head,
            post_head("/mcp", host, 2,
                      "content-type: application/json\r\n"
                      "accept: application/json, text/event-stream\r\n"
                      "authorization: Bearer k\r\n"));
  // The tunnel stays for the next call.
  ASSERT_EQ(agent->post("http://" + host + "/mcp", BRIDGE_HEADERS, "{}", got).outcome,
            Outcome::complete);
  EXPECT_EQ(proxy.connections(), 1u);
  EXPECT_EQ(endpoint.connections(), 1u);
}

TEST(HttpProxy, GoesThroughSocks5WithAddressesOrNames) {
  test::FakeEndpoint endpoint(test::always(test::json_200("{}")));
  test::FakeSocks5Proxy proxy(endpoint.port());
  const std::string port = std::to_string(endpoint.port());
  struct Case {
    std::string scheme;
    std::string host;
    std::string asked;
  };
  // No packet leaves this computer: 192.0.2.1 is only ever named to the proxy.
  const Case cases[] = {
      {"socks5", "192.0.2.1", "192.0.2.1:" + port},
      {"socks", ELSEWHERE, "127.0.0.1:" + port},       // resolved here
      {"socks5h", ELSEWHERE, ELSEWHERE + ":" + port},  // resolved by the proxy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme + " " + c.host);
    std::unique_ptr<http::Client> agent =
        client({{"ALL_PROXY", c.scheme + "://127.0.0.1:" + std::to_string(proxy.port())}}, 1200s,
               false, elsewhere_is(endpoint));
    Collector got;
    ASSERT_EQ(agent->post("http://" + c.host + ":" + port + "/mcp", {}, "{}", got).outcome,
              Outcome::complete);
    EXPECT_EQ(proxy.targets().back(), c.asked);
  }
  EXPECT_EQ(proxy.connections(), 3u);
}

TEST(HttpProxy, AnExcludedHostGoesDirect) {
  test::FakeEndpoint endpoint(test::always(test::json_200("{}")));
  test::FakeHttpProxy proxy(endpoint.port());
  const std::string url = "http://" + ELSEWHERE + ":" + std::to_string(endpoint.port()) + "/mcp";
  struct Case {
    Variables variables;
    std::size_t proxied;
  };
  const Case cases[] = {
      {{{"http_proxy", proxy.url()}, {"NO_PROXY", ELSEWHERE}}, 0},
      {{{"http_proxy", proxy.url()}, {"no_proxy", ".test"}}, 0},
      {{{"http_proxy", proxy.url()}, {"NO_PROXY", ""}, {"no_proxy", "*"}}, 1},
      {{{"http_proxy", proxy.url()}, {"NO_PROXY", "localhost"}}, 1},
  };
  std::size_t proxied = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(proxied);
    Collector got;
    ASSERT_EQ(
        client(c.variables, 1200s, false, elsewhere_is(endpoint))->post(url, {}, "{}", got).outcome,
        Outcome::complete);
    proxied += c.proxied;
    EXPECT_EQ(proxy.connect_heads().size(), proxied);
  }
}

TEST(HttpProxy, LoopbackGoesDirectWhateverTheVariablesSay) {
  test::FakeEndpoint endpoint(test::always(test::json_200("{}")));
  test::FakeHttpProxy tunnel(endpoint.port());
  test::FakeSocks5Proxy socks(endpoint.port());
  const std::string port = std::to_string(endpoint.port());
  const Variables proxies[] = {
      {{"http_proxy", tunnel.url()}, {"NO_PROXY", "example.com"}},
      {{"ALL_PROXY", "socks5h://127.0.0.1:" + std::to_string(socks.port())}},
  };
  // The endpoint listens on 127.0.0.1 only: other loopback addresses may be refused,
  // but never handed to a proxy.
  struct Case {
    std::string host;
    bool reaches_endpoint;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.1", true},
      {"0x7f.0.0.1", true},
      {"2130706433", true},
      {"localhost", true},
      {"LOCALHOST", true},
      {"[::ffff:127.0.0.1]", true},
      {"127.0.0.2", false},
      {"[::1]", false},
      {"[0:0::1]", false},
      {"0.0.0.0", true},
      {"0", true},
      {"0x0.0", true},
      {"[::]", false},
      {"[::ffff:0.0.0.0]", true},
  };
  for (const Variables& variables : proxies) {
    std::unique_ptr<http::Client> agent = client(variables);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host + " with " + variables.begin()->first);
      Collector got;
      const Outcome outcome =
          agent->post("http://" + c.host + ":" + port + "/mcp", {}, "{}", got).outcome;
      if (c.reaches_endpoint) {
        EXPECT_EQ(outcome, Outcome::complete);
      }
    }
  }
  EXPECT_EQ(tunnel.connections(), 0u);
  EXPECT_EQ(socks.connections(), 0u);
}

TEST(HttpProxy, LibcurlsOwnReadingOfTheVariablesIsOff) {
  test::FakeEndpoint endpoint(test::always(test::json_200("{}")));
  test::FakeHttpProxy proxy(endpoint.port());
  // Process variables that libcurl would obey, against the client's injected ones.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, "http://127.0.0.1:1", 1);
  }
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  const std::string url = "http://" + ELSEWHERE + ":" + std::to_string(endpoint.port()) + "/mcp";
  Collector got;
  EXPECT_EQ(client({}, 1200s, false, elsewhere_is(endpoint))->post(url, {}, "{}", got).outcome,
            Outcome::complete);
  EXPECT_EQ(client({{"ALL_PROXY", proxy.url()}})->post(url, {}, "{}", got).outcome,
            Outcome::complete);
  EXPECT_EQ(proxy.connect_heads().size(), 1u);
  for (const char* name :
       {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
}

// What a TLS ClientHello offers: the server name and the protocol versions.
struct Hello {
  std::string server_name;
  std::vector<unsigned> versions;
};

std::optional<Hello> read_hello(const std::string& bytes) {
  std::size_t at = 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto u16 = [&](std::size_t i) { return byte(i) * 256u + byte(i + 1); };
  // Record header (5), handshake header (4), version (2), random (32).
  if (bytes.size() < 43 || byte(0) != 0x16 || byte(5) != 0x01) return std::nullopt;
  at = 43;
  at += 1 + byte(at);  // session id
  at += 2 + u16(at);   // cipher suites
  at += 1 + byte(at);  // compression methods
  const std::size_t end = at + 2 + u16(at);
  at += 2;
  if (end > bytes.size()) return std::nullopt;
  Hello hello;
  while (at + 4 <= end) {
    const unsigned type = u16(at);
    const std::size_t size = u16(at + 2);
    const std::size_t data = at + 4;
    if (type == 0x0000) {  // server_name: list length, name type, name length, name
      hello.server_name = bytes.substr(data + 5, u16(data + 3));
    } else if (type == 0x002b) {  // supported_versions: list length, versions
      for (std::size_t i = data + 1; i + 1 < data + 1 + byte(data); i += 2) {
        hello.versions.push_back(u16(i));
      }
    }
    at = data + size;
  }
  return hello;
}

TEST(HttpTls, OffersTls12And13WithTheServerNameDirectAndThroughProxies) {
  std::mutex mutex;
  std::vector<std::string> flights;
  test::Server server([&](test::Connection& connection) {
    std::string bytes;
    // The record header holds the length of the whole ClientHello.
    while (bytes.size() < 5 || bytes.size() < 5 + (static_cast<unsigned char>(bytes[3]) * 256u +
                                                   static_cast<unsigned char>(bytes[4]))) {
      const std::string more = connection.read_some();
      if (more.empty()) break;
      bytes += more;
    }
    std::scoped_lock lock(mutex);
    flights.push_back(bytes);
  });
  const std::string port = std::to_string(server.port());
  test::FakeHttpProxy tunnel(server.port());
  test::FakeSocks5Proxy socks(server.port());
  struct Case {
    const char* name;
    std::string host;
    Variables variables;
  };
  const Case cases[] = {
      {"direct", "localhost", {}},
      // The proxy's own credentials go to the proxy, in the CONNECT request only.
      {"connect", ELSEWHERE, {{"HTTPS_PROXY", "http://pu:pp@" + tunnel.url().substr(7)}}},
      {"socks5h",
       ELSEWHERE,
       {{"ALL_PROXY", "socks5h://127.0.0.1:" + std::to_string(socks.port())}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector got;
    EXPECT_EQ(
        client(c.variables)->post("https://" + c.host + ":" + port + "/mcp", {}, "{}", got).outcome,
        Outcome::no_answer);
    std::scoped_lock lock(mutex);
    ASSERT_FALSE(flights.empty());
    std::optional<Hello> hello = read_hello(flights.back());
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->server_name, c.host);
    std::vector<unsigned> versions = hello->versions;
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, (std::vector<unsigned>{0x0303, 0x0304}));
  }
  ASSERT_EQ(tunnel.connect_heads().size(), 1u);
  const std::string head = tunnel.connect_heads()[0];
  EXPECT_TRUE(head.starts_with("CONNECT " + ELSEWHERE + ":" + port + " HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic cHU6cHA=\r\n"), std::string::npos) << head;
  EXPECT_EQ(socks.targets(), std::vector<std::string>{ELSEWHERE + ":" + port});
}

}  // namespace
}  // namespace mcp
