// corvane-mcp: a local MCP server over stdio. Each line from the agent is forwarded
// by one of a bounded set of threads (mcp/workers.h); an initialize request holds back
// every later line until its reply is written, so later messages carry its session.
// The bridge ends with its input, or on SIGTERM, SIGINT or SIGHUP, and ends the
// session it holds as it goes.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/before_blocking.h"
#include "mcp/bridge.h"
#include "mcp/check.h"
#include "mcp/fatal.h"
#include "mcp/forward.h"
#include "mcp/http/client.h"
#include "mcp/input_line.h"
#include "mcp/memory.h"
#include "mcp/options.h"
#include "mcp/process.h"
#include "mcp/replies.h"
#include "mcp/session_end.h"
#include "mcp/settings.h"
#include "mcp/stop_signals.h"
#include "mcp/workers.h"

namespace mcp {
namespace {

// Descriptors kept outside the client's budget for the standard streams and what the
// libraries open for themselves: an eighth of the limit, between these bounds, so that
// a low limit still leaves room for several calls at once.
constexpr std::size_t MIN_RESERVED_DESCRIPTORS = 8;
constexpr std::size_t MAX_RESERVED_DESCRIPTORS = 32;
constexpr std::size_t MAX_THREADS = 256;

// The DELETE that ends the session at the end of input, and after a signal, when the
// whole ending should take under a second.
constexpr std::chrono::milliseconds SESSION_END_LIMIT{1000};
constexpr std::chrono::milliseconds SESSION_END_LIMIT_ON_SIGNAL{500};
// How long a signal's ending waits for a line being written to the agent.
constexpr std::chrono::milliseconds LINE_PATIENCE{250};

// The settings as the environment holds them; what can't be used is refused later, by name.
Settings environment_settings() {
  return settings_of(std::getenv("CORVANE_MCP_URL"), std::getenv("CORVANE_MCP_KEY"));
}

// --check: the same settings and client as the bridge's, the client made to inspect.
int check() {
  std::signal(SIGPIPE, SIG_IGN);
  Settings environment = environment_settings();
  CheckSettings settings;
  settings.url = std::move(environment.url);
  settings.key = std::move(environment.key);
  settings.url_from_environment = environment.url_from_environment;
  settings.key_from_environment = environment.key_from_environment;
  http::Settings client_settings;
  client_settings.inspect = true;
  client_settings.call_limit = CHECK_STEP_LIMIT;
  std::unique_ptr<http::Client> client = http::Client::create(std::move(client_settings));
  if (!client) fatal("could not build the HTTP client");
  return run_check(settings, *client, Output::to_fd(STDOUT_FILENO)) ? 0 : 1;
}

// The bridge's input loop: lines from standard input, each forwarded to the endpoint.
class Input final : public workers::Jobs {
 public:
  Input(std::shared_ptr<Bridge> bridge, bool may_listen)
      : bridge(std::move(bridge)), may_listen(may_listen) {}

  // A cancellation is applied as it is read: its request, queued or in flight, ends
  // even while every worker is busy, and the line goes on like any other.
  std::optional<std::string> read() override {
    std::optional<std::string> line = next_message_line(lines);
    if (!line) return line;
    ++lines_read;  // numbered as the loop numbers its lines
    if (const std::optional<std::string> id = cancelled_request(*line)) {
      bridge->in_flight.cancel(*id, lines_read);
    }
    return line;
  }
  bool holds_later_lines(std::string_view line) override { return mcp::holds_later_lines(line); }
  std::optional<int> watchable_input() override { return lines.watchable(); }
  void run(std::string line, workers::Instant read_at, workers::Turn& turn) override {
    const BeforeBlocking reading_handed_on([&turn] { turn.input_came(); });
    forward(std::move(line), bridge,
            {read_at, [&turn] { turn.settle(); }, turn.number(), [&turn] { return turn.linger(); },
             may_listen, [&turn] { return turn.waiting(); }, [&turn] { turn.input_came(); }});
    // A line that entered no exchange has passed all the same.
    bridge->in_flight.passed(turn.number());
  }
  void end_open() override { bridge->in_flight.end_all(); }
  void rested() override {
    bridge->agent->rest();
    return_free_memory();
  }

