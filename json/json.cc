#include "json/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <span>

#include "json/number.h"
#include "text/text.h"

namespace json {

namespace {

constexpr int MAX_DEPTH = 127;

// Objects up to this size are searched by a plain scan, which beats hashing there.
constexpr std::size_t INDEX_FROM = 16;

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

// --- Bytes that need a closer look ---------------------------------------------------

// Inside a string, every byte but these is copied as it stands, in reading and in writing.
constexpr bool is_special(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

// The length of the run of ordinary bytes at p, eight at a time where it can.
std::size_t plain_run(const char* p, const char* end) {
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

using text::invalid_length;
using text::utf8_length;

// The surrogate whose WTF-8 form (ED A0..BF 80..BF) stands at p, or 0.
std::uint32_t surrogate_at(const char* p, const char* end) {
  if (end - p < 3 || static_cast<unsigned char>(p[0]) != 0xED) return 0;
  const unsigned char second = static_cast<unsigned char>(p[1]);
  const unsigned char third = static_cast<unsigned char>(p[2]);
  if (second < 0xA0 || second > 0xBF || (third & 0xC0) != 0x80) return 0;
  return 0xD000u | (second & 0x3Fu) << 6 | (third & 0x3Fu);
}

// The UTF-8 bytes of a code point (a surrogate gets WTF-8's form); gives their count.
std::size_t encode_utf8(std::uint32_t code, char* bytes) {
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

void append_utf8(std::uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (code >> 6)),
                          static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 2);
  } else if (code < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (code >> 12)),
                          static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {
        static_cast<char>(0xF0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 4);
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hex digits at q, or a value above 0xFFFF.
std::uint32_t hex4(const char* q) {
  std::uint32_t code = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(q[i]);
    if (d < 0) return 0x10000;
    code = code << 4 | static_cast<std::uint32_t>(d);
  }
  return code;
}

constexpr std::uint32_t BAD_ESCAPE = 0xFFFFFFFF;

// At the backslash of an escape: the code point it stands for, a high surrogate joined
// with the low one of an escape right after it; p moves past what it took. A surrogate
// without its partner is given as it is. BAD_ESCAPE for an escape the grammar lacks.
std::uint32_t escape_code(const char*& p, const char* end) {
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

}  // namespace

// --- Reading ------------------------------------------------------------------------

namespace detail {

class Reader {
 public:
  explicit Reader(std::string_view text) : p(text.data()), end(text.data() + text.size()) {
    // Room for a typical message, so that the scratch stacks rarely grow.
    values.reserve(32);
    members.reserve(32);
  }

  std::optional<Value> read_text() {
    Value value;
    skip_blanks();
    if (!read_value(value, 0)) return std::nullopt;
    skip_blanks();
    if (p != end) return std::nullopt;
    return value;
  }

 private:
  // Each gives a value read into out, which is still null.
  static std::string& make_string(Value& out) {
    new (&out.string) std::string();
    out.kind = Value::Kind::string;
    return out.string;
  }
  template <typename... Arguments>
  static void make_array(Value& out, Arguments&&... arguments) {
    new (&out.array) Array(std::forward<Arguments>(arguments)...);
    out.kind = Value::Kind::array;
  }
  static Object& make_object(Value& out) {
    new (&out.object) Object();
    out.kind = Value::Kind::object;
    return out.object;
  }
  static void set(Value& out, bool b) {
    out.boolean = b;
    out.kind = Value::Kind::boolean;
  }
  static void set(Value& out, std::uint64_t n) {
    out.u64 = n;
    out.kind = Value::Kind::u64;
  }
  static void set(Value& out, std::int64_t n) {
    out.i64 = n;
    out.kind = Value::Kind::i64;
  }
  static void set(Value& out, double d) {
    out.number = d;
    out.kind = Value::Kind::number;
  }

  // Hot loops step a local cursor: a char read may alias the member p, which would
  // force p to memory on every byte.
  void skip_blanks() {
    const char* q = p;
    while (q < end && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
    p = q;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0)
      return false;
    p += word.size();
    return true;
  }

  // depth counts the arrays and objects around the value.
  bool read_value(Value& out, int depth) {
    if (p == end) return false;
    switch (*p) {
      case '{':
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"':
        return read_string(make_string(out));
      case 't':
        if (!literal("true")) return false;
        set(out, true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        set(out, false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        return true;  // out is null already
      default:
        return read_number(out);
    }
  }

  // Elements and members go to scratch stacks shared by all levels, and each finished
  // array or object takes them in one allocation of the exact size.
  static bool is_container(char c) { return c == '[' || c == '{'; }

  bool read_array(Value& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p;  // '['
    const std::size_t base = values.size();
    skip_blanks();
    if (p < end && *p == ']') {
      ++p;
      make_array(out);
      return true;
    }
    while (true) {
      skip_blanks();
      if (p < end && is_container(*p)) {
        // Nested levels push onto values themselves: read into a value of our own.
        Value element;
        if (!read_value(element, depth)) return false;
        values.push_back(std::move(element));
      } else if (!read_value(values.emplace_back(), depth)) {
        return false;
      }
      skip_blanks();
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != ']') return false;
      ++p;
      const auto first = values.begin() + static_cast<std::ptrdiff_t>(base);
      make_array(out, std::make_move_iterator(first), std::make_move_iterator(values.end()));
      values.erase(first, values.end());
      return true;
    }
  }

  bool read_object(Value& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p;  // '{'
    const std::size_t base = members.size();
    skip_blanks();
    if (p < end && *p == '}') {
      ++p;
      make_object(out);
      return true;
    }
    while (true) {
      skip_blanks();
      if (p == end || *p != '"') return false;
      const std::size_t at = members.size();
      if (!read_string(members.emplace_back().first)) return false;
      skip_blanks();
      if (p == end || *p != ':') return false;
      ++p;
      skip_blanks();
      if (p < end && is_container(*p)) {
        Value value;
        if (!read_value(value, depth)) return false;
        members[at].second = std::move(value);
      } else if (!read_value(members[at].second, depth)) {
        return false;
      }
      skip_blanks();
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != '}') return false;
      ++p;
      Object& object = make_object(out);
      const auto first = members.begin() + static_cast<std::ptrdiff_t>(base);
      if (members.size() - base < INDEX_FROM && distinct_keys(first, members.end())) {
        // The common case: a small object without a repeated key, taken whole.
        object.items.assign(std::make_move_iterator(first), std::make_move_iterator(members.end()));
      } else {
        object.items.reserve(members.size() - base);
        for (std::size_t i = base; i < members.size(); ++i)
          object.insert(std::move(members[i].first), std::move(members[i].second));
      }
      members.erase(first, members.end());
      return true;
    }
  }

  static bool distinct_keys(std::vector<Object::Member>::const_iterator first,
                            std::vector<Object::Member>::const_iterator last) {
    for (auto i = first; i != last; ++i)
      for (auto j = first; j != i; ++j)
        if (i->first == j->first) return false;
    return true;
  }

  // At the backslash of an escape; appends the character it stands for.
  bool read_escape(std::string& out) {
    const std::uint32_t code = escape_code(p, end);
    if (code == BAD_ESCAPE) return false;
    append_utf8(code, out);
    return true;
  }

  // At the opening quotation mark; reads up to and past the closing one.
  bool read_string(std::string& out) {
    ++p;                  // '"'
    const char* run = p;  // bytes not yet copied to out
    while (true) {
      p += plain_run(p, end);
      if (p == end) return false;
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out.append(run, static_cast<std::size_t>(p - run));
        ++p;
        return true;
      }
      if (c == '\\') {
        out.append(run, static_cast<std::size_t>(p - run));
        if (!read_escape(out)) return false;
        run = p;
      } else if (c >= 0x80) {
        const std::size_t length = utf8_length(p, end);
        if (length == 0) return false;
        p += length;
      } else {
        return false;  // a control character
      }
    }
  }

  bool read_number(Value& out) {
    const std::optional<NumberText> text = scan_number(p, end);
    if (!text) return false;
    p = text->end;
    const Number number = convert_number(*text);
    switch (number.kind) {
      case Number::Kind::u64:
        set(out, number.u64);
        return true;
      case Number::Kind::i64:
        set(out, number.i64);
        return true;
      case Number::Kind::number:
        set(out, number.number);
        return true;
      case Number::Kind::out_of_range:
        break;
    }
    return false;
  }

  const char* p;
  const char* end;
  std::vector<Value> values;
  std::vector<Object::Member> members;
};

}  // namespace detail

namespace {

// --- Writing ------------------------------------------------------------------------

// Appends to a string through a raw cursor: room is made in large steps, and each
// piece is copied straight in, without std::string's bookkeeping per append.
class Sink {
 public:
  explicit Sink(std::string& out) : out(out), used(out.size()) {}
  ~Sink() { out.resize(used); }

