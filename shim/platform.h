#pragma once
// The system as the shim's logic sees it: one Platform, installed once by run() before any
// second thread exists. The logic (app.cc, notify.cc, launcher.cc, watchdog.cc) reaches the
// system through it alone, so its tests run it on a fake.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shim {

// A reading of the monotonic clock, from an arbitrary origin.
using Instant = std::chrono::nanoseconds;

// A reply notification as its handler sees it.
class Reply {
 public:
  virtual ~Reply() = default;
  [[nodiscard]] virtual bool has_user_info() const = 0;
  // The text of a userInfo entry, or nullopt when the entry is absent.
  [[nodiscard]] virtual std::optional<std::string> entry(std::string_view key) const = 0;
};

// One virtual per system operation the shim uses.
class Platform {
 public:
  virtual ~Platform() = default;

  // Bundle: the text of an Info dictionary key, or nullopt when the key is missing.
  [[nodiscard]] virtual std::optional<std::string> info(std::string_view key) = 0;

  // Application, main thread only.
  virtual void start_application() = 0;  // the shared application, regular activation policy
  virtual void install_delegate() = 0;   // delegate_class, one instance, set as delegate
  // Registers the delegate for replies named `name` with object `object`.
  virtual void observe_replies(std::string_view name, std::string_view object) = 0;
  virtual void run_application() = 0;  // returns only if the run loop stops
  virtual void terminate_application() = 0;

  // Distributed notifications: posts name/object with userInfo {"do": command}.
  virtual void post(std::string_view name, std::string_view object, std::string_view command) = 0;

  // Running applications: true when an application with this bundle identifier runs.
  [[nodiscard]] virtual bool application_running(std::string_view bundle_id) = 0;

  // Process, thread, time and file services.
  virtual void spawn_detached(void (*body)()) = 0;  // "failed to spawn thread" is fatal
  [[nodiscard]] virtual bool file_exists(const std::string& path) = 0;
  virtual void run_and_wait(const std::string& program, const std::vector<std::string>& args) = 0;
  [[nodiscard]] virtual bool process_alive(std::int32_t pid) = 0;  // kill(pid, 0) == 0
  [[noreturn]] virtual void exit_process() = 0;  // status 0 at once, from any thread
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  [[nodiscard]] virtual Instant now() = 0;
};

// The system's own platform: the Objective-C layer over POSIX services. Its object must
// never be destroyed (e.g. `static Platform& p = *new ObjcPlatform;`): the application's
// termination runs the exit handlers while the watchdog or the launcher may be inside it.
[[nodiscard]] Platform& system_platform();

// The platform that run installed; the logic reaches the system only through it.
[[nodiscard]] Platform& platform();

}  // namespace shim
