// Any thread may post: each call builds its own strings and only reads PROFILE, which is
// fixed before any second thread exists.

#include "shim/notify.h"

#include <string>

#include "shim/platform.h"
#include "shim/settings.h"
#include "shim/state.h"

namespace shim {

void tell_corvane(std::string_view command) {
  platform().post(std::string(BUNDLE_ID) + ".shim", PROFILE.get(), command);
}

}  // namespace shim
