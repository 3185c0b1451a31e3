// Process-id text and the "--corvane-pid" option.

#include "shim/pid.h"

namespace shim {

std::optional<std::int32_t> read_pid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Stop as soon as the range is passed, so that no run of digits can overflow.
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > INT32_MAX) return std::nullopt;
  }
  if (negative && magnitude != 0) return std::nullopt;  // see the header
  return static_cast<std::int32_t>(magnitude);
}

std::int32_t corvane_pid_option(std::span<const std::string_view> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--corvane-pid") continue;
    if (i + 1 == args.size()) return 0;
    return read_pid(args[i + 1]).value_or(0);
  }
  return 0;
}

}  // namespace shim
