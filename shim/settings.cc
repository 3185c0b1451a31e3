// The build-time settings, compiled into each executable by corvane_shim_settings();
// never read from the environment or the command line.

#include "shim/mac.h"

namespace mac {

const std::string_view BUNDLE_ID = CORVANE_SHIM_BUNDLE_ID;
const std::string_view OPENER = CORVANE_SHIM_OPENER;

}  // namespace mac
