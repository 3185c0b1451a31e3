#include "mcp/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace mcp {

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

bool set_soft_limit(rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::size_t as_size(rlim_t value) {
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  return value == RLIM_INFINITY || value > most ? most : static_cast<std::size_t>(value);
}

}  // namespace

bool open_standard_descriptors() {
  // In ascending order, each open takes the lowest free number: the one closed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (is_open(fd)) continue;
    int opened;
    do {
      opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) return false;
    if (opened != fd) {
      // Not reached while the lower ones are open; kept right in any case.
      const bool moved = ::dup2(opened, fd) == fd;
      ::close(opened);
      if (!moved) return false;
    }
  }
  return true;
}

std::size_t raise_descriptor_limit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY ||
      (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur >= limit.rlim_max)) {
    return as_size(limit.rlim_cur);
  }
  if (set_soft_limit(limit.rlim_max, limit.rlim_max)) return as_size(limit.rlim_max);
  // The system names no figure for its own bound: search for the highest value it takes.
  // The soft limit in force is always the last one accepted.
  rlim_t accepted = limit.rlim_cur;
  rlim_t refused = limit.rlim_max;
  while (refused - accepted > 1) {
    const rlim_t middle = accepted + (refused - accepted) / 2;
    if (set_soft_limit(middle, limit.rlim_max)) {
      accepted = middle;
    } else {
      refused = middle;
    }
  }
  return as_size(accepted);
}

std::size_t thread_limit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return std::numeric_limits<std::size_t>::max();
  return as_size(limit.rlim_cur);
}

}  // namespace mcp