  char* room(std::size_t n) {
    if (out.size() - used < n) grow(n);
    return out.data() + used;
  }
  void commit(std::size_t n) { used += n; }

  void put(char c) {
    *room(1) = c;
    ++used;
  }
  void put(const char* text, std::size_t n) {
    std::memcpy(room(n), text, n);
    used += n;
  }
  template <std::size_t N>
  void put(const char (&text)[N]) {
    put(text, N - 1);
  }

  // What has been put so far, and a part of it.
  std::size_t size() const { return used; }
  std::string_view view(std::size_t from, std::size_t to) const {
    return std::string_view(out.data() + from, to - from);
  }

 private:
  // Doubles, but stays within room already reserved, so that no more is touched.
  void grow(std::size_t n) {
    const std::size_t need = used + n + 256;
    std::size_t size = std::max(out.size() * 2, need);
    if (need <= out.capacity()) size = std::min(size, out.capacity());
    out.resize(size);
  }

  std::string& out;
  std::size_t used;
};

constexpr char HEX[] = "0123456789abcdef";

// The escape of a quotation mark, a backslash or a control character.
void put_escape(unsigned char c, Sink& sink) {
  switch (c) {
    case '"':
      sink.put("\\\"");
      break;
    case '\\':
      sink.put("\\\\");
      break;
    case '\b':
      sink.put("\\b");
      break;
    case '\t':
      sink.put("\\t");
      break;
    case '\n':
      sink.put("\\n");
      break;
    case '\f':
      sink.put("\\f");
      break;
    case '\r':
      sink.put("\\r");
      break;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
      sink.put(escape, sizeof escape);
    }
  }
}

// The escape of a surrogate that has no partner, as JavaScript writes it.
void put_surrogate_escape(std::uint32_t code, Sink& sink) {
  const char escape[] = {
      '\\', 'u', HEX[code >> 12], HEX[code >> 8 & 0xF], HEX[code >> 4 & 0xF], HEX[code & 0xF]};
  sink.put(escape, sizeof escape);
}

void write_string(const std::string& text, Sink& sink) {
  const char* p = text.data();
  const char* end = p + text.size();
  sink.put('"');
  while (true) {
    const char* run = p;
    p += plain_run(p, end);
    // Valid UTF-8 goes out as it stands: extend the run over it.
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) {
      const std::size_t length = utf8_length(p, end);
      if (length == 0) break;
      p += length;
      p += plain_run(p, end);
    }
    sink.put(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      if (const std::uint32_t surrogate = surrogate_at(p, end)) {
        // WTF-8 never puts a high surrogate just before a low one, nor does reading:
        // those six bytes are bad, each its own U+FFFD.
        if (surrogate < 0xDC00 && surrogate_at(p + 3, end) >= 0xDC00) {
          for (int i = 0; i < 6; ++i) sink.put("\xEF\xBF\xBD");
          p += 6;
          continue;
        }
        put_surrogate_escape(surrogate, sink);
        p += 3;
        continue;
      }
      sink.put("\xEF\xBF\xBD");  // U+FFFD for a bad sequence
      p += invalid_length(p, end);
      continue;
    }
    ++p;
    put_escape(c, sink);
  }
  sink.put('"');
}

template <typename Integer>
void write_integer(Integer n, Sink& sink) {
  char* at = sink.room(24);
  sink.commit(static_cast<std::size_t>(std::to_chars(at, at + 24, n).ptr - at));
}

void write_double(double d, Sink& sink) {
  if (!std::isfinite(d)) {
    sink.put("null");
    return;
  }
  char* const at = sink.room(detail::DOUBLE_TEXT_MAX);
  sink.commit(detail::lay_out_double(std::signbit(d), detail::shortest_digits(d), at));
}

void write_scalar(const Value& value, Sink& sink) {
  if (const std::string* s = value.as_string()) {
    write_string(*s, sink);
  } else if (const std::uint64_t* u = value.as_u64()) {
    write_integer(*u, sink);
  } else if (const std::int64_t* i = value.as_i64()) {
    write_integer(*i, sink);
  } else if (const double* d = value.as_double()) {
    write_double(*d, sink);
  } else if (const bool* b = value.as_bool()) {
    if (*b)
      sink.put("true");
    else
      sink.put("false");
  } else {
    sink.put("null");
  }
}

// --- Rewriting without a value ---------------------------------------------------------

// Reads a text and writes what write(*read(text)) gives in the same pass, building no
// value: strings, numbers and literals go straight from the text to their written form.
// Keys are compared in their written form, which is one-to-one with the key.
class Rewriter {
 public:
  Rewriter(std::string_view text, std::span<const std::string_view> path, std::string& out)
      : p(text.data()), end(text.data() + text.size()), sink(out) {
    for (std::string_view key : path) {
      std::string written;
      {
        Sink key_sink(written);
        write_string(std::string(key), key_sink);
      }
      path_keys.push_back(std::move(written));
    }
  }

