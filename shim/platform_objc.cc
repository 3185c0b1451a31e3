#include "shim/platform_objc.h"

#include <cstdint>
#include <string>

namespace mac {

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

#if defined(__APPLE__)
constexpr bool GNUSTEP = false;
#else
constexpr bool GNUSTEP = true;
#endif

id shared_application() { return send<"sharedApplication">(cls<"NSApplication">()); }

id notification_center() { return send<"defaultCenter">(cls<"NSDistributedNotificationCenter">()); }

#if !defined(__APPLE__)
// GNUstep's own handler opens a modal panel that waits forever; a stray exception is a
// fault of ours, so it ends the program like any other.
[[noreturn]] void on_uncaught_exception(id exception) {
  const std::string name = to_text(send<"name">(exception)).value_or("?");
  const std::string reason = to_text(send<"reason">(exception)).value_or("");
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
  const UserInfoReply note(send<"userInfo">(notification));
  reply(note);
}

constexpr char REOPEN_TYPES[] = {objc::BOOL_ENCODING, '@', ':', '@', objc::BOOL_ENCODING, 0};

// Adds the method N with the type encoding T, carried out by the function H.
template <objc::Name N, objc::Name T, auto H>
void add_method(Class to) {
  if (!objc::class_addMethod(to, sel<N>(), reinterpret_cast<objc::IMP>(H), T.text)) {
    fatal(std::string("cannot add the method ") + N.text);
  }
}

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

// Posts one request: name and object, with userInfo {"do": command}.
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

#if !defined(__APPLE__)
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
#endif

}  // namespace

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

void ObjcPlatform::start_application() {
  const Pool pool;
  const id application = shared_application();
#if !defined(__APPLE__)
  NSSetUncaughtExceptionHandler(on_uncaught_exception);
#endif
  // GNUstep has no activation policy: every application there is a regular one.
  if (!GNUSTEP ||
      send<"respondsToSelector:", BOOL, SEL>(application, sel<"setActivationPolicy:">())) {
    // NSApplicationActivationPolicyRegular
    send<"setActivationPolicy:", BOOL, long>(application, 0);
  }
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

void ObjcPlatform::post(std::string_view name, std::string_view object, std::string_view command) {
  const Pool pool;
#if !defined(__APPLE__)
  if (!send<"isMainThread", BOOL>(cls<"NSThread">())) {
    post_on_main_thread(name, object, command);
    return;
  }
#endif
  post_now(name, object, command);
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

}  // namespace mac
