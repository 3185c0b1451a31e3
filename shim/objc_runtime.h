#pragma once
// Our own declarations of the Objective-C runtime's C interface, for the two runtimes the
// shim runs on: Apple's (macOS) and GCC's GNU runtime (Linux, under GNUstep). No framework
// or runtime header is included. Every message goes through `send`, the one place that
// casts a method pointer; its type must match the method's real signature exactly (a
// test compiles the Apple path and checks every send against the documented signatures).

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "shim/fatal.h"

namespace objc {

struct objc_class;
struct objc_object;
struct objc_selector;
struct objc_method;

using Class = objc_class*;
using id = objc_object*;
using SEL = const objc_selector*;
using Method = objc_method*;
using IMP = void (*)();
using UInteger = unsigned long;  // NSUInteger on the 64-bit targets the shim is built for

// BOOL differs per runtime and processor, and so does its type encoding.
#if defined(__APPLE__) && (defined(__arm64__) || defined(__aarch64__))
using BOOL = bool;
inline constexpr char BOOL_ENCODING = 'B';
#elif defined(__APPLE__)
using BOOL = signed char;
inline constexpr char BOOL_ENCODING = 'c';
#else
using BOOL = unsigned char;
inline constexpr char BOOL_ENCODING = 'C';
#endif
inline constexpr BOOL YES = 1;
inline constexpr BOOL NO = 0;

inline constexpr UInteger UTF8_ENCODING = 4;  // NSUTF8StringEncoding

extern "C" {
Class objc_getClass(const char* name);
SEL sel_registerName(const char* name);
Class objc_allocateClassPair(Class superclass, const char* name, std::size_t extra_bytes);
void objc_registerClassPair(Class cls);
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);
Method class_getInstanceMethod(Class cls, SEL name);
const char* method_getTypeEncoding(Method method);
#if defined(__APPLE__)
void objc_msgSend();
void objc_release(id object);
void* objc_autoreleasePoolPush();
void objc_autoreleasePoolPop(void* pool);
#else
IMP objc_msg_lookup(id receiver, SEL op);
#endif
}

// A class, selector or type-encoding name as a template argument, so that each name is
// looked up once and every send names its selector in its own type.
template <std::size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// What the runtime found for `name`; nothing found is fatal.
template <typename T>
T found_or_fatal(T found, std::string_view what, const char* name) {
  if (found == nullptr) shim::fatal(std::string(what) + name);
  return found;
}

// The class called N, looked up on first use; a class the runtime lacks is fatal.
template <Name N>
Class cls() {
  static const Class found = found_or_fatal(objc_getClass(N.text), "class not found: ", N.text);
  return found;
}

// The selector N, registered on first use; a selector the runtime refuses is fatal.
template <Name N>
SEL sel() {
  static const SEL found =
      found_or_fatal(sel_registerName(N.text), "selector not registered: ", N.text);
  return found;
}

inline id as_id(Class cls) { return reinterpret_cast<id>(cls); }

// Sends the selector N to `receiver` (an object, a class, or nil, which answers 0) with
// arguments of the types A, for a result of type R.
template <Name N, typename R = id, typename... A>
R send(id receiver, A... args) {
  const SEL op = sel<N>();
#if defined(__APPLE__)
  return reinterpret_cast<R (*)(id, SEL, A...)>(objc_msgSend)(receiver, op, args...);
#else
  return reinterpret_cast<R (*)(id, SEL, A...)>(objc_msg_lookup(receiver, op))(receiver, op,
                                                                               args...);
#endif
}

template <Name N, typename R = id, typename... A>
R send(Class receiver, A... args) {
  return send<N, R, A...>(as_id(receiver), args...);
}

inline void release(id object) {
#if defined(__APPLE__)
  objc_release(object);
#else
  send<"release", void>(object);
#endif
}

// An NSString of ours, made from UTF-8 text; released when this goes. A string the runtime
// cannot make is fatal.
class String {
 public:
  explicit String(std::string_view text)
      : object(send<"initWithBytes:length:encoding:", id, const void*, UInteger, UInteger>(
            send<"alloc">(cls<"NSString">()), text.data(), text.size(), UTF8_ENCODING)) {
    if (object == nullptr) shim::fatal("cannot make an NSString");
  }
  ~String() { release(object); }
  String(const String&) = delete;
  String& operator=(const String&) = delete;
  id get() const { return object; }

 private:
  id object;
};

// An autorelease pool around what runs while it lives: the thread's pool for whatever the
// frameworks autorelease outside the application's run loop. A thread that has none leaks
// on GNUstep (with a warning) and on macOS keeps it all until the thread ends.
class Pool {
 public:
#if defined(__APPLE__)
  Pool() : pool(objc_autoreleasePoolPush()) {}
  ~Pool() { objc_autoreleasePoolPop(pool); }
#else
  Pool() : pool(send<"new">(cls<"NSAutoreleasePool">())) {}
  ~Pool() { send<"drain", void>(pool); }
#endif
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
#if defined(__APPLE__)
  void* pool;
#else
  id pool;
#endif
};

}  // namespace objc
