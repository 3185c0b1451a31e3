#pragma once
// The shim's system platform: the Objective-C layer (AppKit and Foundation reached only
// through the runtime's C functions) over the POSIX half. One source serves Apple's
// runtime and the GNU runtime under GNUstep. Strings the layer makes are released right
// after the call that uses them; objects it gets from class methods and getters are not
// owned. The application operations belong to the main thread; info, post and
// application_running may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "shim/objc_runtime.h"
#include "shim/posix.h"

namespace mac {

// An NSString the shim owns, made from UTF-8 text; released when this goes.
// A string the runtime cannot make is fatal.
class String {
 public:
  explicit String(std::string_view text);
  ~String();
  String(const String&) = delete;
  String& operator=(const String&) = delete;
  objc::id get() const { return object; }

 private:
  objc::id object;
};

// The UTF-8 text of an NSString; nullopt for nil and for objects that are not strings.
std::optional<std::string> to_text(objc::id string);

// The registered class CorvaneShimDelegate, built on the first call; every call returns
// the same class. A class or method the runtime refuses is fatal ("shim delegate class").
objc::Class delegate_class();

// A reply notification's userInfo (nil for none), read entry by entry.
class UserInfoReply : public Reply {
 public:
  explicit UserInfoReply(objc::id user_info) : user_info(user_info) {}
  bool has_user_info() const override { return user_info != nullptr; }
  std::optional<std::string> entry(std::string_view key) const override;

 private:
  objc::id user_info;
};

class ObjcPlatform : public PosixPlatform {
 public:
  std::optional<std::string> info(std::string_view key) override;
  void start_application() override;
  void install_delegate() override;
  void observe_replies(std::string_view name, std::string_view object) override;
  void run_application() override;
  void terminate_application() override;
  void post(std::string_view name, std::string_view object, std::string_view command) override;
  bool application_running(std::string_view bundle_id) override;

 private:
  objc::id delegate = nullptr;  // owned for the whole run, never released
  // The reply observer's name and object, released only once the application's run returns.
  std::optional<String> observed_name;
  std::optional<String> observed_object;
};

}  // namespace mac
