// The value, its arrays and objects: their blocks, copies, moves, comparisons and ends.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "json/block.h"
#include "json/bytes.h"
#include "json/json.h"
#include "json/number.h"

namespace json {

using detail::Block;
using detail::ObjectIndex;
using detail::TextBlock;

static_assert(sizeof(void*) != 8 || sizeof(Value) == 16, "a value is 16 bytes");
// An Array or Object is a single pointer, which lets a Value build one in place in its rep.bytes.
static_assert(sizeof(Array) == sizeof(void*) && sizeof(Object) == sizeof(void*));
// Items share one allocation with the header and come after it, so its size has to keep them
// aligned.
static_assert(sizeof(Block) % alignof(Value) == 0);
// Move assignment carries a Rep by value and the copy constructor copies one with memcpy, so it
// must be plain bytes.
static_assert(sizeof(detail::Rep) == sizeof(Value) && std::is_trivially_copyable_v<detail::Rep>);

namespace {

// --- Blocks, the same for elements and members ------------------------------------------

// Moves the items to a new block of n and frees the old one. The items are objects
// with non-trivial destructors, which only a move constructor may move: no realloc.
template <typename T>
void grow_block(Block*& block, std::size_t n) {
  // A null block counts as capacity 0, so asking for 0 items allocates nothing, and a smaller n
  // never shrinks a block.
  if (n <= (block ? block->capacity : 0)) return;
  Block* grown = static_cast<Block*>(detail::allocate(sizeof(Block) + n * sizeof(T)));
  grown->size = 0;
  grown->capacity = n;
  grown->index = nullptr;
  if (block) {
    T* from = detail::items_of<T>(block);
    T* to = detail::items_of<T>(grown);
    for (std::size_t i = 0; i < block->size; ++i) {
      new (to + i) T(std::move(from[i]));
      from[i].~T();
    }
    grown->size = block->size;
    // The index holds positions, not addresses, so it stays right in the new block and is handed
    // over as it is.
    grown->index = block->index;
    std::free(block);
  }
  block = grown;
}

// Room for one more item, doubling as it fills.
template <typename T>
T* add_item(Block*& block) {
  // Capacity goes 0, 4, 8, 16 and on. The item returned is raw memory: the caller builds it there
  // and only then raises size, so that no destructor runs on an item that isn't there.
  const std::size_t n = block ? block->size : 0;
  if (n == (block ? block->capacity : 0)) grow_block<T>(block, n < 4 ? 4 : n * 2);
  return detail::items_of<T>(block) + n;
}

template <typename T>
Block* copy_block(const Block* from) {
  if (!from) return nullptr;
  Block* block = nullptr;
  // The copy gets just the room it needs. A block that was reserved but never filled copies to a
  // null one.
  grow_block<T>(block, from->size);
  const T* items = detail::items_of<T>(from);
  for (std::size_t i = 0; i < from->size; ++i) {
    new (detail::items_of<T>(block) + i) T(items[i]);
    ++block->size;
  }
  // Each block deletes its own index, so the copy needs one of its own; the positions are the same
  // in both.
  if (from->index) block->index = new ObjectIndex(*from->index);
  return block;
}

template <typename T>
void free_block(Block* block) {
  // An array or object that never held anything, or was moved from by assignment, has a null
  // block.
  if (!block) return;
  T* items = detail::items_of<T>(block);
  for (std::size_t i = 0; i < block->size; ++i) items[i].~T();
  delete block->index;
  std::free(block);
}

template <typename T>
bool same_items(const Block* a, const Block* b) {
  // A null block equals an allocated one without items, which is why sizes are compared first and
  // items_of() is left alone when n is 0.
  const std::size_t n = a ? a->size : 0;
  if (n != (b ? b->size : 0)) return false;
  return n == 0 ||
         std::equal(detail::items_of<T>(a), detail::items_of<T>(a) + n, detail::items_of<T>(b));
}

}  // namespace

// --- Array ----------------------------------------------------------------------------

Array::Array(std::initializer_list<Value> values) {
  // The loop builds at end() without a check for room, so all of it has to be made beforehand.
  reserve(values.size());
  for (const Value& value : values) {
    new (end()) Value(value);
    ++block->size;
  }
}

Array::Array(const Array& other) : block(copy_block<Value>(other.block)) {}

Array& Array::operator=(const Array& other) {
  // The copy is complete before the old items go, so other may be an element somewhere inside this
  // array.
  if (this != &other) *this = Array(other);
  return *this;
}

Array& Array::operator=(Array&& other) noexcept {
  if (this != &other) {
    // other may live inside this array: it is taken before this one goes.
    Array old(std::move(*this));
    // The former items are freed when old goes out of scope, after other's block has been taken
    // out of them.
    block = std::exchange(other.block, nullptr);
  }
  return *this;
}

Array::~Array() { free_block<Value>(block); }

void Array::reserve(std::size_t n) { grow_block<Value>(block, n); }

// The value is a parameter of its own, so an element of this same array can be pushed although
// growing moves the items.
void Array::push_back(Value value) {
  new (add_item<Value>(block)) Value(std::move(value));
  ++block->size;
}

bool Array::operator==(const Array& other) const { return same_items<Value>(block, other.block); }

// --- Object ---------------------------------------------------------------------------

Object::Member* Object::items() const { return detail::items_of<Member>(block); }

std::size_t Object::size() const { return block ? block->size : 0; }

std::span<const Object::Member> Object::members() const { return {items(), size()}; }

void Object::grow(std::size_t n) { grow_block<Member>(block, n); }

void Object::reserve(std::size_t n) { grow(n); }

Object::Object(const Object& other) : block(copy_block<Member>(other.block)) {}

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

Object::~Object() { free_block<Member>(block); }

// Gives size() when the key is absent. The hash counts only when there is an index; callers pass 0
// otherwise.
std::size_t Object::position_of(std::string_view key, std::size_t hash) const {
  const std::size_t count = size();
  const Member* members = items();
  if (!block || !block->index) {
    for (std::size_t i = 0; i < count; ++i)
      if (members[i].key() == key) return i;
    return count;
  }
  const std::vector<ObjectIndex::Slot>& slots = block->index->slots;
  // Masking needs a power of two as the number of slots: with 16 the mask is 15, so a hash of 37
  // starts at slot 5, and the walk goes on from slot 15 to 0.
  const std::size_t mask = slots.size() - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const ObjectIndex::Slot& slot = slots[s];
    // Slots hold the position plus one, so 0 marks a free slot. Only a free slot ends the search
    // for an absent key, so the table must never be full.
    if (slot.position == 0) return count;
    if (slot.hash == hash && members[slot.position - 1].key() == key) return slot.position - 1;
  }
}

