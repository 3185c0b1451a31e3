#pragma once
// Process-id text, as the browser sends it in a reply and on the command line.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace shim {

// Process-id text: an optional "+" or "-", one or more ASCII digits, nothing else, within
// the signed 32-bit range; leading zeros are allowed. nullopt for any other text, and for
// a negative value: kill(-1, 0) succeeds for nearly every caller and other negative ids
// name process groups, so none of them can stand for the browser. "-0" reads as 0.
[[nodiscard]] std::optional<std::int32_t> read_pid(std::string_view text);

// The value of the first "--corvane-pid" among the arguments (program name excluded),
// read from the argument after it; 0 when there is none or it is not process-id text.
[[nodiscard]] std::int32_t corvane_pid_option(std::span<const std::string_view> args);

}  // namespace shim
