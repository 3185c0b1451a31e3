#pragma once
// The shim's system platform: the Objective-C layer (AppKit and Foundation reached only
// through the runtime's C functions) beside the POSIX services it holds. platform_objc.cc
// serves Apple's runtime and the GNU runtime under GNUstep alike; the operations that
// differ are in platform_objc_apple.cc or platform_objc_gnustep.cc, whichever the build
// chooses. Strings the layer makes are released right after the call that uses them;
// objects it gets from class methods and getters are not owned. Every operation that runs
// outside the application's run loop does its work inside an autorelease pool of its own.
// The application operations belong to the main thread; info, post and
// application_running may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "shim/objc_runtime.h"
#include "shim/posix.h"

namespace shim {

// The UTF-8 text of an NSString; nullopt for nil and for objects that are not strings.
[[nodiscard]] std::optional<std::string> to_text(objc::id string);

// The registered class CorvaneShimDelegate, built on the first call; every call returns
// the same class. A class the runtime refuses is fatal ("shim delegate class"), and so is a
// method it refuses ("cannot add the method <selector>").
[[nodiscard]] objc::Class delegate_class();

// A reply notification's userInfo (nil for none), read entry by entry.
class UserInfoReply : public Reply {
 public:
  explicit UserInfoReply(objc::id user_info) : user_info(user_info) {}
  [[nodiscard]] bool has_user_info() const override { return user_info != nullptr; }
  [[nodiscard]] std::optional<std::string> entry(std::string_view key) const override;

 private:
  objc::id user_info;
};

class ObjcPlatform : public Platform {
 public:
  [[nodiscard]] std::optional<std::string> info(std::string_view key) override;
  void start_application() override;
  void install_delegate() override;
  void observe_replies(std::string_view name, std::string_view object) override;
  void run_application() override;
  void terminate_application() override;
  void post(std::string_view name, std::string_view object, std::string_view command) override;
  [[nodiscard]] bool application_running(std::string_view bundle_id) override;

  // Cocoa turns its own locking on only when the first NSThread starts, and Foundation used
  // from a plain thread before then may crash: the first call starts one NSThread that does
  // nothing, then every call starts the body on a POSIX thread.
  void spawn_detached(void (*body)()) override;
  [[nodiscard]] bool file_exists(const std::string& path) override {
    return posix.file_exists(path);
  }
  void run_and_wait(const std::string& program, const std::vector<std::string>& args) override {
    posix.run_and_wait(program, args);
  }
  [[nodiscard]] bool process_alive(std::int32_t pid) override { return posix.process_alive(pid); }
  [[noreturn]] void exit_process() override { posix.exit_process(); }
  void sleep_for(std::chrono::nanoseconds duration) override { posix.sleep_for(duration); }
  [[nodiscard]] Instant now() override { return posix.now(); }

 private:
  PosixServices posix;
  objc::id delegate = nullptr;  // owned for the whole run, never released
  // The reply observer's name and object, released only once the application's run returns.
  std::optional<objc::String> observed_name;
  std::optional<objc::String> observed_object;
};

}  // namespace shim
