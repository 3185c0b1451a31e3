#include "json/number.h"

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

// newlocale and uselocale (POSIX 2008); macOS declares them in <xlocale.h> as well.
#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace json::detail {

namespace {

// The integer part on its own, when it fits u64 (not negative) or i64 (negative).
std::optional<Number> long_integer(const NumberText& text) {
  if (text.integer_digits() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (const char* q = text.integer; q < text.integer_end; ++q) {
    if (__builtin_mul_overflow(n, 10, &n) ||
        __builtin_add_overflow(n, static_cast<std::uint64_t>(*q - '0'), &n))
      return std::nullopt;
  }
  if (text.negative && n > INT64_MIN_MAGNITUDE) return std::nullopt;
  return integer_number(n, text.negative);
}

// For a number out of the range of a double: whether it is too small rather than too
// large, judged by the decimal exponent of its first significant digit.
[[maybe_unused]] bool underflows(const NumberText& text) {
  std::int64_t lead;
  if (*text.integer != '0') {
    lead = (text.integer_end - text.integer - 1) + text.exponent;
  } else {
    const char* q = text.fraction;
    while (q < text.fraction_end && *q == '0') ++q;
    if (q == text.fraction_end) return true;  // zero, which is never out of range
    lead = -(q - text.fraction + 1) + text.exponent;
  }
  return lead < 0;
}

// --- Exact arithmetic for the portable conversions -----------------------------------

// A non-negative integer of up to 1280 bits: enough for every double scaled by any
// power of ten the shortest-digits search needs (about 1090 bits at most).
class Big {
 public:
  explicit Big(std::uint64_t n = 0) {
    words[0] = static_cast<std::uint32_t>(n);
    words[1] = static_cast<std::uint32_t>(n >> 32);
    size = words[1] != 0 ? 2 : words[0] != 0 ? 1 : 0;
  }
  // Only the words in use are copied; the others are never read.
  Big(const Big& other) : size(other.size) {
    std::memcpy(words, other.words, sizeof(std::uint32_t) * static_cast<std::size_t>(size));
  }
  Big& operator=(const Big& other) {
    size = other.size;
    std::memmove(words, other.words, sizeof(std::uint32_t) * static_cast<std::size_t>(size));
    return *this;
  }

  void multiply(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (int i = 0; i < size; ++i) {
      const std::uint64_t product = std::uint64_t{words[i]} * m + carry;
      words[i] = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0) words[size++] = static_cast<std::uint32_t>(carry);
  }

  void multiply_pow10(int n) {
    static constexpr std::uint32_t POWERS[] = {1,      10,      100,      1000,     10000,
                                               100000, 1000000, 10000000, 100000000};
    for (; n >= 9; n -= 9) multiply(1000000000);
    if (n > 0) multiply(POWERS[n]);
  }

  void shift_left(int bits) {
    if (size == 0) return;
    const int whole = bits / 32;
    const int part = bits % 32;
    if (part != 0) {
      std::uint32_t carry = 0;
      for (int i = 0; i < size; ++i) {
        const std::uint32_t word = words[i];
        words[i] = word << part | carry;
        carry = word >> (32 - part);
      }
      if (carry != 0) words[size++] = carry;
    }
    if (whole != 0) {
      for (int i = size - 1; i >= 0; --i) words[i + whole] = words[i];
      for (int i = 0; i < whole; ++i) words[i] = 0;
      size += whole;
    }
  }

  void add(const Big& other) {
    std::uint64_t carry = 0;
    const int n = std::max(size, other.size);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t sum =
          std::uint64_t{i < size ? words[i] : 0u} + (i < other.size ? other.words[i] : 0u) + carry;
      words[i] = static_cast<std::uint32_t>(sum);
      carry = sum >> 32;
    }
    size = n;
    if (carry != 0) words[size++] = static_cast<std::uint32_t>(carry);
  }

  // other is at most this.
  void subtract(const Big& other) {
    std::int64_t borrow = 0;
    for (int i = 0; i < size; ++i) {
      std::int64_t difference =
          std::int64_t{words[i]} - (i < other.size ? other.words[i] : 0u) - borrow;
      borrow = difference < 0 ? 1 : 0;
      if (difference < 0) difference += std::int64_t{1} << 32;
      words[i] = static_cast<std::uint32_t>(difference);
    }
    while (size > 0 && words[size - 1] == 0) --size;
  }

  friend int compare(const Big& a, const Big& b) {
    if (a.size != b.size) return a.size < b.size ? -1 : 1;
    for (int i = a.size - 1; i >= 0; --i)
      if (a.words[i] != b.words[i]) return a.words[i] < b.words[i] ? -1 : 1;
    return 0;
  }

 private:
  static constexpr int WORDS = 40;
  std::uint32_t words[WORDS];  // little-endian; those from size on are undefined
  int size;                    // words in use; the highest is not zero
};

Big sum(const Big& a, const Big& b) {
  Big s = a;
  s.add(b);
  return s;
}

// The C locale's numbers for strtod, whatever locale the program has set.
class CNumbers {
 public:
  CNumbers() : locale(newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0))) {}
  ~CNumbers() {
    if (locale != static_cast<locale_t>(0)) freelocale(locale);
  }
  CNumbers(const CNumbers&) = delete;
  CNumbers& operator=(const CNumbers&) = delete;
  locale_t get() const { return locale; }

 private:
  locale_t locale;
};