  enum class Outcome { written, unreadable, repeated_key };
  Outcome run() {
    skip_blanks();
    if (!value(0, true)) return repeated ? Outcome::repeated_key : Outcome::unreadable;
    skip_blanks();
    return p == end ? Outcome::written : Outcome::unreadable;
  }
  // Where the value at the path lies in the written text, when there is one.
  std::optional<std::pair<std::size_t, std::size_t>> found;

 private:
  struct Key {
    std::size_t offset;  // of its written form, quotation marks included, in out
    std::uint32_t length;
    std::uint32_t hash;
  };

  void skip_blanks() {
    const char* q = p;
    while (q < end && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
    p = q;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0)
      return false;
    p += word.size();
    sink.put(word.data(), word.size());
    return true;
  }

  // depth counts the arrays and objects around the value; on_path, that the keys
  // around it are the first depth keys of the path.
  bool value(int depth, bool on_path) {
    if (p == end) return false;
    const bool target = on_path && static_cast<std::size_t>(depth) == path_keys.size();
    const std::size_t start = sink.size();
    bool ok;
    switch (*p) {
      case '{':
        ok = object(depth + 1, on_path && !target);
        break;
      case '[':
        ok = array(depth + 1);
        break;
      case '"':
        ok = string();
        break;
      case 't':
        ok = literal("true");
        break;
      case 'f':
        ok = literal("false");
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        ok = number();
    }
    if (ok && target) found.emplace(start, sink.size());
    return ok;
  }

