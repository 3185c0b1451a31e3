// The strict reader: a text to a value, with scratch stacks shared by all levels so that
// each finished array or object takes one allocation of the exact size.

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "json/block.h"
#include "json/bytes.h"
#include "json/json.h"
#include "json/number.h"
#include "text/text.h"

namespace json {

namespace {

using detail::Block;
using detail::Kind;
using detail::Rep;
using text::utf8_length;

void append_utf8(std::uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
    return;
  }
  char bytes[4];
  out.append(bytes, detail::encode_utf8(code, bytes));
}

// The reader's stack of representations, shared by all levels, in a block with room for
// an array's header in front, so that a large array can take the block whole. The first
// LOCAL items live in the reader itself, so a small document allocates no stack; beyond
// them the block grows by realloc, which may move only what is trivially copyable.
template <typename T, std::size_t LOCAL>
class Scratch {
  static_assert(std::is_trivially_copyable_v<T>, "moved as bytes by realloc");

 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (raw != local) std::free(raw);
  }

  std::size_t size() const { return count; }
  T* at(std::size_t i) { return reinterpret_cast<T*>(raw + HEAD) + i; }
  T& push() {
    if (count == capacity) grow();
    return *new (at(count++)) T();
  }
  // Forgets the items from base on, which became values elsewhere.
  void forget_from(std::size_t base) { count = base; }

  // Hands the whole block, holding exactly the n items, to an array; the stack is empty
  // after. Only for more items than the reader holds itself.
  Block* take_block() {
    if (capacity - count > count / 4) {
      raw = reallocate(raw, HEAD + count * sizeof(T));
      capacity = count;
    }
    Block* block = reinterpret_cast<Block*>(raw);
    block->size = count;
    block->capacity = capacity;
    block->index = nullptr;
    raw = local;
    count = 0;
    capacity = LOCAL;
    return block;
  }

 private:
  static constexpr std::size_t HEAD = sizeof(Block);
  static unsigned char* reallocate(unsigned char* block, std::size_t bytes) {
    void* moved = std::realloc(block, bytes);
    if (moved == nullptr) throw std::bad_alloc();
    return static_cast<unsigned char*>(moved);
  }
  void grow() {
    const std::size_t more = capacity * 2;
    if (raw == local) {
      unsigned char* block = reallocate(nullptr, HEAD + more * sizeof(T));
      std::memcpy(block + HEAD, local + HEAD, count * sizeof(T));
      raw = block;
    } else {
      raw = reallocate(raw, HEAD + more * sizeof(T));
    }
    capacity = more;
  }

  alignas(Block) alignas(T) unsigned char local[HEAD + LOCAL * sizeof(T)];
  unsigned char* raw = local;
  std::size_t count = 0;
  std::size_t capacity = LOCAL;
};

// An array of at least this many elements, when it is all the reader's stack holds,
// takes the stack's block instead of a copy of it.
constexpr std::size_t TAKE_BLOCK_FROM = 4096;
static_assert(TAKE_BLOCK_FROM > 32, "the block taken is never the reader's own");

}  // namespace

namespace detail {

class Reader {
 public:
  explicit Reader(std::string_view text) : p(text.data()), end(text.data() + text.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // After a failure the stacks still hold what was read: made values, they go.
  ~Reader() {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const Value dropped(*values.at(i));
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      const Value name(members.at(i)->name);
      const Value content(members.at(i)->content);
    }
  }

  std::optional<Value> read_text() {
    Rep rep{};
    skip_blanks();
    if (!read_value(rep, 0)) return std::nullopt;
    Value value(rep);
    skip_blanks();
    if (p != end) return std::nullopt;
    return value;
  }

 private:
  using Member = Object::Member;
  struct MemberRep {
    Rep name;  // always a string
    Rep content;
  };

  // Fills out, which is still null (all zero).
  template <typename T>
  static void put(Rep& out, T v, Kind kind) {
    std::memcpy(out.bytes, &v, sizeof v);
    out.kind = kind;
  }

  static std::string_view string_of(const Rep& rep) {
    if (rep.kind == Kind::short_string)
      return {reinterpret_cast<const char*>(rep.bytes),
              rep.short_size & ~std::size_t{Value::PLAIN}};
    const detail::TextBlock* text;
    std::memcpy(&text, rep.bytes, sizeof text);
    return {reinterpret_cast<const char*>(text + 1), text->size};
  }

  // Short strings have their unused bytes zero, so equal strings have equal bytes.
  static bool same_string(const Rep& a, const Rep& b) {
    if (a.kind == Kind::short_string && b.kind == Kind::short_string)
      return std::memcmp(&a, &b, sizeof(Rep)) == 0;
    return string_of(a) == string_of(b);
  }

