// The bridge's own cost: one run sends the same workload to a minimal loopback HTTP
// endpoint of our own through corvane-mcp and directly with libcurl keep-alive, and
// prints latency, throughput, start-up and memory side by side.
//
//   bridge_bench --bridge path/to/corvane-mcp [--floor path/to/floor_relay] [--curl curl]
//                [--strace strace] [--requests N]
//
// With --floor, the same sequential and in-flight workloads also go through the minimal
// relay (floor_relay.cc), the cost any stdio bridge pays for its process hop, and
// corvane-mcp's figures are printed as ratios to it too. With --strace, the futex calls
// the bridge makes per call at 64 in flight are counted too.
//
// The endpoint answers every POST with a fixed small JSON body, or with a body of
// exactly 10 MiB on the path /big, and on /big/<shape> with 10 MiB answers of other
// shapes (many small values, many empty arrays, a batch of small responses, one large
// object). It runs on one epoll thread of this process.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mcp/testing/child.h"

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

[[noreturn]] void fatal(std::string_view what) {
  std::fprintf(stderr, "bridge_bench: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               std::strerror(errno));
  std::abort();
}

constexpr std::string_view KEY = "bench-key";
constexpr std::string_view REQUEST =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}})";
constexpr std::string_view SMALL_ANSWER =
    R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hello"}]}})";
constexpr std::size_t BIG_BODY = 10 * 1024 * 1024;  // the bridge's body limit, exactly

class Fd {
 public:
  explicit Fd(int fd = -1) : fd(fd) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd = std::exchange(other.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd; }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd;
};

// ---------------------------------------------------------------------------------------
// The endpoint: HTTP/1.1 keep-alive, level-triggered epoll, one thread.

std::string big_answer() {
  std::string head = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")";
  std::string tail = R"("}]}})";
  std::string body = head;
  body.append(BIG_BODY - head.size() - tail.size(), 'x');
  body += tail;
  return body;
}

// Answers to our request (id 1) of exactly 10 MiB that are already in the bridge's
// written form, so that the line that comes out is as long as the body: a result of
// [10,0,0,…], of [[],[],…], and of {"a":0,"b":1,…} with distinct keys, the last value a
// string that pads it out; and a batch of small responses.
constexpr std::string_view RESULT_HEAD = R"({"jsonrpc":"2.0","id":1,"result":)";

std::string big_zeros() {
  std::string body = std::string(RESULT_HEAD) + "[10";
  if ((body.size() + 2) % 2 != BIG_BODY % 2) body += "0";
  while (body.size() + 2 < BIG_BODY) body += ",0";
  return body + "]}";
}

std::string big_arrays() {
  std::string body = std::string(RESULT_HEAD) + "[[]";
  while (body.size() + 3 + 2 <= BIG_BODY) body += ",[]";
  const std::size_t left = BIG_BODY - 2 - body.size();
  if (left == 2) body += ",0";
  if (left == 1) body.replace(body.size() - 3, 3, ",100");
  return body + "]}";
}

std::string big_object() {
  std::string body = std::string(RESULT_HEAD) + "{";
  for (std::size_t n = 0;; ++n) {
    std::string key;
    for (std::size_t k = n;; k = k / 26 - 1) {
      key.insert(key.begin(), static_cast<char>('a' + k % 26));
      if (k < 26) break;
    }
    std::string member = "\"" + key + "\":" + std::to_string(n % 10) + ",";
    const std::string pad_member = "\"" + key + "\":\"\"}}";
    if (body.size() + member.size() + pad_member.size() + 64 > BIG_BODY) {
      body += "\"" + key + "\":\"";
      body.append(BIG_BODY - body.size() - 3, 'x');
      return body + "\"}}";
    }
    body += member;
  }
}

// A batch of small responses to other requests, the last one answering ours (id 1),
// its text padding the batch out.
std::string big_batch() {
  std::string body = "[";
  const std::string last_head =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")";
  const std::string last_tail = R"("}]}}])";
  for (std::size_t n = 2;; ++n) {
    std::string response = R"({"jsonrpc":"2.0","id":)" + std::to_string(n) +
                           R"(,"result":{"content":[{"type":"text","text":"ok"}]}},)";
    if (body.size() + response.size() + last_head.size() + last_tail.size() + 64 > BIG_BODY) break;
    body += response;
  }
  body += last_head;
  body.append(BIG_BODY - body.size() - last_tail.size(), 'x');
  return body + last_tail;
}

