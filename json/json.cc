#include "json/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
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

namespace detail {

struct ObjectIndex {
  // Open addressing over positions in the members; kept at most half full.
  struct Slot {
    std::size_t hash = 0;
    std::size_t position = 0;  // in the members, plus one; 0 marks a free slot
  };
  std::vector<Slot> slots;

  explicit ObjectIndex(std::size_t count) {
    std::size_t size = 64;
    while (size < count * 2) size *= 2;  // a quarter to a half full
    slots.assign(size, Slot{});
  }
  void add(std::size_t position, std::size_t hash) {
    const std::size_t mask = slots.size() - 1;
    std::size_t s = hash & mask;
    while (slots[s].position != 0) s = (s + 1) & mask;
    slots[s] = Slot{hash, position + 1};
  }
};

struct ObjectBlock {
  std::size_t size;
  std::size_t capacity;
  ObjectIndex* index;  // made only for larger objects
  std::size_t unused;  // keeps the header a whole number of values
};

}  // namespace detail

namespace {

using detail::ArrayBlock;
using detail::ObjectBlock;
using detail::ObjectIndex;
using detail::TextBlock;

// Blocks are plain heap memory: values and members hold no pointer into themselves,
// so a block is moved as bytes, by realloc or memcpy.
void* allocate(std::size_t bytes) {
  void* block = std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* reallocate(void* block, std::size_t bytes) {
  void* moved = std::realloc(block, bytes);
  if (moved == nullptr) throw std::bad_alloc();
  return moved;
}

// Moves n values or members to uninitialised memory at to; the ones at from are
// left to be forgotten, not destroyed.
template <typename T>
void relocate(T* to, T* from, std::size_t n) {
  if (n > 0) std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(T));
}

// The reader's stack of elements or members, shared by all levels, in a block with room
// for an array's header in front, so that a large array can take the block whole.
template <typename T>
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    for (std::size_t i = 0; i < count; ++i) at(i)->~T();
    std::free(raw);
  }

  std::size_t size() const { return count; }
  T* at(std::size_t i) { return reinterpret_cast<T*>(raw + HEAD) + i; }
  T& push() {
    if (count == capacity) grow();
    return *new (at(count++)) T();
  }
  // Forgets the items from base on, which were moved elsewhere as bytes.
  void forget_from(std::size_t base) { count = base; }

  // Hands the whole block, holding exactly the n items, to an array; the stack is empty after.
  ArrayBlock* take_block() {
    if (capacity - count > count / 4) {
      raw = static_cast<unsigned char*>(reallocate(raw, HEAD + count * sizeof(T)));
      capacity = count;
    }
    ArrayBlock* block = reinterpret_cast<ArrayBlock*>(raw);
    block->size = count;
    block->capacity = capacity;
    raw = nullptr;
    count = capacity = 0;
    return block;
  }

 private:
  static constexpr std::size_t HEAD = sizeof(ArrayBlock);
  void grow() {
    const std::size_t more = capacity < 32 ? 32 : capacity * 2;
    raw = static_cast<unsigned char*>(reallocate(raw, HEAD + more * sizeof(T)));
    capacity = more;
  }

  unsigned char* raw = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;
};

// An array of at least this many elements, when it is all the reader's stack holds,
// takes the stack's block instead of a copy of it.
constexpr std::size_t TAKE_BLOCK_FROM = 4096;

}  // namespace

// --- Reading ------------------------------------------------------------------------

namespace detail {

class Reader {
 public:
  explicit Reader(std::string_view text) : p(text.data()), end(text.data() + text.size()) {}

  std::optional<Value> read_text() {
    Value value;
    skip_blanks();
    if (!read_value(value, 0)) return std::nullopt;
    skip_blanks();
    if (p != end) return std::nullopt;
    return value;
  }

 private:
  using Member = Object::Member;

