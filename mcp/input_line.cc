#include "mcp/input_line.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "json/json.h"
#include "mcp/message.h"
#include "mcp/request_metadata.h"
#include "text/text.h"

namespace mcp {

std::optional<std::string> LineReader::next() {
  while (true) {
    std::size_t lf = buffer.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string line = buffer.substr(start, lf + 1 - start);
      start = scanned = lf + 1;
      return line;
    }
    if (ended) {
      if (start == buffer.size()) return std::nullopt;
      std::string line = buffer.substr(start);
      start = scanned = buffer.size();
      return line;
    }
    buffer.erase(0, start);  // keep only the line being collected
    start = 0;
    scanned = buffer.size();
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking standard input has simply nothing yet: wait for it.
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n < 0) return std::nullopt;  // a failed read ends input like its end
    if (n == 0) ended = true;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> next_message_line(LineReader& lines) {
  while (std::optional<std::string> read = lines.next()) {
    std::string line(strip_terminator(*read));
    // A line that isn't UTF-8 is no blank line: it goes on, to get its error reply.
    if (!text::valid_utf8(line) || !text::is_blank(line)) return line;
  }
  return std::nullopt;
}

std::string_view strip_terminator(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

bool holds_later_lines(std::string_view line) {
  // Most lines can't name the method, escaped or not: they go without being read.
  if (line.find("initialize") == std::string_view::npos &&
      line.find('\\') == std::string_view::npos) {
    return false;
  }
  if (const std::optional<json::Value> message = json::read(line)) return opens_session(*message);
  // Past the reader's limits, it is what the scan finds.
  const json::Scan scanned = json::scan(line, OUTLINE_KEYS);
  return scanned.valid && outline_of(scanned).opens_session;
}

std::optional<std::string> cancelled_request(std::string_view line) {
  // Most lines can't name the method, escaped or not: they go without being read.
  if (line.find("cancelled") == std::string_view::npos &&
      line.find('\\') == std::string_view::npos) {
    return std::nullopt;
  }
  if (!text::valid_utf8(line)) return std::nullopt;
  const std::optional<json::Value> message = json::read(line);
  if (!message || message->find("id") != nullptr ||
      method_of(*message) != "notifications/cancelled") {
    return std::nullopt;
  }
  const json::Value* params = message->find("params");
  const json::Value* id = params ? params->find("requestId") : nullptr;
  if (id == nullptr) return std::nullopt;
  return json::write(*id);
}

}  // namespace mcp
