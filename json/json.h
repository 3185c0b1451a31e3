#pragma once
// The JSON value of both programs, with its strict reader and its compact writer.
// Objects keep their members in order; a repeated key keeps its first place and
// takes the last value. write() never emits a line break, so one value is one line.
// Values are plain data: one thread may use each value, or many may read it at once.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

class Value;
namespace detail {
class Reader;
class Writer;
struct ObjectIndex;
// The heap block of an array or an object: this header, then its elements or members.
struct Block {
  std::size_t size;
  std::size_t capacity;
  ObjectIndex* index;  // over a larger object's members; arrays have none
};
// A long string's block, or a big integer's: the size, then the bytes.
struct TextBlock {
  std::size_t size;
};
// Everything from long_string on owns a heap block.
enum class Kind : unsigned char {
  null,
  boolean,
  u64,
  i64,
  number,
  short_string,
  long_string,
  big_integer,  // an integer beyond 64 bits, held as its text
  array,
  object
};
// A value's representation as plain bytes, trivially copyable: what the reader builds
// on its stacks, which grow by realloc, before each becomes a value where it stays. For
// a long string, an array or an object the bytes hold the pointer to its block, and the
// value made from the representation owns that block.
struct Rep {
  alignas(8) unsigned char bytes[14];
  unsigned char short_size;
  Kind kind;
};
}  // namespace detail

// An array's elements, in one heap block; an empty array holds none.
class Array {
 public:
  Array() = default;
  Array(std::initializer_list<Value> values);
  Array(const Array& other);
  Array(Array&& other) noexcept : block(std::exchange(other.block, nullptr)) {}
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;
  ~Array();

  std::size_t size() const { return block ? block->size : 0; }
  bool empty() const { return size() == 0; }
  Value* begin();
  Value* end();
  const Value* begin() const;
  const Value* end() const;
  Value& operator[](std::size_t i);
  const Value& operator[](std::size_t i) const;
  void push_back(Value value);
  // Makes room for n elements in all, so that adding them moves none.
  void reserve(std::size_t n);
  bool operator==(const Array& other) const;

 private:
  friend class Value;
  friend class detail::Reader;
  explicit Array(detail::Block* block) : block(block) {}
  detail::Block* block = nullptr;
};

class Object;

