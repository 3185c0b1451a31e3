// The operations of the Objective-C platform that are the same on Apple's runtime and under
// GNUstep.

#include "shim/platform_objc.h"

#include <cstdint>
#include <string>

#include "shim/app.h"
#include "shim/platform_objc_common.h"

namespace shim {

namespace {

using objc::BOOL;
using objc::Class;
using objc::cls;
using objc::id;
using objc::Pool;
using objc::SEL;
using objc::sel;
using objc::send;
using objc::String;
using objc::UInteger;

id notification_center() { return send<"defaultCenter">(cls<"NSDistributedNotificationCenter">()); }

// The delegate's methods: the runtime calls each with the receiver, the selector and the
// declared arguments; each runs its handler.
void on_did_finish_launching(id, SEL, id) { did_finish_launching(); }
void on_did_become_active(id, SEL, id) { did_become_active(); }
BOOL on_should_handle_reopen(id, SEL, id, BOOL) {
  return should_handle_reopen() ? objc::YES : objc::NO;
}
std::uint64_t on_should_terminate(id, SEL, id) { return should_terminate(); }
void on_reply(id, SEL, id notification) {
  const UserInfoReply note(send<"userInfo">(notification));
  reply(note);
}

constexpr char REOPEN_TYPES[] = {objc::BOOL_ENCODING, '@', ':', '@', objc::BOOL_ENCODING, 0};

Class build_delegate_class() {
  Class delegate = objc::objc_allocateClassPair(cls<"NSObject">(), "CorvaneShimDelegate", 0);
  if (delegate == nullptr) fatal("shim delegate class");
  add_method<"applicationDidFinishLaunching:", "v@:@", on_did_finish_launching>(delegate);
  add_method<"applicationDidBecomeActive:", "v@:@", on_did_become_active>(delegate);
  add_method<"applicationShouldHandleReopen:hasVisibleWindows:", REOPEN_TYPES,
             on_should_handle_reopen>(delegate);
  add_method<"applicationShouldTerminate:", "Q@:@", on_should_terminate>(delegate);
  add_method<"reply:", "v@:@", on_reply>(delegate);
  objc::objc_registerClassPair(delegate);
  return delegate;
}

// The body of the one NSThread that puts Cocoa into its multithreaded mode.
void on_idle(id, SEL, id) {}

void become_multithreaded() {
  static const bool DONE = [] {
    const Pool pool;
    Class idler = objc::objc_allocateClassPair(cls<"NSObject">(), "CorvaneShimIdler", 0);
    if (idler == nullptr) fatal("shim idler class");
    add_method<"idle:", "v@:@", on_idle>(idler);
    objc::objc_registerClassPair(idler);
    // The thread and its target are owned for the whole run, never released: what the
    // thread made for itself is then never freed by another thread while it ends.
    const id target = send<"new">(idler);
    const id thread = send<"initWithTarget:selector:object:", id, id, SEL, id>(
        send<"alloc">(cls<"NSThread">()), target, sel<"idle:">(), nullptr);
    send<"start", void>(thread);
    return true;
  }();
  (void)DONE;
}

}  // namespace

void post_now(std::string_view name, std::string_view object, std::string_view command) {
  const id center = notification_center();
  // Made in this order, released in the reverse one when the scope ends.
  const String name_string(name);
  const String object_string(object);
  const String key_string("do");
  const String value_string(command);
  const id user_info = send<"dictionaryWithObject:forKey:", id, id, id>(
      cls<"NSDictionary">(), value_string.get(), key_string.get());
  send<"postNotificationName:object:userInfo:deliverImmediately:", void, id, id, id, BOOL>(
      center, name_string.get(), object_string.get(), user_info, objc::YES);
}

std::optional<std::string> to_text(id string) {
  if (string == nullptr) return std::nullopt;
  if (!send<"isKindOfClass:", BOOL, Class>(string, cls<"NSString">())) return std::nullopt;
  const char* bytes = send<"UTF8String", const char*>(string);
  const UInteger length =
      send<"lengthOfBytesUsingEncoding:", UInteger, UInteger>(string, objc::UTF8_ENCODING);
  if (bytes == nullptr) return std::string();
  return std::string(bytes, length);
}

Class delegate_class() {
  static const Class CLASS = build_delegate_class();
  return CLASS;
}

std::optional<std::string> UserInfoReply::entry(std::string_view key) const {
  const String key_string(key);
  return to_text(send<"objectForKey:", id, id>(user_info, key_string.get()));
}

std::optional<std::string> ObjcPlatform::info(std::string_view key) {
  const Pool pool;
  const id bundle = send<"mainBundle">(cls<"NSBundle">());
  const String key_string(key);
  return to_text(send<"objectForInfoDictionaryKey:", id, id>(bundle, key_string.get()));
}

void ObjcPlatform::install_delegate() {
  const Pool pool;
  delegate = send<"new">(delegate_class());
  send<"setDelegate:", void, id>(shared_application(), delegate);
}

void ObjcPlatform::observe_replies(std::string_view name, std::string_view object) {
  const Pool pool;
  const id center = notification_center();
  observed_name.emplace(name);
  observed_object.emplace(object);
  send<"addObserver:selector:name:object:suspensionBehavior:", void, id, SEL, id, id, UInteger>(
      center, delegate, sel<"reply:">(), observed_name->get(), observed_object->get(),
      4);  // NSNotificationSuspensionBehaviorDeliverImmediately
}

void ObjcPlatform::run_application() {
  send<"run", void>(shared_application());
  observed_object.reset();
  observed_name.reset();
}

void ObjcPlatform::terminate_application() {
  const Pool pool;
  send<"terminate:", void, id>(shared_application(), nullptr);
}

bool ObjcPlatform::application_running(std::string_view bundle_id) {
  const Pool pool;
  const String identifier(bundle_id);
  const id running = send<"runningApplicationsWithBundleIdentifier:", id, id>(
      cls<"NSRunningApplication">(), identifier.get());
  return send<"count", UInteger>(running) > 0;
}

void ObjcPlatform::spawn_detached(void (*body)()) {
  become_multithreaded();
  posix.spawn_detached(body);
}

Platform& system_platform() {
  // Never destroyed: the application's termination runs the exit handlers while the
  // watchdog or the launcher may still be inside the platform.
  static Platform& platform = *new ObjcPlatform;
  return platform;
}

}  // namespace shim
