// The operations of the Objective-C platform that are Apple's own: AppKit and Foundation
// on macOS.

#include "shim/platform_objc.h"
#include "shim/platform_objc_common.h"

namespace shim {

void ObjcPlatform::start_application() {
  const objc::Pool pool;
  // NSApplicationActivationPolicyRegular
  objc::send<"setActivationPolicy:", objc::BOOL, long>(shared_application(), 0);
}

void ObjcPlatform::post(std::string_view name, std::string_view object, std::string_view command) {
  const objc::Pool pool;
  post_now(name, object, command);
}

}  // namespace shim
