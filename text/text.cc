/*
 * Checks, repairs, escapes and trims text held as bytes that may not be valid UTF-8. Two private
 * helpers carry most of it: one decodes the character at the front of a view, the other measures
 * how far valid UTF-8 runs. The public functions loop over them, dropping what they have handled
 * from the front of the view, or from its back when trimming. No state is kept between calls.
 */
#include "text/text.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace text {

namespace {

struct CodePoint {
  char32_t value;
  std::size_t size;  // bytes taken
};

// The valid UTF-8 sequence at the front of text.
std::optional<CodePoint> decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return CodePoint{lead, 1};
  const std::size_t size = utf8_length(text.data(), text.data() + text.size());
  if (size == 0) return std::nullopt;
  // The mask keeps the lead byte's payload bits, and each later byte adds six: E2 82 AC gives 0x2,
  // 0x82, then 0x20AC.
  char32_t value = lead & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < size; ++i) value = value << 6 | (text[i] & 0x3F);
  return CodePoint{value, size};
}

// How many bytes at the front of text form valid UTF-8.
std::size_t valid_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII is the common case (base64 payloads, JSON syntax): eight bytes a step.
    std::uint64_t word;
    while (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      // A set top bit in any of the eight bytes means non-ASCII; the steps below then find the
      // exact place, and also finish a tail shorter than eight bytes.
      if (word & 0x8080808080808080u) break;
      i += sizeof word;
    }
    if (i == text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8_length(text.data() + i, text.data() + text.size());
    if (length == 0) break;
    i += length;
  }
  return i;
}

}  // namespace

// Expects p < end and an invalid sequence at p; counts the leading bytes that could still have
// begun a valid one, at least 1. E2 82 41 gives 2, ED A0 80 gives 1.
std::size_t invalid_length(const char* p, const char* end) {
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char lead = static_cast<unsigned char>(p[0]);
  const auto in = [&](std::size_t i, unsigned char low, unsigned char high) {
    // A position past the end matches nothing, so a cut-off sequence counts only the bytes
    // present.
    if (i >= left) return false;
    const unsigned char c = static_cast<unsigned char>(p[i]);
    return c >= low && c <= high;
  };
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // The narrowed second byte rules out overlong forms after E0 and surrogates after ED.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return in(1, low, high) ? 2 : 1;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // Likewise, F0 excludes overlong forms and F4 anything above U+10FFFF.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    if (!in(1, low, high)) return 1;
    return in(2, 0x80, 0xBF) ? 3 : 2;
  }
  return 1;
}

bool valid_utf8(std::string_view text) { return valid_prefix(text) == text.size(); }

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t valid = valid_prefix(bytes);
    text.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (!bytes.empty()) {
      text.push_back('?');  // one for each byte outside a valid sequence
      bytes.remove_prefix(1);
    }
  }
  return text;
}

namespace {

// Control characters, tab and newline included, and the marks that change text direction. All lie
// below 0x10000, so four hex digits are enough for the caller.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    const std::optional<CodePoint> c = decode(text);
    if (!c) {
      const unsigned char byte = static_cast<unsigned char>(text[0]);
      // A byte that doesn't decode is shown alone, FF as \xff, and decoding resumes at the next
      // byte.
      shown += {'\\', 'x', HEX[byte >> 4], HEX[byte & 0xF]};
      text.remove_prefix(1);
      continue;
    }
    if (shown_escaped(c->value)) {
      const char32_t v = c->value;
      shown += {'\\', 'u', HEX[v >> 12 & 0xF], HEX[v >> 8 & 0xF], HEX[v >> 4 & 0xF], HEX[v & 0xF]};
    } else {
      shown.append(text.substr(0, c->size));
    }
    text.remove_prefix(c->size);
  }
  return shown;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The result is a view into the caller's bytes, so it lives no longer than they do.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    std::optional<CodePoint> c = decode(text);
    if (!c || !is_white_space(c->value)) break;
    text.remove_prefix(c->size);
  }
  while (!text.empty()) {
    // Back to the lead byte of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::optional<CodePoint> c = decode(text.substr(start));
    if (!c || !is_white_space(c->value)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// True for empty text too; an invalid byte counts as content.
bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace text