  // Each gives a value read into out, which is still null.
  static Array& make_array(Value& out) {
    new (out.storage) Array();
    out.kind = Value::Kind::array;
    return *out.payload<Array>();
  }
  static Object& make_object(Value& out) {
    new (out.storage) Object();
    out.kind = Value::Kind::object;
    return *out.payload<Object>();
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
        return read_string_value(out);
      case 't':
        if (!literal("true")) return false;
        out.put(true, Value::Kind::boolean);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out.put(false, Value::Kind::boolean);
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
        values.push() = std::move(element);
      } else if (!read_value(values.push(), depth)) {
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
      Array& array = make_array(out);
      const std::size_t n = values.size() - base;
      if (base == 0 && n >= TAKE_BLOCK_FROM) {
        array.block = values.take_block();
      } else {
        array.block = static_cast<ArrayBlock*>(allocate(sizeof(ArrayBlock) + n * sizeof(Value)));
        array.block->size = n;
        array.block->capacity = n;
        relocate(array.begin(), values.at(base), n);
        values.forget_from(base);
      }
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
      if (!read_string_value(members.push().name)) return false;
      skip_blanks();
      if (p == end || *p != ':') return false;
      ++p;
      skip_blanks();
      if (p < end && is_container(*p)) {
        Value value;
        if (!read_value(value, depth)) return false;
        members.at(at)->content = std::move(value);
      } else if (!read_value(members.at(at)->content, depth)) {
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
      finish_object(make_object(out), base);
      return true;
    }
  }

  // Moves the members from base on into the object, a repeated key keeping its first
  // place and taking the last value.
  void finish_object(Object& object, std::size_t base) {
    const std::size_t n = members.size() - base;
    object.grow(n);
    ObjectBlock& block = *object.block;
    Member* items = object.items();
    if (n < INDEX_FROM && distinct_keys(base)) {
      // The common case: a small object without a repeated key, taken whole.
      relocate(items, members.at(base), n);
      block.size = n;
      members.forget_from(base);
      return;
    }
    if (n >= INDEX_FROM) block.index = new ObjectIndex(n);
    for (std::size_t i = base; i < base + n; ++i) {
      Member& member = *members.at(i);
      const std::string_view key = member.key();
      const std::size_t hash = block.index ? hash_key(key) : 0;
      const std::size_t position = object.position_of(key, hash);
      if (position < block.size) {
        items[position].content = std::move(member.content);
        member.~Member();
        continue;
      }
      relocate(items + block.size, &member, 1);
      if (block.index) block.index->add(block.size, hash);
      ++block.size;
    }
    members.forget_from(base);
  }

  bool distinct_keys(std::size_t base) {
    for (std::size_t i = base; i < members.size(); ++i) {
      const Value& key = members.at(i)->name;
      for (std::size_t j = base; j != i; ++j)
        if (members.at(j)->name.same_string(key)) return false;
    }
    return true;
  }

  // At the backslash of an escape; appends the character it stands for.
  bool read_escape(std::string& out) {
    const std::uint32_t code = escape_code(p, end);
    if (code == BAD_ESCAPE) return false;
    append_utf8(code, out);
    return true;
  }

  // At the opening quotation mark: reads the string into out, which is still null.
  bool read_string_value(Value& out) {
    ++p;  // '"'
    const char* const start = p;
    bool plain = true;
    while (true) {
      p += plain_run(p, end);
      if (p == end) return false;
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        const std::size_t n = static_cast<std::size_t>(p - start);
        ++p;
        if (n <= Value::SHORT_MAX && end - start >= 16)
          make_short(out, start, n, plain);
        else
          out.make_string(std::string_view(start, n), plain);
        return true;
      }
      if (c == '\\') break;
      if (c < 0x80) return false;  // a control character
      const std::size_t length = utf8_length(p, end);
      if (length == 0) return false;
      p += length;
      plain = false;
    }
    if (!read_escaped(start)) return false;
    out.make_string(decoded);
    return true;
  }

  // A short string from the text, whose sixteen bytes from start may all be read.
  static void make_short(Value& out, const char* start, std::size_t n, bool plain) {
    if constexpr (std::endian::native == std::endian::little) {
      std::uint64_t low;
      std::uint64_t high;
      std::memcpy(&low, start, 8);
      std::memcpy(&high, start + 8, 8);
      if (n < 8) {
        low = n == 0 ? 0 : low & (~std::uint64_t{0} >> (64 - 8 * n));
        high = 0;
      } else {
        high = n == 8 ? 0 : high & (~std::uint64_t{0} >> (64 - 8 * (n - 8)));
      }
      std::memcpy(out.storage, &low, 8);
      std::memcpy(out.storage + 8, &high, Value::SHORT_MAX - 8);
      out.short_size = static_cast<unsigned char>(n | (plain ? Value::PLAIN : 0));
      out.kind = Value::Kind::short_string;
    } else {
      out.make_string(std::string_view(start, n), plain);
    }
  }

