#pragma once
// The JSON value of both programs, with its strict reader and its compact writer.
// Objects keep their members in order; a repeated key keeps its first place and
// takes the last value. write() never emits a line break, so one value is one line.
// Values are plain data: one thread may use each value, or many may read it at once.

#include <cstdint>
#include <memory>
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
}  // namespace detail
using Array = std::vector<Value>;

// An object's members in stored order.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  Object();
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  // Adds a member, or replaces the value of the one with this key in its place.
  void set(std::string key, Value value);
  // The value stored under the key, or nullptr.
  const Value* find(std::string_view key) const;
  const std::vector<Member>& members() const { return items; }
  std::size_t size() const;
  bool empty() const;
  // Makes room for n members in all, so that adding them moves none.
  void reserve(std::size_t n);
  // Same members with the same values in the same order.
  bool operator==(const Object& other) const;

 private:
  struct Index;
  std::size_t position_of(std::string_view key, std::size_t hash) const;
  void insert(std::string&& key, Value&& value);
  void rebuild_index();
  // Value takes deep values apart member by member; the reader builds objects in place.
  friend class Value;
  friend class detail::Reader;

  std::vector<Member> items;
  // A hash table over items, made only for larger objects, so that reading or
  // building an object of n members costs O(n) rather than O(n^2).
  std::unique_ptr<Index> index;
};

class Value {
 public:
  Value() : number(0) {}  // null
  Value(std::nullptr_t) : Value() {}
  Value(bool b) : boolean(b), kind(Kind::boolean) {}
  Value(std::uint64_t n) : u64(n), kind(Kind::u64) {}
  Value(std::int64_t n) : i64(n), kind(Kind::i64) {}
  Value(int n) : i64(n), kind(Kind::i64) {}
  Value(double d) : number(d), kind(Kind::number) {}
  Value(std::string s) : string(std::move(s)), kind(Kind::string) {}
  Value(std::string_view s) : string(s), kind(Kind::string) {}
  Value(const char* s) : string(s), kind(Kind::string) {}
  Value(Array a) : array(std::move(a)), kind(Kind::array) {}
  Value(Object o) : object(std::move(o)), kind(Kind::object) {}

  // Copies and comparisons go down level by level on the call stack; values read from
  // text nest at most 127 levels. Destroying and writing take any depth.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { destroy(); }

  bool is_null() const { return kind == Kind::null; }
  bool is_bool() const { return kind == Kind::boolean; }
  bool is_u64() const { return kind == Kind::u64; }
  bool is_i64() const { return kind == Kind::i64; }
  bool is_double() const { return kind == Kind::number; }
  bool is_string() const { return kind == Kind::string; }
  bool is_array() const { return kind == Kind::array; }
  bool is_object() const { return kind == Kind::object; }

  // Each gives nullptr when the value holds another kind.
  const bool* as_bool() const { return is_bool() ? &boolean : nullptr; }
  const std::uint64_t* as_u64() const { return is_u64() ? &u64 : nullptr; }
  const std::int64_t* as_i64() const { return is_i64() ? &i64 : nullptr; }
  const double* as_double() const { return is_double() ? &number : nullptr; }
  const std::string* as_string() const { return is_string() ? &string : nullptr; }
  const Array* as_array() const { return is_array() ? &array : nullptr; }
  const Object* as_object() const { return is_object() ? &object : nullptr; }
  Array* as_array() { return is_array() ? &array : nullptr; }
  Object* as_object() { return is_object() ? &object : nullptr; }

  // Member of an object by key; nullptr for a missing key or a value that is no object.
  const Value* find(std::string_view key) const;

  // Same kind and same content; u64 5 and i64 5 differ, as do 0.0 and -0.0.
  bool operator==(const Value& other) const;

 private:
  // A tagged union rather than std::variant: reading builds and moves millions of
  // values, and a plain switch on the kind beats the variant's visits there.
  enum class Kind : unsigned char { null, boolean, u64, i64, number, string, array, object };

  friend class detail::Reader;  // builds values in place

  // Moves other's content into this value, which holds nothing.
  void take(Value&& other) noexcept;
  // Copies or moves other's content into this value, which holds nothing, as other is passed.
  template <typename Source>
  void adopt(Source&& other);
  void destroy() {
    if (kind == Kind::string)
      string.~basic_string();
    else if (kind == Kind::array || kind == Kind::object)
      release();
  }
  // Ends an array or object; deep ones without deep recursion.
  void release();
  static void take_containers(Value& value, std::vector<Value>& pending);

  union {
    bool boolean;
    std::uint64_t u64;
    std::int64_t i64;
    double number;
    std::string string;
    Array array;
    Object object;
  };
  Kind kind = Kind::null;
};

// Defined where Value is complete, as clang requires for the vector's members.
inline std::size_t Object::size() const { return items.size(); }
inline bool Object::empty() const { return items.empty(); }
inline void Object::reserve(std::size_t n) { items.reserve(n); }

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
