/*
 * Turns the command line into a command and builds the texts printed for help, version and usage
 * errors. Nothing here prints or exits; the caller picks the text that fits the command.
 */
#include "mcp/options.h"

#include "mcp/http/client.h"
#include "text/text.h"

namespace mcp {

namespace {

// Bytes of an unknown argument shown at most.
constexpr std::size_t MAX_SHOWN = 80;

}  // namespace

Command command_of(const std::vector<std::string_view>& arguments) {
  if (arguments.empty()) return Command::bridge;
  // The count is tested before the names, so --check --help is an error although both are known.
  if (arguments.size() > 1) return Command::usage_error;
  if (arguments[0] == "--check") return Command::check;
  if (arguments[0] == "--help" || arguments[0] == "-h") return Command::help;
  if (arguments[0] == "--version") return Command::version;
  return Command::usage_error;
}

std::string usage_text() {
  return "usage: corvane-mcp [--check | --help | --version]\n"
         "\n"
         "Without arguments corvane-mcp is a local MCP server for an AI agent: it reads\n"
         "JSON-RPC messages from standard input, one a line, forwards each to Corvane's MCP\n"
         "endpoint and writes the answers to standard output.\n"
         "\n"
         "  --check    try the setup once, as an agent would use it, and say what was found\n"
         "  --help     show this text\n"
         "  --version  show the version, and libcurl's with its TLS library\n"
         "\n"
         "Environment:\n"
         "  CORVANE_MCP_URL  Corvane's MCP endpoint, by default http://127.0.0.1:50325/mcp\n"
         "  CORVANE_MCP_KEY  the key from Corvane \u2192 Settings \u2192 AI agents\n";
}

std::string usage_error_text(const std::vector<std::string_view>& arguments) {
  if (arguments.size() > 1) return "corvane-mcp: one argument at most\n";
  // Shown as typed, bar what would upset a terminal, escaped as stderr's lines are; a
  // long one is cut short.
  const std::string_view typed = arguments.empty() ? std::string_view() : arguments[0];
  // Cut before escaping, so the limit counts bytes as typed and the escaped form may be longer. An
  // argument of 80 bytes is shown whole; one of 81 loses its last byte and gains the dots.
  std::string shown = text::terminal_safe(typed.substr(0, MAX_SHOWN));
  if (typed.size() > MAX_SHOWN) shown += "...";
  return "corvane-mcp: unknown argument \"" + shown + "\"\n";
}

std::string version_text() {
  // CORVANE_VERSION must expand to a string literal, as it is joined to its neighbours at compile
  // time.
  return "corvane-mcp " CORVANE_VERSION "\n" + http::library_versions() + "\n";
}

}  // namespace mcp