  // Within a string that starts at start, at its first escape: decodes the string into
  // decoded and reads past the closing quotation mark.
  bool read_escaped(const char* start) {
    decoded.assign(start, static_cast<std::size_t>(p - start));
    const char* run = p;  // bytes not yet copied to decoded
    while (true) {
      p += plain_run(p, end);
      if (p == end) return false;
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        decoded.append(run, static_cast<std::size_t>(p - run));
        ++p;
        return true;
      }
      if (c == '\\') {
        decoded.append(run, static_cast<std::size_t>(p - run));
        if (!read_escape(decoded)) return false;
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
        out.put(number.u64, Value::Kind::u64);
        return true;
      case Number::Kind::i64:
        out.put(number.i64, Value::Kind::i64);
        return true;
      case Number::Kind::number:
        out.put(number.number, Value::Kind::number);
        return true;
      case Number::Kind::out_of_range:
        break;
    }
    return false;
  }

  const char* p;
  const char* end;
  Scratch<Value> values;
  Scratch<Member> members;
  std::string decoded;  // a string with escapes, decoded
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

void write_string(std::string_view text, Sink& sink) {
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
        write_string(key, key_sink);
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
  const Value* elements = nullptr;  // of an array, or nullptr for an object
  const Object::Member* members = nullptr;
  bool object = false;
  std::size_t size = 0;
  std::size_t next = 0;
};

}  // namespace

// --- Array ----------------------------------------------------------------------------

Array::Array(std::initializer_list<Value> values) {
  reserve(values.size());
  for (const Value& value : values) {
    new (end()) Value(value);
    ++block->size;
  }
}

Array::Array(const Array& other) {
  reserve(other.size());
  for (const Value& value : other) {
    new (end()) Value(value);
    ++block->size;
  }
}

Array& Array::operator=(const Array& other) {
  if (this != &other) *this = Array(other);
  return *this;
}

Array& Array::operator=(Array&& other) noexcept {
  if (this != &other) {
    // other may live inside this array: it is taken before this one goes.
    Array old(std::move(*this));
    block = std::exchange(other.block, nullptr);
  }
  return *this;
}

Array::~Array() {
  if (!block) return;
  for (Value& value : *this) value.~Value();
  std::free(block);
}

void Array::reserve(std::size_t n) {
  if (n <= (block ? block->capacity : 0)) return;
  const bool fresh = block == nullptr;
  block = static_cast<ArrayBlock*>(reallocate(block, sizeof(ArrayBlock) + n * sizeof(Value)));
  if (fresh) block->size = 0;
  block->capacity = n;
}

void Array::push_back(Value value) {
  const std::size_t n = size();
  if (n == (block ? block->capacity : 0)) reserve(n < 4 ? 4 : n * 2);
  new (end()) Value(std::move(value));
  ++block->size;
}

bool Array::operator==(const Array& other) const {
  return size() == other.size() && std::equal(begin(), end(), other.begin());
}

// --- Object ---------------------------------------------------------------------------

Object::Member* Object::items() const {
  return block ? reinterpret_cast<Member*>(block + 1) : nullptr;
}

std::size_t Object::size() const { return block ? block->size : 0; }

std::span<const Object::Member> Object::members() const { return {items(), size()}; }

void Object::grow(std::size_t n) {
  if (n <= (block ? block->capacity : 0)) return;
  const bool fresh = block == nullptr;
  block = static_cast<ObjectBlock*>(reallocate(block, sizeof(ObjectBlock) + n * sizeof(Member)));
  if (fresh) {
    block->size = 0;
    block->index = nullptr;
  }
  block->capacity = n;
}

void Object::reserve(std::size_t n) { grow(n); }

Object::Object(const Object& other) {
  if (!other.block) return;
  grow(other.size());
  const Member* from = other.items();
  Member* to = items();
  for (std::size_t i = 0; i < other.size(); ++i) {
    new (&to[i]) Member(from[i]);
    ++block->size;
  }
  if (other.block->index) block->index = new ObjectIndex(*other.block->index);
}

Object& Object::operator=(const Object& other) {
  if (this != &other) *this = Object(other);
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    Object old(std::move(*this));
    block = std::exchange(other.block, nullptr);
  }
  return *this;
}