  bool array(int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p;  // '['
    sink.put('[');
    skip_blanks();
    if (p < end && *p == ']') {
      ++p;
      sink.put(']');
      return true;
    }
    while (true) {
      skip_blanks();
      if (!value(depth, false)) return false;
      skip_blanks();
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        sink.put(',');
        continue;
      }
      if (*p != ']') return false;
      ++p;
      sink.put(']');
      return true;
    }
  }

  bool object(int depth, bool on_path) {
    if (depth > MAX_DEPTH) return false;
    ++p;  // '{'
    sink.put('{');
    skip_blanks();
    if (p < end && *p == '}') {
      ++p;
      sink.put('}');
      return true;
    }
    const std::size_t base = keys.size();
    std::vector<std::uint32_t> index;  // over keys from base, made for larger objects
    while (true) {
      skip_blanks();
      if (p == end || *p != '"') return false;
      const std::size_t key_start = sink.size();
      if (!string()) return false;
      const std::string_view key = sink.view(key_start, sink.size());
      if (key.size() > UINT32_MAX) {  // beyond the table's lengths: let the value decide
        repeated = true;
        return false;
      }
      const Key entry{key_start, static_cast<std::uint32_t>(key.size()),
                      static_cast<std::uint32_t>(hash_key(key))};
      if (!add_key(entry, base, index)) {
        repeated = true;
        return false;
      }
      // key lies in the written text, which moves as it grows: done with it before.
      const std::size_t level = static_cast<std::size_t>(depth) - 1;
      const bool child_on_path = on_path && level < path_keys.size() && key == path_keys[level];
      skip_blanks();
      if (p == end || *p != ':') return false;
      ++p;
      sink.put(':');
      skip_blanks();
      if (!value(depth, child_on_path)) return false;
      skip_blanks();
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        sink.put(',');
        continue;
      }
      if (*p != '}') return false;
      ++p;
      sink.put('}');
      keys.resize(base);
      return true;
    }
  }

  std::string_view key_text(const Key& key) {
    return sink.view(key.offset, key.offset + key.length);
  }

  // Adds a key to the object's keys from base; false when it is there already.
  bool add_key(const Key& key, std::size_t base, std::vector<std::uint32_t>& index) {
    const std::string_view text = key_text(key);
    const std::size_t count = keys.size() - base;
    if (index.empty()) {
      for (std::size_t i = base; i < keys.size(); ++i)
        if (keys[i].length == key.length && keys[i].hash == key.hash && key_text(keys[i]) == text)
          return false;
      keys.push_back(key);
      if (count + 1 >= INDEX_FROM) rebuild(base, index);
      return true;
    }
    const std::size_t mask = index.size() - 1;
    std::size_t s = key.hash & mask;
    for (; index[s] != 0; s = (s + 1) & mask) {
      const Key& other = keys[base + index[s] - 1];
      if (other.hash == key.hash && other.length == key.length && key_text(other) == text)
        return false;
    }
    keys.push_back(key);
    index[s] = static_cast<std::uint32_t>(count + 1);
    if ((count + 1) * 2 > index.size()) rebuild(base, index);
    return true;
  }

  void rebuild(std::size_t base, std::vector<std::uint32_t>& index) {
    const std::size_t count = keys.size() - base;
    std::size_t size = 64;
    while (size < count * 2) size *= 2;  // a quarter to a half full
    index.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t s = keys[base + i].hash & mask;
      while (index[s] != 0) s = (s + 1) & mask;
      index[s] = static_cast<std::uint32_t>(i + 1);
    }
  }

  // At the opening quotation mark: reads the string and writes its written form.
  bool string() {
    ++p;  // '"'
    sink.put('"');
    while (true) {
      const char* run = p;
      p += plain_run(p, end);
      while (p < end && static_cast<unsigned char>(*p) >= 0x80) {
        const std::size_t length = utf8_length(p, end);
        if (length == 0) return false;
        p += length;
        p += plain_run(p, end);
      }
      sink.put(run, static_cast<std::size_t>(p - run));
      if (p == end) return false;
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        sink.put('"');
        return true;
      }
      if (c != '\\') return false;  // a control character
      const std::uint32_t code = escape_code(p, end);
      if (code == BAD_ESCAPE) return false;
      if (code < 0x80) {
        if (is_special(static_cast<unsigned char>(code)))
          put_escape(static_cast<unsigned char>(code), sink);
        else
          sink.put(static_cast<char>(code));
      } else if (code >= 0xD800 && code <= 0xDFFF) {
        put_surrogate_escape(code, sink);
      } else {
        char bytes[4];
        sink.put(bytes, encode_utf8(code, bytes));
      }
    }
  }

  bool number() {
    const std::optional<detail::NumberText> text = detail::scan_number(p, end);
    if (!text) return false;
    p = text->end;
    const detail::Number number = detail::convert_number(*text);
    switch (number.kind) {
      case detail::Number::Kind::u64:
        write_integer(number.u64, sink);
        return true;
      case detail::Number::Kind::i64:
        write_integer(number.i64, sink);
        return true;
      case detail::Number::Kind::number:
        write_double(number.number, sink);
        return true;
      case detail::Number::Kind::out_of_range:
        break;
    }
    return false;
  }

  const char* p;
  const char* end;
  Sink sink;
  std::vector<std::string> path_keys;  // written forms
  std::vector<Key> keys;               // of the open objects, outermost first
  bool repeated = false;  // the value must be built: a key repeats (or is beyond the table)
};