// Puts this thread in a locale while it lives.
class UseLocale {
 public:
  explicit UseLocale(locale_t locale) : previous(uselocale(locale)) {}
  ~UseLocale() { uselocale(previous); }
  UseLocale(const UseLocale&) = delete;
  UseLocale& operator=(const UseLocale&) = delete;

 private:
  locale_t previous;
};

}  // namespace

// --- Scanning and converting ----------------------------------------------------------

Number convert_rest(const NumberText& text) {
  // "-0" is a double; the mantissa, which wraps beyond 19 digits, can't tell it.
  const bool negative_zero = text.negative && *text.integer == '0';
  if (text.integral() && !negative_zero) {
    if (std::optional<Number> n = long_integer(text)) return *n;
    Number big;
    big.kind = Number::Kind::big_integer;
    return big;
  }
  Number number;
  if (std::optional<double> d = to_double(text)) {
    number.kind = Number::Kind::number;
    number.number = *d;
  }
  return number;
}

std::optional<double> to_double(const NumberText& text) {
#if CORVANE_JSON_CHARCONV_DOUBLES
  return to_double_charconv(text);
#else
  return to_double_portable(text);
#endif
}

#if CORVANE_JSON_CHARCONV_DOUBLES
std::optional<double> to_double_charconv(const NumberText& text) {
  double d;
  const std::from_chars_result result = std::from_chars(text.begin, text.end, d);
  if (result.ec == std::errc::result_out_of_range) {
    if (!underflows(text)) return std::nullopt;
    return text.negative ? -0.0 : 0.0;
  }
  if (result.ec != std::errc() || result.ptr != text.end) return std::nullopt;
  return d;
}
#endif

// strtod of glibc and of Apple's libc (David Gay's) rounds correctly for any number of
// digits; the C locale makes it read "." as the point whatever the program's locale.
std::optional<double> to_double_portable(const NumberText& text) {
  static const CNumbers C_NUMBERS;
  if (C_NUMBERS.get() == static_cast<locale_t>(0)) return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(text.end - text.begin);
  // strtod wants a terminated string; most numbers fit the buffer on the stack.
  char small[64];
  std::string large;
  char* copy = small;
  if (length >= sizeof small) {
    large.assign(text.begin, length);
    copy = large.data();
  } else {
    std::memcpy(small, text.begin, length);
    small[length] = '\0';
  }
  char* stop = nullptr;
  double d;
  {
    const UseLocale c_numbers(C_NUMBERS.get());
    d = std::strtod(copy, &stop);
  }
  if (stop != copy + length || std::isinf(d)) return std::nullopt;
  return d;
}

// --- Shortest digits ------------------------------------------------------------------

Digits shortest_digits(double d) {
#if CORVANE_JSON_CHARCONV_DOUBLES
  return shortest_digits_charconv(d);
#else
  return shortest_digits_portable(d);
#endif
}

#if CORVANE_JSON_CHARCONV_DOUBLES
Digits shortest_digits_charconv(double d) {
  Digits out{};
  if (d == 0) return out;
  // Shortest digits that read back, as "d.ddde-dd".
  char buffer[40];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(d), std::chars_format::scientific);
  const char* q = buffer;
  while (*q != 'e') {
    if (*q != '.') out.digits[out.count++] = *q;
    ++q;
  }
  ++q;  // 'e'
  std::from_chars(*q == '+' ? q + 1 : q, result.ptr, out.exponent);
  return out;
}
#endif

// The digits of f × 2^e when it is exactly a decimal of at most 15 significant digits
// (-695.4375, 0.001953125, 1e14), which most doubles in messages are. Such a decimal is
// the shortest that reads back, and the only one of its length: decimals of 15 digits lie
// over a hundred times further apart than doubles do.
std::optional<Digits> short_exact_digits(std::uint64_t f, int e) {
  constexpr std::uint64_t LIMIT = 1000000000000000;  // 10^15
  std::uint64_t n;
  int scale = 0;  // n × 10^-scale is the value
  if (f == 0) return std::nullopt;
  const int zeros = std::countr_zero(f);
  f >>= zeros;
  e += zeros;
  if (e >= 0) {
    if (e > 50 || f >= LIMIT >> e) return std::nullopt;
    n = f << e;
  } else {
    // f/2^-e = f × 5^-e / 10^-e, and f is odd, so -e is the fewest decimals.
    scale = -e;
    if (scale > 22) return std::nullopt;
    n = f;
    for (int i = 0; i < scale; ++i) {
      if (n >= LIMIT / 5) return std::nullopt;
      n *= 5;
    }
  }
  Digits out{};
  char reversed[20];
  int count = 0;
  for (; n != 0; n /= 10) reversed[count++] = static_cast<char>('0' + n % 10);
  out.exponent = count - 1 - scale;
  int first = 0;
  while (first < count && reversed[first] == '0') ++first;  // an integer's trailing zeros
  for (int i = count - 1; i >= first; --i) out.digits[out.count++] = reversed[i];
  return out;
}