// The size of the batch's response to our request, the one element of it that is owed.
std::size_t batch_response_size() {
  const std::string batch = big_batch();
  return batch.size() - batch.rfind(R"({"jsonrpc":"2.0","id":1,)") - 1;
}

// The bodies above by the name in their path, /big/<name>.
std::vector<std::pair<std::string, std::string>> big_shapes() {
  return {{"zeros", big_zeros()},
          {"arrays", big_arrays()},
          {"batch", big_batch()},
          {"object", big_object()}};
}

std::string http_answer(std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

class Endpoint {
 public:
  Endpoint() : small(http_answer(SMALL_ANSWER)), big(http_answer(big_answer())) {
    for (auto& [name, body] : big_shapes()) shaped["POST /big/" + name + " "] = http_answer(body);
    listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) fatal("socket");
    int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      fatal("bind");
    if (::listen(listener.get(), 1024) != 0) fatal("listen");
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    poller = Fd(::epoll_create1(EPOLL_CLOEXEC));
    int stop_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) fatal("pipe");
    stopper = Fd(stop_pipe[0]);
    stopper_write = Fd(stop_pipe[1]);
    watch(listener.get(), EPOLLIN);
    watch(stopper.get(), EPOLLIN);
    thread = std::thread([this] { run(); });
  }
  ~Endpoint() {
    stopper_write.reset();  // the read end sees the end of the pipe
    thread.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  std::size_t connections_accepted() const { return accepted; }

 private:
  struct Connection {
    Fd fd;
    std::string in;
    std::string_view out;  // what is left to send of one of the fixed answers
  };

  void watch(int fd, std::uint32_t events, int op = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(poller.get(), op, fd, &event) != 0) fatal("epoll_ctl");
  }

  void run() {
    epoll_event events[256];
    while (true) {
      int n = ::epoll_wait(poller.get(), events, 256, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fatal("epoll_wait");
      for (int i = 0; i < n; i++) {
        int fd = events[i].data.fd;
        if (fd == stopper.get()) return;
        if (fd == listener.get()) {
          accept_all();
          continue;
        }
        auto found = connections.find(fd);
        if (found == connections.end()) continue;
        if (!serve(found->second)) connections.erase(found);
      }
    }
  }

  void accept_all() {
    while (true) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      accepted++;
      Connection& connection = connections[fd];
      connection.fd = Fd(fd);
      watch(fd, EPOLLIN);
    }
  }

  // Reads what arrived, answers every complete request; false when the connection ends.
  bool serve(Connection& c) {
    if (c.out.empty()) {
      char chunk[65536];
      while (true) {
        ssize_t n = ::read(c.fd.get(), chunk, sizeof chunk);
        if (n > 0) {
          c.in.append(chunk, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) return false;
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        return false;
      }
      std::size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      std::size_t body = content_length(std::string_view(c.in).substr(0, end));
      if (c.in.size() < end + 4 + body) return true;
      bool wants_big = c.in.compare(0, 10, "POST /big ") == 0;
      const auto shape = shaped.find(c.in.substr(0, c.in.find(' ', 5) + 1));
      c.in.erase(0, end + 4 + body);
      c.out = wants_big ? big : small;
      if (shape != shaped.end()) c.out = shape->second;
    }
    while (!c.out.empty()) {
      ssize_t n = ::write(c.fd.get(), c.out.data(), c.out.size());
      if (n > 0) {
        c.out.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EAGAIN) {
        watch(c.fd.get(), EPOLLOUT, EPOLL_CTL_MOD);
        return true;
      }
      if (errno == EINTR) continue;
      return false;
    }
    watch(c.fd.get(), EPOLLIN, EPOLL_CTL_MOD);
    // A request may already wait behind the one just answered.
    return c.in.empty() || serve(c);
  }

  static std::size_t content_length(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }

  std::string small, big;
  std::map<std::string, std::string> shaped;  // by the start of the request line
  Fd listener, poller, stopper, stopper_write;
  int port = 0;
  std::map<int, Connection> connections;
  std::size_t accepted = 0;
  std::thread thread;
};

// ---------------------------------------------------------------------------------------
// Direct client: libcurl, keep-alive, the same headers the bridge sends.

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

size_t collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

