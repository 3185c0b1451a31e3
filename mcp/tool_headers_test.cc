/*
 * Checks the marks, the header values and the record behind them, from single functions up to
 * concurrent use. Table-driven tests feed JSON text through parsed() and compare the results of
 * param_headers, param_header_values and tool_page. The later tests build whole tools/list answers
 * and tools/call messages with small helpers, pass the answers to learn and read the effect
 * through call_headers. In those tests the steps share one ToolHeaders, so each expectation
 * depends on the lists learnt before it.
 */
#include "mcp/tool_headers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mcp {
namespace {

// Text that doesn't parse is reported with its content, and a default Value is returned so that
// the test carries on instead of dereferencing an empty optional.
json::Value parsed(std::string_view text) {
  std::optional<json::Value> value = json::read(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// An inputSchema with these members of "properties".
std::string schema_of(std::string_view properties) {
  // The caller writes the members without the outer braces, so several properties are joined by
  // commas inside the argument.
  return R"({"type":"object","properties":{)" + std::string(properties) + "}}";
}

// Each row is a whole schema with its expected marks. The rows run from accepted schemas through
// wrong types, malformed names and duplicates to marks in places that properties alone don't
// reach.
TEST(ToolHeaders, WhichMarksAreValid) {
  struct Case {
    const char* name;
    std::string schema;
    // An empty ToolParams is a different result from nullopt: the first is a valid tool without
    // marks, the second a tool that learn drops.
    std::optional<ToolParams> params;  // nullopt: the tool is invalid
  };
  const ToolParams none;
  const Case cases[] = {
      {"a string", schema_of(R"("region":{"type":"string","x-mcp-header":"Region"})"),
       ToolParams{{{"region"}, "Region"}}},
      {"integer and boolean, in order",
       schema_of(R"("n":{"type":"integer","x-mcp-header":"N"},"q":{"type":"string"},)"
                 R"("b":{"x-mcp-header":"B-2.x","type":"boolean"})"),
       ToolParams{{{"n"}, "N"}, {{"b"}, "B-2.x"}}},
      {"every tchar", schema_of(R"("a":{"type":"string","x-mcp-header":"!#$%&'*+-.^_`|~09aZ"})"),
       ToolParams{{{"a"}, "!#$%&'*+-.^_`|~09aZ"}}},
      {"nested through properties only",
       schema_of(
           R"("a":{"type":"object","properties":{"b":{"type":"integer","x-mcp-header":"B"}}})"),
       ToolParams{{{"a", "b"}, "B"}}},
      {"a property named like a keyword",
       schema_of(R"("items":{"type":"string","x-mcp-header":"Items"})"),
       ToolParams{{{"items"}, "Items"}}},
      {"a property named like the mark", schema_of(R"("x-mcp-header":{"type":"string"})"), none},
      {"no marks", schema_of(R"("q":{"type":"string"})"), none},
      {"not an object", R"(true)", none},
      {"the mark's name as data",
       schema_of(R"("q":{"type":"object","default":{"x-mcp-header":"D"},)"
                 R"("examples":[{"x-mcp-header":"E"}],"const":{"x-mcp-header":"C"},)"
                 R"("enum":[{"x-mcp-header":"N"}]})"),
       none},
      {"number", schema_of(R"("s":{"type":"number","x-mcp-header":"S"})"), std::nullopt},
      {"object", schema_of(R"("d":{"type":"object","x-mcp-header":"D"})"), std::nullopt},
      {"array", schema_of(R"("d":{"type":"array","items":{},"x-mcp-header":"D"})"), std::nullopt},
      {"null", schema_of(R"("d":{"type":"null","x-mcp-header":"D"})"), std::nullopt},
      {"no type", schema_of(R"("d":{"x-mcp-header":"D"})"), std::nullopt},
      {"a list of types", schema_of(R"("d":{"type":["string","null"],"x-mcp-header":"D"})"),
       std::nullopt},
      {"empty", schema_of(R"("v":{"type":"string","x-mcp-header":""})"), std::nullopt},
      {"not a string", schema_of(R"("v":{"type":"string","x-mcp-header":5})"), std::nullopt},
      {"a space", schema_of(R"("v":{"type":"string","x-mcp-header":"My Header"})"), std::nullopt},
      {"a colon", schema_of(R"("v":{"type":"string","x-mcp-header":"My:Header"})"), std::nullopt},
      {"outside ASCII", schema_of(R"("v":{"type":"string","x-mcp-header":"Z\u00fcrich"})"),
       std::nullopt},
      {"a control character", schema_of(R"("v":{"type":"string","x-mcp-header":"A\r\nB"})"),
       std::nullopt},
      {"twice the same",
       schema_of(
           R"("a":{"type":"string","x-mcp-header":"R"},"b":{"type":"string","x-mcp-header":"R"})"),
       std::nullopt},
      {"twice, in other case",
       schema_of(
           R"("a":{"type":"string","x-mcp-header":"Region"},)"
           R"("b":{"type":"object","properties":{"c":{"type":"string","x-mcp-header":"REGION"}}})"),
       std::nullopt},
      {"on the root", R"({"type":"string","x-mcp-header":"Root"})", std::nullopt},
      {"under items",
       schema_of(R"("a":{"type":"array","items":{"type":"string","x-mcp-header":"A"}})"),
       std::nullopt},
      {"under prefixItems",
       schema_of(R"("a":{"type":"array","prefixItems":[{"type":"string","x-mcp-header":"A"}]})"),
       std::nullopt},
      {"under anyOf", schema_of(R"("a":{"anyOf":[{"type":"string","x-mcp-header":"A"}]})"),
       std::nullopt},
      {"properties under oneOf",
       R"({"oneOf":[{"properties":{"a":{"type":"string","x-mcp-header":"A"}}}]})", std::nullopt},
      {"under not", schema_of(R"("a":{"not":{"type":"string","x-mcp-header":"A"}})"), std::nullopt},
      {"under then",
       R"({"if":{},"then":{"properties":{"a":{"type":"string","x-mcp-header":"A"}}}})",
       std::nullopt},
      {"under additionalProperties",
       R"({"type":"object","additionalProperties":{"type":"string","x-mcp-header":"A"}})",
       std::nullopt},
      {"under $defs, whatever refers to it",
       R"({"properties":{"a":{"$ref":"#/$defs/s"}},"$defs":{"s":{"type":"string","x-mcp-header":"A"}}})",
       std::nullopt},
      {"under a keyword of its own",
       schema_of(R"("a":{"type":"string","x-extra":{"type":"string","x-mcp-header":"A"}})"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This compares path, name and order at once, through the defaulted operator== of ParamHeader,
    // so a mark found at the wrong depth fails as well.
    EXPECT_EQ(param_headers(parsed(c.schema)), c.params);
  }
}

// One line per header in the order given, so an expected string pins down order and count too, and
// an empty string means no headers at all.
std::string joined(const std::vector<http::Header>& headers) {
  std::string text;
  for (const http::Header& h : headers) text += h.name + ": " + h.value + "\n";
  return text;
}

TEST(ToolHeaders, ArgumentValuesAsHeaders) {
  // A single top-level mark, shared by the rows that test how one value is written; the rows on
  // nesting and order bring their own.
  const ToolParams one = {{{"v"}, "V"}};
  struct Case {
    const char* name;
    ToolParams params;
    std::string arguments;  // empty: no arguments at all
    std::string headers;
  };
  // The integer rows sit on both sides of the limit: 9007199254740991 is 2^53 - 1 and gets a
  // header, one more gets none, and beyond 64 bits the digits are copied again. In the empty
  // string's row the backslash keeps two question marks and an equals sign from being read as a
  // trigraph.
  const Case cases[] = {
      {"plain string", one, R"({"v":"us-west1"})", "Mcp-Param-V: us-west1\n"},
      {"outside ASCII", one, R"({"v":"Z\u00fcrich"})", "Mcp-Param-V: =?base64?WsO8cmljaA==?=\n"},
      {"empty string", one, R"({"v":""})", "Mcp-Param-V: =?base64?\?=\n"},
      {"a line feed", one, R"({"v":"a\nb"})", "Mcp-Param-V: =?base64?YQpi?=\n"},
      {"integer", one, R"({"v":42})", "Mcp-Param-V: 42\n"},
      {"negative", one, R"({"v":-7})", "Mcp-Param-V: -7\n"},
      {"largest safe", one, R"({"v":9007199254740991})", "Mcp-Param-V: 9007199254740991\n"},
      {"smallest safe", one, R"({"v":-9007199254740991})", "Mcp-Param-V: -9007199254740991\n"},
      {"beyond safe", one, R"({"v":9007199254740992})", ""},
      {"below safe", one, R"({"v":-9007199254740992})", ""},
      {"beyond 64 bits", one, R"({"v":12345678901234567890123})",
       "Mcp-Param-V: 12345678901234567890123\n"},
      {"beyond 64 bits, negative", one, R"({"v":-12345678901234567890123})",
       "Mcp-Param-V: -12345678901234567890123\n"},
      {"integral double", one, R"({"v":42.0})", "Mcp-Param-V: 42\n"},
      {"negative zero", one, R"({"v":-0.0})", "Mcp-Param-V: 0\n"},
      {"fraction", one, R"({"v":3.5})", ""},
      {"true", one, R"({"v":true})", "Mcp-Param-V: true\n"},
      {"false", one, R"({"v":false})", "Mcp-Param-V: false\n"},
      {"null", one, R"({"v":null})", ""},
      {"absent", one, R"({"w":1})", ""},
      {"an object", one, R"({"v":{}})", ""},
      {"an array", one, R"({"v":["x"]})", ""},
      {"no arguments", one, "", ""},
      {"arguments that are no object", one, R"("v")", ""},
      {"nested", {{{"a", "b"}, "B"}}, R"({"a":{"b":"x"}})", "Mcp-Param-B: x\n"},
      {"nested through no object", {{{"a", "b"}, "B"}}, R"({"a":"x"})", ""},
      {"several, in mark order",
       {{{"b"}, "Second"}, {{"a"}, "First"}},
       R"({"a":1,"b":"two"})",
       "Mcp-Param-Second: two\nMcp-Param-First: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::Value> arguments;
    if (!c.arguments.empty()) arguments = parsed(c.arguments);
    // A call without arguments is passed as a null pointer, which differs from an object lacking
    // the key, though both must give no header.
    EXPECT_EQ(joined(param_header_values(c.params, arguments ? &*arguments : nullptr)), c.headers);
  }
}

TEST(ToolHeaders, OnlyAToolsListRequestAsksForAPage) {
  struct Case {
    std::string_view message;
    std::optional<ToolPage> page;
  };
  // The rows without a page are a message without an id, another method, and a response, which has
  // an id but no method. A null cursor counts as no cursor and so asks for the first page.
  const Case cases[] = {
      {R"({"id":1,"method":"tools/list"})", ToolPage::first},
      {R"({"id":1,"method":"tools/list","params":{"cursor":"c2"}})", ToolPage::next},
      {R"({"id":1,"method":"tools/list","params":{"cursor":null}})", ToolPage::first},
      {R"({"method":"tools/list"})", std::nullopt},
      {R"({"id":1,"method":"tools/call"})", std::nullopt},
      {R"({"id":1,"result":{"tools":[]}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(tool_page(parsed(c.message)), c.page);
  }
}

// Builds a tool with one string parameter, v, carrying the given mark. Name and mark are pasted in
// unescaped, so they must not contain quotes or backslashes.
std::string tool(std::string_view name, std::string_view mark) {
  return R"({"name":")" + std::string(name) + R"(","inputSchema":)" +
         schema_of(R"("v":{"type":"string","x-mcp-header":")" + std::string(mark) + "\"}") + "}";
}
// The nextCursor after the tools shows that a rewritten answer keeps its other members. The text
// is compact and in a fixed member order because the tests compare it exactly with what learn
// writes.
std::string listing(const std::vector<std::string>& tools) {
  std::string text = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)";
  for (std::size_t i = 0; i < tools.size(); ++i) text += (i ? "," : "") + tools[i];
  return text + R"(],"nextCursor":"c"}})";
}
// The argument v is "x", matching the parameter that tool() marks, so a recorded mark "A" shows up
// as "Mcp-Param-A: x".
std::string call(std::string_view name) {
  return R"({"id":2,"method":"tools/call","params":{"name":")" + std::string(name) +
         R"(","arguments":{"v":"x"}}})";
}
std::string headers_of(const ToolHeaders& record, std::string_view name) {
  return joined(record.call_headers(parsed(call(name))));
}

// The steps build on each other: what one learn call leaves in the record is what the next
// expectations read, so they can't be reordered freely.
TEST(ToolHeaders, ALearntListDropsInvalidToolsAndMarksTheCalls) {
  ToolHeaders record;
  // The space in "B C" is not a token character, which makes that tool invalid, while the plain
  // tool has a schema but no marks.
  const std::string valid = tool("a", "A"), invalid = tool("b", "B C"),
                    plain = R"({"name":"c","inputSchema":{"type":"object"}})";
  // Nothing to drop: the text goes out as it came.
  const std::string clean = listing({valid, plain});
  EXPECT_EQ(record.learn(clean, ToolPage::first), clean);
  EXPECT_EQ(headers_of(record, "a"), "Mcp-Param-A: x\n");
  EXPECT_EQ(headers_of(record, "c"), "");
  // The same name and arguments under another method give nothing, so it is the method that
  // decides, not a matching tool name.
  EXPECT_EQ(joined(record.call_headers(parsed(R"({"id":3,"method":"prompts/get",)"
                                              R"("params":{"name":"a","arguments":{"v":"x"}}})"))),
            "");

  // The invalid tool goes; the others, and every other member, stay in order.
  EXPECT_EQ(record.learn(listing({invalid, valid, plain}), ToolPage::first),
            listing({valid, plain}));
  EXPECT_EQ(headers_of(record, "b"), "");
  // Dropping the last tool leaves an empty array rather than no "tools" member, which would no
  // longer be a list.
  EXPECT_EQ(record.learn(listing({invalid}), ToolPage::first), listing({}));
  // The page held no tool worth keeping, yet being a first page it still cleared the marks of "a".
  EXPECT_EQ(headers_of(record, "a"), "") << "a new first page replaces the list";

  // A later page adds to the list; a tool listed again without marks loses its own.
  record.learn(listing({tool("a", "A")}), ToolPage::first);
  // Asked for as a next page, this list must leave "a" in place and add "d" beside it.
  record.learn(listing({tool("d", "D")}), ToolPage::next);
  EXPECT_EQ(headers_of(record, "a"), "Mcp-Param-A: x\n");
  EXPECT_EQ(headers_of(record, "d"), "Mcp-Param-D: x\n");
  // An empty schema is valid and has no marks, so learn erases the entry for "d" rather than
  // storing an empty one.
  record.learn(listing({R"({"name":"d","inputSchema":{}})"}), ToolPage::next);
  EXPECT_EQ(headers_of(record, "d"), "");

  // Anything but a list teaches nothing and goes out unchanged.
  for (std::string_view other : {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1}})",
                                 R"({"id":1,"result":{"tools":{}}})", R"([1,2])", R"("x")"}) {
    SCOPED_TRACE(other);
    // Passing first makes this the stricter check: had the text been taken for a list, the marks
    // of "a" learnt above would be gone.
    EXPECT_EQ(record.learn(std::string(other), ToolPage::first), other);
    EXPECT_EQ(headers_of(record, "a"), "Mcp-Param-A: x\n");
  }
}

