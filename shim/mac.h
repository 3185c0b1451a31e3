#pragma once
// corvane-shim: the per-profile Dock application. Everything the logic needs of the
// system goes through one Platform, installed once by run() before any second thread
// exists; the logic itself (app.cc, notify.cc, watchdog.cc) reaches nothing else.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shim/fatal.h"

namespace mac {

// A reading of the monotonic clock, from an arbitrary origin.
using Instant = std::chrono::nanoseconds;

// A reply notification as its handler sees it.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual bool has_user_info() const = 0;
  // The text of a userInfo entry, or nullopt when the entry is absent.
  virtual std::optional<std::string> entry(std::string_view key) const = 0;
};

// One virtual per system operation the shim uses.
class Platform {
 public:
  virtual ~Platform() = default;

  // Bundle: the text of an Info dictionary key, or nullopt when the key is missing.
  virtual std::optional<std::string> info(std::string_view key) = 0;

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
  virtual bool application_running(std::string_view bundle_id) = 0;

  // Process, thread, time and file services.
  virtual void spawn_detached(void (*body)()) = 0;  // "failed to spawn thread" is fatal
  virtual bool file_exists(const std::string& path) = 0;
  virtual void run_and_wait(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual bool process_alive(std::int32_t pid) = 0;  // kill(pid, 0) == 0
  [[noreturn]] virtual void exit_process() = 0;      // status 0 at once, from any thread
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  virtual Instant now() = 0;
};

// The system's own platform: the Objective-C layer over POSIX services. Its object must
// never be destroyed (e.g. `static Platform& p = *new ObjcPlatform;`): the application's
// termination runs the exit handlers while the watchdog or the launcher may be inside it.
Platform& system_platform();

// The platform that run installed; the logic reaches the system only through it.
Platform& platform();

// Build-time settings, compiled into each executable.
extern const std::string_view BUNDLE_ID;  // the browser's bundle identifier
extern const std::string_view OPENER;     // the program that launches the browser

// Text written once, before any second thread exists, and only read afterwards. Its
// storage is never freed, so a reader on another thread outlives the exit handlers.
class SetOnceText {
 public:
  // Stores the text on the first call; later calls keep the first text and return false.
  bool set(std::string text);
  std::string_view get() const;  // the empty text until set

 private:
  const std::string* value = nullptr;
};

// Process-wide state.
extern SetOnceText PROFILE;                    // the profile name, the object of every notification
extern std::atomic<std::int32_t> CORVANE_PID;  // the browser's process id; 0 means none
extern std::atomic<bool> TOLD_TO_QUIT;

// Process-id text: an optional "+" or "-", one or more ASCII digits, nothing else, within
// the signed 32-bit range; leading zeros are allowed. nullopt for any other text, and for
// a negative value: kill(-1, 0) succeeds for nearly every caller and other negative ids
// name process groups, so none of them can stand for the browser. "-0" reads as 0.
std::optional<std::int32_t> read_pid(std::string_view text);

// The value of the first "--corvane-pid" among the arguments (program name excluded),
// read from the argument after it; 0 when there is none or it is not process-id text.
std::int32_t corvane_pid_option(std::span<const std::string_view> args);

// Start-up: the whole life of the shim on the system's platform. main only calls this.
void run(int argc, char** argv);

// The same start-up over a given platform, with the arguments after the program name.
// Installs the platform first; returns when its run loop stops, or at once when the
// bundle has no profile name.
void run(Platform& os, std::span<const std::string_view> args);

// Handlers, called by the application layer on the main thread.
void did_finish_launching();
void did_become_active();
bool should_handle_reopen();       // always false (NO)
std::uint64_t should_terminate();  // always 1 (terminate now)
void reply(const Reply& note);

// Posts one command ("show" or "close") to the browser; any thread.
void tell_corvane(std::string_view command);

// Thread bodies.
void start_corvane();
[[noreturn]] void watch_corvane();

// The watchdog, as one step per tick so that a whole timeline runs on a fake clock.
inline constexpr std::chrono::milliseconds TICK{500};
inline constexpr std::chrono::seconds GIVE_UP_AFTER{60};  // while CORVANE_PID is 0
inline constexpr std::chrono::seconds REPEAT_SHOW{2};     // while CORVANE_PID is 0
inline constexpr std::chrono::seconds BACK_DATING{10};    // so the first tick posts "show"

struct Watch {
  Instant started_at;  // when the watchdog began
  Instant last_show;   // when it last posted "show"; back-dated before the first
};
enum class Tick { go_on, end };

Watch start_watch(Platform& os);
// One sleep, then one decision: probe the browser, give up, or post "show" when due.
Tick watch_tick(Platform& os, Watch& watch);

}  // namespace mac
