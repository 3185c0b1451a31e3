#pragma once
// The text of JSON numbers, for the reader and the writer: scanning a number, turning
// its digits into a double (correctly rounded) and a double into its shortest digits.
// Where the C++ library has floating-point std::from_chars and std::to_chars they do
// the converting; elsewhere (Apple's libc++) portable code of our own gives the same
// results, digit for digit. CORVANE_JSON_PORTABLE_DOUBLES forces the portable code.

#include <cstddef>
#include <cstdint>
#include <optional>

#if defined(CORVANE_JSON_PORTABLE_DOUBLES) || defined(_LIBCPP_VERSION)
#define CORVANE_JSON_CHARCONV_DOUBLES 0
#else
#define CORVANE_JSON_CHARCONV_DOUBLES 1
#endif

namespace json::detail {

// Where the parts of a number's text lie (RFC 8259's grammar), from scan_number.
struct NumberText {
  const char* begin = nullptr;
  const char* end = nullptr;  // past the last character of the number
  bool negative = false;
  const char* integer = nullptr;  // the digits before any point
  const char* integer_end = nullptr;
  const char* fraction = nullptr;  // == fraction_end without a fraction
  const char* fraction_end = nullptr;
  bool has_exponent = false;
  std::int64_t exponent = 0;  // saturated at about 2^40 either way
  // All digits of the integer and fraction parts as one integer; exact while there
  // are at most 19 of them.
  std::uint64_t mantissa = 0;

  std::size_t integer_digits() const { return static_cast<std::size_t>(integer_end - integer); }
  std::size_t fraction_digits() const { return static_cast<std::size_t>(fraction_end - fraction); }
  bool integral() const { return fraction == fraction_end && !has_exponent; }
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The longest number at p that the grammar allows, or nullopt when none starts there.
// Inline, as is the common part of convert_number: the reader's hottest loop.
inline std::optional<NumberText> scan_number(const char* p, const char* end) {
  NumberText text;
  text.begin = p;
  const char* q = p;
  text.negative = q < end && *q == '-';
  if (text.negative) ++q;
  std::uint64_t mantissa = 0;
  text.integer = q;
  if (q < end && *q == '0') {
    ++q;
  } else if (q < end && *q >= '1' && *q <= '9') {
    while (q < end && is_digit(*q)) mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
  } else {
    return std::nullopt;
  }
  text.integer_end = text.fraction = text.fraction_end = q;
  if (q < end && *q == '.') {
    ++q;
    text.fraction = q;
    while (q < end && is_digit(*q)) mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
    if (q == text.fraction) return std::nullopt;
    text.fraction_end = q;
  }
  if (q < end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool negative_exponent = false;
    if (q < end && (*q == '+' || *q == '-')) negative_exponent = *q++ == '-';
    const char* digits = q;
    constexpr std::int64_t CAP = std::int64_t{1} << 40;
    while (q < end && is_digit(*q)) {
      if (text.exponent < CAP) text.exponent = text.exponent * 10 + (*q - '0');
      ++q;
    }
    if (q == digits) return std::nullopt;
    if (negative_exponent) text.exponent = -text.exponent;
    text.has_exponent = true;
  }
  text.end = q;
  text.mantissa = mantissa;
  return text;
}

// What a number's text stands for, by the rules of the JSON value: an integer beyond
// both u64 and i64 is a big integer, which the value holds as the text itself.
struct Number {
  enum class Kind { u64, i64, number, big_integer, out_of_range };
  Kind kind = Kind::out_of_range;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double number = 0;
};
inline constexpr std::uint64_t INT64_MIN_MAGNITUDE = std::uint64_t{1} << 63;

// n is at most INT64_MIN_MAGNITUDE when negative.
inline Number integer_number(std::uint64_t n, bool negative) {
  Number number;
  if (!negative) {
    number.kind = Number::Kind::u64;
    number.u64 = n;
  } else {
    number.kind = Number::Kind::i64;
    number.i64 = n == INT64_MIN_MAGNITUDE ? INT64_MIN : -static_cast<std::int64_t>(n);
  }
  return number;
}

// The integers beyond 19 digits and the doubles that need exact conversion.
Number convert_rest(const NumberText& text);

inline Number convert_number(const NumberText& text) {
  // "-0" is a double; other integers are integers while they fit.
  if (text.integral() && !(text.negative && text.mantissa == 0)) {
    if (text.integer_digits() <= 19 && (!text.negative || text.mantissa <= INT64_MIN_MAGNITUDE))
      return integer_number(text.mantissa, text.negative);
  }
  Number number;
  if (text.integer_digits() + text.fraction_digits() <= 19 &&
      text.mantissa <= (std::uint64_t{1} << 53)) {
    // Both the mantissa and the power of ten are exact doubles, so one division or
    // multiplication rounds correctly.
    static constexpr double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const std::int64_t scale = text.exponent - static_cast<std::int64_t>(text.fraction_digits());
    if (scale >= -22 && scale <= 22) {
      double d = static_cast<double>(text.mantissa);
      d = scale < 0 ? d / POWERS[-scale] : d * POWERS[scale];
      number.kind = Number::Kind::number;
      number.number = text.negative ? -d : d;
      return number;
    }
  }
  return convert_rest(text);
}

// The double nearest to the number's text, as a correctly rounded reader gives it:
// nullopt when it is too large for a double; one too small is 0 or a subnormal.
std::optional<double> to_double(const NumberText& text);
std::optional<double> to_double_portable(const NumberText& text);
#if CORVANE_JSON_CHARCONV_DOUBLES
std::optional<double> to_double_charconv(const NumberText& text);
#endif

// The fewest significant digits that read back as a positive finite double, the
// closest to it of those (ties to an even digit); digits[0] stands for 10^exponent.
// A count of 0 stands for zero.
struct Digits {
  char digits[17];
  int count;
  int exponent;
};
Digits shortest_digits(double d);
Digits shortest_digits_portable(double d);
#if CORVANE_JSON_CHARCONV_DOUBLES
Digits shortest_digits_charconv(double d);
#endif

// Writes a finite double's text, from its sign and digits, at out, as the JSON writer shows it:
// "0.0" and "-0.0"; plain notation with a digit after the point when the exponent is from -5 to 15
// ("1000.0", "0.00001"); otherwise "1e+16", "1.5e-7". Gives the length, at most 32.
constexpr std::size_t DOUBLE_TEXT_MAX = 32;
std::size_t lay_out_double(bool negative, const Digits& digits, char* out);

}  // namespace json::detail