 private:
  std::shared_ptr<Bridge> bridge;
  const bool may_listen;
  LineReader lines{STDIN_FILENO};
  std::uint64_t lines_read = 0;
};

// The descriptors the HTTP client may hold, of the process's limit.
std::size_t client_descriptors(std::size_t limit) {
  const std::size_t reserved =
      std::clamp(limit / 8, MIN_RESERVED_DESCRIPTORS, MAX_RESERVED_DESCRIPTORS);
  return limit > reserved ? limit - reserved : 1;
}

// Threads at most: what the descriptors allow calls in flight, half of what the
// process may start (a call may add a resolver thread of libcurl's), and a ceiling.
std::size_t worker_threads(std::size_t descriptors) {
  std::size_t threads = MAX_THREADS;
  if (const std::size_t calls = http::calls_within(descriptors)) threads = std::min(threads, calls);
  threads = std::min(threads, thread_limit() / 2);
  return std::max<std::size_t>(threads, 1);
}

// Listen streams open at once, each on a thread outside that bound: at most half of
// the calls the descriptors allow, so the other half stays for requests, a quarter of
// what the process may start, and the same ceiling.
std::size_t lingering_streams(std::size_t descriptors) {
  std::size_t streams = MAX_THREADS;
  if (const std::size_t calls = http::calls_within(descriptors))
    streams = std::min(streams, calls / 2);
  return std::min(streams, thread_limit() / 4);
}

// The end of the run, by either way: the session ended once.
class Ending {
 public:
  explicit Ending(Bridge& bridge) : bridge(bridge) {}
  void end_session(std::chrono::milliseconds limit) {
    std::scoped_lock lock(mutex);
    if (!std::exchange(session_ended, true)) mcp::end_session(bridge, limit);
  }
  // On a signal: nothing more is written, nothing more goes out, what runs ends.
  void stop() {
    bridge.out.close(LINE_PATIENCE);
    bridge.in_flight.end_all();
    end_session(SESSION_END_LIMIT_ON_SIGNAL);
  }

 private:
  Bridge& bridge;
  std::mutex mutex;
  bool session_ended = false;
};

// The program, for main: the command the arguments ask for, or the bridge until input ends.
int run(int argc, char** argv) {
  // First of all: a closed standard output must not become the first socket.
  open_standard_descriptors();
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (command_of(arguments)) {
    case Command::bridge:
      break;
    case Command::check:
      return check();
    case Command::help:
      Output::to_fd(STDOUT_FILENO)(usage_text());
      return 0;
    case Command::version:
      Output::to_fd(STDOUT_FILENO)(version_text());
      return 0;
    case Command::usage_error:
      Output::to_fd(STDERR_FILENO)(usage_error_text(arguments) + usage_text());
      return 2;
  }
  const std::size_t descriptors = raise_descriptor_limit();
  share_allocator_arenas();
  std::signal(SIGPIPE, SIG_IGN);
  Settings environment = environment_settings();
  http::Settings settings;
  settings.descriptors = client_descriptors(descriptors);
#ifdef CORVANE_MCP_AS_LIBCURL_7_77
  settings.as_libcurl_7_77 = true;  // the tests' build of the program
#endif
  workers::Settings loop;
  loop.threads = worker_threads(settings.descriptors);
  loop.lingering = lingering_streams(settings.descriptors);
  std::unique_ptr<http::Client> agent = http::Client::create(std::move(settings));
  if (!agent) fatal("could not build the HTTP client");
  auto bridge = std::make_shared<Bridge>(std::move(environment.url), std::move(environment.key),
                                         std::move(agent), Output::to_fd(STDOUT_FILENO),
                                         log_to_fd(STDERR_FILENO));
  {
    Ending ending(*bridge);
    const StopSignals signals([&ending] { ending.stop(); });
    {
      Input input(bridge, loop.lingering > 0);
      workers::run(input, loop);
    }
    // Every reply is written and every transfer has ended.
    ending.end_session(SESSION_END_LIMIT);
  }
  bridge.reset();
  return 0;
}

}  // namespace
}  // namespace mcp

int main(int argc, char** argv) { return mcp::run(argc, argv); }
