// The operations of the Objective-C platform that are GNUstep's own: Debian's GNUstep on
// the GNU runtime, under X.

#include <string>

#include "shim/platform_objc.h"
#include "shim/platform_objc_common.h"

extern "C" void NSSetUncaughtExceptionHandler(void (*handler)(objc::id exception));

namespace shim {

namespace {

using objc::BOOL;
using objc::Class;
using objc::cls;
using objc::id;
using objc::SEL;
using objc::sel;
using objc::send;
using objc::String;
using objc::UInteger;

// GNUstep's own handler opens a modal panel that waits forever; a stray exception is a
// fault of ours, so it ends the program like any other.
[[noreturn]] void on_uncaught_exception(id exception) {
  const std::string name = to_text(send<"name">(exception)).value_or("?");
  const std::string reason = to_text(send<"reason">(exception)).value_or("");
  fatal("uncaught exception " + name + ": " + reason);
}

// GNUstep's one connection to gdnc deadlocks when a second thread posts through it while
// the main thread's run loop is handling it (the two take the connection's locks in
// opposite orders). There, a post from another thread is handed to the main thread, which
// makes it from its run loop: the method "post:" of CorvaneShimPoster takes the name, the
// object and the command as an array of three strings.
void on_post(id, SEL, id request) {
  const auto part = [request](UInteger i) {
    return to_text(send<"objectAtIndex:", id, UInteger>(request, i)).value_or("");
  };
  post_now(part(0), part(1), part(2));
}

id poster() {
  static const id POSTER = [] {
    Class poster = objc::objc_allocateClassPair(cls<"NSObject">(), "CorvaneShimPoster", 0);
    if (poster == nullptr) fatal("shim poster class");
    add_method<"post:", "v@:@", on_post>(poster);
    objc::objc_registerClassPair(poster);
    return send<"new">(poster);  // owned for the whole run, never released
  }();
  return POSTER;
}

void post_on_main_thread(std::string_view name, std::string_view object, std::string_view command) {
  const String name_string(name);
  const String object_string(object);
  const String command_string(command);
  const id parts[] = {name_string.get(), object_string.get(), command_string.get()};
  // The arrays and the pending call keep what they need until the main thread is done.
  const id request = send<"arrayWithObjects:count:", id, const id*, UInteger>(cls<"NSArray">(),
                                                                              parts, UInteger{3});
  // Only in the default mode, the main event loop's: GNUstep's usual modes include the one
  // in which a Distributed Objects call waits for its answer, and a post made there, inside
  // the main thread's own registration with gdnc, would register a second time.
  const String default_mode("NSDefaultRunLoopMode");
  const id modes = send<"arrayWithObject:", id, id>(cls<"NSArray">(), default_mode.get());
  send<"performSelectorOnMainThread:withObject:waitUntilDone:modes:", void, SEL, id, BOOL, id>(
      poster(), sel<"post:">(), request, objc::NO, modes);
}

}  // namespace

void ObjcPlatform::start_application() {
  const objc::Pool pool;
  const id application = shared_application();
  NSSetUncaughtExceptionHandler(on_uncaught_exception);
  // GNUstep has no activation policy: every application there is a regular one.
  if (send<"respondsToSelector:", BOOL, SEL>(application, sel<"setActivationPolicy:">())) {
    // NSApplicationActivationPolicyRegular
    send<"setActivationPolicy:", BOOL, long>(application, 0);
  }
}

void ObjcPlatform::post(std::string_view name, std::string_view object, std::string_view command) {
  const objc::Pool pool;
  if (!send<"isMainThread", BOOL>(cls<"NSThread">())) {
    post_on_main_thread(name, object, command);
    return;
  }
  post_now(name, object, command);
}

}  // namespace shim
