/*
 * Starts a program with its standard streams on pipes and talks to it from the parent's ends.
 * Reads of both output streams go through fill, which waits in poll until a deadline; line and
 * bytes share one buffer, so what one leaves over the other takes next. The exit status is stored
 * when wait reaps the process, and the destructor relies on it to know whether there is still
 * something to kill.
 */
#include "mcp/testing/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace test {
namespace {

// A pipe whose ends no child inherits but through the dup2 of its spawn. pipe2 is not on
// macOS, so the flag is set after the pipe is made.
bool cloexec_pipe(int ends[2]) {
  if (::pipe(ends) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) return false;
  }
  return true;
}

}  // namespace

Child::Child(Spawn spawn) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that died must not take its parent with it
  int in[2], out[2], err[2] = {-1, -1};
  if (!cloexec_pipe(in) || !cloexec_pipe(out) || (spawn.pipe_errors && !cloexec_pipe(err))) {
    spawn_failure = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (spawn.non_blocking) {
    // Only the child's ends are changed. The parent's ends are separate open files and keep
    // blocking, which send relies on to write everything.
    for (int fd : {in[0], out[1]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 doesn't carry the close-on-exec flag, so descriptors 0, 1 and 2 survive
  // the exec while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (spawn.pipe_errors) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Comes after the dup2 actions, since they would open the descriptor again.
  if (spawn.closed) posix_spawn_file_actions_addclose(&actions, *spawn.closed);
  std::vector<std::string>& env = spawn.environment;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not grow or change from here until
  // the spawn.
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& argument : spawn.argv) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // posix_spawnp returns the error number itself and need not set errno, so the result is kept for
  // strerror. An empty argv gets EINVAL without a spawn.
  const int failed = argv[0] == nullptr
                         ? EINVAL
                         : posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent must give up its copies of the child's ends, or reads would never see the end of
  // output after the child exits.
  if (spawn.pipe_errors) ::close(err[1]);
  input = in[1];
  output = out[0];
  errors = err[0];
  if (failed != 0) {
    pid = -1;
    spawn_failure = std::string("posix_spawn: ") + std::strerror(failed);
  }
}

Child::~Child() {
  // With a status the process is already reaped and its pid may belong to another, so it must not
  // be signalled.
  if (pid > 0 && !status) {
    ::kill(pid, SIGKILL);
    int raw;
    ::waitpid(pid, &raw, 0);
  }
  for (int fd : {input, output, errors}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Child::send(std::string_view bytes) {
  while (!bytes.empty() && input >= 0) {
    ssize_t n = ::write(input, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t Child::output_in_pipe() const {
  int held = 0;
  if (output < 0 || ::ioctl(output, FIONREAD, &held) != 0 || held < 0) return 0;
  return static_cast<std::size_t>(held);
}

std::optional<std::string> Child::line(std::chrono::milliseconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  while (true) {
    // The search resumes where the last one stopped. With "abc" held and no line feed, scanned is
    // 3, so after "de\n" arrives only the new bytes are searched.
    std::size_t lf = buffer.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string text = buffer.substr(0, lf);
      buffer.erase(0, lf + 1);
      scanned = 0;
      return text;
    }
    scanned = buffer.size();
    if (!fill(output, buffer, deadline)) return std::nullopt;
  }
}

std::string Child::bytes(std::size_t count, std::chrono::milliseconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  while (buffer.size() < count && fill(output, buffer, deadline)) {
  }
  std::string taken = buffer.substr(0, count);
  buffer.erase(0, taken.size());
  // Bytes left the front of the buffer, so the old offset no longer fits.
  scanned = 0;
  return taken;
}

std::optional<int> Child::wait(std::chrono::milliseconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  while (!status && pid > 0) {
    int raw;
    pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      // A child killed by SIGKILL (9) gives 137, the way a shell reports it.
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    // Tested after waitpid, so a patience of zero still looks once; running() depends on that.
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

std::string Child::error_text() {
  std::string text;
  // The deadline is renewed for each read, so PATIENCE bounds each silence and not the whole text.
  while (fill(errors, text, Clock::now() + PATIENCE)) {
  }
  return text;
}

void Child::close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool Child::fill(int fd, std::string& to, Clock::time_point deadline) {
  if (fd < 0) return false;
  while (true) {
    // Worked out again on every turn, so interrupted calls don't extend the deadline. Less than a
    // millisecond left rounds to 0, and poll then only looks.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

}  // namespace test
