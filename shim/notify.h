#pragma once
// The requests to the browser.

#include <string_view>

namespace shim {

// Posts one command ("show" or "close") to the browser; any thread.
void tell_corvane(std::string_view command);

}  // namespace shim