  // Hot loops step a local cursor: a char read may alias the member p, which would
  // force p to memory on every byte.
  void skip_blanks() { p = detail::skip_blanks(p, end); }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0)
      return false;
    p += word.size();
    return true;
  }

  // depth counts the arrays and objects around the value.
  bool read_value(Rep& out, int depth) {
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
        put(out, true, Kind::boolean);
        return true;
      case 'f':
        if (!literal("false")) return false;
        put(out, false, Kind::boolean);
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

  bool read_array(Rep& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p;  // '['
    const std::size_t base = values.size();
    skip_blanks();
    if (p < end && *p == ']') {
      ++p;
      put(out, static_cast<Block*>(nullptr), Kind::array);
      return true;
    }
    while (true) {
      skip_blanks();
      if (p < end && is_container(*p)) {
        // Nested levels push onto values themselves: read into a representation of our own.
        Rep element{};
        if (!read_value(element, depth)) return false;
        values.push() = element;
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
      const std::size_t n = values.size() - base;
      Block* block;
      if (base == 0 && n >= TAKE_BLOCK_FROM) {
        // The representations become values where they lie.
        block = values.take_block();
        Rep* reps = reinterpret_cast<Rep*>(block + 1);
        for (std::size_t i = 0; i < n; ++i) {
          const Rep rep = reps[i];
          new (static_cast<void*>(reps + i)) Value(rep);
        }
      } else {
        block = static_cast<Block*>(allocate(sizeof(Block) + n * sizeof(Value)));
        block->size = n;
        block->capacity = n;
        block->index = nullptr;
        Value* items = items_of<Value>(block);
        for (std::size_t i = 0; i < n; ++i) new (items + i) Value(*values.at(base + i));
        values.forget_from(base);
      }
      put(out, block, Kind::array);
      return true;
    }
  }

  bool read_object(Rep& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p;  // '{'
    const std::size_t base = members.size();
    skip_blanks();
    if (p < end && *p == '}') {
      ++p;
      put(out, static_cast<Block*>(nullptr), Kind::object);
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
        Rep value{};
        if (!read_value(value, depth)) return false;
        members.at(at)->content = value;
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
      put(out, finish_object(base), Kind::object);
      return true;
    }
  }

  // Makes the members from base on an object's block, a repeated key keeping its first
  // place and taking the last value.
  Block* finish_object(std::size_t base) {
    const std::size_t n = members.size() - base;
    Object object;
    object.grow(n);
    Block& block = *object.block;
    Member* items = object.items();
    if (n < INDEX_FROM && distinct_keys(base)) {
      // The common case: a small object without a repeated key, taken whole.
      for (std::size_t i = 0; i < n; ++i) {
        const MemberRep& member = *members.at(base + i);
        new (items + i) Member(member.name, member.content);
      }
      block.size = n;
      members.forget_from(base);
      return std::exchange(object.block, nullptr);
    }
    if (n >= INDEX_FROM) block.index = new ObjectIndex(n);
    for (std::size_t i = base; i < base + n; ++i) {
      const MemberRep& member = *members.at(i);
      const std::string_view key = string_of(member.name);
      const std::size_t hash = block.index ? hash_key(key) : 0;
      const std::size_t position = object.position_of(key, hash);
      if (position < block.size) {
        items[position].content = Value(member.content);
        const Value dropped(member.name);
        continue;
      }
      new (items + block.size) Member(member.name, member.content);
      if (block.index) block.index->add(block.size, hash);
      ++block.size;
    }
    members.forget_from(base);
    return std::exchange(object.block, nullptr);
  }

  bool distinct_keys(std::size_t base) {
    // One bit for each short key's hash: a key is compared with the ones before it only
    // when its bit was taken (or it is long, which no short key equals).
    std::uint64_t taken = 0;
    for (std::size_t i = base; i < members.size(); ++i) {
      const Rep& key = members.at(i)->name;
      if (key.kind == Kind::short_string) {
        constexpr std::uint64_t MIX = 0x9E3779B97F4A7C15ULL;
        std::uint64_t low, high;
        std::memcpy(&low, key.bytes, 8);
        std::memcpy(&high, key.bytes + Value::SHORT_MAX - 8, 8);
        const std::uint64_t bit = std::uint64_t{1} << (((low ^ high * MIX) * MIX) >> 58);
        if ((taken & bit) == 0) {
          taken |= bit;
          continue;
        }
      }
      for (std::size_t j = base; j != i; ++j)
        if (same_string(members.at(j)->name, key)) return false;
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
  bool read_string_value(Rep& out) {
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
          out = Value::string_rep(std::string_view(start, n), plain);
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
    out = Value::string_rep(decoded);
    return true;
  }

  // A short string from the text, whose sixteen bytes from start may all be read.
  static void make_short(Rep& out, const char* start, std::size_t n, bool plain) {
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
      std::memcpy(out.bytes, &low, 8);
      std::memcpy(out.bytes + 8, &high, Value::SHORT_MAX - 8);
      out.short_size = static_cast<unsigned char>(n | (plain ? Value::PLAIN : 0));
      out.kind = Kind::short_string;
    } else {
      out = Value::string_rep(std::string_view(start, n), plain);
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

  bool read_number(Rep& out) {
    const std::optional<NumberText> text = scan_number(p, end);
    if (!text) return false;
    p = text->end;
    const Number number = convert_number(*text);
    switch (number.kind) {
      case Number::Kind::u64:
        put(out, number.u64, Kind::u64);
        return true;
      case Number::Kind::i64:
        put(out, number.i64, Kind::i64);
        return true;
      case Number::Kind::number:
        put(out, number.number, Kind::number);
        return true;
      case Number::Kind::big_integer:
        out = Value::big_integer_rep(
            std::string_view(text->begin, static_cast<std::size_t>(text->end - text->begin)));
        return true;
      case Number::Kind::out_of_range:
        break;
    }
    return false;
  }

  const char* p;
  const char* end;
  Scratch<Rep, 32> values;
  Scratch<MemberRep, 32> members;
  std::string decoded;  // a string with escapes, decoded
};

}  // namespace detail

std::optional<Value> read(std::string_view text) { return detail::Reader(text).read_text(); }

}  // namespace json
