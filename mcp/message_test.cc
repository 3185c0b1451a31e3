/*
 * Runs tables of JSON texts through the two sides of the message code. For an agent's message, a
 * parsed value goes to the predicates, or a scan of its top level goes to outline_of(). For an
 * endpoint's text, read_messages() covers what the reader accepts and compacted_messages() what
 * lies past its limits; one table is fed to both so that their verdicts can't drift apart. Each
 * case sets a trace first, so a failure names the text it came from.
 */
#include "mcp/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mcp {
namespace {

// Each message's text and a response's id (empty for a request or a notification).
std::vector<std::pair<std::string_view, std::string_view>> pieces(const Messages& messages) {
  // The pairs are views into messages.text and into the ids held in the list, so the Messages
  // passed in must outlive the result; callers keep it in a named local.
  std::vector<std::pair<std::string_view, std::string_view>> parts;
  for (std::size_t i = 0; i < messages.list.size(); ++i) {
    // By index, since List offers size() and operator[] but no iterators: index 0 is the inline
    // first message, index 1 is rest[0].
    const Message& message = messages.list[i];
    // A span holds offsets, not pointers, so it means something only together with the text it was
    // found in.
    parts.emplace_back(message.span.of(messages.text),
                       message.response_id ? std::string_view(*message.response_id) : "");
  }
  return parts;
}

TEST(Message, IdAndIsRequest) {
  struct Case {
    std::string_view text;
    // nullopt expects no "id" member, while json::Value() expects one whose value is null. The two
    // must stay apart: {"id":null,"method":"ping"} is a request, and the same text without its id
    // is not.
    std::optional<json::Value> id;
    bool request;
  };
  // Keys match by exact case, so "ID" is no id. An array or a number has no members of its own, so
  // the id inside [{"id":1,"method":"ping"}] isn't found.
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
    // An assertion rather than an expectation: the optional is dereferenced next, which is
    // undefined when it is empty.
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
  // 200 levels of nesting pass the reader's 127, and the 1e400 used below passes a double's range,
  // which ends near 1.8e308. Both are still well-formed JSON, so the scan accepts them.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    // nullopt covers two situations: no id at all, and an id the reader can't hold. The request
    // flag tells them apart: {"id":1e400,"method":"x"} expects no id and yet a request, because
    // outline_of() sets the flag from the members the scan found, not from the values read out of
    // them.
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
    // outline_of() takes members by position, so the scan must use OUTLINE_KEYS in its order: the
    // id first, the method second.
    const json::Scan scanned = json::scan(c.text, OUTLINE_KEYS);
    // outline_of() doesn't look at this flag itself; a valid scan is its precondition.
    ASSERT_TRUE(scanned.valid);
    const Outline outline = outline_of(scanned);
    EXPECT_EQ(outline.id, c.id);
    EXPECT_EQ(outline.request, c.request);
    EXPECT_EQ(outline.opens_session, c.opens);
  }
}

