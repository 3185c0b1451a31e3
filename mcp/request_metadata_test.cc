/*
 * Pins down, table by table, how a message becomes request headers: which texts header_value
 * leaves plain, where declared_version looks for a version, and which headers metadata_headers
 * makes. The last two tables hold JSON text that is parsed first, so escapes in it are already
 * decoded when the functions see them.
 */
#include "mcp/request_metadata.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {
namespace {

TEST(RequestMetadata, HeaderValueIsPlainOnlyWhenItArrivesUnchanged) {
  struct Case {
    std::string_view text, value;
  };
  const Case cases[] = {
      {"us-west1", "us-west1"},
      {"us west 1", "us west 1"},
      {"a\tb", "a\tb"},
      {"file:///projects/app/config.json", "file:///projects/app/config.json"},
      {"~!#$%&'*+-.^_`|", "~!#$%&'*+-.^_`|"},
      {"Z\xC3\xBCrich", "=?base64?WsO8cmljaA==?="},
      {"Hello, \xE4\xB8\x96\xE7\x95\x8C", "=?base64?SGVsbG8sIOS4lueVjA==?="},
      {"", "=?base64?\?="},
      {" padded ", "=?base64?IHBhZGRlZCA=?="},
      {" lead", "=?base64?IGxlYWQ=?="},
      {"trail ", "=?base64?dHJhaWwg?="},
      {"\tindented", "=?base64?CWluZGVudGVk?="},
      {"line1\nline2", "=?base64?bGluZTEKbGluZTI=?="},
      {"a\r\nb", "=?base64?YQ0KYg==?="},
      {"del\x7F", "=?base64?ZGVsfw==?="},
      {std::string_view("nul\0", 4), "=?base64?bnVsAA==?="},
      // The encoded form itself must not pass for plain text, or it would be decoded.
      {"=?base64?literal?=", "=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?="},
      {"=?base64?\?=", "=?base64?PT9iYXNlNjQ/Pz0=?="},
      {"=?base64?=", "=?base64?="},
      {"=?base64?x", "=?base64?x"},
      // Every padding length.
      {"\xC3\xA9", "=?base64?w6k=?="},
      {"\xC3\xA9x", "=?base64?w6l4?="},
      {"\xC3\xA9xy", "=?base64?w6l4eQ==?="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(header_value(c.text), c.value);
  }
}

TEST(RequestMetadata, OnlyAStringVersionUnderMetaOfAMessageWithAMethodCounts) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> version;
  };
  // An empty version still counts as declared, while a number doesn't. The rest put a version in
  // the wrong place: under a shorter key, directly in params, beside params, in a message without
  // a string method, or inside an array. The protocolVersion in the params of initialize isn't a
  // declaration of this kind either.
  const Case cases[] = {
      {R"({"id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       "2026-07-28"},
      {R"({"method":"notifications/cancelled","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":""}}})",
       ""},
      {R"({"id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728}}})",
       std::nullopt},
      {R"({"id":1,"method":"ping","params":{"_meta":{"protocolVersion":"2026-07-28"}}})",
       std::nullopt},
      {R"({"id":1,"method":"ping","params":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})",
       std::nullopt},
      {R"({"id":1,"method":"ping","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})",
       std::nullopt},
      {R"({"id":1,"result":{},"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       std::nullopt},
      {R"({"id":1,"method":7,"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       std::nullopt},
      {R"([{"id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}}])",
       std::nullopt},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<json::Value> message = json::read(c.text);
    // Stops the test here, since the next line dereferences the message.
    ASSERT_TRUE(message);
    // Compares optionals, so a version that is an empty string is told apart from none at all.
    EXPECT_EQ(declared_version(*message), c.version);
  }
}

// One line per header in the order given, so a single comparison catches a missing, extra or
// misplaced header as well as a wrong value.
std::string joined(const std::vector<http::Header>& headers) {
  std::string text;
  for (const http::Header& h : headers) text += h.name + ": " + h.value + "\n";
  return text;
}

TEST(RequestMetadata, MethodAlwaysAndNameForTheThreeMethodsThatActOnOne) {
  struct Case {
    std::string_view text, headers;
  };
  const Case cases[] = {
      {R"({"method":"tools/call","params":{"name":"get_weather","uri":"x"}})",
       "Mcp-Method: tools/call\nMcp-Name: get_weather\n"},
      {R"({"method":"prompts/get","params":{"name":"Z\u00fcrich"}})",
       "Mcp-Method: prompts/get\nMcp-Name: =?base64?WsO8cmljaA==?=\n"},
      {R"({"method":"resources/read","params":{"uri":"file:///a b","name":"n"}})",
       "Mcp-Method: resources/read\nMcp-Name: file:///a b\n"},
      {R"({"method":"tools/call","params":{"name":""}})",
       "Mcp-Method: tools/call\nMcp-Name: =?base64?\?=\n"},
      {R"({"method":"tools/call","params":{"name":5}})", "Mcp-Method: tools/call\n"},
      {R"({"method":"tools/call"})", "Mcp-Method: tools/call\n"},
      {R"({"method":"resources/read","params":{"name":"n"}})", "Mcp-Method: resources/read\n"},
      {R"({"method":"tools/list","params":{"name":"n"}})", "Mcp-Method: tools/list\n"},
      {R"({"method":"server/discover"})", "Mcp-Method: server/discover\n"},
      {R"({"method":"Tools/Call","params":{"name":"n"}})", "Mcp-Method: Tools/Call\n"},
      {R"({"method":"x\ny"})", "Mcp-Method: =?base64?eAp5?=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<json::Value> message = json::read(c.text);
    // A case that fails to parse ends the test, so the cases after it are not run.
    ASSERT_TRUE(message);
    EXPECT_EQ(joined(metadata_headers(*message)), c.headers);
  }
}

}  // namespace
}  // namespace mcp