// A tagged union of 16 bytes: fourteen for a number, a pointer or a short string's bytes,
// one for a short string's size and one for the kind. Strings of up to 14 bytes are held
// inline; longer ones, arrays and objects take one heap block each. An integer is a u64
// when it is not negative, an i64 when it is, and beyond both it is a big integer, held
// as its text (one heap block) so that no digit is lost; "-0", fractions and exponents
// are doubles.
class Value {
 public:
  Value() : rep{} {}
  Value(std::nullptr_t) : Value() {}
  Value(bool b) { put(b, Kind::boolean); }
  Value(std::uint64_t n) { put(n, Kind::u64); }
  Value(std::int64_t n) { put(n, Kind::i64); }
  Value(int n) { put(std::int64_t{n}, Kind::i64); }
  Value(double d) { put(d, Kind::number); }
  Value(std::string_view s) : Value(string_rep(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a);
  Value(Object o);
  // The integer that this text is in JSON, when it fits neither u64 nor i64 (else nullopt).
  static std::optional<Value> big_integer(std::string_view text);

  // Copies and comparisons go down level by level on the call stack; values read from
  // text nest at most 127 levels. Destroying and writing take any depth.
  Value(const Value& other);
  // A move takes the representation and leaves other null; an array or an object is
  // made anew in this value's bytes around the block it took.
  Value(Value&& other) noexcept { adopt(other.take()); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (rep.kind >= Kind::long_string) release();
  }

  bool is_null() const { return rep.kind == Kind::null; }
  bool is_bool() const { return rep.kind == Kind::boolean; }
  bool is_u64() const { return rep.kind == Kind::u64; }
  bool is_i64() const { return rep.kind == Kind::i64; }
  bool is_double() const { return rep.kind == Kind::number; }
  bool is_string() const { return rep.kind == Kind::short_string || rep.kind == Kind::long_string; }
  bool is_big_integer() const { return rep.kind == Kind::big_integer; }
  bool is_array() const { return rep.kind == Kind::array; }
  bool is_object() const { return rep.kind == Kind::object; }

  // Each gives nullptr (nullopt for a string) when the value holds another kind.
  const bool* as_bool() const { return is_bool() ? payload<bool>() : nullptr; }
  const std::uint64_t* as_u64() const { return is_u64() ? payload<std::uint64_t>() : nullptr; }
  const std::int64_t* as_i64() const { return is_i64() ? payload<std::int64_t>() : nullptr; }
  const double* as_double() const { return is_double() ? payload<double>() : nullptr; }
  // A short string's view is of the value's own bytes: it lasts while the value is
  // neither changed, moved nor destroyed.
  std::optional<std::string_view> as_string() const {
    if (!is_string()) return std::nullopt;
    return string_view();
  }
  // A big integer's text, as JSON writes it: "-" and its digits, or its digits.
  std::optional<std::string_view> as_big_integer() const {
    if (!is_big_integer()) return std::nullopt;
    return string_view();
  }
  const Array* as_array() const { return is_array() ? payload<Array>() : nullptr; }
  const Object* as_object() const { return is_object() ? payload<Object>() : nullptr; }
  Array* as_array() { return is_array() ? payload<Array>() : nullptr; }
  Object* as_object() { return is_object() ? payload<Object>() : nullptr; }

  // Member of an object by key; nullptr for a missing key or a value that is no object.
  const Value* find(std::string_view key) const;

  // Same kind and same content; u64 5 and i64 5 differ, as do 0.0 and -0.0.
  bool operator==(const Value& other) const;

 private:
  using Kind = detail::Kind;
  static constexpr std::size_t SHORT_MAX = 14;
  // In short_size beside the size: every byte is written as it stands.
  static constexpr unsigned char PLAIN = 0x80;

  friend class Object;
  friend class detail::Reader;  // makes values of the representations it reads
  friend class detail::Writer;

  template <typename T>
  void put(T v, Kind k) {
    new (rep.bytes) T(v);
    rep.short_size = 0;
    rep.kind = k;
  }
  template <typename T>
  const T* payload() const {
    return std::launder(reinterpret_cast<const T*>(rep.bytes));
  }
  template <typename T>
  T* payload() {
    return std::launder(reinterpret_cast<T*>(rep.bytes));
  }
  // The string this value holds, or a big integer's text; it must be one of them.
  std::string_view string_view() const {
    if (rep.kind == Kind::short_string)
      return {reinterpret_cast<const char*>(rep.bytes), rep.short_size & ~std::size_t{PLAIN}};
    const detail::TextBlock* text = *payload<detail::TextBlock*>();
    return {reinterpret_cast<const char*>(text + 1), text->size};
  }
  // Takes over a representation: its block, if it has one, is this value's now.
  explicit Value(const detail::Rep& rep) noexcept { adopt(rep); }
  // Into bytes that hold no object of the value's: makes the payload from a representation.
  void adopt(const detail::Rep& from) noexcept;
  // The representation, leaving this value null without freeing what it owned.
  detail::Rep take() noexcept;
  static detail::Block* block_of(const detail::Rep& rep) {
    detail::Block* block;
    std::memcpy(&block, rep.bytes, sizeof block);
    return block;
  }
  // plain: no byte of s needs an escape or is at or above 0x80. A short string's
  // unused bytes are zero, so that two short strings are equal when their bytes are.
  static detail::Rep string_rep(std::string_view s, bool plain);
  static detail::Rep string_rep(std::string_view s);
  // A big integer's representation, of its text.
  static detail::Rep big_integer_rep(std::string_view text);
  // Ends a long string, an array or an object; deep ones without deep recursion.
  void release();
  static void take_containers(Value& value, std::vector<Value>& pending);

  // The bytes hold a number, a short string or a block's pointer, or provide the storage
  // of the array or object that owns the block.
  detail::Rep rep;
};

// An object's members in stored order, in one heap block with the keys inline.
class Object {
 public:
  class Member {
   public:
    std::string_view key() const { return name.is_string() ? name.string_view() : ""; }
    const Value& value() const { return content; }

    Member() = default;

   private:
    friend class Object;
    friend class Value;
    friend class detail::Reader;
    friend class detail::Writer;
    Member(const detail::Rep& name, const detail::Rep& content) noexcept
        : name(name), content(content) {}
    Value name;  // always a string
    Value content;
  };

  Object() = default;
  Object(const Object& other);
  Object(Object&& other) noexcept : block(std::exchange(other.block, nullptr)) {}
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  // Adds a member, or replaces the value of the one with this key in its place.
  void set(std::string_view key, Value value);
  // The value stored under the key, or nullptr.
  const Value* find(std::string_view key) const;
  std::span<const Member> members() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Makes room for n members in all, so that adding them moves none.
  void reserve(std::size_t n);
  // Same members with the same values in the same order.
  bool operator==(const Object& other) const;

 private:
  explicit Object(detail::Block* block) : block(block) {}
  Member* items() const;
  std::size_t position_of(std::string_view key, std::size_t hash) const;
  void grow(std::size_t n);
  void rebuild_index();
  friend class Value;
  friend class detail::Reader;
  friend class detail::Writer;

