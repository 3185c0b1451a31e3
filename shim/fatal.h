#pragma once
// A fatal fault of a shim program: the report goes to standard error after the program's
// name, then the process aborts at once, without waiting for other threads or cleaning up.
// Each program defines it once: corvane-shim (and its tests) in fatal.cc, the end-to-end
// tests' stand-in browser in its own source.

#include <string_view>

namespace shim {

[[noreturn]] void fatal(std::string_view what);

}  // namespace shim
