#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <type_traits>

#include "json/testing/conformance.h"

namespace json {

// Failures show values as their text.
void PrintTo(const Value& value, std::ostream* out) { *out << write(value); }

namespace {

using namespace std::string_view_literals;

static_assert(std::is_nothrow_move_constructible_v<Value>);
static_assert(std::is_nothrow_move_assignable_v<Value>);
static_assert(std::is_copy_constructible_v<Value>);

// A text with n arrays nested in each other.
std::string nested_arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// A text with n levels, alternating objects and arrays.
std::string nested_mixed(std::size_t n) {
  std::string open, close;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      open += "{\"k\":";
      close.insert(0, "}");
    } else {
      open += "[";
      close.insert(0, "]");
    }
  }
  return open + "0" + close;
}

Object object_of(std::initializer_list<std::pair<const char*, Value>> members) {
  Object o;
  for (const auto& [key, value] : members) o.set(key, value);
  return o;
}

// What a finder is told by rewrite(): each value's text and the texts at the paths,
// empty where nothing is; stops after `wanted` values when that is set.
class Recorder final : public Finder {
 public:
  struct Told {
    std::string value;
    std::vector<std::string> members;
    bool operator==(const Told&) const = default;
  };
  std::vector<Told> told;
  int started_over = 0;
  std::optional<std::size_t> wanted;

  bool found(std::string_view written, const Found& found) override {
    Told one{std::string(found.value.of(written)), {}};
    for (const Span& member : found.members) one.members.emplace_back(member.of(written));
    told.push_back(std::move(one));
    return !wanted || told.size() < *wanted;
  }
  void start_over() override {
    ++started_over;
    told.clear();
  }
};

void PrintTo(const Recorder::Told& told, std::ostream* out) {
  *out << told.value << " with";
  for (const std::string& member : told.members) *out << " [" << member << "]";
}