Easy make_easy(const std::string& url, const CurlSlist& headers, std::string* sink) {
  Easy easy(curl_easy_init());
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, REQUEST.data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(REQUEST.size()));
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(easy.get(), CURLOPT_TCP_NODELAY, 1L);
  return easy;
}

void bridge_headers(CurlSlist& headers) {
  headers.add("content-type: application/json");
  headers.add("accept: application/json, text/event-stream");
  headers.add("authorization: Bearer " + std::string(KEY));
  headers.add("expect:");
}

std::vector<Nanos> direct_sequential(const std::string& url, int requests) {
  CurlSlist headers;
  bridge_headers(headers);
  std::string sink;
  Easy easy = make_easy(url, headers, &sink);
  std::vector<Nanos> times;
  for (int i = -requests / 10; i < requests; i++) {  // the first tenth warms up
    sink.clear();
    Clock::time_point start = Clock::now();
    if (curl_easy_perform(easy.get()) != CURLE_OK || sink != SMALL_ANSWER) fatal("direct request");
    if (i >= 0) times.push_back(Clock::now() - start);
  }
  return times;
}

// Requests per second with `in_flight` requests always out, on one curl multi handle.
double direct_throughput(const std::string& url, int in_flight, int requests) {
  CurlSlist headers;
  bridge_headers(headers);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(in_flight));
  std::vector<std::string> sinks(in_flight);
  std::vector<Easy> handles;
  for (int i = 0; i < in_flight; i++) handles.push_back(make_easy(url, headers, &sinks[i]));
  auto start_all = [&] {
    for (int i = 0; i < in_flight; i++) curl_multi_add_handle(multi, handles[i].get());
  };
  auto run = [&](int total) {
    int started = in_flight, done = 0, running = 0;
    start_all();
    while (done < total) {
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        if (message->data.result != CURLE_OK) fatal("direct request in flight");
        CURL* easy = message->easy_handle;
        curl_multi_remove_handle(multi, easy);
        done++;
        if (started < total) {
          for (int i = 0; i < in_flight; i++)
            if (handles[i].get() == easy) sinks[i].clear();
          curl_multi_add_handle(multi, easy);
          started++;
        }
      }
      if (done < total) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  };
  run(in_flight * 2);  // opens the connections
  Clock::time_point start = Clock::now();
  run(requests);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (Easy& easy : handles) curl_multi_remove_handle(multi, easy.get());
  handles.clear();
  curl_multi_cleanup(multi);
  return requests / seconds;
}

// ---------------------------------------------------------------------------------------
// Child processes: corvane-mcp and the curl tool, with pipes, ended by pid.

using test::Child;

std::unique_ptr<Child> spawn(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env) {
  // Standard error stays ours: what the bridge reports of a failed exchange shows.
  auto child =
      std::make_unique<Child>(test::Spawn{.argv = argv, .environment = env, .pipe_errors = false});
  if (!child->failure().empty()) {
    std::fprintf(stderr, "bridge_bench: spawn %s: %s\n", argv[0].c_str(), child->failure().c_str());
    std::abort();
  }
  return child;
}

void write_line(Child& child, std::string_view text) {
  if (!child.send(std::string(text) + '\n')) fatal("write to the child");
}

// Closes the child's input and waits for it to end.
void finish(Child& child) {
  child.close_input();
  if (!child.wait()) fatal("waitpid");
}

// A memory figure of a running process from /proc, in KiB: "VmRSS" or "VmHWM" (peak).
// Not ru_maxrss, which also counts the parent's pages that the child had before exec.
long memory_kib(const Child& child, std::string_view field) {
  std::FILE* status =
      std::fopen(("/proc/" + std::to_string(child.process()) + "/status").c_str(), "r");
  if (status == nullptr) fatal("open /proc status");
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::string_view(line).substr(0, field.size()) == field && line[field.size()] == ':') {
      kib = std::strtol(line + field.size() + 1, nullptr, 10);
    }
  }
  std::fclose(status);
  return kib;
}

// Private dirty memory of a running process, in KiB, from /proc/PID/smaps_rollup: what
// the process wrote itself, shared library pages aside.
long private_dirty_kib(const Child& child) {
  std::FILE* rollup =
      std::fopen(("/proc/" + std::to_string(child.process()) + "/smaps_rollup").c_str(), "r");
  if (rollup == nullptr) fatal("open /proc smaps_rollup");
  char line[256];
  long kib = -1;
  constexpr std::string_view FIELD = "Private_Dirty:";
  while (std::fgets(line, sizeof line, rollup) != nullptr) {
    if (std::string_view(line).substr(0, FIELD.size()) == FIELD) {
      kib = std::strtol(line + FIELD.size(), nullptr, 10);
    }
  }
  std::fclose(rollup);
  return kib;
}