// Whether an answer holds a response to a request is read in the pass that writes it,
// repeated keys (which build the value) included; ids compare in their written form.
TEST(Message, TellsWhetherTheTextRespondsToARequest) {
  struct Case {
    std::string_view text;
    // Written out with write() before it is compared, so 7 and "7" differ by their quotes and 7
    // and 7.0 by their fraction, while an object id matches whatever white space it arrived with.
    json::Value id;
    bool responds;
  };
  // A batch stands or falls as a whole: in the one whose second element has both a method and an
  // error, that element is no message, so the list is emptied and the valid response with id 6
  // goes too. An error without a string message fails its shape check, so its id 7 answers
  // nothing.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", json::Value(7), true},
      {R"( { "error" : {"code":-1,"message":"m"} , "jsonrpc":"2.0", "id" : 7 } )",
       json::Value(std::uint64_t{7}), true},
      {R"({"jsonrpc":"2.0","error":{"code":-1},"id":7})", json::Value(7), false},  // a bad error
      {R"({"jsonrpc":"2.0","id":7,"result":null})", json::Value("7"), false},
      {R"({"jsonrpc":"2.0","id":"7","result":null})", json::Value("7"), true},
      {R"({"jsonrpc":"2.0","id":7.0,"result":null})", json::Value(7), false},
      {R"({"jsonrpc":"2.0","id":1E2,"result":null})", json::Value(100.0), true},
      {R"({"jsonrpc":"2.0","id":{"a":[1]},"result":null})", *json::read(R"({ "a" : [ 1 ] })"),
       true},
      {R"({"jsonrpc":"2.0","id":8,"result":{}})", json::Value(7), false},
      {R"({"jsonrpc":"2.0","id":7})", json::Value(7), false},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","result":{}})", json::Value(7), false},
      {R"({"jsonrpc":"2.0","result":{"id":7,"result":1}})", json::Value(7), false},
      {R"([{"jsonrpc":"2.0","id":6,"result":1},)"
       R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":""}}])",
       json::Value(7), true},
      {R"([{"jsonrpc":"2.0","id":6,"result":1},{"jsonrpc":"2.0","id":7,"method":"x","error":{}}])",
       json::Value(7), false},
      {R"([[{"jsonrpc":"2.0","id":7,"result":1}]])", json::Value(7), false},
      {R"("{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":1}")", json::Value(7), false},
      {"7", json::Value(7), false},
      // A repeated key takes the last value.
      {R"({"jsonrpc":"2.0","id":1,"id":7,"result":1})", json::Value(7), true},
      {R"({"jsonrpc":"2.0","id":7,"result":1,"id":1})", json::Value(7), false},
      {R"([{"jsonrpc":"2.0","method":"a","a":1,"a":2},)"
       R"({"jsonrpc":"2.0","id":7,"result":1,"result":2}])",
       json::Value(7), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " for id " + json::write(c.id));
    const std::optional<Messages> messages = read_messages(c.text);
    ASSERT_TRUE(messages.has_value());
    bool responds = false;
    for (std::size_t i = 0; i < messages->list.size(); ++i) {
      // A request or a notification has no response_id, and an empty optional compares unequal to
      // any string, so a request that carries id 7 doesn't count as the answer to 7.
      responds = responds || messages->list[i].response_id == json::write(c.id);
    }
    EXPECT_EQ(responds, c.responds);
    // Looking for messages must not change the output: the text has to be byte for byte what
    // reading and then writing the value gives, also for repeated keys and for texts that hold no
    // message.
    EXPECT_EQ(messages->text, json::write(*json::read(c.text)));
  }
}

// Only a JSON-RPC 2.0 message, or a batch of nothing else, is a message: the same
// whether the text is read or, as past the reader's limits, scanned.
TEST(Message, TellsWhetherTheTextIsAMessage) {
  struct Case {
    std::string_view text;
    bool message;
  };
  // The code is judged by its spelling: 12345678901234567890123 passes although it exceeds 64
  // bits, since it begins with a digit and has no point or exponent, while 1e2 fails although its
  // value is whole. The version must be the string "2.0", escapes decoded, so the number 2.0
  // fails.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", true},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"m","data":{}}})", true},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":12345678901234567890123,"message":""}})", true},
      {R"({"method":"notifications/progress","jsonrpc":"2.\u0030"})", true},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", true},
      {R"([{"jsonrpc":"2.0","id":1,"result":1},{"jsonrpc":"2.0","method":"x"}])", true},
      {R"({"jsonrpc":"1.0","id":1,"result":1,"jsonrpc":"2.0"})", true},
      {"null", false},
      {"42", false},
      {R"("x")", false},
      {"[]", false},
      {"{}", false},
      {R"({"jsonrpc":"2.0"})", false},
      {R"({"id":1,"result":1})", false},
      {R"({"jsonrpc":"1.0","id":1,"result":1})", false},
      {R"({"jsonrpc":2.0,"method":"x"})", false},
      {R"({"jsonrpc":"2.0","id":1})", false},
      {R"({"jsonrpc":"2.0","result":{}})", false},
      {R"({"jsonrpc":"2.0","a":1,"a":2})", false},
      {R"([{"jsonrpc":"2.0","id":1,"result":1},2])", false},
      {R"([{"jsonrpc":"2.0","id":1,"result":1},{}])", false},
      {R"([[{"jsonrpc":"2.0","id":1,"result":1}]])", false},
      {R"({"jsonrpc":"2.0","params":{"method":"x"}})", false},
      // A response's error is an object with an integer code and a string message; a
      // response has one of result and error, a request or notification neither.
      {R"({"jsonrpc":"2.0","id":1,"error":"str"})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1e2,"message":"m"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"1","message":"m"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":7}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"data":{"code":1,"message":"m"}}})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"m"}})", false},
      {R"({"jsonrpc":"2.0","id":3,"result":{},"method":"x"})", false},
      {R"({"jsonrpc":"2.0","method":"x","error":{"code":1,"message":"m"}})", false},
      {R"([{"jsonrpc":"2.0","id":1,"result":1},{"jsonrpc":"2.0","id":2,"error":{}}])", false},
      // Repeated keys: the last one counts, as in the value.
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m","code":0.5}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":0.5,"message":"m","code":1}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Messages> messages = read_messages(c.text);
    ASSERT_TRUE(messages.has_value());
    // An empty list is how Messages says "no message"; a text that parses but breaks the rule
    // still returns a value, not nullopt.
    EXPECT_EQ(!messages->list.empty(), c.message);
    // These texts are within the reader's limits, which lets the scanning route be held to the
    // same expected answer. It needs compact() first, as compacted_messages() takes text without
    // white space between tokens.
    EXPECT_EQ(!compacted_messages(json::compact(c.text)).list.empty(), c.message);
  }
}

