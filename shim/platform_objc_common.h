#pragma once
// What platform_objc.cc shares with the file of the system the build is for,
// platform_objc_apple.cc or platform_objc_gnustep.cc. Each of those defines the operations
// of ObjcPlatform that differ between Apple's runtime and GNUstep (start_application and
// post), so neither holds a block of the other's.

#include <string>
#include <string_view>

#include "shim/fatal.h"
#include "shim/objc_runtime.h"

namespace shim {

// Inline, so that the IR of each source shows the class its sends go to.
inline objc::id shared_application() {
  return objc::send<"sharedApplication">(objc::cls<"NSApplication">());
}

// Posts one request on the calling thread: name and object, with userInfo {"do": command}.
void post_now(std::string_view name, std::string_view object, std::string_view command);

// Adds the method N with the type encoding T, carried out by the function H.
template <objc::Name N, objc::Name T, auto H>
void add_method(objc::Class to) {
  if (!objc::class_addMethod(to, objc::sel<N>(), reinterpret_cast<objc::IMP>(H), T.text)) {
    fatal(std::string("cannot add the method ") + N.text);
  }
}

}  // namespace shim