Object::~Object() {
  if (!block) return;
  Member* members = items();
  for (std::size_t i = 0; i < block->size; ++i) members[i].~Member();
  delete block->index;
  std::free(block);
}

std::size_t Object::position_of(std::string_view key, std::size_t hash) const {
  const std::size_t count = size();
  const Member* members = items();
  if (!block || !block->index) {
    for (std::size_t i = 0; i < count; ++i)
      if (members[i].key() == key) return i;
    return count;
  }
  const std::vector<ObjectIndex::Slot>& slots = block->index->slots;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const ObjectIndex::Slot& slot = slots[s];
    if (slot.position == 0) return count;
    if (slot.hash == hash && members[slot.position - 1].key() == key) return slot.position - 1;
  }
}

void Object::rebuild_index() {
  delete block->index;
  block->index = nullptr;
  block->index = new ObjectIndex(block->size);
  const Member* members = items();
  for (std::size_t i = 0; i < block->size; ++i) block->index->add(i, hash_key(members[i].key()));
}

void Object::set(std::string_view key, Value value) {
  const bool indexed = block && block->index;
  const std::size_t hash = indexed ? hash_key(key) : 0;
  const std::size_t at = position_of(key, hash);
  if (at < size()) {
    items()[at].content = std::move(value);
    return;
  }
  // The key is copied first: it may be a view of a short string in this very block.
  Value name(key);
  const std::size_t n = size();
  if (n == (block ? block->capacity : 0)) grow(n < 4 ? 4 : n * 2);
  Member* member = new (&items()[n]) Member();
  member->name = std::move(name);
  member->content = std::move(value);
  ++block->size;
  if (indexed && block->size * 2 <= block->index->slots.size()) {
    block->index->add(n, hash);
  } else if (block->size >= INDEX_FROM) {
    rebuild_index();
  }
}

const Value* Object::find(std::string_view key) const {
  const std::size_t at = position_of(key, block && block->index ? hash_key(key) : 0);
  return at < size() ? &items()[at].content : nullptr;
}

bool Object::operator==(const Object& other) const {
  if (size() != other.size()) return false;
  const Member* a = items();
  const Member* b = other.items();
  for (std::size_t i = 0; i < size(); ++i)
    if (a[i].key() != b[i].key() || !(a[i].content == b[i].content)) return false;
  return true;
}

// --- Value ----------------------------------------------------------------------------

static_assert(sizeof(void*) != 8 || sizeof(Value) == 16, "a value is 16 bytes");
static_assert(sizeof(Array) == sizeof(void*) && sizeof(Object) == sizeof(void*));
static_assert(sizeof(ArrayBlock) % alignof(Value) == 0 &&
              sizeof(ObjectBlock) % alignof(Value) == 0);

namespace {
// How many destructors of arrays and objects are running on this thread. Past a depth
// that any stack bears, the rest of a value is taken apart with a heap stack instead.
thread_local int DESTROYING = 0;
constexpr int RECURSIVE_DESTROY_LIMIT = 200;
}  // namespace

void Value::make_string(std::string_view s) {
  make_string(s, plain_run(s.data(), s.data() + s.size()) == s.size());
}

void Value::make_string(std::string_view s, bool plain) {
  if (s.size() <= SHORT_MAX) {
    std::memset(static_cast<void*>(this), 0, sizeof(Value));
    if (!s.empty()) std::memcpy(storage, s.data(), s.size());
    short_size = static_cast<unsigned char>(s.size() | (plain ? PLAIN : 0));
    kind = Kind::short_string;
    return;
  }
  TextBlock* text = static_cast<TextBlock*>(allocate(sizeof(TextBlock) + s.size()));
  text->size = s.size();
  std::memcpy(text + 1, s.data(), s.size());
  put(text, Kind::long_string);
}