  // Members, and for larger objects a hash table over them, so that reading or
  // building an object of n members costs O(n) rather than O(n^2).
  detail::Block* block = nullptr;
};

inline Value::Value(Array a) {
  new (rep.bytes) Array(std::move(a));
  rep.kind = Kind::array;
}
inline Value::Value(Object o) {
  new (rep.bytes) Object(std::move(o));
  rep.kind = Kind::object;
}
inline void Value::adopt(const detail::Rep& from) noexcept {
  // memcpy, not assignment: it makes the number or pointer in the bytes an object there.
  std::memcpy(&rep, &from, sizeof rep);
  // An array or an object is an object of its own, made around the block it owns.
  if (rep.kind == Kind::array)
    new (rep.bytes) Array(block_of(from));
  else if (rep.kind == Kind::object)
    new (rep.bytes) Object(block_of(from));
}
inline detail::Rep Value::take() noexcept {
  detail::Rep taken;
  if (rep.kind == Kind::array || rep.kind == Kind::object) {
    // Read through the array or object that lives here; left behind, it owns nothing.
    detail::Block*& block =
        rep.kind == Kind::array ? payload<Array>()->block : payload<Object>()->block;
    detail::Block* const moved = std::exchange(block, nullptr);
    std::memcpy(taken.bytes, &moved, sizeof moved);
    taken.short_size = rep.short_size;
    taken.kind = rep.kind;
  } else {
    std::memcpy(&taken, &rep, sizeof taken);  // plain data, or a long string's pointer
  }
  rep.kind = Kind::null;
  return taken;
}
inline Value* Array::begin() { return block ? reinterpret_cast<Value*>(block + 1) : nullptr; }
inline Value* Array::end() { return begin() + size(); }
inline const Value* Array::begin() const {
  return block ? reinterpret_cast<const Value*>(block + 1) : nullptr;
}
inline const Value* Array::end() const { return begin() + size(); }
inline Value& Array::operator[](std::size_t i) { return begin()[i]; }
inline const Value& Array::operator[](std::size_t i) const { return begin()[i]; }

// Exactly one value (RFC 8259), or nullopt when the text is unreadable: a text that
// is not valid UTF-8, nests deeper than 127 levels or holds a number with a fraction or
// an exponent beyond the range of a double. An integer of any length reads with all its
// digits. Numbers that underflow read as 0 or a subnormal. A "\u" escape of a
// surrogate without its partner, which JavaScript writes for half a pair, is kept in
// the string in WTF-8's three-byte form (ED A0..BF 80..BF), which valid UTF-8 never holds.
[[nodiscard]] std::optional<Value> read(std::string_view text);

// The compact text of a value. A double that is not finite, which no text can hold,
// is written as null. In strings, a lone surrogate's three-byte form is written as its
// escape, "\u" and four lower-case hex digits; any other sequence that is not valid
// UTF-8 is written as U+FFFD, so that the text always reads back.
[[nodiscard]] std::string write(const Value& value);
// The same, appended to out.
void write(const Value& value, std::string& out);

// A path of keys from a value down through the objects in it, as Value::find would
// follow it step by step; the empty path leads to the value itself.
using Path = std::span<const std::string_view>;

// Where a written value lies in the written text; empty where there is none, as no
// written value is.
struct Span {
  std::size_t begin = 0, end = 0;
  bool empty() const { return begin == end; }
  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

// What rewrite() finds of one value: the text's value itself or, when that is an array,
// one of its elements.
struct Found {
  Span value;
  std::span<const Span> members;  // at each path asked for, in the order asked
};

// Told what rewrite() finds, as its pass leaves each value; written is the text written
// so far, which holds the value. A repeated key makes the pass start again over the
// value that read() builds: start_over() comes first, and everything is told anew.
class Finder {
 public:
  // Whether to go on: after false, the pass looks for nothing more.
  virtual bool found(std::string_view written, const Found& found) = 0;
  virtual void start_over() = 0;

 protected:
  ~Finder() = default;
};

// The text write(*read(text)) gives, without building the value, so that a large text
// costs little more than its written form; nullopt when read() gives nullopt. In the
// same pass it tells finder, when given, where each value lies and where the written
// values at the paths from it lie; paths beyond the first MAX_PATHS are not looked for.
// When it gives nullopt, what finder was told counts for nothing. An object that
// repeats a key is the rare case that builds the value.
inline constexpr std::size_t MAX_PATHS = 16;
[[nodiscard]] std::optional<std::string> rewrite(std::string_view text,
                                                 std::span<const Path> paths = {},
                                                 Finder* finder = nullptr);

// The parts of a text that write() made, found by scanning it rather than reading it
// again: the elements of an array, or the members of an object as the written key
// (quotes included) and the written value. Empty for any other value. The views point
// into the text.
struct WrittenPart {
  std::string_view key;  // empty for an element of an array
  std::string_view value;
};
std::vector<WrittenPart> written_parts(std::string_view written);

}  // namespace json
