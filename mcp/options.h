#pragma once
// corvane-mcp's command line: no argument runs the bridge, as an agent starts it; one
// of --check, --help or --version does that instead; anything else is a usage error
// (the usage on standard error, exit status 2). Pure functions of their arguments.

#include <string>
#include <string_view>
#include <vector>

namespace mcp {

enum class Command { bridge, check, help, version, usage_error };

// The command that the arguments after the program's name ask for.
Command command_of(const std::vector<std::string_view>& arguments);

// What --help prints, and the usage error after its first line.
std::string usage_text();
// The first line of a usage error: which argument wasn't understood.
std::string usage_error_text(const std::vector<std::string_view>& arguments);
// "corvane-mcp 0.1.0" and the libraries it runs on, one a line.
std::string version_text();

}  // namespace mcp