// Steele and White's free-format digits in Burger and Dybvig's form, on exact integers:
// v = r/s, and the doubles beside v are nearer than v -/+ m_minus/s and m_plus/s. Each
// step takes one digit of v; the first that leaves v's rounding interval is the end.
Digits shortest_digits_portable(double d) {
  Digits out{};
  if (d == 0) return out;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  const int biased = static_cast<int>(bits >> 52 & 0x7FF);
  std::uint64_t f = bits & ((std::uint64_t{1} << 52) - 1);
  int e = -1074;
  if (biased != 0) {
    f |= std::uint64_t{1} << 52;
    e = biased - 1075;
  }
  if (std::optional<Digits> exact = short_exact_digits(f, e)) return *exact;
  // Round-half-even reading takes a midpoint to the even neighbour: an even f owns
  // the ends of its interval.
  const bool even = (f & 1) == 0;
  // At a power of two the double below is nearer than the one above.
  const bool lower_closer = biased > 1 && f == std::uint64_t{1} << 52;
  Big r(f), s(1), m_plus(1), m_minus(1);
  const int extra = lower_closer ? 2 : 1;
  if (e >= 0) {
    r.shift_left(e + extra);
    s.shift_left(extra);
    m_plus.shift_left(e + extra - 1);
    m_minus.shift_left(e);
  } else {
    r.shift_left(extra);
    s.shift_left(extra - e);
    m_plus.shift_left(extra - 1);
  }
  // k: the least power of ten above the interval, first estimated, then made exact.
  int k = static_cast<int>(std::ceil(std::log10(std::fabs(d)) - 1e-10));
  if (k >= 0) {
    s.multiply_pow10(k);
  } else {
    r.multiply_pow10(-k);
    m_plus.multiply_pow10(-k);
    m_minus.multiply_pow10(-k);
  }
  const auto high_reaches = [&](const Big& high, const Big& limit) {
    const int c = compare(high, limit);
    return even ? c >= 0 : c > 0;
  };
  while (high_reaches(sum(r, m_plus), s)) {
    s.multiply(10);
    ++k;
  }
  while (true) {
    Big high = sum(r, m_plus);
    high.multiply(10);
    if (high_reaches(high, s)) break;
    r.multiply(10);
    m_plus.multiply(10);
    m_minus.multiply(10);
    --k;
  }
  out.exponent = k - 1;
  while (true) {
    r.multiply(10);
    m_plus.multiply(10);
    m_minus.multiply(10);
    int digit = 0;
    while (compare(r, s) >= 0) {
      r.subtract(s);
      ++digit;
    }
    const int low_c = compare(r, m_minus);
    const bool low = even ? low_c <= 0 : low_c < 0;
    const bool high = high_reaches(sum(r, m_plus), s);
    // Seventeen digits always read back; the bound only keeps the array safe.
    if (!low && !high && out.count < 16) {
      out.digits[out.count++] = static_cast<char>('0' + digit);
      continue;
    }
    if (low == high) {  // both neighbours read back (or the bound): the nearer one
      Big twice = r;
      twice.shift_left(1);
      const int c = compare(twice, s);
      if (c > 0 || (c == 0 && digit % 2 == 1)) ++digit;
    } else if (high) {
      ++digit;
    }
    out.digits[out.count++] = static_cast<char>('0' + digit);
    return out;
  }
}

// --- Layout ---------------------------------------------------------------------------

std::size_t lay_out_double(bool negative, const Digits& digits, char* out) {
  char* at = out;
  if (negative) *at++ = '-';
  const auto put = [&](const char* text, std::size_t n) {
    std::memcpy(at, text, n);
    at += n;
  };
  const auto zeros = [&](std::size_t n) {
    std::memset(at, '0', n);
    at += n;
  };
  const std::size_t count = static_cast<std::size_t>(digits.count);
  const int exponent = digits.exponent;
  if (count == 0) {
    put("0.0", 3);
  } else if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      put("0.", 2);
      zeros(static_cast<std::size_t>(-exponent - 1));
      put(digits.digits, count);
    } else {
      const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
      if (count <= whole) {
        put(digits.digits, count);
        zeros(whole - count);
        put(".0", 2);
      } else {
        put(digits.digits, whole);
        *at++ = '.';
        put(digits.digits + whole, count - whole);
      }
    }
  } else {
    *at++ = digits.digits[0];
    if (count > 1) {
      *at++ = '.';
      put(digits.digits + 1, count - 1);
    }
    put(exponent < 0 ? "e-" : "e+", 2);
    at = std::to_chars(at, out + DOUBLE_TEXT_MAX, exponent < 0 ? -exponent : exponent).ptr;
  }
  return static_cast<std::size_t>(at - out);
}

}  // namespace json::detail