// Each message is found where it lies in the written text, and a response's id in it.
TEST(Message, FindsEachMessageAndEachResponsesId) {
  struct Case {
    std::string_view text;
    std::vector<std::pair<std::string_view, std::string_view>> parts;  // text, response id
  };
  // In the batch, the request with id 1 expects "" because an id is kept as a response_id only
  // when there is no method. With "id":1,"id":2 the expected piece holds a single "id":2: the span
  // refers to the written text, not to the input.
  const Case cases[] = {
      {R"( {"jsonrpc":"2.0", "id" : "a", "result":[1]} )",
       {{R"({"jsonrpc":"2.0","id":"a","result":[1]})", R"("a")"}}},
      {R"([{"jsonrpc":"2.0","method":"m","id":1},{"id":{"x":1},"jsonrpc":"2.0","result":1},)"
       R"({"jsonrpc":"2.0","method":"n"}])",
       {{R"({"jsonrpc":"2.0","method":"m","id":1})", ""},
        {R"({"id":{"x":1},"jsonrpc":"2.0","result":1})", R"({"x":1})"},
        {R"({"jsonrpc":"2.0","method":"n"})", ""}}},
      // A repeated key builds the value: what is found lies in what it writes.
      {R"([{"jsonrpc":"2.0","id":1,"id":2,"result":1},{"jsonrpc":"2.0","method":"m"}])",
       {{R"({"jsonrpc":"2.0","id":2,"result":1})", "2"},
        {R"({"jsonrpc":"2.0","method":"m"})", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Messages> messages = read_messages(c.text);
    ASSERT_TRUE(messages.has_value());
    EXPECT_EQ(pieces(*messages), c.parts);
  }
  // The first element is a valid notification and is already in the list when 1 is reached; it
  // must be dropped again, not left as a partial result.
  EXPECT_TRUE(read_messages(R"([{"jsonrpc":"2.0","method":"m"},1])")->list.empty());
}

// Past the reader's limits, the same rule reads the compacted text: a response's id
// is written as write() writes it, or compacted when it is past the limits too.
TEST(Message, FindsTheMessagesOfACompactedText) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    // Owning strings, unlike the views in the table above: some expected texts are joined with
    // `deep` at run time, and views of those temporaries would dangle.
    std::vector<std::pair<std::string, std::string>> parts;  // text, response id
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.\u0030","id":1.0,"result":)" + deep + "}", {{"", "1.0"}}},
      {R"({"jsonrpc":"2.0","id":"\u0061","result":)" + deep + "}", {{"", R"("a")"}}},
      {R"({"jsonrpc":"2.0","id":[1e400],"error":{"code":-1,"message":"m"}})", {{"", "[1e400]"}}},
      {R"([{"jsonrpc":"2.0","method":"m","params":)" + deep +
           R"(},{"jsonrpc":"2.0","id":2,)"
           R"("error":{"code":1,"message":"m","data":1e400}}])",
       {{R"({"jsonrpc":"2.0","method":"m","params":)" + deep + "}", ""},
        {R"({"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"m","data":1e400}})", "2"}}},
      {R"([{"jsonrpc":"2.0","method":"m","params":)" + deep + "},7]", {}},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m","data":1e400}})", {}},
      {"[1e400]", {}},
      {deep, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    // Makes sure the case belongs here: a text the reader accepts would never need the scanning
    // route.
    ASSERT_FALSE(read_messages(c.text).has_value());
    const Messages messages = compacted_messages(json::compact(c.text));
    // pieces() returns views; they are copied into strings so that the result has the type of the
    // expected parts and can be compared directly.
    std::vector<std::pair<std::string, std::string>> parts;
    // A message that is the whole text is expected as "".
    for (const auto& [text, id] : pieces(messages))
      parts.emplace_back(messages.batch ? text : "", id);
    EXPECT_EQ(parts, c.parts);
  }
}

}  // namespace
}  // namespace mcp
