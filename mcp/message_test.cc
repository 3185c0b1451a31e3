#include "mcp/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mcp {
namespace {

TEST(Message, IdAndIsRequest) {
  struct Case {
    std::string_view text;
    std::optional<json::Value> id;
    bool request;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", json::Value(std::uint64_t{1}), true},
      {R"({"id":null,"method":"ping"})", json::Value(), true},
      {R"({"id":"a","result":{}})", json::Value("a"), false},
      {R"({"method":"notifications/initialized"})", std::nullopt, false},
      {R"({"ID":1,"method":"x"})", std::nullopt, false},
      {R"([{"id":1,"method":"ping"}])", std::nullopt, false},
      {R"(7)", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<json::Value> message = json::read(c.text);
    ASSERT_TRUE(message);
    EXPECT_EQ(request_id(*message), c.id);
    EXPECT_EQ(is_request(*message), c.request);
  }
}

TEST(Message, OnlyAnInitializeRequestOpensASession) {
  struct Case {
    std::string_view text;
    bool opens;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", true},
      {R"({"id":null,"method":"initialize"})", true},
      {R"({"method":"initialize"})", false},
      {R"({"jsonrpc":"2.0","method":"initialize","params":{}})", false},
      {R"({"id":1,"method":"initi\u0061lize"})", true},
      {R"({"id":1,"method":"Initialize"})", false},
      {R"({"method":"notifications/initialized"})", false},
      {R"({"id":1,"method":"tools/call","params":{"name":"initialize"}})", false},
      {R"({"id":1,"result":{"method":"initialize"}})", false},
      {R"({"id":1,"method":["initialize"]})", false},
      {R"([{"id":1,"method":"initialize"}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<json::Value> message = json::read(c.text);
    ASSERT_TRUE(message);
    EXPECT_EQ(opens_session(*message), c.opens);
  }
}

TEST(Message, OutlineOfJsonPastTheReadersLimits) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    std::optional<json::Value> id;
    bool request, opens;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + deep + "}",
       json::Value(std::uint64_t{1}), true, false},
      {R"({"id":"a","method":"initialize","params":{"x":1e400}})", json::Value("a"), true, true},
      {R"({"method":"initialize","params":[1e400]})", std::nullopt, false, false},
      {R"({"id":null,"result":)" + deep + "}", json::Value(), false, false},
      // An id that is itself past the limits can't be written back.
      {R"({"id":1e400,"method":"x"})", std::nullopt, true, false},
      {R"({"id":)" + deep + R"(,"method":"x"})", std::nullopt, true, false},
      {"[" + deep + R"(,{"id":1,"method":"x"}])", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const json::Scan scanned = json::scan(c.text, OUTLINE_KEYS);
    ASSERT_TRUE(scanned.valid);
    const Outline outline = outline_of(scanned);
    EXPECT_EQ(outline.id, c.id);
    EXPECT_EQ(outline.request, c.request);
    EXPECT_EQ(outline.opens_session, c.opens);
  }
}

}  // namespace
}  // namespace mcp
