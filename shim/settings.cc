// Compiled into each executable with that executable's own settings.

#include "shim/settings.h"

namespace shim {

const std::string_view BUNDLE_ID = CORVANE_SHIM_BUNDLE_ID;
const std::string_view OPENER = CORVANE_SHIM_OPENER;

}  // namespace shim
