// The floor of any stdio bridge, as the benchmark's yardstick: lines from standard
// input, each POSTed as it comes over libcurl's multi interface, each body written
// back as a line. No JSON, no rules, no failures worded: what is left is the cost of
// the process hop itself, which corvane-mcp's figures are measured against.
//
//   CORVANE_MCP_URL=... CORVANE_MCP_KEY=... floor_relay

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct Transfer {
  std::string request, body;
};

size_t collect(char* data, size_t size, size_t count, void* transfer) {
  static_cast<Transfer*>(transfer)->body.append(data, size * count);
  return size * count;
}

void write_all(const std::string& text) {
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

  std::string pending;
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
      Transfer* transfer = new Transfer{pending.substr(0, end), {}};  // freed when done
      pending.erase(0, end + 1);
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(transfer->request.size()));
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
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
      write_all(done->body + '\n');
      curl_multi_remove_handle(multi, message->easy_handle);
      curl_easy_cleanup(message->easy_handle);
    }
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  curl_global_cleanup();
  return 0;
}