std::vector<std::string> base_env() {
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;  // no proxy variables: both sides talk to loopback directly
}

std::unique_ptr<Child> spawn_bridge(const std::string& bridge, const std::string& url) {
  std::vector<std::string> env = base_env();
  env.push_back("CORVANE_MCP_URL=" + url);
  env.push_back("CORVANE_MCP_KEY=" + std::string(KEY));
  return spawn({bridge}, env);
}

void expect_answer(const std::optional<std::string>& line) {
  if (line != SMALL_ANSWER) {
    std::fprintf(stderr, "bridge_bench: unexpected answer from corvane-mcp: %.200s\n",
                 line ? line->c_str() : "(end of output)");
    std::exit(1);
  }
}

std::vector<Nanos> bridge_sequential(Child& bridge, int requests) {
  std::vector<Nanos> times;
  for (int i = -requests / 10; i < requests; i++) {
    Clock::time_point start = Clock::now();
    write_line(bridge, REQUEST);
    expect_answer(bridge.line());
    if (i >= 0) times.push_back(Clock::now() - start);
  }
  return times;
}

double bridge_throughput(Child& bridge, int in_flight, int requests) {
  auto run = [&](int total) {
    int sent = 0, done = 0;
    while (done < total) {
      while (sent < total && sent - done < in_flight) {
        write_line(bridge, REQUEST);
        sent++;
      }
      expect_answer(bridge.line());
      done++;
    }
  };
  run(in_flight * 2);
  Clock::time_point start = Clock::now();
  run(requests);
  return requests / std::chrono::duration<double>(Clock::now() - start).count();
}

