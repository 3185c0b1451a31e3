// Built only by the Mac check, which expects the link to refuse it: freadlink came with
// macOS 12.3's libSystem, after the deployment target's.
#include <sys/types.h>

#include <cstddef>

extern "C" ssize_t freadlink(int fd, char* buffer, std::size_t size);

int main() {
  char target[64];
  return freadlink(0, target, sizeof target) < 0 ? 1 : 0;
}