Value::Value(const Value& other) {
  switch (other.kind) {
    case Kind::long_string:
      make_string(other.string_view());
      break;
    case Kind::array:
      new (storage) Array(*other.payload<Array>());
      kind = Kind::array;
      break;
    case Kind::object:
      new (storage) Object(*other.payload<Object>());
      kind = Kind::object;
      break;
    default:
      std::memcpy(static_cast<void*>(this), &other, sizeof(Value));
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // other may live inside this value (an element being hoisted): take it out first.
  Value taken(std::move(other));
  if (kind >= Kind::long_string) release();
  std::memcpy(static_cast<void*>(this), &taken, sizeof(Value));
  taken.kind = Kind::null;
  return *this;
}

void Value::take_containers(Value& value, std::vector<Value>& pending) {
  const auto take = [&](Value& child) {
    if ((child.is_array() && !child.payload<Array>()->empty()) ||
        (child.is_object() && !child.payload<Object>()->empty()))
      pending.push_back(std::move(child));
  };
  if (value.is_array()) {
    for (Value& child : *value.payload<Array>()) take(child);
  } else if (value.is_object()) {
    Object& object = *value.payload<Object>();
    for (std::size_t i = 0; i < object.size(); ++i) take(object.items()[i].content);
  }
}

void Value::release() {
  if (kind == Kind::long_string) {
    std::free(*payload<TextBlock*>());
    kind = Kind::null;
    return;
  }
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
    payload<Array>()->~Array();
  else
    payload<Object>()->~Object();
  kind = Kind::null;
  --DESTROYING;
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? payload<Object>()->find(key) : nullptr;
}

bool Value::operator==(const Value& other) const {
  if (is_string()) return other.is_string() && string_view() == other.string_view();
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return *payload<bool>() == *other.payload<bool>();
    case Kind::u64:
      return *payload<std::uint64_t>() == *other.payload<std::uint64_t>();
    case Kind::i64:
      return *payload<std::int64_t>() == *other.payload<std::int64_t>();
    // Bitwise for doubles: 0.0 and -0.0 differ, and a NaN equals the same NaN.
    case Kind::number:
      return std::memcmp(storage, other.storage, sizeof(double)) == 0;
    case Kind::array:
      return *payload<Array>() == *other.payload<Array>();
    case Kind::object:
      return *payload<Object>() == *other.payload<Object>();
    default:
      return false;
  }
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

namespace detail {

class Writer {
 public:
  static void write(const Value& value, Sink& sink) {
    std::vector<Frame> stack;
    const Value* next = &value;
    while (true) {
      if (next) {
        if (const Array* a = next->as_array()) {
          sink.put('[');
          stack.push_back(Frame{a->begin(), nullptr, false, a->size(), 0});
        } else if (const Object* o = next->as_object()) {
          sink.put('{');
          stack.push_back(Frame{nullptr, o->items(), true, o->size(), 0});
        } else {
          scalar(*next, sink);
        }
        next = nullptr;
      }
      if (stack.empty()) return;
      Frame& top = stack.back();
      if (top.next == top.size) {
        sink.put(top.object ? '}' : ']');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) sink.put(',');
      if (top.object) {
        const Object::Member& member = top.members[top.next++];
        string(member.name, sink);
        sink.put(':');
        next = &member.content;
      } else {
        next = &top.elements[top.next++];
      }
    }
  }

 private:
  static void string(const Value& value, Sink& sink) {
    if (value.kind == Value::Kind::short_string && (value.short_size & Value::PLAIN)) {
      // Nothing to escape: the sixteen bytes go as they are, and the end is cut after.
      const std::size_t n = value.short_size & ~std::size_t{Value::PLAIN};
      char* at = sink.room(sizeof(Value) + 2);
      at[0] = '"';
      std::memcpy(at + 1, &value, sizeof(Value));
      at[n + 1] = '"';
      sink.commit(n + 2);
      return;
    }
    write_string(value.string_view(), sink);
  }

  static void scalar(const Value& value, Sink& sink) {
    switch (value.kind) {
      case Value::Kind::null:
        sink.put("null");
        return;
      case Value::Kind::boolean:
        if (*value.payload<bool>())
          sink.put("true");
        else
          sink.put("false");
        return;
      case Value::Kind::u64:
        write_integer(*value.payload<std::uint64_t>(), sink);
        return;
      case Value::Kind::i64:
        write_integer(*value.payload<std::int64_t>(), sink);
        return;
      case Value::Kind::number:
        write_double(*value.payload<double>(), sink);
        return;
      case Value::Kind::short_string:
      case Value::Kind::long_string:
        string(value, sink);
        return;
      case Value::Kind::array:
      case Value::Kind::object:
        return;  // not scalars
    }
  }
};

}  // namespace detail

void write(const Value& value, std::string& out) {
  Sink sink(out);
  detail::Writer::write(value, sink);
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
