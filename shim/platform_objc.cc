#include "shim/platform_objc.h"

#include <cstdint>
#include <string>

namespace objc {

[[noreturn]] void fatal(std::string_view what) { mac::fatal(what); }

}  // namespace objc

namespace mac {

namespace {

using objc::BOOL;
using objc::Class;
using objc::cls;
using objc::id;
using objc::SEL;
using objc::sel;
using objc::send;
using objc::UInteger;

#if defined(__APPLE__)
constexpr bool GNUSTEP = false;
#else
constexpr bool GNUSTEP = true;
#endif

// An autorelease pool around one operation on GNUstep, where set-up and the threads the
// shim starts have none and every autorelease outside one leaks with a warning. On macOS
// the shim makes no pool of its own, and this is nothing.
class Pool {
 public:
  Pool() {
    if constexpr (GNUSTEP) pool = send(cls<"NSAutoreleasePool">(), sel<"new">());
  }
  ~Pool() {
    if (pool != nullptr) send<void>(pool, sel<"drain">());
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  id pool = nullptr;
};

id shared_application() { return send(cls<"NSApplication">(), sel<"sharedApplication">()); }

id notification_center() {
  return send(cls<"NSDistributedNotificationCenter">(), sel<"defaultCenter">());
}

#if !defined(__APPLE__)
// GNUstep's own handler opens a modal panel that waits forever; a stray exception is a
// fault of ours, so it ends the program like any other.
[[noreturn]] void on_uncaught_exception(id exception) {
  const std::string name = to_text(send(exception, sel<"name">())).value_or("?");
  const std::string reason = to_text(send(exception, sel<"reason">())).value_or("");
  fatal("uncaught exception " + name + ": " + reason);
}

extern "C" void NSSetUncaughtExceptionHandler(void (*handler)(id exception));
#endif


// The delegate's methods: the runtime calls each with the receiver, the selector and the
// declared arguments; each runs its handler.
void on_did_finish_launching(id, SEL, id) { did_finish_launching(); }
void on_did_become_active(id, SEL, id) { did_become_active(); }
BOOL on_should_handle_reopen(id, SEL, id, BOOL) {
  return should_handle_reopen() ? objc::YES : objc::NO;
}
std::uint64_t on_should_terminate(id, SEL, id) { return should_terminate(); }
void on_reply(id, SEL, id notification) {
  const UserInfoReply note(send(notification, sel<"userInfo">()));
  reply(note);
}

constexpr char REOPEN_TYPES[] = {objc::BOOL_ENCODING, '@', ':', '@', objc::BOOL_ENCODING, 0};

void add_method(Class delegate, SEL name, objc::IMP handler, const char* types) {
  if (!objc::class_addMethod(delegate, name, handler, types)) fatal("shim delegate class");
}

template <typename F>
objc::IMP imp(F* handler) {
  return reinterpret_cast<objc::IMP>(handler);
}

Class build_delegate_class() {
  Class delegate = objc::objc_allocateClassPair(cls<"NSObject">(), "CorvaneShimDelegate", 0);
  if (delegate == nullptr) fatal("shim delegate class");
  add_method(delegate, sel<"applicationDidFinishLaunching:">(), imp(on_did_finish_launching),
             "v@:@");
  add_method(delegate, sel<"applicationDidBecomeActive:">(), imp(on_did_become_active), "v@:@");
  add_method(delegate, sel<"applicationShouldHandleReopen:hasVisibleWindows:">(),
             imp(on_should_handle_reopen), REOPEN_TYPES);
  add_method(delegate, sel<"applicationShouldTerminate:">(), imp(on_should_terminate), "Q@:@");
  add_method(delegate, sel<"reply:">(), imp(on_reply), "v@:@");
  objc::objc_registerClassPair(delegate);
  return delegate;
}

}  // namespace

String::String(std::string_view text) {
  const id blank = send(cls<"NSString">(), sel<"alloc">());
  object = send<id, const void*, UInteger, UInteger>(blank, sel<"initWithBytes:length:encoding:">(),
                                                      text.data(), text.size(),
                                                      objc::UTF8_ENCODING);
  if (object == nullptr) fatal("cannot make an NSString");
}

String::~String() { objc::release(object); }

std::optional<std::string> to_text(id string) {
  if (string == nullptr) return std::nullopt;
  if (!send<BOOL, Class>(string, sel<"isKindOfClass:">(), cls<"NSString">())) return std::nullopt;
  const char* bytes = send<const char*>(string, sel<"UTF8String">());
  const UInteger length =
      send<UInteger, UInteger>(string, sel<"lengthOfBytesUsingEncoding:">(), objc::UTF8_ENCODING);
  if (bytes == nullptr) return std::string();
  return std::string(bytes, length);
}

Class delegate_class() {
  static const Class CLASS = build_delegate_class();
  return CLASS;
}

std::optional<std::string> UserInfoReply::entry(std::string_view key) const {
  const String key_string(key);
  return to_text(send<id, id>(user_info, sel<"objectForKey:">(), key_string.get()));
}

std::optional<std::string> ObjcPlatform::info(std::string_view key) {
  const Pool pool;
  const id bundle = send(cls<"NSBundle">(), sel<"mainBundle">());
  const String key_string(key);
  return to_text(send<id, id>(bundle, sel<"objectForInfoDictionaryKey:">(), key_string.get()));
}

void ObjcPlatform::start_application() {
  const Pool pool;
  const id application = shared_application();
#if !defined(__APPLE__)
  NSSetUncaughtExceptionHandler(on_uncaught_exception);
#endif
  // GNUstep has no activation policy: every application there is a regular one.
  const SEL set_policy = sel<"setActivationPolicy:">();
  if (!GNUSTEP || send<BOOL, SEL>(application, sel<"respondsToSelector:">(), set_policy)) {
    send<BOOL, long>(application, set_policy, 0);  // NSApplicationActivationPolicyRegular
  }
}

void ObjcPlatform::install_delegate() {
  const Pool pool;
  delegate = send(delegate_class(), sel<"new">());
  send<void, id>(shared_application(), sel<"setDelegate:">(), delegate);
}

void ObjcPlatform::observe_replies(std::string_view name, std::string_view object) {
  const Pool pool;
  const id center = notification_center();
  observed_name.emplace(name);
  observed_object.emplace(object);
  send<void, id, SEL, id, id, UInteger>(
      center, sel<"addObserver:selector:name:object:suspensionBehavior:">(), delegate,
      sel<"reply:">(), observed_name->get(), observed_object->get(),
      4);  // NSNotificationSuspensionBehaviorDeliverImmediately
}

void ObjcPlatform::run_application() {
  send<void>(shared_application(), sel<"run">());
  observed_object.reset();
  observed_name.reset();
}

void ObjcPlatform::terminate_application() {
  const Pool pool;
  send<void, id>(shared_application(), sel<"terminate:">(), nullptr);
}

void ObjcPlatform::post(std::string_view name, std::string_view object,
                        std::string_view command) {
  const Pool pool;
  const id center = notification_center();
  // Made in this order, released in the reverse one when the scope ends.
  const String name_string(name);
  const String object_string(object);
  const String key_string("do");
  const String value_string(command);
  const id user_info = send<id, id, id>(cls<"NSDictionary">(), sel<"dictionaryWithObject:forKey:">(),
                                        value_string.get(), key_string.get());
  send<void, id, id, id, BOOL>(center,
                               sel<"postNotificationName:object:userInfo:deliverImmediately:">(),
                               name_string.get(), object_string.get(), user_info, objc::YES);
}

bool ObjcPlatform::application_running(std::string_view bundle_id) {
  const Pool pool;
  const String identifier(bundle_id);
  const id running =
      send<id, id>(cls<"NSRunningApplication">(),
                   sel<"runningApplicationsWithBundleIdentifier:">(), identifier.get());
  return send<UInteger>(running, sel<"count">()) > 0;
}

Platform& system_platform() {
  // Never destroyed: the watchdog's exit runs the exit handlers while other threads may
  // still be inside the platform.
  static Platform& platform = *new ObjcPlatform;
  return platform;
}

}  // namespace mac
