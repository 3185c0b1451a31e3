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

// The longest number at p that the grammar allows, or nullopt when none starts there.
std::optional<NumberText> scan_number(const char* p, const char* end);

// What a number's text stands for, by the rules of the JSON value.
struct Number {
  enum class Kind { u64, i64, number, out_of_range };
  Kind kind = Kind::out_of_range;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double number = 0;
};
Number convert_number(const NumberText& text);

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
