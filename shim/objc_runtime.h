#pragma once
// Our own declarations of the Objective-C runtime's C interface, for the two runtimes the
// shim runs on: Apple's (macOS) and GCC's GNU runtime (Linux, under GNUstep). No framework
// or runtime header is included. Every message goes through `send`, the one place that
// casts a method pointer; its type must match the method's real signature exactly.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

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
#else
IMP objc_msg_lookup(id receiver, SEL op);
#endif
}

// Ends the program abnormally: a report on standard error, then abort. Each program that
// uses this header defines it once.
[[noreturn]] void fatal(std::string_view what);

// A class or selector name as a template argument, so that each name is looked up once.
template <std::size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// The class called N, looked up on first use; a class the runtime lacks is fatal.
template <Name N>
Class cls() {
  static const Class found = [] {
    Class c = objc_getClass(N.text);
    if (c == nullptr) fatal(std::string("class not found: ") + N.text);
    return c;
  }();
  return found;
}

// The selector N, registered on first use; a selector the runtime refuses is fatal.
template <Name N>
SEL sel() {
  static const SEL found = [] {
    SEL s = sel_registerName(N.text);
    if (s == nullptr) fatal(std::string("selector not registered: ") + N.text);
    return s;
  }();
  return found;
}

inline id as_id(Class cls) { return reinterpret_cast<id>(cls); }

// Sends `op` to `receiver` (an object, a class as id, or nil, which answers 0).
template <typename R = id, typename... A>
R send(id receiver, SEL op, A... args) {
#if defined(__APPLE__)
  return reinterpret_cast<R (*)(id, SEL, A...)>(objc_msgSend)(receiver, op, args...);
#else
  return reinterpret_cast<R (*)(id, SEL, A...)>(objc_msg_lookup(receiver, op))(receiver, op,
                                                                               args...);
#endif
}

template <typename R = id, typename... A>
R send(Class receiver, SEL op, A... args) {
  return send<R, A...>(as_id(receiver), op, args...);
}

inline void release(id object) {
#if defined(__APPLE__)
  objc_release(object);
#else
  send<void>(object, sel<"release">());
#endif
}

}  // namespace objc
