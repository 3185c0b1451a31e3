#pragma once
// The shim's life on the main thread: start-up, then the application's events. Handlers
// may come in any order and a reply may arrive inside one of the shim's own posts.

#include <cstdint>
#include <span>
#include <string_view>

#include "shim/platform.h"

namespace shim {

// Start-up: the whole life of the shim on the system's platform. main only calls this.
void run(int argc, char** argv);

// The same start-up over a given platform, with the arguments after the program name.
// Installs the platform first; returns when its run loop stops, or at once when the
// bundle has no profile name.
void run(Platform& os, std::span<const std::string_view> args);

// Handlers, called by the application layer on the main thread.
void did_finish_launching();
void did_become_active();
[[nodiscard]] bool should_handle_reopen();       // always false (NO)
[[nodiscard]] std::uint64_t should_terminate();  // always 1 (terminate now)
void reply(const Reply& note);

}  // namespace shim
