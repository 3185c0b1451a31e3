#include "mcp/input_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mcp {
namespace {

TEST(InputLine, TerminatorRemoval) {
  struct Case {
    std::string_view read, line;
  };
  const Case cases[] = {
      {"{}\n", "{}"},   {"{}\r\n", "{}"},   {"{}\r\r\n", "{}\r"}, {"a\rb\n", "a\rb"}, {"{}", "{}"},
      {"{}\r", "{}\r"}, {" {} \n", " {} "}, {"\n", ""},           {"\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    EXPECT_EQ(strip_terminator(c.read), c.line);
  }
}

TEST(InputLine, OnlyAnInitializeRequestHoldsLaterLines) {
  struct Case {
    std::string line;
    bool holds;
  };
  // Past the reader's depth limit, found by the scan all the same.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})", true},
      {R"({"id":0,"method":"initialize","params":{"a":)" + deep + "}}", true},
      {R"({"method":"initialize","params":{"a":)" + deep + "}}", false},
      {R"({"method": "initialize" , "id":null})", true},
      {R"({"method":"initi\u0061lize","id":1})", true},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false},
      {R"({"jsonrpc":"2.0","method":"initialize"})", false},
      {R"({"id":1,"method":"tools/call","params":{"q":["initialize"]}})", false},
      {R"({"id":1,"result":{"method":"initialize"}})", false},
      {R"({"method":"Initialize","id":1})", false},
      {R"({"method":"initialize","id":1} x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(holds_later_lines(c.line), c.holds);
  }
}

// The lines of input written to a pipe and then closed, as the bridge takes them.
std::vector<std::string> message_lines(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // More than a pipe holds: the writer runs beside the reader.
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  LineReader lines(fds[0]);
  std::vector<std::string> taken;
  while (std::optional<std::string> line = next_message_line(lines)) taken.push_back(*line);
  writer.join();
  ::close(fds[0]);
  return taken;
}

TEST(InputLine, BlankLinesSkippedAndALineThatIsNotUtf8HandedOn) {
  const std::string long_line(200'000, 'x');
  EXPECT_EQ(message_lines("{}\r\n\n \t\n" + long_line + "\n[1]"),
            (std::vector<std::string>{"{}", long_line, "[1]"}));
  // Reading goes on after a line that isn't UTF-8; its error reply comes where it goes.
  EXPECT_EQ(message_lines("{}\n\"\xFF\"\r\n\xA0\n\xC2\n{}\n"),
            (std::vector<std::string>{"{}", "\"\xFF\"", "\xA0", "\xC2", "{}"}));
}

TEST(InputLine, TheDescriptorIsWatchableOnlyWithNoWholeLineHeld) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader lines(fds[0]);
  EXPECT_EQ(lines.watchable(), fds[0]);
  // Two lines and the start of a third come in one read.
  const std::string_view input = "a\nb\nc";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), 5);
  EXPECT_EQ(lines.next(), "a\n");
  EXPECT_EQ(lines.watchable(), std::nullopt);  // "b" is read already
  EXPECT_EQ(lines.next(), "b\n");
  EXPECT_EQ(lines.watchable(), fds[0]);  // "c" waits for its line feed
  ::close(fds[1]);
  EXPECT_EQ(lines.next(), "c");
  EXPECT_EQ(lines.watchable(), std::nullopt);  // the end was read
  ::close(fds[0]);
}

}  // namespace
}  // namespace mcp
