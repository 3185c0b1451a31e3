/*
 * Checks what a Bridge writes for its agent, without any network traffic. The fixture gives the
 * bridge a sink that appends to a string, so a test calls fail(), fail_written() or answer() and
 * compares that string with the exact bytes expected, line feed included. Other tests look at what
 * answer() leaves behind or returns: the protocol version stored in a LockedString, and whether
 * the awaited response was among what it relayed. One test drives the sink from several threads at
 * once, and the last covers LockedString alone.
 */
#include "mcp/bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mcp {
namespace {

// A Bridge whose output lands in a string; no HTTP client is needed for output.
struct BridgeOutput : ::testing::Test {
  // Declared before bridge, so it is built first and destroyed last: the sink that bridge holds
  // writes into it through the captured this. GoogleTest makes a new fixture for each test, so it
  // starts empty every time.
  std::string out;
  Bridge bridge{"http://127.0.0.1:1/mcp", "key", nullptr,
                [this](std::string_view line) { out.append(line); }};
};

// Compares whole strings rather than parsed values, so a change in member order or spacing fails
// as well as a wrong value.
TEST_F(BridgeOutput, FailWritesTheErrorReplyInMemberOrder) {
  struct Case {
    const char* name;
    // No id and a JSON null are separate inputs that must give the same output, "id":null. The
    // number 7 and the string "7" must stay distinct, since a client matches a reply to its
    // request by the id's type as well as its value.
    std::optional<json::Value> id;
    std::string_view line;
  };
  const Case cases[] = {
      {"no id", std::nullopt,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"m"}})"},
      {"null id", json::Value(),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"m"}})"},
      {"number", json::Value(7),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"m"}})"},
      {"string", json::Value("7"),
       R"({"jsonrpc":"2.0","id":"7","error":{"code":-32000,"message":"m"}})"},
      {"object", json::Value(json::Object()),
       R"({"jsonrpc":"2.0","id":{},"error":{"code":-32000,"message":"m"}})"},
      {"integer beyond 64 bits", json::Value::big_integer("-123456789012345678901"),
       R"({"jsonrpc":"2.0","id":-123456789012345678901,"error":{"code":-32000,"message":"m"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink only appends, so without this the second case would be compared with two lines.
    out.clear();
    bridge.fail(c.id, "m");
    EXPECT_EQ(out, std::string(c.line) + "\n");
  }
  out.clear();
  // Takes the id as JSON text that goes into the reply unchanged. 1e400 is beyond the range of a
  // double (about 1.8e308), so this id could not survive a trip through a floating-point number.
  bridge.fail_written("[1e400]", "m");
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":[1e400],"error":{"code":-32000,"message":"m"}})"
                 "\n");
  out.clear();
  // The third argument replaces the default code: -32000 in the cases above becomes -32700, which
  // JSON-RPC reserves for a parse error.
  bridge.fail(std::nullopt, "m", PARSE_ERROR);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"m"}})"
                 "\n");
}

// Messages are delimited by line feeds, so a raw one inside the text would split the reply in two.
// It must come out as a backslash and an n, and the quotes escaped, while the arrow stays as plain
// UTF-8.
TEST_F(BridgeOutput, FailKeepsTheMessageOnOneLine) {
  bridge.fail(json::Value(1), "a\nb \"\u2192\"");
  EXPECT_EQ(out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":"
            "\"a\\nb \\\"\u2192\\\"\"}}\n");
}

