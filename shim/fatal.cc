/*
 * Prints the report with an explicit length, since a string_view need not be null-terminated, then
 * aborts.
 */
#include "shim/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace shim {

[[noreturn]] void fatal(std::string_view what) {
  std::fprintf(stderr, "corvane-shim: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace shim
