// The POSIX services for real: threads, child processes, the probe, signals, the clock, exit.

#include "shim/posix.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace shim {
namespace {

using namespace std::chrono_literals;

// A private folder, removed with everything in it.
struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "shimXXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits, polling, for a condition; the bound is generous for a loaded machine.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

std::atomic<bool> spawned{false};
std::atomic<bool> body_ran{false};
std::atomic<bool> body_detached{false};
std::atomic<bool> body_blocks_termination{false};

TEST(ShimPosix, SpawnDetachedRunsTheBodyOnADetachedThread) {
  PosixServices os;
  os.spawn_detached([] {
    // The thread is detached once spawn_detached has returned.
    eventually([] { return spawned.load(); });
    int detach_state = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getdetachstate(&attr, &detach_state);
      pthread_attr_destroy(&attr);
    }
    body_detached.store(detach_state == PTHREAD_CREATE_DETACHED);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    body_blocks_termination.store(sigismember(&mask, SIGTERM) == 1 &&
                                  sigismember(&mask, SIGINT) == 1);
    body_ran.store(true);
  });
  spawned.store(true);
  ASSERT_TRUE(eventually([] { return body_ran.load(); }));
  EXPECT_TRUE(body_detached.load());
  EXPECT_TRUE(body_blocks_termination.load());
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGTERM), 0) << "the caller's own mask is restored";
}

TEST(ShimPosix, ThreadThatCannotStartIsFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory needs the address space this test takes away";
#else
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const auto spawn_without_room = [] {
    // No address space left for another thread's stack.
    const rlimit tight = {64 << 20, 64 << 20};
    setrlimit(RLIMIT_AS, &tight);
    PosixServices os;
    for (int i = 0; i < 64; ++i) os.spawn_detached([] { pause(); });
  };
  EXPECT_DEATH(spawn_without_room(), "^corvane-shim: failed to spawn thread: ");
#endif
}

TEST(ShimPosix, RunAndWaitPassesArgumentsAndEnvironmentAndWaits) {
  TempDir dir;
  const std::filesystem::path out = dir.path / "argv";
  setenv("CORVANE_SHIM_TEST_INHERITED", "from the parent", 1);
  PosixServices os;
  // The child writes its arguments, one per line, then an inherited variable and its
  // working directory; it writes last after a pause, so a parent that did not wait sees
  // an incomplete file.
  os.run_and_wait("/bin/sh",
                  {"-c",
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\"; "
                   "printf '%s\\n' \"$CORVANE_SHIM_TEST_INHERITED\" \"$PWD\" >> \"$0.tmp\"; "
                   "sleep 0.2; mv \"$0.tmp\" \"$0\"",
                   out.string(), "-a", "/Applications/Corvane Beta.app", "", "*"});
  unsetenv("CORVANE_SHIM_TEST_INHERITED");
  ASSERT_TRUE(std::filesystem::exists(out)) << "run_and_wait returned before the child ended";
  const std::string expected = "-a\n/Applications/Corvane Beta.app\n\n*\nfrom the parent\n" +
                               std::filesystem::current_path().string() + "\n";
  EXPECT_EQ(read_file(out), expected);
}

// The shim ignores SIGPIPE; the opener must not inherit that, nor a blocked signal.
TEST(ShimPosix, RunAndWaitStartsChildWithDefaultSignals) {
  TempDir dir;
  const std::filesystem::path out = dir.path / "signals";
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);

  PosixServices os;
  os.run_and_wait("/bin/sh",
                  {"-c", "exec grep -E '^Sig(Ign|Blk):' /proc/self/status > \"$0\"", out.string()});
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);

  std::istringstream lines(read_file(out));
  std::string name;
  unsigned long long mask = 0;
  int seen = 0;
  while (lines >> name >> std::hex >> mask) {
    SCOPED_TRACE(name);
    ++seen;
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(mask & (1ull << (SIGUSR2 - 1)), 0u);
  }
  EXPECT_EQ(seen, 2);
}

TEST(ShimPosix, RunAndWaitIgnoresFailuresAndExitStatus) {
  PosixServices os;
  os.run_and_wait("/nonexistent/opener", {"-b", "com.corvane.browser"});
  os.run_and_wait("/bin/sh", {"-c", "exit 3"});
  os.run_and_wait("/bin/sh", {"-c", "kill -TERM $$"});
  // No child is left to reap: each run was waited for.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ShimPosix, FileExistsFollowsLinks) {
  TempDir dir;
  const std::filesystem::path app = dir.path / "Corvane.app";
  std::filesystem::create_directory(app);
  std::filesystem::create_symlink(app, dir.path / "link");
  std::filesystem::create_symlink(dir.path / "gone", dir.path / "dangling");
  PosixServices os;
  EXPECT_TRUE(os.file_exists(app.string()));
  EXPECT_TRUE(os.file_exists((dir.path / "link").string()));
  EXPECT_FALSE(os.file_exists((dir.path / "dangling").string()));
  EXPECT_FALSE(os.file_exists((dir.path / "missing").string()));
  EXPECT_FALSE(os.file_exists(""));
  EXPECT_FALSE(os.file_exists(app.string() + std::string("\0/x", 3)));
}

TEST(ShimPosix, ProbeSeesLiveProcessAndNotReapedOne) {
  PosixServices os;
  EXPECT_TRUE(os.process_alive(getpid()));

  pid_t child;
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                  const_cast<char*>("sleep 30"), nullptr};
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(os.process_alive(child));
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(os.process_alive(child));
}

std::atomic<int> signals_caught{0};

TEST(ShimPosix, SleepLastsItsWholeTimeThroughSignals) {
  struct sigaction action = {};
  action.sa_handler = [](int) { signals_caught.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: nanosleep returns EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done.load()) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(10ms);
    }
  });
  PosixServices os;
  const std::chrono::nanoseconds duration = 300ms;
  // Sleep again until the interrupter's signals have begun to arrive (a loaded machine
  // may delay it); every sleep must last its whole time.
  for (int attempt = 0; attempt < 20 && signals_caught.load() == 0; ++attempt) {
    const auto before = std::chrono::steady_clock::now();
    const Instant before_own = os.now();
    os.sleep_for(duration);
    const auto after = std::chrono::steady_clock::now();
    const Instant after_own = os.now();
    EXPECT_GE(after - before, duration);
    EXPECT_GE(after_own - before_own, duration);
  }
  done.store(true);
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GT(signals_caught.load(), 0);
}

// The exit runs no exit handler: none can take apart what another thread is still using.
TEST(ShimPosix, ExitProcessEndsWithStatusZeroAndRunsNoExitHandler) {
  const auto exit_with_a_handler = [] {
    std::atexit([] { std::_Exit(3); });
    PosixServices().exit_process();
  };
  EXPECT_EXIT(exit_with_a_handler(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace shim
