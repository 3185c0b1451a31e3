#include "json/scan.h"

#include <string>

#include "json/bytes.h"
#include "text/text.h"

namespace json {

namespace {

using detail::skip_blanks;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the grammar along the text with the open arrays and objects on a stack of
// its own; every step either moves on or stops at the first byte that can't be.
class Scanner {
 public:
  Scanner(std::string_view text, std::span<const std::string_view> keys)
      : start(text.data()), p(text.data()), end(text.data() + text.size()), keys(keys) {}

  Scan run() {
    Scan result;
    result.members.resize(keys.size());
    found = &result.members;
    p = skip_blanks(p, end);
    result.object = p < end && *p == '{';
    if (!document()) {
      result.error_at = static_cast<std::size_t>(p - start);
      result.control_character = control_character;
      result.object = false;
      result.members.assign(keys.size(), std::nullopt);
      return result;
    }
    result.valid = true;
    return result;
  }

 private:
  // The whole text: values and the punctuation between them, until the stack is empty.
  bool document() {
    for (;;) {
      if (!value()) return false;
      for (;;) {
        // A value has ended: the member it was the value of, if asked for, is done.
        if (member && open.size() == 1) {
          (*found)[*member] =
              std::string_view(member_start, static_cast<std::size_t>(p - member_start));
          member.reset();
        }
        p = skip_blanks(p, end);
        if (open.empty()) return p == end;
        if (p == end) return false;
        const char closing = open.back() == '{' ? '}' : ']';
        if (*p == closing) {
          open.pop_back();
          ++p;
          continue;
        }
        if (*p != ',') return false;
        p = skip_blanks(p + 1, end);
        if (open.back() == '{' && !key()) return false;
        break;
      }
    }
  }

  // At a value: a scalar is read whole; an array or object is opened, and p moves to
  // its first value, or past it when it is empty.
  bool value() {
    for (;;) {
      if (p == end) return false;
      const char c = *p;
      if (c == '{' || c == '[') {
        open.push_back(c);
        p = skip_blanks(p + 1, end);
        const char closing = c == '{' ? '}' : ']';
        if (p < end && *p == closing) {
          open.pop_back();
          ++p;
          return true;
        }
        if (c == '{' && !key()) return false;
        continue;
      }
      if (c == '"') return string().has_value();
      if (c == '-' || is_digit(c)) return number();
      for (std::string_view word : {"true", "false", "null"}) {
        if (std::string_view(p, static_cast<std::size_t>(end - p)).starts_with(word)) {
          p += word.size();
          return true;
        }
      }
      return false;
    }
  }

  // At a member's key: the key, the colon, and p at the value.
  bool key() {
    if (p == end || *p != '"') return false;
    const char* key_start = p;
    const std::optional<bool> escaped = string();
    if (!escaped) return false;
    std::string_view name(key_start + 1, static_cast<std::size_t>(p - key_start - 2));
    std::string unescaped;
    if (*escaped) name = unescaped = unescape(key_start, p);
    p = skip_blanks(p, end);
    if (p == end || *p != ':') return false;
    p = skip_blanks(p + 1, end);
    if (open.size() == 1) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == name) {
          member = i;
          member_start = p;
        }
      }
    }
    return true;
  }

  // At a quotation mark: past the string; whether it holds an escape, or nullopt.
  std::optional<bool> string() {
    const char* opening = p++;
    bool escaped = false, high = false;
    for (;;) {
      p += detail::plain_run(p, end);
      if (p == end) return std::nullopt;
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c == '\\') {
        const char* at = p;
        if (detail::escape_code(p, end) == detail::BAD_ESCAPE) {
          p = at;
          return std::nullopt;
        }
        escaped = true;
      } else if (c < 0x20) {
        control_character = true;
        return std::nullopt;
      } else {
        high = true;
        ++p;
      }
    }
    ++p;
    // Only a string with bytes above ASCII needs the closer look.
    if (high &&
        !text::valid_utf8(std::string_view(opening, static_cast<std::size_t>(p - opening)))) {
      p = opening;
      return std::nullopt;
    }
    return escaped;
  }

  // A key with escapes, as read() reads it: each escape becomes its UTF-8 bytes.
  static std::string unescape(const char* opening, const char* closing) {
    std::string out;
    const char* q = opening + 1;
    const char* last = closing - 1;
    while (q < last) {
      if (*q != '\\') {
        out.push_back(*q++);
        continue;
      }
      char bytes[4];
      out.append(bytes, detail::encode_utf8(detail::escape_code(q, last), bytes));
    }
    return out;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, of any length.
  bool number() {
    if (*p == '-') ++p;
    if (p == end || !is_digit(*p)) return false;
    if (*p++ != '0') {
      while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && *p == '.') {
      ++p;
      if (p == end || !is_digit(*p)) return false;
      while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !is_digit(*p)) return false;
      while (p < end && is_digit(*p)) ++p;
    }
    return true;
  }

  const char* const start;
  const char* p;
  const char* const end;
  const std::span<const std::string_view> keys;
  std::vector<std::optional<std::string_view>>* found = nullptr;
  std::string open;                   // '{' or '[' for each array and object around p
  std::optional<std::size_t> member;  // the top-level member asked for whose value is read
  const char* member_start = nullptr;
  bool control_character = false;
};

}  // namespace

Scan scan(std::string_view text, std::span<const std::string_view> keys) {
  return Scanner(text, keys).run();
}

std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* run = p;
    if (*p == '"') {
      // A string, its escapes skipped over, so that an escaped quotation mark stays inside.
      for (++p; p < end && *p != '"'; ++p) {
        if (*p == '\\' && p + 1 < end) ++p;
      }
      p = p < end ? p + 1 : end;
    } else {
      while (p < end && *p != '"' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    p = skip_blanks(p, end);
  }
  return out;
}

}  // namespace json
