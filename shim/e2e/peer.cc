// The end-to-end tests' stand-in for the browser, on the same runtime layer as the shim,
// and their tools for reaching a running shim from outside:
//
//   shim_e2e_peer listen <bundle id> <record file> [--launched <file>] [<profile>:<n>:pid|quit]...
//     observes "<bundle id>.shim" for every object and appends one line per request to
//     the record file: "<monotonic ms>\t<object>\t<do>". From the n-th "show" of a profile
//     on, it answers each on "<bundle id>.shim.reply" with {"pid": its own pid} or
//     {"do": "quit"}: as a real browser would, since a shim's first "show" may go out
//     before its own observer of replies is registered. With --launched, it answers
//     nothing until <file> exists: a browser answers only once it has been launched.
//     The record file starts with "#ready" once the observer is registered.
//   shim_e2e_peer post <name> <object> <do>
//     posts one request-shaped notification (the tests' marker that everything posted
//     before it has arrived).
//   shim_e2e_peer remote <application name> reopen|terminate
//     calls the delegate of a running GNUstep application through its own listener and
//     prints what the call returned.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shim/objc_runtime.h"

namespace objc {

[[noreturn]] void fatal(std::string_view what) {
  std::fprintf(stderr, "shim_e2e_peer: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace objc

namespace {

using objc::BOOL;
using objc::Class;
using objc::cls;
using objc::id;
using objc::SEL;
using objc::sel;
using objc::send;
using objc::UInteger;

class String {  // an NSString of ours, released when this goes
 public:
  explicit String(std::string_view text)
      : object(send<id, const void*, UInteger, UInteger>(
            send(cls<"NSString">(), sel<"alloc">()), sel<"initWithBytes:length:encoding:">(),
            text.data(), text.size(), objc::UTF8_ENCODING)) {
    if (object == nullptr) objc::fatal("cannot make an NSString");
  }
  ~String() { objc::release(object); }
  String(const String&) = delete;
  String& operator=(const String&) = delete;
  id get() const { return object; }

 private:
  id object;
};

std::string text_of(id string) {
  if (string == nullptr) return "(nil)";
  const char* bytes = send<const char*>(string, sel<"UTF8String">());
  return bytes == nullptr ? "(none)" : bytes;
}

id center() { return send(cls<"NSDistributedNotificationCenter">(), sel<"defaultCenter">()); }

void post(std::string_view name, std::string_view object, std::string_view key,
          std::string_view value) {
  const String name_string(name), object_string(object), key_string(key), value_string(value);
  const id user_info =
      send<id, id, id>(cls<"NSDictionary">(), sel<"dictionaryWithObject:forKey:">(),
                       value_string.get(), key_string.get());
  send<void, id, id, id, BOOL>(center(),
                               sel<"postNotificationName:object:userInfo:deliverImmediately:">(),
                               name_string.get(), object_string.get(), user_info, objc::YES);
}

// What the listening peer was told to do, and what it has seen.
struct Script {
  std::string reply_name;
  int record_fd = -1;
  std::map<std::string, std::pair<int, std::string>> answers;  // profile -> (from show n, action)
  std::map<std::string, int> shows;                            // profile -> shows so far
  std::string launched;  // answers wait until a file exists at this path, if not empty
};
Script SCRIPT;

void append(const std::string& line) {
  // One write per line, on a file opened for appending: the reader never sees half a line.
  if (write(SCRIPT.record_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    objc::fatal("cannot write the record");
  }
}

long long monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void on_request(id, SEL, id notification) {
  const std::string object = text_of(send(notification, sel<"object">()));
  const id user_info = send(notification, sel<"userInfo">());
  const String do_key("do");
  const std::string command =
      text_of(send<id, id>(user_info, sel<"objectForKey:">(), do_key.get()));
  append(std::to_string(monotonic_ms()) + "\t" + object + "\t" + command + "\n");
  if (command != "show") return;
  const int n = ++SCRIPT.shows[object];
  const auto answer = SCRIPT.answers.find(object);
  if (answer == SCRIPT.answers.end() || n < answer->second.first) return;
  if (!SCRIPT.launched.empty() && access(SCRIPT.launched.c_str(), F_OK) != 0) return;
  const std::string& action = answer->second.second;
  if (action == "pid") {
    post(SCRIPT.reply_name, object, "pid", std::to_string(getpid()));
  } else {
    post(SCRIPT.reply_name, object, "do", action);
  }
}

int listen(std::string_view bundle_id, const char* record_path, int rules, char** rule) {
  SCRIPT.reply_name = std::string(bundle_id) + ".shim.reply";
  SCRIPT.record_fd = open(record_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (SCRIPT.record_fd < 0) objc::fatal("cannot open the record");
  if (rules >= 2 && std::string_view(rule[0]) == "--launched") {
    SCRIPT.launched = rule[1];
    rules -= 2;
    rule += 2;
  }
  for (int i = 0; i < rules; ++i) {
    // <profile>:<n>:<action>, split at the last two colons, so a profile may hold colons.
    const std::string text = rule[i];
    const std::size_t second = text.rfind(':');
    const std::size_t first = second == 0 || second == std::string::npos
                                  ? std::string::npos
                                  : text.rfind(':', second - 1);
    if (first == std::string::npos) objc::fatal("rule is not <profile>:<n>:<action>: " + text);
    SCRIPT.answers[text.substr(0, first)] = {std::atoi(text.c_str() + first + 1),
                                             text.substr(second + 1)};
  }

  Class observer_class = objc::objc_allocateClassPair(cls<"NSObject">(), "E2EPeerObserver", 0);
  if (observer_class == nullptr ||
      !objc::class_addMethod(observer_class, sel<"request:">(),
                             reinterpret_cast<objc::IMP>(on_request), "v@:@")) {
    objc::fatal("peer observer class");
  }
  objc::objc_registerClassPair(observer_class);
  const id observer = send(observer_class, sel<"new">());
  const String name(std::string(bundle_id) + ".shim");
  send<void, id, SEL, id, id, UInteger>(
      center(), sel<"addObserver:selector:name:object:suspensionBehavior:">(), observer,
      sel<"request:">(), name.get(), nullptr, 4);
  append("#ready\n");
  const id run_loop = send(cls<"NSRunLoop">(), sel<"currentRunLoop">());
  const id forever = send(cls<"NSDate">(), sel<"distantFuture">());
  for (;;) {
    const id pool = send(cls<"NSAutoreleasePool">(), sel<"new">());
    send<void, id>(run_loop, sel<"runUntilDate:">(), forever);
    send<void>(pool, sel<"drain">());
  }
}

// The shim exits inside terminate:, so the caller's wait for an answer ends with an
// exception about the dead connection: for terminate that is the expected outcome.
bool TERMINATING = false;
void on_uncaught(id exception) {
  const std::string name = text_of(send(exception, sel<"name">()));
  if (TERMINATING && name == "NSInvalidReceivePortException") {
    std::puts("terminated");
    std::exit(0);
  }
  std::fprintf(stderr, "shim_e2e_peer: uncaught %s: %s\n", name.c_str(),
               text_of(send(exception, sel<"reason">())).c_str());
  std::exit(3);
}

extern "C" void NSSetUncaughtExceptionHandler(void (*handler)(id exception));

int remote(std::string_view application, std::string_view action) {
  NSSetUncaughtExceptionHandler(on_uncaught);
  const String name(application), host("");
  const id proxy = send<id, id, id>(cls<"NSConnection">(),
                                    sel<"rootProxyForConnectionWithRegisteredName:host:">(),
                                    name.get(), host.get());
  if (proxy == nullptr) {
    std::fprintf(stderr, "shim_e2e_peer: no application registered as %s\n",
                 std::string(application).c_str());
    return 2;
  }
  if (action == "reopen") {
    const BOOL handled = send<BOOL, id, BOOL>(
        proxy, sel<"applicationShouldHandleReopen:hasVisibleWindows:">(), nullptr, objc::YES);
    std::printf("%d\n", handled);
    return 0;
  }
  if (action == "terminate") {
    TERMINATING = true;
    send<void, id>(proxy, sel<"terminate:">(), nullptr);
    std::puts("returned");
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const id pool = send(cls<"NSAutoreleasePool">(), sel<"new">());
  const std::string_view command = argc > 1 ? argv[1] : "";
  int status = 2;
  if (command == "listen" && argc >= 4) {
    status = listen(argv[2], argv[3], argc - 4, argv + 4);
  } else if (command == "post" && argc == 5) {
    post(argv[2], argv[3], "do", argv[4]);
    status = 0;
  } else if (command == "remote" && argc == 4) {
    status = remote(argv[2], argv[3]);
  } else {
    std::fputs("usage: shim_e2e_peer listen|post|remote ...\n", stderr);
  }
  send<void>(pool, sel<"drain">());
  return status;
}
