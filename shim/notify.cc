// The requests to the browser. Any thread may post: each call builds its own strings and
// only reads PROFILE, which is fixed before any second thread exists.

#include <string>

#include "shim/mac.h"

namespace mac {

void tell_corvane(std::string_view command) {
  platform().post(std::string(BUNDLE_ID) + ".shim", PROFILE.get(), command);
}

}  // namespace mac