TEST(JsonRead, ReadsTextsAsValues) {
  struct Case {
    std::string_view text;
    Value value;
  };
  const Case cases[] = {
      {"null", Value()},
      {"true", Value(true)},
      {"false", Value(false)},
      {" \t\r\n 7 \t\r\n", Value(std::uint64_t{7})},
      // Integers: u64 when not negative, i64 when negative, a big integer beyond either.
      {"0", Value(std::uint64_t{0})},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", *Value::big_integer("18446744073709551616")},
      {"-1", Value(std::int64_t{-1})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", *Value::big_integer("-9223372036854775809")},
      {"-9999999999999999999", *Value::big_integer("-9999999999999999999")},
      {"9999999999999999999", Value(std::uint64_t{9999999999999999999ULL})},
      {"-1234567890123456789", Value(std::int64_t{-1234567890123456789})},
      {"100000000000000000000000000000", *Value::big_integer("100000000000000000000000000000")},
      // "-0", fractions and exponents are doubles.
      {"-0", Value(-0.0)},
      {"0.0", Value(0.0)},
      {"-0.0", Value(-0.0)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"1E+2", Value(100.0)},
      {"-2.5e-3", Value(-0.0025)},
      {"0.1", Value(0.1)},
      {"-512.453125", Value(-512.453125)},
      {"9007199254740993.0", Value(9007199254740992.0)},
      {"9007199254740993e-3", Value(9007199254740.993)},
      {"0.3e-22", Value(0.3e-22)},
      {"1e22", Value(1e22)},
      {"1e23", Value(1e23)},
      {"4.35e-20", Value(4.35e-20)},
      {"123456789012345678.9", Value(123456789012345678.9)},
      {"1.7976931348623157e308", Value(std::numeric_limits<double>::max())},
      // Underflow is within range: zero of the same sign, or the nearest subnormal.
      {"1e-400", Value(0.0)},
      {"-1e-400", Value(-0.0)},
      {"123e-10000000", Value(0.0)},
      {"0.00000e-99999999999999999999", Value(0.0)},
      {"2.4e-324", Value(0.0)},
      {"5e-324", Value(std::numeric_limits<double>::denorm_min())},
      {"1e-310", Value(1e-310)},
      // Strings: escapes, surrogate pairs, raw UTF-8 of every length.
      {R"("")", Value("")},
      {R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")},
      {R"("\u0041\u00e9\u00E9\u20ac")", Value("A\u00e9\u00e9\u20ac")},
      {R"("\u0000")", Value("\0"sv)},
      {R"("\ud83d\ude00 \uD834\uDD1E")", Value("\U0001F600 \U0001D11E")},
      {R"("\udbff\udfff")", Value("\U0010FFFF")},
      {"\"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xF0\x90\x80\x80 "
       "\xF4\x8F\xBF\xBF\"",
       Value("\u0080 \u07FF \u0800 \uD7FF \uE000 \U00010000 \U0010FFFF")},
      {"\"\x7F /\"", Value("\x7F /")},
      // A surrogate escape without its partner is kept in WTF-8's three-byte form.
      {R"("\ud800")", Value("\xED\xA0\x80")},
      {R"("\udbff\udbff")", Value("\xED\xAF\xBF\xED\xAF\xBF")},
      {R"("\uDC00")", Value("\xED\xB0\x80")},
      {R"("\udfff\ud800")", Value("\xED\xBF\xBF\xED\xA0\x80")},
      {R"("\ud800x")", Value("\xED\xA0\x80x")},
      {R"("\ud800\n")", Value("\xED\xA0\x80\n")},
      {R"("\ud800\u0041")", Value("\xED\xA0\x80"
                                  "A")},
      {R"("\ud800\ud800\udc00")", Value("\xED\xA0\x80\U00010000")},
      {R"("ab\ud83e")", Value("ab\xED\xA0\xBE")},
      // Containers.
      {"[]", Value(Array{})},
      {"{}", Value(Object{})},
      {R"([1,"a",[],{}])",
       Value(Array{Value(std::uint64_t{1}), Value("a"), Value(Array{}), Value(Object{})})},
      {R"( { "b" : 1 , "a" : [ null ] } )",
       Value(object_of({{"b", Value(std::uint64_t{1})}, {"a", Value(Array{Value()})}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Value> value = read(c.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.value) << write(*value);
  }
}

TEST(JsonRead, RejectsUnreadableTexts) {
  const std::string_view cases[] = {
      // Not exactly one value.
      "",
      " ",
      "1 2",
      "[] []",
      "{}x",
      "nul",
      "nulll",
      "True",
      "[1,]",
      "[,1]",
      "[1 2]",
      "]",
      "[",
      "{",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "{'a':1}",
      "'a'",
      "[1]\0"sv,
      // Blanks beyond space, tab, line feed and carriage return; a byte order mark.
      "[1]\f",
      "\v[1]",
      "[1,\xC2\xA0"
      "2]",
      "\xEF\xBB\xBF{}",
      "\xE2\x80\xA8[]",
      // Numbers outside the grammar, or beyond the range of a double.
      "01",
      "-01",
      "00",
      "-",
      "+1",
      ".5",
      "1.",
      "1.e3",
      "1e",
      "1e+",
      "-e1",
      "0x10",
      "1_000",
      "NaN",
      "Infinity",
      "-Infinity",
      "1E400",
      "-1E400",
      "1e309",
      "1.8e308",
      "123123e100000",
      "0.4e006699999999999999999999",
      // Strings: unterminated, raw control characters, bad escapes.
      "\"abc",
      "\"\\\"",
      "\"a\tb\"",
      "\"\n\"",
      "\"\x1F\"",
      "\"\0\""sv,
      "\"\\x41\"",
      "\"\\U0041\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\'\"",
      "\"\\ \"",
      // A bad escape after a surrogate.
      "\"\\ud800\\",
      "\"\\ud800\\u\"",
      "\"\\ud800\\udc0\"",
      "\"\\ud800\\x\"",
      // Text that is not valid UTF-8: overlong forms, surrogates, beyond U+10FFFF,
      // truncated sequences, stray continuation bytes, bytes that never occur.
      "\"\xC0\x80\"",
      "\"\xC1\xBF\"",
      "\"\xE0\x80\x80\"",
      "\"\xE0\x9F\xBF\"",
      "\"\xF0\x80\x80\x80\"",
      "\"\xF0\x8F\xBF\xBF\"",
      "\"\xED\xA0\x80\"",
      "\"\xED\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"",
      "\"\xE2\x82\"",
      "\"\xE2\"",
      "\"\xF0\x9F\x98\"",
      "\"\x80\"",
      "\"\xBF\"",
      "\"\xC3\xA9\xA9\"",
      "\"\xFE\"",
      "\"\xFF\"",
      "\"\xF8\x88\x80\x80\x80\"",
      "\xFF",
      "[\xC3\xA9]",
      "\"\xC3",
      "{\"\xC3\":1}",
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(read(text), std::nullopt);
  }
  // A number with a fraction beyond the range of a double; an integer reads at any length.
  EXPECT_EQ(read("1" + std::string(400, '0') + ".0"), std::nullopt);
  EXPECT_EQ(read("-1" + std::string(309, '0') + ".5"), std::nullopt);
  EXPECT_EQ(read("1" + std::string(308, '0') + ".0"), Value(1e308));
  EXPECT_EQ(read("1" + std::string(400, '0')), Value::big_integer("1" + std::string(400, '0')));
}

// The plain-run scanner reads eight bytes at a time: every special byte must stop it at
// every offset in the word, and a string that ends inside a word must still end.
TEST(JsonRead, FindsSpecialBytesAtEveryOffset) {
  for (std::size_t length = 0; length < 20; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      SCOPED_TRACE("length " + std::to_string(length) + ", at " + std::to_string(at));
      std::string body(length, 'a');
      body[at] = '\x01';
      EXPECT_EQ(read("\"" + body + "\""), std::nullopt);
      body[at] = '\xFF';
      EXPECT_EQ(read("\"" + body + "\""), std::nullopt);
      body[at] = '"';
      EXPECT_EQ(read("\"" + body + "\""), std::nullopt);
      const std::string escaped = body.substr(0, at) + "\\\"" + body.substr(at + 1);
      body[at] = '"';
      EXPECT_EQ(read("\"" + escaped + "\""), Value(body));
    }
    const std::string body(length, 'z');
    EXPECT_EQ(read("\"" + body + "\""), Value(body));
    EXPECT_EQ(read("\"" + body), std::nullopt);
  }
}

TEST(JsonRead, NestsAtMost127Levels) {
  EXPECT_TRUE(read(nested_arrays(127)).has_value());
  EXPECT_EQ(read(nested_arrays(128)), std::nullopt);
  EXPECT_TRUE(read(nested_mixed(127)).has_value());
  EXPECT_EQ(read(nested_mixed(128)), std::nullopt);
  EXPECT_TRUE(read("[" + nested_mixed(126) + "," + nested_arrays(126) + "]").has_value());
  // Deep texts are refused at the 128th level, whatever follows.
  EXPECT_EQ(read(std::string(100000, '[')), std::nullopt);
  EXPECT_EQ(read(nested_arrays(100000)), std::nullopt);
  EXPECT_EQ(read(std::string(100000, '{')), std::nullopt);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(read(objects), std::nullopt);
}

TEST(JsonRead, RepeatedKeyKeepsFirstPlaceAndTakesLastValue) {
  // Keys are compared after their escapes are read: "\u0061" is "a".
  const std::optional<Value> value = read(R"({"a":1,"b":2,"\u0061":{"x":3},"c":4,"b":5})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(write(*value), R"({"a":{"x":3},"b":5,"c":4})");
  ASSERT_NE(value->find("a"), nullptr);
  EXPECT_EQ(*value->find("a")->find("x"), Value(std::uint64_t{3}));
  EXPECT_EQ(value->find("d"), nullptr);
  EXPECT_EQ(Value(Array{}).find("a"), nullptr);
}

// Large objects go through the hash index: the same rule, at every size on the way.
// Short strings are held inside the value, longer ones on the heap: at every length
// around the limit, read from the end of a text or before more of it, with an escape or
// without, as a value or a key, a string reads, compares and writes the same.
TEST(JsonRead, StringsOfEveryLengthAroundTheInlineLimit) {
  for (std::size_t n = 0; n <= 20; ++n) {
    // Letters, and from three bytes on a two-byte character at the end.
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i);
    if (n >= 3) s.replace(n - 2, 2, "\u00e9");
    const std::string plain(n, 'p');
    for (const std::string& text : {s, plain}) {
      SCOPED_TRACE(text);
      const std::string quoted = "\"" + text + "\"";
      // The first letter as an escape: "a" is 61, "p" is 70.
      const std::string escaped =
          n == 0 ? quoted
                 : "\"\\u00" + std::string(text[0] == 'a' ? "61" : "70") + text.substr(1) + "\"";
      for (const std::string& form : {quoted, escaped, quoted + "    " + std::string(16, ' ')}) {
        const std::optional<Value> value = read(form);
        ASSERT_TRUE(value.has_value()) << form;
        EXPECT_EQ(value->as_string(), text);
        EXPECT_EQ(*value, Value(text));
        EXPECT_EQ(write(*value), quoted);
        const Value copy = *value;
        EXPECT_EQ(write(copy), quoted);
      }
      const std::optional<Value> object = read("{" + quoted + ":1,\"k\":2," + escaped + ":3}");
      ASSERT_TRUE(object.has_value());
      EXPECT_EQ(write(*object), "{" + quoted + ":3,\"k\":2}");
    }
  }
}

// A large array takes the reader's stack whole, a small one a copy of it; either way
// every kind comes out as read, and a text that breaks off frees what was read so far
// (the sanitizer build checks for leaks).
TEST(JsonRead, ArraysOfEveryKindAtAnySizeAndTextsThatBreakOff) {
  const std::string_view kinds[] = {R"("a string longer than fourteen bytes")",
                                    R"([1,"x",{"k":[]}])",
                                    R"({"k":"another string longer than the inline limit","n":-2})",
                                    "2.5",
                                    R"("short")",
                                    "true",
                                    "null",
                                    "[]",
                                    "{}"};
  for (const std::size_t size : {1, 9, 4095, 4096, 10000}) {
    SCOPED_TRACE(std::to_string(size) + " elements");
    std::string elements;
    for (std::size_t i = 0; i < size; ++i) {
      if (i > 0) elements += ',';
      elements += kinds[i % std::size(kinds)];
    }
    for (const std::string& text : {"[" + elements + "]", R"({"a":[)" + elements + "]}"}) {
      const std::optional<Value> value = read(text);
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(write(*value), text);
      const Value copy = *value;
      EXPECT_EQ(copy, *value);
    }
    EXPECT_EQ(read("[" + elements + ",x]"), std::nullopt);
    EXPECT_EQ(read(R"({"a":[)" + elements + R"(],"b":{"c":[)" + elements + ","), std::nullopt);
  }
}

TEST(JsonObject, KeepsFirstPlaceAndLastValueAtAnySize) {
  constexpr int N = 5000;
  std::string text = "{";
  for (int i = 0; i < N; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeat every third key, in reverse order, with a new value.
  for (int i = N - 1; i >= 0; i -= 3) text += "\"k" + std::to_string(i) + "\":\"again\",";
  text.back() = '}';
  const std::optional<Value> value = read(text);
  ASSERT_TRUE(value.has_value());
  const Object& object = *value->as_object();
  ASSERT_EQ(object.size(), std::size_t{N});
  for (int i = 0; i < N; ++i) {
    const Object::Member& member = object.members()[i];
    ASSERT_EQ(member.key(), "k" + std::to_string(i));
    const Value expected = (N - 1 - i) % 3 == 0 ? Value("again") : Value(std::uint64_t(i));
    ASSERT_EQ(member.value(), expected) << member.key();
    ASSERT_EQ(object.find(member.key()), &member.value());
  }
  EXPECT_EQ(object.find("k"), nullptr);
  EXPECT_EQ(object.find("k" + std::to_string(N)), nullptr);

  // A copy keeps a working index, and set() on it leaves the original alone.
  Object copy = object;
  copy.set("k8", Value(true));
  copy.set("new", Value(false));
  EXPECT_EQ(*copy.find("k8"), Value(true));
  EXPECT_EQ(copy.members()[8].key(), "k8");
  EXPECT_EQ(copy.members().back().key(), "new");
  EXPECT_EQ(*object.find("k8"), Value(std::uint64_t{8}));
  EXPECT_EQ(object.find("new"), nullptr);
  EXPECT_FALSE(copy == object);
}

TEST(JsonObject, ComparesMembersInOrder) {
  const Object ab = object_of({{"a", 1}, {"b", 2}});
  EXPECT_EQ(ab, object_of({{"a", 1}, {"b", 2}}));
  EXPECT_FALSE(ab == object_of({{"b", 2}, {"a", 1}}));
  EXPECT_FALSE(ab == object_of({{"a", 1}, {"b", 3}}));
  EXPECT_FALSE(ab == object_of({{"a", 1}}));
}

TEST(JsonValue, KindsAndNumbersCompareStrictly) {
  EXPECT_FALSE(Value(std::uint64_t{5}) == Value(std::int64_t{5}));
  EXPECT_FALSE(Value(0.0) == Value(-0.0));
  EXPECT_FALSE(Value(1.0) == Value(std::uint64_t{1}));
  EXPECT_FALSE(Value() == Value(false));
  EXPECT_FALSE(Value("") == Value(Array{}));
  EXPECT_EQ(Value(5), Value(std::int64_t{5}));
  EXPECT_EQ(Value(Array{Value(-0.0)}), Value(Array{Value(-0.0)}));
  EXPECT_FALSE(Value(Array{Value(-0.0)}) == Value(Array{Value(0.0)}));
  EXPECT_EQ(Value("x").as_string(), "x");
  EXPECT_EQ(Value(true).as_string(), std::nullopt);
  EXPECT_EQ(Value(std::int64_t{-3}).as_u64(), nullptr);
  // A big integer is neither a string nor a double, and equals the same digits only.
  const Value big = *Value::big_integer("123456789012345678901");
  EXPECT_EQ(big, *Value::big_integer("123456789012345678901"));
  EXPECT_FALSE(big == *Value::big_integer("123456789012345678902"));
  EXPECT_FALSE(big == Value("123456789012345678901"));
  EXPECT_FALSE(big == Value(123456789012345678901.0));
  EXPECT_EQ(big.as_string(), std::nullopt);
  EXPECT_EQ(big.as_big_integer(), "123456789012345678901");
  EXPECT_EQ(Value("123456789012345678901").as_big_integer(), std::nullopt);
}

// The number rule: an integer keeps every digit through read, write and rewrite, held
// as u64, i64 or, beyond both, as its text; everything else with a point or an exponent
// is a double in its shortest form, as are "-0" and a big integer's double spelling.
TEST(JsonNumber, IntegersKeepEveryDigitAndDoublesTheirShortestForm) {
  enum class Held { u64, i64, big_integer, number };
  struct Case {
    std::string text;
    Held held;
    std::string written;
  };
  const Case cases[] = {
      {"18446744073709551615", Held::u64, "18446744073709551615"},
      {"18446744073709551616", Held::big_integer, "18446744073709551616"},
      {"123456789012345678901", Held::big_integer, "123456789012345678901"},
      {"-9223372036854775808", Held::i64, "-9223372036854775808"},
      {"-9223372036854775809", Held::big_integer, "-9223372036854775809"},
      // Its digits beyond 19 wrap to zero: still no "-0".
      {"-18446744073709551616", Held::big_integer, "-18446744073709551616"},
      {"-36893488147419103232", Held::big_integer, "-36893488147419103232"},
      {"1" + std::string(400, '0'), Held::big_integer, "1" + std::string(400, '0')},
      {"-" + std::string(401, '9'), Held::big_integer, "-" + std::string(401, '9')},
      {"-0", Held::number, "-0.0"},
      {"123456789012345678901.0", Held::number, "1.2345678901234568e+20"},
      {"123456789012345678901e0", Held::number, "1.2345678901234568e+20"},
      {"1E400000000000000000000", Held::number, ""},  // beyond a double: unreadable
      {"1.5", Held::number, "1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::optional<Value> value = read(c.text);
    ASSERT_EQ(value.has_value(), !c.written.empty());
    if (!value) {
      EXPECT_FALSE(rewrite(c.text, {}).has_value());
      continue;
    }
    EXPECT_EQ(value->is_u64(), c.held == Held::u64);
    EXPECT_EQ(value->is_i64(), c.held == Held::i64);
    EXPECT_EQ(value->is_big_integer(), c.held == Held::big_integer);
    EXPECT_EQ(value->is_double(), c.held == Held::number);
    EXPECT_EQ(write(*value), c.written);
    const std::string in_message = R"({"id":)" + c.text + R"(,"result":[)" + c.text + "]}";
    const std::string written = R"({"id":)" + c.written + R"(,"result":[)" + c.written + "]}";
    EXPECT_EQ(write(*read(in_message)), written);
    // The id is found written as the value is.
    static constexpr std::string_view ID[] = {"id"};
    static constexpr Path PATHS[] = {ID};
    Recorder recorder;
    const std::optional<std::string> rewritten = rewrite(in_message, PATHS, &recorder);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(*rewritten, written);
    ASSERT_EQ(recorder.told.size(), 1u);
    EXPECT_EQ(recorder.told[0].members, std::vector<std::string>{write(*value)});
    // Only an integer beyond 64 bits is made from its text.
    EXPECT_EQ(Value::big_integer(c.text).has_value(), c.held == Held::big_integer);
  }
  for (const std::string_view text :
       {"12345678901234567890123x", "123", "-5", "1.5e30", "", "0123456789012345678901",
        R"("123456789012345678901")", " 123456789012345678901"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Value::big_integer(text), std::nullopt);
  }
}

// Copy, move and assignment between every pair of kinds, and a value assigned a part
// of itself.
TEST(JsonValue, CopiesMovesAndAssignsEveryKind) {
  const Value kinds[] = {Value(),
                         Value(true),
                         Value(std::uint64_t{1} << 63),
                         Value(std::int64_t{-7}),
                         Value(-0.0),
                         *Value::big_integer("-123456789012345678901234567890"),
                         Value("a string too long for any small-string buffer"),
                         Value(Array{Value(1), Value("x")}),
                         Value(object_of({{"k", Value(Array{Value()})}}))};
  for (const Value& from : kinds) {
    for (const Value& to : kinds) {
      SCOPED_TRACE(write(from) + " onto " + write(to));
      Value copy = from;
      EXPECT_EQ(copy, from);
      Value target = to;
      target = copy;
      EXPECT_EQ(target, from);
      Value moved = std::move(copy);
      EXPECT_EQ(moved, from);
      Value other = to;
      other = std::move(moved);
      EXPECT_EQ(other, from);
      Value& same = other;
      other = same;  // self-assignment keeps the value
      EXPECT_EQ(other, from);
      other = std::move(same);
      EXPECT_EQ(other, from);
    }
  }
  Value nested = Array{Value(Array{Value("inner")}), Value(2)};
  nested = std::move((*nested.as_array())[0]);
  EXPECT_EQ(nested, Value(Array{Value("inner")}));
  Value holder = object_of({{"k", Value(Array{Value(3)})}});
  holder = *holder.find("k");
  EXPECT_EQ(holder, Value(Array{Value(3)}));
}

// Values built in code can nest far deeper than any text read; taking them apart and
// writing them must not use the call stack level by level.
TEST(JsonValue, DeepNestingIsWrittenAndDestroyedWithoutRecursion) {
  constexpr std::size_t DEPTH = 1'000'000;
  Value value = Array{};
  for (std::size_t i = 0; i < DEPTH; ++i) {
    if (i % 2 == 0) {
      Array a;
      a.push_back(std::move(value));
      value = Value(std::move(a));
    } else {
      Object o;
      o.set("k", std::move(value));
      value = Value(std::move(o));
    }
  }
  const std::string text = write(value);
  EXPECT_EQ(text.size(), 2 + DEPTH / 2 * 2 + DEPTH / 2 * 6);
  EXPECT_EQ(text.substr(0, 7), "{\"k\":[{");
  value = Value();  // destroys the whole chain
  EXPECT_TRUE(value.is_null());
}

TEST(JsonWrite, WritesValuesAsCompactText) {
  struct Case {
    const char* name;
    Value value;
    std::string_view text;
  };
  const Case cases[] = {
      {"null", Value(), "null"},
      {"true", Value(true), "true"},
      {"false", Value(false), "false"},
      {"u64 max", Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"i64 min", Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"int", Value(-42), "-42"},
      {"zero i64", Value(0), "0"},
      {"empty array", Value(Array{}), "[]"},
      {"empty object", Value(Object{}), "{}"},
      {"nested",
       Value(Array{Value(Array{}), Value(Object{}), Value(object_of({{"z", 1}, {"a", Value()}}))}),
       R"([[],{},{"z":1,"a":null}])"},
      {"members in stored order", Value(object_of({{"b", 1}, {"a", 2}, {"b", 3}})),
       R"({"b":3,"a":2})"},
      {"escaped key", Value(object_of({{"a\"b\n", true}})), R"({"a\"b\n":true})"},
      // Escapes exactly as listed; the slash, U+007F, U+2028 and other non-ASCII raw.
      {"escapes", Value("\"\\\b\t\n\f\r"), R"("\"\\\b\t\n\f\r")"},
      {"raw", Value("/\x7F\u00e9\u2028\u2029\U0001F600"), "\"/\x7F\u00e9\u2028\u2029\U0001F600\""},
      {"nul", Value("a\0b"sv), R"("a\u0000b")"},
      // What no text can hold, written so that it reads back.
      {"nan", Value(std::nan("")), "null"},
      {"infinity", Value(-std::numeric_limits<double>::infinity()), "null"},
      {"bad utf-8",
       Value("a\xFF"
             "b\xC3(\xE2\x82\xF0\x9F\x98\xED\x80\xC0\xAF"),
       "\"a\uFFFDb\uFFFD(\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\""},
      {"bad utf-8 at end", Value("\xE2\x82"), "\"\uFFFD\""},
      // A lone surrogate, held in WTF-8's form, goes out as the escape it came from.
      {"lone surrogates", Value("\xED\xA0\xBE x\xED\xBF\xBF\xED\xA0\x80"),
       R"("\ud83e x\udfff\ud800")"},
      {"surrogate forms paired", Value("\xED\xA0\xBD\xED\xB8\x80"),
       "\"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\""},
      {"surrogate form cut short", Value("\xED\xA0"), "\"\uFFFD\uFFFD\""},
      {"no surrogate form", Value("\xED\xD5\x80"), "\"\uFFFD\u0540\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(c.value), c.text);
    EXPECT_TRUE(read(write(c.value)).has_value());
  }
}

TEST(JsonWrite, EscapesEveryControlCharacter) {
  const char* named[32] = {};
  named[0x08] = "\\b";
  named[0x09] = "\\t";
  named[0x0A] = "\\n";
  named[0x0C] = "\\f";
  named[0x0D] = "\\r";
  for (int c = 0; c < 0x20; ++c) {
    SCOPED_TRACE(c);
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", c);
    const std::string expected = std::string("\"x") + (named[c] ? named[c] : hex) + "y\"";
    const std::string text = write(Value(std::string("x") + static_cast<char>(c) + "y"));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos);
  }
}

TEST(JsonWrite, WritesDoublesInShortestFormAndTheTwoNotations) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1000.0, "1000.0"},
      {1.5, "1.5"},
      {0.00001, "0.00001"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "1e-6"},
      {-1.0, "-1.0"},
      {0.1, "0.1"},
      {-2.5e-3, "-0.0025"},
      {1.2345e-5, "0.000012345"},
      {9.99999e-6, "9.99999e-6"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1.2345678901234567e15, "1234567890123456.8"},
      {1.2345678901234567e16, "1.2345678901234568e+16"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {1e100, "1e+100"},
      {-1.25e-100, "-1.25e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write(Value(c.value)), c.text);
    EXPECT_EQ(read(c.text), Value(c.value));
  }
}

// The escapes the reader takes and the one form the writer gives each character.
TEST(JsonEscapes, EachEscapeReadsAsItsCharacterAndWritesInOneForm) {
  struct Case {
    std::string_view escape;
    std::string_view character;
    std::string_view written;
  };
  const Case cases[] = {
      {R"(\")", "\"", R"(\")"},
      {R"(\\)", "\\", R"(\\)"},
      {R"(\/)", "/", "/"},
      {R"(\b)", "\b", R"(\b)"},
      {R"(\f)", "\f", R"(\f)"},
      {R"(\n)", "\n", R"(\n)"},
      {R"(\r)", "\r", R"(\r)"},
      {R"(\t)", "\t", R"(\t)"},
      {R"(\u0000)", "\0"sv, R"(\u0000)"},
      {R"(\u001F)", "\x1F", R"(\u001f)"},
      {R"(\u0022)", "\"", R"(\")"},
      {R"(\u005c)", "\\", R"(\\)"},
      {R"(\u002F)", "/", "/"},
      {R"(\u0008)", "\b", R"(\b)"},
      {R"(\u007f)", "\x7F", "\x7F"},
      {R"(\u00E9)", "\u00e9", "\u00e9"},
      {R"(\uD83D\uDE00)", "\U0001F600", "\U0001F600"},
      {R"(\uD83D)", "\xED\xA0\xBD", R"(\ud83d)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escape);
    const std::optional<Value> value = read("\"" + std::string(c.escape) + "\"");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, Value(c.character));
    EXPECT_EQ(write(*value), "\"" + std::string(c.written) + "\"");
  }
}

TEST(JsonWrite, AppendsToOutput) {
  std::string out = "prefix ";
  write(Value(Array{Value(1), Value("x")}), out);
  EXPECT_EQ(out, R"(prefix [1,"x"])");
}

// Read, write, read: the same value; writing again: the same text.
void expect_round_trip(std::string_view text) {
  SCOPED_TRACE(::testing::PrintToString(std::string(text)));
  const std::optional<Value> first = read(text);
  ASSERT_TRUE(first.has_value());
  const std::string written = write(*first);
  EXPECT_EQ(written.find_first_of("\n\r"), std::string::npos);
  const std::optional<Value> second = read(written);
  ASSERT_TRUE(second.has_value()) << written;
  EXPECT_EQ(*second, *first) << written;
  EXPECT_EQ(write(*second), written);
}

TEST(JsonRoundTrip, ValuesAndTextsAreStable) {
  const std::string_view cases[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"h\u00e9\n\u2028"}}})",
      R"([0,-0,1.0,-1e-400,5e-324,1e308,123456789012345678901234567890,-9223372036854775808,0.1])",
      R"( [ "\u0001\u001f\u007f\"\\\/" , { "" : { "" : [ ] } } ] )",
      "\"\xF0\x9F\x98\x80\xE2\x80\xA8\"",
      R"(["\uD83E",{"\udc00\ud800":"x\ud83d"}])",
  };
  for (const std::string_view text : cases) expect_round_trip(text);
}