void Object::rebuild_index() {
  delete block->index;
  // Should the allocation below throw, the block is left without an index instead of with a
  // deleted one, and lookups walk the members.
  block->index = nullptr;
  block->index = new ObjectIndex(block->size);
  const Member* members = items();
  for (std::size_t i = 0; i < block->size; ++i)
    block->index->add(i, detail::hash_key(members[i].key()));
}

// A known key keeps its place and only its content changes, so the index needs no update; a new
// key goes to the end.
void Object::set(std::string_view key, Value value) {
  const bool indexed = block && block->index;
  const std::size_t hash = indexed ? detail::hash_key(key) : 0;
  const std::size_t at = position_of(key, hash);
  if (at < size()) {
    items()[at].content = std::move(value);
    return;
  }
  // The key is copied first: it may be a view of a short string in this very block.
  Value name(key);
  // The new member's position, taken before size is raised.
  const std::size_t n = size();
  Member* member = new (add_item<Member>(block)) Member();
  member->name = std::move(name);
  member->content = std::move(value);
  ++block->size;
  // The index is kept at most half full: 32 slots take 16 members, and the 17th, as 34 is more
  // than 32, leads to a rebuild. The rebuild reads the members themselves, so the new one must
  // already be counted.
  if (indexed && block->size * 2 <= block->index->slots.size()) {
    block->index->add(n, hash);
  } else if (block->size >= detail::INDEX_FROM) {
    rebuild_index();
  }
}

// The pointer leads into the block, so it no longer holds once a new member makes the block grow.
const Value* Object::find(std::string_view key) const {
  const std::size_t at = position_of(key, block && block->index ? detail::hash_key(key) : 0);
  return at < size() ? &items()[at].content : nullptr;
}

// Order counts: the same members written in another order make a different object.
bool Object::operator==(const Object& other) const {
  if (size() != other.size()) return false;
  const Member* a = items();
  const Member* b = other.items();
  for (std::size_t i = 0; i < size(); ++i)
    if (a[i].key() != b[i].key() || !(a[i].content == b[i].content)) return false;
  return true;
}

// --- Value ----------------------------------------------------------------------------

namespace {
// How many destructors of arrays and objects are running on this thread. Past a depth
// that any stack bears, the rest of a value is taken apart with a heap stack instead.
thread_local int destroying = 0;
constexpr int RECURSIVE_DESTROY_LIMIT = 200;
}  // namespace

// A string is plain when plain_run() reaches its end without a stop.
detail::Rep Value::string_rep(std::string_view s) {
  return string_rep(s, detail::plain_run(s.data(), s.data() + s.size()) == s.size());
}

