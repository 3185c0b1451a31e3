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
// A long string's block: the size, then the bytes.
struct TextBlock {
  std::size_t size;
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
  detail::Block* block = nullptr;
};

class Object;

// A tagged union of 16 bytes: fourteen for a number, a pointer or a short string's bytes,
// one for a short string's size and one for the kind. Strings of up to 14 bytes are held
// inline; longer ones, arrays and objects take one heap block each.
class Value {
 public:
  Value() { kind = Kind::null; }
  Value(std::nullptr_t) : Value() {}
  Value(bool b) { put(b, Kind::boolean); }
  Value(std::uint64_t n) { put(n, Kind::u64); }
  Value(std::int64_t n) { put(n, Kind::i64); }
  Value(int n) { put(std::int64_t{n}, Kind::i64); }
  Value(double d) { put(d, Kind::number); }
  Value(std::string_view s) { make_string(s); }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a);
  Value(Object o);

  // Copies and comparisons go down level by level on the call stack; values read from
  // text nest at most 127 levels. Destroying and writing take any depth.
  Value(const Value& other);
  Value(Value&& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof(Value));
    other.kind = Kind::null;
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind >= Kind::long_string) release();
  }

  bool is_null() const { return kind == Kind::null; }
  bool is_bool() const { return kind == Kind::boolean; }
  bool is_u64() const { return kind == Kind::u64; }
  bool is_i64() const { return kind == Kind::i64; }
  bool is_double() const { return kind == Kind::number; }
  bool is_string() const { return kind == Kind::short_string || kind == Kind::long_string; }
  bool is_array() const { return kind == Kind::array; }
  bool is_object() const { return kind == Kind::object; }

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
  const Array* as_array() const { return is_array() ? payload<Array>() : nullptr; }
  const Object* as_object() const { return is_object() ? payload<Object>() : nullptr; }
  Array* as_array() { return is_array() ? payload<Array>() : nullptr; }
  Object* as_object() { return is_object() ? payload<Object>() : nullptr; }

  // Member of an object by key; nullptr for a missing key or a value that is no object.
  const Value* find(std::string_view key) const;

  // Same kind and same content; u64 5 and i64 5 differ, as do 0.0 and -0.0.
  bool operator==(const Value& other) const;

 private:
  // Everything from long_string on owns a heap block.
  enum class Kind : unsigned char {
    null,
    boolean,
    u64,
    i64,
    number,
    short_string,
    long_string,
    array,
    object
  };
  static constexpr std::size_t SHORT_MAX = 14;
  // In short_size beside the size: every byte is written as it stands.
  static constexpr unsigned char PLAIN = 0x80;

  friend class Object;
  friend class detail::Reader;  // builds values in place
  friend class detail::Writer;

  template <typename T>
  void put(T v, Kind k) {
    new (storage) T(v);
    kind = k;
  }
  template <typename T>
  const T* payload() const {
    return std::launder(reinterpret_cast<const T*>(storage));
  }
  template <typename T>
  T* payload() {
    return std::launder(reinterpret_cast<T*>(storage));
  }
  // The string this value holds, which must be one.
  std::string_view string_view() const {
    if (kind == Kind::short_string)
      return {reinterpret_cast<const char*>(storage), short_size & ~std::size_t{PLAIN}};
    const detail::TextBlock* text = *payload<detail::TextBlock*>();
    return {reinterpret_cast<const char*>(text + 1), text->size};
  }
  void make_string(std::string_view s);
  // plain: no byte of s needs an escape or is at or above 0x80. A short string's
  // unused bytes are zero, so that two short strings are equal when their bytes are.
  void make_string(std::string_view s, bool plain);
  bool same_string(const Value& other) const {
    if (kind == Kind::short_string && other.kind == Kind::short_string)
      return std::memcmp(this, &other, sizeof(Value)) == 0;
    return string_view() == other.string_view();
  }
  // Ends a long string, an array or an object; deep ones without deep recursion.
  void release();
  static void take_containers(Value& value, std::vector<Value>& pending);

  alignas(8) unsigned char storage[SHORT_MAX];
  unsigned char short_size;  // and PLAIN
  Kind kind;
};

// An object's members in stored order, in one heap block with the keys inline.
class Object {
 public:
  class Member {
   public:
    std::string_view key() const { return name.is_string() ? name.string_view() : ""; }
    const Value& value() const { return content; }

   private:
    friend class Object;
    friend class Value;
    friend class detail::Reader;
    friend class detail::Writer;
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
  new (storage) Array(std::move(a));
  kind = Kind::array;
}
inline Value::Value(Object o) {
  new (storage) Object(std::move(o));
  kind = Kind::object;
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
// is not valid UTF-8, nests deeper than 127 levels or holds a number beyond the range
// of a double. Numbers that underflow read as 0 or a subnormal. A "\u" escape of a
// surrogate without its partner, which JavaScript writes for half a pair, is kept in
// the string in WTF-8's three-byte form (ED A0..BF 80..BF), which valid UTF-8 never holds.
std::optional<Value> read(std::string_view text);

// The compact text of a value. A double that is not finite, which no text can hold,
// is written as null. In strings, a lone surrogate's three-byte form is written as its
// escape, "\u" and four lower-case hex digits; any other sequence that is not valid
// UTF-8 is written as U+FFFD, so that the text always reads back.
std::string write(const Value& value);
// The same, appended to out.
void write(const Value& value, std::string& out);

// What rewrite() gives: the text write(*read(text)) gives, and a copy of the value that
// the path of keys leads to from the top, as Value::find would find it step by step.
struct Rewritten {
  std::string text;
  std::optional<Value> found;
};
// The same as reading the text and writing the value, without building the value, so
// that a large text costs little more than its written form; nullopt when read()
// gives nullopt. An object that repeats a key is the rare case that builds the value.
std::optional<Rewritten> rewrite(std::string_view text, std::span<const std::string_view> path);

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
