#pragma once
// A small deterministic generator for tests and benchmarks (xorshift64): one seed gives
// the same numbers on every run and every machine, so a test checks the same inputs and
// a benchmark measures the same documents each time. Not for anything that must be
// unpredictable.

#include <cstdint>

namespace json {

class Xorshift {
 public:
  // A seed of 0 would give only zeros.
  explicit constexpr Xorshift(std::uint64_t seed) : state(seed) {}

  constexpr std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }

 private:
  std::uint64_t state;
};

}  // namespace json
