#pragma once
// The process's own set-up, made by main before anything else opens a file: the three
// standard descriptors exist, and the descriptor limit is as high as the system lets
// it be. Without this a socket can take the place of a closed standard output, and a
// burst of calls can run out of descriptors long before the machine does.

#include <cstddef>

namespace mcp {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no
// socket or pipe opened later takes its number. False when one is left closed.
bool open_standard_descriptors();

// Raises the soft limit on open descriptors to the hard limit, or to the highest value
// below it that the system accepts (macOS takes no more than what one process may
// open, whatever the hard limit says). Returns the soft limit in force afterwards.
std::size_t raise_descriptor_limit();

// How many threads the process may have (RLIMIT_NPROC, which counts every process
// and thread of the user); the largest size_t when there is no limit.
std::size_t thread_limit();

}  // namespace mcp
