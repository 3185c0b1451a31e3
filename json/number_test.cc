/*
 * Checks the scanning, conversion and layout of JSON numbers in two ways: tables of texts with
 * expected results, and properties tested over large generated sets. For shortest digits,
 * hard_doubles feeds shortest_digits_portable, text_of turns the digits into text, and the scanner
 * and to_double_portable read it back, so a double makes a full round trip. Where the charconv
 * conversions are compiled too, the portable ones must match them. A NumberText points into the
 * scanned characters, so the string must stay alive and unmoved while it is used.
 */
#include "json/number.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/testing/xorshift.h"

namespace json::detail {
namespace {

// The generator's seed, so that every run checks the same numbers.
constexpr std::uint64_t SEED = 0x2545F4914F6CDD1DULL;

// Gives text the scanner accepts: "15" with exponent -7 becomes "1.5e-7", and a single digit gets
// no point, since the grammar wants a digit after one. A count of 0 would give "e0", which is no
// number, so the double must not be zero.
std::string text_of(const Digits& digits) {
  std::string text(digits.digits, static_cast<std::size_t>(digits.count));
  if (text.size() > 1) text.insert(1, ".");
  return text + "e" + std::to_string(digits.exponent);
}

// A text that doesn't scan is recorded as a failure, but the test goes on with an empty NumberText
// whose pointers are null.
NumberText scanned(std::string_view text) {
  const std::optional<NumberText> number = scan_number(text.data(), text.data() + text.size());
  EXPECT_TRUE(number.has_value()) << text;
  return number.value_or(NumberText{});
}

std::optional<double> portable_double(std::string_view text) {
  return to_double_portable(scanned(text));
}

TEST(JsonNumber, ScanTakesTheLongestNumberTheGrammarAllows) {
  constexpr std::int64_t SATURATED = std::int64_t{1} << 40;
  struct Case {
    std::string_view text;
    std::size_t length;  // of the number scanned; 0 for none
    std::size_t integer_digits, fraction_digits;
    std::int64_t exponent;
  };
  const Case cases[] = {
      {"0", 1, 1, 0, 0},
      {"-0", 2, 1, 0, 0},
      {"01", 1, 1, 0, 0},
      {"12.50e+3,", 8, 2, 2, 3},
      {"1E-7]", 4, 1, 0, -7},
      {"-9.0x", 4, 1, 1, 0},
      {"1.", 0, 0, 0, 0},
      {"1e", 0, 0, 0, 0},
      {"1e+", 0, 0, 0, 0},
      {"-", 0, 0, 0, 0},
      {".5", 0, 0, 0, 0},
      {"+1", 0, 0, 0, 0},
      {"-a", 0, 0, 0, 0},
      {"1.e5", 0, 0, 0, 0},
      // The exponent saturates far beyond any double's, keeping its sign.
      {"1e99999999999999999999", 22, 1, 0, SATURATED},
      {"1e-99999999999999999999", 23, 1, 0, -SATURATED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<NumberText> number =
        scan_number(c.text.data(), c.text.data() + c.text.size());
    // A dangling point or exponent rejects the whole number: "1." gives nothing, not the 1 before
    // the point.
    ASSERT_EQ(number.has_value(), c.length > 0);
    if (!number) continue;
    EXPECT_EQ(static_cast<std::size_t>(number->end - c.text.data()), c.length);
    EXPECT_EQ(number->integer_digits(), c.integer_digits);
    EXPECT_EQ(number->fraction_digits(), c.fraction_digits);
    // The scanner takes in digits while the exponent is below 2^40, so the last one can overshoot:
    // twenty nines stop at 9999999999999. Hence a lower bound on the magnitude, with the sign
    // checked apart.
    if (c.exponent == SATURATED || c.exponent == -SATURATED) {
      EXPECT_GE(c.exponent < 0 ? -number->exponent : number->exponent, SATURATED);
      EXPECT_EQ(number->exponent < 0, c.exponent < 0);
    } else {
      EXPECT_EQ(number->exponent, c.exponent);
    }
  }
}

TEST(JsonNumber, ConvertGivesTheKindByTheRulesOfTheValue) {
  using Kind = Number::Kind;
  struct Case {
    std::string_view text;
    Kind kind;
    double number;  // for Kind::number
  };
  // "-18446744073709551616" is -2^64, whose mantissa wraps to 0 and looks like "-0" to
  // convert_number; convert_rest tells them apart by the first digit. "123456789012345678e-30" has
  // a mantissa above 2^53, so it skips the single division and needs the exact conversion.
  const Case cases[] = {
      {"0", Kind::u64, 0},
      {"18446744073709551615", Kind::u64, 0},
      {"18446744073709551616", Kind::big_integer, 0},
      {"-18446744073709551616", Kind::big_integer, 0},
      {"123456789012345678901234567890", Kind::big_integer, 0},
      {"18446744073709551616.0", Kind::number, 18446744073709551616.0},
      {"18446744073709551616e0", Kind::number, 18446744073709551616.0},
      {"-1", Kind::i64, 0},
      {"-9223372036854775808", Kind::i64, 0},
      {"-9223372036854775809", Kind::big_integer, 0},
      {"-0", Kind::number, -0.0},
      {"1.0", Kind::number, 1.0},
      {"1e0", Kind::number, 1.0},
      {"0.1", Kind::number, 0.1},
      {"123456789012345678e-30", Kind::number, 123456789012345678e-30},
      {"1e400", Kind::out_of_range, 0},
      {"-1e400", Kind::out_of_range, 0},
      {"1e-400", Kind::number, 0.0},
      {"-1e-400", Kind::number, -0.0},
      {"0e99999999999", Kind::number, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Number number = convert_number(scanned(c.text));
    EXPECT_EQ(number.kind, c.kind);
    if (c.kind == Kind::number) {
      // Bits are compared because -0.0 == 0.0 would hide a lost sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(number.number),
                std::bit_cast<std::uint64_t>(c.number));
    }
  }
  // With 20 digits this goes through the overflow-checked loop of long_integer. The next one has
  // 19 and converts inline, where 2^63 is a case of its own because it has no positive i64 to
  // negate.
  EXPECT_EQ(convert_number(scanned("18446744073709551615")).u64, UINT64_MAX);
  EXPECT_EQ(convert_number(scanned("-9223372036854775808")).i64, INT64_MIN);
  EXPECT_EQ(convert_number(scanned("-42")).i64, -42);
}

TEST(JsonNumber, LayOutPicksTheNotationByTheExponent) {
  struct Case {
    bool negative;
    std::string_view digits;
    int exponent;
    std::string_view text;
  };
  // Exponents -5 and 15 are the last in plain notation, -6 and 16 the first beyond it.
  const Case cases[] = {
      {false, "", 0, "0.0"},
      {true, "", 0, "-0.0"},
      {false, "1", 0, "1.0"},
      {false, "15", 0, "1.5"},
      {false, "1", 3, "1000.0"},
      {false, "1", -5, "0.00001"},
      {false, "12345", -5, "0.000012345"},
      {false, "1", -6, "1e-6"},
      {false, "15", -7, "1.5e-7"},
      {false, "1", 15, "1000000000000000.0"},
      {false, "12345678901234568", 15, "1234567890123456.8"},
      {false, "1", 16, "1e+16"},
      {true, "17976931348623157", 308, "-1.7976931348623157e+308"},
      {false, "5", -324, "5e-324"},
      {true, "22250738585072014", -308, "-2.2250738585072014e-308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Digits digits{};
    // Seventeen digits fill the array with no terminator, so count alone tells where they end.
    std::memcpy(digits.digits, c.digits.data(), c.digits.size());
    digits.count = static_cast<int>(c.digits.size());
    digits.exponent = c.exponent;
    char out[DOUBLE_TEXT_MAX];
    EXPECT_EQ(std::string_view(out, lay_out_double(c.negative, digits, out)), c.text);
  }
}

// Positive finite doubles that try the conversions hardest: every power of two with its
// neighbours, the ends of the subnormals, integers about 2^53, and random bit patterns.
std::vector<double> hard_doubles(std::size_t random_count) {
  std::vector<double> out;
  const auto with_neighbours = [&](double d) {
    // Drops what the loops below push out of range, such as 10^-325, which is 0 as a double.
    if (!(d > 0) || !std::isfinite(d)) return;
    out.push_back(d);
    const double down = std::nextafter(d, 0.0);
    if (down > 0) out.push_back(down);
    const double up = std::nextafter(d, std::numeric_limits<double>::infinity());
    if (std::isfinite(up)) out.push_back(up);
  };
  // At a power of two the gap below is half the gap above, which shortest_digits_portable handles
  // with uneven margins.
  for (int e = -1074; e <= 1023; ++e) with_neighbours(std::ldexp(1.0, e));
  for (int e = -325; e <= 308; ++e) with_neighbours(std::pow(10.0, e));
  with_neighbours(std::numeric_limits<double>::max());
  with_neighbours(std::numeric_limits<double>::min());
  with_neighbours(std::numeric_limits<double>::denorm_min());
  for (std::uint64_t n = 1; n < 200; ++n) {
    with_neighbours(static_cast<double>(n));
    // Doubles above 2^53 lie 2 apart, so even steps keep the cast exact.
    with_neighbours(static_cast<double>((std::uint64_t{1} << 53) + n * 2));
    with_neighbours(static_cast<double>(n) / 10);
    with_neighbours(static_cast<double>(n) * 5e-324);
    // Exact short decimals, and the doubles just beside them.
    with_neighbours(static_cast<double>(n) / 64 - 700);
    // Straddles the 15-digit limit of short_exact_digits: 2 × 2^-22 is 5^21 / 10^21, with 15
    // digits, while 1 × 2^-22 needs the 16 digits of 5^22 and falls to the big integers.
    with_neighbours(std::ldexp(static_cast<double>(n), -22));
    // Crosses the same limit at n = 100, where the product reaches 10^15.
    with_neighbours(static_cast<double>(n) * 1e13);
    with_neighbours(999999999999999.0 - static_cast<double>(n));
  }
  Xorshift random(SEED);
  // random_count is the size of the whole list; random patterns fill what the fixed numbers leave.
  while (out.size() < random_count) {
    const double d = std::bit_cast<double>(random.next() & ~(std::uint64_t{1} << 63));
    if (std::isfinite(d) && d > 0) out.push_back(d);
  }
  return out;
}

// The two numbers of one digit fewer nearest to the digits (truncated, and one unit up).
std::vector<std::string> one_digit_fewer(const Digits& digits) {
  // Needs at least two digits. "123" with exponent 0 truncates to 12 with scale e-1, giving 1.2
  // and 1.3.
  std::uint64_t truncated = 0;
  for (int i = 0; i + 1 < digits.count; ++i) truncated = truncated * 10 + (digits.digits[i] - '0');
  const std::string scale = "e" + std::to_string(digits.exponent - digits.count + 2);
  return {std::to_string(truncated) + scale, std::to_string(truncated + 1) + scale};
}

TEST(JsonNumber, PortableShortestDigitsReadBackAndShorterOnesDoNot) {
  for (const double d : hard_doubles(100000)) {
    const Digits digits = shortest_digits_portable(d);
    const std::string text = text_of(digits);
    SCOPED_TRACE(text);
    ASSERT_GE(digits.count, 1);
    ASSERT_LE(digits.count, 17);
    ASSERT_NE(digits.digits[0], '0');
    // An optional without a value never equals d, so a text read as too large fails here.
    ASSERT_EQ(portable_double(text), d);
    if (digits.count > 1) {
      ASSERT_NE(digits.digits[digits.count - 1], '0');
      // The doubles' rounding interval is unbroken and holds the digits, so if neither decimal
      // around them reads back as d, no shorter one does.
      for (const std::string& shorter : one_digit_fewer(digits))
        ASSERT_NE(portable_double(shorter), d);
    }
  }
}

#if CORVANE_JSON_CHARCONV_DOUBLES
// Both ways of converting are compiled here: they must agree on every double and text.
TEST(JsonNumber, PortableShortestDigitsEqualCharconv) {
  for (const double d : hard_doubles(300000)) {
    const Digits portable = shortest_digits_portable(d);
    const Digits charconv = shortest_digits_charconv(d);
    ASSERT_EQ(text_of(portable), text_of(charconv)) << std::bit_cast<std::uint64_t>(d);
  }
}

TEST(JsonNumber, PortableReadingEqualsCharconv) {
  // Several of these sit beside a rounding boundary. Half the smallest subnormal is about
  // 2.47032822920623272e-324, so the text ending in 27 reads as 0 and the one ending in 28 as the
  // subnormal. 9007199254740993 is 2^53 + 1, a tie that goes to the even 9007199254740992.
  std::vector<std::string> texts = {
      "0",
      "-0",
      "1e400",
      "-1e400",
      "1e-400",
      "-1e-400",
      "2.4703282292062327e-324",
      "2.4703282292062328e-324",
      "4.9406564584124654e-324",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "179769313486231580793e288",
      "0.000000000000000000000000000000000000000000001e-280",
      "9007199254740993",
      "9007199254740992.5000000000000000000000000000000000000000000000000000001",
  };
  Xorshift random(SEED);
  for (const double d : hard_doubles(100000)) {
    // The shortest text, the 17-digit one, and numbers at and about the midpoints.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.16e", d);
    texts.emplace_back(buffer);
    std::snprintf(buffer, sizeof buffer, "%.17e", d);
    std::string eighteen = buffer;
    const std::size_t e = eighteen.find('e');
    const char* tails[] = {"", "5", "49999999999999999999", "50000000000000000001"};
    // The tail goes before the 'e' to lengthen the digits, not the exponent.
    eighteen.insert(e, tails[random.next() % 4]);
    texts.push_back(eighteen);
    texts.push_back(text_of(shortest_digits_portable(d)));
  }
  for (int i = 0; i < 20000; ++i) {
    // Random digits, up to 40 and sometimes 800 of them, at random scales.
    std::string text = random.next() % 2 ? "-" : "";
    // 800 digits outgrow the 64-byte stack buffer of to_double_portable and take its std::string
    // copy; up to 40 digits fit the buffer.
    const std::size_t length = random.next() % 10 == 0 ? 800 : 1 + random.next() % 40;
    text += static_cast<char>('1' + random.next() % 9);
    for (std::size_t j = 1; j < length; ++j) {
      // Without the point, 800 digits are out of range at any exponent drawn below, so both
      // readers must give nullopt.
      if (j == 1 && random.next() % 2) text += '.';
      text += static_cast<char>('0' + random.next() % 10);
    }
    text += "e" + std::to_string(static_cast<int>(random.next() % 700) - 350);
    texts.push_back(text);
  }
  // Scanning waits until the list is complete, since growing the vector could move the characters
  // a NumberText points to.
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const NumberText number = scanned(text);
    ASSERT_EQ(number.end, text.data() + text.size());
    const std::optional<double> portable = to_double_portable(number);
    const std::optional<double> charconv = to_double_charconv(number);
    ASSERT_EQ(portable.has_value(), charconv.has_value());
    if (portable) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*portable), std::bit_cast<std::uint64_t>(*charconv));
    }
  }
}
#endif

}  // namespace
}  // namespace json::detail
