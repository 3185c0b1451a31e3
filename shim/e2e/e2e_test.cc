// End-to-end tests of corvane-shim under GNUstep: the real binary in a per-profile bundle,
// a real X server (Xvfb), a real distributed notification server (gdnc) and a stand-in
// browser (shim_e2e_peer) that records every request and answers as each test scripts it.
// Each test gets a short private folder (GNUstep's message ports are Unix sockets under
// its TMP, and socket paths are limited to about 108 bytes), its own GNUstep.conf, X
// display and gdnc; every process it starts is ended by its pid, every wait is bounded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long anything may take to happen before a test gives up: generous, for slow CI.
constexpr Clock::duration BOUND = 30s;
constexpr const char* BUNDLE_ID = E2E_BUNDLE_ID;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Polls until `done` holds or `bound` has passed; true when it held.
bool wait_until(const std::function<bool()>& done, Clock::duration bound = BOUND) {
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A child process, killed and reaped when this goes if it has not ended by then.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const fs::path& cwd, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int error =
        posix_spawn(&id, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) id = 0;
  }
  ~Child() {
    if (!ended()) {
      kill(id, SIGKILL);
      while (waitpid(id, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return id; }
  bool started() const { return id > 0; }
  void signal(int number) {
    if (!ended()) kill(id, number);
  }
  // True once the process has ended (and been reaped).
  bool ended() {
    if (id <= 0 || reaped) return true;
    if (waitpid(id, &status, WNOHANG) == id) reaped = true;
    return reaped;
  }
  // The exit status, if the process exited normally within `bound`.
  std::optional<int> exit_status(Clock::duration bound = BOUND) {
    if (!wait_until([this] { return ended(); }, bound)) return std::nullopt;
    if (id <= 0 || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }
  // Describes how the process ended, for failure messages.
  std::string how_ended() const {
    if (!reaped) return "still running";
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
  }

 private:
  pid_t id = 0;
  int status = 0;
  bool reaped = false;
};

// One request as the stand-in browser recorded it.
struct Request {
  long long ms;  // monotonic clock, milliseconds
  std::string object;
  std::string command;
};

class ShimE2E : public testing::Test {
 protected:
  void SetUp() override {
    // GNUstep's message ports are Unix sockets a few dozen bytes deep under TMP, and a
    // socket path may hold about 108 bytes: keep the folder's path short.
    std::string name = (fs::temp_directory_path() / "cse-XXXXXX").string();
    ASSERT_LT(name.size(), 48u) << "the temp folder's path is too long for GNUstep's sockets";
    ASSERT_NE(mkdtemp(name.data()), nullptr) << std::strerror(errno);
    dir = name;
    write_gnustep_conf();
    // For a ThreadSanitizer build, what is GNUstep's own: its locks and the runtime's taken
    // in either order while classes initialize.
    write_file(dir / "tsan.supp",
               "deadlock:libobjc.so\ndeadlock:libgnustep-base.so\ndeadlock:libgnustep-gui.so\n");
    start_xvfb();
    ASSERT_FALSE(display.empty()) << "Xvfb gave no display; see " << (dir / "Xvfb.log");
    Child& gdnc = start({E2E_GDNC, "--no-fork"}, "gdnc");
    const fs::path gdnc_name = dir / "t/NSMessagePort/names/R0ROQ1NlcnZlcg==";  // GDNCServer
    ASSERT_TRUE(wait_until([&] { return fs::exists(gdnc_name) || gdnc.ended(); }) && !gdnc.ended())
        << "gdnc did not come up: " << gdnc.how_ended();
  }

  void TearDown() override {
    while (!children.empty()) children.pop_back();  // the last started ends first
    // GNUstep warns about every autorelease outside a pool; the shim must make none. In a
    // sanitizer build, the shim's report of a fault is a fault of the test.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("shim-") || !name.ends_with(".log")) continue;
      const std::string log = read_file(entry.path());
      for (const char* fault : {"without pool", "WARNING: ThreadSanitizer",
                                "ERROR: AddressSanitizer", "runtime error:"}) {
        EXPECT_EQ(log.find(fault), std::string::npos) << name << ":\n" << log.substr(0, 4000);
      }
    }
    if (!HasFailure() && std::getenv("CORVANE_E2E_KEEP") == nullptr) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    } else {
      std::cerr << "kept the test folder " << dir << "\n";
    }
  }

  // The environment every child gets: ours, with GNUstep's configuration, temp folder and
  // display replaced by the test's own, and the sanitizers' options by the ones below (a
  // developer's own would drop their suppressions).
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      if (entry.starts_with("GNUSTEP_") || entry.starts_with("TMP=") ||
          entry.starts_with("TEMP=") || entry.starts_with("DISPLAY=") ||
          entry.starts_with("ASAN_OPTIONS=") || entry.starts_with("TSAN_OPTIONS=")) {
        continue;
      }
      env.emplace_back(entry);
    }
    env.push_back("GNUSTEP_CONFIG_FILE=" + (dir / "GNUstep.conf").string());
    env.push_back("TMP=" + (dir / "t").string());
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    // In a sanitizer build: GNUstep keeps objects alive to the end of the process, and
    // takes its own locks and the runtime's in either order; neither is a fault of ours.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    env.push_back("TSAN_OPTIONS=report_signal_unsafe=0 suppressions=" +
                  (dir / "tsan.supp").string());
    return env;
  }

  Child& start(const std::vector<std::string>& argv, const std::string& log) {
    children.push_back(std::make_unique<Child>(argv, environment(), dir, dir / (log + ".out"),
                                               dir / (log + ".log")));
    EXPECT_TRUE(children.back()->started()) << "cannot start " << argv[0];
    return *children.back();
  }

  // <folder>.app with the shim as its executable and an Info.plist with the given keys.
  fs::path make_bundle(const std::string& folder, std::optional<std::string> profile,
                       std::optional<std::string> app = std::nullopt) {
    const fs::path bundle = dir / (folder + ".app");
    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "  <key>CFBundleExecutable</key><string>corvane-shim</string>\n";
    if (profile) plist += "  <key>CorvaneProfile</key><string>" + *profile + "</string>\n";
    if (app) plist += "  <key>CorvaneApp</key><string>" + *app + "</string>\n";
    plist += "</dict>\n</plist>\n";
    write_file(bundle / "Resources/Info.plist", plist);
    std::error_code error;
    fs::create_hard_link(E2E_SHIM, bundle / "corvane-shim", error);
    if (error) fs::copy_file(E2E_SHIM, bundle / "corvane-shim");
    return bundle / "corvane-shim";
  }

  Child& start_shim(const fs::path& executable, std::vector<std::string> args = {}) {
    args.insert(args.begin(), executable.string());
    return start(args, "shim-" + std::to_string(children.size()));
  }

  // The stand-in browser, once its observer is registered.
  Child& start_peer(std::vector<std::string> rules = {}) {
    std::vector<std::string> argv = {E2E_PEER, "listen", BUNDLE_ID, record().string()};
    argv.insert(argv.end(), rules.begin(), rules.end());
    Child& peer = start(argv, "peer");
    EXPECT_TRUE(
        wait_until([&] { return read_file(record()).starts_with("#ready") || peer.ended(); }) &&
        !peer.ended())
        << "the stand-in browser did not come up: " << peer.how_ended();
    return peer;
  }

  fs::path record() const { return dir / "requests"; }

  std::vector<Request> requests() const {
    std::vector<Request> found;
    std::istringstream lines(read_file(record()));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("#")) continue;
      const std::size_t tab = line.find('\t'), last = line.rfind('\t');
      if (tab == std::string::npos || tab == last) continue;
      found.push_back({std::stoll(line.substr(0, tab)), line.substr(tab + 1, last - tab - 1),
                       line.substr(last + 1)});
    }
    return found;
  }

  std::vector<Request> requests(const std::string& object, const std::string& command) const {
    std::vector<Request> found;
    for (const Request& r : requests()) {
      if (r.object == object && r.command == command) found.push_back(r);
    }
    return found;
  }

  bool wait_for_requests(const std::string& object, const std::string& command, std::size_t n) {
    return wait_until([&] { return requests(object, command).size() >= n; });
  }

  // Posts a marker through gdnc and waits until the browser has it: whatever the shims
  // posted before has then arrived too.
  void barrier() {
    const std::string marker = "marker-" + std::to_string(++markers);
    Child& post =
        start({E2E_PEER, "post", std::string(BUNDLE_ID) + ".shim", marker, "mark"}, "post");
    ASSERT_EQ(post.exit_status(), 0) << post.how_ended();
    ASSERT_TRUE(wait_for_requests(marker, "mark", 1)) << "the marker never arrived";
  }

  // Calls the running shim's delegate through GNUstep's per-application listener; gives
  // what the call printed.
  std::string remote(const std::string& action) {
    Child& call = start({E2E_PEER, "remote", "corvane-shim", action}, "remote-" + action);
    const std::optional<int> status = call.exit_status();
    EXPECT_EQ(status, 0) << "remote " << action << ": " << call.how_ended() << "\n"
                         << read_file(dir / ("remote-" + action + ".log"));
    std::string printed = read_file(dir / ("remote-" + action + ".out"));
    std::filesystem::remove(dir / ("remote-" + action + ".out"));
    return printed;
  }

  fs::path dir;
  std::string display;
  std::vector<std::unique_ptr<Child>> children;
  int markers = 0;

 private:
  void write_gnustep_conf() {
    fs::create_directories(dir / "t");
    fs::permissions(dir / "t", fs::perms::owner_all);
    std::istringstream system_conf(read_file(E2E_GNUSTEP_CONF));
    std::string conf, line;
    while (std::getline(system_conf, line)) {
      if (!line.starts_with("GNUSTEP_USER_")) conf += line + "\n";
    }
    const std::string user = (dir / "user").string();
    conf += "GNUSTEP_USER_CONFIG_FILE=\nGNUSTEP_USER_DEFAULTS_DIR=" + user + "/Defaults\n";
    for (const char* k : {"APPS", "ADMIN_APPS", "WEB_APPS", "TOOLS", "ADMIN_TOOLS", "LIBRARY",
                          "HEADERS", "LIBRARIES", "DOC", "DOC_MAN", "DOC_INFO"}) {
      conf += std::string("GNUSTEP_USER_DIR_") + k + "=" + user + "/" + k + "\n";
    }
    write_file(dir / "GNUstep.conf", conf);
    // Without a window manager, GNUstep would complain about decorations it cannot find.
    write_file(dir / "user/Defaults/NSGlobalDomain.plist",
               "{ GSX11HandlesWindowDecorations = NO; }\n");
  }

  void start_xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    Child& xvfb = start({E2E_XVFB, "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                         "-screen", "0", "320x240x24"},
                        "Xvfb");
    close(fds[1]);
    std::string number;
    const Clock::time_point deadline = Clock::now() + BOUND;
    while (number.find('\n') == std::string::npos && Clock::now() < deadline && !xvfb.ended()) {
      pollfd ready{fds[0], POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char chunk[16];
      const ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      number.append(chunk, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') != std::string::npos) display = ":" + number.substr(0, number.find('\n'));
  }
};

// The user starts the shim while the browser is not running: the opener runs with the
// browser's bundle path; "show" repeats about every 2 s until the browser answers with its
// process id, then stops; when that process ends, the shim ends within about a tick.
TEST_F(ShimE2E, UserStartLaunchesBrowserRepeatsShowUntilPidAndEndsWithBrowser) {
  fs::create_directories(dir / "Corvane.app");
  const fs::path shim_path = make_bundle("Work", "Work", (dir / "Corvane.app").string());
  // The browser answers from the fifth "show" on, once the opener has run: by then the
  // watchdog repeats at its own pace, even if set-up was slow.
  Child& peer = start_peer({"--launched", (dir / "opener-args").string(), "Work:5:pid"});
  Child& shim = start_shim(shim_path);

  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "opener-args"); })) << "no opener ran";
  EXPECT_EQ(read_file(dir / "opener-args"), "-a\n" + (dir / "Corvane.app").string() + "\n");

  ASSERT_TRUE(wait_for_requests("Work", "show", 5)) << shim.how_ended();
  // Answered with a pid: the repeats stop. A repeat would come within 2 s of the last
  // one; watch for longer than that.
  std::size_t answered = 0;
  ASSERT_TRUE(wait_until([&] {
    std::this_thread::sleep_for(2500ms);
    barrier();
    const std::size_t before = std::exchange(answered, requests("Work", "show").size());
    return answered == before;
  })) << "the shows never stopped";
  // Repeats: the watchdog's come 2 s apart (those made while the application still sets
  // itself up on GNUstep go out together once it runs).
  const std::vector<Request> shows = requests("Work", "show");
  long long widest_gap = 0;
  for (std::size_t i = 1; i < shows.size(); ++i) {
    widest_gap = std::max(widest_gap, shows[i].ms - shows[i - 1].ms);
  }
  EXPECT_GE(widest_gap, 1500);
  EXPECT_TRUE(requests("Work", "close").empty());
  ASSERT_FALSE(shim.ended()) << shim.how_ended();

  const Clock::time_point browser_gone = Clock::now();
  peer.signal(SIGKILL);
  ASSERT_TRUE(wait_until([&] { return peer.ended(); }));  // reaped, so no zombie answers kill(0)
  EXPECT_EQ(shim.exit_status(), 0) << shim.how_ended();
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - browser_gone);
  // One tick is 500 ms; allow for a loaded machine.
  EXPECT_LT(after.count(), 3000) << "the shim outlived the browser by " << after.count() << " ms";
  RecordProperty("shim_end_after_browser_ms", std::to_string(after.count()));
}