TEST(ToolHeaders, TheRecordIsBounded) {
  ToolHeaders record;
  std::vector<std::string> tools;
  // Fills the record exactly to its limit, with t0 up to t9999 each taking one entry.
  for (std::size_t i = 0; i < ToolHeaders::MAX_TOOLS; ++i) {
    tools.push_back(tool("t" + std::to_string(i), "V"));
  }
  record.learn(listing(tools), ToolPage::first);
  // "late" comes first and finds the record full. "t0" is already in it, so its mark changes from
  // V to W without needing a free place.
  record.learn(listing({tool("late", "V"), tool("t0", "W")}), ToolPage::next);
  EXPECT_EQ(headers_of(record, "late"), "") << "beyond the bound";
  EXPECT_EQ(headers_of(record, "t0"), "Mcp-Param-W: x\n") << "a kept tool is still replaced";
  // A first page empties the record before adding, so "late" now fits and "t1", which this list
  // doesn't name, is gone.
  record.learn(listing({tool("late", "V")}), ToolPage::first);
  EXPECT_EQ(headers_of(record, "late"), "Mcp-Param-V: x\n");
  EXPECT_EQ(headers_of(record, "t1"), "");
}

// Two threads replace the list while two others read it, which gives a thread sanitizer something
// to catch as well as the assertions.
TEST(ToolHeaders, ListsAndCallsAtOnce) {
  ToolHeaders record;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; record can be captured by
    // reference because the threads are joined before it goes out of scope.
    threads.emplace_back([&record, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          // Odd rounds write mark A and even rounds mark B, so the record keeps changing under the
          // readers.
          record.learn(listing({tool("a", i % 2 ? "A" : "B")}), ToolPage::first);
        } else {
          const std::string headers = headers_of(record, "a");
          // Empty is allowed because a reader may run before the first list is learnt. After that
          // a reader must see one whole mark, not a mixture of both.
          EXPECT_TRUE(headers.empty() || headers == "Mcp-Param-A: x\n" ||
                      headers == "Mcp-Param-B: x\n")
              << headers;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace mcp