TEST_F(BridgeOutput, AnswerWritesTheParsedValueCompactly) {
  struct Case {
    std::string text;
    std::string line;  // empty: nothing written
  };
  const Case cases[] = {
      {R"(  {"id":1, "result":{}, "jsonrpc":"2.0"} )"
       "\r\n",
       R"({"id":1,"result":{},"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"result":[1, 2]})", R"({"jsonrpc":"2.0","id":1,"result":[1,2]})"},
      {R"([{"jsonrpc":"2.0","method":"a"}, {"jsonrpc":"2.0","id":1,"error":{"code":1,"message":""}}])",
       R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","id":1,"error":{"code":1,"message":""}}])"},
      {R"({"jsonrpc":"2.0","id":1,"result":"a\nb", "x":123456789012345678901234})",
       R"({"jsonrpc":"2.0","id":1,"result":"a\nb","x":123456789012345678901234})"},
      // Past the reader's limits: compacted, every byte of the rest kept.
      {R"({"jsonrpc":"2.0","id":1, "result": [1e400, 1.50]})",
       R"({"jsonrpc":"2.0","id":1,"result":[1e400,1.50]})"},
      {R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(130, '[') + " " +
           std::string(130, ']') + "}",
       R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(130, '[') +
           std::string(130, ']') + "}"},
      {R"([{"jsonrpc":"2.0","id":1,"result":1e400}, 2])", ""},
      // JSON that is no JSON-RPC message never reaches the agent's standard output.
      {"[1, 2]", ""},
      {"\"a\\nb\"", ""},
      {"null", ""},
      {"42", ""},
      {"[]", ""},
      {"{}", ""},
      {R"({"jsonrpc":"2.0"})", ""},
      {R"({"id":1,"result":{}})", ""},
      {R"({"jsonrpc":"1.0","id":1,"result":{}})", ""},
      {R"({"x":1e400})", ""},
      {"", ""},
      {"not json", ""},
      {"{} {}", ""},
      {"{}x", ""},
      {"\v{}", ""},
      // Half a surrogate pair, as JavaScript writes it, goes out as it came.
      {R"({"jsonrpc":"2.0","method":"m","params":{"text":"ab\uD83E"}})",
       R"({"jsonrpc":"2.0","method":"m","params":{"text":"ab\ud83e"}})"},
      {R"({"a":1,"jsonrpc":"2.0","method":"m","a":3})", R"({"a":3,"jsonrpc":"2.0","method":"m"})"},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters because the nested-array case runs to about 300.
    SCOPED_TRACE(c.text.substr(0, 80));
    out.clear();
    bridge.answer(c.text);
    // A refused answer must leave the output wholly empty: even a lone line feed would be a line
    // to the agent.
    EXPECT_EQ(out, c.line.empty() ? "" : std::string(c.line) + "\n");
  }
  // No text above has a protocolVersion in its result, so the slot must still be unset after all
  // of them.
  EXPECT_EQ(bridge.protocol_version.get(), std::nullopt);
}

TEST_F(BridgeOutput, AnswerStoresOnlyAStringProtocolVersionInsideResult) {
  struct Case {
    std::string_view text;
    // For a text that must not store anything, this repeats the previous case's value. Moving or
    // inserting a case therefore means checking the expectations that follow it.
    std::optional<std::string> version;  // stored afterwards
  };
  // Runs in order: each case starts from what the one before left.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})", "2025-06-18"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":7}})", "2025-06-18"},
      {R"({"jsonrpc":"2.0","id":1,"protocolVersion":"top"})", "2025-06-18"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"ProtocolVersion":"case"}})", "2025-06-18"},
      {R"({"jsonrpc":"2.0","id":1,"result":"protocolVersion"})", "2025-06-18"},
      {R"([{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"batch"}}])", "2025-06-18"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"broken"})", "2025-06-18"},
      // Both a result and an error: no message, so nothing is stored.
      {R"({"jsonrpc":"2.0","id":1,"error":{},"result":{"protocolVersion":"later"}})", "2025-06-18"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":""}})", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersio\u006e":"escaped"}})", "escaped"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"first","protocolVersion":"last"}})",
       "last"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"gone"},"result":{}})", "last"},
      // Only what can go back as a header is kept: visible ASCII and tab.
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"a\tb ~"}})", "a\tb ~"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025\n"}})", "a\tb ~"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025\r"}})", "a\tb ~"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"\u007f"}})", "a\tb ~"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"\u0000"}})", "a\tb ~"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"→"}})", "a\tb ~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bridge.answer(c.text);
    EXPECT_EQ(bridge.protocol_version.get(), c.version);
  }
  // Not from an answer that may not set it, nor from one that is no message.
  EXPECT_EQ(bridge.answer(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"other"}})",
                          Awaited{std::nullopt, false}),
            Relayed::message);
  // A result without an id is no valid response, so its version is ignored although answer() is
  // called here as in the storing cases.
  bridge.answer(R"({"jsonrpc":"2.0","result":{"protocolVersion":"no id"}})");
  EXPECT_EQ(bridge.protocol_version.get(), "a\tb ~");
}