// The public JSONTestSuite cases: y_ must read, n_ must not; i_ are left to the reader,
// and ours decides them by its rules (ranges of doubles, surrogates, nesting, BOM).
TEST(JsonConformance, SuiteCasesReadAsRequired) {
  const std::set<std::string> readable_i = {
      "i_number_double_huge_neg_exp.json",
      "i_number_real_underflow.json",
      "i_number_too_big_neg_int.json",
      "i_number_too_big_pos_int.json",
      "i_number_very_big_negative_int.json",
      // Lone surrogate escapes are data, as in JavaScript's and Python's readers.
      "i_object_key_lone_2nd_surrogate.json",
      "i_string_1st_surrogate_but_2nd_missing.json",
      "i_string_1st_valid_surrogate_2nd_invalid.json",
      "i_string_incomplete_surrogate_and_escape_valid.json",
      "i_string_incomplete_surrogate_pair.json",
      "i_string_incomplete_surrogates_escape_valid.json",
      "i_string_invalid_lonely_surrogate.json",
      "i_string_invalid_surrogate.json",
      "i_string_inverted_surrogates_U+1D11E.json",
      "i_string_lone_second_surrogate.json",
  };
  const std::filesystem::path folder = std::filesystem::path(JSON_TESTDATA) / "conformance";
  const int counted =
      for_each_conformance_case(folder, [&](const std::string& name, const std::string& text) {
        SCOPED_TRACE(name);
        bool readable = name[0] == 'y';
        if (name[0] == 'i') readable = readable_i.count(name) > 0;
        EXPECT_EQ(read(text).has_value(), readable);
        if (readable) expect_round_trip(text);
      });
  EXPECT_GT(counted, 250);
}

