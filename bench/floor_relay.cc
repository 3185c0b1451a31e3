// The floor of any stdio bridge, as the benchmark's yardstick: lines from standard
// input, each POSTed as it comes over libcurl's multi interface, each body written
// back as a line (of an event stream, each data line). No JSON, no rules, no failures
// worded: what is left is the cost of the process hop itself, and of the session id
// every MCP bridge carries, which corvane-mcp's figures are measured against.
//
//   CORVANE_MCP_URL=... CORVANE_MCP_KEY=... floor_relay

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

struct Transfer {
  std::string request, body, session;
};

size_t collect(char* data, size_t size, size_t count, void* transfer) {
  static_cast<Transfer*>(transfer)->body.append(data, size * count);
  return size * count;
}

// The session id the endpoint hands out, from its header line.
size_t header(char* data, size_t size, size_t count, void* transfer) {
  constexpr std::string_view NAME = "mcp-session-id:";
  std::string_view line(data, size * count);
  if (line.size() > NAME.size() && ::strncasecmp(line.data(), NAME.data(), NAME.size()) == 0) {
    line.remove_prefix(NAME.size());
    const std::size_t start = line.find_first_not_of(" \t");
    const std::size_t end = line.find_last_not_of(" \t\r\n");
    if (start != std::string_view::npos) {
      static_cast<Transfer*>(transfer)->session = line.substr(start, end + 1 - start);
    }
  }
  return size * count;
}

void write_all(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const char* url = std::getenv("CORVANE_MCP_URL");
  const char* key = std::getenv("CORVANE_MCP_KEY");
  if (url == nullptr) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  headers = curl_slist_append(headers, "accept: application/json, text/event-stream");
  headers =
      curl_slist_append(headers, ("authorization: Bearer " + std::string(key ? key : "")).c_str());
  headers = curl_slist_append(headers, "expect:");
  CURLM* multi = curl_multi_init();
  ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

  std::string pending, session;
  bool input_open = true;
  int running = 0;
  while (input_open || running > 0) {
    curl_waitfd input{STDIN_FILENO, CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi, input_open ? &input : nullptr, input_open ? 1 : 0, 1000, nullptr);
    char chunk[65536];
    while (input_open) {
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n == 0) input_open = false;  // end of input
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) input_open = false;
        break;
      }
      pending.append(chunk, static_cast<std::size_t>(n));
    }
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      Transfer* transfer = new Transfer{pending.substr(0, end), {}, {}};  // freed when done
      pending.erase(0, end + 1);
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(transfer->request.size()));
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header);
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
      curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
      curl_multi_add_handle(multi, easy);
    }
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      const std::unique_ptr<Transfer> done(transfer);
      if (session.empty() && !done->session.empty()) {
        // Later requests carry it; the list only grows, so transfers under way keep theirs.
        session = done->session;
        headers = curl_slist_append(headers, ("mcp-session-id: " + session).c_str());
      }
      const char* type = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_CONTENT_TYPE, &type);
      std::string lines;
      if (type != nullptr && ::strncasecmp(type, "text/event-stream", 17) == 0) {
        std::string_view rest = done->body;
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
          std::string_view line = rest.substr(0, end);
          rest.remove_prefix(end + 1);
          if (!line.starts_with("data:")) continue;
          line.remove_prefix(line.starts_with("data: ") ? 6 : 5);
          if (line.ends_with('\r')) line.remove_suffix(1);
          lines.append(line);
          lines.push_back('\n');
        }
      } else {
        lines = std::move(done->body);
        lines.push_back('\n');
      }
      write_all(lines);
      curl_multi_remove_handle(multi, message->easy_handle);
      curl_easy_cleanup(message->easy_handle);
    }
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  curl_global_cleanup();
  return 0;
}