// Whoever reads the line may send the next request at once, and that request should already carry
// the new version. The sink therefore reads the slot at the very moment the line is written.
TEST_F(BridgeOutput, VersionIsStoredBeforeItsLineGoesOut) {
  // Starts unset, so the test also fails if the sink is never called.
  std::optional<std::string> seen;
  Bridge watched("u", "k", nullptr,
                 [&](std::string_view) { seen = watched.protocol_version.get(); });
  watched.answer(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"v1"}})");
  EXPECT_EQ(seen, "v1");
}

// A response counts only if it is a valid message with the awaited id, alone or as a direct
// element of a batch. An id inside params or result, or a message that has a method too, doesn't
// count.
TEST_F(BridgeOutput, AnswerTellsWhetherItWroteTheResponseToARequest) {
  struct Case {
    std::string_view text;
    bool response;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", true},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"m"}})", true},
      {R"([{"jsonrpc":"2.0","id":6,"result":1},{"jsonrpc":"2.0","id":7,"result":2}])", true},
      {R"({"jsonrpc":"2.0","id":8,"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":"7","result":{}})", false},
      {R"({"jsonrpc":"2.0","id":-7,"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":7})", false},
      {R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","result":{}})", false},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"id":7}})", false},
      {R"({"jsonrpc":"2.0","result":{"id":7}})", false},
      {R"([[{"id":7,"result":2}]])", false},
      {R"({"jsonrpc":"2.0","id":7,"result":{})", false},  // not JSON: nothing written
      // Past the reader's limits, told by a scan.
      {R"({"jsonrpc":"2.0","id":7,"result":1e400})", true},
      {R"([{"jsonrpc":"2.0","id":6,"result":1},{"jsonrpc":"2.0","id" : 7,"result":1e400}])", true},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"m","data":1e400}})", true},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1.5,"message":"m","data":1e400}})", false},
      {R"({"jsonrpc":"2.0","id":7,"error":1e400})", false},
      {R"({"jsonrpc":"2.0","id":7.0,"result":1e400})", false},
      {R"({"jsonrpc":"2.0","id":7,"method":"x","result":1e400})", false},
      {R"({"jsonrpc":"2.0","id":8,"result":1e400})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The awaited id is given as JSON text: "7" here means the number 7, so a response whose id is
    // the string "7" doesn't match, nor does 7.0 in the scanned cases.
    EXPECT_EQ(bridge.answer(c.text, {"7"}) == Relayed::response, c.response);
    // The same text with no awaited id must never be reported as the response.
    EXPECT_NE(bridge.answer(c.text), Relayed::response);
  }
  // An id past the reader's limits, compacted, is matched by its text.
  EXPECT_EQ(bridge.answer(R"({"jsonrpc":"2.0","id": [1e400], "result":{}})", {"[1e400]"}),
            Relayed::response);
}

// The sink appends to a plain std::string without a lock, so the test relies on the bridge to let
// one writer in at a time and to pass each line whole.
TEST_F(BridgeOutput, ConcurrentWritersProduceWholeLines) {
  constexpr int THREADS = 8, LINES = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < LINES; ++i) {
        bridge.answer(R"({"jsonrpc":"2.0","method":"m","thread":)" + std::to_string(t) + "}");
      }
    });
  }
  // All writers must have ended before out is read below, as nothing else guards it.
  for (std::thread& t : threads) t.join();
  std::vector<int> count(THREADS);
  std::size_t start = 0;
  // Takes one line per pass, from start up to the next line feed, and leaves start just past the
  // last one found.
  for (std::size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::optional<json::Value> v = json::read(std::string_view(out).substr(start, lf - start));
    // Two lines mixed together would not parse. The assertion ends the test here, before v is
    // dereferenced.
    ASSERT_TRUE(v) << out.substr(start, lf - start);
    ++count[*v->find("thread")->as_u64()];
  }
  // Holds only if the output ends in a line feed, with no partial line after it.
  EXPECT_EQ(start, out.size());
  // With every line parsed, 200 per thread shows that none of the 1600 was lost or written twice.
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(count[t], LINES);
}

// An empty string is a stored value, distinct from nothing stored: get() gives nullopt before the
// first set() and "" after set("").
TEST(BridgeLockedString, HoldsTheLatestValueAndStartsEmpty) {
  LockedString slot;
  EXPECT_EQ(slot.get(), std::nullopt);
  slot.set("");
  EXPECT_EQ(slot.get(), "");
  slot.set("b");
  EXPECT_EQ(slot.get(), "b");
}

}  // namespace
}  // namespace mcp