// One open array or object on the writer's own stack; no recursion, so any depth is safe.
struct Frame {
  const Array* array = nullptr;
  const Object* object = nullptr;
  std::size_t next = 0;
};

}  // namespace

// --- Object ---------------------------------------------------------------------------

// Open addressing over positions in items; kept at most half full.
struct Object::Index {
  struct Slot {
    std::size_t hash = 0;
    std::size_t position = 0;  // in items, plus one; 0 marks a free slot
  };
  std::vector<Slot> slots;

  void add(std::size_t position, std::size_t hash) {
    const std::size_t mask = slots.size() - 1;
    std::size_t s = hash & mask;
    while (slots[s].position != 0) s = (s + 1) & mask;
    slots[s] = Slot{hash, position + 1};
  }
};

Object::Object() = default;
Object::Object(const Object& other)
    : items(other.items), index(other.index ? std::make_unique<Index>(*other.index) : nullptr) {}
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    Object copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

std::size_t Object::position_of(std::string_view key, std::size_t hash) const {
  if (!index) {
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].first == key) return i;
    return items.size();
  }
  const std::vector<Index::Slot>& slots = index->slots;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const Index::Slot& slot = slots[s];
    if (slot.position == 0) return items.size();
    if (slot.hash == hash && items[slot.position - 1].first == key) return slot.position - 1;
  }
}