// rewrite() must give what reading and writing give, and find what find() finds, in the
// text's value or, when it is an array, in each element.
TEST(JsonRewrite, WritesWhatReadAndWriteGiveAndFindsThePath) {
  static constexpr std::string_view PATH[] = {"result", "protocolVersion"};
  static constexpr Path PATHS[] = {PATH};
  const std::string_view cases[] = {
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","x":[1,2.50,-0,1E3]}})",
      R"( { "result" : { "protocolVersion" : 7 } } )",
      R"({"result":{"protocolVersion":{"a":[]}}})",
      R"({"result":{"\u0070rotocolVersion":"v\u00e9\/\ud83e"}})",
      R"({"result":[{"protocolVersion":"no"}],"protocolVersion":"no"})",
      R"({"x":{"result":{"protocolVersion":"no"}}})",
      R"(["result",{"protocolVersion":"no"}])",
      R"("just a string \u0000\u001f\"\\\b\f\n\r\t\ud800\udc00")",
      R"([0,-0,1e400000000000000000000,-1e-400,123456789012345678901,-9223372036854775809])",
      R"([1e5,1E+2,0.1e-1,-12.5e-7,18446744073709551615,-9223372036854775808])",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]"
      "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
      // Repeated keys, at any size of object: the value must be built to move members.
      R"({"result":{"protocolVersion":"a","protocolVersion":"b"},"result":{"x":1}})",
      R"({"result":{"protocolVersion":"a","protocolVersion":"b"}})",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":1,"b":2,"\u0061":3})",
      R"([{"a":{"b":1,"b":2}}])",
      R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k3":"again"})",
      R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k18":"once"})",
      // Unreadable texts stay unreadable.
      "",
      "[",
      R"({"a":1,})",
      R"({"a":1,"a")",
      "\"\xED\xA0\x80\"",
      "1e400",
      "[1] x",
      "\"\\ud800\\u\"",
      R"({"a":1,"a":1e400})",
      "nul",
      "\"a\x01\"",
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    const std::optional<Value> value = read(text);
    Recorder recorder;
    const std::optional<std::string> rewritten = rewrite(text, PATHS, &recorder);
    ASSERT_EQ(rewritten.has_value(), value.has_value());
    if (!value) continue;
    EXPECT_EQ(*rewritten, write(*value));
    std::vector<const Value*> parts;
    if (const Array* array = value->as_array()) {
      for (const Value& element : *array) parts.push_back(&element);
    } else {
      parts.push_back(&*value);
    }
    ASSERT_EQ(recorder.told.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(recorder.told[i].value, write(*parts[i]));
      const Value* result = parts[i]->find("result");
      const Value* version = result ? result->find("protocolVersion") : nullptr;
      EXPECT_EQ(recorder.told[i].members[0], version ? write(*version) : "");
    }
  }
  // Nesting beyond 127 levels is unreadable here too.
  EXPECT_FALSE(rewrite(std::string(128, '[') + std::string(128, ']'), PATHS).has_value());
  EXPECT_TRUE(rewrite(std::string(127, '[') + std::string(127, ']'), PATHS).has_value());
}

