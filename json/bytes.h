#pragma once
// The byte scanning that reading, writing and rewriting share: which bytes of a string
// need a closer look, runs of ordinary bytes eight at a time, escapes and UTF-8.
// Every function reads only between its p and end.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace json::detail {

inline constexpr int MAX_DEPTH = 127;

inline std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

inline bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Past the JSON white space at p.
inline const char* skip_blanks(const char* p, const char* end) {
  while (p < end && is_blank(*p)) ++p;
  return p;
}

// Inside a string, every byte but these is copied as it stands, in reading and in writing.
constexpr bool is_special(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

// The length of the run of ordinary bytes at p, eight at a time where it can.
inline std::size_t plain_run(const char* p, const char* end) {
  const char* start = p;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A borrow can only mark bytes above the first true hit, so the lowest mark is exact.
      const std::uint64_t control = w - 0x20 * ONES;
      const std::uint64_t quote = (w ^ ('"' * ONES)) - ONES;
      const std::uint64_t backslash = (w ^ ('\\' * ONES)) - ONES;
      const std::uint64_t marks = ((control | quote | backslash) & ~w & HIGH) | (w & HIGH);
      if (marks != 0) return static_cast<std::size_t>(p - start) + (std::countr_zero(marks) >> 3);
      p += 8;
    }
  }
  while (p < end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return static_cast<std::size_t>(p - start);
}

// The surrogate whose WTF-8 form (ED A0..BF 80..BF) stands at p, or 0.
inline std::uint32_t surrogate_at(const char* p, const char* end) {
  if (end - p < 3 || static_cast<unsigned char>(p[0]) != 0xED) return 0;
  const unsigned char second = static_cast<unsigned char>(p[1]);
  const unsigned char third = static_cast<unsigned char>(p[2]);
  if (second < 0xA0 || second > 0xBF || (third & 0xC0) != 0x80) return 0;
  return 0xD000u | (second & 0x3Fu) << 6 | (third & 0x3Fu);
}

// The UTF-8 bytes of a code point (a surrogate gets WTF-8's form); gives their count.
inline std::size_t encode_utf8(std::uint32_t code, char* bytes) {
  if (code < 0x80) {
    bytes[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (code >> 6));
    bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (code >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<char>(0xF0 | (code >> 18));
  bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hex digits at q, or a value above 0xFFFF.
inline std::uint32_t hex4(const char* q) {
  std::uint32_t code = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(q[i]);
    if (d < 0) return 0x10000;
    code = code << 4 | static_cast<std::uint32_t>(d);
  }
  return code;
}

inline constexpr std::uint32_t BAD_ESCAPE = 0xFFFFFFFF;

// At the backslash of an escape: the code point it stands for, a high surrogate joined
// with the low one of an escape right after it; p moves past what it took. A surrogate
// without its partner is given as it is. BAD_ESCAPE for an escape the grammar lacks.
inline std::uint32_t escape_code(const char*& p, const char* end) {
  ++p;  // '\'
  if (p == end) return BAD_ESCAPE;
  const char c = *p++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return static_cast<unsigned char>(c);
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'u':
      break;
    default:
      return BAD_ESCAPE;
  }
  if (end - p < 4) return BAD_ESCAPE;
  std::uint32_t code = hex4(p);
  if (code > 0xFFFF) return BAD_ESCAPE;
  p += 4;
  if (code >= 0xD800 && code <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
    const std::uint32_t low = hex4(p + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      p += 6;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return code;
}

}  // namespace json::detail
