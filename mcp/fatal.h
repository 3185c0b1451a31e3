#pragma once
// A fatal fault: a report on standard error, then an abnormal end at once, without
// waiting for other threads or cleaning up.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace mcp {

[[noreturn]] inline void fatal(std::string_view what) {
  std::fprintf(stderr, "corvane-mcp: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace mcp
