#pragma once
// The text rules both programs share: what is valid UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF), how bad bytes are replaced, and which lines are
// blank (Unicode White_Space only). All are pure functions of their arguments.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The length of the well-formed UTF-8 sequence of a non-ASCII character at p, or 0.
inline std::size_t utf8_length(const char* p, const char* end) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char second = byte(1);
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return second >= low && second <= high && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char second = byte(1);
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return second >= low && second <= high && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// The length of the maximal invalid part at p (at least 1), where utf8_length gives 0,
// as Unicode advises for replacing bad sequences: a lead byte with as many
// continuation bytes as fit it.
std::size_t invalid_length(const char* p, const char* end);

bool valid_utf8(std::string_view text);
// Every byte that doesn't belong to a valid UTF-8 sequence becomes "?".
std::string lossy_utf8(std::string_view bytes);

// The text as a terminal may show it on one line and in its own order: every control
// character (C0 with tab and line feed, DEL, C1) and every bidirectional formatting
// character (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) as \uXXXX, and
// every byte outside a valid UTF-8 sequence as \xNN. Anything else stays as it is.
std::string terminal_safe(std::string_view text);

// A Unicode White_Space character.
bool is_white_space(char32_t c);
// Empty, or only White_Space characters. The text must be valid UTF-8.
bool is_blank(std::string_view text);
// Without White_Space at both ends. The text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace text