detail::Rep Value::string_rep(std::string_view s, bool plain) {
  detail::Rep rep{};
  if (s.size() <= SHORT_MAX) {
    // An empty view may have a null pointer, which memcpy must not be given even for 0 bytes.
    if (!s.empty()) std::memcpy(rep.bytes, s.data(), s.size());
    // Length and flag share this byte, so PLAIN has to be a bit that no length up to SHORT_MAX
    // uses. The long form below doesn't keep the flag.
    rep.short_size = static_cast<unsigned char>(s.size() | (plain ? PLAIN : 0));
    rep.kind = Kind::short_string;
    return rep;
  }
  // Size and characters lie in one allocation, so a single free() ends both; no terminating zero
  // is added.
  TextBlock* text = static_cast<TextBlock*>(detail::allocate(sizeof(TextBlock) + s.size()));
  text->size = s.size();
  std::memcpy(text + 1, s.data(), s.size());
  std::memcpy(rep.bytes, &text, sizeof text);
  rep.kind = Kind::long_string;
  return rep;
}

detail::Rep Value::big_integer_rep(std::string_view text) {
  // Never short: an integer beyond 64 bits has twenty digits at least.
  detail::Rep rep = string_rep(text, false);
  // Apart from its kind this is a long string, so release() frees both alike. A short form here
  // would have release() take characters for a pointer.
  rep.kind = Kind::big_integer;
  return rep;
}

std::optional<Value> Value::big_integer(std::string_view text) {
  const char* const end = text.data() + text.size();
  // The number has to fill the whole text, and one that convert_number() gives any other kind is
  // refused too.
  const std::optional<detail::NumberText> number = detail::scan_number(text.data(), end);
  if (!number || number->end != end ||
      detail::convert_number(*number).kind != detail::Number::Kind::big_integer) {
    return std::nullopt;
  }
  return Value(big_integer_rep(text));
}

Value::Value(const Value& other) {
  switch (other.rep.kind) {
    case Kind::long_string:
      // The copy gets a text block of its own, since each value frees the one it points to.
      adopt(string_rep(other.string_view()));
      break;
    case Kind::big_integer:
      adopt(big_integer_rep(other.string_view()));
      break;
    case Kind::array:
      new (rep.bytes) Array(*other.payload<Array>());
      rep.short_size = 0;
      rep.kind = Kind::array;
      break;
    case Kind::object:
      new (rep.bytes) Object(*other.payload<Object>());
      rep.short_size = 0;
      rep.kind = Kind::object;
      break;
    default:  // plain data
      std::memcpy(&rep, &other.rep, sizeof rep);
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // other may live inside this value (an element being hoisted): take it out first.
  const detail::Rep taken = other.take();
  // Relies on the order of Kind: long_string and the kinds after it own heap memory. A new kind
  // that owns none has to come before it.
  if (rep.kind >= Kind::long_string) release();
  adopt(taken);
  return *this;
}

void Value::take_containers(Value& value, std::vector<Value>& pending) {
  // Only arrays and objects with something in them are moved out. Scalars, strings and empty
  // containers stay, as their destructors go no deeper.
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
  if (rep.kind == Kind::long_string || rep.kind == Kind::big_integer) {
    std::free(*payload<TextBlock*>());
    rep.kind = Kind::null;
    return;
  }
  ++destroying;
  // In arrays nested 1,000 deep, the first 200 levels recurse; the 201st moves its children to
  // pending and takes the rest apart in the loop.
  if (destroying > RECURSIVE_DESTROY_LIMIT) {
    std::vector<Value> pending;
    take_containers(*this, pending);
    while (!pending.empty()) {
      // Moved out before the pop and the next pushes, which would end or relocate the element.
      // When last goes at the end of the turn, its own filled containers are already in pending,
      // so its destructor stays shallow.
      Value last = std::move(pending.back());
      pending.pop_back();
      take_containers(last, pending);
    }
  }
  // The children go while the count still includes this level.
  if (rep.kind == Kind::array)
    payload<Array>()->~Array();
  else
    payload<Object>()->~Object();
  // Marks the payload as gone, so that it can't be freed a second time.
  rep.kind = Kind::null;
  --destroying;
}

// A value that isn't an object answers as an object without the key would.
const Value* Value::find(std::string_view key) const {
  return is_object() ? payload<Object>()->find(key) : nullptr;
}

bool Value::operator==(const Value& other) const {
  // Strings come before the comparison of kinds because they have two, short and long, and only
  // the text counts.
  if (is_string()) return other.is_string() && string_view() == other.string_view();
  // Numbers of different kinds are never equal: 1 held as u64 differs from 1.0 held as a double.
  if (rep.kind != other.rep.kind) return false;
  switch (rep.kind) {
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
      return std::memcmp(rep.bytes, other.rep.bytes, sizeof(double)) == 0;
    // The text of an integer is one-to-one with it: JSON allows no leading zeros.
    case Kind::big_integer:
      return string_view() == other.string_view();
    case Kind::array:
      return *payload<Array>() == *other.payload<Array>();
    case Kind::object:
      return *payload<Object>() == *other.payload<Object>();
    default:
      return false;
  }
}

}  // namespace json
