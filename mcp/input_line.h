#pragma once
// The agent's input as the bridge takes it: lines of any length, each ended by a line
// feed (one carriage return before it comes off too); blank lines are skipped. A line
// that isn't UTF-8 is handed on like any other (it gets its error reply where it is
// forwarded), and reading goes on. An initialize request is the one line that later
// lines wait for. One thread reads a LineReader at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mcp {

// A file descriptor's bytes in lines, each with its line feed when it has one.
class LineReader {
 public:
  explicit LineReader(int fd) : fd(fd) {}

  // The next line; nullopt at end of input or when reading fails. A non-blocking
  // descriptor is waited on.
  std::optional<std::string> next();
  // The descriptor that turns readable once next() has more to give, while it holds
  // no whole line read already; nullopt when it does, or input has ended.
  std::optional<int> watchable() const {
    if (ended || buffer.find('\n', scanned) != std::string::npos) return std::nullopt;
    return fd;
  }

 private:
  int fd;
  std::string buffer;
  std::size_t start = 0;    // where the line being collected begins
  std::size_t scanned = 0;  // buffer holds no line feed from start up to here
  bool ended = false;
};

// The next line that isn't blank, without its terminator, UTF-8 or not; nullopt at the
// end of input.
std::optional<std::string> next_message_line(LineReader& lines);

// The line feed, then one carriage return, come off.
std::string_view strip_terminator(std::string_view line);
// An initialize request (a message with an "id" whose "method" is "initialize", as
// read): no later line goes out before its reply is written, so that every later
// message carries the session it opens.
bool holds_later_lines(std::string_view line);
// The id, as written, of the request that a notifications/cancelled line names (a
// UTF-8 line of JSON, as read); nullopt for any other line. The input loop applies a
// cancellation as it reads it, so that it never waits behind busy workers.
std::optional<std::string> cancelled_request(std::string_view line);

}  // namespace mcp
