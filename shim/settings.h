#pragma once
// The build-time settings, compiled into each executable by corvane_shim_settings(); never
// read from the environment or the command line.

#include <string_view>

namespace shim {

extern const std::string_view BUNDLE_ID;  // the browser's bundle identifier
extern const std::string_view OPENER;     // the program that launches the browser

}  // namespace shim