void Object::rebuild_index() {
  std::size_t size = 64;
  while (size < items.size() * 2) size *= 2;
  if (!index) index = std::make_unique<Index>();
  index->slots.assign(size, Index::Slot{});
  for (std::size_t i = 0; i < items.size(); ++i) index->add(i, hash_key(items[i].first));
}

void Object::set(std::string key, Value value) { insert(std::move(key), std::move(value)); }

void Object::insert(std::string&& key, Value&& value) {
  const std::size_t hash = index ? hash_key(key) : 0;
  const std::size_t at = position_of(key, hash);
  if (at < items.size()) {
    items[at].second = std::move(value);
    return;
  }
  items.emplace_back(std::move(key), std::move(value));
  if (index && items.size() * 2 <= index->slots.size()) {
    index->add(items.size() - 1, hash);
  } else if (items.size() >= INDEX_FROM) {
    rebuild_index();
  }
}

const Value* Object::find(std::string_view key) const {
  const std::size_t at = position_of(key, index ? hash_key(key) : 0);
  return at < items.size() ? &items[at].second : nullptr;
}

bool Object::operator==(const Object& other) const { return items == other.items; }

// --- Value ----------------------------------------------------------------------------

namespace {
// How many destructors of arrays and objects are running on this thread. Past a depth
// that any stack bears, the rest of a value is taken apart with a heap stack instead.
thread_local int DESTROYING = 0;
constexpr int RECURSIVE_DESTROY_LIMIT = 200;
}  // namespace

template <typename Source>
void Value::adopt(Source&& other) {
  kind = other.kind;
  switch (kind) {
    case Kind::null:
      break;
    case Kind::boolean:
      boolean = other.boolean;
      break;
    case Kind::u64:
      u64 = other.u64;
      break;
    case Kind::i64:
      i64 = other.i64;
      break;
    case Kind::number:
      number = other.number;
      break;
    case Kind::string:
      new (&string) std::string(std::forward<Source>(other).string);
      break;
    case Kind::array:
      new (&array) Array(std::forward<Source>(other).array);
      break;
    case Kind::object:
      new (&object) Object(std::forward<Source>(other).object);
      break;
  }
}

Value::Value(const Value& other) { adopt(other); }

Value::Value(Value&& other) noexcept { take(std::move(other)); }

void Value::take(Value&& other) noexcept { adopt(std::move(other)); }

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (kind == Kind::array || kind == Kind::object) {
    // other may live inside this value (an element being hoisted): take it out first.
    Value taken(std::move(other));
    destroy();
    take(std::move(taken));
  } else {
    destroy();
    take(std::move(other));
  }
  return *this;
}

void Value::take_containers(Value& value, std::vector<Value>& pending) {
  const auto take = [&](Value& child) {
    if ((child.is_array() && !child.array.empty()) || (child.is_object() && !child.object.empty()))
      pending.push_back(std::move(child));
  };
  if (value.is_array()) {
    for (Value& child : value.array) take(child);
  } else if (value.is_object()) {
    for (Object::Member& member : value.object.items) take(member.second);
  }
}

void Value::release() {
  ++DESTROYING;
  if (DESTROYING > RECURSIVE_DESTROY_LIMIT) {
    std::vector<Value> pending;
    take_containers(*this, pending);
    while (!pending.empty()) {
      Value last = std::move(pending.back());
      pending.pop_back();
      take_containers(last, pending);
    }
  }
  // The children go while the count still includes this level.
  if (kind == Kind::array)
    array.~Array();
  else
    object.~Object();
  kind = Kind::null;
  --DESTROYING;
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? object.find(key) : nullptr;
}

