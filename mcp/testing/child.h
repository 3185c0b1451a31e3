#pragma once
// A program run as a child process by the end-to-end tests and the benchmarks: its
// standard streams on pipes of ours, every read bounded by a deadline, ended by its pid.
// A child still running when its object goes is killed and reaped. Failures are values:
// a spawn that failed leaves failure() set, and every read then finds the end of output.
// One thread uses one Child.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

struct Spawn {
  // The program and its arguments; a program without a slash is looked up in PATH.
  std::vector<std::string> argv;
  // Its whole environment; the sanitizers' settings of this process are added to it, and
  // nothing else of ours, no proxy above all.
  std::vector<std::string> environment;
  // Standard input and output as non-blocking pipes, as some agents hand them over.
  bool non_blocking = false;
  // A standard descriptor (0, 1 or 2) the program starts with closed.
  std::optional<int> closed = std::nullopt;
  // Standard error on a pipe for error_text(); otherwise the program writes to ours.
  bool pipe_errors = true;
};

class Child {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds PATIENCE{30};

  explicit Child(Spawn spawn);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Why the program could not be started; empty when it was.
  const std::string& failure() const { return spawn_failure; }

  // Writes all of `bytes` to its standard input, unless that is closed; false, with errno
  // set, when a write fails.
  bool send(std::string_view bytes);
  void close_input() { close_fd(input); }
  void close_output() { close_fd(output); }

  // The next line of standard output, without its line feed; nullopt when output
  // ended or the deadline passed first.
  std::optional<std::string> line(std::chrono::milliseconds patience = PATIENCE);
  // The next `count` bytes of standard output, or fewer when output ends or the deadline
  // passes first.
  std::string bytes(std::size_t count, std::chrono::milliseconds patience = PATIENCE);
  // What was read of standard output and not yet taken.
  std::string_view unread() const { return buffer; }
  // Bytes the program has written to standard output that are not read yet: while its
  // pipe is full, the program waits to write.
  std::size_t output_in_pipe() const;

  // The exit status once the process has ended (128 + the signal's number when a signal
  // ended it); nullopt if it outlives the patience.
  std::optional<int> wait(std::chrono::milliseconds patience = PATIENCE);
  // What it wrote to standard error, read after it has ended.
  std::string error_text();

  bool running() { return !wait(std::chrono::milliseconds(0)); }
  pid_t process() const { return pid; }

 private:
  static void close_fd(int& fd);
  // Appends what the pipe holds, waiting until the deadline; false at its end.
  static bool fill(int fd, std::string& to, Clock::time_point deadline);

  pid_t pid = -1;
  int input = -1, output = -1, errors = -1;
  std::string buffer;
  std::size_t scanned = 0;  // the part of buffer known to hold no line feed
  std::optional<int> status;
  std::string spawn_failure;
};

}  // namespace test
