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

namespace shim {

// This program's one fatal fault report.
[[noreturn]] void fatal(std::string_view what) {
  std::fprintf(stderr, "shim_e2e_peer: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace shim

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

std::string text_of(id string) {
  if (string == nullptr) return "(nil)";
  const char* bytes = send<"UTF8String", const char*>(string);
  return bytes == nullptr ? "(none)" : bytes;
}

id center() { return send<"defaultCenter">(cls<"NSDistributedNotificationCenter">()); }

void post(std::string_view name, std::string_view object, std::string_view key,
          std::string_view value) {
  const String name_string(name), object_string(object), key_string(key), value_string(value);
  const id user_info = send<"dictionaryWithObject:forKey:", id, id, id>(
      cls<"NSDictionary">(), value_string.get(), key_string.get());
  send<"postNotificationName:object:userInfo:deliverImmediately:", void, id, id, id, BOOL>(
      center(), name_string.get(), object_string.get(), user_info, objc::YES);
}

// What the listening peer was told to do, and what it has seen.
struct Script {
  std::string reply_name;
  int record_fd = -1;
  std::map<std::string, std::pair<int, std::string>> answers;  // profile -> (from show n, action)
  std::map<std::string, int> shows;                            // profile -> shows so far
  std::string launched;  // answers wait until a file exists at this path, if not empty
};
Script script;

void append(const std::string& line) {
  // One write per line, on a file opened for appending: the reader never sees half a line.
  if (write(script.record_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    shim::fatal("cannot write the record");
  }
}

long long monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void on_request(id, SEL, id notification) {
  const std::string object = text_of(send<"object">(notification));
  const id user_info = send<"userInfo">(notification);
  const String do_key("do");
  const std::string command = text_of(send<"objectForKey:", id, id>(user_info, do_key.get()));
  append(std::to_string(monotonic_ms()) + "\t" + object + "\t" + command + "\n");
  if (command != "show") return;
  const int n = ++script.shows[object];
  const auto answer = script.answers.find(object);
  if (answer == script.answers.end() || n < answer->second.first) return;
  if (!script.launched.empty() && access(script.launched.c_str(), F_OK) != 0) return;
  const std::string& action = answer->second.second;
  if (action == "pid") {
    post(script.reply_name, object, "pid", std::to_string(getpid()));
  } else {
    post(script.reply_name, object, "do", action);
  }
}

int listen(std::string_view bundle_id, const char* record_path, int rules, char** rule) {
  script.reply_name = std::string(bundle_id) + ".shim.reply";
  script.record_fd = open(record_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (script.record_fd < 0) shim::fatal("cannot open the record");
  if (rules >= 2 && std::string_view(rule[0]) == "--launched") {
    script.launched = rule[1];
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
    if (first == std::string::npos) shim::fatal("rule is not <profile>:<n>:<action>: " + text);
    script.answers[text.substr(0, first)] = {std::atoi(text.c_str() + first + 1),
                                             text.substr(second + 1)};
  }

  Class observer_class = objc::objc_allocateClassPair(cls<"NSObject">(), "E2EPeerObserver", 0);
  if (observer_class == nullptr ||
      !objc::class_addMethod(observer_class, sel<"request:">(),
                             reinterpret_cast<objc::IMP>(on_request), "v@:@")) {
    shim::fatal("peer observer class");
  }
  objc::objc_registerClassPair(observer_class);
  const id observer = send<"new">(observer_class);
  const String name(std::string(bundle_id) + ".shim");
  send<"addObserver:selector:name:object:suspensionBehavior:", void, id, SEL, id, id, UInteger>(
      center(), observer, sel<"request:">(), name.get(), nullptr, 4);
  append("#ready\n");
  const id run_loop = send<"currentRunLoop">(cls<"NSRunLoop">());
  const id forever = send<"distantFuture">(cls<"NSDate">());
  for (;;) {
    const objc::Pool pool;
    send<"runUntilDate:", void, id>(run_loop, forever);
  }
}

// The shim exits inside terminate:, so the caller's wait for an answer ends with an
// exception about the dead connection: for terminate that is the expected outcome.
bool terminating = false;
void on_uncaught(id exception) {
  const std::string name = text_of(send<"name">(exception));
  if (terminating && name == "NSInvalidReceivePortException") {
    std::puts("terminated");
    std::exit(0);
  }
  std::fprintf(stderr, "shim_e2e_peer: uncaught %s: %s\n", name.c_str(),
               text_of(send<"reason">(exception)).c_str());
  std::exit(3);
}

extern "C" void NSSetUncaughtExceptionHandler(void (*handler)(id exception));

int remote(std::string_view application, std::string_view action) {
  NSSetUncaughtExceptionHandler(on_uncaught);
  const String name(application), host("");
  const id proxy = send<"rootProxyForConnectionWithRegisteredName:host:", id, id, id>(
      cls<"NSConnection">(), name.get(), host.get());
  if (proxy == nullptr) {
    std::fprintf(stderr, "shim_e2e_peer: no application registered as %s\n",
                 std::string(application).c_str());
    return 2;
  }
  if (action == "reopen") {
    const BOOL handled = send<"applicationShouldHandleReopen:hasVisibleWindows:", BOOL, id, BOOL>(
        proxy, nullptr, objc::YES);
    std::printf("%d\n", handled);
    return 0;
  }
  if (action == "terminate") {
    terminating = true;
    send<"terminate:", void, id>(proxy, nullptr);
    std::puts("returned");
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const objc::Pool pool;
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
  return status;
}
