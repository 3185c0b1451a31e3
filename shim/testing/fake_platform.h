#pragma once
// A scripted, recording platform for the logic's tests. It decides nothing of its own:
// answers come from its fields, every call is recorded, its clock moves only when the
// logic sleeps (or a test moves it), and thread bodies are recorded, not run.

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "shim/app.h"
#include "shim/platform.h"
#include "shim/state.h"

namespace shim {

// Thrown by FakePlatform::exit_process, so a test sees the process end.
struct FakeExit {};

struct Post {
  std::string name, object, command;
  bool operator==(const Post&) const = default;
};

struct Command {  // one run_and_wait
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

using UserInfo = std::map<std::string, std::string, std::less<>>;

class FakeReply : public Reply {
 public:
  FakeReply() = default;  // a notification without userInfo
  explicit FakeReply(UserInfo entries) : user_info(std::move(entries)) {}
  bool has_user_info() const override { return user_info.has_value(); }
  std::optional<std::string> entry(std::string_view key) const override {
    if (!user_info) return std::nullopt;
    auto found = user_info->find(key);
    if (found == user_info->end()) return std::nullopt;
    return found->second;
  }

 private:
  std::optional<UserInfo> user_info;
};

struct FakePlatform : Platform {
  // Scripted answers.
  std::map<std::string, std::string, std::less<>> info_values;
  std::set<std::string> files;
  bool browser_running = false;
  bool probe_answer = true;

  // Records.
  std::vector<std::string> calls;  // application operations, in order
  std::vector<Post> posts;
  std::vector<void (*)()> spawned;
  std::vector<Command> commands;
  std::vector<std::int32_t> probed;
  std::vector<std::string> file_tests;

  // Runs inside post, after it is recorded: where a reply may arrive re-entrantly.
  std::function<void(const Post&)> on_post;
  // Runs inside terminate_application: what the application layer would do next.
  std::function<void()> on_terminate;
  // Runs inside spawn_detached, before the body is recorded.
  std::function<void()> on_spawn;

  Instant clock{};

  std::optional<std::string> info(std::string_view key) override {
    calls.push_back("info " + std::string(key));
    auto found = info_values.find(key);
    if (found == info_values.end()) return std::nullopt;
    return found->second;
  }
  void start_application() override { calls.push_back("start_application"); }
  void install_delegate() override { calls.push_back("install_delegate"); }
  void observe_replies(std::string_view name, std::string_view object) override {
    calls.push_back("observe_replies " + std::string(name) + " " + std::string(object));
  }
  void run_application() override { calls.push_back("run_application"); }
  void terminate_application() override {
    calls.push_back("terminate_application");
    if (on_terminate) on_terminate();
  }
  void post(std::string_view name, std::string_view object, std::string_view command) override {
    posts.push_back(Post{std::string(name), std::string(object), std::string(command)});
    if (on_post) on_post(posts.back());
  }
  bool application_running(std::string_view bundle_id) override {
    calls.push_back("application_running " + std::string(bundle_id));
    return browser_running;
  }
  void spawn_detached(void (*body)()) override {
    calls.push_back("spawn_detached");
    if (on_spawn) on_spawn();
    spawned.push_back(body);
  }
  bool file_exists(const std::string& path) override {
    file_tests.push_back(path);
    return files.count(path) > 0;
  }
  void run_and_wait(const std::string& program, const std::vector<std::string>& args) override {
    commands.push_back(Command{program, args});
  }
  bool process_alive(std::int32_t pid) override {
    probed.push_back(pid);
    return probe_answer;
  }
  [[noreturn]] void exit_process() override { throw FakeExit{}; }
  void sleep_for(std::chrono::nanoseconds duration) override { clock += duration; }
  Instant now() override { return clock; }
};

// Every test runs with this profile: PROFILE is set once per process.
inline constexpr std::string_view TEST_PROFILE = "Work";

// Back to the state of a fresh process (PROFILE aside).
inline void reset_state() {
  CORVANE_PID.store(0);
  TOLD_TO_QUIT.store(false);
}

// Starts the shim on `os` with the test profile, then forgets what start-up recorded, so
// that a test sees only what its own calls do.
inline void start_on(FakePlatform& os, std::span<const std::string_view> args = {}) {
  os.info_values.emplace("CorvaneProfile", TEST_PROFILE);
  run(os, args);
  os.calls.clear();
  os.spawned.clear();
  os.posts.clear();
}

}  // namespace shim
