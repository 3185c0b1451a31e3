// Start-up and the application's events: the shim's life on the main thread.

#include "shim/app.h"

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "shim/launcher.h"
#include "shim/notify.h"
#include "shim/pid.h"
#include "shim/settings.h"
#include "shim/state.h"
#include "shim/watchdog.h"

namespace shim {

namespace {

// Written by run before any second thread exists, read-only afterwards.
Platform* installed = nullptr;

}  // namespace

Platform& platform() { return *installed; }

void run(int argc, char** argv) {
  // A write to a closed pipe fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  Platform& os = system_platform();
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  run(os, args);
}

void run(Platform& os, std::span<const std::string_view> args) {
  installed = &os;
  const std::optional<std::string> profile = os.info("CorvaneProfile");
  if (!profile || profile->empty()) return;
  PROFILE.set(*profile);
  CORVANE_PID.store(corvane_pid_option(args));
  os.spawn_detached(watch_corvane);
  os.start_application();
  os.install_delegate();
  os.observe_replies(std::string(BUNDLE_ID) + ".shim.reply", PROFILE.get());
  os.run_application();
}

// Handlers may come in any order (GNUstep reports activation before launching has
// finished) and a reply may arrive inside one of our own posts, so each sets what it
// sets before it posts or asks for termination.

void did_finish_launching() {
  if (CORVANE_PID.load() != 0) return;
  platform().spawn_detached(start_corvane);
}

void did_become_active() { tell_corvane("show"); }

bool should_handle_reopen() {
  tell_corvane("show");
  return false;
}

std::uint64_t should_terminate() {
  constexpr std::uint64_t TERMINATE_NOW = 1;
  if (!TOLD_TO_QUIT.load()) tell_corvane("close");
  return TERMINATE_NOW;
}

void reply(const Reply& note) {
  if (!note.has_user_info()) return;
  if (const std::optional<std::string> pid_text = note.entry("pid")) {
    if (const std::optional<std::int32_t> pid = read_pid(*pid_text)) CORVANE_PID.store(*pid);
  }
  const std::optional<std::string> command = note.entry("do");
  if (command && *command == "quit") {
    TOLD_TO_QUIT.store(true);
    platform().terminate_application();
  }
}

}  // namespace shim