TEST(JsonRewrite, LargeObjectsFindRepeatedKeysAtAnyPlace) {
  for (const std::size_t size : {15, 16, 17, 100, 1000}) {
    for (const std::size_t repeat : {std::size_t{0}, size / 2, size - 1}) {
      SCOPED_TRACE(std::to_string(size) + " members, key " + std::to_string(repeat) + " again");
      std::string text = "{";
      for (std::size_t i = 0; i < size; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
      text += "\"k" + std::to_string(repeat) + "\":\"last\",\"end\":true}";
      static constexpr Path WHOLE[] = {Path()};
      Recorder recorder;
      const std::optional<std::string> rewritten = rewrite(text, WHOLE, &recorder);
      ASSERT_TRUE(rewritten.has_value());
      EXPECT_EQ(*rewritten, write(*read(text)));
      EXPECT_EQ(recorder.started_over, 1);
      ASSERT_EQ(recorder.told.size(), 1u);
      EXPECT_EQ(read(recorder.told[0].members[0]), read(text));
    }
  }
}

// Each value is told with what lies at every path asked for, nested ones and keys that
// are escaped included, from the same pass; a repeated key makes it start over, and a
// finder that wants no more is told no more.
TEST(JsonRewrite, TellsEachValueWithWhatLiesAtItsPaths) {
  static constexpr std::string_view A[] = {"a"}, A_B[] = {"a", "b"}, QUOTE[] = {"q\"\u00e9"};
  static constexpr Path PATHS[] = {A, A_B, QUOTE, Path()};
  struct Case {
    std::string_view text;
    std::vector<Recorder::Told> told;
    std::optional<std::size_t> wanted = std::nullopt;
  };
  const Case cases[] = {
      {R"( { "b" : 1 , "a" : { "b" : [ 2 ] } } )",
       {{R"({"b":1,"a":{"b":[2]}})", {R"({"b":[2]})", "[2]", "", R"({"b":1,"a":{"b":[2]}})"}}}},
      {R"({"q\"\u00e9":true,"a":"b"})",
       {{R"({"q\"é":true,"a":"b"})", {R"("b")", "", "true", R"({"q\"é":true,"a":"b"})"}}}},
      {R"([{"a":{"a":{"b":1}}},7,[{"a":1}],{"x":{"a":2}}])",
       {{R"({"a":{"a":{"b":1}}})", {R"({"a":{"b":1}})", "", "", R"({"a":{"a":{"b":1}}})"}},
        {"7", {"", "", "", "7"}},
        {R"([{"a":1}])", {"", "", "", R"([{"a":1}])"}},
        {R"({"x":{"a":2}})", {"", "", "", R"({"x":{"a":2}})"}}}},
      {R"([{"a":{"b":1,"b":2}},{"a":3,"a":4}])",
       {{R"({"a":{"b":2}})", {R"({"b":2})", "2", "", R"({"a":{"b":2}})"}},
        {R"({"a":4})", {"4", "", "", R"({"a":4})"}}}},
      {"[1,2,3]", {{"1", {"", "", "", "1"}}, {"2", {"", "", "", "2"}}}, 2},
      {"[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder recorder;
    recorder.wanted = c.wanted;
    const std::optional<std::string> rewritten = rewrite(c.text, PATHS, &recorder);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(*rewritten, write(*read(c.text)));
    EXPECT_EQ(recorder.told, c.told);
  }
}

TEST(JsonWrittenParts, SplitsWrittenContainersAtTheirTopLevel) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> parts;  // key (quoted), value
  };
  const Case cases[] = {
      {R"({"id":1,"result":{"a":[1,{"b":"]}"}]},"x":null})",
       {{R"("id")", "1"}, {R"("result")", R"({"a":[1,{"b":"]}"}]})"}, {R"("x")", "null"}}},
      {R"({"a\"b:":"c\\","d":[]})", {{R"("a\"b:")", R"("c\\")"}, {R"("d")", "[]"}}},
      {R"([{"id":2},"s,t",-1.5e-7,[[]],true])",
       {{"", R"({"id":2})"}, {"", R"("s,t")"}, {"", "-1.5e-7"}, {"", "[[]]"}, {"", "true"}}},
      {"[]", {}},
      {"{}", {}},
      {R"("[1,2]")", {}},
      {"7", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.text.empty()) {
      ASSERT_EQ(write(*read(c.text)), c.text);  // written form only
    }
    std::vector<std::pair<std::string, std::string>> parts;
    for (const WrittenPart& part : written_parts(c.text))
      parts.emplace_back(std::string(part.key), std::string(part.value));
    EXPECT_EQ(parts, c.parts);
  }
}

}  // namespace
}  // namespace json
