#pragma once
// The JSON value of both programs, with its strict reader and its compact writer.
// Objects keep their members in order; a repeated key keeps its first place and
// takes the last value. write() never emits a line break, so one value is one line.
// Values are plain data: one thread may use each value, or many may read it at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;
namespace detail {
class Reader;
}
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
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data(b) {}
  Value(std::uint64_t n) : data(n) {}
  Value(std::int64_t n) : data(n) {}
  Value(int n) : data(static_cast<std::int64_t>(n)) {}
  Value(double d) : data(d) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes deep nesting apart without deep recursion.
  ~Value() {
    if (is_array() || is_object()) release();
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }
  bool is_bool() const { return std::holds_alternative<bool>(data); }
  bool is_u64() const { return std::holds_alternative<std::uint64_t>(data); }
  bool is_i64() const { return std::holds_alternative<std::int64_t>(data); }
  bool is_double() const { return std::holds_alternative<double>(data); }
  bool is_string() const { return std::holds_alternative<std::string>(data); }
  bool is_array() const { return std::holds_alternative<Array>(data); }
  bool is_object() const { return std::holds_alternative<Object>(data); }

  // Each gives nullptr when the value holds another kind.
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&data); }
  const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&data); }
  const double* as_double() const { return std::get_if<double>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
  Array* as_array() { return std::get_if<Array>(&data); }
  Object* as_object() { return std::get_if<Object>(&data); }

  // Member of an object by key; nullptr for a missing key or a value that is no object.
  const Value* find(std::string_view key) const;

  // Same kind and same content; u64 5 and i64 5 differ, as do 0.0 and -0.0.
  bool operator==(const Value& other) const;

 private:
  friend class detail::Reader;  // reads strings and numbers in place
  void release();
  static void take_containers(Value& value, std::vector<Value>& pending);

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data;
};

// Defined where Value is complete, as clang requires for the vector's members.
inline std::size_t Object::size() const { return items.size(); }
inline bool Object::empty() const { return items.empty(); }
inline void Object::reserve(std::size_t n) { items.reserve(n); }

// Exactly one value (RFC 8259), or nullopt when the text is unreadable: a text that
// is not valid UTF-8, nests deeper than 127 levels, holds a lone surrogate escape or a
// number beyond the range of a double. Numbers that underflow read as 0 or a subnormal.
std::optional<Value> read(std::string_view text);

// The compact text of a value. A double that is not finite, which no text can hold,
// is written as null; a string that is not valid UTF-8 has each bad sequence written
// as U+FFFD, so that the text always reads back.
std::string write(const Value& value);
// The same, appended to out.
void write(const Value& value, std::string& out);

}  // namespace json