bool Value::operator==(const Value& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return boolean == other.boolean;
    case Kind::u64:
      return u64 == other.u64;
    case Kind::i64:
      return i64 == other.i64;
    // Bitwise for doubles: 0.0 and -0.0 differ, and a NaN equals the same NaN.
    case Kind::number:
      return std::memcmp(&number, &other.number, sizeof number) == 0;
    case Kind::string:
      return string == other.string;
    case Kind::array:
      return array == other.array;
    case Kind::object:
      return object == other.object;
  }
  return false;
}

// --- Reading and writing --------------------------------------------------------------

std::optional<Value> read(std::string_view text) { return detail::Reader(text).read_text(); }

std::optional<Rewritten> rewrite(std::string_view text, std::span<const std::string_view> path) {
  Rewritten rewritten;
  // Written text is hardly ever longer than what was read; room for that, made once.
  rewritten.text.reserve(text.size() + 64);
  Rewriter::Outcome outcome;
  std::optional<std::pair<std::size_t, std::size_t>> found;
  {
    Rewriter rewriter(text, path, rewritten.text);
    outcome = rewriter.run();
    found = rewriter.found;
  }
  if (outcome == Rewriter::Outcome::written) {
    if (found) {
      const auto [from, to] = *found;
      rewritten.found = read(std::string_view(rewritten.text).substr(from, to - from));
    }
    return rewritten;
  }
  if (outcome == Rewriter::Outcome::unreadable) return std::nullopt;
  // A repeated key moves members: only the value itself can say where they go.
  rewritten = Rewritten{};
  std::optional<Value> value = read(text);
  if (!value) return std::nullopt;
  const Value* at = &*value;
  for (std::string_view key : path) {
    at = at->find(key);
    if (!at) break;
  }
  if (at) rewritten.found = *at;
  rewritten.text = write(*value);
  return rewritten;
}

std::string write(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

void write(const Value& value, std::string& out) {
  Sink sink(out);
  std::vector<Frame> stack;
  const Value* next = &value;
  while (true) {
    if (next) {
      if (const Array* a = next->as_array()) {
        sink.put('[');
        stack.push_back(Frame{a, nullptr, 0});
      } else if (const Object* o = next->as_object()) {
        sink.put('{');
        stack.push_back(Frame{nullptr, o, 0});
      } else {
        write_scalar(*next, sink);
      }
      next = nullptr;
    }
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (top.array) {
      if (top.next == top.array->size()) {
        sink.put(']');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) sink.put(',');
      next = &(*top.array)[top.next++];
    } else {
      const std::vector<Object::Member>& members = top.object->members();
      if (top.next == members.size()) {
        sink.put('}');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) sink.put(',');
      const Object::Member& member = members[top.next++];
      write_string(member.first, sink);
      sink.put(':');
      next = &member.second;
    }
  }
}

namespace {

// The end of the written value that starts at i. Written text has no blanks, and only
// its strings can hold the structural characters, escaped or not.
std::size_t skip_written(std::string_view text, std::size_t i) {
  std::size_t depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (depth == 0) return std::min(i + 1, text.size());
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;  // the end of the container around the value
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ':')) {
      return i;
    }
  }
  return text.size();
}

}  // namespace

std::vector<WrittenPart> written_parts(std::string_view written) {
  std::vector<WrittenPart> parts;
  if (written.size() < 2 || (written.front() != '[' && written.front() != '{')) return parts;
  const bool object = written.front() == '{';
  std::size_t i = 1;
  while (i < written.size() && written[i] != ']' && written[i] != '}') {
    WrittenPart part;
    if (object) {
      const std::size_t key_end = skip_written(written, i);
      part.key = written.substr(i, key_end - i);
      i = key_end + 1;  // past the ':'
    }
    const std::size_t value_end = skip_written(written, i);
    part.value = written.substr(i, value_end - i);
    parts.push_back(part);
    i = value_end;
    if (i < written.size() && written[i] == ',') ++i;
  }
  return parts;
}

}  // namespace json
