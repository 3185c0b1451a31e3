#pragma once
// The heap memory behind values: the blocks of arrays and objects, the hash index of a
// larger object, and allocation that fails only by throwing std::bad_alloc.

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#include "json/json.h"

namespace json::detail {

// Objects up to this size are searched by a plain scan, which beats hashing there.
inline constexpr std::size_t INDEX_FROM = 16;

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

inline void* allocate(std::size_t bytes) {
  void* block = std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// The elements or members that follow a block's header.
template <typename T>
T* items_of(Block* block) {
  return block ? reinterpret_cast<T*>(block + 1) : nullptr;
}
template <typename T>
const T* items_of(const Block* block) {
  return block ? reinterpret_cast<const T*>(block + 1) : nullptr;
}

}  // namespace json::detail
