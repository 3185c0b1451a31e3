#include "mcp/memory.h"

#include <cstdlib>  // on glibc, names it (__GLIBC__)

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mcp {

namespace {
// The bridge allocates little per message; threads seldom wait on an arena's lock.
constexpr int ARENAS = 4;
}  // namespace

void share_allocator_arenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, ARENAS);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace mcp
