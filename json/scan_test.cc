/*
 * Checks scan() and compact() through their results: which texts are valid, the offset at which a
 * refused one stops, the top-level members found, and what is left once the blanks are gone. The
 * tests run tables of inputs through a loop, with SCOPED_TRACE to name the text that failed.
 * read() serves as a second measure: it refuses some texts the scan has to accept, and what it
 * does read must be valid to the scan. The conformance test also needs its files on disk under
 * JSON_TESTDATA.
 */
#include "json/scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/testing/conformance.h"

namespace {

using json::scan;

// The order here is the order of Scan::members: "id" comes at index 0 and "method" at 1 in the
// tables below.
constexpr std::string_view ID_AND_METHOD[] = {"id", "method"};

TEST(JsonScan, AcceptsWhatTheGrammarAcceptsBeyondTheReadersLimits) {
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const std::string_view cases[] = {
      "1e400",
      "-1E+400",
      "123456789012345678901234567890e-99999999999999999999",
      R"({"id":1,"params":{"x":1e400}})",
      deep,
      " \t\r\n[ 1 , { \"a\" : [ ] } , \"\\ud800\" , -0.5e-3 , true , false , null ] \n",
      "\"\x7f \xC3\xA9 \xF0\x9F\x98\x80\"",  // delete is no control character
  };
  for (const std::string_view text : cases) {
    // Cut to 80 bytes, so that a failure on the deep text doesn't flood the log.
    SCOPED_TRACE(std::string(text.substr(0, 80)));
    EXPECT_TRUE(scan(text).valid);
  }
  // The reader's own limits, which the scan stands beside.
  EXPECT_FALSE(json::read("1e400"));
  EXPECT_FALSE(json::read(deep));
}

// An expected offset is where p stood when a step gave up. "[01]" gives 2, since number() ends
// after the 0 and the 1 is neither a comma nor the closing bracket; "tru" gives 0, since a word is
// matched whole before p moves.
TEST(JsonScan, RefusesWhatIsNotJsonAndSaysWhere) {
  struct Case {
    std::string text;
    std::size_t error_at;
    bool control_character = false;
  };
  // The last row closes one array fewer than it opens, so its offset is the text's size: 1,000,000
  // + 1 + 999,999.
  const Case cases[] = {
      {"", 0},
      {"  ", 2},
      {"{\"a\":1", 6},
      {"{\"a\":1,}", 7},
      {"[1,]", 3},
      {"[1 2]", 3},
      {"{\"a\" 1}", 5},
      {"{1:1}", 1},
      {"[01]", 2},
      {"[1.]", 3},
      {"[.5]", 1},
      {"[1e]", 3},
      {"[-]", 2},
      {"[+1]", 1},
      {"tru", 0},
      {"nulll", 4},
      {"[1] [2]", 4},
      {"{} x", 3},
      {"\"a\\x\"", 2},
      {"\"a\\u12G4\"", 2},
      {"\"abc", 4},
      {"{\"id\":1,\"method\":\"a\tb\"}", 19, true},
      {"[\"\x01\"]", 2, true},
      {"[\"\xFF\"]", 1},
      {"[\"\xED\xA0\x80\"]", 1},  // a surrogate's bytes are no UTF-8
      {"\xC3\xA9", 0},
      {std::string(1'000'000, '[') + "1" + std::string(999'999, ']'), 2'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
    const json::Scan got = scan(c.text, ID_AND_METHOD);
    EXPECT_FALSE(got.valid);
    EXPECT_EQ(got.error_at, c.error_at);
    EXPECT_EQ(got.control_character, c.control_character);
    EXPECT_FALSE(got.object);
    // Both stay empty even where "id" had been found before the error, as in the row with the raw
    // tab.
    EXPECT_EQ(got.members, (std::vector<std::optional<std::string_view>>(2)));
  }
}

TEST(JsonScan, AMillionLevelsDeepTakeNoStack) {
  const std::size_t levels = 1'000'000;
  std::string arrays = std::string(levels, '[') + std::string(levels, ']');
  EXPECT_TRUE(scan(arrays).valid);
  std::string objects;
  for (std::size_t i = 0; i < levels; ++i) objects += "{\"a\":";
  // The innermost object needs a value after its colon, hence the 0; the innermost array above may
  // be empty.
  objects += "0" + std::string(levels, '}');
  EXPECT_TRUE(scan(objects).valid);
}

TEST(JsonScan, FindsTheWrittenValuesOfTopLevelMembers) {
  using Found = std::vector<std::optional<std::string_view>>;
  // The texts are literals, so the views into them that scan() returns stay good.
  struct Case {
    std::string_view text;
    bool object;
    Found members;  // "id", "method"
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})", true, {"7", "\"tools/call\""}},
      {R"( { "method" : "a" , "id" : { "x" : [ 1 ] } } )", true, {"{ \"x\" : [ 1 ] }", "\"a\""}},
      {R"({"id":null,"params":{"id":2,"method":"no"}})", true, {"null", std::nullopt}},
      {R"({"id":1,"id":2e400})", true, {"2e400", std::nullopt}},
      {R"({"\u0069d":"x","meth\u006fd":[]})", true, {"\"x\"", "[]"}},
      {R"({"ID":1,"Method":"x","id ":2})", true, {std::nullopt, std::nullopt}},
      {R"({"params":[{"id":1}],"id":"last"})", true, {"\"last\"", std::nullopt}},
      {R"({})", true, {std::nullopt, std::nullopt}},
      {R"([{"id":1,"method":"x"}])", false, {std::nullopt, std::nullopt}},
      {R"("id")", false, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json::Scan got = scan(c.text, ID_AND_METHOD);
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.object, c.object);
    EXPECT_EQ(got.members, c.members);
  }
}