// Without a usable browser path the opener gets the bundle identifier instead.
TEST_F(ShimE2E, OpenerGetsBundleIdentifierWhenAppPathIsUnusable) {
  struct Case {
    const char* name;
    std::optional<std::string> app;
  };
  const Case cases[] = {{"path names nothing", (dir / "Missing.app").string()},
                        {"key absent", std::nullopt}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "opener-args");
    const std::string profile = "P" + std::to_string(++n);
    Child& shim = start_shim(make_bundle(profile, profile, c.app));
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "opener-args"); })) << shim.how_ended();
    EXPECT_EQ(read_file(dir / "opener-args"), std::string("-b\n") + BUNDLE_ID + "\n");
    shim.signal(SIGKILL);
    ASSERT_TRUE(wait_until([&] { return shim.ended(); }));
  }
}

// The browser starts the shim with its pid. GNUstep reports activation at launch, so one
// "show" goes out at start; the watchdog adds none. A reopen through GNUstep's listener
// posts "show" and is answered NO; quitting posts exactly one "close" and exits 0, whether
// by SIGTERM (true) or by the listener's terminate: (false).
class ShimE2EBrowserStarted : public ShimE2E, public testing::WithParamInterface<bool> {};

TEST_P(ShimE2EBrowserStarted, ShowsOnReopenAndClosesOnceOnQuit) {
  Child& peer = start_peer();
  Child& shim =
      start_shim(make_bundle("Home", "Home"), {"--corvane-pid", std::to_string(peer.pid())});
  ASSERT_TRUE(wait_for_requests("Home", "show", 1)) << shim.how_ended();
  // Well past the watchdog's first ticks: still only the launch's activation.
  std::this_thread::sleep_for(1500ms);
  barrier();
  EXPECT_EQ(requests("Home", "show").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "opener-args")) << "the browser was launched again";

  EXPECT_EQ(remote("reopen"), "0\n");
  EXPECT_TRUE(wait_for_requests("Home", "show", 2));

  if (GetParam()) {
    shim.signal(SIGTERM);
  } else {
    EXPECT_EQ(remote("terminate"), "terminated\n");
  }
  EXPECT_EQ(shim.exit_status(), 0) << shim.how_ended();
  barrier();
  EXPECT_EQ(requests("Home", "close").size(), 1u);
  EXPECT_EQ(requests("Home", "show").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(ShimE2E, ShimE2EBrowserStarted, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "SIGTERM" : "ListenerTerminate";
                         });