Nanos median(std::vector<Nanos> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Nanos percentile(std::vector<Nanos> values, double p) {
  std::sort(values.begin(), values.end());
  std::size_t at = static_cast<std::size_t>(p * (values.size() - 1) + 0.5);
  return values[at];
}

// Spawn to the first whole answer, the process started anew each time.
Nanos bridge_startup(const std::string& bridge, const std::string& url, int runs) {
  std::vector<Nanos> times;
  for (int i = 0; i < runs; i++) {
    Clock::time_point start = Clock::now();
    std::unique_ptr<Child> child = spawn_bridge(bridge, url);
    write_line(*child, REQUEST);
    expect_answer(child->line());
    times.push_back(Clock::now() - start);
    finish(*child);
  }
  return median(times);
}

Nanos curl_startup(const std::string& curl, const std::string& url, int runs) {
  std::vector<Nanos> times;
  std::vector<std::string> argv = {curl,
                                   "-sS",
                                   "--noproxy",
                                   "*",
                                   "-X",
                                   "POST",
                                   "-H",
                                   "content-type: application/json",
                                   "-H",
                                   "accept: application/json, text/event-stream",
                                   "-H",
                                   "authorization: Bearer " + std::string(KEY),
                                   "--data-binary",
                                   std::string(REQUEST),
                                   url};
  for (int i = 0; i < runs; i++) {
    Clock::time_point start = Clock::now();
    std::unique_ptr<Child> child = spawn(argv, base_env());
    std::string answer = child->bytes(SMALL_ANSWER.size());
    times.push_back(Clock::now() - start);
    if (answer != SMALL_ANSWER) {
      std::fprintf(stderr, "bridge_bench: unexpected answer from %s: %.200s\n", curl.c_str(),
                   answer.c_str());
      std::exit(1);
    }
    finish(*child);
  }
  return median(times);
}

struct Memory {
  long idle_kib;  // resident after one small answer, at rest
  long peak_kib;  // peak resident after one answer of exactly 10 MiB
};

Memory bridge_memory(const std::string& bridge, const std::string& small_url,
                     const std::string& big_url) {
  Memory memory{};
  {
    std::unique_ptr<Child> child = spawn_bridge(bridge, small_url);
    write_line(*child, REQUEST);
    expect_answer(child->line());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker has ended
    memory.idle_kib = memory_kib(*child, "VmRSS");
    finish(*child);
  }
  std::unique_ptr<Child> child = spawn_bridge(bridge, big_url);
  write_line(*child, REQUEST);
  std::optional<std::string> line = child->line();
  if (!line || line->size() != BIG_BODY) {
    std::fprintf(stderr, "bridge_bench: answer of %zu bytes, expected %zu\n",
                 line ? line->size() : 0, BIG_BODY);
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  memory.peak_kib = memory_kib(*child, "VmHWM");
  finish(*child);
  return memory;
}

struct Private {
  long fresh_kib;  // private dirty memory of a bridge at rest that has answered nothing
  long after_kib;  // the same after a burst at 64 in flight and a few seconds at rest
};

Private private_memory(const std::string& bridge, const std::string& url, int in_flight,
                       int requests) {
  std::unique_ptr<Child> child = spawn_bridge(bridge, url);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Private memory{private_dirty_kib(*child), 0};
  bridge_throughput(*child, in_flight, requests);
  // Threads beyond a few end after a second idle; the pool lets go of the connections.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  memory.after_kib = private_dirty_kib(*child);
  finish(*child);
  return memory;
}

// Futex calls per call at in_flight, counted by strace around the bridge; nothing
// without strace. strace slows every system call, so only the count is worth reading.
std::optional<double> futex_per_call(const std::string& strace, const std::string& bridge,
                                     const std::string& url, int in_flight, int requests) {
  if (strace.empty()) return std::nullopt;
  std::string path =
      (std::filesystem::temp_directory_path() / "bridge-bench-strace-XXXXXX").string();
  char* const summary = path.data();
  const int fd = ::mkstemp(summary);
  if (fd < 0) fatal("mkstemp");
  ::close(fd);
  std::vector<std::string> env = base_env();
  env.push_back("CORVANE_MCP_URL=" + url);
  env.push_back("CORVANE_MCP_KEY=" + std::string(KEY));
  std::unique_ptr<Child> child =
      spawn({strace, "-f", "-c", "-e", "trace=futex", "-o", summary, bridge}, env);
  const int total = in_flight * 2 + requests;  // bridge_throughput's warm-up and its run
  bridge_throughput(*child, in_flight, requests);
  finish(*child);
  std::FILE* file = std::fopen(summary, "r");
  if (file == nullptr) fatal("open the strace summary");
  char line[256];
  std::optional<double> calls;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // "% time  seconds  usecs/call  calls  errors syscall": the futex row.
    double percent = 0, seconds = 0;
    long per = 0, count = 0;
    char name[64] = "";
    if (std::sscanf(line, "%lf %lf %ld %ld %*d %63s", &percent, &seconds, &per, &count, name) ==
            5 ||
        std::sscanf(line, "%lf %lf %ld %ld %63s", &percent, &seconds, &per, &count, name) == 5) {
      if (std::string_view(name) == "futex") calls = static_cast<double>(count) / total;
    }
  }
  std::fclose(file);
  ::unlink(summary);
  return calls;
}

// Peak resident of a bridge that forwarded one answer, checked to come out whole: a
// line of `expected` bytes.
long peak_kib_for(const std::string& bridge, const std::string& url,
                  std::size_t expected = BIG_BODY) {
  std::unique_ptr<Child> child = spawn_bridge(bridge, url);
  write_line(*child, REQUEST);
  std::optional<std::string> line = child->line();
  if (!line || line->size() != expected) {
    std::fprintf(stderr, "bridge_bench: answer of %zu bytes from %s, expected %zu\n",
                 line ? line->size() : 0, url.c_str(), expected);
    std::exit(1);
  }
  // The whole line is out, so the peak is behind us; the process still runs.
  const long peak = memory_kib(*child, "VmHWM");
  finish(*child);
  return peak;
}

double us(Nanos value) { return std::chrono::duration<double, std::micro>(value).count(); }
const char* verdict(bool met) { return met ? "met" : "MISSED"; }

struct Options {
  std::string bridge, floor, curl = "curl", strace;
  int requests = 5000;
};

constexpr const char* USAGE =
    "usage: bridge_bench --bridge path/to/corvane-mcp [--floor path/to/floor_relay] "
    "[--curl curl] [--strace strace] [--requests N]\n";

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "--bridge" && i + 1 < argc)
      options.bridge = argv[++i];
    else if (arg == "--floor" && i + 1 < argc)
      options.floor = argv[++i];
    else if (arg == "--curl" && i + 1 < argc)
      options.curl = argv[++i];
    else if (arg == "--strace" && i + 1 < argc)
      options.strace = argv[++i];
    else if (arg == "--requests" && i + 1 < argc)
      options.requests = std::atoi(argv[++i]);
    else {
      std::fputs(USAGE, stderr);
      std::exit(2);
    }
  }
  if (options.bridge.empty() || options.requests < 10) {
    std::fputs(USAGE, stderr);
    std::exit(2);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  constexpr int IN_FLIGHT = 64;
  const int startup_runs = 30;
  {
    Endpoint endpoint;
    const std::string small_url = endpoint.url("/mcp");
    const std::string big_url = endpoint.url("/big");

    std::vector<Nanos> direct = direct_sequential(small_url, options.requests);
    double direct_rate = direct_throughput(small_url, IN_FLIGHT, options.requests * 4);

    std::size_t before = endpoint.connections_accepted();
    std::unique_ptr<Child> bridge = spawn_bridge(options.bridge, small_url);
    std::vector<Nanos> through = bridge_sequential(*bridge, options.requests);
    std::size_t sequential_connections = endpoint.connections_accepted() - before;
    before = endpoint.connections_accepted();
    double bridge_rate = bridge_throughput(*bridge, IN_FLIGHT, options.requests * 4);
    std::size_t parallel_connections = endpoint.connections_accepted() - before;
    finish(*bridge);

    // The floor, measured right after the bridge on the same endpoint and workloads.
    std::vector<Nanos> floor_times;
    double floor_rate = 0;
    std::size_t floor_connections = 0;
    if (!options.floor.empty()) {
      std::unique_ptr<Child> floor = spawn_bridge(options.floor, small_url);
      floor_times = bridge_sequential(*floor, options.requests);
      before = endpoint.connections_accepted();
      floor_rate = bridge_throughput(*floor, IN_FLIGHT, options.requests * 4);
      floor_connections = endpoint.connections_accepted() - before;
      finish(*floor);
    }

    Nanos bridge_start = bridge_startup(options.bridge, small_url, startup_runs);
    Nanos curl_start = curl_startup(options.curl, small_url, startup_runs);

    Memory memory = bridge_memory(options.bridge, small_url, big_url);
    const Private private_kib =
        private_memory(options.bridge, small_url, IN_FLIGHT, options.requests * 4);
    const std::optional<double> futexes =
        futex_per_call(options.strace, options.bridge, small_url, IN_FLIGHT, options.requests);
    long idle_kib = memory.idle_kib, big_kib = memory.peak_kib;
    double rss_limit_kib = 4.0 * BIG_BODY / 1024 + idle_kib;

    double p50_direct = us(percentile(direct, 0.50)), p50_bridge = us(percentile(through, 0.50));
    double p99_direct = us(percentile(direct, 0.99)), p99_bridge = us(percentile(through, 0.99));
    std::printf(
        "corvane-mcp against a minimal loopback endpoint (%d sequential requests, %d in "
        "flight)\n\n",
        options.requests, IN_FLIGHT);
    std::printf("%-34s %12s %12s %10s %8s  %s\n", "", "direct", "corvane-mcp", "added", "ratio",
                "target");
    std::printf("%-34s %10.1f us %9.1f us %7.1f us %7.2fx  <= 2x: %s\n", "p50, sequential",
                p50_direct, p50_bridge, p50_bridge - p50_direct, p50_bridge / p50_direct,
                verdict(p50_bridge <= 2 * p50_direct));
    std::printf("%-34s %10.1f us %9.1f us %7.1f us %7.2fx\n", "p99, sequential", p99_direct,
                p99_bridge, p99_bridge - p99_direct, p99_bridge / p99_direct);
    std::printf("%-34s %9.0f /s %9.0f /s %10s %7.2fx\n", "throughput, 64 in flight", direct_rate,
                bridge_rate, "", bridge_rate / direct_rate);
    std::printf("%-34s %9.2f ms %9.2f ms %7.2f ms %7.2fx  <= 1.5x: %s\n",
                "start-up to first answer (*)", us(curl_start) / 1000, us(bridge_start) / 1000,
                (us(bridge_start) - us(curl_start)) / 1000, us(bridge_start) / us(curl_start),
                verdict(us(bridge_start) <= 1.5 * us(curl_start)));
    std::printf("%-34s %12s %9.1f MiB\n", "RSS at rest after a small answer", "",
                idle_kib / 1024.0);
    std::printf("%-34s %12s %9.1f MiB %10s %8s  <= 4 x 10 MiB + idle = %.1f MiB: %s\n",
                "peak RSS, 10 MiB answer", "", big_kib / 1024.0, "", "", rss_limit_kib / 1024,
                verdict(big_kib <= rss_limit_kib));
    std::printf("%-34s %12s %9.2f MiB %10s %8s  <= 1.2 MiB: %s\n", "private dirty, fresh at rest",
                "", private_kib.fresh_kib / 1024.0, "", "", verdict(private_kib.fresh_kib <= 1229));
    std::printf("%-34s %12s %9.2f MiB %7.2f MiB %8s  <= fresh + 0.5 MiB: %s\n",
                "private dirty, 3 s after a burst", "", private_kib.after_kib / 1024.0,
                (private_kib.after_kib - private_kib.fresh_kib) / 1024.0, "",
                verdict(private_kib.after_kib <= private_kib.fresh_kib + 512));
    if (futexes) {
      std::printf("%-34s %12s %12.2f %10s %8s  <= 3.5: %s\n", "futex calls per call, 64 in flight",
                  "", *futexes, "", "", verdict(*futexes <= 3.5));
    }
    // Each answer at most 4 x its body above the footprint at rest, an object with many
    // members 10 x (its table of keys finds a repeated one); the long string is the line
    // above.
    for (const char* name : {"zeros", "arrays", "batch", "object"}) {
      const double times = std::string_view(name) == "object" ? 10.0 : 4.0;
      const double shape_limit_kib = times * BIG_BODY / 1024 + idle_kib;
      // Of a batch only the response to our request is owed, and written.
      const std::size_t expected =
          std::string_view(name) == "batch" ? batch_response_size() : BIG_BODY;
      const long peak_kib =
          peak_kib_for(options.bridge, endpoint.url(std::string("/big/") + name), expected);
      const std::string label = std::string("peak RSS, 10 MiB answer: ") + name;
      std::printf("%-34s %12s %9.1f MiB %10s %8s  <= %.0f x 10 MiB + idle = %.1f MiB: %s\n",
                  label.c_str(), "", peak_kib / 1024.0, "", "", times, shape_limit_kib / 1024,
                  verdict(peak_kib <= shape_limit_kib));
    }
    if (!floor_times.empty()) {
      const double p50_floor = us(percentile(floor_times, 0.50));
      const double p99_floor = us(percentile(floor_times, 0.99));
      std::printf("\nbeside the floor, a minimal relay (bench/floor_relay.cc)\n\n");
      std::printf("%-34s %12s %12s %10s %8s  %s\n", "", "floor", "corvane-mcp", "added", "ratio",
                  "target");
      std::printf("%-34s %10.1f us %9.1f us %7.1f us %7.2fx  <= 1.05x: %s\n", "p50, sequential",
                  p50_floor, p50_bridge, p50_bridge - p50_floor, p50_bridge / p50_floor,
                  verdict(p50_bridge <= 1.05 * p50_floor));
      std::printf("%-34s %10.1f us %9.1f us %7.1f us %7.2fx\n", "p99, sequential", p99_floor,
                  p99_bridge, p99_bridge - p99_floor, p99_bridge / p99_floor);
      std::printf("%-34s %9.0f /s %9.0f /s %10s %7.2fx  >= 0.95x: %s\n", "throughput, 64 in flight",
                  floor_rate, bridge_rate, "", bridge_rate / floor_rate,
                  verdict(bridge_rate >= 0.95 * floor_rate));
      std::printf("%-34s %12zu %12zu\n", "connections opened, 64 in flight", floor_connections,
                  parallel_connections);
      std::printf("%-34s %10.2fx %11.2fx\n", "p50 / direct", p50_floor / p50_direct,
                  p50_bridge / p50_direct);
      std::printf("%-34s %10.2fx %11.2fx\n", "throughput / direct", floor_rate / direct_rate,
                  bridge_rate / direct_rate);
    }
    std::printf("\n(*) the direct column is the curl tool doing the same POST: %s\n",
                options.curl.c_str());
    std::printf(
        "connections the bridge opened: %zu for %d sequential requests, %zu for %d at 64 in "
        "flight\n",
        sequential_connections, options.requests + options.requests / 10, parallel_connections,
        options.requests * 4 + 2 * IN_FLIGHT);
  }
  curl_global_cleanup();
  return 0;
}
