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

template <objc::Name N, typename F>
void add_method(Class to, F* handler, const char* types) {
  if (!objc::class_addMethod(to, sel<N>(), reinterpret_cast<objc::IMP>(handler), types)) {
    fatal(std::string("cannot add the method ") + N.text);
  }
}

Class build_delegate_class() {
  Class delegate = objc::objc_allocateClassPair(cls<"NSObject">(), "CorvaneShimDelegate", 0);
  if (delegate == nullptr) fatal("shim delegate class");
  add_method<"applicationDidFinishLaunching:">(delegate, on_did_finish_launching, "v@:@");
  add_method<"applicationDidBecomeActive:">(delegate, on_did_become_active, "v@:@");
  add_method<"applicationShouldHandleReopen:hasVisibleWindows:">(delegate, on_should_handle_reopen,
                                                                 REOPEN_TYPES);
  add_method<"applicationShouldTerminate:">(delegate, on_should_terminate, "Q@:@");
  add_method<"reply:">(delegate, on_reply, "v@:@");
  objc::objc_registerClassPair(delegate);
  return delegate;
}

// Posts one request: name and object, with userInfo {"do": command}.
void post_now(std::string_view name, std::string_view object, std::string_view command) {
  const id center = notification_center();
  // Made in this order, released in the reverse one when the scope ends.
  const String name_string(name);
  const String object_string(object);
  const String key_string("do");
  const String value_string(command);
  const id user_info =
      send<id, id, id>(cls<"NSDictionary">(), sel<"dictionaryWithObject:forKey:">(),
                       value_string.get(), key_string.get());
  send<void, id, id, id, BOOL>(center,
                               sel<"postNotificationName:object:userInfo:deliverImmediately:">(),
                               name_string.get(), object_string.get(), user_info, objc::YES);
}

#if !defined(__APPLE__)
// GNUstep's one connection to gdnc deadlocks when a second thread posts through it while
// the main thread's run loop is handling it (the two take the connection's locks in
// opposite orders). There, a post from another thread is handed to the main thread, which
// makes it from its run loop: the method "post:" of CorvaneShimPoster takes the name, the
// object and the command as an array of three strings.
void on_post(id, SEL, id request) {
  const auto part = [request](UInteger i) {
    return to_text(send<id, UInteger>(request, sel<"objectAtIndex:">(), i)).value_or("");
  };
  post_now(part(0), part(1), part(2));
}

id poster() {
  static const id POSTER = [] {
    Class poster = objc::objc_allocateClassPair(cls<"NSObject">(), "CorvaneShimPoster", 0);
    if (poster == nullptr) fatal("shim poster class");
    add_method<"post:">(poster, on_post, "v@:@");
    objc::objc_registerClassPair(poster);
    return send(poster, sel<"new">());  // owned for the whole run, never released
  }();
  return POSTER;
}

void post_on_main_thread(std::string_view name, std::string_view object, std::string_view command) {
  const String name_string(name);
  const String object_string(object);
  const String command_string(command);
  const id parts[] = {name_string.get(), object_string.get(), command_string.get()};
  // The arrays and the pending call keep what they need until the main thread is done.
  const id request = send<id, const id*, UInteger>(
      cls<"NSArray">(), sel<"arrayWithObjects:count:">(), parts, UInteger{3});
  // Only in the default mode, the main event loop's: GNUstep's usual modes include the one
  // in which a Distributed Objects call waits for its answer, and a post made there, inside
  // the main thread's own registration with gdnc, would register a second time.
  const String default_mode("NSDefaultRunLoopMode");
  const id modes = send<id, id>(cls<"NSArray">(), sel<"arrayWithObject:">(), default_mode.get());
  send<void, SEL, id, BOOL, id>(
      poster(), sel<"performSelectorOnMainThread:withObject:waitUntilDone:modes:">(),
      sel<"post:">(), request, objc::NO, modes);
}
#endif

}  // namespace

String::String(std::string_view text) {
  const id blank = send(cls<"NSString">(), sel<"alloc">());
  object = send<id, const void*, UInteger, UInteger>(blank, sel<"initWithBytes:length:encoding:">(),
                                                     text.data(), text.size(), objc::UTF8_ENCODING);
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

void ObjcPlatform::post(std::string_view name, std::string_view object, std::string_view command) {
  const Pool pool;
#if !defined(__APPLE__)
  if (!send<BOOL>(cls<"NSThread">(), sel<"isMainThread">())) {
    post_on_main_thread(name, object, command);
    return;
  }
#endif
  post_now(name, object, command);
}

bool ObjcPlatform::application_running(std::string_view bundle_id) {
  const Pool pool;
  const String identifier(bundle_id);
  const id running =
      send<id, id>(cls<"NSRunningApplication">(), sel<"runningApplicationsWithBundleIdentifier:">(),
                   identifier.get());
  return send<UInteger>(running, sel<"count">()) > 0;
}

Platform& system_platform() {
  // Never destroyed: the watchdog's exit runs the exit handlers while other threads may
  // still be inside the platform.
  static Platform& platform = *new ObjcPlatform;
  return platform;
}

}  // namespace mac