// A "quit" reply ends the shim, and no "close" is posted.
TEST_F(ShimE2E, QuitReplyEndsShimWithoutClose) {
  start_peer({"Work:1:quit"});
  Child& shim = start_shim(make_bundle("Work", "Work"));
  EXPECT_EQ(shim.exit_status(), 0) << shim.how_ended();
  barrier();
  EXPECT_GE(requests("Work", "show").size(), 1u);
  EXPECT_TRUE(requests("Work", "close").empty());
}

// Without a profile name the shim ends at once, having posted and launched nothing.
TEST_F(ShimE2E, MissingOrEmptyProfileExitsAtOnce) {
  start_peer();
  struct Case {
    const char* name;
    std::optional<std::string> profile;
  };
  const Case cases[] = {{"key absent", std::nullopt}, {"empty value", ""}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child& shim = start_shim(make_bundle("None" + std::to_string(++n), c.profile));
    EXPECT_EQ(shim.exit_status(), 0) << shim.how_ended();
  }
  barrier();
  for (const Request& r : requests()) EXPECT_TRUE(r.object.starts_with("marker-")) << r.object;
  EXPECT_FALSE(fs::exists(dir / "opener-args"));
}

// A profile name outside ASCII goes out byte for byte, and replies addressed to it arrive.
TEST_F(ShimE2E, NonAsciiProfileGoesOutUnchanged) {
  const std::string profile = "Ärger & Öl \xE2\x9C\x93 \xE5\xB7\xA5\xE4\xBD\x9C";  // ✓ 工作
  start_peer({profile + ":1:quit"});
  Child& shim = start_shim(
      make_bundle("Unicode", "\xC3\x84rger &amp; \xC3\x96l \xE2\x9C\x93 \xE5\xB7\xA5\xE4\xBD\x9C"));
  EXPECT_EQ(shim.exit_status(), 0) << shim.how_ended();  // the quit reply reached it
  barrier();
  ASSERT_FALSE(requests().empty());
  EXPECT_EQ(requests().front().object, profile);
  EXPECT_EQ(requests().front().command, "show");
}

// Two shims of different profiles: each acts only on the replies for its own profile.
TEST_F(ShimE2E, TwoProfilesNeverActOnEachOthersReplies) {
  start_peer({"Alpha:1:quit", "Beta:1:pid"});
  Child& alpha = start_shim(make_bundle("Alpha", "Alpha"));
  Child& beta = start_shim(make_bundle("Beta", "Beta"));
  EXPECT_EQ(alpha.exit_status(), 0) << alpha.how_ended();
  ASSERT_TRUE(wait_for_requests("Beta", "show", 1));
  // Beta got a pid, not Alpha's quit: it keeps running, and its repeats stop.
  std::this_thread::sleep_for(3000ms);
  barrier();
  ASSERT_FALSE(beta.ended()) << beta.how_ended();
  const std::size_t beta_shows = requests("Beta", "show").size();
  std::this_thread::sleep_for(2500ms);
  barrier();
  EXPECT_EQ(requests("Beta", "show").size(), beta_shows);
  beta.signal(SIGTERM);
  EXPECT_EQ(beta.exit_status(), 0) << beta.how_ended();
  barrier();
  EXPECT_EQ(requests("Beta", "close").size(), 1u);
  EXPECT_TRUE(requests("Alpha", "close").empty());
}

}  // namespace