// On every text of the conformance suite: what the reader reads is JSON to the scan,
// and what the suite holds for no JSON the scan refuses too.
TEST(JsonScan, AgreesWithTheConformanceSuiteAndTheReader) {
  const std::filesystem::path folder = std::filesystem::path(JSON_TESTDATA) / "conformance";
  const int counted =
      json::for_each_conformance_case(folder, [](const std::string& name, const std::string& text) {
        SCOPED_TRACE(name);
        const bool valid = scan(text).valid;
        // An i_ text that the reader refuses gets no expectation, since either answer is allowed.
        if (name[0] == 'y' || json::read(text)) {
          EXPECT_TRUE(valid);
        } else if (name[0] == 'n') {
          EXPECT_FALSE(valid);
        }
      });
  // Without a count, a folder with no cases in it would pass with nothing checked.
  EXPECT_GT(counted, 250);
}

// What the reader refuses goes out as one line all the same: only the blanks between
// tokens go, strings and numbers stay as they stand.
TEST(JsonCompact, TakesOutTheBlanksBetweenTokensOnly) {
  struct Case {
    std::string text, compacted;
  };
  // In the second row the string is one escaped backslash: compact() steps over both bytes as a
  // pair, so the next quotation mark closes the string and the blank after it goes.
  const Case cases[] = {
      {" {\n\t\"id\" : 1 ,\r\n \"x\" : [ 1e400 , -0.50 , \"a b\\\" \\n\" ] } \n",
       "{\"id\":1,\"x\":[1e400,-0.50,\"a b\\\" \\n\"]}"},
      {"\"\\\\\" ", "\"\\\\\""},
      {"[ \"\\u0020 \" , \"\xC3\xA9 \" ]", "[\"\\u0020 \",\"\xC3\xA9 \"]"},
      {std::string(200, '[') + " " + std::string(200, ']'),
       std::string(200, '[') + std::string(200, ']')},
      {"1", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    // compact() is meant for valid text only, so a bad row ends the test here.
    ASSERT_TRUE(scan(c.text).valid);
    EXPECT_EQ(json::compact(c.text), c.compacted);
    EXPECT_TRUE(scan(json::compact(c.text)).valid);
  }
}

}  // namespace
